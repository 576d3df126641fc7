// How many batch workers a batch call starts and how many threads each one's
// private pool has, and how a list of inputs is cut among the workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quelvane::batch {

struct WorkerPlan {
    std::size_t num_workers = 1;  // batch worker threads (an upper bound)
    std::size_t num_threads = 2;  // threads in each worker's private pool
};

// Threads per private pool when the caller gives none.
inline constexpr std::size_t kDefaultThreadsPerWorker = 2;

// Number of CPUs this process may use: the affinity mask, lowered by a cgroup
// (v1 or v2) CPU quota of the process's cgroup or any ancestor; 1 when unknown.
std::size_t available_cpus();

// Resolves the plan for `cpus` available CPUs. Errors (Value): "num_threads
// must be > 0" (checked first), "num_workers must be > 0". Without a worker
// count: q = cpus / num_threads, then 1 worker if q < 2, else q - 1 (one CPU's
// worth of threads is left to the caller and the rest of the process).
Result<WorkerPlan> resolve_worker_plan(std::optional<std::uint64_t> num_workers,
                                       std::optional<std::uint64_t> num_threads, std::size_t cpus);
// Same with available_cpus().
Result<WorkerPlan> resolve_worker_plan(std::optional<std::uint64_t> num_workers,
                                       std::optional<std::uint64_t> num_threads);

// Consecutive [begin, end) chunks of ceil(n / workers) items (at least 1):
// never more chunks than workers; one chunk per item when n < workers.
std::vector<std::pair<std::size_t, std::size_t>> chunk_ranges(std::size_t n, std::size_t workers);

}  // namespace quelvane::batch
