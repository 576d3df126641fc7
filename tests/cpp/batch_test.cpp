// The batch plumbing Python cannot reach directly: worker plans, chunks,
// channels and the ordered result stream.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "batch/channel.h"
#include "batch/plan.h"
#include "batch/stream.h"

namespace batch = quelvane::batch;

TEST(WorkerPlan, ResolvesDefaultsAndRefusesZeros) {
    const struct {
        std::optional<std::uint64_t> workers, threads;
        std::size_t cpus;
        std::size_t want_workers, want_threads;
        const char* error;
    } cases[] = {
        {std::nullopt, std::nullopt, 16, 7, 2, nullptr},
        {std::nullopt, std::nullopt, 8, 3, 2, nullptr},
        {std::nullopt, std::nullopt, 6, 2, 2, nullptr},
        {std::nullopt, std::nullopt, 5, 1, 2, nullptr},
        {std::nullopt, std::nullopt, 1, 1, 2, nullptr},
        {std::nullopt, 1, 8, 7, 1, nullptr},
        {4, 3, 1, 4, 3, nullptr},
        {0, 0, 8, 0, 0, "num_threads must be > 0"},
        {0, std::nullopt, 8, 0, 0, "num_workers must be > 0"},
    };
    for (const auto& c : cases) {
        auto plan = batch::resolve_worker_plan(c.workers, c.threads, c.cpus);
        if (c.error) {
            ASSERT_FALSE(plan.has_value());
            EXPECT_EQ(plan.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->num_workers, c.want_workers) << c.cpus << " cpus";
        EXPECT_EQ(plan->num_threads, c.want_threads) << c.cpus << " cpus";
    }
    EXPECT_GE(batch::available_cpus(), 1u);
}

TEST(WorkerPlan, ConsecutiveChunks) {
    using Chunks = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(batch::chunk_ranges(10, 4), (Chunks{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
    EXPECT_EQ(batch::chunk_ranges(5, 4), (Chunks{{0, 2}, {2, 4}, {4, 5}}));
    EXPECT_EQ(batch::chunk_ranges(2, 4), (Chunks{{0, 1}, {1, 2}}));
    EXPECT_EQ(batch::chunk_ranges(0, 4), Chunks{});
}

TEST(Channel, BoundedQueueBlocksAndDisconnects) {
    auto [sender, receiver] = batch::Channel<int>::open(2);
    ASSERT_TRUE(sender.send(1));
    ASSERT_TRUE(sender.send(2));
    // A third send waits for room; a consumer thread makes it.
    std::thread consumer([r = receiver]() mutable {
        EXPECT_EQ(r.receive(), 1);
    });
    ASSERT_TRUE(sender.send(3));
    consumer.join();
    EXPECT_EQ(receiver.receive(), 2);
    EXPECT_EQ(receiver.receive(), 3);
    // Senders gone and empty: the receiver sees the end instead of waiting.
    std::thread finisher([s = std::move(sender)]() mutable { s.reset(); });
    EXPECT_EQ(receiver.receive(), std::nullopt);
    finisher.join();

    // Receivers gone: a sender blocked on a full queue is released with false.
    auto [s2, r2] = batch::Channel<int>::open(1);
    ASSERT_TRUE(s2.send(1));
    std::thread dropper([r = std::move(r2)]() mutable { r.reset(); });
    EXPECT_FALSE(s2.send(2));
    dropper.join();
}

TEST(ResultStream, RestoresInputOrderAndEnds) {
    auto [sender, receiver] = batch::ResultChannel::open();
    batch::ResultStream stream(std::move(receiver), 3);
    for (std::size_t index : {2u, 0u, 1u}) {
        sender.send({index, {"item" + std::to_string(index), std::string("e")}});
    }
    sender.reset();
    for (std::size_t expected = 0; expected < 3; ++expected) {
        auto outcome = stream.next();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->name, "item" + std::to_string(expected));
        EXPECT_EQ(stream.completed(), expected + 1);
    }
    EXPECT_FALSE(stream.next().has_value());
    EXPECT_FALSE(stream.next().has_value());
    EXPECT_EQ(stream.total(), 3u);
}
