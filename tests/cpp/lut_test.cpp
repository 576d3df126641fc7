// Lookup-table builders and the polygon clipper. Each optimised builder is
// compared bit for bit with a direct, unoptimised construction that follows
// the table definition step by step; tiny cases are checked by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "geometry/geometry.h"
#include "lut/counting_csr.h"
#include "lut/pixel_major.h"
#include "lut/pixel_split.h"
#include "lut/supersampled.h"
#include "math/binning.h"
#include "parallel/parallel.h"
#include "support.h"

namespace quelvane {
namespace {

using test::fault_text;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void expect_same_table(const CsrLut& got, const CsrLut& want) {
    ASSERT_EQ(got.row_ptr, want.row_ptr);
    ASSERT_EQ(got.col, want.col);
    ASSERT_EQ(got.weights.has_value(), want.weights.has_value());
    if (got.weights) test::expect_same_bits(*got.weights, *want.weights, "weight");
    EXPECT_EQ(test::bits(got.min), test::bits(want.min));
    EXPECT_EQ(test::bits(got.width), test::bits(want.width));
    EXPECT_EQ(got.n_radial, want.n_radial);
    EXPECT_EQ(got.n_azimuthal, want.n_azimuthal);
}

// Every non-empty bin's weights sum to 1.
void expect_normalised(const CsrLut& lut) {
    ASSERT_TRUE(lut.weights.has_value());
    for (std::size_t b = 0; b < lut.n_bins(); ++b) {
        if (lut.row_ptr[b] == lut.row_ptr[b + 1]) continue;
        double s = 0;
        for (auto e = lut.row_ptr[b]; e < lut.row_ptr[b + 1]; ++e) s += (*lut.weights)[e];
        EXPECT_NEAR(s, 1.0, 1e-12) << "bin " << b;
    }
}

Poni tilted() {
    Poni p;
    p.pixel1 = 172e-6;
    p.pixel2 = 150e-6;
    p.distance = 0.05;
    p.poni1 = 4.6e-3;  // the beam hits the detector near pixel (12, 8):
    p.poni2 = 7.3e-3;  // pixels straddle chi = +-pi and surround the beam
    p.rot1 = 0.12;
    p.rot2 = -0.05;
    p.rot3 = 0.3;
    p.wavelength = 0.7e-10;
    return p;
}

struct Image {
    std::size_t rows, cols;
    std::vector<double> radial, chi;
};

Image image_of(const Poni& p, std::size_t rows, std::size_t cols, RadialUnit unit) {
    return {rows, cols, to_radial_unit(two_theta_image(p, rows, cols), unit, p.wavelength), chi_image(p, rows, cols)};
}

// ---- Direct constructions ---------------------------------------------------

struct Pending {
    std::vector<std::vector<std::pair<std::uint32_t, double>>> bins;
};

CsrLut lay_out(const Pending& pending) {
    CsrLut lut;
    lut.row_ptr.push_back(0);
    std::vector<double> w;
    for (const auto& list : pending.bins) {
        double s = -0.0;
        for (const auto& e : list) s += e.second;
        for (const auto& e : list) {
            lut.col.push_back(e.first);
            w.push_back(s > 0 ? e.second / s : e.second);
        }
        lut.row_ptr.push_back(lut.col.size());
    }
    lut.weights = w;
    return lut;
}

std::int64_t floor_sat(double q) {
    if (std::isnan(q)) return 0;
    return static_cast<std::int64_t>(std::clamp(std::floor(q), -9.2e18, 9.2e18));
}

struct Corners {
    std::vector<double> radial, chi;
};

Corners corners_of(const Poni& p, std::size_t rows, std::size_t cols, RadialUnit unit) {
    std::vector<double> p1, p2;
    for (std::size_t i = 0; i <= rows; ++i)
        for (std::size_t j = 0; j <= cols; ++j) {
            p1.push_back(static_cast<double>(i));
            p2.push_back(static_cast<double>(j));
        }
    const Angles a = two_theta_chi_at_points(p, p1, p2);
    return {to_radial_unit(a.two_theta, unit, p.wavelength), a.chi};
}

// The pixel polygon, corner chi unwrapped around the centre chi.
std::vector<Vertex> quad_of(const Corners& c, std::size_t cols, std::size_t k, double centre_chi) {
    const std::size_t t = (k / cols) * (cols + 1) + k % cols, u = t + cols + 1;
    std::vector<Vertex> q;
    for (std::size_t idx : {t, t + 1, u + 1, u}) {
        double phi = c.chi[idx];
        if (phi - centre_chi > kPi) phi -= kTwoPi;
        else if (phi - centre_chi < -kPi) phi += kTwoPi;
        q.push_back({c.radial[idx], phi});
    }
    return q;
}

CsrLut direct_pixel_split_1d(const Poni& p, const Image& img, RadialUnit unit, std::size_t n,
                             std::optional<std::pair<double, double>> range) {
    const Corners c = corners_of(p, img.rows, img.cols, unit);
    double lower, width;
    if (range) {
        lower = range->first;
        width = (range->second + kRangeWidening - range->first) / static_cast<double>(n);
    } else {
        const auto [lo, hi] = min_max(c.radial);
        lower = lo;
        width = (hi + kRangeWidening - lo) / static_cast<double>(n);
    }
    Pending pending{std::vector<std::vector<std::pair<std::uint32_t, double>>>(n)};
    std::vector<Vertex> sa, sb;
    for (std::size_t k = 0; k < img.radial.size(); ++k) {
        const auto q = quad_of(c, img.cols, k, img.chi[k]);
        const double area = polygon_area(q);
        if (area != 0.0) {
            double rl = q[0].x, rh = q[0].x, cl = q[0].y, ch = q[0].y;
            for (const Vertex& v : q) {
                rl = std::min(rl, v.x), rh = std::max(rh, v.x);
                cl = std::min(cl, v.y), ch = std::max(ch, v.y);
            }
            std::int64_t lo = floor_sat((rl - lower) / width), hi = floor_sat((rh - lower) / width);
            if (hi < 0 || lo >= static_cast<std::int64_t>(n)) continue;
            hi = std::min<std::int64_t>(hi, n - 1);
            lo = std::max<std::int64_t>(lo, 0);
            for (std::int64_t b = lo; b <= hi; ++b) {
                const double edge = lower + static_cast<double>(b) * width;
                const auto piece = clip_polygon(q, edge, edge + width, cl, ch, sa, sb);
                if (piece.size() <= 2) continue;
                const double a = polygon_area(piece);
                if (a != 0.0 && !std::isnan(a)) pending.bins[b].push_back({k, std::fabs(a)});
            }
        } else {
            const double pos = (img.radial[k] - lower) / width;
            if (pos >= 0 && std::floor(pos) < static_cast<double>(n))
                pending.bins[std::size_t(pos)].push_back({k, 1.0});
        }
    }
    CsrLut lut = lay_out(pending);
    lut.min = lower;
    lut.width = width;
    return lut;
}

CsrLut direct_pixel_split_2d(const Poni& p, const Image& img, RadialUnit unit, std::size_t nr, std::size_t na,
                             std::optional<std::pair<double, double>> pair) {
    const Corners c = corners_of(p, img.rows, img.cols, unit);
    const auto [lo_r, hi_r] = min_max(c.radial);
    const double width_r = (hi_r + kRangeWidening - lo_r) / static_cast<double>(nr);
    double lower_a, width_a;
    if (pair) {
        lower_a = pair->first + pair->second * -0.5;
        width_a = pair->second;
    } else {
        const auto [lo, hi] = min_max(c.chi);
        lower_a = lo;
        width_a = (hi + kRangeWidening - lo) / static_cast<double>(na);
    }
    Pending pending{std::vector<std::vector<std::pair<std::uint32_t, double>>>(nr * na)};
    std::vector<Vertex> sa, sb;
    for (std::size_t k = 0; k < img.radial.size(); ++k) {
        const auto q = quad_of(c, img.cols, k, img.chi[k]);
        const double area = polygon_area(q);
        if (area != 0.0) {
            double rl = q[0].x, rh = q[0].x, cl = q[0].y, ch = q[0].y;
            for (const Vertex& v : q) {
                rl = std::min(rl, v.x), rh = std::max(rh, v.x);
                cl = std::min(cl, v.y), ch = std::max(ch, v.y);
            }
            std::int64_t lo = floor_sat((rl - lo_r) / width_r), hi = floor_sat((rh - lo_r) / width_r);
            if (hi < 0 || lo >= static_cast<std::int64_t>(nr)) continue;
            hi = std::min<std::int64_t>(hi, nr - 1);
            lo = std::max<std::int64_t>(lo, 0);
            const std::int64_t ia = floor_sat((cl - lower_a) / width_a), ib = floor_sat((ch - lower_a) / width_a);
            for (std::int64_t t = lo; t <= hi; ++t)
                for (std::int64_t i = ia; i <= ib; ++i) {
                    const double edge_r = lo_r + static_cast<double>(t) * width_r;
                    const double edge_a = lower_a + static_cast<double>(i) * width_a;
                    const auto piece = clip_polygon(q, edge_r, edge_r + width_r, edge_a, edge_a + width_a, sa, sb);
                    if (piece.size() <= 2) continue;
                    const double a = polygon_area(piece);
                    const std::int64_t wrapped = ((i % std::int64_t(na)) + std::int64_t(na)) % std::int64_t(na);
                    if (a != 0.0) pending.bins[t + nr * wrapped].push_back({k, std::fabs(a)});
                }
        } else {
            pending.bins[radial_bin_index(img.radial[k], lo_r, width_r, nr) +
                         nr * azimuthal_bin_index(img.chi[k], lower_a, width_a, na)]
                .push_back({k, 1.0});
        }
    }
    CsrLut lut = lay_out(pending);
    lut.n_radial = nr;
    lut.n_azimuthal = na;
    return lut;
}

// One (bin, pixel) pair per sub-pixel, sorted, runs counted.
CsrLut from_pairs(std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs, std::size_t n) {
    std::sort(pairs.begin(), pairs.end());
    Pending pending{std::vector<std::vector<std::pair<std::uint32_t, double>>>(n)};
    for (std::size_t s = 0; s < pairs.size();) {
        std::size_t e = s;
        while (e < pairs.size() && pairs[e] == pairs[s]) ++e;
        pending.bins[pairs[s].first].push_back({pairs[s].second, double(e - s)});
        s = e;
    }
    return lay_out(pending);
}

Angles sub_pixel_angles(const Poni& p, std::size_t rows, std::size_t cols, std::size_t n_ss,
                        std::vector<std::uint32_t>& pixel) {
    std::vector<double> p1, p2;
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < n_ss; ++j)
            for (std::size_t k = 0; k < cols * n_ss; ++k) {
                p1.push_back(static_cast<double>(r) + (static_cast<double>(j) + 0.5) / static_cast<double>(n_ss));
                p2.push_back((static_cast<double>(k) + 0.5) / static_cast<double>(n_ss));
                pixel.push_back(static_cast<std::uint32_t>(r * cols + k / n_ss));
            }
    return two_theta_chi_at_points(p, p1, p2);
}

CsrLut direct_supersampled_1d(const Poni& p, const Image& img, RadialUnit unit, std::size_t n, std::size_t n_ss,
                              std::optional<std::pair<double, double>> range) {
    AxisRange axis;
    if (range)
        axis = {range->first, 0, (range->second + kRangeWidening - range->first) / static_cast<double>(n)};
    else
        axis = supersampled_auto_range(p, img.rows, img.cols, unit, img.radial, n, n_ss);
    std::vector<std::uint32_t> pixel;
    const Angles a = sub_pixel_angles(p, img.rows, img.cols, n_ss, pixel);
    const auto values = to_radial_unit(a.two_theta, unit, p.wavelength);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
    for (std::size_t s = 0; s < values.size(); ++s)
        pairs.push_back({radial_bin_index(values[s], axis.lower, axis.width, n), pixel[s]});
    CsrLut lut = from_pairs(pairs, n);
    lut.min = axis.lower;
    lut.width = axis.width;
    return lut;
}

CsrLut direct_supersampled_2d(const Poni& p, const Image& img, RadialUnit unit, std::size_t nr, std::size_t na,
                              std::size_t n_ss, std::optional<std::pair<double, double>> pair, double lower_a,
                              double width_a) {
    const AxisRange axis = supersampled_auto_range(p, img.rows, img.cols, unit, img.radial, nr, n_ss);
    std::vector<std::uint32_t> pixel;
    const Angles a = sub_pixel_angles(p, img.rows, img.cols, n_ss, pixel);
    const auto values = to_radial_unit(a.two_theta, unit, p.wavelength);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
    for (std::size_t s = 0; s < values.size(); ++s) {
        const std::size_t ab = pair ? azimuthal_bin_index(a.chi[s], lower_a, width_a, na)
                                    : saturating_u64((a.chi[s] - lower_a) / width_a) % na;
        pairs.push_back({radial_bin_index(values[s], axis.lower, axis.width, nr) + nr * ab, pixel[s]});
    }
    CsrLut lut = from_pairs(pairs, nr * na);
    lut.n_radial = nr;
    lut.n_azimuthal = na;
    return lut;
}

// The azimuthal axis (lower edge, width) of a supersampled 2-D table: from
// the pair, or over the pixel centres and the border sub-pixels.
std::pair<double, double> supersampled_azimuth(const Poni& p, const Image& img, std::size_t n_ss, std::size_t na,
                                               std::optional<std::pair<double, double>> pair) {
    if (pair) return {pair->first + pair->second * -0.5, pair->second};
    // Full azimuth spans the pixel centres and the border sub-pixels.
    std::vector<double> p1, p2;
    const double e = 0.5 / static_cast<double>(n_ss), f = 1.0 / static_cast<double>(n_ss);
    for (std::size_t i = 0; i < img.rows * n_ss; ++i) p1.push_back(static_cast<double>(i) * f + e), p2.push_back(e);
    for (std::size_t i = 0; i < img.rows * n_ss; ++i)
        p1.push_back(static_cast<double>(i) * f + e), p2.push_back(static_cast<double>(img.cols) - e);
    for (std::size_t i = 1; i < img.cols * n_ss; ++i) p1.push_back(e), p2.push_back(static_cast<double>(i) * f + e);
    for (std::size_t i = 1; i < img.cols * n_ss; ++i)
        p1.push_back(static_cast<double>(img.rows) - e), p2.push_back(static_cast<double>(i) * f + e);
    const auto border = two_theta_chi_at_points(p, p1, p2).chi;
    const auto [m1, M1] = min_max(img.chi);
    const auto [m2, M2] = min_max(border);
    const double lower = std::min(m1, m2);
    return {lower, (std::max(M1, M2) + 6.661338147750939e-16 - lower) / static_cast<double>(na)};
}

// ---- Polygon clipping -------------------------------------------------------

TEST(ClipPolygon, InsideOnEdgesAndOutside) {
    std::vector<Vertex> sa, sb;
    const std::vector<Vertex> square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    // Exactly the rectangle: vertices on the boundaries count as inside.
    auto same = clip_polygon(square, 0, 1, 0, 1, sa, sb);
    ASSERT_EQ(same.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(same[i].x == square[i].x && same[i].y == square[i].y);
    EXPECT_EQ(polygon_area(same), 1.0);
    // Cut in half, and touching only along an edge (degenerate piece).
    EXPECT_DOUBLE_EQ(polygon_area(clip_polygon(square, 0.5, 2, -1, 2, sa, sb)), 0.5);
    EXPECT_EQ(polygon_area(clip_polygon(square, 1, 2, -1, 2, sa, sb)), 0.0);
    EXPECT_TRUE(clip_polygon(square, 1.5, 2, 0, 1, sa, sb).empty());
    EXPECT_TRUE(clip_polygon(square, 0, 1, -3, -2, sa, sb).empty());
    EXPECT_TRUE(clip_polygon({}, 0, 1, 0, 1, sa, sb).empty());
    // Clockwise order gives the negative area.
    const std::vector<Vertex> cw{{0, 0}, {0, 2}, {3, 2}, {3, 0}};
    EXPECT_EQ(polygon_area(cw), -6.0);
    EXPECT_DOUBLE_EQ(polygon_area(clip_polygon(cw, 1, 2, 0, 1, sa, sb)), -1.0);
}

TEST(ClipPolygon, DegenerateAndGrowingInputs) {
    std::vector<Vertex> sa(1), sb(1);  // too small on purpose: must grow
    // Collinear vertices: zero area before and after clipping.
    const std::vector<Vertex> line{{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    EXPECT_EQ(polygon_area(line), 0.0);
    EXPECT_EQ(polygon_area(clip_polygon(line, 0.5, 2.5, 0, 3, sa, sb)), 0.0);
    // A vertical edge exactly on the boundary x = 1 (parallel to it).
    const std::vector<Vertex> tri{{1, 0}, {1, 2}, {0, 1}};
    EXPECT_DOUBLE_EQ(polygon_area(clip_polygon(tri, 0.5, 1, 0, 2, sa, sb)), 1.0 - 0.25);
    // A comb of ten teeth (x in [t + 0.25, t + 0.75], y up to 3) on a 10 x 1
    // base: cutting off the base leaves 40 vertices, more than the initial 8.
    std::vector<Vertex> comb{{0, 0}, {10, 0}, {10, 1}};
    for (int t = 9; t >= 0; --t) {
        comb.push_back({t + 0.75, 1});
        comb.push_back({t + 0.75, 3});
        comb.push_back({t + 0.25, 3});
        comb.push_back({t + 0.25, 1});
    }
    comb.push_back({0, 1});
    EXPECT_DOUBLE_EQ(polygon_area(comb), 10 + 10 * 0.5 * 2);
    const auto cut = clip_polygon(comb, -1, 11, 2, 4, sa, sb);
    EXPECT_EQ(cut.size(), 40u);
    EXPECT_DOUBLE_EQ(polygon_area(cut), 10 * 0.5 * 1.0);
}

// ---- Pixel splitting --------------------------------------------------------

// Point-in-quadrilateral by the crossing rule, for the sampling oracle.
bool inside(const std::vector<Vertex>& q, double x, double y) {
    bool in = false;
    for (std::size_t i = 0, j = q.size() - 1; i < q.size(); j = i++)
        if ((q[i].y > y) != (q[j].y > y) && x < (q[j].x - q[i].x) * (y - q[i].y) / (q[j].y - q[i].y) + q[i].x)
            in = !in;
    return in;
}

// A 2 x 2 detector whose top row straddles chi = +-pi: the weights equal
// the overlap areas of the unwrapped pixel quads with the bins, measured by
// sampling, divided by each bin's total.
TEST(PixelSplit, TinyDetectorMatchesSampledOverlaps) {
    Poni p;
    p.pixel1 = p.pixel2 = 1e-4;
    p.distance = 1e-3;
    p.poni1 = 1e-4;    // the row boundary i = 1 lies on t1 = 0 ...
    p.poni2 = 2.5e-4;  // ... left of the beam, so chi jumps from -pi to pi there
    const Image img = image_of(p, 2, 2, RadialUnit::TwoThetaDeg);
    const std::size_t n = 3;
    const CsrLut lut = build_pixel_split_lut_1d(p, 2, 2, RadialUnit::TwoThetaDeg, img.radial, n, std::nullopt);

    const Corners c = corners_of(p, 2, 2, RadialUnit::TwoThetaDeg);
    const auto [lo, hi] = min_max(c.radial);
    const double width = (hi + kRangeWidening - lo) / n;
    std::vector<std::vector<double>> area(n, std::vector<double>(4, 0.0));
    for (std::size_t k = 0; k < 4; ++k) {
        const auto q = quad_of(c, 2, k, img.chi[k]);
        double yl = q[0].y, yh = q[0].y;
        for (const Vertex& v : q) yl = std::min(yl, v.y), yh = std::max(yh, v.y);
        EXPECT_LT(yh - yl, 1.5) << "pixel " << k << " was not unwrapped";
        for (std::size_t b = 0; b < n; ++b) {
            const int steps = 500;
            const double x0 = lo + static_cast<double>(b) * width, dx = width / steps, dy = (yh - yl) / steps;
            int hits = 0;
            for (int i = 0; i < steps; ++i)
                for (int j = 0; j < steps; ++j) hits += inside(q, x0 + (i + 0.5) * dx, yl + (j + 0.5) * dy);
            area[b][k] = hits * dx * dy;
        }
    }
    for (std::size_t b = 0; b < n; ++b) {
        double total = 0;
        for (double a : area[b]) total += a;
        std::vector<double> want(4, 0.0), got(4, 0.0);
        for (std::size_t k = 0; k < 4; ++k) want[k] = area[b][k] / total;
        for (auto e = lut.row_ptr[b]; e < lut.row_ptr[b + 1]; ++e) got[lut.col[e]] = (*lut.weights)[e];
        for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(got[k], want[k], 5e-3) << "bin " << b << " pixel " << k;
    }
    expect_normalised(lut);
    EXPECT_EQ(lut.min, lo);
    EXPECT_EQ(lut.width, width);

    // With the pair (0, pi/2) the pixels next to chi = +-pi (0 and 2) both
    // land in azimuthal bin 2, whichever side of the cut their pieces lie on.
    const CsrLut lut2 = build_pixel_split_lut_2d(p, 2, 2, RadialUnit::TwoThetaDeg, img.radial, img.chi, 3, 4,
                                                 std::pair{0.0, kPi / 2});
    for (std::size_t b = 0; b < lut2.n_bins(); ++b)
        for (auto e = lut2.row_ptr[b]; e < lut2.row_ptr[b + 1]; ++e)
            if (lut2.col[e] == 0 || lut2.col[e] == 2) {
                EXPECT_EQ(b / 3, 2u) << "pixel " << lut2.col[e];
            }
}

struct SplitCase {
    const char* name;
    RadialUnit unit;
    std::size_t rows, cols, n;
    std::optional<std::pair<double, double>> range;
    friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class PixelSplit1d : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PixelSplit1d, MatchesDirectConstruction) {
    const SplitCase& c = GetParam();
    const Poni p = tilted();
    const Image img = image_of(p, c.rows, c.cols, c.unit);
    const CsrLut lut = build_pixel_split_lut_1d(p, c.rows, c.cols, c.unit, img.radial, c.n, c.range);
    expect_same_table(lut, direct_pixel_split_1d(p, img, c.unit, c.n, c.range));
    expect_normalised(lut);
    // The beam is on the detector, so some pixels straddle chi = +-pi.
    const Corners corners = corners_of(p, c.rows, c.cols, c.unit);
    std::size_t straddling = 0;
    for (std::size_t k = 0; k < img.radial.size(); ++k) {
        const std::size_t t = (k / c.cols) * (c.cols + 1) + k % c.cols, u = t + c.cols + 1;
        const auto [lo, hi] = min_max(std::vector<double>{corners.chi[t], corners.chi[t + 1], corners.chi[u], corners.chi[u + 1]});
        straddling += hi - lo > kPi;
    }
    EXPECT_GT(straddling, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PixelSplit1d,
    ::testing::Values(SplitCase{"deg", RadialUnit::TwoThetaDeg, 31, 23, 40, std::nullopt},
                      SplitCase{"q_range_cuts_pixels", RadialUnit::QInvNanometre, 31, 23, 17, std::pair{5.0, 30.0}},
                      SplitCase{"several_tasks", RadialUnit::TwoThetaRad, 150, 131, 300, std::nullopt}),
    test::CaseName());

class PixelSplit2d : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PixelSplit2d, MatchesDirectConstruction) {
    const SplitCase& c = GetParam();
    const Poni p = tilted();
    const Image img = image_of(p, c.rows, c.cols, c.unit);
    // The range field carries the azimuthal pair here.
    const CsrLut lut = build_pixel_split_lut_2d(p, c.rows, c.cols, c.unit, img.radial, img.chi, c.n, 7, c.range);
    expect_same_table(lut, direct_pixel_split_2d(p, img, c.unit, c.n, 7, c.range));
    expect_normalised(lut);
    // Without the chi array, the centre values the cutting needs (pixels on
    // the chi seam) are evaluated in place: the same table.
    expect_same_table(build_pixel_split_lut_2d(p, c.rows, c.cols, c.unit, img.radial, {}, c.n, 7, c.range), lut);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PixelSplit2d,
    ::testing::Values(SplitCase{"full_azimuth", RadialUnit::TwoThetaDeg, 31, 23, 12, std::nullopt},
                      SplitCase{"wrapping_pair", RadialUnit::QInvAngstrom, 31, 23, 9, std::pair{0.3, 0.5}},
                      SplitCase{"several_tasks", RadialUnit::TwoThetaRad, 150, 131, 20, std::pair{-1.0, 1.0}}),
    test::CaseName());

TEST(PixelSplit, DegenerateAndExcludedPixels) {
    // Zero pixel size along axis 1: every pixel quad has zero area and goes
    // whole into the bin of its centre (1-D only inside the range).
    Poni p;
    p.pixel1 = 0.0;
    p.pixel2 = 1e-4;
    p.distance = 0.1;
    const Image img = image_of(p, 2, 3, RadialUnit::TwoThetaRad);
    const CsrLut lut = build_pixel_split_lut_1d(p, 2, 3, RadialUnit::TwoThetaRad, img.radial, 3, std::nullopt);
    EXPECT_EQ(lut.row_ptr.back(), 6u);
    for (double w : *lut.weights) EXPECT_EQ(w, 0.5);  // two equal pixels per bin, weight 1 each before normalising
    const double c0 = img.radial[0], c2 = img.radial[2];
    const CsrLut ranged =
        build_pixel_split_lut_1d(p, 2, 3, RadialUnit::TwoThetaRad, img.radial, 2, std::pair{c0, c2 * 0.999});
    EXPECT_EQ(ranged.row_ptr, (std::vector<std::uint64_t>{0, 2, 4}));  // column 2 is beyond the range
    // In 2-D also into the azimuthal bin of its centre, whose chi is evaluated
    // in place when no chi array is given.
    const CsrLut with_chi = build_pixel_split_lut_2d(p, 2, 3, RadialUnit::TwoThetaRad, img.radial, img.chi, 3, 2,
                                                     std::nullopt);
    EXPECT_EQ(with_chi.row_ptr.back(), 6u);
    expect_same_table(build_pixel_split_lut_2d(p, 2, 3, RadialUnit::TwoThetaRad, img.radial, {}, 3, 2, std::nullopt),
                      with_chi);

    // A range that excludes the image leaves every bin empty.
    const Poni t = tilted();
    const Image timg = image_of(t, 8, 8, RadialUnit::TwoThetaRad);
    const CsrLut none =
        build_pixel_split_lut_1d(t, 8, 8, RadialUnit::TwoThetaRad, timg.radial, 5, std::pair{10.0, 11.0});
    EXPECT_EQ(none.row_ptr.back(), 0u);
}

TEST(PixelSplit, SameTableOnAnyPool) {
    const Poni p = tilted();
    const Image img = image_of(p, 140, 150, RadialUnit::TwoThetaDeg);
    std::vector<CsrLut> tables;
    for (std::size_t threads : {1, 2}) {
        auto pool = parallel::Pool::create(threads);
        ASSERT_TRUE(pool.has_value());
        (*pool)->run([&] {
            tables.push_back(
                build_pixel_split_lut_1d(p, 140, 150, RadialUnit::TwoThetaDeg, img.radial, 97, std::nullopt));
            tables.push_back(build_pixel_split_lut_2d(p, 140, 150, RadialUnit::TwoThetaDeg, img.radial, img.chi,
                                                      33, 11, std::nullopt));
        });
    }
    expect_same_table(tables[0], tables[2]);
    expect_same_table(tables[1], tables[3]);
}

// ---- Pixel-major builds -----------------------------------------------------

void expect_same_walk(const PixelMajorTable& got, const PixelMajorTable& want) {
    EXPECT_EQ(got.layout, want.layout);
    EXPECT_EQ(got.n_bins, want.n_bins);
    EXPECT_EQ(got.block_pixels, want.block_pixels);
    ASSERT_EQ(got.blocks.size(), want.blocks.size());
    for (std::size_t k = 0; k < got.blocks.size(); ++k) {
        const auto &g = got.blocks[k], &w = want.blocks[k];
        ASSERT_TRUE(g.entry == w.entry && g.wide_entry == w.wide_entry && g.base == w.base && g.wide == w.wide &&
                    g.lo_bin == w.lo_bin && g.hi_bin == w.hi_bin)
            << "block " << k;
    }
    EXPECT_EQ(got.bin_entries, want.bin_entries);
    EXPECT_EQ(got.bin, want.bin);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.base_step, want.base_step);
    EXPECT_EQ(got.delta, want.delta);
    EXPECT_EQ(got.wide_count, want.wide_count);
    EXPECT_EQ(got.wide_bin, want.wide_bin);
    test::expect_same_bits(std::vector<double>(got.weights.begin(), got.weights.end()),
                           std::vector<double>(want.weights.begin(), want.weights.end()), "weight");
}

// Built straight into pixel-major form, every weighted table is its CSR form
// transposed, bit for bit: 1-D runs, 2-D offsets with wide pixels round the
// beam centre, pixels cut into several pieces of one bin (a narrow azimuthal
// window wrapping twice), several builder tasks, on one and two threads.
TEST(PixelMajorBuild, EqualsTheTransposedTable) {
    const Poni p = tilted();
    const std::size_t rows = 140, cols = 150;
    const Image img = image_of(p, rows, cols, RadialUnit::TwoThetaDeg);
    const RadialUnit deg = RadialUnit::TwoThetaDeg;
    const auto narrow = std::pair{0.0, 0.05};
    const Image big = image_of(p, 320, 330, RadialUnit::TwoThetaDeg);
    for (std::size_t threads : {1, 2}) {
        auto pool = parallel::Pool::create(threads);
        ASSERT_TRUE(pool.has_value());
        (*pool)->run([&] {
            const auto check = [&](const PixelMajorBuild& built, const CsrLut& csr) {
                expect_same_walk(built.table, transpose_table(csr, rows * cols));
                EXPECT_EQ(built.axis.min, csr.min);
                EXPECT_EQ(built.axis.width, csr.width);
                EXPECT_EQ(built.axis.radial_min_2d, csr.radial_min_2d);
                EXPECT_EQ(built.axis.azimuthal_width, csr.azimuthal_width);
                EXPECT_TRUE(built.axis.row_ptr.empty() && built.axis.col.empty() && !built.axis.weights);
            };
            check(build_pixel_split_table_1d(p, rows, cols, deg, img.radial, 97, std::nullopt),
                  build_pixel_split_lut_1d(p, rows, cols, deg, img.radial, 97, std::nullopt));
            // A range that leaves pixels out; bins so narrow that pixels span
            // more of them than a run holds and bases jump further than a
            // step reaches (the general build then lays the table out).
            const auto [r_min, r_max] = std::minmax_element(img.radial.begin(), img.radial.end());
            const auto part = std::pair{*r_min + 0.3 * (*r_max - *r_min), *r_min + 0.7 * (*r_max - *r_min)};
            check(build_pixel_split_table_1d(p, rows, cols, deg, img.radial, 97, part),
                  build_pixel_split_lut_1d(p, rows, cols, deg, img.radial, 97, part));
            check(build_pixel_split_table_1d(p, rows, cols, deg, img.radial, 70000, std::nullopt),
                  build_pixel_split_lut_1d(p, rows, cols, deg, img.radial, 70000, std::nullopt));
            for (const auto& pair : {std::optional<std::pair<double, double>>{}, std::optional{narrow}})
                check(build_pixel_split_table_2d(p, rows, cols, deg, img.radial, img.chi, 33, 3, pair),
                      build_pixel_split_lut_2d(p, rows, cols, deg, img.radial, img.chi, 33, 3, pair));
            check(build_supersampled_table_1d(p, rows, cols, deg, img.radial, 97, 3, std::nullopt),
                  build_supersampled_lut_1d(p, rows, cols, deg, img.radial, 97, 3, std::nullopt));
            check(build_supersampled_table_2d(p, rows, cols, deg, img.radial, img.chi, 33, 11, 3, std::nullopt),
                  build_supersampled_lut_2d(p, rows, cols, deg, img.radial, img.chi, 33, 11, 3, std::nullopt));
            // More pixels than one chunk of the layout passes.
            expect_same_walk(build_pixel_split_table_1d(p, 320, 330, deg, big.radial, 301, std::nullopt).table,
                             transpose_table(build_pixel_split_lut_1d(p, 320, 330, deg, big.radial, 301, std::nullopt),
                                             320 * 330));
            expect_same_walk(
                build_pixel_split_table_2d(p, 320, 330, deg, big.radial, big.chi, 41, 7, std::nullopt).table,
                transpose_table(build_pixel_split_lut_2d(p, 320, 330, deg, big.radial, big.chi, 41, 7, std::nullopt),
                                320 * 330));
        });
    }
}

// The 2-D layout is made chunk by chunk (65,536 pixels each); where a chunk's
// first pixel with entries lands depends on the chunks before it. Each such
// pixel here takes another path: wide for its step from the previous chunk,
// a step that fits, entries that need rotating (bins on both sides of the
// wrap), and wide for its own spread; the table still equals the transpose.
TEST(PixelMajorBuild, ChunkedOffsetsLayout) {
    using lut_detail::Entry;
    constexpr std::uint32_t kChunk = 65536;
    std::vector<lut_detail::EntryList> tasks(1);
    const auto add = [&](std::uint32_t pixel, std::initializer_list<std::uint32_t> bins) {
        double w = 1.0;
        for (std::uint32_t b : bins) tasks[0].push_back(Entry{b, pixel, w += 0.5});
    };
    add(0, {10, 12});
    add(kChunk, {50000, 50002});             // step of 49990 from the last chunk: wide
    add(kChunk + 1, {50001});
    add(2 * kChunk + 5, {50100, 50101});      // a step that fits
    add(3 * kChunk, {0, 60000});              // bins across the wrap: rotated
    add(3 * kChunk + 2, {7});                 // wide for its step, inside a chunk
    add(4 * kChunk, {1, 30000, 60000, 90000});  // bins too far apart: wide
    add(4 * kChunk + 9, {3, 5});
    const std::size_t n_pixels = 5 * kChunk;
    const PixelMajorTable built = pixel_major_weighted(tasks, 100000, n_pixels);
    ASSERT_EQ(built.layout, PixelMajorTable::Layout::Deltas);
    expect_same_walk(built, transpose_table(lut_detail::assemble_weighted(tasks, 100000), n_pixels));
    EXPECT_EQ(built.wide_count, (std::vector<std::uint32_t>{2, 1, 4}));
}

// Tables are laid out task by task, each task's first pixel settled
// afterwards from the base the tasks before it end on: as runs while every
// pixel covers consecutive bins (and the steps between tasks fit), else as
// offsets; every one equals the transpose.
TEST(PixelMajorBuild, LaidOutTaskByTask) {
    using lut_detail::Entry;
    using Layout = PixelMajorTable::Layout;
    const auto list = [](std::initializer_list<std::pair<std::uint32_t, std::initializer_list<std::uint32_t>>> pixels) {
        lut_detail::EntryList entries;
        double w = 0.25;
        for (const auto& [pixel, bins] : pixels)
            for (std::uint32_t b : bins) entries.push_back(Entry{b, pixel, w += 0.5});
        return entries;
    };
    const std::size_t n_pixels = 70000, n_bins = 40000;
    lut_detail::EntryList many_bins = list({{7, {300, 302}}});
    for (std::uint32_t b = 0; b < 255; ++b) many_bins.insert(many_bins.begin() + b, Entry{100 + b, 6, 1.0 + b});
    struct Case {
        std::vector<lut_detail::EntryList> tasks;
        Layout layout;
    };
    const std::vector<Case> cases = {
        {{list({{1, {5, 6}}, {2, {6}}, {40, {7, 8, 9}}}), {}, list({{100, {9, 10}}, {66000, {30}}}),
          list({{66001, {31}}, {69999, {300, 301}}})},
         Layout::Runs},
        {{list({{1, {5, 6}}}), list({{66000, {30, 32}}})}, Layout::Deltas},
        {{list({{1, {5, 6}}}), list({{2, {39000}}})}, Layout::Deltas},
        // Each later task's first pixel settled afterwards: wide for its step,
        // needing rotation (bins across the wrap), wide for its 255 entries.
        {{list({{1, {10, 12}}}), list({{2, {35000, 35002}}, {3, {35001}}}), list({{4, {0, 39990}}, {5, {39991}}}),
          many_bins},
         Layout::Deltas},
        // A first pixel across the wrap whose rotated step is too long: wide,
        // the pixels after it stepping from its least bin.
        {{list({{1, {5, 6}}}), list({{4, {0, 39990}}, {5, {1}}, {6, {2, 3}}})}, Layout::Deltas},
    };
    for (const Case& c : cases) {
        const PixelMajorTable built = pixel_major_weighted(c.tasks, n_bins, n_pixels);
        EXPECT_EQ(built.layout, c.layout);
        expect_same_walk(built, transpose_table(lut_detail::assemble_weighted(c.tasks, n_bins), n_pixels));
    }
}

TEST(PixelMajorBuild, RefusesEntriesOutOfPixelOrder) {
    using lut_detail::Entry;
    const auto text = [](std::vector<lut_detail::EntryList> tasks) {
        return fault_text([&] { pixel_major_weighted(tasks, 4, 10); });
    };
    const std::string order = "lookup table bins must list their pixels in increasing order";
    EXPECT_EQ(text({{{0, 3, 1.0}, {1, 2, 1.0}}}), order);
    EXPECT_EQ(text({{{0, 3, 1.0}}, {{1, 3, 1.0}}}), order);  // one pixel in two tasks
    EXPECT_EQ(text({{{0, 10, 1.0}}}), order);                // pixel past the image
    EXPECT_EQ(text({{{4, 1, 1.0}}}), "lookup table entry outside the table's bins");
    EXPECT_EQ(text({{{1, 2, 1.0}, {0, 2, 1.0}}, {}, {{3, 5, 1.0}}}), "<no fault>");
}

// ---- Counting ---------------------------------------------------------------

TEST(Counting, OneDimensionalBins) {
    const std::vector<double> radial{0, 1, 2, 3};
    for (const auto& range : {std::optional<std::pair<double, double>>{}, std::optional{std::pair{1.0, 2.0}}}) {
        const CsrLut lut = build_counting_lut_1d(radial, 2, range);
        EXPECT_EQ(lut.row_ptr, (std::vector<std::uint64_t>{0, 2, 4}));
        EXPECT_EQ(lut.col, (std::vector<std::uint32_t>{0, 1, 2, 3}));
        EXPECT_FALSE(lut.weights.has_value());
    }
    const CsrLut lut = build_counting_lut_1d(radial, 2, std::nullopt);
    EXPECT_EQ(lut.min, 0.0);
    EXPECT_EQ(lut.width, (3 + kRangeWidening) / 2);
    // Pixels in increasing order within a bin, each exactly once.
    const std::vector<double> mixed{5, 0, 5, 0.1, 2.5, 4.9};
    const CsrLut m = build_counting_lut_1d(mixed, 2, std::nullopt);
    EXPECT_EQ(m.row_ptr, (std::vector<std::uint64_t>{0, 3, 6}));
    EXPECT_EQ(m.col, (std::vector<std::uint32_t>{1, 3, 4, 0, 2, 5}));
}

TEST(Counting, TwoDimensionalBins) {
    const std::vector<double> radial{0, 0, 0, 1}, chi{-0.6, 3.1, 0.4, -3.0};
    // Pair (0, 1): bins centred on 0, 1, 2, 3; -0.6 and 3.1 both wrap to bin 3.
    const CsrLut lut = build_counting_lut_2d(radial, chi, 2, 4, std::pair{0.0, 1.0});
    std::vector<std::size_t> bin_of(4);
    for (std::size_t b = 0; b < lut.n_bins(); ++b)
        for (auto e = lut.row_ptr[b]; e < lut.row_ptr[b + 1]; ++e) bin_of[lut.col[e]] = b;
    EXPECT_EQ(bin_of, (std::vector<std::size_t>{0 + 2 * 3, 0 + 2 * 3, 0 + 2 * 0, 1 + 2 * 1}));
    EXPECT_EQ(lut.n_radial, 2u);
    EXPECT_EQ(lut.n_azimuthal, 4u);
    // Full azimuth: the smallest chi in bin 0, the largest in the last.
    const CsrLut full = build_counting_lut_2d(radial, chi, 1, 3, std::nullopt);
    for (std::size_t b = 0; b < 3; ++b)
        for (auto e = full.row_ptr[b]; e < full.row_ptr[b + 1]; ++e) bin_of[full.col[e]] = b;
    EXPECT_EQ(bin_of, (std::vector<std::size_t>{1, 2, 1, 0}));
}

// ---- Supersampling ----------------------------------------------------------

TEST(Supersampled, OneSubPixelIsTheCountingTable) {
    const Poni p = tilted();
    const Image img = image_of(p, 9, 7, RadialUnit::TwoThetaDeg);
    const auto [lo, hi] = min_max(img.radial);
    const auto range = std::pair{lo + 0.25 * (hi - lo), lo + 0.75 * (hi - lo)};  // clamped at both ends
    const CsrLut ss = build_supersampled_lut_1d(p, 9, 7, RadialUnit::TwoThetaDeg, img.radial, 6, 1, range);
    const CsrLut counting = build_counting_lut_1d(img.radial, 6, range);
    EXPECT_EQ(ss.row_ptr, counting.row_ptr);
    EXPECT_EQ(ss.col, counting.col);
    for (std::size_t b = 0; b < 6; ++b)
        for (auto e = ss.row_ptr[b]; e < ss.row_ptr[b + 1]; ++e)
            EXPECT_EQ((*ss.weights)[e], 1.0 / double(ss.row_ptr[b + 1] - ss.row_ptr[b]));
    EXPECT_GT(ss.row_ptr[1], 0u);
    EXPECT_GT(ss.row_ptr[6] - ss.row_ptr[5], 0u);
}

struct SuperCase {
    const char* name;
    RadialUnit unit;
    std::size_t rows, cols, n, n_ss;
    std::optional<std::pair<double, double>> range;  // radial range (1-D) or azimuthal pair (2-D)
    friend void PrintTo(const SuperCase& c, std::ostream* os) { *os << c.name; }
};

class Supersampled1d : public ::testing::TestWithParam<SuperCase> {};

TEST_P(Supersampled1d, MatchesDirectConstruction) {
    const SuperCase& c = GetParam();
    const Poni p = tilted();
    const Image img = image_of(p, c.rows, c.cols, c.unit);
    const CsrLut lut = build_supersampled_lut_1d(p, c.rows, c.cols, c.unit, img.radial, c.n, c.n_ss, c.range);
    expect_same_table(lut, direct_supersampled_1d(p, img, c.unit, c.n, c.n_ss, c.range));
    expect_normalised(lut);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Supersampled1d,
    ::testing::Values(SuperCase{"auto_range", RadialUnit::TwoThetaDeg, 13, 11, 25, 3, std::nullopt},
                      SuperCase{"range", RadialUnit::QInvAngstrom, 13, 11, 25, 4, std::pair{1.0, 2.0}},
                      SuperCase{"several_tasks", RadialUnit::TwoThetaRad, 60, 70, 80, 5, std::nullopt}),
    test::CaseName());

class Supersampled2d : public ::testing::TestWithParam<SuperCase> {};

TEST_P(Supersampled2d, MatchesDirectConstruction) {
    const SuperCase& c = GetParam();
    const Poni p = tilted();
    const Image img = image_of(p, c.rows, c.cols, c.unit);
    const auto [lower_a, width_a] = supersampled_azimuth(p, img, c.n_ss, 5, c.range);
    const CsrLut lut =
        build_supersampled_lut_2d(p, c.rows, c.cols, c.unit, img.radial, img.chi, c.n, 5, c.n_ss, c.range);
    expect_same_table(lut, direct_supersampled_2d(p, img, c.unit, c.n, 5, c.n_ss, c.range, lower_a, width_a));
    expect_normalised(lut);
    // Without the chi array the centres' chi extremes are found in place: the same table.
    expect_same_table(build_supersampled_lut_2d(p, c.rows, c.cols, c.unit, img.radial, {}, c.n, 5, c.n_ss, c.range),
                      lut);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Supersampled2d,
    ::testing::Values(SuperCase{"full_azimuth", RadialUnit::TwoThetaDeg, 13, 11, 8, 3, std::nullopt},
                      SuperCase{"wrapping_pair", RadialUnit::QInvNanometre, 13, 11, 8, 2, std::pair{0.5, 0.7}}),
    test::CaseName());

// Pixels are settled whole where possible: radially from tan^2(two-theta)
// of their sub-pixels, azimuthally from the chi of their corner sub-pixels.
// Each geometry puts the beam's point somewhere that tests those shortcuts
// (inside the detector, on a sub-pixel centre or a pixel corner, on the
// detector's edge, off it), or tilts the detector past two-theta = pi / 2
// where tan^2 does not apply; the azimuthal windows cross chi = +-pi.
struct GeometryCase {
    const char* name;
    double poni1_px, poni2_px;  // the beam's point in pixels (row, column)
    double rot1, rot2, rot3;
    std::size_t n_ss;
    RadialUnit unit;
    friend void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }
};

class SupersampledGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(SupersampledGeometry, MatchesDirectConstruction) {
    const GeometryCase& c = GetParam();
    const std::size_t rows = 26, cols = 21, nr = 12;
    Poni p = tilted();
    p.distance = 0.02;
    p.poni1 = c.poni1_px * p.pixel1;
    p.poni2 = c.poni2_px * p.pixel2;
    p.rot1 = c.rot1, p.rot2 = c.rot2, p.rot3 = c.rot3;
    const Image img = image_of(p, rows, cols, c.unit);
    const auto [lo, hi] = min_max(img.radial);
    // A corner sub-pixel of pixel (7, 5) on a radial edge, and on an azimuthal
    // edge up to the rounding of the window origin.
    std::vector<std::uint32_t> pixel;
    const Angles sub = sub_pixel_angles(p, rows, cols, c.n_ss, pixel);
    const std::size_t corner = 7 * c.n_ss * cols * c.n_ss + 5 * c.n_ss;
    const double corner_radial = to_radial_unit(std::vector{sub.two_theta[corner]}, c.unit, p.wavelength)[0];
    for (const auto& range : {std::optional<std::pair<double, double>>{},
                              std::optional{std::pair{lo + 0.2 * (hi - lo), lo + 0.7 * (hi - lo)}},
                              std::optional{std::pair{corner_radial, hi}}})
        expect_same_table(build_supersampled_lut_1d(p, rows, cols, c.unit, img.radial, nr, c.n_ss, range),
                          direct_supersampled_1d(p, img, c.unit, nr, c.n_ss, range));
    // Full azimuth in 36 bins, and windows of 0.3 rad, one centred on chi =
    // pi, one with an edge on the corner sub-pixel's chi.
    for (const auto& [na, pair] : {std::pair{std::size_t{36}, std::optional<std::pair<double, double>>{}},
                                   std::pair{std::size_t{13}, std::optional{std::pair{kPi, 0.3}}},
                                   std::pair{std::size_t{13}, std::optional{std::pair{sub.chi[corner] + 0.15, 0.3}}}}) {
        const auto [lower_a, width_a] = supersampled_azimuth(p, img, c.n_ss, na, pair);
        expect_same_table(build_supersampled_lut_2d(p, rows, cols, c.unit, img.radial, {}, nr, na, c.n_ss, pair),
                          direct_supersampled_2d(p, img, c.unit, nr, na, c.n_ss, pair, lower_a, width_a));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SupersampledGeometry,
    ::testing::Values(GeometryCase{"beam_inside", 12.3, 9.6, 0.0, 0.0, 0.0, 5, RadialUnit::TwoThetaRad},
                      GeometryCase{"beam_on_sub_pixel_centre", 12.5, 9.5, 0.0, 0.0, 0.0, 3, RadialUnit::TwoThetaDeg},
                      GeometryCase{"beam_on_pixel_corner", 13.0, 10.0, 0.0, 0.0, 0.0, 4, RadialUnit::QInvNanometre},
                      GeometryCase{"beam_on_edge", 0.0, 10.4, 0.0, 0.0, 0.1, 5, RadialUnit::TwoThetaRad},
                      GeometryCase{"beam_off_detector", -30.0, 45.0, 0.05, 0.02, 0.0, 5, RadialUnit::QInvAngstrom},
                      GeometryCase{"tilted", 26.7, 48.7, 0.12, -0.05, 0.3, 3, RadialUnit::TwoThetaRad},
                      GeometryCase{"past_right_angle", 12.3, -27.0, 1.3, 0.4, 0.0, 5, RadialUnit::TwoThetaRad},
                      GeometryCase{"one_sub_pixel", 12.3, 9.6, 0.1, 0.0, 0.0, 1, RadialUnit::TwoThetaRad}),
    test::CaseName());

// Sub-pixels closer to a bin boundary than the fast angle estimate can tell
// apart are binned by their exact angles: bins a few units in the last place
// wide around a sub-pixel's two-theta (1-D), and a window edge on a
// sub-pixel's chi (2-D).
TEST(Supersampled, SubPixelsOnBinBoundariesKeepTheirExactBins) {
    const Poni p = tilted();
    const std::size_t rows = 13, cols = 11, n_ss = 3;
    const Image img = image_of(p, rows, cols, RadialUnit::TwoThetaRad);
    std::vector<std::uint32_t> pixel;
    const Angles a = sub_pixel_angles(p, rows, cols, n_ss, pixel);
    const std::size_t mid = a.two_theta.size() / 2;
    for (std::size_t s = 0; s < a.two_theta.size(); s += a.two_theta.size() / 7) {
        const double v = a.two_theta[s];
        for (const auto& range : {std::pair{v, v + 1e-8}, std::pair{v - 5e-15, v + 5e-15}}) {
            const CsrLut lut =
                build_supersampled_lut_1d(p, rows, cols, RadialUnit::TwoThetaRad, img.radial, 100, n_ss, range);
            expect_same_table(lut, direct_supersampled_1d(p, img, RadialUnit::TwoThetaRad, 100, n_ss, range));
        }
    }
    const double step = 0.7;
    const auto pair = std::pair{a.chi[mid] + step * 0.5, step};
    const CsrLut lut =
        build_supersampled_lut_2d(p, rows, cols, RadialUnit::TwoThetaRad, img.radial, img.chi, 6, 5, n_ss, pair);
    expect_same_table(lut, direct_supersampled_2d(p, img, RadialUnit::TwoThetaRad, 6, 5, n_ss, pair,
                                                  pair.first + step * -0.5, step));
}

// Rows of more sub-pixels than the estimates are kept for (cols * n_ss^2
// past 2^20) take the library path throughout; same tables.
TEST(Supersampled, ManySubPixelsPerRow) {
    const Poni p = tilted();
    const Image img = image_of(p, 2, 3, RadialUnit::TwoThetaRad);
    const CsrLut lut = build_supersampled_lut_1d(p, 2, 3, RadialUnit::TwoThetaRad, img.radial, 7, 600, std::nullopt);
    expect_same_table(lut, direct_supersampled_1d(p, img, RadialUnit::TwoThetaRad, 7, 600, std::nullopt));
}

TEST(Supersampled, AutoRangeCoversBorderSubPixels) {
    const Poni p = tilted();
    const Image img = image_of(p, 10, 12, RadialUnit::TwoThetaRad);
    const AxisRange r = supersampled_auto_range(p, 10, 12, RadialUnit::TwoThetaRad, img.radial, 7, 4);
    std::vector<double> p1, p2;
    for (int i = 0; i < 40; ++i) p1.push_back(i * 0.25 + 0.125), p2.push_back(0.125);
    const auto tth = two_theta_at_points(p, p1, p2);
    for (double v : tth) EXPECT_GE(v, r.lower);
    for (double v : img.radial) EXPECT_LT(v, r.upper);
    EXPECT_EQ(r.width, (r.upper - r.lower) / 7);
}

TEST(Supersampled, WithoutSubPixels) {
    const Poni p = tilted();
    const Image img = image_of(p, 4, 4, RadialUnit::TwoThetaRad);
    const CsrLut empty = build_supersampled_lut_1d(p, 4, 4, RadialUnit::TwoThetaRad, img.radial, 3, 0, std::pair{0.0, 1.0});
    EXPECT_EQ(empty.row_ptr, (std::vector<std::uint64_t>{0, 0, 0, 0}));
    EXPECT_EQ(fault_text([&] {
                  build_supersampled_lut_1d(p, 4, 4, RadialUnit::TwoThetaRad, img.radial, 3, 0, std::nullopt);
              }),
              "index out of bounds: the len is 0 but the index is 0");
}

// ---- Faults -------------------------------------------------------------------

TEST(Builders, FaultsNameTheirCause) {
    Poni p = tilted();
    const Image img = image_of(p, 3, 3, RadialUnit::TwoThetaRad);
    const auto& r = img.radial;
    const auto& c = img.chi;
    const auto deg = RadialUnit::TwoThetaDeg;
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[&] { build_counting_lut_1d(r, 0, std::nullopt); }, "n_bins must be positive"},
        {[&] { build_counting_lut_1d({}, 3, std::nullopt); }, "index out of bounds: the len is 0 but the index is 0"},
        {[&] { build_counting_lut_2d(r, c, 0, 0, std::pair{0.0, 0.0}); }, "azimuthal_step must be positive"},
        {[&] { build_counting_lut_2d(r, c, 2, 2, std::pair{0.0, kNaN}); }, "azimuthal_step must be positive"},
        {[&] { build_counting_lut_2d(r, c, 0, 2, std::nullopt); }, "n_radial must be positive"},
        {[&] { build_counting_lut_2d(r, c, 2, 0, std::nullopt); }, "n_azimuthal must be positive"},
        {[&] { build_pixel_split_lut_1d(p, 3, 3, deg, r, 0, std::nullopt); }, "n_bins must be positive"},
        {[&] { build_pixel_split_lut_2d(p, 3, 3, deg, r, c, 0, 0, std::pair{0.0, -1.0}); },
         "azimuthal_step must be positive"},
        {[&] { build_pixel_split_lut_2d(p, 3, 3, deg, r, c, 3, 0, std::nullopt); }, "n_azimuthal must be positive"},
        {[&] { build_pixel_split_lut_1d(p, 3, 3, RadialUnit::QInvAngstrom, r, 2, std::pair{0.0, 1.0}); },
         "Wavelength must be positive for q conversion"},
        {[&] { build_supersampled_lut_1d(p, 3, 3, deg, r, 0, 2, std::nullopt); }, "n_bins must be positive"},
        {[&] { build_supersampled_lut_2d(p, 3, 3, deg, r, c, 2, 2, 2, std::pair{0.0, 0.0}); },
         "azimuthal_step must be positive"},
        {[&] { build_supersampled_lut_2d(p, 3, 3, RadialUnit::QInvNanometre, r, c, 2, 2, 2, std::nullopt); },
         "Wavelength must be positive for q conversion"},
        {[&] { build_pixel_split_lut_2d(p, 3, 3, deg, r, std::span(c).first(2), 2, 2, std::nullopt); },
         "per-pixel chi array has 2 values for 9 pixels"},
        {[&] { build_counting_lut_2d(r, std::span(c).first(2), 2, 2, std::nullopt); },
         "per-pixel radial and chi arrays differ in length: 9 and 2"},
        {[&] { build_pixel_split_lut_1d(p, 1u << 16, 1u << 16, deg, r, 2, std::nullopt); },
         "image too large for a lookup table: 65536 x 65536 pixels (at most 4294967295)"},
    };
    p.wavelength = 0.0;
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(fault_text(cases[i].first), cases[i].second) << "case " << i;
}

}  // namespace
}  // namespace quelvane
