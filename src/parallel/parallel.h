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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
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

// ---------------------------------------------------------------- interruption
//
// Long work can be stopped by its caller, for example when the user presses
// Ctrl-C. The code that takes calls installs a poll on its own thread with
// InterruptPoll (the Python binding installs one that runs the interpreter's
// signal handlers); waits and loops on that thread run it at least every
// kPollInterval. Only work that can be abandoned without leaving a shared
// state half-changed opts in, with InterruptibleScope: a parallel loop
// started inside such a scope by the polling thread itself (not from inside
// a pool task, and not on another thread) skips its chunks not yet started
// once the poll asked to stop, and then throws Interrupted. Work outside every
// scope is never stopped half-way.

// Thrown by an interrupted parallel loop. Deliberately not a std::exception:
// handlers that turn faults into error texts must not swallow it.
struct Interrupted {};

// Pixels per chunk of the element-wise passes over an image: large enough to
// amortise a task, small enough to balance the threads.
inline constexpr std::size_t kPixelGrain = 1 << 14;

// How often a waiting or looping thread runs its poll, at most.
inline constexpr std::chrono::milliseconds kPollInterval{50};

// Installs `poll` on the calling thread for the lifetime of the object (the
// previous one is restored after). `poll` returns true when the work should
// stop; it is only ever called on the thread that installed it.
class InterruptPoll {
public:
    explicit InterruptPoll(bool (*poll)()) noexcept;
    ~InterruptPoll();
    InterruptPoll(const InterruptPoll&) = delete;
    InterruptPoll& operator=(const InterruptPoll&) = delete;

private:
    bool (*previous_)();
};

// Runs the poll installed on this thread now: true when it asks to stop,
// false when it does not or when none is installed.
bool interrupt_requested();

// Marks the work of the calling thread as safe to abandon (see above).
class InterruptibleScope {
public:
    InterruptibleScope() noexcept;
    ~InterruptibleScope();
    InterruptibleScope(const InterruptibleScope&) = delete;
    InterruptibleScope& operator=(const InterruptibleScope&) = delete;
};

// The stop request shared by the chunks of one interruptible loop. The
// thread that started the loop polls (no more often than kPollInterval over
// all its loops); every thread sees the answer.
class Interruption {
public:
    explicit Interruption(bool (*poll)()) noexcept;
    // True once the loop should stop; may run the poll on the owning thread.
    bool stop_requested();
    bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

private:
    bool (*poll_)();
    std::thread::id owner_;
    std::atomic<bool> stopped_{false};
};

namespace detail {
// The poll of a loop about to start on this thread: set only inside an
// InterruptibleScope, outside every pool, with a poll installed.
bool (*loop_poll())();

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
    auto run_chunk = [&](std::size_t k) {
        const std::size_t begin = k * grain;
        const std::size_t end = begin + grain < n ? begin + grain : n;
        body(begin, end);
    };
    if (auto* poll = detail::loop_poll()) {
        // Chunks are checked before they start; a chunk under way finishes.
        Interruption interruption(poll);
        detail::parallel_chunks(n_chunks, [&](std::size_t k) {
            if (!interruption.stop_requested()) run_chunk(k);
        });
        if (interruption.stopped()) throw Interrupted{};
        return;
    }
    detail::parallel_chunks(n_chunks, run_chunk);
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
