// Accumulation kernels over hand-made tables.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "geometry/geometry.h"
#include "lut/integrate.h"
#include "lut/pixel_split.h"

namespace quelvane {
namespace {

// Quiet NaN fed in as a pixel value or correction, to check that it reaches a bin's result or
// keeps a pixel from counting as a sample.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs the body and returns the message of any thrown Fault; returns "<no fault>" when nothing
// throws, so an unexpected success shows up as a string mismatch. Other exception types are not
// caught here.
std::string fault_text(const std::function<void()>& body) {
    try {
        body();
    } catch (const Fault& f) {
        return f.what();
    }
    return "<no fault>";
}

// Four bins over six pixels: bin 0 = {0, 1}, bin 1 empty, bin 2 = {2, 3, 4},
// bin 3 = {5}. Optionally weighted.
CsrLut table(std::optional<std::vector<double>> weights = std::nullopt) {
    // Bin b owns entries row_ptr[b] up to row_ptr[b+1], so bin 1 has none. The centres checked
    // below follow min + (b + 0.5) * width: for bin 0, 1.0 + 0.25 = 1.25.
    CsrLut lut;
    lut.row_ptr = {0, 2, 2, 5, 6};
    lut.col = {0, 1, 2, 3, 4, 5};
    lut.weights = std::move(weights);
    lut.min = 1.0;
    lut.width = 0.5;
    return lut;
}

TEST(Accumulate, MeansPerBin) {
    const std::vector<double> image{2, 4, 1, 2, 3, 5}, ones(6, 1.0), twos(6, 2.0), var{2, 4, 1, 1, 1, 9};
    // Intensity is signal over normalization. Bin 0: (2 + 4) / (1 + 1) = 3. Bin 2: (1 + 2 + 3) / 3
    // = 2. The empty bin gives 0. Doubling every correction halves each value.
    EXPECT_EQ(accumulate(table(), image, ones, nullptr), (std::vector<double>{3, 0, 2, 5}));
    EXPECT_EQ(accumulate(table(), image, twos, nullptr), (std::vector<double>{1.5, 0, 1, 2.5}));
    const IntensityErrors ie = accumulate_with_variance(table(), image, var, ones, nullptr);
    EXPECT_EQ(ie.intensity, (std::vector<double>{3, 0, 2, 5}));
    // Error is sqrt(sum of variances) / normalization. Bin 0: sqrt(2 + 4) / 2. Bin 2: sqrt(3) / 3
    // = 1/sqrt(3). Bin 3: sqrt(9) / 1 = 3.
    EXPECT_DOUBLE_EQ(ie.errors[0], std::sqrt(6.0) / 2);
    EXPECT_EQ(ie.errors[1], 0.0);
    EXPECT_DOUBLE_EQ(ie.errors[2], 1.0 / std::sqrt(3.0));
    EXPECT_EQ(ie.errors[3], 3.0);
    EXPECT_EQ(radial_centres(table()), (std::vector<double>{1.25, 1.75, 2.25, 2.75}));
}

TEST(Accumulate, MaskAndZeroCorrections) {
    const std::vector<double> image{2, 4, 1, 2, 3, 5}, corr{1, 0, 1, 1, 1, 0};
    const std::vector<std::uint8_t> mask{0, 0, 1, 1, 1, 0};
    // Pixel 1 has correction 0: its value counts in the signal, not in the
    // normalization. Bin 2 is fully masked, bin 3's normalization is 0.
    EXPECT_EQ(accumulate(table(), image, corr, mask.data()), (std::vector<double>{6, 0, 0, 0}));
    const RawSums raw = accumulate_raw(table(), image, corr, mask.data());
    EXPECT_EQ(raw.signal, (std::vector<double>{6, 0, 0, 5}));
    EXPECT_EQ(raw.normalization, (std::vector<double>{1, 0, 0, 0}));
    // Count ignores the correction: pixel 1 still counts in bin 0 even though its correction is 0.
    EXPECT_EQ(raw.count, (std::vector<double>{2, 0, 0, 1}));
    // The variance sums are present only when a variance array is passed.
    EXPECT_FALSE(raw.variance.has_value());
    // A NaN normalization divides.
    const std::vector<double> nan_corr{kNaN, 1, 1, 1, 1, 1};
    // A NaN normalization is not 0, so the zero-normalization case does not catch it and the NaN
    // reaches the result.
    EXPECT_TRUE(std::isnan(accumulate(table(), image, nan_corr, nullptr)[0]));
}

// The weight-free, mask-free path must give exactly what a table of unit
// weights and an all-clear mask give.
TEST(Accumulate, FastPathAgreesWithGeneralPath) {
    // Bin 2 holds 1e16, 1.0 and -1e16. 1e16 + 1.0 rounds back to 1e16, so the two paths give equal
    // sums only if they add the entries in the same order.
    const std::vector<double> image{0.1, 0.7, 1e16, 1.0, -1e16, 3.3}, corr{0.9, 1.1, 0.3, 0.7, 0.5, 1.3};
    const std::vector<double> var{0.1, 0.7, 1e16, 1.0, 0.0, 3.3};
    const std::vector<std::uint8_t> clear(6, 0);
    const CsrLut plain = table(), unit = table(std::vector<double>(6, 1.0));
    // Exact vector equality, not a tolerance.
    EXPECT_EQ(accumulate(plain, image, corr, nullptr), accumulate(unit, image, corr, clear.data()));
    const auto a = accumulate_raw_with_variance(plain, image, var, corr, nullptr);
    const auto b = accumulate_raw_with_variance(unit, image, var, corr, clear.data());
    EXPECT_EQ(a.signal, b.signal);
    EXPECT_EQ(a.normalization, b.normalization);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(*a.variance, *b.variance);
}

TEST(Accumulate, WeightedSums) {
    const std::vector<double> image{2, 4, 1, 2, 3, 5}, corr{1, 2, 1, 1, 1, 1}, var{1, 1, 1, 1, 1, 4};
    const CsrLut lut = table(std::vector<double>{0.25, 0.75, 1, 1, 1, 0.5});
    const RawSums raw = accumulate_raw_with_variance(lut, image, var, corr, nullptr);
    // Each term is scaled by its entry's weight. Signal 0.5 + 3 = 3.5, normalization 0.25 + 1.5 =
    // 1.75, count = weight sum 0.25 + 0.75 = 1.
    EXPECT_EQ(raw.signal[0], 0.25 * 2 + 0.75 * 4);
    EXPECT_EQ(raw.normalization[0], 0.25 + 0.75 * 2);
    EXPECT_EQ(raw.count[0], 1.0);
    // Variance uses squared weights: 0.25² + 0.75². Bin 3: 0.5² * 4 = 1.
    EXPECT_EQ((*raw.variance)[0], 0.0625 + 0.5625);
    EXPECT_EQ((*raw.variance)[3], 1.0);
    const IntensityErrors ie = accumulate_with_variance(lut, image, var, corr, nullptr);
    // 3.5 / 1.75 = 2. errors[3] = sqrt(1) / 0.5 = 2.
    EXPECT_EQ(ie.intensity[0], 3.5 / 1.75);
    EXPECT_EQ(ie.errors[3], 2.0);
}

TEST(Accumulate, SpreadOfCorrectedValues) {
    // Bin 0: corrected values 1, 2, 3 with equal weights; bin 1: empty;
    // bin 2: one valid sample among masked, zero-correction and NaN pixels;
    // bin 3: nothing valid.
    CsrLut lut;
    // No weights are set, so every entry counts fully.
    lut.row_ptr = {0, 3, 3, 7, 8};
    lut.col = {0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<double> image{2, 4, 6, 10, 5, kNaN, 8, 9}, corr{2, 2, 2, 1, 0, 1, 2, -1};
    const std::vector<double> var{1, 2, 3, 0, 0, 0, 4, 0};
    const std::vector<std::uint8_t> mask{0, 0, 0, 1, 0, 0, 0, 0};
    const SpreadResult s = accumulate_spread(lut, image, corr, mask.data(), std::span<const double>(var));
    // Bin 0's corrected values 1, 2, 3 have mean 2. Squared deviations sum to 2, and 2 / 3 gives
    // the spread. Error is sqrt(1 + 2 + 3) / 6.
    EXPECT_DOUBLE_EQ(s.intensity[0], 12.0 / 6.0);
    EXPECT_DOUBLE_EQ(s.spread[0], std::sqrt(2.0 / 3.0));
    EXPECT_DOUBLE_EQ((*s.errors)[0], std::sqrt(6.0) / 6.0);
    // An empty bin gives intensity and error 0, but spread NaN.
    EXPECT_EQ(s.intensity[1], 0.0);
    EXPECT_EQ((*s.errors)[1], 0.0);
    EXPECT_TRUE(std::isnan(s.spread[1]));
    EXPECT_EQ(s.intensity[2], 4.0);  // only pixel 6 is a sample
    EXPECT_EQ(s.spread[2], 0.0);
    // Pixel 6 gives error sqrt(4) / 2 = 1. The test expects pixel 7, with correction -1, to yield
    // no sample.
    EXPECT_EQ((*s.errors)[2], 1.0);
    EXPECT_EQ(s.intensity[3], 0.0);
    EXPECT_TRUE(std::isnan(s.spread[3]));
    // Without a variance array, errors stays empty.
    EXPECT_FALSE(accumulate_spread(lut, image, corr, mask.data(), std::nullopt).errors.has_value());

    // Indices are checked against the arrays.
    const std::vector<double> short_image{1, 2, 3};
    // Entries 0 to 2 of bin 0 fit the three-pixel image. Entry 0 of bin 2 names pixel 3, the first
    // out-of-range index.
    EXPECT_EQ(fault_text([&] { accumulate_spread(lut, short_image, corr, nullptr, std::nullopt); }),
              "index out of bounds: the len is 3 but the index is 3");
}

// Pixel-splitting weights are normalised per bin, so without a mask every
// non-empty bin counts 1.
TEST(Accumulate, PixelSplitCountsAreOne) {
    Poni p;
    p.pixel1 = p.pixel2 = 1e-4;
    p.distance = 0.05;
    p.poni1 = 1.2e-3;
    p.poni2 = 0.7e-3;
    const std::size_t rows = 20, cols = 15;
    const auto radial = two_theta_image(p, rows, cols);
    // 25 radial bins from the per-pixel two-theta image.
    const CsrLut lut = build_pixel_split_lut_1d(p, rows, cols, RadialUnit::TwoThetaRad, radial, 25, std::nullopt);
    const std::vector<double> image(rows * cols, 3.0), corr(rows * cols, 1.0);
    const RawSums raw = accumulate_raw(lut, image, corr, nullptr);
    for (std::size_t b = 0; b < lut.n_bins(); ++b) {
        if (lut.row_ptr[b] == lut.row_ptr[b + 1]) continue;
        // Weights in a bin sum to 1, so count is 1 and signal is 3 * 1.
        EXPECT_NEAR(raw.count[b], 1.0, 1e-12);
        EXPECT_NEAR(raw.signal[b], 3.0, 1e-12);
    }
    // Every bin is held to 3, including any empty one, which would give 0. So this geometry must
    // leave none of the 25 bins empty.
    for (double v : accumulate(lut, image, corr, nullptr)) EXPECT_NEAR(v, 3.0, 1e-12);
}

// Large tables are walked in bands of pixels; every bin must still add its
// entries in entry order, giving exactly the sums of a plain per-bin loop.
TEST(Accumulate, BandedWalkMatchesPerBinSums) {
    Poni p;
    p.pixel1 = p.pixel2 = 1e-4;
    p.distance = 0.03;
    p.poni1 = 1.3e-2;
    p.poni2 = 0.9e-2;
    const std::size_t rows = 260, cols = 310;
    const auto radial = two_theta_image(p, rows, cols);
    const auto chi = chi_image(p, rows, cols);
    std::vector<double> image(rows * cols), corr(rows * cols), var(rows * cols);
    std::vector<std::uint8_t> mask(rows * cols);
    for (std::size_t k = 0; k < image.size(); ++k) {
        // Large oscillating values plus small increments make the sums depend on addition order.
        // Every 17th pixel, starting at pixel 0, is masked.
        image[k] = std::sin(0.37 * k) * 1e3 + 1e-3 * k;
        corr[k] = 0.5 + std::cos(0.11 * k) * 0.25;
        var[k] = std::fabs(image[k]);
        mask[k] = k % 17 == 0;
    }
    for (const CsrLut& lut :
         {build_pixel_split_lut_1d(p, rows, cols, RadialUnit::TwoThetaRad, radial, 150, std::nullopt),
          build_pixel_split_lut_2d(p, rows, cols, RadialUnit::TwoThetaRad, radial, chi, 40, 36, std::nullopt)}) {
        std::vector<double> want_i(lut.n_bins(), 0.0), want_e(lut.n_bins(), 0.0);
        for (std::size_t b = 0; b < lut.n_bins(); ++b) {
            double s = 0, n = 0, v = 0;
            // The reference walks each bin's entries in stored order, skipping masked pixels. It
            // reads weights directly, relying on both builders to set them.
            for (auto e = lut.row_ptr[b]; e < lut.row_ptr[b + 1]; ++e) {
                const auto px = lut.col[e];
                if (mask[px]) continue;
                const double w = (*lut.weights)[e];
                s += w * image[px];
                n += w * corr[px];
                v += w * w * var[px];
            }
            // Bins with zero normalization keep 0. The comma runs both assignments under the one
            // if. Error is sqrt(v) / |n|.
            if (n != 0) want_i[b] = s / n, want_e[b] = std::sqrt(std::fmax(v / (n * n), 0.0));
        }
        const IntensityErrors got = accumulate_with_variance(lut, image, var, corr, mask.data());
        // Exact equality: any reordering of the additions would show up here.
        EXPECT_EQ(got.intensity, want_i);
        EXPECT_EQ(got.errors, want_e);
        EXPECT_EQ(accumulate(lut, image, corr, mask.data()), want_i);
    }
}

}  // namespace
}  // namespace quelvane
