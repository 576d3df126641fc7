// Pieces shared by the list batches and the streams: starting worker threads
// and running a chunk of files on a private pool.
#pragma once

#include <atomic>
#include <memory>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "batch/job.h"
#include "parallel/parallel.h"

namespace quelvane::batch {

// Starts a thread running `body`; a refusal of the operating system becomes
// the fault "failed to spawn thread: {reason}".
std::thread spawn_thread(std::function<void()> body);

// Same for batch workers, which never touch the interpreter: an exception
// escaping `body` (which catches the faults of single images itself, so only a
// failure such as exhausted memory can) ends the thread with the worker-fault
// line instead of terminating the process. Threads that may take the
// interpreter lock use spawn_thread: the interpreter ends such threads at
// shutdown by unwinding them, which a catch-all must not swallow.
std::thread spawn_worker(std::function<void()> body);

// The one line a batch worker writes when an image's work hit an internal
// fault; the outcome of that image carries the fault's text.
void report_worker_fault();

struct IndexedPath {
    std::size_t index = 0;
    std::string path;
};

// How a batch worker works on its items: with two threads or more, two items
// at once, each in a one-thread pool of its own on a thread of its own (the
// worker's thread and a lane thread the worker starts), each loaded into a
// frame of its own: the worker then works as two one-thread workers would.
// The serial parts of one item (a compressed chunk or strip) run beside the
// other item's work instead of leaving threads idle, and no item splits its
// loops for threads the other keeps busy. A single item runs on the worker's
// whole pool. At most two frames are held, each reused, so its pixel storage
// grows once; HDF5 frames load through a stack per lane, so consecutive
// frames of one file share its open dataset. The lane thread ends with the
// object.
class WorkerLanes {
public:
    static constexpr std::size_t kMostLanes = 2;
    // Items a pool of `threads` threads works on at once: 1 for one thread,
    // and 1 when the lane thread or its pools cannot be made.
    explicit WorkerLanes(std::size_t threads);
    ~WorkerLanes();
    WorkerLanes(const WorkerLanes&) = delete;
    WorkerLanes& operator=(const WorkerLanes&) = delete;

    std::size_t count() const noexcept { return count_; }

    // One item: a path to load, or a frame in memory; `value` receives its outcome.
    struct Lane {
        const std::string* path = nullptr;
        const Frame* frame = nullptr;
        OutcomeValue value;
    };
    // Loads and integrates the `n` (at most count()) items at once and waits
    // for all: one item on `pool` (the worker's), two on the lanes' own
    // threads. Call it outside every pool. Each item's load failure or fault
    // becomes its own outcome; a fault sets `faulted`. Exceptions of `pool`
    // propagate.
    void run(parallel::Pool& pool, IntegratorCore& core, const IntegrationJob& job, Lane* lanes, std::size_t n,
             bool& faulted);

    // Loads and integrates every path (count() must be 2), each lane taking
    // the next path as soon as it has finished its last; values[i] receives
    // the outcome of paths[i]. Once `stop` is set no further path is started
    // (their values stay empty). A fault of an item sets `faulted`.
    void run_paths(IntegratorCore& core, const IntegrationJob& job, const std::vector<IndexedPath>& paths,
                   std::vector<std::optional<OutcomeValue>>& values, bool& faulted, const std::atomic<bool>* stop);

    // Closes the HDF5 files held open between frames.
    void close_files();

private:
    // Loads (into lane k's frame) and integrates one item on the pool running the call.
    void work_on(std::size_t k, IntegratorCore& core, const IntegrationJob& job, Lane& lane, bool& faulted);
    // work_on on lane k's own pool; a fault of the pool itself becomes the lane's value.
    void work_in_lane(std::size_t k, IntegratorCore& core, const IntegrationJob& job, Lane& lane,
                      bool& faulted) noexcept;
    struct LaneThread;
    std::size_t count_ = 1;
    std::unique_ptr<parallel::Pool> pools_[kMostLanes];
    std::unique_ptr<LaneThread> helper_;
    Frame frames_[kMostLanes];
    Hdf5Stack stacks_[kMostLanes];
    // HDF5 frames integrated band by band (integrate_in_bands): the reader and its band of values.
    Hdf5Bands bands_[kMostLanes];
    std::vector<double> band_values_[kMostLanes];
};

// Loads and integrates the paths inside a private pool of `threads` threads,
// two at a time (see WorkerLanes) when it has two threads or more, and hands
// every outcome to `deliver`, in order.
// Returns true when some image's work faulted, including a pool
// that could not be built, in which case every path gets that error. Once
// `stop` is set, the paths not started yet get kCancelled without any work.
bool run_chunk(IntegratorCore& core, std::size_t threads, const std::vector<IndexedPath>& paths,
               const IntegrationJob& job, const std::function<void(std::size_t, BatchOutcome&&)>& deliver,
               const std::atomic<bool>* stop = nullptr);

inline constexpr const char* kPoolBuildFailure = "failed to build thread pool";
inline constexpr const char* kCancelled = "cancelled before this file was started";

}  // namespace quelvane::batch
