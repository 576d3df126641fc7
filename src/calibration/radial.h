// Radial ring detection: the default way automatic calibration turns a mixed
// peak list into ring ellipses. A common ring centre is estimated, the peak
// radii around it are histogrammed and smoothed, every histogram maximum is a
// candidate ring, and an ellipse is fitted to the peaks of its radius band.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "calibration/ellipse.h"
#include "calibration/ring_center.h"
#include "common/error.h"

namespace quelvane::calibration {

// Fixed settings of the detector (automatic calibration does not expose them).
struct RadialOptions {
    bool check_axis_ratio = true;
    double max_axis_ratio = 1.2;   // semi_major / semi_minor of an accepted ring
    double bin_width = 2.0;        // px; raised to 0.1 when smaller
    double smoothing_sigma = 1.5;  // bins
    double min_peak_height = 8.0;  // smoothed count of a histogram maximum
    double band_half_width = 6.0;  // px; radius band and ellipse-distance threshold
    std::size_t min_ring_points = 8;
    double max_radius = 5000.0;  // px; radii at or beyond it are ignored
};

struct RingDetection {
    std::vector<Ellipse> ellipses;  // sorted by semi_major ascending
    std::vector<std::optional<std::size_t>> assignments;  // per peak
};

// Fails with "no ellipses detected by RANSAC" (the text shared with the
// RANSAC path) when there is no centre or no accepted ring.
Result<RingDetection> detect_rings_radial(std::span<const Point> peaks, const RadialOptions& options,
                                          const RingCenterOptions& centre_options);

}  // namespace quelvane::calibration
