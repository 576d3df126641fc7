/*
 * Averages pixel values per radial bin. bin_pixels finds the radial range and each pixel's bin in
 * parallel, then the accumulation runs sequentially over unmasked pixels and divides by the count.
 * Empty bins keep zero intensity, and zero error in the variance variant.
 */
#include "math/histogram.h"

#include <cmath>
#include <string>

#include "common/error.h"
#include "math/binning.h"
#include "parallel/parallel.h"

namespace quelvane {
namespace {

// Pixels per parallel chunk when computing bin indices; fixed, so the split does not depend on the
// pool.
constexpr std::size_t kIndexGrain = 16384;

struct Axis {
    double lower, width;
    std::vector<std::size_t> bins;  // one per radial value
};

// min_max scans the whole radial array, so the range may include entries past values_len, but only
// the first values_len get bins.
Axis bin_pixels(std::span<const double> radial, std::size_t values_len, std::size_t n_bins) {
    if (n_bins == 0) fault("n_bins must be positive");
    const auto [lo, hi] = min_max(radial);
    if (values_len > radial.size()) fault_index(radial.size(), radial.size());
    // Example: lo 0, hi 10, n_bins 4 gives a width just over 2.5, so 10 yields a quotient just
    // under 4 and truncates to bin 3.
    Axis axis{lo, (hi + kRangeWidening - lo) / static_cast<double>(n_bins), {}};
    axis.bins = parallel::map<std::size_t>(
        values_len, [&](std::size_t k) { return radial_bin_index(radial[k], axis.lower, axis.width, n_bins); },
        kIndexGrain);
    return axis;
}

std::vector<double> centres(const Axis& axis, std::size_t n_bins) { return bin_centres(axis.lower, axis.width, n_bins); }

}  // namespace

Histogram1d histogram_1d(std::span<const double> radial, std::span<const double> values, std::size_t n_bins,
                         const std::uint8_t* mask) {
    const Axis axis = bin_pixels(radial, values.size(), n_bins);
    std::vector<double> sum(n_bins, 0.0), count(n_bins, 0.0);
    // Sequential in pixel order: the sums are reproducible bit for bit.
    for (std::size_t k = 0; k < values.size(); ++k) {
        // Masked pixels still shaped the range above; they only leave the sums.
        if (mask != nullptr && mask[k] != 0) continue;
        sum[axis.bins[k]] += values[k];
        count[axis.bins[k]] += 1.0;
    }
    Histogram1d out{centres(axis, n_bins), std::vector<double>(n_bins, 0.0), std::nullopt, {}};
    for (std::size_t i = 0; i < n_bins; ++i)
        if (count[i] != 0.0) out.intensity[i] = sum[i] / count[i];
    out.count = std::move(count);
    return out;
}

Histogram1d histogram_1d_with_variance(std::span<const double> radial, std::span<const double> values,
                                       std::span<const double> variances, std::size_t n_bins,
                                       const std::uint8_t* mask) {
    const Axis axis = bin_pixels(radial, values.size(), n_bins);
    if (variances.size() < values.size()) fault_index(variances.size(), variances.size());
    std::vector<double> sum(n_bins, 0.0), var_sum(n_bins, 0.0);
    std::vector<std::uint64_t> count(n_bins, 0);
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (mask != nullptr && mask[k] != 0) continue;
        const std::size_t b = axis.bins[k];
        sum[b] += values[k];
        var_sum[b] += variances[k];
        count[b] += 1;
    }
    Histogram1d out{centres(axis, n_bins), std::vector<double>(n_bins, 0.0), std::vector<double>(n_bins, 0.0),
                    std::vector<double>(n_bins, 0.0)};
    for (std::size_t i = 0; i < n_bins; ++i) {
        if (count[i] == 0) continue;
        out.count[i] = static_cast<double>(count[i]);
        const double n = static_cast<double>(count[i]);
        out.intensity[i] = sum[i] / n;
        // Error of the mean, sqrt(sum of variances) / n. For example, three pixels of variance 4
        // give sqrt(12 / 9) ≈ 1.15.
        out.errors->at(i) = std::sqrt(std::fmax(var_sum[i] / (n * n), 0.0));
    }
    return out;
}

}  // namespace quelvane
