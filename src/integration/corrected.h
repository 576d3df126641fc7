// Sums with per-frame corrections: a dark image, a valid range of raw values,
// a user variance array, the azimuthal error model, an azimuthal sector or a
// radial band (see integration/pixel_correction.h for the formulas).
//
// The plain walks (integration/table_walk.h) stay the path of every call
// without these; this one walks the same cached table, in the same order per
// bin (increasing pixel), evaluating the correction per entry. No image-sized
// array is formed: only per-bin sums.
//
// Work is split by bin ranges, each bin summed by one thread in pixel order,
// so the sums do not depend on the number of threads. The first pass keeps
// the table's partial sums per bin (PixelMajorTable::lanes), as the plain
// walks do, so the two give the same sums for the same terms; for the 1-D
// tables it runs in the plain walks' own laned loops (corrected_lanes in
// integration/table_walk.h), which evaluate the correction per pixel.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "integration/table_entry.h"
#include "integration/pixel_correction.h"

namespace quelvane {

struct CorrectedSums {
    std::vector<double> signal;         // sum w * J
    std::vector<double> normalization;  // sum w * c
    std::vector<double> count;          // sum w                   (when asked)
    std::vector<double> variance;       // sum w^2 * V             (when asked)
    std::vector<double> squares;        // sum w * c * (x - m)^2   (second pass)
    std::vector<double> deviation;      // sum (w * c)^2 * (x - m)^2  (second pass)
};

// One pass (signal, normalization, the count when `counts` and the variance
// when `variance`), and with `deviations` a second pass over the kept entries with c > 0 and a
// finite x = J / c, against the bin mean m = signal / normalization.
CorrectedSums corrected_sums(const TableEntry& table, std::span<const double> image, const PixelCorrection& pc,
                             bool variance, bool deviations, bool counts = false);

// The histogram method (each pixel whole in the radial bin of its centre; a
// bin's value is the plain mean of x over its pixels, x = J / c, 0 where
// c <= 0). Bin by the radial array over its full span, as the plain histogram.
struct CorrectedHistogram {
    std::vector<double> radial;
    std::vector<double> mean;
    std::vector<double> count;
    std::vector<double> variance;  // sum V / c^2 (c > 0)
    std::vector<double> squares;   // sum (x - mean)^2
};
CorrectedHistogram corrected_histogram(std::span<const double> radial, std::span<const double> image,
                                       const PixelCorrection& pc, std::size_t n_bins);

}  // namespace quelvane
