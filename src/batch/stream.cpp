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

void stream_paths(const std::shared_ptr<IntegratorCore>& core, const std::vector<std::string>& paths,
                  const WorkerPlan& plan, const IntegrationJob& job, const ResultChannel::Sender& results) {
    for (auto [begin, end] : chunk_ranges(paths.size(), plan.num_workers)) {
        std::vector<IndexedPath> chunk;
        chunk.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) chunk.push_back({i, paths[i]});
        auto work = [core = core, chunk = std::move(chunk), job, results = results,
                     threads = plan.num_threads]() mutable {
            // A failed send (receiver gone) drops the result; the chunk still runs to its end.
            const bool faulted = run_chunk(*core, threads, chunk, job, [&](std::size_t index, BatchOutcome&& outcome) {
                results.send({index, std::move(outcome)});
            });
            if (faulted) report_worker_fault();
            core.reset();  // before the last result can end the stream
            results.reset();
        };
        spawn_worker(std::move(work)).detach();
    }
}

void stream_frames_on_global_pool(const std::shared_ptr<IntegratorCore>& core, std::vector<Frame> frames,
                                  const IntegrationJob& job, const ResultChannel::Sender& results) {
    spawn_worker([core = core, frames = std::move(frames), job, results = results]() mutable {
        const std::size_t n = frames.size();
        // The spread form hands each result on when it is done; the others
        // all at once, in index order, when the last one is done.
        const bool send_each = job.kind == IntegrationJob::Kind::Spread1d;
        std::vector<BatchOutcome> done(send_each ? 0 : n);
        std::atomic<bool> faulted{false};
        parallel::for_each(
            n,
            [&](std::size_t i) {
                bool item_faulted = false;
                BatchOutcome outcome{frames[i].name,
                                     outcome_or_fault([&] { return integrate_frame(*core, frames[i], job); },
                                                      item_faulted)};
                if (item_faulted) faulted = true;
                if (send_each) {
                    results.send({i, std::move(outcome)});  // a failed send is ignored
                } else {
                    done[i] = std::move(outcome);
                }
            },
            1);
        for (std::size_t i = 0; i < done.size(); ++i) {
            if (!results.send({i, std::move(done[i])})) break;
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
    Frame buffer;  // reused for path items
    while (auto item = queue.receive()) {
        OutcomeValue value = std::string(kPoolBuildFailure);
        if (item->kind == WorkItem::Kind::Error) {
            value = std::move(item->error);
        } else if (pool) {
            value = outcome_or_fault(
                [&]() -> OutcomeValue {
                    OutcomeValue v;
                    (*pool)->run([&] {
                        v = item->kind == WorkItem::Kind::Path
                                ? load_and_integrate(core, buffer, item->name, job, faulted)
                                : integrate_frame(core, item->frame, job);
                    });
                    return v;
                },
                faulted);
        }
        const std::size_t index = item->index;
        BatchOutcome outcome{std::move(item->name), std::move(value)};
        item.reset();  // the frame is released before the result is handed on
        if (!results.send({index, std::move(outcome)})) break;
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
    while (!finished_) {
        if (auto found = reorder_.find(next_index_); found != reorder_.end()) {
            BatchOutcome outcome = std::move(found->second);
            reorder_.erase(found);
            ++next_index_;
            ++completed_;
            return outcome;
        }
        auto message = receiver_.receive();
        if (!message) {
            finished_ = true;
            reorder_.clear();
            receiver_.reset();
            break;
        }
        if (message->index == next_index_) {
            ++next_index_;
            ++completed_;
            return std::move(message->outcome);
        }
        reorder_.insert_or_assign(message->index, std::move(message->outcome));
    }
    return std::nullopt;
}

}  // namespace quelvane::batch
