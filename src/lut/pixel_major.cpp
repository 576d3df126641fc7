#include "lut/pixel_major.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "common/error.h"
#include "parallel/large_array.h"
#include "parallel/parallel.h"
#include "parallel/release_pages.h"

namespace quelvane {
namespace {

constexpr std::size_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Sizes the table's weights for n values (left uninitialised), in the storage
// t.weights already holds where that has room for them (a builder's spare
// array, whose first pages are present already), else in a new array.
void size_weights(PixelMajorTable& t, std::uint64_t n) {
    if (n != 0 && t.weights.capacity() >= n) {
        release_tail(t.weights, n);
        t.weights.resize(n);
        return;
    }
    release_large(t.weights);
    t.weights = large_vector<double, UninitialisedVector<double>>(n);
}

}  // namespace

namespace {

// The widest cyclic gap between a pixel's bins [lo, hi) (the gap before
// bins[i]; the one before the first wraps around from the last) and the
// entry after it, where the pixel's entries start in the Deltas layout.
template <class Offset>
std::pair<std::uint64_t, Offset> widest_gap(const std::vector<std::uint32_t>& bins, Offset lo, Offset hi,
                                            std::uint64_t n) {
    std::uint64_t widest = bins[lo] + n - bins[hi - 1];
    Offset first = lo;
    for (Offset i = lo + 1; i < hi; ++i) {
        if (bins[i] - bins[i - 1] > widest) {
            widest = bins[i] - bins[i - 1];
            first = i;
        }
    }
    return {widest, first};
}

// The Deltas layout (see build_deltas) of one pixel with entries [lo, hi),
// given the running base before it; returns the base after it. A wide
// pixel's count and bins go to the given lists.
template <class Offset>
std::int64_t delta_pixel(PixelMajorTable& t, std::vector<std::uint32_t>& bins, std::size_t p, Offset lo, Offset hi,
                         std::int64_t base, std::vector<std::uint32_t>& wide_count,
                         std::vector<std::uint32_t>& wide_bin) {
    constexpr std::uint64_t kMaxDelta = std::numeric_limits<std::uint16_t>::max();
    const std::uint64_t n = t.n_bins;
    const auto [widest, first] = widest_gap(bins, lo, hi, n);
    const std::int64_t step = static_cast<std::int64_t>(bins[first]) - base;
    if (hi - lo >= PixelMajorTable::kWide || n - widest > kMaxDelta || step != std::int16_t(step)) {
        t.count[p] = PixelMajorTable::kWide;
        wide_count.push_back(static_cast<std::uint32_t>(hi - lo));
        wide_bin.insert(wide_bin.end(), bins.begin() + lo, bins.begin() + hi);
        return bins[lo];
    }
    std::rotate(bins.begin() + lo, bins.begin() + first, bins.begin() + hi);
    if (!t.weights.empty()) std::rotate(t.weights.begin() + lo, t.weights.begin() + first, t.weights.begin() + hi);
    t.count[p] = static_cast<std::uint8_t>(hi - lo);
    t.base_step[p] = static_cast<std::int16_t>(step);
    for (Offset i = lo; i < hi; ++i) t.delta[i] = static_cast<std::uint16_t>((bins[i] + n - bins[lo]) % n);
    return bins[lo];
}

// The Deltas layout: each pixel's entries start after the largest cyclic gap
// between its bins, so that its other bins lie less than 2^16 bins further on
// (modulo n_bins); the pixel's bins and weights are rotated into that order.
// Pixels with more than 254 entries, a wider spread, or a base more than a
// 2-byte step away from the previous pixel's become wide pixels.
template <class Offset>
void build_deltas(PixelMajorTable& t, std::vector<std::uint32_t>& bins, const std::vector<Offset>& offsets,
                  std::size_t n_pixels) {
    t.layout = PixelMajorTable::Layout::Deltas;
    t.count.assign(n_pixels, 0);
    t.base_step.assign(n_pixels, 0);
    t.delta.assign(bins.size(), 0);
    std::int64_t base = 0;
    for (std::size_t p = 0; p < n_pixels; ++p) {
        const Offset lo = offsets[p], hi = offsets[p + 1];
        if (lo != hi) base = delta_pixel(t, bins, p, lo, hi, base, t.wide_count, t.wide_bin);
    }
}

// The Runs layout when every pixel's bins are consecutive, at most 255 of
// them, and every base is a 2-byte step from the previous one.
template <class Offset>
bool build_runs(PixelMajorTable& t, const std::vector<std::uint32_t>& bins, const std::vector<Offset>& offsets,
                std::size_t n_pixels) {
    std::int64_t base = 0;
    for (std::size_t p = 0; p < n_pixels; ++p) {
        const Offset lo = offsets[p], hi = offsets[p + 1];
        if (lo == hi) continue;
        if (hi - lo > std::numeric_limits<std::uint8_t>::max()) return false;
        for (Offset e = lo + 1; e < hi; ++e)
            if (bins[e] != bins[e - 1] + 1) return false;
        const std::int64_t step = static_cast<std::int64_t>(bins[lo]) - base;
        if (step != std::int16_t(step)) return false;
        base = bins[lo];
    }
    t.layout = PixelMajorTable::Layout::Runs;
    t.count.assign(n_pixels, 0);
    t.base_step.assign(n_pixels, 0);
    base = 0;
    for (std::size_t p = 0; p < n_pixels; ++p) {
        const Offset lo = offsets[p], hi = offsets[p + 1];
        if (lo == hi) continue;
        t.count[p] = static_cast<std::uint8_t>(hi - lo);
        t.base_step[p] = static_cast<std::int16_t>(static_cast<std::int64_t>(bins[lo]) - base);
        base = bins[lo];
    }
    return true;
}

// Checkpoints of every layout (t.bin_entries already set).
void build_checkpoints(PixelMajorTable& t, std::size_t n_pixels) {
    using Layout = PixelMajorTable::Layout;
    t.block_pixels =
        t.layout == Layout::Deltas ? PixelMajorTable::kBlockPixels2d : PixelMajorTable::kBlockPixels1d;
    const std::size_t B = t.block_pixels;
    t.blocks.resize((n_pixels + B - 1) / B);
    const std::uint64_t n = t.n_bins;
    std::int64_t base = 0;
    std::size_t e = 0, wide = 0, wide_entry = 0;
    for (std::size_t k = 0; k < t.blocks.size(); ++k) {
        PixelMajorTable::Block& block = t.blocks[k];
        block.entry = e;
        block.base = static_cast<std::uint32_t>(base);
        std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
        block.wide = static_cast<std::uint32_t>(wide);
        block.wide_entry = wide_entry;
        const auto reach = [&](std::uint64_t b) {
            lo = std::min(lo, static_cast<std::uint32_t>(b));
            hi = std::max(hi, static_cast<std::uint32_t>(b + 1));
        };
        for (std::size_t p = k * B; p < std::min(n_pixels, (k + 1) * B); ++p) {
            if (t.layout == Layout::OnePerPixel) {
                reach(t.bin[p]);
                continue;
            }
            const std::uint32_t count = t.count[p];
            if (t.layout == Layout::Deltas && count == PixelMajorTable::kWide) {
                const std::size_t many = t.wide_count[wide++];
                base = t.wide_bin[wide_entry];
                for (std::size_t i = 0; i < many; ++i) reach(t.wide_bin[wide_entry + i]);
                e += many;
                wide_entry += many;
                continue;
            }
            base += t.base_step[p];
            if (count == 0) continue;
            if (t.layout == Layout::Runs) {
                reach(static_cast<std::uint64_t>(base));
                reach(static_cast<std::uint64_t>(base) + count - 1);
            } else {
                for (std::size_t i = e; i < e + count; ++i) reach((static_cast<std::uint64_t>(base) + t.delta[i]) % n);
            }
            e += count;
        }
        if (lo < hi) {
            block.lo_bin = lo;
            block.hi_bin = hi;
        }
    }
}

}  // namespace

namespace {

// The transpose with per-pixel entry offsets of type Offset: 32 bits while
// the table's entries fit them, 64 bits beyond.
template <class Offset>
PixelMajorTable transpose_with(const CsrLut& lut, std::size_t n_pixels) {
    using Layout = PixelMajorTable::Layout;
    const std::size_t n_bins = lut.n_bins();
    const std::size_t entries = lut.col.size();
    std::vector<Offset> offsets(n_pixels + 1, 0);
    for (std::size_t b = 0; b < n_bins; ++b) {
        const std::uint64_t lo = lut.row_ptr[b], hi = lut.row_ptr[b + 1];
        if (hi < lo || hi > entries) fault("lookup table offsets out of order");
        for (std::uint64_t e = lo; e < hi; ++e) {
            const std::uint32_t p = lut.col[e];
            if (p >= n_pixels || (e > lo && p < lut.col[e - 1]))
                fault("lookup table bins must list their pixels in increasing order");
            ++offsets[p + 1];
        }
    }
    PixelMajorTable t;
    t.n_bins = n_bins;
    t.bin_entries.assign(lut.row_ptr.begin(), lut.row_ptr.end());
    bool one_each = !lut.weights.has_value();
    for (std::size_t p = 0; p < n_pixels && one_each; ++p) one_each = offsets[p + 1] == 1;
    if (one_each) {
        t.layout = Layout::OnePerPixel;
        t.bin = large_vector<std::uint32_t>(n_pixels);
        for (std::size_t b = 0; b < n_bins; ++b)
            for (std::uint64_t e = lut.row_ptr[b]; e < lut.row_ptr[b + 1]; ++e)
                t.bin[lut.col[e]] = static_cast<std::uint32_t>(b);
        build_checkpoints(t, n_pixels);
        return t;
    }
    // Entries grouped by pixel, bins increasing within each pixel.
    for (std::size_t p = 0; p < n_pixels; ++p) offsets[p + 1] += offsets[p];
    std::vector<std::uint32_t> bins(entries);
    if (lut.weights) t.weights.resize(entries);
    {
        std::vector<Offset> cursor(offsets.begin(), offsets.end() - 1);
        for (std::size_t b = 0; b < n_bins; ++b) {
            for (std::uint64_t e = lut.row_ptr[b]; e < lut.row_ptr[b + 1]; ++e) {
                const Offset slot = cursor[lut.col[e]]++;
                bins[slot] = static_cast<std::uint32_t>(b);
                if (lut.weights) t.weights[slot] = (*lut.weights)[e];
            }
        }
    }
    if (build_runs(t, bins, offsets, n_pixels)) {
        build_checkpoints(t, n_pixels);
        return t;
    }
    build_deltas(t, bins, offsets, n_pixels);
    build_checkpoints(t, n_pixels);
    return t;
}

// Pixels per chunk of the parallel Runs layout.
constexpr std::size_t kRunsGrain = std::size_t{1} << 16;

constexpr std::uint64_t kNoPixel = std::numeric_limits<std::uint64_t>::max();
// A chunk's first pixel with entries, its base, and the base of its last.
struct ChunkBases {
    std::uint64_t first_pixel = kNoPixel;
    std::uint32_t first_base = 0, last_base = 0;
};

// Sets the table's block length B and its blocks' checkpoints, all empty,
// for a build that fills them chunk by chunk of pixels (whole blocks).
template <std::size_t B>
void start_blocks(PixelMajorTable& t, std::size_t n_pixels) {
    static_assert(kRunsGrain % B == 0);
    t.block_pixels = B;
    t.blocks.assign((n_pixels + B - 1) / B, PixelMajorTable::Block{});
}

// The checkpoints of the Runs layout's blocks in pixels [p0, p1) (whole
// blocks of t.block_pixels), as build_checkpoints sets them, from the first
// entry and the running base before p0.
void runs_blocks(PixelMajorTable& t, std::size_t p0, std::size_t p1, std::uint64_t entry, std::int64_t base) {
    const std::size_t B = t.block_pixels;
    for (std::size_t k = p0 / B; k * B < p1; ++k) {
        PixelMajorTable::Block& block = t.blocks[k];
        block.entry = entry;
        block.base = static_cast<std::uint32_t>(base);
        std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
        for (std::size_t p = k * B; p < std::min(p1, (k + 1) * B); ++p) {
            base += t.base_step[p];
            const std::uint32_t count = t.count[p];
            entry += count;
            if (count == 0) continue;
            lo = std::min(lo, static_cast<std::uint32_t>(base));
            hi = std::max(hi, static_cast<std::uint32_t>(base + count));
        }
        if (lo < hi) {
            block.lo_bin = lo;
            block.hi_bin = hi;
        }
    }
}

// build_runs over chunks of pixels in parallel: each chunk checks and fills
// its pixels, the step into each chunk's first pixel with entries is set
// afterwards from the previous chunk's last base; then the checkpoints, chunk
// by chunk. The same layout and checkpoints as build_runs and
// build_checkpoints, or false (t.count and t.base_step then hold nothing of
// use).
template <class Offset>
bool build_runs_parallel(PixelMajorTable& t, const std::vector<std::uint32_t>& bins,
                         const std::vector<Offset>& offsets, std::size_t n_pixels) {
    const std::size_t chunks = (n_pixels + kRunsGrain - 1) / kRunsGrain;
    std::vector<ChunkBases> edges(chunks);
    std::atomic<bool> ok{true};
    t.count = large_vector<std::uint8_t>(n_pixels);
    t.base_step = large_vector<std::int16_t>(n_pixels);
    parallel::for_chunks(n_pixels, kRunsGrain, [&](std::size_t p0, std::size_t p1) {
        ChunkBases& edge = edges[p0 / kRunsGrain];
        std::int64_t base = -1;
        for (std::size_t p = p0; p < p1; ++p) {
            const Offset lo = offsets[p], hi = offsets[p + 1];
            t.count[p] = 0;
            t.base_step[p] = 0;
            if (lo == hi) continue;
            bool fits = hi - lo <= std::numeric_limits<std::uint8_t>::max();
            for (Offset e = lo + 1; e < hi && fits; ++e) fits = bins[e] == bins[e - 1] + 1;
            if (base >= 0) {
                const std::int64_t step = static_cast<std::int64_t>(bins[lo]) - base;
                fits = fits && step == std::int16_t(step);
                t.base_step[p] = static_cast<std::int16_t>(step);
            } else {
                edge.first_pixel = p;
                edge.first_base = bins[lo];
            }
            if (!fits) {
                ok.store(false, std::memory_order_relaxed);
                return;
            }
            t.count[p] = static_cast<std::uint8_t>(hi - lo);
            base = bins[lo];
        }
        if (base >= 0) edge.last_base = static_cast<std::uint32_t>(base);
    });
    if (!ok.load()) return false;
    std::int64_t base = 0;
    for (const ChunkBases& edge : edges) {
        if (edge.first_pixel == kNoPixel) continue;
        const std::int64_t step = static_cast<std::int64_t>(edge.first_base) - base;
        if (step != std::int16_t(step)) return false;
        t.base_step[edge.first_pixel] = static_cast<std::int16_t>(step);
        base = edge.last_base;
    }
    t.layout = PixelMajorTable::Layout::Runs;
    // The checkpoints, chunk by chunk from the base before each chunk (as
    // build_checkpoints sets them).
    constexpr std::size_t B = PixelMajorTable::kBlockPixels1d;
    start_blocks<B>(t, n_pixels);
    std::vector<std::uint32_t> base_before(chunks);
    base = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
        base_before[c] = static_cast<std::uint32_t>(base);
        if (edges[c].first_pixel != kNoPixel) base = edges[c].last_base;
    }
    parallel::for_chunks(n_pixels, kRunsGrain, [&](std::size_t p0, std::size_t p1) {
        runs_blocks(t, p0, p1, offsets[p0], base_before[p0 / kRunsGrain]);
    });
    return true;
}

// The checkpoints of the Deltas layout, as build_checkpoints sets them, over
// chunks of pixels in parallel. After build_deltas every pixel's base is its
// first entry's bin in `bins` (wide or not) and its entries' bins are the
// values there; the wide pixels and entries before each chunk, and the base
// it starts from, come from a first pass.
template <class Offset>
void build_delta_checkpoints(PixelMajorTable& t, const std::vector<std::uint32_t>& bins,
                             const std::vector<Offset>& offsets, std::size_t n_pixels) {
    constexpr std::size_t B = PixelMajorTable::kBlockPixels2d;
    start_blocks<B>(t, n_pixels);
    const std::size_t chunks = (n_pixels + kRunsGrain - 1) / kRunsGrain;
    struct Carry {
        std::uint64_t wide = 0, wide_entries = 0;
        std::int64_t last_base = -1;  // none
    };
    std::vector<Carry> carry(chunks);
    parallel::for_chunks(n_pixels, kRunsGrain, [&](std::size_t p0, std::size_t p1) {
        Carry& c = carry[p0 / kRunsGrain];
        for (std::size_t p = p0; p < p1; ++p) {
            if (offsets[p] == offsets[p + 1]) continue;
            if (t.count[p] == PixelMajorTable::kWide) {
                ++c.wide;
                c.wide_entries += offsets[p + 1] - offsets[p];
            }
            c.last_base = bins[offsets[p]];
        }
    });
    std::vector<Carry> before(chunks);
    Carry running;
    running.last_base = 0;
    for (std::size_t k = 0; k < chunks; ++k) {
        before[k] = running;
        running.wide += carry[k].wide;
        running.wide_entries += carry[k].wide_entries;
        if (carry[k].last_base >= 0) running.last_base = carry[k].last_base;
    }
    parallel::for_chunks(n_pixels, kRunsGrain, [&](std::size_t p0, std::size_t p1) {
        Carry c = before[p0 / kRunsGrain];
        for (std::size_t k = p0 / B; k * B < p1; ++k) {
            PixelMajorTable::Block& block = t.blocks[k];
            block.entry = offsets[k * B];
            block.base = static_cast<std::uint32_t>(c.last_base);
            block.wide = static_cast<std::uint32_t>(c.wide);
            block.wide_entry = c.wide_entries;
            std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
            for (std::size_t p = k * B; p < std::min(p1, (k + 1) * B); ++p) {
                const Offset e0 = offsets[p], e1 = offsets[p + 1];
                if (e0 == e1) continue;
                if (t.count[p] == PixelMajorTable::kWide) {
                    ++c.wide;
                    c.wide_entries += e1 - e0;
                }
                c.last_base = bins[e0];
                for (Offset e = e0; e < e1; ++e) {
                    lo = std::min(lo, bins[e]);
                    hi = std::max(hi, bins[e] + 1);
                }
            }
            if (lo < hi) {
                block.lo_bin = lo;
                block.hi_bin = hi;
            }
        }
    });
}

// build_deltas over chunks of pixels in parallel, the same layout. A chunk
// does not know the base its first pixel with entries steps from, so that
// pixel is settled afterwards, chunk by chunk in order: it is wide for its
// own sake (too many entries or bins too far apart) or, when its entries
// need no rotation, its base afterwards is its first bin either way and
// only its step (or its being wide for a step that does not fit) waits. A
// chunk whose first such pixel would need rotating is laid out afterwards
// in order, from the base before it.
template <class Offset>
void build_deltas_parallel(PixelMajorTable& t, std::vector<std::uint32_t>& bins, const std::vector<Offset>& offsets,
                           std::size_t n_pixels) {
    constexpr std::uint64_t kMaxDelta = std::numeric_limits<std::uint16_t>::max();
    const std::uint64_t n = t.n_bins;
    t.layout = PixelMajorTable::Layout::Deltas;
    t.count.resize(n_pixels);
    t.base_step.resize(n_pixels);
    t.delta = large_vector<std::uint16_t>(bins.size());
    t.wide_count.clear();
    t.wide_bin.clear();
    struct Chunk {
        std::uint64_t first_pixel = kNoPixel;
        bool waits = false;     // the first pixel's step is set afterwards
        bool in_order = false;  // the whole chunk is laid out afterwards
        std::int64_t last_base = 0;
        std::vector<std::uint32_t> wide_count, wide_bin;
    };
    const std::size_t n_chunks = (n_pixels + kRunsGrain - 1) / kRunsGrain;
    std::vector<Chunk> chunks(n_chunks);
    parallel::for_chunks(n_pixels, kRunsGrain, [&](std::size_t p0, std::size_t p1) {
        Chunk& c = chunks[p0 / kRunsGrain];
        std::fill(t.count.begin() + static_cast<std::ptrdiff_t>(p0), t.count.begin() + static_cast<std::ptrdiff_t>(p1), 0);
        std::fill(t.base_step.begin() + static_cast<std::ptrdiff_t>(p0),
                  t.base_step.begin() + static_cast<std::ptrdiff_t>(p1), 0);
        std::size_t p = p0;
        while (p < p1 && offsets[p] == offsets[p + 1]) ++p;
        if (p == p1) return;
        c.first_pixel = p;
        const Offset lo = offsets[p], hi = offsets[p + 1];
        const auto [widest, first] = widest_gap(bins, lo, hi, n);
        if (hi - lo >= PixelMajorTable::kWide || n - widest > kMaxDelta) {
            t.count[p] = PixelMajorTable::kWide;
            c.wide_count.push_back(static_cast<std::uint32_t>(hi - lo));
            c.wide_bin.insert(c.wide_bin.end(), bins.begin() + lo, bins.begin() + hi);
        } else if (first == lo) {
            c.waits = true;
            t.count[p] = static_cast<std::uint8_t>(hi - lo);
            for (Offset i = lo; i < hi; ++i) t.delta[i] = static_cast<std::uint16_t>((bins[i] + n - bins[lo]) % n);
        } else {
            c.in_order = true;
            return;
        }
        std::int64_t base = bins[lo];
        for (++p; p < p1; ++p) {
            if (offsets[p] == offsets[p + 1]) continue;
            base = delta_pixel(t, bins, p, offsets[p], offsets[p + 1], base, c.wide_count, c.wide_bin);
        }
        c.last_base = base;
    });
    std::int64_t base = 0;
    for (std::size_t k = 0; k < n_chunks; ++k) {
        Chunk& c = chunks[k];
        if (c.first_pixel == kNoPixel) continue;
        if (c.in_order) {
            const std::size_t p1 = std::min(n_pixels, (k + 1) * kRunsGrain);
            for (std::size_t p = c.first_pixel; p < p1; ++p) {
                if (offsets[p] == offsets[p + 1]) continue;
                base = delta_pixel(t, bins, p, offsets[p], offsets[p + 1], base, c.wide_count, c.wide_bin);
            }
        } else {
            if (c.waits) {
                const std::size_t p = c.first_pixel;
                const Offset lo = offsets[p], hi = offsets[p + 1];
                const std::int64_t step = static_cast<std::int64_t>(bins[lo]) - base;
                if (step == std::int16_t(step)) {
                    t.base_step[p] = static_cast<std::int16_t>(step);
                } else {
                    t.count[p] = PixelMajorTable::kWide;
                    std::fill(t.delta.begin() + lo, t.delta.begin() + hi, std::uint16_t{0});
                    c.wide_count.insert(c.wide_count.begin(), static_cast<std::uint32_t>(hi - lo));
                    c.wide_bin.insert(c.wide_bin.begin(), bins.begin() + lo, bins.begin() + hi);
                }
            }
            base = c.last_base;
        }
        t.wide_count.insert(t.wide_count.end(), c.wide_count.begin(), c.wide_count.end());
        t.wide_bin.insert(t.wide_bin.end(), c.wide_bin.begin(), c.wide_bin.end());
    }
}

// The checkpoints of a Runs table from its counts and steps alone (as
// build_checkpoints sets them): a first pass finds each chunk's entries and
// the sum of its steps, a second fills the chunk's blocks from the running
// entry and base before it.
void runs_checkpoints(PixelMajorTable& t, std::size_t n_pixels) {
    constexpr std::size_t B = PixelMajorTable::kBlockPixels1d;
    start_blocks<B>(t, n_pixels);
    struct Carry {
        std::uint64_t entries = 0;
        std::int64_t steps = 0;
    };
    const std::size_t chunks = (n_pixels + kRunsGrain - 1) / kRunsGrain;
    std::vector<Carry> carry(chunks);
    parallel::for_chunks(n_pixels, kRunsGrain, [&](std::size_t p0, std::size_t p1) {
        Carry c;
        for (std::size_t p = p0; p < p1; ++p) {
            c.entries += t.count[p];
            c.steps += t.base_step[p];
        }
        carry[p0 / kRunsGrain] = c;
    });
    Carry running;
    for (Carry& c : carry) {
        const Carry own = c;
        c = running;
        running.entries += own.entries;
        running.steps += own.steps;
    }
    parallel::for_chunks(n_pixels, kRunsGrain, [&](std::size_t p0, std::size_t p1) {
        runs_blocks(t, p0, p1, carry[p0 / kRunsGrain].entries, carry[p0 / kRunsGrain].steps);
    });
}

// One task's entries in the Runs layout: whether they fit it on their own
// (bins in range, pixels increasing from the task's first and below `limit`,
// each pixel's bins consecutive and increasing, at most 255 of them, every
// step after the task's first pixel a 2-byte one; a list out of order does
// not, and the general build then refuses it) and, with Write, each pixel's
// count and step (0 for the task's first pixel, set afterwards) and its
// normalised weights at `weight`. `last_base` receives the last pixel's bin.
template <bool Write>
bool runs_of_task(const lut_detail::EntryList& entries, std::size_t n_bins, std::uint64_t limit,
                  const std::vector<double>& sums, PixelMajorTable& t, double* weight, std::uint32_t& last_base) {
    std::int64_t base = -1;
    for (std::size_t i = 0; i < entries.size();) {
        const std::uint32_t pixel = entries[i].pixel;
        if (pixel >= limit || (base >= 0 && pixel <= entries[i - 1].pixel)) return false;
        std::size_t j = i + 1;
        while (j < entries.size() && entries[j].pixel == pixel) {
            if (entries[j].bin != std::uint64_t{entries[j - 1].bin} + 1) return false;
            ++j;
        }
        if (j - i > std::numeric_limits<std::uint8_t>::max() || entries[j - 1].bin >= n_bins) return false;
        const std::int64_t step = base < 0 ? 0 : static_cast<std::int64_t>(entries[i].bin) - base;
        if (step != std::int16_t(step)) return false;
        if constexpr (Write) {
            for (std::size_t e = i; e < j; ++e) {
                const double sum = sums[entries[e].bin];
                weight[e] = sum > 0.0 ? entries[e].weight / sum : entries[e].weight;
            }
            t.count[pixel] = static_cast<std::uint8_t>(j - i);
            t.base_step[pixel] = static_cast<std::int16_t>(step);
        }
        base = entries[i].bin;
        i = j;
    }
    last_base = static_cast<std::uint32_t>(base);
    return true;
}

// The Runs layout straight from the tasks' lists, when every pixel's entries
// are consecutive bins in increasing order (the 1-D tables): each task writes
// its pixels' counts, steps and normalised weights in one pass, the step into
// each task's first pixel is set afterwards from the previous task's last
// base, then the checkpoints. No per-entry bin or per-pixel offset array is
// made. The same table as the general path below, or false with t's layout
// arrays left empty (the general path then builds it, or refuses the lists).
bool runs_from_tasks(PixelMajorTable& t, std::span<const lut_detail::EntryList> tasks, std::size_t n_pixels,
                     std::span<const std::uint64_t> task_start, std::span<const std::uint64_t> limit,
                     bool fronts_increase, const std::vector<double>& sums) {
    const std::size_t n_tasks = tasks.size(), n_bins = t.n_bins;
    if (!fronts_increase) return false;
    // Tables of another layout mostly show it in their first list already,
    // before any array is made.
    std::size_t first = 0;
    while (first < n_tasks && tasks[first].empty()) ++first;
    std::uint32_t unused = 0;
    if (first < n_tasks && !runs_of_task<false>(tasks[first], n_bins, limit[first], sums, t, nullptr, unused))
        return false;

    t.count = large_vector<std::uint8_t>(n_pixels);
    t.base_step = large_vector<std::int16_t>(n_pixels);
    size_weights(t, task_start[n_tasks]);
    struct Edge {
        std::uint32_t first_pixel = 0, first_bin = 0, last_bin = 0;
    };
    std::vector<Edge> edges(n_tasks);
    std::atomic<bool> fits{true};
    parallel::for_each(
        n_tasks,
        [&](std::size_t k) {
            const lut_detail::EntryList& entries = tasks[k];
            if (entries.empty() || !fits.load(std::memory_order_relaxed)) return;
            std::uint32_t base = 0;
            if (!runs_of_task<true>(entries, n_bins, limit[k], sums, t, t.weights.data() + task_start[k], base)) {
                fits.store(false, std::memory_order_relaxed);
                return;
            }
            edges[k] = {entries.front().pixel, entries.front().bin, base};
        },
        1);
    std::int64_t base = 0;
    for (std::size_t k = 0; k < n_tasks && fits.load(); ++k) {
        if (tasks[k].empty()) continue;
        const std::int64_t step = static_cast<std::int64_t>(edges[k].first_bin) - base;
        if (step != std::int16_t(step)) fits.store(false);
        t.base_step[edges[k].first_pixel] = static_cast<std::int16_t>(step);
        base = edges[k].last_bin;
    }
    if (!fits.load()) {
        std::vector<std::uint8_t>().swap(t.count);
        std::vector<std::int16_t>().swap(t.base_step);
        UninitialisedVector<double>().swap(t.weights);
        return false;
    }
    t.layout = PixelMajorTable::Layout::Runs;
    runs_checkpoints(t, n_pixels);
    return true;
}

// The checkpoints of a Deltas table from its final arrays (as
// build_checkpoints sets them): a first pass finds each chunk's wide pixels,
// its other pixels' entries and the steps after its last wide pixel; the
// running values before each chunk follow in order; a second pass fills the
// chunk's blocks.
void delta_checkpoints(PixelMajorTable& t, std::size_t n_pixels) {
    constexpr std::size_t B = PixelMajorTable::kBlockPixels2d;
    start_blocks<B>(t, n_pixels);
    struct Part {
        std::uint64_t wide = 0, entries = 0;  // wide pixels; entries of the others
        std::int64_t steps = 0;               // steps after the last wide pixel
        // The running values before the chunk.
        std::uint64_t wide_before = 0, wide_entry_before = 0, entry_before = 0;
        std::int64_t base_before = 0;
    };
    const std::size_t chunks = (n_pixels + kRunsGrain - 1) / kRunsGrain;
    std::vector<Part> parts(chunks);
    parallel::for_chunks(n_pixels, kRunsGrain, [&](std::size_t p0, std::size_t p1) {
        Part& part = parts[p0 / kRunsGrain];
        for (std::size_t p = p0; p < p1; ++p) {
            const std::uint32_t count = t.count[p];
            if (count == PixelMajorTable::kWide) {
                ++part.wide;
                part.steps = 0;
            } else {
                part.entries += count;
                part.steps += t.base_step[p];
            }
        }
    });
    std::uint64_t wide = 0, wide_entry = 0, entry = 0;
    std::int64_t base = 0;
    for (Part& part : parts) {
        part.wide_before = wide;
        part.wide_entry_before = wide_entry;
        part.entry_before = entry;
        part.base_before = base;
        std::uint64_t last_wide_entry = 0;
        for (std::uint64_t w = wide; w < wide + part.wide; ++w) {
            last_wide_entry = wide_entry;
            wide_entry += t.wide_count[w];
        }
        entry += part.entries + (wide_entry - part.wide_entry_before);
        base = (part.wide != 0 ? static_cast<std::int64_t>(t.wide_bin[last_wide_entry]) : base) + part.steps;
        wide += part.wide;
    }
    const std::int64_t n = static_cast<std::int64_t>(t.n_bins);
    parallel::for_chunks(n_pixels, kRunsGrain, [&](std::size_t p0, std::size_t p1) {
        const Part& part = parts[p0 / kRunsGrain];
        std::uint64_t w = part.wide_before, we = part.wide_entry_before, e = part.entry_before;
        std::int64_t running = part.base_before;
        for (std::size_t k = p0 / B; k * B < p1; ++k) {
            PixelMajorTable::Block& block = t.blocks[k];
            block.entry = e;
            block.base = static_cast<std::uint32_t>(running);
            block.wide = static_cast<std::uint32_t>(w);
            block.wide_entry = we;
            std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
            const auto reach = [&](std::uint32_t bin) {
                lo = std::min(lo, bin);
                hi = std::max(hi, bin + 1);
            };
            for (std::size_t p = k * B; p < std::min(p1, (k + 1) * B); ++p) {
                const std::uint32_t count = t.count[p];
                if (count == PixelMajorTable::kWide) {
                    const std::uint64_t many = t.wide_count[w++];
                    running = t.wide_bin[we];
                    for (std::uint64_t i = we; i < we + many; ++i) reach(t.wide_bin[i]);
                    we += many;
                    e += many;
                    continue;
                }
                if (count == 0) continue;
                running += t.base_step[p];
                // A pixel's offsets increase from 0, so unless its bins wrap
                // round past the last its first and last bins are its extremes.
                if (running + t.delta[e + count - 1] < n) {
                    reach(static_cast<std::uint32_t>(running));
                    reach(static_cast<std::uint32_t>(running + t.delta[e + count - 1]));
                } else {
                    for (std::uint64_t i = e; i < e + count; ++i) {
                        std::int64_t x = running + t.delta[i];
                        if (x >= n) x -= n;
                        reach(static_cast<std::uint32_t>(x));
                    }
                }
                e += count;
            }
            if (lo < hi) {
                block.lo_bin = lo;
                block.hi_bin = hi;
            }
        }
    });
}

// One task of the Deltas layout built straight from its list (see
// deltas_from_tasks): its wide pixels, and how its first pixel with entries
// is settled once the base before it is known.
struct DeltaTask {
    std::vector<std::uint32_t> wide_count, wide_bin;
    bool waits = false;  // the first pixel's step (or its being wide for it) is set afterwards
    // The first pixel's entries need rotating: it is laid out wide, as a step
    // too long for 2 bytes makes it (the usual case at a row's start, far from
    // the previous row's end); where its step fits after all, the task is laid
    // out again in order. first_bin is then the bin its rotated entries start at.
    bool assumed_wide = false;
    std::uint32_t first_pixel = 0, first_count = 0, first_bin = 0;
    std::uint64_t first_entry = 0;
    std::int64_t last_base = 0;
};

// Lays out the pixels of one task's list in the Deltas layout, as
// build_deltas does, from the running base `base` before them (-1 when not
// known yet: the task's first pixel then waits, or is assumed wide). Each
// pixel's entries are ordered by bin (stably) and normalised in
// a small buffer first. False for a list out of order or past the bins (the
// general build then refuses it).
bool delta_task(PixelMajorTable& t, const lut_detail::EntryList& entries, std::uint64_t limit,
                const std::vector<double>& sums, std::uint64_t start, std::int64_t base, DeltaTask& out,
                std::vector<std::uint32_t>& b, std::vector<double>& w) {
    constexpr std::uint64_t kMaxDelta = std::numeric_limits<std::uint16_t>::max();
    const std::uint64_t n = t.n_bins;
    out.wide_count.clear();
    out.wide_bin.clear();
    for (std::size_t i = 0; i < entries.size();) {
        const std::uint32_t pixel = entries[i].pixel;
        if (pixel >= limit || (i > 0 && pixel <= entries[i - 1].pixel)) return false;
        std::size_t j = i + 1;
        while (j < entries.size() && entries[j].pixel == pixel) ++j;
        const std::size_t count = j - i;
        if (b.size() < count) b.resize(count), w.resize(count);
        for (std::size_t k = 0; k < count; ++k) {
            const lut_detail::Entry& e = entries[i + k];
            if (e.bin >= n) return false;
            const double sum = sums[e.bin];
            const double weight = sum > 0.0 ? e.weight / sum : e.weight;
            std::size_t at = k;
            for (; at > 0 && b[at - 1] > e.bin; --at) {
                b[at] = b[at - 1];
                w[at] = w[at - 1];
            }
            b[at] = e.bin;
            w[at] = weight;
        }
        const std::uint64_t at = start + i;
        std::uint64_t widest = b[0] + n - b[count - 1];
        std::size_t first = 0;
        for (std::size_t k = 1; k < count; ++k)
            if (b[k] - b[k - 1] > widest) widest = b[k] - b[k - 1], first = k;
        const bool own_wide = count >= PixelMajorTable::kWide || n - widest > kMaxDelta;
        bool wide = own_wide;
        if (!own_wide && base < 0 && first != 0) {
            wide = true;
            out.assumed_wide = true;
            out.first_bin = b[first];
        } else if (!own_wide && base < 0) {
            out.waits = true;
            out.first_pixel = pixel;
            out.first_count = static_cast<std::uint32_t>(count);
            out.first_bin = b[0];
            out.first_entry = at;
        } else if (!own_wide) {
            const std::int64_t step = static_cast<std::int64_t>(b[first]) - base;
            wide = step != std::int16_t(step);
            if (!wide) {
                if (first != 0) {
                    std::rotate(b.data(), b.data() + first, b.data() + count);
                    std::rotate(w.data(), w.data() + first, w.data() + count);
                }
                t.base_step[pixel] = static_cast<std::int16_t>(step);
            }
        }
        double* weight = t.weights.data() + at;
        if (wide) {
            t.count[pixel] = PixelMajorTable::kWide;
            out.wide_count.push_back(static_cast<std::uint32_t>(count));
            out.wide_bin.insert(out.wide_bin.end(), b.data(), b.data() + count);
            // A wide pixel's step and offsets stay 0 (a task laid out again
            // may have written others there first).
            t.base_step[pixel] = 0;
            std::uint16_t* delta = t.delta.data() + at;
            for (std::size_t k = 0; k < count; ++k) {
                delta[k] = 0;
                weight[k] = w[k];
            }
        } else {
            t.count[pixel] = static_cast<std::uint8_t>(count);
            std::uint16_t* delta = t.delta.data() + at;
            for (std::size_t k = 0; k < count; ++k) {
                delta[k] = static_cast<std::uint16_t>(b[k] >= b[0] ? b[k] - b[0] : b[k] + n - b[0]);
                weight[k] = w[k];
            }
        }
        base = b[0];
        i = j;
    }
    out.last_base = base;
    return true;
}

// The Deltas layout straight from the tasks' lists, as build_deltas_parallel
// makes it from the per-entry bins: every task in parallel, each task's first
// pixel with entries settled afterwards in order (the whole task laid out
// again where a first pixel assumed wide is not);
// then the checkpoints from the final arrays. False, with t's layout arrays
// left empty, for lists the general build refuses.
bool deltas_from_tasks(PixelMajorTable& t, std::span<const lut_detail::EntryList> tasks, std::size_t n_pixels,
                       std::span<const std::uint64_t> task_start, std::span<const std::uint64_t> limit,
                       bool fronts_increase, const std::vector<double>& sums) {
    if (!fronts_increase) return false;
    const std::size_t n_tasks = tasks.size();
    t.count = large_vector<std::uint8_t>(n_pixels);
    t.base_step = large_vector<std::int16_t>(n_pixels);
    t.delta = large_vector<std::uint16_t>(task_start[n_tasks]);
    size_weights(t, task_start[n_tasks]);
    std::vector<DeltaTask> parts(n_tasks);
    std::atomic<bool> fits{true};
    parallel::for_each(
        n_tasks,
        [&](std::size_t k) {
            if (tasks[k].empty() || !fits.load(std::memory_order_relaxed)) return;
            std::vector<std::uint32_t> b;
            std::vector<double> w;
            if (!delta_task(t, tasks[k], limit[k], sums, task_start[k], -1, parts[k], b, w))
                fits.store(false, std::memory_order_relaxed);
        },
        1);
    std::int64_t base = 0;
    std::vector<std::uint32_t> b;
    std::vector<double> w;
    for (std::size_t k = 0; k < n_tasks && fits.load(); ++k) {
        if (tasks[k].empty()) continue;
        DeltaTask& part = parts[k];
        const std::int64_t first_step = static_cast<std::int64_t>(part.first_bin) - base;
        if (part.assumed_wide && first_step == std::int16_t(first_step)) {
            part = DeltaTask{};
            if (!delta_task(t, tasks[k], limit[k], sums, task_start[k], base, part, b, w)) fits.store(false);
        } else if (part.waits) {
            const std::int64_t step = static_cast<std::int64_t>(part.first_bin) - base;
            if (step == std::int16_t(step)) {
                t.base_step[part.first_pixel] = static_cast<std::int16_t>(step);
            } else {
                t.count[part.first_pixel] = PixelMajorTable::kWide;
                std::vector<std::uint32_t> bins(part.first_count);
                for (std::uint32_t i = 0; i < part.first_count; ++i) {
                    bins[i] = part.first_bin + t.delta[part.first_entry + i];
                    t.delta[part.first_entry + i] = 0;
                }
                part.wide_count.insert(part.wide_count.begin(), part.first_count);
                part.wide_bin.insert(part.wide_bin.begin(), bins.begin(), bins.end());
            }
        }
        base = part.last_base;
        t.wide_count.insert(t.wide_count.end(), part.wide_count.begin(), part.wide_count.end());
        t.wide_bin.insert(t.wide_bin.end(), part.wide_bin.begin(), part.wide_bin.end());
    }
    if (!fits.load()) {
        std::vector<std::uint8_t>().swap(t.count);
        std::vector<std::int16_t>().swap(t.base_step);
        std::vector<std::uint16_t>().swap(t.delta);
        UninitialisedVector<double>().swap(t.weights);
        t.wide_count.clear();
        t.wide_bin.clear();
        return false;
    }
    t.layout = PixelMajorTable::Layout::Deltas;
    delta_checkpoints(t, n_pixels);
    return true;
}

// The pixel-major table straight from a weighted builder's entry lists, with
// per-pixel entry offsets of type Offset.
template <class Offset>
PixelMajorTable weighted_with(std::span<const lut_detail::EntryList> tasks, std::size_t n_bins,
                              std::size_t n_pixels, std::span<const std::uint64_t> task_start,
                              std::span<const TaskBins> task_bins, UninitialisedVector<double>& spare) {
    using lut_detail::Entry;
    using lut_detail::EntryList;
    const std::size_t n_tasks = tasks.size();
    const std::uint64_t total = task_start[n_tasks];
    // Tasks cover increasing, disjoint pixel ranges, so they are counted and
    // copied in parallel: task k may only name pixels from its first one up
    // to the next non-empty task's first, so no two tasks ever count the same
    // pixel, even in a list that is refused.
    std::vector<std::uint64_t> limit(n_tasks, n_pixels);
    bool fronts_increase = true;
    for (std::size_t k = n_tasks, next = n_pixels; k-- > 0;) {
        limit[k] = next;
        if (tasks[k].empty()) continue;
        if (tasks[k].front().pixel >= next) fronts_increase = false;
        next = tasks[k].front().pixel;
    }

    PixelMajorTable t;
    t.n_bins = n_bins;
    t.weights = std::move(spare);  // storage only: sized when the layout is made
    t.weights.clear();
    // Every bin's weights summed in the order of its entries in the table,
    // starting from -0.0: pixel by pixel, a pixel's entries of one bin in
    // the order they were cut, which is the order of the tasks' lists.
    // The bins are split into one range per thread of the pool, each summed
    // by one task that reads all entries and keeps those of its range: every
    // bin still gets its additions in that order, whatever the split. (An
    // entry past the bins falls in no range; it is refused below.)
    std::vector<double> sums(n_bins, -0.0);
    t.bin_entries.assign(n_bins + 1, 0);
    const std::size_t parts = std::clamp<std::size_t>(parallel::current_num_threads(), 1, std::max<std::size_t>(n_bins, 1));
    parallel::for_each(
        parts,
        [&](std::size_t g) {
            const std::uint32_t lo = static_cast<std::uint32_t>(g * n_bins / parts);
            const std::uint32_t span = static_cast<std::uint32_t>((g + 1) * n_bins / parts) - lo;
            double* sum = sums.data();
            std::uint64_t* count = t.bin_entries.data() + 1;
            for (std::size_t k = 0; k < n_tasks; ++k) {
                if (!task_bins.empty() &&
                    (task_bins[k].hi < lo || std::uint64_t{task_bins[k].lo} >= std::uint64_t{lo} + span))
                    continue;  // no bin of the range
                for (const Entry& e : tasks[k]) {
                    if (e.bin - lo >= span) continue;  // another range's bin
                    sum[e.bin] += e.weight;
                    ++count[e.bin];
                }
            }
        },
        1);
    for (std::size_t b = 0; b < n_bins; ++b) t.bin_entries[b + 1] += t.bin_entries[b];
    if (runs_from_tasks(t, tasks, n_pixels, task_start, limit, fronts_increase, sums)) return t;
    if (deltas_from_tasks(t, tasks, n_pixels, task_start, limit, fronts_increase, sums)) return t;

    // One parallel pass over the tasks: each entry's bin and pixel order
    // checked and its pixel counted; the tasks' entries one after the other
    // are the pixel-major order already (each pixel's entries as cut), so
    // they are copied as they come, with the weights divided by their bin's
    // sum where it is > 0; then each pixel's entries (a run in its task's
    // list) are ordered by bin, stably (entries of one bin keep their order,
    // as in the transpose). The arrays' pages are first touched on every
    // thread.
    std::vector<Offset> offsets = large_vector<Offset>(n_pixels + 1);
    std::vector<std::uint32_t> bins = large_vector<std::uint32_t>(total);
    size_weights(t, total);
    std::atomic<bool> ordered{fronts_increase}, in_range{true};
    parallel::for_each(
        n_tasks,
        [&](std::size_t k) {
            const EntryList& entries = tasks[k];
            const std::uint64_t start = task_start[k];
            std::uint64_t last = 0;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const Entry& e = entries[i];
                if (e.bin >= n_bins) {
                    in_range.store(false, std::memory_order_relaxed);
                    return;
                }
                if (!fronts_increase || e.pixel >= limit[k] || e.pixel < last) {
                    ordered.store(false, std::memory_order_relaxed);
                    return;
                }
                last = e.pixel;
                ++offsets[e.pixel + 1];
                const double sum = sums[e.bin];
                bins[start + i] = e.bin;
                t.weights[start + i] = sum > 0.0 ? e.weight / sum : e.weight;
            }
            const std::uint64_t end = start + entries.size();
            std::uint64_t lo = start;
            while (lo < end) {
                const std::uint32_t pixel = entries[lo - start].pixel;
                std::uint64_t hi = lo + 1;
                while (hi < end && entries[hi - start].pixel == pixel) ++hi;
                for (std::uint64_t i = lo + 1; i < hi; ++i) {
                    const std::uint32_t b = bins[i];
                    const double w = t.weights[i];
                    std::uint64_t j = i;
                    while (j > lo && bins[j - 1] > b) {
                        bins[j] = bins[j - 1];
                        t.weights[j] = t.weights[j - 1];
                        --j;
                    }
                    bins[j] = b;
                    t.weights[j] = w;
                }
                lo = hi;
            }
        },
        1);
    if (!in_range.load()) fault("lookup table entry outside the table's bins");
    // The limits above also keep a pixel's entries in one task.
    if (!ordered.load()) fault("lookup table bins must list their pixels in increasing order");
    for (std::size_t p = 0; p < n_pixels; ++p) offsets[p + 1] += offsets[p];
    std::vector<double>().swap(sums);
    if (build_runs_parallel(t, bins, offsets, n_pixels)) return t;  // checkpoints included
    build_deltas_parallel(t, bins, offsets, n_pixels);
    build_delta_checkpoints(t, bins, offsets, n_pixels);
    return t;
}

}  // namespace

PixelMajorTable transpose_table(const CsrLut& lut, std::size_t n_pixels) {
    const std::size_t n_bins = lut.n_bins();
    const std::size_t entries = lut.col.size();
    if (lut.row_ptr.empty()) {  // no bins
        CsrLut none;
        none.row_ptr = {0};
        return transpose_table(none, n_pixels);
    }
    if (n_bins > kMax32 || n_pixels > kMax32) fault("lookup table too large to walk: more than 2^32 - 1 bins or pixels");
    if (lut.row_ptr.front() != 0 || lut.row_ptr.back() != entries || (lut.weights && lut.weights->size() != entries))
        fault("lookup table offsets do not match its entries");
    return entries > kMax32 ? transpose_with<std::uint64_t>(lut, n_pixels) : transpose_with<std::uint32_t>(lut, n_pixels);
}

PixelMajorTable pixel_major_weighted(std::span<const lut_detail::EntryList> tasks, std::size_t n_bins,
                                     std::size_t n_pixels, std::span<const TaskBins> task_bins,
                                     UninitialisedVector<double>&& spare) {
    if (!task_bins.empty() && task_bins.size() != tasks.size()) fault("task bin ranges do not match the tasks");
    if (n_bins > kMax32 || n_pixels > kMax32) fault("lookup table too large to walk: more than 2^32 - 1 bins or pixels");
    std::vector<std::uint64_t> task_start(tasks.size() + 1, 0);
    for (std::size_t k = 0; k < tasks.size(); ++k) task_start[k + 1] = task_start[k] + tasks[k].size();
    if (task_start.back() > kMax32)
        return weighted_with<std::uint64_t>(tasks, n_bins, n_pixels, task_start, task_bins, spare);
    return weighted_with<std::uint32_t>(tasks, n_bins, n_pixels, task_start, task_bins, spare);
}

}  // namespace quelvane

namespace quelvane {

PixelMajorTable start_runs_table(std::size_t n_bins, std::size_t n_pixels) {
    if (n_bins > kMax32 || n_pixels > kMax32) fault("lookup table too large to walk: more than 2^32 - 1 bins or pixels");
    PixelMajorTable t;
    t.n_bins = n_bins;
    t.count = large_vector<std::uint8_t>(n_pixels);
    t.base_step = large_vector<std::int16_t>(n_pixels);
    return t;
}

namespace {

// Calls body(bin, weight) for the entries of a task written by RunsWriter,
// in order, the steps between its pixels taken from the table.
template <class Body>
[[gnu::always_inline]] inline void runs_task_entries(const PixelMajorTable& t, const RunsTask& task, Body&& body) {
    const std::uint8_t* count = t.count.data();
    const std::int16_t* step = t.base_step.data();
    const double* w = task.weights.data();
    std::int64_t base = task.first_bin;
    for (std::size_t p = task.first_pixel; p <= task.last_pixel; ++p) {
        if (p != task.first_pixel) base += step[p];
        const std::uint32_t c = count[p];
        for (std::uint32_t i = 0; i < c; ++i) body(static_cast<std::uint32_t>(base + i), *w++);
    }
}

}  // namespace

bool join_runs_tasks(PixelMajorTable& t, std::span<const RunsTask> tasks) {
    std::int64_t base = 0;
    std::uint32_t last_pixel = 0;
    bool any = false;
    for (const RunsTask& task : tasks) {
        if (task.weights.empty()) continue;
        const std::int64_t step = static_cast<std::int64_t>(task.first_bin) - base;
        if (!task.fits || step != std::int16_t(step) || (any && task.first_pixel <= last_pixel)) return false;
        t.base_step[task.first_pixel] = static_cast<std::int16_t>(step);
        base = task.last_base;
        last_pixel = task.last_pixel;
        any = true;
    }
    return true;
}

void finish_runs_table(PixelMajorTable& t, std::span<RunsTask> tasks, std::size_t n_pixels,
                       UninitialisedVector<double>&& spare) {
    const std::size_t n_tasks = tasks.size(), n_bins = t.n_bins;
    std::vector<std::uint64_t> task_start(n_tasks + 1, 0);
    for (std::size_t k = 0; k < n_tasks; ++k) task_start[k + 1] = task_start[k] + tasks[k].weights.size();
    // Every bin's weights summed in table order from -0.0 (as
    // pixel_major_weighted sums them): the bins split into one range per
    // thread of the pool, each range's task reading the tasks that reach it.
    std::vector<double> sums(n_bins, -0.0);
    t.bin_entries.assign(n_bins + 1, 0);
    const std::size_t parts =
        std::clamp<std::size_t>(parallel::current_num_threads(), 1, std::max<std::size_t>(n_bins, 1));
    parallel::for_each(
        parts,
        [&](std::size_t g) {
            const auto lo = static_cast<std::uint32_t>(g * n_bins / parts);
            const auto span = static_cast<std::uint32_t>((g + 1) * n_bins / parts) - lo;
            double* sum = sums.data();
            std::uint64_t* count = t.bin_entries.data() + 1;
            for (const RunsTask& task : tasks) {
                const bool reaches = task.hi_bin >= lo && std::uint64_t{task.lo_bin} < std::uint64_t{lo} + span;
                if (task.weights.empty() || !reaches) continue;
                runs_task_entries(t, task, [&](std::uint32_t bin, double w) {
                    if (bin - lo >= span) return;  // another range's bin
                    sum[bin] += w;
                    ++count[bin];
                });
            }
        },
        1);
    for (std::size_t b = 0; b < n_bins; ++b) t.bin_entries[b + 1] += t.bin_entries[b];
    // The normalised weights, task by task; each task's list is given back
    // to the kernel by the thread that read it.
    t.weights = std::move(spare);
    size_weights(t, task_start[n_tasks]);  // every weight is written below
    parallel::for_each(
        n_tasks,
        [&](std::size_t k) {
            double* out = t.weights.data() + task_start[k];
            if (!tasks[k].weights.empty())
                runs_task_entries(t, tasks[k], [&](std::uint32_t bin, double w) {
                    const double sum = sums[bin];
                    *out++ = sum > 0.0 ? w / sum : w;
                });
            RunsTask::Weights().swap(tasks[k].weights);
        },
        1);
    t.layout = PixelMajorTable::Layout::Runs;
    runs_checkpoints(t, n_pixels);
}

}  // namespace quelvane
