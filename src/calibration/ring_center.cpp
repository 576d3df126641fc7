/*
 * Estimates a common ring centre by RANSAC: each trial draws three distinct peaks from a seeded
 * SplitMix64 generator, takes their circumcentre, drops collinear or out-of-range candidates, and
 * scores the rest with a BandScorer. The scorer histograms every peak's distance from the
 * candidate and sums the top_k largest bin counts, so centres whose distances cluster into a few
 * narrow bands score high. One scorer is reused across all trials, with its buffers reset on each
 * call.
 */
#include "calibration/ring_center.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "calibration/rng.h"

namespace quelvane::calibration {
namespace {

// |det| of the three-point system below this: the points are collinear.
constexpr double kMinDeterminant = 1e-12;
// Up to this many bins the histogram is a dense array; beyond it (a tiny bin
// width or a huge radius) the occupied bins are counted from the sorted bin
// indices instead, which gives the same score without a giant allocation.
constexpr std::uint64_t kMaxDenseBins = 1u << 16;

// Saturating float -> count conversion: NaN and negatives give 0.
std::uint64_t saturating_count(double v) {
    // NaN fails the comparison, so it maps to 0 just like zero and negatives.
    if (!(v > 0.0)) return 0;
    // 2^64 is the first double past the uint64 range; converting it or anything larger with a cast
    // would be undefined.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::optional<Point> circumcentre(const Point& p1, const Point& p2, const Point& p3) {
    const auto [x1, y1] = p1;
    const auto [x2, y2] = p2;
    const auto [x3, y3] = p3;
    // det is zero exactly when the points are collinear. Example: (0,0), (1,0), (0,1) give det = 4
    // and, with n1 = 0, n2 = n3 = 1, a centre of (0.5, 0.5).
    const double det = 4.0 * ((y2 - y3) * (x1 - x2) - (x2 - x3) * (y1 - y2));
    if (std::abs(det) < kMinDeterminant) return std::nullopt;
    const double n1 = x1 * x1 + y1 * y1;
    const double n2 = x2 * x2 + y2 * y2;
    const double n3 = x3 * x3 + y3 * y3;
    const double cx = (2.0 * (y2 - y3) * (n1 - n2) - 2.0 * (y1 - y2) * (n2 - n3)) / det;
    const double cy = (2.0 * (x1 - x2) * (n2 - n3) - 2.0 * (x2 - x3) * (n1 - n2)) / det;
    return Point{cx, cy};
}

// Sums the `top_k` largest bin counts (all counts when top_k >= n_bins).
class BandScorer {
public:
    BandScorer(const RingCenterOptions& options, std::size_t n_peaks)
        : width_(options.radial_bin_width),
          max_radius_(options.max_radius_px),
          n_bins_(saturating_count(std::ceil(options.max_radius_px / options.radial_bin_width))),
          top_k_(options.top_k_bins) {
        // Example: a 5000 px radius at 4 px per bin gives 1250 dense bins, while 0.01 px per bin
        // gives 500000 bins, which takes the sorted-index path.
        if (n_bins_ <= kMaxDenseBins) counts_.resize(static_cast<std::size_t>(n_bins_));
        else bins_.reserve(n_peaks);
    }

    std::uint64_t score(std::span<const Point> peaks, const Point& centre) {
        const bool dense = n_bins_ <= kMaxDenseBins;
        if (dense) std::fill(counts_.begin(), counts_.end(), 0u);
        else bins_.clear();
        for (const Point& p : peaks) {
            const double dx = p.first - centre.first, dy = p.second - centre.second;
            const double r = std::sqrt(dx * dx + dy * dy);
            // Radii at or beyond max_radius and NaN distances are skipped.
            if (!std::isfinite(r) || !(r < max_radius_)) continue;
            const std::uint64_t bin = saturating_count(std::floor(r / width_));
            // Guards against floor rounding a radius just under max_radius up to n_bins.
            if (bin >= n_bins_) continue;
            if (dense) ++counts_[static_cast<std::size_t>(bin)];
            else bins_.push_back(bin);
        }
        if (!dense) {
            std::sort(bins_.begin(), bins_.end());
            counts_.clear();
            for (std::size_t i = 0; i < bins_.size();) {
                std::size_t j = i;
                while (j < bins_.size() && bins_[j] == bins_[i]) ++j;
                // Each run of equal sorted bin indices becomes one occupied bin's count.
                counts_.push_back(static_cast<std::uint32_t>(j - i));
                i = j;
            }
        }
        // Empty bins add nothing, so the top-k sum over occupied bins equals
        // the one over all n_bins bins.
        std::uint64_t total = 0;
        if (top_k_ < n_bins_ && top_k_ < counts_.size()) {
            const auto k = static_cast<std::ptrdiff_t>(top_k_);
            // Moves the k largest counts, in no particular order, to the front; only their sum is
            // needed.
            std::nth_element(counts_.begin(), counts_.begin() + k, counts_.end(), std::greater<>());
            for (auto it = counts_.begin(); it != counts_.begin() + k; ++it) total += *it;
        } else {
            for (std::uint32_t c : counts_) total += c;
        }
        return total;
    }

private:
    double width_;
    double max_radius_;
    std::uint64_t n_bins_;
    std::uint64_t top_k_;
    std::vector<std::uint32_t> counts_;
    std::vector<std::uint64_t> bins_;
};

}  // namespace

std::optional<Point> estimate_ring_center(std::span<const Point> peaks, const RingCenterOptions& options) {
    const std::size_t n = peaks.size();
    // At least three peaks are also what lets the redraw loops below find distinct indices and
    // end.
    if (n < 3 || options.max_trials == 0) return std::nullopt;

    SplitMix64 rng(options.rng_seed);
    BandScorer scorer(options, n);
    std::optional<Point> best;
    std::uint64_t best_score = 0;
    for (std::uint64_t trial = 0; trial < options.max_trials; ++trial) {
        const std::size_t i1 = rng.below(n);
        std::size_t i2 = rng.below(n);
        while (i2 == i1) i2 = rng.below(n);
        std::size_t i3 = rng.below(n);
        while (i3 == i1 || i3 == i2) i3 = rng.below(n);

        const auto centre = circumcentre(peaks[i1], peaks[i2], peaks[i3]);
        if (!centre) continue;
        const double dx = peaks[i1].first - centre->first, dy = peaks[i1].second - centre->second;
        const double r1 = std::sqrt(dx * dx + dy * dy);
        // Rejects centres whose first radius overflowed or that lie beyond max_radius_px from the
        // origin on either axis.
        if (!std::isfinite(r1) || !(std::abs(centre->first) <= options.max_radius_px) ||
            !(std::abs(centre->second) <= options.max_radius_px))
            continue;

        const std::uint64_t score = scorer.score(peaks, *centre);
        // A strictly higher score is needed, so ties keep the earlier centre, and the first valid
        // candidate is taken even when it scores 0.
        if (!best || score > best_score) {
            best = centre;
            best_score = score;
        }
    }
    return best;
}

}  // namespace quelvane::calibration
