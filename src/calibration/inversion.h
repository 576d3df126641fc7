// Bootstrap geometry: a starting detector geometry for the refinement from
// ellipses whose calibrant rings are known. Near-circular rings give the
// geometry of a perpendicular detector (mean ring centre, distance from the
// ring sizes); clearly elongated rings are each inverted into a tilted
// geometry and the component-wise median of those estimates is taken.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "calibration/ellipse.h"
#include "common/error.h"

namespace quelvane::calibration {

// Per-ellipse tilted-geometry estimate; metres and radians.
struct TiltEstimate {
    double distance = 0.0;
    double poni1 = 0.0;
    double poni2 = 0.0;
    double rot1 = 0.0;
    double rot2 = 0.0;
};

// Inverts one ellipse of a ring at scattering angle `two_theta` (0 < 2θ < π/2)
// into a geometry; nothing when the ellipse and angle admit no tilt.
//
// The shape of one ellipse fixes the tilt angle and the axis it lies on, not
// its sense: the point of normal incidence lies on the major axis on the side
// opposite to the drift of the ring centres (centres move away from it as 2θ
// grows). `centre_drift` (pixels, from a smaller to a larger ring) selects
// that side; without it the major-axis direction (cos θ, sin θ) is taken.
// The rotations follow the detector geometry's convention: with u the unit
// vector from the ellipse centre towards the PONI, rot1 = τ·u_d2 and
// rot2 = −τ·u_d1.
std::optional<TiltEstimate> invert_ellipse(const Ellipse& ellipse, double two_theta, double pixel1, double pixel2,
                                           std::optional<Point> centre_drift = std::nullopt);

struct Bootstrap {
    double distance = 0.0;  // m
    double poni1 = 0.0;     // m
    double poni2 = 0.0;     // m
    double rot1 = 0.0;      // rad (rot3 is always 0)
    double rot2 = 0.0;
    double ring_center_d1 = 0.0;  // mean ring centre, m
    double ring_center_d2 = 0.0;
};

// Elongation (median semi_major / semi_minor) from which the tilted
// inversion replaces the perpendicular estimate.
inline constexpr double kTiltedAxisRatio = 1.05;

// `ring_index[e]` is the calibrant ring of ellipses[e] (ring identification).
// Fails with "could not confidently assign ellipses to calibrant rings" when no
// identified ellipse has a usable Bragg angle.
Result<Bootstrap> bootstrap_geometry(std::span<const Ellipse> ellipses,
                                     std::span<const std::optional<std::size_t>> ring_index,
                                     std::span<const double> d_spacings, double wavelength, double pixel1,
                                     double pixel2);

}  // namespace quelvane::calibration
