// Batch methods of Integrator: batch1d, batch2d and batch_azimuthal return
// lists of BatchResult; their _iter forms return a BatchIterator that yields
// them while the work goes on in the background. One helper runs them all;
// they differ in their signature and in the job they convert it into.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch/batch.h"
#include "batch/stream.h"
#include "integration/robust.h"
#include "parallel/parallel.h"
#include "python/batch_input.h"
#include "python/batch_iterator.h"
#include "python/integrator.h"
#include "python/integrator_corrections.h"
#include "python/integrator_robust.h"

namespace quelvane::python {
namespace {

// The parameters after the images: batch1d and batch1d_iter, batch2d and
// batch2d_iter (those two then take the averages' keywords), batch_azimuthal
// and batch_azimuthal_iter.
constexpr Param batch1d_params[] = {
    {"n_points"},
    Param::flag("errors", false),
    Param::none("num_workers"),
    Param::none("num_threads"),
    Param::flag("azimuthal_std", false).keyword_only(),
    Param::number("normalization_factor", 1.0).keyword_only(),
    Param::none("error_model").keyword_only(),
    Param::none("azimuthal_range").keyword_only(),
};
constexpr Param batch2d_params[] = {
    {"n_radial"},
    {"n_azimuthal"},
    Param::flag("errors", false),
    Param::none("azimuthal_range"),
    Param::none("num_workers"),
    Param::none("num_threads"),
    Param::number("normalization_factor", 1.0).keyword_only(),
    Param::none("error_model").keyword_only(),
};
constexpr Param batch_azimuthal_params[] = {
    {"n_points"},
    {"radial_range"},
    Param::flag("errors", false),
    Param::none("num_workers"),
    Param::none("num_threads"),
    Param::number("normalization_factor", 1.0).keyword_only(),
    Param::none("error_model").keyword_only(),
};

const Signature batch1d_sig{"Integrator.batch1d", {{"images"}}, batch1d_params, average_params};
const Signature batch1d_iter_sig{"Integrator.batch1d_iter", {{"images"}}, batch1d_params, average_params};
const Signature batch2d_sig{"Integrator.batch2d", {{"tiff_paths"}}, batch2d_params, average_params};
const Signature batch2d_iter_sig{"Integrator.batch2d_iter", {{"images"}}, batch2d_params, average_params};
const Signature batch_azimuthal_sig{"Integrator.batch_azimuthal", {{"images"}}, batch_azimuthal_params};
const Signature batch_azimuthal_iter_sig{"Integrator.batch_azimuthal_iter", {{"images"}}, batch_azimuthal_params};

Profile1d profile_of(RobustProfile&& r) {
    Profile1d p;
    p.radial = std::move(r.radial);
    p.intensity = std::move(r.intensity);
    p.errors = std::move(r.errors);
    p.count = std::make_shared<const std::vector<double>>(std::move(r.count));
    return p;
}

Profile2d profile_of(RobustProfile2d&& r) {
    Profile2d p;
    p.radial = std::move(r.radial);
    p.azimuthal = std::move(r.azimuthal);
    p.intensity = std::move(r.intensity);
    p.errors = std::move(r.errors);
    p.count = std::make_shared<const std::vector<double>>(std::move(r.count));
    return p;
}

// A converted call: the job and the worker plan's counts.
struct BatchCall {
    batch::IntegrationJob job;
    std::optional<std::uint64_t> workers, threads;
    bool needs_table = false;  // a 2-D robust average: not the histogram method
};

// The 1-D options in signature order (images excluded): slots 1..13.
BatchCall convert_1d(const Args& a) {
    BatchCall call;
    const std::uint64_t n_points = a.get(1, to_count);
    const bool errors = a.flag(2);
    call.workers = a.optional(3, to_count);
    call.threads = a.optional(4, to_count);
    const bool spread = a.flag(5);
    if (n_points == 0) throw_error(Error::value("n_points must be positive"));
    const std::optional<RobustAverage> average = average_from(a, 9, a[7], errors, spread);
    // Options are copied (a variance array too): the work may outlive the call.
    CallOptions options = call_options(a[6], average ? nullptr : a[7], a[8], false);
    auto job = batch::IntegrationJob::one_d(n_points, errors || options.error_model != ErrorModel::None, spread);
    if (average) {
        job.custom = [n_points, average = *average, options](IntegratorCore& core, std::span<const double> data,
                                                             std::size_t rows, std::size_t cols) -> batch::OutcomeValue {
            return profile_of(robust_1d(core, data, rows, cols, n_points, average, options));
        };
    }
    job.options = std::move(options);
    call.job = std::move(job);
    return call;
}

// The 2-D options in signature order (images excluded): slots 1..13. Zero
// counts are refused before any work, and the (min, max) window becomes the
// engine's (origin, step) as in integrate2d.
BatchCall convert_2d(const Args& a) {
    BatchCall call;
    const std::uint64_t n_radial = a.get(1, to_count);
    const std::uint64_t n_azimuthal = a.get(2, to_count);
    const bool errors = a.flag(3);
    const auto range = a.optional(4, to_pair);
    call.workers = a.optional(5, to_count);
    call.threads = a.optional(6, to_count);
    unwrap(check_counts_2d(n_radial, n_azimuthal));
    std::optional<AzimuthalPair> pair;
    if (range) pair = unwrap(azimuthal_pair_from_range(*range, n_azimuthal));
    const std::optional<RobustAverage> average = average_from(a, 9, a[8], errors, false);
    CallOptions options = call_options(a[7], average ? nullptr : a[8], nullptr, false);
    auto job = batch::IntegrationJob::two_d(n_radial, n_azimuthal, errors || options.error_model != ErrorModel::None,
                                            pair);
    if (average) {
        call.needs_table = true;
        job.custom = [n_radial, n_azimuthal, pair, average = *average, options](
                         IntegratorCore& core, std::span<const double> data, std::size_t rows,
                         std::size_t cols) -> batch::OutcomeValue {
            return profile_of(robust_2d(core, data, rows, cols, n_radial, n_azimuthal, pair, average, options));
        };
    }
    job.options = std::move(options);
    call.job = std::move(job);
    return call;
}

// integrate_azimuthal's options (images excluded): slots 1..7.
BatchCall convert_azimuthal(const Args& a) {
    BatchCall call;
    const std::uint64_t n_points = a.get(1, to_count);
    const auto band = a.get(2, to_pair);
    const bool errors = a.flag(3);
    call.workers = a.optional(4, to_count);
    call.threads = a.optional(5, to_count);
    CallOptions options = call_options(a[6], a[7], nullptr, false);
    if (n_points == 0) throw_error(Error::value("n_points must be positive"));
    if (!std::isfinite(band.first) || !std::isfinite(band.second) || !(band.first < band.second))
        throw_error(Error::value("radial_range must satisfy min < max"));
    auto job = batch::IntegrationJob::one_d(n_points, errors || options.error_model != ErrorModel::None, false);
    job.custom = [n_points, band, errors, options](IntegratorCore& core, std::span<const double> data,
                                                   std::size_t rows, std::size_t cols) -> batch::OutcomeValue {
        return core.integrate_azimuthal(data, rows, cols, n_points, band, errors, options);
    };
    job.options = std::move(options);
    call.job = std::move(job);
    return call;
}

// Bin counts whose results could never be held raise MemoryError here,
// before any thread starts, rather than failing every image.
void require_capacity(const PyIntegrator* self, const batch::IntegrationJob& job) {
    self->core->require_bin_capacity(job.n_radial, job.is_2d() ? job.n_azimuthal : 1,
                                     job.kind == batch::IntegrationJob::Kind::Spread1d);
}

Ref result_list(std::vector<batch::BatchOutcome>&& outcomes, const batch::IntegrationJob& job) {
    Ref list = require_new(PyList_New(static_cast<Py_ssize_t>(outcomes.size())));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        make_batch_result_from(std::move(outcomes[i]), job).release());
    }
    return list;
}

// Runs a list batch with the interpreter lock held (workers never need it).
// Signal handlers still run while it waits; when one raises (Ctrl-C), the
// images not started are skipped and the call raises that exception.
Ref run_list_batch(PyIntegrator* self, const BatchImages& images, const batch::WorkerPlan& plan,
                   const batch::IntegrationJob& job) {
    if (images.kind == BatchImages::Kind::Arrays) {
        // The lock stays held, so no Python code can change or free the arrays
        // while they are read in place (only Fortran-ordered ones are copied).
        // They run on the global pool, one task per array; the plan is
        // validated but not used.
        const ArrayViews views = unwrap(views_of_arrays(images.arrays));
        return result_list(batch::run_view_batch(*self->core, views.images, job), job);
    }
    return result_list(batch::run_path_batch(self->core, images.paths, plan, job), job);
}

// Starts the background work of a streaming call and returns its iterator.
Ref start_stream(PyIntegrator* self, BatchImages& images, const batch::WorkerPlan& plan,
                 const batch::IntegrationJob& job) {
    // Results wait for the consumer once a window of them is ahead of it.
    std::size_t workers = plan.num_workers;
    if (images.kind == BatchImages::Kind::Paths) workers = std::min(workers, images.paths.size());
    if (images.kind == BatchImages::Kind::Arrays && !job.is_2d()) workers = parallel::current_num_threads();
    const std::size_t window = batch::result_window(workers);
    auto [results, receiver] = batch::ResultChannel::open(window);
    std::size_t total = 0;
    ProducerMark producer;
    switch (images.kind) {
        case BatchImages::Kind::Paths:
            total = images.paths.size();
            batch::stream_paths(self->core, images.paths, plan, job, results);
            break;
        case BatchImages::Kind::Arrays: {
            std::vector<Frame> frames = unwrap(frames_from_arrays(images.arrays));
            total = frames.size();
            if (!job.is_2d()) {
                batch::stream_frames_on_global_pool(self->core, std::move(frames), job, results);
                break;
            }
            batch::stream_frames_through_queue(self->core, std::move(frames), plan, job, results);
            break;
        }
        case BatchImages::Kind::Iterator: {
            auto queue = batch::start_queue_workers(self->core, plan, job, results);
            producer = start_iterator_producer(std::move(images.iterator), std::move(queue), self->core);
            break;
        }
    }
    results.reset();  // only the background threads send from now on
    return make_batch_iterator(std::make_unique<batch::ResultStream>(std::move(receiver), total), job, self->core,
                               std::move(producer));
}

enum class Form { List, Stream };

// Every batch method: bind, check, convert, then run the list or start the stream.
PyObject* batch_method(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       const Signature& sig, BatchCall (*convert)(const Args&), Form form) {
    return call_method<PyIntegrator>(obj, sig, args, nargs, kwnames, [&](PyIntegrator& self, const Args& a) {
        std::optional<BatchImages> listed;
        if (form == Form::List) listed = a.get(0, classify_batch_images);
        const BatchCall call = convert(a);
        if (call.needs_table && self.core->method().kind == IntegrationMethod::Kind::Histogram)
            throw_error(Error::value("a 2-D robust average needs a table method ('pixel_split', 'counting' or "
                                     "'supersampled'), not 'histogram'"));
        require_capacity(&self, call.job);
        unwrap(self.core->check_integrable());
        const batch::WorkerPlan plan = unwrap(batch::resolve_worker_plan(call.workers, call.threads));
        if (form == Form::List) return run_list_batch(&self, *listed, plan, call.job);
        BatchImages images = unwrap(classify_stream_images(a[0]));
        return start_stream(&self, images, plan, call.job);
    });
}

}  // namespace

PyObject* integrator_batch1d(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return batch_method(obj, args, nargs, kwnames, batch1d_sig, convert_1d, Form::List);
}

PyObject* integrator_batch2d(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return batch_method(obj, args, nargs, kwnames, batch2d_sig, convert_2d, Form::List);
}

PyObject* integrator_batch1d_iter(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return batch_method(obj, args, nargs, kwnames, batch1d_iter_sig, convert_1d, Form::Stream);
}

PyObject* integrator_batch2d_iter(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return batch_method(obj, args, nargs, kwnames, batch2d_iter_sig, convert_2d, Form::Stream);
}

PyObject* integrator_batch_azimuthal(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return batch_method(obj, args, nargs, kwnames, batch_azimuthal_sig, convert_azimuthal, Form::List);
}

PyObject* integrator_batch_azimuthal_iter(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    return batch_method(obj, args, nargs, kwnames, batch_azimuthal_iter_sig, convert_azimuthal,
                        Form::Stream);
}

}  // namespace quelvane::python
