#include "calibration/auto.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "calibration/inversion.h"
#include "parallel/parallel.h"

namespace quelvane::calibration {
namespace {

// Assignment tolerance handed to the refinement; unused there because the
// pipeline's points all carry their ring.
constexpr double kPipelineAssignTol = 0.05;

Error no_ellipses() { return Error::value("no ellipses detected by RANSAC"); }
Error not_assigned() { return Error::value("could not confidently assign ellipses to calibrant rings"); }

Result<AutoResult> run_radial(std::span<const Point> peaks, std::span<const double> d_spacings, double wavelength,
                              double pixel1, double pixel2, const AutoOptions& options) {
    auto rings = detect_rings_radial(peaks, options.radial, options.ring_center);
    if (!rings) return fail(rings.error());
    return calibrate_from_ellipses(peaks, rings->ellipses, rings->assignments, d_spacings, wavelength, pixel1,
                                   pixel2, options);
}

Result<AutoResult> run_ransac(std::span<const Point> peaks, std::span<const double> d_spacings, double wavelength,
                              double pixel1, double pixel2, const AutoOptions& options) {
    auto clusters = filter_consistent_centres(ransac_ellipses(peaks, options.ransac), options.center_consistency_px);
    if (!clusters) return fail(clusters.error());
    return calibrate_from_ellipses(peaks, clusters->ellipses, clusters->assignments, d_spacings, wavelength, pixel1,
                                   pixel2, options);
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
    const RingIdOptions id_options{options.ring_id.ratio_tolerance, 8, options.ring_id.min_matches};
    const RingIdentification identity = identify_rings(ellipses, d_spacings, wavelength, id_options);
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

Result<AutoResult> auto_calibrate(std::span<const Point> peaks, std::span<const double> d_spacings, double wavelength,
                                  double pixel1, double pixel2, const AutoOptions& options) {
    switch (options.method) {
        case AutoMethod::Radial:
            return run_radial(peaks, d_spacings, wavelength, pixel1, pixel2, options);
        case AutoMethod::Ransac:
            return run_ransac(peaks, d_spacings, wavelength, pixel1, pixel2, options);
        case AutoMethod::Grid:
            return run_grid(peaks, d_spacings, wavelength, pixel1, pixel2, options);
        case AutoMethod::Auto:
            break;
    }

    // The three methods are independent: run them as concurrent pool tasks,
    // then choose in the fixed order radial, ransac, grid.
    std::optional<Result<AutoResult>> radial, ransac, grid;
    parallel::invoke_all({
        [&] { radial = run_radial(peaks, d_spacings, wavelength, pixel1, pixel2, options); },
        [&] { ransac = run_ransac(peaks, d_spacings, wavelength, pixel1, pixel2, options); },
        [&] { grid = run_grid(peaks, d_spacings, wavelength, pixel1, pixel2, options); },
    });
    if (!radial || !ransac || !grid) fault("automatic calibration task did not run");

    Result<AutoResult>* best = nullptr;
    for (Result<AutoResult>* candidate : {&*radial, &*ransac, &*grid}) {
        if (!candidate->has_value()) continue;
        if (best == nullptr || candidate->value().refinement.rms_rad < best->value().refinement.rms_rad)
            best = candidate;
    }
    if (best == nullptr) return std::move(*grid);
    return std::move(*best);
}

}  // namespace quelvane::calibration
