#include "integration/table_entry.h"

#include <utility>

#include "math/binning.h"

namespace quelvane {

TableEntry::TableEntry(CsrLut table, std::size_t n_pixels)
    : n_bins_(table.n_bins()), n_pixels_(n_pixels), axis_(std::move(table)), walk_(transpose_table(axis_, n_pixels)) {
    // The transposed form replaces the CSR arrays; only the axis stays.
    std::vector<std::uint64_t>().swap(axis_.row_ptr);
    std::vector<std::uint32_t>().swap(axis_.col);
    axis_.weights.reset();
    choose_lanes();
    thin_bin_entries();
}

TableEntry::TableEntry(PixelMajorBuild built, std::size_t n_pixels)
    : n_bins_(built.table.n_bins), n_pixels_(n_pixels), axis_(std::move(built.axis)), walk_(std::move(built.table)) {
    choose_lanes();
    thin_bin_entries();
}

void TableEntry::choose_lanes() noexcept {
    // 1-D tables (no azimuthal axis): few bins, long runs of neighbouring
    // pixels in one bin. 2-D tables keep one chain per bin.
    walk_.lanes = axis_.n_azimuthal == 0 ? PixelMajorTable::kLanes : 1;
}

void TableEntry::thin_bin_entries() {
    // The running totals serve to split the bins among threads (bin_ranges):
    // those of every kThinStep-th bin split a table of many bins (2-D maps)
    // within a few dozen entries of where all of them would, for a sixteenth
    // of the memory. Tables of few bins keep them all (the robust averages
    // read every bin's).
    constexpr std::size_t kAllBins = std::size_t{1} << 16;
    constexpr std::uint32_t kThinStep = 16;
    std::vector<std::uint64_t>& all = walk_.bin_entries;
    if (walk_.bin_entries_step != 1 || n_bins_ <= kAllBins || all.size() != n_bins_ + 1) return;
    std::vector<std::uint64_t> thin((n_bins_ + kThinStep - 1) / kThinStep + 1);
    for (std::size_t j = 0; j + 1 < thin.size(); ++j) thin[j] = all[j * kThinStep];
    thin.back() = all.back();
    all = std::move(thin);
    walk_.bin_entries_step = kThinStep;
}

std::vector<double> TableEntry::radial_centres() const { return bin_centres(axis_.min, axis_.width, n_bins_); }

std::shared_ptr<const BinNormalization> TableEntry::normalization(const SharedArray& correction,
                                                                  const std::shared_ptr<const Mask>& mask) const {
    std::lock_guard lock(mutex_);
    // The stored shared references keep both arrays alive, so equal pointers
    // mean the very same correction and mask.
    if (norm_ && norm_->correction == correction && norm_->mask == mask) return norm_;
    return nullptr;
}

void TableEntry::remember(std::shared_ptr<const BinNormalization> norm) const {
    std::lock_guard lock(mutex_);
    norm_ = std::move(norm);
}

std::shared_ptr<const std::vector<std::uint64_t>> TableEntry::entries_before(std::size_t n_pixels) const {
    const PixelMajorTable& t = walk_;
    if (t.bin_entries_step == 1 && t.bin_entries.size() == n_bins_ + 1)
        return std::shared_ptr<const std::vector<std::uint64_t>>(std::shared_ptr<const void>(), &t.bin_entries);
    {
        std::lock_guard lock(mutex_);
        if (entries_before_) return entries_before_;
    }
    // Counted outside the lock, as the walk plans are laid out.
    auto entries = std::make_shared<std::vector<std::uint64_t>>(n_bins_ + 1, 0);
    std::uint64_t* count = entries->data() + 1;
    for_entries(t, n_pixels, nullptr, [count](std::uint32_t b, std::size_t, double) { ++count[b]; });
    for (std::size_t b = 0; b < n_bins_; ++b) (*entries)[b + 1] += (*entries)[b];
    std::lock_guard lock(mutex_);
    if (!entries_before_) entries_before_ = std::move(entries);
    return entries_before_;
}

std::shared_ptr<const WalkPlan> TableEntry::walk_plan() const {
    using Layout = PixelMajorTable::Layout;
    const bool served = walk_.lanes == PixelMajorTable::kLanes && !walk_.blocks.empty() &&
                        (walk_.layout == Layout::Runs || (walk_.layout == Layout::OnePerPixel && walk_.weights.empty()));
    if (!served) return nullptr;
    std::vector<std::uint32_t> bounds = bin_ranges(walk_);
    if (bounds.size() <= 2) return nullptr;
    {
        std::lock_guard lock(mutex_);
        for (const auto& plan : plans_)
            if (plan->bounds == bounds) return plan;
    }
    // Laid out outside the lock: the layout runs on the pool, whose threads
    // may take other tasks that ask for a plan meanwhile.
    auto plan = std::make_shared<const WalkPlan>(make_walk_plan(walk_, n_pixels_, std::move(bounds)));
    constexpr std::size_t kKeptPlans = 4;  // pools of different sizes may share a table
    std::lock_guard lock(mutex_);
    if (plans_.size() == kKeptPlans) plans_.erase(plans_.begin());
    plans_.push_back(plan);
    return plan;
}

}  // namespace quelvane
