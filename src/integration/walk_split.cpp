/*
 * Splits a walk over a pixel-major table into bin ranges of about equal entry counts and plans,
 * for each range, the runs of consecutive pixels one thread walks. ranges_of places the bounds by
 * binary search over running entry totals, which the two bin_ranges overloads supply either per
 * bin or per checkpoint every `step` bins. make_walk_plan then builds every range's runs in
 * parallel through plan_range, which classes whole blocks from their checkpoints and straddling
 * blocks pixel by pixel.
 */
#include "integration/walk_split.h"

#include <utility>

namespace quelvane {

namespace {

// The bounds over running totals kept every `step` bins (`before[j]`: entries
// before bin min(j * step, n_bins), the last value the total).
std::vector<std::uint32_t> ranges_of(std::span<const std::uint64_t> before, std::size_t step, std::size_t n_bins) {
    const auto n = static_cast<std::uint32_t>(n_bins);
    std::vector<std::uint32_t> bounds{0};
    const std::uint64_t total = before.back();
    // One range below kMinSplitEntries entries, and never more ranges than bins.
    const std::size_t parts =
        total < kMinSplitEntries ? 1 : std::min<std::size_t>(parallel::current_num_threads(), n_bins);
    for (std::size_t i = 1; i < parts; ++i) {
        // Example: total 100000 and 4 parts give targets 25000, 50000 and 75000; lower_bound finds
        // the first checkpoint j holding at least that many entries, and the bound is bin j *
        // step.
        const std::uint64_t target = total * i / parts;
        const auto j = static_cast<std::size_t>(std::lower_bound(before.begin(), before.end(), target) - before.begin());
        const auto b = static_cast<std::uint32_t>(std::min(j * step, n_bins));
        // A bound equal to the previous one or to n_bins is dropped, so coarse checkpoints can
        // give fewer ranges than threads, but no range is empty when n_bins > 0.
        if (b > bounds.back() && b < n) bounds.push_back(b);
    }
    bounds.push_back(n);
    return bounds;
}

}  // namespace

std::vector<std::uint32_t> bin_ranges(std::span<const std::uint64_t> before) {
    // `before` holds n_bins + 1 totals, so it must not be empty.
    return ranges_of(before, 1, before.size() - 1);
}

std::vector<std::uint32_t> bin_ranges(const PixelMajorTable& t) {
    const std::size_t step = std::max<std::size_t>(t.bin_entries_step, 1);
    // Checkpoint totals exist only when there are blocks and one total per `step` bins plus the
    // final total; e.g. 10 bins with step 4 need 3 + 1 = 4 values.
    const bool checkpoints = !t.blocks.empty() && t.bin_entries.size() == (t.n_bins + step - 1) / step + 1;
    if (!checkpoints) return {0, static_cast<std::uint32_t>(t.n_bins)};
    return ranges_of(t.bin_entries, step, t.n_bins);
}

namespace {

// The runs of the bins [lo, hi): runs of blocks wholly inside extend an
// unchecked run; the pixels of straddling blocks are classed one by one.
std::vector<WalkRun> plan_range(const PixelMajorTable& t, std::size_t n_pixels, std::uint32_t lo, std::uint32_t hi) {
    using Layout = PixelMajorTable::Layout;
    std::vector<WalkRun> runs;
    // Whether runs.back() may still grow: a pixel or block outside the range closes it, so no run
    // bridges pixels that do not reach the range.
    bool open = false;
    const auto close = [&] { open = false; };
    // Extends the open run of the same kind ending at p0, or opens one.
    const auto extend = [&](std::uint64_t p0, std::uint64_t p1, std::uint64_t entry, std::int64_t base, bool check) {
        if (open && runs.back().check == check && runs.back().p1 == p0) {
            runs.back().p1 = p1;
            return;
        }
        runs.push_back(WalkRun{p0, p1, entry, base, check});
        open = true;
    };
    const std::size_t B = t.block_pixels;
    const bool one_per_pixel = t.layout == Layout::OnePerPixel;  // entry p is pixel p's
    for (std::size_t k = 0; k < t.blocks.size(); ++k) {
        const PixelMajorTable::Block& block = t.blocks[k];
        const std::size_t p0 = k * B, p1 = std::min(n_pixels, (k + 1) * B);
        const std::uint64_t block_entry = one_per_pixel ? p0 : block.entry;
        // A block without entries adds nothing, so it joins an open run of either kind; with none
        // open it is skipped.
        if (block.lo_bin >= block.hi_bin) {  // no entries: part of any run
            if (open) extend(p0, p1, block_entry, block.base, runs.back().check);
            continue;
        }
        if (block.hi_bin <= lo || block.lo_bin >= hi) {
            close();
            continue;
        }
        if (lo <= block.lo_bin && block.hi_bin <= hi) {
            extend(p0, p1, block_entry, block.base, false);
            continue;
        }
        std::uint64_t e = block_entry;
        std::int64_t base = block.base;
        for (std::size_t p = p0; p < p1; ++p) {
            std::int64_t first = 0;
            std::uint64_t count = 0;
            // The run's base is the running base before its pixel, because the walk adds
            // base_step[p] before it reads the pixel's bins.
            const std::int64_t before = base;
            if (one_per_pixel) {
                first = t.bin[p];
                count = 1;
            } else {
                base += t.base_step[p];
                first = base;
                count = t.count[p];
            }
            const std::uint64_t entry = e;
            e += count;
            if (count == 0) {
                if (open) extend(p, p + 1, entry, before, runs.back().check);
                continue;
            }
            // The pixel covers bins [first, last); e.g. lo = 10, hi = 20, first = 18, count = 4
            // gives last = 22, so it lands in a checked run.
            const std::int64_t last = first + static_cast<std::int64_t>(count);  // past the last bin
            if (last <= std::int64_t{lo} || first >= std::int64_t{hi}) {
                close();
                continue;
            }
            const bool inside = first >= std::int64_t{lo} && last <= std::int64_t{hi};
            extend(p, p + 1, entry, before, !inside);
        }
    }
    return runs;
}

}  // namespace

WalkPlan make_walk_plan(const PixelMajorTable& t, std::size_t n_pixels, std::vector<std::uint32_t> bounds) {
    WalkPlan plan;
    plan.bounds = std::move(bounds);
    const std::size_t parts = plan.bounds.size() - 1;
    plan.runs.resize(parts);
    // Each range is planned on its own and writes only its own slot of plan.runs.
    parallel::for_each(
        parts, [&](std::size_t i) { plan.runs[i] = plan_range(t, n_pixels, plan.bounds[i], plan.bounds[i + 1]); }, 1);
    return plan;
}

}  // namespace quelvane
