#include "batch/batch.h"

#include <cstdio>
#include <system_error>

#include "batch/worker.h"
#include "parallel/parallel.h"

namespace quelvane::batch {

std::thread spawn_thread(std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& e) {
        fault(std::string("failed to spawn thread: ") + e.what());
    }
}

std::thread spawn_worker(std::function<void()> body) {
    return spawn_thread([body = std::move(body)] {
        try {
            body();
        } catch (...) {
            report_worker_fault();
        }
    });
}

void report_worker_fault() { std::fputs("Worker thread panicked\n", stderr); }

bool run_chunk(IntegratorCore& core, std::size_t threads, const std::vector<IndexedPath>& paths,
               const IntegrationJob& job, const std::function<void(std::size_t, BatchOutcome&&)>& deliver) {
    auto pool = parallel::Pool::create(threads);
    bool faulted = !pool;
    Frame buffer;  // reused: pixel storage grows once per worker
    for (const auto& item : paths) {
        BatchOutcome outcome{item.path, std::string(kPoolBuildFailure)};
        if (pool) {
            outcome.value = outcome_or_fault(
                [&]() -> OutcomeValue {
                    OutcomeValue value;
                    (*pool)->run([&] { value = load_and_integrate(core, buffer, item.path, job, faulted); });
                    return value;
                },
                faulted);
        }
        deliver(item.index, std::move(outcome));
    }
    return faulted;
}

namespace {

struct ChunkWork {
    std::shared_ptr<IntegratorCore> core;
    std::vector<IndexedPath> paths;
    std::vector<BatchOutcome> outcomes;
    bool faulted = false;
};

}  // namespace

std::vector<BatchOutcome> run_path_batch(const std::shared_ptr<IntegratorCore>& core,
                                         const std::vector<std::string>& paths, const WorkerPlan& plan,
                                         const IntegrationJob& job) {
    std::vector<BatchOutcome> results;
    if (paths.empty()) return results;
    std::vector<std::shared_ptr<ChunkWork>> chunks;
    std::vector<std::thread> threads;
    for (auto [begin, end] : chunk_ranges(paths.size(), plan.num_workers)) {
        auto work = std::make_shared<ChunkWork>();
        work->core = core;
        for (std::size_t i = begin; i < end; ++i) work->paths.push_back({i, paths[i]});
        work->outcomes.reserve(end - begin);
        std::thread thread;
        try {
            thread = spawn_worker([work, job, threads_per_worker = plan.num_threads] {
                work->faulted = run_chunk(*work->core, threads_per_worker, work->paths, job,
                                          [&](std::size_t, BatchOutcome&& outcome) {
                                              work->outcomes.push_back(std::move(outcome));
                                          });
                work->core.reset();
            });
        } catch (const Fault&) {
            // Workers already running finish on their own; their results are dropped.
            for (auto& started : threads) started.detach();
            throw;
        }
        threads.push_back(std::move(thread));
        chunks.push_back(std::move(work));
    }
    results.reserve(paths.size());
    for (std::size_t k = 0; k < threads.size(); ++k) {
        threads[k].join();
        ChunkWork& work = *chunks[k];
        if (work.faulted) report_worker_fault();
        for (auto& outcome : work.outcomes) results.push_back(std::move(outcome));
        // A worker that ended early (it has reported that already) still
        // leaves one outcome per path.
        for (std::size_t i = work.outcomes.size(); i < work.paths.size(); ++i) {
            results.push_back({work.paths[i].path, std::string("batch worker ended before this file")});
        }
    }
    return results;
}

std::vector<BatchOutcome> run_view_batch(IntegratorCore& core, const std::vector<ImageView>& images,
                                         const IntegrationJob& job) {
    std::vector<BatchOutcome> results(images.size());
    parallel::for_each(
        images.size(),
        [&](std::size_t i) {
            bool faulted = false;
            results[i].name = images[i].name;
            results[i].value = outcome_or_fault([&] { return integrate_view(core, images[i], job); }, faulted);
        },
        1);
    return results;
}

}  // namespace quelvane::batch
