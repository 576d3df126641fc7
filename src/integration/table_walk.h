// The walks over a cached table: intensity, errors, the undivided sums and
// the spread, each bin summed in pixel order.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "integration/corrections.h"
#include "integration/pixel_correction.h"
#include "integration/table_entry.h"
#include "mask/mask.h"

namespace quelvane {

// The walks over a table entry. All take the image I, the correction array c
// and the mask (null = none; non-zero bytes leave a pixel out); the Poisson
// variance v = max(I, 0) is formed on the fly. Every bin adds its entries'
// terms in increasing pixel order, whatever the number of threads: w * I,
// w * c, w and w^2 * v (w = 1 for unweighted tables); into the table's
// partial sums per bin where it keeps several (PixelMajorTable::lanes: pixel p
// into partial p mod lanes, folded by fold_lanes), into one sum per bin else.
// The spread walk keeps one sum per bin.

// Intensity S / N of each bin where N != 0 (or N is not a number), else 0;
// errors sqrt(max(V / N^2, 0)), 0 where N == 0.
struct TableSums {
    std::vector<double> intensity;
    std::optional<std::vector<double>> errors;
    // Sum w * c of each bin: shared with the table's remembered sums when
    // the walk used them, so no copy is made per call.
    std::shared_ptr<const std::vector<double>> normalization;
};
// Undivided sums, for merging several detectors; `variance` only when asked.
struct RawSums {
    std::vector<double> signal;                   // sum w * I
    std::vector<double> normalization;            // sum w * c
    std::vector<double> count;                    // sum w
    std::optional<std::vector<double>> variance;  // sum w^2 * v
};

// Intensity, Poisson error and the weighted spread of the corrected values
// x = I / c (weights c * w) per bin, over its samples only (see
// spread_sample). A bin without samples gives (0, 0, NaN).
struct SpreadResult {
    std::vector<double> intensity;
    std::optional<std::vector<double>> errors;  // when asked
    std::vector<double> spread;                  // weighted population std of x
    std::vector<double> normalization;           // sum c * w over the bin's samples
};

TableSums table_integrate(const TableEntry& table, std::span<const double> image, const SharedArray& correction,
                          const std::shared_ptr<const Mask>& mask, bool with_variance);
RawSums table_raw(const TableEntry& table, std::span<const double> image, const SharedArray& correction,
                  const std::shared_ptr<const Mask>& mask, bool with_variance);
SpreadResult table_spread(const TableEntry& table, std::span<const double> image, const SharedArray& correction,
                          const std::shared_ptr<const Mask>& mask, bool with_variance);

// The first pass of corrected_sums (integration/corrected.h: the sums w J,
// w c, w and w^2 V of the pixels pc keeps) by the laned walks of the plain
// sums, for tables with PixelMajorTable::kLanes partial sums per bin of the
// one-bin-per-pixel or Runs layout: each bin's partial sums take the same
// terms in the same order as an entry-by-entry walk, so the same bits. The
// output vectors hold n_bins values each (count and variance only where not
// null). Returns false, writing nothing, for other tables.
bool corrected_lanes(const TableEntry& table, std::span<const double> image, const PixelCorrection& pc,
                     std::vector<double>& signal, std::vector<double>& normalization, std::vector<double>* count,
                     std::vector<double>* variance);

// An image handed to a walk in bands of consecutive pixels, so that each band
// is walked while it is still in cache (an image decoded band by band never
// goes through memory whole). `fill(p0, p1)` makes pixels [p0, p1) ready and
// returns where they are (pixel p0 first, valid until the next call), or null
// when they cannot be read. Bands come in increasing order.
struct ImageBands {
    std::size_t n_pixels = 0;
    std::function<const double*(std::size_t p0, std::size_t p1)> fill;
};
// Pixels per band asked of ImageBands::fill (rounded to whole table blocks).
inline constexpr std::size_t kBandPixels = 1 << 15;

// Whether table_integrate walks this table's image in bands: laned tables
// with checkpoints, of the one-bin-per-pixel or Runs layouts.
bool walks_in_bands(const TableEntry& table);
// table_integrate over an image in bands (only where walks_in_bands): the same
// sums bit for bit, as each bin still adds its entries in pixel order. Empty
// when a band could not be read; nothing of that walk is remembered then.
std::optional<TableSums> table_integrate(const TableEntry& table, const ImageBands& image,
                                         const SharedArray& correction, const std::shared_ptr<const Mask>& mask,
                                         bool with_variance);

// The spread of the corrected values x = I / c with unit weights per pixel
// (the histogram method's spread): the table's entries fed with x (pixels
// whose c is not > 0 are no samples) and the variance max(I, 0) / c^2.
SpreadResult corrected_value_spread(const TableEntry& table, std::span<const double> image,
                                    std::span<const double> correction, const std::uint8_t* mask, bool with_variance);

// Whether an entry of weight w on a pixel of value I and correction c is a
// sample of the spread: c, w and c * w positive and finite, I and x = I / c
// finite. Sets x and cw = c * w.
inline bool spread_sample(double value, double c, double w, double& x, double& cw) {
    if (!(c > 0.0) || !std::isfinite(c) || !(w > 0.0) || !std::isfinite(w) || !std::isfinite(value)) return false;
    cw = c * w;
    if (!(cw > 0.0) || !std::isfinite(cw)) return false;
    x = value / c;
    return std::isfinite(x);
}

}  // namespace quelvane
