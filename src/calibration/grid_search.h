// Grid search calibration: scores a regular grid of candidate geometries
// (distance, PONI offsets around the peak centroid, two tilts) by how many
// peaks each places near calibrant rings beyond chance, refines the best few and
// keeps the refinement that places the most peaks on rings (then the smallest
// residual). Suits strongly tilted detectors where ellipse fitting is
// unreliable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "calibration/ellipse.h"
#include "calibration/refinement.h"
#include "common/error.h"

namespace quelvane::calibration {

struct GridOptions {
    double distance_min = 0.05;  // m
    double distance_max = 1.5;   // m
    std::uint64_t distance_steps = 18;
    double rot_max = 60.0 * 0.017453292519943295;  // rad
    std::uint64_t rot_steps = 13;
    double poni_search_radius_px = 200.0;
    std::uint64_t poni_steps = 5;
    double tolerance_rad = 8.0e-3;
    std::uint64_t max_peaks = 400;
    std::uint64_t max_ring_index = 12;
    std::uint64_t top_k = 8;
    // Refinement of the starts.
    double huber_c = 2.0e-3;
    std::uint64_t max_iter = 200;
    double tol = 1e-9;
    std::array<bool, 7> free{true, true, true, true, true, true, false};
};

// One candidate geometry; rot3 is 0.
struct GridCandidate {
    double distance = 0.0;
    double poni1 = 0.0;
    double poni2 = 0.0;
    double rot1 = 0.0;
    double rot2 = 0.0;
};

struct GridScore {
    std::uint32_t rings_hit = 0;
    std::uint32_t peaks_matched = 0;
    // Peaks matched beyond what chance gives: the peaks times the share of
    // their two-theta band that lies within the tolerance of a ring. A dense
    // calibrant with a wide tolerance matches nearly every peak anywhere.
    double excess = 0.0;
    // The distance of the best-voted bin (score_grid_votes), 0 otherwise.
    double distance = 0.0;
};

struct GridOutcome {
    RefineResult refinement;
    std::size_t n_starts = 0;
    std::size_t peaks_matched = 0;  // of the winning start
    GridCandidate start;            // the winning start
};

// The candidate grid: distance outermost, then rot1, rot2, the d1 offset and
// the d2 offset innermost. PONI offsets are pixels around the peak centroid.
struct GridAxes {
    std::vector<double> distances;
    std::vector<double> rotations;
    std::vector<double> offsets;
    Point centroid{};
    double pixel1 = 0.0;
    double pixel2 = 0.0;

    std::size_t size() const;
    GridCandidate candidate(std::size_t index) const;
};

// Candidates the options ask for; nothing when the count overflows. The grid
// search refuses more than kMaxGridCandidates.
inline constexpr std::uint64_t kMaxGridCandidates = 100'000'000;
std::optional<std::uint64_t> grid_candidate_count(const GridOptions& options);

// Axes for a non-empty peak list.
GridAxes make_grid_axes(std::span<const Point> peaks, double pixel1, double pixel2, const GridOptions& options);

// Indices of the scoring subset: all peaks when there are at most
// `max_peaks` (> 0), otherwise every step-th one from the first,
// step = ceil(n / max_peaks).
std::vector<std::size_t> grid_scoring_subset(std::size_t n_peaks, std::uint64_t max_peaks);

// Scores every candidate in parallel on the caller's pool; results in
// enumeration order, independent of the thread count. `ring_two_theta` holds
// the ring angles in ring order.
std::vector<GridScore> score_grid(const GridAxes& axes, std::span<const Point> subset,
                                  std::span<const double> ring_two_theta, double tolerance_rad);

// Starts of the refinements: candidates ordered by rings hit, then peaks
// matched (both descending; enumeration order on ties), those with matched
// peaks, at most max(top_k, 1) of them.
std::vector<std::size_t> select_starts(std::span<const GridScore> scores, std::uint64_t top_k);

// The scoring grid_search uses: per candidate orientation and offset, every
// peak votes, for every ring, for the distance that would put it on that ring
// (perpendicular scaling about the candidate's node distance, within half a
// node step either side), into bins of relative width `bin_rel`. The best pair
// of neighbouring bins gives the candidate's distance, its matched peaks and
// their excess over the votes chance places in two bins. Parallel over
// candidates; results in enumeration order.
std::vector<GridScore> score_grid_votes(const GridAxes& axes, std::span<const Point> subset,
                                        std::span<const double> ring_two_theta, double bin_rel);

// Starts ordered by excess over chance, then rings hit (descending; enumeration
// order on ties), those with matched peaks, at most max(top_k, 1).
std::vector<std::size_t> rank_starts(std::span<const GridScore> scores, std::uint64_t top_k);

// Fails with "could not confidently assign ellipses to calibrant rings" (no
// peaks, no ring angle, no matching candidate, every refinement failed) or
// "grid_max_peaks must be positive".
Result<GridOutcome> grid_search(std::span<const Point> peaks, std::span<const double> d_spacings, double wavelength,
                                double pixel1, double pixel2, const GridOptions& options);

}  // namespace quelvane::calibration
