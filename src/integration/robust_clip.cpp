/*
 * Runs the per-sample passes of sigma clipping over one bin's samples: an in-place stable
 * rejection with optional bucket indices, the copy of one bucket's samples, four-bin running sums
 * and four-bin spread sums. Each pass has a portable loop and a 64-byte vector loop that the
 * public entry points pick at run time. reject and copy_bucket run the vector loop over whole
 * blocks of 16 samples and then always call the portable loop, which continues from the progress
 * left in RejectPass or from the returned position. add_four and spread_four return false without
 * the vector loops, and the caller then forms the sums itself.
 */
#include "integration/robust_clip.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Set only on x86-64 under GCC or Clang, where gnu::target and __builtin_cpu_supports exist;
// otherwise every entry point takes the portable route or returns false.
#define QV_CLIP_WIDE 1
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's 64-byte-vector intrinsics start from a register deliberately left
// undefined, which its -Wmaybe-uninitialized reports at every use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Compiles only the marked functions for these extensions, so they must be reached only after
// wide_available() is true.
#define QV_CLIP [[gnu::target("avx512f,avx512bw,avx512vl,avx512dq,popcnt")]]
#else
#define QV_CLIP_WIDE 0
#endif

namespace quelvane::clip {
namespace {

// The comparisons are written so a not-a-number k fails k > 0.0 and gives bucket 0. Example: lo =
// 10, inv_width = 0.5, last = 63 gives x = 14 → 2, x = 5 → k = -2.5 → 0, x = 1000 → 495 → 63; the
// cast truncates toward zero.
inline std::uint8_t bucket_of(double x, const BucketLayout& b) noexcept {
    const double k = (x - b.lo) * b.inv_width;
    const double below = k > 0.0 ? k : 0.0;
    return static_cast<std::uint8_t>(below < b.last ? below : b.last);
}

// The portable loops, from where the vector ones stopped.
template <bool Azimuthal, bool Fill>
void reject_portable(RejectPass& p) noexcept {
    // Starts at p.i and p.kept rather than at 0, so it finishes what the vector loop left (the
    // last n mod 16 samples) or, on the portable path, does everything.
    Sample4* const s = p.s;
    std::size_t kept = p.kept;
    const double m = p.m, level = p.level;
    for (std::size_t i = p.i; i < p.n; ++i) {
        // The sample is copied out before s[kept] is written, and kept <= i, so the in-place
        // compaction keeps the order and overwrites only samples already read.
        const Sample4 v = s[i];
        const double d = double(v.x) - m;
        // A not-a-number level or difference makes the comparison false, so the sample is kept.
        // Azimuthal example: m = 100, level = 900 keeps x = 125 (625) and rejects x = 140 (1600).
        const bool reject = Azimuthal ? d * d > level : d * d * double(v.cw) > level * double(v.w);
        if (reject) continue;
        if constexpr (Fill) p.k_out[kept] = bucket_of(v.x, p.layout);
        s[kept++] = v;
    }
    // Every sample is now tested, which is what lets reject promise to run the pass to its end.
    p.i = p.n;
    p.kept = kept;
}

// Appends after the count samples the vector loop already copied, starting at index from.
std::size_t copy_bucket_portable(const Sample4* s, const std::uint8_t* k, std::size_t from, std::size_t n,
                                 std::uint8_t bucket, Sample4* out, std::size_t count) noexcept {
    for (std::size_t i = from; i < n; ++i)
        if (k[i] == bucket) out[count++] = s[i];
    return count;
}

#if QV_CLIP_WIDE

// Stores the samples of `z` (4 samples) selected by the low 4 bits of `bits`
// at to[at] in their order; returns how many. Writes 4 whole samples (the
// ones after the selected are scratch) and none when none is selected: the
// caller's later stores cover the scratch, or it lies past the end of what
// is kept.
QV_CLIP inline std::size_t put_selected(Sample4* to, std::size_t at, __m512i z, unsigned bits) {
    // The compress packs the 64-bit lanes of the selected samples (two per sample) to the front
    // and zeroes the rest; the popcount of the 4-bit mask is the number of samples written
    // meaningfully.
    if (bits == 0) return 0;
    _mm512_storeu_si512(to + at, _mm512_maskz_compress_epi64(kSamplePairs[bits], z));
    return static_cast<std::size_t>(__builtin_popcount(bits));
}

// The values of 16 samples (4 per vector) in double precision, lanes 0-7
// and 8-15; `xc`: the values in lanes 0-7 and the weights in 8-15 of a pair
// of vectors.
struct Values16 {
    __m512 xc_a, xc_b;
    __m512d x_a, x_b;
};
QV_CLIP inline Values16 values_of(__m512i z0, __m512i z1, __m512i z2, __m512i z3) {
    // Sample j of a pair of vectors has its value at float 4j and its weight at 4j + 1, so indices
    // 0, 4, … and then 1, 5, … gather the eight values and then the eight weights.
    const __m512i pick_xc = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
    Values16 v;
    v.xc_a = _mm512_permutex2var_ps(_mm512_castsi512_ps(z0), pick_xc, _mm512_castsi512_ps(z1));
    v.xc_b = _mm512_permutex2var_ps(_mm512_castsi512_ps(z2), pick_xc, _mm512_castsi512_ps(z3));
    // Only the values are widened; reject_wide widens the weights in the upper half for the
    // Poisson test.
    v.x_a = _mm512_cvtps_pd(_mm512_castps512_ps256(v.xc_a));
    v.x_b = _mm512_cvtps_pd(_mm512_castps512_ps256(v.xc_b));
    return v;
}

// The buckets of 16 values as 32-bit lanes, as bucket_of: max and min return
// their second operand unless the first is greater (less), as its selections do.
QV_CLIP inline __m512i buckets_of(__m512d x_a, __m512d x_b, const BucketLayout& b) {
    const __m512d lo = _mm512_set1_pd(b.lo), inv_width = _mm512_set1_pd(b.inv_width);
    const __m512d zero = _mm512_setzero_pd(), last = _mm512_set1_pd(b.last);
    const __m512d k_a = _mm512_min_pd(_mm512_max_pd(_mm512_mul_pd(_mm512_sub_pd(x_a, lo), inv_width), zero), last);
    const __m512d k_b = _mm512_min_pd(_mm512_max_pd(_mm512_mul_pd(_mm512_sub_pd(x_b, lo), inv_width), zero), last);
    // Joins the two 8-lane halves in sample order; the truncating conversion matches bucket_of's
    // cast, and every result lies in [0, last].
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvttpd_epi32(k_a)), _mm512_cvttpd_epi32(k_b), 1);
}

template <bool Azimuthal, bool Fill>
QV_CLIP void reject_wide(RejectPass& p) noexcept {
    Sample4* const s = p.s;
    std::uint8_t* const k_out = p.k_out;
    const std::size_t n = p.n;
    const BucketLayout layout = p.layout;
    std::size_t i = p.i, kept = p.kept;
    // Lanes 0-7 take the shares of samples 0-7 of a pair of vectors.
    const __m512i pick_w = _mm512_setr_epi32(2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31);
    const __m512d m = _mm512_set1_pd(p.m), level = _mm512_set1_pd(p.level);
    // Only whole blocks of 16 are handled here; the remainder passes to reject_portable through
    // p.i.
    for (; i + 16 <= n; i += 16) {
        const float* f = reinterpret_cast<const float*>(s + i);
        const __m512i z0 = _mm512_loadu_si512(f), z1 = _mm512_loadu_si512(f + 16);
        const __m512i z2 = _mm512_loadu_si512(f + 32), z3 = _mm512_loadu_si512(f + 48);
        const Values16 v = values_of(z0, z1, z2, z3);
        const __m512d d_a = _mm512_sub_pd(v.x_a, m), d_b = _mm512_sub_pd(v.x_b, m);
        __m512d lhs_a = _mm512_mul_pd(d_a, d_a), lhs_b = _mm512_mul_pd(d_b, d_b);
        __m512d rhs_a = level, rhs_b = level;
        if constexpr (!Azimuthal) {
            const __m512 w_a = _mm512_permutex2var_ps(_mm512_castsi512_ps(z0), pick_w, _mm512_castsi512_ps(z1));
            const __m512 w_b = _mm512_permutex2var_ps(_mm512_castsi512_ps(z2), pick_w, _mm512_castsi512_ps(z3));
            // The left side is d^2 cw and the right side level w, in double precision as in
            // reject_portable, so both loops make the same decisions.
            lhs_a = _mm512_mul_pd(lhs_a, _mm512_cvtps_pd(_mm512_extractf32x8_ps(v.xc_a, 1)));
            lhs_b = _mm512_mul_pd(lhs_b, _mm512_cvtps_pd(_mm512_extractf32x8_ps(v.xc_b, 1)));
            rhs_a = _mm512_mul_pd(level, _mm512_cvtps_pd(_mm512_castps512_ps256(w_a)));
            rhs_b = _mm512_mul_pd(level, _mm512_cvtps_pd(_mm512_castps512_ps256(w_b)));
        }
        // _CMP_GT_OQ is false on not-a-number, like the scalar >; bit j of the mask stands for
        // sample i + j.
        const unsigned rejected = static_cast<unsigned>(_mm512_cmp_pd_mask(lhs_a, rhs_a, _CMP_GT_OQ)) |
                                  static_cast<unsigned>(_mm512_cmp_pd_mask(lhs_b, rhs_b, _CMP_GT_OQ)) << 8;
        const unsigned keep = ~rejected & 0xffffu;
        __m512i k = _mm512_setzero_si512();
        if constexpr (Fill) k = buckets_of(v.x_a, v.x_b, layout);
        // While nothing has yet been rejected in this pass, kept == i and the samples are already
        // in place, so only the buckets are stored; narrowing to bytes is exact because buckets
        // stay below 256.
        if (keep == 0xffffu) {  // the usual case: every sample kept
            if constexpr (Fill) _mm_storeu_si128(reinterpret_cast<__m128i*>(k_out + kept), _mm512_cvtepi32_epi8(k));
            if (kept != i) {
                _mm512_storeu_si512(s + kept, z0);
                _mm512_storeu_si512(s + kept + 4, z1);
                _mm512_storeu_si512(s + kept + 8, z2);
                _mm512_storeu_si512(s + kept + 12, z3);
            }
            kept += 16;
            continue;
        }
        if constexpr (Fill) {
            // 16 bytes at k_out[kept], kept <= i: inside the n bytes.
            const __m512i kept_k = _mm512_maskz_compress_epi32(static_cast<__mmask16>(keep), k);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(k_out + kept), _mm512_cvtepi32_epi8(kept_k));
        }
        // All 16 samples are in registers: the stores below reach no sample not yet read.
        kept += put_selected(s, kept, z0, keep & 15u);
        kept += put_selected(s, kept, z1, (keep >> 4) & 15u);
        kept += put_selected(s, kept, z2, (keep >> 8) & 15u);
        kept += put_selected(s, kept, z3, keep >> 12);
    }
    // Hands the progress to reject_portable, which run always calls next.
    p.i = i;
    p.kept = kept;
}

// The positions of the samples of the bucket first (16 bucket indices per
// step, no branch on them), then the samples: a bucket holds a few percent
// of the samples, scattered over the bin.
QV_CLIP std::size_t copy_bucket_wide(const Sample4* s, const std::uint8_t* k, std::size_t n, std::uint8_t bucket,
                                     Sample4* out, std::uint32_t* at, std::size_t& count) noexcept {
    // Each step compares 16 bucket bytes at once and compresses their positions. The 16-lane store
    // at at + c is why at needs room for n + 16 positions. Example: n = 40 gives 0-31 here and
    // returns 32, and the portable loop takes 32-39.
    const __m128i want = _mm_set1_epi8(static_cast<char>(bucket));
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    std::size_t i = 0, c = 0;
    for (; i + 16 <= n; i += 16) {
        const __mmask16 hit = _mm_cmpeq_epi8_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k + i)), want);
        const __m512i index = _mm512_add_epi32(lanes, _mm512_set1_epi32(static_cast<int>(i)));
        _mm512_storeu_si512(at + c, _mm512_maskz_compress_epi32(hit, index));
        c += static_cast<std::size_t>(__builtin_popcount(hit));
    }
    // The samples are gathered only after all positions are known, in their original order.
    for (std::size_t j = 0; j < c; ++j) out[j] = s[at[j]];
    count = c;
    return i;
}

template <bool Fill, bool Final, bool LoHi, bool Prefetch>
QV_CLIP void add_four_wide(FourStreams& f, std::size_t from, std::size_t to) noexcept {
    // The running sums are loaded from f and stored back, so calls over consecutive ranges
    // continue the same sums.
    __m256d W = _mm256_loadu_pd(f.W), S = _mm256_loadu_pd(f.S), V = _mm256_loadu_pd(f.V);
    __m256d shares = _mm256_loadu_pd(f.shares);
    __m256d lowest = _mm256_loadu_pd(f.lowest), highest = _mm256_loadu_pd(f.highest);
    const float* s0 = reinterpret_cast<const float*>(f.s[0]);
    const float* s1 = reinterpret_cast<const float*>(f.s[1]);
    const float* s2 = reinterpret_cast<const float*>(f.s[2]);
    const float* s3 = reinterpret_cast<const float*>(f.s[3]);
    for (std::size_t j = from; j < to; ++j) {
        if constexpr (Prefetch) {
            // Issued once per 4 samples (one 64-byte stretch of each stream), reaching 256 floats,
            // or 64 samples, ahead.
            if (j % 4 == 0) {
                _mm_prefetch(reinterpret_cast<const char*>(s0 + 4 * j + 256), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(s1 + 4 * j + 256), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(s2 + 4 * j + 256), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(s3 + 4 * j + 256), _MM_HINT_T0);
            }
        }
        // Sample j of each bin, one bin per lane: rows x, cw, w, v.
        __m128 r0 = _mm_loadu_ps(s0 + 4 * j), r1 = _mm_loadu_ps(s1 + 4 * j);
        __m128 r2 = _mm_loadu_ps(s2 + 4 * j), r3 = _mm_loadu_ps(s3 + 4 * j);
        // After the transpose each row holds one field (x, cw, w, v) of the four bins, so each
        // lane adds one bin's samples in the scalar loop's order.
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        const __m256d x = _mm256_cvtps_pd(r0), cw = _mm256_cvtps_pd(r1);
        W = _mm256_add_pd(W, cw);
        S = _mm256_add_pd(S, _mm256_mul_pd(cw, x));
        if constexpr (Final) {
            V = _mm256_add_pd(V, _mm256_cvtps_pd(r3));
            shares = _mm256_add_pd(shares, _mm256_cvtps_pd(r2));
        }
        if constexpr (LoHi) {
            lowest = _mm256_min_pd(x, lowest);    // x < lowest ? x : lowest
            highest = _mm256_max_pd(x, highest);  // x > highest ? x : highest
        }
        if constexpr (Fill) {
            // Consecutive samples add into different ways by j % 4, so back-to-back samples of one
            // bucket do not hit the same entry; each k[g][j] must be below 128, the length of a
            // way's row.
            const std::size_t way = j % 4;
            f.weight[0][way][f.k[0][j]] += s0[4 * j + 1];
            f.weight[1][way][f.k[1][j]] += s1[4 * j + 1];
            f.weight[2][way][f.k[2][j]] += s2[4 * j + 1];
            f.weight[3][way][f.k[3][j]] += s3[4 * j + 1];
        }
    }
    // Sums the options did not touch are written back unchanged.
    _mm256_storeu_pd(f.W, W);
    _mm256_storeu_pd(f.S, S);
    _mm256_storeu_pd(f.V, V);
    _mm256_storeu_pd(f.shares, shares);
    _mm256_storeu_pd(f.lowest, lowest);
    _mm256_storeu_pd(f.highest, highest);
}

// With Squares it sums cw^2 and the shares w; otherwise it sums cw (x - mean)^2 about each bin's
// own mean, and P is stored back unchanged.
template <bool Squares>
QV_CLIP void spread_four_wide(const Sample4* const* s, const double* mean_of, double* Q_of, double* P_of,
                              std::size_t from, std::size_t to) noexcept {
    __m256d Q = _mm256_loadu_pd(Q_of), P = _mm256_loadu_pd(P_of);
    const __m256d mean = _mm256_loadu_pd(mean_of);
    const float* s0 = reinterpret_cast<const float*>(s[0]);
    const float* s1 = reinterpret_cast<const float*>(s[1]);
    const float* s2 = reinterpret_cast<const float*>(s[2]);
    const float* s3 = reinterpret_cast<const float*>(s[3]);
    for (std::size_t j = from; j < to; ++j) {
        __m128 r0 = _mm_loadu_ps(s0 + 4 * j), r1 = _mm_loadu_ps(s1 + 4 * j);
        __m128 r2 = _mm_loadu_ps(s2 + 4 * j), r3 = _mm_loadu_ps(s3 + 4 * j);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        const __m256d cw = _mm256_cvtps_pd(r1);
        if constexpr (Squares) {
            Q = _mm256_add_pd(Q, _mm256_mul_pd(cw, cw));
            P = _mm256_add_pd(P, _mm256_cvtps_pd(r2));
        } else {
            const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(r0), mean);
            Q = _mm256_add_pd(Q, _mm256_mul_pd(cw, _mm256_mul_pd(d, d)));
        }
    }
    _mm256_storeu_pd(Q_of, Q);
    _mm256_storeu_pd(P_of, P);
}

#endif

template <bool Azimuthal, bool Fill>
void run(RejectPass& p, Path path) noexcept {
#if QV_CLIP_WIDE
    // The portable loop below always runs afterwards; if the vector loop did not run, p.i is
    // unchanged and it tests every sample.
    if (path == Path::Best && wide_available()) reject_wide<Azimuthal, Fill>(p);
#else
    (void)path;
#endif
    reject_portable<Azimuthal, Fill>(p);
}

}  // namespace

// Maps the two run-time flags onto the four instantiations, so the per-sample loops never branch
// on the model or on fill.
void reject(RejectPass& p, Path path) noexcept {
    if (p.azimuthal) {
        if (p.fill) run<true, true>(p, path);
        else run<true, false>(p, path);
    } else {
        if (p.fill) run<false, true>(p, path);
        else run<false, false>(p, path);
    }
}

bool add_four(FourStreams& f, std::size_t from, std::size_t to, bool fill, bool final, bool lo_hi,
              bool prefetch) noexcept {
#if QV_CLIP_WIDE
    if (!wide_available()) return false;
    // Only these four flag combinations have vector loops; any other, like a processor without the
    // extensions, returns false and the caller does the sums.
    if (fill && !final && !lo_hi && !prefetch) add_four_wide<true, false, false, false>(f, from, to);
    else if (!fill && final && !lo_hi && !prefetch) add_four_wide<false, true, false, false>(f, from, to);
    else if (!fill && !final && lo_hi && !prefetch) add_four_wide<false, false, true, false>(f, from, to);
    else if (!fill && !final && lo_hi && prefetch) add_four_wide<false, false, true, true>(f, from, to);
    else return false;
    return true;
#else
    (void)f, (void)from, (void)to, (void)fill, (void)final, (void)lo_hi, (void)prefetch;
    return false;
#endif
}

bool spread_four(const Sample4* const* s, const double* mean, double* Q, double* P, std::size_t from, std::size_t to,
                 bool squares) noexcept {
#if QV_CLIP_WIDE
    // Both variants write Q and P back, so the caller's arrays must hold four values each.
    if (!wide_available()) return false;
    if (squares) spread_four_wide<true>(s, mean, Q, P, from, to);
    else spread_four_wide<false>(s, mean, Q, P, from, to);
    return true;
#else
    (void)s, (void)mean, (void)Q, (void)P, (void)from, (void)to, (void)squares;
    return false;
#endif
}

std::size_t copy_bucket(const Sample4* s, const std::uint8_t* k, std::size_t n, std::uint8_t bucket, Sample4* out,
                        std::uint32_t* at, Path path) noexcept {
    std::size_t from = 0, count = 0;
#if QV_CLIP_WIDE
    // The vector loop reports where it stopped through from and how many it copied through count,
    // and the portable loop appends from there.
    if (path == Path::Best && wide_available()) from = copy_bucket_wide(s, k, n, bucket, out, at, count);
#else
    (void)at, (void)path;
#endif
    return copy_bucket_portable(s, k, from, n, bucket, out, count);
}

bool wide_available() noexcept {
#if QV_CLIP_WIDE
    // The function-local static runs the processor check once, on the first call, even across
    // threads; __builtin_cpu_init prepares the data the checks read.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("popcnt");
    }();
    return has;
#else
    return false;
#endif
}

}  // namespace quelvane::clip
