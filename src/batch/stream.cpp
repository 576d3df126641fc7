#include "batch/stream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "batch/worker.h"
#include "common/error.h"
#include "parallel/parallel.h"

namespace quelvane::batch {

WorkItem WorkItem::path(std::size_t index, std::string path) {
    WorkItem item;
    item.index = index;
    item.kind = Kind::Path;
    item.name = std::move(path);
    return item;
}

WorkItem WorkItem::image(std::size_t index, Frame frame) {
    WorkItem item;
    item.index = index;
    item.kind = Kind::Frame;
    item.name = frame.name;
    item.frame = std::move(frame);
    return item;
}

WorkItem WorkItem::failure(std::size_t index, std::string name, std::string error) {
    WorkItem item;
    item.index = index;
    item.kind = Kind::Error;
    item.name = std::move(name);
    item.error = std::move(error);
    return item;
}

// ---------------------------------------------------------------- ResultChannel

ResultChannel::Sender::Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

ResultChannel::Sender::Sender(const Sender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

bool ResultChannel::Sender::send(ResultMessage message) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->room.wait(lock, [&] { return !state_->receiving || state_->has_room(message.index); });
    if (!state_->receiving) return false;
    const bool is_next = message.index == state_->next;
    state_->pending.insert_or_assign(message.index, std::move(message.outcome));
    lock.unlock();
    if (is_next) state_->arrived.notify_one();
    return true;
}

bool ResultChannel::Sender::push(ResultMessage message) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiving) return false;
    const bool is_next = message.index == state_->next;
    state_->pending.insert_or_assign(message.index, std::move(message.outcome));
    lock.unlock();
    if (is_next) state_->arrived.notify_one();
    return true;
}

bool ResultChannel::Sender::wait_for_room(std::size_t index) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->room.wait(lock, [&] { return !state_->receiving || state_->has_room(index); });
    return state_->receiving;
}

std::size_t ResultChannel::Sender::window() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->window;
}

void ResultChannel::Sender::reset() {
    if (!state_) return;
    bool last = false;
    {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
    }
    if (last) state_->arrived.notify_all();
    state_.reset();
}

ResultChannel::Receiver::Status ResultChannel::Receiver::take(std::unique_lock<std::mutex>& lock, BatchOutcome& out) {
    State& s = *state_;
    auto found = s.pending.find(s.next);
    if (found == s.pending.end()) {
        if (s.senders != 0) return Status::Timeout;
        lock.unlock();
        reset();
        return Status::End;
    }
    out = std::move(found->second);
    s.pending.erase(found);
    ++s.next;
    lock.unlock();
    // Every waiting sender checks its own index against the moved window.
    s.room.notify_all();
    return Status::Ready;
}

ResultChannel::Receiver::Status ResultChannel::Receiver::receive_for(std::chrono::milliseconds timeout,
                                                                     BatchOutcome& out) {
    if (!state_) return Status::End;
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait_for(lock, timeout, [&] {
        return state_->senders == 0 || state_->pending.contains(state_->next);
    });
    return take(lock, out);
}

std::optional<BatchOutcome> ResultChannel::Receiver::receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait(lock, [&] { return state_->senders == 0 || state_->pending.contains(state_->next); });
    BatchOutcome out;
    if (take(lock, out) != Status::Ready) return std::nullopt;
    return out;
}

void ResultChannel::Receiver::reset() {
    if (!state_) return;
    std::map<std::size_t, BatchOutcome> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiving = false;
        // Nobody will read what is left: free it now, outside the lock.
        dropped.swap(state_->pending);
    }
    state_->room.notify_all();
    state_.reset();
}

std::pair<ResultChannel::Sender, ResultChannel::Receiver> ResultChannel::open(std::size_t window) {
    auto state = std::make_shared<State>();
    state->window = window;
    return {Sender(state), Receiver(state)};
}

std::size_t result_window(std::size_t workers) {
    // Each worker may hold one finished result and one being worked on while
    // the oldest is still under way; twice the worker count keeps them all
    // busy, and a floor keeps small plans from running in lock step.
    constexpr std::size_t kMinimumWindow = 8;
    constexpr std::size_t kMostWorkers = std::size_t{1} << 20;  // keeps the sums far from overflowing
    return std::max(kMinimumWindow, 2 * std::min(workers, kMostWorkers) + 2);
}

// ---------------------------------------------------------------- feeding

namespace {
// A list never needs more workers than it has items.
WorkerPlan at_most_one_worker_per_item(WorkerPlan plan, std::size_t items) {
    plan.num_workers = std::min(plan.num_workers, items);
    return plan;
}
}  // namespace

void stream_paths(const std::shared_ptr<IntegratorCore>& core, const std::vector<std::string>& paths,
                  const WorkerPlan& plan, const IntegrationJob& job, const ResultChannel::Sender& results) {
    if (paths.empty()) return;
    auto queue = start_queue_workers(core, at_most_one_worker_per_item(plan, paths.size()), job, results);
    // A feeding thread keeps the call from waiting for the queue: the paths
    // go in, in input order, as the workers take them.
    spawn_worker([queue = std::move(queue), paths = paths]() mutable {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (!queue.send(WorkItem::path(i, std::move(paths[i])))) break;  // every worker is gone
        }
    }).detach();
}

void stream_frames_through_queue(const std::shared_ptr<IntegratorCore>& core, std::vector<Frame> frames,
                                 const WorkerPlan& plan, const IntegrationJob& job,
                                 const ResultChannel::Sender& results) {
    auto queue = start_queue_workers(core, plan, job, results);
    // Fed from a thread of its own: the caller could otherwise wait on a full
    // queue whose workers wait for a consumer that has no iterator yet.
    spawn_worker([queue = std::move(queue), frames = std::move(frames)]() mutable {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (!queue.send(WorkItem::image(i, std::move(frames[i])))) break;  // every worker is gone
        }
    }).detach();
}

void stream_frames_on_global_pool(const std::shared_ptr<IntegratorCore>& core, std::vector<Frame> frames,
                                  const IntegrationJob& job, const ResultChannel::Sender& results) {
    spawn_worker([core = core, frames = std::move(frames), job, results = results]() mutable {
        const std::size_t n = frames.size();
        std::atomic<bool> faulted{false};
        auto integrate = [&](std::size_t i) {
            bool item_faulted = false;
            BatchOutcome outcome{frames[i].name,
                                 outcome_or_fault([&] { return integrate_frame(*core, frames[i], job); },
                                                  item_faulted)};
            if (item_faulted) faulted = true;
            frames[i] = Frame{};  // its pixels are no longer needed
            return outcome;
        };
        if (job.kind == IntegrationJob::Kind::Spread1d) {
            // Each result is handed on when it is done. Pool tasks must never
            // wait for the consumer (a thread waiting in the same pool could
            // take such a task over), so the frames are started in steps of
            // half the window, each once the consumer is close enough.
            const std::size_t window = results.window();
            const std::size_t step = window == 0 ? n : std::max<std::size_t>(1, window / 2);
            for (std::size_t begin = 0; begin < n; begin += step) {
                const std::size_t end = std::min(n, begin + step);
                if (!results.wait_for_room(end - 1)) break;  // the receiver is gone
                parallel::for_each(
                    end - begin, [&](std::size_t k) { results.push({begin + k, integrate(begin + k)}); }, 1);
            }
        } else {
            // All results at once, in index order, when the last one is done.
            std::vector<BatchOutcome> done(n);
            parallel::for_each(n, [&](std::size_t i) { done[i] = integrate(i); }, 1);
            for (std::size_t i = 0; i < done.size(); ++i) {
                if (!results.send({i, std::move(done[i])})) break;
            }
        }
        if (faulted) report_worker_fault();
        frames.clear();
        core.reset();  // before the last result can end the stream
        results.reset();
    }).detach();
}

namespace {

// The most threads the system can ever run at once: the kernel's cap on
// threads and on process ids (every thread takes one). No limit when neither
// can be read.
std::size_t system_thread_limit() {
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    for (const char* file : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
        std::ifstream in(file);
        unsigned long long value = 0;
        if (in >> value && value > 0) limit = std::min<unsigned long long>(limit, value);
    }
    return limit;
}

void run_queue_worker(IntegratorCore& core, std::size_t threads, WorkQueue::Receiver& queue,
                      const IntegrationJob& job, ResultChannel::Sender& results) {
    auto pool = parallel::Pool::create(threads);
    bool faulted = !pool;
    WorkerLanes lanes(threads);
    auto any = [](const WorkItem&) { return true; };
    for (;;) {
        // The first item is waited for (letting go of open files meanwhile);
        // a second one is taken only when it is already waiting.
        std::optional<WorkItem> items[WorkerLanes::kMostLanes];
        items[0] = queue.try_receive_if(any);
        if (!items[0]) {
            lanes.close_files();
            items[0] = queue.receive();
            if (!items[0]) break;
        }
        std::size_t n = 1;
        while (n < lanes.count()) {
            items[n] = queue.try_receive_if(any);
            if (!items[n]) break;
            ++n;
        }
        WorkerLanes::Lane work[WorkerLanes::kMostLanes];
        std::size_t busy = 0;  // lanes with work, in item order
        std::size_t lane_of[WorkerLanes::kMostLanes] = {};
        OutcomeValue values[WorkerLanes::kMostLanes];
        for (std::size_t k = 0; k < n; ++k) {
            WorkItem& item = *items[k];
            if (item.kind == WorkItem::Kind::Error) {
                values[k] = std::move(item.error);
                continue;
            }
            values[k] = std::string(kPoolBuildFailure);
            lane_of[k] = busy;
            WorkerLanes::Lane& lane = work[busy++];
            if (item.kind == WorkItem::Kind::Path) {
                lane.path = &item.name;
            } else {
                lane.frame = &item.frame;
            }
        }
        if (pool && busy > 0) {
            const auto failure = outcome_or_fault<std::optional<OutcomeValue>>(
                [&]() -> std::optional<OutcomeValue> {
                    lanes.run(**pool, core, job, work, busy, faulted);
                    return std::nullopt;
                },
                faulted);
            for (std::size_t k = 0; k < n; ++k) {
                if (items[k]->kind == WorkItem::Kind::Error) continue;
                values[k] = failure ? *failure : std::move(work[lane_of[k]].value);
            }
        }
        bool receiving = true;
        for (std::size_t k = 0; k < n && receiving; ++k) {
            const std::size_t index = items[k]->index;
            BatchOutcome outcome{std::move(items[k]->name), std::move(values[k])};
            items[k].reset();  // the frame is released before the result is handed on
            receiving = results.send({index, std::move(outcome)});
        }
        if (!receiving) break;
    }
    if (faulted) report_worker_fault();
}

}  // namespace

WorkQueue::Sender start_queue_workers(const std::shared_ptr<IntegratorCore>& core, const WorkerPlan& plan,
                                      const IntegrationJob& job, const ResultChannel::Sender& results) {
    // Queue workers all stay alive until the queue closes. More of them than
    // the system can ever run would be started until the operating system
    // refuses, using up every free process id of the machine before the call
    // fails; such a count is refused before any thread starts, with the
    // refusal the operating system would give.
    if (plan.num_workers > system_thread_limit())
        fault("failed to spawn thread: " + std::system_category().message(EAGAIN));
    auto [sender, receiver] = WorkQueue::open(2 * plan.num_workers);
    for (std::size_t w = 0; w < plan.num_workers; ++w) {
        auto work = [core = core, queue = receiver, job, results = results, threads = plan.num_threads]() mutable {
            run_queue_worker(*core, threads, queue, job, results);
            // Leaving: the queue end goes first, so a producer blocked on a full
            // queue learns as soon as the last worker is gone; the core goes
            // before the results end, so a consumer that has seen the stream
            // end finds the integrator free.
            queue.reset();
            core.reset();
            results.reset();
        };
        spawn_worker(std::move(work)).detach();
    }
    return std::move(sender);
}

ResultStream::ResultStream(ResultChannel::Receiver receiver, std::size_t total)
    : receiver_(std::move(receiver)), total_(total) {}

std::optional<BatchOutcome> ResultStream::next() {
    std::lock_guard lock(mutex_);
    auto outcome = receiver_.receive();
    if (outcome) ++completed_;
    return outcome;
}

ResultChannel::Receiver::Status ResultStream::next_for(std::chrono::milliseconds timeout, BatchOutcome& out) {
    std::lock_guard lock(mutex_);
    const auto status = receiver_.receive_for(timeout, out);
    if (status == ResultChannel::Receiver::Status::Ready) ++completed_;
    return status;
}

}  // namespace quelvane::batch
