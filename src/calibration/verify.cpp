#include "calibration/verify.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "calibration/calibrant.h"
#include "calibration/refinement.h"
#include "parallel/parallel.h"

namespace quelvane::calibration {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 1.4826 × MAD is the standard deviation of Gaussian noise; differences of
// two bins carry √2 times a bin's noise.
constexpr double kMadToSigma = 1.4826;
// The peaks' two-theta band leaves out this share of the peaks at each end,
// so a few stray peaks do not stretch it.
constexpr double kBandTrim = 0.02;
// A profile bin needs this many pixels for its mean to count.
constexpr std::size_t kMinBinPixels = 3;
using parallel::kPixelGrain;  // pixels per task of the two-theta map
// verify_peaks: a predicted ring is seen when it carries this share of the
// median count of the rings carrying peaks.
constexpr double kSeenShareOfMedian = 0.1;
// verify_image: a bump this share of the median seen ring's height, farther
// than kExplainedPx from every predicted ring, is an unexplained ring.
constexpr double kUnexplainedShare = 0.3;
constexpr double kExplainedPx = 3.0;
// Pixel values of the profile are clipped at this quantile of the sample.
constexpr double kClipQuantile = 0.999;

struct Ring {
    double two_theta;
    std::size_t index;
};

std::vector<Ring> usable_rings(std::span<const double> d_spacings, double wavelength) {
    std::vector<Ring> rings;
    const auto angles = bragg_two_theta_all(d_spacings, wavelength);
    for (std::size_t k = 0; k < angles.size(); ++k)
        if (angles[k] && std::isfinite(*angles[k]) && *angles[k] > 0.0) rings.push_back({*angles[k], k});
    std::sort(rings.begin(), rings.end(), [](const Ring& a, const Ring& b) { return a.two_theta < b.two_theta; });
    return rings;
}

// Position in `rings` of the ring nearest to `tth` (rings not empty).
std::size_t nearest_ring(std::span<const Ring> rings, double tth) {
    const auto it = std::lower_bound(rings.begin(), rings.end(), tth,
                                     [](const Ring& r, double t) { return r.two_theta < t; });
    std::size_t hi = static_cast<std::size_t>(it - rings.begin());
    if (hi == 0) return 0;
    if (hi == rings.size()) return rings.size() - 1;
    return (tth - rings[hi - 1].two_theta) <= (rings[hi].two_theta - tth) ? hi - 1 : hi;
}

// One pixel of two-theta at the detector's distance (an upper bound away from
// the beam: the rings spread more slowly at larger angles).
double pixel_angle(const Poni& poni) { return std::sqrt(poni.pixel1 * poni.pixel2) / poni.distance; }

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return kNaN;
    const auto k = static_cast<std::size_t>(std::floor(q * static_cast<double>(values.size() - 1)));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

// The peak part shared by both checks: assignment of each peak to the nearest
// ring within tolerance, the rings carrying peaks, and the band of two-theta
// the on-ring peaks span.
struct PeakPart {
    Verification v;
    double band_lo = kNaN, band_hi = kNaN;
    double all_lo = kNaN, all_hi = kNaN;
    double tol = 0.0;
};

PeakPart check_peaks(const Poni& poni, std::span<const Point> peaks, std::span<const Ring> rings,
                     const VerifyOptions& options) {
    PeakPart part;
    Verification& v = part.v;
    v.n_peaks = peaks.size();
    v.ring_of_peak.assign(peaks.size(), std::nullopt);
    part.tol = options.assign_tol_px * pixel_angle(poni);
    if (rings.empty() || peaks.empty() || !(part.tol > 0.0) || !std::isfinite(part.tol)) return part;
    const ForwardModel model(poni);
    std::vector<double> on_tth, all_tth;
    all_tth.reserve(peaks.size());
    std::vector<std::size_t> per_ring(rings.size(), 0);
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        const double tth = model.two_theta(peaks[i].first, peaks[i].second);
        if (!std::isfinite(tth)) continue;
        all_tth.push_back(tth);
        const std::size_t u = nearest_ring(rings, tth);
        if (std::abs(tth - rings[u].two_theta) <= part.tol) {
            v.ring_of_peak[i] = rings[u].index;
            ++per_ring[u];
            on_tth.push_back(tth);
        }
    }
    v.n_on_rings = on_tth.size();
    v.on_fraction = static_cast<double>(v.n_on_rings) / static_cast<double>(peaks.size());
    for (std::size_t u = 0; u < rings.size(); ++u)
        if (per_ring[u] >= kMinPeaksPerRing) v.rings.push_back(rings[u].index);
    std::sort(v.rings.begin(), v.rings.end());
    part.band_lo = quantile(on_tth, kBandTrim);
    part.band_hi = quantile(on_tth, 1.0 - kBandTrim);
    part.all_lo = quantile(all_tth, kBandTrim);
    part.all_hi = quantile(all_tth, 1.0 - kBandTrim);
    return part;
}

// The verdict of the peak part once chance is known; empty when it passes.
std::string peak_verdict(const Verification& v, const VerifyOptions& options) {
    if (v.rings.size() < kMinRings)
        return "only " + std::to_string(v.rings.size()) + " calibrant rings carry peaks (at least " +
               std::to_string(kMinRings) + " are needed)";
    if (v.n_on_rings < kMinPeaksOnRings)
        return "only " + std::to_string(v.n_on_rings) + " peaks lie on calibrant rings (at least " +
               std::to_string(kMinPeaksOnRings) + " are needed)";
    const double needed =
        std::max(options.min_on_ring_fraction, v.chance_fraction + options.min_gain_over_chance * (1.0 - v.chance_fraction));
    if (!(v.on_fraction >= needed))
        return std::to_string(static_cast<int>(std::lround(100.0 * v.on_fraction))) +
               "% of the peaks lie on calibrant rings where chance gives " +
               std::to_string(static_cast<int>(std::lround(100.0 * v.chance_fraction))) + "%";
    return {};
}

double gain_over_chance(const Verification& v) {
    return v.chance_fraction < 1.0 ? (v.on_fraction - v.chance_fraction) / (1.0 - v.chance_fraction) : 0.0;
}

}  // namespace

PixelSample sample_pixels(std::span<const double> image, std::size_t rows, std::size_t cols,
                          std::span<const std::uint8_t> excluded, std::size_t max_pixels) {
    PixelSample sample;
    std::size_t stride = 1;
    while (max_pixels > 0 && (rows / stride) * (cols / stride) > max_pixels) ++stride;
    sample.stride = stride;
    for (std::size_t r = 0; r < rows; r += stride) {
        for (std::size_t c = 0; c < cols; c += stride) {
            const std::size_t k = r * cols + c;
            if (!excluded.empty() && excluded[k]) continue;
            if (!std::isfinite(image[k])) continue;
            sample.d1.push_back(static_cast<double>(r));
            sample.d2.push_back(static_cast<double>(c));
            sample.value.push_back(image[k]);
        }
    }
    // Hot pixels (10^3 to 10^6 counts) would make their profile bins look
    // like rings: values are clipped at a high quantile, which rings reach but
    // a few outliers cannot move.
    if (!sample.value.empty()) {
        const double clip = quantile(sample.value, kClipQuantile);
        for (double& v : sample.value) v = std::min(v, clip);
    }
    return sample;
}

Verification verify_peaks(const Poni& poni, std::span<const Point> peaks, std::span<const double> d_spacings,
                          const VerifyOptions& options) {
    const std::vector<Ring> rings = usable_rings(d_spacings, poni.wavelength);
    PeakPart part = check_peaks(poni, peaks, rings, options);
    Verification& v = part.v;
    if (std::isfinite(part.all_lo) && part.all_hi > part.all_lo) {
        // Length of the band within tolerance of a ring, over the band.
        double covered = 0.0;
        for (const Ring& ring : rings) {
            const double lo = std::max(ring.two_theta - part.tol, part.all_lo);
            const double hi = std::min(ring.two_theta + part.tol, part.all_hi);
            if (hi > lo) covered += hi - lo;
        }
        v.chance_fraction = std::min(1.0, covered / (part.all_hi - part.all_lo));
    } else {
        v.chance_fraction = 1.0;
    }
    // Rings the geometry predicts inside the band of the on-ring peaks must
    // carry peaks too: a wrong scale places rings between the ones seen.
    std::vector<std::size_t> per_ring(d_spacings.size(), 0);
    for (const auto& k : v.ring_of_peak)
        if (k && *k < per_ring.size()) ++per_ring[*k];
    std::vector<double> carried;
    for (std::size_t c : per_ring)
        if (c > 0) carried.push_back(static_cast<double>(c));
    const double enough = std::max<double>(kMinPeaksPerRing, kSeenShareOfMedian * quantile(carried, 0.5));
    for (std::size_t u = 0; u < rings.size() && !carried.empty(); ++u) {
        const double t = rings[u].two_theta;
        if (!(t >= part.band_lo && t <= part.band_hi)) continue;
        const bool resolved = (u == 0 || t - rings[u - 1].two_theta > 2.0 * part.tol) &&
                              (u + 1 == rings.size() || rings[u + 1].two_theta - t > 2.0 * part.tol);
        if (!resolved) continue;
        ++v.rings_predicted;
        if (static_cast<double>(per_ring[rings[u].index]) >= enough) ++v.rings_seen;
    }
    v.reason = peak_verdict(v, options);
    const double seen_fraction =
        v.rings_predicted > 0 ? static_cast<double>(v.rings_seen) / static_cast<double>(v.rings_predicted) : 1.0;
    if (v.reason.empty() && v.rings_predicted > 0 && seen_fraction < options.min_seen_fraction)
        v.reason = "only " + std::to_string(v.rings_seen) + " of the " + std::to_string(v.rings_predicted) +
                   " rings it predicts carry peaks";
    v.passed = v.reason.empty();
    v.score = gain_over_chance(v) * seen_fraction;
    return v;
}

Verification verify_image(const Poni& poni, std::span<const Point> peaks, const PixelSample& pixels,
                          std::span<const double> d_spacings, const VerifyOptions& options) {
    const std::vector<Ring> rings = usable_rings(d_spacings, poni.wavelength);
    PeakPart part = check_peaks(poni, peaks, rings, options);
    Verification& v = part.v;
    v.chance_fraction = 1.0;
    const double pixel_rad = pixel_angle(poni);
    if (!std::isfinite(part.band_lo) || !(part.band_hi >= part.band_lo) || pixels.d1.empty() ||
        !(pixel_rad > 0.0) || !std::isfinite(pixel_rad)) {
        v.reason = peak_verdict(v, options);
        if (v.reason.empty()) v.reason = "no image pixel lies in the band of the rings";
        return v;
    }

    const ForwardModel model(poni);
    const std::size_t n = pixels.d1.size();
    std::vector<double> tth(n);
    parallel::for_chunks(n, kPixelGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) tth[i] = model.two_theta(pixels.d1[i], pixels.d2[i]);
    });

    // Chance: the share of the valid pixels in the band lying within tolerance of a ring.
    std::size_t in_band = 0, near_ring = 0;
    for (double t : tth) {
        if (!(t >= part.band_lo && t <= part.band_hi)) continue;
        ++in_band;
        if (std::abs(t - rings[nearest_ring(rings, t)].two_theta) <= part.tol) ++near_ring;
    }
    v.chance_fraction = in_band > 0 ? static_cast<double>(near_ring) / static_cast<double>(in_band) : 1.0;
    std::string verdict = peak_verdict(v, options);

    // The azimuthally averaged profile over the band and a window around it.
    const double step = options.bin_px * pixel_rad;
    // The profile covers the band of all peaks too, where rings the geometry
    // does not predict are looked for.
    const double lo = std::max(0.0, std::min(part.band_lo, part.all_lo) - options.window_px * pixel_rad);
    const double hi = std::max(part.band_hi, part.all_hi) + options.window_px * pixel_rad;
    const double span = (hi - lo) / step;
    constexpr double kMaxBins = 1e6;
    if (!(span > 0.0 && span < kMaxBins)) {
        v.reason = verdict.empty() ? "the rings' band cannot be profiled" : verdict;
        return v;
    }
    const auto n_bins = static_cast<std::size_t>(std::ceil(span)) + 1;
    std::vector<double> sum(n_bins, 0.0);
    std::vector<std::size_t> count(n_bins, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = (tth[i] - lo) / step;
        if (!(x >= 0.0 && x < static_cast<double>(n_bins))) continue;
        const auto b = static_cast<std::size_t>(x);
        sum[b] += pixels.value[i];
        ++count[b];
    }
    std::vector<double> profile(n_bins, kNaN);
    for (std::size_t b = 0; b < n_bins; ++b)
        if (count[b] >= kMinBinPixels) profile[b] = sum[b] / static_cast<double>(count[b]);

    const auto near = static_cast<std::ptrdiff_t>(std::lround(options.near_px / options.bin_px));
    const auto window = static_cast<std::ptrdiff_t>(std::lround(options.window_px / options.bin_px));
    const auto bins = static_cast<std::ptrdiff_t>(n_bins);
    auto at = [&](std::ptrdiff_t b) { return b >= 0 && b < bins ? profile[static_cast<std::size_t>(b)] : kNaN; };
    std::vector<double> diffs, seen_heights;
    for (std::size_t u = 0; u < rings.size(); ++u) {
        const double t = rings[u].two_theta;
        if (!(t >= part.band_lo && t <= part.band_hi)) continue;
        const auto k = static_cast<std::ptrdiff_t>(std::floor((t - lo) / step));
        // Rings closer than this to a neighbour are not resolved by the profile.
        const double gap_lo = u > 0 ? (t - rings[u - 1].two_theta) / step : 1e9;
        const double gap_hi = u + 1 < rings.size() ? (rings[u + 1].two_theta - t) / step : 1e9;
        const auto reach_lo = static_cast<std::ptrdiff_t>(std::min<double>(static_cast<double>(window), gap_lo - static_cast<double>(near)));
        const auto reach_hi = static_cast<std::ptrdiff_t>(std::min<double>(static_cast<double>(window), gap_hi - static_cast<double>(near)));
        if (reach_lo < near + 2 || reach_hi < near + 2) continue;

        double top = -std::numeric_limits<double>::infinity();
        bool covered = true;
        for (std::ptrdiff_t b = k - near; b <= k + near; ++b) {
            const double p = at(b);
            if (std::isnan(p)) covered = false;
            else top = std::max(top, p);
        }
        if (!covered) continue;  // the ring falls on masked or missing pixels
        double left = std::numeric_limits<double>::infinity(), right = left;
        for (std::ptrdiff_t b = k - reach_lo; b < k - near; ++b)
            if (!std::isnan(at(b))) left = std::min(left, at(b));
        for (std::ptrdiff_t b = k + near + 1; b <= k + reach_hi; ++b)
            if (!std::isnan(at(b))) right = std::min(right, at(b));
        if (!std::isfinite(left) || !std::isfinite(right)) continue;
        diffs.clear();
        for (std::ptrdiff_t b = k - window; b < k + window; ++b) {
            const double a = at(b), c = at(b + 1);
            if (!std::isnan(a) && !std::isnan(c)) diffs.push_back(std::abs(c - a));
        }
        if (diffs.size() < 4) continue;
        const double noise = kMadToSigma * quantile(diffs, 0.5) / std::sqrt(2.0);
        const double base = std::max(left, right);
        ++v.rings_predicted;
        if (top - base > std::max(options.seen_deviations * noise, options.seen_contrast * std::abs(base))) {
            ++v.rings_seen;
            seen_heights.push_back(top - base);
        }
    }

    // Strong rings in the image that the geometry does not predict: a wrong
    // calibrant whose rings partly coincide with the true ones leaves the
    // others unexplained. A bump counts when it is a local maximum over
    // ±near, stands out of its dips like a seen ring and reaches
    // kUnexplainedShare of the median seen ring, farther than
    // kExplainedPx from every predicted ring.
    if (!seen_heights.empty() && std::isfinite(part.all_lo)) {
        const double strong = kUnexplainedShare * quantile(seen_heights, 0.5);
        const auto b0 = static_cast<std::ptrdiff_t>(std::floor((part.all_lo - lo) / step));
        const auto b1 = static_cast<std::ptrdiff_t>(std::floor((part.all_hi - lo) / step));
        const double explained = kExplainedPx * pixel_rad;
        for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(b0, window); k <= std::min(b1, bins - 1 - window); ++k) {
            const double top = at(k);
            if (std::isnan(top)) continue;
            bool is_max = true;
            for (std::ptrdiff_t b = k - near; b <= k + near && is_max; ++b)
                if (b != k && !(at(b) < top || (at(b) == top && b > k))) is_max = false;
            if (!is_max) continue;
            double left = std::numeric_limits<double>::infinity(), right = left;
            for (std::ptrdiff_t b = k - window; b < k - near; ++b)
                if (!std::isnan(at(b))) left = std::min(left, at(b));
            for (std::ptrdiff_t b = k + near + 1; b <= k + window; ++b)
                if (!std::isnan(at(b))) right = std::min(right, at(b));
            if (!std::isfinite(left) || !std::isfinite(right)) continue;
            const double height = top - std::max(left, right);
            if (!(height >= strong)) continue;
            const double t = lo + (static_cast<double>(k) + 0.5) * step;
            if (std::abs(rings[nearest_ring(rings, t)].two_theta - t) <= explained) continue;
            ++v.rings_unexplained;
        }
    }
    const double seen_fraction =
        v.rings_predicted > 0 ? static_cast<double>(v.rings_seen) / static_cast<double>(v.rings_predicted) : 0.0;
    if (verdict.empty()) {
        if (v.rings_predicted == 0) {
            verdict = "no predicted ring could be checked against the image";
        } else if (v.rings_unexplained > std::max<std::size_t>(1, v.rings_seen / 4)) {
            verdict = std::to_string(v.rings_unexplained) + " strong rings in the image are not predicted by it";
        } else if (v.rings_seen < kMinRings ||
                   seen_fraction < options.min_seen_fraction) {
            verdict = "only " + std::to_string(v.rings_seen) + " of the " + std::to_string(v.rings_predicted) +
                      " rings it predicts are seen in the image";
        }
    }
    v.reason = verdict;
    v.passed = verdict.empty();
    v.score = gain_over_chance(v) * seen_fraction;
    return v;
}

bool is_harmonic(std::span<const double> d) {
    if (d.size() < 2 || !(d[0] > 0.0)) return false;
    for (double v : d) {
        if (!(v > 0.0)) return false;
        const double order = d[0] / v;
        if (std::abs(order - std::round(order)) > 1e-3 * order) return false;
    }
    return true;
}

std::optional<Point> beam_centre_px(const Poni& poni) {
    const double s1 = std::sin(poni.rot1), c1 = std::cos(poni.rot1);
    const double s2 = std::sin(poni.rot2), c2 = std::cos(poni.rot2);
    const double s3 = std::sin(poni.rot3), c3 = std::cos(poni.rot3);
    // t = a·u + b·v + L·w in the convention of ForwardModel; the beam is t1 = t2 = 0.
    const double u1 = c2 * c3, u2 = c2 * s3;
    const double v1 = c3 * s1 * s2 - c1 * s3, v2 = c1 * c3 + s1 * s2 * s3;
    const double w1 = -(c1 * c3 * s2 + s1 * s3), w2 = -(c1 * s2 * s3 - c3 * s1);
    const double det = u1 * v2 - v1 * u2;
    if (!(std::abs(det) > 1e-12)) return std::nullopt;
    const double r1 = -poni.distance * w1, r2 = -poni.distance * w2;
    const double a = (r1 * v2 - v1 * r2) / det;
    const double b = (u1 * r2 - r1 * u2) / det;
    const Point p{(a + poni.poni1) / poni.pixel1 - 0.5, (b + poni.poni2) / poni.pixel2 - 0.5};
    if (!std::isfinite(p.first) || !std::isfinite(p.second)) return std::nullopt;
    return p;
}

}  // namespace quelvane::calibration
