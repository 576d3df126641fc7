// The histogram method's walks over its cached per-pixel bins (see
// lut/histogram_bins.h): plain, and with per-frame corrections.
#pragma once

#include <cstdint>
#include <span>

#include "lut/histogram_bins.h"
#include "math/histogram.h"

namespace quelvane {

// The histogram of image / correction (0 where the correction is not > 0),
// masked pixels (mask non-zero; null = none) left out; with_variance adds
// the errors from the Poisson variance max(I, 0) / c^2 (0 where c is not > 0).
// image, correction and mask hold at least the table's pixels.
Histogram1d histogram_walk(const HistogramBins& bins, std::span<const double> image, const double* correction,
                           const std::uint8_t* mask, bool with_variance);

// The histogram method with per-frame corrections over cached bins: the sums
// of corrected_histogram (integration/corrected.h) bit for bit, each bin
// summed by one thread in pixel order. Declared there; defined beside the
// plain walk.
struct CorrectedHistogram;
struct PixelCorrection;
CorrectedHistogram corrected_histogram_walk(const HistogramBins& bins, std::span<const double> image,
                                            const PixelCorrection& pc);

}  // namespace quelvane
