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
// number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lut/pixel_major.h"
#include "parallel/parallel.h"

namespace quelvane {

// Bounds of the bin ranges, one range per thread of the current pool, each
// holding about the same number of entries (one range for small tables). The
// walks split by these ranges add each bin's entries in pixel order, so their
// sums do not depend on the thread count.
std::vector<std::uint32_t> bin_ranges(const PixelMajorTable& t);

// Tables with fewer entries are walked by one thread: splitting costs more
// than it saves.
inline constexpr std::uint64_t kMinSplitEntries = 1 << 16;

// Calls inside(p0, p1, block) for the runs of consecutive blocks whose
// entries all lie in bins [lo, hi) and straddle(p0, p1, block) for the runs of
// blocks that reach [lo, hi) and other bins too, `block` being the checkpoint
// of the run's first block; blocks that do not reach [lo, hi) are skipped.
// Without checkpoints the whole table is one inside run.
template <class Inside, class Straddle>
void walk_blocks(const PixelMajorTable& t, std::size_t n_pixels, std::uint32_t lo, std::uint32_t hi,
                 Inside&& inside, Straddle&& straddle) {
    using Block = PixelMajorTable::Block;
    if (t.blocks.empty()) {
        inside(std::size_t{0}, n_pixels, Block{});
        return;
    }
    const auto empty = [](const Block& b) { return b.lo_bin >= b.hi_bin; };
    const auto reaches = [&](const Block& b) { return !empty(b) && b.hi_bin > lo && b.lo_bin < hi; };
    const auto within = [&](const Block& b) { return lo <= b.lo_bin && b.hi_bin <= hi; };
    const std::size_t n_blocks = t.blocks.size();
    std::size_t k = 0;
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

}  // namespace quelvane
