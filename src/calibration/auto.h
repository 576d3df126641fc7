// Automatic calibration: peaks -> ring ellipses -> ring identity -> bootstrap
// geometry -> Levenberg-Marquardt refinement, with no manual seed.
//
// Methods: "radial" (ring detection by a radial histogram around an estimated
// ring centre), "ransac" (ellipses by RANSAC clustering, then a centre
// consistency filter), "grid" (brute-force grid search over geometries) and
// "auto" (the three run concurrently). Every result is then relabelled (each
// peak to its nearest ring within a few pixels, refined again) and verified
// against the peaks (verify.h): a geometry that leaves the peaks off its rings,
// rests on fewer than three rings or a handful of peaks is refused. "auto"
// keeps the verified result with the most peaks on rings (then the smallest
// residual) and fails when none verifies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "calibration/ellipse.h"
#include "calibration/grid_search.h"
#include "calibration/radial.h"
#include "calibration/refinement.h"
#include "calibration/ring_center.h"
#include "calibration/ring_identity.h"
#include "common/error.h"

namespace quelvane::calibration {

enum class AutoMethod { Radial, Ransac, Grid, Auto };

inline constexpr std::uint64_t kMaxScaledRansacIterations = 20000;

// Parses a lower-cased method name. Error: "unknown method '{method}'; valid:
// 'radial' (default), 'ransac', 'grid', or 'auto'".
Result<AutoMethod> parse_auto_method(std::string_view lowered);

struct AutoOptions {
    AutoMethod method = AutoMethod::Radial;
    RadialOptions radial;
    RingCenterOptions ring_center;  // fixed settings of the radial detector
    RansacOptions ransac{.max_axis_ratio = 1.2};
    // Raise the RANSAC iterations with the number of peaks (4 per peak, at
    // most kMaxScaledRansacIterations, and at most 2·10⁷ / peaks so the
    // inlier counting stays bounded): a pure five-point sample gets rarer as
    // more rings share the peaks.
    bool scale_ransac_iterations = false;
    double center_consistency_px = 30.0;  // ransac: centre filter radius
    RingIdOptions ring_id{.ratio_tolerance = 0.03, .max_anchor_ring = 8, .min_matches = 3};
    // Search settings of the grid method; its refinement settings are taken
    // from the fields below.
    GridOptions grid;
    // Refinement (always the Huber loss).
    double huber_c = 2.0e-3;
    std::uint64_t max_iter = 200;
    double tol = 1e-9;
    std::array<bool, 7> free{true, true, true, true, true, true, false};
    // Relabel every peak to its nearest ring after the first refinement.
    bool relabel = true;
    double relabel_tol_px = 2.5;
    // Refuse results that do not pass verify_peaks.
    bool verify = true;
};

struct AutoResult {
    RefineResult refinement;
    std::size_t n_detected_ellipses = 0;
    std::size_t n_identified_ellipses = 0;
    double bootstrap_distance = 0.0;        // m
    double bootstrap_ring_center_d1 = 0.0;  // m
    double bootstrap_ring_center_d2 = 0.0;  // m
    std::size_t n_peaks_on_rings = 0;       // of the verification
};

// Errors (kind value): "no ellipses detected by RANSAC", "could not
// confidently assign ellipses to calibrant rings", "refinement failed:
// {error}", "grid_max_peaks must be positive", "the geometry found does not
// fit the peaks: {reason}"; "auto" with no verified result: "no method gave a
// verified geometry (radial: ...; ransac: ...; grid: ...)".
Result<AutoResult> auto_calibrate(std::span<const Point> peaks, std::span<const double> d_spacings, double wavelength,
                                  double pixel1, double pixel2, const AutoOptions& options);

// One method (Auto means grid) without verification, relabelled: a start for
// calibrate_image, which verifies against the image instead.
Result<AutoResult> auto_calibrate_start(std::span<const Point> peaks, std::span<const double> d_spacings,
                                        double wavelength, double pixel1, double pixel2, const AutoOptions& options);

// The shared pipeline of the radial and ransac methods on ellipses sorted by
// semi_major with the per-peak assignment to them.
Result<AutoResult> calibrate_from_ellipses(std::span<const Point> peaks, std::span<const Ellipse> ellipses,
                                           std::span<const std::optional<std::size_t>> assignments,
                                           std::span<const double> d_spacings, double wavelength, double pixel1,
                                           double pixel2, const AutoOptions& options);

// The ransac method's filter: drops ellipses whose centre lies farther than
// `center_consistency_px` from the median centre and renumbers the
// assignments. Fails with "no ellipses detected by RANSAC" when none is left.
Result<RansacResult> filter_consistent_centres(RansacResult clusters, double center_consistency_px);

}  // namespace quelvane::calibration
