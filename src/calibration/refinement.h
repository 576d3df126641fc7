// Detector-geometry refinement against control points on calibrant rings:
// a Levenberg-Marquardt loop with forward-difference derivatives over the
// seven refinable PONI parameters, optional Huber loss and optional
// automatic ring assignment.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "poni/poni.h"

namespace quelvane {

// Parameter vector order: distance, poni1, poni2, rot1, rot2, rot3, wavelength.
inline constexpr std::size_t kNumGeometryParams = 7;

enum class LossKind { L2, Huber };

struct RefineOptions {
    LossKind loss = LossKind::L2;
    double huber_c = 1e-3;  // rad; used only by the Huber loss
    bool auto_assign = false;
    double assign_tol = 0.05;  // rad of 2θ
    std::uint64_t max_iter = 100;
    double tol = 1e-9;  // relative cost decrease that ends the loop
    std::array<bool, 7> free{true, true, true, true, true, true, false};
};

struct RefineResult {
    Poni poni;
    std::vector<std::optional<std::uint64_t>> assignments;
    std::vector<bool> inliers;
    std::uint64_t n_iter = 0;
    double chi2 = 0.0;     // rad², unweighted, over valid points
    double rms_rad = 0.0;  // rad
};

// Refines `start` against points (d1 = row, d2 = column in pixels, pixel-index
// positions) on calibrant rings (`ring[i]` empty = assign automatically).
// `d1`, `d2` and `ring` must have the same length.
Result<RefineResult> refine_geometry(const Poni& start, std::span<const double> d1, std::span<const double> d2,
                                     std::span<const std::optional<std::uint64_t>> ring,
                                     std::span<const double> d_spacings, const RefineOptions& options);

// Free mask from a list of parameter names to hold fixed ("distance"/"dist",
// "poni1", "poni2", "rot1", "rot2", "rot3", "wavelength"/"wl"). No list: only
// the wavelength is fixed. Error: "unknown parameter '{name}' in fix list".
Result<std::array<bool, 7>> free_mask_from_fix(const std::optional<std::vector<std::string>>& fix);

// Parameter vector of a PONI record and back (pixel sizes and spline file of
// `base` are kept).
std::array<double, 7> poni_params(const Poni& poni);
Poni poni_with_params(const Poni& base, const std::array<double, 7>& params);

// Two-theta of a point given in pixel-index coordinates, with the pixel-centre
// convention a = (d1 + 0.5)·pixel1 − poni1, b = (d2 + 0.5)·pixel2 − poni2.
// Uses the same operations in the same order as the integration geometry, so
// results agree bit for bit; sines and cosines are computed once at construction.
struct ForwardModel {
    explicit ForwardModel(const Poni& poni);

    double two_theta(double d1, double d2) const {
        const double a = (d1 + 0.5) * pixel1 - poni1;
        const double b = (d2 + 0.5) * pixel2 - poni2;
        const double t1 = a * c2 * c3 + b * (c3 * s1 * s2 - c1 * s3) - distance * (c1 * c3 * s2 + s1 * s3);
        const double t2 = a * c2 * s3 + b * (c1 * c3 + s1 * s2 * s3) - distance * (c1 * s2 * s3 - c3 * s1);
        const double t3 = a * s2 - b * c2 * s1 + distance * c1 * c2;
        return std::atan2(std::sqrt(t1 * t1 + t2 * t2), t3);
    }

    double pixel1, pixel2, poni1, poni2, distance;
    double s1, c1, s2, c2, s3, c3;
};

}  // namespace quelvane
