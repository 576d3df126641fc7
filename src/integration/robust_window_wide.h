// What the windowed walks' block kernels share on processors with 64-byte
// vectors (robust_window_sort.cpp, robust_window_band.cpp): eight entries of
// a block loaded, and their windows picked. Included only where those
// kernels are compiled (x86-64, GCC or Clang), inside functions of the same
// target.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "integration/robust_samples.h"
#include "integration/robust_window_sort.h"

#define QV_WINDOW_KERNEL [[gnu::target("avx512f,avx512vl,avx512dq,avx512bw,popcnt")]]

namespace quelvane::window::wide {

// Entries q ... q + 7 of block f, those before f.n (`tail`): their bins
// less lo (j), weights w (1 for tables of one bin per pixel), their pixels'
// corrections c and values x, and cw = float(c w); `ok` the entries that
// give samples (as for_each_block_sample: cw positive and finite, and with
// `check` the bin in [lo, hi)). Eight entries mostly come from fewer than
// eight consecutive pixels: their x and c are then picked out of one load
// each, else gathered. The table's weights come from memory and are asked
// for 8 lines ahead.
struct Eight {
    __mmask8 tail, ok;
    __m256i bin, j;
    __m512d c, w;
    __m256 x, cw;
};
[[gnu::always_inline]] QV_WINDOW_KERNEL inline Eight load_eight(const robust_detail::FormedBlock& f, std::size_t q,
                                                                std::uint32_t lo, std::uint32_t hi,
                                                                bool check) noexcept {
    // {pixel, bin} of eight entries to {pixels 0..7, bins 0..7}.
    const __m512i unzip = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    Eight e;
    const std::size_t left = f.n - q;
    e.tail = left >= 8 ? __mmask8(0xff) : static_cast<__mmask8>((1u << left) - 1);
    if (f.list == nullptr) {
        e.bin = _mm256_maskz_loadu_epi32(e.tail, f.bins + q);
        e.w = _mm512_set1_pd(1.0);
        e.c = _mm512_maskz_loadu_pd(e.tail, f.cs + q);
        e.x = _mm256_maskz_loadu_ps(e.tail, f.xs + q);
    } else {
        const __m512i entries = _mm512_permutexvar_epi32(unzip, _mm512_maskz_loadu_epi64(e.tail, f.list + q));
        const __m256i pix = _mm512_castsi512_si256(entries);
        e.bin = _mm512_extracti64x4_epi64(entries, 1);
        _mm_prefetch(reinterpret_cast<const char*>(f.w + q + 64), _MM_HINT_T0);
        e.w = _mm512_maskz_loadu_pd(e.tail, f.w + q);
        const std::uint32_t p_first = f.list[q].pixel;
        if (f.list[q + (left < 8 ? left : 8) - 1].pixel - p_first < 8) {
            const __m256i rel = _mm256_sub_epi32(pix, _mm256_set1_epi32(static_cast<int>(p_first)));
            e.c = _mm512_permutexvar_pd(_mm512_cvtepu32_epi64(rel), _mm512_loadu_pd(f.cs + p_first));
            e.x = _mm256_permutexvar_ps(rel, _mm256_loadu_ps(f.xs + p_first));
        } else {
            e.c = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), e.tail, pix, f.cs, 8);
            e.x = _mm256_mmask_i32gather_ps(_mm256_setzero_ps(), e.tail, pix, f.xs, 4);
        }
    }
    e.cw = _mm512_cvtpd_ps(_mm512_mul_pd(e.c, e.w));
    e.j = _mm256_sub_epi32(e.bin, _mm256_set1_epi32(static_cast<int>(lo)));
    e.ok = _mm256_mask_cmp_ps_mask(e.tail, e.cw, _mm256_setzero_ps(), _CMP_GT_OQ) &
           _mm256_cmp_ps_mask(e.cw, _mm256_set1_ps(std::numeric_limits<float>::max()), _CMP_LE_OQ);
    if (check) e.ok &= _mm256_cmp_epu32_mask(e.j, _mm256_set1_epi32(static_cast<int>(hi - lo)), _MM_CMPINT_LT);
    return e;
}

// The windows {lo, hi} of the entries in `ok`, whose bins less the first
// bin are j, and (when `values` is not null) their bins' values: picked out
// of the eight windows around the first entry's bin (j0 ... j0 + 7, from
// win[j0] and values[j0]) when every one of them is among those (the usual
// case: the bins of a few neighbouring pixels), else gathered. Without
// entries in `ok` nothing is read.
struct Picked {
    __m256 lo, hi;
    __m512d value;
};
[[gnu::always_inline]] QV_WINDOW_KERNEL inline Picked pick_windows(const Window* win, const double* values, __m256i j,
                                                                   __mmask8 ok) noexcept {
    static_assert(sizeof(Window) == 8 && offsetof(Window, hi) == 4);
    Picked p;
    const int j0 = _mm256_cvtsi256_si32(j) - 4;
    const __m256i rel = _mm256_sub_epi32(j, _mm256_set1_epi32(j0));
    __m512 around;  // 8 windows as 16 floats {lo, hi, ...}
    __m256i at;     // each entry's window in `around`
    if ((ok & ~_mm256_cmp_epu32_mask(rel, _mm256_set1_epi32(8), _MM_CMPINT_LT)) == 0) {
        around = ok != 0 ? _mm512_loadu_ps(reinterpret_cast<const float*>(win + j0)) : _mm512_setzero_ps();
        at = rel;
        if (values != nullptr)
            p.value = ok != 0 ? _mm512_permutexvar_pd(_mm512_cvtepu32_epi64(rel), _mm512_loadu_pd(values + j0))
                              : _mm512_setzero_pd();
    } else {
        around = _mm512_castsi512_ps(_mm512_mask_i32gather_epi64(_mm512_setzero_si512(), ok, j, win, 8));
        at = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        if (values != nullptr) p.value = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), ok, j, values, 8);
    }
    const __m512i at_lo = _mm512_castsi256_si512(_mm256_add_epi32(at, at));
    p.lo = _mm512_castps512_ps256(_mm512_permutexvar_ps(at_lo, around));
    p.hi = _mm512_castps512_ps256(_mm512_permutexvar_ps(_mm512_add_epi32(at_lo, _mm512_set1_epi32(1)), around));
    return p;
}

}  // namespace quelvane::window::wide
