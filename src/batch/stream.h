// Streaming batches: work runs on background threads while the consumer takes
// results one at a time, in input order.
//
// Finished results travel over a results channel that hands them to its
// receiver, a ResultStream, in input order. Images arrive at the workers
// through a work queue bounded to twice the number of workers, so a fast
// producer never runs far ahead of them, and the results channel holds only
// a window of results ahead of the consumer, so workers wait for a consumer
// that does not read instead of piling results up. A queue worker holds at
// most two items, which it loads and integrates at once: the one it waited
// for and, with two threads or more, a second one if one is already waiting
// in the queue (it never waits for a second item).
//
// Background threads are detached and end on their own: queue workers when
// the queue is drained and disconnected or when the results receiver is gone
// (after finishing the item they hold), feeding threads when every queue
// worker is gone or their input ends.
// Each holds a reference to the core until it ends and drops it before its
// sending end of the results channel, so once the consumer has seen the stream
// end no background thread holds the core any more. Every index gets exactly
// one result, an error text when its loading, conversion or integration failed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "batch/channel.h"
#include "batch/job.h"
#include "batch/plan.h"

namespace quelvane::batch {

struct ResultMessage {
    std::size_t index = 0;
    BatchOutcome outcome;
};

// The results channel: many senders, one receiver that takes the results in
// index order, from 0 on. A window bounds the results held ahead of the
// receiver: send() of index i waits while i >= next + window, where next is
// the index the receiver takes next (window 0: no bound). The result the
// receiver waits for is always inside the window, so one slow item holding
// back the order blocks only the items after it, never itself. The receiver
// sees the end once every sender is gone and the next index has not arrived
// (results beyond it are dropped); senders see the receiver gone and stop
// waiting.
class ResultChannel {
    struct State {
        std::mutex mutex;
        std::condition_variable arrived;  // the next index arrived or the last sender left
        std::condition_variable room;     // the receiver moved on or left
        std::map<std::size_t, BatchOutcome> pending;
        std::size_t next = 0;
        std::size_t window = 0;
        std::size_t senders = 0;
        bool receiving = true;
        bool has_room(std::size_t index) const { return window == 0 || index < next + window; }
    };

public:
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& other);
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() { reset(); }

        // Hands the result on once its index is inside the window. False
        // (the result dropped) when the receiver is gone.
        bool send(ResultMessage message);
        // Hands the result on at once, whatever the window: for senders that
        // must not wait (tasks of a shared pool) and bound their results by
        // wait_for_room before starting the work.
        bool push(ResultMessage message);
        // Waits until `index` is inside the window; false when the receiver is gone.
        bool wait_for_room(std::size_t index);
        std::size_t window() const;
        void reset();

    private:
        friend class ResultChannel;
        explicit Sender(std::shared_ptr<State> state);
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&& other) noexcept = default;
        Receiver& operator=(Receiver other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        Receiver(const Receiver&) = delete;
        ~Receiver() { reset(); }

        enum class Status : std::uint8_t { Ready, End, Timeout };
        // The result of the next index, waiting at most `timeout` (Timeout:
        // nothing changed). End once the channel has ended, and after reset().
        Status receive_for(std::chrono::milliseconds timeout, BatchOutcome& out);
        // Same without a time limit: nothing at the end.
        std::optional<BatchOutcome> receive();
        void reset();

    private:
        friend class ResultChannel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Status take(std::unique_lock<std::mutex>& lock, BatchOutcome& out);
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> open(std::size_t window = 0);
};

// The window of a stream with `workers` parallel workers: enough for every
// worker to finish an item while the consumer waits for the oldest.
std::size_t result_window(std::size_t workers);

// One entry of the work queue: a path to load, a frame already in memory, or
// an error found while taking the item from its source.
struct WorkItem {
    enum class Kind : std::uint8_t { Path, Frame, Error };
    std::size_t index = 0;
    Kind kind = Kind::Path;
    std::string name;   // the path, or the frame's name, or the failed item's name
    Frame frame;        // Kind::Frame
    std::string error;  // Kind::Error

    static WorkItem path(std::size_t index, std::string path);
    static WorkItem image(std::size_t index, Frame frame);  // named frame.name
    static WorkItem failure(std::size_t index, std::string name, std::string error);
};
using WorkQueue = Channel<WorkItem>;

// Queue workers over a list of paths, fed in input order by a thread of its
// own; results as for start_queue_workers.
void stream_paths(const std::shared_ptr<IntegratorCore>& core, const std::vector<std::string>& paths,
                  const WorkerPlan& plan, const IntegrationJob& job, const ResultChannel::Sender& results);

// Queue workers over frames already in memory, fed in input order by a
// thread of its own; results as for start_queue_workers.
void stream_frames_through_queue(const std::shared_ptr<IntegratorCore>& core, std::vector<Frame> frames,
                                 const WorkerPlan& plan, const IntegrationJob& job,
                                 const ResultChannel::Sender& results);

// One background thread integrating all frames on the global pool. With the
// Spread1d job each result is sent as soon as it is done (frames are started
// half a results window at a time, so that no pool task ever waits for the
// consumer); otherwise all are sent, in index order, when the last one is done.
void stream_frames_on_global_pool(const std::shared_ptr<IntegratorCore>& core, std::vector<Frame> frames,
                                  const IntegrationJob& job, const ResultChannel::Sender& results);

// Starts plan.num_workers queue workers, each with a private pool, and returns
// the sending end of their work queue (capacity 2 * num_workers). The workers
// end once that end and all its copies are gone and the queue is empty. A
// count above the threads the system can run at all faults with "failed to
// spawn thread: {reason}" before any thread starts.
WorkQueue::Sender start_queue_workers(const std::shared_ptr<IntegratorCore>& core, const WorkerPlan& plan,
                                      const IntegrationJob& job, const ResultChannel::Sender& results);

// The consumer's side: counts the results the channel hands over in order.
class ResultStream {
public:
    ResultStream(ResultChannel::Receiver receiver, std::size_t total);

    // The next result in input order, blocking until it has arrived; nothing
    // once the channel has ended and on every later call.
    std::optional<BatchOutcome> next();
    // Same, waiting at most `timeout`; Timeout leaves the stream unchanged.
    ResultChannel::Receiver::Status next_for(std::chrono::milliseconds timeout, BatchOutcome& out);

    std::size_t total() const noexcept { return total_; }
    std::size_t completed() const noexcept { return completed_; }

private:
    std::mutex mutex_;  // held while waiting for a message
    ResultChannel::Receiver receiver_;
    std::size_t completed_ = 0;
    std::size_t total_ = 0;
};

}  // namespace quelvane::batch
