#include "integration/robust_window_sort.h"

#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "integration/robust_samples.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QV_SORT_WIDE 1
#include "integration/robust_window_wide.h"
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's 64-byte-vector intrinsics start from a register deliberately left
// undefined, which its -Wmaybe-uninitialized then reports (mended in GCC 13).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#else
#define QV_SORT_WIDE 0
#endif

namespace quelvane::window {
namespace {

using robust_detail::FormedBlock;

void sort_portable(const FormedBlock& f, bool check, std::uint32_t lo, std::uint32_t hi, const Window* win,
                   SortedEntries& out) noexcept {
    std::size_t n = 0, h = 0;
    robust_detail::for_each_block_sample(f, check, lo, hi, [&](std::size_t, std::uint32_t j, float x, float cw, double w) {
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
    });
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
// port of the processor; the layout keeps their number low: the listed
// entries are split into pixels and bins by one permute and windows are
// picked as two floats each (wide::load_eight, wide::pick_windows), and the
// records and held samples are formed for all eight entries and then packed
// as 8-byte units.
QV_WINDOW_KERNEL void sort_wide(const FormedBlock& f, bool check, std::uint32_t lo, std::uint32_t hi,
                                const Window* win, SortedEntries& out) noexcept {
    // Records {cw, below, share, held} of entries k = 0..3 and 4..7 from the
    // 16 floats {cw 0..7, below 0..7} and {share 0..7, held 0..7}.
    const __m512i low4 = _mm512_setr_epi32(0, 8, 16, 24, 1, 9, 17, 25, 2, 10, 18, 26, 3, 11, 19, 27);
    const __m512i high4 = _mm512_setr_epi32(4, 12, 20, 28, 5, 13, 21, 29, 6, 14, 22, 30, 7, 15, 23, 31);
    // Samples {x, cw} of eight entries from {x 0..7, cw 0..7}.
    const __m512i pairs = _mm512_setr_epi32(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    std::uint32_t* const out_j = out.j;
    double* const out_rec = reinterpret_cast<double*>(out.rec);  // two records' floats to a double
    std::uint32_t* const held_j = out.held_j;
    double* const held = reinterpret_cast<double*>(out.held);  // a sample to a double
    static_assert(sizeof(robust_detail::ValueWeight) == sizeof(double));
    std::size_t n = 0, h = 0;
    const FormedBlock block = f;  // a copy: through the reference, read again after every store
    for (std::size_t q = 0; q < block.n; q += 8) {
        const wide::Eight e = wide::load_eight(block, q, lo, hi, check);
        const wide::Picked wn = wide::pick_windows(win, nullptr, e.j, e.ok);
        const __mmask8 below = _mm256_mask_cmp_ps_mask(e.ok, e.x, wn.lo, _CMP_LT_OQ);
        const __mmask8 inside =
            _mm256_mask_cmp_ps_mask(e.ok, e.x, wn.lo, _CMP_GE_OQ) & _mm256_cmp_ps_mask(e.x, wn.hi, _CMP_LE_OQ);
        // The records of all eight entries, then the kept ones packed (a
        // record is two 8-byte units).
        const __m512 cw_below = _mm512_insertf32x8(_mm512_castps256_ps512(e.cw), _mm256_maskz_mov_ps(below, e.cw), 1);
        const __m512 share_held =
            _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(e.w)), _mm256_maskz_mov_ps(inside, e.cw), 1);
        const auto low = static_cast<__mmask8>(clip::kSamplePairs[e.ok & 0xf]);
        const auto high = static_cast<__mmask8>(clip::kSamplePairs[e.ok >> 4]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_j + n), _mm256_maskz_compress_epi32(e.ok, e.j));
        _mm512_storeu_pd(out_rec + 2 * n,
                         _mm512_maskz_compress_pd(low, _mm512_castps_pd(_mm512_permutex2var_ps(cw_below, low4, share_held))));
        n += static_cast<std::size_t>(__builtin_popcount(e.ok & 0xfu));
        _mm512_storeu_pd(out_rec + 2 * n, _mm512_maskz_compress_pd(
                                              high, _mm512_castps_pd(_mm512_permutex2var_ps(cw_below, high4, share_held))));
        n += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(e.ok) >> 4));
        if (inside != 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(held_j + h), _mm256_maskz_compress_epi32(inside, e.j));
            const __m512 x_cw = _mm512_insertf32x8(_mm512_castps256_ps512(e.x), e.cw, 1);
            _mm512_storeu_pd(held + h, _mm512_maskz_compress_pd(inside, _mm512_castps_pd(_mm512_permutexvar_ps(pairs, x_cw))));
            h += static_cast<std::size_t>(__builtin_popcount(inside));
        }
    }
    out.n = n;
    out.n_held = h;
}

// add_portable with the four sums of an entry added as one vector: the
// same four element-wise additions.
QV_WINDOW_KERNEL void add_wide(const SortedEntries& e, BinSums* acc) noexcept {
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
