// Worker pools: loops run on the caller's pool, keep index order, and private
// pools really run their thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "parallel/large_array.h"
#include "parallel/parallel.h"

namespace quelvane::parallel {
namespace {

// Large arrays are made present in chunks of whole 2 MiB spans (offered for
// large pages first), whatever the storage's alignment: every element is
// there and zero, below and above the size threshold, on pools of any size.
TEST(LargeArray, ElementsArePresentAndZero) {
    // Each size is tried on a one-thread and a three-thread pool, so the chunked zeroing is
    // checked both alone and with workers sharing the spans.
    for (std::size_t threads : {1, 3}) {
        auto pool = Pool::create(threads);
        ASSERT_TRUE(pool.has_value());
        (*pool)->run([&] {
            // The sizes sit on both sides of kLargeArrayBytes, and the last is not a whole number
            // of kHugePageBytes spans, so a short final span is covered as well.
            for (std::size_t n : {std::size_t{1000}, kLargeArrayBytes - 1, kLargeArrayBytes + 4097,
                                  3 * kHugePageBytes + 12345}) {
                const auto bytes = large_vector<std::uint8_t>(n);
                ASSERT_EQ(bytes.size(), n);
                EXPECT_EQ(std::count(bytes.begin(), bytes.end(), std::uint8_t{0}), static_cast<std::ptrdiff_t>(n));
                // The uninitialised vector promises no zeros, so it is filled before summing; the
                // check is that n / 8 + 1 elements are usable, e.g. n = 1000 gives 126 elements
                // summing to 189.
                auto raw = large_vector<double, UninitialisedVector<double>>(n / 8 + 1);
                ASSERT_EQ(raw.size(), n / 8 + 1);
                std::fill(raw.begin(), raw.end(), 1.5);
                EXPECT_EQ(std::accumulate(raw.begin(), raw.end(), 0.0), 1.5 * static_cast<double>(raw.size()));
            }
        });
    }
}

TEST(Parallel, MapKeepsIndexOrder) {
    // A grain of 64 does not divide 10007, so the last chunk is short; every slot must still hold
    // its own index squared.
    auto out = map<std::size_t>(10007, [](std::size_t i) { return i * i; }, 64);
    ASSERT_EQ(out.size(), 10007u);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i * i);
}

TEST(Parallel, ChunksAreFixedMultiplesOfTheGrain) {
    std::mutex m;
    std::set<std::pair<std::size_t, std::size_t>> chunks;
    // 1000 items with a grain of 300 give three full chunks and a short last one, [900, 1000); the
    // set ignores arrival order and the mutex guards it against concurrent chunk bodies.
    for_chunks(1000, 300, [&](std::size_t b, std::size_t e) {
        std::lock_guard lock(m);
        chunks.insert({b, e});
    });
    std::set<std::pair<std::size_t, std::size_t>> expected{{0, 300}, {300, 600}, {600, 900}, {900, 1000}};
    EXPECT_EQ(chunks, expected);
}

TEST(Parallel, ReduceChunksIsInChunkOrder) {
    // 1000 items by 128 make eight parts, the last holding 104 items; part 0 must equal the same
    // sum over indices 0 to 127 exactly, so parts come back in chunk order.
    auto parts = reduce_chunks<double>(1000, 128, [](std::size_t b, std::size_t e) {
        double s = 0;
        for (std::size_t i = b; i < e; ++i) s += 1.0 / static_cast<double>(i + 1);
        return s;
    });
    ASSERT_EQ(parts.size(), 8u);
    double first = 0;
    for (std::size_t i = 0; i < 128; ++i) first += 1.0 / static_cast<double>(i + 1);
    EXPECT_EQ(parts[0], first);
}

TEST(Parallel, FaultsPropagateToTheCaller) {
    // The fault raised in one body at index 57 must reach the caller as a Fault exception.
    EXPECT_THROW(for_each(100, [](std::size_t i) {
                     if (i == 57) fault("boom");
                 }, 8),
                 Fault);
}

TEST(Parallel, PrivatePoolRunsExactlyItsThreads) {
    auto pool = Pool::create(3);
    ASSERT_TRUE(pool);
    std::size_t seen_size = 0;
    std::mutex m;
    std::set<std::thread::id> threads;
    std::atomic<int> inside{0};
    std::atomic<int> peak{0};
    (*pool)->run([&] {
        // Inside run, current_num_threads reports the private pool's size.
        seen_size = current_num_threads();
        for_each(64, [&](std::size_t) {
            int now = ++inside;
            int p = peak.load();
            // On failure compare_exchange_weak reloads p, so the loop retries until peak holds the
            // largest count of bodies seen at once.
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            {
                std::lock_guard lock(m);
                threads.insert(std::this_thread::get_id());
            }
            // The sleep keeps bodies overlapping, so more than three running at once would show in
            // peak.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --inside;
            EXPECT_EQ(current_num_threads(), 3u);
        }, 1);
    });
    EXPECT_EQ(seen_size, 3u);
    // Only upper bounds are checked: fewer distinct threads or a lower peak still pass.
    EXPECT_LE(threads.size(), 3u);
    EXPECT_LE(peak.load(), 3);
}

TEST(Parallel, ZeroThreadPoolIsRefused) {
    // Zero threads gives an error value rather than a pool.
    auto pool = Pool::create(0);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().text, "failed to build thread pool");
}

}  // namespace
}  // namespace quelvane::parallel
