// Scattering angles, radial units and the fused evaluators.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "geometry/approx_atan2.h"
#include "geometry/geometry.h"
#include "integration/core.h"
#include "math/binning.h"
#include "support.h"

namespace quelvane {
namespace {

using namespace test;

constexpr double kPi = 3.141592653589793;

Poni tilted() {
    Poni p;
    p.pixel1 = 172e-6;
    p.pixel2 = 150e-6;
    p.distance = 0.123;
    p.poni1 = 1.3e-3;  // inside the detector, so pixels surround the beam
    p.poni2 = 0.9e-3;
    p.rot1 = 0.11;
    p.rot2 = -0.07;
    p.rot3 = 0.4;
    p.wavelength = 0.7e-10;
    return p;
}

Poni untilted() {
    Poni p;
    p.pixel1 = 1e-4;
    p.pixel2 = 1e-4;
    p.distance = 0.1;
    p.wavelength = 1e-10;
    return p;
}

// The fused pixel-centre and corner evaluators must agree bit for bit with
// the step-by-step composition of positions and angles.
TEST(Geometry, FusedEvaluatorsMatchComposition) {
    const Poni p = tilted();
    const std::size_t rows = 13, cols = 17;
    const auto [a, b] = pixel_centres(p, rows, cols);
    const DetectorPositions t = lab_positions(p, a, b);
    std::vector<double> tth(rows * cols), chi(rows * cols);
    for (std::size_t k = 0; k < tth.size(); ++k) {
        tth[k] = std::atan2(std::sqrt(t.t1[k] * t.t1[k] + t.t2[k] * t.t2[k]), t.t3[k]);
        chi[k] = std::atan2(t.t1[k], t.t2[k]);
    }
    expect_same_bits(two_theta_image(p, rows, cols), tth, "two_theta_image");
    const std::vector<double> chi_img = chi_image(p, rows, cols);
    expect_same_bits(chi_img, chi, "chi_image");
    const Angles both = angles_image(p, rows, cols);
    expect_same_bits(both.two_theta, tth, "angles_image two-theta");
    expect_same_bits(both.chi, chi, "angles_image chi");
    const LabFrame frame(p);
    for (std::size_t k = 0; k < chi.size(); ++k)
        ASSERT_EQ(bits(pixel_centre_chi(p, frame, k / cols, k % cols)), bits(chi[k]));

    // Pixel centres as points give the same angles as the image evaluators.
    std::vector<double> p1, p2;
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            p1.push_back(static_cast<double>(i) + 0.5);
            p2.push_back(static_cast<double>(j) + 0.5);
        }
    const Angles at = two_theta_chi_at_points(p, p1, p2);
    expect_same_bits(at.two_theta, tth, "two_theta_chi_at_points");
    expect_same_bits(at.chi, chi, "chi at points");
    expect_same_bits(two_theta_at_points(p, p1, p2), tth, "two_theta_at_points");

    // Corners in every unit.
    std::vector<double> c1, c2;
    for (std::size_t i = 0; i <= rows; ++i)
        for (std::size_t j = 0; j <= cols; ++j) {
            c1.push_back(static_cast<double>(i));
            c2.push_back(static_cast<double>(j));
        }
    const Angles corners = two_theta_chi_at_points(p, c1, c2);
    for (RadialUnit unit : {RadialUnit::TwoThetaRad, RadialUnit::TwoThetaDeg, RadialUnit::QInvAngstrom,
                            RadialUnit::QInvNanometre}) {
        const CornerGrid grid = corner_grid(p, rows, cols, RadialConverter(unit, p.wavelength));
        const auto plain = [](const UninitialisedVector<double>& v) { return std::vector<double>(v.begin(), v.end()); };
        expect_same_bits(plain(grid.radial), to_radial_unit(corners.two_theta, unit, p.wavelength), "corner radial");
        expect_same_bits(plain(grid.chi), corners.chi, "corner chi");
    }
}

// The corner grid's extents are what a scan of its arrays finds: over several
// row chunks (the beam inside the image, so chi runs round the whole circle),
// and NaN for a geometry that gives no angles.
TEST(Geometry, CornerGridExtents) {
    Poni nan_distance = tilted();
    nan_distance.distance = std::numeric_limits<double>::quiet_NaN();
    for (const Poni& p : {tilted(), nan_distance}) {
        const CornerGrid grid = corner_grid(p, 300, 40, RadialConverter(RadialUnit::QInvNanometre, p.wavelength));
        for (const auto& [extent, values] : {std::pair{grid.radial_extent, &grid.radial}, {grid.chi_extent, &grid.chi}}) {
            const auto [lo, hi] = min_max(*values);
            EXPECT_EQ(bits(extent.first), bits(lo));
            EXPECT_EQ(bits(extent.second), bits(hi));
        }
    }
}

// The centres' chi extremes found from estimates are bit for bit a scan of
// chi_image: the beam inside the image (chi round the whole circle, the
// seam crossing rows), on a row of centres (chi exactly +-pi and 0), on a
// centre (atan2(0, 0)), at the image's edge and corner, off it, tilted the
// other way round, and images too large for estimates (every centre
// evaluated) or without angles at all.
struct ExtentCase {
    const char* name;
    Poni poni;
    std::size_t rows, cols;
};

class CentreChiExtent : public ::testing::TestWithParam<ExtentCase> {};

TEST_P(CentreChiExtent, IsTheScanOfTheChiImage) {
    const ExtentCase& c = GetParam();
    const auto [lo, hi] = min_max(chi_image(c.poni, c.rows, c.cols));
    const auto [elo, ehi] = centre_chi_extent(c.poni, c.rows, c.cols);
    EXPECT_EQ(bits(elo), bits(lo)) << elo << " vs " << lo;
    EXPECT_EQ(bits(ehi), bits(hi)) << ehi << " vs " << hi;
}

Poni with_beam(Poni p, double p1, double p2, double rot3 = 0.0) {
    p.poni1 = p1 * p.pixel1;
    p.poni2 = p2 * p.pixel2;
    p.rot3 = rot3;
    return p;
}

Poni with_distance(Poni p, double distance) {
    p.distance = distance;
    return p;
}

Poni huge_pixels() {
    Poni p = untilted();
    p.pixel1 = p.pixel2 = 1e300;
    p.poni1 = p.poni2 = 3.3e301;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CentreChiExtent,
    ::testing::Values(ExtentCase{"tilted_beam_inside", tilted(), 300, 400},
                      ExtentCase{"tilted_beam_inside_narrow", tilted(), 301, 7},
                      ExtentCase{"beam_on_a_row", with_beam(untilted(), 150.5, 200.25), 301, 400},
                      ExtentCase{"beam_on_a_centre", with_beam(untilted(), 17.5, 3.5), 40, 30},
                      ExtentCase{"beam_at_the_edge", with_beam(tilted(), 0.0, 150.0, 0.3), 200, 300},
                      ExtentCase{"beam_at_a_corner", with_beam(untilted(), 200.0, 300.0), 200, 300},
                      ExtentCase{"beam_off_the_image", with_beam(tilted(), -40.0, 520.0, -2.5), 250, 300},
                      ExtentCase{"rotated_half_a_turn", with_beam(tilted(), 90.0, 60.0, 3.141592653589793), 180, 120},
                      ExtentCase{"one_pixel", tilted(), 1, 1},
                      ExtentCase{"huge_pixels", huge_pixels(), 40, 70},
                      ExtentCase{"no_angles", with_distance(tilted(), std::numeric_limits<double>::quiet_NaN()),
                                 30, 20}),
    test::CaseName());

TEST(Geometry, UntiltedDetectorAngles) {
    Poni p = untilted();
    // Pixel (0, 0) of a detector whose point of normal incidence is its outer corner.
    EXPECT_EQ(two_theta_image(p, 1, 1)[0], std::atan2(std::sqrt(2.0) * 5e-5, 0.1));
    // Untilted: t1 = a, t2 = b, t3 = distance.
    const std::vector<double> a{1e-3, 0.0, -2e-3}, b{2e-3, -1e-3};
    const DetectorPositions t = lab_positions(p, a, b);
    ASSERT_EQ(t.t1.size(), 2u);  // the shorter input's length
    EXPECT_EQ(t.t1, (std::vector<double>{1e-3, 0.0}));
    EXPECT_EQ(t.t2, (std::vector<double>{2e-3, -1e-3}));
    EXPECT_EQ(t.t3, (std::vector<double>{0.1, 0.1}));

    // The centre of pixel (1, 1) on the beam: two-theta 0, chi atan2(0, 0) = 0.
    p.poni1 = 1.5 * p.pixel1;
    p.poni2 = 1.5 * p.pixel2;
    EXPECT_EQ(two_theta_image(p, 3, 3)[4], 0.0);
    EXPECT_EQ(chi_image(p, 3, 3)[4], 0.0);
}

struct ChiCase {
    double p1, p2;  // pixel units; the beam is at (0, 0)
    double chi;
};

class ChiDirection : public ::testing::TestWithParam<ChiCase> {};

TEST_P(ChiDirection, FollowsAtan2OfAxis1OverAxis2) {
    const Poni p = untilted();
    const ChiCase c = GetParam();
    const std::vector<double> p1{c.p1}, p2{c.p2};
    EXPECT_DOUBLE_EQ(two_theta_chi_at_points(p, p1, p2).chi[0], c.chi);
}

INSTANTIATE_TEST_SUITE_P(Axes, ChiDirection,
                         ::testing::Values(ChiCase{5, 0, kPi / 2}, ChiCase{0, 5, 0.0}, ChiCase{0, -5, kPi},
                                           ChiCase{-5, 0, -kPi / 2}, ChiCase{3, 3, kPi / 4}));

TEST(Geometry, RadialUnitConversion) {
    const std::vector<double> tth{0.0, kPi / 2, kPi};
    EXPECT_EQ(to_radial_unit(tth, RadialUnit::TwoThetaRad, 0.0), tth);
    const double deg = to_radial_unit(tth, RadialUnit::TwoThetaDeg, -1.0)[1];
    EXPECT_LE(std::fabs(deg - 90.0), std::nextafter(90.0, 100.0) - 90.0);
    const auto qa = to_radial_unit(tth, RadialUnit::QInvAngstrom, 1e-10);
    EXPECT_EQ(qa[0], 0.0);
    EXPECT_NEAR(qa[2], 4 * kPi, 1e-12);
    // q in nm^-1 is ten times q in A^-1.
    EXPECT_NEAR(to_radial_unit(tth, RadialUnit::QInvNanometre, 1e-10)[2], 40 * kPi, 1e-11);
}

TEST(Geometry, QConversionNeedsPositiveWavelength) {
    const std::vector<double> empty, some{0.1};
    for (RadialUnit unit : {RadialUnit::QInvAngstrom, RadialUnit::QInvNanometre})
        for (double wl : {0.0, -1e-10, std::numeric_limits<double>::quiet_NaN()})
            for (const auto* input : {&empty, &some})
                EXPECT_EQ(fault_text([&] { to_radial_unit(*input, unit, wl); }),
                          "Wavelength must be positive for q conversion")
                    << unit_name(unit) << " " << wl;
}

TEST(Geometry, MismatchedPointArraysFault) {
    const Poni p = untilted();
    const std::vector<double> one{1.0}, two{1.0, 2.0};
    EXPECT_NE(fault_text([&] { two_theta_at_points(p, one, two); }), "<no fault>");
    EXPECT_NE(fault_text([&] { points_to_metres(p, two, one); }), "<no fault>");
    EXPECT_NE(fault_text([&] { relative_to_poni(p, one, two); }), "<no fault>");
}

struct UnitCase {
    std::optional<std::string> name;
    RadialUnit unit;
};

class UnitAccepts : public ::testing::TestWithParam<UnitCase> {};

TEST_P(UnitAccepts, ParsesCaseInsensitively) {
    const UnitCase& c = GetParam();
    const auto r = c.name ? parse_radial_unit(std::string_view(*c.name)) : parse_radial_unit(std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, c.unit);
}

INSTANTIATE_TEST_SUITE_P(
    Names, UnitAccepts,
    ::testing::Values(UnitCase{std::nullopt, RadialUnit::TwoThetaRad}, UnitCase{"2th_rad", RadialUnit::TwoThetaRad},
                      UnitCase{"TTH_RAD", RadialUnit::TwoThetaRad}, UnitCase{"2Theta_Rad", RadialUnit::TwoThetaRad},
                      UnitCase{"2th_deg", RadialUnit::TwoThetaDeg}, UnitCase{"tth_deg", RadialUnit::TwoThetaDeg},
                      UnitCase{"2theta_deg", RadialUnit::TwoThetaDeg}, UnitCase{"Q_A^-1", RadialUnit::QInvAngstrom},
                      UnitCase{"q_a", RadialUnit::QInvAngstrom}, UnitCase{"q_Angstrom", RadialUnit::QInvAngstrom},
                      UnitCase{"q_nm^-1", RadialUnit::QInvNanometre}, UnitCase{"Q_NM", RadialUnit::QInvNanometre}));

class UnitRejects : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(UnitRejects, EchoesTheFoldedName) {
    const auto r = parse_radial_unit(std::string_view(GetParam().first));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Value);
    EXPECT_EQ(r.error().text,
              "Unknown radial unit: " + GetParam().second + ". Valid options: 2th_rad, 2th_deg, q_A^-1, q_nm^-1");
}

INSTANTIATE_TEST_SUITE_P(
    Names, UnitRejects,
    ::testing::Values(std::pair<std::string, std::string>{"q_nm-1", "q_nm-1"},
                      std::pair<std::string, std::string>{"", ""},
                      // Only ASCII letters are folded: other characters are echoed as given.
                      std::pair<std::string, std::string>{"Q_\xC3\x85", "q_\xC3\x85"},        // Latin-1
                      std::pair<std::string, std::string>{"\xCE\xA3\xCE\xA3", "\xCE\xA3\xCE\xA3"},  // Greek
                      std::pair<std::string, std::string>{"\xC4\xB0", "\xC4\xB0"},              // dotted capital I
                      std::pair<std::string, std::string>{"\xE2\x84\xAB\xF0\x9F\x98\x80", "\xE2\x84\xAB\xF0\x9F\x98\x80"},
                      std::pair<std::string, std::string>{"A\xFF", "a\xFF"}));  // stray byte kept

// Method names go through the same folding as unit names, whoever calls.
TEST(Geometry, MethodNamesAreFoldedLikeUnitNames) {
    const auto split = parse_integration_method(std::string_view("Pixel_Split"), std::nullopt);
    ASSERT_TRUE(split.has_value()) << split.error().text;
    EXPECT_EQ(*split, IntegrationMethod::pixel_split());
    const auto ss = parse_integration_method(std::string_view("SS"), 3);
    ASSERT_TRUE(ss.has_value()) << ss.error().text;
    EXPECT_EQ(*ss, IntegrationMethod::supersampled(3));
    const auto bad = parse_integration_method(std::string_view("Spl\xC3\x85T"), std::nullopt);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text, "Unknown integration method: spl\xC3\x85t");
    EXPECT_EQ(fold_name("Q_NM^-1 \xC3\x85\xFF"), "q_nm^-1 \xC3\x85\xFF");
}

TEST(Geometry, UnitNamesAreCanonical) {
    EXPECT_EQ(unit_name(RadialUnit::TwoThetaRad), "2th_rad");
    EXPECT_EQ(unit_name(RadialUnit::TwoThetaDeg), "2th_deg");
    EXPECT_EQ(unit_name(RadialUnit::QInvAngstrom), "q_A^-1");
    EXPECT_EQ(unit_name(RadialUnit::QInvNanometre), "q_nm^-1");
}

TEST(Geometry, ApproximateArcTangentStaysWithinItsBound) {
    // Every direction of the plane at magnitudes from tiny to huge, the axes
    // and signed zeros included.
    std::vector<double> y, x;
    for (int k = 0; k <= 4000; ++k) {
        const double angle = -kPi + 2.0 * kPi * k / 4000.0;
        for (double r : {1e-300, 1e-12, 0.07, 1.0, 3e5, 1e299}) {
            y.push_back(r * std::sin(angle));
            x.push_back(r * std::cos(angle));
        }
    }
    for (double r : {1.0, 1e-200}) {
        for (auto [yy, xx] : {std::pair{0.0, r}, std::pair{-0.0, r}, std::pair{0.0, -r}, std::pair{-0.0, -r},
                              std::pair{r, 0.0}, std::pair{-r, 0.0}, std::pair{r, -0.0}, std::pair{r, r * 1e-17}}) {
            y.push_back(yy);
            x.push_back(xx);
        }
    }
    std::vector<double> out(y.size());
    approx_atan2(y.data(), x.data(), out.data(), y.size());
    for (std::size_t k = 0; k < y.size(); ++k)
        ASSERT_LE(std::fabs(out[k] - std::atan2(y[k], x[k])), kApproxAtan2Error / 10)
            << "atan2(" << y[k] << ", " << x[k] << ")";
    // No estimate where it does not apply: both zero, or past 1e300.
    const std::vector<double> bad_y{0.0, -0.0, 2e300, 1.0, std::numeric_limits<double>::infinity(), 1.0};
    const std::vector<double> bad_x{0.0, -0.0, 1.0, -2e300, 1.0, std::numeric_limits<double>::quiet_NaN()};
    std::vector<double> bad(bad_y.size());
    approx_atan2(bad_y.data(), bad_x.data(), bad.data(), bad.size());
    for (double v : bad) EXPECT_TRUE(std::isnan(v)) << v;
}

}  // namespace
}  // namespace quelvane
