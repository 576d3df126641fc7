// The walks over cached tables, on hand-made tables and on the builders'.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "csr_reference.h"
#include "geometry/geometry.h"
#include "integration/table_entry.h"
#include "integration/table_walk.h"
#include "integration/walk_split.h"
#include "lut/counting_csr.h"
#include "lut/pixel_split.h"
#include "parallel/parallel.h"
#include "support.h"

namespace quelvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test::fault_text;

SharedArray shared(std::vector<double> values) { return std::make_shared<const std::vector<double>>(std::move(values)); }

// A one-row mask over the given bytes.
std::shared_ptr<const Mask> mask_of(std::vector<std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    return std::make_shared<const Mask>(Mask{std::move(bytes), 1, n});
}

// An untilted detector 3 cm from the sample, the beam off its centre, with
// an image and correction that vary from pixel to pixel and every 17th pixel
// masked: the scene of the walks over the builders' tables.
struct Scene {
    Poni p;
    std::size_t rows = 0, cols = 0, n = 0;
    std::vector<double> radial, image, corr;
    std::vector<std::uint8_t> bytes;
    SharedArray c;
    std::shared_ptr<const Mask> mask;
};

Scene scene(std::size_t rows, std::size_t cols) {
    Scene s;
    s.p.pixel1 = s.p.pixel2 = 1e-4;
    s.p.distance = 0.03;
    s.p.poni1 = 1.3e-2;
    s.p.poni2 = 0.9e-2;
    s.rows = rows;
    s.cols = cols;
    s.n = rows * cols;
    s.radial = two_theta_image(s.p, rows, cols);
    s.image.resize(s.n);
    s.corr.resize(s.n);
    s.bytes.resize(s.n);
    for (std::size_t k = 0; k < s.n; ++k) {
        s.image[k] = std::sin(0.37 * static_cast<double>(k)) * 1e3 + 1e-3 * static_cast<double>(k);
        s.corr[k] = 0.5 + std::cos(0.11 * static_cast<double>(k)) * 0.25;
        s.bytes[k] = k % 17 == 0;
    }
    s.c = shared(s.corr);
    s.mask = std::make_shared<const Mask>(Mask{s.bytes, rows, cols});
    return s;
}

// Four bins over six pixels: bin 0 = {0, 1}, bin 1 empty, bin 2 = {2, 3, 4},
// bin 3 = {5}. Optionally weighted.
CsrLut table(std::optional<std::vector<double>> weights = std::nullopt) {
    CsrLut lut;
    lut.row_ptr = {0, 2, 2, 5, 6};
    lut.col = {0, 1, 2, 3, 4, 5};
    lut.weights = std::move(weights);
    lut.min = 1.0;
    lut.width = 0.5;
    return lut;
}

TEST(TableWalk, MeansPerBin) {
    const TableEntry entry(table(), 6);
    const std::vector<double> image{2, 4, 1, 2, 3, 5};
    EXPECT_EQ(table_integrate(entry, image, shared(std::vector<double>(6, 1.0)), nullptr, false).intensity,
              (std::vector<double>{3, 0, 2, 5}));
    EXPECT_EQ(table_integrate(entry, image, shared(std::vector<double>(6, 2.0)), nullptr, false).intensity,
              (std::vector<double>{1.5, 0, 1, 2.5}));
    // Poisson errors: sqrt(sum max(I, 0)) / N.
    const TableSums s = table_integrate(entry, image, shared(std::vector<double>(6, 1.0)), nullptr, true);
    EXPECT_EQ(s.intensity, (std::vector<double>{3, 0, 2, 5}));
    EXPECT_DOUBLE_EQ((*s.errors)[0], std::sqrt(6.0) / 2);
    EXPECT_EQ((*s.errors)[1], 0.0);
    EXPECT_DOUBLE_EQ((*s.errors)[2], std::sqrt(6.0) / 3);
    EXPECT_DOUBLE_EQ((*s.errors)[3], std::sqrt(5.0));
    EXPECT_EQ(*s.normalization, (std::vector<double>{2, 0, 3, 1}));
    EXPECT_EQ(entry.radial_centres(), (std::vector<double>{1.25, 1.75, 2.25, 2.75}));
}

TEST(TableWalk, MaskAndZeroCorrections) {
    const TableEntry entry(table(), 6);
    const std::vector<double> image{2, 4, 1, 2, 3, 5};
    const SharedArray corr = shared({1, 0, 1, 1, 1, 0});
    const auto mask = mask_of({0, 0, 1, 1, 1, 0});
    // Pixel 1 has correction 0: its value counts in the signal, not in the
    // normalization. Bin 2 is fully masked, bin 3's normalization is 0.
    EXPECT_EQ(table_integrate(entry, image, corr, mask, false).intensity, (std::vector<double>{6, 0, 0, 0}));
    const RawSums raw = table_raw(entry, image, corr, mask, false);
    EXPECT_EQ(raw.signal, (std::vector<double>{6, 0, 0, 5}));
    EXPECT_EQ(raw.normalization, (std::vector<double>{1, 0, 0, 0}));
    EXPECT_EQ(raw.count, (std::vector<double>{2, 0, 0, 1}));
    EXPECT_FALSE(raw.variance.has_value());
    // A NaN normalization divides.
    EXPECT_TRUE(std::isnan(table_integrate(entry, image, shared({kNaN, 1, 1, 1, 1, 1}), nullptr, false).intensity[0]));
}

// The unweighted table (one bin per pixel) and the same table with unit
// weights (runs of bins), with no mask and an all-clear one, sum alike.
TEST(TableWalk, LayoutsAndMasksAgree) {
    const std::vector<double> image{0.1, 0.7, 1e16, 1.0, -1e16, 3.3};
    const SharedArray corr = shared({0.9, 1.1, 0.3, 0.7, 0.5, 1.3});
    const auto clear = mask_of(std::vector<std::uint8_t>(6, 0));
    const TableEntry plain(table(), 6), unit(table(std::vector<double>(6, 1.0)), 6);
    EXPECT_EQ(plain.walk()->layout, PixelMajorTable::Layout::OnePerPixel);
    EXPECT_EQ(unit.walk()->layout, PixelMajorTable::Layout::Runs);
    EXPECT_EQ(table_integrate(plain, image, corr, nullptr, false).intensity,
              table_integrate(unit, image, corr, clear, false).intensity);
    const RawSums a = table_raw(plain, image, corr, nullptr, true);
    const RawSums b = table_raw(unit, image, corr, clear, true);
    EXPECT_EQ(a.signal, b.signal);
    EXPECT_EQ(a.normalization, b.normalization);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(*a.variance, *b.variance);
}

TEST(TableWalk, WeightedSums) {
    const TableEntry entry(table(std::vector<double>{0.25, 0.75, 1, 1, 1, 0.5}), 6);
    const std::vector<double> image{2, 4, 1, 2, 3, 5};
    const SharedArray corr = shared({1, 2, 1, 1, 1, 1});
    const RawSums raw = table_raw(entry, image, corr, nullptr, true);
    EXPECT_EQ(raw.signal[0], 0.25 * 2 + 0.75 * 4);
    EXPECT_EQ(raw.normalization[0], 0.25 + 0.75 * 2);
    EXPECT_EQ(raw.count[0], 1.0);
    EXPECT_EQ((*raw.variance)[0], 0.0625 * 2 + 0.5625 * 4);
    EXPECT_EQ((*raw.variance)[3], 0.25 * 5);
    const TableSums s = table_integrate(entry, image, corr, nullptr, true);
    EXPECT_EQ(s.intensity[0], 3.5 / 1.75);
    EXPECT_DOUBLE_EQ((*s.errors)[3], std::sqrt(5.0));
}

TEST(TableWalk, SpreadOfCorrectedValues) {
    // Bin 0: corrected values 1, 2, 3 with equal weights; bin 1: empty;
    // bin 2: one valid sample among masked, zero-correction and NaN pixels;
    // bin 3: nothing valid.
    CsrLut lut;
    lut.row_ptr = {0, 3, 3, 7, 8};
    lut.col = {0, 1, 2, 3, 4, 5, 6, 7};
    const TableEntry entry(lut, 8);
    const std::vector<double> image{2, 4, 6, 10, 5, kNaN, 8, 9};
    const SharedArray corr = shared({2, 2, 2, 1, 0, 1, 2, -1});
    const auto mask = mask_of({0, 0, 0, 1, 0, 0, 0, 0});
    const SpreadResult s = table_spread(entry, image, corr, mask, true);
    EXPECT_DOUBLE_EQ(s.intensity[0], 12.0 / 6.0);
    EXPECT_DOUBLE_EQ(s.spread[0], std::sqrt(2.0 / 3.0));
    EXPECT_DOUBLE_EQ((*s.errors)[0], std::sqrt(12.0) / 6.0);
    EXPECT_EQ(s.normalization[0], 6.0);
    EXPECT_EQ(s.intensity[1], 0.0);
    EXPECT_EQ((*s.errors)[1], 0.0);
    EXPECT_TRUE(std::isnan(s.spread[1]));
    EXPECT_EQ(s.intensity[2], 4.0);  // only pixel 6 is a sample
    EXPECT_EQ(s.spread[2], 0.0);
    EXPECT_DOUBLE_EQ((*s.errors)[2], std::sqrt(8.0) / 2.0);
    EXPECT_EQ(s.intensity[3], 0.0);
    EXPECT_TRUE(std::isnan(s.spread[3]));
    EXPECT_FALSE(table_spread(entry, image, corr, mask, false).errors.has_value());

    // The table must be walked over images of its own size.
    const std::vector<double> short_image{1, 2, 3};
    EXPECT_EQ(fault_text([&] { table_spread(entry, short_image, corr, nullptr, false); }),
              "table built for another image size");
}

// The histogram method's spread feeds the entries with x = I / c (no sample
// where c is not > 0) and unit corrections, the variance max(I, 0) / c^2.
TEST(TableWalk, SpreadOfPreCorrectedValues) {
    CsrLut lut;
    lut.row_ptr = {0, 3, 3, 7, 8};
    lut.col = {0, 1, 2, 3, 4, 5, 6, 7};
    const TableEntry entry(lut, 8);
    const std::vector<double> image{2, 4, -6, 10, 5, kNaN, 8, 9}, corr{2, 0.5, 2, 1, 0, 1, 3, -1};
    const std::vector<std::uint8_t> mask{0, 0, 0, 1, 0, 0, 0, 0};
    std::vector<double> values(8), variances(8);
    for (std::size_t p = 0; p < 8; ++p) {
        values[p] = corr[p] > 0.0 ? image[p] / corr[p] : kNaN;
        variances[p] = poisson_variance(image[p]) / (corr[p] * corr[p]);
    }
    const std::vector<double> ones(8, 1.0);
    for (const std::uint8_t* m : {static_cast<const std::uint8_t*>(nullptr), mask.data()}) {
        const SpreadResult want = reference::csr_spread(lut, values, ones, m, std::span<const double>(variances));
        const SpreadResult got = corrected_value_spread(entry, image, corr, m, true);
        EXPECT_EQ(got.intensity, want.intensity);
        EXPECT_EQ(*got.errors, *want.errors);
        EXPECT_EQ(got.normalization, want.normalization);
        for (std::size_t b = 0; b < 4; ++b) {
            if (std::isnan(want.spread[b])) EXPECT_TRUE(std::isnan(got.spread[b]));
            else EXPECT_EQ(got.spread[b], want.spread[b]);
        }
    }
}

// Pixel-splitting weights are normalised per bin, so without a mask every
// non-empty bin counts 1.
TEST(TableWalk, PixelSplitCountsAreOne) {
    Poni p;
    p.pixel1 = p.pixel2 = 1e-4;
    p.distance = 0.05;
    p.poni1 = 1.2e-3;
    p.poni2 = 0.7e-3;
    const std::size_t rows = 20, cols = 15;
    const auto radial = two_theta_image(p, rows, cols);
    CsrLut lut = build_pixel_split_lut_1d(p, rows, cols, RadialUnit::TwoThetaRad, radial, 25, std::nullopt);
    std::vector<bool> empty;
    for (std::size_t b = 0; b < lut.n_bins(); ++b) empty.push_back(lut.row_ptr[b] == lut.row_ptr[b + 1]);
    const TableEntry entry(std::move(lut), rows * cols);
    const std::vector<double> image(rows * cols, 3.0);
    const SharedArray corr = shared(std::vector<double>(rows * cols, 1.0));
    const RawSums raw = table_raw(entry, image, corr, nullptr, false);
    for (std::size_t b = 0; b < entry.n_bins(); ++b) {
        if (empty[b]) continue;
        EXPECT_NEAR(raw.count[b], 1.0, 1e-12);
        EXPECT_NEAR(raw.signal[b], 3.0, 1e-12);
    }
    for (double v : table_integrate(entry, image, corr, nullptr, false).intensity) EXPECT_NEAR(v, 3.0, 1e-12);
}

// The builders' 1-D and 2-D pixel-splitting tables: every bin adds its
// entries in table order (into partial sums by pixel for 1-D tables), giving
// exactly the sums of a plain per-bin loop.
TEST(TableWalk, BuiltTablesMatchPerBinSums) {
    const Scene s = scene(260, 310);
    const auto& [p, rows, cols, n, radial, image, corr, bytes, c, mask] = s;
    const auto chi = chi_image(p, rows, cols);
    for (const CsrLut& lut :
         {build_pixel_split_lut_1d(p, rows, cols, RadialUnit::TwoThetaRad, radial, 150, std::nullopt),
          build_pixel_split_lut_2d(p, rows, cols, RadialUnit::TwoThetaRad, radial, chi, 40, 36, std::nullopt)}) {
        // 1-D tables keep partial sums per bin, 2-D tables one chain.
        const std::size_t lanes = lut.n_azimuthal == 0 ? PixelMajorTable::kLanes : 1;
        const reference::CsrSums want = reference::csr_sums(lut, image, corr, bytes.data(), lanes);
        const TableEntry entry(lut, rows * cols);
        EXPECT_EQ(entry.walk()->lanes, lanes);
        const TableSums got = table_integrate(entry, image, c, mask, true);
        EXPECT_EQ(got.intensity, want.intensity());
        EXPECT_EQ(*got.errors, want.errors());
        EXPECT_EQ(table_integrate(entry, image, c, mask, false).intensity, want.intensity());
    }
}

// A cached table of many bins keeps the running entry totals of every few
// bins only: its bins are still split among threads next to where all the
// totals split them (never past the table's bins), and its walks on pools of
// any size give the per-bin reference sums bit for bit; every bin's total
// (for the robust averages) is counted anew, the same on any pool.
TEST(TableWalk, ThinnedEntryTotalsSplitTheBins) {
    const Scene s = scene(260, 310);
    const auto& [p, rows, cols, n, radial, image, corr, bytes, c, mask] = s;
    const auto chi = chi_image(p, rows, cols);
    const CsrLut lut =
        build_pixel_split_lut_2d(p, rows, cols, RadialUnit::TwoThetaRad, radial, chi, 400, 180, std::nullopt);
    const reference::CsrSums want = reference::csr_sums(lut, image, corr, bytes.data(), 1);
    const PixelMajorTable all = transpose_table(lut, n);
    const TableEntry entry(lut, n);
    const PixelMajorTable& thin = *entry.walk();
    ASSERT_GT(thin.bin_entries_step, 1u);
    EXPECT_EQ(thin.bin_entries.size(), (thin.n_bins + thin.bin_entries_step - 1) / thin.bin_entries_step + 1);
    EXPECT_EQ(thin.bin_entries.back(), all.bin_entries.back());
    for (std::size_t threads : {3, 1, 2, 7}) {
        auto pool = parallel::Pool::create(threads);
        ASSERT_TRUE(pool.has_value());
        std::vector<std::uint32_t> got, full;
        TableSums sums;
        (*pool)->run([&] {
            const TableEntry fresh(lut, n);
            EXPECT_EQ(*fresh.entries_before(n), all.bin_entries) << threads << " threads";
            EXPECT_EQ(fresh.entries_before(n), fresh.entries_before(n));  // counted once, then kept
            got = bin_ranges(thin);
            full = bin_ranges(all);
            sums = table_integrate(entry, image, c, mask, true);
        });
        ASSERT_EQ(got.size(), full.size()) << threads << " threads";
        EXPECT_EQ(got.size(), threads + 1);
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_GE(got[i], full[i]);
            EXPECT_LT(got[i], full[i] + thin.bin_entries_step);
        }
        EXPECT_EQ(got.back(), thin.n_bins);
        EXPECT_EQ(sums.intensity, want.intensity()) << threads << " threads";
        EXPECT_EQ(*sums.errors, want.errors());
    }
}

// A walk over an image handed in bands gives the sums of the walk over the
// whole image bit for bit, on pools of one and of several threads (the plan's
// runs cut at the bands), for the tables that take bands; a band that cannot
// be read empties the result and leaves no normalisation remembered.
TEST(TableWalk, BandsAddAsTheWholeImage) {
    // More pixels than three bands, the last one short.
    const Scene s = scene(301, 337);
    const auto& [p, rows, cols, n, radial, image, corr, bytes, c, mask] = s;
    ASSERT_GT(n, 3 * kBandPixels);
    for (const CsrLut& lut : {build_pixel_split_lut_1d(p, rows, cols, RadialUnit::TwoThetaRad, radial, 150, std::nullopt),
                              build_counting_lut_1d(radial, 150, std::nullopt),
                              build_counting_lut_1d(radial, 150, std::pair<double, double>{0.1, 0.5})}) {
        for (std::size_t threads : {1, 2}) {
            auto pool = parallel::Pool::create(threads);
            ASSERT_TRUE(pool.has_value());
            for (const auto& m : {std::shared_ptr<const Mask>(), mask}) {
                for (bool variance : {false, true}) {
                    const TableEntry entry(lut, n);
                    ASSERT_TRUE(walks_in_bands(entry));
                    std::vector<std::pair<std::size_t, std::size_t>> asked;
                    std::vector<double> band;
                    const ImageBands bands{n, [&](std::size_t p0, std::size_t p1) -> const double* {
                                               asked.emplace_back(p0, p1);
                                               band.assign(image.begin() + static_cast<std::ptrdiff_t>(p0),
                                                           image.begin() + static_cast<std::ptrdiff_t>(p1));
                                               return band.data();
                                           }};
                    // A failed band first: the normalisation of a fresh table is not kept.
                    const ImageBands broken{n, [&](std::size_t p0, std::size_t) -> const double* {
                                                return p0 == 0 ? image.data() : nullptr;
                                            }};
                    std::optional<TableSums> failed, banded;
                    TableSums whole;
                    (*pool)->run([&] {
                        failed = table_integrate(entry, broken, c, m, variance);
                        EXPECT_EQ(entry.normalization(c, m), nullptr);
                        banded = table_integrate(entry, bands, c, m, variance);
                        whole = table_integrate(entry, image, c, m, variance);
                    });
                    EXPECT_FALSE(failed.has_value());
                    ASSERT_TRUE(banded.has_value());
                    EXPECT_EQ(banded->intensity, whole.intensity) << threads << " threads";
                    EXPECT_EQ(banded->errors, whole.errors);
                    EXPECT_EQ(*banded->normalization, *whole.normalization);
                    ASSERT_FALSE(asked.empty());
                    EXPECT_EQ(asked.front().first, 0u);
                    EXPECT_EQ(asked.back().second, n);
                    for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i].first, asked[i - 1].second);
                }
            }
        }
    }
}

// On a pool of two threads the first to come walks stretches of the image over
// all bins until the second comes, then each walks a range: wherever the
// second thread comes in (a busy core makes it late at times), the sums are
// those of the per-bin reference bit for bit. Repeated, with a third thread
// spinning meanwhile, so that the late arrivals happen.
TEST(TableWalk, SecondThreadComingAnytimeGivesTheSameSums) {
    const Scene s = scene(301, 337);
    const auto& [p, rows, cols, n, radial, image, corr, bytes, c, mask] = s;
    ASSERT_GT(n, 3 * kBandPixels);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) {
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& busy;
        ~Join() {
            stop.store(true);
            busy.join();
        }
    } join{stop, busy};
    auto pool = parallel::Pool::create(2);
    ASSERT_TRUE(pool.has_value());
    for (const CsrLut& lut : {build_pixel_split_lut_1d(p, rows, cols, RadialUnit::TwoThetaRad, radial, 150, std::nullopt),
                              build_counting_lut_1d(radial, 150, std::nullopt)}) {
        const reference::CsrSums want = reference::csr_sums(lut, image, corr, bytes.data(), PixelMajorTable::kLanes);
        const TableEntry entry(lut, n);
        for (int round = 0; round < 40; ++round) {
            TableSums got;
            (*pool)->run([&] { got = table_integrate(entry, image, c, mask, true); });
            ASSERT_EQ(got.intensity, want.intensity()) << "round " << round;
            ASSERT_EQ(*got.errors, want.errors()) << "round " << round;
        }
    }
}

// The runs of each bin range, each decoded from its own checkpoint, give
// every entry in the range exactly once, in pixel order, and the runs walked
// without tests hold only pixels whose entries all lie in the range.
TEST(WalkPlan, RunsCoverEachRangeExactly) {
    Poni p;
    p.pixel1 = p.pixel2 = 1e-4;
    p.distance = 0.03;
    p.poni1 = 1.3e-2;
    p.poni2 = 0.9e-2;
    p.rot1 = 0.1;
    const std::size_t rows = 230, cols = 270, n = rows * cols;
    const auto radial = two_theta_image(p, rows, cols);
    for (const CsrLut& lut : {build_pixel_split_lut_1d(p, rows, cols, RadialUnit::TwoThetaRad, radial, 90, std::nullopt),
                              build_counting_lut_1d(radial, 90, std::nullopt)}) {
        const PixelMajorTable t = transpose_table(lut, n);
        struct Entry {
            std::size_t p, e;
            std::uint32_t b;
            bool operator==(const Entry&) const = default;
        };
        for (const std::vector<std::uint32_t>& bounds :
             {std::vector<std::uint32_t>{0, 45, 90}, std::vector<std::uint32_t>{0, 7, 30, 31, 62, 90}}) {
            const WalkPlan plan = make_walk_plan(t, n, bounds);
            ASSERT_EQ(plan.runs.size(), bounds.size() - 1);
            for (std::size_t r = 0; r + 1 < bounds.size(); ++r) {
                const std::uint32_t lo = bounds[r], hi = bounds[r + 1];
                std::vector<Entry> want, got;
                t.visit(n, [](std::size_t) { return false; }, [&](std::size_t px, std::size_t e, std::uint32_t b) {
                    if (b >= lo && b < hi) want.push_back({px, e, b});
                });
                for (const WalkRun& run : plan.runs[r]) {
                    ASSERT_LT(run.p0, run.p1);
                    std::int64_t base = run.base;
                    std::uint64_t e = run.entry;
                    for (std::size_t px = run.p0; px < run.p1; ++px) {
                        std::vector<Entry> pixel;
                        if (t.layout == PixelMajorTable::Layout::OnePerPixel) {
                            pixel.push_back({px, px, t.bin[px]});
                        } else {
                            base += t.base_step[px];
                            for (std::size_t i = 0; i < t.count[px]; ++i)
                                pixel.push_back({px, e + i, static_cast<std::uint32_t>(base + std::int64_t(i))});
                            e += t.count[px];
                        }
                        for (const Entry& x : pixel) {
                            if (!run.check) {
                                EXPECT_TRUE(x.b >= lo && x.b < hi) << "pixel " << px;
                            }
                            if (x.b >= lo && x.b < hi) got.push_back(x);
                        }
                    }
                }
                EXPECT_TRUE(got == want) << "range " << lo << "-" << hi << ": " << got.size() << " of " << want.size();
            }
        }
    }
}

// The partial sums per bin of the 1-D walks are more accurate than one chain
// per bin: against a compensated sum over the same terms, the walked sums of a
// pixel-splitting table over a ring image err less at worst.
TEST(TableWalk, PartialSumsAreMoreAccurateThanOneChain) {
    Poni p;
    p.pixel1 = p.pixel2 = 3e-4;
    p.distance = 0.15;
    p.poni1 = 0.07;
    p.poni2 = 0.08;
    p.rot1 = 0.06;
    const std::size_t rows = 512, cols = 512;
    const auto radial = two_theta_image(p, rows, cols);
    std::vector<double> image(rows * cols);
    for (std::size_t k = 0; k < image.size(); ++k) {
        const double r = radial[k] * 200.0;
        image[k] = 20.0 + 800.0 * std::exp(-30.0 * (r - std::round(r)) * (r - std::round(r))) +
                   std::sin(1.7 * static_cast<double>(k));
    }
    const CsrLut lut = build_pixel_split_lut_1d(p, rows, cols, RadialUnit::TwoThetaRad, radial, 40, std::nullopt);
    const TableEntry entry(lut, rows * cols);
    const RawSums walked = table_raw(entry, image, shared(std::vector<double>(rows * cols, 1.0)), nullptr, false);
    const std::vector<double> chain =
        reference::csr_sums(lut, image, std::vector<double>(rows * cols, 1.0), nullptr).signal;
    double walk_error = 0.0, chain_error = 0.0;
    for (std::size_t b = 0; b < lut.n_bins(); ++b) {
        long double sum = 0.0L, lost = 0.0L;  // Neumaier's compensated sum
        for (std::uint64_t e = lut.row_ptr[b]; e < lut.row_ptr[b + 1]; ++e) {
            const long double term = (*lut.weights)[e] * image[lut.col[e]];
            const long double next = sum + term;
            lost += std::fabs(sum) >= std::fabs(term) ? (sum - next) + term : (term - next) + sum;
            sum = next;
        }
        const double exact = static_cast<double>(sum + lost);
        if (exact == 0.0) continue;
        walk_error = std::max(walk_error, std::fabs(walked.signal[b] - exact) / exact);
        chain_error = std::max(chain_error, std::fabs(chain[b] - exact) / exact);
    }
    // Here about ten times less: eight chains of an eighth of the terms.
    EXPECT_GT(chain_error, 0.0);
    EXPECT_LT(walk_error, 0.5 * chain_error);
}

}  // namespace
}  // namespace quelvane
