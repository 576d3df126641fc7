#include "integration/walk_split.h"

namespace quelvane {

std::vector<std::uint32_t> bin_ranges(std::span<const std::uint64_t> before) {
    const auto n_bins = static_cast<std::uint32_t>(before.size() - 1);
    std::vector<std::uint32_t> bounds{0};
    const std::uint64_t total = before.back();
    const std::size_t parts =
        total < kMinSplitEntries ? 1 : std::min<std::size_t>(parallel::current_num_threads(), n_bins);
    for (std::size_t i = 1; i < parts; ++i) {
        const std::uint64_t target = total * i / parts;
        const auto b =
            static_cast<std::uint32_t>(std::lower_bound(before.begin(), before.end(), target) - before.begin());
        if (b > bounds.back() && b < n_bins) bounds.push_back(b);
    }
    bounds.push_back(n_bins);
    return bounds;
}

std::vector<std::uint32_t> bin_ranges(const PixelMajorTable& t) {
    const bool checkpoints = !t.blocks.empty() && t.bin_entries.size() == t.n_bins + 1;
    if (!checkpoints) return {0, static_cast<std::uint32_t>(t.n_bins)};
    return bin_ranges(std::span<const std::uint64_t>(t.bin_entries));
}

}  // namespace quelvane
