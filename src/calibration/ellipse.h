// Ring ellipses: an algebraic conic fit to peak coordinates, its conversion
// to centre / semi-axes / orientation, a first-order point-to-ellipse
// distance, and a sequential RANSAC that extracts several ring ellipses from
// one mixed peak list.
//
// Coordinates are peak-list pixels: x = d1 (row), y = d2 (column).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quelvane::calibration {

// A peak (d1, d2) in pixels.
using Point = std::pair<double, double>;

// A x² + B xy + C y² + D x + E y + F = 0 with F = ±1, and its geometric form.
struct Ellipse {
    std::array<double, 6> conic{};  // A, B, C, D, E, F
    double cx = 0.0;                // centre, d1
    double cy = 0.0;                // centre, d2
    double semi_major = 0.0;
    double semi_minor = 0.0;
    double theta = 0.0;  // major axis from the d1 axis towards d2, in (-pi/2, pi/2]

    // semi_major / semi_minor, guarded against a zero minor axis.
    double axis_ratio() const;
};

// Least-squares conic through the points with F fixed to -1; nothing for
// fewer than five points, a singular system or a conic that is not a real
// ellipse.
std::optional<Ellipse> fit_conic(std::span<const Point> points);
// The same over points[indices[i]], in index-list order.
std::optional<Ellipse> fit_conic(std::span<const Point> points, std::span<const std::size_t> indices);

// Sampson-type first-order distance in pixels; +infinity where the conic's
// gradient vanishes.
double ellipse_distance(const Ellipse& e, double x, double y);

struct RansacOptions {
    double inlier_threshold = 1.5;
    std::uint64_t min_inliers = 10;
    std::uint64_t max_iterations = 2000;
    std::uint64_t max_ellipses = 12;
    std::optional<double> max_axis_ratio;
    double dedupe_center_dist = 5.0;
    double dedupe_size_rel = 0.02;
    std::uint64_t rng_seed = 0xC0FFEEC0DE123456ULL;
    // Local sampling: 0 draws all five points of a sample from the whole
    // remaining set. A positive radius (pixels) draws the first point from the
    // whole set and the other four from the points within the radius of it, so
    // that on dense rings or short arcs a sample tends to come from one ring.
    double sample_radius = 0.0;
    // With local sampling, iteration i uses the radius
    // sample_radius / 2^(i mod sample_scales): wide neighbourhoods give
    // well-conditioned fits, narrow ones pure samples where rings are close.
    // A radius as long as the points' bounding-box diagonal draws from all of
    // them.
    std::uint32_t sample_scales = 1;
};

struct RansacResult {
    std::vector<Ellipse> ellipses;  // sorted by semi_major ascending
    // Per input point: index into `ellipses`, or nothing for an outlier.
    std::vector<std::optional<std::size_t>> assignments;
};

// Sequential RANSAC, duplicate merging and the final size sort. Never fails:
// too few points or no consensus simply give fewer ellipses. Single-threaded
// and deterministic for a given seed and point order.
RansacResult ransac_ellipses(std::span<const Point> points, const RansacOptions& options);

// Stable sort of ellipses by semi_major ascending; returns the permutation
// (new position -> old index) so callers can renumber assignments.
std::vector<std::size_t> sort_by_semi_major(std::vector<Ellipse>& ellipses);

// The widest neighbourhood radius that automatic calibration samples with:
// half the diagonal of the points' bounding box (0 for fewer than two points).
double default_sample_radius(std::span<const Point> points);

}  // namespace quelvane::calibration
