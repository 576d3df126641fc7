// A cached lookup table: its axis, its pixel-major form, and the per-bin
// normalisation sums of the last correction array and mask it was walked with.
//
// The per-bin normalisation sum w * c depends only on the table, the
// correction array and the mask, so it is kept with the table and reused
// while those stay the same.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "integration/corrections.h"
#include "integration/walk_split.h"
#include "lut/csr.h"
#include "lut/pixel_major.h"
#include "mask/mask.h"

namespace quelvane {

// Per-bin normalisation sums for one correction array and mask.
struct BinNormalization {
    SharedArray correction;
    std::shared_ptr<const Mask> mask;
    std::vector<double> sums;  // sum of w * c over the unmasked entries of each bin
};

// A cached table: its axis and its pixel-major form.
class TableEntry {
public:
    // Transposes `table` for images of n_pixels pixels and releases its CSR
    // arrays.
    TableEntry(CsrLut table, std::size_t n_pixels);
    // Keeps a table built in pixel-major form.
    TableEntry(PixelMajorBuild built, std::size_t n_pixels);

    std::size_t n_bins() const noexcept { return n_bins_; }
    std::size_t n_pixels() const noexcept { return n_pixels_; }
    // Axis fields (row_ptr, col and weights are released).
    const CsrLut& axis() const noexcept { return axis_; }
    const PixelMajorTable* walk() const noexcept { return &walk_; }

    // 1-D bin centres: min + (i + 0.5) * width.
    std::vector<double> radial_centres() const;

    // The normalisation sums of the last correction and mask used, if those match.
    std::shared_ptr<const BinNormalization> normalization(const SharedArray& correction,
                                                          const std::shared_ptr<const Mask>& mask) const;
    void remember(std::shared_ptr<const BinNormalization> norm) const;

    // Entries before each bin, n_bins + 1 values, over images of n_pixels:
    // the table's own running totals where it keeps every bin's (valid while
    // the table is), else counted
    // on the first call (in one walk split by bins over the pool's threads)
    // and kept for later calls (the robust averages lay out their samples by
    // them).
    std::shared_ptr<const std::vector<std::uint64_t>> entries_before(std::size_t n_pixels) const;

    // The runs each thread walks when the walk is split by the bin ranges
    // of the current pool (bin_ranges), laid out on the first walk with
    // those ranges and kept (those of the last few pool sizes); null for
    // tables the plan does not serve (see make_walk_plan) or walked by one
    // thread.
    std::shared_ptr<const WalkPlan> walk_plan() const;

private:
    // Partial sums per bin of the walks (PixelMajorTable::lanes): kLanes for
    // 1-D tables, one for 2-D tables.
    void choose_lanes() noexcept;
    // Keeps the running entry totals of every few bins only, for tables of
    // many bins (PixelMajorTable::bin_entries).
    void thin_bin_entries();

    std::size_t n_bins_;
    std::size_t n_pixels_;
    CsrLut axis_;
    PixelMajorTable walk_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const BinNormalization> norm_;
    mutable std::vector<std::shared_ptr<const WalkPlan>> plans_;  // most recent last
    mutable std::shared_ptr<const std::vector<std::uint64_t>> entries_before_;
};

}  // namespace quelvane
