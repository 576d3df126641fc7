#include "integration/robust.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "geometry/geometry.h"
#include "integration/pixel_correction.h"
#include "integration/robust_clip.h"
#include "integration/robust_samples.h"
#include "integration/robust_wide.h"
#include "integration/robust_window.h"
#include "integration/table_entry.h"
#include "integration/table_walk.h"
#include "integration/walk_split.h"
#include "math/binning.h"
#include "parallel/parallel.h"

namespace quelvane {
namespace {

using namespace robust_detail;


// Sums over a bin's samples, in their order, formed by the walk that
// gathers them: the weight W = sum cw, the weighted values S = sum cw x, the
// least and largest value, and the pixel count (sum w; for ValueWeight
// samples formed only when some share may differ from 1, see gather); for
// Sample also the Poisson sum V = sum v.
struct BinSums {
    double W = 0.0, S = 0.0;
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();
    double shares = 0.0;
    double V = 0.0;
};

// Every bin's samples in its own slice: bin b owns [start[b], start[b + 1])
// (room for all of its table entries, rounded up to whole cache lines) and
// uses the first size[b] slots. `sums`: per bin; `summed_shares`: whether
// their `shares` were formed (else the count is the number of samples, every
// share being 1).
template <class T>
struct BinnedSamples {
    std::vector<std::uint64_t> start;
    std::vector<std::uint32_t> size;
    std::vector<BinSums> sums;
    bool summed_shares = false;
    SampleBuffer buffer;
    T* samples() const noexcept { return buffer.get<T>(); }
};

// Adds n staged samples to a bin's sums, in order: their shares from the
// samples themselves (Sample) or, with Shares, from w (ValueWeight).
template <bool Shares, class S>
inline void add_line(BinSums& into, const S* s, const float* w, std::size_t n) noexcept {
    BinSums t = into;
    for (std::size_t i = 0; i < n; ++i) {
        t.W += s[i].cw;
        t.S += double(s[i].cw) * double(s[i].x);
        t.lowest = std::min(t.lowest, double(s[i].x));
        t.highest = std::max(t.highest, double(s[i].x));
        if constexpr (std::is_same_v<S, Sample>) {
            t.V += s[i].v;
            t.shares += s[i].w;
        } else if constexpr (Shares) {
            t.shares += w[i];
        }
    }
    into = t;
}

// Copies the samples of every bin, in pixel order, into the bin's slice.
// With `form_sums`, every bin's sums (BinSums) are formed on the way, in the
// samples' order; ValueWeight samples, which do not carry their shares w,
// have them staged and summed when some may differ from 1 (a weighted
// table, not the histogram method's equal weights).
template <class T>
BinnedSamples<T> gather(std::span<const Source> sources, bool form_sums) {
    constexpr std::size_t kPerLine = kLineSamples<T>;
    BinnedSamples<T> out;
    const std::size_t n_bins = sources.front().table->n_bins();
    out.size.assign(n_bins, 0);
    std::vector<std::uint64_t> room(n_bins, 0);
    bool weighted = false;
    for (const Source& src : sources) {
        const auto entries = src.table->entries_before(src.n_pixels);
        for (std::size_t b = 0; b < n_bins; ++b) room[b] += (*entries)[b + 1] - (*entries)[b];
        weighted = weighted || (!src.unit_weights && !src.table->walk()->weights.empty());
    }
    const bool sum_shares = std::is_same_v<T, ValueWeight> && weighted && form_sums;
    if (form_sums) out.sums.assign(n_bins, BinSums{});
    out.summed_shares = sum_shares;
    out.start = slice_starts<T>(room);
    out.buffer = SampleBuffer::take(std::max<std::uint64_t>(out.start.back(), 1) * sizeof(T));
    T* samples = out.samples();
    const std::uint64_t* start = out.start.data();
    std::uint32_t* size = out.size.data();
    BinSums* sums = out.sums.data();

    // The walk visits the bins in pixel order, hopping between hundreds of
    // slices: stores straight into them would each miss the caches. Each
    // bin's samples are staged in cache lines of its own instead
    // (the lines of a thread's bins stay in the caches), and every full stage
    // is streamed to the bin's slice in writes that bypass the caches.
    // The staged lines carry over from one source to the next. A bin's sums
    // take each stage as it is streamed out (the shares are staged beside
    // it): the same additions in the same order as a pass over the bin's
    // slice, while the stage is in the cache.
    const std::vector<std::uint32_t> bounds = bin_ranges(out.start);
    parallel::for_each(
        bounds.size() - 1,
        [&](std::size_t i) {
            const std::uint32_t lo = bounds[i], hi = bounds[i + 1];
            struct alignas(kLine) Line {
                T s[kPerLine];
            };
            static_assert(sizeof(Line) == kLine);
            const std::size_t staged_lines = (hi - lo) * kStagedLines * kLine <= kStageBytes ? kStagedLines : 1;
            const auto per_bin = static_cast<std::uint32_t>(staged_lines * kPerLine);  // samples staged per bin
            std::vector<Line> stage((hi - lo) * staged_lines);
            std::vector<float> stage_w(sum_shares ? (hi - lo) * per_bin : 0);
            // 32-bit counters: byte stores may alias anything and would make
            // the compiler reload every pointer of the loop after each one.
            std::vector<std::uint32_t> staged(hi - lo, 0);
            // Plain locals, so that the walk keeps them in registers.
            // Bin j's stage: per_bin samples from stage_s + j * per_bin (its shares likewise).
            T* const stage_s = stage.front().s;
            float* const stage_shares = stage_w.data();
            std::uint32_t* const fill = staged.data();
            T* const dst = samples;
            const std::uint64_t* const first = start;
            std::uint32_t* const used = size;
            BinSums* const bin_sums = sums;
            // One block of pixels' values and corrections (walk_formed).
            std::size_t block_pixels = 0;
            for (const Source& src : sources) block_pixels = std::max(block_pixels, src.table->walk()->block_pixels);
            std::vector<float> block_x(block_pixels);
            std::vector<double> block_c(block_pixels);
            float* const xs = block_x.data();
            double* const cs = block_c.data();
            std::vector<Listed> listed;
            for (const Source& src : sources) {
                const PixelCorrection pixels = src.pixels;  // a local copy: its pointers stay in registers
                const double* const image = src.image;
                const PixelMajorTable& t = *src.table->walk();
                const auto no_skip = [](std::size_t) { return false; };
                const bool plain = pixels.only_correction();
                const bool formed = formable(t);
                const auto walk_staged = [&]<bool Plain, bool Unit, bool Shares, std::uint32_t PerBin>() {
                    const auto stage_sample = [&](std::uint32_t b, const T& v,
                                                  double w) __attribute__((always_inline)) {
                        constexpr std::uint32_t staged_per_bin = PerBin;  // a constant of the loop
                        const std::size_t j = b - lo;
                        const std::uint32_t k = fill[j];
                        T* const line = stage_s + j * staged_per_bin;
                        put_sample(line + k, v);
                        if constexpr (Shares) stage_shares[j * staged_per_bin + k] = static_cast<float>(w);
                        if (k + 1 == staged_per_bin) {
                            stream_stage(dst + first[b] + used[b], line, staged_per_bin);
                            used[b] += staged_per_bin;
                            fill[j] = 0;
                            // Without shares there are no staged shares (stage_shares is empty).
                            const float* shares = Shares ? stage_shares + j * staged_per_bin : nullptr;
                            if (form_sums) add_line<Shares>(bin_sums[b], line, shares, staged_per_bin);
                        } else {
                            fill[j] = k + 1;
                        }
                    };
                    if (formed) {
                        // Each pixel's value and validity formed once per block (see robust_wide.h).
                        const auto entry = [&](std::uint32_t b, std::size_t p, float x, double c,
                                               double w) __attribute__((always_inline)) {
                            T v;
                            if (formed_sample<Unit>(x, c, image, p, w, v)) stage_sample(b, v, w);
                        };
                        walk_formed(t, src, Plain, lo, hi, xs, cs, listed, entry);
                        return;
                    }
                    walk_bins(t, src.n_pixels, lo, hi, no_skip, [&](std::uint32_t b, std::size_t p, double w) {
                        T v;
                        if (sample_of<Plain, Unit>(pixels, image, p, w, v)) stage_sample(b, v, w);
                    });
                };
                const auto walk = [&]<bool Plain, bool Unit, bool Shares>() {
                    constexpr auto kWide = static_cast<std::uint32_t>(kStagedLines * kPerLine);
                    constexpr auto kOne = static_cast<std::uint32_t>(kPerLine);
                    if (per_bin == kWide) walk_staged.template operator()<Plain, Unit, Shares, kWide>();
                    else walk_staged.template operator()<Plain, Unit, Shares, kOne>();
                };
                if (src.unit_weights) {
                    if (plain) walk.template operator()<true, true, false>();
                    else walk.template operator()<false, true, false>();
                } else if (sum_shares) {
                    if (plain) walk.template operator()<true, false, true>();
                    else walk.template operator()<false, false, true>();
                } else {
                    if (plain) walk.template operator()<true, false, false>();
                    else walk.template operator()<false, false, false>();
                }
            }
            finish_streams();
            for (std::uint32_t b = lo; b < hi; ++b) {
                const std::uint32_t k = fill[b - lo];
                const T* const line = stage_s + std::size_t{b - lo} * per_bin;
                if (sum_shares) add_line<true>(bin_sums[b], line, stage_shares + std::size_t{b - lo} * per_bin, k);
                else if (form_sums) add_line<false>(bin_sums[b], line, nullptr, k);
                for (std::uint32_t q = 0; q < k; ++q) dst[first[b] + used[b]++] = line[q];
            }
        },
        1);
    return out;
}

// ---- sigma clipping of one bin

// A bin's pixel count: the sum of the shares w of its samples, or their
// number for the histogram method (whose w holds 1 / c; see Sample).

// ---- sigma clipping without rounds

// The statistics of a bin's samples s[0, n) without rejection (max_iter 0),
// from the bin's sums formed by the gather.
BinStat unclipped_bin(const Sample* s, std::size_t n, const SigmaClipOptions& o, bool unit_weights,
                      const BinSums& sums) {
    BinStat out;
    if (n == 0) return out;
    const double W = sums.W;
    out.mean = sums.S / W;
    double shares = sums.shares;
    if (o.model == ClipErrorModel::Azimuthal) {
        // The pixel count (see Sample) in the same pass as the error's sums.
        double W2 = 0.0, R = 0.0;
        shares = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            W2 += double(s[i].cw) * double(s[i].cw);
            shares += s[i].w;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const double d = s[i].x - out.mean;
            R += double(s[i].cw) * (d * d);
        }
        out.error = std::sqrt(std::fmax(R / W, 0.0) * W2) / W;
    } else {
        // Every sample kept, in the gather's order: its sums are those of the bin.
        out.error = std::sqrt(sums.V) / W;
    }
    out.count = unit_weights ? static_cast<double>(n) : shares;
    return out;
}

// ---- sigma clipping with rounds, several bins in step
//
// A bin's rounds start from the sums of all of its samples (weight W,
// weighted values S, least and largest value), formed by a pass over the
// bin: that plain stream of reads also brings the bin into the cache for
// the rounds (measured: faster than taking the gather's sums). Each round
// finds the centre of the test (the median, or the mean S / W), rejects,
// and moves the kept samples down in their order; the kept samples' sums
// are those of the next round. With the median as centre:
// - the first round (or one after a round that filled no buckets) lays out
//   the level-0 value buckets as median_bucketed does, writes the bucket of
//   every sample (a byte), sums the buckets' weights from those, and copies
//   out the samples of the bucket the search continues in;
// - a round that has another after it writes the bucket of every kept
//   sample over its own layout (the kept values lie inside it), from which
//   the next round's bucket weights are summed (kept sample j adding to set
//   j % 4, as fill_buckets on the compacted samples) and its median's bucket
//   copied out.
// The median found is that of value_at_bucketed over all kept samples, to
// the last bit. The last round also forms the error's sums (Poisson).
//
// The sums of a pass are chains of additions, each waiting on the one
// before: however little else a pass does, it takes an addition's latency
// per sample. The bins of a group (kGroup neighbouring bins) therefore run
// their rounds in step: a round finds each bin's centre, rejects and
// compacts each bin's samples (clip::reject, which forms no sums), then
// adds up the kept samples of all bins of the group in one loop (one bin per
// vector lane where the processor has them), where the chains of different
// bins overlap. Each bin's sums are its own additions in its samples'
// order, so the results do not depend on the group or the thread.

constexpr std::size_t kGroup = 4;

// The sums of one bin's kept samples s[0, n), in their order: W, S, and
// as asked the Poisson sum V and pixel count (Final), the least and largest
// value (LoHi), the bucket weights (Fill).
struct KeptStream {
    const Sample* s = nullptr;
    const std::uint8_t* k = nullptr;  // each kept sample's bucket (Fill)
    std::size_t n = 0;
    double W = 0.0, S = 0.0, V = 0.0, shares = 0.0;
    double lowest = std::numeric_limits<double>::infinity(), highest = -std::numeric_limits<double>::infinity();
    double (*weight)[kBuckets] = nullptr;  // four sets, kept sample j adding to set j % 4 (Fill)
};

// Samples [from, to) of N streams, one sample of each in turn.
template <bool Fill, bool Final, bool LoHi, bool Prefetch, std::size_t N>
void add_in_step(KeptStream* const* streams, std::size_t from, std::size_t to) noexcept {
    std::array<KeptStream, N> t;
    for (std::size_t g = 0; g < N; ++g) t[g] = *streams[g];
    for (std::size_t j = from; j < to; ++j) {
        for (std::size_t g = 0; g < N; ++g) {
            KeptStream& a = t[g];
            if constexpr (Prefetch) prefetch_ahead(a.s, j);
            const Sample v = a.s[j];
            a.W += v.cw;
            a.S += double(v.cw) * double(v.x);
            if constexpr (Fill) a.weight[j % 4][a.k[j]] += v.cw;
            if constexpr (Final) {
                a.V += v.v;
                a.shares += v.w;
            }
            if constexpr (LoHi) {
                a.lowest = std::min(a.lowest, double(v.x));
                a.highest = std::max(a.highest, double(v.x));
            }
        }
    }
    for (std::size_t g = 0; g < N; ++g) *streams[g] = t[g];
}

// Forms the sums of every stream, the streams taken in step while they last.
template <bool Fill, bool Final, bool LoHi, bool Prefetch = false>
void add_kept(KeptStream* const* streams, std::size_t count) noexcept {
    std::size_t from = 0;
    for (;;) {
        std::array<KeptStream*, kGroup> on{};
        std::size_t n_on = 0, to = std::numeric_limits<std::size_t>::max();
        for (std::size_t g = 0; g < count; ++g) {
            if (streams[g]->n <= from) continue;
            on[n_on++] = streams[g];
            to = std::min(to, streams[g]->n);
        }
        switch (n_on) {
        case 0: return;
        case 1: add_in_step<Fill, Final, LoHi, Prefetch, 1>(on.data(), from, to); break;
        case 2: add_in_step<Fill, Final, LoHi, Prefetch, 2>(on.data(), from, to); break;
        case 3: add_in_step<Fill, Final, LoHi, Prefetch, 3>(on.data(), from, to); break;
        default: {
            clip::FourStreams f;
            for (std::size_t g = 0; g < 4; ++g) {
                const KeptStream& a = *on[g];
                f.s[g] = reinterpret_cast<const clip::Sample4*>(a.s);
                f.k[g] = a.k;
                f.weight[g] = a.weight;
                f.W[g] = a.W, f.S[g] = a.S, f.V[g] = a.V, f.shares[g] = a.shares;
                f.lowest[g] = a.lowest, f.highest[g] = a.highest;
            }
            if (!clip::add_four(f, from, to, Fill, Final, LoHi, Prefetch)) {
                add_in_step<Fill, Final, LoHi, Prefetch, 4>(on.data(), from, to);
                break;
            }
            for (std::size_t g = 0; g < 4; ++g) {
                KeptStream& a = *on[g];
                a.W = f.W[g], a.S = f.S[g], a.V = f.V[g], a.shares = f.shares[g];
                a.lowest = f.lowest[g], a.highest = f.highest[g];
            }
            break;
        }
        }
        from = to;
    }
}

// The spread sums of up to kGroup bins s[g][0, n[g]) in step: with
// `squares` Q[g] = sum cw^2 and P[g] = sum w, else Q[g] = sum cw (x -
// mean[g])^2 (the weighted squared deviations).
void spread_sums(const Sample* const* s, const std::size_t* n, const double* mean, double* Q, double* P,
                 std::size_t count, bool squares) noexcept {
    std::array<std::size_t, kGroup> on{};
    std::size_t from = 0;
    for (;;) {
        std::size_t n_on = 0, to = std::numeric_limits<std::size_t>::max();
        for (std::size_t g = 0; g < count; ++g) {
            if (n[g] <= from) continue;
            on[n_on++] = g;
            to = std::min(to, n[g]);
        }
        if (n_on == 0) return;
        bool done = false;
        if (n_on == 4) {
            std::array<const clip::Sample4*, 4> ss{};
            std::array<double, 4> mm{}, qq{}, pp{};
            for (std::size_t j = 0; j < 4; ++j) {
                ss[j] = reinterpret_cast<const clip::Sample4*>(s[on[j]]);
                mm[j] = mean[on[j]], qq[j] = Q[on[j]], pp[j] = P[on[j]];
            }
            done = clip::spread_four(ss.data(), mm.data(), qq.data(), pp.data(), from, to, squares);
            if (done)
                for (std::size_t j = 0; j < 4; ++j) Q[on[j]] = qq[j], P[on[j]] = pp[j];
        }
        if (!done) {
            for (std::size_t j = 0; j < n_on; ++j) {
                const std::size_t g = on[j];
                double q = Q[g], p = P[g];
                for (std::size_t i = from; i < to; ++i) {
                    if (squares) {
                        q += double(s[g][i].cw) * double(s[g][i].cw);
                        p += s[g][i].w;
                    } else {
                        const double d = s[g][i].x - mean[g];
                        q += double(s[g][i].cw) * (d * d);
                    }
                }
                Q[g] = q, P[g] = p;
            }
        }
        from = to;
    }
}

// One bin of a group: its kept samples s[0, n) and their sums, the level-0
// buckets filled for the next round (`next`, when `have_next`).
struct ClipLane {
    Sample* s = nullptr;
    std::size_t n = 0;
    bool running = false;  // rounds left to run
    double W = 0.0, S = 0.0, lowest = 0.0, highest = 0.0;
    Buckets next;
    bool have_next = false;
    bool final_sums = false;  // the last round rejected some: W and S are those of the last sums
    bool fill = false;        // this round
    KeptStream sums;
};

// The bucket a search over level-0 buckets `b` continues in for position a
// (as value_at_bucketed finds it); -1 when it would search the whole bin.
int median_bucket(const Buckets& b, double a) {
    double offset = a;
    std::size_t k = 0;
    for (; k + 1 < kBuckets && b.weight[k] <= offset; ++k) offset -= b.weight[k];
    return b.weight[k] > offset ? static_cast<int>(k) : -1;
}

// value_at_bucketed(s, n, a, lowest, highest, &b) with the samples of the
// bucket it continues in copied out first from their bucket indices k.
double median_from_buckets(Sample* s, std::size_t n, double a, double lowest, double highest, const Buckets& b,
                           const std::uint8_t* k, std::vector<Sample>& copy) {
    Captured<Sample> captured;
    const int bucket = median_bucket(b, a);
    if (bucket >= 0 && n >= kMinBucketed) {
        static thread_local std::vector<std::uint32_t> at;
        if (copy.size() < n) copy.resize(n);
        if (at.size() < n + 16) at.resize(n + 16);
        const std::size_t m = clip::copy_bucket(reinterpret_cast<const clip::Sample4*>(s), k, n,
                                                static_cast<std::uint8_t>(bucket),
                                                reinterpret_cast<clip::Sample4*>(copy.data()), at.data());
        captured = Captured<Sample>{copy.data(), m, static_cast<std::size_t>(bucket), static_cast<std::size_t>(bucket)};
    }
    return value_at_bucketed(s, n, a, lowest, highest, &b, captured);
}

// Bucket weights summed in four interleaved sets (kept sample j adding to
// set j mod 4), combined in the fixed pattern the search's own filling pass
// uses, into level-0 buckets `into` (whose sums start at zero).
void combine_sets(const double (&sets)[4][kBuckets], Buckets& into) {
    for (std::size_t k = 0; k < kBuckets; ++k) {
        into.weight[k] = (sets[0][k] + sets[1][k]) + (sets[2][k] + sets[3][k]);
        into.sum[k] = 0.0;
    }
}

// Bins that start a bucket layout of their own (the first round, or after a
// round that did not fill the next one's buckets): the layout
// median_bucketed takes (`layout`, over [lowest, top], `valid` where it has
// a width) and, for bins large enough to search by buckets, every sample's
// bucket in k_scratch and the level-0 bucket weights (`level0`, `summed`),
// formed for all of them in step.
struct FreshLayouts {
    std::array<Buckets, kGroup> layout{}, level0{};
    std::array<double, kGroup> top{};
    std::array<bool, kGroup> valid{}, summed{};
};

void fresh_layouts(std::array<ClipLane, kGroup>& lane, std::size_t count, std::vector<std::uint8_t>* k_scratch,
                   double (*weight)[4][kBuckets], FreshLayouts& fresh) {
    std::array<KeptStream*, kGroup> streams{};
    std::size_t n_streams = 0;
    for (std::size_t g = 0; g < count; ++g) {
        ClipLane& L = lane[g];
        if (!L.running || L.have_next) continue;
        const double top = first_level_top(L.lowest, L.highest, L.W, L.S);
        Buckets& layout = fresh.layout[g];
        layout.lo = L.lowest;
        layout.inv_width = double(kBuckets) / (top - L.lowest);
        fresh.top[g] = top;
        fresh.valid[g] = top > L.lowest && std::isfinite(layout.inv_width);
        if (L.n < kMinBucketed || !fresh.valid[g]) continue;
        robust_wide::bucket_indices(&L.s[0].x, sizeof(Sample) / sizeof(float), L.n, layout.lo, layout.inv_width,
                                    double(kBuckets - 1), k_scratch[g].data());
        L.sums = KeptStream{};
        L.sums.s = L.s;
        L.sums.k = k_scratch[g].data();
        L.sums.n = L.n;
        L.sums.weight = weight[g];
        std::memset(weight[g], 0, sizeof weight[g]);
        streams[n_streams++] = &L.sums;
        fresh.summed[g] = true;
    }
    add_kept<true, false, false>(streams.data(), n_streams);  // (their W and S are not used)
    for (std::size_t g = 0; g < count; ++g) {
        if (!fresh.summed[g]) continue;
        fresh.level0[g] = fresh.layout[g];
        combine_sets(weight[g], fresh.level0[g]);
    }
}

// The results of a group whose rounds have ended: the error's sums of every
// bin's kept samples, in step, then each bin's mean, error and pixel count.
void finish_group(std::array<ClipLane, kGroup>& lane, const std::uint32_t* n, std::size_t count, bool azimuthal,
                  bool unit_weights, BinStat* out) {
    // The azimuthal error's sums, in step: sum cw^2 and the pixel count, then
    // the spread about the final mean.
    std::array<double, kGroup> squares{}, pixels{}, spread{}, unused{};
    if (azimuthal) {
        std::array<const Sample*, kGroup> xs{};
        std::array<std::size_t, kGroup> ns{};
        std::array<double, kGroup> means{};
        for (std::size_t g = 0; g < count; ++g) {
            if (n[g] == 0) continue;
            xs[g] = lane[g].s;
            ns[g] = lane[g].n;
            means[g] = lane[g].S / lane[g].W;
        }
        spread_sums(xs.data(), ns.data(), means.data(), squares.data(), pixels.data(), count, true);
        spread_sums(xs.data(), ns.data(), means.data(), spread.data(), unused.data(), count, false);
    }
    // The Poisson error's sums (and the pixel count) of the kept samples of
    // every bin, in step: those of the last round, and of bins whose rounds
    // ended early.
    if (!azimuthal) {
        std::array<KeptStream*, kGroup> last{};
        std::size_t n_last = 0;
        for (std::size_t g = 0; g < count; ++g) {
            ClipLane& L = lane[g];
            if (n[g] == 0) continue;
            L.sums = KeptStream{};
            L.sums.s = L.s;
            L.sums.n = L.n;
            last[n_last++] = &L.sums;
        }
        add_kept<false, true, false>(last.data(), n_last);
    }
    for (std::size_t g = 0; g < count; ++g) {
        ClipLane& L = lane[g];
        if (n[g] == 0) continue;
        BinStat& b = out[g];
        double shares = 0.0;
        if (azimuthal) {
            b.mean = L.S / L.W;
            b.error = std::sqrt(std::fmax(spread[g] / L.W, 0.0) * squares[g]) / L.W;
            shares = pixels[g];
        } else {
            if (L.final_sums) {
                L.W = L.sums.W;
                L.S = L.sums.S;
            }
            b.mean = L.S / L.W;
            b.error = std::sqrt(L.sums.V) / L.W;
            shares = L.sums.shares;
        }
        b.count = unit_weights ? static_cast<double>(L.n) : shares;
    }
}

// Sigma clipping of bins s[g][0, n[g]), g < count <= kGroup, with rounds to
// run (max_iter > 0), in step.
void clip_group(Sample* const* s, const std::uint32_t* n, std::size_t count, const SigmaClipOptions& o,
                bool unit_weights, BinStat* out) {
    static_assert(sizeof(Sample) == sizeof(clip::Sample4) && offsetof(Sample, x) == offsetof(clip::Sample4, x) &&
                  offsetof(Sample, cw) == offsetof(clip::Sample4, cw) &&
                  offsetof(Sample, w) == offsetof(clip::Sample4, w) && offsetof(Sample, v) == offsetof(clip::Sample4, v));
    // Per thread: each bin's bucket indices and bucket sums, and the copy of a median's bucket.
    static thread_local std::vector<std::uint8_t> k_scratch[kGroup];
    static thread_local std::vector<Sample> copy_scratch;
    static thread_local double weight[kGroup][4][kBuckets];
    const double k2 = o.threshold * o.threshold;
    const bool azimuthal = o.model == ClipErrorModel::Azimuthal;
    const bool median = o.centre == ClipCentre::Median;
    std::array<ClipLane, kGroup> lane;
    std::array<KeptStream*, kGroup> streams{};
    std::size_t n_streams = 0;
    for (std::size_t g = 0; g < count; ++g) {
        ClipLane& L = lane[g];
        L.s = s[g];
        L.n = n[g];
        L.running = L.n > 0;
        out[g] = BinStat{};
        if (!L.running) continue;
        L.sums = KeptStream{};
        L.sums.s = L.s;
        L.sums.n = L.n;
        L.sums.lowest = L.sums.highest = L.s[0].x;
        streams[n_streams++] = &L.sums;
        if (k_scratch[g].size() < L.n) k_scratch[g].resize(L.n);
    }
    // Sums of the whole bins.
    add_kept<false, false, true, true>(streams.data(), n_streams);
    for (std::size_t g = 0; g < count; ++g) {
        ClipLane& L = lane[g];
        if (!L.running) continue;
        L.W = L.sums.W;
        L.S = L.sums.S;
        L.lowest = L.sums.lowest;
        L.highest = L.sums.highest;
    }
    for (std::uint64_t round = 0; round < o.max_iter; ++round) {
        const bool final_round = round + 1 == o.max_iter && !azimuthal;
        std::array<KeptStream*, kGroup> filling{}, plain{};
        std::size_t n_filling = 0, n_plain = 0;
        std::array<double, kGroup> centre{};  // of each bin's test
        FreshLayouts fresh;
        if (median) fresh_layouts(lane, count, k_scratch, weight, fresh);
        for (std::size_t g = 0; g < count; ++g) {
            ClipLane& L = lane[g];
            if (!L.running) continue;
            const std::size_t m_n = L.n;
            double m = L.S / L.W;
            Buckets layout;
            bool fill = false;
            if (median) {
                if (L.have_next) {
                    layout = L.next;
                    m = median_from_buckets(L.s, m_n, 0.5 * L.W, L.lowest, L.highest, L.next, k_scratch[g].data(),
                                            copy_scratch);
                } else {
                    // median_bucketed(s, n, W / 2, lowest, top, W), its level-0 buckets summed above.
                    layout = fresh.layout[g];
                    L.have_next = fresh.valid[g];
                    if (fresh.summed[g])
                        m = median_from_buckets(L.s, m_n, 0.5 * L.W, L.lowest, fresh.top[g], fresh.level0[g],
                                                k_scratch[g].data(), copy_scratch);
                    else
                        m = value_at_bucketed(L.s, m_n, 0.5 * L.W, L.lowest, fresh.top[g], nullptr);
                }
                fill = L.have_next && round + 1 < o.max_iter && m_n > kMinBucketed;
            }
            L.next = layout;  // the next round's buckets are filled over this round's layout
            L.fill = fill;
            centre[g] = m;
        }
        // The azimuthal spread of each bin about its mean, in step (after the
        // medians, which may reorder the samples).
        std::array<double, kGroup> spread{}, unused{};
        if (azimuthal) {
            std::array<const Sample*, kGroup> xs{};
            std::array<std::size_t, kGroup> ns{};
            std::array<double, kGroup> means{};
            for (std::size_t g = 0; g < count; ++g) {
                if (!lane[g].running) continue;
                xs[g] = lane[g].s;
                ns[g] = lane[g].n;
                means[g] = lane[g].S / lane[g].W;
            }
            spread_sums(xs.data(), ns.data(), means.data(), spread.data(), unused.data(), count, false);
        }
        for (std::size_t g = 0; g < count; ++g) {
            ClipLane& L = lane[g];
            if (!L.running) continue;
            const std::size_t m_n = L.n;
            const double m = centre[g];
            const bool fill = L.fill;
            const Buckets& layout = L.next;
            const double spread_limit = azimuthal ? k2 * (spread[g] / L.W) : 0.0;
            const double poisson_level = k2 * std::fmax(m, 0.0);
            clip::RejectPass p;
            p.s = reinterpret_cast<clip::Sample4*>(L.s);
            p.n = m_n;
            p.m = m;
            p.level = azimuthal ? spread_limit : poisson_level;
            p.azimuthal = azimuthal;
            if (fill) {
                p.fill = true;
                p.layout = clip::BucketLayout{layout.lo, layout.inv_width, double(kBuckets - 1)};
                p.k_out = k_scratch[g].data();
            }
            clip::reject(p);
            L.sums = KeptStream{};
            L.sums.s = L.s;
            L.sums.n = p.kept;
            if (fill) {
                L.sums.k = k_scratch[g].data();
                L.sums.weight = weight[g];
                std::memset(weight[g], 0, sizeof weight[g]);
                filling[n_filling++] = &L.sums;
            } else {
                plain[n_plain++] = &L.sums;
            }
        }
        // (The last round's sums are formed after the rounds, with those of bins whose rounds ended early.)
        if (!final_round) {
            add_kept<true, false, false>(filling.data(), n_filling);
            add_kept<false, false, true>(plain.data(), n_plain);
        }
        for (std::size_t g = 0; g < count; ++g) {
            ClipLane& L = lane[g];
            if (!L.running) continue;
            const KeptStream& r = L.sums;
            if (L.fill) combine_sets(weight[g], L.next);
            L.have_next = L.fill;
            // Nothing rejected, or nothing would remain (then nothing was moved either).
            if (r.n == 0) {
                L.running = false;
                continue;
            }
            if (final_round) {
                // The kept samples' sums are the result (unless every sample was kept: then
                // W and S stay those formed before this round's median, as they are).
                L.final_sums = r.n < L.n;
                L.n = r.n;
                L.running = false;
                continue;
            }
            if (r.n == L.n) {
                L.running = false;
                continue;
            }
            L.n = r.n;
            L.W = r.W;
            L.S = r.S;
            L.lowest = r.lowest;
            L.highest = r.highest;
        }
    }
    finish_group(lane, n, count, azimuthal, unit_weights, out);
}

// `sums`: the bin's sums formed by the gather; `count` its pixel count.
template <class T>
BinStat quantile_bin(T* s, std::size_t n, const QuantileWindow& q, const BinSums& sums, double count) {
    BinStat out;
    if (n == 0) return out;
    const double W = sums.W, S = sums.S, lowest = sums.lowest, highest = sums.highest;
    out.count = count;
    if (q.lo == q.hi) {
        if (q.lo <= 0.0) out.mean = lowest;
        else if (q.lo >= 1.0) out.mean = highest;
        else out.mean = median_bucketed(s, n, q.lo * W, lowest, first_level_top(lowest, highest, W, S), W);
        return out;
    }
    const double a = q.lo * W, b = q.hi * W;
    const double top = first_level_top(lowest, highest, W, S);
    // Both ends of the window start from the same level-0 buckets: filled
    // once, with the samples around each end's predicted value copied out.
    Buckets level0;
    std::array<Captured<T>, 2> near{};
    const bool shared = n >= kMinBucketed && q.lo > 0.0 && q.hi < 1.0 &&
                        fill_predicted<true>(s, n, lowest, top, std::array<double, 2>{q.lo, q.hi}, level0, near);
    const Buckets* first = shared ? &level0 : nullptr;
    const double upper = q.hi >= 1.0 ? S : integral_below_bucketed(s, n, b, lowest, top, first, near[1]);
    const double lower = q.lo <= 0.0 ? 0.0 : integral_below_bucketed(s, n, a, lowest, top, first, near[0]);
    out.mean = (upper - lower) / (b - a);
    return out;
}

// ---- shared prologue

struct Prepared {
    GeometrySnapshot geometry;
    std::shared_ptr<const Mask> mask;
    SharedLut table;
    bool unit_weights = false;  // histogram method: equal weights per pixel
};

// The checks and arrays every call needs, before its table.
Prepared prologue(IntegratorCore& core, std::span<const double> image, std::size_t rows, std::size_t cols,
                  const CallOptions& options) {
    if (image.size() != rows * cols) fault("Image dimensions must match data");
    if (!(options.normalization_factor > 0.0) || !std::isfinite(options.normalization_factor))
        fault("normalization_factor must be a finite number > 0");
    if (auto wrong = core.corrections_shape_error(rows, cols)) fault(*wrong);
    Prepared p;
    p.geometry = core.ensure_geometry(rows, cols);
    p.mask = core.effective_mask();
    if (p.mask) check_mask_shape(*p.mask, rows, cols);
    return p;
}

Prepared prepare(IntegratorCore& core, std::span<const double> image, std::size_t rows, std::size_t cols,
                 std::uint64_t n_points, const CallOptions& options) {
    if (n_points == 0) fault("n_points must be positive");
    core.require_bin_capacity(n_points, 1, true);
    Prepared p = prologue(core, image, rows, cols, options);
    std::optional<Lut1dKey> key = core.lut_1d_key(n_points);
    if (!key) {
        // The histogram method bins pixel centres over the automatic range
        // (its integrate1d does not use a radial range): the counting table
        // without a range does the same.
        key.emplace();
        key->variant = LutVariant::Counting;
        key->n_points = n_points;
        key->unit = core.unit();
        p.unit_weights = true;
    }
    p.table = core.ensure_lut_1d(*key, p.geometry).shared();
    return p;
}

// The per-pixel corrections of the call, as the integrations apply them:
// mask (with the flat's invalid pixels), dark, valid range, the correction
// array (solid angle, polarization, flat) and the 1-D sector. The
// normalization factor divides the results, not the samples.
PixelCorrection call_correction(const IntegratorCore& core, const Prepared& prep, const CallOptions& options) {
    PixelCorrection pc;
    pc.correction = prep.geometry.correction->data();
    pc.mask = prep.mask ? prep.mask->bytes() : nullptr;
    if (core.dark()) pc.dark = core.dark().data;
    if (core.valid_low() || core.valid_high()) {
        pc.has_valid_range = true;
        if (core.valid_low()) pc.valid_low = *core.valid_low();
        if (core.valid_high()) pc.valid_high = *core.valid_high();
    }
    if (options.azimuthal_sector) {
        pc.chi = prep.geometry.chi->data();
        pc.chi_low = options.azimuthal_sector->first;
        pc.chi_span = options.azimuthal_sector->second - options.azimuthal_sector->first;
    }
    return pc;
}

Source source_of(const IntegratorCore& core, const Prepared& prep, std::span<const double> image,
                 const CallOptions& options) {
    return Source{prep.table.get(), image.data(), image.size(), call_correction(core, prep, options),
                  prep.unit_weights};
}

// The average of every bin over the pooled samples of the sources, each bin
// worked on by one thread in a fixed order (the results do not depend on the
// number of threads); intensities and errors divided by `factor`. `one_d`:
// the sources' tables are 1-D (the windowed form may apply).
// Quantiles need only the value and weight of each sample (ValueWeight),
// sigma clipping all of Sample.
void per_bin_stats(std::span<const Source> sources, bool one_d, double factor, const RobustAverage& average,
                   std::vector<double>& intensity, std::optional<std::vector<double>>& errors_out,
                   std::vector<double>& count) {
    const std::size_t n = sources.front().table->n_bins();
    const bool unit_weights = sources.front().unit_weights;
    intensity.assign(n, 0.0);
    count.assign(n, 0.0);
    const auto put = [&](std::size_t b, const BinStat& s) {
        intensity[b] = factor == 1.0 ? s.mean : s.mean / factor;
        count[b] = s.count;
    };
    // One image through a 1-D table: the windowed form where it applies (see
    // robust_window.h); its results are the gathering form's up to the order
    // of the additions.
    if (one_d && sources.size() == 1 && window::applies(sources.front(), average)) {
        const std::vector<BinStat> stats = window::averages(sources.front(), average);
        for (std::size_t b = 0; b < n; ++b) put(b, stats[b]);
        if (average.kind == RobustAverage::Kind::SigmaClip) {
            std::vector<double> errors(n, 0.0);
            for (std::size_t b = 0; b < n; ++b) errors[b] = factor == 1.0 ? stats[b].error : stats[b].error / factor;
            errors_out = std::move(errors);
        }
        return;
    }
    if (average.kind == RobustAverage::Kind::Quantiles) {
        const BinnedSamples<ValueWeight> binned = gather<ValueWeight>(sources, true);
        parallel::for_each(
            n,
            [&](std::size_t b) {
                const std::uint32_t m = binned.size[b];
                const BinSums& sums = binned.sums[b];
                const double pixels = binned.summed_shares ? sums.shares : static_cast<double>(m);
                put(b, quantile_bin(binned.samples() + binned.start[b], m, average.window, sums, pixels));
            },
            kBinGrain);
        return;
    }
    // Clipping with rounds to run forms the bins' sums itself (see clip_group).
    const bool no_rounds = average.clip.max_iter == 0;
    const BinnedSamples<Sample> binned = gather<Sample>(sources, no_rounds);
    std::vector<double> errors(n, 0.0);
    if (no_rounds) {
        parallel::for_each(
            n,
            [&](std::size_t b) {
                const BinStat s = unclipped_bin(binned.samples() + binned.start[b], binned.size[b], average.clip,
                                                unit_weights, binned.sums[b]);
                put(b, s);
                errors[b] = factor == 1.0 ? s.error : s.error / factor;
            },
            kBinGrain);
    } else {
        // Groups of neighbouring bins in step (see clip_group).
        parallel::for_each(
            (n + kGroup - 1) / kGroup,
            [&](std::size_t group) {
                const std::size_t b0 = group * kGroup, bins = std::min(kGroup, n - b0);
                std::array<Sample*, kGroup> s{};
                std::array<BinStat, kGroup> st{};
                for (std::size_t g = 0; g < bins; ++g) s[g] = binned.samples() + binned.start[b0 + g];
                clip_group(s.data(), binned.size.data() + b0, bins, average.clip, unit_weights, st.data());
                for (std::size_t g = 0; g < bins; ++g) {
                    put(b0 + g, st[g]);
                    errors[b0 + g] = factor == 1.0 ? st[g].error : st[g].error / factor;
                }
            },
            1);
    }
    errors_out = std::move(errors);
}

}  // namespace

Result<ClipErrorModel> parse_clip_error_model(std::string_view name) {
    if (name == "poisson") return ClipErrorModel::Poisson;
    if (name == "azimuthal") return ClipErrorModel::Azimuthal;
    return fail(Error::value("error_model must be 'poisson' or 'azimuthal', not '" + std::string(name) + "'"));
}

Result<ClipCentre> parse_clip_centre(std::string_view name) {
    if (name == "median") return ClipCentre::Median;
    if (name == "mean") return ClipCentre::Mean;
    return fail(Error::value("centre must be 'median' or 'mean', not '" + std::string(name) + "'"));
}

Result<void> check_sigma_clip_options(const SigmaClipOptions& options) {
    if (!(options.threshold > 0.0)) return fail(Error::value("threshold must be positive"));
    return {};
}

Result<void> check_quantile_window(const QuantileWindow& w) {
    if (!(w.lo >= 0.0) || !(w.lo <= w.hi) || !(w.hi <= 1.0))
        return fail(Error::value("quantiles must satisfy 0 <= low <= high <= 1"));
    return {};
}

Result<void> check_average(const RobustAverage& average) {
    return average.kind == RobustAverage::Kind::SigmaClip ? check_sigma_clip_options(average.clip)
                                                          : check_quantile_window(average.window);
}

RobustProfile robust_1d(IntegratorCore& core, std::span<const double> image, std::size_t rows, std::size_t cols,
                        std::uint64_t n_points, const RobustAverage& average, const CallOptions& call) {
    const RobustInput input{&core, image, rows, cols};
    return robust_1d_pooled(std::span<const RobustInput>(&input, 1), n_points, average, call);
}

RobustProfile robust_1d_pooled(std::span<const RobustInput> inputs, std::uint64_t n_points,
                               const RobustAverage& average, const CallOptions& call) {
    if (auto ok = check_average(average); !ok) fault(ok.error().text);
    if (inputs.empty()) fault("a robust average needs at least one image");
    std::vector<Prepared> prepared;
    std::vector<Source> sources;
    prepared.reserve(inputs.size());
    for (const RobustInput& in : inputs) {
        prepared.push_back(prepare(*in.core, in.image, in.rows, in.cols, n_points, call));
        const Prepared& prep = prepared.back();
        if (prep.table->n_bins() != prepared.front().table->n_bins() || prep.unit_weights != prepared.front().unit_weights)
            fault("pooled robust averages need tables of the same bins");
        sources.push_back(source_of(*in.core, prep, in.image, call));
    }
    RobustProfile out;
    out.radial = prepared.front().table->radial_centres();
    for (double& r : out.radial) r = reported_value(inputs.front().core->unit(), r);
    per_bin_stats(sources, true, call.normalization_factor, average, out.intensity, out.errors, out.count);
    return out;
}

RobustProfile2d robust_2d(IntegratorCore& core, std::span<const double> image, std::size_t rows, std::size_t cols,
                          std::uint64_t n_radial, std::uint64_t n_azimuthal, std::optional<AzimuthalPair> pair,
                          const RobustAverage& average, const CallOptions& call) {
    if (auto ok = check_average(average); !ok) fault(ok.error().text);
    if (n_radial == 0) fault("n_radial must be positive");
    if (n_azimuthal == 0) fault("n_azimuthal must be positive");
    if (call.azimuthal_sector) fault("a 2-D robust average takes no 1-D azimuthal sector");
    const std::optional<Lut2dKey> key = core.lut_2d_key(n_radial, n_azimuthal, pair);
    if (!key) fault("2-D robust averages need a table method, not the histogram method");
    core.require_bin_capacity(n_radial, n_azimuthal, true);
    Prepared prep = prologue(core, image, rows, cols, call);
    prep.table = core.ensure_lut_2d(*key, prep.geometry).shared();
    const Source source = source_of(core, prep, image, call);
    RobustProfile2d out;
    const CsrLut& axis = prep.table->axis();
    out.radial = bin_centres(axis.radial_min_2d, axis.radial_width_2d, axis.n_radial);
    for (double& r : out.radial) r = reported_value(core.unit(), r);
    out.azimuthal = bin_centres(axis.azimuthal_min, axis.azimuthal_width, axis.n_azimuthal);
    per_bin_stats(std::span<const Source>(&source, 1), false, call.normalization_factor, average, out.intensity,
                  out.errors, out.count);
    return out;
}

RobustProfile sigma_clip_1d(IntegratorCore& core, std::span<const double> image, std::size_t rows, std::size_t cols,
                            std::uint64_t n_points, const SigmaClipOptions& options, const CallOptions& call) {
    return robust_1d(core, image, rows, cols, n_points, RobustAverage::sigma_clip(options), call);
}

RobustProfile median_1d(IntegratorCore& core, std::span<const double> image, std::size_t rows, std::size_t cols,
                        std::uint64_t n_points, const QuantileWindow& window, const CallOptions& call) {
    return robust_1d(core, image, rows, cols, n_points, RobustAverage::quantiles(window), call);
}

}  // namespace quelvane
