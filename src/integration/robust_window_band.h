// The walk of sigma clipping about the mean (azimuthal model) over a block
// of entries, with its wide-vector form.
//
// That clipping's windowed walk (robust_window.cpp) adds every sample inside
// its bin's band to the bin's sums and holds the samples outside. Forming a
// sample, placing it against its band and adding it up take most of the
// walk's instructions; here they are done for a whole block of entries, eight
// to an instruction on processors with 64-byte vectors, with the same bits
// as the portable loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "integration/robust_clip.h"
#include "integration/robust_window_sort.h"

namespace quelvane::robust_detail {
struct FormedBlock;
struct Sample;
}  // namespace quelvane::robust_detail

namespace quelvane::window {

// The sums of the samples inside a bin's band, of their values less the
// band's middle, d = x - band_middle (the shift keeps the spread's sums of
// the bulk small against their squares).
struct BandSums {
    double W = 0.0;       // sum cw
    double S = 0.0;       // sum cw d
    double S2 = 0.0;      // sum cw d^2
    double Q = 0.0;       // sum cw^2
    double shares = 0.0;  // sum w
};

inline double band_middle(const Window& band) noexcept { return 0.5 * (double(band.lo) + double(band.hi)); }

// A bin's sums in kBandLanes partial sums each: entry q of a block (in the
// block's order) adds to partial q mod kBandLanes. Neighbouring entries mostly
// fall into the same bin, and one sum per bin would make each of their
// additions wait on the one before. A partial holds the five sums side by
// side (and room to make 64 bytes): one vector addition adds an entry.
inline constexpr std::size_t kBandLanes = 8;
struct alignas(64) BandBin {
    double lane[kBandLanes][8] = {};  // {W, S, S2, Q, shares, 0, 0, 0} of each partial
    // The partial sums added up in a fixed pattern.
    BandSums fold() const noexcept;
};

// Walks the entries of block f whose bin b lies in [lo, hi) (all of them
// unless `check`). An entry gives a sample when its weight cw = float(c w)
// is positive and finite (a pixel that gives no samples has a
// not-a-number c); with j = b - lo, a sample inside band[j] adds cw, cw d,
// (cw d) d, cw cw and float(w), d = double(x) - middle[j], to bins[j]'s
// partials, and the others are written to held[0, n) as {x, cw, float(w),
// the bits of j} in order. Returns n. The vector loop reads up to
// kSortSlack values past the block's last pixel in f.xs and f.cs, and
// band[-kWindowPad] ... band[hi - lo + kWindowPad - 1] and middle's alike;
// it adds to bins[hi - lo] what it leaves out (scratch, room for it needed);
// held needs room for f.n + kSortSlack samples.
std::size_t band_block(const robust_detail::FormedBlock& f, bool check, std::uint32_t lo, std::uint32_t hi,
                       const Window* band, const double* middle, BandBin* bins, robust_detail::Sample* held,
                       clip::Path path = clip::Path::Best) noexcept;

}  // namespace quelvane::window
