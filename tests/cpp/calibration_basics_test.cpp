// Internals of calibrants, refinement and peak picking that Python cannot
// reach directly: the forward model's agreement with the integration
// geometry, the background filter against a literal reference, thread-count
// independence, the hill climb's tie order and calibrant names.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "calibration/calibrant.h"
#include "calibration/massif.h"
#include "calibration/refinement.h"
#include "geometry/geometry.h"
#include "parallel/parallel.h"
#include "support.h"

namespace quelvane {
namespace {

// Every rotation and both PONI offsets are nonzero and the two pixel sizes differ, so no term of
// the geometry drops out.
Poni tilted_geometry() {
    Poni poni;
    poni.pixel1 = 7.5e-5;
    poni.pixel2 = 1.72e-4;
    poni.distance = 0.1234;
    poni.poni1 = 0.031;
    poni.poni2 = 0.047;
    poni.rot1 = 0.21;
    poni.rot2 = -0.13;
    poni.rot3 = 2.7;
    poni.wavelength = 1e-10;
    return poni;
}

// ForwardModel takes corner-based pixel coordinates: its two_theta at d must equal, with exact
// equality, the integration geometry evaluated at d + 0.5. Coordinates start at -50, so points off
// the detector are covered as well.
TEST(ForwardModel, MatchesIntegrationGeometryBitForBit) {
    const Poni poni = tilted_geometry();
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> coord(-50.0, 2000.0);
    std::vector<double> d1(500), d2(500), p1(500), p2(500);
    for (std::size_t i = 0; i < d1.size(); ++i) {
        d1[i] = coord(rng);
        d2[i] = coord(rng);
        p1[i] = d1[i] + 0.5;
        p2[i] = d2[i] + 0.5;
    }
    const auto expected = two_theta_at_points(poni, p1, p2);
    const ForwardModel model(poni);
    for (std::size_t i = 0; i < d1.size(); ++i) ASSERT_EQ(model.two_theta(d1[i], d2[i]), expected[i]) << i;
}

// The background filter exactly as described: normalised taps, mirrored then
// clamped indices, horizontal pass then vertical pass.
std::vector<double> reference_background(const std::vector<double>& image, std::size_t rows, std::size_t cols,
                                         double sigma) {
    // The kernel radius is ceil(4 sigma), or 0 when that is not positive, as for a negative sigma;
    // radius 0 leaves a single tap of weight 1. Sigma 2.5 gives radius 10 and 21 taps.
    const double r = std::ceil(4.0 * sigma);
    const std::size_t radius = r > 0 ? static_cast<std::size_t>(r) : 0;
    std::vector<double> k(2 * radius + 1);
    double sum = 0.0;
    for (std::size_t i = 0; i < k.size(); ++i) {
        const double x = static_cast<double>(i) - static_cast<double>(radius);
        k[i] = std::exp(-(x * x) / (2.0 * sigma * sigma));
        sum += k[i];
    }
    for (double& v : k) v /= sum;
    // Reflects without repeating the edge sample, then clamps any index the single reflection
    // still leaves outside. For n = 5, -2 maps to 2, 6 maps to 2, and 12 maps to -4, which is
    // clamped to 0.
    auto mirror = [](long x, long n) {
        if (x < 0) x = -x;
        if (x >= n) x = 2 * n - x - 2;
        return std::clamp(x, 0L, n - 1);
    };
    const long R = static_cast<long>(radius);
    // h holds the horizontal pass, and the vertical pass reads only h, so the two passes must run
    // in this order.
    std::vector<double> h(rows * cols), out(rows * cols);
    for (std::size_t row = 0; row < rows; ++row)
        for (std::size_t c = 0; c < cols; ++c) {
            double s = 0.0;
            for (std::size_t i = 0; i < k.size(); ++i)
                s += k[i] * image[row * cols + mirror(static_cast<long>(c) - R + static_cast<long>(i), long(cols))];
            h[row * cols + c] = s;
        }
    for (std::size_t row = 0; row < rows; ++row)
        for (std::size_t c = 0; c < cols; ++c) {
            double s = 0.0;
            for (std::size_t i = 0; i < k.size(); ++i)
                s += k[i] * h[mirror(static_cast<long>(row) - R + static_cast<long>(i), long(rows)) * cols + c];
            out[row * cols + c] = s;
        }
    return out;
}

std::vector<double> random_image(std::size_t rows, std::size_t cols, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> value(0.0, 100.0);
    std::vector<double> image(rows * cols);
    for (double& v : image) v = value(rng);
    return image;
}

// The name only labels the parameterised case.
struct FilterCase {
    const char* name;
    std::size_t rows, cols;
    double sigma;
    bool exact;  // kernel shorter than both axes: same sums in the same order
};

class BackgroundFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(BackgroundFilter, MatchesLiteralReference) {
    const FilterCase& c = GetParam();
    const auto image = random_image(c.rows, c.cols, 5);
    const auto expected = reference_background(image, c.rows, c.cols, c.sigma);
    // Exact cases demand identical bits. The others allow 1e-10 because their sums may run in a
    // different order.
    const auto actual = gaussian_background(image, c.rows, c.cols, c.sigma);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k) {
        if (c.exact)
            ASSERT_EQ(actual[k], expected[k]) << k;
        else
            ASSERT_NEAR(actual[k], expected[k], 1e-10) << k;
    }
}

// radius_one_short_of_axis has radius 12 on 13-pixel axes, the widest kernel still expected to
// match exactly. The four inexact cases have kernels longer than at least one axis.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackgroundFilter,
    ::testing::Values(FilterCase{"direct", 37, 53, 2.5, true}, FilterCase{"radius_one_short_of_axis", 13, 13, 3.0, true},
                      FilterCase{"radius_zero", 4, 6, 0.2, true}, FilterCase{"negative_sigma", 4, 6, -2.0, true},
                      FilterCase{"wider_than_rows", 7, 60, 3.0, false}, FilterCase{"wider_than_both", 7, 5, 3.0, false},
                      FilterCase{"one_column", 9, 1, 1.0, false}, FilterCase{"much_wider", 5, 6, 40.0, false}),
    test::CaseName());

// With sigma this large the tap weights are nearly equal, and the mirrored-then-clamped index of
// almost every tap is 0, so each output approaches image[0]. The tolerance is 1e-6 of the 0 to 100
// value range.
TEST(BackgroundFilterHuge, SaturatedRadiusLandsOnFirstPixel) {
    // Beyond twice the axis length every tap clamps onto index 0.
    const auto image = random_image(6, 8, 9);
    for (double sigma : {1e9, 1e30, static_cast<double>(INFINITY)}) {
        const auto background = gaussian_background(image, 6, 8, sigma);
        for (double v : background) ASSERT_NEAR(v, image[0], 1e-6 * 100.0) << sigma;
    }
}

// Each gaussian_background call runs inside a pool of 1 or of 3 threads, and the two outputs must
// match bit for bit. Sigma 150 gives a kernel longer than both axes.
TEST(BackgroundFilterThreads, SameBitsOnOneOrThreeThreads) {
    const std::size_t rows = 300, cols = 200;
    const auto image = random_image(rows, cols, 3);
    for (double sigma : {4.0, 150.0}) {
        std::vector<double> one, three;
        auto pool1 = parallel::Pool::create(1);
        auto pool3 = parallel::Pool::create(3);
        ASSERT_TRUE(pool1 && pool3);
        (*pool1)->run([&] { one = gaussian_background(image, rows, cols, sigma); });
        (*pool3)->run([&] { three = gaussian_background(image, rows, cols, sigma); });
        ASSERT_EQ(one, three) << sigma;
    }
}

TEST(HillClimb, TiesGoUpThenDownThenLeftThenRight) {
    // Centre of a 5x5 image with equal higher values on all four sides; the
    // climb takes one step, then the sub-pixel offsets stay within half a pixel.
    std::vector<double> image(25, 0.0);
    image[2 * 5 + 2] = 1.0;
    for (std::size_t k : {1 * 5 + 2, 3 * 5 + 2, 2 * 5 + 1, 2 * 5 + 3}) image[k] = 2.0;
    auto rounded = [](Peak p) { return Peak{std::round(p.first), std::round(p.second)}; };
    // All four neighbours tie at 2, so the climb goes up to row 1. Zeroing up and then down shows
    // that the next preferences are down and then left.
    EXPECT_EQ(rounded(hill_climb(image, 5, 5, 2, 2, 1)), (Peak{1.0, 2.0}));
    image[1 * 5 + 2] = 0.0;
    EXPECT_EQ(rounded(hill_climb(image, 5, 5, 2, 2, 1)), (Peak{3.0, 2.0}));
    image[3 * 5 + 2] = 0.0;
    EXPECT_EQ(rounded(hill_climb(image, 5, 5, 2, 2, 1)), (Peak{2.0, 1.0}));
}

// On a one-row ramp the climb moves right one column per step, so 3 steps from column 2 reach
// column 5 and a budget of 0 stays at column 2. A start of (7, 70) is clamped to the last row and
// column, and the results are compared exactly.
TEST(HillClimb, BudgetAndClampedStart) {
    std::vector<double> ramp(1 * 10);
    for (std::size_t c = 0; c < 10; ++c) ramp[c] = static_cast<double>(c);
    EXPECT_EQ(hill_climb(ramp, 1, 10, 0, 2, 3), (Peak{0.0, 5.0}));
    EXPECT_EQ(hill_climb(ramp, 1, 10, 0, 2, 0), (Peak{0.0, 2.0}));
    EXPECT_EQ(hill_climb(ramp, 1, 10, 7, 70, 0), (Peak{0.0, 9.0}));
}

// The name is the last path component with its final extension removed, after trailing separators
// and a trailing /. are dropped. A leading dot does not start an extension (.D, .hidden), and an
// empty path, the root, . or .. falls back to calibrant.
TEST(CalibrantName, FromPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"LaB6.D", "LaB6"},  {"a/b/cal.v2.D", "cal.v2"}, {".D", ".D"},          {"dir/CeO2", "CeO2"},
        {"x.", "x"},         {"..D", "."},               {"a/b.D/", "b"},       {"a/b.D/.", "b"},
        {"..", "calibrant"}, {"a/..", "calibrant"},      {"/", "calibrant"},    {"", "calibrant"},
        {".", "calibrant"},  {"a/.hidden", ".hidden"},   {"a/b.tar.gz", "b.tar"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(calibrant_name_from_path(path), name) << path;
}

TEST(Bragg, AnglesAndLimits) {
    // The values fit 2 asin(wavelength / (2 d 1e-10)), so d = 1 at 1.54e-10 gives 2 asin(0.77). A
    // ratio above 1 (d = 0.5 at 1.2e-10), d = 0 and NaN give no angle, while an infinite d gives
    // 0.
    EXPECT_EQ(bragg_two_theta(1.0, 1.54e-10), 2.0 * std::asin(0.77));
    EXPECT_FALSE(bragg_two_theta(0.5, 1.2e-10));
    EXPECT_FALSE(bragg_two_theta(0.0, 1e-10));
    EXPECT_FALSE(bragg_two_theta(std::nan(""), 1e-10));
    EXPECT_EQ(bragg_two_theta(static_cast<double>(INFINITY), 1e-10), 0.0);
    const std::vector<double> d{2.0, 0.4};
    // bragg_two_theta_all keeps one slot per d-spacing, left empty where no angle exists. For
    // example, d = 0.4 at 1e-10 would need asin(1.25).
    const auto all = bragg_two_theta_all(d, 1e-10);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], 2.0 * std::asin(0.25));
    EXPECT_FALSE(all[1]);
}

// Seven flags: with no list every flag is free except the last, and an empty list frees all seven.
// Fixing dist, wl and rot2 clears positions 0, 6 and 4, and names are case-sensitive, with the
// unknown name quoted in the error.
TEST(FreeMask, FromFixList) {
    EXPECT_EQ(*free_mask_from_fix(std::nullopt), (std::array<bool, 7>{true, true, true, true, true, true, false}));
    EXPECT_EQ(*free_mask_from_fix(std::vector<std::string>{}), (std::array<bool, 7>{true, true, true, true, true, true, true}));
    EXPECT_EQ(*free_mask_from_fix(std::vector<std::string>{"dist", "wl", "rot2"}),
              (std::array<bool, 7>{false, true, true, true, false, true, false}));
    auto bad = free_mask_from_fix(std::vector<std::string>{"poni1", "Rot1"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "unknown parameter 'Rot1' in fix list");
}

}  // namespace
}  // namespace quelvane
