// The sorting out of a block's entries for the windowed quantile walk, with
// its wide-vector form.
//
// The windowed walk of a point quantile (robust_window.cpp) adds every
// sample to its bin's weight, pixel count and weight below the bin's window,
// and holds the samples inside the window. Forming a sample, testing its
// weight and placing it in its window take most of the walk's instructions;
// they are done here for a whole block of entries at a time, eight to an
// instruction on processors with 64-byte vectors, into short arrays that
// the walk then only adds up (in the entries' order, so that the sums are
// those of an entry-by-entry walk to the last bit) and stages from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "integration/robust_clip.h"

namespace quelvane::robust_detail {
struct FormedBlock;
struct ValueWeight;
}  // namespace quelvane::robust_detail

namespace quelvane::window {

// A bin's window of value: samples with lo <= x <= hi are held.
struct Window {
    float lo = -std::numeric_limits<float>::infinity();
    float hi = std::numeric_limits<float>::infinity();
};

// A block's entries as the quantile walk takes them. Arrays of the caller,
// each with room for the block's entries and kSortSlack more.
struct SortedEntries {
    // The entries that give a sample in the walk's bins, in order: bin less
    // the first bin, and what the entry adds to its bin's sums (see
    // BinSums): {cw, cw when the value lies below the window else +0,
    // float(w), cw when it lies inside the window else +0}, cw = float(c w)
    // its weight and w its pixel share (rec[4 v] ... rec[4 v + 3]).
    std::uint32_t* j = nullptr;
    float* rec = nullptr;
    std::size_t n = 0;
    // Of those, the ones inside their window (held), in order: bin less the
    // first bin, and the sample (value, weight).
    std::uint32_t* held_j = nullptr;
    robust_detail::ValueWeight* held = nullptr;
    std::size_t n_held = 0;
};
inline constexpr std::size_t kSortSlack = 16;
inline constexpr std::size_t kWindowPad = 8;

// Sorts out the entries of block f whose bin lies in [lo, hi) (all of them
// unless `check`): an entry gives a sample when its weight cw = float(c w)
// is positive and finite (a pixel that gives no samples has a
// not-a-number c); win[b - lo] is bin b's window. Fills out's arrays from
// the start (rec: 4 floats per entry). The vector loop reads up to
// kSortSlack values past the block's last pixel in f.xs and f.cs, and
// windows win[-kWindowPad] ... win[hi - lo + kWindowPad - 1]: both must be
// readable (what they hold does not matter).
void sort_quantile_block(const robust_detail::FormedBlock& f, bool check, std::uint32_t lo, std::uint32_t hi,
                         const Window* win, SortedEntries& out, clip::Path path = clip::Path::Best) noexcept;

// A bin's sums in the quantile walk, in double precision: weight sum cw,
// weight below the window, pixel shares sum w, weight held (each in the
// entries' order).
struct BinSums {
    double W = 0.0, below = 0.0, shares = 0.0, held = 0.0;
};

// Adds the sorted entries e to their bins' sums (acc[j]), entry after entry:
// every bin's additions in the entries' order.
void add_sorted(const SortedEntries& e, BinSums* acc, clip::Path path = clip::Path::Best) noexcept;

}  // namespace quelvane::window
