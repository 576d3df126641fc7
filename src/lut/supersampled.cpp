#include "lut/supersampled.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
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
    std::int64_t first() const noexcept { return first_; }
    std::span<const double> edges() const noexcept { return edges_; }

    // The lower edge of a bin decide() returned (+inf past the last).
    double edge(std::int64_t bin) const noexcept { return edges_[static_cast<std::size_t>(bin - first_)]; }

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

// Settles sub-pixels' radial bins from the key s = (t1^2 + t2^2) / t3^2, the
// squared tangent of two-theta where t3 > 0 (two-theta below pi / 2), with no
// arc tangent: one division per sub-pixel. The key is NaN where t3 <= 0.
//
// For a bin-function edge e (MonotoneBins), at_least(e) = tan^2(e + margin)
// and below(e) = tan^2(e - margin): s >= at_least(e) proves that the library
// two-theta of the sub-pixel, atan2(sqrt(t1^2 + t2^2), t3), is >= e, and
// s < below(e) that it is < e. The margin (1e-12 rad) is some 500 times what
// separates the angle whose squared tangent is s from the library value (the
// rounding of s and of the library's square root, the library's arc tangent
// and the thresholds' own rounding: each a few units in the last place of a
// value below pi). Edges whose margin reaches 0 or pi / 2 get the threshold
// that proves nothing (or everything, for below() past pi / 2, since
// two-theta < pi / 2 wherever t3 > 0), so every key there goes to the
// fallback path.
class RadialKeys {
public:
    RadialKeys() = default;  // inactive

    explicit RadialKeys(const MonotoneBins& bins) : first_(bins.first()) {
        if (!bins.active()) return;
        const std::span<const double> edges = bins.edges();
        at_least_.resize(edges.size());
        below_.resize(edges.size());
        for (std::size_t j = 0; j < edges.size(); ++j) {
            at_least_[j] = at_least(edges[j]);
            below_[j] = below(edges[j]);
        }
    }

    bool active() const noexcept { return !at_least_.empty(); }
    std::int64_t first() const noexcept { return first_; }
    std::size_t count() const noexcept { return at_least_.size() - 1; }

    // The bin (counted from first()) of every sub-pixel whose key is s, or
    // false. j is a starting guess in [0, count()) and receives the bin.
    bool locate(double s, std::size_t& j) const noexcept {
        if (!(s >= at_least_[0])) return false;  // NaN; at_least_[0] is -inf
        while (j > 0 && s < at_least_[j]) --j;
        while (j + 1 < count() && s >= at_least_[j + 1]) ++j;
        return s < below_[j + 1];
    }
    // s at or past the lower edge of bin j, and surely below it.
    double at_least(std::size_t j) const noexcept { return at_least_[j]; }
    double below(std::size_t j) const noexcept { return below_[j]; }

private:
    static constexpr double kMargin = 1e-12;
    static constexpr double kHalfPi = 1.5707963267948966;  // just below pi / 2
    static double at_least(double e) {
        constexpr double kInf = std::numeric_limits<double>::infinity();
        if (std::isinf(e)) return e;  // -inf: every key; +inf: none
        const double x = e + kMargin;
        if (x <= 0.0) return -kInf;  // two-theta >= 0 > e
        if (x >= kHalfPi) return kInf;
        const double t = std::tan(x);
        return t * t;
    }
    static double below(double e) {
        constexpr double kInf = std::numeric_limits<double>::infinity();
        if (std::isinf(e)) return e;
        const double x = e - kMargin;
        if (x <= 0.0) return -kInf;
        if (x >= kHalfPi) return kInf;  // two-theta < pi / 2 <= e where t3 > 0
        const double t = std::tan(x);
        return t * t;
    }

    std::int64_t first_ = 0;
    std::vector<double> at_least_, below_;
};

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

// The radial bin of sub-pixel k of a row that its key does not settle: from
// its two-theta estimate where the preselection decides it, else from its
// exact two-theta.
template <class Exact>
std::int64_t unsettled_radial_bin(const MonotoneBins& preselect, const Exact& exact, const SubRow& row, std::size_t k,
                                  double estimate) {
    std::int64_t bin = 0;
    if (preselect.active() && preselect.decide(estimate, kApproxAtan2Error, bin)) return bin;
    const double t1 = row.t1(k), t2 = row.t2(k), t3 = row.t3(k);
    return exact(std::atan2(std::sqrt(t1 * t1 + t2 * t2), t3));
}

// Radial keys of a row's sub-pixels into out; true when all of them are
// finite. Built for 256-bit vector registers too (keys only; the same values).
QUELVANE_WIDE_VECTORS
bool radial_key_row(const SubRow& row, double* __restrict out, std::size_t n) {
    const double a1 = row.a1, a2 = row.a2, a3 = row.a3;
    const double m1 = row.frame.m1, m2 = row.frame.m2, m3 = row.frame.m3;
    const double *b1 = row.b1, *b2 = row.b2, *b3 = row.b3;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kMax = std::numeric_limits<double>::max();
    // The selection is between constants, added (NaN poisons, + 0 keeps the
    // value), so the division is not guarded and the loop stays on vector
    // registers.
    std::uint64_t finite = 1;
    for (std::size_t k = 0; k < n; ++k) {
        const double t1 = (a1 + b1[k]) - m1, t2 = (a2 + b2[k]) - m2, t3 = (a3 - b3[k]) + m3;
        const double key = (t1 * t1 + t2 * t2) / (t3 * t3) + (t3 > 0.0 ? 0.0 : kNaN);
        finite &= key <= kMax;
        out[k] = key;
    }
    return finite != 0;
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

// Approximate chi of a row's sub-pixels, and their t1^2 + t2^2 into rho2.
QUELVANE_WIDE_VECTORS
void approx_chi_row(const SubRow& row, double* out, double* __restrict rho2, std::size_t n, double* work) {
    const double a1 = row.a1, a2 = row.a2, m1 = row.frame.m1, m2 = row.frame.m2;
    const double *b1 = row.b1, *b2 = row.b2;
    double* __restrict t1 = work;
    double* __restrict t2 = work + n;
    for (std::size_t k = 0; k < n; ++k) {
        t1[k] = (a1 + b1[k]) - m1;
        t2[k] = (a2 + b2[k]) - m2;
        rho2[k] = t1[k] * t1[k] + t2[k] * t2[k];
    }
    approx_atan2(t1, t2, out, n);
}

// The azimuthal bin of a whole pixel from the approximate chi of its four
// corner sub-pixels. Lines of constant chi are lines through the beam's
// point in the (t2, t1) plane, and the exact (t1, t2) of the sub-pixel
// centres are one affine map of their (p1, p2) grid, so every centre lies in
// the parallelogram of the four corner centres. Where that parallelogram
// spans less than one radian of chi and keeps away from the beam's point,
// every centre's chi lies between the corners' least and greatest values.
// The computed (t1, t2) differ from that map by the rounding of the
// coordinates, at most `coordinate_error` in each; away from the beam's point
// that turns chi by at most kTurn. So every sub-pixel's library chi lies
// between the least and greatest corner estimates widened by
// kApproxAtan2Error plus twice kTurn and the library's own error: in one bin
// when both ends are, else in the bins between theirs. Both widened ends must
// lie within [-pi, pi] (MonotoneBins::decide), which keeps the parallelogram
// off the cut at chi = +-pi, where the library value jumps.
class CornerChi {
public:
    CornerChi() = default;  // never settles

    // coordinate_error bounds |computed - exact| of t1 and of t2 over the image.
    explicit CornerChi(double coordinate_error) {
        // Every point of a parallelogram spanning under one radian is at
        // least cos(1/2) > 1/2 of the nearest corner's distance from the
        // beam's point, and a corner's exact distance is at least half its
        // computed one past a few coordinate errors; a point at distance
        // rho >= sqrt(2) error / kTurn turns chi by at most kTurn.
        const double needed = std::sqrt(2.0) * coordinate_error / kTurn;
        const double corner = 4.0 * (needed + std::sqrt(2.0) * coordinate_error);
        min_rho2_ = corner * corner;
        // A bound that is not a normal number proves nothing (t1^2 + t2^2
        // may underflow below it).
        active_ = std::isfinite(min_rho2_) && min_rho2_ >= std::numeric_limits<double>::min();
    }

    // For the pixel whose corner estimates are chi[0..3] with t1^2 + t2^2
    // rho2[0..3]: the unwrapped azimuthal bins first <= last between which
    // every sub-pixel's bin lies, or false.
    bool settle(const MonotoneBins& bins, const double* chi, const double* rho2, std::int64_t& first,
                std::int64_t& last) const noexcept {
        if (!active_) return false;
        double lo = chi[0], hi = chi[0];
        bool near = false;
        for (int i = 0; i < 4; ++i) {
            lo = chi[i] < lo ? chi[i] : lo;
            hi = chi[i] > hi ? chi[i] : hi;
            near |= !(rho2[i] >= min_rho2_);  // NaN too
        }
        if (near || !(hi - lo < 1.0)) return false;  // NaN estimates fail here or in decide
        return bins.decide(lo, kMargin, first) && bins.decide(hi, kMargin, last);
    }

private:
    static constexpr double kTurn = 1e-11;
    // kApproxAtan2Error, twice kTurn, and the library's error (below 1e-15).
    static constexpr double kMargin = kApproxAtan2Error + 3e-11;
    double min_rho2_ = 0.0;
    bool active_ = false;
};

// Bounds the rounding error of the computed t1 and t2 of any sub-pixel centre
// against the exact affine map from (p1, p2): the few roundings of the row and
// column terms and of their sum, each relative to the largest magnitudes the
// terms reach over the image (16 units of roundoff, several times the count).
double coordinate_error(const Poni& poni, const LabFrame& frame, std::size_t rows, std::size_t cols) {
    const double a = static_cast<double>(rows) * std::fabs(poni.pixel1) + std::fabs(poni.poni1);
    const double b = static_cast<double>(cols) * std::fabs(poni.pixel2) + std::fabs(poni.poni2);
    const double e1 = a * std::fabs(frame.c2 * frame.c3) + b * std::fabs(frame.k1) + std::fabs(frame.m1);
    const double e2 = a * std::fabs(frame.c2 * frame.s3) + b * std::fabs(frame.k2) + std::fabs(frame.m2);
    constexpr double kRoundoff = 16.0 * std::numeric_limits<double>::epsilon() / 2.0;
    return kRoundoff * std::max(e1, e2);
}

// The least and greatest key of every pixel of a pixel row over its key
// planes (plane p holds one key per pixel, at p * cols + c), and whether any
// is NaN. Runs across pixels, on vector registers (keys only).
QUELVANE_WIDE_VECTORS
void key_extents(const double* key, std::size_t planes, std::size_t cols, double* __restrict lo,
                 double* __restrict hi, std::int64_t* __restrict nan) {
    for (std::size_t c = 0; c < cols; ++c) {
        lo[c] = hi[c] = key[c];
        nan[c] = key[c] != key[c];
    }
    for (std::size_t p = 1; p < planes; ++p) {
        const double* v = key + p * cols;
        for (std::size_t c = 0; c < cols; ++c) {
            lo[c] = v[c] < lo[c] ? v[c] : lo[c];
            hi[c] = v[c] > hi[c] ? v[c] : hi[c];
            nan[c] |= v[c] != v[c];
        }
    }
}

// For every pixel of a pixel row, the number of its keys at or past
// upper[c], and whether any lies in [lower[c], upper[c]) (across pixels, on
// vector registers).
QUELVANE_WIDE_VECTORS
void count_upper_keys(const double* key, std::size_t planes, std::size_t cols, const double* __restrict upper,
                      const double* __restrict lower, std::int64_t* __restrict n_upper,
                      std::int64_t* __restrict between) {
    for (std::size_t c = 0; c < cols; ++c) n_upper[c] = between[c] = 0;
    for (std::size_t p = 0; p < planes; ++p) {
        const double* v = key + p * cols;
        for (std::size_t c = 0; c < cols; ++c) {
            n_upper[c] += v[c] >= upper[c];
            between[c] |= (v[c] >= lower[c]) & (v[c] < upper[c]);
        }
    }
}

// Walks every pixel's n_ss x n_ss sub-pixel centres row by row and emits one
// entry (bin, pixel, number of its sub-pixels in that bin) per bin the pixel
// reaches, pixels in increasing order. The axes give
//   keys, radial_fallback(row, k, estimate): the radial bin of sub-pixel k
//     of the row from its key (RadialKeys), else from an approximate
//     two-theta (estimate; NaN for none), else from the library angles;
//   for 2-D tables also corner_bins(chi, rho2, lo, hi, edge) (CornerChi:
//     one azimuthal bin for the whole pixel, or two neighbours and the chi
//     between them), azimuthal(row, k, estimate) (the bin from an
//     approximate chi or the library's), approx_chi (whether estimates
//     help) and n_radial.
// The keys of a pixel row are held in planes, one per sub-pixel position
// within a pixel (sub-row j, sub-column s: plane j * n_ss + s), each with one
// key per pixel, so that the per-pixel extents and counts run across pixels.
// A pixel whose keys all settle one radial bin, and (2-D) whose corners
// settle its azimuthal bin, gets its entry without a per-sub-pixel look-up;
// one settled in a few radial bins of one azimuthal bin, or (2-D) of two
// neighbouring ones, counts its sub-pixels per bin; others bin each
// sub-pixel and sort.
constexpr std::size_t kMaxRowEstimates = std::size_t{1} << 20;
constexpr double kNoEstimate = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kCountedSpan = 16;

template <bool TwoD, class Axes>
std::vector<EntryList> count_sub_pixels(const Poni& poni, std::size_t rows, std::size_t cols, std::uint64_t n_ss,
                                        const Axes& axes) {
    const LabFrame frame(poni);
    const double n = static_cast<double>(n_ss);
    const std::size_t sub_cols = cols * n_ss;
    // Column terms of every sub-column, shared by all rows: p2 = (k + 0.5) / n_ss;
    // the same in plane order (sub-column s of pixel c at s * cols + c); and
    // those of each pixel's first and last sub-column, in pixel order.
    std::vector<double> b1(sub_cols), b2(sub_cols), b3(sub_cols);
    for (std::size_t k = 0; k < sub_cols; ++k) {
        const double b = ((static_cast<double>(k) + 0.5) / n) * poni.pixel2 - poni.poni2;
        b1[k] = frame.b1(b);
        b2[k] = frame.b2(b);
        b3[k] = frame.b3(b);
    }
    std::vector<double> q1(sub_cols), q2(sub_cols), q3(sub_cols);
    for (std::size_t k = 0; k < sub_cols; ++k) {
        const std::size_t at = (k % n_ss) * cols + k / n_ss;
        q1[at] = b1[k], q2[at] = b2[k], q3[at] = b3[k];
    }
    std::vector<double> e1(TwoD ? 2 * cols : 0), e2(e1.size()), e3(e1.size());
    for (std::size_t i = 0; i < e1.size(); ++i) {
        const std::size_t k = (i / 2) * n_ss + (i % 2) * (n_ss - 1);
        e1[i] = b1[k], e2[i] = b2[k], e3[i] = b3[k];
    }
    const RadialKeys& keys = axes.keys;
    const std::size_t per_row = sub_cols * n_ss;
    const std::size_t row_grain = per_row == 0 ? rows : (kSubPixelGrain + per_row - 1) / per_row;
    return parallel::reduce_chunks<EntryList>(rows, row_grain, [&](std::size_t r0, std::size_t r1) {
        EntryList out;
        if (n_ss == 0) return out;  // no sub-pixels, no entries
        // Keys for a pixel row of at most kMaxRowEstimates sub-pixels (a few
        // MB); beyond, every sub-pixel takes the library path.
        const bool estimates = per_row <= kMaxRowEstimates;
        const bool use_keys = estimates && keys.active();
        bool corners = false;
        if constexpr (TwoD) corners = estimates && axes.approx_chi();
        out.reserve((r1 - r0) * cols * 4);  // untouched room costs nothing (see EntryList)
        const std::size_t m_all = n_ss * n_ss;
        // The buffers below are written before they are read: not zeroed.
        const auto buffer = [](std::size_t size) { return std::make_unique_for_overwrite<double[]>(size); };
        // Key planes of one pixel row; approximate two-theta, in the same
        // order, of the sub-rows whose keys are not all finite (made when
        // first needed).
        const auto key = buffer(use_keys ? per_row : 0);
        std::unique_ptr<double[]> radial;
        std::vector<char> has_radial(n_ss);
        // Per pixel of the row: key extents, the bins they settle, the
        // two-bin counts and the azimuthal bin its corners settle.
        const std::size_t per_pixel = use_keys ? cols : 0;
        const auto ext_lo = buffer(per_pixel), ext_hi = buffer(per_pixel), upper = buffer(per_pixel),
                   lower = buffer(per_pixel);
        const auto ext_nan = std::make_unique_for_overwrite<std::int64_t[]>(per_pixel);
        const auto n_upper = std::make_unique_for_overwrite<std::int64_t[]>(per_pixel);
        const auto between = std::make_unique_for_overwrite<std::int64_t[]>(per_pixel);
        const auto bin_lo = std::make_unique_for_overwrite<std::size_t[]>(per_pixel);
        const auto bin_hi = std::make_unique_for_overwrite<std::size_t[]>(per_pixel);
        std::vector<std::size_t> abins(TwoD ? cols : 0), abins_hi(TwoD ? cols : 0);
        std::vector<double> a_edge(TwoD ? cols : 0);
        std::vector<char> settled(cols), a_state(TwoD ? cols : 0);
        const auto work = buffer(estimates ? 2 * std::max({sub_cols, 2 * cols, m_all}) : 0);
        // Corner chi estimates and t1^2 + t2^2 of the first and last sub-rows.
        const auto corner_chi = buffer(corners ? 4 * cols : 0), corner_rho2 = buffer(corners ? 4 * cols : 0);
        // Chi estimates of one pixel's sub-pixels.
        const auto pixel_chi = buffer(corners ? m_all : 0), pixel_t = buffer(corners ? 2 * m_all : 0);
        std::vector<SubRow> sub_rows;
        sub_rows.reserve(n_ss);
        std::vector<std::uint32_t> bins(m_all);
        const double all = static_cast<double>(m_all);
        std::size_t guess = 0;
        constexpr double kInf = std::numeric_limits<double>::infinity();
        for (std::size_t r = r0; r < r1; ++r) {
            sub_rows.clear();
            for (std::uint64_t j = 0; j < n_ss; ++j) {
                const double p1 = static_cast<double>(r) + (static_cast<double>(j) + 0.5) / n;
                const double a = p1 * poni.pixel1 - poni.poni1;
                sub_rows.push_back({frame, frame.a1(a), frame.a2(a), frame.a3(a), b1.data(), b2.data(), b3.data()});
                has_radial[j] = false;
                if (!use_keys) continue;
                const SubRow planes{frame, frame.a1(a), frame.a2(a), frame.a3(a), q1.data(), q2.data(), q3.data()};
                if (!radial_key_row(planes, key.get() + j * sub_cols, sub_cols)) {
                    if (!radial) radial = buffer(per_row);
                    approx_two_theta_row(planes, radial.get() + j * sub_cols, sub_cols, work.get());
                    has_radial[j] = true;
                }
            }
            if (corners)
                for (std::size_t i = 0; i < 2; ++i) {  // the first and the last sub-row (one when n_ss = 1)
                    const SubRow& row = sub_rows[i == 0 ? 0 : n_ss - 1];
                    const SubRow edge{frame, row.a1, row.a2, row.a3, e1.data(), e2.data(), e3.data()};
                    const std::size_t at = i * 2 * cols;
                    approx_chi_row(edge, corner_chi.get() + at, corner_rho2.get() + at, 2 * cols, work.get());
                }
            // The value of sub-pixel (j, s) of pixel c in key planes.
            const auto plane_at = [&](const double* planes, std::size_t j, std::size_t s, std::size_t c) {
                return planes[(j * n_ss + s) * cols + c];
            };
            // The radial bin of sub-pixel (j, s) of pixel c from its key, else
            // from the fallbacks.
            const auto radial_of = [&](std::size_t j, std::size_t s, std::size_t c, std::size_t& g) -> std::int64_t {
                if (use_keys && keys.locate(plane_at(key.get(), j, s, c), g))
                    return keys.first() + static_cast<std::int64_t>(g);
                return axes.radial_fallback(sub_rows[j], c * n_ss + s,
                                            has_radial[j] ? plane_at(radial.get(), j, s, c) : kNoEstimate);
            };
            // The radial bin (counted from keys.first()) of sub-pixel (j, s)
            // of pixel c whose keys lie in bins lo..hi, or false when its
            // fallback bin does not.
            const auto radial_in = [&](std::size_t j, std::size_t s, std::size_t c, std::size_t lo, std::size_t hi,
                                       std::size_t& out_bin) {
                const double v = plane_at(key.get(), j, s, c);
                std::size_t b = lo;
                while (b < hi && v >= keys.at_least(b + 1)) ++b;
                if (b == hi || v < keys.below(b + 1)) {
                    out_bin = b;
                    return true;
                }
                std::size_t g = lo;
                const std::int64_t rb = radial_of(j, s, c, g) - keys.first();
                if (rb < static_cast<std::int64_t>(lo) || rb > static_cast<std::int64_t>(hi)) return false;
                out_bin = static_cast<std::size_t>(rb);
                return true;
            };
            // Chi estimates of the sub-pixels of pixel c into pixel_chi.
            const auto estimate_pixel_chi = [&](std::size_t c) {
                std::size_t m = 0;
                for (std::uint64_t j = 0; j < n_ss; ++j)
                    for (std::size_t k = c * n_ss; k < (c + 1) * n_ss; ++k, ++m) {
                        pixel_t[m] = sub_rows[j].t1(k);
                        pixel_t[m_all + m] = sub_rows[j].t2(k);
                    }
                approx_atan2(pixel_t.get(), pixel_t.get() + m_all, pixel_chi.get(), m_all);
            };
            // Pass 1, per pixel: the azimuthal bin its corners settle, and the
            // radial bins of its least and greatest keys.
            if (use_keys) key_extents(key.get(), m_all, cols, ext_lo.get(), ext_hi.get(), ext_nan.get());
            for (std::size_t c = 0; c < cols; ++c) {
                bool a_settled = true;
                if constexpr (TwoD) {
                    a_settled = false;
                    if (corners) {
                        const double chi4[4] = {corner_chi[2 * c], corner_chi[2 * c + 1], corner_chi[2 * cols + 2 * c],
                                                corner_chi[2 * cols + 2 * c + 1]};
                        const double rho4[4] = {corner_rho2[2 * c], corner_rho2[2 * c + 1],
                                                corner_rho2[2 * cols + 2 * c], corner_rho2[2 * cols + 2 * c + 1]};
                        a_state[c] = static_cast<char>(axes.corner_bins(chi4, rho4, abins[c], abins_hi[c], a_edge[c]));
                        a_settled = a_state[c] == 1;
                    } else {
                        a_state[c] = 0;
                    }
                }
                settled[c] = false;
                if (!use_keys) continue;
                std::size_t lo = guess, hi = guess;
                settled[c] = ext_nan[c] == 0 && keys.locate(ext_lo[c], lo) && (hi = lo, keys.locate(ext_hi[c], hi));
                guess = lo;
                bin_lo[c] = lo, bin_hi[c] = hi;
                // Thresholds of the two-bin count (none elsewhere).
                const bool two = settled[c] && a_settled && hi == lo + 1;
                upper[c] = two ? keys.at_least(hi) : kInf;
                lower[c] = two ? keys.below(hi) : kInf;
            }
            // Pass 2: the two-bin counts, across pixels.
            if (use_keys)
                count_upper_keys(key.get(), m_all, cols, upper.get(), lower.get(), n_upper.get(), between.get());
            // Pass 3, per pixel: the entries.
            for (std::size_t c = 0; c < cols; ++c) {
                const auto pixel = static_cast<std::uint32_t>(r * cols + c);
                bool a_settled = true;
                std::size_t abin = 0;
                if constexpr (TwoD) a_settled = a_state[c] == 1, abin = abins[c];
                std::size_t offset = 0;
                if constexpr (TwoD) offset = axes.n_radial * abin;
                const std::size_t lo = use_keys ? bin_lo[c] : 0, hi = use_keys ? bin_hi[c] : 0;
                if (settled[c] && a_settled) {
                    const auto first = static_cast<std::uint32_t>(keys.first() + static_cast<std::int64_t>(lo) +
                                                                  static_cast<std::int64_t>(offset));
                    if (lo == hi) {
                        out.push_back({first, pixel, all});
                        continue;
                    }
                    if (hi == lo + 1 && between[c] == 0) {
                        // Two radial bins (most pixels that are not in one).
                        const auto up = static_cast<std::uint32_t>(n_upper[c]);
                        const auto down = static_cast<std::uint32_t>(m_all) - up;
                        if (down != 0) out.push_back({first, pixel, static_cast<double>(down)});
                        if (up != 0) out.push_back({first + 1, pixel, static_cast<double>(up)});
                        continue;
                    }
                    if (hi - lo < kCountedSpan) {
                        // A few radial bins of one azimuthal bin: counted per
                        // bin instead of sorted. A key between the thresholds
                        // takes the fallback, whose bin lies in the span
                        // (checked all the same).
                        std::uint32_t counts[kCountedSpan] = {};
                        bool inside = true;
                        for (std::uint64_t j = 0; j < n_ss && inside; ++j)
                            for (std::size_t s = 0; s < n_ss && inside; ++s) {
                                std::size_t b = 0;
                                inside = radial_in(j, s, c, lo, hi, b);
                                if (inside) ++counts[b - lo];
                            }
                        if (inside) {
                            for (std::uint32_t i = 0; i <= hi - lo; ++i)
                                if (counts[i] != 0) out.push_back({first + i, pixel, static_cast<double>(counts[i])});
                            continue;
                        }
                    }
                }
                // Chi estimates of the pixel where its corners did not settle it.
                if (TwoD && !a_settled && corners) estimate_pixel_chi(c);
                if constexpr (TwoD) {
                    if (settled[c] && a_state[c] == 2 && hi - lo < kCountedSpan) {
                        // A few radial bins of two neighbouring azimuthal bins:
                        // each estimate clear of the chi that parts them (by
                        // its error) tells the side, the library the others;
                        // counted per bin instead of sorted.
                        std::uint32_t counts[2][kCountedSpan] = {};
                        const double edge = a_edge[c];
                        bool inside = true;
                        std::size_t m = 0;
                        for (std::uint64_t j = 0; j < n_ss && inside; ++j)
                            for (std::size_t s = 0; s < n_ss && inside; ++s, ++m) {
                                std::size_t b = 0;
                                inside = radial_in(j, s, c, lo, hi, b);
                                const double x = pixel_chi[m];
                                std::size_t side = 0;
                                if (x - kApproxAtan2Error >= edge) {
                                    side = 1;
                                } else if (!(x + kApproxAtan2Error < edge)) {
                                    const std::size_t w = axes.azimuthal(sub_rows[j], c * n_ss + s, kNoEstimate);
                                    side = w == abins_hi[c] ? 1 : 0;
                                    inside = inside && (w == abins_hi[c] || w == abins[c]);
                                }
                                if (inside) ++counts[side][b - lo];
                            }
                        if (inside) {
                            // Entries in increasing bin order: the azimuthal bins as wrapped.
                            const std::size_t order[2] = {abins[c] < abins_hi[c] ? 0u : 1u,
                                                          abins[c] < abins_hi[c] ? 1u : 0u};
                            for (const std::size_t side : order) {
                                const std::size_t a = side == 0 ? abins[c] : abins_hi[c];
                                const auto first = static_cast<std::uint32_t>(
                                    keys.first() + static_cast<std::int64_t>(lo) +
                                    static_cast<std::int64_t>(axes.n_radial * a));
                                for (std::uint32_t i = 0; i <= hi - lo; ++i)
                                    if (counts[side][i] != 0)
                                        out.push_back({first + i, pixel, static_cast<double>(counts[side][i])});
                            }
                            continue;
                        }
                    }
                }
                // Every sub-pixel on its own.
                std::size_t m = 0;
                std::size_t g = lo;
                for (std::uint64_t j = 0; j < n_ss; ++j)
                    for (std::size_t k = c * n_ss; k < (c + 1) * n_ss; ++k, ++m) {
                        auto bin = static_cast<std::size_t>(radial_of(j, k - c * n_ss, c, g));
                        if constexpr (TwoD)
                            bin += axes.n_radial * (a_settled ? abin
                                                              : axes.azimuthal(sub_rows[j], k,
                                                                               corners ? pixel_chi[m] : kNoEstimate));
                        bins[m] = static_cast<std::uint32_t>(bin);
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
    // The radial bin of a sub-pixel its key does not settle.
    struct {
        const MonotoneBins& preselect;
        const decltype(radial_bin)& exact;
        RadialKeys keys;
        std::int64_t radial_fallback(const SubRow& row, std::size_t k, double estimate) const {
            return unsettled_radial_bin(preselect, exact, row, k, estimate);
        }
    } axes{preselect, radial_bin, RadialKeys(preselect)};
    const auto tasks = count_sub_pixels<false>(poni, rows, cols, n_ss, axes);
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
    struct {
        const MonotoneBins &radial_pre, &azimuthal_pre;
        const decltype(radial_bin)& radial_exact;
        const decltype(azimuthal_bin)& azimuthal_exact;
        const decltype(wrap)& wrapped;
        std::size_t n_radial;
        std::int64_t saturated;
        RadialKeys keys;
        CornerChi corner;
        std::int64_t radial_fallback(const SubRow& row, std::size_t k, double estimate) const {
            return unsettled_radial_bin(radial_pre, radial_exact, row, k, estimate);
        }
        bool approx_chi() const { return azimuthal_pre.active(); }
        // The azimuthal bin the corners settle for the whole pixel (1), or
        // the two neighbouring bins its sub-pixels lie in and the chi that
        // parts them (2), or neither (0).
        int corner_bins(const double* chi, const double* rho2, std::size_t& lo, std::size_t& hi, double& edge) const {
            std::int64_t first = 0, last = 0;
            if (!corner.settle(azimuthal_pre, chi, rho2, first, last) || last == saturated) return 0;
            lo = wrapped(first);
            if (last == first) return 1;
            if (last != first + 1) return 0;
            hi = wrapped(last);
            edge = azimuthal_pre.edge(last);
            return lo == hi ? 1 : 2;  // one azimuthal bin: the same after the wrap
        }
        std::size_t azimuthal(const SubRow& row, std::size_t k, double estimate) const {
            std::int64_t ai = 0;
            if (azimuthal_pre.active() && azimuthal_pre.decide(estimate, kApproxAtan2Error, ai) && ai != saturated)
                return wrapped(ai);
            return azimuthal_exact(std::atan2(row.t1(k), row.t2(k)));
        }
    } axes{radial_preselect,
           azimuthal_preselect,
           radial_bin,
           azimuthal_bin,
           wrap,
           n_radial,
           kSaturated,
           RadialKeys(radial_preselect),
           CornerChi(coordinate_error(poni, LabFrame(poni), rows, cols))};
    const auto tasks = count_sub_pixels<true>(poni, rows, cols, n_ss, axes);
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
