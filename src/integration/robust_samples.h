// What both forms of the robust 1-D averages share: the samples, their
// storage between calls, the walk that forms them block by block, the
// staging of samples per bin, and the weighted quantile search of one bin.
//
// The gathering form (robust.cpp) copies every sample of every bin into the
// bin's slice of a sample array; the windowed form (robust_window.cpp)
// holds only the samples near each bin's centre. Both form a bin's samples
// by the same rules and search them the same way, so their results agree up
// to the order of the additions.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "integration/pixel_correction.h"
#include "integration/robust_wide.h"
#include "integration/table_entry.h"
#include "lut/pixel_major.h"

namespace quelvane::robust_detail {

// One pixel's share of one bin: corrected value x = I / c, weight w * c in
// the mean, and the pixel fraction w (for the pixel count and the Poisson
// terms: c = cw / w, and w * cw * x = w^2 * I is the share's Poisson variance
// in the numerator of the mean).
//
// The histogram method averages corrected values with equal weights (as its
// integrate1d does): its samples carry cw = 1 and w = 1 / c, which keeps
// c = cw / w and makes w * cw * x = I / c^2 the variance of x; the pixel
// count is then the number of samples.
struct Sample {
    // Single precision halves the memory a sample takes (16 bytes): relative
    // rounding 6e-8, far below any error bar.
    float x;   // corrected value J / c (the normalization factor is applied to the results)
    float cw;  // weight in the mean
    float w;   // pixel share
    float v;   // Poisson variance share: w^2 max(I, 0) of the raw counts (histogram: max(I, 0) / c^2)
};

// What quantiles need of a sample: its value and its weight in the mean (8
// bytes). The pixel count of a bin, the sum of its samples' shares w, is
// formed by the walk that gathers them (see gather).
struct ValueWeight {
    float x;
    float cw;
};

// Sample storage, kept between calls: a frame of a few megapixels needs
// hundreds of megabytes of samples, and fresh pages of that size cost more
// to map and clear than the walk that fills them. One buffer (the largest
// asked for, in bytes) is kept for the process; a call that finds it taken
// by a concurrent call allocates its own.
constexpr std::size_t kLine = 64;  // bytes per cache line
template <class T>
constexpr std::size_t kLineSamples = kLine / sizeof(T);  // samples per line
static_assert(sizeof(Sample) == 16 && kLineSamples<Sample> == 4);
static_assert(sizeof(ValueWeight) == 8 && kLineSamples<ValueWeight> == 8);

class SampleBuffer {
public:
    static SampleBuffer take(std::size_t bytes) {
        SampleBuffer b;
        {
            std::lock_guard lock(slot_mutex());
            b.data_ = std::move(slot().data_);
            b.capacity_ = std::exchange(slot().capacity_, 0);
        }
        if (b.capacity_ < bytes) {
            b.data_.reset();  // release first: the old and the new buffer need not coexist
            // Not value-initialised: every used slot is written first. Cache-line
            // aligned, so that whole lines can be streamed in (see gather).
            b.data_.reset(static_cast<std::byte*>(::operator new[](bytes, std::align_val_t{kLine})));
            b.capacity_ = bytes;
        }
        return b;
    }
    SampleBuffer() = default;
    SampleBuffer(SampleBuffer&&) noexcept = default;
    SampleBuffer& operator=(SampleBuffer&&) noexcept = default;
    ~SampleBuffer() {
        if (!data_) return;
        std::lock_guard lock(slot_mutex());
        if (slot().capacity_ < capacity_) {
            std::swap(slot().data_, data_);
            std::swap(slot().capacity_, capacity_);
        }
    }
    template <class T>
    T* get() const noexcept {
        return reinterpret_cast<T*>(data_.get());
    }

private:
    static std::mutex& slot_mutex() {
        static std::mutex m;
        return m;
    }
    static SampleBuffer& slot() {
        static SampleBuffer kept;
        return kept;
    }
    struct Free {
        void operator()(std::byte* p) const noexcept { ::operator delete[](p, std::align_val_t{kLine}); }
    };
    std::unique_ptr<std::byte, Free> data_;
    std::size_t capacity_ = 0;
};

// Cache lines of samples the gather stages per bin before it streams them out
// together: a bin's stage fills up every 16 or 32 samples, not every 4 or 8
// (the branch to stream it out is then rarely mispredicted). Only while a
// thread's stages take at most kStageBytes (they must stay in the cache, as
// with the 1-D tables' 1000 bins); more bins (2-D tables) stage one line each.
constexpr std::size_t kStagedLines = 4;
constexpr std::size_t kStageBytes = std::size_t{512} << 10;

// Bins per task of the per-bin statistics.
constexpr std::size_t kBinGrain = 4;

// The first pass over a bin's slice reads it from memory (the gather streamed
// it past the caches). The slice is a few pages long, too short for the
// hardware's prefetching to ramp up on its own: the pass asks for the line
// kPrefetchLines ahead at the start of every line (measured: the median
// about a tenth faster).
constexpr std::size_t kPrefetchLines = 16;
template <class T>
inline void prefetch_ahead(const T* s, std::size_t i) noexcept {
    constexpr std::size_t per_line = kLine / sizeof(T);
    if (i % per_line == 0) __builtin_prefetch(s + i + kPrefetchLines * per_line);
}

// Writes one cache line of samples to dst (line aligned) without reading the
// line into the caches first: in pieces of the size the samples were stored
// in, so that each load takes its data straight from the store just made.
template <class T>
inline void stream_line(T* dst, const T* src) noexcept {
#if defined(__SSE2__) && defined(__x86_64__)
    if constexpr (sizeof(T) == 16) {
        const auto* from = reinterpret_cast<const __m128i*>(src);
        auto* to = reinterpret_cast<__m128i*>(dst);
        for (std::size_t i = 0; i < kLineSamples<T>; ++i) _mm_stream_si128(to + i, _mm_load_si128(from + i));
    } else {
        static_assert(sizeof(T) == 8);
        auto* to = reinterpret_cast<long long*>(dst);
        for (std::size_t i = 0; i < kLineSamples<T>; ++i) {
            long long word;
            std::memcpy(&word, src + i, sizeof word);
            _mm_stream_si64(to + i, word);
        }
    }
#else
    std::memcpy(dst, src, kLine);
#endif
}

// stream_line for a line whose samples were stored a while ago (not the one
// just written): in 16-byte pieces, whatever the samples' size.
template <class T>
inline void stream_settled_line(T* dst, const T* src) noexcept {
#if defined(__SSE2__) && defined(__x86_64__)
    const auto* from = reinterpret_cast<const __m128i*>(src);
    auto* to = reinterpret_cast<__m128i*>(dst);
    for (std::size_t i = 0; i < kLine / 16; ++i) _mm_stream_si128(to + i, _mm_load_si128(from + i));
#else
    std::memcpy(dst, src, kLine);
#endif
}

// Streams a bin's full stage of n samples (whole lines) to dst: only its
// last line holds the sample just stored. With 64-byte vectors, a line to an
// instruction (measured a few per cent faster overall than 16-byte pieces,
// though the last line's load then waits for the sample's store to land).
template <class T>
inline void stream_stage(T* dst, const T* stage, std::size_t n) noexcept {
    if (robust_wide::available()) {
        robust_wide::stream_lines(dst, stage, n / kLineSamples<T>);
        return;
    }
    const std::size_t last = n - kLineSamples<T>;
    for (std::size_t l = 0; l < last; l += kLineSamples<T>) stream_settled_line(dst + l, stage + l);
    stream_line(dst + last, stage + last);
}

// Writes a sample with one store: reading the staged line back in pieces of
// the same size then takes the stored data directly, which it cannot from
// separate narrower stores.
inline void put_sample(Sample* dst, const Sample& v) noexcept {
#if defined(__SSE2__)
    _mm_store_ps(reinterpret_cast<float*>(dst), _mm_set_ps(v.v, v.w, v.cw, v.x));
#else
    *dst = v;
#endif
}
inline void put_sample(ValueWeight* dst, const ValueWeight& v) noexcept {
#if defined(__SSE2__)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_castps_si128(_mm_unpacklo_ps(_mm_set_ss(v.x), _mm_set_ss(v.cw))));
#else
    *dst = v;
#endif
}

// Orders the streamed writes before whatever the thread does next.
inline void finish_streams() noexcept {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// One image seen through one table: where a bin's samples come from. A
// multi-detector call pools the samples of several sources in every bin
// (the tables have the same bins), source after source.
struct Source {
    const TableEntry* table = nullptr;
    const double* image = nullptr;
    std::size_t n_pixels = 0;
    PixelCorrection pixels;
    bool unit_weights = false;  // histogram method: equal weights per pixel
};

// The sample of one entry (pixel p, weight w), if usable. Formed afresh for
// every entry: a pixel's value kept from its previous entry would go through
// memory, and reading it back costs more than the division. `Plain`: only the
// correction array acts (no mask, dark, valid range or sector), so that the
// walk tests none of them; `Unit`: the histogram method's equal weights.
//
// The rule is the spread's (spread_sample: c and w positive and finite, the
// signal, c * w and x = J / c finite), stricter on purpose: samples are
// stored in single precision, so a value or weight beyond its range is no
// sample. In single precision the tests fold into two: a finite x implies a
// finite signal, and a weight c * w that is positive and finite as a float
// implies w positive and finite once c is.
template <bool Plain, bool Unit, class T>
inline bool sample_of(const PixelCorrection& pixels, const double* image, std::size_t p, double w, T& out_sample) {
    const double raw = image[p];
    if (!Plain && !pixels.keeps(p, raw)) return false;
    const double c = pixels.correction[p];
    if (!(c > 0.0 && c <= std::numeric_limits<double>::max())) return false;
    const auto x = static_cast<float>((Plain ? raw : pixels.signal(p, raw)) / c);
    const auto cw = static_cast<float>(c * w);
    constexpr float kMax = std::numeric_limits<float>::max();
    if (!(x >= -kMax && x <= kMax && cw > 0.0f && cw <= kMax)) return false;
    if constexpr (std::is_same_v<T, ValueWeight>) {
        out_sample = ValueWeight{x, Unit ? 1.0f : cw};
    } else {
        const double counts = poisson_variance(raw);
        out_sample = Unit ? Sample{x, 1.0f, static_cast<float>(1.0 / c), static_cast<float>(counts / (c * c))}
                          : Sample{x, cw, static_cast<float>(w), static_cast<float>(w * w * counts)};
    }
    return true;
}

// sample_of for an entry of weight w of a pixel whose value x and correction
// c robust_wide::form_pixels formed (c not-a-number when the pixel gives no
// samples): the same rule and the same bits, the weight test left.
template <bool Unit, class T>
inline bool formed_sample(float x, double c, const double* image, std::size_t p, double w, T& out_sample) {
    const auto cw = static_cast<float>(c * w);
    constexpr float kMax = std::numeric_limits<float>::max();
    if (!(cw > 0.0f && cw <= kMax)) return false;
    if constexpr (std::is_same_v<T, ValueWeight>) {
        out_sample = ValueWeight{x, Unit ? 1.0f : cw};
    } else {
        const double counts = poisson_variance(image[p]);
        out_sample = Unit ? Sample{x, 1.0f, static_cast<float>(1.0 / c), static_cast<float>(counts / (c * c))}
                          : Sample{x, cw, static_cast<float>(w), static_cast<float>(w * w * counts)};
    }
    return true;
}

// Whether walk_formed takes a table: one with checkpoints, one bin per pixel
// or runs of bins (1-D tables).
inline bool formable(const PixelMajorTable& t) {
    using Layout = PixelMajorTable::Layout;
    return !t.blocks.empty() &&
           (t.layout == Layout::OnePerPixel || (t.layout == Layout::Runs && !t.weights.empty()));
}

// One block of a formable table as walk_formed_blocks hands it over: the
// values x and corrections c of its pixels p0 + i (xs[i], cs[i]) and its n
// entries in pixel order, either listed with their pixel in the block and
// bin (`list`, tables of runs of bins, weights `w`) or, for tables with one
// bin per pixel (list null), entry i being pixel p0 + i of bin bins[i], of
// weight 1.
struct Listed {
    std::uint32_t pixel;  // in its block
    std::uint32_t bin;
};
struct FormedBlock {
    std::size_t p0 = 0;
    const float* xs = nullptr;
    const double* cs = nullptr;
    const Listed* list = nullptr;
    const std::uint32_t* bins = nullptr;
    const double* w = nullptr;
    std::size_t n = 0;
};
// walk_formed_blocks hands over every entry of a block at its index in the
// block modulo kEntryPhase.
inline constexpr std::size_t kEntryPhase = 8;
struct EveryBlock {
    bool operator()(std::size_t) const noexcept { return true; }
};

// Calls take(q, j, x, cw, w) for every entry q of block f, in order, whose
// bin b lies in [lo, hi) (every entry unless `check`; j = b - lo) and whose
// weight cw = float(c w) is positive and finite: the samples of the
// windowed walks' block kernels (a pixel that gives no samples has a
// not-a-number c). x is the entry's pixel's value, w its weight.
template <class Take>
void for_each_block_sample(const FormedBlock& f, bool check, std::uint32_t lo, std::uint32_t hi, Take&& take) {
    constexpr float kMaxFloat = std::numeric_limits<float>::max();
    for (std::size_t q = 0; q < f.n; ++q) {
        const std::uint32_t b = f.list != nullptr ? f.list[q].bin : f.bins[q];
        const std::size_t i = f.list != nullptr ? f.list[q].pixel : q;
        const double w = f.list != nullptr ? f.w[q] : 1.0;
        const std::uint32_t j = b - lo;
        if (check && !(j < hi - lo)) continue;
        const auto cw = static_cast<float>(f.cs[i] * w);
        if (!(cw > 0.0f && cw <= kMaxFloat)) continue;
        take(q, j, f.xs[i], cw, w);
    }
}

// Calls block(check, formed) for every block of a formable table that
// reaches bins [lo, hi), in pixel order, with the pixels of its entries
// formed by robust_wide::form_pixels into `xs` and `cs` (block_pixels each)
// and its entries listed into `listed` (scratch); `check` (a
// std::bool_constant) says whether the block also reaches other bins, whose
// entries the callee must leave out (the entries before its first entry in
// [lo, hi) and after its last are already left out). Only the blocks k for
// which pick(k) is true are walked (all of them by default).
template <class Block, class Pick = EveryBlock>
void walk_formed_blocks(const PixelMajorTable& t, const Source& src, bool plain, std::uint32_t lo, std::uint32_t hi,
                        float* xs, double* cs, std::vector<Listed>& listed, Block&& block, Pick pick = {}) {
    using Layout = PixelMajorTable::Layout;
    const std::size_t B = t.block_pixels;
    const double* weights = t.weights.empty() ? nullptr : t.weights.data();
    // A block that also reaches other bins (Check) is cut down to the span of
    // its entries in [lo, hi), and only the pixels of that span are formed:
    // such blocks lie across the border of two threads' bins, and each
    // thread then forms and walks its own part (most of the time a half).
    // The span starts at a multiple of kEntryPhase entries into the block, so
    // that every entry keeps its index modulo kEntryPhase (the band walk's
    // partial sums go by it) whatever the split.
    // The cut [a, z) of a block's entries [0, n), entry q of bin bin_of(q).
    const auto span = [&]<bool Check>(std::size_t n, auto&& bin_of) {
        std::size_t a = 0, z = n;
        if constexpr (Check) {
            const auto in_range = [&](std::size_t q) { return bin_of(q) - lo < hi - lo; };
            while (a < z && !in_range(a)) ++a;
            while (z > a && !in_range(z - 1)) --z;
            a = a / kEntryPhase * kEntryPhase;
        }
        return std::pair{a, z};
    };
    const auto decode = [&]<bool Check>(std::size_t k) {
        const PixelMajorTable::Block& first = t.blocks[k];
        const std::size_t p0 = k * B, p1 = std::min(src.n_pixels, (k + 1) * B);
        FormedBlock f;
        f.xs = xs;
        f.cs = cs;
        if (t.layout == Layout::OnePerPixel) {
            const std::uint32_t* const bins = t.bin.data() + p0;
            const auto [a, z] = span.template operator()<Check>(p1 - p0, [&](std::size_t q) { return bins[q]; });
            if (a == z) return;
            robust_wide::form_pixels(src.pixels, plain, src.image, p0 + a, z - a, xs, cs);
            f.p0 = p0 + a;
            f.bins = bins + a;
            f.n = z - a;
            block(std::bool_constant<Check>{}, f);
            return;
        }
        // The block's entries are listed first, each with its pixel and bin,
        // then walked in one loop: a loop per pixel would end after one or two
        // entries as the pixel's count says, an exit the processor mostly
        // mispredicts. Each pixel writes kListed slots whatever its count and
        // the list advances by the count (more entries take a loop of their own).
        constexpr std::size_t kListed = 4;
        const std::uint8_t* count = t.count.data();
        const std::int16_t* step = t.base_step.data();
        const std::size_t e0 = first.entry;
        const std::size_t e1 = k + 1 < t.blocks.size() ? t.blocks[k + 1].entry : t.weights.size();
        if (listed.size() < e1 - e0 + kListed) listed.resize(e1 - e0 + kListed);
        Listed* const list = listed.data();
        std::int64_t base = first.base;
        std::size_t n = 0;
        for (std::size_t p = p0; p < p1; ++p) {
            const std::size_t c = count[p];
            base += step[p];
            const auto i = static_cast<std::uint32_t>(p - p0);
            const auto b = static_cast<std::uint32_t>(base);
            for (std::uint32_t j = 0; j < kListed; ++j) list[n + j] = Listed{i, b + j};
            if (c > kListed)
                for (std::uint32_t j = kListed; j < c; ++j) list[n + j] = Listed{i, b + j};
            n += c;
        }
        const auto [a, z] = span.template operator()<Check>(n, [&](std::size_t q) { return list[q].bin; });
        if (a == z) return;
        // The cut's pixels, formed in their places in the block's arrays.
        const std::size_t i0 = list[a].pixel, i1 = list[z - 1].pixel + 1;
        robust_wide::form_pixels(src.pixels, plain, src.image, p0 + i0, i1 - i0, xs + i0, cs + i0);
        f.p0 = p0;
        f.list = list + a;
        f.w = weights + e0 + a;
        f.n = z - a;
        block(std::bool_constant<Check>{}, f);
    };
    for (std::size_t k = 0; k < t.blocks.size(); ++k) {
        const PixelMajorTable::Block& b = t.blocks[k];
        if (b.lo_bin >= b.hi_bin || b.hi_bin <= lo || b.lo_bin >= hi || !pick(k)) continue;
        if (lo <= b.lo_bin && b.hi_bin <= hi) decode.template operator()<false>(k);
        else decode.template operator()<true>(k);
    }
}

// Calls body(b, p, x, c, w) for every entry (bin b, pixel p, weight w) of the
// bins [lo, hi) of a formable table, pixel by pixel in increasing order (as
// walk_bins), with the pixel's value x and correction c (see
// walk_formed_blocks).
template <class Body, class Pick = EveryBlock>
void walk_formed(const PixelMajorTable& t, const Source& src, bool plain, std::uint32_t lo, std::uint32_t hi,
                 float* xs, double* cs, std::vector<Listed>& listed, Body&& body, Pick pick = {}) {
    walk_formed_blocks(
        t, src, plain, lo, hi, xs, cs, listed,
        [&]<bool Check>(std::bool_constant<Check>, const FormedBlock& f) {
            if (f.list == nullptr) {
                for (std::size_t i = 0; i < f.n; ++i) {
                    const std::uint32_t b = f.bins[i];
                    if (Check && !(b >= lo && b < hi)) continue;
                    body(b, f.p0 + i, f.xs[i], f.cs[i], 1.0);
                }
                return;
            }
            for (std::size_t q = 0; q < f.n; ++q) {
                const Listed l = f.list[q];
                if (Check && !(l.bin >= lo && l.bin < hi)) continue;
                body(l.bin, f.p0 + l.pixel, f.xs[l.pixel], f.cs[l.pixel], f.w[q]);
            }
        },
        pick);
}

// The slices of a sample array: bin b owns [start[b], start[b + 1]), room
// for room[b] samples of type T rounded up to whole cache lines (so that
// whole lines can be streamed in); n_bins + 1 values.
template <class T>
std::vector<std::uint64_t> slice_starts(const std::vector<std::uint64_t>& room) {
    std::vector<std::uint64_t> start(room.size() + 1, 0);
    for (std::size_t b = 0; b < room.size(); ++b)
        start[b + 1] = start[b] + (room[b] + kLineSamples<T> - 1) / kLineSamples<T> * kLineSamples<T>;
    return start;
}


struct BinStat {
    double mean = 0.0;
    double error = 0.0;
    double count = 0.0;
};


template <class T>
double value_at(T* s, std::size_t n, double a);

// ---- weighted quantiles of one bin
//
// The samples, ordered by value, tile [0, W] with lengths cw. Both searches
// below are selections by partitions around a pivot (the median of the
// first, middle and last values, so the steps depend only on the data):
// linear on average. The partitions are branch-free (each element is
// swapped and the boundary advances by the comparison), which matters on
// noisy data where the comparison is a coin toss.

// Moves the elements of s[lo, hi) with x < p (or x <= p when `or_equal`) to
// the front; returns the end of that part and adds its weight (and weighted
// values) to `weight` and `sum`. The elements go through a scratch array,
// each written both at the front and at the back end and the matching end
// advanced: no load waits for a store just made, as in an in-place swap.
template <bool OrEqual, class T>
std::size_t partition_below(T* s, std::size_t lo, std::size_t hi, double p, double& weight, double& sum) {
    static thread_local std::vector<T> scratch;  // one bin's worth per thread
    const std::size_t n = hi - lo;
    if (scratch.size() < n) scratch.resize(n);
    T* tmp = scratch.data();
    std::size_t front = 0, back = n;
    double W = 0.0, S = 0.0;
    for (std::size_t i = lo; i < hi; ++i) {
        const T v = s[i];
        const bool below = OrEqual ? v.x <= p : v.x < p;
        tmp[front] = v;
        tmp[back - 1] = v;
        front += below ? 1 : 0;
        back -= below ? 0 : 1;
        const double cw = below ? double(v.cw) : 0.0;
        W += cw;
        S += cw * v.x;
    }
    std::memcpy(s + lo, tmp, n * sizeof(T));
    weight = W;
    sum = S;
    return lo + front;
}

template <class T>
double pivot_of(const T* s, std::size_t lo, std::size_t hi) {
    const double a = s[lo].x, b = s[lo + (hi - lo) / 2].x, c = s[hi - 1].x;
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// One step of both searches: partitions s[lo, hi) around the pivot p into
// [lo, m) below p and [m, hi) at or above it. When nothing lies below p (p is
// the least value), it splits off the values equal to p instead:
// [lo, m) == p, flagged by `equal_group`. Either way lo < m or the range
// holds one value only, so the searches always progress.
struct Split {
    double p;
    std::size_t m;
    double weight, sum;  // of [lo, m)
    bool equal_group;
};

template <class T>
Split split(T* s, std::size_t lo, std::size_t hi) {
    Split sp{pivot_of(s, lo, hi), 0, 0.0, 0.0, false};
    sp.m = partition_below<false>(s, lo, hi, sp.p, sp.weight, sp.sum);
    if (sp.m == lo) {
        sp.m = partition_below<true>(s, lo, hi, sp.p, sp.weight, sp.sum);
        sp.equal_group = true;
    }
    return sp;
}

// The integral of the value over [0, a]: the sum of x * cw of the samples
// wholly below position a plus the part of the sample that straddles it.
template <class T>
double integral_below(T* s, std::size_t n, double a) {
    if (!(a > 0.0)) return 0.0;
    std::size_t lo = 0, hi = n;
    double below_w = 0.0, below_s = 0.0;
    while (lo < hi) {
        const Split sp = split(s, lo, hi);
        if (sp.equal_group) {
            if (below_w + sp.weight >= a) return below_s + sp.p * (a - below_w);
        } else if (below_w + sp.weight >= a) {
            hi = sp.m;
            continue;
        }
        below_w += sp.weight;
        below_s += sp.sum;
        lo = sp.m;
    }
    return below_s;
}

template <class T>
double max_value(const T* s, std::size_t lo, std::size_t hi) {
    double m = s[lo].x;
    for (std::size_t i = lo + 1; i < hi; ++i) m = std::max(m, double(s[i].x));
    return m;
}

// The value at position a (0 <= a < W); exactly on the border of two samples,
// their average (so an even number of equal weights gives the usual median).
template <class T>
double value_at(T* s, std::size_t n, double a) {
    std::size_t lo = 0, hi = n;
    double below_w = 0.0;
    double right_min = std::numeric_limits<double>::infinity();  // least value right of [lo, hi)
    double last = s[0].x;
    while (lo < hi) {
        const Split sp = split(s, lo, hi);
        last = sp.p;
        const double reach = below_w + sp.weight;
        if (sp.equal_group) {
            if (reach > a) return sp.p;
            if (reach == a) {
                double next = right_min;
                for (std::size_t i = sp.m; i < hi; ++i) next = std::min(next, double(s[i].x));
                return std::isfinite(next) ? 0.5 * (sp.p + next) : sp.p;
            }
        } else {
            if (reach > a) {
                right_min = sp.p;  // [m, hi) holds p itself and nothing less
                hi = sp.m;
                continue;
            }
            if (reach == a) return 0.5 * (max_value(s, lo, sp.m) + sp.p);
        }
        below_w = reach;
        lo = sp.m;
    }
    return last;  // a at or beyond the total weight by rounding: the largest value reached
}

// ---- narrowing a search by buckets of value
//
// The selections above move samples around; on a bin of thousands of
// samples most of that work is spent far from the answer. A pass sorting the
// samples into kBuckets buckets of equal width between their least and
// largest value finds the bucket that holds position a; only its samples are
// copied out, and the same is done again on them while they are many (a few
// zingers make the first buckets wide; the second level then spreads the
// powder pixels). Bucket indices grow with the value, so the result is that
// of a search over all samples (up to the order of the additions).

constexpr std::size_t kBuckets = 128;

// The upper end of the first level's buckets: a few zingers put the largest
// value far above the bulk, which then falls into the lowest bucket or two
// and needs another level. Values above the end fall into the last bucket
// (Buckets::of clamps), which the next level spreads by its own least and
// largest value, so any end above the least value gives the same result;
// twice the mean's distance from the least value keeps the bulk spread.
inline double first_level_top(double lowest, double highest, double W, double S) {
    const double top = lowest + 2.0 * (S / W - lowest);
    return top > lowest && top < highest ? top : highest;
}
// Fewer samples are searched directly.
constexpr std::size_t kMinBucketed = 256;

struct Buckets {
    double lo = 0.0, inv_width = 0.0;
    std::array<double, kBuckets> weight{};
    std::array<double, kBuckets> sum{};
    std::size_t of(double x) const noexcept {
        const double k = (x - lo) * inv_width;
        // Clamped to [0, kBuckets - 1] (not-a-number to 0), which also guards
        // the conversion. (Written as selections; the compiler still makes
        // branches of them, which are well predicted: a version in minimum and
        // maximum instructions measured no faster.)
        const double below = k > 0.0 ? k : 0.0;
        return static_cast<std::size_t>(below < double(kBuckets - 1) ? below : double(kBuckets - 1));
    }
};

// Calls f(i, k) for every sample i of s[0, m), in order, with k its bucket
// (Buckets::of): the indices of a chunk of samples are formed first by
// robust_wide::bucket_indices, eight to an instruction where the processor
// has wide vectors (the same indices as Buckets::of).
template <class T, class F>
inline void for_buckets(const T* s, std::size_t m, const Buckets& b, F&& f) {
    constexpr std::size_t kChunk = 256;
    static_assert(kBuckets <= 256);
    std::array<std::uint8_t, kChunk> index;
    for (std::size_t i0 = 0; i0 < m; i0 += kChunk) {
        const std::size_t n = std::min(kChunk, m - i0);
        prefetch_ahead(s, i0);
        robust_wide::bucket_indices(&s[i0].x, sizeof(T) / sizeof(float), n, b.lo, b.inv_width,
                                    double(kBuckets - 1), index.data());
        for (std::size_t j = 0; j < n; ++j) {
            prefetch_ahead(s, i0 + j + kChunk / 2);
            f(i0 + j, std::size_t{index[j]});
        }
    }
}

// Fills the buckets of s[0, m), whose values span [lowest, highest] (their
// weighted sums only when WithSums); false when all values are equal.
template <bool WithSums, class T>
bool fill_buckets(const T* s, std::size_t m, double lowest, double highest, Buckets& b) {
    b.lo = lowest;
    b.inv_width = double(kBuckets) / (highest - lowest);
    if (!(highest > lowest) || !std::isfinite(b.inv_width)) return false;
    // Neighbouring samples often fall into the same bucket: four sets of sums,
    // taken in turn, keep each addition from waiting for the previous one.
    // They are added up in a fixed order, so the sums stay deterministic.
    constexpr std::size_t kWays = 4;
    double weight[kWays][kBuckets] = {};
    double sum[WithSums ? kWays : 1][kBuckets] = {};
    for_buckets(s, m, b, [&](std::size_t i, std::size_t k) {
        weight[i % kWays][k] += s[i].cw;
        if constexpr (WithSums) sum[i % kWays][k] += double(s[i].cw) * double(s[i].x);
    });
    for (std::size_t k = 0; k < kBuckets; ++k) {
        b.weight[k] = (weight[0][k] + weight[1][k]) + (weight[2][k] + weight[3][k]);
        if constexpr (WithSums) b.sum[k] = (sum[0][k] + sum[1][k]) + (sum[2][k] + sum[3][k]);
    }
    return true;
}

// Copies the samples of bucket k of s[0, m) into `out`; returns their number
// and sets the least and largest value among them. `Dense`: many of the
// samples are in bucket k (the copies around a median), so that a branch
// on it would often be mispredicted; else few are, and it is well predicted.
template <bool Dense = false, class T>
std::size_t bucket_samples(const T* s, std::size_t m, const Buckets& b, std::size_t k, std::vector<T>& out,
                           double& lowest, double& highest) {
    if (out.size() < m) out.resize(m);
    T* to = out.data();
    std::size_t j = 0;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double lo = kInf, hi = -kInf;
    for_buckets(s, m, b, [&](std::size_t i, std::size_t ki) {
        const double x = s[i].x;
        if constexpr (Dense) {
            const bool in = ki == k;
            to[j] = s[i];
            j += in ? 1 : 0;
            lo = std::min(lo, in ? x : kInf);
            hi = std::max(hi, in ? x : -kInf);
        } else {
            if (ki != k) return;
            to[j++] = s[i];
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
    });
    lowest = lo;
    highest = hi;
    return j;
}

// Two scratch arrays per thread, used in turn by the levels of a narrowing.
template <class T>
std::vector<T>& bucket_scratch(int which) {
    static thread_local std::vector<T> scratch[2];
    return scratch[which];
}

// The samples of a window of level-0 buckets [k0, k1], copied out (in their
// order) by the pass that filled the buckets: the samples of any bucket of
// the window are found among them without a pass over the whole bin.
template <class T>
struct Captured {
    const T* s = nullptr;
    std::size_t n = 0;
    std::size_t k0 = 1, k1 = 0;  // empty window
};

// The buffers the passes that fill buckets copy the samples of a window of
// them into (per thread; two: a quantile window copies around both ends).
template <class T = Sample>
std::vector<T>& capture_scratch(int which = 0) {
    static thread_local std::vector<T> scratch[2];
    return scratch[which];
}

// One level of a bucketed search: copies the samples of bucket k out of
// cur[0, m) into the level's scratch, or out of `captured` when it holds
// that bucket (then all of its samples, in the same order), points cur at
// them and returns their number; [lowest, highest] becomes their span (as
// bucket_samples sets it).
template <class T>
std::size_t narrow_to_bucket(T*& cur, std::size_t m, const Buckets& b, std::size_t k, int level,
                             const Captured<T>* captured, double& lowest, double& highest) {
    std::vector<T>& part = bucket_scratch<T>(level % 2);
    const std::size_t kept = captured != nullptr && captured->k0 <= k && k <= captured->k1
                                 ? bucket_samples<true>(captured->s, captured->n, b, k, part, lowest, highest)
                                 : bucket_samples(cur, m, b, k, part, lowest, highest);
    cur = part.data();
    return kept;
}

// integral_below over all samples of a bin, whose values span [lowest, highest].
// `level0`: the bin's level-0 buckets (with sums) when already filled, with
// the samples of some of them in `captured`.
template <class T>
double integral_below_bucketed(T* s, std::size_t n, double a, double lowest, double highest,
                               const Buckets* level0 = nullptr, const Captured<T>& captured = {}) {
    if (!(a > 0.0)) return 0.0;
    T* cur = s;
    std::size_t m = n;
    double below_s = 0.0;
    for (int level = 0; m >= kMinBucketed; ++level) {
        Buckets b;
        const bool given = level == 0 && level0 != nullptr;
        if (given) b = *level0;
        else if (!fill_buckets<true>(cur, m, lowest, highest, b)) break;
        std::size_t k = 0;
        for (; k + 1 < kBuckets && b.weight[k] < a; ++k) {
            a -= b.weight[k];
            below_s += b.sum[k];
        }
        m = narrow_to_bucket(cur, m, b, k, level, given ? &captured : nullptr, lowest, highest);
        if (m == 0) return below_s;
    }
    return below_s + integral_below(cur, m, a);
}

// value_at over all samples of a bin, whose values span [lowest, highest];
// `level0`: the bin's level-0 buckets when already filled, with the samples
// of some of them in `captured`.
template <class T>
double value_at_bucketed(T* s, std::size_t n, double a, double lowest, double highest,
                         const Buckets* level0, const Captured<T>& captured = {}) {
    T* cur = s;
    std::size_t m = n;
    double offset = a;
    bool on_lower_border = false;  // offset 0 after buckets below were passed
    for (int level = 0; m >= kMinBucketed; ++level) {
        Buckets b;
        const bool given = level == 0 && level0 != nullptr;
        if (given) b = *level0;
        else if (!fill_buckets<false>(cur, m, lowest, highest, b)) break;
        std::size_t k = 0;
        for (; k + 1 < kBuckets && b.weight[k] <= offset; ++k) {
            offset -= b.weight[k];
            if (b.weight[k] > 0.0) on_lower_border = offset == 0.0;
        }
        if (!(b.weight[k] > offset)) return value_at(s, n, a);  // rounding: search all
        m = narrow_to_bucket(cur, m, b, k, level, given ? &captured : nullptr, lowest, highest);
    }
    if (on_lower_border && offset == 0.0) {
        // Exactly between the samples passed over and those kept: the largest
        // value below the kept ones and the least kept one.
        double right = cur[0].x;
        for (std::size_t i = 1; i < m; ++i) right = std::min(right, double(cur[i].x));
        double left = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < n; ++i)
            if (s[i].x < right) left = std::max(left, double(s[i].x));
        return 0.5 * (left + right);
    }
    return value_at(cur, m, offset);
}

// The level-0 buckets of a bin, filled with the samples of the buckets around
// predicted values copied out on the way, so that a search in one of those
// buckets needs no pass of its own over the bin to copy it out. The value
// predicted at fraction f of the weight is the value of rank f among
// kProbes samples spread over the bin; the copies hold the samples of the
// kPredictedReach buckets on either side of its bucket (see Captured). When
// the wanted bucket is among them, the search takes it from the copy, which
// holds all of its samples in their order; otherwise from the whole bin. The
// value found is the same either way.
constexpr std::size_t kProbes = 63;
constexpr std::size_t kPredictedReach = 3;

// Fills `b` over s[0, n), whose values span [lowest, highest], as
// fill_buckets<WithSums> does (false when all values are equal), and copies
// out the samples around the value predicted at each fraction of `at` into
// near[i].
template <bool WithSums, class T, std::size_t N>
bool fill_predicted(const T* s, std::size_t n, double lowest, double highest, const std::array<double, N>& at,
                    Buckets& b, std::array<Captured<T>, N>& near) {
    static_assert(N == 1 || N == 2);
    b.lo = lowest;
    b.inv_width = double(kBuckets) / (highest - lowest);
    if (!(highest > lowest) || !std::isfinite(b.inv_width)) return false;
    std::array<float, kProbes> probe;
    for (std::size_t j = 0; j < kProbes; ++j) probe[j] = s[(2 * j + 1) * n / (2 * kProbes)].x;
    std::array<std::size_t, N> k0{}, reach{};
    std::array<T*, N> cap{};
    for (std::size_t w = 0; w < N; ++w) {
        const auto rank = std::min(kProbes - 1, static_cast<std::size_t>(at[w] * double(kProbes)));
        std::nth_element(probe.begin(), probe.begin() + static_cast<std::ptrdiff_t>(rank), probe.end());
        const std::size_t centre = b.of(probe[rank]);
        k0[w] = centre >= kPredictedReach ? centre - kPredictedReach : 0;
        reach[w] = std::min(centre + kPredictedReach, kBuckets - 1) - k0[w];
        std::vector<T>& buffer = capture_scratch<T>(static_cast<int>(w));
        if (buffer.size() < n) buffer.resize(n);
        cap[w] = buffer.data();
    }
    constexpr std::size_t kWays = 4;  // as fill_buckets
    double weight[kWays][kBuckets] = {};
    double sum[WithSums ? kWays : 1][kBuckets] = {};
    // Plain locals, so that the loop keeps them in registers.
    T* const cap0 = cap[0];
    T* const cap1 = cap[N - 1];
    const std::size_t first0 = k0[0], reach0 = reach[0], first1 = k0[N - 1], reach1 = reach[N - 1];
    std::size_t n0 = 0, n1 = 0;
    for_buckets(s, n, b, [&](std::size_t i, std::size_t k) {
        weight[i % kWays][k] += s[i].cw;
        if constexpr (WithSums) sum[i % kWays][k] += double(s[i].cw) * double(s[i].x);
        cap0[n0] = s[i];  // kept when in the window (no branch)
        n0 += k - first0 <= reach0 ? 1 : 0;
        if constexpr (N == 2) {
            cap1[n1] = s[i];
            n1 += k - first1 <= reach1 ? 1 : 0;
        }
    });
    const std::array<std::size_t, 2> n_cap{n0, n1};
    for (std::size_t k = 0; k < kBuckets; ++k) {
        b.weight[k] = (weight[0][k] + weight[1][k]) + (weight[2][k] + weight[3][k]);
        if constexpr (WithSums) b.sum[k] = (sum[0][k] + sum[1][k]) + (sum[2][k] + sum[3][k]);
    }
    for (std::size_t w = 0; w < N; ++w) near[w] = Captured<T>{cap[w], n_cap[w], k0[w], k0[w] + reach[w]};
    return true;
}

// value_at_bucketed(s, n, a, lowest, highest, nullptr), its first level
// filled by fill_predicted around the value predicted at a: the first median
// search of a bin (median1d, and the first round of sigma clipping with the
// median as centre) needs no pass of its own to copy out the median's bucket.
template <class T>
double median_bucketed(T* s, std::size_t n, double a, double lowest, double highest, double W) {
    Buckets b;
    std::array<Captured<T>, 1> near{};
    if (n < kMinBucketed || !fill_predicted<false>(s, n, lowest, highest, std::array<double, 1>{a / W}, b, near))
        return value_at_bucketed(s, n, a, lowest, highest, nullptr);
    return value_at_bucketed(s, n, a, lowest, highest, &b, near[0]);
}

}  // namespace quelvane::robust_detail
