/*
 * Finds ring ellipses in a list of peaks. solve5 and ellipse_from_conic turn a least-squares conic
 * fit into a centre, semi-axes and orientation. ransac_ellipses repeatedly samples five points and
 * keeps the fit with the most inliers. It then refits that ellipse to those inliers and removes
 * them from the remaining set before the next search. With a positive sample radius, PointGrid
 * bins the remaining points once per search, so the other four sample points come from near the
 * first. Afterwards merge_duplicates joins ellipses with close centres and sizes and refits each
 * group, and the final sort by semi-major axis renumbers every point's assignment to match.
 */
#include "calibration/ellipse.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "calibration/rng.h"

namespace quelvane::calibration {
namespace {

// Pivots smaller than this make the 5 x 5 normal equations singular.
constexpr double kSingularPivot = 1e-300;
// Conic discriminant and gradient magnitudes below this count as zero.
constexpr double kTiny = 1e-30;
// Floor of the minor axis in the axis ratio.
constexpr double kMinMinorAxis = 1e-12;

// Gaussian elimination with partial pivoting (first row on ties) and back
// substitution; false if a pivot column has no entry of usable size.
bool solve5(std::array<std::array<double, 5>, 5>& a, std::array<double, 5>& b, std::array<double, 5>& x) {
    // Eliminates column by column below the diagonal, leaving an upper triangle for back
    // substitution. x is written only once every pivot has passed.
    constexpr int n = 5;
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        double largest = std::abs(a[col][col]);
        for (int row = col + 1; row < n; ++row) {
            const double v = std::abs(a[row][col]);
            if (v > largest) {
                largest = v;
                pivot = row;
            }
        }
        // The negated test also rejects a NaN pivot, which a plain less-than comparison would let
        // through.
        if (!(largest >= kSingularPivot)) return false;
        // Swapping whole rows of a and b keeps each equation intact. x needs no reordering,
        // because columns never move.
        if (pivot != col) {
            std::swap(a[pivot], a[col]);
            std::swap(b[pivot], b[col]);
        }
        for (int row = col + 1; row < n; ++row) {
            const double factor = a[row][col] / a[col][col];
            // A zero multiplier would leave the row unchanged, so the update is skipped.
            if (factor == 0.0) continue;
            for (int k = col; k < n; ++k) a[row][k] -= factor * a[col][k];
            b[row] -= factor * b[col];
        }
    }
    // Back substitution starts from the last row. Each diagonal entry is the pivot chosen for that
    // column, and every one of them is at least kSingularPivot in size.
    for (int row = n - 1; row >= 0; --row) {
        double s = b[row];
        for (int k = row + 1; k < n; ++k) s -= a[row][k] * x[k];
        x[row] = s / a[row][row];
    }
    return true;
}

// Turns conic coefficients (F = -1) into an ellipse record, or nothing when
// the conic is not a real ellipse.
std::optional<Ellipse> ellipse_from_conic(const std::array<double, 5>& solution) {
    // The fit solves only for A..E with the constant fixed, so every conic arriving here has F =
    // -1 before any sign flip.
    double A = solution[0], B = solution[1], C = solution[2], D = solution[3], E = solution[4];
    double F = -1.0;
    // Flipping all six signs makes A positive without changing the curve. An ellipse then has a
    // positive-definite quadratic part and a negative value at its centre.
    if (A < 0.0) {
        A = -A, B = -B, C = -C, D = -D, E = -E, F = -F;
    }
    // 4AC - B² > 0 is the ellipse condition on the quadratic part. Values near zero
    // (parabola-like), negative values (hyperbola) and NaN all give nothing.
    const double delta = 4.0 * A * C - B * B;
    if (!(delta >= kTiny)) return std::nullopt;
    // lambda1 <= lambda2 are the eigenvalues of the symmetric matrix [[A, B/2], [B/2, C]]. The
    // smaller one belongs to the longer axis.
    const double r = std::sqrt(B * B + (A - C) * (A - C));
    const double lambda1 = (A + C - r) / 2.0;
    const double lambda2 = (A + C + r) / 2.0;
    if (!(lambda1 > 0.0) || !(lambda2 > 0.0)) return std::nullopt;
    // The centre is where both partial derivatives vanish. Solving 2A x + B y + D = 0 and B x + 2C
    // y + E = 0 gives these two quotients over the same determinant.
    const double cx = (B * E - 2.0 * C * D) / delta;
    const double cy = (B * D - 2.0 * A * E) / delta;
    // The conic's value at the centre must be negative for the curve to be a real, non-empty
    // ellipse. Zero means a single point and a positive value means no points at all.
    const double f0 = A * cx * cx + B * cx * cy + C * cy * cy + D * cx + E * cy + F;
    if (!(f0 < 0.0)) return std::nullopt;

    Ellipse e;
    e.conic = {A, B, C, D, E, F};
    e.cx = cx;
    e.cy = cy;
    // Semi-axis lengths are sqrt(-f0 / lambda). Example: x²/4 + y² - 1 = 0 gives A = 0.25, C = 1,
    // f0 = -1, lambda1 = 0.25 and lambda2 = 1, so semi_major = 2 and semi_minor = 1.
    e.semi_major = std::sqrt(-f0 / lambda1);
    e.semi_minor = std::sqrt(-f0 / lambda2);
    // With B and A - C both negligible the curve is a circle, so any orientation fits and theta is
    // pinned to 0.
    if (std::abs(B) < kTiny && std::abs(A - C) < kTiny) {
        e.theta = 0.0;
    } else if (std::abs(B) >= kTiny) {
        // The eigenvector of lambda1 satisfies (A - lambda1) x + (B/2) y = 0, so its slope y/x is
        // (lambda1 - A) / (B/2). atan keeps theta within (-pi/2, pi/2).
        e.theta = std::atan((lambda1 - A) / (0.5 * B));
    } else {
        // In the axis-aligned case the smaller of A and C marks the longer axis. A < C puts the
        // major axis along d1 (theta 0); otherwise it lies along d2 (pi/2).
        e.theta = A < C ? 0.0 : std::numbers::pi / 2.0;
    }
    return e;
}

// Accumulates the normal equations of Σ(φ·s − 1)², where φ = (x², xy, y², x, y) and s = (A, B, C,
// D, E). point_at hides direct versus indexed access, so both fit_conic overloads share this loop.
template <class PointAt>
std::optional<Ellipse> fit_conic_impl(std::size_t n, PointAt&& point_at) {
    // Five unknowns need at least five points. Exactly five give an interpolating conic when the
    // system is regular.
    if (n < 5) return std::nullopt;
    std::array<std::array<double, 5>, 5> m{};
    std::array<double, 5> b{};
    for (std::size_t i = 0; i < n; ++i) {
        const Point& p = point_at(i);
        const double x = p.first, y = p.second;
        const std::array<double, 5> phi{x * x, x * y, y * y, x, y};
        for (int r = 0; r < 5; ++r) {
            for (int c = 0; c < 5; ++c) m[r][c] += phi[r] * phi[c];
            // The right-hand side is Σφ because each point's target value is 1, which is the F =
            // -1 term moved across the equals sign.
            b[r] += phi[r];
        }
    }
    std::array<double, 5> solution{};
    // solve5 overwrites m and b in place; both are locals, so the caller's points are untouched.
    if (!solve5(m, b, solution)) return std::nullopt;
    return ellipse_from_conic(solution);
}

// With no max_axis_ratio set, no ellipse ever counts as too elongated.
bool exceeds_ratio(const Ellipse& e, const std::optional<double>& max_ratio) {
    return max_ratio.has_value() && e.axis_ratio() > *max_ratio;
}

// Candidates (positions into `remaining`' points) strictly closer than the threshold.
std::size_t count_inliers(const Ellipse& e, std::span<const Point> points, std::span<const std::size_t> remaining,
                          double threshold) {
    // Uses the same strict test as collect_inliers but only counts, without storing indices, for
    // each of the many RANSAC iterations.
    std::size_t count = 0;
    for (std::size_t idx : remaining) {
        if (ellipse_distance(e, points[idx].first, points[idx].second) < threshold) ++count;
    }
    return count;
}

std::vector<std::size_t> collect_inliers(const Ellipse& e, std::span<const Point> points,
                                         std::span<const std::size_t> remaining, double threshold) {
    // The output follows the order of `remaining`, which ransac_ellipses keeps ascending. Its
    // single-pass removal of inliers depends on that order.
    std::vector<std::size_t> out;
    for (std::size_t idx : remaining) {
        if (ellipse_distance(e, points[idx].first, points[idx].second) < threshold) out.push_back(idx);
    }
    return out;
}

// Walks up to the root, then points every node on the path straight at it, so later lookups from
// those nodes take one step.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t x) {
    std::size_t root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) x = std::exchange(parent[x], root);
    return root;
}

// Merges ellipses that are the same ring found twice: close centres and
// nearly equal semi-major axes. Renumbers the assignments to the groups.
void merge_duplicates(std::span<const Point> points, const RansacOptions& options, RansacResult& result) {
    const std::size_t n = result.ellipses.size();
    // Merging needs at least one positive tolerance. Both tests below must hold, so a tolerance of
    // zero demands an exact match in that measure.
    if (!(options.dedupe_center_dist > 0.0 || options.dedupe_size_rel > 0.0) || n < 2) return;

    std::vector<std::size_t> parent(n);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    for (std::size_t i = 0; i < n; ++i) {
        const Ellipse& ei = result.ellipses[i];
        for (std::size_t j = i + 1; j < n; ++j) {
            const Ellipse& ej = result.ellipses[j];
            const double centre_dist = std::hypot(ei.cx - ej.cx, ei.cy - ej.cy);
            // Computes the size difference relative to the larger semi-major axis; kTiny keeps the
            // division finite. Example: 100 and 101.5 give 0.0149, under the 0.02 default.
            const double size_rel = std::abs(ei.semi_major - ej.semi_major) /
                                    std::max({ei.semi_major, ej.semi_major, kTiny});
            if (centre_dist <= options.dedupe_center_dist && size_rel <= options.dedupe_size_rel) {
                const std::size_t ri = find_root(parent, i);
                const std::size_t rj = find_root(parent, j);
                // Hanging one root under the other joins the two sets. Joins are transitive, so a
                // chain A~B, B~C ends in one group even when A and C alone would not match.
                if (ri != rj) parent[ri] = rj;
            }
        }
    }

    std::vector<std::size_t> group_of(n);
    std::vector<std::size_t> first_member;  // lowest-index member per group
    {
        // Groups are numbered in ascending order of their root's index. The value n marks an index
        // that is not a root, and a group whose first member is not yet known.
        std::vector<std::size_t> group_of_root(n, n);
        for (std::size_t x = 0; x < n; ++x) {
            if (find_root(parent, x) == x) {
                group_of_root[x] = first_member.size();
                first_member.push_back(n);
            }
        }
        for (std::size_t x = 0; x < n; ++x) {
            group_of[x] = group_of_root[find_root(parent, x)];
            // x runs upwards, so the first index seen for a group is its lowest member.
            if (first_member[group_of[x]] == n) first_member[group_of[x]] = x;
        }
    }
    // Every group is refitted to its points, a single-member group included.
    std::vector<Ellipse> merged;
    merged.reserve(first_member.size());
    std::vector<std::size_t> members_points;
    for (std::size_t g = 0; g < first_member.size(); ++g) {
        members_points.clear();
        // Collects every point assigned to any ellipse of the group, so a merged group is refitted
        // to the union of its members' inliers.
        for (std::size_t p = 0; p < result.assignments.size(); ++p) {
            const auto& a = result.assignments[p];
            if (a && group_of[*a] == g) members_points.push_back(p);
        }
        std::optional<Ellipse> refit;
        if (members_points.size() >= 5) refit = fit_conic(points, members_points);
        // A group with fewer than five points, or whose refit fails, keeps the ellipse of its
        // lowest-index member unchanged.
        merged.push_back(refit ? *refit : result.ellipses[first_member[g]]);
    }
    // Assignments change from old ellipse index to group index, which matches the order of
    // `merged`.
    for (auto& a : result.assignments) {
        if (a) a = group_of[*a];
    }
    result.ellipses = std::move(merged);
}

// The remaining points binned on a uniform grid (cell lists in position
// order), so the points near a sample's first point are found without a
// pass over all of them.
class PointGrid {
public:
    // Rebuilt for every search because `remaining` shrinks each time an ellipse is accepted. Cells
    // store positions within `remaining`, not point indices.
    void build(std::span<const Point> points, std::span<const std::size_t> remaining, double cell) {
        min_x_ = min_y_ = std::numeric_limits<double>::infinity();
        // With `remaining` empty the bounds stay infinite, so their differences are non-finite and
        // both widths become 0, giving a single cell.
        double max_x = -min_x_, max_y = -min_y_;
        for (std::size_t idx : remaining) {
            min_x_ = std::min(min_x_, points[idx].first);
            min_y_ = std::min(min_y_, points[idx].second);
            max_x = std::max(max_x, points[idx].first);
            max_y = std::max(max_y, points[idx].second);
        }
        // Non-finite coordinates fall into the edge cells.
        const double width_x = std::isfinite(max_x - min_x_) ? max_x - min_x_ : 0.0;
        const double width_y = std::isfinite(max_y - min_y_) ? max_y - min_y_ : 0.0;
        // At most kMaxCellsPerSide cells per side, whatever the radius.
        cell_ = std::max({cell, width_x / kMaxCellsPerSide, width_y / kMaxCellsPerSide, kTiny});
        diagonal_ = std::hypot(width_x, width_y);
        // Cells per side are width / cell_, truncated, plus one so that the maximum coordinate has
        // a cell. Example: width 1000 and cell 10 give 101 cells.
        nx_ = static_cast<std::size_t>(width_x / cell_) + 1;
        ny_ = static_cast<std::size_t>(width_y / cell_) + 1;
        // Counting sort: start_[c + 1] first counts the points of cell c, then the prefix sum
        // turns start_[c] into the offset of cell c's first member. The extra slot marks the end
        // of the last cell.
        start_.assign(nx_ * ny_ + 1, 0);
        cell_of_.resize(remaining.size());
        for (std::size_t pos = 0; pos < remaining.size(); ++pos) {
            const Point& p = points[remaining[pos]];
            cell_of_[pos] = cell_x(p.first) * ny_ + cell_y(p.second);
            ++start_[cell_of_[pos] + 1];
        }
        for (std::size_t c = 0; c + 1 < start_.size(); ++c) start_[c + 1] += start_[c];
        members_.resize(remaining.size());
        // fill_ is a write cursor per cell. Iterating positions in ascending order keeps the
        // members of each cell ascending.
        fill_ = start_;
        for (std::size_t pos = 0; pos < remaining.size(); ++pos) members_[fill_[cell_of_[pos]]++] = pos;
    }

    // Positions (into `remaining`) of the points other than `centre_pos`
    // within `radius` of it, in cell order then position order.
    void near(std::span<const Point> points, std::span<const std::size_t> remaining, std::size_t centre_pos,
              double radius, std::vector<std::size_t>& out) const {
        out.clear();
        const Point& c = points[remaining[centre_pos]];
        const double r2 = radius * radius;
        // The square of cells covering the disc is clamped to the grid, so a radius reaching past
        // the edge stops at the border cells.
        const std::size_t x0 = cell_x(c.first - radius), x1 = cell_x(c.first + radius);
        const std::size_t y0 = cell_y(c.second - radius), y1 = cell_y(c.second + radius);
        for (std::size_t ix = x0; ix <= x1; ++ix) {
            for (std::size_t iy = y0; iy <= y1; ++iy) {
                const std::size_t cell = ix * ny_ + iy;
                for (std::size_t k = start_[cell]; k < start_[cell + 1]; ++k) {
                    const std::size_t pos = members_[k];
                    if (pos == centre_pos) continue;
                    const Point& p = points[remaining[pos]];
                    const double dx = p.first - c.first, dy = p.second - c.second;
                    // The distance test is inclusive and compares squared values, so no square
                    // root is taken per candidate.
                    if (dx * dx + dy * dy <= r2) out.push_back(pos);
                }
            }
        }
    }

    // Diagonal of the points' bounding box: a radius this large holds them all.
    double diagonal() const { return diagonal_; }

private:
    static constexpr double kMaxCellsPerSide = 256.0;

    // Offsets at or below zero, and NaN, map to cell 0. Anything at or beyond the last cell maps
    // to the last one, so every point lands in some cell.
    std::size_t clamp_cell(double offset, std::size_t n) const {
        if (!(offset > 0.0)) return 0;
        const double c = std::floor(offset / cell_);
        return c >= static_cast<double>(n - 1) ? n - 1 : static_cast<std::size_t>(c);
    }
    std::size_t cell_x(double x) const { return clamp_cell(x - min_x_, nx_); }
    std::size_t cell_y(double y) const { return clamp_cell(y - min_y_, ny_); }

    double min_x_ = 0.0, min_y_ = 0.0, cell_ = 1.0, diagonal_ = 0.0;
    std::size_t nx_ = 1, ny_ = 1;
    std::vector<std::size_t> start_, fill_, members_, cell_of_;
};

// Draws `k` distinct positions from `pool` into `chosen[first..first+k)`.
void draw_distinct(SplitMix64& rng, std::span<const std::size_t> pool, std::array<std::size_t, 5>& chosen,
                   std::size_t first) {
    // Rejection sampling redraws repeats, so the loop ends only if the pool holds at least 5 -
    // first values not already in chosen[0..first). In ransac_ellipses a neighbour list has at
    // least four entries and excludes the centre. all_positions has at least five entries.
    for (std::size_t k = first; k < 5;) {
        const std::size_t pos = pool[rng.below(pool.size())];
        if (std::find(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(k), pos) !=
            chosen.begin() + static_cast<std::ptrdiff_t>(k))
            continue;
        chosen[k++] = pos;
    }
}

}  // namespace

// Example: semi-axes of 100 and 50 give 2. A minor axis of 0 gives semi_major / 1e-12 instead of a
// division by zero.
double Ellipse::axis_ratio() const { return semi_major / std::max(semi_minor, kMinMinorAxis); }

std::optional<Ellipse> fit_conic(std::span<const Point> points) {
    return fit_conic_impl(points.size(), [&](std::size_t i) -> const Point& { return points[i]; });
}

std::optional<Ellipse> fit_conic(std::span<const Point> points, std::span<const std::size_t> indices) {
    return fit_conic_impl(indices.size(), [&](std::size_t i) -> const Point& { return points[indices[i]]; });
}

// Divides the algebraic residual by the gradient norm. Example: for x² + y² - 1 = 0 at (2, 0) the
// value is 3 and the gradient is 4, giving 0.75 against a true distance of 1, so the estimate is
// close only near the curve. Scaling all six coefficients leaves it unchanged.
double ellipse_distance(const Ellipse& e, double x, double y) {
    const auto& [A, B, C, D, E, F] = e.conic;
    const double gx = 2.0 * A * x + B * y + D;
    const double gy = 2.0 * C * y + B * x + E;
    const double g = std::sqrt(gx * gx + gy * gy);
    if (g < kTiny) return std::numeric_limits<double>::infinity();
    return std::abs(A * x * x + B * x * y + C * y * y + D * x + E * y + F) / g;
}

// order[new position] = old index. The sort is stable, so equal semi-major axes keep their
// previous relative order.
std::vector<std::size_t> sort_by_semi_major(std::vector<Ellipse>& ellipses) {
    std::vector<std::size_t> order(ellipses.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return ellipses[a].semi_major < ellipses[b].semi_major;
    });
    std::vector<Ellipse> sorted;
    sorted.reserve(ellipses.size());
    for (std::size_t old : order) sorted.push_back(ellipses[old]);
    ellipses = std::move(sorted);
    return order;
}

double default_sample_radius(std::span<const Point> points) {
    if (points.size() < 2) return 0.0;
    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
    double max_x = -min_x, max_y = -min_x;
    for (const Point& p : points) {
        min_x = std::min(min_x, p.first);
        min_y = std::min(min_y, p.second);
        max_x = std::max(max_x, p.first);
        max_y = std::max(max_y, p.second);
    }
    // Example: points spanning 0..300 by 0..400 have a bounding diagonal of 500 and give a radius
    // of 250.
    const double r = 0.5 * std::hypot(max_x - min_x, max_y - min_y);
    return std::isfinite(r) ? r : 0.0;
}

RansacResult ransac_ellipses(std::span<const Point> points, const RansacOptions& options) {
    RansacResult result;
    // Every point starts as an outlier; only the inliers of accepted ellipses are ever assigned.
    result.assignments.assign(points.size(), std::nullopt);

    // `remaining` holds point indices in ascending order, and samples are drawn as positions into
    // it.
    std::vector<std::size_t> remaining(points.size());
    std::iota(remaining.begin(), remaining.end(), std::size_t{0});
    SplitMix64 rng(options.rng_seed);
    // A conic fit needs five points, so fewer remaining points end the search even when
    // min_inliers is below five.
    const std::uint64_t min_size = std::max<std::uint64_t>(5, options.min_inliers);

    // Radii halve at most 30 times; a non-finite or non-positive radius samples globally.
    const bool local = options.sample_radius > 0.0 && std::isfinite(options.sample_radius);
    const std::uint32_t scales = std::clamp<std::uint32_t>(options.sample_scales, 1, 30);
    // Grid cells are as wide as the narrowest radius in use. Example: sample_radius 400 with
    // sample_scales 3 cycles through radii 400, 200 and 100 and builds 100 px cells.
    const double smallest_radius = options.sample_radius / static_cast<double>(std::uint64_t{1} << (scales - 1));
    PointGrid grid;
    std::vector<std::size_t> neighbours, all_positions;

    std::uint64_t searches = 0;
    // Each pass of this loop accepts at most one ellipse. It stops on too few points, a failed
    // consensus, or max_ellipses accepted.
    while (options.max_ellipses > 0) {
        if (remaining.size() < min_size) break;

        std::optional<Ellipse> best;
        std::size_t best_count = 0;
        std::array<std::size_t, 5> chosen{};
        std::array<std::size_t, 5> sample{};
        if (local) {
            // The grid and the identity position list are rebuilt for each search because
            // `remaining` has shrunk.
            grid.build(points, remaining, smallest_radius);
            all_positions.resize(remaining.size());
            std::iota(all_positions.begin(), all_positions.end(), std::size_t{0});
        }
        for (std::uint64_t it = 0; it < options.max_iterations; ++it) {
            if (local) {
                // The first point is drawn from all remaining points, so how many peaks a ring has
                // decides how often it seeds a sample.
                chosen[0] = rng.below(remaining.size());
                const double radius = options.sample_radius / static_cast<double>(std::uint64_t{1} << (it % scales));
                // A radius at least the bounding-box diagonal would return every other point, so
                // the plain position list is used instead of a grid query.
                if (radius < grid.diagonal()) {
                    grid.near(points, remaining, chosen[0], radius, neighbours);
                    // With too few neighbours for a five-point sample, the iteration is spent
                    // without a fit. Sparse regions therefore use up part of max_iterations.
                    if (neighbours.size() < 4) continue;
                    draw_distinct(rng, neighbours, chosen, 1);
                } else {
                    draw_distinct(rng, all_positions, chosen, 1);
                }
            } else {
                // Global sampling draws five distinct positions by rejection. `remaining` has at
                // least five entries here, so the loop ends.
                for (std::size_t k = 0; k < 5;) {
                    const std::size_t pos = rng.below(remaining.size());
                    if (std::find(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(k), pos) !=
                        chosen.begin() + static_cast<std::ptrdiff_t>(k))
                        continue;
                    chosen[k] = pos;
                    ++k;
                }
            }
            for (std::size_t k = 0; k < 5; ++k) sample[k] = remaining[chosen[k]];
            auto fit = fit_conic(points, sample);
            // Failed fits and over-elongated ellipses are skipped before counting, so they can
            // never become the best.
            if (!fit || exceeds_ratio(*fit, options.max_axis_ratio)) continue;
            const std::size_t count = count_inliers(*fit, points, remaining, options.inlier_threshold);
            // Only strictly more inliers replace the best, so on ties the earliest fit wins and a
            // given seed reproduces the same choice.
            if (!best || count > best_count) {
                best = fit;
                best_count = count;
            }
        }
        // best_count was measured on the sampled fit. The refit below must pass the same minimum
        // again.
        if (!best || best_count < options.min_inliers) break;

        const auto inliers = collect_inliers(*best, points, remaining, options.inlier_threshold);
        // Refits by least squares on all inliers, keeping the sampled fit if that fails. Inliers
        // are then collected again, because the refit moves the curve.
        const Ellipse refined = fit_conic(points, inliers).value_or(*best);
        if (exceeds_ratio(refined, options.max_axis_ratio)) break;
        const auto refined_inliers = collect_inliers(refined, points, remaining, options.inlier_threshold);
        if (refined_inliers.size() < options.min_inliers) break;

        const std::size_t index = result.ellipses.size();
        result.ellipses.push_back(refined);
        // The new ellipse's index is its acceptance order; the final sort renumbers it.
        for (std::size_t idx : refined_inliers) result.assignments[idx] = index;
        // Both lists are in ascending index order: drop the inliers in one pass.
        std::vector<std::size_t> kept;
        kept.reserve(remaining.size() - refined_inliers.size());
        std::size_t k = 0;
        for (std::size_t idx : remaining) {
            if (k < refined_inliers.size() && refined_inliers[k] == idx) {
                ++k;
                continue;
            }
            kept.push_back(idx);
        }
        remaining = std::move(kept);

        // max_ellipses counts accepted ellipses, not iterations, because searches grows only after
        // an acceptance.
        if (++searches >= options.max_ellipses) break;
    }

    // Merging runs on acceptance order before the sort, so the sort and the renumbering see only
    // the merged set.
    merge_duplicates(points, options, result);

    const auto order = sort_by_semi_major(result.ellipses);
    std::vector<std::size_t> new_position(order.size());
    // Inverts the permutation. Example: order {2, 0, 1} gives new_position[2] = 0, new_position[0]
    // = 1 and new_position[1] = 2, so a point on old ellipse 0 moves to ellipse 1.
    for (std::size_t pos = 0; pos < order.size(); ++pos) new_position[order[pos]] = pos;
    for (auto& a : result.assignments) {
        if (a) a = new_position[*a];
    }
    return result;
}

}  // namespace quelvane::calibration
