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
        const bool inside = x >= wn.lo && x <= wn.hi;
        r[3] = inside ? cw : 0.0f;
        ++n;
        if (inside) {
            out.held_j[h] = j;
            out.held[h] = robust_detail::ValueWeight{x, cw};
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
        a.held += r[3];
    }
}

#if QV_SORT_WIDE
// Eight entries to an instruction: the same element-wise operations as the
// portable loop (a double product rounded to single precision, ordered
// comparisons), so the same bits; the kept lanes are packed to the front of
// a vector and stored whole (the arrays have kSortSlack room past the end).
//
// Most of the loop's instructions (permutes, packing, narrowing) run on one
// port of the processor; the layout below keeps their number low: the
// listed entries are split into pixels and bins by one permute, windows are
// picked as two floats each, and the records and held samples are formed
// for all eight entries and then packed as 8-byte units.
QV_WIDE void sort_wide(const FormedBlock& f, bool check, std::uint32_t lo, std::uint32_t hi, const Window* win,
                       SortedEntries& out) noexcept {
    const __m256i first = _mm256_set1_epi32(static_cast<int>(lo));
    const __m256i span = _mm256_set1_epi32(static_cast<int>(hi - lo));
    const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(kMax);
    const __m256i eight = _mm256_set1_epi32(8);
    static_assert(sizeof(Window) == 8 && offsetof(Window, hi) == 4);
    // {pixel, bin} of eight entries to {pixels 0..7, bins 0..7}.
    const __m512i unzip = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    // Records {cw, below, share, held} of entries k = 0..3 and 4..7 from the
    // 16 floats {cw 0..7, below 0..7} and {share 0..7, held 0..7}.
    const __m512i low4 = _mm512_setr_epi32(0, 8, 16, 24, 1, 9, 17, 25, 2, 10, 18, 26, 3, 11, 19, 27);
    const __m512i high4 = _mm512_setr_epi32(4, 12, 20, 28, 5, 13, 21, 29, 6, 14, 22, 30, 7, 15, 23, 31);
    // Samples {x, cw} of eight entries from {x 0..7, cw 0..7}.
    const __m512i pairs = _mm512_setr_epi32(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    const Listed* const list = f.list;
    const std::uint32_t* const bin_of = f.bins;
    const double* const weights = f.w;
    const double* const cs = f.cs;
    const float* const xs = f.xs;
    const auto* const windows = reinterpret_cast<const float*>(win);
    std::uint32_t* const out_j = out.j;
    double* const out_rec = reinterpret_cast<double*>(out.rec);  // two records' floats to a double
    std::uint32_t* const held_j = out.held_j;
    double* const held = reinterpret_cast<double*>(out.held);  // a sample to a double
    static_assert(sizeof(robust_detail::ValueWeight) == sizeof(double));
    const std::size_t count = f.n;
    std::size_t n = 0, h = 0;
    for (std::size_t q = 0; q < count; q += 8) {
        const std::size_t left = count - q;
        const __mmask8 tail = left >= 8 ? __mmask8(0xff) : static_cast<__mmask8>((1u << left) - 1);
        __m256i bins;
        __m512d c, w;
        __m256 x;
        if (list != nullptr) {
            const __m512i e = _mm512_permutexvar_epi32(unzip, _mm512_maskz_loadu_epi64(tail, list + q));
            const __m256i pix = _mm512_castsi512_si256(e);
            bins = _mm512_extracti64x4_epi64(e, 1);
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
        // Each entry's window {lo, hi}: picked out of the eight windows
        // around the first entry's bin when every sample's bin is among
        // them (the usual case: the bins of a few neighbouring pixels), else
        // gathered.
        const int j0 = _mm256_cvtsi256_si32(j) - 4;
        const __m256i rel = _mm256_sub_epi32(j, _mm256_set1_epi32(j0));
        const __mmask8 near = _mm256_cmp_epu32_mask(rel, eight, _MM_CMPINT_LT);
        __m512 around;  // 8 windows as 16 floats {lo, hi, ...}
        __m256i at;     // each entry's window in `around`
        if ((ok & ~near) == 0) {
            around = ok != 0 ? _mm512_loadu_ps(windows + 2 * j0) : _mm512_setzero_ps();
            at = rel;
        } else {
            around = _mm512_castsi512_ps(_mm512_mask_i32gather_epi64(_mm512_setzero_si512(), ok, j, win, 8));
            at = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        }
        const __m512i at_lo = _mm512_castsi256_si512(_mm256_add_epi32(at, at));
        const __m256 wlo = _mm512_castps512_ps256(_mm512_permutexvar_ps(at_lo, around));
        const __m256 whi =
            _mm512_castps512_ps256(_mm512_permutexvar_ps(_mm512_add_epi32(at_lo, _mm512_set1_epi32(1)), around));
        const __mmask8 below = _mm256_mask_cmp_ps_mask(ok, x, wlo, _CMP_LT_OQ);
        const __mmask8 inside = _mm256_mask_cmp_ps_mask(ok, x, wlo, _CMP_GE_OQ) & _mm256_cmp_ps_mask(x, whi, _CMP_LE_OQ);
        // The records of all eight entries, then the kept ones packed (a
        // record is two 8-byte units).
        const __m512 cw_below = _mm512_insertf32x8(_mm512_castps256_ps512(cw), _mm256_maskz_mov_ps(below, cw), 1);
        const __m512 share_held =
            _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(w)), _mm256_maskz_mov_ps(inside, cw), 1);
        const auto low = static_cast<__mmask8>(clip::kSamplePairs[ok & 0xf]);
        const auto high = static_cast<__mmask8>(clip::kSamplePairs[ok >> 4]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_j + n), _mm256_maskz_compress_epi32(ok, j));
        _mm512_storeu_pd(out_rec + 2 * n,
                         _mm512_maskz_compress_pd(low, _mm512_castps_pd(_mm512_permutex2var_ps(cw_below, low4, share_held))));
        n += static_cast<std::size_t>(__builtin_popcount(ok & 0xfu));
        _mm512_storeu_pd(out_rec + 2 * n, _mm512_maskz_compress_pd(
                                              high, _mm512_castps_pd(_mm512_permutex2var_ps(cw_below, high4, share_held))));
        n += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(ok) >> 4));
        if (inside != 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(held_j + h), _mm256_maskz_compress_epi32(inside, j));
            const __m512 x_cw = _mm512_insertf32x8(_mm512_castps256_ps512(x), cw, 1);
            _mm512_storeu_pd(held + h, _mm512_maskz_compress_pd(inside, _mm512_castps_pd(_mm512_permutexvar_ps(pairs, x_cw))));
            h += static_cast<std::size_t>(__builtin_popcount(inside));
        }
    }
    out.n = n;
    out.n_held = h;
}

// add_portable with the four sums of an entry added as one vector: the
// same four element-wise additions.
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
