// The windowed walk of the robust 1-D averages (see robust_window.h).
//
// Three steps, each split over the same ranges of bins as the gathering
// form's walk (every bin worked on by one thread, in pixel order), so that
// nothing depends on the number of threads:
// 1. the estimate: a sparse subset of the table's blocks is walked and each
//    bin's window of value [lo, hi] is taken from the order statistics of
//    the values seen (see window_of);
// 2. the walk over the whole table: every sample adds to its bin's sums and
//    is held (staged and streamed to the bin's slice, as the gather does)
//    only inside the window;
// 3. per bin, the statistics from the sums and the held samples; bins whose
//    answer lies outside what was held are walked again with an unbounded
//    window (every sample held), walking only the blocks that reach them.
#include "integration/robust_window.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "integration/robust_samples.h"
#include "integration/walk_split.h"
#include "parallel/parallel.h"

namespace quelvane::window {
namespace {

using namespace robust_detail;

std::atomic<bool> gathering_forced{false};

constexpr float kInf = std::numeric_limits<float>::infinity();

// The estimate walks the blocks k with frac(k phi) < 1 / kSubsetShare (phi
// the golden ratio, in 32-bit fixed point): about one block in
// kSubsetShare, spread evenly over the image. Every S-th block would alias
// with the image's width (with 32 blocks of 64 pixels to a row, every 32nd
// block is the same strip of columns in every row) and see one sector of
// each ring.
// One block in 32 measured cheaper overall than one in 16 (the estimate
// halves; the windows widen by a factor sqrt(2), and the walk holds about
// 30 % of the samples instead of 22 %) and than one in 64.
constexpr std::uint32_t kSubsetShare = 32;
struct SubsetBlocks {
    static constexpr auto kBelow = static_cast<std::uint32_t>((std::uint64_t{1} << 32) / kSubsetShare);
    bool operator()(std::size_t k) const noexcept { return static_cast<std::uint32_t>(k * 2654435769u) < kBelow; }
};

// Bins per task of the per-bin statistics.
constexpr std::size_t kBinGrain = 4;

// Bins with fewer subset values than this get an unbounded window.
constexpr std::size_t kMinSubset = 32;
// The window of a quantile point q spans the subset's weighted quantiles
// q -/+ delta, delta = kSpread sqrt(q (1 - q) / n) + kSlack with n the
// subset's effective number of samples (sum cw)^2 / sum cw^2: the subset's
// quantile scatters by sqrt(q (1 - q) / n) about the bin's; kSlack covers
// the rest (the subset's blocks are not independent pixels).
constexpr double kSpread = 4.0;
constexpr double kSlack = 0.01;
// A position closer than this share of the bin's weight to the border of
// the held samples is not trusted to the rounding of the sums.
constexpr double kBorder = 1e-9;

struct Window {
    float lo = -kInf, hi = kInf;
};

// The window of a point quantile q from a bin's subset s[0, n) (reordered).
Window window_of(ValueWeight* s, std::size_t n, double q) {
    Window out;
    if (n < kMinSubset) return out;
    double W = 0.0, W2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        W += s[i].cw;
        W2 += double(s[i].cw) * double(s[i].cw);
    }
    const double delta = kSpread * std::sqrt(q * (1.0 - q) * W2) / W + kSlack;
    if (q - delta > 0.0) out.lo = static_cast<float>(value_at(s, n, (q - delta) * W));
    if (q + delta < 1.0) out.hi = static_cast<float>(value_at(s, n, (q + delta) * W));
    return out;
}

// What the walk leaves of a bin besides its held samples: its sums over all
// samples, in pixel order (W and shares are the gather's, to the last bit).
struct WindowSums {
    double W = 0.0;       // sum cw
    double below = 0.0;   // sum cw of the samples with x < lo
    double shares = 0.0;  // sum w (single precision w, as the gather stages it)
};

// The bins' slices (room for every entry of the bin, as the gather's), the
// samples held in each, and the thread split.
struct Slices {
    std::vector<std::uint64_t> start;
    std::vector<std::uint32_t> bounds;
    SampleBuffer buffer;
};

Slices slices_of(const Source& src) {
    Slices out;
    const std::size_t n_bins = src.table->n_bins();
    const std::vector<std::uint64_t> entries = entries_before(*src.table, src.n_pixels);
    constexpr std::size_t kPerLine = kLineSamples<ValueWeight>;
    out.start.assign(n_bins + 1, 0);
    for (std::size_t b = 0; b < n_bins; ++b) {
        const std::uint64_t room = entries[b + 1] - entries[b];
        out.start[b + 1] = out.start[b] + (room + kPerLine - 1) / kPerLine * kPerLine;
    }
    out.bounds = bin_ranges(out.start);
    out.buffer = SampleBuffer::take(std::max<std::uint64_t>(out.start.back(), 1) * sizeof(ValueWeight));
    return out;
}

// Per-thread scratch of a walk: a block's values and corrections, its listed
// entries.
struct BlockScratch {
    std::vector<float> xs;
    std::vector<double> cs;
    std::vector<Listed> listed;
    explicit BlockScratch(const PixelMajorTable& t) : xs(t.block_pixels), cs(t.block_pixels) {}
};

// A value seen by the estimate, with its bin.
struct Seen {
    std::uint32_t bin;
    ValueWeight s;
};

// The estimate: every bin's window for quantile point q.
std::vector<Window> estimate_quantile(const Source& src, const Slices& slices, double q) {
    const PixelMajorTable& t = *src.table->walk();
    const std::size_t n_bins = src.table->n_bins();
    std::vector<Window> windows(n_bins);
    const bool plain = src.pixels.mask == nullptr && src.pixels.per_frame_free();
    const std::vector<std::uint32_t>& bounds = slices.bounds;
    parallel::for_each(
        bounds.size() - 1,
        [&](std::size_t i) {
            const std::uint32_t lo = bounds[i], hi = bounds[i + 1];
            BlockScratch scratch(t);
            // Per thread, kept between calls (fresh pages cost more than the walk).
            static thread_local std::vector<Seen> seen;
            static thread_local std::vector<ValueWeight> values;
            seen.clear();
            constexpr float kMax = std::numeric_limits<float>::max();
            walk_formed(
                t, src, plain, lo, hi, scratch.xs.data(), scratch.cs.data(), scratch.listed,
                [&](std::uint32_t b, std::size_t, float x, double c, double w) {
                    const auto cw = static_cast<float>(c * w);
                    if (cw > 0.0f && cw <= kMax) seen.push_back(Seen{b, ValueWeight{x, cw}});
                },
                SubsetBlocks{});
            // Each bin's values together (in the order seen), then its window.
            std::vector<std::uint32_t> at(hi - lo + 1, 0);
            for (const Seen& s : seen) ++at[s.bin - lo + 1];
            for (std::size_t j = 0; j < hi - lo; ++j) at[j + 1] += at[j];
            if (values.size() < seen.size()) values.resize(seen.size());
            std::vector<std::uint32_t> put(at.begin(), at.end() - 1);
            for (const Seen& s : seen) values[put[s.bin - lo]++] = s.s;
            for (std::uint32_t b = lo; b < hi; ++b)
                windows[b] = window_of(values.data() + at[b - lo], at[b - lo + 1] - at[b - lo], q);
        },
        1);
    return windows;
}

// The walk over bins [lo, hi) of the whole table (only the blocks that
// reach them): each sample adds to its bin's sums and is held when inside
// its bin's window, staged per bin and streamed to the bin's slice as the
// gather does. `held[b]`: samples held in bin b's slice.
// kPerBin samples are staged per bin (see kStagedLines).
template <std::uint32_t kPerBin>
void walk_window(const Source& src, const Slices& slices, std::uint32_t lo, std::uint32_t hi,
                 std::span<const Window> windows, std::span<WindowSums> sums, std::span<std::uint32_t> held) {
    using T = ValueWeight;
    constexpr std::size_t kPerLine = kLineSamples<T>;
    constexpr std::size_t kLines = kPerBin / kPerLine;
    const PixelMajorTable& t = *src.table->walk();
    const bool plain = src.pixels.mask == nullptr && src.pixels.per_frame_free();
    BlockScratch scratch(t);
    struct alignas(kLine) Line {
        T s[kPerLine];
    };
    const std::size_t bins = hi - lo;
    std::vector<Line> stage(bins * kLines);
    std::vector<std::uint32_t> staged(bins, 0);
    // The windows and sums of the range, contiguous and local.
    std::vector<Window> win(windows.begin() + lo, windows.begin() + hi);
    std::vector<WindowSums> acc(bins);
    // Plain locals, so that the walk keeps them in registers.
    T* const stage_s = stage.front().s;
    std::uint32_t* const fill = staged.data();
    const Window* const w_of = win.data();
    WindowSums* const a_of = acc.data();
    T* const dst = slices.buffer.get<T>();
    const std::uint64_t* const first = slices.start.data();
    std::uint32_t* const used = held.data();
    constexpr float kMax = std::numeric_limits<float>::max();
    walk_formed(t, src, plain, lo, hi, scratch.xs.data(), scratch.cs.data(), scratch.listed,
                [&](std::uint32_t b, std::size_t, float x, double c, double w) __attribute__((always_inline)) {
                    const auto cw = static_cast<float>(c * w);
                    if (!(cw > 0.0f && cw <= kMax)) return;
                    const std::size_t j = b - lo;
                    const Window wj = w_of[j];
                    WindowSums& a = a_of[j];
                    a.W += cw;
                    a.shares += static_cast<float>(w);
                    // The weight below the window, through a mask: a selection here would be a
                    // branch, mispredicted on the samples near the window.
                    const std::uint64_t below = std::bit_cast<std::uint64_t>(double(cw)) &
                                                (std::uint64_t{0} - static_cast<std::uint64_t>(x < wj.lo));
                    a.below += std::bit_cast<double>(below);
                    // Written whether held or not; the stage advances only when held
                    // (no branch on a coin toss).
                    const std::uint32_t k = fill[j];
                    T* const line = stage_s + j * kPerBin;
                    put_sample(line + k, T{x, cw});
                    const std::uint32_t next = k + (static_cast<std::uint32_t>(x >= wj.lo) & static_cast<std::uint32_t>(x <= wj.hi));
                    if (next == kPerBin) {
                        T* const to = dst + first[b] + used[b];
                        constexpr std::size_t last = kPerBin - kPerLine;
                        for (std::size_t l = 0; l < last; l += kPerLine) stream_settled_line(to + l, line + l);
                        stream_line(to + last, line + last);
                        used[b] += kPerBin;
                        fill[j] = 0;
                    } else {
                        fill[j] = next;
                    }
                });
    finish_streams();
    for (std::uint32_t b = lo; b < hi; ++b) {
        const std::uint32_t k = fill[b - lo];
        const T* const line = stage_s + std::size_t{b - lo} * kPerBin;
        for (std::uint32_t q = 0; q < k; ++q) dst[first[b] + used[b]++] = line[q];
        sums[b] = acc[b - lo];
    }
}

void walk_window(const Source& src, const Slices& slices, std::uint32_t lo, std::uint32_t hi,
                 std::span<const Window> windows, std::span<WindowSums> sums, std::span<std::uint32_t> held) {
    constexpr auto kPerLine = static_cast<std::uint32_t>(kLineSamples<ValueWeight>);
    // Only while the stages stay in the cache, as the gather's.
    if ((hi - lo) * kStagedLines * kLine <= kStageBytes)
        walk_window<kStagedLines * kPerLine>(src, slices, lo, hi, windows, sums, held);
    else
        walk_window<kPerLine>(src, slices, lo, hi, windows, sums, held);
}

// The value at quantile point q of a bin from its sums and held samples
// s[0, n) (reordered); false when it lies outside what was held.
bool quantile_from_window(ValueWeight* s, std::size_t n, const Window& win, const WindowSums& sums, double q,
                          double& value) {
    if (n == 0) return false;
    double W = 0.0, S = 0.0;
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    for (std::size_t i = 0; i < n; ++i) {
        W += s[i].cw;
        S += double(s[i].cw) * double(s[i].x);
        lowest = std::min(lowest, double(s[i].x));
        highest = std::max(highest, double(s[i].x));
    }
    const double a = q * sums.W - sums.below;
    const double margin = kBorder * sums.W;
    if (win.lo != -kInf && !(a > margin)) return false;
    if (win.hi != kInf && !(a < W - margin)) return false;
    value = median_bucketed(s, n, a, lowest, first_level_top(lowest, highest, W, S), W);
    return true;
}

std::vector<BinStat> quantile_point(const Source& src, double q) {
    const std::size_t n_bins = src.table->n_bins();
    Slices slices = slices_of(src);
    std::vector<Window> windows = estimate_quantile(src, slices, q);
    std::vector<WindowSums> sums(n_bins);
    std::vector<std::uint32_t> held(n_bins, 0);
    const std::vector<std::uint32_t>& bounds = slices.bounds;
    parallel::for_each(
        bounds.size() - 1, [&](std::size_t i) { walk_window(src, slices, bounds[i], bounds[i + 1], windows, sums, held); },
        1);
    std::vector<BinStat> out(n_bins);
    std::vector<std::uint8_t> redo(n_bins, 0);
    ValueWeight* const samples = slices.buffer.get<ValueWeight>();
    parallel::for_each(
        n_bins,
        [&](std::size_t b) {
            if (sums[b].W == 0.0) return;  // no samples
            double value = 0.0;
            if (!quantile_from_window(samples + slices.start[b], held[b], windows[b], sums[b], q, value)) {
                redo[b] = 1;
                return;
            }
            out[b].mean = value;
            out[b].count = sums[b].shares;
        },
        kBinGrain);
    // The bins not found, again with every sample held: runs of neighbouring
    // bins, each walking only the blocks that reach it (the other bins of a
    // run hold nothing).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    constexpr std::uint32_t kJoin = 8;  // bins not redone that a run may span
    for (std::uint32_t b = 0; b < n_bins; ++b) {
        if (!redo[b]) continue;
        if (!runs.empty() && b - runs.back().second < kJoin) runs.back().second = b + 1;
        else runs.emplace_back(b, b + 1);
    }
    if (runs.empty()) return out;
    std::vector<Window> again(n_bins, Window{kInf, -kInf});
    for (std::uint32_t b = 0; b < n_bins; ++b)
        if (redo[b]) again[b] = Window{};
    std::fill(held.begin(), held.end(), 0u);
    parallel::for_each(
        runs.size(), [&](std::size_t r) { walk_window(src, slices, runs[r].first, runs[r].second, again, sums, held); },
        1);
    parallel::for_each(
        n_bins,
        [&](std::size_t b) {
            if (!redo[b]) return;
            double value = 0.0;
            quantile_from_window(samples + slices.start[b], held[b], again[b], sums[b], q, value);
            out[b].mean = value;
            out[b].count = sums[b].shares;
        },
        kBinGrain);
    return out;
}

}  // namespace

bool applies(const Source& src, const RobustAverage& average) {
    if (gathering_forced.load(std::memory_order_relaxed) || src.unit_weights) return false;
    const PixelMajorTable* t = src.table->walk();
    if (t == nullptr || !formable(*t)) return false;
    if (average.kind == RobustAverage::Kind::Quantiles)
        return average.window.lo == average.window.hi && average.window.lo > 0.0 && average.window.lo < 1.0;
    return false;
}

std::vector<BinStat> averages(const Source& src, const RobustAverage& average) {
    return quantile_point(src, average.window.lo);
}

void force_gathering(bool forced) noexcept { gathering_forced.store(forced, std::memory_order_relaxed); }

}  // namespace quelvane::window
