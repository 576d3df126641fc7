/*
 * Finds rings among peak positions by their distance from an estimated common centre. The radii go
 * into a histogram that is smoothed with a mirrored Gaussian. Each local maximum of the smoothed
 * histogram selects a band of peaks near that radius, a conic is fitted to the band, and band
 * peaks within the band distance of the fitted ellipse become its inliers. Accepted ellipses are
 * then ordered by semi-major axis, and the peak assignments are remapped to that order.
 */
#include "calibration/radial.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quelvane::calibration {
namespace {

// Narrowest histogram bin, px.
constexpr double kMinBinWidth = 0.1;

// NaN and non-positive values give 0, and values at or above 2^64 give the maximum, so the cast
// never overflows.
std::uint64_t saturating_count(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Mirror an index about the edge bins without repeating them, then clamp.
std::size_t mirror(std::ptrdiff_t x, std::ptrdiff_t n) {
    // Example with n = 5: x = -2 gives 2, and x = 6 gives 2. The clamp catches offsets reaching
    // past a single reflection.
    if (x < 0) x = -x;
    if (x >= n) x = 2 * n - x - 2;
    return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(x, 0, n - 1));
}

// The kernel has radius ceil(3σ) and is normalised to sum 1, so smoothing keeps the total count; σ
// = 1 gives 7 taps.
std::vector<double> smooth(const std::vector<double>& counts, double sigma) {
    const auto half = static_cast<std::ptrdiff_t>(saturating_count(std::ceil(3.0 * sigma)));
    std::vector<double> kernel(static_cast<std::size_t>(2 * half + 1));
    double sum = 0.0;
    for (std::ptrdiff_t j = 0; j <= 2 * half; ++j) {
        const double x = static_cast<double>(j - half);
        kernel[static_cast<std::size_t>(j)] = std::exp(-(x * x) / (2.0 * sigma * sigma));
        sum += kernel[static_cast<std::size_t>(j)];
    }
    for (double& k : kernel) k /= sum;

    const auto n = static_cast<std::ptrdiff_t>(counts.size());
    std::vector<double> out(counts.size(), 0.0);
    for (std::ptrdiff_t b = 0; b < n; ++b) {
        double s = 0.0;
        for (std::ptrdiff_t j = 0; j <= 2 * half; ++j) s += kernel[static_cast<std::size_t>(j)] * counts[mirror(b - half + j, n)];
        out[static_cast<std::size_t>(b)] = s;
    }
    return out;
}

Error no_ellipses() { return Error::value("no ellipses detected by RANSAC"); }

}  // namespace

Result<RingDetection> detect_rings_radial(std::span<const Point> peaks, const RadialOptions& options,
                                          const RingCenterOptions& centre_options) {
    // A failed centre estimate is reported with the same error as finding no rings.
    const auto centre = estimate_ring_center(peaks, centre_options);
    if (!centre) return fail(no_ellipses());

    std::vector<double> radius(peaks.size());
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        const double dx = peaks[i].first - centre->first, dy = peaks[i].second - centre->second;
        radius[i] = std::sqrt(dx * dx + dy * dy);
    }

    // Example: max_radius 100 and width 0.5 give ceil(200) = 200 bins; the 0.1 px floor bounds the
    // bin count.
    const double width = std::max(options.bin_width, kMinBinWidth);
    const auto n_bins = static_cast<std::size_t>(saturating_count(std::ceil(options.max_radius / width)));
    std::vector<double> counts(n_bins, 0.0);
    for (double r : radius) {
        // Also skips NaN radii, since the comparison is false for them.
        if (!(r < options.max_radius)) continue;
        const std::uint64_t bin = saturating_count(std::floor(r / width));
        if (bin < n_bins) counts[static_cast<std::size_t>(bin)] += 1.0;
    }
    const std::vector<double> smoothed = smooth(counts, options.smoothing_sigma);

    RingDetection detection;
    detection.assignments.assign(peaks.size(), std::nullopt);
    std::vector<std::size_t> band;
    std::vector<std::size_t> inliers;
    // The first and last bins are never taken as maxima, so fewer than three bins find nothing.
    for (std::size_t b = 1; b + 1 < n_bins; ++b) {
        // A maximum rises above its left neighbour and stands above the first
        // different bin to its right: a flat top of equal bins counts once, at
        // the middle of the top. (Peaks split evenly across a bin edge smooth to two
        // equal bins; requiring "strictly above both neighbours" would lose
        // such a ring.)
        if (!(smoothed[b] >= options.min_peak_height && smoothed[b] > smoothed[b - 1])) continue;
        std::size_t right = b + 1;
        while (right + 1 < n_bins && smoothed[right] == smoothed[b]) ++right;
        if (!(smoothed[b] > smoothed[right])) continue;
        const double top_centre = static_cast<double>(b + right - 1) / 2.0;  // b for a single-bin top
        // The +0.5 moves from the bin's start to its centre: 1.5 gives 2.0 × width.
        const double ring_radius = (top_centre + 0.5) * width;
        band.clear();
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            if (std::abs(radius[i] - ring_radius) <= options.band_half_width) band.push_back(i);
        }
        // The point count is checked before and after the ellipse-distance filter, so a fit that
        // keeps too few inliers is discarded.
        if (band.size() < options.min_ring_points) continue;
        const auto fit = fit_conic(peaks, band);
        if (!fit || (options.check_axis_ratio && fit->axis_ratio() > options.max_axis_ratio)) continue;
        inliers.clear();
        for (std::size_t i : band) {
            if (ellipse_distance(*fit, peaks[i].first, peaks[i].second) <= options.band_half_width) inliers.push_back(i);
        }
        if (inliers.size() < options.min_ring_points) continue;
        const std::size_t ring = detection.ellipses.size();
        detection.ellipses.push_back(*fit);
        // A peak that is an inlier of several rings keeps the index of the last ring accepted.
        for (std::size_t i : inliers) detection.assignments[i] = ring;
    }
    if (detection.ellipses.empty()) return fail(no_ellipses());

    const auto order = sort_by_semi_major(detection.ellipses);
    std::vector<std::size_t> new_position(order.size());
    // order[pos] is the previous index of the ellipse at position pos; inverting it lets each
    // assignment follow its ellipse.
    for (std::size_t pos = 0; pos < order.size(); ++pos) new_position[order[pos]] = pos;
    for (auto& a : detection.assignments) {
        if (a) a = new_position[*a];
    }
    return detection;
}

}  // namespace quelvane::calibration
