#include "lut/assemble.h"

#include <cmath>
#include <limits>
#include <string>

#include "common/error.h"
#include "parallel/parallel.h"

namespace quelvane::lut_detail {

std::size_t checked_pixel_count(std::size_t rows, std::size_t cols) {
    constexpr std::size_t limit = std::numeric_limits<std::uint32_t>::max();
    if (cols != 0 && rows > limit / cols)
        fault("image too large for a lookup table: " + std::to_string(rows) + " x " + std::to_string(cols) +
              " pixels (at most 4294967295)");
    return rows * cols;
}

void require_positive_count(std::size_t n, const char* name) {
    if (n == 0) fault(std::string(name) + " must be positive");
}

std::size_t checked_bin_product(std::size_t n_radial, std::size_t n_azimuthal) {
    require_positive_count(n_radial, "n_radial");
    require_positive_count(n_azimuthal, "n_azimuthal");
    if (n_radial > std::numeric_limits<std::size_t>::max() / n_azimuthal)
        fault("too many bins: " + std::to_string(n_radial) + " x " + std::to_string(n_azimuthal));
    return n_radial * n_azimuthal;
}

void require_same_length(std::size_t radial_len, std::size_t chi_len) {
    if (radial_len != chi_len)
        fault("per-pixel radial and chi arrays differ in length: " + std::to_string(radial_len) + " and " +
              std::to_string(chi_len));
}

void require_entry_bins(std::size_t n_bins) {
    if (n_bins > std::numeric_limits<std::uint32_t>::max())
        fault("too many bins for a lookup table: " + std::to_string(n_bins) + " (at most 4294967295)");
}

void require_positive_step(double step) {
    if (!(step > 0.0)) fault("azimuthal_step must be positive");
}

CsrLut assemble_weighted(std::span<const std::vector<Entry>> tasks, std::size_t n_bins) {
    CsrLut lut;
    lut.row_ptr.assign(n_bins + 1, 0);
    // Count per bin (shifted by one so the prefix sum yields row_ptr directly).
    for (const auto& entries : tasks)
        for (const Entry& e : entries) ++lut.row_ptr[e.bin + 1];
    for (std::size_t b = 0; b < n_bins; ++b) lut.row_ptr[b + 1] += lut.row_ptr[b];
    const std::uint64_t total = lut.row_ptr[n_bins];
    lut.col.resize(total);
    lut.weights.emplace(total);
    std::vector<double>& weights = *lut.weights;
    // Stable scatter: tasks in order, each task's entries in emission order.
    std::vector<std::uint64_t> cursor(lut.row_ptr.begin(), lut.row_ptr.end() - 1);
    for (const auto& entries : tasks)
        for (const Entry& e : entries) {
            const std::uint64_t slot = cursor[e.bin]++;
            lut.col[slot] = e.pixel;
            weights[slot] = e.weight;
        }
    // Per-bin normalisation, sums in entry order; bins are independent.
    const std::size_t grain = n_bins / 64 + 1;
    parallel::for_chunks(n_bins, grain, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) {
            const std::uint64_t lo = lut.row_ptr[b], hi = lut.row_ptr[b + 1];
            double sum = -0.0;
            for (std::uint64_t e = lo; e < hi; ++e) sum += weights[e];
            if (sum > 0.0)
                for (std::uint64_t e = lo; e < hi; ++e) weights[e] /= sum;
        }
    });
    return lut;
}

CsrLut assemble_counting(std::span<const std::uint64_t> bins, std::size_t n_bins) {
    CsrLut lut;
    lut.row_ptr.assign(n_bins + 1, 0);
    for (std::size_t k = 0; k < bins.size(); ++k) {
        if (bins[k] >= n_bins) fault_index(bins[k], n_bins);
        ++lut.row_ptr[bins[k] + 1];
    }
    for (std::size_t b = 0; b < n_bins; ++b) lut.row_ptr[b + 1] += lut.row_ptr[b];
    lut.col.resize(bins.size());
    std::vector<std::uint64_t> cursor(lut.row_ptr.begin(), lut.row_ptr.end() - 1);
    for (std::size_t k = 0; k < bins.size(); ++k) lut.col[cursor[bins[k]]++] = static_cast<std::uint32_t>(k);
    return lut;
}

double min_ignoring_nan(double x, double y) {
    if (std::isnan(x)) return y;
    if (std::isnan(y)) return x;
    return y < x ? y : x;
}

double max_ignoring_nan(double x, double y) {
    if (std::isnan(x)) return y;
    if (std::isnan(y)) return x;
    return y > x ? y : x;
}

}  // namespace quelvane::lut_detail
