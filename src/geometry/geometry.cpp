/*
 * Maps detector pixels through a PONI geometry (distance, three rotations, pixel sizes, offsets)
 * to lab-frame coordinates t1, t2 and t3. From those it gives the scattering angle 2theta =
 * atan2(hypot(t1, t2), t3) and the azimuth chi = atan2(t1, t2). LabFrame precomputes the sines,
 * cosines and bracketed factors once, and the fused paths for_each_centre, for_each_point and
 * corner_grid add the terms in the same grouping as lab_positions so their values agree with it.
 * RadialConverter turns 2theta into the chosen unit, and binned_range and reported_value handle
 * d-spacing by binning in q. centre_chi_extent screens pixels with approx_atan2, then settles the
 * extremes with the library atan2.
 */
#include "geometry/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "geometry/approx_atan2.h"
#include "math/binning.h"
#include "parallel/large_array.h"
#include "parallel/parallel.h"
#include "parallel/release_pages.h"

namespace quelvane {
namespace {

// Elements per parallel chunk for element-wise maps; fixed so the split never
// depends on the pool size (each element is computed independently anyway).
constexpr std::size_t kPointGrain = 8192;

constexpr double kFourPi = 12.566370614359172;         // 4 pi, nearest double
constexpr double kDegreesPerRadian = 57.29577951308232;  // 180 / pi, nearest double
constexpr double kTwoPi = 6.283185307179586;            // 2 pi, nearest double
// Turns a distance in metres into millimetres for the r_mm factor.
constexpr double kMillimetresPerMetre = 1000.0;

// Runs before any point is read, so p2 is never indexed past its end with p1's indices; the
// message names both lengths.
void require_equal_lengths(std::size_t n1, std::size_t n2) {
    if (n1 != n2)
        fault("point arrays differ in length: " + std::to_string(n1) + " and " + std::to_string(n2));
}

// The first argument is never negative, so the result lies in [0, pi]; e.g. t1 = 1, t2 = 0, t3 = 1
// gives pi / 4, and t3 < 0 gives angles above pi / 2.
double two_theta_of(double t1, double t2, double t3) noexcept { return std::atan2(std::sqrt(t1 * t1 + t2 * t2), t3); }

// Centre offsets along one axis: (i + 0.5) * pixel - poni.
std::vector<double> centre_offsets(std::size_t n, double pixel, double poni) {
    std::vector<double> out(n);
    // Example: n = 2, pixel = 1e-4, poni = 1e-4 gives -5e-5 and 5e-5.
    for (std::size_t i = 0; i < n; ++i) out[i] = (static_cast<double>(i) + 0.5) * pixel - poni;
    return out;
}

// Evaluates f(k, t1, t2, t3) for every pixel centre, row-parallel, with the
// a terms hoisted per row and the b terms per column.
template <class F>
void for_each_centre(const Poni& poni, std::size_t rows, std::size_t cols, F&& f) {
    // Out is indexed row-major, k = i * cols + j; f runs concurrently for different rows, so it
    // must only write its own index k.
    const LabFrame frame(poni);
    const std::vector<double> a = centre_offsets(rows, poni.pixel1, poni.poni1);
    const std::vector<double> b = centre_offsets(cols, poni.pixel2, poni.poni2);
    std::vector<double> b1(cols), b2(cols), b3(cols);
    for (std::size_t j = 0; j < cols; ++j) {
        b1[j] = frame.b1(b[j]);
        b2[j] = frame.b2(b[j]);
        b3[j] = frame.b3(b[j]);
    }
    // Rows per chunk so that a chunk holds about kPointGrain pixels: cols = 1000 gives ceil(8192 /
    // 1000) = 9 rows. cols == 0 takes all rows as one chunk and avoids dividing by zero.
    const std::size_t row_grain = cols == 0 ? rows : (kPointGrain + cols - 1) / cols;
    parallel::for_chunks(rows, row_grain, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t i = r0; i < r1; ++i) {
            const double a1 = frame.a1(a[i]), a2 = frame.a2(a[i]), a3 = frame.a3(a[i]);
            const std::size_t base = i * cols;
            for (std::size_t j = 0; j < cols; ++j) {
                // The parentheses keep lab_positions' left-to-right order (the a term, then the b
                // term, then the m constant), which the bit-for-bit agreement between the two
                // paths relies on.
                const double t1 = (a1 + b1[j]) - frame.m1;
                const double t2 = (a2 + b2[j]) - frame.m2;
                const double t3 = (a3 - b3[j]) + frame.m3;
                f(base + j, t1, t2, t3);
            }
        }
    });
}

// Angles of points given in pixel units, composed exactly like
// points_to_metres -> relative_to_poni -> lab_positions.
template <class F>
void for_each_point(const Poni& poni, std::span<const double> p1, std::span<const double> p2, F&& f) {
    require_equal_lengths(p1.size(), p2.size());
    const LabFrame frame(poni);
    parallel::for_each(
        p1.size(),
        [&](std::size_t n) {
            // No 0.5 is added: point coordinates are used as given, multiplied before the offset
            // is subtracted, as points_to_metres then relative_to_poni do.
            const double a = p1[n] * poni.pixel1 - poni.poni1;
            const double b = p2[n] * poni.pixel2 - poni.poni2;
            const double t1 = (frame.a1(a) + frame.b1(b)) - frame.m1;
            const double t2 = (frame.a2(a) + frame.b2(b)) - frame.m2;
            const double t3 = (frame.a3(a) - frame.b3(b)) + frame.m3;
            f(n, t1, t2, t3);
        },
        kPointGrain);
}

}  // namespace

// Folds only ASCII A-Z, whatever the locale; every other byte, including non-ASCII, is kept as is.
std::string fold_name(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// An absent name means 2theta in radians. Matching ignores case: "Q_A^-1" folds to "q_a^-1" and
// gives QInvAngstrom. The error quotes the folded name.
Result<RadialUnit> parse_radial_unit(std::optional<std::string_view> name) {
    if (!name) return RadialUnit::TwoThetaRad;
    const std::string lower = fold_name(*name);
    if (lower == "2th_rad" || lower == "tth_rad" || lower == "2theta_rad") return RadialUnit::TwoThetaRad;
    if (lower == "2th_deg" || lower == "tth_deg" || lower == "2theta_deg") return RadialUnit::TwoThetaDeg;
    if (lower == "q_a^-1" || lower == "q_a" || lower == "q_angstrom") return RadialUnit::QInvAngstrom;
    if (lower == "q_nm^-1" || lower == "q_nm") return RadialUnit::QInvNanometre;
    if (lower == "r_mm") return RadialUnit::RadiusMm;
    if (lower == "q2_a^-2" || lower == "q2_a") return RadialUnit::QSquaredInvAngstrom;
    if (lower == "d_a" || lower == "d_angstrom") return RadialUnit::DSpacingAngstrom;
    return fail(Error::value("Unknown radial unit: " + lower +
                             ". Valid options: 2th_rad, 2th_deg, q_A^-1, q_nm^-1"));
}

// Each name returned here folds to a spelling that parse_radial_unit accepts, so names round-trip.
std::string_view unit_name(RadialUnit unit) {
    switch (unit) {
        case RadialUnit::TwoThetaRad: return "2th_rad";
        case RadialUnit::TwoThetaDeg: return "2th_deg";
        case RadialUnit::QInvAngstrom: return "q_A^-1";
        case RadialUnit::QInvNanometre: return "q_nm^-1";
        case RadialUnit::RadiusMm: return "r_mm";
        case RadialUnit::QSquaredInvAngstrom: return "q2_A^-2";
        case RadialUnit::DSpacingAngstrom: return "d_A";
    }
    // Reached only for a value outside the listed enumerators.
    return "2th_rad";
}

LabFrame::LabFrame(const Poni& poni)
    : s1(std::sin(poni.rot1)),
      c1(std::cos(poni.rot1)),
      s2(std::sin(poni.rot2)),
      c2(std::cos(poni.rot2)),
      s3(std::sin(poni.rot3)),
      c3(std::cos(poni.rot3)) {
    const double L = poni.distance;
    // The bracketed factors of the lab-frame formulas, each evaluated exactly
    // as written (left to right), so hoisting them changes no rounding.
    k1 = c3 * s1 * s2 - c1 * s3;
    k2 = c1 * c3 + s1 * s2 * s3;
    m1 = L * (c1 * c3 * s2 + s1 * s3);
    m2 = L * (c1 * s2 * s3 - c3 * s1);
    m3 = L * c1 * c2;
}

// The negated tests also reject NaN. For q units the factor is 4 pi / (wavelength * scale):
// wavelength 1e-10 with scale 1e10 gives 4 pi, and 2theta = pi / 3 then converts to q = 4 pi
// sin(pi / 6) = 2 pi. d-spacing shares the q factor because it is binned as q.
RadialConverter::RadialConverter(RadialUnit unit, double wavelength, double distance) : unit_(unit), factor_(1.0) {
    switch (unit) {
        case RadialUnit::TwoThetaRad: break;
        case RadialUnit::TwoThetaDeg: factor_ = kDegreesPerRadian; break;
        case RadialUnit::QInvAngstrom:
        case RadialUnit::QInvNanometre:
        case RadialUnit::QSquaredInvAngstrom:
        case RadialUnit::DSpacingAngstrom: {
            if (!(wavelength > 0.0)) fault("Wavelength must be positive for q conversion");
            const double scale = unit == RadialUnit::QInvNanometre ? 1e9 : 1e10;
            factor_ = kFourPi / (wavelength * scale);
            break;
        }
        case RadialUnit::RadiusMm:
            if (!(distance > 0.0)) fault("Distance must be positive for r_mm");
            factor_ = distance * kMillimetresPerMetre;
            break;
    }
}

// DSpacingAngstrom yields q here, not d; reported_value turns a binned q back into d = 2 pi / q.
double RadialConverter::operator()(double two_theta) const noexcept {
    switch (unit_) {
        case RadialUnit::TwoThetaRad: return two_theta;
        case RadialUnit::TwoThetaDeg: return two_theta * factor_;
        case RadialUnit::QInvAngstrom:
        case RadialUnit::QInvNanometre:
        case RadialUnit::DSpacingAngstrom: return std::sin(two_theta * 0.5) * factor_;
        case RadialUnit::QSquaredInvAngstrom: {
            const double q = std::sin(two_theta * 0.5) * factor_;
            return q * q;
        }
        // r = distance * tan(2theta), scaled to millimetres by factor_.
        case RadialUnit::RadiusMm: return std::tan(two_theta) * factor_;
    }
    return two_theta;
}

std::pair<double, double> binned_range(RadialUnit unit, std::pair<double, double> range) {
    // A d range (lo, hi) becomes the q range (2 pi / hi, 2 pi / lo), swapped so it stays ascending
    // for positive d: (1, 2) gives (pi, 2 pi).
    if (unit != RadialUnit::DSpacingAngstrom) return range;
    return {kTwoPi / range.second, kTwoPi / range.first};
}

double reported_value(RadialUnit unit, double binned) {
    // Inverse of the q binning for d-spacing: a binned q of 2 pi reports d = 1.
    return unit == RadialUnit::DSpacingAngstrom ? kTwoPi / binned : binned;
}

// Per-pixel centre offsets from the PONI, row-major: a repeats each row's offset across its row, b
// repeats each column's offset down its column.
std::pair<std::vector<double>, std::vector<double>> pixel_centres(const Poni& poni, std::size_t rows,
                                                                  std::size_t cols) {
    const std::size_t n = rows * cols;
    std::vector<double> a(n), b(n);
    const std::vector<double> row_off = centre_offsets(rows, poni.pixel1, poni.poni1);
    const std::vector<double> col_off = centre_offsets(cols, poni.pixel2, poni.poni2);
    const std::size_t row_grain = cols == 0 ? rows : (kPointGrain + cols - 1) / cols;
    parallel::for_chunks(rows, row_grain, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t i = r0; i < r1; ++i)
            for (std::size_t j = 0; j < cols; ++j) {
                a[i * cols + j] = row_off[i];
                b[i * cols + j] = col_off[j];
            }
    });
    return {std::move(a), std::move(b)};
}

std::pair<std::vector<double>, std::vector<double>> points_to_metres(const Poni& poni, std::span<const double> p1,
                                                                     std::span<const double> p2) {
    require_equal_lengths(p1.size(), p2.size());
    std::vector<double> d1(p1.size()), d2(p2.size());
    parallel::for_each(
        p1.size(),
        [&](std::size_t n) {
            d1[n] = p1[n] * poni.pixel1;
            d2[n] = p2[n] * poni.pixel2;
        },
        kPointGrain);
    return {std::move(d1), std::move(d2)};
}

std::pair<std::vector<double>, std::vector<double>> relative_to_poni(const Poni& poni, std::span<const double> d1,
                                                                     std::span<const double> d2) {
    require_equal_lengths(d1.size(), d2.size());
    std::vector<double> a(d1.size()), b(d2.size());
    parallel::for_each(
        d1.size(),
        [&](std::size_t n) {
            a[n] = d1[n] - poni.poni1;
            b[n] = d2[n] - poni.poni2;
        },
        kPointGrain);
    return {std::move(a), std::move(b)};
}

DetectorPositions lab_positions(const Poni& poni, std::span<const double> a, std::span<const double> b) {
    // Takes the shorter length instead of faulting, unlike the pixel-unit point functions.
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    const double s1 = std::sin(poni.rot1), c1 = std::cos(poni.rot1);
    const double s2 = std::sin(poni.rot2), c2 = std::cos(poni.rot2);
    const double s3 = std::sin(poni.rot3), c3 = std::cos(poni.rot3);
    const double L = poni.distance;
    DetectorPositions out{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
    // The formulas as written, per point; the fused paths elsewhere must agree
    // with this bit for bit.
    parallel::for_each(
        n,
        [&](std::size_t k) {
            out.t1[k] = a[k] * c2 * c3 + b[k] * (c3 * s1 * s2 - c1 * s3) - L * (c1 * c3 * s2 + s1 * s3);
            out.t2[k] = a[k] * c2 * s3 + b[k] * (c1 * c3 + s1 * s2 * s3) - L * (c1 * s2 * s3 - c3 * s1);
            out.t3[k] = a[k] * s2 - b[k] * c2 * s1 + L * c1 * c2;
        },
        kPointGrain);
    return out;
}

std::vector<double> two_theta_image(const Poni& poni, std::size_t rows, std::size_t cols) {
    // Each element is written exactly once by for_each_centre, at k = i * cols + j.
    std::vector<double> out = large_vector<double>(rows * cols);
    for_each_centre(poni, rows, cols,
                    [&](std::size_t k, double t1, double t2, double t3) { out[k] = two_theta_of(t1, t2, t3); });
    return out;
}

std::vector<double> chi_image(const Poni& poni, std::size_t rows, std::size_t cols) {
    std::vector<double> out = large_vector<double>(rows * cols);
    for_each_centre(poni, rows, cols,
                    [&](std::size_t k, double t1, double t2, double) { out[k] = std::atan2(t1, t2); });
    return out;
}

Angles angles_image(const Poni& poni, std::size_t rows, std::size_t cols) {
    Angles out{large_vector<double>(rows * cols), large_vector<double>(rows * cols)};
    // One pass computes both angles from the same t values, so they match two_theta_image and
    // chi_image.
    for_each_centre(poni, rows, cols, [&](std::size_t k, double t1, double t2, double t3) {
        out.two_theta[k] = two_theta_of(t1, t2, t3);
        out.chi[k] = std::atan2(t1, t2);
    });
    return out;
}

std::vector<double> two_theta_at_points(const Poni& poni, std::span<const double> p1, std::span<const double> p2) {
    std::vector<double> out(p1.size());
    for_each_point(poni, p1, p2,
                   [&](std::size_t n, double t1, double t2, double t3) { out[n] = two_theta_of(t1, t2, t3); });
    return out;
}

Angles two_theta_chi_at_points(const Poni& poni, std::span<const double> p1, std::span<const double> p2) {
    // Both outputs are sized by p1; for_each_point faults first if p2's length differs.
    Angles out{std::vector<double>(p1.size()), std::vector<double>(p1.size())};
    for_each_point(poni, p1, p2, [&](std::size_t n, double t1, double t2, double t3) {
        out.two_theta[n] = two_theta_of(t1, t2, t3);
        out.chi[n] = std::atan2(t1, t2);
    });
    return out;
}

std::vector<double> to_radial_unit(std::span<const double> two_theta, RadialUnit unit, double wavelength,
                                   double distance) {
    // The converter is built before any work, so an invalid wavelength or distance faults even for
    // empty input.
    const RadialConverter convert(unit, wavelength, distance);
    std::vector<double> out(two_theta.size());
    parallel::for_each(two_theta.size(), [&](std::size_t k) { out[k] = convert(two_theta[k]); }, kPointGrain);
    return out;
}

// Chi of one pixel centre, with the same offsets and the same grouping of terms as
// for_each_centre, so it equals that path's value for the same pixel.
double pixel_centre_chi(const Poni& poni, const LabFrame& frame, std::size_t row, std::size_t col) noexcept {
    const double a = (static_cast<double>(row) + 0.5) * poni.pixel1 - poni.poni1;
    const double b = (static_cast<double>(col) + 0.5) * poni.pixel2 - poni.poni2;
    return std::atan2((frame.a1(a) + frame.b1(b)) - frame.m1, (frame.a2(a) + frame.b2(b)) - frame.m2);
}

namespace {

// Pixel centres per chunk of the chi extent's passes (whole rows).
constexpr std::size_t kExtentGrain = 32768;

// The chi terms of one row of pixel centres, as for_each_centre forms them.
struct CentreRow {
    // b1 and b2 point to per-column terms shared by every row; they must outlive every use of the
    // row.
    double a1, a2, m1, m2;
    const double *b1, *b2;
};

// t1, t2 and the approximate chi of a row's n centres; returns the least and
// greatest estimate (NaN ones skipped; +inf and -inf when there are none) and
// whether one is NaN. Built for 256-bit vector registers too (estimates only).
struct RowEstimates {
    double lo, hi;
    bool nan;
};
// t1, t2 and out must each hold n values and must not overlap (they are declared restrict). NaN is
// skipped because comparisons with NaN are false: estimates {0.1, NaN, -0.2} give lo = -0.2, hi =
// 0.1, nan = true.
QUELVANE_WIDE_VECTORS
RowEstimates estimate_row_chi(const CentreRow& row, std::size_t n, double* __restrict t1, double* __restrict t2,
                              double* __restrict out) {
    const double a1 = row.a1, a2 = row.a2, m1 = row.m1, m2 = row.m2;
    const double *b1 = row.b1, *b2 = row.b2;
    for (std::size_t j = 0; j < n; ++j) {
        t1[j] = (a1 + b1[j]) - m1;
        t2[j] = (a2 + b2[j]) - m2;
    }
    approx_atan2(t1, t2, out, n);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool nan = false;
    for (std::size_t j = 0; j < n; ++j) {
        const double x = out[j];
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
        nan |= x != x;
    }
    return {lo, hi, nan};
}

}  // namespace

std::pair<double, double> centre_chi_extent(const Poni& poni, std::size_t rows, std::size_t cols) {
    // An empty grid has no extent, so it faults instead of returning infinities.
    if (rows == 0 || cols == 0) fault_index(0, 0);
    const LabFrame frame(poni);
    const std::vector<double> a = centre_offsets(rows, poni.pixel1, poni.poni1);
    const std::vector<double> b = centre_offsets(cols, poni.pixel2, poni.poni2);
    std::vector<double> b1(cols), b2(cols);
    for (std::size_t j = 0; j < cols; ++j) {
        b1[j] = frame.b1(b[j]);
        b2[j] = frame.b2(b[j]);
    }
    const auto row_terms = [&](std::size_t i) {
        return CentreRow{frame.a1(a[i]), frame.a2(a[i]), frame.m1, frame.m2, b1.data(), b2.data()};
    };
    // At least one row per chunk: cols = 1000 gives 32 rows, and any cols above 32768 gives 1.
    const std::size_t row_grain = std::max<std::size_t>(1, kExtentGrain / cols);

    // Pass 1: the extremes of every row's estimates.
    std::vector<RowEstimates> per_row(rows);
    parallel::for_chunks(rows, row_grain, [&](std::size_t r0, std::size_t r1) {
        std::vector<double> work(3 * cols);
        for (std::size_t i = r0; i < r1; ++i)
            per_row[i] = estimate_row_chi(row_terms(i), cols, work.data(), work.data() + cols, work.data() + 2 * cols);
    });
    // If every estimate is NaN, lo stays +inf and hi -inf; both cuts are then infinite and every
    // row is rescanned in pass 2.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const RowEstimates& r : per_row) {
        lo = std::min(lo, r.lo);
        hi = std::max(hi, r.hi);
    }
    // A centre whose exact chi is the least has an estimate within 2 bounds
    // of the least estimate (the least exact value is at most the least
    // estimate plus one bound); likewise for the greatest. Three bounds
    // leave room for the rounding of these sums.
    const double lo_cut = lo + 3.0 * kApproxAtan2Error;
    const double hi_cut = hi - 3.0 * kApproxAtan2Error;

    // Pass 2: the library value of every candidate, scanned in index order.
    const std::vector<Extremes> parts =
        parallel::reduce_chunks<Extremes>(rows, row_grain, [&](std::size_t r0, std::size_t r1) {
            Extremes ext;
            std::vector<double> work;
            for (std::size_t i = r0; i < r1; ++i) {
                const RowEstimates& r = per_row[i];
                // A row is skipped only when all its estimates lie strictly between the cuts and
                // none is NaN.
                if (!(r.lo <= lo_cut || r.hi >= hi_cut || r.nan)) continue;
                // Pass 1 kept only each row's summary, so t1, t2 and the estimates are recomputed
                // here; the buffer is allocated only once a chunk meets its first candidate row.
                work.resize(3 * cols);
                double *t1 = work.data(), *t2 = t1 + cols, *est = t2 + cols;
                estimate_row_chi(row_terms(i), cols, t1, t2, est);
                for (std::size_t j = 0; j < cols; ++j) {
                    const double x = est[j];
                    // NaN estimates also go to the library atan2, which alone decides their
                    // contribution.
                    if (x <= lo_cut || x >= hi_cut || x != x) {
                        const double chi = std::atan2(t1[j], t2[j]);
                        ext.scan(&chi, 1);
                    }
                }
            }
            return ext;
        });
    // Every centre left out lies strictly between the extremes, so combining
    // from the first centre's value gives what one scan of all gives.
    return combine_extremes(pixel_centre_chi(poni, frame, 0, 0), parts);
}

// Corners lie at integer pixel coordinates on a (rows + 1) x (cols + 1) grid, so even 0 x 0 pixels
// give one corner. radial reserves room for radial_capacity values. Every element of both
// uninitialised arrays is written before it is scanned.
CornerGrid corner_grid(const Poni& poni, std::size_t rows, std::size_t cols, const RadialConverter& unit,
                       std::size_t radial_capacity) {
    const std::size_t nr = rows + 1, nc = cols + 1;
    CornerGrid out;
    out.radial = large_vector_with_room<double, UninitialisedVector<double>>(nr * nc, radial_capacity);
    out.chi = large_vector<double, UninitialisedVector<double>>(nr * nc);
    const LabFrame frame(poni);
    // Corner (i, j) sits at integer pixel coordinates: a = i * pixel1 - poni1.
    std::vector<double> b1(nc), b2(nc), b3(nc);
    for (std::size_t j = 0; j < nc; ++j) {
        const double b = static_cast<double>(j) * poni.pixel2 - poni.poni2;
        b1[j] = frame.b1(b);
        b2[j] = frame.b2(b);
        b3[j] = frame.b3(b);
    }
    // nc is at least 1, so this never divides by zero; nc = 1001 gives 9 rows per chunk.
    const std::size_t row_grain = (kPointGrain + nc - 1) / nc;
    // Each chunk of rows also finds its extremes in index order, so that
    // combining the chunks in order gives what one scan of the array gives.
    struct ChunkExtremes {
        Extremes radial, chi;
    };
    const std::vector<ChunkExtremes> parts =
        parallel::reduce_chunks<ChunkExtremes>(nr, row_grain, [&](std::size_t r0, std::size_t r1) {
            ChunkExtremes ext;
            for (std::size_t i = r0; i < r1; ++i) {
                const double a = static_cast<double>(i) * poni.pixel1 - poni.poni1;
                const double a1 = frame.a1(a), a2 = frame.a2(a), a3 = frame.a3(a);
                double* radial = out.radial.data() + i * nc;
                double* chi = out.chi.data() + i * nc;
                for (std::size_t j = 0; j < nc; ++j) {
                    const double t1 = (a1 + b1[j]) - frame.m1;
                    const double t2 = (a2 + b2[j]) - frame.m2;
                    const double t3 = (a3 - b3[j]) + frame.m3;
                    radial[j] = unit(two_theta_of(t1, t2, t3));
                    chi[j] = std::atan2(t1, t2);
                }
                // Each row is scanned right after it is written, so within a chunk values are seen
                // in index order.
                ext.radial.scan(radial, nc);
                ext.chi.scan(chi, nc);
            }
            return ext;
        });
    // Splits the per-chunk pairs into one list per quantity, in chunk order, for combine_extremes.
    std::vector<Extremes> radial_parts, chi_parts;
    for (const ChunkExtremes& part : parts) {
        radial_parts.push_back(part.radial);
        chi_parts.push_back(part.chi);
    }
    // Element 0 always exists (nr and nc are at least 1) and is corner (0, 0), the first value in
    // index order.
    out.radial_extent = combine_extremes(out.radial[0], radial_parts);
    out.chi_extent = combine_extremes(out.chi[0], chi_parts);
    return out;
}

}  // namespace quelvane
