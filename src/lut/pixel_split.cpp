#include "lut/pixel_split.h"

#include <cmath>
#include <limits>

#include "common/error.h"
#include "geometry/approx_atan2.h"
#include "lut/assemble.h"
#include "lut/pixel_major.h"
#include "math/binning.h"
#include "parallel/parallel.h"
#include "parallel/release_pages.h"

namespace quelvane {
namespace {

using lut_detail::Entry;
using lut_detail::EntryList;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// Below this coordinate difference an edge counts as parallel to the clip
// boundary and the intersection takes the edge's start point.
constexpr double kEdgeEpsilon = 2.220446049250313e-16;
// Pixels per builder task; fixed, so the task split never depends on the pool.
using parallel::kPixelGrain;
// A pixel's corner vectors (t2, t1) map affinely to its centre's, so when the
// corner chi values span less than pi the centre chi lies between them (up to
// rounding far below this margin) and no corner is more than pi away from it:
// unwrapping cannot change anything and the centre chi need not be evaluated.
constexpr double kUnwrapFreeSpan = 3.0;

template <class Inside, class Cross>
[[gnu::always_inline]] inline std::size_t clip_stage(const Vertex* in, std::size_t n, Vertex* o, Inside inside, Cross cross) {
    std::size_t m = 0;
    Vertex p = in[n - 1];
    bool p_in = inside(p);
    for (std::size_t k = 0; k < n; ++k) {
        const Vertex q = in[k];
        const bool q_in = inside(q);
        if (q_in) {
            if (!p_in) o[m++] = cross(p, q);
            o[m++] = q;
        } else if (p_in) {
            o[m++] = cross(p, q);
        }
        p = q;
        p_in = q_in;
    }
    return m;
}

[[gnu::always_inline]] inline Vertex cross_vertical(const Vertex& p, const Vertex& q, double x) {
    if (std::fabs(q.x - p.x) < kEdgeEpsilon) return {x, p.y};
    return {x, p.y + (q.y - p.y) * ((x - p.x) / (q.x - p.x))};
}

[[gnu::always_inline]] inline Vertex cross_horizontal(const Vertex& p, const Vertex& q, double y) {
    if (std::fabs(q.y - p.y) < kEdgeEpsilon) return {p.x, y};
    return {p.x + (q.x - p.x) * ((y - p.y) / (q.y - p.y)), y};
}

// Clips against the four boundaries in order. A stage whose boundary has
// every vertex inside emits exactly its input (each vertex once, in order), so
// it is skipped; most pixels cross at most one of the four boundaries.
// buffer(which, needed) returns scratch buffer 0 or 1 with room for `needed`
// vertices (a stage emits at most twice its input).
template <class Buffer>
[[gnu::always_inline]] inline std::span<const Vertex> clip_rect(const Vertex* in, std::size_t n, double x_lo, double x_hi, double y_lo,
                                  double y_hi, Buffer&& buffer) {
    const Vertex* cur = in;
    int next = 0;
    auto stage = [&](auto inside, auto cross) {
        bool all_inside = true;
        for (std::size_t k = 0; k < n && all_inside; ++k) all_inside = inside(cur[k]);
        if (all_inside) return;
        Vertex* out = buffer(next, 2 * n);
        n = clip_stage(cur, n, out, inside, cross);
        cur = out;
        next ^= 1;
    };
    if (n == 0) return {};
    stage([&](const Vertex& v) { return v.x >= x_lo; },
          [&](const Vertex& p, const Vertex& q) { return cross_vertical(p, q, x_lo); });
    if (n == 0) return {};
    stage([&](const Vertex& v) { return v.x <= x_hi; },
          [&](const Vertex& p, const Vertex& q) { return cross_vertical(p, q, x_hi); });
    if (n == 0) return {};
    stage([&](const Vertex& v) { return v.y >= y_lo; },
          [&](const Vertex& p, const Vertex& q) { return cross_horizontal(p, q, y_lo); });
    if (n == 0) return {};
    stage([&](const Vertex& v) { return v.y <= y_hi; },
          [&](const Vertex& p, const Vertex& q) { return cross_horizontal(p, q, y_hi); });
    if (n == 0) return {};
    return {cur, n};
}

// Signed shoelace area of n vertices (polygon_area's arithmetic).
[[gnu::always_inline]] inline double shoelace(const Vertex* v, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const Vertex& p = v[i];
        const Vertex& q = v[i + 1 == n ? 0 : i + 1];
        sum += p.x * q.y - q.x * p.y;
    }
    return 0.5 * sum;
}

// The corner polygon of one pixel in (radial, chi), chi unwrapped around the
// centre chi, with its extents.
struct PixelQuad {
    Vertex v[4];
    double area;
    double r_lo, r_hi, c_lo, c_hi;
};

// Reads pixel (row, col)'s corners in the order (r, c), (r, c+1), (r+1, c+1),
// (r+1, c). centre_chi() is called only when unwrapping could matter.
template <class CentreChi>
[[gnu::always_inline]] inline PixelQuad make_quad(const CornerGrid& grid, std::size_t cols, std::size_t row, std::size_t col,
                    CentreChi&& centre_chi) {
    const std::size_t t = row * (cols + 1) + col;
    const std::size_t u = t + cols + 1;
    const std::size_t idx[4] = {t, t + 1, u + 1, u};
    PixelQuad q;
    double phi[4];
    for (int i = 0; i < 4; ++i) {
        q.v[i].x = grid.radial[idx[i]];
        phi[i] = grid.chi[idx[i]];
    }
    double lo = phi[0], hi = phi[0];
    for (int i = 1; i < 4; ++i) {
        if (phi[i] < lo) lo = phi[i];
        if (phi[i] > hi) hi = phi[i];
    }
    if (!(hi - lo < kUnwrapFreeSpan) || std::isnan(phi[0] + phi[1] + phi[2] + phi[3])) {
        const double e = centre_chi();
        for (double& f : phi) {
            if (f - e > kPi) f -= kTwoPi;
            else if (f - e < -kPi) f += kTwoPi;
        }
    }
    for (int i = 0; i < 4; ++i) q.v[i].y = phi[i];
    q.area = shoelace(q.v, 4);
    q.r_lo = q.r_hi = q.v[0].x;
    q.c_lo = q.c_hi = q.v[0].y;
    for (int i = 1; i < 4; ++i) {
        if (q.v[i].x < q.r_lo) q.r_lo = q.v[i].x;
        if (q.v[i].x > q.r_hi) q.r_hi = q.v[i].x;
        if (q.v[i].y < q.c_lo) q.c_lo = q.v[i].y;
        if (q.v[i].y > q.c_hi) q.c_hi = q.v[i].y;
    }
    return q;
}

[[gnu::always_inline]] inline std::int64_t floor_index(double value, double lower, double width) {
    return saturating_i64(std::floor((value - lower) / width));
}

// Radial bin span of a quad, clamped to [0, n - 1]; false when it misses the axis.
[[gnu::always_inline]] inline bool radial_span(const PixelQuad& q, double lower, double width, std::size_t n, std::int64_t& lo, std::int64_t& hi) {
    lo = floor_index(q.r_lo, lower, width);
    hi = floor_index(q.r_hi, lower, width);
    if (hi < 0 || lo >= static_cast<std::int64_t>(n)) return false;
    if (hi > static_cast<std::int64_t>(n) - 1) hi = static_cast<std::int64_t>(n) - 1;
    if (lo < 0) lo = 0;
    return true;
}

// Clip buffers for a pixel quad: four stages at most double the vertex count
// each, so 4 * 2^4 vertices always fit and no size checks are needed.
struct QuadScratch {
    Vertex a[64], b[64];
};

// Area of the quad's piece inside the rectangle; 0 when fewer than three
// vertices are left (the area may be NaN for NaN corners).
[[gnu::always_inline]] inline double piece_area(const PixelQuad& q, double x_lo, double x_hi, double y_lo, double y_hi, QuadScratch& s) {
    // A quad inside the rectangle clips to itself, vertex for vertex, so its
    // own area is the exact result.
    if (q.r_lo >= x_lo && q.r_hi <= x_hi && q.c_lo >= y_lo && q.c_hi <= y_hi) return q.area;
    const auto piece = clip_rect(q.v, 4, x_lo, x_hi, y_lo, y_hi,
                                 [&](int which, std::size_t) { return which == 0 ? s.a : s.b; });
    if (piece.size() <= 2) return 0.0;
    return shoelace(piece.data(), piece.size());
}

// Runs task(begin, end, entries) over fixed pixel ranges and returns the
// tasks' entry lists in pixel order; `bins` receives each list's least and
// greatest bin, found while the list is still in the cache.
template <class Task>
std::vector<EntryList> collect_entries(std::size_t n_pixels, std::vector<TaskBins>& bins, Task&& task) {
    bins.assign((n_pixels + kPixelGrain - 1) / kPixelGrain, TaskBins{});
    return parallel::reduce_chunks<EntryList>(n_pixels, kPixelGrain, [&](std::size_t k0, std::size_t k1) {
        EntryList entries;
        // Room for four entries a pixel (most have one to three): a list's
        // pages are mapped for it alone, and those it never fills are never
        // touched, so room to spare costs nothing while a regrowth would copy.
        entries.reserve(4 * (k1 - k0));
        QuadScratch scratch;
        task(k0, k1, entries, scratch);
        TaskBins& range = bins[k0 / kPixelGrain];
        for (const Entry& e : entries) {
            range.lo = e.bin < range.lo ? e.bin : range.lo;
            range.hi = e.bin > range.hi ? e.bin : range.hi;
        }
        return entries;
    });
}

}  // namespace

std::span<const Vertex> clip_polygon(std::span<const Vertex> polygon, double x_lo, double x_hi, double y_lo,
                                     double y_hi, std::vector<Vertex>& scratch_a, std::vector<Vertex>& scratch_b) {
    return clip_rect(polygon.data(), polygon.size(), x_lo, x_hi, y_lo, y_hi, [&](int which, std::size_t needed) {
        std::vector<Vertex>& buffer = which == 0 ? scratch_a : scratch_b;
        if (buffer.size() < needed) buffer.resize(needed);
        return buffer.data();
    });
}

double polygon_area(std::span<const Vertex> vertices) { return shoelace(vertices.data(), vertices.size()); }

namespace {

// The entries of a table, task by task, with its axis and sizes.
struct Collected {
    std::vector<EntryList> tasks;
    std::vector<TaskBins> task_bins;
    UninitialisedVector<double> spare;  // storage the table's weights may take
    CsrLut axis;
    std::size_t n_bins = 0, n_pixels = 0;
};

// What the 1-D cutting of a range of pixels reads.
struct Pixels1d {
    const Poni& poni;
    const LabFrame& frame;
    const CornerGrid& grid;
    std::span<const double> radial;
    std::size_t cols, n_bins;
    double lower, width;
};

// The entries of pixels [k0, k1) of a 1-D table, in pixel order, given to
// emit(bin, pixel, weight).
template <class Emit>
[[gnu::always_inline]] inline void cut_1d(const Pixels1d& task, std::size_t k0, std::size_t k1, QuadScratch& scratch,
                                          Emit&& emit) {
    const std::size_t cols = task.cols, n_bins = task.n_bins;
    const double lower = task.lower, width = task.width;
    std::size_t row = k0 / cols, col = k0 % cols;
    for (std::size_t k = k0; k < k1; ++k, ++col) {
        if (col == cols) col = 0, ++row;
        const PixelQuad q =
            make_quad(task.grid, cols, row, col, [&] { return pixel_centre_chi(task.poni, task.frame, row, col); });
        const auto pixel = static_cast<std::uint32_t>(k);
        if (q.area != 0.0) {  // NaN areas take this branch too
            std::int64_t lo = 0, hi = 0;
            if (!radial_span(q, lower, width, n_bins, lo, hi)) continue;
            for (std::int64_t b = lo; b <= hi; ++b) {
                const double x_lo = lower + static_cast<double>(b) * width;
                const double a = piece_area(q, x_lo, x_lo + width, q.c_lo, q.c_hi, scratch);
                if (a != 0.0 && !std::isnan(a)) emit(static_cast<std::uint32_t>(b), pixel, std::fabs(a));
            }
        } else {
            // A degenerate pixel goes whole into the bin of its centre.
            const double pos = (task.radial[k] - lower) / width;
            if (pos >= 0.0) {
                const std::uint64_t b = saturating_u64(std::floor(pos));
                if (b < n_bins) emit(static_cast<std::uint32_t>(b), pixel, 1.0);
            }
        }
    }
}

// cut_1d into a task's entry list, or straight into the Runs layout. Built
// for 256-bit vector registers too, which round (floor) in one instruction;
// the arithmetic is the same operations in the same order either way.
QUELVANE_WIDE_VECTORS
void cut_pixels_1d(const Pixels1d& task, std::size_t k0, std::size_t k1, EntryList& entries,
                   QuadScratch& scratch) {
    cut_1d(task, k0, k1, scratch,
           [&](std::uint32_t bin, std::uint32_t pixel, double weight) { entries.push_back({bin, pixel, weight}); });
}

QUELVANE_WIDE_VECTORS
void cut_pixels_1d_runs(const Pixels1d& task, std::size_t k0, std::size_t k1, RunsWriter& out,
                        QuadScratch& scratch) {
    cut_1d(task, k0, k1, scratch,
           [&](std::uint32_t bin, std::uint32_t pixel, double weight) { out.add(bin, pixel, weight); });
}

// What the 2-D cutting of a range of pixels reads. Without a chi array (empty
// span) the few centre chi values needed are evaluated where needed.
struct Pixels2d {
    const Poni& poni;
    const LabFrame& frame;
    const CornerGrid& grid;
    std::span<const double> radial, chi;
    std::size_t cols, n_radial, n_azimuthal;
    double lower_r, width_r, lower_a, width_a;
};

// The entries of pixels [k0, k1) of a 2-D table, in pixel order (built as
// cut_pixels_1d is).
QUELVANE_WIDE_VECTORS
void cut_pixels_2d(const Pixels2d& task, std::size_t k0, std::size_t k1, EntryList& entries,
                   QuadScratch& scratch) {
    const std::size_t cols = task.cols, n_radial = task.n_radial, n_azimuthal = task.n_azimuthal;
    const double lower_r = task.lower_r, width_r = task.width_r, lower_a = task.lower_a, width_a = task.width_a;
    std::size_t row = k0 / cols, col = k0 % cols;
    for (std::size_t k = k0; k < k1; ++k, ++col) {
        if (col == cols) col = 0, ++row;
        const auto centre_chi = [&] {
            return task.chi.empty() ? pixel_centre_chi(task.poni, task.frame, row, col) : task.chi[k];
        };
        const PixelQuad q = make_quad(task.grid, cols, row, col, centre_chi);
        const auto pixel = static_cast<std::uint32_t>(k);
        if (q.area != 0.0) {
            std::int64_t lo = 0, hi = 0;
            if (!radial_span(q, lower_r, width_r, n_radial, lo, hi)) continue;
            const std::int64_t a_lo = floor_index(q.c_lo, lower_a, width_a);
            const std::int64_t a_hi = floor_index(q.c_hi, lower_a, width_a);
            for (std::int64_t t = lo; t <= hi; ++t) {
                const double x_lo = lower_r + static_cast<double>(t) * width_r;
                for (std::int64_t i = a_lo; i <= a_hi; ++i) {
                    const double y_lo = lower_a + static_cast<double>(i) * width_a;
                    const double a = piece_area(q, x_lo, x_lo + width_r, y_lo, y_lo + width_a, scratch);
                    if (a != 0.0) {  // NaN areas are kept, as in the counting decisions
                        const std::uint64_t wrapped =
                            static_cast<std::uint64_t>(i) < n_azimuthal ? static_cast<std::uint64_t>(i)
                                                                        : euclid_mod(i, n_azimuthal);
                        const std::size_t bin = static_cast<std::size_t>(t) + n_radial * wrapped;
                        entries.push_back({static_cast<std::uint32_t>(bin), pixel, std::fabs(a)});
                    }
                    if (i == std::numeric_limits<std::int64_t>::max()) break;
                }
            }
        } else {
            const std::size_t rb = radial_bin_index(task.radial[k], lower_r, width_r, n_radial);
            const std::size_t ab = azimuthal_bin_index(centre_chi(), lower_a, width_a, n_azimuthal);
            entries.push_back({static_cast<std::uint32_t>(rb + n_radial * ab), pixel, 1.0});
        }
    }
}

// The corner grid and axis of a 1-D table, its arguments checked.
struct Setup1d {
    CornerGrid grid;
    LabFrame frame;
    std::size_t n_pixels;
    double lower, width;
};

Setup1d setup_1d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                 std::span<const double> radial, std::size_t n_bins, std::optional<std::pair<double, double>> range,
                 std::size_t radial_room = 0) {
    lut_detail::require_positive_count(n_bins, "n_bins");
    lut_detail::require_entry_bins(n_bins);
    const std::size_t n_pixels = lut_detail::checked_pixel_count(rows, cols);
    lut_detail::require_build_memory(n_pixels, n_bins, lut_detail::kWeightedBuildBytesPerPixel);
    lut_detail::require_pixel_array(radial.size(), n_pixels, "radial");

    const RadialConverter convert(unit, poni);
    Setup1d s{corner_grid(poni, rows, cols, convert, radial_room), LabFrame(poni), n_pixels, 0.0, 0.0};
    if (range) {
        s.lower = range->first;
        s.width = (range->second + kRangeWidening - range->first) / static_cast<double>(n_bins);
    } else {
        const auto [lo, hi] = s.grid.radial_extent;
        s.lower = lo;
        s.width = (hi + kRangeWidening - lo) / static_cast<double>(n_bins);
    }
    return s;
}

Collected collect_1d(const Poni& poni, const Setup1d& s, std::size_t cols, std::span<const double> radial,
                     std::size_t n_bins) {
    Collected out;
    out.n_bins = n_bins;
    out.n_pixels = s.n_pixels;
    out.axis.min = s.lower;
    out.axis.width = s.width;
    const Pixels1d task{poni, s.frame, s.grid, radial, cols, n_bins, s.lower, s.width};
    out.tasks = collect_entries(s.n_pixels, out.task_bins,
                                [&](std::size_t k0, std::size_t k1, EntryList& entries, QuadScratch& scratch) {
                                    cut_pixels_1d(task, k0, k1, entries, scratch);
                                });
    return out;
}

Collected collect_1d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                     std::span<const double> radial, std::size_t n_bins,
                     std::optional<std::pair<double, double>> range) {
    return collect_1d(poni, setup_1d(poni, rows, cols, unit, radial, n_bins, range), cols, radial, n_bins);
}

// `radial_room`: room reserved in the corner radial values, whose storage is
// then kept as the spare for the table's weights.
Collected collect_2d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                     std::span<const double> radial, std::span<const double> chi, std::size_t n_radial,
                     std::size_t n_azimuthal, std::optional<std::pair<double, double>> azimuthal_pair,
                     std::size_t radial_room = 0) {
    if (azimuthal_pair) lut_detail::require_positive_step(azimuthal_pair->second);
    const std::size_t n_bins = lut_detail::checked_bin_product(n_radial, n_azimuthal);
    lut_detail::require_entry_bins(n_bins);
    const std::size_t n_pixels = lut_detail::checked_pixel_count(rows, cols);
    lut_detail::require_build_memory(n_pixels, n_bins, lut_detail::kWeightedBuildBytesPerPixel);
    lut_detail::require_pixel_array(radial.size(), n_pixels, "radial");
    if (!chi.empty()) lut_detail::require_pixel_array(chi.size(), n_pixels, "chi");

    const RadialConverter convert(unit, poni);
    CornerGrid grid = corner_grid(poni, rows, cols, convert, radial_room);
    const LabFrame frame(poni);

    const auto [r_lo, r_hi] = grid.radial_extent;
    const double lower_r = r_lo;
    const double width_r = (r_hi + kRangeWidening - r_lo) / static_cast<double>(n_radial);
    double lower_a = 0.0, width_a = 0.0;
    if (azimuthal_pair) {
        lower_a = azimuthal_pair->first + azimuthal_pair->second * -0.5;
        width_a = azimuthal_pair->second;
    } else {
        const auto [c_lo, c_hi] = grid.chi_extent;
        lower_a = c_lo;
        width_a = (c_hi + kRangeWidening - c_lo) / static_cast<double>(n_azimuthal);
    }

    Collected out;
    out.n_bins = n_bins;
    out.n_pixels = n_pixels;
    out.axis.n_radial = n_radial;
    out.axis.n_azimuthal = n_azimuthal;
    out.axis.radial_min_2d = lower_r;
    out.axis.radial_width_2d = width_r;
    out.axis.azimuthal_min = lower_a;
    out.axis.azimuthal_width = width_a;
    const Pixels2d task{poni, frame, grid, radial, chi, cols, n_radial, n_azimuthal, lower_r, width_r, lower_a, width_a};
    out.tasks = collect_entries(n_pixels, out.task_bins,
                                [&](std::size_t k0, std::size_t k1, EntryList& entries, QuadScratch& scratch) {
                                    cut_pixels_2d(task, k0, k1, entries, scratch);
                                });
    release_large(grid.chi);
    if (radial_room != 0) out.spare = std::move(grid.radial);
    else release_large(grid.radial);
    return out;
}

// The CSR table of collected entries.
CsrLut assemble(Collected&& c) {
    CsrLut lut = lut_detail::assemble_weighted(c.tasks, c.n_bins);
    lut.min = c.axis.min;
    lut.width = c.axis.width;
    lut.n_radial = c.axis.n_radial;
    lut.n_azimuthal = c.axis.n_azimuthal;
    lut.radial_min_2d = c.axis.radial_min_2d;
    lut.radial_width_2d = c.axis.radial_width_2d;
    lut.azimuthal_min = c.axis.azimuthal_min;
    lut.azimuthal_width = c.axis.azimuthal_width;
    return lut;
}

// The pixel-major table of collected entries. The lists are given back to
// the kernel by the pool's threads, not one after another on the calling one.
PixelMajorBuild pixel_major(Collected&& c) {
    PixelMajorTable table = pixel_major_weighted(c.tasks, c.n_bins, c.n_pixels, c.task_bins, std::move(c.spare));
    parallel::for_each(c.tasks.size(), [&](std::size_t k) { EntryList().swap(c.tasks[k]); }, 1);
    return PixelMajorBuild{std::move(c.axis), std::move(table)};
}

}  // namespace

CsrLut build_pixel_split_lut_1d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                std::span<const double> radial, std::size_t n_bins,
                                std::optional<std::pair<double, double>> range) {
    // Nothing shared is changed until the table is stored: a build can be abandoned.
    const parallel::InterruptibleScope interruptible;
    return assemble(collect_1d(poni, rows, cols, unit, radial, n_bins, range));
}

PixelMajorBuild build_pixel_split_table_1d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                           std::span<const double> radial, std::size_t n_bins,
                                           std::optional<std::pair<double, double>> range) {
    const parallel::InterruptibleScope interruptible;
    // The corner radial values get room for four weights a pixel: once the
    // pixels are cut, their storage takes the table's weights (mostly one or
    // two a pixel), whose first pages are then present already.
    Setup1d s = setup_1d(poni, rows, cols, unit, radial, n_bins, range, 4 * rows * cols);
    // Cut straight into the Runs layout, which every 1-D table fits unless
    // its bins are so narrow that pixels span hundreds of them, or pieces
    // within a pixel's span vanish; such tables take the general build.
    {
        PixelMajorTable table = start_runs_table(n_bins, s.n_pixels);
        const Pixels1d task{poni, s.frame, s.grid, radial, cols, n_bins, s.lower, s.width};
        std::vector<RunsTask> tasks(
            (s.n_pixels + parallel::kPixelGrain - 1) / parallel::kPixelGrain);
        parallel::for_chunks(s.n_pixels, parallel::kPixelGrain, [&](std::size_t k0, std::size_t k1) {
            RunsTask& out = tasks[k0 / parallel::kPixelGrain];
            // Room for four entries a pixel, as collect_entries keeps.
            out.weights.reserve(4 * (k1 - k0));
            RunsWriter writer(table, out);
            QuadScratch scratch;
            cut_pixels_1d_runs(task, k0, k1, writer, scratch);
        });
        if (join_runs_tasks(table, tasks)) {
            release_large(s.grid.chi);
            finish_runs_table(table, tasks, s.n_pixels, std::move(s.grid.radial));
            CsrLut axis;
            axis.min = s.lower;
            axis.width = s.width;
            return PixelMajorBuild{std::move(axis), std::move(table)};
        }
    }
    return pixel_major(collect_1d(poni, s, cols, radial, n_bins));
}

CsrLut build_pixel_split_lut_2d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                std::span<const double> radial, std::span<const double> chi, std::size_t n_radial,
                                std::size_t n_azimuthal, std::optional<std::pair<double, double>> azimuthal_pair) {
    const parallel::InterruptibleScope interruptible;
    return assemble(collect_2d(poni, rows, cols, unit, radial, chi, n_radial, n_azimuthal, azimuthal_pair));
}

PixelMajorBuild build_pixel_split_table_2d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                           std::span<const double> radial, std::span<const double> chi,
                                           std::size_t n_radial, std::size_t n_azimuthal,
                                           std::optional<std::pair<double, double>> azimuthal_pair) {
    const parallel::InterruptibleScope interruptible;
    // Room for four weights a pixel in the corner radial values' storage (see
    // build_pixel_split_table_1d).
    return pixel_major(
        collect_2d(poni, rows, cols, unit, radial, chi, n_radial, n_azimuthal, azimuthal_pair, 4 * rows * cols));
}

}  // namespace quelvane
