/*
 * Builds counting lookup tables in compressed-sparse-row form. Each pixel's radial value, and in
 * 2-D also its chi value, becomes one bin index in a parallel map. assemble_counting turns that
 * per-pixel bin list into the table, and the builder then records the axis (lower edge and bin
 * width) on it. All size, count and memory checks run before any binning work starts.
 */
#include "lut/counting_csr.h"

#include "common/error.h"
#include "lut/assemble.h"
#include "math/binning.h"
#include "parallel/parallel.h"

namespace quelvane {
namespace {

// Pixels per parallel task when computing bin indices.
constexpr std::size_t kIndexGrain = 16384;

}  // namespace

CsrLut build_counting_lut_1d(std::span<const double> radial, std::size_t n_bins,
                             std::optional<std::pair<double, double>> range) {
    // Nothing shared is changed until the table is stored: a build can be abandoned.
    const parallel::InterruptibleScope interruptible;
    lut_detail::require_positive_count(n_bins, "n_bins");
    lut_detail::checked_pixel_count(radial.size(), 1);
    lut_detail::require_build_memory(radial.size(), n_bins, lut_detail::kCountingBuildBytesPerPixel);
    // A given range is used exactly as passed; only without one are the axis ends taken from the
    // data.
    const auto [lo, hi] = range ? *range : min_max(radial);
    const double lower = lo;
    // The span from lo to the widened upper end, split evenly into n_bins; bin i starts at lower +
    // i * width.
    const double width = (hi + kRangeWidening - lo) / static_cast<double>(n_bins);
    const auto bins = parallel::map<std::uint64_t>(
        radial.size(), [&](std::size_t k) { return radial_bin_index(radial[k], lower, width, n_bins); },
        kIndexGrain);
    CsrLut lut = lut_detail::assemble_counting(bins, n_bins);
    lut.min = lower;
    lut.width = width;
    return lut;
}

CsrLut build_counting_lut_2d(std::span<const double> radial, std::span<const double> chi, std::size_t n_radial,
                             std::size_t n_azimuthal, std::optional<std::pair<double, double>> azimuthal_pair) {
    // Nothing shared is changed until the table is stored: a build can be abandoned.
    const parallel::InterruptibleScope interruptible;
    if (azimuthal_pair) lut_detail::require_positive_step(azimuthal_pair->second);
    const std::size_t n_bins = lut_detail::checked_bin_product(n_radial, n_azimuthal);
    lut_detail::checked_pixel_count(radial.size(), 1);
    lut_detail::require_build_memory(radial.size(), n_bins, lut_detail::kCountingBuildBytesPerPixel);
    lut_detail::require_same_length(radial.size(), chi.size());

    const auto [r_lo, r_hi] = min_max(radial);
    const double width_r = (r_hi + kRangeWidening - r_lo) / static_cast<double>(n_radial);
    double lower_a = 0.0, width_a = 0.0;
    if (azimuthal_pair) {
        // Shifts the origin down by half a step so that bin k is centred on origin + k * step. For
        // example, origin 0 and step 0.1 give lower_a = -0.05, so bin 1 covers [0.05, 0.15).
        lower_a = azimuthal_pair->first + azimuthal_pair->second * -0.5;
        width_a = azimuthal_pair->second;
    } else {
        const auto [c_lo, c_hi] = min_max(chi);
        lower_a = c_lo;
        width_a = (c_hi + kRangeWidening - c_lo) / static_cast<double>(n_azimuthal);
    }
    const bool wrap_floor = azimuthal_pair.has_value();
    const auto bins = parallel::map<std::uint64_t>(
        radial.size(),
        [&](std::size_t k) {
            const std::size_t rb = radial_bin_index(radial[k], r_lo, width_r, n_radial);
            const std::size_t ab = wrap_floor ? azimuthal_bin_index(chi[k], lower_a, width_a, n_azimuthal)
                                              : saturating_u64((chi[k] - lower_a) / width_a) % n_azimuthal;
            // Radial-fastest flattening: with n_radial = 100, rb = 7 and ab = 3, the bin is 307.
            return static_cast<std::uint64_t>(rb + n_radial * ab);
        },
        kIndexGrain);
    CsrLut lut = lut_detail::assemble_counting(bins, n_bins);
    lut.n_radial = n_radial;
    lut.n_azimuthal = n_azimuthal;
    lut.radial_min_2d = r_lo;
    lut.radial_width_2d = width_r;
    lut.azimuthal_min = lower_a;
    lut.azimuthal_width = width_a;
    return lut;
}

}  // namespace quelvane
