// The engine's worker pools. This is the only place that names oneTBB.
//
// Two kinds of pool exist: the process-wide global pool (created on first
// need, or sized once by set_global_threads) and private pools of exactly N
// threads owned by batch workers. A parallel loop always runs on the pool of
// the calling thread: inside Pool::run or inside a task of a pool it uses that
// pool; from any other thread it uses the global pool.
//
// Determinism: for_chunks cuts [0, n) at fixed multiples of `grain`, so the
// chunk boundaries do not depend on the thread count; map/for_each write each
// index's result into its own slot. Code that reduces chunk results must
// combine them in chunk order (see reduce_chunks) to stay bit-reproducible.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "common/error.h"

namespace quelvane::parallel {

// Number of threads of the pool that runs the caller; from outside every pool
// this is the global pool's size (creating the global pool at its default size).
std::size_t current_num_threads();

// Creates the global pool with `threads` threads (0 = one per logical CPU) and
// waits until every worker runs. Fails with "The global thread pool has
// already been initialized." when it exists already.
Result<void> set_global_threads(std::size_t threads);

// Default thread count of a pool: one per logical CPU available to the process.
std::size_t default_num_threads();

namespace detail {
// Runs `body` on the pool of the calling thread (entering the global pool if
// the caller is outside every pool). Exceptions thrown by `body` propagate.
void run_in_current(const std::function<void()>& body);
// Parallel loop over chunk indices [0, n_chunks) in the current pool.
void parallel_chunks(std::size_t n_chunks, const std::function<void(std::size_t)>& chunk_body);
}  // namespace detail

// Calls body(begin, end) for consecutive chunks [k*grain, min(n, (k+1)*grain)).
template <class F>
void for_chunks(std::size_t n, std::size_t grain, F&& body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    const std::size_t n_chunks = (n + grain - 1) / grain;
    if (n_chunks == 1) {
        body(std::size_t{0}, n);
        return;
    }
    detail::parallel_chunks(n_chunks, [&](std::size_t k) {
        const std::size_t begin = k * grain;
        const std::size_t end = begin + grain < n ? begin + grain : n;
        body(begin, end);
    });
}

// Calls body(i) for every i in [0, n) in parallel.
template <class F>
void for_each(std::size_t n, F&& body, std::size_t grain = 1024) {
    for_chunks(n, grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) body(i);
    });
}

// Parallel map: out[i] = body(i), results in index order.
template <class T, class F>
std::vector<T> map(std::size_t n, F&& body, std::size_t grain = 1024) {
    std::vector<T> out(n);
    for_each(n, [&](std::size_t i) { out[i] = body(i); }, grain);
    return out;
}

// Evaluates body(begin, end) -> T per fixed chunk and returns the chunk
// results in chunk order, so the caller can combine them deterministically.
template <class T, class F>
std::vector<T> reduce_chunks(std::size_t n, std::size_t grain, F&& body) {
    if (grain == 0) grain = 1;
    const std::size_t n_chunks = n == 0 ? 0 : (n + grain - 1) / grain;
    std::vector<T> parts(n_chunks);
    for_chunks(n, grain, [&](std::size_t begin, std::size_t end) { parts[begin / grain] = body(begin, end); });
    return parts;
}

// Runs the given callables concurrently on the current pool and waits for all.
void invoke_all(const std::vector<std::function<void()>>& tasks);

// A private pool of exactly N threads (the thread calling run() is one of
// them while it waits). Built by batch workers; destroyed with its owner.
class Pool {
public:
    static Result<std::unique_ptr<Pool>> create(std::size_t threads);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    std::size_t size() const noexcept { return threads_; }
    // Runs body inside this pool and waits; exceptions propagate.
    void run(const std::function<void()>& body);

    struct Impl;

private:
    explicit Pool(std::size_t threads);
    std::size_t threads_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quelvane::parallel
