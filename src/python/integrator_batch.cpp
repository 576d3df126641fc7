// Batch methods of Integrator: batch1d and batch2d return lists of
// BatchResult; batch1d_iter and batch2d_iter return a BatchIterator that
// yields them while the work goes on in the background.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch/batch.h"
#include "batch/stream.h"
#include "parallel/parallel.h"
#include "python/batch_input.h"
#include "python/batch_iterator.h"
#include "python/integrator.h"
#include "python/integrator_corrections.h"

namespace quelvane::python {
namespace {

PyIntegrator* self_of(PyObject* self) { return reinterpret_cast<PyIntegrator*>(self); }

const Signature batch1d_sig{"Integrator.batch1d",
                            {{"images"},
                             {"n_points"},
                             {"errors", true},
                             {"num_workers", true},
                             {"num_threads", true},
                             {"azimuthal_std", true, true},
                             {"normalization_factor", true, true},
                             {"error_model", true, true},
                             {"azimuthal_range", true, true}}};
const Signature batch1d_iter_sig{"Integrator.batch1d_iter",
                                 {{"images"},
                                  {"n_points"},
                                  {"errors", true},
                                  {"num_workers", true},
                                  {"num_threads", true},
                                  {"azimuthal_std", true, true},
                             {"normalization_factor", true, true},
                             {"error_model", true, true},
                             {"azimuthal_range", true, true}}};
const Signature batch2d_sig{"Integrator.batch2d",
                            {{"tiff_paths"},
                             {"n_radial"},
                             {"n_azimuthal"},
                             {"errors", true},
                             {"azimuthal_range", true},
                             {"num_workers", true},
                             {"num_threads", true},
                             {"normalization_factor", true, true},
                             {"error_model", true, true}}};
const Signature batch2d_iter_sig{"Integrator.batch2d_iter",
                                 {{"images"},
                                  {"n_radial"},
                                  {"n_azimuthal"},
                                  {"errors", true},
                                  {"azimuthal_range", true},
                                  {"num_workers", true},
                                  {"num_threads", true},
                                  {"normalization_factor", true, true},
                                  {"error_model", true, true}}};

bool flag_or_false(const Args& a, std::size_t slot, const char* name) {
    return a[slot] ? arg(name, to_flag(a[slot])) : false;
}

// The 1-D options in signature order (images excluded): slots 1..5.
batch::IntegrationJob convert_1d(const Args& a, std::optional<std::uint64_t>& workers,
                                 std::optional<std::uint64_t>& threads) {
    const std::uint64_t n_points = arg("n_points", to_count(a[1]));
    const bool errors = flag_or_false(a, 2, "errors");
    workers = arg("num_workers", optional_of(a[3], to_count));
    threads = arg("num_threads", optional_of(a[4], to_count));
    const bool spread = flag_or_false(a, 5, "azimuthal_std");
    if (n_points == 0) throw_error(Error::value("n_points must be positive"));
    // Options are copied (a variance array too): the work may outlive the call.
    CallOptions options = call_options(a[6], a[7], a[8], false);
    auto job = batch::IntegrationJob::one_d(n_points, errors || options.error_model != ErrorModel::None, spread);
    job.options = std::move(options);
    return job;
}

// The 2-D options in signature order (images excluded): slots 1..6. Zero
// counts are refused before any work, and the (min, max) window becomes the
// engine's (origin, step) as in integrate2d.
batch::IntegrationJob convert_2d(const Args& a, std::optional<std::uint64_t>& workers,
                                 std::optional<std::uint64_t>& threads) {
    const std::uint64_t n_radial = arg("n_radial", to_count(a[1]));
    const std::uint64_t n_azimuthal = arg("n_azimuthal", to_count(a[2]));
    const bool errors = flag_or_false(a, 3, "errors");
    const auto range = arg("azimuthal_range", optional_of(a[4], to_pair));
    workers = arg("num_workers", optional_of(a[5], to_count));
    threads = arg("num_threads", optional_of(a[6], to_count));
    unwrap(check_counts_2d(n_radial, n_azimuthal));
    std::optional<AzimuthalPair> pair;
    if (range) pair = unwrap(azimuthal_pair_from_range(*range, n_azimuthal));
    CallOptions options = call_options(a[7], a[8], nullptr, false);
    auto job = batch::IntegrationJob::two_d(n_radial, n_azimuthal, errors || options.error_model != ErrorModel::None, pair);
    job.options = std::move(options);
    return job;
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

}  // namespace

PyObject* integrator_batch1d(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(batch1d_sig, args, nargs, kwnames);
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        ReadBorrow borrow(self->borrow);
        const BatchImages images = arg("images", classify_batch_images(a[0]));
        std::optional<std::uint64_t> workers, threads;
        const batch::IntegrationJob job = convert_1d(a, workers, threads);
        require_capacity(self, job);
        unwrap(self->core->check_integrable());
        const batch::WorkerPlan plan = unwrap(batch::resolve_worker_plan(workers, threads));
        return run_list_batch(self, images, plan, job).release();
    });
}

PyObject* integrator_batch2d(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(batch2d_sig, args, nargs, kwnames);
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        ReadBorrow borrow(self->borrow);
        const BatchImages images = arg("tiff_paths", classify_batch_images(a[0]));
        std::optional<std::uint64_t> workers, threads;
        const batch::IntegrationJob job = convert_2d(a, workers, threads);
        require_capacity(self, job);
        unwrap(self->core->check_integrable());
        const batch::WorkerPlan plan = unwrap(batch::resolve_worker_plan(workers, threads));
        return run_list_batch(self, images, plan, job).release();
    });
}

PyObject* integrator_batch1d_iter(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(batch1d_iter_sig, args, nargs, kwnames);
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        ReadBorrow borrow(self->borrow);
        std::optional<std::uint64_t> workers, threads;
        const batch::IntegrationJob job = convert_1d(a, workers, threads);
        require_capacity(self, job);
        unwrap(self->core->check_integrable());
        const batch::WorkerPlan plan = unwrap(batch::resolve_worker_plan(workers, threads));
        BatchImages images = unwrap(classify_stream_images(a[0]));
        return start_stream(self, images, plan, job).release();
    });
}

PyObject* integrator_batch2d_iter(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(batch2d_iter_sig, args, nargs, kwnames);
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        ReadBorrow borrow(self->borrow);
        std::optional<std::uint64_t> workers, threads;
        const batch::IntegrationJob job = convert_2d(a, workers, threads);
        require_capacity(self, job);
        unwrap(self->core->check_integrable());
        const batch::WorkerPlan plan = unwrap(batch::resolve_worker_plan(workers, threads));
        BatchImages images = unwrap(classify_stream_images(a[0]));
        return start_stream(self, images, plan, job).release();
    });
}

}  // namespace quelvane::python
