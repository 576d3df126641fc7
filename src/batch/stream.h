// Streaming batches: work runs on background threads while the consumer takes
// results one at a time, in input order.
//
// Finished results travel over an unbounded results channel; its receiving end
// belongs to a ResultStream, which puts them back into input order. Images
// that are not a fixed list arrive through a work queue bounded to twice the
// number of workers, so a fast producer never runs far ahead of the workers.
//
// Background threads are detached and end on their own: chunk workers after
// their chunk, queue workers when the queue is drained and disconnected or
// when the results receiver is gone (after finishing the item they hold).
// Each holds a reference to the core until it ends and drops it before its
// sending end of the results channel, so once the consumer has seen the stream
// end no background thread holds the core any more. Every index gets exactly
// one result, an error text when its loading, conversion or integration failed.
#pragma once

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
using ResultChannel = Channel<ResultMessage>;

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

// Chunk workers over a list of paths (chunks as in list batches); each sends
// (index, outcome) for every path of its chunk, even after the receiver is gone.
void stream_paths(const std::shared_ptr<IntegratorCore>& core, const std::vector<std::string>& paths,
                  const WorkerPlan& plan, const IntegrationJob& job, const ResultChannel::Sender& results);

// One background thread integrating all frames on the global pool. With the
// Spread1d job each result is sent as soon as it is done; otherwise all are
// sent, in index order, when the last one is done.
void stream_frames_on_global_pool(const std::shared_ptr<IntegratorCore>& core, std::vector<Frame> frames,
                                  const IntegrationJob& job, const ResultChannel::Sender& results);

// Starts plan.num_workers queue workers, each with a private pool, and returns
// the sending end of their work queue (capacity 2 * num_workers). The workers
// end once that end and all its copies are gone and the queue is empty. A
// count above the threads the system can run at all faults with "failed to
// spawn thread: {reason}" before any thread starts.
WorkQueue::Sender start_queue_workers(const std::shared_ptr<IntegratorCore>& core, const WorkerPlan& plan,
                                      const IntegrationJob& job, const ResultChannel::Sender& results);

// The consumer's side: restores input order.
class ResultStream {
public:
    ResultStream(ResultChannel::Receiver receiver, std::size_t total);

    // The next result in input order, blocking until it has arrived; nothing
    // once the channel is disconnected (results buffered beyond a missing
    // index are then dropped) and on every later call.
    std::optional<BatchOutcome> next();

    std::size_t total() const noexcept { return total_; }
    std::size_t completed() const noexcept { return completed_; }

private:
    std::mutex mutex_;  // held while waiting for a message
    ResultChannel::Receiver receiver_;
    std::map<std::size_t, BatchOutcome> reorder_;
    std::size_t next_index_ = 0;
    std::size_t completed_ = 0;
    std::size_t total_ = 0;
    bool finished_ = false;
};

}  // namespace quelvane::batch
