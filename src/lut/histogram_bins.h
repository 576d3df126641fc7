// The per-pixel bins of the histogram method, laid out as a one-bin-per-pixel
// pixel-major table.
//
// Each pixel goes whole into the radial bin of its value over the range of all
// radial values, exactly as histogram_1d bins it. The bins depend only on the
// radial array and the bin count, so the integrator core computes them once
// (one 4-byte bin per pixel, with checkpoints) and every call walks them like
// a one-bin-per-pixel table: split by bin ranges over the pool's threads,
// each bin adding its pixels in pixel order, the corrected value I / c formed
// on the fly. The sums are those of histogram_1d and
// histogram_1d_with_variance bit for bit, whatever the number of threads, and
// no image-sized array is allocated per call.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "lut/pixel_major.h"

namespace quelvane {

struct HistogramBins {
    double lower = 0.0, width = 0.0;
    PixelMajorTable table;  // Layout::OnePerPixel, with checkpoints
    std::vector<double> centres() const;
};

// The bins of every pixel. Faults as histogram_1d: n_bins = 0 ("n_bins must be
// positive"), empty radial (index out of bounds). Nothing when the bin or the
// pixel count does not fit 32 bits (the caller then bins per call).
std::optional<HistogramBins> histogram_bins(std::span<const double> radial, std::size_t n_bins);

}  // namespace quelvane
