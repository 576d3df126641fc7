// Several detectors merged into one 1-D pattern.
//
// Every detector integrates its image into the same radial bins (they share
// unit and radial range); the raw per-bin sums are added across detectors
// before the single division, so a bin seen by several detectors is the
// normalization-weighted mean over all their pixels, not a mean of means.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "frame/frame.h"
#include "integration/core.h"
#include "integration/robust.h"

namespace quelvane::multi {

using DetectorCores = std::vector<std::shared_ptr<IntegratorCore>>;

// Largest accepted difference between two detectors' range ends (2^-52, an
// absolute amount: for ends of 2 or more it is below one unit in the last place).
inline constexpr double kRangeTolerance = 2.220446049250313e-16;

// Checks that the detectors can share bins, in this order: at least one;
// the first has a radial range; then per detector k: not the histogram
// method, the first's unit, a radial range, the first's range within the
// tolerance. Errors (Value) name the first failing k.
Result<void> validate_detectors(const DetectorCores& cores);

// Where a frame set's images came from: files (merged with the frame forms of
// the raw integration) or arrays (the slice forms). The numbers are the same.
enum class ImageSource { Files, Arrays };

// Integrates image d with detector d into n_points bins and merges:
// intensity = sum S / sum N where sum N != 0 (NaN divides), else 0; with
// errors, sqrt(max(sum V / (sum N)^2, 0)). The radial axis is the first
// detector's. Requires images.size() == cores.size(); faults of a core
// (mask shape, histogram method) propagate. Every detector applies its own
// corrections (dark, flat, valid range, solid angle, polarization) and the
// call's options: the normalization factor divides the merged intensities and
// errors; with the azimuthal error model each detector's variance sum is its
// sum (w c)^2 (x - m)^2 about its own bin mean m.
Profile1d merge_frame_set(const DetectorCores& cores, const std::vector<Frame>& images, ImageSource source,
                          std::uint64_t n_points, bool errors, const CallOptions& options = {});

// The same with each detector's own options (options[d] for detector d):
// a variance array (ErrorModel::Variance) per detector, whose sums
// sum w^2 V are added like the Poisson ones. The normalization factor and
// the sector must be the same for all. Requires options.size() == cores.size().
Profile1d merge_frame_set(const DetectorCores& cores, const std::vector<Frame>& images, ImageSource source,
                          std::uint64_t n_points, bool errors, const std::vector<CallOptions>& options);

// A robust average (sigma clipping or quantiles, see integration/robust.h)
// over the pooled pixels of every detector: each bin's samples of all
// detectors are judged together. Every detector applies its own corrections.
RobustProfile robust_frame_set(const DetectorCores& cores, const std::vector<Frame>& images, std::uint64_t n_points,
                               const RobustAverage& average, const CallOptions& options = {});

}  // namespace quelvane::multi
