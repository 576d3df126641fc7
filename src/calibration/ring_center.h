// Common centre of nearly circular rings from a mixed peak list: a RANSAC
// over circles through three random peaks, each candidate centre scored by how
// strongly the peaks' distances from it cluster into a few narrow radial bands.
//
// The ring centre is not the point of normal incidence nor the beam centre on
// a tilted detector; the three coincide only for a perpendicular detector.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "calibration/ellipse.h"

namespace quelvane::calibration {

struct RingCenterOptions {
    std::uint64_t max_trials = 500;
    double radial_bin_width = 4.0;  // px
    std::uint64_t top_k_bins = 10;
    double max_radius_px = 5000.0;
    std::uint64_t rng_seed = 0xBEAC0CEFF00DF00DULL;
};

// The best-scoring centre (d1, d2) in pixels; nothing for fewer than three
// peaks, zero trials or only degenerate samples.
std::optional<Point> estimate_ring_center(std::span<const Point> peaks, const RingCenterOptions& options);

}  // namespace quelvane::calibration
