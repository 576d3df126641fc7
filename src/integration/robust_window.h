// Robust 1-D averages from a window of value around each bin's centre.
//
// The gathering form of the robust averages (robust.cpp) copies every sample
// of every bin into the bin's slice of a sample array and works on the
// slices. Most of a bin's samples are far from its median, and what they
// contribute is known without keeping them: for a quantile, their weight
// below it; for sigma clipping, their sums, as long as the test keeps them
// whichever centre the rounds take. The windowed form therefore estimates
// each bin's centre from a sparse subset of the table, chooses a window of
// value [lo, hi] that holds the centre of every round with a wide margin,
// and walks the table once: samples inside the window, and the few outside
// that some centre in the window might reject, are held; the others are
// only summed. Each bin's statistics then come from its sums and its held
// samples. Where a centre falls outside the window after all, the bin is
// done again with an unbounded window (every sample held), so results never
// depend on the estimate being right.
//
// Sigma clipping with the mean as centre and the azimuthal model turns the
// window around: every round keeps a band around the bulk of the bin, so
// the samples inside a band estimated the same way are only summed and the
// few outside held; a bin where a round's interval does not cover its band
// is done again with every sample held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "integration/robust.h"
#include "integration/robust_clip.h"

namespace quelvane::robust_detail {
struct Source;
struct BinStat;
}  // namespace quelvane::robust_detail

namespace quelvane::window {

// A sample as sigma clipping holds it: value x, weight cw in the mean, pixel
// share w, Poisson variance share v (see robust.cpp's Sample).
using Sample = clip::Sample4;

// Whether the Poisson test keeps a sample (x, cw, w) for every centre m in
// [lo, hi] (lo <= hi), k2 = threshold^2. The test at m rejects when
// (x - m)^2 cw > k2 max(m, 0) w; for m >= 0 the left side less the right is
// convex in m, so it is largest at an end of the window (a window reaching
// below zero, or an unbounded one, calls nothing safe). Both
// ends must keep the sample with a relative margin far above the rounding of
// either side, so that the test as the rounds compute it keeps the sample at
// any centre in the window. An infinite k2 keeps everything.
inline bool safe_for_window(double x, double cw, double w, double lo, double hi, double k2) noexcept {
    constexpr double kMargin = 1.0 - 1e-9;
    const double dl = x - lo, dh = x - hi;
    return dl * dl * cw <= kMargin * (k2 * lo) * w && dh * dh * cw <= kMargin * (k2 * hi) * w;
}

// One bin of sigma clipping (Poisson model, median centre) as the windowed
// walk leaves it. Every sample with lo <= x <= hi, and every sample outside
// for which safe_for_window is false, is held, in pixel order; the others
// (safe) are only summed, in pixel order. An unbounded window (lo = -inf,
// hi = +inf) holds every sample.
struct ClipBin {
    double lo = 0.0, hi = 0.0;
    // Sums over the safe samples.
    double W = 0.0;        // sum cw
    double S = 0.0;        // sum cw x
    double V = 0.0;        // sum v
    double shares = 0.0;   // sum w
    double W_below = 0.0;  // sum cw of those with x < lo
    std::size_t n_safe = 0;
    const Sample* held = nullptr;  // not modified
    std::size_t n_held = 0;
};

// What clip_bin finds: the bin's statistics (as robust.cpp's BinStat) or,
// with found == false, that it cannot tell from what was held (a round's
// median falls outside the window, or on the border of a sample that was
// not held); the caller then does the bin again with an unbounded window.
struct ClipOutcome {
    bool found = false;
    double mean = 0.0;   // sum cw x / sum cw of the kept samples; 0 without samples
    double error = 0.0;  // sqrt(sum v) / sum cw of the kept samples
    double count = 0.0;  // sum w of the kept samples (unit_weights: their number)
};

// The rounds of sigma clipping of one bin with the Poisson model and the
// median as centre, as sigma_clip_1d defines them (options.model and
// options.centre are not read): each round takes the weighted median m of
// the kept samples (the value at position W / 2 of the kept weight, the
// average of two samples exactly on their border), rejects the samples with
// (x - m)^2 cw > threshold^2 max(m, 0) w, and stops after max_iter rounds,
// after a round that rejects nothing, or, keeping the samples as they are,
// before a round that would reject every sample. Results equal those of the
// gathering form on the same samples up to the order of the additions.
ClipOutcome clip_bin(const ClipBin& bin, const SigmaClipOptions& options, bool unit_weights);

// clip_bin with the given loops: the vector ones where the processor has
// them, or the portable ones (to compare both in tests: they give the same
// bits).
ClipOutcome clip_bin(const ClipBin& bin, const SigmaClipOptions& options, bool unit_weights, clip::Path path);

// Which form the robust 1-D averages take where the windowed one can:
// Automatic (the windowed form for point quantiles and for sigma clipping
// with the mean as centre and the azimuthal model, the gathering form for
// the other sigma clipping, where the windowed one measured slower), or
// either one (tests compare both; the results agree up to the order of the
// additions).
enum class Form : std::uint8_t { Automatic, Gathering, Windowed };
void set_form(Form form) noexcept;

// Whether the windowed form computes `average` over `src` under the chosen
// Form: it can for a formable 1-D table with the table's own weights (not
// the histogram method's equal ones) and a point quantile strictly inside
// (0, 1), or sigma clipping with rounds to run and either the Poisson model
// with the median as centre or the azimuthal model with the mean as centre
// and a finite threshold. Everything else is left to the gathering form.
bool applies(const robust_detail::Source& src, const RobustAverage& average);

// The statistics of every bin of src's table as the gathering form finds
// them (up to the order of the additions; the normalization factor not
// applied), by the windowed form. Needs applies(src, average).
std::vector<robust_detail::BinStat> averages(const robust_detail::Source& src, const RobustAverage& average);

}  // namespace quelvane::window
