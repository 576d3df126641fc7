// Splitting a walk over a pixel-major table by bin ranges.
//
// A walk over a single pass is bound by the chain of additions into each bin
// and by one core's share of the memory bus. The walks that run most often
// (every call once the normalisation sums are remembered, and every call of a
// table with one bin per pixel) are therefore split by bin ranges: the pool's
// threads each take a range of bins holding about the same number of entries
// and walk, in pixel order, only the blocks of pixels that reach their range.
// Checkpoints at the start of every block (entry offset, running base, bins
// reached) let a thread enter the pixel order anywhere. Each bin is summed by
// one thread in pixel order, so the sums stay bit-identical whatever the
// number of threads (also with partial sums per bin: a pixel's partial is
// fixed by its index).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lut/pixel_major.h"
#include "parallel/parallel.h"

namespace quelvane {

// Bounds of the bin ranges, one range per thread of the current pool, each
// holding about the same number of entries (one range for small tables). The
// walks split by these ranges add each bin's entries in pixel order, so their
// sums do not depend on the thread count.
std::vector<std::uint32_t> bin_ranges(const PixelMajorTable& t);
// The same over any bins whose entry counts are given as n_bins + 1 running
// totals (`before[b]`: entries before bin b).
std::vector<std::uint32_t> bin_ranges(std::span<const std::uint64_t> before);

// Tables with fewer entries are walked by one thread: splitting costs more
// than it saves.
inline constexpr std::uint64_t kMinSplitEntries = 1 << 16;

// Calls inside(p0, p1, block) for the runs of consecutive blocks whose
// entries all lie in bins [lo, hi) and straddle(p0, p1, block) for the runs of
// blocks that reach [lo, hi) and other bins too, `block` being the checkpoint
// of the run's first block; blocks that do not reach [lo, hi) are skipped.
// Without checkpoints the whole table is one inside run. Only blocks
// [first_block, end_block) are looked at (with checkpoints).
template <class Inside, class Straddle>
void walk_blocks(const PixelMajorTable& t, std::size_t n_pixels, std::uint32_t lo, std::uint32_t hi,
                 Inside&& inside, Straddle&& straddle, std::size_t first_block = 0,
                 std::size_t end_block = static_cast<std::size_t>(-1)) {
    using Block = PixelMajorTable::Block;
    if (t.blocks.empty()) {
        inside(std::size_t{0}, n_pixels, Block{});
        return;
    }
    const auto empty = [](const Block& b) { return b.lo_bin >= b.hi_bin; };
    const auto reaches = [&](const Block& b) { return !empty(b) && b.hi_bin > lo && b.lo_bin < hi; };
    const auto within = [&](const Block& b) { return lo <= b.lo_bin && b.hi_bin <= hi; };
    const std::size_t n_blocks = std::min(t.blocks.size(), end_block);
    std::size_t k = first_block;
    while (k < n_blocks) {
        const Block& first = t.blocks[k];
        if (!reaches(first)) {
            ++k;
            continue;
        }
        const bool in = within(first);
        std::size_t end = k + 1;
        for (; end < n_blocks; ++end) {
            const Block& b = t.blocks[end];
            if (empty(b)) continue;
            if (!reaches(b) || within(b) != in) break;
        }
        const std::size_t p0 = k * t.block_pixels;
        const std::size_t p1 = std::min(n_pixels, end * t.block_pixels);
        if (in) inside(p0, p1, first);
        else straddle(p0, p1, first);
        k = end;
    }
}

// A thread's share of a walk split by bins, as runs of consecutive pixels:
// each run starts at its own checkpoint (first entry, running base before
// its first pixel) and is walked either without tests (every entry of its
// pixels lies in the range) or with each entry tested (`check`: pixels that
// reach other bins too). Pixels with no entry in the range are in no run.
// Where a block straddles two ranges, each thread walks only the pixels that
// reach its own bins, instead of the whole block, and no thread scans the
// checkpoints of every block on every call.
struct WalkRun {
    std::uint64_t p0 = 0, p1 = 0;
    std::uint64_t entry = 0;
    std::int64_t base = 0;
    bool check = false;
};
struct WalkPlan {
    std::vector<std::uint32_t> bounds;      // the bin ranges (bin_ranges)
    std::vector<std::vector<WalkRun>> runs;  // the runs of each range
};

// The runs of every range of `bounds` over a table with one bin per pixel or
// with runs of bins (PixelMajorTable::Layout::OnePerPixel or Runs) with
// checkpoints; the ranges are laid out in parallel.
WalkPlan make_walk_plan(const PixelMajorTable& t, std::size_t n_pixels, std::vector<std::uint32_t> bounds);

// Runs walk_range(lo, hi) for every bin range, in parallel on the current pool.
template <class F>
void split_by_bins(const PixelMajorTable& t, F&& walk_range) {
    const std::vector<std::uint32_t> bounds = bin_ranges(t);
    const std::size_t parts = bounds.size() - 1;
    if (parts == 1) {
        walk_range(bounds[0], bounds[1]);
        return;
    }
    parallel::for_each(parts, [&](std::size_t i) { walk_range(bounds[i], bounds[i + 1]); }, 1);
}

// Calls body(b, p, w) for every entry of the bins [lo, hi) of a pixel-major
// table, pixel by pixel in increasing order, starting each block of pixels at
// its checkpoint and skipping blocks that do not reach [lo, hi); pixels for
// which skip(p) is true are left out before their entries are decoded.
template <class Skip, class Body>
void walk_bins(const PixelMajorTable& t, std::size_t n_pixels, std::uint32_t lo, std::uint32_t hi, Skip&& skip,
               Body&& body) {
    using Layout = PixelMajorTable::Layout;
    const bool weighted = !t.weights.empty();
    const auto weight = [&](std::size_t e) { return weighted ? t.weights[e] : 1.0; };
    const auto emit = [&](std::uint32_t b, std::size_t p, std::size_t e) {
        if (b >= lo && b < hi) body(b, p, weight(e));
    };
    if (t.blocks.empty()) {
        t.visit(n_pixels, skip, [&](std::size_t p, std::size_t e, std::uint32_t b) { emit(b, p, e); });
        return;
    }
    const std::size_t B = t.block_pixels;
    const auto n = static_cast<std::int64_t>(t.n_bins);
    // Decodes the pixels of block k from its checkpoint; `Check` tests each
    // entry's bin against [lo, hi) (blocks wholly inside the range skip it).
    auto decode = [&]<bool Check>(std::size_t k) {
        const PixelMajorTable::Block& block = t.blocks[k];
        const auto put = [&](std::uint32_t b, std::size_t p, std::size_t e) {
            if (!Check || (b >= lo && b < hi)) body(b, p, weight(e));
        };
        const std::size_t p0 = k * B, p1 = std::min(n_pixels, (k + 1) * B);
        switch (t.layout) {
            case Layout::OnePerPixel:
                for (std::size_t p = p0; p < p1; ++p)
                    if (!skip(p)) put(t.bin[p], p, p);
                break;
            case Layout::Runs: {
                std::int64_t base = block.base;
                std::size_t e = block.entry;
                for (std::size_t p = p0; p < p1; ++p) {
                    const std::size_t c = t.count[p];
                    base += t.base_step[p];
                    if (c != 0 && !skip(p))
                        for (std::size_t i = 0; i < c; ++i)
                            put(static_cast<std::uint32_t>(base + static_cast<std::int64_t>(i)), p, e + i);
                    e += c;
                }
                break;
            }
            case Layout::Deltas: {
                std::int64_t base = block.base;
                std::size_t e = block.entry, wide = block.wide, wide_entry = block.wide_entry;
                for (std::size_t p = p0; p < p1; ++p) {
                    const std::size_t c = t.count[p];
                    if (c == PixelMajorTable::kWide) {
                        const std::size_t many = t.wide_count[wide++];
                        base = t.wide_bin[wide_entry];
                        if (!skip(p))
                            for (std::size_t i = 0; i < many; ++i) put(t.wide_bin[wide_entry + i], p, e + i);
                        e += many;
                        wide_entry += many;
                        continue;
                    }
                    base += t.base_step[p];
                    if (c != 0 && !skip(p)) {
                        for (std::size_t i = e; i < e + c; ++i) {
                            std::int64_t x = base + t.delta[i];
                            if (x >= n) x -= n;
                            put(static_cast<std::uint32_t>(x), p, i);
                        }
                    }
                    e += c;
                }
                break;
            }
        }
    };
    for (std::size_t k = 0; k < t.blocks.size(); ++k) {
        const PixelMajorTable::Block& block = t.blocks[k];
        if (block.lo_bin >= block.hi_bin || block.hi_bin <= lo || block.lo_bin >= hi) continue;
        if (lo <= block.lo_bin && block.hi_bin <= hi) decode.template operator()<false>(k);
        else decode.template operator()<true>(k);
    }
}

// Calls body(b, p, w) for every entry (bin b, pixel p, weight w; 1 for
// unweighted tables) of the pixels not masked (mask non-zero; null = none),
// in parallel over the bin ranges: each bin is visited by one thread, its
// entries in increasing pixel order.
template <class Body>
void for_entries(const PixelMajorTable& t, std::size_t n_pixels, const std::uint8_t* mask, Body&& body) {
    split_by_bins(t, [&](std::uint32_t lo, std::uint32_t hi) {
        if (mask != nullptr)
            walk_bins(t, n_pixels, lo, hi, [mask](std::size_t p) { return mask[p] != 0; }, body);
        else
            walk_bins(t, n_pixels, lo, hi, [](std::size_t) { return false; }, body);
    });
}

}  // namespace quelvane
