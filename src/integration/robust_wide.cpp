/*
 * Forms each pixel's value and correction validity, and the value buckets of quantile samples,
 * with AVX-512 kernels where the processor supports them and portable loops elsewhere. Each entry
 * point hands the largest multiple of eight elements to its wide kernel and the remainder to the
 * portable loop at the matching offsets. Without x86-64 GCC or Clang, available() is false,
 * stream_lines does nothing and both entry points run only the portable loops.
 */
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
// Functions marked QV_WIDE use AVX-512 instructions, so they may run only after available() has
// returned true.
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
        // The kept test runs only when not plain, so keeps() is not consulted on the plain path.
        const bool kept = plain || pixels.keeps(p, raw);
        const auto v = static_cast<float>((plain ? raw : pixels.signal(p, raw)) / c);
        // Comparisons with NaN are false, so a NaN or infinite v or c fails ok. For example, c = 0
        // gives v = ±inf or NaN and cv = NaN, while x still receives v.
        const bool ok = kept && c > 0.0 && c <= kMaxC && v >= -kMax && v <= kMax;
        x[i] = v;
        cv[i] = ok ? c : std::numeric_limits<double>::quiet_NaN();
    }
}

void bucket_indices_portable(const float* s, std::size_t stride, std::size_t n, double lo, double inv_width,
                             double last, std::uint8_t* k) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double q = (double(s[stride * i]) - lo) * inv_width;
        // A NaN q fails q > 0.0 and lands in bucket 0. With lo = 1, inv_width = 4 and last = 255,
        // x = 3.3 gives q = 9.2 and k = 9, while x = 100 gives q = 396, clamped to 255. last must
        // not exceed 255 for the cast to be defined.
        const double below = q > 0.0 ? q : 0.0;
        k[i] = static_cast<std::uint8_t>(below < last ? below : last);
    }
}

#if QV_ROBUST_WIDE

bool available() noexcept {
    // The function-local static runs the CPU check once, and C++ makes its initialisation thread
    // safe.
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
        // Ordered comparisons are false for NaN, so a NaN correction clears its bit, as in the
        // portable loop.
        __mmask8 ok = _mm512_cmp_pd_mask(c, zero, _CMP_GT_OQ) & _mm512_cmp_pd_mask(c, max_c, _CMP_LE_OQ);
        const __m256 v = _mm512_cvtpd_ps(_mm512_div_pd(raw, c));
        ok = static_cast<__mmask8>(ok & _mm256_cmp_ps_mask(v, min_x, _CMP_GE_OQ) &
                                   _mm256_cmp_ps_mask(v, max_x, _CMP_LE_OQ));
        if (mask != nullptr) {
            // Eight mask bytes are widened to 64-bit lanes. testn sets a bit only where the byte
            // is zero, so any nonzero mask byte rejects its pixel.
            const __m512i m = _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(mask + i)));
            ok &= _mm512_testn_epi64_mask(m, m);
        }
        _mm256_storeu_ps(x + i, v);
        // Lanes with ok set store c, and the others store NaN.
        _mm512_storeu_pd(cv + i, _mm512_mask_blend_pd(ok, nan, c));
    }
}

// bucket_indices over n values, n a multiple of 8; Stride 2 or 4.
template <std::size_t Stride>
QV_WIDE void bucket_indices_wide(const float* s, std::size_t n, double lo, double inv_width, double last,
                                 std::uint8_t* k) noexcept {
    const __m512d low = _mm512_set1_pd(lo), scale = _mm512_set1_pd(inv_width), top = _mm512_set1_pd(last);
    const __m512d zero = _mm512_setzero_pd();
    for (std::size_t i = 0; i < n; i += 8) {
        __m256 x;
        if constexpr (Stride == 2) {
            // Sixteen floats hold eight stride-2 samples. The permutation moves the even lanes,
            // the values, to the low half, which the cast keeps.
            const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
            x = _mm512_castps512_ps256(_mm512_permutexvar_ps(even, _mm512_loadu_ps(s + 2 * i)));
        } else {
            // Two loads give 32 floats, eight stride-4 samples. permutex2var picks indices 0, 4,
            // …, 28 across both into the low half.
            const __m512i fourth = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
            x = _mm512_castps512_ps256(
                _mm512_permutex2var_ps(_mm512_loadu_ps(s + 4 * i), fourth, _mm512_loadu_ps(s + 4 * i + 16)));
        }
        const __m512d q = _mm512_mul_pd(_mm512_sub_pd(_mm512_cvtps_pd(x), low), scale);
        // max(q, 0) takes 0 for not-a-number (its second operand), min(below, last) as the loop.
        const __m512d clamped = _mm512_min_pd(_mm512_max_pd(q, zero), top);
        // The conversion truncates toward zero, as the portable cast does. The next line narrows
        // each index to a byte and stores eight of them.
        const __m256i index = _mm512_cvttpd_epi32(clamped);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(k + i), _mm256_cvtepi32_epi8(index));
    }
}

}  // namespace

QV_WIDE void stream_lines(void* dst, const void* src, std::size_t lines) noexcept {
    auto* to = static_cast<__m512i*>(dst);
    const auto* from = static_cast<const __m512i*>(src);
    // The aligned load needs src to be 64-byte aligned, and the non-temporal store needs the same
    // of dst.
    for (std::size_t l = 0; l < lines; ++l) _mm512_stream_si512(to + l, _mm512_load_si512(from + l));
}

void bucket_indices(const float* s, std::size_t stride, std::size_t n, double lo, double inv_width, double last,
                    std::uint8_t* k) noexcept {
    std::size_t done = 0;
    if (available() && (stride == 2 || stride == 4)) {
        // For example, n = 21 gives done = 16, and the portable loop then takes the last 5 samples
        // from s + stride * 16 into k + 16.
        done = n / 8 * 8;
        if (stride == 2) bucket_indices_wide<2>(s, done, lo, inv_width, last, k);
        else bucket_indices_wide<4>(s, done, lo, inv_width, last, k);
    }
    if (done < n) bucket_indices_portable(s + stride * done, stride, n - done, lo, inv_width, last, k + done);
}

void form_pixels(const PixelCorrection& pixels, bool plain, const double* image, std::size_t p0, std::size_t n,
                 float* x, double* cv) noexcept {
    // The wide kernel covers the correction array and the mask; a dark, valid
    // range or sector takes the portable loop.
    const bool masked_only = pixels.mask != nullptr && pixels.per_frame_free();
    std::size_t done = 0;
    if ((plain || masked_only) && available()) {
        done = n / 8 * 8;
        // The image, correction and mask pointers are shifted by p0 because the kernel indexes
        // from zero, as x and cv already do.
        form_pixels_wide(image + p0, pixels.correction + p0, plain ? nullptr : pixels.mask + p0, done, x, cv);
    }
    if (done < n) form_pixels_portable(pixels, plain, image, p0 + done, n - done, x + done, cv + done);
}

#else

bool available() noexcept { return false; }

// Does nothing: callers reach this only where available() is true, which is never in this build.
void stream_lines(void*, const void*, std::size_t) noexcept {}

void bucket_indices(const float* s, std::size_t stride, std::size_t n, double lo, double inv_width, double last,
                    std::uint8_t* k) noexcept {
    bucket_indices_portable(s, stride, n, lo, inv_width, last, k);
}

void form_pixels(const PixelCorrection& pixels, bool plain, const double* image, std::size_t p0, std::size_t n,
                 float* x, double* cv) noexcept {
    form_pixels_portable(pixels, plain, image, p0, n, x, cv);
}

#endif

}  // namespace quelvane::robust_wide
