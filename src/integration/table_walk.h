// The walks over a cached table: intensity, errors, the undivided sums and
// the spread, each bin summed in pixel order.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "integration/corrections.h"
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
