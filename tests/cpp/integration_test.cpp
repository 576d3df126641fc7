// Internals of the integrator core that Python cannot reach: lock poisoning,
// cache keys and guards, the raw operations, the faults of the prologue, and
// concurrent integrations of different shapes on one core.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/core.h"
#include "integration/corrected.h"
#include "integration/pixel_correction.h"
#include "integration/histogram_walk.h"
#include "integration/table_walk.h"
#include "lut/pixel_major.h"
#include "integration/locked.h"
#include "integration/robust_wide.h"
#include "parallel/parallel.h"
#include "csr_reference.h"
#include "support.h"

namespace quelvane {
namespace {

// Geometry shared by the integration tests: 0.1 mm square pixels at 0.1 m, the beam 12 pixels down
// and 10 across (1.2e-3 / 1e-4 and 1.0e-3 / 1e-4), and rot3 the only rotation set, so the small
// test images cover a range of two-theta and chi.
Poni test_poni() {
    Poni p;
    p.pixel1 = 1e-4;
    p.pixel2 = 1e-4;
    p.distance = 0.1;
    p.poni1 = 1.2e-3;
    p.poni2 = 1.0e-3;
    p.rot3 = 0.2;
    p.wavelength = 1e-10;
    return p;
}

// Test image whose values cycle from 1 to 17 by index: entry 0 is 1, entry 16 is 17, and entry 17
// is 1 again. Every value is positive and finite, so the tests that need negative, NaN or infinite
// pixels overwrite single entries afterwards.
std::vector<double> ramp(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 1.0 + static_cast<double>(i % 17);
    return v;
}

using test::bits;
using test::fault_text;

// Poisoning rule: a write section left by a fault poisons the lock, a read section left the same
// way does not, and once poisoned, every later read or write faults with the text the lock was
// constructed with.
TEST(PoisonRwLock, WriterInterruptedByAFaultPoisonsEveryLaterAccess) {
    PoisonRwLock<int> lock("geometry state lock poisoned", 1);
    {
        // The inner scope releases the write guard before the read below; a write section that
        // ends normally must leave the lock unpoisoned.
        auto w = lock.write();
        *w = 2;
    }
    EXPECT_EQ(*lock.read(), 2);
    EXPECT_FALSE(lock.poisoned());
    // A fault escaping a read section does not poison.
    EXPECT_EQ(fault_text([&] {
                  auto r = lock.read();
                  fault("reader failed");
              }),
              "reader failed");
    EXPECT_FALSE(lock.poisoned());
    // The guarded value is set to 3 before the fault, but it cannot be read back afterwards
    // because every access now faults.
    EXPECT_EQ(fault_text([&] {
                  auto w = lock.write();
                  *w = 3;
                  fault("writer failed");
              }),
              "writer failed");
    EXPECT_TRUE(lock.poisoned());
    // Both kinds of access give the message passed to the constructor, not the message of the
    // fault that poisoned the lock.
    EXPECT_EQ(fault_text([&] { (void)lock.read(); }), "geometry state lock poisoned");
    EXPECT_EQ(fault_text([&] { (void)lock.write(); }), "geometry state lock poisoned");
}

// Key equality compares doubles by bit pattern, not by ==: 0.0 and -0.0 make different keys, two
// NaNs make equal keys, and a set range never equals an absent one after reset.
TEST(LutKeys, DoublesCompareByBitPattern) {
    Lut1dKey a;
    a.n_points = 10;
    a.radial_range = bits_of({0.0, 1.0});
    Lut1dKey b = a;
    EXPECT_EQ(a, b);
    b.radial_range = bits_of({-0.0, 1.0});
    EXPECT_NE(a, b);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    a.radial_range = bits_of({nan, 1.0});
    b.radial_range = bits_of({nan, 1.0});
    EXPECT_EQ(a, b);
    b.radial_range.reset();
    EXPECT_NE(a, b);
}

// The cache maps a key and a geometry generation to a shared table. A guard made from store's
// result keeps that table readable after a later store for another key and after clear, as g10 and
// g20 show below.
TEST(LutCache, GuardKeepsTheTableOfItsKeyAcrossReplacementAndInvalidation) {
    LutCache<Lut1dKey> cache("1D LUT cache lock poisoned");
    Lut1dKey k10, k20;
    k10.n_points = 10;
    k20.n_points = 20;
    // Eleven row offsets, all zero, make a table of 10 bins with no entries; g10 reports 10 bins
    // from it below.
    auto t10 = std::make_shared<const TableEntry>(CsrLut{std::vector<std::uint64_t>(11, 0), {}, {}, 0.0, 1.0, 0, 0}, 0);
    auto t20 = std::make_shared<const TableEntry>(CsrLut{std::vector<std::uint64_t>(21, 0), {}, {}, 0.0, 1.0, 0, 0}, 0);
    // store returns the table held for the key, which is t10 itself because nothing was stored for
    // k10 before.
    Lut1dGuard g10(cache.store(k10, 1, t10));
    EXPECT_EQ(cache.find(k10, 1), t10);
    // A lookup must match both key and generation, so the same key under generation 2 misses.
    EXPECT_EQ(cache.find(k10, 2), nullptr);  // another geometry generation misses
    Lut1dGuard g20(cache.store(k20, 1, t20));
    EXPECT_EQ(g10->n_bins(), 10u);
    // A racing builder of an equal key gets the stored table back, not its own.
    auto twin = std::make_shared<const TableEntry>(reference::csr_form(*t20), 0);
    // twin is an equal table in a separate object; store keeps the first one and returns it, so
    // the comparison is by pointer identity with t20.
    EXPECT_EQ(cache.store(k20, 1, twin), t20);
    cache.clear();
    EXPECT_EQ(cache.find(k20, 1), nullptr);
    EXPECT_EQ(g20->n_bins(), 20u);
    // Only stores that inserted count as builds: k10 and k20 once each, while the twin stored
    // under an existing key adds nothing.
    EXPECT_EQ(cache.builds(), 2u);
    // A guard must be given a table: a null pointer faults with a message naming the guard type,
    // for both the 1-D and 2-D guards.
    EXPECT_EQ(fault_text([] { Lut1dGuard empty(nullptr); }), "Lut1dGuard created without LUT being built");
    EXPECT_EQ(fault_text([] { Lut2dGuard empty(nullptr); }), "Lut2dGuard created without LUT being built");
    // A newer geometry frees the table of an older one; its own or an older stays.
    cache.store(k10, 3, t10);
    for (std::uint64_t generation : {2, 3}) {
        cache.release_older(generation);
        EXPECT_EQ(cache.find(k10, 3), t10);
    }
    cache.release_older(4);
    EXPECT_EQ(cache.find(k10, 3), nullptr);
}

// Exact fault messages of the core's argument checks, each call run through fault_text. The
// histogram method refuses all four raw-sum entry points by name.
TEST(IntegratorCore, FaultTexts) {
    const std::size_t rows = 6, cols = 5;
    const auto data = ramp(rows * cols);
    IntegratorCore hist(test_poni(), IntegrationMethod::histogram(), RadialUnit::TwoThetaRad);
    const Frame frame{"f", data, rows, cols};
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { hist.integrate1d_raw(frame, 4); }, "integrate1d_raw is not supported for Histogram method"},
        {[&] { hist.integrate1d_raw_from_slice(data, rows, cols, 4); },
         "integrate1d_raw_from_slice is not supported for Histogram method"},
        {[&] { hist.integrate1d_raw_with_variance(frame, 4); },
         "integrate1d_raw_with_variance is not supported for Histogram method"},
        {[&] { hist.integrate1d_raw_with_variance_from_slice(data, rows, cols, 4); },
         "integrate1d_raw_with_variance_from_slice is not supported for Histogram method"},
        {[&] { hist.integrate1d_with_spread(data, rows, cols, 0, false); }, "n_points must be positive"},
        {[&] { hist.integrate1d_with_spread(data, rows, cols + 1, 3, false); }, "Image dimensions must match data"},
        {[&] { hist.integrate1d_from_slice(data, rows, cols, 0); }, "n_points must be positive"},
        {[&] { hist.integrate2d(frame, 0, 3); }, "n_radial must be positive"},
        {[&] { hist.integrate2d(frame, 3, 0); }, "n_azimuthal must be positive"},
    };
    // Each case pairs a call with its expected text; a call that does not fault would give
    // fault_text's no-fault text and fail the comparison.
    for (const auto& [call, text] : cases) EXPECT_EQ(fault_text(call), text);

    IntegratorCore split(test_poni(), IntegrationMethod::pixel_split(), RadialUnit::TwoThetaRad);
    // Zero, negative and NaN steps are all refused, so NaN must not slip past the positivity
    // check.
    for (double step : {0.0, -1.0, std::nan("")})
        EXPECT_EQ(fault_text([&] { split.integrate2d_with_range(frame, 3, 4, {0.0, step}); }),
                  "azimuthal_step must be positive");
    // The step is refused before any 2-D table is built: the core's 2-D build count stays at zero.
    EXPECT_EQ(split.build_counts().lut_2d, 0u);
}

// For each table method the raw sums must agree with the plain profile: same radial positions,
// signal over normalization equal to the intensity within a relative 1e-12, and a variance only
// from the with-variance call.
TEST(IntegratorCore, RawSumsOfTableMethods) {
    const std::size_t rows = 8, cols = 7;
    const auto data = ramp(rows * cols);
    for (auto method : {IntegrationMethod::counting(), IntegrationMethod::pixel_split(),
                        IntegrationMethod::supersampled(3)}) {
        IntegratorCore core(test_poni(), method, RadialUnit::TwoThetaDeg);
        // Six bins in degrees, from the same image by the raw-with-variance and the plain path.
        const DetectorRaw raw = core.integrate1d_raw_with_variance_from_slice(data, rows, cols, 6);
        const Profile1d plain = core.integrate1d_from_slice(data, rows, cols, 6);
        ASSERT_TRUE(raw.variance.has_value());
        EXPECT_FALSE(core.integrate1d_raw_from_slice(data, rows, cols, 6).variance.has_value());
        double total_count = 0.0;
        for (std::size_t b = 0; b < 6; ++b) {
            EXPECT_DOUBLE_EQ(raw.radial[b], plain.radial[b]);
            // Bins with zero normalization are skipped because the ratio has no value there.
            if (raw.normalization[b] != 0.0) {
                EXPECT_NEAR(raw.signal[b] / raw.normalization[b], plain.intensity[b], 1e-12 * plain.intensity[b]);
            }
            // Weighted tables are normalised per bin: each non-empty bin counts 1.
            if (method.kind != IntegrationMethod::Kind::Counting && raw.count[b] != 0.0) {
                EXPECT_NEAR(raw.count[b], 1.0, 1e-12);
            }
            // Summed over bins to check the counting method's totals below.
            total_count += raw.count[b];
        }
        // With counting, the counts over all bins total the pixel number, 8 × 7 = 56.
        if (method.kind == IntegrationMethod::Kind::Counting) {
            EXPECT_EQ(total_count, double(rows * cols));
        }
    }
}

TEST(IntegratorCore, ConcurrentShapesGiveSerialResults) {
    // Threads alternate between two image shapes on one core: every result must
    // equal the serial one although caches are rebuilt and replaced under them.
    IntegratorCore core(test_poni(), IntegrationMethod::pixel_split(), RadialUnit::TwoThetaRad);
    // Two shapes of different sizes, so calls on the shared core keep switching the geometry and
    // tables it has cached.
    const std::pair<std::size_t, std::size_t> shapes[] = {{9, 8}, {8, 10}};
    std::vector<std::vector<double>> images, expected;
    for (const auto& [r, c] : shapes) {
        images.push_back(ramp(r * c));
        // The expected profiles come from a separate core per shape, used serially before any
        // thread starts.
        IntegratorCore serial(test_poni(), IntegrationMethod::pixel_split(), RadialUnit::TwoThetaRad);
        expected.push_back(serial.integrate1d_from_slice(images.back(), r, c, 12).intensity);
    }
    // Atomic because four threads may count mismatches at once; the result is checked once all
    // threads are joined.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // (t + i) % 2 alternates the shape on every iteration and starts even and odd
                // threads on different shapes.
                const std::size_t s = static_cast<std::size_t>((t + i) % 2);
                const auto got = core.integrate1d_from_slice(images[s], shapes[s].first, shapes[s].second, 12);
                // Exact vector equality, not a tolerance: concurrent use must not change a single
                // bit of the result.
                if (got.intensity != expected[s]) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Declared before the parameterised test so the test can run it inside each pool; it reads its
// shape from the test's parameter.
void check_walk_equals_csr(std::size_t rows, std::size_t cols);

class WalkSizes : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {};

// A small shape and one large enough for the walks to split by bin ranges,
// summed inside pools of 1, 2 and 3 threads.
INSTANTIATE_TEST_SUITE_P(Shapes, WalkSizes,
                         ::testing::Values(std::pair<std::size_t, std::size_t>{37, 29},
                                           std::pair<std::size_t, std::size_t>{300, 260}));

// The lambda captures nothing and reads the shape through the static GetParam, running the whole
// check once with each pool size.
TEST_P(WalkSizes, PixelOrderWalkEqualsCsrReferenceBitForBit) {
    for (std::size_t threads : {1, 2, 3}) {
        SCOPED_TRACE(threads);
        auto pool = parallel::Pool::create(threads);
        ASSERT_TRUE(pool.has_value());
        (*pool)->run([] { check_walk_equals_csr(WalkSizes::GetParam().first, WalkSizes::GetParam().second); });
    }
}

// For each table method, four tables (1-D, full 2-D, 2-D over an azimuthal range, and a narrow
// wrapped range) are turned into pixel-major walks, and every walked sum, with and without mask,
// must equal the CSR reference bit for bit.
void check_walk_equals_csr(std::size_t rows, std::size_t cols) {
    const std::size_t n = rows * cols;
    std::set<PixelMajorTable::Layout> layouts;
    bool repeated_pixels = false;
    std::vector<double> image = ramp(n);
    image[5] = -4.0;  // no Poisson variance
    // A NaN and an infinite pixel, whose handling must also match the reference bit for bit.
    image[9] = std::nan("");
    image[40] = std::numeric_limits<double>::infinity();
    Mask mask{std::vector<std::uint8_t>(n, 0), rows, cols};
    // Every seventh pixel is masked: 0, 7, 14 and so on.
    for (std::size_t p = 0; p < n; p += 7) mask.data[p] = 1;
    const auto shared_mask = std::make_shared<const Mask>(mask);

    for (auto method : {IntegrationMethod::counting(), IntegrationMethod::pixel_split(),
                        IntegrationMethod::supersampled(2)}) {
        IntegratorCore core(test_poni(), method, RadialUnit::QInvNanometre);
        core.set_polarization_factor(0.8);
        // The correction array is copied out of the snapshot so one entry can be zeroed without
        // changing the core's own geometry.
        const GeometrySnapshot g = core.ensure_geometry(rows, cols);
        auto correction = std::make_shared<std::vector<double>>(*g.correction);
        (*correction)[11] = 0.0;  // a pixel the spread leaves out
        const SharedArray c = correction;
        // Keys taken from the core: 23 radial points for 1-D, and 9 radial by 5 azimuthal bins for
        // the 2-D tables.
        const std::vector<CsrLut> tables = {build_lut_1d(test_poni(), *core.lut_1d_key(23), g),
                                            build_lut_2d(test_poni(), *core.lut_2d_key(9, 5, std::nullopt), g),
                                            build_lut_2d(test_poni(), *core.lut_2d_key(9, 5, AzimuthalPair{0.3, 1.1}), g),
                                            // A narrow azimuthal range whose bins wrap around the
                                            // circle: split pixels meet a bin twice.
                                            build_lut_2d(test_poni(), *core.lut_2d_key(7, 36, AzimuthalPair{-2.0 + 1.0 / 24, 1.0 / 12}), g)};
        for (const CsrLut& lut : tables) {
            // Two equal neighbouring column entries in a bin mean one pixel listed twice; this is
            // recorded so the end of the check can require that some table has such a pixel.
            for (std::size_t b = 0; b < lut.n_bins(); ++b)
                for (std::uint64_t e = lut.row_ptr[b] + 1; e < lut.row_ptr[b + 1]; ++e)
                    repeated_pixels = repeated_pixels || lut.col[e] == lut.col[e - 1];
            // The entry is built from the table and the pixel count n; walk() is its pixel-major
            // form, which must exist.
            const TableEntry entry(lut, n);
            ASSERT_NE(entry.walk(), nullptr);
            layouts.insert(entry.walk()->layout);
            // Converting the walk back to CSR gives the original column list, so the transposition
            // loses and reorders nothing.
            EXPECT_EQ(reference::csr_form(entry).col, lut.col);
            for (const auto& m : {std::shared_ptr<const Mask>{}, shared_mask}) {
                // The mask as raw bytes, or null when no mask is used, for the reference sums.
                const std::uint8_t* bytes = m ? m->bytes() : nullptr;
                // Twice: the second call reuses the remembered normalisation sums.
                // 1-D tables keep partial sums per bin, 2-D tables one chain.
                const std::size_t lanes = lut.n_azimuthal == 0 ? PixelMajorTable::kLanes : 1;
                EXPECT_EQ(entry.walk()->lanes, lanes);
                // The reference is summed with the walk's lane count so that both add the same
                // partial sums in the same order.
                const reference::CsrSums csr = reference::csr_sums(lut, image, *c, bytes, lanes);
                for (int round = 0; round < 2; ++round) {
                    // Without errors first, then with them; both intensities must match the one
                    // reference.
                    EXPECT_EQ(bits(table_integrate(entry, image, c, m, false).intensity), bits(csr.intensity()));
                    const auto walked = table_integrate(entry, image, c, m, true);
                    EXPECT_EQ(bits(walked.intensity), bits(csr.intensity()));
                    EXPECT_EQ(bits(*walked.errors), bits(csr.errors()));
                    const auto raw_walked = table_raw(entry, image, c, m, true);
                    EXPECT_EQ(bits(raw_walked.signal), bits(csr.signal));
                    EXPECT_EQ(bits(raw_walked.normalization), bits(csr.normalization));
                    EXPECT_EQ(bits(raw_walked.count), bits(csr.count));
                    EXPECT_EQ(bits(*raw_walked.variance), bits(csr.variance));
                    // Raw sums carry a variance only when asked for it.
                    EXPECT_FALSE(table_raw(entry, image, c, m, false).variance.has_value());
                }
                // The spread sums are compared for both variance settings; errors must be present
                // exactly when variance was requested.
                for (bool with_variance : {false, true}) {
                    const auto spread = reference::csr_spread(lut, image, *c, bytes, with_variance);
                    const auto walked = table_spread(entry, image, c, m, with_variance);
                    EXPECT_EQ(bits(walked.intensity), bits(spread.intensity));
                    EXPECT_EQ(bits(walked.spread), bits(spread.spread));
                    EXPECT_EQ(bits(walked.normalization), bits(spread.normalization));
                    ASSERT_EQ(walked.errors.has_value(), with_variance);
                    if (with_variance) {
                        EXPECT_EQ(bits(*walked.errors), bits(*spread.errors));
                    }
                }
            }
        }
    }
    // The builders' tables use the lean layouts: counting, 1-D runs, 2-D cyclic offsets.
    EXPECT_TRUE(layouts.contains(PixelMajorTable::Layout::OnePerPixel));
    EXPECT_TRUE(layouts.contains(PixelMajorTable::Layout::Runs));
    EXPECT_TRUE(layouts.contains(PixelMajorTable::Layout::Deltas));
    // The wrapped narrow azimuthal table must have produced a pixel listed twice in a bin, or that
    // path went untested.
    EXPECT_TRUE(repeated_pixels);
}

void check_corrected_walk_equals_csr(std::size_t rows, std::size_t cols);

// The sums with per-frame corrections (dark, valid range, mask, sector, band,
// the user's variance), by the laned walks of the 1-D tables and entry by
// entry for the 2-D ones, are the reference's bit for bit, in pools of 1, 2
// and 3 threads.
TEST_P(WalkSizes, CorrectedWalkEqualsCsrReferenceBitForBit) {
    for (std::size_t threads : {1, 2, 3}) {
        SCOPED_TRACE(threads);
        auto pool = parallel::Pool::create(threads);
        ASSERT_TRUE(pool.has_value());
        (*pool)->run(
            [] { check_corrected_walk_equals_csr(WalkSizes::GetParam().first, WalkSizes::GetParam().second); });
    }
}

// Same image as the plain walk check, plus per-pixel dark (0 to 1), user variance (1 to 11), a
// scattered chi in [-3, 3), a radial value (0 to 12) and a mask on every seventh pixel.
void check_corrected_walk_equals_csr(std::size_t rows, std::size_t cols) {
    const std::size_t n = rows * cols;
    std::vector<double> image = ramp(n);
    image[5] = -4.0;
    image[9] = std::nan("");
    image[40] = std::numeric_limits<double>::infinity();
    std::vector<double> dark(n), variance(n), chi(n), radial(n);
    std::vector<std::uint8_t> mask(n, 0);
    for (std::size_t p = 0; p < n; ++p) {
        dark[p] = 0.25 * static_cast<double>(p % 5);
        variance[p] = 1.0 + static_cast<double>(p % 11);
        // The product by 37 modulo 101 scatters chi over the pixels: pixel 1 gives -3 + 6 × 37 /
        // 101, about -0.80.
        chi[p] = -3.0 + 6.0 * static_cast<double>((p * 37) % 101) / 101.0;
        radial[p] = static_cast<double>(p % 13);
        mask[p] = p % 7 == 0 ? 1 : 0;
    }
    // One NaN user variance, which the walk and the reference must treat alike.
    variance[17] = std::nan("");
    std::set<PixelMajorTable::Layout> layouts;
    for (auto method : {IntegrationMethod::counting(), IntegrationMethod::pixel_split(),
                        IntegrationMethod::supersampled(2)}) {
        IntegratorCore core(test_poni(), method, RadialUnit::QInvNanometre);
        const GeometrySnapshot g = core.ensure_geometry(rows, cols);
        std::vector<CsrLut> tables = {build_lut_1d(test_poni(), *core.lut_1d_key(23), g),
                                      build_lut_2d(test_poni(), *core.lut_2d_key(9, 5, std::nullopt), g)};
        // A radial range that leaves pixels without entries.
        core.set_radial_range(std::pair{2.0, 6.0});
        // Built after the radial range is set, so this 1-D key differs from the first one and its
        // table leaves pixels outside 2 to 6 without entries.
        tables.push_back(build_lut_1d(test_poni(), *core.lut_1d_key(23), g));
        PixelCorrection base;
        base.correction = g.correction->data();
        PixelCorrection with_dark = base;
        with_dark.dark = dark.data();
        PixelCorrection range_and_mask = base;
        // Raw values are kept from 2 to 12; the case also masks every seventh pixel.
        range_and_mask.has_valid_range = true;
        range_and_mask.valid_low = 2.0;
        range_and_mask.valid_high = 12.0;
        range_and_mask.mask = mask.data();
        PixelCorrection every = with_dark;
        every.variance = variance.data();
        every.chi = chi.data();
        // The sector starts at chi -1 and spans 3, so it keeps chi in [-1, 2).
        every.chi_low = -1.0;
        every.chi_span = 3.0;
        every.radial = radial.data();
        // The radial band keeps values from 2 to 9.
        every.radial_low = 2.0;
        every.radial_high = 9.0;
        const std::pair<const char*, PixelCorrection> cases[] = {
            {"dark", with_dark}, {"valid range and mask", range_and_mask}, {"every correction", every}};
        for (const CsrLut& lut : tables) {
            const TableEntry entry(lut, n);
            layouts.insert(entry.walk()->layout);
            // The reference takes the walk's own lane count, so its additions group the same way.
            const std::size_t lanes = entry.walk()->lanes;
            for (const auto& [name, pc] : cases) {
                SCOPED_TRACE(name);
                const reference::CsrSums want = reference::csr_corrected_sums(lut, image, pc, lanes);
                for (bool counts : {false, true}) {
                    // Counts are compared only when the last argument asks for them; signal,
                    // normalization and variance are compared in both runs.
                    const CorrectedSums got = corrected_sums(entry, image, pc, true, false, counts);
                    EXPECT_EQ(bits(got.signal), bits(want.signal));
                    EXPECT_EQ(bits(got.normalization), bits(want.normalization));
                    EXPECT_EQ(bits(got.variance), bits(want.variance));
                    if (counts) {
                        EXPECT_EQ(bits(got.count), bits(want.count));
                    }
                }
                // Without the variance the signal and normalization must stay the same bits as
                // with it.
                const CorrectedSums plain = corrected_sums(entry, image, pc, false, false);
                EXPECT_EQ(bits(plain.signal), bits(want.signal));
                EXPECT_EQ(bits(plain.normalization), bits(want.normalization));
            }
        }
    }
    // Across all methods and tables, every walk layout must have been exercised.
    EXPECT_TRUE(layouts.contains(PixelMajorTable::Layout::OnePerPixel));
    EXPECT_TRUE(layouts.contains(PixelMajorTable::Layout::Runs));
    EXPECT_TRUE(layouts.contains(PixelMajorTable::Layout::Deltas));
}

// The histogram over cached bins sums exactly like the per-call histogram of
// the corrected values (and like the per-call histogram with per-frame
// corrections), in pools of 1, 2 and 3 threads, with and without a
// mask and the variance: not-a-number radial values and image values, zero
// and negative corrections, bins no pixel reaches.
TEST(PixelOrderWalk, HistogramWalkEqualsPerCallHistogramBitForBit) {
    // n is 300 × 260 = 78000. radial is each pixel's distance from pixel (0, 0) in pixel units:
    // pixel 261, at row 1 and column 1, gives √2.
    const std::size_t n = 300 * 260;
    std::vector<double> radial(n), image = ramp(n), correction(n);
    for (std::size_t p = 0; p < n; ++p) {
        radial[p] = std::sqrt(static_cast<double>((p / 260) * (p / 260) + (p % 260) * (p % 260)));
        correction[p] = 0.5 + static_cast<double>(p % 13) / 7.0;
    }
    // A NaN radial value, a negative and a NaN pixel, and zero and negative corrections, all of
    // which the walk must handle as the per-call histogram does.
    radial[3] = std::nan("");
    image[5] = -4.0;
    image[9] = std::nan("");
    correction[11] = 0.0;
    correction[12] = -1.0;
    std::vector<std::uint8_t> mask(n, 0);
    for (std::size_t p = 0; p < n; p += 7) mask[p] = 1;
    std::vector<double> values(n), variances(n);
    for (std::size_t p = 0; p < n; ++p) {
        const double c = correction[p];
        // Reference values: the pixel over its correction when the correction is positive, else 0;
        // for example, image 1 with correction 0.5 gives 2.
        values[p] = c > 0.0 ? image[p] / c : 0.0;
        // Poisson variance of the corrected value: the pixel clamped at 0, over the squared
        // correction, so the pixel at -4 gives variance 0.
        variances[p] = c > 0.0 ? (image[p] > 0.0 ? image[p] : 0.0) / (c * c) : 0.0;
    }
    // One bin, 97, and 5000 bins over radii up to about 396 pixels, the last leaving bins that no
    // pixel reaches.
    for (std::size_t n_bins : {1, 97, 5000}) {
        // The bins are computed once from the radial values and reused by every walk below.
        const std::optional<HistogramBins> bins = histogram_bins(radial, n_bins);
        ASSERT_TRUE(bins.has_value());
        for (std::size_t threads : {1, 2, 3}) {
            SCOPED_TRACE(std::to_string(n_bins) + " bins, " + std::to_string(threads) + " threads");
            auto pool = parallel::Pool::create(threads);
            ASSERT_TRUE(pool.has_value());
            (*pool)->run([&] {
                for (const std::uint8_t* m : {static_cast<const std::uint8_t*>(nullptr), static_cast<const std::uint8_t*>(mask.data())}) {
                    // The per-call histogram takes the precomputed corrected values, while the
                    // walk takes the raw image and the correction and must reach the same bits.
                    const Histogram1d plain = histogram_1d(radial, values, n_bins, m);
                    const Histogram1d walked = histogram_walk(*bins, image, correction.data(), m, false);
                    EXPECT_EQ(bits(walked.radial), bits(plain.radial));
                    EXPECT_EQ(bits(walked.intensity), bits(plain.intensity));
                    EXPECT_FALSE(walked.errors.has_value());
                    const Histogram1d var = histogram_1d_with_variance(radial, values, variances, n_bins, m);
                    const Histogram1d var_walked = histogram_walk(*bins, image, correction.data(), m, true);
                    EXPECT_EQ(bits(var_walked.intensity), bits(var.intensity));
                    EXPECT_EQ(bits(*var_walked.errors), bits(*var.errors));
                }
                // With per-frame corrections: dark, valid range, sector, user variance.
                PixelCorrection pc;
                pc.correction = correction.data();
                pc.mask = mask.data();
                // The values array doubles as the dark, and the radial array as the chi coordinate
                // with a sector starting at 10 spanning 2; the valid range sets only its lower
                // bound.
                pc.dark = values.data();
                pc.has_valid_range = true;
                pc.valid_low = 2.0;
                pc.chi = radial.data();
                pc.chi_low = 10.0;
                pc.chi_span = 2.0;
                for (const double* user_variance : {static_cast<const double*>(nullptr), static_cast<const double*>(variances.data())}) {
                    pc.variance = user_variance;
                    // The per-call corrected histogram against the walk over cached bins, once
                    // without and once with the user variance.
                    const CorrectedHistogram a = corrected_histogram(radial, image, pc, n_bins);
                    const CorrectedHistogram b = corrected_histogram_walk(*bins, image, pc);
                    EXPECT_EQ(bits(b.radial), bits(a.radial));
                    EXPECT_EQ(bits(b.mean), bits(a.mean));
                    EXPECT_EQ(bits(b.count), bits(a.count));
                    EXPECT_EQ(bits(b.variance), bits(a.variance));
                    EXPECT_EQ(bits(b.squares), bits(a.squares));
                }
            });
        }
    }
    // Zero bins fault with this text; an empty radial array must fault too.
    EXPECT_EQ(fault_text([&] { histogram_bins(radial, 0); }), "n_bins must be positive");
    EXPECT_NE(fault_text([&] { histogram_bins({}, 3); }), "<no fault>");
}

// Transposition refuses bins whose pixels are not in increasing order, because the walk in pixel
// order would otherwise add that bin's entries in a different order.
TEST(PixelOrderWalk, TablesWithUnorderedBinsAreRefused) {
    CsrLut lut;
    lut.row_ptr = {0, 2, 3};
    lut.col = {3, 1, 2};  // bin 0 lists pixel 3 before pixel 1
    // The walk in pixel order would change such a bin's order of additions.
    EXPECT_EQ(fault_text([&] { transpose_table(lut, 4); }), "lookup table bins must list their pixels in increasing order");
    EXPECT_EQ(fault_text([&] { transpose_table(lut, 3); }), "lookup table bins must list their pixels in increasing order");
    lut.col = {1, 1, 0};  // a pixel twice in a row is kept, in order
    // Bin 0 lists pixel 1 twice in a row, bin 1 lists pixel 0; repeats are allowed, and this table
    // gets the cyclic offset layout.
    EXPECT_EQ(transpose_table(lut, 2).layout, PixelMajorTable::Layout::Deltas);
    lut.col = {1, 3, 2};
    EXPECT_EQ(fault_text([&] { transpose_table(lut, 3); }), "lookup table bins must list their pixels in increasing order");
    // Bin 0 is {1, 3} and bin 1 is {2}, which is in order.
    const PixelMajorTable t = transpose_table(lut, 4);
    // Pixel 0 is in no bin, pixels 1 and 3 in bin 0, pixel 2 in bin 1.
    EXPECT_EQ(t.layout, PixelMajorTable::Layout::Runs);
    // Each pixel's count of bins, and each pixel's first bin as a step from the previous pixel's
    // first bin: 0, then 1 − 0 = 1, then 0 − 1 = −1, with pixel 0, in no bin, at 0. bin_entries
    // are the row offsets themselves.
    EXPECT_EQ(t.count, (std::vector<std::uint8_t>{0, 1, 1, 1}));
    EXPECT_EQ(t.base_step, (std::vector<std::int16_t>{0, 0, 1, -1}));  // first bins 0, 1, 0
    EXPECT_EQ(t.bin_entries, (std::vector<std::uint64_t>{0, 2, 3}));
    // The last offset, 4, exceeds the three column entries.
    lut.row_ptr = {0, 2, 4};
    EXPECT_EQ(fault_text([&] { transpose_table(lut, 4); }), "lookup table offsets do not match its entries");
}

TEST(PixelOrderWalk, EveryLayoutSumsLikeTheCsrReference) {
    // Synthetic tables over 6 pixels: consecutive runs, nearby bins (cyclic
    // offsets), and two with a wide pixel: bins too far apart for 16-bit
    // offsets, and one pixel in 300 bins (too many for a one-byte count).
    const std::size_t n = 6;
    // Six pixels with a negative and a NaN value; the correction includes a zero, and the 2 × 3
    // mask drops pixel 2.
    const std::vector<double> image = {1.5, -2.0, 4.0, 8.25, std::nan(""), 3.0};
    const SharedArray c = std::make_shared<const std::vector<double>>(std::vector<double>{1.0, 0.5, 2.0, 0.0, 1.0, 3.0});
    const auto mask = std::make_shared<const Mask>(Mask{{0, 0, 1, 0, 0, 0}, 2, 3});

    // Builds a CSR table from per-bin pixel lists. The weights vary with bin, pixel and position:
    // bin 0, pixel 0, first entry gives 0.25 + 0 + 0.03125 = 0.28125, so any change in the order
    // of additions shows in the bits.
    auto table = [](std::size_t n_bins, const std::vector<std::vector<std::uint32_t>>& pixels_of_bin) {
        CsrLut lut;
        lut.row_ptr.push_back(0);
        std::vector<double> weights;
        for (std::size_t b = 0; b < n_bins; ++b) {
            for (std::uint32_t p : pixels_of_bin[b]) {
                lut.col.push_back(p);
                weights.push_back(0.25 + 0.125 * static_cast<double>((b + p) % 5) +
                                  0.03125 * static_cast<double>(lut.col.size() % 3));
            }
            lut.row_ptr.push_back(lut.col.size());
        }
        lut.weights = weights;
        return lut;
    };
    // Pixel bins {0}, {0, 1}, {1, 2}, {2, 3, 4}, {4}, {3}: the run window slides
    // up, takes a pixel of three bins, reloads and slides down.
    std::vector<std::vector<std::uint32_t>> runs = {{0, 1}, {1, 2}, {2, 3}, {3, 5}, {3, 4}};
    // Pixel 0 in bins 0 and 2; pixel 3 in bins 0 and 3999 (neighbours across the wrap).
    std::vector<std::vector<std::uint32_t>> deltas(4000);
    // Bins 0 and 2 both hold pixel 0, and bins 0 and 3999 both hold pixel 3.
    deltas[0] = {0, 3};
    deltas[1] = {1};
    deltas[2] = {0};
    deltas[3] = {4, 5};
    deltas[3999] = {3};
    // Pixel 2 in bins 0, 70000 and 140000: too far apart for 16-bit offsets.
    std::vector<std::vector<std::uint32_t>> far(200000);
    far[0] = {0, 2};
    far[70000] = {1, 2};
    far[140000] = {2, 5};
    // A pixel listed twice in a bin (two pieces of it fall in one bin): its
    // entries are added one after the other, in table order.
    std::vector<std::vector<std::uint32_t>> twice = deltas;
    // Pixel 1 is listed twice in bin 1, and pixel 3 twice in bin 3999.
    twice[1] = {1, 1, 4};
    twice[3999] = {3, 3};
    // Odd bins hold pixel 2 and even bins {1, 2, 4}, so pixel 2 is in all 300 bins, too many for a
    // one-byte count, while pixels 1 and 4 are in 150.
    std::vector<std::vector<std::uint32_t>> many(300);
    for (std::size_t b = 0; b < 300; ++b) many[b] = b % 2 ? std::vector<std::uint32_t>{2} : std::vector<std::uint32_t>{1, 2, 4};
    using Layout = PixelMajorTable::Layout;
    // The expected layout for each table, and the number of wide pixels, checked only as zero or
    // not.
    struct Case {
        CsrLut lut;
        Layout layout;
        std::size_t wide_pixels;
    };
    const std::vector<Case> cases = {
        {table(5, runs), Layout::Runs, 0},
        {table(4000, deltas), Layout::Deltas, 0},
        {table(4000, twice), Layout::Deltas, 0},
        {table(200000, far), Layout::Deltas, 1},
        {table(300, many), Layout::Deltas, 1},
    };
    for (const auto& [lut, layout, wide_pixels] : cases) {
        const TableEntry entry(lut, n);
        ASSERT_NE(entry.walk(), nullptr);
        EXPECT_EQ(entry.walk()->layout, layout);
        // The wide-count list is filled exactly when the table has a wide pixel.
        EXPECT_EQ(entry.walk()->wide_count.empty(), wide_pixels == 0);
        EXPECT_EQ(reference::csr_form(entry).col, lut.col);
        // The round trip back to CSR must keep the weights as well as the columns.
        EXPECT_EQ(*reference::csr_form(entry).weights, *lut.weights);
        for (const auto& m : {std::shared_ptr<const Mask>{}, mask}) {
            const std::uint8_t* bytes = m ? m->bytes() : nullptr;
            // A table without an azimuthal axis: partial sums per bin.
            const reference::CsrSums csr = reference::csr_sums(lut, image, *c, bytes, PixelMajorTable::kLanes);
            const auto walked = table_integrate(entry, image, c, m, true);
            EXPECT_EQ(bits(walked.intensity), bits(csr.intensity()));
            EXPECT_EQ(bits(*walked.errors), bits(csr.errors()));
            // Again with the normalisation sums remembered from the first call.
            const auto again = table_integrate(entry, image, c, m, true);
            EXPECT_EQ(bits(again.intensity), bits(csr.intensity()));
            EXPECT_EQ(bits(*again.errors), bits(csr.errors()));
            EXPECT_EQ(bits(table_integrate(entry, image, c, m, false).intensity), bits(csr.intensity()));
            EXPECT_EQ(bits(table_raw(entry, image, c, m, false).count), bits(csr.count));
            const auto spread = reference::csr_spread(lut, image, *c, bytes, true);
            const auto spread_walked = table_spread(entry, image, c, m, true);
            EXPECT_EQ(bits(spread_walked.spread), bits(spread.spread));
            EXPECT_EQ(bits(*spread_walked.errors), bits(*spread.errors));
            // The corrected walk, decoding every layout from its block
            // checkpoints, adds the same entries in the same order.
            PixelCorrection pc;
            pc.correction = c->data();
            pc.mask = bytes;
            const CorrectedSums corrected = corrected_sums(entry, image, pc, true, false, true);
            EXPECT_EQ(bits(corrected.signal), bits(csr.signal));
            EXPECT_EQ(bits(corrected.normalization), bits(csr.normalization));
            EXPECT_EQ(bits(corrected.count), bits(csr.count));
            EXPECT_EQ(bits(corrected.variance), bits(csr.variance));
        }
    }
}

// Each kept-or-dropped rule on its own, checked for both the branching and the branch-free test:
// valid range on the raw value, chi sector, radial band and mask.
TEST(PixelCorrection, KeepsPixelsByMaskRangeSectorAndBand) {
    const std::vector<double> chi = {0.0, 3.0, -3.0, 1.0};
    const std::vector<double> radial = {1.0, 2.0, 3.0, 4.0};
    const std::vector<std::uint8_t> mask = {0, 0, 0, 1};
    struct Case {
        const char* name;
        PixelCorrection pc;
        double raw;
        std::vector<bool> kept;
    };
    PixelCorrection range;
    range.has_valid_range = true;
    range.valid_low = 0.0;
    range.valid_high = 10.0;
    PixelCorrection sector;  // [2.5, 4.0): across +pi, so -3.0 (= 3.28) is inside
    sector.chi = chi.data();
    sector.chi_low = 2.5;
    // Low 2.5 with span 1.5 keeps chi 3.0 and wrapped -3.0, and drops 0.0 and 1.0.
    sector.chi_span = 1.5;
    PixelCorrection band;
    band.radial = radial.data();
    band.radial_low = 2.0;
    // The band keeps radial 2 and 3, both ends included, and drops 1 and 4.
    band.radial_high = 3.0;
    PixelCorrection masked;
    // Only a nonzero mask byte drops a pixel, so only pixel 3 goes.
    masked.mask = mask.data();
    const std::vector<Case> cases = {
        {"in range", range, 5.0, {true, true, true, true}},
        {"below low", range, -1.0, {false, false, false, false}},
        {"above high", range, 11.0, {false, false, false, false}},
        {"sector", sector, 1.0, {false, true, true, false}},
        {"band", band, 1.0, {false, true, true, false}},
        {"mask", masked, 1.0, {true, true, true, false}},
    };
    for (const auto& [name, pc, raw, kept] : cases)
        for (std::size_t p = 0; p < kept.size(); ++p) {
            EXPECT_EQ(pc.keeps(p, raw), kept[p]) << name << " pixel " << p;
            EXPECT_EQ(pc.keeps_branch_free(p, raw), kept[p]) << name << " pixel " << p;
        }
}


// The robust gather's per-pixel step: the wide kernel (where the processor
// has it) and the portable loop give the same bits for every value and
// correction, including the ones that give no sample, and the validity
// rule holds. Pixels start at an offset and end off a multiple of eight, so
// both the kernel and the portable rest run.
TEST(RobustPixels, WideKernelMatchesPortableLoop) {
    // Values include signed zeros, a subnormal, NaN, infinities and magnitudes past the float
    // range; corrections include zero, negative, NaN, infinite, subnormal and the largest double.
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> raws{0.0, -0.0, 1.0, -5.0, 1e-310, 7.25, nan, inf, -inf, 1e300, 3.5e38, -3.5e38};
    const std::vector<double> corrections{1.0, 0.5, 0.0, -1.0, nan, inf, 1e-300, 1e-310, 3.0e-39,
                                          std::numeric_limits<double>::max()};
    std::vector<double> image, correction;
    // Every raw value is paired with every correction: 12 × 10 = 120 pixels.
    for (double r : raws)
        for (double c : corrections) {
            image.push_back(r);
            correction.push_back(c);
        }
    // Starting at pixel 5 and leaving 2 off the end gives n = 113, and 113 % 8 = 1 leaves one
    // pixel for the portable rest.
    const std::size_t p0 = 5, n = image.size() - p0 - 2;
    ASSERT_NE(n % 8, 0u);
    std::vector<std::uint8_t> mask(image.size(), 0);
    for (std::size_t p = 0; p < mask.size(); p += 3) mask[p] = 1;
    std::vector<double> dark(image.size(), 0.5);
    // A local byte comparison that hides test::bits, so NaN payloads and signed zeros of floats
    // and doubles must match exactly.
    const auto bits = [](const auto& v) {
        std::vector<unsigned char> b(v.size() * sizeof(v[0]));
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    };
    // Variant 0 is plain, 1 adds the mask (every third pixel), and 2 adds the mask and a dark of
    // 0.5.
    for (int variant = 0; variant < 3; ++variant) {
        PixelCorrection pc;
        pc.correction = correction.data();
        if (variant >= 1) pc.mask = mask.data();
        if (variant == 2) pc.dark = dark.data();
        const bool plain = variant == 0;
        std::vector<float> x(n), x_ref(n);
        std::vector<double> c(n), c_ref(n);
        robust_wide::form_pixels(pc, plain, image.data(), p0, n, x.data(), c.data());
        robust_wide::form_pixels_portable(pc, plain, image.data(), p0, n, x_ref.data(), c_ref.data());
        EXPECT_EQ(bits(x), bits(x_ref)) << "variant " << variant;
        EXPECT_EQ(bits(c), bits(c_ref)) << "variant " << variant;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t p = p0 + i;
            const double cp = correction[p];
            // The expected sample is the raw value minus the dark, over the correction, computed
            // in double.
            const double value = (image[p] - (pc.dark ? dark[p] : 0.0)) / cp;
            // A pixel gives a sample only when it is unmasked, its correction is positive and
            // finite, and the value stays finite in float; raw 1.0 over correction 1e-310
            // overflows to infinity and gives none.
            const bool usable = !(pc.mask && mask[p]) && cp > 0.0 && std::isfinite(cp) &&
                                std::isfinite(static_cast<float>(value));
            // A NaN correction output marks the pixels that give no sample.
            EXPECT_EQ(!std::isnan(c_ref[i]), usable) << "variant " << variant << " pixel " << p;
            if (usable) {
                // A usable pixel keeps its correction unchanged and its value narrowed to float.
                EXPECT_EQ(c_ref[i], cp);
                EXPECT_EQ(x_ref[i], static_cast<float>(value));
            }
        }
    }
}

// The quantile search's bucket indices: the wide kernel and the portable
// loop agree for samples of two and four floats, values below, inside, on the
// edges of and above the buckets (the last bucket takes everything above),
// and a count off a multiple of eight.
TEST(RobustPixels, BucketIndicesMatchPortableLoop) {
    // 128 buckets over a width of 40 from -2.5: inv_width is 3.2 and the last index is 127, so
    // value 1.0 lands in bucket (1 + 2.5) × 3.2 = 11.2, that is, bucket 11.
    const double lo = -2.5, inv_width = 128.0 / 40.0, last = 127.0;
    std::vector<float> values{-1e30f, -3.0f, -2.5f, -2.4999f, -0.0f, 0.0f, 1.0f, 17.5f, 37.49f, 37.5f, 38.0f, 1e30f};
    // 200 more values from -4 in steps of 0.23 cover the range and beyond it; the total, 212,
    // leaves 4 past a multiple of eight.
    for (int i = 0; i < 200; ++i) values.push_back(-4.0f + 0.23f * static_cast<float>(i));
    const std::size_t n = values.size();
    ASSERT_NE(n % 8, 0u);
    // The sample value sits at every stride-th float; the 0.5 fillers between samples must not
    // affect any index.
    for (std::size_t stride : {std::size_t{2}, std::size_t{4}}) {
        std::vector<float> s(n * stride, 0.5f);
        for (std::size_t i = 0; i < n; ++i) s[stride * i] = values[i];
        std::vector<std::uint8_t> k(n), k_ref(n);
        robust_wide::bucket_indices(s.data(), stride, n, lo, inv_width, last, k.data());
        robust_wide::bucket_indices_portable(s.data(), stride, n, lo, inv_width, last, k_ref.data());
        EXPECT_EQ(k, k_ref) << "stride " << stride;
        // -1e30 and the lower edge -2.5 fall in bucket 0, while the upper edge 37.5 and 1e30 fall
        // in the last bucket, 127.
        EXPECT_EQ(k_ref[0], 0u);
        EXPECT_EQ(k_ref[2], 0u);
        EXPECT_EQ(k_ref[9], 127u);
        EXPECT_EQ(k_ref[11], 127u);
        EXPECT_EQ(k_ref[6], static_cast<std::uint8_t>((1.0 - lo) * inv_width));
    }
}

}  // namespace
}  // namespace quelvane
