/*
 * Checks that several detectors' integrators can share one set of radial bins, then merges their
 * images into one 1-D profile or one pooled robust average. merge_frame_set integrates each image
 * with its own core into raw per-bin sums (signal, normalization and, with errors, variance), adds
 * them bin by bin across detectors, and divides once at the end. robust_frame_set hands every
 * image with its core to robust_1d_pooled, which judges the pooled samples. Merging needs every
 * core to return exactly n_points bins; add_into faults otherwise.
 */
#include "multi/multi.h"

#include <cmath>
#include <span>
#include <string>

namespace quelvane::multi {

Result<void> validate_detectors(const DetectorCores& cores) {
    if (cores.empty()) return fail(Error::value("MultiIntegrator requires at least one integrator"));
    const IntegratorCore& first = *cores.front();
    const auto range = first.radial_range();
    if (!range) return fail(Error::value("All integrators must have a radial_range set for MultiIntegrator"));
    // The loop starts at k = 0, so the first detector is compared with itself; this still subjects
    // it to the Histogram-method check.
    for (std::size_t k = 0; k < cores.size(); ++k) {
        const IntegratorCore& core = *cores[k];
        const std::string position = std::to_string(k);
        if (core.method().kind == IntegrationMethod::Kind::Histogram) {
            return fail(
                Error::value("MultiIntegrator does not support Histogram method (integrator " + position + ")"));
        }
        if (core.unit() != first.unit()) {
            return fail(Error::value("All integrators must have the same radial_unit (integrator " + position +
                                     " differs)"));
        }
        const auto own = core.radial_range();
        if (!own) {
            return fail(Error::value("All integrators must have a radial_range set (integrator " + position +
                                     " missing)"));
        }
        // Written so that a NaN end never compares as equal.
        const bool same_min = std::fabs(own->first - range->first) <= kRangeTolerance;
        const bool same_max = std::fabs(own->second - range->second) <= kRangeTolerance;
        if (!same_min || !same_max) {
            return fail(Error::value("All integrators must have the same radial_range (integrator " + position +
                                     " differs)"));
        }
    }
    return {};
}

namespace {

DetectorRaw integrate_raw(IntegratorCore& core, const Frame& image, ImageSource source, std::uint64_t n_points,
                          bool errors, const CallOptions& options) {
    // Non-plain options always take the slice form with options, whatever the source; only plain
    // calls choose between the frame and slice forms by source.
    if (!options.plain())
        return core.integrate1d_raw_with(std::span<const double>(image.data), image.d1, image.d2, n_points, errors,
                                         options);
    if (source == ImageSource::Files) {
        return errors ? core.integrate1d_raw_with_variance(image, n_points) : core.integrate1d_raw(image, n_points);
    }
    const std::span<const double> data(image.data);
    return errors ? core.integrate1d_raw_with_variance_from_slice(data, image.d1, image.d2, n_points)
                  : core.integrate1d_raw_from_slice(data, image.d1, image.d2, n_points);
}

// Element-wise accumulation; a detector that returns a different bin count faults here instead of
// silently misaligning bins.
void add_into(std::vector<double>& total, const std::vector<double>& part) {
    if (part.size() != total.size()) fault("detector raw sums have " + std::to_string(part.size()) +
                                           " bins, expected " + std::to_string(total.size()));
    for (std::size_t j = 0; j < total.size(); ++j) total[j] += part[j];
}

}  // namespace

Profile1d merge_frame_set(const DetectorCores& cores, const std::vector<Frame>& images, ImageSource source,
                          std::uint64_t n_points, bool errors, const CallOptions& options) {
    // The one set of options is copied once per detector, and the per-detector overload does all
    // the work.
    return merge_frame_set(cores, images, source, n_points, errors, std::vector<CallOptions>(cores.size(), options));
}

Profile1d merge_frame_set(const DetectorCores& cores, const std::vector<Frame>& images, ImageSource source,
                          std::uint64_t n_points, bool errors, const std::vector<CallOptions>& per_detector) {
    if (images.size() != cores.size()) fault("one image per detector is required");
    if (per_detector.size() != cores.size()) fault("one set of call options per detector is required");
    // One detector with an error model switches errors on for every detector, so all of them
    // return variance sums. For example, errors = false with detector 1 on ErrorModel::Variance
    // integrates detectors 0 and 1 with variance.
    for (const CallOptions& o : per_detector) errors = errors || o.error_model != ErrorModel::None;
    const auto n = static_cast<std::size_t>(n_points);
    std::vector<double> signal(n, 0.0), normalization(n, 0.0), variance;
    if (errors) variance.assign(n, 0.0);
    Profile1d merged;
    for (std::size_t d = 0; d < cores.size(); ++d) {
        DetectorRaw raw = integrate_raw(*cores[d], images[d], source, n_points, errors, per_detector[d]);
        add_into(signal, raw.signal);
        add_into(normalization, raw.normalization);
        if (errors) {
            if (!raw.variance) fault("detector raw sums lack the variance");
            add_into(variance, *raw.variance);
        }
        // Only detector 0's radial axis is kept; the axes of the other detectors are discarded
        // unchecked.
        if (d == 0) merged.radial = std::move(raw.radial);
    }
    merged.intensity.assign(n, 0.0);
    if (errors) merged.errors.emplace(n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        const double norm = normalization[j];
        if (norm == 0.0) continue;  // NaN is not 0: it divides
        merged.intensity[j] = signal[j] / norm;
        // fmax clamps a negative ratio to 0, and because fmax returns the non-NaN argument, a NaN
        // ratio also gives an error of 0.
        if (errors) (*merged.errors)[j] = std::sqrt(std::fmax(variance[j] / (norm * norm), 0.0));
    }
    // count holds the summed normalization of all detectors, moved out since it is no longer
    // needed.
    merged.count = std::make_shared<const std::vector<double>>(std::move(normalization));
    return merged;
}

RobustProfile robust_frame_set(const DetectorCores& cores, const std::vector<Frame>& images, std::uint64_t n_points,
                               const RobustAverage& average, const CallOptions& options) {
    if (images.size() != cores.size()) fault("one image per detector is required");
    std::vector<RobustInput> inputs;
    inputs.reserve(cores.size());
    // Each input borrows the core pointer and the image data without owning them; both stay alive
    // for the duration of robust_1d_pooled.
    for (std::size_t d = 0; d < cores.size(); ++d)
        inputs.push_back(RobustInput{cores[d].get(), std::span<const double>(images[d].data), images[d].d1, images[d].d2});
    return robust_1d_pooled(inputs, n_points, average, options);
}

}  // namespace quelvane::multi
