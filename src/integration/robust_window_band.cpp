#include "integration/robust_window_band.h"

#include <bit>
#include <cstddef>
#include <cstdint>

#include "integration/robust_samples.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QV_BAND_WIDE 1
#include "integration/robust_window_wide.h"
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's 64-byte-vector intrinsics start from a register deliberately left
// undefined, which its -Wmaybe-uninitialized then reports (mended in GCC 13).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#else
#define QV_BAND_WIDE 0
#endif

namespace quelvane::window {

BandSums BandBin::fold() const noexcept {
    const auto sum = [&](std::size_t f) {
        const auto& l = lane;
        return ((l[0][f] + l[1][f]) + (l[2][f] + l[3][f])) + ((l[4][f] + l[5][f]) + (l[6][f] + l[7][f]));
    };
    return BandSums{sum(0), sum(1), sum(2), sum(3), sum(4)};
}

// Entry q of a block adds to partial q mod kBandLanes: the same partial
// however the walk splits the bins among threads.
static_assert(robust_detail::kEntryPhase % kBandLanes == 0);

namespace {

using robust_detail::FormedBlock;
using robust_detail::Sample;

std::size_t band_portable(const FormedBlock& f, bool check, std::uint32_t lo, std::uint32_t hi, const Window* band,
                          const double* middle, BandBin* bins, Sample* held) noexcept {
    std::size_t h = 0;
    robust_detail::for_each_block_sample(f, check, lo, hi, [&](std::size_t q, std::uint32_t j, float x, float cw, double w) {
        const auto share = static_cast<float>(w);
        if (x >= band[j].lo && x <= band[j].hi) {
            const double cd = cw, d = double(x) - middle[j];
            const double cdd = cd * d;
            double* const a = bins[j].lane[q % kBandLanes];
            a[0] += cd;
            a[1] += cdd;
            a[2] += cdd * d;
            a[3] += cd * cd;
            a[4] += double(share);
        } else {
            held[h++] = Sample{x, cw, share, std::bit_cast<float>(j)};
        }
    });
    return h;
}

#if QV_BAND_WIDE
// Eight entries to an instruction: the same element-wise operations as the
// portable loop (a double product rounded to single precision, ordered
// comparisons, the products in the same order), so the same bits. The
// entries are loaded and their bands picked as the quantile walk's sorting
// does (robust_window_sort.cpp). Entry k of the eight adds to partial k of
// its bin, its five sums as one vector addition (the sums of the eight
// entries formed as five vectors, then turned into eight).
QV_WINDOW_KERNEL std::size_t band_wide(const FormedBlock& f, bool check, std::uint32_t lo, std::uint32_t hi,
                                       const Window* band, const double* middle, BandBin* bins,
                                       Sample* held) noexcept {
    static_assert(kBandLanes == 8 && sizeof(Sample) == 16);
    // Samples {x, cw, share, j} of entries 0..3 and 4..7 from {x 0..7, cw
    // 0..7} and {share 0..7, j 0..7}.
    const __m512i low4 = _mm512_setr_epi32(0, 8, 16, 24, 1, 9, 17, 25, 2, 10, 18, 26, 3, 11, 19, 27);
    const __m512i high4 = _mm512_setr_epi32(4, 12, 20, 28, 5, 13, 21, 29, 6, 14, 22, 30, 7, 15, 23, 31);
    auto* const out = reinterpret_cast<double*>(held);  // a sample to two doubles
    std::size_t h = 0;
    alignas(32) std::uint32_t j_of[8];
    const __m256i scratch = _mm256_set1_epi32(static_cast<int>(hi - lo));
    const FormedBlock block = f;  // a copy: through the reference, read again after every store
    for (std::size_t q = 0; q < block.n; q += 8) {
        const wide::Eight e = wide::load_eight(block, q, lo, hi, check);
        if (e.ok == 0) continue;
        // Each entry's band and its middle.
        const wide::Picked b = wide::pick_windows(band, middle, e.j, e.ok);
        const __mmask8 inside = _mm256_mask_cmp_ps_mask(e.ok, e.x, b.lo, _CMP_GE_OQ) & _mm256_cmp_ps_mask(e.x, b.hi, _CMP_LE_OQ);
        const __mmask8 outside = e.ok & ~inside;
        const __m256 share = _mm512_cvtpd_ps(e.w);
        if (inside != 0) {
            // The five sums of the eight entries (zeros where not inside),
            // turned into the eight entries' partials {W, S, S2, Q, shares,
            // 0, 0, 0}; an entry not inside adds them to the scratch bin.
            const __m512d cd = _mm512_maskz_cvtps_pd(inside, e.cw);
            const __m512d d = _mm512_sub_pd(_mm512_cvtps_pd(e.x), b.value);
            const __m512d cdd = _mm512_mul_pd(cd, d);
            const __m512d r2 = _mm512_mul_pd(cdd, d);
            const __m512d r3 = _mm512_mul_pd(cd, cd);
            const __m512d r4 = _mm512_maskz_cvtps_pd(inside, share);
            const __m512d none = _mm512_setzero_pd();
            const __m512d t0 = _mm512_unpacklo_pd(cd, cdd), t1 = _mm512_unpackhi_pd(cd, cdd);
            const __m512d t2 = _mm512_unpacklo_pd(r2, r3), t3 = _mm512_unpackhi_pd(r2, r3);
            const __m512d t4 = _mm512_unpacklo_pd(r4, none), t5 = _mm512_unpackhi_pd(r4, none);
            const __m512d u0 = _mm512_shuffle_f64x2(t0, t2, 0x88), u1 = _mm512_shuffle_f64x2(t1, t3, 0x88);
            const __m512d u2 = _mm512_shuffle_f64x2(t0, t2, 0xdd), u3 = _mm512_shuffle_f64x2(t1, t3, 0xdd);
            const __m512d u4 = _mm512_shuffle_f64x2(t4, none, 0x88), u5 = _mm512_shuffle_f64x2(t5, none, 0x88);
            const __m512d u6 = _mm512_shuffle_f64x2(t4, none, 0xdd), u7 = _mm512_shuffle_f64x2(t5, none, 0xdd);
            const __m512d rec[8] = {_mm512_shuffle_f64x2(u0, u4, 0x88), _mm512_shuffle_f64x2(u1, u5, 0x88),
                                    _mm512_shuffle_f64x2(u2, u6, 0x88), _mm512_shuffle_f64x2(u3, u7, 0x88),
                                    _mm512_shuffle_f64x2(u0, u4, 0xdd), _mm512_shuffle_f64x2(u1, u5, 0xdd),
                                    _mm512_shuffle_f64x2(u2, u6, 0xdd), _mm512_shuffle_f64x2(u3, u7, 0xdd)};
            _mm256_store_si256(reinterpret_cast<__m256i*>(j_of), _mm256_mask_mov_epi32(scratch, inside, e.j));
            for (std::size_t k = 0; k < 8; ++k) {
                double* const partial = bins[j_of[k]].lane[k];
                _mm512_store_pd(partial, _mm512_add_pd(_mm512_load_pd(partial), rec[k]));
            }
        }
        if (outside != 0) {
            const __m512 x_cw = _mm512_insertf32x8(_mm512_castps256_ps512(e.x), e.cw, 1);
            const __m512 share_j = _mm512_insertf32x8(_mm512_castps256_ps512(share), _mm256_castsi256_ps(e.j), 1);
            const auto low = static_cast<__mmask8>(clip::kSamplePairs[outside & 0xfu]);
            const auto high = static_cast<__mmask8>(clip::kSamplePairs[static_cast<unsigned>(outside) >> 4]);
            _mm512_storeu_pd(out + 2 * h, _mm512_maskz_compress_pd(
                                              low, _mm512_castps_pd(_mm512_permutex2var_ps(x_cw, low4, share_j))));
            h += static_cast<std::size_t>(__builtin_popcount(outside & 0xfu));
            _mm512_storeu_pd(out + 2 * h, _mm512_maskz_compress_pd(
                                              high, _mm512_castps_pd(_mm512_permutex2var_ps(x_cw, high4, share_j))));
            h += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(outside) >> 4));
        }
    }
    return h;
}
#endif

}  // namespace

std::size_t band_block(const FormedBlock& f, bool check, std::uint32_t lo, std::uint32_t hi, const Window* band,
                       const double* middle, BandBin* bins, Sample* held, clip::Path path) noexcept {
#if QV_BAND_WIDE
    if (path == clip::Path::Best && clip::wide_available()) return band_wide(f, check, lo, hi, band, middle, bins, held);
#endif
    return band_portable(f, check, lo, hi, band, middle, bins, held);
}

}  // namespace quelvane::window
