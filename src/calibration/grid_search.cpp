/*
 * Finds a starting detector geometry by a grid search. make_grid_axes lays out a distance axis,
 * two rotation axes and two beam-centre offset axes, and GridAxes::candidate decodes a flat index
 * into one node. A scorer rates every node in parallel against a thinned subset of the peaks.
 * grid_search uses the vote scorer, which also picks the best distance within each node's stretch
 * of the distance axis. It ranks nodes by their excess over chance, refines the leading ones in
 * parallel with automatic ring assignment, and keeps the one that puts the most peaks on rings.
 * score_grid and select_starts are a direct ring-match scorer and ranking over the same grid.
 */
#include "calibration/grid_search.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <limits>
#include <numeric>

#include "calibration/calibrant.h"
#include "calibration/ring_center.h"
#include "calibration/verify.h"
#include "parallel/parallel.h"

namespace quelvane::calibration {
namespace {

// Smallest ring-assignment tolerance of the refinements, rad of 2θ.
constexpr double kMinAssignTol = 0.005;
// Candidates scored per task: large enough to amortise the task and its
// ring-hit flag array, small enough to balance 59,150 candidates.
constexpr std::size_t kCandidatesPerTask = 64;

// Relative width of the distance bins of the vote.
constexpr double kVoteBinRel = 0.004;

Error not_assigned() { return Error::value("could not confidently assign ellipses to calibrant rings"); }

// x^n by binary powering, the integer power of the geometric distance axis.
double integer_power(double x, std::uint64_t n) {
    // Binary powering: x is squared once per bit and multiplied into r for each set bit. Example:
    // n = 5 (binary 101) gives r = x · x⁴.
    double r = 1.0;
    while (true) {
        if (n & 1u) r *= x;
        n >>= 1;
        if (n == 0) break;
        x *= x;
    }
    return r;
}

// `count` values evenly spaced over [-half_range, +half_range]; a single
// value (-half_range) when count <= 1.
std::vector<double> symmetric_axis(double half_range, std::uint64_t count) {
    // Example: half_range 0.1 and count 5 give step 0.05 and the values -0.1, -0.05, 0, 0.05, 0.1.
    if (count <= 1) return {-half_range};
    std::vector<double> values(static_cast<std::size_t>(count));
    const double step = 2.0 * half_range / static_cast<double>(count - 1);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = -half_range + static_cast<double>(i) * step;
    return values;
}

}  // namespace

std::optional<std::uint64_t> grid_candidate_count(const GridOptions& options) {
    // Each axis has at least one node.
    std::uint64_t total = std::max<std::uint64_t>(options.distance_steps, 1);
    // The candidate count is the product of the distance, rot1, rot2, poni1 and poni2 axis sizes.
    // Each multiplication is checked against the uint64 maximum first, so an overflowing product
    // returns nothing instead of wrapping. Example: 10 distances, 5 rotations and 3 offsets give
    // 10 × 5 × 5 × 3 × 3 = 2250.
    for (std::uint64_t factor : {options.rot_steps, options.rot_steps, options.poni_steps, options.poni_steps}) {
        const std::uint64_t f = std::max<std::uint64_t>(factor, 1);
        if (total > std::numeric_limits<std::uint64_t>::max() / f) return std::nullopt;
        total *= f;
    }
    return total;
}

std::size_t GridAxes::size() const {
    // Must agree with the decoding in candidate(): each in-plane direction has one rotation axis
    // and one offset axis.
    return distances.size() * rotations.size() * rotations.size() * offsets.size() * offsets.size();
}

GridCandidate GridAxes::candidate(std::size_t index) const {
    const std::size_t n_off = offsets.size();
    const std::size_t n_rot = rotations.size();
    // Mixed-radix decoding: the poni2 offset varies fastest, then poni1, rot2 and rot1, with
    // distance slowest. Example with 3 offsets and 5 rotations: index 47 gives o2 = 2, o1 = 0, r2
    // = 0, r1 = 1 and distance node 0.
    const std::size_t o2 = index % n_off;
    index /= n_off;
    const std::size_t o1 = index % n_off;
    index /= n_off;
    const std::size_t r2 = index % n_rot;
    index /= n_rot;
    const std::size_t r1 = index % n_rot;
    index /= n_rot;
    // The 0.5 moves from a pixel index to the pixel centre, the same convention the scorers use
    // for peaks. index must be below size().
    return GridCandidate{
        .distance = distances[index],
        .poni1 = (centroid.first + offsets[o1] + 0.5) * pixel1,
        .poni2 = (centroid.second + offsets[o2] + 0.5) * pixel2,
        .rot1 = rotations[r1],
        .rot2 = rotations[r2],
    };
}

GridAxes make_grid_axes(std::span<const Point> peaks, double pixel1, double pixel2, const GridOptions& options) {
    GridAxes axes;
    // The centroid is a fallback centre that grid_search replaces when a ring centre is found.
    // With no peaks n is zero and the centroid becomes NaN, so grid_search rejects an empty list
    // first.
    double sum1 = 0.0, sum2 = 0.0;
    for (const Point& p : peaks) {
        sum1 += p.first;
        sum2 += p.second;
    }
    const double n = static_cast<double>(peaks.size());
    axes.centroid = {sum1 / n, sum2 / n};
    axes.pixel1 = pixel1;
    axes.pixel2 = pixel2;

    if (options.distance_steps > 1) {
        // Distances are geometric from distance_min to distance_max. Example: 0.05 to 0.8 in 5
        // steps gives ratio 2 and nodes 0.05, 0.1, 0.2, 0.4 and 0.8.
        const double ratio = std::pow(options.distance_max / options.distance_min,
                                      1.0 / static_cast<double>(options.distance_steps - 1));
        axes.distances.resize(static_cast<std::size_t>(options.distance_steps));
        for (std::size_t i = 0; i < axes.distances.size(); ++i)
            axes.distances[i] = options.distance_min * integer_power(ratio, i);
    } else {
        axes.distances = {options.distance_min};
    }
    axes.rotations = symmetric_axis(options.rot_max, options.rot_steps);
    axes.offsets = symmetric_axis(options.poni_search_radius_px, options.poni_steps);
    return axes;
}

std::vector<std::size_t> grid_scoring_subset(std::size_t n_peaks, std::uint64_t max_peaks) {
    std::size_t step = 1;
    // step = ceil(n_peaks / max_peaks), and every step-th peak is taken. Example: 10000 peaks with
    // a cap of 3000 give step 4 and 2500 peaks. max_peaks must be positive whenever n_peaks
    // exceeds it.
    if (n_peaks > max_peaks) step = static_cast<std::size_t>((n_peaks + max_peaks - 1) / max_peaks);
    std::vector<std::size_t> subset;
    subset.reserve((n_peaks + step - 1) / step);
    for (std::size_t i = 0; i < n_peaks; i += step) subset.push_back(i);
    return subset;
}

std::vector<GridScore> score_grid(const GridAxes& axes, std::span<const Point> subset,
                                  std::span<const double> ring_two_theta, double tolerance_rad) {
    // Holds one score per grid node. Each parallel chunk writes only its own entries.
    std::vector<GridScore> scores(axes.size());
    const std::size_t n_rings = ring_two_theta.size();

    // Pre-filter in cos 2θ: a peak can only match ring k when cos 2θ lies in
    // [cos(2θ_k + tol), cos(2θ_k − tol)] (2θ clamped to [0, π]). The window is
    // widened by far more than the rounding of either side, so it never
    // rejects a peak the exact test below would accept; the arctangent is
    // then evaluated only for the few peaks near some ring.
    constexpr double kCosMargin = 1e-12;
    std::vector<std::pair<double, double>> cos_window(n_rings);  // (low, high)
    for (std::size_t k = 0; k < n_rings; ++k) {
        const double lo_angle = std::max(ring_two_theta[k] - tolerance_rad, 0.0);
        const double hi_angle = std::min(ring_two_theta[k] + tolerance_rad, std::numbers::pi);
        cos_window[k] = {std::cos(hi_angle) - kCosMargin, std::cos(lo_angle) + kCosMargin};
    }
    auto near_some_ring = [&](double cos_two_theta) {
        for (const auto& [low, high] : cos_window) {
            if (cos_two_theta >= low && cos_two_theta <= high) return true;
        }
        return false;
    };

    parallel::for_chunks(scores.size(), kCandidatesPerTask, [&](std::size_t begin, std::size_t end) {
        // Per-task scratch, cleared for each candidate, so tasks share nothing but the read-only
        // inputs.
        std::vector<unsigned char> ring_hit(n_rings);
        Poni poni;
        poni.pixel1 = axes.pixel1;
        poni.pixel2 = axes.pixel2;
        for (std::size_t c = begin; c < end; ++c) {
            const GridCandidate cand = axes.candidate(c);
            poni.distance = cand.distance;
            poni.poni1 = cand.poni1;
            poni.poni2 = cand.poni2;
            poni.rot1 = cand.rot1;
            poni.rot2 = cand.rot2;
            const ForwardModel m(poni);  // sines and cosines once per candidate
            // Lab-frame coefficients of the in-plane offsets (rot3 = 0 folded in by the model).
            const double u1 = m.c2 * m.c3, u2 = m.c2 * m.s3, u3 = m.s2;
            const double v1 = m.c3 * m.s1 * m.s2 - m.c1 * m.s3, v2 = m.c1 * m.c3 + m.s1 * m.s2 * m.s3,
                         v3 = -m.c2 * m.s1;
            const double w1 = -m.distance * (m.c1 * m.c3 * m.s2 + m.s1 * m.s3),
                         w2 = -m.distance * (m.c1 * m.s2 * m.s3 - m.c3 * m.s1), w3 = m.distance * m.c1 * m.c2;
            std::fill(ring_hit.begin(), ring_hit.end(), 0);
            std::uint32_t matched = 0;
            std::uint32_t hit = 0;
            // Both ends start outside [-1, 1] so the first numeric cosine sets them. NaN never
            // updates them, because comparisons with NaN are false.
            double cos_lo = 2.0, cos_hi = -2.0;
            for (const Point& p : subset) {
                const double a = (p.first + 0.5) * m.pixel1 - m.poni1;
                const double b = (p.second + 0.5) * m.pixel2 - m.poni2;
                const double t1 = a * u1 + b * v1 + w1;
                const double t2 = a * u2 + b * v2 + w2;
                const double t3 = a * u3 + b * v3 + w3;
                // cos 2θ is the z component of the pixel's lab-frame vector divided by the
                // vector's length.
                const double cos_two_theta = t3 / std::sqrt(t1 * t1 + t2 * t2 + t3 * t3);
                if (cos_two_theta < cos_lo) cos_lo = cos_two_theta;
                if (cos_two_theta > cos_hi) cos_hi = cos_two_theta;
                // NaN (a point at the sample) falls through to the exact test.
                if (!std::isnan(cos_two_theta) && !near_some_ring(cos_two_theta)) continue;

                const double tth = m.two_theta(p.first, p.second);  // the refinement's exact model
                // Nearest ring strictly within tolerance; the first on ties.
                std::size_t best = n_rings;
                // Starting best_diff at the tolerance makes the test strict: a peak exactly tol
                // away from every ring stays unmatched.
                double best_diff = tolerance_rad;
                for (std::size_t k = 0; k < n_rings; ++k) {
                    const double diff = std::abs(ring_two_theta[k] - tth);
                    if (diff < best_diff) {
                        best_diff = diff;
                        best = k;
                    }
                }
                if (best == n_rings) continue;
                ++matched;
                // ring_hit counts each ring once, so `hit` is the number of distinct rings with at
                // least one matched peak.
                if (!ring_hit[best]) {
                    ring_hit[best] = 1;
                    ++hit;
                }
            }
            // Excess subtracts the matches chance alone would give: peaks spread evenly over the
            // observed 2θ band land in ring windows in proportion to the share of the band they
            // cover. Example: a 0.4 rad band with two 0.01 rad windows is 5% covered, so 1000
            // peaks expect 50, and 300 matches score 250.
            double excess = static_cast<double>(matched);
            // This is false only when no cosine was a number, for example with an empty subset.
            // Excess then stays equal to matched.
            if (cos_lo <= cos_hi) {
                // Clamping guards acos against rounding just outside [-1, 1]. The larger cosine
                // gives the smaller angle.
                const double band_lo = std::acos(std::min(cos_hi, 1.0));
                const double band_hi = std::acos(std::max(cos_lo, -1.0));
                double covered = 0.0;
                for (double ring : ring_two_theta) {
                    const double lo = std::max(ring - tolerance_rad, band_lo);
                    const double hi = std::min(ring + tolerance_rad, band_hi);
                    if (hi > lo) covered += hi - lo;
                }
                if (band_hi > band_lo)
                    excess -= static_cast<double>(subset.size()) * std::min(1.0, covered / (band_hi - band_lo));
            }
            scores[c] = GridScore{hit, matched, excess};
        }
    });
    return scores;
}

namespace {

// The first top_k (at least one) candidates of `order` that match any peak.
std::vector<std::size_t> leading_starts(std::span<const std::size_t> order, std::span<const GridScore> scores,
                                        std::uint64_t top_k) {
    // A top_k of 0 is treated as 1. Candidates matching no peak are skipped, so fewer than top_k
    // starts, or none, can be returned.
    const std::uint64_t wanted = std::max<std::uint64_t>(top_k, 1);
    std::vector<std::size_t> starts;
    for (std::size_t c : order) {
        if (starts.size() >= wanted) break;
        if (scores[c].peaks_matched > 0) starts.push_back(c);
    }
    return starts;
}

}  // namespace

std::vector<std::size_t> select_starts(std::span<const GridScore> scores, std::uint64_t top_k) {
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The sort is stable, so among equal scores the lower grid index comes first.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (scores[a].rings_hit != scores[b].rings_hit) return scores[a].rings_hit > scores[b].rings_hit;
        return scores[a].peaks_matched > scores[b].peaks_matched;
    });
    return leading_starts(order, scores, top_k);
}

std::vector<GridScore> score_grid_votes(const GridAxes& axes, std::span<const Point> subset,
                                        std::span<const double> ring_two_theta, double bin_rel) {
    std::vector<GridScore> scores(axes.size());
    std::vector<double> ring_tan;
    // Only rings with 0 < 2θ < π/2 have a positive, finite tangent to vote with; the others take
    // no part.
    for (double t : ring_two_theta)
        if (t > 0.0 && t < std::numbers::pi / 2) ring_tan.push_back(std::tan(t));
    if (ring_tan.empty() || subset.empty() || !(bin_rel > 0.0)) return scores;
    // Half the ratio between neighbouring nodes, in log distance.
    double half_span = std::log(1.25);
    // half_span is half the log ratio of neighbouring distance nodes, so each node votes over
    // distances up to halfway to its neighbours. With a single node the stretch is ±log 1.25.
    if (axes.distances.size() > 1) half_span = 0.5 * std::log(axes.distances[1] / axes.distances[0]);
    const double log_bin = std::log1p(bin_rel);
    // Example: nodes a factor 2 apart give half_span 0.3466 and log_bin 0.003992, so there are
    // ceil(173.6) + 1 = 175 bins.
    const auto n_bins = static_cast<std::size_t>(std::ceil(2.0 * half_span / log_bin)) + 1;
    // Above 2^20 bins nothing is scored, and the scores are returned as they were created.
    if (n_bins > (1u << 20)) return scores;

    std::vector<double> log_ring_tan;
    for (double rt : ring_tan) log_ring_tan.push_back(std::log(rt));
    parallel::for_chunks(scores.size(), kCandidatesPerTask, [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint32_t> votes(n_bins);
        std::vector<double> peak_tan(subset.size());
        for (std::size_t c = begin; c < end; ++c) {
            const GridCandidate cand = axes.candidate(c);
            Poni poni;
            poni.pixel1 = axes.pixel1;
            poni.pixel2 = axes.pixel2;
            poni.distance = cand.distance;
            poni.poni1 = cand.poni1;
            poni.poni2 = cand.poni2;
            poni.rot1 = cand.rot1;
            poni.rot2 = cand.rot2;
            const ForwardModel m(poni);
            // Lab-frame coefficients as in score_grid: tan 2θ = |t_xy| / t_z.
            const double u1 = m.c2 * m.c3, u2 = m.c2 * m.s3, u3 = m.s2;
            const double v1 = m.c3 * m.s1 * m.s2 - m.c1 * m.s3, v2 = m.c1 * m.c3 + m.s1 * m.s2 * m.s3,
                         v3 = -m.c2 * m.s1;
            const double w1 = -m.distance * (m.c1 * m.c3 * m.s2 + m.s1 * m.s3),
                         w2 = -m.distance * (m.c1 * m.s2 * m.s3 - m.c3 * m.s1), w3 = m.distance * m.c1 * m.c2;
            std::fill(votes.begin(), votes.end(), 0u);
            std::uint64_t total = 0;
            for (std::size_t i = 0; i < subset.size(); ++i) {
                const double a = (subset[i].first + 0.5) * m.pixel1 - m.poni1;
                const double b = (subset[i].second + 0.5) * m.pixel2 - m.poni2;
                const double t1 = a * u1 + b * v1 + w1;
                const double t2 = a * u2 + b * v2 + w2;
                const double t3 = a * u3 + b * v3 + w3;
                // On an untilted detector tan 2θ is the in-plane radius over the distance. A peak
                // at or beyond 90° (t3 <= 0) gets 0 and casts no vote.
                peak_tan[i] = t3 > 0.0 ? std::sqrt(t1 * t1 + t2 * t2) / t3 : 0.0;
                if (!(peak_tan[i] > 0.0) || !std::isfinite(peak_tan[i])) {
                    peak_tan[i] = 0.0;
                    continue;
                }
                // Peak tangents are computed at the node's distance. Because tan 2θ goes as 1 /
                // distance on an untilted detector, ring k is reached at node × peak_tan /
                // ring_tan. Adding half_span shifts that log ratio into the bin range [0, 2
                // half_span).
                const double log_pt = std::log(peak_tan[i]) + half_span;
                for (double lrt : log_ring_tan) {
                    // log(D / node) + half span for the distance putting this peak on this ring.
                    const double x = log_pt - lrt;
                    if (!(x >= 0.0 && x < 2.0 * half_span)) continue;
                    // Each (peak, ring) pair casts one vote for the distance bin it implies; total
                    // counts all votes cast.
                    ++votes[static_cast<std::size_t>(x / log_bin)];
                    ++total;
                }
            }
            std::size_t best = 0;
            std::uint32_t best_votes = 0;
            // Finds the best pair of adjacent bins, taking the first on ties. A cluster that
            // straddles a bin boundary is therefore counted whole.
            for (std::size_t b = 0; b + 1 < n_bins; ++b) {
                const std::uint32_t v = votes[b] + votes[b + 1];
                if (v > best_votes) {
                    best_votes = v;
                    best = b;
                }
            }
            GridScore& score = scores[c];
            if (best_votes == 0) continue;
            // The pair's shared edge, the start of bin best + 1, converts back to a distance: node
            // × exp((best + 1) log_bin − half_span).
            score.distance = cand.distance * std::exp((static_cast<double>(best) + 1.0) * log_bin - half_span);
            score.peaks_matched = best_votes;
            // Excess is measured against an even spread: two of n_bins bins would hold
            // 2·total/n_bins votes by chance. Example: 1750 votes in 175 bins expect 20, so a pair
            // holding 220 scores 200.
            score.excess = static_cast<double>(best_votes) -
                           2.0 * static_cast<double>(total) / static_cast<double>(n_bins);
            // Rings that the best distance places peaks on.
            const double scale = score.distance / cand.distance;
            std::uint32_t hit = 0;
            for (double rt : ring_tan) {
                for (std::size_t i = 0; i < subset.size(); ++i) {
                    if (peak_tan[i] > 0.0 && std::abs(std::log(peak_tan[i] / (rt * scale))) <= log_bin) {
                        ++hit;
                        break;
                    }
                }
            }
            score.rings_hit = hit;
        }
    });
    return scores;
}

std::vector<std::size_t> rank_starts(std::span<const GridScore> scores, std::uint64_t top_k) {
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Nodes are ranked by excess, then by rings hit. The sort is stable, so any remaining ties
        // keep grid order.
        if (scores[a].excess != scores[b].excess) return scores[a].excess > scores[b].excess;
        return scores[a].rings_hit > scores[b].rings_hit;
    });
    return leading_starts(order, scores, top_k);
}

Result<GridOutcome> grid_search(std::span<const Point> peaks, std::span<const double> d_spacings, double wavelength,
                                double pixel1, double pixel2, const GridOptions& options) {
    // With no peaks the centroid would be undefined and no ring could be assigned.
    if (peaks.empty()) return fail(not_assigned());
    // A zero cap would leave no scoring subset (and no step size).
    if (options.max_peaks == 0) return fail(Error::value("grid_max_peaks must be positive"));
    if (auto count = grid_candidate_count(options); !count || *count > kMaxGridCandidates)
        return fail(Error::value("grid search options give too many candidates (more than " +
                                 std::to_string(kMaxGridCandidates) +
                                 "); lower grid_distance_steps, grid_rot_steps or grid_poni_steps"));

    std::vector<double> ring_two_theta;
    // Only the first max_ring_index spacings are scored. Spacings for which bragg_two_theta gives
    // nothing are dropped, so ring_two_theta indices can differ from d_spacings indices. The
    // refinement below still receives the full d_spacings.
    const std::size_t n_rings =
        static_cast<std::size_t>(std::min<std::uint64_t>(d_spacings.size(), options.max_ring_index));
    for (std::size_t k = 0; k < n_rings; ++k) {
        if (auto tth = bragg_two_theta(d_spacings[k], wavelength)) ring_two_theta.push_back(*tth);
    }
    if (ring_two_theta.empty()) return fail(not_assigned());

    GridAxes axes = make_grid_axes(peaks, pixel1, pixel2, options);
    // The offsets are searched around the rings' common centre where one is
    // found: around the peak centroid, a beam 50 px from the nearest node
    // leaves every ring off its predicted place.
    if (auto centre = estimate_ring_center(peaks, RingCenterOptions{})) axes.centroid = *centre;
    std::vector<Point> subset;
    // Scoring uses the thinned subset; the refinement and the final selection use all peaks.
    for (std::size_t i : grid_scoring_subset(peaks.size(), options.max_peaks)) subset.push_back(peaks[i]);
    const std::vector<GridScore> scores = score_grid_votes(axes, subset, ring_two_theta, kVoteBinRel);

    const std::vector<std::size_t> starts = rank_starts(scores, options.top_k);
    if (starts.empty()) return fail(not_assigned());

    std::vector<double> d1(peaks.size()), d2(peaks.size());
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        d1[i] = peaks[i].first;
        d2[i] = peaks[i].second;
    }
    // No peak has a ring yet. With auto_assign the refinement labels each peak with a ring itself,
    // within assign_tol.
    const std::vector<std::optional<std::uint64_t>> no_rings(peaks.size());
    RefineOptions refine_options;
    refine_options.loss = LossKind::Huber;
    refine_options.huber_c = options.huber_c;
    refine_options.auto_assign = true;
    // assign_tol never falls below kMinAssignTol (0.005 rad of 2θ), whatever tolerance_rad is.
    refine_options.assign_tol = std::max(options.tolerance_rad, kMinAssignTol);
    refine_options.max_iter = options.max_iter;
    refine_options.tol = options.tol;
    refine_options.free = options.free;

    // The refinements are independent pure computations: run them side by
    // side, then choose among them in start order.
    const auto refined = parallel::map<std::optional<RefineResult>>(
        starts.size(),
        [&](std::size_t s) -> std::optional<RefineResult> {
            const GridCandidate cand = axes.candidate(starts[s]);
            Poni start;
            start.pixel1 = pixel1;
            start.pixel2 = pixel2;
            // The voted distance replaces the node's distance when one was found; the rotations
            // and beam centre stay at the node's values.
            start.distance = scores[starts[s]].distance > 0.0 ? scores[starts[s]].distance : cand.distance;
            start.poni1 = cand.poni1;
            start.poni2 = cand.poni2;
            start.rot1 = cand.rot1;
            start.rot2 = cand.rot2;
            start.wavelength = wavelength;
            auto r = refine_geometry(start, d1, d2, no_rings, d_spacings, refine_options);
            // A failed refinement leaves an empty slot, which the selection below skips.
            if (!r) return std::nullopt;
            return std::move(*r);
        },
        1);

    // Most peaks on rings first: the smallest residual alone prefers a
    // refinement that kept a handful of points.
    std::vector<std::size_t> on_rings(refined.size(), 0);
    // Each refined geometry is checked against every peak, not just the scoring subset.
    for (std::size_t s = 0; s < refined.size(); ++s)
        if (refined[s]) on_rings[s] = verify_peaks(refined[s]->poni, peaks, d_spacings, VerifyOptions{}).n_on_rings;
    std::optional<std::size_t> best;
    for (std::size_t s = 0; s < refined.size(); ++s) {
        if (!refined[s]) continue;
        // Ties in peaks on rings go to the smaller rms. Any further tie keeps the earlier,
        // higher-ranked start.
        if (!best || on_rings[s] > on_rings[*best] ||
            (on_rings[s] == on_rings[*best] && refined[s]->rms_rad < refined[*best]->rms_rad))
            best = s;
    }
    if (!best) return fail(not_assigned());

    GridOutcome outcome;
    outcome.refinement = *refined[*best];
    outcome.n_starts = starts.size();
    // peaks_matched here is the start's vote count, not a count measured on the refined geometry.
    outcome.peaks_matched = scores[starts[*best]].peaks_matched;
    // outcome.start reports the grid node itself, with the node's distance rather than the voted
    // distance the refinement started from.
    outcome.start = axes.candidate(starts[*best]);
    return outcome;
}

}  // namespace quelvane::calibration
