#include "calibration/auto.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "calibration/inversion.h"
#include "calibration/verify.h"
#include "parallel/parallel.h"

namespace quelvane::calibration {
namespace {

// Assignment tolerance handed to the refinement; unused there because the
// pipeline's points all carry their ring.
constexpr double kPipelineAssignTol = 0.05;

// Point tests per RANSAC ellipse search that the scaled iteration count allows.
constexpr std::uint64_t kRansacWorkBudget = 20'000'000;
// Neighbourhood radii per RANSAC search: half the peaks' diagonal, halved
// down to 1/32 of the diagonal.
constexpr std::uint32_t kRansacSampleScales = 5;
// The smallest relabelling tolerance, in pixels.
constexpr double kMinRelabelTolPx = 1.0;
// Relabelling rounds of every method's result.
constexpr int kRelabelRounds = 2;
// The Huber threshold of the relabelled fit, in pixels.
constexpr double kRelabelHuberPx = 0.6;

Error no_ellipses() { return Error::value("no ellipses detected by RANSAC"); }
Error not_assigned() { return Error::value("could not confidently assign ellipses to calibrant rings"); }

// Each peak relabelled to its nearest ring within the tolerance, then refined
// again: labels from ellipses are only a start, and a wrong one (a spurious
// ellipse, a ring mistaken for its neighbour) is mended here. The relabelled
// fit is kept when it places at least as many peaks on rings.
void relabel(AutoResult& result, std::span<const Point> peaks, std::span<const double> d_spacings,
             const AutoOptions& options) {
    if (!options.relabel || options.max_iter == 0 || peaks.empty()) return;
    const Poni& poni = result.refinement.poni;
    const double pixel_rad = std::sqrt(poni.pixel1 * poni.pixel2) / poni.distance;
    if (!(pixel_rad > 0.0) || !std::isfinite(pixel_rad)) return;
    std::vector<double> d1, d2;
    d1.reserve(peaks.size());
    d2.reserve(peaks.size());
    for (const Point& p : peaks) {
        d1.push_back(p.first);
        d2.push_back(p.second);
    }
    const std::vector<std::optional<std::uint64_t>> ring(peaks.size());
    RefineOptions refine_options;
    refine_options.loss = LossKind::Huber;
    // A Huber threshold of a fraction of a pixel: stray peaks within the
    // assignment tolerance must not pull the fit.
    refine_options.huber_c = std::min(options.huber_c, kRelabelHuberPx * pixel_rad);
    refine_options.auto_assign = true;
    // The tolerance follows the first fit's scatter (four times its rms, at
    // least a pixel): stray peaks near a ring should not pull a tight fit.
    const double rms_px = result.refinement.rms_rad / pixel_rad;
    const double tol_px = std::clamp(4.0 * rms_px, kMinRelabelTolPx, options.relabel_tol_px);
    refine_options.assign_tol = tol_px * pixel_rad;
    refine_options.max_iter = options.max_iter;
    refine_options.tol = options.tol;
    refine_options.free = options.free;
    auto refined = refine_geometry(poni, d1, d2, ring, d_spacings, refine_options);
    if (!refined) return;
    // The relabelled fit replaces the first unless it places fewer peaks on rings.
    auto on_rings = [&](const Poni& g) {
        VerifyOptions count_options;
        // Counted at the tightest tolerance: a fit with wrong labels leaves
        // peaks a pixel or two off their rings.
        count_options.assign_tol_px = kMinRelabelTolPx;
        return verify_peaks(g, peaks, d_spacings, count_options).n_on_rings;
    };
    const std::size_t before = on_rings(result.refinement.poni);
    const std::size_t after = on_rings(refined->poni);
    if (after >= before) result.refinement = std::move(*refined);
}

// The relabelling and verification every method's result goes through.
Result<AutoResult> finish(Result<AutoResult> result, std::span<const Point> peaks,
                          std::span<const double> d_spacings, const AutoOptions& options) {
    if (!result) return result;
    // Twice: the second round assigns with the tolerance and pixel angle of
    // the first round's fit.
    for (int round = 0; round < kRelabelRounds; ++round) relabel(*result, peaks, d_spacings, options);
    if (!options.verify) return result;
    Verification v = verify_peaks(result->refinement.poni, peaks, d_spacings, VerifyOptions{});
    // Orders of one spacing: taking order 2n for n fits the ring sizes as
    // well. Untilted geometries about the same beam centre at twice and half
    // the distance, relabelled, compete; the verification tells them apart.
    if (is_harmonic(d_spacings) && options.max_iter > 0) {
        if (const auto centre = beam_centre_px(result->refinement.poni)) {
            for (double factor : {2.0, 0.5}) {
                AutoResult variant = *result;
                Poni& g = variant.refinement.poni;
                g.rot1 = g.rot2 = g.rot3 = 0.0;
                g.poni1 = (centre->first + 0.5) * g.pixel1;
                g.poni2 = (centre->second + 0.5) * g.pixel2;
                g.distance *= factor;
                variant.refinement.rms_rad = std::numeric_limits<double>::infinity();
                AutoOptions forced = options;
                forced.relabel = true;
                relabel(variant, peaks, d_spacings, forced);
                const Verification w = verify_peaks(variant.refinement.poni, peaks, d_spacings, VerifyOptions{});
                if (w.passed && (!v.passed || w.score > v.score)) {
                    *result = std::move(variant);
                    v = w;
                }
            }
        }
    }
    if (!v.passed) return fail(Error::value("the geometry found does not fit the peaks: " + v.reason));
    result->n_peaks_on_rings = v.n_on_rings;
    return result;
}

Result<AutoResult> run_radial(std::span<const Point> peaks, std::span<const double> d_spacings, double wavelength,
                              double pixel1, double pixel2, const AutoOptions& options) {
    auto rings = detect_rings_radial(peaks, options.radial, options.ring_center);
    if (!rings) return fail(rings.error());
    return calibrate_from_ellipses(peaks, rings->ellipses, rings->assignments, d_spacings, wavelength, pixel1,
                                   pixel2, options);
}

Result<AutoResult> run_ransac(std::span<const Point> peaks, std::span<const double> d_spacings, double wavelength,
                              double pixel1, double pixel2, const AutoOptions& options) {
    RansacOptions ransac = options.ransac;
    if (options.scale_ransac_iterations && !peaks.empty()) {
        // Each iteration counts inliers over the peaks: the work is held to
        // about kRansacWorkBudget point tests per ellipse search.
        const std::uint64_t affordable = kRansacWorkBudget / peaks.size();
        const std::uint64_t wanted = std::min<std::uint64_t>({kMaxScaledRansacIterations, 4 * peaks.size(), affordable});
        ransac.max_iterations = std::max<std::uint64_t>(ransac.max_iterations, wanted);
    }
    if (!(ransac.sample_radius > 0.0)) {
        // Samples drawn from one neighbourhood tend to come from one ring.
        ransac.sample_radius = default_sample_radius(peaks);
        ransac.sample_scales = kRansacSampleScales;
    }
    auto clusters = filter_consistent_centres(ransac_ellipses(peaks, ransac), options.center_consistency_px);
    if (!clusters) return fail(clusters.error());
    auto result = calibrate_from_ellipses(peaks, clusters->ellipses, clusters->assignments, d_spacings, wavelength,
                                          pixel1, pixel2, options);
    // Ellipses were found but none fits the calibrant's ring sizes: say so,
    // apart from finding none; samples mixing neighbouring rings are the usual cause.
    if (!result && result.error().text == not_assigned().text)
        return fail(Error::value(not_assigned().text + " (RANSAC found " + std::to_string(clusters->ellipses.size()) +
                                 " ellipses, none of them pure enough to identify: they may mix neighbouring "
                                 "rings; raise ransac_max_iterations or lower ransac_inlier_threshold)"));
    return result;
}

Result<AutoResult> run_grid(std::span<const Point> peaks, std::span<const double> d_spacings, double wavelength,
                            double pixel1, double pixel2, const AutoOptions& options) {
    GridOptions grid = options.grid;
    grid.huber_c = options.huber_c;
    grid.max_iter = options.max_iter;
    grid.tol = options.tol;
    grid.free = options.free;
    auto outcome = grid_search(peaks, d_spacings, wavelength, pixel1, pixel2, grid);
    if (!outcome) return fail(outcome.error());
    AutoResult result;
    result.refinement = std::move(outcome->refinement);
    result.n_detected_ellipses = outcome->n_starts;
    result.n_identified_ellipses = outcome->peaks_matched;
    result.bootstrap_distance = outcome->start.distance;
    result.bootstrap_ring_center_d1 = outcome->start.poni1;
    result.bootstrap_ring_center_d2 = outcome->start.poni2;
    return result;
}

}  // namespace

Result<AutoMethod> parse_auto_method(std::string_view lowered) {
    if (lowered == "radial") return AutoMethod::Radial;
    if (lowered == "ransac") return AutoMethod::Ransac;
    if (lowered == "grid") return AutoMethod::Grid;
    if (lowered == "auto") return AutoMethod::Auto;
    return fail(Error::value("unknown method '" + std::string(lowered) +
                             "'; valid: 'radial' (default), 'ransac', 'grid', or 'auto'"));
}

Result<RansacResult> filter_consistent_centres(RansacResult clusters, double center_consistency_px) {
    const std::size_t n = clusters.ellipses.size();
    if (n == 0) return fail(no_ellipses());
    if (n <= 2 || !(center_consistency_px > 0.0)) return clusters;

    std::vector<double> d1, d2;
    for (const Ellipse& e : clusters.ellipses) {
        d1.push_back(e.cx);
        d2.push_back(e.cy);
    }
    std::sort(d1.begin(), d1.end());
    std::sort(d2.begin(), d2.end());
    const double ref1 = d1[n / 2], ref2 = d2[n / 2];
    const double limit = center_consistency_px * center_consistency_px;

    std::vector<std::optional<std::size_t>> new_index(n);
    std::vector<Ellipse> kept;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = clusters.ellipses[i].cx - ref1, dy = clusters.ellipses[i].cy - ref2;
        if (dx * dx + dy * dy <= limit) {
            new_index[i] = kept.size();
            kept.push_back(clusters.ellipses[i]);
        }
    }
    if (kept.empty()) return fail(no_ellipses());
    for (auto& a : clusters.assignments) {
        if (a) a = new_index[*a];
    }
    clusters.ellipses = std::move(kept);
    return clusters;
}

Result<AutoResult> calibrate_from_ellipses(std::span<const Point> peaks, std::span<const Ellipse> ellipses,
                                           std::span<const std::optional<std::size_t>> assignments,
                                           std::span<const double> d_spacings, double wavelength, double pixel1,
                                           double pixel2, const AutoOptions& options) {
    const RingIdentification identity = identify_rings(ellipses, d_spacings, wavelength, options.ring_id);
    if (!identity.confident) return fail(not_assigned());

    auto bootstrap = bootstrap_geometry(ellipses, identity.ring_index, d_spacings, wavelength, pixel1, pixel2);
    if (!bootstrap) return fail(not_assigned());

    std::vector<double> d1, d2;
    std::vector<std::optional<std::uint64_t>> ring;
    for (std::size_t i = 0; i < peaks.size() && i < assignments.size(); ++i) {
        if (!assignments[i] || *assignments[i] >= identity.ring_index.size()) continue;
        const auto& k = identity.ring_index[*assignments[i]];
        if (!k) continue;
        d1.push_back(peaks[i].first);
        d2.push_back(peaks[i].second);
        ring.push_back(static_cast<std::uint64_t>(*k));
    }
    if (d1.empty()) return fail(not_assigned());

    Poni start;
    start.pixel1 = pixel1;
    start.pixel2 = pixel2;
    start.distance = bootstrap->distance;
    start.poni1 = bootstrap->poni1;
    start.poni2 = bootstrap->poni2;
    start.rot1 = bootstrap->rot1;
    start.rot2 = bootstrap->rot2;
    start.wavelength = wavelength;

    RefineOptions refine_options;
    refine_options.loss = LossKind::Huber;
    refine_options.huber_c = options.huber_c;
    refine_options.auto_assign = false;
    refine_options.assign_tol = kPipelineAssignTol;
    refine_options.max_iter = options.max_iter;
    refine_options.tol = options.tol;
    refine_options.free = options.free;
    auto refined = refine_geometry(start, d1, d2, ring, d_spacings, refine_options);
    if (!refined) return fail(Error::value("refinement failed: " + refined.error().text));

    AutoResult result;
    result.refinement = std::move(*refined);
    result.n_detected_ellipses = ellipses.size();
    result.n_identified_ellipses = identity.n_matched;
    result.bootstrap_distance = bootstrap->distance;
    result.bootstrap_ring_center_d1 = bootstrap->ring_center_d1;
    result.bootstrap_ring_center_d2 = bootstrap->ring_center_d2;
    return result;
}

namespace {

// The radial method, verified; when that fails, again on the peaks of the
// inner rings only (within half, then 35 %, of the largest peak distance from
// the estimated ring centre): on a detector tilted by a few degrees the outer
// rings are no longer concentric about one centre, while the inner rings still
// give a start from which the relabelling takes in the rest.
Result<AutoResult> radial_verified(std::span<const Point> peaks, std::span<const double> d_spacings,
                                   double wavelength, double pixel1, double pixel2, const AutoOptions& options) {
    auto first = finish(run_radial(peaks, d_spacings, wavelength, pixel1, pixel2, options), peaks, d_spacings, options);
    if (first || !options.verify) return first;
    const auto centre = estimate_ring_center(peaks, options.ring_center);
    if (!centre) return first;
    std::vector<double> radius;
    double largest = 0.0;
    for (const Point& p : peaks) {
        radius.push_back(std::hypot(p.first - centre->first, p.second - centre->second));
        if (std::isfinite(radius.back())) largest = std::max(largest, radius.back());
    }
    for (double share : {0.5, 0.35}) {
        std::vector<Point> inner;
        for (std::size_t i = 0; i < peaks.size(); ++i)
            if (radius[i] <= share * largest) inner.push_back(peaks[i]);
        if (inner.size() < kMinPeaksOnRings) continue;
        auto retry = run_radial(inner, d_spacings, wavelength, pixel1, pixel2, options);
        if (!retry) continue;
        auto verified = finish(std::move(retry), peaks, d_spacings, options);
        if (verified) return verified;
    }
    return first;
}

}  // namespace

Result<AutoResult> auto_calibrate(std::span<const Point> peaks, std::span<const double> d_spacings, double wavelength,
                                  double pixel1, double pixel2, const AutoOptions& options) {
    switch (options.method) {
        case AutoMethod::Radial:
            return radial_verified(peaks, d_spacings, wavelength, pixel1, pixel2, options);
        case AutoMethod::Ransac:
            return finish(run_ransac(peaks, d_spacings, wavelength, pixel1, pixel2, options), peaks, d_spacings,
                          options);
        case AutoMethod::Grid:
            return finish(run_grid(peaks, d_spacings, wavelength, pixel1, pixel2, options), peaks, d_spacings,
                          options);
        case AutoMethod::Auto:
            break;
    }

    // The three methods are independent: run them as concurrent pool tasks,
    // then choose in the fixed order radial, ransac, grid.
    std::optional<Result<AutoResult>> radial, ransac, grid;
    parallel::invoke_all({
        [&] { radial = radial_verified(peaks, d_spacings, wavelength, pixel1, pixel2, options); },
        [&] { ransac = finish(run_ransac(peaks, d_spacings, wavelength, pixel1, pixel2, options), peaks, d_spacings, options); },
        [&] { grid = finish(run_grid(peaks, d_spacings, wavelength, pixel1, pixel2, options), peaks, d_spacings, options); },
    });
    if (!radial || !ransac || !grid) fault("automatic calibration task did not run");

    // Most peaks on rings first: the smallest residual alone prefers a fit of a
    // few points (five hot pixels fit with rms 0).
    Result<AutoResult>* best = nullptr;
    for (Result<AutoResult>* candidate : {&*radial, &*ransac, &*grid}) {
        if (!candidate->has_value()) continue;
        if (best == nullptr) {
            best = candidate;
            continue;
        }
        const AutoResult& c = candidate->value();
        const AutoResult& b = best->value();
        if (c.n_peaks_on_rings > b.n_peaks_on_rings ||
            (c.n_peaks_on_rings == b.n_peaks_on_rings && c.refinement.rms_rad < b.refinement.rms_rad))
            best = candidate;
    }
    if (best != nullptr) return std::move(*best);
    // No method found any geometry: the grid's failure, as before verification.
    const bool none_found = [&] {
        for (Result<AutoResult>* r : {&*radial, &*ransac, &*grid})
            if (r->error().text.starts_with("the geometry found")) return false;
        return true;
    }();
    if (none_found) return std::move(*grid);
    return fail(Error::value("no method gave a verified geometry (radial: " + radial->error().text +
                             "; ransac: " + ransac->error().text + "; grid: " + grid->error().text + ")"));
}

Result<AutoResult> auto_calibrate_start(std::span<const Point> peaks, std::span<const double> d_spacings,
                                        double wavelength, double pixel1, double pixel2, const AutoOptions& options) {
    AutoOptions unverified = options;
    unverified.verify = false;
    switch (options.method) {
        case AutoMethod::Radial:
            return finish(run_radial(peaks, d_spacings, wavelength, pixel1, pixel2, unverified), peaks, d_spacings,
                          unverified);
        case AutoMethod::Ransac:
            return finish(run_ransac(peaks, d_spacings, wavelength, pixel1, pixel2, unverified), peaks, d_spacings,
                          unverified);
        case AutoMethod::Grid:
        case AutoMethod::Auto:
            return finish(run_grid(peaks, d_spacings, wavelength, pixel1, pixel2, unverified), peaks, d_spacings,
                          unverified);
    }
    return fail(not_assigned());
}

}  // namespace quelvane::calibration
