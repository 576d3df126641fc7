#include "parallel/parallel.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define QUELVANE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUELVANE_TSAN 1
#endif
#endif
#if defined(QUELVANE_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace quelvane::parallel {
namespace {

// ThreadSanitizer only sees synchronisation in instrumented code, and the
// oneTBB library of the distribution is not instrumented: when its scheduler
// hands a task or an observer call to another thread, and when a waiting
// thread learns that all its tasks are done, the sanitizer sees no ordering
// and reports the data prepared before a parallel region, or the results read
// after it, as races. release/acquire state such an ordering on an address;
// without the sanitizer they do nothing.
#if defined(QUELVANE_TSAN)
void release(const void* address) { __tsan_release(const_cast<void*>(address)); }
void acquire(const void* address) { __tsan_acquire(const_cast<void*>(address)); }
#else
void release(const void*) {}
void acquire(const void*) {}
#endif

// The orderings oneTBB's scheduler creates within one parallel region. The
// callable run as tasks is wrapped with region.task(f): oneTBB copies the
// wrapper into task objects (on the thread that hands the task on), calls the
// copy on whichever thread runs the task, and reuses the memory of finished
// task objects for new ones. The wrapper states that making a copy happens
// before calling it, that a call happens before a later copy at the same
// address, and that every call happens before the thread waiting for the
// region continues. The region itself is run with region.run(start_and_wait).
class Region {
public:
    template <class F>
    class Task {
    public:
        Task(F f, const char* done) : f_((acquire(this), std::move(f))), done_(done) { release(this); }
        Task(const Task& other) : f_((acquire(this), acquire(&other), other.f_)), done_(other.done_) {
            release(this);
        }
        Task(Task&& other) noexcept : f_((acquire(this), acquire(&other), std::move(other.f_))), done_(other.done_) {
            release(this);
        }
        Task& operator=(const Task&) = delete;

        template <class... Args>
        void operator()(Args&&... args) const {
            acquire(this);
            struct End {
                const Task* task;
                ~End() {
                    release(task->done_);
                    release(task);
                }
            } end{this};
            f_(std::forward<Args>(args)...);
        }

    private:
        F f_;
        const char* done_;
    };

    template <class F>
    Task<std::decay_t<F>> task(F&& f) const {
        return Task<std::decay_t<F>>(std::forward<F>(f), &done_);
    }

    // Runs `start_and_wait`, which starts the tasks and waits for all of them;
    // what they did is then ordered before the caller's next steps, also when
    // a task's exception comes out of the wait.
    template <class F>
    void run(F&& start_and_wait) const {
        try {
            start_and_wait();
        } catch (...) {
            acquire(&done_);
            throw;
        }
        acquire(&done_);
    }

private:
    char done_ = 0;
};

// Upper bound on worker threads across all pools. oneTBB caps its workers
// process-wide; raising the cap once, before the first arena exists, lets
// every pool get exactly the threads it asks for without oneTBB warnings.
constexpr std::size_t kMaxAllowedParallelism = 4096;

struct PoolState;
thread_local PoolState* t_current = nullptr;

// Marks threads that enter an arena so that nested parallel loops and
// current_num_threads() know which pool runs them.
class EntryObserver final : public oneapi::tbb::task_scheduler_observer {
public:
    EntryObserver(oneapi::tbb::task_arena& arena, PoolState* state)
        : oneapi::tbb::task_scheduler_observer(arena), state_(state) {
        release(this);  // oneTBB calls the observer from its own threads
        observe(true);
    }
    ~EntryObserver() override {
        observe(false);  // returns once no call is running
        acquire(this);
    }
    void on_scheduler_entry(bool) override {
        acquire(this);
        t_current = state_;
        release(this);
    }
    void on_scheduler_exit(bool) override { t_current = nullptr; }

private:
    PoolState* state_;
};

void ensure_global_control() {
    static oneapi::tbb::global_control control(oneapi::tbb::global_control::max_allowed_parallelism,
                                               kMaxAllowedParallelism);
    (void)control;
}

struct PoolState {
    explicit PoolState(std::size_t threads)
        : size(threads),
          arena(static_cast<int>(threads), /*reserved_for_masters=*/1),
          observer((ensure_global_control(), arena.initialize(), arena), this) {}

    template <class F>
    void execute(F&& body) {
        PoolState* previous = t_current;
        struct Restore {
            PoolState* p;
            ~Restore() { t_current = p; }
        } restore{previous};
        // The arena may run the body on one of its own threads.
        const Region region;
        region.run([&] {
            arena.execute(region.task([&] {
                t_current = this;
                body();
            }));
        });
    }

    // Occupies every worker slot once so that the call returns only after all
    // workers of the new pool have started.
    void wait_for_workers() {
        const std::size_t workers = size > 0 ? size - 1 : 0;
        if (workers == 0) return;
        auto arrived = std::make_shared<std::atomic<std::size_t>>(0);
        auto finished = std::make_shared<std::atomic<std::size_t>>(0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Only for the hand-over of the task objects, which may outlive this
        // call when the deadline passes.
        static const Region region;
        for (std::size_t i = 0; i < workers; ++i) {
            arena.enqueue(region.task([arrived, finished, workers, deadline] {
                arrived->fetch_add(1);
                while (arrived->load() < workers && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
                finished->fetch_add(1);
            }));
        }
        while (finished->load() < workers && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }

    std::size_t size;
    oneapi::tbb::task_arena arena;
    EntryObserver observer;
};

std::mutex g_global_mutex;
std::atomic<PoolState*> g_global{nullptr};

PoolState& global_pool() {
    PoolState* pool = g_global.load(std::memory_order_acquire);
    if (pool != nullptr) return *pool;
    std::lock_guard lock(g_global_mutex);
    pool = g_global.load(std::memory_order_relaxed);
    if (pool == nullptr) {
        // Never freed: the pool lives for the rest of the process.
        pool = new PoolState(default_num_threads());
        g_global.store(pool, std::memory_order_release);
    }
    return *pool;
}

}  // namespace

std::size_t default_num_threads() {
    int n = oneapi::tbb::info::default_concurrency();
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::size_t current_num_threads() {
    if (t_current != nullptr) return t_current->size;
    return global_pool().size;
}

Result<void> set_global_threads(std::size_t threads) {
    std::lock_guard lock(g_global_mutex);
    if (g_global.load(std::memory_order_relaxed) != nullptr)
        return fail(Error::value("The global thread pool has already been initialized."));
    if (threads == 0) threads = default_num_threads();
    if (threads > kMaxAllowedParallelism)
        return fail(Error::value("Resource temporarily unavailable (os error 11)"));
    auto* pool = new PoolState(threads);
    g_global.store(pool, std::memory_order_release);
    pool->wait_for_workers();
    return {};
}

namespace {

thread_local bool (*t_poll)() = nullptr;
thread_local std::size_t t_interruptible_depth = 0;

}  // namespace

InterruptPoll::InterruptPoll(bool (*poll)()) noexcept : previous_(t_poll) { t_poll = poll; }
InterruptPoll::~InterruptPoll() { t_poll = previous_; }

bool interrupt_requested() { return t_poll != nullptr && t_poll(); }

InterruptibleScope::InterruptibleScope() noexcept { ++t_interruptible_depth; }
InterruptibleScope::~InterruptibleScope() { --t_interruptible_depth; }

Interruption::Interruption(bool (*poll)()) noexcept : poll_(poll), owner_(std::this_thread::get_id()) {}

bool Interruption::stop_requested() {
    if (stopped()) return true;
    // Only the owner polls: the poll may need what that thread holds (the
    // interpreter lock). Other threads run their chunks until it has asked.
    if (std::this_thread::get_id() != owner_) return false;
    // Per thread rather than per loop, so that a build made of many short
    // loops still polls.
    thread_local std::chrono::steady_clock::time_point next_poll{};
    const auto now = std::chrono::steady_clock::now();
    if (now < next_poll) return false;
    next_poll = now + kPollInterval;
    if (poll_()) stopped_.store(true, std::memory_order_relaxed);
    return stopped();
}

namespace detail {

bool (*loop_poll())() {
    // Inside a pool task (t_current set) the loop is nested in other work,
    // which decides for itself whether it can be abandoned.
    if (t_poll == nullptr || t_interruptible_depth == 0 || t_current != nullptr) return nullptr;
    return t_poll;
}

void run_in_current(const std::function<void()>& body) {
    if (t_current != nullptr) {
        body();
        return;
    }
    global_pool().execute(body);
}

void parallel_chunks(std::size_t n_chunks, const std::function<void(std::size_t)>& chunk_body) {
    run_in_current([&] {
        const Region region;
        region.run([&] {
            oneapi::tbb::parallel_for(
                oneapi::tbb::blocked_range<std::size_t>(0, n_chunks, 1),
                region.task([&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                    for (std::size_t k = r.begin(); k != r.end(); ++k) chunk_body(k);
                }),
                oneapi::tbb::simple_partitioner());
        });
    });
}

}  // namespace detail

void invoke_all(const std::vector<std::function<void()>>& tasks) {
    detail::run_in_current([&] {
        oneapi::tbb::task_group group;
        const Region region;
        region.run([&] {
            for (const auto& task : tasks) group.run(region.task([&task] { task(); }));
            group.wait();
        });
    });
}

struct Pool::Impl {
    explicit Impl(std::size_t threads) : state(threads) {}
    PoolState state;
};

Pool::Pool(std::size_t threads) : threads_(threads), impl_(std::make_unique<Impl>(threads)) {}
Pool::~Pool() = default;

Result<std::unique_ptr<Pool>> Pool::create(std::size_t threads) {
    if (threads == 0 || threads > kMaxAllowedParallelism)
        return fail(Error::internal("failed to build thread pool"));
    try {
        return std::unique_ptr<Pool>(new Pool(threads));
    } catch (const std::exception&) {
        return fail(Error::internal("failed to build thread pool"));
    }
}

void Pool::run(const std::function<void()>& body) { impl_->state.execute(body); }

}  // namespace quelvane::parallel
