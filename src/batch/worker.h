// Pieces shared by the list batches and the streams: starting worker threads
// and running a chunk of files on a private pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "batch/job.h"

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

// Loads and integrates each path in order inside a private pool of `threads`
// threads, reusing one frame buffer, and hands every outcome to `deliver`.
// Returns true when some image's work faulted, including a pool
// that could not be built, in which case every path gets that error. Once
// `stop` is set, the paths not started yet get kCancelled without any work.
bool run_chunk(IntegratorCore& core, std::size_t threads, const std::vector<IndexedPath>& paths,
               const IntegrationJob& job, const std::function<void(std::size_t, BatchOutcome&&)>& deliver,
               const std::atomic<bool>* stop = nullptr);

inline constexpr const char* kPoolBuildFailure = "failed to build thread pool";
inline constexpr const char* kCancelled = "cancelled before this file was started";

}  // namespace quelvane::batch
