#include "integration/table_walk.h"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cstring>
#include <thread>
#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/error.h"
#include "integration/pixel_correction.h"
#include "integration/walk_split.h"

namespace quelvane {
namespace {

// Calls f.template operator()<flags...>() with the run-time flags as
// template arguments, in their order: one instantiation per combination.
template <bool... Chosen, class F>
void with_flags(F&& f) {
    f.template operator()<Chosen...>();
}
template <bool... Chosen, class F, class... Rest>
void with_flags(F&& f, bool flag, Rest... rest) {
    if (flag) with_flags<Chosen..., true>(f, rest...);
    else with_flags<Chosen..., false>(f, rest...);
}

struct Sums {
    double* signal = nullptr;
    double* norm = nullptr;      // null: not summed
    double* count = nullptr;     // null: not summed
    double* variance = nullptr;  // null: not summed
    const WalkPlan* plan = nullptr;  // the runs of each thread (laned walks), if laid out
    // The pixels a laned walk of the one-bin-per-pixel or Runs layout covers:
    // [band_lo, band_hi), both multiples of the table's block length (or the
    // end); a walk over consecutive bands adds exactly as one over all.
    std::size_t band_lo = 0, band_hi = static_cast<std::size_t>(-1);
};

// The weighted Runs walk of the cached-normalisation sums (signal, and the
// variance when asked). Pixels along a row mostly start in the bin of their
// neighbour or the next one, and cover one or two bins, so the sums of a
// two-bin window [cur, cur + 1] stay in registers while the window slides; a
// bin's value is either in the window or in memory, never both, so every bin
// still receives its additions in pixel order.
//
// It walks pixels [p0, p1) from the checkpoint (first entry e, running base)
// and may touch bins below `bin_limit` only: every entry of those pixels lies
// below it, and the window must not load and store back a bin that another
// thread sums.
template <bool Masked, bool Var>
[[gnu::noinline]] void walk_runs(const PixelMajorTable& t, const double* image, std::size_t p0, std::size_t p1,
                                 std::size_t e, std::int64_t base, std::int64_t bin_limit, const std::uint8_t* mask,
                                 Sums s) {
    const std::uint8_t* c = t.count.data();
    const std::int16_t* step = t.base_step.data();
    const double* weights = t.weights.data();
    const std::int64_t n = bin_limit;
    double* signal = s.signal;
    double* variance = s.variance;
    std::int64_t cur = -2;  // window bins cur and cur + 1; -2: empty
    double a0 = 0.0, a1 = 0.0, v0 = 0.0, v1 = 0.0;
    const auto store = [&] {
        if (cur < 0) return;
        signal[cur] = a0;
        if constexpr (Var) variance[cur] = v0;
        if (cur + 1 < n) {
            signal[cur + 1] = a1;
            if constexpr (Var) variance[cur + 1] = v1;
        }
    };
    const auto load = [&](std::int64_t b) {
        cur = b;
        a0 = signal[b];
        if constexpr (Var) v0 = variance[b];
        if (b + 1 < n) {
            a1 = signal[b + 1];
            if constexpr (Var) v1 = variance[b + 1];
        }
    };
    for (std::size_t p = p0; p < p1; ++p) {
        const std::size_t k = c[p];
        base += step[p];
        if (k == 0) continue;
        if constexpr (Masked) {
            if (mask[p] != 0) {
                e += k;
                continue;
            }
        }
        const double value = image[p];
        const double var = Var ? poisson_variance(value) : 0.0;
        if (k > 2) {  // rare: add straight to memory, outside the window
            store();
            cur = -2;
            for (std::size_t i = 0; i < k; ++i) {
                const double w = weights[e + i];
                signal[base + static_cast<std::int64_t>(i)] += w * value;
                if constexpr (Var) variance[base + static_cast<std::int64_t>(i)] += w * w * var;
            }
            e += k;
            continue;
        }
        if (base != cur) {
            if (base == cur + 1) {  // slide up by one bin
                signal[cur] = a0;
                if constexpr (Var) variance[cur] = v0;
                cur = base;
                a0 = a1;
                if constexpr (Var) v0 = v1;
                if (cur + 1 < n) {
                    a1 = signal[cur + 1];
                    if constexpr (Var) v1 = variance[cur + 1];
                }
            } else if (base + 1 == cur) {  // slide down by one bin
                if (cur + 1 < n) {
                    signal[cur + 1] = a1;
                    if constexpr (Var) variance[cur + 1] = v1;
                }
                cur = base;
                a1 = a0;
                if constexpr (Var) v1 = v0;
                a0 = signal[cur];
                if constexpr (Var) v0 = variance[cur];
            } else {
                store();
                load(base);
            }
        }
        const double w0 = weights[e];
        a0 += w0 * value;
        if constexpr (Var) v0 += w0 * w0 * var;
        if (k == 2) {
            const double w1 = weights[e + 1];
            a1 += w1 * value;
            if constexpr (Var) v1 += w1 * w1 * var;
        }
        e += k;
    }
    store();
}

// The weighted Runs walk over pixels [p0, p1) that reach bins outside
// [lo, hi) too: only the entries in [lo, hi) are added, straight to memory.
template <bool Masked, bool Var>
[[gnu::noinline]] void walk_runs_filtered(const PixelMajorTable& t, const double* image, std::size_t p0,
                                          std::size_t p1, std::size_t e, std::int64_t base, std::int64_t lo,
                                          std::int64_t hi, const std::uint8_t* mask, Sums s) {
    const std::uint8_t* c = t.count.data();
    const std::int16_t* step = t.base_step.data();
    const double* weights = t.weights.data();
    for (std::size_t p = p0; p < p1; ++p) {
        const std::size_t k = c[p];
        base += step[p];
        if (k == 0) continue;
        if (Masked && mask[p] != 0) {
            e += k;
            continue;
        }
        const double value = image[p];
        for (std::size_t i = 0; i < k; ++i) {
            const std::int64_t b = base + static_cast<std::int64_t>(i);
            if (b < lo || b >= hi) continue;
            const double w = weights[e + i];
            s.signal[b] += w * value;
            if constexpr (Var) s.variance[b] += w * w * poisson_variance(value);
        }
        e += k;
    }
}

// The one-bin-per-pixel walk over pixels [p0, p1), adding pixels whose bin
// lies in [lo, hi). Neighbouring pixels mostly share a bin: that bin's
// running sums stay in registers instead of a store and reload per pixel.
template <bool Masked, bool Norm, bool Count, bool Var>
void walk_one_per_pixel(const PixelMajorTable& t, const double* image, std::size_t p0, std::size_t p1,
                        std::uint32_t lo, std::uint32_t hi, const double* correction, const std::uint8_t* mask,
                        Sums s) {
    const std::uint32_t* bin = t.bin.data();
    std::size_t p = p0;
    while (p < p1) {
        const std::uint32_t b = bin[p];
        if (b < lo || b >= hi) {
            for (++p; p < p1 && bin[p] == b; ++p) {
            }
            continue;
        }
        double signal = s.signal[b], norm = 0.0, count = 0.0, variance = 0.0;
        if constexpr (Norm) norm = s.norm[b];
        if constexpr (Count) count = s.count[b];
        if constexpr (Var) variance = s.variance[b];
        for (; p < p1 && bin[p] == b; ++p) {
            if constexpr (Masked) {
                if (mask[p] != 0) continue;
            }
            signal += image[p];
            if constexpr (Norm) norm += correction[p];
            if constexpr (Count) count += 1.0;
            if constexpr (Var) variance += poisson_variance(image[p]);
        }
        s.signal[b] = signal;
        if constexpr (Norm) s.norm[b] = norm;
        if constexpr (Count) s.count[b] = count;
        if constexpr (Var) s.variance[b] = variance;
    }
}

// The weighted Deltas walk over pixels [p0, p1) from the checkpoint of the
// first block, adding the entries whose bin lies in [lo, hi) (bins are
// cyclic, so a pixel on the azimuthal seam reaches both ends), with the
// general walk's expressions: w * I, w * c, w, w * w * v.
template <bool Masked, bool Norm, bool Count, bool Var>
[[gnu::noinline]] void walk_deltas(const PixelMajorTable& t, const double* image, std::size_t p0, std::size_t p1,
                                   const PixelMajorTable::Block& start, std::uint32_t lo, std::uint32_t hi,
                                   const double* correction, const std::uint8_t* mask, Sums s) {
    const std::uint8_t* c = t.count.data();
    const std::int16_t* step = t.base_step.data();
    const std::uint16_t* d = t.delta.data();
    const double* weights = t.weights.data();
    const std::int64_t n = static_cast<std::int64_t>(t.n_bins);
    const std::int64_t first = lo, end = hi;
    const auto add = [&](std::int64_t b, std::size_t e, std::size_t p, double value) {
        if (b < first || b >= end) return;
        const double w = weights[e];
        s.signal[b] += w * value;
        if constexpr (Norm) s.norm[b] += w * correction[p];
        if constexpr (Count) s.count[b] += w;
        if constexpr (Var) s.variance[b] += w * w * poisson_variance(value);
    };
    std::int64_t base = start.base;
    std::size_t e = start.entry, wide = start.wide, wide_entry = start.wide_entry;
    for (std::size_t p = p0; p < p1; ++p) {
        const std::size_t k = c[p];
        if (k == PixelMajorTable::kWide) {
            const std::size_t many = t.wide_count[wide++];
            base = t.wide_bin[wide_entry];
            if (!(Masked && mask[p] != 0)) {
                const double value = image[p];
                for (std::size_t i = 0; i < many; ++i) add(t.wide_bin[wide_entry + i], e + i, p, value);
            }
            e += many;
            wide_entry += many;
            continue;
        }
        base += step[p];
        if (k == 0) continue;
        if (!(Masked && mask[p] != 0)) {
            const double value = image[p];
            for (std::size_t i = e; i < e + k; ++i) {
                std::int64_t x = base + d[i];
                if (x >= n) x -= n;
                add(x, i, p, value);
            }
        }
        e += k;
    }
}

// The walks of tables with PixelMajorTable::kLanes partial sums per bin: the
// sums point at n_bins * kLanes slots, pixel p adding into slot
// b * kLanes + p mod kLanes of its bin b. The walks do not branch on the
// data: a masked pixel adds zeros (a partial starts at +0 and never becomes
// -0, so adding a zero leaves it as it is), and an entry outside the thread's
// bins [lo, hi) (Check: blocks that straddle two threads' ranges) adds into
// spare slots that are never read.
constexpr std::size_t kL = PixelMajorTable::kLanes;
// How far ahead the walks ask for the image and the weights.
constexpr std::size_t kPrefetchPixels = 256;

// x where c holds, else +0, by masking the bits: compilers turn the plain
// select into a branch, taken at random here.
inline double zero_unless(bool c, double x) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & (std::uint64_t{0} - static_cast<std::uint64_t>(c)));
}

// poisson_variance(raw) (raw where above zero, else +0, NaN giving +0) in
// one instruction where the target has one: the select otherwise becomes a
// compare and three bit operations per pixel.
inline double lane_variance(double raw) {
#if defined(__SSE2__)
    return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(raw), _mm_setzero_pd()));
#else
    return poisson_variance(raw);
#endif
}

// Where the laned walks add: slot i = b * kLanes + lane of bin b. The signal
// and, when summed, the variance share one array, paired (signal at 2i,
// variance at 2i + 1), so that one two-wide addition updates both (each half
// an ordinary addition); the normalisation and count sums have their own.
// Entries outside the thread's bins go to spare slots, never read.
template <bool Norm, bool Count, bool Var>
struct LaneSlots {
    static constexpr std::size_t kPair = Var ? 2 : 1;
    Sums s;
    alignas(16) double spare[4 * kL] = {};

    // base + offset doubles where `in`, else `other`, chosen by arithmetic:
    // a branch here would be taken at random (a pixel covers one bin or two).
    static double* pick(bool in, double* base, std::size_t offset, double* other) {
        const std::uintptr_t x = reinterpret_cast<std::uintptr_t>(base) + offset * sizeof(double);
        const auto y = reinterpret_cast<std::uintptr_t>(other);
        return reinterpret_cast<double*>(y ^ ((x ^ y) & (std::uintptr_t{0} - static_cast<std::uintptr_t>(in))));
    }

    // Adds signal (and variance) at `at`: the pair in one addition.
    static void put(double* at, double signal, double variance) {
        if constexpr (Var) {
            using Pair = double __attribute__((vector_size(16)));
            Pair sum;
            std::memcpy(&sum, at, sizeof sum);
            sum += Pair{signal, variance};
            std::memcpy(at, &sum, sizeof sum);
        } else {
            *at += signal;
        }
    }

    // Adds the terms of one entry into slot i, or into the spare slots of
    // its lane where not `in`; a pixel the mask leaves out (`keep` false)
    // adds zeros.
    void add(bool in, std::size_t i, std::size_t lane, bool keep, double signal, double norm, double count,
             double variance) {
        put(pick(in, s.signal, i * kPair, spare + lane * kPair), zero_unless(keep, signal),
            zero_unless(keep, variance));
        if constexpr (Norm) *pick(in, s.norm, i, spare + 2 * kL + lane) += zero_unless(keep, norm);
        if constexpr (Count) *pick(in, s.count, i, spare + 3 * kL + lane) += zero_unless(keep, count);
    }
};

// The corrected laned walks (Corr) take of pixel p its terms as corrected_sums
// does: it takes part where pc.keeps(p, I) (mask, valid range, sector, band),
// with the signal J = pc.signal(p, I), the variance pc.pixel_variance(p, I)
// and c (the correction array). A pixel left out adds zeros, as a masked one
// in the plain walks, which leaves the partial sums as corrected_sums leaves
// them (it skips the pixel).
//
// Asks for the per-pixel arrays of the corrections that are set, as far
// ahead of pixel p as the walks ask for the image.
[[gnu::always_inline]] inline void prefetch_corrections(const PixelCorrection& pc, std::size_t p) {
    const std::size_t ahead = p + kPrefetchPixels;
    if (pc.mask != nullptr) __builtin_prefetch(pc.mask + ahead);
    if (pc.dark != nullptr) __builtin_prefetch(pc.dark + ahead);
    if (pc.variance != nullptr) __builtin_prefetch(pc.variance + ahead);
    if (pc.chi != nullptr) __builtin_prefetch(pc.chi + ahead);
    if (pc.radial != nullptr) __builtin_prefetch(pc.radial + ahead);
}

// Calls group(p) at the start of every aligned group of kLanes pixels and
// one(p, lane) for every pixel of [p0, p1) in increasing order, with the
// lane a constant inside whole groups (unrolled).
template <class Group, class One>
[[gnu::always_inline]] inline void for_lanes(std::size_t p0, std::size_t p1, Group&& group, One&& one) {
    std::size_t p = p0;
    for (; p < p1 && (p & (kL - 1)) != 0; ++p) one(p, p & (kL - 1));
    for (; p + kL <= p1; p += kL) {
        group(p);
        [&]<std::size_t... j>(std::index_sequence<j...>) { (one(p + j, j), ...); }(std::make_index_sequence<kL>{});
    }
    for (; p < p1; ++p) one(p, p & (kL - 1));
}

// The laned one-bin-per-pixel walk over pixels [p0, p1).
template <bool Check, bool Masked, bool Norm, bool Count, bool Var>
[[gnu::noinline]] void walk_one_per_pixel_lanes(const PixelMajorTable& t, const double* image, std::size_t p0,
                                                std::size_t p1, std::uint32_t lo, std::uint32_t hi,
                                                const double* correction, const std::uint8_t* mask, Sums s) {
    const std::uint32_t* bin = t.bin.data();
    LaneSlots<Norm, Count, Var> slots{s};
    const auto group = [&](std::size_t p) {
        __builtin_prefetch(image + p + kPrefetchPixels);
        __builtin_prefetch(bin + p + 2 * kPrefetchPixels);
        if constexpr (Masked) __builtin_prefetch(mask + p + 4 * kPrefetchPixels);
        if constexpr (Norm) __builtin_prefetch(correction + p + kPrefetchPixels);
    };
    const auto one = [&](std::size_t p, std::size_t lane) [[gnu::always_inline]] {
        const std::uint32_t b = bin[p];
        // In a block two threads share, only the pixels of the thread's bins
        // (a predicted branch, see walk_runs_lanes).
        if (Check && (b < lo || b >= hi)) return;
        const bool keep = !Masked || mask[p] == 0;
        const double value = image[p];
        slots.add(true, std::size_t{b} * kL + lane, lane, keep, value, Norm ? correction[p] : 0.0, 1.0,
                  Var ? poisson_variance(value) : 0.0);
    };
    for_lanes(p0, p1, group, one);
}

// The corrected walk (see prefetch_corrections) of the one-bin-per-pixel
// layout over pixels [p0, p1), with the normalisation; Selects: some pixels
// may be left out (pc.keeps_all() is false), Dark: a dark is subtracted. A
// plain loop: the corrections' tests made the per-pixel step of the walk
// above too large to be inlined into its unrolled groups (every setting was
// then read from memory at every pixel), and tested at run time they left
// the loop short of registers.
template <bool Check, bool Count, bool Var, bool Selects, bool Dark>
[[gnu::noinline]] void walk_one_per_pixel_corrected(const PixelMajorTable& t, const double* image, std::size_t p0,
                                                    std::size_t p1, std::uint32_t lo, std::uint32_t hi,
                                                    const PixelCorrection& pc, Sums s) {
    const std::uint32_t* bin = t.bin.data();
    const PixelCorrection corrections = pc;  // a copy: through the reference, read again after every store
    const double* correction = corrections.correction;
    LaneSlots<true, Count, Var> slots{s};
    for (std::size_t p = p0; p < p1; ++p) {
        const std::size_t lane = p & (kL - 1);
        if (lane == 0) {
            __builtin_prefetch(image + p + kPrefetchPixels);
            __builtin_prefetch(bin + p + 2 * kPrefetchPixels);
            __builtin_prefetch(correction + p + kPrefetchPixels);
            prefetch_corrections(corrections, p);
        }
        const std::uint32_t b = bin[p];
        if (Check && (b < lo || b >= hi)) continue;
        const double raw = image[p];
        const bool keep = !Selects || corrections.keeps_branch_free(p, raw);
        slots.add(true, std::size_t{b} * kL + lane, lane, keep, Dark ? corrections.signal(p, raw) : raw,
                  correction[p], 1.0, Var ? corrections.pixel_variance(p, raw) : 0.0);
    }
}

// Prefetches what a Runs walk reads ahead of pixel p (entry e): the image
// and the weights kPrefetchPixels ahead, the per-pixel counts and steps
// twice as far, the mask four times as far.
template <bool Masked>
[[gnu::always_inline]] inline void prefetch_runs(const double* image, const double* weights, std::size_t e,
                                                 const std::uint8_t* c, const std::int16_t* step,
                                                 const std::uint8_t* mask, std::size_t p) {
    __builtin_prefetch(image + p + kPrefetchPixels);
    __builtin_prefetch(weights + e + kPrefetchPixels);
    __builtin_prefetch(weights + e + kPrefetchPixels + 8);
    __builtin_prefetch(c + p + 2 * kPrefetchPixels);
    __builtin_prefetch(step + p + 2 * kPrefetchPixels);
    if constexpr (Masked) __builtin_prefetch(mask + p + 4 * kPrefetchPixels);
}

// The laned Runs walk over pixels [p0, p1) from a checkpoint (first entry e,
// running base); unweighted tables (counting tables whose pixels may have no
// entry) weigh every entry 1, which gives the unweighted expressions exactly.
// With Corr the pixels' terms are those of corrected_sums (see the one-bin
// walk above).
template <bool Check, bool Weighted, bool Masked, bool Norm, bool Count, bool Var, bool Corr = false>
[[gnu::noinline]] void walk_runs_lanes(const PixelMajorTable& t, const double* image, std::size_t p0, std::size_t p1,
                                       std::size_t e, std::int64_t base, std::uint32_t lo, std::uint32_t hi,
                                       const double* correction, const std::uint8_t* mask, Sums s,
                                       const PixelCorrection* pc = nullptr) {
    const std::uint8_t* c = t.count.data();
    const std::int16_t* step = t.base_step.data();
    const double* weights = t.weights.data();
    using Slots = LaneSlots<Norm, Count, Var>;
    Slots slots{s};
    const PixelCorrection corrections = Corr ? *pc : PixelCorrection{};  // a copy, as in the one-bin walk
    const bool selects = Corr && !corrections.keeps_all();
    const auto in_range = [&](std::int64_t b) { return !Check || (b >= lo && b < hi); };
    // Groups of kLanes pixels from an aligned start, unrolled so that each
    // pixel's lane is a constant (p0 is a checkpoint, a multiple of kLanes).
    for (std::size_t g = p0 & ~(kL - 1); g < p1; g += kL) {
        prefetch_runs<Masked>(image, weights, e, c, step, mask, g);
        if constexpr (Norm) __builtin_prefetch(correction + g + kPrefetchPixels);
        if constexpr (Corr) prefetch_corrections(corrections, g);
        #pragma GCC unroll 8
        for (std::size_t lane = 0; lane < kL; ++lane) {
            const std::size_t p = g + lane;
            if (p < p0) continue;
            if (p >= p1) break;
            const std::size_t k = c[p];
            base += step[p];
            if (k == 0) continue;
            const double raw = image[p];
            const bool keep = Corr ? !selects || corrections.keeps(p, raw) : !Masked || mask[p] == 0;
            const double value = Corr ? corrections.signal(p, raw) : raw;
            const double corr = Norm ? correction[p] : 0.0;
            const double var = !Var ? 0.0 : Corr ? corrections.pixel_variance(p, raw) : lane_variance(raw);
            const auto add = [&](bool in, std::int64_t b, double w) {
                slots.add(in, static_cast<std::size_t>(b) * kL + lane, lane, keep, w * value, w * corr, w,
                          w * w * var);
            };
            // The first two entries without a branch on the count: a one-bin
            // pixel adds a zero as its second. Further entries (pixels wider
            // than a bin) one by one.
            const bool two = k >= 2;
            const double w0 = Weighted ? weights[e] : 1.0, w1 = Weighted ? weights[e + two] : 1.0;
            if constexpr (Check) {
                // Only the entries in the thread's bins: which those are
                // changes once where a row crosses the boundary between two
                // threads' bins, so the branches are predicted, whereas adding
                // the others into spare slots would chain them there.
                if (in_range(base)) add(true, base, w0);
                if (two && in_range(base + 1)) add(true, base + 1, w1);
            } else {
                // Into the first entry's own slot (where a zero changes nothing)
                // for a one-bin pixel: the bin above may be another thread's or
                // past the last.
                const std::size_t s0 = static_cast<std::size_t>(base) * kL + lane, s1 = s0 + (two ? kL : 0);
                const bool keep1 = keep && two;
                if constexpr (Var) {
                    // {w * value, (w * w) * var} as one two-wide product.
                    using Pair = double __attribute__((vector_size(16)));
                    using Bits = std::uint64_t __attribute__((vector_size(16)));
                    const Pair terms{value, var};
                    const auto put_pair = [&](std::size_t slot, bool on, double w) {
                        Pair x = Pair{w, w * w} * terms;
                        const std::uint64_t m = std::uint64_t{0} - static_cast<std::uint64_t>(on);
                        x = std::bit_cast<Pair>(std::bit_cast<Bits>(x) & Bits{m, m});
                        Pair sum;
                        std::memcpy(&sum, s.signal + slot * 2, sizeof sum);
                        sum += x;
                        std::memcpy(s.signal + slot * 2, &sum, sizeof sum);
                    };
                    put_pair(s0, keep, w0);
                    put_pair(s1, keep1, w1);
                } else {
                    Slots::put(s.signal + s0 * Slots::kPair, zero_unless(keep, w0 * value), 0.0);
                    Slots::put(s.signal + s1 * Slots::kPair, zero_unless(keep1, w1 * value), 0.0);
                }
                if constexpr (Norm) {
                    s.norm[s0] += zero_unless(keep, w0 * corr);
                    s.norm[s1] += zero_unless(keep1, w1 * corr);
                }
                if constexpr (Count) {
                    s.count[s0] += zero_unless(keep, w0);
                    s.count[s1] += zero_unless(keep1, w1);
                }
            }
            for (std::size_t i = 2; i < k; ++i) {
                const std::int64_t b = base + static_cast<std::int64_t>(i);
                add(in_range(b), b, Weighted ? weights[e + i] : 1.0);
            }
            e += k;
        }
    }
}

// All ones (keep) or all zeros (clear) for both halves of a pair, indexed by
// whether to keep: masking by a load from here costs one instruction where a
// mask made from a flag costs three.
alignas(16) constexpr std::uint64_t kKeepBits[2][2] = {{0, 0}, {~std::uint64_t{0}, ~std::uint64_t{0}}};

using Pair = double __attribute__((vector_size(16)));
using PairBits = std::uint64_t __attribute__((vector_size(16)));

// x where keep (0 or 1) is 1, else +0 (both halves).
inline Pair keep_pair(Pair x, std::size_t keep) {
    PairBits m;
    std::memcpy(&m, kKeepBits[keep], sizeof m);
    return std::bit_cast<Pair>(std::bit_cast<PairBits>(x) & m);
}

// The scalar x where keep (0 or 1) is 1, else +0.
inline double keep_one(double x, std::size_t keep) {
#if defined(__SSE2__)
    return _mm_cvtsd_f64(
        _mm_and_pd(_mm_set_sd(x), _mm_load_sd(reinterpret_cast<const double*>(&kKeepBits[keep][0]))));
#else
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & kKeepBits[keep][0]);
#endif
}

// The laned Runs walk of the sums every cached call makes (signal, and the
// variance with Var; the normalisation is remembered) from a checkpoint
// (first entry e, running base). `sums` holds kLanes slots per bin (slot
// i = b * kLanes + lane), the signal alone or paired with the variance
// (signal at 2i, variance at 2i + 1; 16-byte aligned), as LaneSlots lays them
// out. Most pixels cover one bin or two: those take one path without a branch
// on the count, a one-bin pixel's second entry adding a zero into the first
// entry's slot; a masked pixel's value (and so its variance) is made +0, so
// its products add nothing (a partial starts at +0 and never becomes -0, so
// adding a zero of either sign leaves it as it is). With Check (blocks that
// straddle two threads' bins) only the entries in the thread's bins [lo, hi)
// are added, with a branch (see walk_runs_lanes).
template <bool Check, bool Masked, bool Var>
struct RunsSums {
    static constexpr std::size_t kPair = Var ? 2 : 1;
    const std::uint8_t* c;
    const std::int16_t* step;
    const double* weights;
    const double* image;
    const std::uint8_t* mask;
    double* sums;
    std::size_t e;
    std::int64_t base;
    std::uint32_t lo, hi;

    bool in_range(std::int64_t b) const {
        return !Check || static_cast<std::uint64_t>(b - std::int64_t{lo}) < std::uint64_t{hi - lo};
    }
    double* slot(std::int64_t b, std::size_t lane) const {
        return static_cast<double*>(
            __builtin_assume_aligned(sums + (static_cast<std::size_t>(b) * kL + lane) * kPair, 8 * kPair));
    }
    // Adds the terms of weight w into the slot at `at`; with Keep, only
    // where `keep` (0 or 1) is 1 (else zeros).
    template <bool Keep = false>
    [[gnu::always_inline]] static void put(double* at, double w, double value, double var, std::size_t keep = 1) {
        if constexpr (Var) {
            Pair sum, terms = Pair{w, w * w} * Pair{value, var};
            if constexpr (Keep) terms = keep_pair(terms, keep);
            std::memcpy(&sum, __builtin_assume_aligned(at, 16), sizeof sum);
            sum += terms;
            std::memcpy(__builtin_assume_aligned(at, 16), &sum, sizeof sum);
        } else {
            *at += Keep ? keep_one(w * value, keep) : w * value;
        }
    }
    [[gnu::always_inline]] void prefetch(std::size_t p) const {
        prefetch_runs<Masked>(image, weights, e, c, step, mask, p);
    }
    [[gnu::always_inline]] void pixel(std::size_t p, std::size_t lane) {
        const std::size_t k = c[p];
        base += step[p];
        double value = image[p];
        if constexpr (Masked) value = keep_one(value, mask[p] == 0);
        const double var = Var ? lane_variance(value) : 0.0;
        const std::size_t two = k - 1;  // 1 for two entries, 0 for one
        if (two > 1) [[unlikely]] {     // no entries, or more than two: one by one
            for (std::size_t i = 0; i < k; ++i) {
                const std::int64_t b = base + static_cast<std::int64_t>(i);
                if (in_range(b)) {
                    double* at = slot(b, lane);
                    if constexpr (Var) {
                        const double w = weights[e + i];
                        at[0] += w * value;
                        at[1] += w * w * var;
                    } else {
                        *at += weights[e + i] * value;
                    }
                }
            }
            e += k;
            return;
        }
        const double w0 = weights[e], w1 = weights[e + two];
        double* s0 = slot(base, lane);
        if constexpr (Check) {
            if (in_range(base)) put(s0, w0, value, var);
            if (two != 0 && in_range(base + 1)) put(s0 + kL * kPair, w1, value, var);
        } else {
            put(s0, w0, value, var);
            put<true>(s0 + two * (kL * kPair), w1, value, var, two);
        }
        e += k;
    }
};

template <bool Check, bool Masked, bool Var>
[[gnu::noinline]] void walk_runs_sums(const PixelMajorTable& t, const double* image, std::size_t p0, std::size_t p1,
                                      std::size_t e, std::int64_t base, std::uint32_t lo, std::uint32_t hi,
                                      const std::uint8_t* mask, double* sums) {
    RunsSums<Check, Masked, Var> w{t.count.data(), t.base_step.data(), t.weights.data(), image, mask, sums,
                                   e, base, lo, hi};
    std::size_t p = p0;
    for (; p < p1 && (p & (kL - 1)) != 0; ++p) w.pixel(p, p & (kL - 1));
    for (; p + kL <= p1; p += kL) {
        w.prefetch(p);
#pragma GCC unroll 8
        for (std::size_t lane = 0; lane < kL; ++lane) w.pixel(p + lane, lane);
    }
    for (; p < p1; ++p) w.pixel(p, p & (kL - 1));
}

// The skip test of PixelMajorTable::visit: a pixel is left out where the
// mask is set (never without one).
template <bool Masked>
auto masked_pixel(const std::uint8_t* mask) {
    return [mask](std::size_t p) {
        if constexpr (Masked) return mask[p] != 0;
        (void)p;
        return false;
    };
}

// Asks for the first lines of what a walk reads from the run `r` on: its
// pixels and bins or entries. A thread's runs are rows' stretches between
// the rings that bound its bins; the walks ask for what lies ahead of the
// pixel they are at, so without this every run would start with the memory's
// full delay (and the hardware's prefetch of the stream starting anew).
[[gnu::always_inline]] inline void prefetch_head(const PixelMajorTable& t, const double* image,
                                                 const std::uint8_t* mask, const WalkRun& r) {
    constexpr std::size_t kLine = 64, kHeadPixels = 256;
    // Addresses as integers: the image of a walk in bands is addressed by
    // pixel from outside its array (see table_integrate), and a head may lie
    // past a band's end.
    const auto ask = [](const void* array, std::size_t offset, std::size_t bytes) {
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(array) + offset;
        for (std::size_t i = 0; i < bytes; i += kLine) __builtin_prefetch(reinterpret_cast<const void*>(at + i));
    };
    ask(image, r.p0 * sizeof(double), kHeadPixels * sizeof(double));
    if (mask != nullptr) ask(mask, r.p0, kHeadPixels);
    if (t.layout == PixelMajorTable::Layout::OnePerPixel) {
        ask(t.bin.data(), r.p0 * sizeof(std::uint32_t), kHeadPixels * sizeof(std::uint32_t));
        return;
    }
    ask(t.count.data(), r.p0, kHeadPixels);
    ask(t.base_step.data(), r.p0 * sizeof(std::int16_t), kHeadPixels * sizeof(std::int16_t));
    if (!t.weights.empty()) ask(t.weights.data(), r.entry * sizeof(double), kHeadPixels * sizeof(double));
}

// Calls inside(p0, p1, entry, base, lo, hi) for the runs of pixels whose
// entries all lie in a thread's bins [lo, hi) and straddle(...) for those
// that reach other bins too, the bin ranges in parallel: the runs of the
// plan where there is one, else the runs of checkpointed blocks (whole
// blocks, see walk_blocks), cut to the band [band_lo, band_hi) of pixels.
// While a run of the plan is walked, the head of the next run that does not
// continue it is asked for (prefetch_head: `image` and `mask` as the walks
// read them).
template <class Inside, class Straddle>
void for_runs(const PixelMajorTable& t, std::size_t n_pixels, const WalkPlan* plan, std::size_t band_lo,
              std::size_t band_hi, const double* image, const std::uint8_t* mask, Inside&& inside,
              Straddle&& straddle) {
    // A run cut at the start `from` of the pixels walked enters them at the
    // checkpoint of their first block (`from` starts a block).
    const auto clipped_from = [&](std::size_t from, auto&& walk, std::size_t p0, std::size_t p1, std::uint64_t e,
                                  std::int64_t base, std::uint32_t lo, std::uint32_t hi) {
        if (p0 < from) {
            const PixelMajorTable::Block& b = t.blocks[from / t.block_pixels];
            p0 = from;
            e = b.entry;
            base = std::int64_t{b.base};
        }
        p1 = std::min(p1, band_hi);
        if (p0 < p1) walk(p0, p1, e, base, lo, hi);
    };
    const auto clipped = [&](auto&& walk, std::size_t p0, std::size_t p1, std::uint64_t e, std::int64_t base,
                             std::uint32_t lo, std::uint32_t hi) {
        clipped_from(band_lo, walk, p0, p1, e, base, lo, hi);
    };
    if (plan != nullptr) {
        // The runs of range i from pixel `from` (a block's first) on.
        const auto walk_range = [&](std::size_t i, std::size_t from) {
            const std::uint32_t lo = plan->bounds[i], hi = plan->bounds[i + 1];
            const auto& runs = plan->runs[i];
            // The runs are in pixel order: the first that ends past `from`.
            auto r = std::partition_point(runs.begin(), runs.end(), [&](const WalkRun& run) { return run.p1 <= from; });
            auto head = r;  // the runs before it had their heads asked for
            for (; r != runs.end() && r->p0 < band_hi; ++r) {
                if (head <= r) {
                    for (head = r + 1; head != runs.end() && head->p0 == (head - 1)->p1; ++head) {
                    }
                    if (head != runs.end() && head->p0 < band_hi) prefetch_head(t, image, mask, *head);
                }
                if (r->check) clipped_from(from, straddle, r->p0, r->p1, r->entry, r->base, lo, hi);
                else clipped_from(from, inside, r->p0, r->p1, r->entry, r->base, lo, hi);
            }
        };
        if (plan->runs.size() != 2 || band_lo != 0 || band_hi < n_pixels) {
            parallel::for_each(plan->runs.size(), [&](std::size_t i) { walk_range(i, band_lo); }, 1);
            return;
        }
        // Two ranges. The thread that comes first walks the pixels in
        // stretches of kBandPixels, each over all bins in one pass, until a
        // second thread comes; from the next stretch on, the two walk a range
        // each. A second thread that comes late (on a busy machine, a
        // sleeping worker can take milliseconds to wake) then leaves one
        // pass in pixel order to the first, rather than both ranges' runs one
        // after the other. Every bin still adds its entries in pixel order.
        // (Walks of an image in bands split each band by the ranges.)
        const std::size_t B = t.block_pixels;
        const std::size_t stretch = std::max<std::size_t>(1, kBandPixels / B) * B;
        const std::size_t end = std::min(band_hi, n_pixels);
        const std::uint64_t n_stretches = end > band_lo ? (end - band_lo + stretch - 1) / stretch : 0;
        constexpr std::uint64_t kSplit = std::uint64_t{1} << 63;
        // The next stretch to walk whole, with kSplit once the second thread came.
        std::atomic<std::uint64_t> next{0};
        std::atomic<std::uint64_t> walked{0};  // stretches walked whole
        std::atomic<int> arrived{0};
        const std::uint32_t n_bins = plan->bounds.back();
        parallel::for_each(
            2,
            [&](std::size_t) {
                if (arrived.fetch_add(1, std::memory_order_relaxed) == 0) {
                    std::uint64_t k = next.load(std::memory_order_relaxed);
                    while ((k & kSplit) == 0 && k < n_stretches) {
                        if (!next.compare_exchange_weak(k, k + 1, std::memory_order_relaxed)) continue;
                        const std::size_t p0 = band_lo + k * stretch, p1 = std::min(end, p0 + stretch);
                        const PixelMajorTable::Block& b = t.blocks[p0 / B];
                        inside(p0, p1, b.entry, std::int64_t{b.base}, std::uint32_t{0}, n_bins);
                        walked.store(k + 1, std::memory_order_release);
                        k = next.load(std::memory_order_relaxed);
                    }
                    const std::uint64_t split = k & ~kSplit;
                    if (split < n_stretches) walk_range(0, band_lo + split * stretch);
                    return;
                }
                std::uint64_t k = next.load(std::memory_order_relaxed);
                while (!next.compare_exchange_weak(k, k | kSplit, std::memory_order_relaxed)) {
                }
                if (k >= n_stretches) return;
                // The stretch the first thread is walking reaches this range's bins too.
                while (walked.load(std::memory_order_acquire) < k) std::this_thread::yield();
                walk_range(1, band_lo + k * stretch);
            },
            1);
        return;
    }
    using Block = PixelMajorTable::Block;
    // Only the blocks of the band (a band starts at a block).
    const std::size_t B = t.block_pixels != 0 ? t.block_pixels : 1;
    const std::size_t first_block = band_lo / B;
    const std::size_t end_block = band_hi / B + (band_hi % B != 0 ? 1 : 0);
    split_by_bins(t, [&](std::uint32_t lo, std::uint32_t hi) {
        walk_blocks(
            t, n_pixels, lo, hi,
            [&](std::size_t p0, std::size_t p1, const Block& b) {
                clipped(inside, p0, p1, b.entry, std::int64_t{b.base}, lo, hi);
            },
            [&](std::size_t p0, std::size_t p1, const Block& b) {
                clipped(straddle, p0, p1, b.entry, std::int64_t{b.base}, lo, hi);
            },
            first_block, end_block);
    });
}

// The walk of a laned table: split by bins for the one-bin-per-pixel and Runs
// layouts, one pass in pixel order for the others.
template <bool Weighted, bool Masked, bool Norm, bool Count, bool Var>
void walk_lanes(const PixelMajorTable& t, const double* image, std::size_t n_pixels, const double* correction,
                const std::uint8_t* mask, Sums s) {
    using Run = std::size_t;  // p0, p1, entry are pixel and entry indices
    if (!Weighted && t.layout == PixelMajorTable::Layout::OnePerPixel) {
        for_runs(
            t, n_pixels, s.plan, s.band_lo, s.band_hi, image, Masked ? mask : nullptr,
            [&](Run p0, Run p1, std::uint64_t, std::int64_t, std::uint32_t lo, std::uint32_t hi) {
                walk_one_per_pixel_lanes<false, Masked, Norm, Count, Var>(t, image, p0, p1, lo, hi, correction, mask,
                                                                          s);
            },
            [&](Run p0, Run p1, std::uint64_t, std::int64_t, std::uint32_t lo, std::uint32_t hi) {
                walk_one_per_pixel_lanes<true, Masked, Norm, Count, Var>(t, image, p0, p1, lo, hi, correction, mask,
                                                                         s);
            });
        return;
    }
    if (Weighted && !Norm && !Count && t.layout == PixelMajorTable::Layout::Runs) {
        for_runs(
            t, n_pixels, s.plan, s.band_lo, s.band_hi, image, Masked ? mask : nullptr,
            [&](Run p0, Run p1, std::uint64_t e, std::int64_t base, std::uint32_t lo, std::uint32_t hi) {
                walk_runs_sums<false, Masked, Var>(t, image, p0, p1, e, base, lo, hi, mask, s.signal);
            },
            [&](Run p0, Run p1, std::uint64_t e, std::int64_t base, std::uint32_t lo, std::uint32_t hi) {
                walk_runs_sums<true, Masked, Var>(t, image, p0, p1, e, base, lo, hi, mask, s.signal);
            });
        return;
    }
    if (t.layout == PixelMajorTable::Layout::Runs) {
        for_runs(
            t, n_pixels, s.plan, s.band_lo, s.band_hi, image, Masked ? mask : nullptr,
            [&](Run p0, Run p1, std::uint64_t e, std::int64_t base, std::uint32_t lo, std::uint32_t hi) {
                walk_runs_lanes<false, Weighted, Masked, Norm, Count, Var>(t, image, p0, p1, e, base, lo, hi,
                                                                           correction, mask, s);
            },
            [&](Run p0, Run p1, std::uint64_t e, std::int64_t base, std::uint32_t lo, std::uint32_t hi) {
                walk_runs_lanes<true, Weighted, Masked, Norm, Count, Var>(t, image, p0, p1, e, base, lo, hi,
                                                                          correction, mask, s);
            });
        return;
    }
    const double* weights = t.weights.data();
    LaneSlots<Norm, Count, Var> slots{s};
    t.visit(
        n_pixels, masked_pixel<Masked>(mask),
        [&](std::size_t p, std::size_t e, std::uint32_t b) {
            const double value = image[p];
            const std::size_t lane = p & (kL - 1);
            const double w = Weighted ? weights[e] : 1.0;
            slots.add(true, std::size_t{b} * kL + lane, lane, true, w * value, Norm ? w * correction[p] : 0.0, w,
                      Var ? w * w * poisson_variance(value) : 0.0);
        });
}

// The corrected walk of a laned table of the one-bin-per-pixel or Runs
// layout (see corrected_lanes): the laned walks above with Corr, split as
// the plain walks are.
template <bool Weighted, bool Count, bool Var>
void walk_lanes_corrected(const PixelMajorTable& t, const double* image, std::size_t n_pixels,
                          const PixelCorrection& pc, Sums s) {
    using Run = std::size_t;
    const double* c = pc.correction;
    if (!Weighted && t.layout == PixelMajorTable::Layout::OnePerPixel) {
        const auto walk = [&]<bool Selects, bool Dark>() {
            for_runs(
                t, n_pixels, s.plan, s.band_lo, s.band_hi, image, pc.mask,
                [&](Run p0, Run p1, std::uint64_t, std::int64_t, std::uint32_t lo, std::uint32_t hi) {
                    walk_one_per_pixel_corrected<false, Count, Var, Selects, Dark>(t, image, p0, p1, lo, hi, pc, s);
                },
                [&](Run p0, Run p1, std::uint64_t, std::int64_t, std::uint32_t lo, std::uint32_t hi) {
                    walk_one_per_pixel_corrected<true, Count, Var, Selects, Dark>(t, image, p0, p1, lo, hi, pc, s);
                });
        };
        with_flags(walk, !pc.keeps_all(), pc.dark != nullptr);
        return;
    }
    for_runs(
        t, n_pixels, s.plan, s.band_lo, s.band_hi, image, pc.mask,
        [&](Run p0, Run p1, std::uint64_t e, std::int64_t base, std::uint32_t lo, std::uint32_t hi) {
            walk_runs_lanes<false, Weighted, false, true, Count, Var, true>(t, image, p0, p1, e, base, lo, hi, c,
                                                                           nullptr, s, &pc);
        },
        [&](Run p0, Run p1, std::uint64_t e, std::int64_t base, std::uint32_t lo, std::uint32_t hi) {
            walk_runs_lanes<true, Weighted, false, true, Count, Var, true>(t, image, p0, p1, e, base, lo, hi, c,
                                                                          nullptr, s, &pc);
        });
}

// One pass over the pixels in increasing order. For each bin the additions
// happen in the order of its CSR entries (increasing pixel) with the CSR
// kernels' expressions: w * I, w * c, w, w * w * v (or I, c, 1, v unweighted).
template <bool Weighted, bool Masked, bool Norm, bool Count, bool Var>
void walk(const PixelMajorTable& t, const double* image, std::size_t n_pixels, const double* correction,
          const std::uint8_t* mask, Sums s) {
    if (t.lanes == PixelMajorTable::kLanes) {
        walk_lanes<Weighted, Masked, Norm, Count, Var>(t, image, n_pixels, correction, mask, s);
        return;
    }
    if (t.lanes != 1) fault("table walk: partial sums per bin must be 1 or 8");
    if constexpr (!Weighted) {
        if (t.layout == PixelMajorTable::Layout::OnePerPixel) {
            split_by_bins(t, [&](std::uint32_t lo, std::uint32_t hi) {
                const auto segment = [&](std::size_t p0, std::size_t p1, const PixelMajorTable::Block&) {
                    walk_one_per_pixel<Masked, Norm, Count, Var>(t, image, p0, p1, lo, hi, correction, mask, s);
                };
                walk_blocks(t, n_pixels, lo, hi, segment, segment);
            });
            return;
        }
    }
    if constexpr (Weighted && !Norm && !Count) {
        if (t.layout == PixelMajorTable::Layout::Runs) {
            split_by_bins(t, [&](std::uint32_t lo, std::uint32_t hi) {
                walk_blocks(
                    t, n_pixels, lo, hi,
                    [&](std::size_t p0, std::size_t p1, const PixelMajorTable::Block& b) {
                        walk_runs<Masked, Var>(t, image, p0, p1, b.entry, b.base, hi, mask, s);
                    },
                    [&](std::size_t p0, std::size_t p1, const PixelMajorTable::Block& b) {
                        walk_runs_filtered<Masked, Var>(t, image, p0, p1, b.entry, b.base, lo, hi, mask, s);
                    });
            });
            return;
        }
    }
    // With or without the normalisation and count sums (a first call forms
    // the normalisation in the same walk).
    if constexpr (Weighted) {
        if (t.layout == PixelMajorTable::Layout::Deltas) {
            split_by_bins(t, [&](std::uint32_t lo, std::uint32_t hi) {
                const auto segment = [&](std::size_t p0, std::size_t p1, const PixelMajorTable::Block& b) {
                    walk_deltas<Masked, Norm, Count, Var>(t, image, p0, p1, b, lo, hi, correction, mask, s);
                };
                walk_blocks(t, n_pixels, lo, hi, segment, segment);
            });
            return;
        }
    }
    const double* weights = t.weights.data();
    t.visit(
        n_pixels, masked_pixel<Masked>(mask),
        [&](std::size_t p, std::size_t e, std::uint32_t b) {
            const double value = image[p];
            if constexpr (Weighted) {
                const double w = weights[e];
                s.signal[b] += w * value;
                if constexpr (Norm) s.norm[b] += w * correction[p];
                if constexpr (Count) s.count[b] += w;
                if constexpr (Var) s.variance[b] += w * w * poisson_variance(value);
            } else {
                s.signal[b] += value;
                if constexpr (Norm) s.norm[b] += correction[p];
                if constexpr (Count) s.count[b] += 1.0;
                if constexpr (Var) s.variance[b] += poisson_variance(value);
            }
        });
}

template <bool Weighted, bool Masked>
void walk_sums(const PixelMajorTable& t, std::span<const double> image, const double* correction,
               const std::uint8_t* mask, Sums s) {
    const double* I = image.data();
    const std::size_t n = image.size();
    const bool norm = s.norm != nullptr, count = s.count != nullptr, var = s.variance != nullptr;
    auto go = [&]<bool N, bool K, bool V>() { walk<Weighted, Masked, N, K, V>(t, I, n, correction, mask, s); };
    with_flags(go, norm, count, var);
}

void run_walk(const PixelMajorTable& t, std::span<const double> image, const double* correction,
              const std::uint8_t* mask, Sums s) {
    const bool weighted = !t.weights.empty();
    if (weighted && mask) walk_sums<true, true>(t, image, correction, mask, s);
    else if (weighted) walk_sums<true, false>(t, image, correction, mask, s);
    else if (mask) walk_sums<false, true>(t, image, correction, mask, s);
    else walk_sums<false, false>(t, image, correction, mask, s);
}

const std::uint8_t* bytes_of(const std::shared_ptr<const Mask>& mask) { return mask ? mask->bytes() : nullptr; }

// Sums of the walk with the normalisation taken from the table's memory when
// the same correction and mask were used before.
struct WalkResult {
    std::vector<double> signal, count, variance;
    std::shared_ptr<const BinNormalization> norm;
};

// `walk_image(s)` walks the image into the sums `s`; when it returns false
// (an image in bands that could not be read) nothing is remembered and the
// result is empty.
template <class WalkImage>
std::optional<WalkResult> walk_with_norm(const TableEntry& table, const PixelMajorTable& t,
                                         const SharedArray& correction, const std::shared_ptr<const Mask>& mask,
                                         bool count, bool variance, WalkImage&& walk_image) {
    const std::size_t n = t.n_bins;
    const std::size_t lanes = t.lanes;
    WalkResult r;
    r.signal.assign(n, 0.0);
    if (count) r.count.assign(n, 0.0);
    if (variance) r.variance.assign(n, 0.0);
    r.norm = table.normalization(correction, mask);
    std::shared_ptr<BinNormalization> fresh;
    if (!r.norm) {
        fresh = std::make_shared<BinNormalization>();
        fresh->correction = correction;
        fresh->mask = mask;
        fresh->sums.assign(n, 0.0);
    }
    // The walk sums into the bins' own arrays, or into `lanes` partial sums
    // per bin that are folded into them afterwards (the signal and the
    // variance paired in one array, see LaneSlots).
    std::vector<double> partial[3];
    const auto slots = [&](std::vector<double>& sums, std::vector<double>& own, std::size_t pair) -> double* {
        if (lanes == 1) return sums.data();
        own.assign(n * lanes * pair, 0.0);
        return own.data();
    };
    const std::size_t pair = variance ? 2 : 1;
    Sums s{slots(r.signal, partial[0], pair), fresh ? slots(fresh->sums, partial[1], 1) : nullptr,
           count ? slots(r.count, partial[2], 1) : nullptr, variance ? r.variance.data() : nullptr};
    if (lanes != 1 && variance) s.variance = s.signal + 1;
    const std::shared_ptr<const WalkPlan> plan = lanes != 1 ? table.walk_plan() : nullptr;
    s.plan = plan.get();
    if (!walk_image(s)) return std::nullopt;
    if (lanes != 1) {
        fold_lanes(s.signal, n, lanes, r.signal.data(), pair);
        if (fresh) fold_lanes(s.norm, n, lanes, fresh->sums.data());
        if (count) fold_lanes(s.count, n, lanes, r.count.data());
        if (variance) fold_lanes(s.variance, n, lanes, r.variance.data(), pair);
    }
    if (fresh) {
        r.norm = fresh;
        table.remember(std::move(fresh));
    }
    return r;
}

// The sums of one walk over the whole image.
WalkResult walk_whole(const TableEntry& table, std::span<const double> image, const SharedArray& correction,
                      const std::shared_ptr<const Mask>& mask, bool count, bool variance) {
    const PixelMajorTable& t = *table.walk();
    return *walk_with_norm(table, t, correction, mask, count, variance, [&](const Sums& s) {
        run_walk(t, image, correction->data(), bytes_of(mask), s);
        return true;
    });
}

TableSums divided_sums(const TableEntry& table, const WalkResult& r, bool with_variance) {
    TableSums out;
    const std::size_t n = table.n_bins();
    out.intensity.assign(n, 0.0);
    if (with_variance) out.errors.emplace(n, 0.0);
    for (std::size_t b = 0; b < n; ++b) {
        const double N = r.norm->sums[b];
        if (N == 0.0) continue;  // a NaN sum divides
        out.intensity[b] = r.signal[b] / N;
        if (with_variance) (*out.errors)[b] = std::sqrt(std::fmax(r.variance[b] / (N * N), 0.0));
    }
    out.normalization = std::shared_ptr<const std::vector<double>>(r.norm, &r.norm->sums);  // aliasing: no copy
    return out;
}

}  // namespace

TableSums table_integrate(const TableEntry& table, std::span<const double> image, const SharedArray& correction,
                          const std::shared_ptr<const Mask>& mask, bool with_variance) {
    return divided_sums(table, walk_whole(table, image, correction, mask, false, with_variance), with_variance);
}

bool walks_in_bands(const TableEntry& table) {
    const PixelMajorTable& t = *table.walk();
    using Layout = PixelMajorTable::Layout;
    return t.lanes == PixelMajorTable::kLanes && !t.blocks.empty() && t.block_pixels != 0 &&
           (t.layout == Layout::Runs || (t.layout == Layout::OnePerPixel && t.weights.empty()));
}

std::optional<TableSums> table_integrate(const TableEntry& table, const ImageBands& image,
                                         const SharedArray& correction, const std::shared_ptr<const Mask>& mask,
                                         bool with_variance) {
    if (!walks_in_bands(table)) fault("table walk: this table is not walked in bands");
    const PixelMajorTable& t = *table.walk();
    const std::size_t n = image.n_pixels;
    if (table.n_pixels() != n) fault("table built for another image size");
    const std::size_t band = std::max<std::size_t>(1, kBandPixels / t.block_pixels) * t.block_pixels;
    auto r = walk_with_norm(table, t, correction, mask, false, with_variance, [&](Sums s) {
        for (std::size_t p0 = 0; p0 < n; p0 += band) {
            const std::size_t p1 = std::min(n, p0 + band);
            const double* pixels = image.fill(p0, p1);
            if (pixels == nullptr) return false;
            // The walk indexes the image by pixel: pixel p of the band is at
            // (pixels - p0)[p], addressed as an integer so that no pointer
            // leaves the band's array.
            const auto* base = reinterpret_cast<const double*>(reinterpret_cast<std::uintptr_t>(pixels) -
                                                               p0 * sizeof(double));
            s.band_lo = p0;
            s.band_hi = p1;
            run_walk(t, std::span<const double>(base, n), correction->data(), bytes_of(mask), s);
        }
        return true;
    });
    if (!r) return std::nullopt;
    return divided_sums(table, *r, with_variance);
}

RawSums table_raw(const TableEntry& table, std::span<const double> image, const SharedArray& correction,
                  const std::shared_ptr<const Mask>& mask, bool with_variance) {
    WalkResult r = walk_whole(table, image, correction, mask, true, with_variance);
    RawSums out;
    out.signal = std::move(r.signal);
    out.normalization = r.norm->sums;
    out.count = std::move(r.count);
    if (with_variance) out.variance = std::move(r.variance);
    return out;
}

namespace {

// The spread walk: two passes over the samples of every bin in pixel order. The first sample of a bin sets the shift g
// (keeping the sums small); the first pass sums w * I, the weight c * w, the
// shifted values and w^2 * v, the second the squared deviations from the
// weighted mean. `pixels` gives each pixel's value I, correction c and
// variance v.
template <class Pixels>
SpreadResult spread_walk(const TableEntry& table, std::size_t n_pixels, const std::uint8_t* mask, const Pixels& pixels,
                         bool with_variance) {
    if (table.n_pixels() != n_pixels) fault("table built for another image size");
    const PixelMajorTable& t = *table.walk();
    const std::size_t n = t.n_bins;
    std::vector<std::uint8_t> seen(n, 0);
    std::vector<double> g(n, 0.0), signal(n, 0.0), weight(n, 0.0), shifted(n, 0.0), var(n, 0.0);
    std::vector<double> residual(n, -0.0);
    // One thread in pixel order: two plain passes beat splitting by bins here.
    const auto for_each_sample = [&](auto&& body) {
        t.visit(
            n_pixels, [&](std::size_t p) { return mask != nullptr && mask[p] != 0; },
            [&](std::size_t p, std::size_t e, std::uint32_t b) {
                const double w = t.weights.empty() ? 1.0 : t.weights[e];
                const double value = pixels.value(p);
                double x, cw;
                if (spread_sample(value, pixels.correction(p), w, x, cw)) body(b, p, value, w, cw, x);
            });
    };
    for_each_sample([&](std::uint32_t b, std::size_t p, double value, double w, double cw, double x) {
        if (!seen[b]) {
            seen[b] = 1;
            g[b] = x;
        }
        signal[b] += w * value;
        weight[b] += cw;
        shifted[b] += cw * (x - g[b]);
        if (with_variance) var[b] += w * w * pixels.variance(p);
    });
    std::vector<double> d(n, 0.0);
    for (std::size_t b = 0; b < n; ++b)
        if (seen[b]) d[b] = shifted[b] / weight[b];
    for_each_sample([&](std::uint32_t b, std::size_t, double, double, double cw, double x) {
        const double dev = x - g[b] - d[b];
        residual[b] += cw * (dev * dev);
    });

    SpreadResult out{std::vector<double>(n, 0.0), std::nullopt, std::vector<double>(n, 0.0),
                     std::vector<double>(n, 0.0)};
    std::vector<double> errors(n, 0.0);
    for (std::size_t b = 0; b < n; ++b) {
        if (!seen[b]) {
            out.spread[b] = std::nan("");
            continue;
        }
        out.intensity[b] = signal[b] / weight[b];
        out.normalization[b] = weight[b];
        errors[b] = std::sqrt(std::fmax(var[b], 0.0)) / weight[b];
        out.spread[b] = std::sqrt(std::fmax(residual[b] / weight[b], 0.0));
    }
    if (with_variance) out.errors = std::move(errors);
    return out;
}

}  // namespace

bool corrected_lanes(const TableEntry& table, std::span<const double> image, const PixelCorrection& pc,
                     std::vector<double>& signal, std::vector<double>& normalization, std::vector<double>* count,
                     std::vector<double>* variance) {
    const PixelMajorTable& t = *table.walk();
    using Layout = PixelMajorTable::Layout;
    const bool weighted = !t.weights.empty();
    if (t.lanes != PixelMajorTable::kLanes ||
        !(t.layout == Layout::Runs || (t.layout == Layout::OnePerPixel && !weighted)))
        return false;
    if (table.n_pixels() != image.size()) fault("table built for another image size");
    const std::size_t n = t.n_bins;
    // As walk_with_norm lays them out: kLanes partial sums per bin, the
    // signal paired with the variance.
    const std::size_t pair = variance != nullptr ? 2 : 1;
    std::vector<double> lanes_signal(n * kL * pair, 0.0), lanes_norm(n * kL, 0.0);
    std::vector<double> lanes_count(count != nullptr ? n * kL : 0, 0.0);
    Sums s{lanes_signal.data(), lanes_norm.data(), count != nullptr ? lanes_count.data() : nullptr,
           variance != nullptr ? lanes_signal.data() + 1 : nullptr};
    const std::shared_ptr<const WalkPlan> plan = table.walk_plan();
    s.plan = plan.get();
    auto go = [&]<bool W, bool K, bool V>() { walk_lanes_corrected<W, K, V>(t, image.data(), image.size(), pc, s); };
    with_flags(go, weighted, count != nullptr, variance != nullptr);
    fold_lanes(s.signal, n, kL, signal.data(), pair);
    fold_lanes(s.norm, n, kL, normalization.data());
    if (count != nullptr) fold_lanes(s.count, n, kL, count->data());
    if (variance != nullptr) fold_lanes(s.variance, n, kL, variance->data(), pair);
    return true;
}

SpreadResult table_spread(const TableEntry& table, std::span<const double> image, const SharedArray& correction,
                          const std::shared_ptr<const Mask>& mask, bool with_variance) {
    struct Pixels {
        const double* image;
        const double* c;
        double value(std::size_t p) const { return image[p]; }
        double correction(std::size_t p) const { return c[p]; }
        double variance(std::size_t p) const { return poisson_variance(image[p]); }
    };
    return spread_walk(table, image.size(), bytes_of(mask), Pixels{image.data(), correction->data()}, with_variance);
}

SpreadResult corrected_value_spread(const TableEntry& table, std::span<const double> image,
                                    std::span<const double> correction, const std::uint8_t* mask, bool with_variance) {
    if (correction.size() < image.size()) fault_index(correction.size(), correction.size());
    struct Pixels {
        const double* image;
        const double* c;
        double value(std::size_t p) const { return c[p] > 0.0 ? image[p] / c[p] : std::nan(""); }
        double correction(std::size_t) const { return 1.0; }
        double variance(std::size_t p) const { return poisson_variance(image[p]) / (c[p] * c[p]); }
    };
    return spread_walk(table, image.size(), mask, Pixels{image.data(), correction.data()}, with_variance);
}

}  // namespace quelvane
