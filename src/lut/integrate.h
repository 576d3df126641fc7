// Sparse accumulation over a CsrLut: for every bin, walk its entries in order,
// skip masked pixels and sum weighted pixel values (signal), weighted
// corrections (normalization), weights (count) and squared-weight variances.
//
// Common inputs: image I and correction c (one double per pixel), variance v
// (one per pixel, where taken), mask (nullable; one byte per pixel, non-zero =
// masked). Every `col` value of the table must be below the length of these
// arrays (the builders guarantee it for the image they were built for); only
// the spread kernel checks it.
//
// Bins run in parallel; each bin's sums are sequential in entry order, so the
// results do not depend on the thread count. An entry's weight is 1 when the
// table has no weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lut/csr.h"

namespace quelvane {

struct IntensityErrors {
    std::vector<double> intensity;
    std::vector<double> errors;
};

struct RawSums {
    std::vector<double> signal;         // sum w * I
    std::vector<double> normalization;  // sum w * c
    std::vector<double> count;          // sum w
    std::optional<std::vector<double>> variance;  // sum w^2 * v (variance form only)
};

struct SpreadResult {
    std::vector<double> intensity;
    std::optional<std::vector<double>> errors;  // present when a variance was given
    std::vector<double> spread;                  // weighted population std of I / c
    std::vector<double> normalization;           // sum c * w over the bin's samples
};

// intensity = S / N when N != 0 (or N is not a number), else 0.
std::vector<double> accumulate(const CsrLut& lut, std::span<const double> image, std::span<const double> correction,
                               const std::uint8_t* mask);

// intensity as above; errors = sqrt(max(sum w^2 v / N^2, 0)), 0 where N == 0.
IntensityErrors accumulate_with_variance(const CsrLut& lut, std::span<const double> image,
                                         std::span<const double> variance, std::span<const double> correction,
                                         const std::uint8_t* mask);

// Undivided sums for merging several detectors; `variance` stays empty.
RawSums accumulate_raw(const CsrLut& lut, std::span<const double> image, std::span<const double> correction,
                       const std::uint8_t* mask);
RawSums accumulate_raw_with_variance(const CsrLut& lut, std::span<const double> image,
                                     std::span<const double> variance, std::span<const double> correction,
                                     const std::uint8_t* mask);

// Intensity, Poisson error and the weighted spread of the corrected values
// x = I / c (weights c * w) per bin, over valid samples only: unmasked
// entries with c > 0 finite, w > 0 finite, c * w > 0 finite, I and x finite.
// A bin without samples gives (0, 0, NaN). Pixel indices are checked against
// the lengths of image and correction (Fault "index out of bounds: ...");
// the mask, when given, must be as long as the image.
SpreadResult accumulate_spread(const CsrLut& lut, std::span<const double> image, std::span<const double> correction,
                               const std::uint8_t* mask, std::optional<std::span<const double>> variance);

// Bin centres of a 1-D table: min + (i + 0.5) * width for each bin.
std::vector<double> radial_centres(const CsrLut& lut);

}  // namespace quelvane
