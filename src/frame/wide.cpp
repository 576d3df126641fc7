#include "frame/wide.h"

#include <cstdint>

#include "frame/decode_util.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QV_WIDE_KERNELS 1
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's 64-byte-vector intrinsics start from a register deliberately left
// undefined (`__Y = __Y`), which its -Wmaybe-uninitialized then reports at
// every use in this file (mended in GCC 13).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The instruction sets of the kernels, checked at run time before any of them runs.
#define QV_WIDE [[gnu::target("avx512f,avx512bw,avx512vl,gfni")]]
#else
#define QV_WIDE_KERNELS 0
#endif

namespace quelvane::wide {

#if QV_WIDE_KERNELS

bool available() noexcept {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("gfni");
    }();
    return has;
}

namespace {

// 16 samples of N bytes from N byte planes (p[k]: the plane of significance
// k) as 32-bit lanes; samples narrower than 4 bytes are extended to 32 bits
// with their sign when `is_signed`.
QV_WIDE inline __m512i bytes_as_lanes(const unsigned char* p) {
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

template <std::size_t N, bool is_signed>
QV_WIDE inline __m512i gather_lanes(const unsigned char* const* p, std::size_t c) {
    if constexpr (N == 1) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[0] + c));
        return is_signed ? _mm512_cvtepi8_epi32(b) : _mm512_cvtepu8_epi32(b);
    } else if constexpr (N == 2) {
        const __m512i v = _mm512_or_si512(bytes_as_lanes(p[0] + c), _mm512_slli_epi32(bytes_as_lanes(p[1] + c), 8));
        return is_signed ? _mm512_srai_epi32(_mm512_slli_epi32(v, 16), 16) : v;
    } else {
        const __m512i low = _mm512_or_si512(bytes_as_lanes(p[0] + c), _mm512_slli_epi32(bytes_as_lanes(p[1] + c), 8));
        const __m512i high = _mm512_or_si512(_mm512_slli_epi32(bytes_as_lanes(p[2] + c), 16), _mm512_slli_epi32(bytes_as_lanes(p[3] + c), 24));
        return _mm512_or_si512(low, high);
    }
}

// 16 samples held as 32-bit lanes (as Kind) to float64: two stores of 8.
enum class Lanes { Signed, Unsigned, Float };
template <Lanes kind>
QV_WIDE inline void store_lanes(__m512i v, double* out) {
    const __m256i low = _mm512_castsi512_si256(v), high = _mm512_extracti64x4_epi64(v, 1);
    if constexpr (kind == Lanes::Signed) {
        _mm512_storeu_pd(out, _mm512_cvtepi32_pd(low));
        _mm512_storeu_pd(out + 8, _mm512_cvtepi32_pd(high));
    } else if constexpr (kind == Lanes::Unsigned) {
        _mm512_storeu_pd(out, _mm512_cvtepu32_pd(low));
        _mm512_storeu_pd(out + 8, _mm512_cvtepu32_pd(high));
    } else {
        _mm512_storeu_pd(out, _mm512_cvtps_pd(_mm256_castsi256_ps(low)));
        _mm512_storeu_pd(out + 8, _mm512_cvtps_pd(_mm256_castsi256_ps(high)));
    }
}

template <std::size_t N, bool is_signed, Lanes kind>
QV_WIDE std::size_t planes_as(const unsigned char* planes, std::size_t stride, std::size_t count, bool little,
                              double* out) {
    const unsigned char* p[N];
    for (std::size_t j = 0; j < N; ++j) p[little ? j : N - 1 - j] = planes + j * stride;
    std::size_t c = 0;
    for (; c + 16 <= count; c += 16) store_lanes<kind>(gather_lanes<N, is_signed>(p, c), out + c);
    return c;
}

template <Lanes kind>
QV_WIDE std::size_t run_of_32(const unsigned char* in, std::size_t count, double* out) {
    std::size_t c = 0;
    for (; c + 16 <= count; c += 16) store_lanes<kind>(_mm512_loadu_si512(in + 4 * c), out + c);
    return c;
}

template <bool is_signed>
QV_WIDE std::size_t run_of_16(const unsigned char* in, std::size_t count, double* out) {
    std::size_t c = 0;
    for (; c + 16 <= count; c += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * c));
        store_lanes<Lanes::Signed>(is_signed ? _mm512_cvtepi16_epi32(v) : _mm512_cvtepu16_epi32(v), out + c);
    }
    return c;
}

}  // namespace

// Each step takes 64 groups (8 rows of 64 bytes). Per 16-byte lane, three
// rounds of byte interleaving put the 8 rows' bytes of each group into one
// 64-bit word (row 7 - k at byte k); the affine transform with that word as
// its matrix and the bytes 1, 2, 4, ..., 128 as its input then yields, in
// byte i, bit i of every row: the group's 8 elements in order. The lanes hold
// the groups in the order 16 L + 2 t (register t, lane L), and a transpose of
// the 16-byte lanes restores element order for full 64-byte stores.
QV_WIDE std::size_t unshuffle_plane(const unsigned char* rows, std::size_t row, unsigned char* plane) noexcept {
    const __m512i unit_bytes = _mm512_set1_epi64(static_cast<long long>(0x8040201008040201ULL));
    std::size_t g = 0;
    for (; g + 64 <= row; g += 64) {
        __m512i r[8];
        for (std::size_t k = 0; k < 8; ++k) r[k] = _mm512_loadu_si512(rows + (7 - k) * row + g);
        __m512i a[8], b[8], d[8];
        for (std::size_t k = 0; k < 4; ++k) {
            a[2 * k] = _mm512_unpacklo_epi8(r[2 * k], r[2 * k + 1]);
            a[2 * k + 1] = _mm512_unpackhi_epi8(r[2 * k], r[2 * k + 1]);
        }
        // b[q]: groups 4 q .. 4 q + 3 of rows 0-3 (q < 4) or rows 4-7 (q >= 4, groups 4 (q - 4) ..).
        for (std::size_t h = 0; h < 2; ++h) {
            b[4 * h + 0] = _mm512_unpacklo_epi16(a[4 * h + 0], a[4 * h + 2]);
            b[4 * h + 1] = _mm512_unpackhi_epi16(a[4 * h + 0], a[4 * h + 2]);
            b[4 * h + 2] = _mm512_unpacklo_epi16(a[4 * h + 1], a[4 * h + 3]);
            b[4 * h + 3] = _mm512_unpackhi_epi16(a[4 * h + 1], a[4 * h + 3]);
        }
        for (std::size_t q = 0; q < 4; ++q) {
            d[2 * q] = _mm512_gf2p8affine_epi64_epi8(unit_bytes, _mm512_unpacklo_epi32(b[q], b[q + 4]), 0);
            d[2 * q + 1] = _mm512_gf2p8affine_epi64_epi8(unit_bytes, _mm512_unpackhi_epi32(b[q], b[q + 4]), 0);
        }
        // d[t] lane L: elements 8 (16 L + 2 t) .. + 15 of this step; output
        // 64 bytes q hold lane q / 2 of d[4 (q % 2)] .. d[4 (q % 2) + 3].
        __m512i* out = reinterpret_cast<__m512i*>(plane + 8 * g);
        for (std::size_t h = 0; h < 2; ++h) {
            const __m512i* e = d + 4 * h;
            const __m512i t0 = _mm512_shuffle_i64x2(e[0], e[1], _MM_SHUFFLE(1, 0, 1, 0));
            const __m512i t1 = _mm512_shuffle_i64x2(e[0], e[1], _MM_SHUFFLE(3, 2, 3, 2));
            const __m512i t2 = _mm512_shuffle_i64x2(e[2], e[3], _MM_SHUFFLE(1, 0, 1, 0));
            const __m512i t3 = _mm512_shuffle_i64x2(e[2], e[3], _MM_SHUFFLE(3, 2, 3, 2));
            _mm512_storeu_si512(out + h + 0, _mm512_shuffle_i64x2(t0, t2, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm512_storeu_si512(out + h + 2, _mm512_shuffle_i64x2(t0, t2, _MM_SHUFFLE(3, 1, 3, 1)));
            _mm512_storeu_si512(out + h + 4, _mm512_shuffle_i64x2(t1, t3, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm512_storeu_si512(out + h + 6, _mm512_shuffle_i64x2(t1, t3, _MM_SHUFFLE(3, 1, 3, 1)));
        }
    }
    return g;
}

std::size_t convert_planes(decode::Sample s, const unsigned char* planes, std::size_t stride, std::size_t count,
                           bool little, double* out) noexcept {
    using decode::Sample;
    switch (s) {
        case Sample::U8: return planes_as<1, false, Lanes::Signed>(planes, stride, count, little, out);
        case Sample::I8: return planes_as<1, true, Lanes::Signed>(planes, stride, count, little, out);
        case Sample::U16: return planes_as<2, false, Lanes::Signed>(planes, stride, count, little, out);
        case Sample::I16: return planes_as<2, true, Lanes::Signed>(planes, stride, count, little, out);
        case Sample::U32: return planes_as<4, false, Lanes::Unsigned>(planes, stride, count, little, out);
        case Sample::I32: return planes_as<4, true, Lanes::Signed>(planes, stride, count, little, out);
        case Sample::F32: return planes_as<4, false, Lanes::Float>(planes, stride, count, little, out);
        default: return 0;
    }
}

std::size_t convert_run(decode::Sample s, const unsigned char* in, std::size_t count, double* out) noexcept {
    using decode::Sample;
    switch (s) {
        case Sample::U16: return run_of_16<false>(in, count, out);
        case Sample::I16: return run_of_16<true>(in, count, out);
        case Sample::U32: return run_of_32<Lanes::Unsigned>(in, count, out);
        case Sample::I32: return run_of_32<Lanes::Signed>(in, count, out);
        case Sample::F32: return run_of_32<Lanes::Float>(in, count, out);
        default: return 0;
    }
}

#else

bool available() noexcept { return false; }
std::size_t unshuffle_plane(const unsigned char*, std::size_t, unsigned char*) noexcept { return 0; }
std::size_t convert_planes(decode::Sample, const unsigned char*, std::size_t, std::size_t, bool, double*) noexcept {
    return 0;
}
std::size_t convert_run(decode::Sample, const unsigned char*, std::size_t, double*) noexcept { return 0; }

#endif

}  // namespace quelvane::wide
