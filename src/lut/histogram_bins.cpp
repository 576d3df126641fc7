/*
 * Computes each pixel's histogram bin once and stores it as a one-bin-per-pixel pixel-major table.
 * Each block of pixels gets a checkpoint holding its lowest and one-past-highest bin. The table
 * also keeps running per-bin pixel counts. Binning runs in parallel chunks made of whole blocks,
 * while the counts are accumulated sequentially afterwards.
 */
#include "lut/histogram_bins.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/error.h"
#include "math/binning.h"
#include "parallel/parallel.h"

namespace quelvane {
namespace {

constexpr std::size_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Pixels per parallel chunk of the binning pass: a multiple of the checkpoint
// block, so every block is binned by one task.
constexpr std::size_t kBinningGrain = 1 << 14;
// Chunk edges then fall on block edges, so no block's bin range is split between two tasks and
// left partial.
static_assert(kBinningGrain % PixelMajorTable::kBlockPixels1d == 0);

}  // namespace

std::vector<double> HistogramBins::centres() const {
    std::vector<double> out(table.n_bins);
    // For example, lower 1, width 0.5 and i = 2 give 1 + 2.5 * 0.5 = 2.25.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = lower + (static_cast<double>(i) + 0.5) * width;
    return out;
}

std::optional<HistogramBins> histogram_bins(std::span<const double> radial, std::size_t n_bins) {
    if (n_bins == 0) fault("n_bins must be positive");
    const auto [lo, hi] = min_max(radial);
    // min_max runs before this test, so an empty radial faults before any size check.
    if (n_bins > kMax32 || radial.size() > kMax32) return std::nullopt;
    const std::size_t n_pixels = radial.size();
    HistogramBins h;
    h.lower = lo;
    h.width = (hi + kRangeWidening - lo) / static_cast<double>(n_bins);
    PixelMajorTable& t = h.table;
    t.layout = PixelMajorTable::Layout::OnePerPixel;
    t.n_bins = n_bins;
    t.block_pixels = PixelMajorTable::kBlockPixels1d;
    const std::size_t B = t.block_pixels;
    t.bin.resize(n_pixels);
    t.blocks.resize((n_pixels + B - 1) / B);
    parallel::for_chunks(n_pixels, kBinningGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k0 = begin; k0 < end; k0 += B) {
            const std::size_t k1 = std::min(end, k0 + B);
            // Every block holds at least one pixel, so both starting values are always
            // overwritten; b_hi is one past the block's highest bin.
            std::uint32_t b_lo = std::numeric_limits<std::uint32_t>::max(), b_hi = 0;
            for (std::size_t k = k0; k < k1; ++k) {
                const auto b = static_cast<std::uint32_t>(radial_bin_index(radial[k], h.lower, h.width, n_bins));
                t.bin[k] = b;
                b_lo = std::min(b_lo, b);
                b_hi = std::max(b_hi, b + 1);
            }
            t.blocks[k0 / B].lo_bin = b_lo;
            t.blocks[k0 / B].hi_bin = b_hi;
        }
    });
    // Pixels per bin, as running totals: they balance the bin ranges.
    t.bin_entries.assign(n_bins + 1, 0);
    // Counts are stored one slot up and then summed. For example, bins [0, 2, 2] with n_bins = 3
    // give [0, 1, 0, 2], then [0, 1, 1, 3], so bin b holds entries bin_entries[b] to bin_entries[b
    // + 1].
    for (std::size_t k = 0; k < n_pixels; ++k) ++t.bin_entries[t.bin[k] + 1];
    for (std::size_t b = 0; b < n_bins; ++b) t.bin_entries[b + 1] += t.bin_entries[b];
    return h;
}

}  // namespace quelvane
