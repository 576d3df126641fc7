#include "integration/walk_split.h"

namespace quelvane {

// Bounds of the bin ranges, one range per thread of the current pool, each
// holding about the same number of entries.
std::vector<std::uint32_t> bin_ranges(const PixelMajorTable& t) {
    const auto n_bins = static_cast<std::uint32_t>(t.n_bins);
    std::vector<std::uint32_t> bounds{0};
    const bool checkpoints = !t.blocks.empty() && t.bin_entries.size() == t.n_bins + 1;
    const std::uint64_t total = checkpoints ? t.bin_entries.back() : 0;
    const std::size_t parts = total < kMinSplitEntries ? 1 : std::min(parallel::current_num_threads(), t.n_bins);
    for (std::size_t i = 1; i < parts; ++i) {
        const std::uint64_t target = total * i / parts;
        const auto b = static_cast<std::uint32_t>(
            std::lower_bound(t.bin_entries.begin(), t.bin_entries.end(), target) - t.bin_entries.begin());
        if (b > bounds.back() && b < n_bins) bounds.push_back(b);
    }
    bounds.push_back(n_bins);
    return bounds;
}

}  // namespace quelvane
