#include "lut/supersampled.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/error.h"
#include "lut/assemble.h"
#include "math/binning.h"
#include "parallel/parallel.h"

namespace quelvane {
namespace {

using lut_detail::Entry;

// Absolute widening of the automatic upper edge (three double epsilons).
constexpr double kSupersampledWidening = 6.661338147750939e-16;
// Sub-pixels per builder task (whole image rows are kept together).
constexpr std::size_t kSubPixelGrain = 65536;

struct Points {
    std::vector<double> p1, p2;
};

// Centres of the outermost sub-pixels all around the image: left column,
// right column, then first and last row without their first sub-column.
Points border_points(std::size_t rows, std::size_t cols, std::uint64_t n_ss) {
    Points pts;
    const double e = 0.5 / static_cast<double>(n_ss);
    const double f = 1.0 / static_cast<double>(n_ss);
    const std::size_t n_rows = rows * n_ss, n_cols = cols * n_ss;
    for (std::size_t i = 0; i < n_rows; ++i) {
        pts.p1.push_back(static_cast<double>(i) * f + e);
        pts.p2.push_back(e);
    }
    for (std::size_t i = 0; i < n_rows; ++i) {
        pts.p1.push_back(static_cast<double>(i) * f + e);
        pts.p2.push_back(static_cast<double>(cols) - e);
    }
    for (std::size_t i = 1; i < n_cols; ++i) {
        pts.p1.push_back(e);
        pts.p2.push_back(static_cast<double>(i) * f + e);
    }
    for (std::size_t i = 1; i < n_cols; ++i) {
        pts.p1.push_back(static_cast<double>(rows) - e);
        pts.p2.push_back(static_cast<double>(i) * f + e);
    }
    return pts;
}

// (lower, upper) over the pixel-centre values and the border values, a NaN
// side ignored; upper widened.
std::pair<double, double> combined_extent(std::span<const double> centres, std::span<const double> border) {
    const auto [m1, M1] = min_max(centres);
    const auto [m2, M2] = min_max(border);
    return {lut_detail::min_ignoring_nan(m1, m2), lut_detail::max_ignoring_nan(M1, M2) + kSupersampledWidening};
}

void require_sane_n_ss(std::uint64_t n_ss) {
    if (n_ss > std::numeric_limits<std::uint32_t>::max()) fault("n_ss too large: " + std::to_string(n_ss));
}

// Walks every pixel's n_ss x n_ss sub-pixel centres row by row and emits one
// entry (bin, pixel, number of its sub-pixels in that bin) per bin the pixel
// reaches, pixels in increasing order. bin_of(t1, t2, t3) bins one sub-pixel.
template <class BinOf>
std::vector<std::vector<Entry>> count_sub_pixels(const Poni& poni, std::size_t rows, std::size_t cols,
                                                 std::uint64_t n_ss, BinOf&& bin_of) {
    const LabFrame frame(poni);
    const double n = static_cast<double>(n_ss);
    const std::size_t sub_cols = cols * n_ss;
    // Column terms of every sub-column, shared by all rows: p2 = (k + 0.5) / n_ss.
    std::vector<double> b1(sub_cols), b2(sub_cols), b3(sub_cols);
    for (std::size_t k = 0; k < sub_cols; ++k) {
        const double b = ((static_cast<double>(k) + 0.5) / n) * poni.pixel2 - poni.poni2;
        b1[k] = frame.b1(b);
        b2[k] = frame.b2(b);
        b3[k] = frame.b3(b);
    }
    const std::size_t per_row = sub_cols * n_ss;
    const std::size_t row_grain = per_row == 0 ? rows : (kSubPixelGrain + per_row - 1) / per_row;
    return parallel::reduce_chunks<std::vector<Entry>>(rows, row_grain, [&](std::size_t r0, std::size_t r1) {
        std::vector<Entry> out;
        out.reserve((r1 - r0) * cols * 2);
        std::vector<double> a1(n_ss), a2(n_ss), a3(n_ss);
        std::vector<std::uint32_t> bins(n_ss * n_ss);
        for (std::size_t r = r0; r < r1; ++r) {
            for (std::uint64_t j = 0; j < n_ss; ++j) {
                const double p1 = static_cast<double>(r) + (static_cast<double>(j) + 0.5) / n;
                const double a = p1 * poni.pixel1 - poni.poni1;
                a1[j] = frame.a1(a);
                a2[j] = frame.a2(a);
                a3[j] = frame.a3(a);
            }
            for (std::size_t c = 0; c < cols; ++c) {
                std::size_t m = 0;
                for (std::uint64_t j = 0; j < n_ss; ++j)
                    for (std::size_t k = c * n_ss; k < (c + 1) * n_ss; ++k) {
                        const double t1 = (a1[j] + b1[k]) - frame.m1;
                        const double t2 = (a2[j] + b2[k]) - frame.m2;
                        const double t3 = (a3[j] - b3[k]) + frame.m3;
                        bins[m++] = static_cast<std::uint32_t>(bin_of(t1, t2, t3));
                    }
                std::sort(bins.begin(), bins.begin() + static_cast<std::ptrdiff_t>(m));
                const auto pixel = static_cast<std::uint32_t>(r * cols + c);
                for (std::size_t s = 0; s < m;) {
                    std::size_t e = s + 1;
                    while (e < m && bins[e] == bins[s]) ++e;
                    out.push_back({bins[s], pixel, static_cast<double>(e - s)});
                    s = e;
                }
            }
        }
        return out;
    });
}

double two_theta_of(double t1, double t2, double t3) { return std::atan2(std::sqrt(t1 * t1 + t2 * t2), t3); }

}  // namespace

AxisRange supersampled_auto_range(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                  std::span<const double> radial, std::size_t n_bins, std::uint64_t n_ss) {
    lut_detail::require_positive_count(n_bins, "n_bins");
    require_sane_n_ss(n_ss);
    const Points border = border_points(rows, cols, n_ss);
    const std::vector<double> values =
        to_radial_unit(two_theta_at_points(poni, border.p1, border.p2), unit, poni.wavelength);
    const auto [lower, upper] = combined_extent(radial, values);
    return {lower, upper, (upper - lower) / static_cast<double>(n_bins)};
}

CsrLut build_supersampled_lut_1d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                 std::span<const double> radial, std::size_t n_bins, std::uint64_t n_ss,
                                 std::optional<std::pair<double, double>> range) {
    // Nothing shared is changed until the table is stored: a build can be abandoned.
    const parallel::InterruptibleScope interruptible;
    lut_detail::require_positive_count(n_bins, "n_bins");
    lut_detail::require_entry_bins(n_bins);
    lut_detail::require_build_memory(lut_detail::checked_pixel_count(rows, cols), n_bins,
                                     lut_detail::kWeightedBuildBytesPerPixel);
    require_sane_n_ss(n_ss);
    const RadialConverter convert(unit, poni);
    double lower = 0.0, width = 0.0;
    if (range) {
        lower = range->first;
        width = (range->second + kRangeWidening - range->first) / static_cast<double>(n_bins);
    } else {
        const AxisRange axis = supersampled_auto_range(poni, rows, cols, unit, radial, n_bins, n_ss);
        lower = axis.lower;
        width = axis.width;
    }
    const auto tasks = count_sub_pixels(poni, rows, cols, n_ss, [&](double t1, double t2, double t3) {
        return radial_bin_index(convert(two_theta_of(t1, t2, t3)), lower, width, n_bins);
    });
    CsrLut lut = lut_detail::assemble_weighted(tasks, n_bins);
    lut.min = lower;
    lut.width = width;
    return lut;
}

CsrLut build_supersampled_lut_2d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                 std::span<const double> radial, std::span<const double> chi,
                                 std::size_t n_radial, std::size_t n_azimuthal, std::uint64_t n_ss,
                                 std::optional<std::pair<double, double>> azimuthal_pair) {
    // Nothing shared is changed until the table is stored: a build can be abandoned.
    const parallel::InterruptibleScope interruptible;
    if (azimuthal_pair) lut_detail::require_positive_step(azimuthal_pair->second);
    const std::size_t n_bins = lut_detail::checked_bin_product(n_radial, n_azimuthal);
    lut_detail::require_entry_bins(n_bins);
    lut_detail::require_build_memory(lut_detail::checked_pixel_count(rows, cols), n_bins,
                                     lut_detail::kWeightedBuildBytesPerPixel);
    require_sane_n_ss(n_ss);
    const RadialConverter convert(unit, poni);

    const AxisRange axis_r = supersampled_auto_range(poni, rows, cols, unit, radial, n_radial, n_ss);
    double lower_a = 0.0, width_a = 0.0;
    if (azimuthal_pair) {
        lower_a = azimuthal_pair->first + azimuthal_pair->second * -0.5;
        width_a = azimuthal_pair->second;
    } else {
        const Points border = border_points(rows, cols, n_ss);
        const Angles border_angles = two_theta_chi_at_points(poni, border.p1, border.p2);
        const auto [lo, hi] = combined_extent(chi, border_angles.chi);
        lower_a = lo;
        width_a = (hi - lo) / static_cast<double>(n_azimuthal);
    }
    const bool wrap_floor = azimuthal_pair.has_value();
    const auto tasks = count_sub_pixels(poni, rows, cols, n_ss, [&](double t1, double t2, double t3) {
        const std::size_t rb = radial_bin_index(convert(two_theta_of(t1, t2, t3)), axis_r.lower, axis_r.width,
                                                n_radial);
        const double phi = std::atan2(t1, t2);
        const std::size_t ab = wrap_floor ? azimuthal_bin_index(phi, lower_a, width_a, n_azimuthal)
                                          : saturating_u64((phi - lower_a) / width_a) % n_azimuthal;
        return rb + n_radial * ab;
    });
    CsrLut lut = lut_detail::assemble_weighted(tasks, n_bins);
    lut.n_radial = n_radial;
    lut.n_azimuthal = n_azimuthal;
    lut.radial_min_2d = axis_r.lower;
    lut.radial_width_2d = axis_r.width;
    lut.azimuthal_min = lower_a;
    lut.azimuthal_width = width_a;
    return lut;
}

}  // namespace quelvane
