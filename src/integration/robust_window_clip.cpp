// Sigma clipping of one bin from its window (see robust_window.h).
//
// The kept set of a round is made of the safe samples (known by their sums
// only; never rejected, since every centre the rounds test lies in the
// window), the held samples inside the window that are safe as well (the
// "fixed" ones: never rejected either) and the other held samples (the
// "tested" ones: those outside the window and those inside that some centre
// in the window might reject), which every round tests. The fixed samples
// are the bulk of what is held: the window is narrow against k sigma.
//
// A round's median is found from the weight below the window (safe sums and
// kept tested samples below lo) and the kept samples inside it, sorted by
// value. In a bin holding many samples, one pass (eight samples to an
// instruction where the processor has 64-byte vectors) sums the fixed
// samples, writes each one's value bucket over the window and copies out
// the others; a second adds up the fixed samples' bucket weights. The
// tested samples inside the window (none in the usual case; every sample
// with an unbounded window, whose buckets then span the values inside it)
// add their weights to their buckets while they are kept. Each round finds
// its bucket from the buckets' cumulative weights and sorts the samples of
// that bucket (the fixed ones copied out once, kept for later rounds). The
// samples inside the window of a small bin are sorted once, and each round
// walks the kept ones.
// The sums are formed in fixed orders (pixel order, sorted order, bucket
// order), so the result depends on nothing but the bin's inputs.
#include "integration/robust_window.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QV_WINDOW_WIDE 1
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's 64-byte-vector intrinsics start from a register deliberately left
// undefined, which its -Wmaybe-uninitialized reports at every use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define QV_WINDOW [[gnu::target("avx512f,avx512bw,avx512vl,avx512dq,popcnt")]]
#else
#define QV_WINDOW_WIDE 0
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace quelvane::window {
namespace {

// Value buckets of the samples inside the window (bins holding many samples).
constexpr std::size_t kBuckets = 128;
static_assert((kBuckets & (kBuckets - 1)) == 0);
// The rounds find their bucket in two steps: its group of buckets, then the
// bucket in the group.
constexpr std::size_t kGroupBuckets = 8;
constexpr std::size_t kGroups = kBuckets / kGroupBuckets;
constexpr std::uint8_t kNotFixed = 0xff;  // the bucket byte of a held sample that is not fixed
// The samples inside the window of a bin holding fewer than this are sorted
// rather than bucketed.
constexpr std::size_t kMinBucketed = 32;
// A median position closer than this (relative to the kept weight) to an
// end of the weight inside the window is too close to call: the sums below
// and inside the window are rounded (in another order than the gathering
// form's), so the median might be a sample outside the window that is not
// held, or the average with one.
constexpr double kCallMargin = 1e-9;

enum class Side : std::uint8_t { Below = 0, Inside = 1, Above = 2 };

// A held sample the rounds test.
struct Tested {
    Sample s;
    Side side;
    bool kept;
    std::uint8_t bucket;       // its value bucket (read for samples inside the window)
    std::uint32_t rejected_in;  // the round (counted from 1) that rejected it
};

// The sums of a set of samples, in the order they were added.
struct Sums {
    double W = 0.0, S = 0.0, V = 0.0, shares = 0.0;
    void add(const Sample& s) noexcept {
        W += double(s.cw);
        S += double(s.cw) * double(s.x);
        V += double(s.v);
        shares += double(s.w);
    }
};

// A sample inside the window as a small bin holds it: value, weight
// and, for a tested sample, its index among the tested ones (else -1).
struct Inside {
    float x, cw;
    std::int32_t tested;
};

// Per-thread scratch (each bin of a call runs on one thread).
struct Scratch {
    std::vector<Tested> tested;  // the first n_tested (room for every held sample)
    std::size_t n_tested = 0;
    std::vector<std::uint8_t> bucket;  // per held sample: its bucket, or kNotFixed
    std::vector<float> weight;         // per held sample: its weight when fixed, else 0
    std::vector<Sample> others;        // the held samples that are not fixed
    std::vector<Sample> runs;          // the copied-out buckets, each sorted by value
    std::vector<std::uint32_t> at;     // clip::copy_bucket's positions
    std::vector<Sample> mix[2];        // a bucket's fixed and kept tested samples
    std::vector<Inside> inside;        // a small bin's samples inside the window
};

Scratch& scratch() {
    static thread_local Scratch s;
    return s;
}

// The pass over the held samples of a bin holding many that finds the fixed
// ones (inside the window and safe there). Per sample: its value bucket
// (kNotFixed when not fixed) and its weight in the buckets (0 when not
// fixed); the fixed samples' sums, sample i adding to
// lane i mod 8; the other samples copied out in their order. The vector loop
// (eight samples to a step, on processors with 64-byte vectors) and the
// portable one give the same bits: the same IEEE operations on every
// element, the same lanes.
constexpr std::size_t kLanes = 8;

struct FixedPass {
    const Sample* s = nullptr;
    std::size_t n = 0;
    double lo = 0.0, hi = 0.0;
    double lo_level = 0.0, hi_level = 0.0;  // safe_for_window's products of the window's ends
    double bucket_lo = 0.0, inv_width = 0.0;  // buckets of value: (x - bucket_lo) inv_width, clamped to [0, kBuckets - 1]
    std::uint8_t* bucket = nullptr;         // n bytes
    float* weight = nullptr;                // n
    Sample* others = nullptr;               // room for n
    // Results.
    std::size_t i = 0, n_fixed = 0, n_others = 0;
    double W[kLanes] = {}, S[kLanes] = {}, V[kLanes] = {}, shares[kLanes] = {};
};

inline std::uint8_t bucket_of(double x, double lo, double inv_width) noexcept {
    const double q = (x - lo) * inv_width;
    const double below = q > 0.0 ? q : 0.0;
    return static_cast<std::uint8_t>(below < double(kBuckets - 1) ? below : double(kBuckets - 1));
}

void fixed_pass_portable(FixedPass& p) noexcept {
    for (std::size_t i = p.i; i < p.n; ++i) {
        const Sample s = p.s[i];
        const double x = s.x, cw = s.cw, w = s.w;
        const bool inside = p.lo <= x && x <= p.hi;
        const double dl = x - p.lo, dh = x - p.hi;
        const bool safe = dl * dl * cw <= p.lo_level * w && dh * dh * cw <= p.hi_level * w;
        const bool fixed = inside && safe;
        const std::size_t j = i % kLanes;
        if (fixed) {
            p.W[j] += cw;
            p.S[j] += cw * x;
            p.V[j] += double(s.v);
            p.shares[j] += w;
        }
        p.bucket[i] = fixed ? bucket_of(x, p.bucket_lo, p.inv_width) : kNotFixed;
        p.weight[i] = fixed ? s.cw : 0.0f;
        p.n_fixed += fixed ? 1 : 0;
        p.others[p.n_others] = s;
        p.n_others += fixed ? 0 : 1;
    }
    p.i = p.n;
}

#if QV_WINDOW_WIDE

QV_WINDOW void fixed_pass_wide(FixedPass& p) noexcept {
    // Lanes 0-7 of a pair of vectors (four samples each): values and
    // weights, or shares and variance shares, of samples 0-7.
    const __m512i pick_xc = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
    const __m512i pick_wv = _mm512_setr_epi32(2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31);
    const __m512d lo = _mm512_set1_pd(p.lo), hi = _mm512_set1_pd(p.hi);
    const __m512d lo_level = _mm512_set1_pd(p.lo_level), hi_level = _mm512_set1_pd(p.hi_level);
    const __m512d bucket_lo = _mm512_set1_pd(p.bucket_lo), inv_width = _mm512_set1_pd(p.inv_width);
    const __m512d zero = _mm512_setzero_pd();
    const __m512d last = _mm512_set1_pd(double(kBuckets - 1));
    const __m256i not_fixed = _mm256_set1_epi32(kNotFixed);
    __m512d W = _mm512_loadu_pd(p.W), S = _mm512_loadu_pd(p.S), V = _mm512_loadu_pd(p.V);
    __m512d shares = _mm512_loadu_pd(p.shares);
    std::size_t i = p.i, n_fixed = p.n_fixed, n_others = p.n_others;
    for (; i + kLanes <= p.n; i += kLanes) {
        const float* f = reinterpret_cast<const float*>(p.s + i);
        const __m512i z0 = _mm512_loadu_si512(f), z1 = _mm512_loadu_si512(f + 16);
        const __m512 xc = _mm512_permutex2var_ps(_mm512_castsi512_ps(z0), pick_xc, _mm512_castsi512_ps(z1));
        const __m512 wv = _mm512_permutex2var_ps(_mm512_castsi512_ps(z0), pick_wv, _mm512_castsi512_ps(z1));
        const __m256 cw_f = _mm512_extractf32x8_ps(xc, 1);
        const __m512d x = _mm512_cvtps_pd(_mm512_castps512_ps256(xc)), cw = _mm512_cvtps_pd(cw_f);
        const __m512d w = _mm512_cvtps_pd(_mm512_castps512_ps256(wv)), v = _mm512_cvtps_pd(_mm512_extractf32x8_ps(wv, 1));
        const __mmask8 inside = _mm512_cmp_pd_mask(lo, x, _CMP_LE_OQ) & _mm512_cmp_pd_mask(x, hi, _CMP_LE_OQ);
        const __m512d dl = _mm512_sub_pd(x, lo), dh = _mm512_sub_pd(x, hi);
        const __mmask8 safe =
            _mm512_cmp_pd_mask(_mm512_mul_pd(_mm512_mul_pd(dl, dl), cw), _mm512_mul_pd(lo_level, w), _CMP_LE_OQ) &
            _mm512_cmp_pd_mask(_mm512_mul_pd(_mm512_mul_pd(dh, dh), cw), _mm512_mul_pd(hi_level, w), _CMP_LE_OQ);
        const __mmask8 fixed = inside & safe;
        W = _mm512_mask_add_pd(W, fixed, W, cw);
        S = _mm512_mask_add_pd(S, fixed, S, _mm512_mul_pd(cw, x));
        V = _mm512_mask_add_pd(V, fixed, V, v);
        shares = _mm512_mask_add_pd(shares, fixed, shares, w);
        // The buckets as bucket_of: max and min return their second operand
        // unless the first is greater (less), as its selections do.
        const __m512d q =
            _mm512_min_pd(_mm512_max_pd(_mm512_mul_pd(_mm512_sub_pd(x, bucket_lo), inv_width), zero), last);
        const __m256i k = _mm256_mask_mov_epi32(not_fixed, fixed, _mm512_cvttpd_epi32(q));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p.bucket + i), _mm256_cvtepi32_epi8(k));
        _mm256_storeu_ps(p.weight + i, _mm256_maskz_mov_ps(fixed, cw_f));
        n_fixed += static_cast<std::size_t>(__builtin_popcount(fixed));
        const unsigned others = ~unsigned{fixed} & 0xffu;
        if (others != 0) {
            // Written whole (the lanes after the selected are scratch, covered
            // by later stores or beyond what is kept: room for n samples).
            _mm512_storeu_si512(p.others + n_others, _mm512_maskz_compress_epi64(clip::kSamplePairs[others & 15u], z0));
            n_others += static_cast<std::size_t>(__builtin_popcount(others & 15u));
            _mm512_storeu_si512(p.others + n_others, _mm512_maskz_compress_epi64(clip::kSamplePairs[others >> 4], z1));
            n_others += static_cast<std::size_t>(__builtin_popcount(others >> 4));
        }
    }
    _mm512_storeu_pd(p.W, W);
    _mm512_storeu_pd(p.S, S);
    _mm512_storeu_pd(p.V, V);
    _mm512_storeu_pd(p.shares, shares);
    p.i = i;
    p.n_fixed = n_fixed;
    p.n_others = n_others;
}

#endif

// Runs the pass to its end (the vector loop where the processor has it, the
// portable one for the rest).
void fixed_pass(FixedPass& p, clip::Path path) noexcept {
#if QV_WINDOW_WIDE
    if (path == clip::Path::Best && clip::wide_available()) fixed_pass_wide(p);
#else
    (void)path;
#endif
    fixed_pass_portable(p);
}

// The lanes' sums added up in a fixed pattern.
double lanes_sum(const double (&lane)[kLanes]) noexcept {
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// The span [from, to] of the buckets of an unbounded window: the bulk of
// the values inside it, as 63 of them spread over the bin show it (a few
// zingers or dark pixels far from the bulk would leave it in a bucket or
// two of buckets spanning every value). Values beyond either end fall into
// the first or last bucket, which keeps the buckets in the order of the
// values: the span decides only how many samples the rounds sort.
constexpr std::size_t kProbes = 63;

void spread_of(const ClipBin& bin, double& from, double& to) {
    std::array<float, kProbes> probe;
    std::size_t n = 0;
    for (std::size_t j = 0; j < kProbes; ++j) {
        const float x = bin.held[(2 * j + 1) * bin.n_held / (2 * kProbes)].x;
        if (bin.lo <= x && x <= bin.hi) probe[n++] = x;
    }
    std::sort(probe.begin(), probe.begin() + static_cast<std::ptrdiff_t>(n));
    from = to = 0.0;
    if (n == 0) return;
    // The middle 7/8 of the probes, and a quarter of their spread beyond.
    const double a = probe[n / 16], b = probe[n - 1 - n / 16];
    from = a - 0.25 * (b - a);
    to = b + 0.25 * (b - a);
}

// The median search of bins that hold many samples: the samples inside the
// window in value buckets. The fixed ones' bucket weights are summed once;
// the tested ones inside the window (none in the usual case; every sample
// with an unbounded window) add theirs while they are kept. Each round finds
// its bucket from the buckets' cumulative weights and sorts the samples of
// that bucket (the fixed ones copied out once, kept for later rounds).
class BucketedInside {
public:
    // Sums the fixed samples of the held ones and copies the others to the
    // tested ones.
    void fill(const ClipBin& bin, double k2, clip::Path path, Scratch& sc, Sums& fixed, std::size_t& n_fixed) {
        const double lo = bin.lo, hi = bin.hi;
        held_ = bin.held;
        n_held_ = bin.n_held;
        sc_ = &sc;
        if (sc.bucket.size() < n_held_ + 16) sc.bucket.resize(n_held_ + 16);
        if (sc.weight.size() < n_held_) sc.weight.resize(n_held_);
        if (sc.others.size() < n_held_) sc.others.resize(n_held_);
        if (sc.tested.size() < n_held_) sc.tested.resize(n_held_);
        if (sc.runs.size() < n_held_) sc.runs.resize(n_held_);
        if (sc.at.size() < n_held_ + 16) sc.at.resize(n_held_ + 16);
        for (std::vector<Sample>& mix : sc.mix)
            if (mix.size() < n_held_) mix.resize(n_held_);
        bucket_ = sc.bucket.data();
        // The buckets span the window; an unbounded one, the bulk of the
        // values inside it (see spread_of).
        double bucket_lo = lo, top = hi;
        if (!(std::isfinite(lo) && std::isfinite(hi))) spread_of(bin, bucket_lo, top);
        const double inv_width = double(kBuckets) / (top - bucket_lo);
        FixedPass pass;
        pass.s = held_;
        pass.n = n_held_;
        pass.lo = lo;
        pass.hi = hi;
        // safe_for_window's test with its products of the window's ends formed once.
        constexpr double kMargin = 1.0 - 1e-9;
        pass.lo_level = kMargin * (k2 * lo);
        pass.hi_level = kMargin * (k2 * hi);
        pass.bucket_lo = bucket_lo;
        pass.inv_width = top > bucket_lo && std::isfinite(inv_width) ? inv_width : 0.0;
        pass.bucket = sc.bucket.data();
        pass.weight = sc.weight.data();
        pass.others = sc.others.data();
        fixed_pass(pass, path);
        fixed.W = lanes_sum(pass.W);
        fixed.S = lanes_sum(pass.S);
        fixed.V = lanes_sum(pass.V);
        fixed.shares = lanes_sum(pass.shares);
        n_fixed = pass.n_fixed;
        tested_inside_ = false;
        for (std::size_t i = 0; i < pass.n_others; ++i) {
            const Sample& o = sc.others[i];
            // Without branches: the sides of the samples outside the window
            // come in no order.
            const bool above_lo = o.x >= lo, above_hi = o.x > hi;
            const auto side = static_cast<Side>(int{above_lo} + int{above_hi});
            sc.tested[i] = Tested{o, side, true, bucket_of(o.x, pass.bucket_lo, pass.inv_width), 0};
            tested_inside_ |= side == Side::Inside;
        }
        sc.n_tested = pass.n_others;
        tested_ = std::span<const Tested>(sc.tested.data(), pass.n_others);
        // The fixed samples' bucket weights in four interleaved sets (sample
        // i into set i mod 4): neighbouring samples often share a bucket, and
        // each addition would wait on the one before. A sample that is not
        // fixed adds its zero weight to the last bucket.
        double weight[4][kBuckets] = {};
        const std::uint8_t* const b = bucket_;
        const float* const cw = sc.weight.data();
        std::size_t i = 0;
        for (; i + 4 <= n_held_; i += 4) {
            weight[0][b[i] & (kBuckets - 1)] += double(cw[i]);
            weight[1][b[i + 1] & (kBuckets - 1)] += double(cw[i + 1]);
            weight[2][b[i + 2] & (kBuckets - 1)] += double(cw[i + 2]);
            weight[3][b[i + 3] & (kBuckets - 1)] += double(cw[i + 3]);
        }
        for (; i < n_held_; ++i) weight[i % 4][b[i] & (kBuckets - 1)] += double(cw[i]);
        for (std::size_t k = 0; k < kBuckets; ++k)
            fixed_weight_[k] = (weight[0][k] + weight[1][k]) + (weight[2][k] + weight[3][k]);
        if (tested_inside_) {
            tested_weight_.fill(0.0);
            for (const Tested& t : tested_) add_weight(t);
        }
        run_start_.fill(-1);
        n_run_ = 0;
    }

    // The bucket weights of the kept tested samples inside the window, for
    // the next round: restarted, then added sample by sample.
    void restart_weights() noexcept {
        if (!tested_inside_) return;  // the fixed samples' weights stay
        tested_weight_.fill(0.0);
        summed_ = false;
    }
    void add_weight(const Tested& t) noexcept {
        if (t.side == Side::Inside) tested_weight_[t.bucket] += double(t.s.cw);
    }

    // The value at position `off` of the kept samples inside the window,
    // sorted by value (as value_at: on the border of two samples, their
    // average); false when it cannot be told (the position at the start of
    // the first sample, or rounding between the buckets' sums and a
    // bucket's own).
    bool value_at(double off, double& value) {
        sum_buckets();
        if (!(off < group_below_[kGroups])) {
            // At or beyond the whole weight by rounding: the largest value.
            double highest = -std::numeric_limits<double>::infinity();
            for (std::size_t i = 0; i < n_held_; ++i)
                if (bucket_[i] != kNotFixed) highest = std::max(highest, double(held_[i].x));
            for (const Tested& t : tested_)
                if (t.side == Side::Inside && t.kept) highest = std::max(highest, double(t.s.x));
            value = highest;
            return std::isfinite(value);
        }
        // The first group, then the first bucket in it, whose end lies beyond off.
        const double* end = std::upper_bound(group_below_.data() + 1, group_below_.data() + kGroups + 1, off);
        const auto g = static_cast<std::size_t>(end - group_below_.data()) - 1;
        double below = group_below_[g];
        std::size_t k = g * kGroupBuckets;
        for (; k + 1 < (g + 1) * kGroupBuckets && !(below + weight_[k] > off); ++k) below += weight_[k];
        const double in_bucket = off - below;
        const Run r = run(k, 0);
        double cum = 0.0;
        for (std::size_t j = 0; j < r.n; ++j) {
            const double before = cum;
            cum += double(r.s[j].cw);
            if (!(cum > in_bucket)) continue;
            if (before == in_bucket) {
                if (j > 0) {
                    value = 0.5 * (double(r.s[j - 1].x) + double(r.s[j].x));
                    return true;
                }
                // At the start of the bucket: the average with the largest
                // value of the buckets below.
                std::size_t b = k;
                while (b > 0 && !(weight_[b - 1] > 0.0)) --b;
                if (b == 0) return false;
                const Run left = run(b - 1, 1);
                if (left.n == 0) return false;
                value = 0.5 * (double(left.s[left.n - 1].x) + double(r.s[j].x));
                return true;
            }
            value = r.s[j].x;
            return true;
        }
        return false;  // the bucket's own sum fell short of its weight by rounding
    }

private:
    struct Run {
        const Sample* s;
        std::size_t n;
    };

    // The buckets' weights (the fixed samples' and the kept tested ones',
    // once a round) and the weight below each group of buckets (a chain of kGroups
    // additions; the groups' own sums are independent chains).
    void sum_buckets() {
        if (summed_) return;
        if (tested_inside_)
            for (std::size_t k = 0; k < kBuckets; ++k) weight_[k] = fixed_weight_[k] + tested_weight_[k];
        else
            weight_ = fixed_weight_;
        std::array<double, kGroups> group{};
        for (std::size_t k = 0; k < kBuckets; ++k) group[k / kGroupBuckets] += weight_[k];
        group_below_[0] = 0.0;
        for (std::size_t g = 0; g < kGroups; ++g) group_below_[g + 1] = group_below_[g] + group[g];
        summed_ = true;
    }

    // The kept samples of bucket k sorted by value: the fixed ones, copied
    // out on first use, and the kept tested ones (then all of them in
    // sc_->mix[slot]).
    Run run(std::size_t k, int slot) {
        if (run_start_[k] < 0) {
            Sample* out = sc_->runs.data() + n_run_;
            const std::size_t n = clip::copy_bucket(held_, bucket_, n_held_, static_cast<std::uint8_t>(k), out,
                                                    sc_->at.data());
            std::sort(out, out + n, [](const Sample& a, const Sample& b) { return a.x < b.x; });
            run_start_[k] = static_cast<std::int64_t>(n_run_);
            run_size_[k] = n;
            n_run_ += n;
        }
        const Run fixed{sc_->runs.data() + run_start_[k], run_size_[k]};
        if (!tested_inside_) return fixed;
        Sample* mix = sc_->mix[slot].data();
        std::size_t n = 0;
        for (const Tested& t : tested_)
            if (t.side == Side::Inside && t.kept && t.bucket == k) mix[n++] = t.s;
        if (n == 0) return fixed;
        std::copy(fixed.s, fixed.s + fixed.n, mix + n);
        n += fixed.n;
        std::sort(mix, mix + n, [](const Sample& a, const Sample& b) { return a.x < b.x; });
        return Run{mix, n};
    }

    const Sample* held_ = nullptr;
    std::size_t n_held_ = 0;
    Scratch* sc_ = nullptr;
    const std::uint8_t* bucket_ = nullptr;
    std::span<const Tested> tested_;
    bool tested_inside_ = false;  // some tested sample lies inside the window
    bool summed_ = false;
    std::array<double, kBuckets> fixed_weight_;    // of the fixed samples of each bucket
    std::array<double, kBuckets> tested_weight_;   // of the kept tested samples of each bucket
    std::array<double, kBuckets> weight_;          // of the kept samples of each bucket
    std::array<double, kGroups + 1> group_below_;  // the weight of the groups below g
    std::array<std::int64_t, kBuckets> run_start_;
    std::array<std::size_t, kBuckets> run_size_;
    std::size_t n_run_ = 0;
};

// The median search of small bins: every held sample inside the window
// sorted by value once.
class SortedInside {
public:
    void fill(const ClipBin& bin, double k2, Scratch& sc, Sums& fixed, std::size_t& n_fixed) {
        sc.inside.clear();
        if (sc.tested.size() < bin.n_held) sc.tested.resize(bin.n_held);
        Tested* const tested = sc.tested.data();
        std::size_t n = 0, n_tested = 0;
        for (std::size_t i = 0; i < bin.n_held; ++i) {
            const Sample& s = bin.held[i];
            const double x = s.x;
            if (x < bin.lo || x > bin.hi) {
                tested[n_tested++] = Tested{s, x < bin.lo ? Side::Below : Side::Above, true, 0, 0};
                continue;
            }
            if (safe_for_window(x, s.cw, s.w, bin.lo, bin.hi, k2)) {
                fixed.add(s);
                ++n;
                sc.inside.push_back(Inside{s.x, s.cw, -1});
            } else {
                sc.inside.push_back(Inside{s.x, s.cw, static_cast<std::int32_t>(n_tested)});
                tested[n_tested++] = Tested{s, Side::Inside, true, 0, 0};
            }
        }
        sc.n_tested = n_tested;
        n_fixed = n;
        std::sort(sc.inside.begin(), sc.inside.end(), [](const Inside& a, const Inside& b) { return a.x < b.x; });
        inside_ = sc.inside.data();
        n_inside_ = sc.inside.size();
        tested_ = sc.tested.data();
    }

    // (It reads the tested samples' flags itself.)
    void restart_weights() noexcept {}
    void add_weight(const Tested&) noexcept {}

    // The value at position `off` of the kept samples inside the window,
    // sorted by value (as value_at); false without any.
    bool value_at(double off, double& value) const {
        double cum = 0.0;
        bool have_left = false;
        double left = 0.0;
        for (std::size_t j = 0; j < n_inside_; ++j) {
            const Inside& e = inside_[j];
            if (e.tested >= 0 && !tested_[e.tested].kept) continue;
            const double before = cum;
            cum += double(e.cw);
            if (cum > off) {
                value = before == off && have_left ? 0.5 * (left + double(e.x)) : double(e.x);
                return true;
            }
            left = e.x;
            have_left = true;
        }
        value = left;  // at or beyond the whole weight by rounding
        return have_left;
    }

private:
    const Inside* inside_ = nullptr;
    std::size_t n_inside_ = 0;
    const Tested* tested_ = nullptr;
};

// The weight of the kept tested samples below, inside and above the window.
// The sums of the samples of `items` that `take` selects (sample(item)
// gives the sample), item i into partial sums i mod 4 (kept in registers),
// added up in a fixed pattern.
template <class T, class Take, class Of>
Sums four_way_sums(std::span<const T> items, Take&& take, Of&& sample) noexcept {
    Sums p0, p1, p2, p3;
    const auto add = [&](Sums& to, const T& item) {
        if (take(item)) to.add(sample(item));
    };
    std::size_t i = 0;
    for (; i + 4 <= items.size(); i += 4) {
        add(p0, items[i]);
        add(p1, items[i + 1]);
        add(p2, items[i + 2]);
        add(p3, items[i + 3]);
    }
    if (i < items.size()) add(p0, items[i]);
    if (i + 1 < items.size()) add(p1, items[i + 1]);
    if (i + 2 < items.size()) add(p2, items[i + 2]);
    Sums out;
    out.W = (p0.W + p1.W) + (p2.W + p3.W);
    out.S = (p0.S + p1.S) + (p2.S + p3.S);
    out.V = (p0.V + p1.V) + (p2.V + p3.V);
    out.shares = (p0.shares + p1.shares) + (p2.shares + p3.shares);
    return out;
}

// Weights by side of the window, summed in two interleaved sets (tested
// sample i into set i mod 2, kept in registers).
// v where c holds, else +0 (as c ? v : 0.0, without a branch: the sides of
// the samples outside the window come in no order).
inline double where(bool c, double v) noexcept {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & (std::uint64_t{0} - std::uint64_t{c}));
}

struct SideWeights {
    double below = 0.0, inside = 0.0, above = 0.0;
    void add(const Tested& t, double cw) noexcept {
        below += where(t.side == Side::Below, cw);
        inside += where(t.side == Side::Inside, cw);
        above += where(t.side == Side::Above, cw);
    }
};

std::array<double, 3> combined(const SideWeights& even, const SideWeights& odd) noexcept {
    return {even.below + odd.below, even.inside + odd.inside, even.above + odd.above};
}

std::array<double, 3> side_weights(std::span<const Tested> tested) noexcept {
    SideWeights even, odd;
    const auto add = [](SideWeights& to, const Tested& t) { to.add(t, where(t.kept, t.s.cw)); };
    std::size_t i = 0;
    for (; i + 2 <= tested.size(); i += 2) {
        add(even, tested[i]);
        add(odd, tested[i + 1]);
    }
    if (i < tested.size()) add(even, tested[i]);
    return combined(even, odd);
}

// The rounds over the safe sums, the fixed samples' sums and the tested
// samples, with the median search `inside`.
template <class InsideSearch>
ClipOutcome rounds(const ClipBin& bin, const SigmaClipOptions& o, bool unit_weights, InsideSearch& inside,
                   std::span<Tested> tested, const Sums& fixed, std::size_t n_fixed) {
    const double k2 = o.threshold * o.threshold;
    const std::size_t n_untested = bin.n_safe + n_fixed;  // never rejected
    const double W_untested = bin.W + fixed.W;
    std::size_t n_tested = tested.size();
    // The kept tested samples' weight below, inside and above the window
    // (two interleaved partial sums each: a bin may hold thousands), formed
    // for the first round here and for each next one by the rejecting pass.
    std::array<double, 3> side = side_weights(tested);
    for (std::uint64_t round = 0; round < o.max_iter && n_untested + n_tested > 0; ++round) {
        const double W = W_untested + ((side[0] + side[1]) + side[2]);
        const double below = bin.W_below + side[0];
        const double inside_weight = fixed.W + side[1];
        const double above = (bin.W - bin.W_below) + side[2];
        const double off = 0.5 * W - below;
        const double margin = kCallMargin * W;
        // The median must lie strictly inside the weight of the samples held
        // inside the window, clear of either end where samples lie beyond it.
        if (below > 0.0 && !(off > margin)) return {};
        if (above > 0.0 && !(inside_weight - off > margin)) return {};
        double m = 0.0;
        if (!inside.value_at(off, m)) return {};
        // The test of clip::reject, in double precision; the samples that
        // stay add their weights for the next round.
        const double level = k2 * std::fmax(m, 0.0);
        const auto stamp = static_cast<std::uint32_t>(round + 1);
        std::size_t rejected = 0;
        SideWeights even, odd;
        inside.restart_weights();
        const auto test = [&](Tested& t, SideWeights& next) {
            if (!t.kept) return;
            const double d = double(t.s.x) - m;
            if (d * d * double(t.s.cw) > level * double(t.s.w)) {
                t.kept = false;
                t.rejected_in = stamp;
                ++rejected;
                return;
            }
            next.add(t, t.s.cw);
            inside.add_weight(t);
        };
        std::size_t i = 0;
        for (; i + 2 <= tested.size(); i += 2) {
            test(tested[i], even);
            test(tested[i + 1], odd);
        }
        if (i < tested.size()) test(tested[i], even);
        if (rejected == 0) break;  // nothing rejected
        if (n_untested + n_tested == rejected) {
            // Nothing would remain: the kept samples stay as they were.
            for (Tested& t : tested)
                if (t.rejected_in == stamp) t.kept = true;
            break;
        }
        n_tested -= rejected;
        side = combined(even, odd);
    }
    const Sums kept = four_way_sums(
        std::span<const Tested>(tested), [](const Tested& t) { return t.kept; },
        [](const Tested& t) -> const Sample& { return t.s; });
    ClipOutcome out;
    out.found = true;
    const double W = W_untested + kept.W;
    if (n_untested + n_tested == 0 || !(W != 0.0)) return out;
    out.mean = ((bin.S + fixed.S) + kept.S) / W;
    out.error = std::sqrt((bin.V + fixed.V) + kept.V) / W;
    out.count = unit_weights ? static_cast<double>(n_untested + n_tested) : (bin.shares + fixed.shares) + kept.shares;
    return out;
}

// The statistics of every sample of the bin.
ClipOutcome all_kept(const ClipBin& bin, bool unit_weights) {
    const Sums held = four_way_sums(
        std::span<const Sample>(bin.held, bin.n_held), [](const Sample&) { return true; },
        [](const Sample& s) -> const Sample& { return s; });
    const double W = bin.W + held.W;
    ClipOutcome out;
    out.found = true;
    if (bin.n_safe + bin.n_held == 0 || !(W != 0.0)) return out;
    out.mean = (bin.S + held.S) / W;
    out.error = std::sqrt(bin.V + held.V) / W;
    out.count = unit_weights ? static_cast<double>(bin.n_safe + bin.n_held) : bin.shares + held.shares;
    return out;
}

}  // namespace

ClipOutcome clip_bin(const ClipBin& bin, const SigmaClipOptions& options, bool unit_weights) {
    return clip_bin(bin, options, unit_weights, clip::Path::Best);
}

ClipOutcome clip_bin(const ClipBin& bin, const SigmaClipOptions& options, bool unit_weights, clip::Path path) {
    const double k2 = options.threshold * options.threshold;
    // Without rounds, or without a threshold (the test then rejects nothing:
    // its level is infinite, or not a number for a centre at or below zero),
    // every sample is kept whatever the medians: no median is needed.
    if (options.max_iter == 0 || !(k2 < std::numeric_limits<double>::infinity()))
        return all_kept(bin, unit_weights);
    Scratch& sc = scratch();
    Sums fixed;
    std::size_t n_fixed = 0;
    if (bin.n_held >= kMinBucketed) {
        BucketedInside inside;
        inside.fill(bin, k2, path, sc, fixed, n_fixed);
        return rounds(bin, options, unit_weights, inside, std::span(sc.tested.data(), sc.n_tested), fixed, n_fixed);
    }
    SortedInside inside;
    inside.fill(bin, k2, sc, fixed, n_fixed);
    return rounds(bin, options, unit_weights, inside, std::span(sc.tested.data(), sc.n_tested), fixed, n_fixed);
}

}  // namespace quelvane::window
