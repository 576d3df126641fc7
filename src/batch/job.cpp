/*
 * Builds integration jobs and runs one on a single image, returning either a result or an error
 * text as an OutcomeValue. integrate_frame and integrate_view share one dispatch order: an image
 * with no pixels gives a text, a custom callback takes over, non-plain options go to the core's
 * option forms, and only then does the job kind pick a plain core method. load_and_integrate and
 * load_frame wrap loading so that load errors and faults become outcomes. integrate_in_bands
 * offers a banded 1D read that callers try first, falling back to a full load when it returns
 * nothing.
 */
#include "batch/job.h"

#include <span>

#include "frame/image.h"
#include "integration/table_walk.h"
#include "parallel/parallel.h"

namespace quelvane::batch {

// azimuthal_std takes precedence over errors, yet errors is still stored: one_d(1000, true, true)
// gives Spread1d with errors set, which the spread and option forms then read.
IntegrationJob IntegrationJob::one_d(std::uint64_t n_points, bool errors, bool azimuthal_std) {
    IntegrationJob job;
    job.kind = azimuthal_std ? Kind::Spread1d : errors ? Kind::Variance1d : Kind::Plain1d;
    job.n_radial = n_points;
    job.errors = errors;
    return job;
}

IntegrationJob IntegrationJob::two_d(std::uint64_t n_radial, std::uint64_t n_azimuthal, bool errors,
                                     std::optional<AzimuthalPair> pair) {
    IntegrationJob job;
    job.kind = errors ? Kind::Variance2d : Kind::Plain2d;
    job.n_radial = n_radial;
    job.n_azimuthal = n_azimuthal;
    job.errors = errors;
    // When given, the pair makes the plain paths pick the range forms of the core methods, and it
    // is passed as-is to the option form.
    job.azimuthal_pair = pair;
    return job;
}

namespace {

// Jobs with call options go through the core's option forms.
OutcomeValue integrate_with_options(IntegratorCore& core, std::span<const double> data, std::size_t rows,
                                    std::size_t cols, const IntegrationJob& job) {
    if (job.is_2d())
        return core.integrate2d_with(data, rows, cols, job.n_radial, job.n_azimuthal, job.azimuthal_pair,
                                     job.kind == IntegrationJob::Kind::Variance2d, job.options);
    // Variance is requested for Variance1d and for any 1D job with errors set, so a Spread1d job
    // with errors asks for both spread and variance; 2D jobs ask for variance only as Variance2d.
    return core.integrate1d_with(data, rows, cols, job.n_radial,
                                 job.kind == IntegrationJob::Kind::Variance1d || job.errors,
                                 job.kind == IntegrationJob::Kind::Spread1d, job.options);
}

}  // namespace

OutcomeValue integrate_frame(IntegratorCore& core, const Frame& frame, const IntegrationJob& job) {
    // Zero rows or columns yield a text outcome before the core is called.
    if (frame.d1 == 0 || frame.d2 == 0) return no_pixels_text(frame.d1, frame.d2);
    // A custom job ignores both kind and options.
    if (job.custom) return job.custom(core, std::span<const double>(frame.data), frame.d1, frame.d2);
    if (!job.options.plain())
        return integrate_with_options(core, std::span<const double>(frame.data), frame.d1, frame.d2, job);
    switch (job.kind) {
        case IntegrationJob::Kind::Plain1d:
            return core.integrate1d(frame, job.n_radial);
        case IntegrationJob::Kind::Variance1d:
            return core.integrate1d_with_variance(frame, job.n_radial);
        case IntegrationJob::Kind::Spread1d:
            // Spread has no frame form, so the frame's data goes through the span form.
            return core.integrate1d_with_spread(std::span<const double>(frame.data), frame.d1, frame.d2, job.n_radial,
                                                job.errors);
        case IntegrationJob::Kind::Plain2d:
            if (job.azimuthal_pair)
                return core.integrate2d_with_range(frame, job.n_radial, job.n_azimuthal, *job.azimuthal_pair);
            return core.integrate2d(frame, job.n_radial, job.n_azimuthal);
        case IntegrationJob::Kind::Variance2d:
            if (job.azimuthal_pair)
                return core.integrate2d_with_variance_and_range(frame, job.n_radial, job.n_azimuthal,
                                                                *job.azimuthal_pair);
            return core.integrate2d_with_variance(frame, job.n_radial, job.n_azimuthal);
    }
    // Reached only when kind holds a value outside the listed enumerators.
    fault("unknown batch integration kind");
}

// Same dispatch order as integrate_frame, using the slice forms of each core method.
OutcomeValue integrate_view(IntegratorCore& core, const ImageView& image, const IntegrationJob& job) {
    const auto data = image.data;
    const std::size_t rows = image.rows, cols = image.cols;
    if (rows == 0 || cols == 0) return no_pixels_text(rows, cols);
    if (job.custom) return job.custom(core, data, rows, cols);
    if (!job.options.plain()) return integrate_with_options(core, data, rows, cols, job);
    switch (job.kind) {
        case IntegrationJob::Kind::Plain1d:
            return core.integrate1d_from_slice(data, rows, cols, job.n_radial);
        case IntegrationJob::Kind::Variance1d:
            return core.integrate1d_with_variance_from_slice(data, rows, cols, job.n_radial);
        case IntegrationJob::Kind::Spread1d:
            return core.integrate1d_with_spread(data, rows, cols, job.n_radial, job.errors);
        case IntegrationJob::Kind::Plain2d:
            if (job.azimuthal_pair) {
                return core.integrate2d_with_range_from_slice(data, rows, cols, job.n_radial, job.n_azimuthal,
                                                              *job.azimuthal_pair);
            }
            return core.integrate2d_from_slice(data, rows, cols, job.n_radial, job.n_azimuthal);
        case IntegrationJob::Kind::Variance2d:
            if (job.azimuthal_pair) {
                return core.integrate2d_with_variance_and_range_from_slice(data, rows, cols, job.n_radial,
                                                                           job.n_azimuthal, *job.azimuthal_pair);
            }
            return core.integrate2d_with_variance_from_slice(data, rows, cols, job.n_radial, job.n_azimuthal);
    }
    fault("unknown batch integration kind");
}

// The buffer is reused between calls. A load error returns its text without integrating, and a
// fault in either step becomes the outcome and sets faulted.
OutcomeValue load_and_integrate(IntegratorCore& core, Frame& buffer, const std::string& path,
                                const IntegrationJob& job, bool& faulted) {
    return outcome_or_fault(
        [&]() -> OutcomeValue {
            auto loaded = load_image_into(buffer, path);
            if (!loaded) return loaded.error().text;
            return integrate_frame(core, buffer, job);
        },
        faulted);
}

// An empty result means the load worked and buffer now holds the frame; otherwise the outcome is
// the load error text or the fault.
std::optional<OutcomeValue> load_frame(Frame& buffer, const std::string& path, Hdf5Stack& stack,
                                       bool& faulted) noexcept {
    return outcome_or_fault<std::optional<OutcomeValue>>(
        [&]() -> std::optional<OutcomeValue> {
            auto loaded = load_image_into(buffer, path, stack);
            if (!loaded) return OutcomeValue(loaded.error().text);
            return std::nullopt;
        },
        faulted);
}

std::optional<OutcomeValue> integrate_in_bands(IntegratorCore& core, const std::string& path, Hdf5Stack& stack,
                                               Hdf5Bands& bands, std::vector<double>& band,
                                               const IntegrationJob& job) noexcept {
    // Only plain and variance 1D jobs, with no custom callback and plain options, on paths
    // containing "::", are banded; anything else returns nothing so the caller loads the whole
    // frame.
    const bool plain_1d = job.kind == IntegrationJob::Kind::Plain1d || job.kind == IntegrationJob::Kind::Variance1d;
    if (!plain_1d || job.custom || !job.options.plain() || path.find("::") == std::string::npos) return std::nullopt;
    try {
        // Banding is tried only when the current pool has one thread; a path that bands.open
        // cannot open also falls back.
        if (parallel::current_num_threads() != 1 || !bands.open(path, stack)) return std::nullopt;
        const std::size_t rows = bands.rows(), cols = bands.cols();
        // The callback returns the values of pixels p0 up to p1 in the shared band buffer, or null
        // when fill fails. The buffer is grown only when a band is larger than any before and is
        // never shrunk. Example: a 1000 × 2000 image has 2,000,000 pixels, and a band from 0 to
        // 4000 needs a 4000-value buffer.
        ImageBands image{rows * cols, [&](std::size_t p0, std::size_t p1) -> const double* {
                             if (band.size() < p1 - p0) band.resize(p1 - p0);
                             return bands.fill(p0, p1, band.data()) ? band.data() : nullptr;
                         }};
        auto profile = core.integrate1d_in_bands(rows, cols, image, job.n_radial,
                                                 job.kind == IntegrationJob::Kind::Variance1d);
        // The core giving no profile also means falling back to the full load.
        if (!profile) return std::nullopt;
        return OutcomeValue(std::move(*profile));
    } catch (...) {
        // The usual load and integration then give this frame's outcome,
        // a load error before any error of the integration.
        return std::nullopt;
    }
}

}  // namespace quelvane::batch
