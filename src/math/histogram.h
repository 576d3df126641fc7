// The direct 1-D histogram of the Histogram integration method: every pixel
// goes whole into the radial bin of its value; a bin's intensity is the mean
// of its unmasked values. The range always spans all radial values (masked
// pixels included): width = (max + kRangeWidening - min) / n_bins.
//
// Bin indices are computed in parallel; sums run sequentially in pixel order,
// so results are reproducible bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quelvane {

struct Histogram1d {
    std::vector<double> radial;  // bin centres
    std::vector<double> intensity;
    std::optional<std::vector<double>> errors;  // present for the variance form
    std::vector<double> count;                  // unmasked pixels per bin
};

// radial and values are per pixel; mask is nullable, one byte per pixel,
// non-zero = leave the pixel out, at least values.size() long. Faults: empty
// radial ("index out of bounds..."), values longer than radial (index out of
// bounds), n_bins = 0 ("n_bins must be positive").
Histogram1d histogram_1d(std::span<const double> radial, std::span<const double> values, std::size_t n_bins,
                         const std::uint8_t* mask);

// As histogram_1d, also summing the per-pixel variances: errors =
// sqrt(max(variance sum / count^2, 0)), 0 for empty bins. variances must be at
// least as long as values.
Histogram1d histogram_1d_with_variance(std::span<const double> radial, std::span<const double> values,
                                       std::span<const double> variances, std::size_t n_bins,
                                       const std::uint8_t* mask);

}  // namespace quelvane
