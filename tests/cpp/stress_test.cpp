// The batch engine under load: list batches and streams of many small images
// of mixed shapes, over several worker plans, integration kinds and core
// settings, with streams running while list batches use the same core, and
// consumers that leave early. Every input gets exactly one outcome, in input
// order, equal to what a single integration of that image gives, and every
// background thread lets go of the core once its work is done.
//
// A normal run takes well under a second. QUELVANE_STRESS_ROUNDS (default 3)
// repeats everything that many times; the thread-sanitizer run raises it.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "batch/batch.h"
#include "batch/stream.h"
#include "frame/frame.h"
#include "integration/core.h"
#include "support.h"

namespace quelvane::batch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t rounds() {
    const char* text = std::getenv("QUELVANE_STRESS_ROUNDS");
    const long n = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return n > 0 ? static_cast<std::size_t>(n) : 3;
}

Poni test_poni() {
    Poni p;
    p.pixel1 = 1e-4;
    p.pixel2 = 1e-4;
    p.distance = 0.05;
    p.poni1 = 3e-4;
    p.poni2 = 2e-4;
    p.rot1 = 0.02;
    p.rot3 = 0.1;
    p.wavelength = 1e-10;
    return p;
}

// ---------------------------------------------------------------- inputs

struct Shape {
    std::uint32_t rows, cols;
};
constexpr Shape kShapes[] = {{6, 5}, {9, 7}, {4, 11}};
constexpr std::size_t kInputs = 20;
constexpr std::size_t kMissing = 7;    // a path that does not exist
constexpr std::size_t kNotTiff = 13;   // a file that is not a TIFF

// Float64 samples, top row first.
void write_image(const std::string& path, Shape shape, std::size_t seed) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, shape.cols);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, shape.rows);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 64);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, shape.rows);
    std::vector<double> row(shape.cols);
    for (std::uint32_t r = 0; r < shape.rows; ++r) {
        for (std::uint32_t c = 0; c < shape.cols; ++c) row[c] = static_cast<double>((seed * 31 + r * 7 + c * 3) % 23);
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), r, 0), 1);
    }
    ASSERT_TRUE(TIFFWriteDirectory(tif));
    TIFFClose(tif);
}

// The files of every test, written once: images of three shapes taking turns,
// one missing path and one file that is not a TIFF.
class Corpus {
public:
    static const Corpus& get() {
        static const Corpus corpus;
        return corpus;
    }

    std::vector<std::string> paths;
    std::vector<Frame> frames;  // the loaded images, one per readable path
    std::vector<bool> readable;

private:
    Corpus() {
        dir_ = fs::temp_directory_path() / ("qv_stress_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        for (std::size_t i = 0; i < kInputs; ++i) {
            const std::string path = (dir_ / ("image" + std::to_string(i) + ".tif")).string();
            paths.push_back(path);
            readable.push_back(i != kMissing && i != kNotTiff);
            if (i == kMissing) continue;
            if (i == kNotTiff) {
                std::ofstream(path) << "not an image\n";
                continue;
            }
            write_image(path, kShapes[i % std::size(kShapes)], i);
            Frame frame;
            auto loaded = load_tiff_into(frame, path);
            if (!loaded) ADD_FAILURE() << loaded.error().text;
            frames.push_back(std::move(frame));
        }
    }
    ~Corpus() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

// ---------------------------------------------------------------- settings

struct Config {
    const char* name;
    IntegrationMethod method;
    bool masked;  // a mask of the first shape: the other shapes fault
};
const Config kConfigs[] = {
    {"pixel_split", IntegrationMethod::pixel_split(), false},
    {"counting", IntegrationMethod::counting(), false},
    {"histogram", IntegrationMethod::histogram(), false},
    {"supersampled", IntegrationMethod::supersampled(2), false},
    {"masked", IntegrationMethod::pixel_split(), true},
};
constexpr WorkerPlan kPlans[] = {{1, 1}, {2, 1}, {3, 2}, {4, 1}, {7, 2}};

std::vector<IntegrationJob> jobs() {
    return {
        IntegrationJob::one_d(16, false, false),
        IntegrationJob::one_d(16, true, false),
        IntegrationJob::one_d(12, true, true),
        IntegrationJob::two_d(10, 8, false, std::nullopt),
        IntegrationJob::two_d(10, 8, true, AzimuthalPair{0.1, 0.785}),
    };
}

std::shared_ptr<IntegratorCore> make_core(const Config& config) {
    auto core = std::make_shared<IntegratorCore>(test_poni(), config.method, RadialUnit::TwoThetaDeg);
    if (config.masked) {
        const Shape s = kShapes[0];
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(s.rows) * s.cols, 0);
        bytes[3] = bytes[11] = 1;
        core->set_mask(mask_from_bytes(std::move(bytes), s.rows, s.cols).value());
    }
    return core;
}

// ---------------------------------------------------------------- checking

// An outcome as numbers: its kind, then the error text or every array's
// length and bit patterns (so that empty bins, NaN, compare equal).
std::vector<std::uint64_t> digest(const OutcomeValue& value) {
    std::vector<std::uint64_t> out{value.index()};
    auto add = [&](const std::vector<double>& a) {
        out.push_back(a.size());
        for (double v : a) out.push_back(test::bits(v));
    };
    auto add_optional = [&](const std::optional<std::vector<double>>& a) {
        out.push_back(a.has_value());
        if (a) add(*a);
    };
    if (const auto* text = std::get_if<std::string>(&value)) {
        for (unsigned char c : *text) out.push_back(c);
    } else if (const auto* p = std::get_if<Profile1d>(&value)) {
        add(p->radial);
        add(p->intensity);
        add_optional(p->errors);
        add_optional(p->azimuthal_std);
    } else {
        const auto& p2 = std::get<Profile2d>(value);
        add(p2.intensity);
        add_optional(p2.errors);
    }
    return out;
}

struct Expected {
    std::string name;
    std::vector<std::uint64_t> value;
};

// What each path gives when integrated alone, one after the other, on a core
// of its own with the same settings.
std::vector<Expected> expected_for_paths(const Config& config, const IntegrationJob& job) {
    const Corpus& corpus = Corpus::get();
    auto reference = make_core(config);
    Frame buffer;
    std::vector<Expected> out;
    for (const auto& path : corpus.paths) {
        bool faulted = false;
        out.push_back({path, digest(load_and_integrate(*reference, buffer, path, job, faulted))});
    }
    return out;
}

// The readable entries of `by_path`, in order, renamed "array[{i}]".
std::vector<Expected> expected_for_frames(const std::vector<Expected>& by_path) {
    const Corpus& corpus = Corpus::get();
    std::vector<Expected> out;
    for (std::size_t i = 0; i < by_path.size(); ++i) {
        if (corpus.readable[i]) out.push_back({"array[" + std::to_string(out.size()) + "]", by_path[i].value});
    }
    return out;
}

std::vector<Frame> frames_named_by_index() {
    std::vector<Frame> frames = Corpus::get().frames;
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i].name = "array[" + std::to_string(i) + "]";
    return frames;
}

// Compares outcomes with the first outcomes.size() expected ones; `complete`
// also requires that none is missing.
void check(const std::vector<BatchOutcome>& outcomes, const std::vector<Expected>& expected, bool complete,
           const std::string& context) {
    if (complete) {
        EXPECT_EQ(outcomes.size(), expected.size()) << context;
    }
    ASSERT_LE(outcomes.size(), expected.size()) << context;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].name, expected[i].name) << context << ", outcome " << i;
        if (digest(outcomes[i].value) != expected[i].value) {
            ADD_FAILURE() << context << ": outcome " << i << " (" << outcomes[i].name
                          << ") differs from integrating the image alone"
                          << (outcomes[i].ok() ? "" : ": " + outcomes[i].error());
        }
    }
}

// Takes up to `limit` results from the stream, in the order it yields them.
std::vector<BatchOutcome> take(ResultStream& stream, std::size_t limit) {
    std::vector<BatchOutcome> out;
    while (out.size() < limit) {
        auto next = stream.next();
        if (!next) break;
        out.push_back(std::move(*next));
    }
    return out;
}

// True once every background thread has dropped its reference to the core.
bool released(const std::shared_ptr<IntegratorCore>& core) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (core.use_count() > 1) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// ---------------------------------------------------------------- streams

// The three kinds of stream over the corpus, started on `core`: queue workers
// over the paths, one thread over the frames on the global pool, and queue
// workers fed from a thread of their own with path, frame and error items
// (the not-a-TIFF file arrives as an error item). Their results channels hold
// only kWindow results ahead of the consumer, far fewer than the inputs, so
// workers wait for the consumer (here while list batches use the same core)
// and must still deliver every result in order.
constexpr std::size_t kWindow = 3;

struct Streams {
    std::unique_ptr<ResultStream> paths;
    std::unique_ptr<ResultStream> frames;
    std::unique_ptr<ResultStream> queue;
    std::thread feeder;

    Streams(const std::shared_ptr<IntegratorCore>& core, const WorkerPlan& plan, const IntegrationJob& job) {
        const Corpus& corpus = Corpus::get();
        {
            auto [sender, receiver] = ResultChannel::open(kWindow);
            stream_paths(core, corpus.paths, plan, job, sender);
            paths = std::make_unique<ResultStream>(std::move(receiver), kInputs);
        }
        {
            auto [sender, receiver] = ResultChannel::open(kWindow);
            stream_frames_on_global_pool(core, frames_named_by_index(), job, sender);
            frames = std::make_unique<ResultStream>(std::move(receiver), corpus.frames.size());
        }
        auto [sender, receiver] = ResultChannel::open(kWindow);
        feeder = std::thread([queue = start_queue_workers(core, plan, job, sender)]() mutable {
            const Corpus& inputs = Corpus::get();
            std::size_t frame = 0;
            for (std::size_t i = 0; i < kInputs; ++i) {
                WorkItem item = WorkItem::path(i, inputs.paths[i]);
                if (i == kNotTiff) {
                    item = WorkItem::failure(i, inputs.paths[i], "error: not an image");
                } else if (inputs.readable[i] && i % 2 == 1) {
                    item = WorkItem::image(i, inputs.frames[frame]);
                }
                if (inputs.readable[i]) ++frame;
                // False once every worker has gone (the consumer left).
                if (!queue.send(std::move(item))) break;
            }
        });
        queue = std::make_unique<ResultStream>(std::move(receiver), 0);
    }

    // The consumers leave first, so a feeder blocked on a full queue is
    // released by the workers' ending rather than by finishing its items.
    ~Streams() {
        queue.reset();
        frames.reset();
        paths.reset();
        feeder.join();
    }
};

std::vector<Expected> expected_for_queue(const std::vector<Expected>& by_path) {
    std::vector<Expected> out = by_path;
    out[kNotTiff].value = digest(std::string("error: not an image"));
    return out;
}

// What a failure message names: the core settings, the worker plan and the job.
std::string describe(const char* config, const WorkerPlan& plan, std::size_t job) {
    return std::string(config) + ", plan " + std::to_string(plan.num_workers) + "x" +
           std::to_string(plan.num_threads) + ", job " + std::to_string(job);
}

// ---------------------------------------------------------------- tests

// Results beyond the window wait for the receiver; the one it waits for never
// does, whatever arrived before it; a receiver leaving releases every sender.
TEST(ResultChannel, WindowHoldsSendersBackUntilTheReceiverMovesOn) {
    auto [sender, receiver] = ResultChannel::open(2);
    auto message = [](std::size_t i) { return ResultMessage{i, {"item" + std::to_string(i), std::string("e")}}; };
    std::atomic<std::size_t> sent{0};
    // Index 2 and 3 are outside the window [0, 2) until 0 and 1 are taken.
    std::thread late([&, s = sender] () mutable {
        for (std::size_t i : {3u, 2u}) {
            ASSERT_TRUE(s.send(message(i)));
            ++sent;
        }
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent.load(), 0u);
    ASSERT_TRUE(sender.send(message(1)));
    ASSERT_TRUE(sender.send(message(0)));  // the oldest always gets in
    for (std::size_t expected = 0; expected < 4; ++expected) {
        BatchOutcome out;
        ASSERT_EQ(receiver.receive_for(10s, out), ResultChannel::Receiver::Status::Ready);
        EXPECT_EQ(out.name, "item" + std::to_string(expected));
    }
    late.join();
    EXPECT_EQ(sent.load(), 2u);
    BatchOutcome out;
    EXPECT_EQ(receiver.receive_for(1ms, out), ResultChannel::Receiver::Status::Timeout);

    std::thread blocked([s = sender, &message]() mutable { EXPECT_FALSE(s.send(message(9))); });
    std::this_thread::sleep_for(20ms);
    receiver.reset();
    blocked.join();
    EXPECT_FALSE(sender.send(message(4)));
}

TEST(BatchStress, EveryInputGetsItsOwnOutcomeInInputOrder) {
    const Corpus& corpus = Corpus::get();
    const auto all_jobs = jobs();
    std::map<std::pair<std::size_t, std::size_t>, std::vector<Expected>> references;
    for (std::size_t round = 0; round < rounds(); ++round) {
        for (std::size_t c = 0; c < std::size(kConfigs); ++c) {
            auto core = make_core(kConfigs[c]);
            for (std::size_t p = 0; p < std::size(kPlans); ++p) {
                const std::size_t j = (round + c + p) % all_jobs.size();
                const IntegrationJob& job = all_jobs[j];
                auto& by_path = references[{c, j}];
                if (by_path.empty()) by_path = expected_for_paths(kConfigs[c], job);
                const std::string context = describe(kConfigs[c].name, kPlans[p], j);

                // Streams work in the background while list batches use the same core.
                Streams streams(core, kPlans[p], job);
                check(run_path_batch(core, corpus.paths, kPlans[p], job), by_path, true, context + ", path list");
                std::vector<ImageView> views;
                for (const auto& frame : corpus.frames) {
                    views.push_back({"array[" + std::to_string(views.size()) + "]", frame.data, frame.d1, frame.d2});
                }
                check(run_view_batch(*core, views, job), expected_for_frames(by_path), true, context + ", view list");
                check(take(*streams.paths, kInputs + 1), by_path, true, context + ", path stream");
                check(take(*streams.frames, kInputs + 1), expected_for_frames(by_path), true,
                      context + ", frame stream");
                check(take(*streams.queue, kInputs + 1), expected_for_queue(by_path), true, context + ", queue");
                // Every stream has ended, so every background thread has let go.
                EXPECT_EQ(core.use_count(), 1) << context;
            }
        }
    }
}

TEST(BatchStress, ConsumersLeavingEarlyLetEveryThreadEnd) {
    const auto all_jobs = jobs();
    std::map<std::pair<std::size_t, std::size_t>, std::vector<Expected>> references;
    std::size_t turn = 0;
    for (std::size_t round = 0; round < rounds(); ++round) {
        for (std::size_t c = 0; c < std::size(kConfigs); ++c) {
            for (std::size_t p = 0; p < std::size(kPlans); ++p, ++turn) {
                auto core = make_core(kConfigs[c]);
                const std::size_t j = (round + 2 * c + p) % all_jobs.size();
                const IntegrationJob& job = all_jobs[j];
                auto& by_path = references[{c, j}];
                if (by_path.empty()) by_path = expected_for_paths(kConfigs[c], job);
                const std::string context = describe(kConfigs[c].name, kPlans[p], j);
                // Leave after none, some or almost all results, at a different point each turn.
                const std::size_t keep = (turn * 7) % kInputs;
                {
                    Streams streams(core, kPlans[p], job);
                    check(take(*streams.paths, keep), by_path, false, context + ", path stream");
                    check(take(*streams.frames, keep / 2), expected_for_frames(by_path), false,
                          context + ", frame stream");
                    check(take(*streams.queue, keep / 3), expected_for_queue(by_path), false, context + ", queue");
                }  // the streams go: senders see their receivers gone
                EXPECT_TRUE(released(core)) << context << ": a background thread still holds the core";
            }
        }
    }
}

}  // namespace
}  // namespace quelvane::batch
