// The per-pixel step of the robust averages' gather and the bucket indices of
// their quantile search, with their wide-vector forms.
//
// A pixel split over several bins gives a sample in each, all with the same
// value x = J / c. The gather forms each pixel's value and its validity once,
// for a block of consecutive pixels at a time, into small arrays that stay in
// the first-level cache; the table's entries then only multiply the pixel's
// correction by their weight. The quantile search sorts a bin's samples into
// buckets of value, pass after pass; the bucket indices of a chunk of samples
// are formed first, then used by the pass. On processors with 64-byte vectors
// (checked once at run time) both are formed eight to an instruction;
// elsewhere by the portable loops. Both make the same bits: every operation (a
// division, a subtraction and a multiplication, conversions, comparisons,
// minimum and maximum) is an element-wise IEEE operation, exact in vector and
// scalar code alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "integration/pixel_correction.h"

namespace quelvane::robust_wide {

// For pixels p0 + i, i < n: x[i] = float(J / c) and cv[i] = c when the pixel
// gives samples (it is kept, c is positive and finite, and x is finite in
// single precision), else cv[i] is not-a-number (so that c * w fails every
// weight test). `plain`: only the correction array acts (no mask, dark, valid
// range or sector): J is the raw value and every pixel is kept.
void form_pixels(const PixelCorrection& pixels, bool plain, const double* image, std::size_t p0, std::size_t n,
                 float* x, double* cv) noexcept;

// The portable loop of form_pixels (the reference the wide kernel matches).
void form_pixels_portable(const PixelCorrection& pixels, bool plain, const double* image, std::size_t p0,
                          std::size_t n, float* x, double* cv) noexcept;

// The value buckets of n samples of `stride` floats, value first (s[stride i]):
// k[i] = the bucket index of value x as the quantile search takes it,
// q = (x - lo) * inv_width clamped to [0, last] (not-a-number to 0) and
// truncated. The wide kernel converts, scales and clamps eight values to an
// instruction (exact element by element: the portable loop's indices).
void bucket_indices(const float* s, std::size_t stride, std::size_t n, double lo, double inv_width, double last,
                    std::uint8_t* k) noexcept;
void bucket_indices_portable(const float* s, std::size_t stride, std::size_t n, double lo, double inv_width,
                             double last, std::uint8_t* k) noexcept;

// True when form_pixels and bucket_indices run their wide kernels on this processor.
bool available() noexcept;

// Copies whole 64-byte lines from src to dst (both line aligned) with
// stores that go past the caches, a line to an instruction. Only where
// available() (the caller streams in smaller pieces elsewhere).
void stream_lines(void* dst, const void* src, std::size_t lines) noexcept;

}  // namespace quelvane::robust_wide
