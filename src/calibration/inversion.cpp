/*
 * Turns fitted ellipses of identified calibrant rings into a starting detector geometry.
 * invert_ellipse maps one ellipse and its Bragg angle to a distance, PONI and two rotations.
 * bootstrap_geometry keeps the ellipses whose ring and angle are valid and takes the centre drift
 * from the lowest to the highest ring to fix the tilt sense. It then returns either the
 * perpendicular estimate or the component-wise median of the per-ellipse inversions, depending on
 * the upper-median axis ratio.
 */
#include "calibration/inversion.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "calibration/calibrant.h"

namespace quelvane::calibration {
namespace {

// Median of a non-empty list: the middle value, or the mean of the two middle
// values for an even count.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

std::optional<TiltEstimate> invert_ellipse(const Ellipse& ellipse, double two_theta, double pixel1, double pixel2,
                                           std::optional<Point> centre_drift) {
    const double a = ellipse.semi_major;
    const double b = ellipse.semi_minor;
    // The negated test also rejects NaN. Outside 0 < 2θ < π/2 the tangent used below would be
    // non-positive or unbounded.
    if (!(a >= b && a > 0.0 && b > 0.0 && two_theta > 0.0 && two_theta < std::numbers::pi / 2.0))
        return std::nullopt;
    const double t = std::tan(two_theta);
    const double ratio = b / a;
    // q is sin²τ of the tilt τ, since q + g = 1. The clamp absorbs rounding. Example: b/a = 0.8
    // and 2θ = 45° give t = 1, q = 0.36 / 2 = 0.18 and τ ≈ 25.1°.
    const double q = std::clamp((1.0 - ratio * ratio) / (t * t + 1.0), 0.0, 1.0);
    const double g = 1.0 - q;
    if (!(g > 0.0)) return std::nullopt;
    const double tilt = std::atan2(std::sqrt(q), std::sqrt(g));
    // h = cos²τ − tan²(2θ)·sin²τ, which is positive only while τ < 90° − 2θ; beyond that the cone
    // does not cut the plane in an ellipse. In the example, h = 0.82 − 0.18 = 0.64.
    const double h = g - t * t * q;
    if (!(h > 0.0)) return std::nullopt;
    // The geometric mean pixel size converts pixel lengths to metres.
    const double pixel = std::sqrt(pixel1 * pixel2);
    const double distance = pixel * b * b / (a * t);
    // Shift from the ellipse centre to the point of normal incidence along
    // the major axis, metres.
    const double shift = std::sqrt(q) * distance * std::sqrt(g) * (t * t + 1.0) / h;
    double u1 = std::cos(ellipse.theta);
    double u2 = std::sin(ellipse.theta);
    // The PONI lies opposite the drift, so a major-axis direction pointing along the drift is
    // reversed.
    if (centre_drift && u1 * centre_drift->first + u2 * centre_drift->second > 0.0) {
        u1 = -u1;
        u2 = -u2;
    }
    return TiltEstimate{
        .distance = distance,
        .poni1 = pixel1 * (ellipse.cx + 0.5) + shift * u1,
        .poni2 = pixel2 * (ellipse.cy + 0.5) + shift * u2,
        .rot1 = tilt * u2,
        .rot2 = -tilt * u1,
    };
}

Result<Bootstrap> bootstrap_geometry(std::span<const Ellipse> ellipses,
                                     std::span<const std::optional<std::size_t>> ring_index,
                                     std::span<const double> d_spacings, double wavelength, double pixel1,
                                     double pixel2) {
    struct Usable {
        const Ellipse* ellipse;
        std::size_t ring;
        double two_theta;
    };
    std::vector<Usable> usable;
    // Ellipses beyond the shorter span are ignored. So are those without a ring, with a ring past
    // d_spacings, or without a Bragg angle.
    const std::size_t n = std::min(ellipses.size(), ring_index.size());
    for (std::size_t e = 0; e < n; ++e) {
        if (!ring_index[e] || *ring_index[e] >= d_spacings.size()) continue;
        if (const auto two_theta = bragg_two_theta(d_spacings[*ring_index[e]], wavelength))
            usable.push_back({&ellipses[e], *ring_index[e], *two_theta});
    }

    // Drift of the ring centres from the lowest to the highest identified
    // ring: it tells on which side of the ellipses the PONI lies.
    std::optional<Point> drift;
    if (usable.size() >= 2) {
        auto [lowest, highest] = std::minmax_element(usable.begin(), usable.end(),
                                                     [](const Usable& a, const Usable& b) { return a.ring < b.ring; });
        // When every usable ellipse shares one ring there is no drift, and invert_ellipse keeps
        // the major-axis direction.
        if (lowest->ring != highest->ring)
            drift = Point{highest->ellipse->cx - lowest->ellipse->cx, highest->ellipse->cy - lowest->ellipse->cy};
    }

    std::vector<double> centre_d1, centre_d2, ratios, distances;
    std::vector<TiltEstimate> estimates;
    const double pixel = std::sqrt(pixel1 * pixel2);
    for (const Usable& u : usable) {
        const Ellipse& ellipse = *u.ellipse;
        centre_d1.push_back(ellipse.cx);
        centre_d2.push_back(ellipse.cy);
        ratios.push_back(ellipse.semi_major / ellipse.semi_minor);
        const double t = std::tan(u.two_theta);
        // Perpendicular estimate: the semi-minor axis in metres divided by tan 2θ.
        if (t > 0.0) distances.push_back(ellipse.semi_minor * pixel / t);
        if (auto estimate = invert_ellipse(ellipse, u.two_theta, pixel1, pixel2, drift)) estimates.push_back(*estimate);
    }
    if (centre_d1.empty() || distances.empty())
        return fail(Error::value("could not confidently assign ellipses to calibrant rings"));

    std::sort(ratios.begin(), ratios.end());
    // With two ratios this takes the larger one.
    const double median_ratio = ratios[ratios.size() / 2];  // the upper median

    auto mean = [](const std::vector<double>& v) {
        double s = 0.0;
        for (double x : v) s += x;
        return s / static_cast<double>(v.size());
    };
    Bootstrap out;
    out.ring_center_d1 = pixel1 * (mean(centre_d1) + 0.5);
    out.ring_center_d2 = pixel2 * (mean(centre_d2) + 0.5);

    // Failed inversions are absent from estimates. If none succeeded, the perpendicular branch is
    // used even for elongated rings. In that branch rot1 and rot2 stay 0.
    if (median_ratio >= kTiltedAxisRatio && !estimates.empty()) {
        auto component = [&](double TiltEstimate::*field) {
            std::vector<double> values;
            values.reserve(estimates.size());
            for (const auto& est : estimates) values.push_back(est.*field);
            return median(std::move(values));
        };
        out.distance = component(&TiltEstimate::distance);
        out.poni1 = component(&TiltEstimate::poni1);
        out.poni2 = component(&TiltEstimate::poni2);
        out.rot1 = component(&TiltEstimate::rot1);
        out.rot2 = component(&TiltEstimate::rot2);
    } else {
        // The PONI is placed at the mean ring centre.
        out.distance = mean(distances);
        out.poni1 = out.ring_center_d1;
        out.poni2 = out.ring_center_d2;
    }
    return out;
}

}  // namespace quelvane::calibration
