#include "integration/robust_window_sort.h"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <limits>

#include "integration/robust_samples.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QV_SORT_WIDE 1
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's 64-byte-vector intrinsics start from a register deliberately left
// undefined, which its -Wmaybe-uninitialized then reports (mended in GCC 13).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define QV_WIDE [[gnu::target("avx512f,avx512vl,avx512dq,avx512bw,popcnt")]]
#else
#define QV_SORT_WIDE 0
#endif

namespace quelvane::window {
namespace {

using robust_detail::FormedBlock;
using robust_detail::Listed;
constexpr float kMax = std::numeric_limits<float>::max();

void sort_portable(const FormedBlock& f, bool check, std::uint32_t lo, std::uint32_t hi, const Window* win,
                   SortedEntries& out) noexcept {
    std::size_t n = 0, h = 0;
    for (std::size_t q = 0; q < f.n; ++q) {
        const std::uint32_t b = f.list != nullptr ? f.list[q].bin : f.bins[q];
        const std::size_t i = f.list != nullptr ? f.list[q].pixel : q;
        const double w = f.list != nullptr ? f.w[q] : 1.0;
        const std::uint32_t j = b - lo;
        if (check && !(j < hi - lo)) continue;
        const auto cw = static_cast<float>(f.cs[i] * w);
        if (!(cw > 0.0f && cw <= kMax)) continue;
        const float x = f.xs[i];
        const Window& wn = win[j];
        out.j[n] = j;
        float* const r = out.rec + 4 * n;
        r[0] = cw;
        r[1] = x < wn.lo ? cw : 0.0f;
        r[2] = static_cast<float>(w);
        r[3] = 0.0f;
        ++n;
        if (x >= wn.lo && x <= wn.hi) {
            out.held_j[h] = j;
            out.held_x[h] = x;
            out.held_cw[h] = cw;
            ++h;
        }
    }
    out.n = n;
    out.n_held = h;
}

void add_portable(const SortedEntries& e, BinSums* acc) noexcept {
    for (std::size_t v = 0; v < e.n; ++v) {
        BinSums& a = acc[e.j[v]];
        const float* const r = e.rec + 4 * v;
        a.W += r[0];
        a.below += r[1];
        a.shares += r[2];
    }
}

#if QV_SORT_WIDE
// Eight entries to an instruction: the same element-wise operations as the
// portable loop (a double product rounded to single precision, ordered
// comparisons), so the same bits; the kept lanes are packed to the front of
// a vector and stored whole (the arrays have kSortSlack room past the end).
QV_WIDE void sort_wide(const FormedBlock& f, bool check, std::uint32_t lo, std::uint32_t hi, const Window* win,
                       SortedEntries& out) noexcept {
    const __m256i first = _mm256_set1_epi32(static_cast<int>(lo));
    const __m256i span = _mm256_set1_epi32(static_cast<int>(hi - lo));
    const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(kMax);
    const __m256i eight = _mm256_set1_epi32(8);
    static_assert(sizeof(Window) == 8 && offsetof(Window, hi) == 4);
    // Records {cw, below, share, 0} of entries k = 0..3 and 4..7 from the
    // 16 floats {cw 0..7, below 0..7} and {share 0..7, 0 ...}.
    const __m512i low4 = _mm512_setr_epi32(0, 8, 16, 24, 1, 9, 17, 24, 2, 10, 18, 24, 3, 11, 19, 24);
    const __m512i high4 = _mm512_setr_epi32(4, 12, 20, 24, 5, 13, 21, 24, 6, 14, 22, 24, 7, 15, 23, 24);
    const Listed* const list = f.list;
    const std::uint32_t* const bin_of = f.bins;
    const double* const weights = f.w;
    const double* const cs = f.cs;
    const float* const xs = f.xs;
    std::uint32_t* const out_j = out.j;
    float* const out_rec = out.rec;
    std::uint32_t* const held_j = out.held_j;
    float* const held_x = out.held_x;
    float* const held_cw = out.held_cw;
    const std::size_t count = f.n;
    std::size_t n = 0, h = 0;
    for (std::size_t q = 0; q < count; q += 8) {
        const std::size_t left = count - q;
        const __mmask8 tail = left >= 8 ? __mmask8(0xff) : static_cast<__mmask8>((1u << left) - 1);
        __m256i bins;
        __m512d c, w;
        __m256 x;
        if (list != nullptr) {
            const __m512i e = _mm512_maskz_loadu_epi64(tail, list + q);
            const __m256i pix = _mm512_cvtepi64_epi32(e);
            bins = _mm512_cvtepi64_epi32(_mm512_srli_epi64(e, 32));
            w = _mm512_maskz_loadu_pd(tail, weights + q);
            // Eight entries mostly come from fewer than eight consecutive
            // pixels: their x and c are then picked out of one load each.
            const std::uint32_t p_first = list[q].pixel;
            if (list[q + std::min<std::size_t>(left, 8) - 1].pixel - p_first < 8) {
                const __m256i rel = _mm256_sub_epi32(pix, _mm256_set1_epi32(static_cast<int>(p_first)));
                c = _mm512_permutexvar_pd(_mm512_cvtepu32_epi64(rel), _mm512_loadu_pd(cs + p_first));
                x = _mm256_permutexvar_ps(rel, _mm256_loadu_ps(xs + p_first));
            } else {
                c = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), tail, pix, cs, 8);
                x = _mm256_mmask_i32gather_ps(zero, tail, pix, xs, 4);
            }
        } else {
            bins = _mm256_maskz_loadu_epi32(tail, bin_of + q);
            w = _mm512_set1_pd(1.0);
            c = _mm512_maskz_loadu_pd(tail, cs + q);
            x = _mm256_maskz_loadu_ps(tail, xs + q);
        }
        const __m256 cw = _mm512_cvtpd_ps(_mm512_mul_pd(c, w));
        const __m256i j = _mm256_sub_epi32(bins, first);
        __mmask8 ok = _mm256_mask_cmp_ps_mask(tail, cw, zero, _CMP_GT_OQ) & _mm256_cmp_ps_mask(cw, top, _CMP_LE_OQ);
        if (check) ok &= _mm256_cmp_epu32_mask(j, span, _MM_CMPINT_LT);
        // Each entry's window {lo, hi} in one 64-bit lane: picked out of the
        // eight windows around the first entry's bin when every sample's
        // bin is among them (the usual case: the bins of a few neighbouring
        // pixels), else gathered.
        const int j0 = _mm256_cvtsi256_si32(j) - 4;
        const __m256i rel = _mm256_sub_epi32(j, _mm256_set1_epi32(j0));
        const __mmask8 near = _mm256_cmp_epu32_mask(rel, eight, _MM_CMPINT_LT);
        __m512i pair = _mm512_setzero_si512();
        if ((ok & ~near) == 0) {
            if (ok != 0) pair = _mm512_permutexvar_epi64(_mm512_cvtepu32_epi64(rel), _mm512_loadu_si512(win + j0));
        } else {
            pair = _mm512_mask_i32gather_epi64(pair, ok, j, win, 8);
        }
        const __m256 wlo = _mm256_castsi256_ps(_mm512_cvtepi64_epi32(pair));
        const __m256 whi = _mm256_castsi256_ps(_mm512_cvtepi64_epi32(_mm512_srli_epi64(pair, 32)));
        const __mmask8 below = _mm256_mask_cmp_ps_mask(ok, x, wlo, _CMP_LT_OQ);
        const __mmask8 inside = _mm256_mask_cmp_ps_mask(ok, x, wlo, _CMP_GE_OQ) & _mm256_cmp_ps_mask(x, whi, _CMP_LE_OQ);
        const __m256 kept_cw = _mm256_maskz_compress_ps(ok, cw);
        const __m256 kept_below = _mm256_maskz_compress_ps(ok, _mm256_maskz_mov_ps(below, cw));
        const __m256 kept_share = _mm256_maskz_compress_ps(ok, _mm512_cvtpd_ps(w));
        const __m512 cw_below = _mm512_insertf32x8(_mm512_castps256_ps512(kept_cw), kept_below, 1);
        const __m512 share = _mm512_zextps256_ps512(kept_share);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_j + n), _mm256_maskz_compress_epi32(ok, j));
        _mm512_storeu_ps(out_rec + 4 * n, _mm512_permutex2var_ps(cw_below, low4, share));
        _mm512_storeu_ps(out_rec + 4 * n + 16, _mm512_permutex2var_ps(cw_below, high4, share));
        n += static_cast<std::size_t>(__builtin_popcount(ok));
        if (inside != 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(held_j + h), _mm256_maskz_compress_epi32(inside, j));
            _mm256_storeu_ps(held_x + h, _mm256_maskz_compress_ps(inside, x));
            _mm256_storeu_ps(held_cw + h, _mm256_maskz_compress_ps(inside, cw));
            h += static_cast<std::size_t>(__builtin_popcount(inside));
        }
    }
    out.n = n;
    out.n_held = h;
}

// add_portable with the four sums of an entry added as one vector: the
// same four element-wise additions (the last adds +0 to the held weight,
// which leaves it as it is).
QV_WIDE void add_wide(const SortedEntries& e, BinSums* acc) noexcept {
    static_assert(sizeof(BinSums) == 4 * sizeof(double));
    auto* const sums = reinterpret_cast<double*>(acc);
    const std::uint32_t* const j = e.j;
    const float* const rec = e.rec;
    for (std::size_t v = 0; v < e.n; ++v) {
        double* const a = sums + 4 * std::size_t{j[v]};
        _mm256_storeu_pd(a, _mm256_add_pd(_mm256_loadu_pd(a), _mm256_cvtps_pd(_mm_loadu_ps(rec + 4 * v))));
    }
}
#endif

}  // namespace

void sort_quantile_block(const FormedBlock& f, bool check, std::uint32_t lo, std::uint32_t hi, const Window* win,
                         SortedEntries& out, clip::Path path) noexcept {
#if QV_SORT_WIDE
    if (path == clip::Path::Best && clip::wide_available()) {
        sort_wide(f, check, lo, hi, win, out);
        return;
    }
#endif
    sort_portable(f, check, lo, hi, win, out);
}

void add_sorted(const SortedEntries& e, BinSums* acc, clip::Path path) noexcept {
#if QV_SORT_WIDE
    if (path == clip::Path::Best && clip::wide_available()) {
        add_wide(e, acc);
        return;
    }
#endif
    add_portable(e, acc);
}

}  // namespace quelvane::window
