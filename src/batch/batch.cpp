/*
 * Runs batches of integrations across threads. run_path_batch cuts the paths into consecutive
 * chunks and starts one worker thread per chunk through spawn_worker. Each worker calls run_chunk,
 * which builds a private pool and a WorkerLanes. With two lanes, both lanes pull files from a
 * shared counter; otherwise the files are walked in groups of at most lanes.count(). Outcomes flow
 * through the deliver callback into each chunk's ChunkWork, and the caller collects them chunk by
 * chunk once the WorkersLeft count reaches zero, polling for an interrupt meanwhile.
 * run_view_batch skips all of this and integrates in-memory views on the caller's pool.
 */
#include "batch/batch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "batch/worker.h"
#include "parallel/parallel.h"

namespace quelvane::batch {

// A failure to create the thread becomes a fault carrying the system error's text, which
// run_path_batch catches as Fault.
std::thread spawn_thread(std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& e) {
        fault(std::string("failed to spawn thread: ") + e.what());
    }
}

// Wraps the body so that no exception leaves the thread, since an exception escaping a std::thread
// function ends the whole process through std::terminate; a failing body is only reported on
// stderr.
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

// The second lane's thread: runs one posted task at a time.
struct WorkerLanes::LaneThread {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> task;
    // True from post until the task has run and been cleared; both wait() and the loop key on it.
    bool busy = false;
    // Set only by the destructor.
    bool stopping = false;
    std::thread thread;

    void loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            // Wakes for either a posted task or shutdown. busy is tested first, so a task posted
            // before the destructor still runs before the thread leaves.
            changed.wait(lock, [&] { return stopping || busy; });
            if (!busy) return;  // stopping, nothing posted
            // The task runs unlocked, so wait() and the destructor can take the mutex meanwhile.
            lock.unlock();
            task();  // never throws: the lane catches its own failures
            lock.lock();
            // Dropping the task before reporting idle frees whatever it captured by reference
            // while the poster is still blocked in wait(), before that poster's stack unwinds.
            task = nullptr;
            busy = false;
            changed.notify_all();
        }
    }
    // Holds a single task: a caller must wait() for the previous task before posting again, or the
    // earlier task is overwritten.
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex);
            task = std::move(work);
            busy = true;
        }
        changed.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !busy; });
    }
    ~LaneThread() {
        {
            std::lock_guard lock(mutex);
            // Set under the mutex so the loop cannot miss the notification between its check and
            // its wait; join then blocks until any running task ends.
            stopping = true;
        }
        changed.notify_all();
        if (thread.joinable()) thread.join();
    }
};

// Two lanes need at least kMostLanes threads, a one-thread pool per lane and the helper thread.
// count_ is set only after all of these exist, so any step that fails leaves the single-lane setup
// in place.
WorkerLanes::WorkerLanes(std::size_t threads) {
    if (threads < kMostLanes) return;
    for (auto& pool : pools_) {
        auto made = parallel::Pool::create(1);
        if (!made) return;  // one lane, on the worker's pool
        pool = std::move(*made);
    }
    try {
        auto helper = std::make_unique<LaneThread>();
        LaneThread* raw = helper.get();
        // The loop gets a raw pointer because the LaneThread lives on the heap and never moves;
        // helper_ owns it, and its destructor joins the thread before the object is freed.
        helper->thread = spawn_thread([raw] { raw->loop(); });
        helper_ = std::move(helper);
    } catch (...) {
        return;  // no second thread: one lane
    }
    count_ = kMostLanes;
}

WorkerLanes::~WorkerLanes() = default;

// Fills lane.value for one image. A lane with a path first tries the banded read, then loads into
// its own frames_[k] with its own stacks_[k], so the two lanes never share a buffer. A lane
// without a path integrates lane.frame directly. A load error text becomes the value without any
// integration.
void WorkerLanes::work_on(std::size_t k, IntegratorCore& core, const IntegrationJob& job, Lane& lane,
                          bool& faulted) {
    const Frame* frame = lane.frame;
    if (lane.path != nullptr) {
        if (auto done = integrate_in_bands(core, *lane.path, stacks_[k], bands_[k], band_values_[k], job)) {
            lane.value = std::move(*done);
            return;
        }
        if (auto failed = load_frame(frames_[k], *lane.path, stacks_[k], faulted)) {
            lane.value = std::move(*failed);
            return;
        }
        frame = &frames_[k];
    }
    lane.value = outcome_or_fault([&] { return integrate_frame(core, *frame, job); }, faulted);
}

// Runs the lane's work inside its own one-thread pool pools_[k]. A fault escaping the pool run is
// caught here as well, because this function is noexcept and also runs on the helper thread, whose
// loop expects its task never to throw.
void WorkerLanes::work_in_lane(std::size_t k, IntegratorCore& core, const IntegrationJob& job, Lane& lane,
                               bool& faulted) noexcept {
    if (auto failure = outcome_or_fault<std::optional<OutcomeValue>>(
            [&]() -> std::optional<OutcomeValue> {
                pools_[k]->run([&] { work_on(k, core, job, lane, faulted); });
                return std::nullopt;
            },
            faulted)) {
        lane.value = std::move(*failure);
    }
}

void WorkerLanes::run(parallel::Pool& pool, IntegratorCore& core, const IntegrationJob& job, Lane* lanes,
                      std::size_t n, bool& faulted) {
    // One flag per lane, so the two threads never write the same bool; the flags are merged only
    // after both lanes are done.
    bool lane_faulted[kMostLanes] = {};
    if (n == 1) {
        pool.run([&] { work_on(0, core, job, lanes[0], lane_faulted[0]); });  // alone: on every thread of the worker's pool
    } else {
        auto in_lane = [&](std::size_t k) noexcept { work_in_lane(k, core, job, lanes[k], lane_faulted[k]); };
        // Lane 1 runs on the helper thread while lane 0 runs here. wait() must come before
        // returning, because both lambdas capture this call's locals by reference. This branch
        // needs helper_, and run_chunk never passes an n above count().
        helper_->post([&] { in_lane(1); });
        in_lane(0);
        helper_->wait();
    }
    for (std::size_t k = 0; k < n; ++k) faulted = faulted || lane_faulted[k];
}

void WorkerLanes::run_paths(IntegratorCore& core, const IntegrationJob& job, const std::vector<IndexedPath>& paths,
                            std::vector<std::optional<OutcomeValue>>& values, bool& faulted,
                            const std::atomic<bool>* stop) {
    // The shared counter needs the helper thread; run_chunk calls this only after checking count()
    // > 1.
    if (count_ < kMostLanes) fault("run_paths needs two lanes");
    // Sized before the helper starts, so each lane writes only its own slots and the vector is
    // never reallocated under them; slots of files never taken stay empty.
    values.resize(paths.size());
    std::atomic<std::size_t> next{0};
    bool lane_faulted[kMostLanes] = {};
    auto lane_loop = [&](std::size_t k) noexcept {
        while (stop == nullptr || !stop->load(std::memory_order_relaxed)) {
            // Each fetch_add hands out a distinct index, so every file is taken by exactly one
            // lane. Relaxed order suffices because results are read only after wait(). Example:
            // with 5 paths, indices 0 to 4 go to whichever lane asks first; the next fetches see 5
            // and 6 and end both loops.
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= paths.size()) return;
            // A fresh Lane per file, so no value from the previous file carries over.
            Lane lane;
            lane.path = &paths[i].path;
            work_in_lane(k, core, job, lane, lane_faulted[k]);
            values[i] = std::move(lane.value);
        }
    };
    helper_->post([&] { lane_loop(1); });
    lane_loop(0);
    helper_->wait();
    for (bool f : lane_faulted) faulted = faulted || f;
}

// Closes the file stack of every lane.
void WorkerLanes::close_files() {
    for (auto& stack : stacks_) stack.close();
}

// Returns whether any fault happened, including a pool that could not be built. In both branches,
// outcomes reach deliver in the order of paths.
bool run_chunk(IntegratorCore& core, std::size_t threads, const std::vector<IndexedPath>& paths,
               const IntegrationJob& job, const std::function<void(std::size_t, BatchOutcome&&)>& deliver,
               const std::atomic<bool>* stop) {
    auto pool = parallel::Pool::create(threads);
    // A missing pool counts as a fault; the files still get outcomes, each the kPoolBuildFailure
    // text preset below.
    bool faulted = !pool;
    WorkerLanes lanes(threads);
    if (pool && lanes.count() > 1 && paths.size() > 1) {
        // Each lane takes the next file as soon as it is done with its last,
        // so a file that takes longer never leaves the other lane's thread idle;
        // the outcomes are delivered in order once all are in.
        std::vector<std::optional<OutcomeValue>> values;
        const auto failure = outcome_or_fault<std::optional<OutcomeValue>>(
            [&]() -> std::optional<OutcomeValue> {
                lanes.run_paths(core, job, paths, values, faulted, stop);
                return std::nullopt;
            },
            faulted);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            // A file gets its own value if a lane finished it. Otherwise it gets the fault text if
            // run_paths itself failed (the size check covers a fault before the resize), and
            // otherwise kCancelled, since stop kept it from being taken. Example: 4 paths with
            // stop set after two are done give values for 0 and 1 and kCancelled for 2 and 3.
            OutcomeValue value = i < values.size() && values[i] ? std::move(*values[i])
                                 : failure                      ? *failure
                                                                : OutcomeValue(std::string(kCancelled));
            deliver(paths[i].index, {paths[i].path, std::move(value)});
        }
        return faulted;
    }
    for (std::size_t i = 0; i < paths.size();) {
        // Stop is checked before each group, so once it is set every remaining file is delivered
        // as cancelled without loading.
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            deliver(paths[i].index, {paths[i].path, std::string(kCancelled)});
            ++i;
            continue;
        }
        // Reached with one lane, a single path or no pool. Groups hold at most count() files, so
        // with one lane each file is its own group.
        const std::size_t n = std::min(lanes.count(), paths.size() - i);
        WorkerLanes::Lane work[WorkerLanes::kMostLanes];
        for (std::size_t k = 0; k < n; ++k) {
            work[k].path = &paths[i + k].path;
            // Preset so that, when no pool exists, every file still gets the pool-build failure
            // text.
            work[k].value = std::string(kPoolBuildFailure);
        }
        if (pool) {
            const auto failure = outcome_or_fault<std::optional<OutcomeValue>>(
                [&]() -> std::optional<OutcomeValue> {
                    lanes.run(**pool, core, job, work, n, faulted);
                    return std::nullopt;
                },
                faulted);
            if (failure) {
                // A fault escaping lanes.run gives every file of the group the same fault text,
                // replacing any value already set.
                for (std::size_t k = 0; k < n; ++k) work[k].value = *failure;
            }
        }
        for (std::size_t k = 0; k < n; ++k) deliver(paths[i + k].index, {paths[i + k].path, std::move(work[k].value)});
        i += n;
    }
    return faulted;
}

namespace {

// Shared by the spawning thread and the worker, so a worker detached after a spawn failure still
// owns what it uses.
struct ChunkWork {
    // The worker's own holder of the core, reset once run_chunk ends so the holder count drops
    // while other workers still run.
    std::shared_ptr<IntegratorCore> core;
    std::vector<IndexedPath> paths;
    std::vector<BatchOutcome> outcomes;
    // Written by the worker and read only after join.
    bool faulted = false;
};

// Counts the workers still running, so that the caller can wait for them
// with a time limit (a thread join has none).
struct WorkersLeft {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t running = 0;

    void finished() {
        {
            std::lock_guard lock(mutex);
            --running;
        }
        done.notify_all();
    }
    // Waits at most `timeout`; true when every worker has finished.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, timeout, [&] { return running == 0; });
    }
};

}  // namespace

std::vector<BatchOutcome> run_path_batch(const std::shared_ptr<IntegratorCore>& core,
                                         const std::vector<std::string>& paths, const WorkerPlan& plan,
                                         const IntegrationJob& job) {
    std::vector<BatchOutcome> results;
    if (paths.empty()) return results;
    std::vector<std::shared_ptr<ChunkWork>> chunks;
    std::vector<std::thread> threads;
    auto left = std::make_shared<WorkersLeft>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // chunk_ranges gives consecutive ranges, so appending the chunk outcomes in chunk order
    // restores input order; each path keeps its input index.
    for (auto [begin, end] : chunk_ranges(paths.size(), plan.num_workers)) {
        auto work = std::make_shared<ChunkWork>();
        work->core = core;
        for (std::size_t i = begin; i < end; ++i) work->paths.push_back({i, paths[i]});
        work->outcomes.reserve(end - begin);
        std::thread thread;
        {
            // Counted before the thread exists, so the waiting loop can never see zero while a
            // worker is still starting.
            std::lock_guard lock(left->mutex);
            ++left->running;
        }
        try {
            // The worker captures shared pointers and a copy of the job, so nothing it uses lives
            // on this function's stack, which a throw below may leave.
            thread = spawn_worker([work, job, left, stop, threads_per_worker = plan.num_threads] {
                // The guard decrements running even when run_chunk throws (spawn_worker then
                // catches and reports it), so the wait loop always ends.
                struct Finished {
                    WorkersLeft& left;
                    ~Finished() { left.finished(); }
                } finished{*left};
                work->faulted = run_chunk(
                    *work->core, threads_per_worker, work->paths, job,
                    [&](std::size_t, BatchOutcome&& outcome) { work->outcomes.push_back(std::move(outcome)); },
                    stop.get());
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
    // The caller may be asked to stop meanwhile (Ctrl-C): the files not
    // started yet are then skipped, the ones under way finish, and the call
    // ends with parallel::Interrupted once every worker is done with the core.
    while (!left->wait_for(parallel::kPollInterval)) {
        // Each poll that times out checks for an interrupt request; setting stop makes the
        // workers' run_chunk calls skip files not yet started.
        if (!stop->load() && parallel::interrupt_requested()) stop->store(true);
    }
    // Every worker has already called finished, but join still waits for each thread to end before
    // its ChunkWork is read.
    for (auto& thread : threads) thread.join();
    // An interrupt takes precedence over results: whatever was completed is dropped.
    if (stop->load()) throw parallel::Interrupted{};
    results.reserve(paths.size());
    for (auto& chunk : chunks) {
        ChunkWork& work = *chunk;
        // faulted also covers a pool that could not be built, so this report can appear even when
        // every file got an outcome.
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
    // Sized up front, so each task writes only its own slot and results follow image order
    // whatever order the tasks finish in.
    std::vector<BatchOutcome> results(images.size());
    // Images not started yet are skipped when the caller is asked to stop;
    // the call then ends with parallel::Interrupted.
    const parallel::InterruptibleScope interruptible;
    parallel::for_each(
        images.size(),
        [&](std::size_t i) {
            // A fault becomes that image's error text; the flag goes no further.
            bool faulted = false;
            results[i].name = images[i].name;
            results[i].value = outcome_or_fault([&] { return integrate_view(core, images[i], job); }, faulted);
        },
        1);
    return results;
}

}  // namespace quelvane::batch
