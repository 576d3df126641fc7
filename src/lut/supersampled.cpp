#include "lut/supersampled.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "common/error.h"
#include "geometry/approx_atan2.h"
#include "lut/assemble.h"
#include "lut/pixel_major.h"
#include "math/binning.h"
#include "parallel/parallel.h"

namespace quelvane {
namespace {

using lut_detail::Entry;
using lut_detail::EntryList;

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
std::pair<double, double> combined_extent(std::pair<double, double> centres, std::span<const double> border) {
    const auto [m1, M1] = centres;
    const auto [m2, M2] = min_max(border);
    return {lut_detail::min_ignoring_nan(m1, m2), lut_detail::max_ignoring_nan(M1, M2) + kSupersampledWidening};
}

void require_sane_n_ss(std::uint64_t n_ss) {
    if (n_ss > std::numeric_limits<std::uint32_t>::max()) fault("n_ss too large: " + std::to_string(n_ss));
}

// Order-preserving integer key of a double (negative values below positive
// ones, -0 with +0), and back.
std::int64_t order_key(double x) noexcept {
    const auto bits = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(x) & ~(std::uint64_t{1} << 63));
    return std::signbit(x) ? -bits : bits;
}
double from_order_key(std::int64_t k) noexcept {
    const double mag = std::bit_cast<double>(static_cast<std::uint64_t>(k < 0 ? -k : k));
    return k < 0 ? -mag : mag;
}

// Which bin an angle falls in, from an approximate angle, for a bin function
// that is monotone (non-decreasing) over the angles' domain [lo, hi]: edges[j]
// is the smallest domain value whose bin is first + j or more (edges[0] =
// -inf, edges.back() = +inf), so a value within [edges[j], edges[j + 1]) is
// in bin first + j exactly. An approximation x of the exact angle (|error| <=
// kApproxAtan2Error) decides the bin when x - bound and x + bound lie between
// the same two edges; otherwise (and for NaN) the caller bins the exact value.
// A coarse table of cells over the domain gives the starting edge.
class MonotoneBins {
public:
    MonotoneBins() = default;  // inactive

    // bin(x) is the exact bin function. Inactive when the domain holds more
    // than max_bins bins.
    template <class Bin>
    MonotoneBins(double lo, double hi, std::size_t max_bins, Bin&& bin) : lo_(lo), hi_(hi) {
        const std::int64_t first = bin(lo), last = bin(hi);
        if (last < first || static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) >= max_bins) return;
        first_ = first;
        const auto count = static_cast<std::size_t>(last - first) + 1;
        edges_.assign(count + 1, 0.0);
        edges_.front() = -std::numeric_limits<double>::infinity();
        edges_.back() = std::numeric_limits<double>::infinity();
        const std::int64_t klo = order_key(lo), khi = order_key(hi);
        std::int64_t from = klo;
        for (std::size_t j = 1; j < count; ++j) {
            // Smallest key in [from, khi] whose bin is first + j or more.
            std::int64_t a = from, b = khi;
            while (a < b) {
                // Halved as unsigned: b - a may exceed the signed range.
                const std::uint64_t half = (static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a)) / 2;
                const std::int64_t mid = a + static_cast<std::int64_t>(half);
                if (bin(from_order_key(mid)) >= first + static_cast<std::int64_t>(j)) b = mid;
                else a = mid + 1;
            }
            edges_[j] = from_order_key(a);
            from = a;
        }
        const std::size_t cells = 4 * count;
        cell_scale_ = static_cast<double>(cells) / (hi - lo);
        cell_edge_.resize(cells);
        std::size_t j = 0;
        for (std::size_t c = 0; c < cells; ++c) {
            const double x = lo + static_cast<double>(c) / cell_scale_;
            while (j + 1 < count && edges_[j + 1] <= x) ++j;
            cell_edge_[c] = static_cast<std::uint32_t>(j);
        }
    }

    bool active() const noexcept { return !edges_.empty(); }

    // The lower edge of a bin decide() returned (+inf past the last).
    double edge(std::int64_t bin) const noexcept { return edges_[static_cast<std::size_t>(bin - first_)]; }

    // The bin of every value within `bound` of x when decide() put both ends
    // of a range round x into bins lo and hi: a scan from lo, or false.
    bool decide_within(double x, double bound, std::int64_t lo, std::int64_t hi, std::int64_t& out) const noexcept {
        const double xl = x - bound, xh = x + bound;
        std::int64_t j = lo;
        while (j < hi && xl >= edge(j + 1)) ++j;
        if (!(xl >= edge(j) && xh < edge(j + 1))) return false;
        out = j;
        return true;
    }

    // The bin of every value within `bound` of x, or false.
    bool decide(double x, double bound, std::int64_t& out) const noexcept {
        const double xl = x - bound, xh = x + bound;
        if (!(xl >= lo_ && xh <= hi_)) return false;  // NaN too
        auto c = static_cast<std::size_t>((x - lo_) * cell_scale_);
        if (c >= cell_edge_.size()) c = cell_edge_.size() - 1;
        std::size_t j = cell_edge_[c];
        while (xl < edges_[j]) --j;
        while (xh >= edges_[j + 1]) ++j;
        if (!(xl >= edges_[j])) return false;
        out = first_ + static_cast<std::int64_t>(j);
        return true;
    }

private:
    double lo_ = 0.0, hi_ = 0.0;
    std::int64_t first_ = 0;
    double cell_scale_ = 0.0;
    std::vector<double> edges_;
    std::vector<std::uint32_t> cell_edge_;
};

// Most edges a bin pre-selection builds (each costs a bisection over the
// domain's doubles, some 64 evaluations of the bin function): one per 1024
// sub-pixels, at least 4096.
std::size_t max_preselected_bins(std::size_t rows, std::size_t cols, std::uint64_t n_ss) {
    const double samples = static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(n_ss) *
                           static_cast<double>(n_ss);
    return std::max<std::size_t>(4096, static_cast<std::size_t>(std::min(samples / 1024.0, 1e6)));
}

// Two-theta lies in [0, pi] (the double nearest pi, which is below it).
constexpr double kTwoThetaLow = 0.0;
constexpr double kTwoThetaHigh = 3.141592653589793;
constexpr double kChiLow = -3.141592653589793;
constexpr double kChiHigh = 3.141592653589793;

// Units whose conversion from two-theta is monotone over [0, pi] (up to the
// rounding of the functions it calls, far below the pre-selection bound):
// every unit but r_mm, whose tangent turns at pi / 2.
bool monotone_unit(RadialUnit unit) { return unit != RadialUnit::RadiusMm; }

// Sorts a pixel's sub-pixel bins: by insertion when they are few (the usual
// case, mostly in order already), else by std::sort.
void sort_small(std::uint32_t* v, std::size_t m) {
    if (m > 64) {
        std::sort(v, v + m);
        return;
    }
    for (std::size_t i = 1; i < m; ++i) {
        const std::uint32_t x = v[i];
        std::size_t k = i;
        while (k > 0 && v[k - 1] > x) {
            v[k] = v[k - 1];
            --k;
        }
        v[k] = x;
    }
}

// One row of sub-pixel centres: lab-frame terms of the row (a1, a2, a3) and
// of every sub-column (b1, b2, b3), combined as the lab-frame formulas do.
struct SubRow {
    const LabFrame& frame;
    double a1, a2, a3;
    const double *b1, *b2, *b3;
    double t1(std::size_t k) const noexcept { return (a1 + b1[k]) - frame.m1; }
    double t2(std::size_t k) const noexcept { return (a2 + b2[k]) - frame.m2; }
    double t3(std::size_t k) const noexcept { return (a3 - b3[k]) + frame.m3; }
};

// Walks every pixel's n_ss x n_ss sub-pixel centres row by row and emits one
// entry (bin, pixel, number of its sub-pixels in that bin) per bin the pixel
// reaches, pixels in increasing order. The binner has
//   approx(row, radial, chi, n, work): estimates of the n sub-pixels' angles
//     (two-theta into radial; chi into chi, which is null for 1-D tables;
//     work holds 2 n values; NaN where there is none),
//   span(r_lo, r_hi, c_lo, c_hi, span): true when the estimates' extent
//     settles the bins at both ends on each axis (span.r_lo.. span.r_hi,
//     span.a_lo.. span.a_hi), so every sub-pixel lies in the bins between,
//   single(span), bin(span): one bin only, and which,
//   within(row, k, radial, chi, span): the bin of sub-pixel k of the row
//     inside a settled span,
//   one(row, k, radial, chi): the bin of sub-pixel k of the row, from its
//     estimates where they settle it, else from the library angles.
// A pixel settled in one bin gets its entry without a per-sub-pixel look-up;
// one settled in a few radial bins of one azimuthal bin counts its
// sub-pixels per bin.
struct Span {
    std::int64_t r_lo = 0, r_hi = 0, a_lo = 0, a_hi = 0;
};
constexpr std::size_t kMaxRowEstimates = std::size_t{1} << 20;
constexpr double kNoEstimate = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kCountedSpan = 16;

template <class Binner>
std::vector<EntryList> count_sub_pixels(const Poni& poni, std::size_t rows, std::size_t cols,
                                                 std::uint64_t n_ss, bool two_d, const Binner& binner) {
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
    return parallel::reduce_chunks<EntryList>(rows, row_grain, [&](std::size_t r0, std::size_t r1) {
        EntryList out;
        if (n_ss == 0) return out;  // no sub-pixels, no entries
        // Estimates for a pixel row of at most kMaxRowEstimates sub-pixels
        // (a few MB); beyond, every sub-pixel takes the library path.
        const bool estimates = per_row <= kMaxRowEstimates;
        out.reserve((r1 - r0) * cols * 4);  // untouched room costs nothing (see EntryList)
        // Estimates of the n_ss sub-rows of one pixel row, sub-row after sub-row.
        std::vector<double> radial(estimates ? per_row : 0), chi(estimates && two_d ? per_row : 0);
        std::vector<double> work(estimates ? 2 * sub_cols : 0);
        std::vector<SubRow> sub_rows;
        sub_rows.reserve(n_ss);
        std::vector<std::uint32_t> bins(n_ss * n_ss);
        const double all = static_cast<double>(n_ss * n_ss);
        for (std::size_t r = r0; r < r1; ++r) {
            sub_rows.clear();
            for (std::uint64_t j = 0; j < n_ss; ++j) {
                const double p1 = static_cast<double>(r) + (static_cast<double>(j) + 0.5) / n;
                const double a = p1 * poni.pixel1 - poni.poni1;
                sub_rows.push_back({frame, frame.a1(a), frame.a2(a), frame.a3(a), b1.data(), b2.data(), b3.data()});
                if (estimates)
                    binner.approx(sub_rows.back(), radial.data() + j * sub_cols,
                                  two_d ? chi.data() + j * sub_cols : nullptr, sub_cols, work.data());
            }
            for (std::size_t c = 0; c < cols; ++c) {
                const auto pixel = static_cast<std::uint32_t>(r * cols + c);
                // The extent of the pixel's estimates (NaN fails the test below).
                Span span;
                bool settled = false;
                if (estimates) {
                    // Least and greatest estimates, selected without branches;
                    // any NaN makes the extent NaN.
                    double r_lo = radial[c * n_ss], r_hi = r_lo, c_lo = two_d ? chi[c * n_ss] : 0.0, c_hi = c_lo;
                    bool nan = false;
                    for (std::uint64_t j = 0; j < n_ss; ++j)
                        for (std::size_t k = c * n_ss; k < (c + 1) * n_ss; ++k) {
                            const double v = radial[j * sub_cols + k];
                            r_lo = v < r_lo ? v : r_lo;
                            r_hi = v > r_hi ? v : r_hi;
                            nan |= v != v;
                            if (two_d) {
                                const double w = chi[j * sub_cols + k];
                                c_lo = w < c_lo ? w : c_lo;
                                c_hi = w > c_hi ? w : c_hi;
                                nan |= w != w;
                            }
                        }
                    if (nan) r_lo = r_hi = kNoEstimate;
                    settled = binner.span(r_lo, r_hi, c_lo, c_hi, span);
                }
                if (settled && binner.single(span)) {
                    out.push_back({binner.bin(span), pixel, all});
                    continue;
                }
                std::size_t m = 0;
                for (std::uint64_t j = 0; j < n_ss; ++j)
                    for (std::size_t k = c * n_ss; k < (c + 1) * n_ss; ++k) {
                        const double rv = estimates ? radial[j * sub_cols + k] : kNoEstimate;
                        const double cv = estimates && two_d ? chi[j * sub_cols + k] : kNoEstimate;
                        bins[m++] = settled ? binner.within(sub_rows[j], k, rv, cv, span)
                                            : binner.one(sub_rows[j], k, rv, cv);
                    }
                if (settled && span.a_lo == span.a_hi && span.r_hi - span.r_lo < kCountedSpan) {
                    // One azimuthal bin: counted per radial bin of the span
                    // instead of sorted (the bins lie in the span; checked
                    // all the same).
                    std::uint32_t counts[kCountedSpan] = {};
                    const std::uint32_t first = binner.bin(span);
                    const auto width = static_cast<std::uint32_t>(span.r_hi - span.r_lo);
                    bool inside = true;
                    if (width <= 1) {
                        // One or two bins (most pixels): the upper bin's count
                        // is the sum of the offsets, each 0 or 1, kept in a
                        // register rather than stored and reloaded per sub-pixel.
                        std::uint32_t upper = 0;
                        for (std::size_t i = 0; i < m && inside; ++i) {
                            const std::uint32_t offset = bins[i] - first;
                            inside = offset <= width;
                            upper += offset;
                        }
                        counts[0] = static_cast<std::uint32_t>(m) - upper;
                        counts[1] = upper;
                    } else {
                        for (std::size_t i = 0; i < m && inside; ++i) {
                            inside = bins[i] - first <= width;
                            if (inside) ++counts[bins[i] - first];
                        }
                    }
                    if (inside) {
                        for (std::uint32_t i = 0; i <= width; ++i)
                            if (counts[i] != 0) out.push_back({first + i, pixel, static_cast<double>(counts[i])});
                        continue;
                    }
                }
                sort_small(bins.data(), m);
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

// Approximate two-theta of a row's sub-pixels into out (NaN where the
// approximation does not apply); work holds 2 * n values. The loops are
// built for 256-bit vector registers too (estimates only; the same values).
QUELVANE_WIDE_VECTORS
void approx_two_theta_row(const SubRow& row, double* out, std::size_t n, double* work) {
    // The row's terms held locally, so the loop stores cannot alias them.
    const double a1 = row.a1, a2 = row.a2, a3 = row.a3;
    const double m1 = row.frame.m1, m2 = row.frame.m2, m3 = row.frame.m3;
    const double *b1 = row.b1, *b2 = row.b2, *b3 = row.b3;
    double* __restrict r = work;
    double* __restrict t3 = work + n;
    for (std::size_t k = 0; k < n; ++k) {
        const double t1 = (a1 + b1[k]) - m1, t2 = (a2 + b2[k]) - m2;
        r[k] = std::sqrt(t1 * t1 + t2 * t2);
        t3[k] = (a3 - b3[k]) + m3;
    }
    approx_atan2(r, t3, out, n);
}

// Approximate chi of a row's sub-pixels; work holds 2 * n values.
QUELVANE_WIDE_VECTORS
void approx_chi_row(const SubRow& row, double* out, std::size_t n, double* work) {
    const double a1 = row.a1, a2 = row.a2, m1 = row.frame.m1, m2 = row.frame.m2;
    const double *b1 = row.b1, *b2 = row.b2;
    double* __restrict t1 = work;
    double* __restrict t2 = work + n;
    for (std::size_t k = 0; k < n; ++k) {
        t1[k] = (a1 + b1[k]) - m1;
        t2[k] = (a2 + b2[k]) - m2;
    }
    approx_atan2(t1, t2, out, n);
}

}  // namespace

AxisRange supersampled_auto_range(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                  std::span<const double> radial, std::size_t n_bins, std::uint64_t n_ss) {
    lut_detail::require_positive_count(n_bins, "n_bins");
    require_sane_n_ss(n_ss);
    const Points border = border_points(rows, cols, n_ss);
    const std::vector<double> values =
        to_radial_unit(two_theta_at_points(poni, border.p1, border.p2), unit, poni.wavelength);
    const auto [lower, upper] = combined_extent(min_max(radial), values);
    return {lower, upper, (upper - lower) / static_cast<double>(n_bins)};
}

namespace {

// The CSR table of a builder's entries, with its axis.
CsrLut assemble(std::span<const EntryList> tasks, std::size_t n_bins, CsrLut&& axis) {
    CsrLut lut = lut_detail::assemble_weighted(tasks, n_bins);
    lut.set_axis(axis);
    return lut;
}

// Both 1-D builds; finish(tasks, n_bins, axis) makes the table.
template <class Finish>
auto supersampled_1d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                     std::span<const double> radial, std::size_t n_bins, std::uint64_t n_ss,
                     std::optional<std::pair<double, double>> range, Finish&& finish) {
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
    const auto radial_bin = [&](double tth) {
        return static_cast<std::int64_t>(radial_bin_index(convert(tth), lower, width, n_bins));
    };
    const MonotoneBins preselect =
        monotone_unit(unit)
            ? MonotoneBins(kTwoThetaLow, kTwoThetaHigh, max_preselected_bins(rows, cols, n_ss), radial_bin)
            : MonotoneBins();
    struct {
        const MonotoneBins& preselect;
        const decltype(radial_bin)& exact;
        void approx(const SubRow& row, double* r, double*, std::size_t n, double* work) const {
            if (preselect.active()) approx_two_theta_row(row, r, n, work);
        }
        bool span(double r_lo, double r_hi, double, double, Span& out) const {
            return preselect.active() && preselect.decide(r_lo, kApproxAtan2Error, out.r_lo) &&
                   preselect.decide(r_hi, kApproxAtan2Error, out.r_hi);
        }
        bool single(const Span& sp) const { return sp.r_lo == sp.r_hi; }
        std::uint32_t bin(const Span& sp) const { return static_cast<std::uint32_t>(sp.r_lo); }
        std::uint32_t within(const SubRow& row, std::size_t k, double r, double, const Span& sp) const {
            std::int64_t b = 0;
            if (preselect.decide_within(r, kApproxAtan2Error, sp.r_lo, sp.r_hi, b)) return static_cast<std::uint32_t>(b);
            return one(row, k, r, 0.0);
        }
        std::uint32_t one(const SubRow& row, std::size_t k, double r, double) const {
            std::int64_t bin = 0;
            if (!(preselect.active() && preselect.decide(r, kApproxAtan2Error, bin))) {
                const double t1 = row.t1(k), t2 = row.t2(k), t3 = row.t3(k);
                bin = exact(std::atan2(std::sqrt(t1 * t1 + t2 * t2), t3));
            }
            return static_cast<std::uint32_t>(bin);
        }
    } binner{preselect, radial_bin};
    const auto tasks = count_sub_pixels(poni, rows, cols, n_ss, false, binner);
    CsrLut axis;
    axis.min = lower;
    axis.width = width;
    return finish(tasks, n_bins, std::move(axis));
}

// Both 2-D builds.
template <class Finish>
auto supersampled_2d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                     std::span<const double> radial, std::span<const double> chi, std::size_t n_radial,
                     std::size_t n_azimuthal, std::uint64_t n_ss,
                     std::optional<std::pair<double, double>> azimuthal_pair, Finish&& finish) {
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
        // Without the chi array the centres' extremes are found without it.
        const auto centres = chi.empty() ? centre_chi_extent(poni, rows, cols) : min_max(chi);
        const auto [lo, hi] = combined_extent(centres, border_angles.chi);
        lower_a = lo;
        width_a = (hi - lo) / static_cast<double>(n_azimuthal);
    }
    const bool wrap_floor = azimuthal_pair.has_value();
    constexpr std::int64_t kSaturated = std::numeric_limits<std::int64_t>::max();
    // The azimuthal bin before the wrap, monotone in chi (saturated at the
    // largest signed value, so a pre-selected value never stands for more).
    const auto unwrapped_azimuthal = [&](double phi) -> std::int64_t {
        if (wrap_floor) return saturating_i64(std::floor((phi - lower_a) / width_a));
        const std::uint64_t q = saturating_u64((phi - lower_a) / width_a);
        return q >= static_cast<std::uint64_t>(kSaturated) ? kSaturated : static_cast<std::int64_t>(q);
    };
    const auto azimuthal_bin = [&](double phi) -> std::size_t {
        return wrap_floor ? azimuthal_bin_index(phi, lower_a, width_a, n_azimuthal)
                          : saturating_u64((phi - lower_a) / width_a) % n_azimuthal;
    };
    const auto wrap = [&](std::int64_t i) -> std::size_t {
        if (static_cast<std::uint64_t>(i) < n_azimuthal) return static_cast<std::size_t>(i);  // no division
        return wrap_floor ? static_cast<std::size_t>(euclid_mod(i, n_azimuthal))
                          : static_cast<std::size_t>(static_cast<std::uint64_t>(i) % n_azimuthal);
    };
    const auto radial_bin = [&](double tth) {
        return static_cast<std::int64_t>(radial_bin_index(convert(tth), axis_r.lower, axis_r.width, n_radial));
    };
    const std::size_t max_bins = max_preselected_bins(rows, cols, n_ss);
    const MonotoneBins radial_preselect =
        monotone_unit(unit) ? MonotoneBins(kTwoThetaLow, kTwoThetaHigh, max_bins, radial_bin) : MonotoneBins();
    const MonotoneBins azimuthal_preselect(kChiLow, kChiHigh, max_bins, unwrapped_azimuthal);
    const auto radial_of = [&](const SubRow& row, std::size_t k, double estimate) {
        std::int64_t rb = 0;
        if (!(radial_preselect.active() && radial_preselect.decide(estimate, kApproxAtan2Error, rb))) {
            const double t1 = row.t1(k), t2 = row.t2(k), t3 = row.t3(k);
            rb = radial_bin(std::atan2(std::sqrt(t1 * t1 + t2 * t2), t3));
        }
        return static_cast<std::size_t>(rb);
    };
    const auto azimuthal_of = [&](const SubRow& row, std::size_t k, double estimate) {
        std::int64_t ai = 0;
        if (azimuthal_preselect.active() && azimuthal_preselect.decide(estimate, kApproxAtan2Error, ai) &&
            ai != kSaturated)
            return wrap(ai);
        return azimuthal_bin(std::atan2(row.t1(k), row.t2(k)));
    };
    struct {
        const MonotoneBins &radial_pre, &azimuthal_pre;
        const decltype(radial_of)& radial;
        const decltype(azimuthal_of)& azimuthal;
        const decltype(wrap)& wrapped;
        std::size_t n_radial;
        std::int64_t saturated;
        void approx(const SubRow& row, double* r, double* c, std::size_t n, double* work) const {
            if (radial_pre.active()) approx_two_theta_row(row, r, n, work);
            if (azimuthal_pre.active()) approx_chi_row(row, c, n, work);
        }
        bool span(double r_lo, double r_hi, double c_lo, double c_hi, Span& out) const {
            return radial_pre.active() && azimuthal_pre.active() &&
                   radial_pre.decide(r_lo, kApproxAtan2Error, out.r_lo) &&
                   radial_pre.decide(r_hi, kApproxAtan2Error, out.r_hi) &&
                   azimuthal_pre.decide(c_lo, kApproxAtan2Error, out.a_lo) &&
                   azimuthal_pre.decide(c_hi, kApproxAtan2Error, out.a_hi) && out.a_hi != saturated;
        }
        bool single(const Span& sp) const { return sp.r_lo == sp.r_hi && sp.a_lo == sp.a_hi; }
        std::uint32_t bin(const Span& sp) const {
            return static_cast<std::uint32_t>(static_cast<std::size_t>(sp.r_lo) + n_radial * wrapped(sp.a_lo));
        }
        std::uint32_t within(const SubRow& row, std::size_t k, double r, double c, const Span& sp) const {
            std::int64_t rb = 0, ai = 0;
            const std::size_t rbin = radial_pre.decide_within(r, kApproxAtan2Error, sp.r_lo, sp.r_hi, rb)
                                         ? static_cast<std::size_t>(rb)
                                         : radial(row, k, r);
            const std::size_t abin = azimuthal_pre.decide_within(c, kApproxAtan2Error, sp.a_lo, sp.a_hi, ai)
                                         ? wrapped(ai)
                                         : azimuthal(row, k, c);
            return static_cast<std::uint32_t>(rbin + n_radial * abin);
        }
        std::uint32_t one(const SubRow& row, std::size_t k, double r, double c) const {
            return static_cast<std::uint32_t>(radial(row, k, r) + n_radial * azimuthal(row, k, c));
        }
    } binner{radial_preselect, azimuthal_preselect, radial_of, azimuthal_of, wrap, n_radial, kSaturated};
    const auto tasks = count_sub_pixels(poni, rows, cols, n_ss, true, binner);
    CsrLut axis;
    axis.n_radial = n_radial;
    axis.n_azimuthal = n_azimuthal;
    axis.radial_min_2d = axis_r.lower;
    axis.radial_width_2d = axis_r.width;
    axis.azimuthal_min = lower_a;
    axis.azimuthal_width = width_a;
    return finish(tasks, n_bins, std::move(axis));
}

// The pixel-major table of a builder's entries over rows * cols pixels.
auto to_pixel_major(std::size_t rows, std::size_t cols) {
    return [=](std::span<const EntryList> tasks, std::size_t n_bins, CsrLut&& axis) {
        PixelMajorTable table = pixel_major_weighted(tasks, n_bins, rows * cols);
        return PixelMajorBuild{std::move(axis), std::move(table)};
    };
}

}  // namespace

CsrLut build_supersampled_lut_1d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                 std::span<const double> radial, std::size_t n_bins, std::uint64_t n_ss,
                                 std::optional<std::pair<double, double>> range) {
    return supersampled_1d(poni, rows, cols, unit, radial, n_bins, n_ss, range, assemble);
}

PixelMajorBuild build_supersampled_table_1d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                            std::span<const double> radial, std::size_t n_bins, std::uint64_t n_ss,
                                            std::optional<std::pair<double, double>> range) {
    return supersampled_1d(poni, rows, cols, unit, radial, n_bins, n_ss, range, to_pixel_major(rows, cols));
}

CsrLut build_supersampled_lut_2d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                 std::span<const double> radial, std::span<const double> chi,
                                 std::size_t n_radial, std::size_t n_azimuthal, std::uint64_t n_ss,
                                 std::optional<std::pair<double, double>> azimuthal_pair) {
    return supersampled_2d(poni, rows, cols, unit, radial, chi, n_radial, n_azimuthal, n_ss, azimuthal_pair, assemble);
}

PixelMajorBuild build_supersampled_table_2d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                            std::span<const double> radial, std::span<const double> chi,
                                            std::size_t n_radial, std::size_t n_azimuthal, std::uint64_t n_ss,
                                            std::optional<std::pair<double, double>> azimuthal_pair) {
    return supersampled_2d(poni, rows, cols, unit, radial, chi, n_radial, n_azimuthal, n_ss, azimuthal_pair,
                           to_pixel_major(rows, cols));
}

}  // namespace quelvane
