// The batch plumbing Python cannot reach directly: worker plans, chunks,
// channels, the ordered result stream, and a worker's files stopped part-way.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "batch/channel.h"
#include "batch/plan.h"
#include "batch/stream.h"
#include "batch/worker.h"
#include "integration/core.h"
#include "support.h"

namespace batch = quelvane::batch;

// Each row gives the requested workers and threads, the CPU count, and either the expected plan or
// the expected error. With nothing requested, threads default to 2 and workers shrink with the
// CPUs (16 gives 7, 8 gives 3, 5 gives 1), never dropping below 1. Explicit counts are kept even
// when they exceed the CPUs, as 4 workers of 3 threads on 1 CPU shows.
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
        // When both counts are zero the thread error is the one reported, so threads are checked
        // before workers.
        if (c.error) {
            ASSERT_FALSE(plan.has_value());
            EXPECT_EQ(plan.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->num_workers, c.want_workers) << c.cpus << " cpus";
        EXPECT_EQ(plan->num_threads, c.want_threads) << c.cpus << " cpus";
    }
    // Whatever the host, the detected CPU count is at least 1.
    EXPECT_GE(batch::available_cpus(), 1u);
}

// chunk_ranges(n, k) splits n items into consecutive half-open ranges of ceil(n/k) items, and the
// last range takes the remainder. For example, 10 in 4 gives sizes 3, 3, 3 and 1. 5 in 4 gives
// only three chunks (2, 2, 1) and never an empty range, and 0 items gives no chunks.
TEST(WorkerPlan, ConsecutiveChunks) {
    using Chunks = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(batch::chunk_ranges(10, 4), (Chunks{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
    EXPECT_EQ(batch::chunk_ranges(5, 4), (Chunks{{0, 2}, {2, 4}, {4, 5}}));
    EXPECT_EQ(batch::chunk_ranges(2, 4), (Chunks{{0, 1}, {1, 2}}));
    EXPECT_EQ(batch::chunk_ranges(0, 4), Chunks{});
}

TEST(Channel, BoundedQueueBlocksAndDisconnects) {
    // Capacity 2, so the first two sends succeed without a consumer.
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
    // Dropping the only receiver must wake the send blocked on the full capacity-1 queue.
    std::thread dropper([r = std::move(r2)]() mutable { r.reset(); });
    EXPECT_FALSE(s2.send(2));
    dropper.join();
}

TEST(ResultStream, RestoresInputOrderAndEnds) {
    // The stream expects 3 results. Indexes are sent in the order 2, 0, 1 to check that next holds
    // early arrivals until their turn comes.
    auto [sender, receiver] = batch::ResultChannel::open();
    batch::ResultStream stream(std::move(receiver), 3);
    for (std::size_t index : {2u, 0u, 1u}) {
        sender.send({index, {"item" + std::to_string(index), std::string("e")}});
    }
    // Dropping the sender closes the input side of the stream.
    sender.reset();
    for (std::size_t expected = 0; expected < 3; ++expected) {
        auto outcome = stream.next();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->name, "item" + std::to_string(expected));
        EXPECT_EQ(stream.completed(), expected + 1);
    }
    // Once all 3 results have been yielded, next stays empty on every further call.
    EXPECT_FALSE(stream.next().has_value());
    EXPECT_FALSE(stream.next().has_value());
    EXPECT_EQ(stream.total(), 3u);
}

// An EDF file of 3 x 4 float32 samples, all equal to `value`.
void write_edf(const std::string& path, float value) {
    // With the closing brace and newline appended, the space padding makes the header exactly 512
    // bytes. Size = 48 counts the 12 four-byte samples that follow, which are written in the
    // host's byte order.
    std::string header = "{\nDataType = FloatValue ;\nByteOrder = LowByteFirst ;\nDim_1 = 4 ;\nDim_2 = 3 ;\nSize = 48 ;\n";
    header += std::string(510 - header.size(), ' ') + "}\n";
    std::ofstream out(path, std::ios::binary);
    out << header;
    for (int i = 0; i < 12; ++i) out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// Twelve files run on 1, 2 and 3 lanes. One pass requests a stop on the fifth custom call; the
// other uses a threshold of 100, which twelve files never reach.
TEST(RunChunk, EveryFileInOrderAndTheOnesNotStartedWhenStoppedAreCancelled) {
    // Whatever order the lanes finish in, outcomes come back in input order,
    // one per file; a stop part-way lets the files under way finish and
    // cancels the rest, which are all after them.
    const quelvane::test::TempDir dir("qv_batch_test");
    std::vector<batch::IndexedPath> paths;
    for (std::size_t i = 0; i < 12; ++i) {
        // Indexes start at 100, so the check below proves that run_chunk passes on each file's
        // given index rather than its position.
        paths.push_back({100 + i, dir.file("f" + std::to_string(i) + ".edf")});
        // Every sample of file i equals i, so the custom job's message tells which file it
        // actually read.
        write_edf(paths.back().path, static_cast<float>(i));
    }
    quelvane::Poni poni;
    poni.pixel1 = poni.pixel2 = 1e-4;
    poni.distance = 0.1;
    quelvane::IntegratorCore core(poni, quelvane::IntegrationMethod::histogram(), quelvane::RadialUnit::TwoThetaRad);
    for (const std::size_t threads : {1, 2, 3}) {
        for (const std::size_t stop_after : {std::size_t{5}, std::size_t{100}}) {
            std::atomic<bool> stop{false};
            std::atomic<std::size_t> calls{0};
            batch::IntegrationJob job = batch::IntegrationJob::one_d(10, false, false);
            // The custom job replaces integration. The string it returns comes back as the
            // outcome's error text, and the call that reaches stop_after raises the stop flag.
            job.custom = [&](quelvane::IntegratorCore&, std::span<const double> data, std::size_t, std::size_t)
                -> std::variant<std::string, quelvane::Profile1d, quelvane::Profile2d> {
                if (++calls == stop_after) stop = true;
                return "frame " + std::to_string(static_cast<int>(data[0]));
            };
            std::vector<std::pair<std::size_t, batch::BatchOutcome>> delivered;
            const bool faulted = batch::run_chunk(
                core, threads, paths, job,
                [&](std::size_t index, batch::BatchOutcome&& outcome) { delivered.emplace_back(index, std::move(outcome)); },
                &stop);
            EXPECT_FALSE(faulted);
            ASSERT_EQ(delivered.size(), paths.size()) << threads << " threads";
            std::size_t started = 0;
            while (started < delivered.size() && delivered[started].second.error() != batch::kCancelled) ++started;
            for (std::size_t i = 0; i < delivered.size(); ++i) {
                EXPECT_EQ(delivered[i].first, 100 + i);
                EXPECT_EQ(delivered[i].second.name, paths[i].path);
                EXPECT_EQ(delivered[i].second.error(), i < started ? "frame " + std::to_string(i) : batch::kCancelled)
                    << threads << " threads, file " << i;
            }
            // Each started file made exactly one custom call, and no cancelled file made any.
            EXPECT_EQ(started, std::min(calls.load(), paths.size()));
            if (stop_after < paths.size()) {
                // The stop is raised during the fifth call, so at least five files ran. Files
                // already under way can push the count higher, yet at least one file remains
                // cancelled.
                EXPECT_GE(started, stop_after);
                EXPECT_LT(started, paths.size());
            } else {
                EXPECT_EQ(started, paths.size());
            }
        }
    }
}
