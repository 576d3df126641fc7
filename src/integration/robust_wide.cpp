#include "integration/robust_wide.h"

#include <cstdint>
#include <limits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QV_ROBUST_WIDE 1
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's 64-byte-vector intrinsics start from a register deliberately left
// undefined, which its -Wmaybe-uninitialized then reports (mended in GCC 13).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define QV_WIDE [[gnu::target("avx512f,avx512vl")]]
#else
#define QV_ROBUST_WIDE 0
#endif

namespace quelvane::robust_wide {

void form_pixels_portable(const PixelCorrection& pixels, bool plain, const double* image, std::size_t p0,
                          std::size_t n, float* x, double* cv) noexcept {
    constexpr double kMaxC = std::numeric_limits<double>::max();
    constexpr float kMax = std::numeric_limits<float>::max();
    const double* correction = pixels.correction;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t p = p0 + i;
        const double raw = image[p];
        const double c = correction[p];
        const bool kept = plain || pixels.keeps(p, raw);
        const auto v = static_cast<float>((plain ? raw : pixels.signal(p, raw)) / c);
        const bool ok = kept && c > 0.0 && c <= kMaxC && v >= -kMax && v <= kMax;
        x[i] = v;
        cv[i] = ok ? c : std::numeric_limits<double>::quiet_NaN();
    }
}

#if QV_ROBUST_WIDE

bool available() noexcept {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    }();
    return has;
}

namespace {

// Pixels [0, n) with n a multiple of 8; `mask` null or the mask of pixel p0.
QV_WIDE void form_pixels_wide(const double* image, const double* correction, const std::uint8_t* mask,
                              std::size_t n, float* x, double* cv) noexcept {
    const __m512d zero = _mm512_setzero_pd();
    const __m512d max_c = _mm512_set1_pd(std::numeric_limits<double>::max());
    const __m512d nan = _mm512_set1_pd(std::numeric_limits<double>::quiet_NaN());
    const __m256 max_x = _mm256_set1_ps(std::numeric_limits<float>::max());
    const __m256 min_x = _mm256_set1_ps(-std::numeric_limits<float>::max());
    for (std::size_t i = 0; i < n; i += 8) {
        const __m512d raw = _mm512_loadu_pd(image + i);
        const __m512d c = _mm512_loadu_pd(correction + i);
        __mmask8 ok = _mm512_cmp_pd_mask(c, zero, _CMP_GT_OQ) & _mm512_cmp_pd_mask(c, max_c, _CMP_LE_OQ);
        const __m256 v = _mm512_cvtpd_ps(_mm512_div_pd(raw, c));
        ok &= _mm256_cmp_ps_mask(v, min_x, _CMP_GE_OQ) & _mm256_cmp_ps_mask(v, max_x, _CMP_LE_OQ);
        if (mask != nullptr) {
            const __m512i m = _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(mask + i)));
            ok &= _mm512_testn_epi64_mask(m, m);
        }
        _mm256_storeu_ps(x + i, v);
        _mm512_storeu_pd(cv + i, _mm512_mask_blend_pd(ok, nan, c));
    }
}

}  // namespace

void form_pixels(const PixelCorrection& pixels, bool plain, const double* image, std::size_t p0, std::size_t n,
                 float* x, double* cv) noexcept {
    // The wide kernel covers the correction array and the mask; a dark, valid
    // range or sector takes the portable loop.
    const bool masked_only = pixels.mask != nullptr && pixels.per_frame_free();
    std::size_t done = 0;
    if ((plain || masked_only) && available()) {
        done = n / 8 * 8;
        form_pixels_wide(image + p0, pixels.correction + p0, plain ? nullptr : pixels.mask + p0, done, x, cv);
    }
    if (done < n) form_pixels_portable(pixels, plain, image, p0 + done, n - done, x + done, cv + done);
}

#else

bool available() noexcept { return false; }

void form_pixels(const PixelCorrection& pixels, bool plain, const double* image, std::size_t p0, std::size_t n,
                 float* x, double* cv) noexcept {
    form_pixels_portable(pixels, plain, image, p0, n, x, cv);
}

#endif

}  // namespace quelvane::robust_wide
