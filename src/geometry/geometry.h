// Scattering geometry: detector points to lab-frame positions, the diffraction
// angle two-theta, the azimuthal angle chi, and radial units.
//
// Detector points are given in pixel units (p1 along rows, p2 along columns;
// integers lie on pixel edges, so pixel (i, j) has its centre at
// (i + 0.5, j + 0.5)). Every per-pixel array is row-major, flat index
// i * cols + j. Angles are in radians: two-theta in [0, pi], chi = atan2(t1, t2)
// in [-pi, pi].
//
// Every function is pure and evaluates its loops in parallel over fixed
// chunks; each element is computed with exactly the arithmetic of the
// sequential formulas, so results never depend on the thread count. The fused
// evaluators (two_theta_image, chi_image, angles_image, pixel_centre_chi,
// corner_grid) skip the intermediate position arrays and are bit-identical to
// the composition pixel_centres / points_to_metres -> relative_to_poni ->
// lab_positions -> angles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "parallel/large_array.h"
#include "poni/poni.h"

namespace quelvane {

// RadiusMm: distance from the direct beam, distance * tan(two_theta) in mm (on
// the detector itself when it is not tilted). QSquaredInvAngstrom: q^2 in
// A^-2. DSpacingAngstrom: d = 2 pi / q in A; its bins are uniform in q (A^-1),
// which is the value binned, and only the reported bin centres are d (so they
// decrease with the bin index); a range is given in d and binned as the q
// range (2 pi / d_max, 2 pi / d_min).
enum class RadialUnit : std::uint8_t {
    TwoThetaRad,
    TwoThetaDeg,
    QInvAngstrom,
    QInvNanometre,
    RadiusMm,
    QSquaredInvAngstrom,
    DSpacingAngstrom,
};

// The one case folding of names (radial units, integration methods) for every
// caller: ASCII capitals become lower case, every other byte is kept. The
// names are ASCII, so this matches them case-insensitively; the error texts
// echo the folded name.
std::string fold_name(std::string_view name);

// No name (Python None) means 2th_rad. The text is folded first (fold_name), so
// the match is case-insensitive; accepted aliases: 2th_rad tth_rad 2theta_rad,
// 2th_deg tth_deg 2theta_deg, q_a^-1 q_a q_angstrom, q_nm^-1 q_nm, r_mm,
// q2_a^-2 q2_a, d_a d_angstrom.
// Error (Value): "Unknown radial unit: {folded}. Valid options: 2th_rad, 2th_deg, q_A^-1, q_nm^-1".
Result<RadialUnit> parse_radial_unit(std::optional<std::string_view> name);

// Canonical name: "2th_rad", "2th_deg", "q_A^-1", "q_nm^-1", "r_mm", "q2_A^-2"
// or "d_A".
std::string_view unit_name(RadialUnit unit);

// Lab-frame components of detector points: t3 along the beam, t1 and t2
// transverse (t1 with axis 1, t2 with axis 2).
struct DetectorPositions {
    std::vector<double> t1, t2, t3;
};

struct Angles {
    std::vector<double> two_theta, chi;
};

// Offsets of pixel centres from the point of normal incidence, in metres:
// first[k] = (i + 0.5) * pixel1 - poni1, second[k] = (j + 0.5) * pixel2 - poni2.
std::pair<std::vector<double>, std::vector<double>> pixel_centres(const Poni& poni, std::size_t rows,
                                                                  std::size_t cols);

// d1 = p1 * pixel1, d2 = p2 * pixel2. Arrays of different lengths are a
// programming error (Fault).
std::pair<std::vector<double>, std::vector<double>> points_to_metres(const Poni& poni, std::span<const double> p1,
                                                                     std::span<const double> p2);

// a = d1 - poni1, b = d2 - poni2. Same length rule.
std::pair<std::vector<double>, std::vector<double>> relative_to_poni(const Poni& poni, std::span<const double> d1,
                                                                     std::span<const double> d2);

// Rotated positions of points with in-plane offsets (a, b); the result has the
// shorter input's length.
DetectorPositions lab_positions(const Poni& poni, std::span<const double> a, std::span<const double> b);

// Angles of pixel centres (rows * cols values, row-major).
std::vector<double> two_theta_image(const Poni& poni, std::size_t rows, std::size_t cols);
std::vector<double> chi_image(const Poni& poni, std::size_t rows, std::size_t cols);
// Both in one pass; bit-identical to the two calls above.
Angles angles_image(const Poni& poni, std::size_t rows, std::size_t cols);

// Angles of arbitrary detector points in pixel units (p1, p2 of equal length,
// else Fault).
std::vector<double> two_theta_at_points(const Poni& poni, std::span<const double> p1, std::span<const double> p2);
Angles two_theta_chi_at_points(const Poni& poni, std::span<const double> p1, std::span<const double> p2);

// Converts two-theta (radians) to the unit. For the q units the wavelength
// (metres) must be > 0, else Fault "Wavelength must be positive for q
// conversion" (also for an empty input); the angle units ignore it.
std::vector<double> to_radial_unit(std::span<const double> two_theta, RadialUnit unit, double wavelength,
                                   double distance = 0.0);

// The value binned for a unit (q in A^-1 for d_A, the unit itself otherwise)
// and back: the user's range into the binned coordinate (ends ordered), and a
// bin centre into the unit.
std::pair<double, double> binned_range(RadialUnit unit, std::pair<double, double> range);
double reported_value(RadialUnit unit, double binned);

// ---- Fused fast paths -------------------------------------------------------

// Per-element conversion two-theta -> unit with the constant hoisted. Build it
// once (it validates the wavelength exactly like to_radial_unit), then apply
// per element; results equal to_radial_unit's element by element.
class RadialConverter {
public:
    // Fault "Wavelength must be positive for q conversion" for q units (q^2
    // and d included) with wavelength not > 0; "Distance must be positive for
    // r_mm" for r_mm with a distance not > 0 (the two-argument form has none).
    RadialConverter(RadialUnit unit, double wavelength, double distance = 0.0);
    RadialConverter(RadialUnit unit, const Poni& poni) : RadialConverter(unit, poni.wavelength, poni.distance) {}
    double operator()(double two_theta) const noexcept;
    RadialUnit unit() const noexcept { return unit_; }

private:
    RadialUnit unit_;
    double factor_;
};

// The rotation of one geometry with its sines, cosines and distance terms
// hoisted. The lab-frame formulas are split into a-only, b-only and constant
// terms combined in the formulas' own order:
//   t1 = (a1(a) + b1(b)) - m1,  t2 = (a2(a) + b2(b)) - m2,  t3 = (a3(a) - b3(b)) + m3
// which is bit-identical to evaluating the formulas per point, so loops may
// hoist the a terms per row and the b terms per column.
struct LabFrame {
    explicit LabFrame(const Poni& poni);

    double a1(double a) const noexcept { return a * c2 * c3; }
    double a2(double a) const noexcept { return a * c2 * s3; }
    double a3(double a) const noexcept { return a * s2; }
    double b1(double b) const noexcept { return b * k1; }
    double b2(double b) const noexcept { return b * k2; }
    double b3(double b) const noexcept { return b * c2 * s1; }

    double s1, c1, s2, c2, s3, c3;
    double k1, k2;      // b multipliers of t1 and t2
    double m1, m2, m3;  // distance terms
};

// Chi of the centre of pixel (row, col), bit-identical to chi_image.
double pixel_centre_chi(const Poni& poni, const LabFrame& frame, std::size_t row, std::size_t col) noexcept;

// The least and greatest chi of the pixel centres, bit for bit what min_max
// (math/binning.h) finds in chi_image(poni, rows, cols): not-a-number values
// skipped, both NaN when the first pixel's is, Fault for an empty image.
// Only the centres whose approximate chi (approx_atan2, within
// kApproxAtan2Error) lies near the approximate extremes, or has none, get the
// library arc tangent; no per-pixel array is made.
std::pair<double, double> centre_chi_extent(const Poni& poni, std::size_t rows, std::size_t cols);

// The radial value (two-theta converted by `unit`) and chi of every pixel
// corner: (rows + 1) * (cols + 1) points (i, j), corner index
// i * (cols + 1) + j, in one pass. Values equal two_theta_chi_at_points
// followed by to_radial_unit on the same points.
// radial_extent and chi_extent are the least and greatest values of each
// array exactly as min_max (math/binning.h) finds them: not-a-number values
// skipped, both NaN when the first value is NaN.
struct CornerGrid {
    UninitialisedVector<double> radial, chi;
    std::pair<double, double> radial_extent, chi_extent;
};
// `radial_capacity` reserves room for that many values in `radial` (only
// the corner values are written, and only their pages are made present), so
// that a caller can reuse its storage afterwards.
CornerGrid corner_grid(const Poni& poni, std::size_t rows, std::size_t cols, const RadialConverter& unit,
                       std::size_t radial_capacity = 0);

}  // namespace quelvane
