// The windowed walk of the robust 1-D averages (see robust_window.h).
//
// Three steps, each split over the same ranges of bins as the gathering
// form's walk (every bin worked on by one thread, in pixel order), so that
// nothing depends on the number of threads:
// 1. the estimate: a sparse subset of the table's blocks is walked and each
//    bin's window of value [lo, hi] is taken from the order statistics of
//    the values seen (see window_of; sigma clipping with the mean as
//    centre takes a band around the bulk instead, see band_of);
// 2. the walk over the whole table: every sample adds to its bin's sums and
//    is held (staged and streamed to the bin's slice, as the gather does)
//    only inside the window (outside the band);
// 3. per bin, the statistics from the sums and the held samples; bins whose
//    answer lies outside what was held are walked again with every sample
//    held, walking only the blocks that reach them.
#include "integration/robust_window.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "integration/robust_samples.h"
#include "integration/robust_window_band.h"
#include "integration/robust_window_sort.h"
#include "integration/walk_split.h"
#include "parallel/parallel.h"

namespace quelvane::window {
namespace {

using namespace robust_detail;

std::atomic<Form> form_chosen{Form::Automatic};

constexpr float kInf = std::numeric_limits<float>::infinity();

// The estimate walks the runs r of kSubsetRun consecutive blocks (512
// pixels) with frac(r phi) < 1 / kSubsetShare (phi the golden ratio, in
// 32-bit fixed point): about one run in kSubsetShare, spread evenly over
// the image. Every S-th block would alias with the image's width (with 32
// blocks of 64 pixels to a row, every 32nd block is the same strip of
// columns in every row) and see one sector of each ring. A run is read from
// memory as one stream: single scattered blocks each waited on their first
// reads (the estimate took a fifth longer with pixel splitting); longer
// runs left too few pieces on small frames (a 256 x 256 frame has 32 runs
// of 2048 pixels), whose bins then got unbounded windows.
// One block in 32 measured cheaper overall than one in 16 (the estimate
// halves; the windows widen by a factor sqrt(2), and the walk holds about
// 30 % of the samples instead of 22 %) and than one in 64.
constexpr std::uint32_t kSubsetShare = 32;
constexpr std::size_t kSubsetRun = 8;
struct SubsetBlocks {
    static constexpr auto kBelow = static_cast<std::uint32_t>((std::uint64_t{1} << 32) / kSubsetShare);
    bool operator()(std::size_t k) const noexcept {
        return static_cast<std::uint32_t>((k / kSubsetRun) * 2654435769u) < kBelow;
    }
};

// Bins with fewer subset values than this get an unbounded window.
constexpr std::size_t kMinSubset = 32;
// The window of a quantile point q spans the subset's weighted quantiles
// q -/+ delta, delta = kSpread sqrt(q (1 - q) / n) + kSlack with n the
// subset's effective number of samples (sum cw)^2 / sum cw^2: the subset's
// quantile scatters by sqrt(q (1 - q) / n) about the bin's; kSlack covers
// the rest (the subset's blocks are not independent pixels).
constexpr double kSpread = 4.0;
constexpr double kSlack = 0.01;
// Sigma clipping's rounds take the median of the samples they keep, which
// moves as outliers are rejected: its window is the median's widened by
// kRoundsMove in quantile on either side.
constexpr double kRoundsMove = 0.02;
// A position closer than this share of the bin's weight to the border of
// the held samples is not trusted to the rounding of the sums.
constexpr double kBorder = 1e-9;

// A bin's subset s[0, n) in kEstimateBuckets buckets of value between its
// least value and twice its mean's distance above it (larger values in the
// last bucket, as the median search's first level): the buckets' weights,
// with the subset's weight W and sum of squared weights W2. `valid` is
// false without such a span (fewer than kMinSubset values, all equal).
constexpr std::size_t kEstimateBuckets = 256;
struct SubsetBuckets {
    bool valid = false;
    double W = 0.0, W2 = 0.0, lowest = 0.0, inv_width = 0.0;
    std::array<double, kEstimateBuckets> weight{};
    double edge(std::size_t k) const noexcept { return lowest + double(k) / inv_width; }
};
SubsetBuckets subset_buckets(const ValueWeight* s, std::size_t n) {
    SubsetBuckets out;
    if (n < kMinSubset) return out;
    double S = 0.0;
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    for (std::size_t i = 0; i < n; ++i) {
        const double cw = s[i].cw, x = s[i].x;
        out.W += cw;
        out.W2 += cw * cw;
        S += cw * x;
        lowest = std::min(lowest, x);
        highest = std::max(highest, x);
    }
    const double top = first_level_top(lowest, highest, out.W, S);
    out.lowest = lowest;
    out.inv_width = double(kEstimateBuckets) / (top - lowest);
    if (!(top > lowest) || !std::isfinite(out.inv_width)) return out;
    for (std::size_t i = 0; i < n; ++i) {
        const double k = (double(s[i].x) - lowest) * out.inv_width;
        out.weight[k < double(kEstimateBuckets - 1) ? static_cast<std::size_t>(k) : kEstimateBuckets - 1] += s[i].cw;
    }
    out.valid = true;
    return out;
}

// The window of a point quantile q from a bin's subset s[0, n), widened by
// `extra` in quantile on either side. The subset's quantiles q -/+ delta
// are placed among its buckets (subset_buckets); the window runs from the
// lower edge of the first one's bucket to the upper edge of the second
// one's (unbounded above when that is the last bucket). Placing both takes
// two passes over the subset (a weighted selection for each end took
// several); the window is at most a bucket wider on either side.
Window window_of(const ValueWeight* s, std::size_t n, double q, double extra) {
    Window out;
    const SubsetBuckets b = subset_buckets(s, n);
    if (!b.valid) return out;
    const double delta = kSpread * std::sqrt(q * (1.0 - q) * b.W2) / b.W + kSlack + extra;
    const double a_lo = (q - delta) * b.W, a_hi = (q + delta) * b.W;
    double reach = 0.0;
    std::size_t k = 0;
    for (; k + 1 < kEstimateBuckets && reach + b.weight[k] <= a_lo; ++k) reach += b.weight[k];
    if (q - delta > 0.0) out.lo = static_cast<float>(b.edge(k));
    for (; k + 1 < kEstimateBuckets && reach + b.weight[k] < a_hi; ++k) reach += b.weight[k];
    if (q + delta < 1.0 && k + 1 < kEstimateBuckets) out.hi = static_cast<float>(b.edge(k + 1));
    return out;
}

// Sigma clipping's band (see BandKind) from a bin's subset s[0, n): its
// median -/+ kBandShare k sigma, k = threshold, sigma = (q3 - q1) /
// 1.349 (the quartiles' distance in a normal distribution's sigmas, which a
// few outliers barely move). The median and quartiles are placed among the
// subset's buckets (subset_buckets), linearly inside their bucket. The last
// rounds' interval is about m -/+ k sigma of the bulk, the first rounds'
// wider (the outliers widen the spread more than they move the mean), so the
// band is covered with a margin and holds about a tenth of the bulk (k = 3).
// An empty band (every sample held) where the subset has no buckets or a
// quartile lies in the last bucket (the bulk not resolved), or it shows no
// spread.
constexpr double kBandShare = 0.6;
Window band_of(const ValueWeight* s, std::size_t n, double k) {
    const Window none{kInf, -kInf};
    const SubsetBuckets b = subset_buckets(s, n);
    if (!b.valid) return none;
    // The value at position q W; not a number in the last bucket.
    const auto at = [&](double q) {
        const double a = q * b.W;
        double reach = 0.0;
        std::size_t j = 0;
        for (; j + 1 < kEstimateBuckets && reach + b.weight[j] <= a; ++j) reach += b.weight[j];
        if (j + 1 == kEstimateBuckets) return std::numeric_limits<double>::quiet_NaN();
        return b.lowest + (double(j) + (a - reach) / b.weight[j]) / b.inv_width;
    };
    const double median = at(0.5), half = kBandShare * k * (at(0.75) - at(0.25)) / 1.349;
    if (!(half > 0.0) || !std::isfinite(half) || !std::isfinite(median)) return none;
    return Window{static_cast<float>(median - half), static_cast<float>(median + half)};
}

// What the walk leaves of a bin besides its held samples: for a quantile,
// its sums over all samples in pixel order (W and shares are the gather's,
// to the last bit).
using QuantileSums = BinSums;

// cw where `keep`, else 0, through a mask: a selection in the walk would be
// a branch, mispredicted on the samples near the window.
inline double masked(double v, bool keep) noexcept {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & (std::uint64_t{0} - static_cast<std::uint64_t>(keep)));
}

// What a sample of each kind is, and what the walk does with it: forms the
// sample of an entry, adds to its bin's sums and says whether it is held
// (quantiles: see walk_quantile).
// A walk holds every sample of a bin in its kind's hold_all() window and none
// in its hold_none() window (the bins redone, and the other bins the redo
// walks pass); the kinds that hold the samples inside their window:
struct HoldsInside {
    static Window hold_all() noexcept { return Window{}; }
    static Window hold_none() noexcept { return Window{kInf, -kInf}; }
};
struct QuantileKind : HoldsInside {
    using T = ValueWeight;
    using Sums = QuantileSums;
};
struct ClipKind : HoldsInside {
    using T = robust_detail::Sample;  // (window::Sample is its layout in clip_bin)
    using Sums = ClipBin;  // the sums of the safe samples; the window and held samples are set per bin
    double k2 = 0.0;  // threshold^2
    bool take(const Source& src, std::size_t p, float x, float cw, double w, const Window& win, Sums& a,
              T& out) const noexcept {
        // As formed_sample forms it.
        const auto share = static_cast<float>(w);
        const auto v = static_cast<float>(w * w * poisson_variance(src.image[p]));
        out = T{x, cw, share, v};
        const bool inside = (x >= win.lo) & (x <= win.hi);
        const bool safe = !inside && safe_for_window(x, cw, share, win.lo, win.hi, k2);
        a.W += masked(cw, safe);
        a.S += masked(double(cw) * double(x), safe);
        a.V += masked(v, safe);
        a.shares += masked(share, safe);
        a.W_below += masked(cw, safe & (x < win.lo));
        a.n_safe += safe ? 1u : 0u;
        return !safe;
    }
};

// Sigma clipping with the mean as centre and the azimuthal model. Every
// round keeps the samples within k s of the kept samples' mean m (s their
// weighted spread); the rounds close in on the bulk of the bin, whose own
// spread sets s, so that every round keeps a band around the bulk. The
// window is such a band [lo, hi] (see band_of): the samples inside it are
// only summed, those outside held. A round whose interval m -/+ k s does
// not cover the band cannot be told from the sums, and the bin is done
// again with every sample held (an empty band, lo > hi). The walk is
// walk_band's (sums: see BandSums).
struct BandKind {
    using T = robust_detail::Sample;
    using Sums = BandSums;
    static Window hold_all() noexcept { return Window{kInf, -kInf}; }
    static Window hold_none() noexcept { return Window{}; }
};

// The bins' slices (room for every entry of the bin, as the gather's, in
// samples of type T), and the thread split.
struct Slices {
    std::vector<std::uint64_t> start;
    std::vector<std::uint32_t> bounds;
    SampleBuffer buffer;
};

template <class T>
Slices slices_of(const Source& src) {
    Slices out;
    const std::size_t n_bins = src.table->n_bins();
    const auto entries = src.table->entries_before(src.n_pixels);
    std::vector<std::uint64_t> room(n_bins);
    for (std::size_t b = 0; b < n_bins; ++b) room[b] = (*entries)[b + 1] - (*entries)[b];
    out.start = slice_starts<T>(room);
    out.bounds = bin_ranges(out.start);
    out.buffer = SampleBuffer::take(std::max<std::uint64_t>(out.start.back(), 1) * sizeof(T));
    return out;
}

// The walks of one thread over src's table (walk_formed_blocks, walk_formed),
// with their scratch: a block's values and corrections, its listed entries.
class BlockWalk {
public:
    // (Room past the block for the quantile sort's reads; see sort_quantile_block.)
    explicit BlockWalk(const Source& src)
        : src_(src), t_(*src.table->walk()), plain_(src.pixels.only_correction()), xs_(t_.block_pixels + kSortSlack),
          cs_(t_.block_pixels + kSortSlack) {}

    // The blocks that reach bins [lo, hi) (see walk_formed_blocks).
    template <class Block, class Pick = EveryBlock>
    void blocks(std::uint32_t lo, std::uint32_t hi, Block&& block, Pick pick = {}) {
        walk_formed_blocks(t_, src_, plain_, lo, hi, xs_.data(), cs_.data(), listed_, std::forward<Block>(block), pick);
    }
    // The entries of bins [lo, hi) one by one (see walk_formed).
    template <class Body, class Pick = EveryBlock>
    void entries(std::uint32_t lo, std::uint32_t hi, Body&& body, Pick pick = {}) {
        walk_formed(t_, src_, plain_, lo, hi, xs_.data(), cs_.data(), listed_, std::forward<Body>(body), pick);
    }

private:
    const Source& src_;
    const PixelMajorTable& t_;
    bool plain_;
    std::vector<float> xs_;
    std::vector<double> cs_;
    std::vector<Listed> listed_;
};

// A value seen by the estimate, with its bin.
struct Seen {
    std::uint32_t bin;
    ValueWeight s;
};

// The estimate: every bin's window, window_for(s, n) from the bin's values
// seen s[0, n).
template <class WindowFor>
std::vector<Window> estimate(const Source& src, const Slices& slices, WindowFor&& window_for) {
    const std::size_t n_bins = src.table->n_bins();
    std::vector<Window> windows(n_bins);
    const std::vector<std::uint32_t>& bounds = slices.bounds;
    parallel::for_each(
        bounds.size() - 1,
        [&](std::size_t i) {
            const std::uint32_t lo = bounds[i], hi = bounds[i + 1];
            BlockWalk walk(src);
            // Per thread, kept between calls (fresh pages cost more than the walk).
            static thread_local std::vector<Seen> seen;
            static thread_local std::vector<ValueWeight> values;
            seen.clear();
            constexpr float kMax = std::numeric_limits<float>::max();
            walk.entries(
                lo, hi,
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
                windows[b] = window_for(values.data() + at[b - lo], at[b - lo + 1] - at[b - lo]);
        },
        1);
    return windows;
}

// A walk's stages for bins [lo, hi): kPerBin samples of type T per bin,
// staged and streamed to the bin's slice of `slices` in whole stages (as the
// gather does); held[b] counts bin b's samples in its slice.
template <class T, std::uint32_t kPerBin>
class Stages {
public:
    Stages(const Slices& slices, std::span<std::uint32_t> held, std::uint32_t lo, std::uint32_t hi)
        : lines_(std::size_t{hi - lo} * (kPerBin / kLineSamples<T>)), fill_(hi - lo, 0), stage_(lines_.front().s),
          dst_(slices.buffer.get<T>()), first_(slices.start.data() + lo), used_(held.data() + lo) {}

    // Writes v at the end of bin j's stage (j: bin less lo) and keeps it when
    // `keep` (written either way: no branch on a coin toss); a full stage is
    // streamed out.
    [[gnu::always_inline]] void put(std::uint32_t j, const T& v, bool keep) noexcept {
        const std::uint32_t k = fill_[j];
        T* const line = stage_ + std::size_t{j} * kPerBin;
        put_sample(line + k, v);
        const std::uint32_t next = k + static_cast<std::uint32_t>(keep);
        if (next == kPerBin) {
            stream_stage(dst_ + first_[j] + used_[j], line, kPerBin);
            used_[j] += kPerBin;
            fill_[j] = 0;
        } else {
            fill_[j] = next;
        }
    }

    // Writes what is left in the stages to the slices.
    void finish() noexcept {
        finish_streams();
        for (std::size_t j = 0; j < fill_.size(); ++j) {
            const T* const line = stage_ + j * kPerBin;
            for (std::uint32_t q = 0; q < fill_[j]; ++q) dst_[first_[j] + used_[j]++] = line[q];
        }
    }

private:
    struct alignas(kLine) Line {
        T s[kLineSamples<T>];
    };
    std::vector<Line> lines_;
    std::vector<std::uint32_t> fill_;
    T* stage_;
    T* dst_;
    const std::uint64_t* first_;
    std::uint32_t* used_;
};

// The walk over bins [lo, hi) of the whole table (only the blocks that
// reach them): each sample adds to its bin's sums as `kind` says and is
// held where it says, staged per bin and streamed to the bin's slice as the
// gather does. `held[b]`: samples held in bin b's slice. kPerBin samples
// are staged per bin (see kStagedLines).
template <std::uint32_t kPerBin, class Kind>
void walk_window(const Kind& kind, const Source& src, const Slices& slices, std::uint32_t lo, std::uint32_t hi,
                 std::span<const Window> windows, std::span<typename Kind::Sums> sums,
                 std::span<std::uint32_t> held) {
    using T = typename Kind::T;
    using Sums = typename Kind::Sums;
    BlockWalk walk(src);
    Stages<T, kPerBin> stages(slices, held, lo, hi);
    // The windows and sums of the range, contiguous and local.
    const std::size_t bins = hi - lo;
    std::vector<Window> win(windows.begin() + lo, windows.begin() + hi);
    std::vector<Sums> acc(bins);
    // Plain locals, so that the walk keeps them in registers.
    const Window* const w_of = win.data();
    Sums* const a_of = acc.data();
    constexpr float kMax = std::numeric_limits<float>::max();
    walk.entries(lo, hi,
                 [&](std::uint32_t b, std::size_t p, float x, double c, double w) __attribute__((always_inline)) {
                     const auto cw = static_cast<float>(c * w);
                     if (!(cw > 0.0f && cw <= kMax)) return;
                     const std::uint32_t j = b - lo;
                     T v;
                     const bool hold = kind.take(src, p, x, cw, w, w_of[j], a_of[j], v);
                     stages.put(j, v, hold);
                 });
    stages.finish();
    std::copy(acc.begin(), acc.end(), sums.begin() + lo);
}

// The windows of bins [lo, hi) with kWindowPad windows of room on either
// side (the block kernels read the windows around an entry's bin).
std::vector<Window> padded_windows(std::span<const Window> windows, std::uint32_t lo, std::uint32_t hi) {
    std::vector<Window> padded(std::size_t{hi - lo} + 2 * kWindowPad);
    std::copy(windows.begin() + lo, windows.begin() + hi, padded.begin() + kWindowPad);
    return padded;
}

// walk_window for a point quantile, block by block: sort_quantile_block
// forms and places the block's samples, then their weights are added to
// their bins' sums in the entries' order (the bits of an entry-by-entry
// walk) and the held ones staged.
template <std::uint32_t kPerBin>
void walk_quantile(const Source& src, const Slices& slices, std::uint32_t lo, std::uint32_t hi,
                   std::span<const Window> windows, std::span<QuantileSums> sums, std::span<std::uint32_t> held) {
    BlockWalk walk(src);
    Stages<ValueWeight, kPerBin> stages(slices, held, lo, hi);
    const std::size_t bins = hi - lo;
    const std::vector<Window> padded = padded_windows(windows, lo, hi);
    const Window* const win = padded.data() + kWindowPad;
    std::vector<QuantileSums> acc(bins);
    std::vector<std::uint32_t> js, held_js;
    std::vector<float> recs;
    std::vector<ValueWeight> held_samples;
    walk.blocks(lo, hi,
                [&]<bool Check>(std::bool_constant<Check>, const FormedBlock& f) {
                    const std::size_t room = f.n + kSortSlack;
                    if (js.size() < room) {
                        js.resize(room);
                        held_js.resize(room);
                        recs.resize(4 * room);
                        held_samples.resize(room);
                    }
                    SortedEntries e{js.data(), recs.data(), 0, held_js.data(), held_samples.data(), 0};
                    sort_quantile_block(f, Check, lo, hi, win, e);
                    add_sorted(e, acc.data());
                    for (std::size_t v = 0; v < e.n_held; ++v) stages.put(e.held_j[v], e.held[v], true);
                });
    stages.finish();
    std::copy(acc.begin(), acc.end(), sums.begin() + lo);
}

// walk_window for sigma clipping's band: band_block adds each block's
// samples inside their bands to their bins' partial sums and lists the
// others, which are then staged.
template <std::uint32_t kPerBin>
void walk_band(const Source& src, const Slices& slices, std::uint32_t lo, std::uint32_t hi,
               std::span<const Window> windows, std::span<BandSums> sums, std::span<std::uint32_t> held) {
    using robust_detail::Sample;
    BlockWalk walk(src);
    Stages<Sample, kPerBin> stages(slices, held, lo, hi);
    // The range's bands and their middles, with kWindowPad of room on either side.
    const std::size_t bins = hi - lo;
    const std::vector<Window> band = padded_windows(windows, lo, hi);
    std::vector<double> middle(bins + 2 * kWindowPad);
    for (std::size_t j = 0; j < bins; ++j) middle[kWindowPad + j] = band_middle(band[kWindowPad + j]);
    std::vector<BandBin> acc(bins + 1);  // (and band_block's scratch)
    std::vector<Sample> block_held;
    walk.blocks(lo, hi,
                [&]<bool Check>(std::bool_constant<Check>, const FormedBlock& f) {
                    if (block_held.size() < f.n + kSortSlack) block_held.resize(f.n + kSortSlack);
                    const std::size_t n = band_block(f, Check, lo, hi, band.data() + kWindowPad,
                                                     middle.data() + kWindowPad, acc.data(), block_held.data());
                    for (std::size_t v = 0; v < n; ++v) {
                        Sample s = block_held[v];
                        const auto j = std::bit_cast<std::uint32_t>(s.v);  // (see band_block)
                        s.v = 0.0f;
                        stages.put(j, s, true);
                    }
                });
    stages.finish();
    for (std::size_t j = 0; j < bins; ++j) sums[lo + j] = acc[j].fold();
}

template <class Kind>
void walk_window(const Kind& kind, const Source& src, const Slices& slices, std::uint32_t lo, std::uint32_t hi,
                 std::span<const Window> windows, std::span<typename Kind::Sums> sums,
                 std::span<std::uint32_t> held) {
    constexpr auto kPerLine = static_cast<std::uint32_t>(kLineSamples<typename Kind::T>);
    // Only while the stages stay in the cache, as the gather's.
    const bool staged = (hi - lo) * kStagedLines * kLine <= kStageBytes;
    if constexpr (std::is_same_v<Kind, QuantileKind>) {
        if (staged) walk_quantile<kStagedLines * kPerLine>(src, slices, lo, hi, windows, sums, held);
        else walk_quantile<kPerLine>(src, slices, lo, hi, windows, sums, held);
    } else if constexpr (std::is_same_v<Kind, BandKind>) {
        if (staged) walk_band<kStagedLines * kPerLine>(src, slices, lo, hi, windows, sums, held);
        else walk_band<kPerLine>(src, slices, lo, hi, windows, sums, held);
    } else {
        if (staged) walk_window<kStagedLines * kPerLine>(kind, src, slices, lo, hi, windows, sums, held);
        else walk_window<kPerLine>(kind, src, slices, lo, hi, windows, sums, held);
    }
}

// The value at quantile point q of a bin from its sums and held samples
// s[0, n) (reordered); false when it lies outside what was held.
bool quantile_from_window(ValueWeight* s, std::size_t n, const Window& win, const QuantileSums& sums, double q,
                          double& value) {
    if (n == 0) return false;
    if (win.lo != -kInf && win.hi != kInf) {
        // A window bounded on both sides: the held samples lie in [lo, hi], and
        // the walk summed their weight in the order they are held (the bits
        // of a pass over them), so the search starts without one: its first
        // level of buckets spans the window.
        const double W = sums.held;
        const double a = q * sums.W - sums.below;
        const double margin = kBorder * sums.W;
        if (!(a > margin) || !(a < W - margin)) return false;
        value = median_bucketed(s, n, a, double(win.lo), double(win.hi), W);
        return true;
    }
    double W = 0.0, S = 0.0;
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    for (std::size_t i = 0; i < n; ++i) {
        prefetch_ahead(s, i);  // the first read of the held samples (streamed past the caches)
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

// Sigma clipping of a bin from its safe sums and held samples s[0, n).
bool clip_from_window(const robust_detail::Sample* s, std::size_t n, const Window& win, const ClipBin& sums,
                      const SigmaClipOptions& options, BinStat& out) {
    ClipBin bin = sums;
    bin.lo = win.lo;
    bin.hi = win.hi;
    static_assert(sizeof(robust_detail::Sample) == sizeof(window::Sample));
    bin.held = reinterpret_cast<const window::Sample*>(s);
    bin.n_held = n;
    const ClipOutcome o = clip_bin(bin, options, false);
    if (!o.found) return false;
    out = BinStat{o.mean, o.error, o.count};
    return true;
}

// Sigma clipping (mean centre, azimuthal model; see BandKind) of a bin from
// the sums of the samples inside its band and its held samples s[0, n)
// (reordered); false when a round's interval does not cover the band. The
// rounds as sigma_clip_1d defines them: the mean m and spread s^2 of the
// kept samples, the held samples with (x - m)^2 > k^2 s^2 rejected; stop
// after max_iter rounds, after a round that rejects nothing, or before one
// that would reject every sample. The samples inside the band are kept by
// every round whose interval covers the band's ends: x - m, rounded, lies
// between the ends' (rounding keeps the order). The spread is that of the
// band's samples about m from their sums and the held samples' about m, as
// a second pass forms it (a bin with every sample held is then summed as the
// gathering form sums it, up to the shift).
bool clip_from_band(robust_detail::Sample* s, std::size_t n, const Window& band, const BandSums& in,
                    const SigmaClipOptions& o, BinStat& out) {
    const bool banded = in.W > 0.0;
    const double lo = band.lo, hi = band.hi;
    const double x0 = banded ? band_middle(band) : 0.0;  // the shift of the sums (any without samples inside)
    const double k2 = o.threshold * o.threshold;
    // The kept samples' weight and shifted weighted values: those inside the
    // band, then the held ones in order.
    double W = in.W, S = in.S;
    for (std::size_t i = 0; i < n; ++i) {
        W += double(s[i].cw);
        S += double(s[i].cw) * (double(s[i].x) - x0);
    }
    // The spread about m of the kept samples, times W.
    const auto spread = [&](std::size_t kept, double m) {
        const double e = m - x0;
        double R = (in.S2 - 2.0 * e * in.S) + e * e * in.W;
        for (std::size_t i = 0; i < kept; ++i) {
            const double d = double(s[i].x) - m;
            R += double(s[i].cw) * (d * d);
        }
        return R;
    };
    std::size_t kept = n;
    for (std::uint64_t round = 0; round < o.max_iter; ++round) {
        const double m = x0 + S / W;
        const double level = k2 * std::fmax(spread(kept, m) / W, 0.0);
        if (banded) {
            const double dl = lo - m, dh = hi - m;
            if (!(dl * dl <= level && dh * dh <= level)) return false;
        } else {
            // Without samples inside the band, a round might reject them all.
            std::size_t rejected = 0;
            for (std::size_t i = 0; i < kept; ++i) {
                const double d = double(s[i].x) - m;
                rejected += d * d > level ? 1u : 0u;
            }
            if (rejected == kept) break;
        }
        // The kept samples moved down in their order, and their sums for the
        // next round.
        double nW = in.W, nS = in.S;
        std::size_t j = 0;
        for (std::size_t i = 0; i < kept; ++i) {
            const robust_detail::Sample v = s[i];
            const double d = double(v.x) - m;
            const bool keep = !(d * d > level);
            s[j] = v;
            j += keep ? 1u : 0u;
            nW += masked(double(v.cw), keep);
            nS += masked(double(v.cw) * (double(v.x) - x0), keep);
        }
        if (j == kept) break;  // nothing rejected
        kept = j;
        W = nW, S = nS;
    }
    double Q = in.Q, shares = in.shares;
    for (std::size_t i = 0; i < kept; ++i) {
        Q += double(s[i].cw) * double(s[i].cw);
        shares += s[i].w;
    }
    out.mean = x0 + S / W;
    out.error = std::sqrt(std::fmax(spread(kept, out.mean) / W, 0.0) * Q) / W;
    out.count = shares;
    return true;
}

// Bins [lo, hi) of the run hold samples in `redo` (a run joins bins to redo
// that lie close together, each run walking only the blocks that reach it;
// its other bins hold nothing).
std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_of(const std::vector<std::uint8_t>& redo) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    constexpr std::uint32_t kJoin = 8;  // bins not redone that a run may span
    for (std::uint32_t b = 0; b < redo.size(); ++b) {
        if (!redo[b]) continue;
        if (!runs.empty() && b - runs.back().second < kJoin) runs.back().second = b + 1;
        else runs.emplace_back(b, b + 1);
    }
    return runs;
}

// The windowed form for one kind: estimate (window_for, see estimate), walk,
// per-bin statistics by `stat(samples, n, window, sums, out)` (false: not
// found), and the bins not found again with every sample held.
template <class Kind, class WindowFor, class Stat>
std::vector<BinStat> windowed(const Kind& kind, const Source& src, WindowFor&& window_for, Stat&& stat) {
    using T = typename Kind::T;
    using Sums = typename Kind::Sums;
    const std::size_t n_bins = src.table->n_bins();
    Slices slices = slices_of<T>(src);
    const std::vector<Window> windows = estimate(src, slices, window_for);
    std::vector<Sums> sums(n_bins);
    std::vector<std::uint32_t> held(n_bins, 0);
    const std::vector<std::uint32_t>& bounds = slices.bounds;
    parallel::for_each(
        bounds.size() - 1,
        [&](std::size_t i) {
            walk_window(kind, src, slices, bounds[i], bounds[i + 1], std::span<const Window>(windows),
                        std::span<Sums>(sums), std::span<std::uint32_t>(held));
        },
        1);
    std::vector<BinStat> out(n_bins);
    std::vector<std::uint8_t> redo(n_bins, 0);
    T* const samples = slices.buffer.get<T>();
    parallel::for_each(
        n_bins,
        [&](std::size_t b) {
            if (held[b] == 0 && sums[b].W == 0.0) return;  // no samples
            if (!stat(samples + slices.start[b], held[b], windows[b], sums[b], out[b])) redo[b] = 1;
        },
        kBinGrain);
    const auto runs = runs_of(redo);
    if (runs.empty()) return out;
    // The other bins of the runs hold nothing.
    std::vector<Window> again(n_bins, Kind::hold_none());
    for (std::size_t b = 0; b < n_bins; ++b)
        if (redo[b]) again[b] = Kind::hold_all();
    std::fill(held.begin(), held.end(), 0u);
    parallel::for_each(
        runs.size(),
        [&](std::size_t r) {
            walk_window(kind, src, slices, runs[r].first, runs[r].second, std::span<const Window>(again),
                        std::span<Sums>(sums), std::span<std::uint32_t>(held));
        },
        1);
    parallel::for_each(
        n_bins,
        [&](std::size_t b) {
            if (!redo[b]) return;
            // Every sample held: found (a bin of samples always has an answer).
            stat(samples + slices.start[b], held[b], again[b], sums[b], out[b]);
        },
        kBinGrain);
    return out;
}

}  // namespace

bool applies(const Source& src, const RobustAverage& average) {
    const Form form = form_chosen.load(std::memory_order_relaxed);
    if (form == Form::Gathering || src.unit_weights) return false;
    const PixelMajorTable* t = src.table->walk();
    if (t == nullptr || !formable(*t)) return false;
    if (average.kind == RobustAverage::Kind::Quantiles)
        return average.window.lo == average.window.hi && average.window.lo > 0.0 && average.window.lo < 1.0;
    const SigmaClipOptions& o = average.clip;
    if (o.model == ClipErrorModel::Azimuthal && o.centre == ClipCentre::Mean && o.max_iter >= 1 &&
        std::isfinite(o.threshold))
        return true;
    const bool takes = o.model == ClipErrorModel::Poisson && o.centre == ClipCentre::Median && o.max_iter >= 1;
    // Measured slower than the gathering form for sigma clipping (see
    // docs/robust-internals.md): taken only when asked for.
    return takes && form == Form::Windowed;
}

std::vector<BinStat> averages(const Source& src, const RobustAverage& average) {
    if (average.kind == RobustAverage::Kind::Quantiles) {
        const double q = average.window.lo;
        return windowed(QuantileKind{}, src,
                        [&](const ValueWeight* s, std::size_t n) { return window_of(s, n, q, 0.0); },
                        [&](ValueWeight* s, std::size_t n, const Window& win, const QuantileSums& sums, BinStat& out) {
                            double value = 0.0;
                            if (!quantile_from_window(s, n, win, sums, q, value)) return false;
                            out = BinStat{value, 0.0, sums.shares};
                            return true;
                        });
    }
    const SigmaClipOptions& o = average.clip;
    if (o.centre == ClipCentre::Mean) {  // (with the azimuthal model: see applies)
        const double k = o.threshold;
        return windowed(BandKind{}, src, [&](const ValueWeight* s, std::size_t n) { return band_of(s, n, k); },
                        [&](robust_detail::Sample* s, std::size_t n, const Window& band, const BandSums& sums,
                            BinStat& out) { return clip_from_band(s, n, band, sums, o, out); });
    }
    // The median's window, unbounded where it reaches down to zero or is
    // unbounded above (safe_for_window).
    const auto window = [](const ValueWeight* s, std::size_t n) {
        const Window w = window_of(s, n, 0.5, kRoundsMove);
        return w.lo > 0.0f && w.hi < kInf ? w : Window{};
    };
    return windowed(ClipKind{{}, o.threshold * o.threshold}, src, window,
                    [&](robust_detail::Sample* s, std::size_t n, const Window& win, const ClipBin& sums, BinStat& out) {
                        return clip_from_window(s, n, win, sums, o, out);
                    });
}

void set_form(Form form) noexcept { form_chosen.store(form, std::memory_order_relaxed); }

}  // namespace quelvane::window
