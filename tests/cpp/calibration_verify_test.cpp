// Internals of the verification of candidate geometries, the standard errors
// and the binned background of peak picking, which Python reaches only through
// whole calibrations.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "calibration/calibrant.h"
#include "calibration/calibrate.h"
#include "calibration/massif.h"
#include "calibration/refinement.h"
#include "calibration/verify.h"

namespace quelvane::calibration {
namespace {

// Every geometry and Bragg angle in this file uses this 1 Å wavelength.
constexpr double kWavelength = 1e-10;

// A 0.1 m geometry with 100 µm pixels, a PONI 500 px by 550 px from the origin and small tilts on
// both axes.
Poni tilted_geometry() {
    Poni g;
    g.pixel1 = g.pixel2 = 1e-4;
    g.distance = 0.1;
    g.poni1 = 0.05;
    g.poni2 = 0.055;
    g.rot1 = 0.03;
    g.rot2 = -0.02;
    g.wavelength = kWavelength;
    return g;
}

// Spacings 4.1569 / √s with s skipping 7; for example s = 4 gives 2.07845.
std::vector<double> lab6_like() {
    std::vector<double> d;
    for (double s : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0, 9.0}) d.push_back(4.1569 / std::sqrt(s));
    return d;
}

// Points on ring k of `g`, found by bisection along rays from the beam centre.
std::vector<Point> ring_points(const Poni& g, double two_theta, std::size_t n) {
    const ForwardModel model(g);
    const auto centre = beam_centre_px(g);
    std::vector<Point> out;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 2.0 * 3.141592653589793 * static_cast<double>(i) / static_cast<double>(n);
        // The bisection searches radii 0 to 2000 px along the ray at angle a and needs 2θ to grow
        // along the ray over that range. Eighty halvings shrink the interval far below any
        // tolerance used here.
        double lo = 0.0, hi = 2000.0;
        for (int it = 0; it < 80; ++it) {
            const double mid = 0.5 * (lo + hi);
            const double t = model.two_theta(centre->first + mid * std::cos(a), centre->second + mid * std::sin(a));
            (t < two_theta ? lo : hi) = mid;
        }
        out.push_back({centre->first + lo * std::cos(a), centre->second + lo * std::sin(a)});
    }
    return out;
}

// At the computed beam centre the forward model must give 2θ = 0 within 1e-12.
TEST(Verify, BeamCentreIsWhereTwoThetaVanishes) {
    const Poni g = tilted_geometry();
    const auto centre = beam_centre_px(g);
    ASSERT_TRUE(centre.has_value());
    EXPECT_NEAR(ForwardModel(g).two_theta(centre->first, centre->second), 0.0, 1e-12);
}

// Forty exact points on each of rings 0 to 3 must all lie on rings, and the reported ring list
// must be 0 to 3.
TEST(Verify, PeaksOnThreeOrMoreRingsPassAndTwoRingsDoNot) {
    const Poni g = tilted_geometry();
    const auto d = lab6_like();
    std::vector<Point> peaks;
    for (std::size_t k = 0; k < 4; ++k) {
        const auto pts = ring_points(g, *bragg_two_theta(d[k], kWavelength), 40);
        peaks.insert(peaks.end(), pts.begin(), pts.end());
    }
    const Verification good = verify_peaks(g, peaks, d, VerifyOptions{});
    EXPECT_TRUE(good.passed) << good.reason;
    EXPECT_EQ(good.n_on_rings, peaks.size());
    EXPECT_EQ(good.rings, (std::vector<std::size_t>{0, 1, 2, 3}));

    // The same peaks under a distance 8 % off lie on no ring.
    Poni off = g;
    off.distance *= 1.08;
    EXPECT_FALSE(verify_peaks(off, peaks, d, VerifyOptions{}).passed);

    // Two rings alone are refused, however well they fit.
    std::vector<Point> two(peaks.begin(), peaks.begin() + 80);
    // The first 80 peaks hold rings 0 and 1 only.
    const Verification refused = verify_peaks(g, two, d, VerifyOptions{});
    EXPECT_FALSE(refused.passed);
    EXPECT_NE(refused.reason.find("only 2 calibrant rings carry peaks"), std::string::npos) << refused.reason;
}

// A 600 × 640 image with a background of 50 gets, for each of rings 0 to 3, a Gaussian of height
// 400 and width 1.2e-3 rad in 2θ. Peaks outside the image are dropped before verification.
TEST(Verify, ImageRingsMustBeSeen) {
    // A rendered image of rings 0-3; the right geometry sees them, one with a
    // wrong calibrant (spacings scaled by 1/√2: rings in between) does not.
    const Poni g = tilted_geometry();
    const auto d = lab6_like();
    const std::size_t rows = 600, cols = 640;
    std::vector<double> image(rows * cols, 50.0);
    const ForwardModel model(g);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            const double t = model.two_theta(static_cast<double>(r), static_cast<double>(c));
            for (std::size_t k = 0; k < 4; ++k) {
                const double x = (t - *bragg_two_theta(d[k], kWavelength)) / 1.2e-3;
                image[r * cols + c] += 400.0 * std::exp(-0.5 * x * x);
            }
        }
    // The sample cap of 2^20 exceeds the image's 384000 pixels.
    const PixelSample pixels = sample_pixels(image, rows, cols, {}, 1u << 20);
    std::vector<Point> peaks;
    for (std::size_t k = 0; k < 4; ++k) {
        for (const Point& p : ring_points(g, *bragg_two_theta(d[k], kWavelength), 60))
            if (p.first >= 0 && p.second >= 0 && p.first < rows && p.second < cols) peaks.push_back(p);
    }
    const Verification right = verify_image(g, peaks, pixels, d, VerifyOptions{});
    EXPECT_TRUE(right.passed) << right.reason;
    EXPECT_EQ(right.rings_seen, right.rings_predicted);
    EXPECT_GE(right.rings_seen, 3u);

    std::vector<double> denser;
    for (double s : {1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5}) denser.push_back(4.1569 / std::sqrt(s));
    const Verification wrong = verify_image(g, peaks, pixels, denser, VerifyOptions{});
    EXPECT_FALSE(wrong.passed);
    // The denser list predicts rings where the image has none, so fewer rings are seen than
    // predicted.
    EXPECT_LT(wrong.rings_seen, wrong.rings_predicted);
}

TEST(Verify, HarmonicSpacings) {
    // 58.38 divided by 1, 2, 3 and 4 gives this list; a/√s spacings and a single spacing do not
    // qualify.
    EXPECT_TRUE(is_harmonic(std::vector<double>{58.38, 29.19, 19.46, 14.595}));
    EXPECT_FALSE(is_harmonic(lab6_like()));
    EXPECT_FALSE(is_harmonic(std::vector<double>{3.0}));
}

// With 30 exact points on each of four rings, every free parameter must get an error below 1e-9,
// and the two fixed ones must get none.
TEST(StandardErrors, ExactPointsGiveZeroAndFixedParametersNone) {
    const Poni g = tilted_geometry();
    const auto d = lab6_like();
    std::vector<Point> peaks;
    std::vector<std::optional<std::uint64_t>> ring;
    for (std::size_t k = 0; k < 4; ++k) {
        for (const Point& p : ring_points(g, *bragg_two_theta(d[k], kWavelength), 30)) {
            peaks.push_back(p);
            ring.push_back(k);
        }
    }
    const std::array<bool, 7> free{true, true, true, true, true, false, false};
    const auto errors = standard_errors(g, peaks, ring, d, free);
    for (std::size_t j = 0; j < 5; ++j) {
        ASSERT_TRUE(errors[j].has_value()) << j;
        EXPECT_LT(*errors[j], 1e-9) << j;
    }
    EXPECT_FALSE(errors[5].has_value());
    EXPECT_FALSE(errors[6].has_value());
}

// On a smooth ramp plus a sine with σ = 24, the binned background must stay within 1 of the full
// Gaussian filter at every pixel.
TEST(BinnedBackground, CloseToTheFullFilterOnASmoothImage) {
    const std::size_t rows = 300, cols = 340;
    std::vector<double> image(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            image[r * cols + c] = 100.0 + 0.2 * static_cast<double>(r) + 30.0 * std::sin(0.01 * static_cast<double>(c));
    const auto full = gaussian_background(image, rows, cols, 24.0);
    const auto binned = binned_gaussian_background(image, rows, cols, 24.0);
    double worst = 0.0;
    for (std::size_t k = 0; k < full.size(); ++k) worst = std::max(worst, std::abs(full[k] - binned[k]));
    EXPECT_LT(worst, 1.0);
    // Below two pixels per bin the full filter is used as it is.
    EXPECT_EQ(binned_gaussian_background(image, rows, cols, 10.0), gaussian_background(image, rows, cols, 10.0));
}

}  // namespace
}  // namespace quelvane::calibration
