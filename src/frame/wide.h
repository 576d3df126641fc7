// Wide-vector kernels of the image readers, used where the processor has them.
//
// The readers' portable loops are built for the oldest x86-64 processors
// (16-byte vectors). On processors with 64-byte vectors and the Galois-field
// byte instructions (checked once at run time), the two hot steps of a
// bit-shuffled frame run here instead:
// - the bit transpose of a bit-shuffled block: one affine byte transform per
//   8 x 8 bit matrix, after the 8 rows' bytes are gathered by interleaving;
// - the conversion of stored samples (as byte planes or in element order) to
//   float64, 16 samples per step.
// Both give exactly the bytes and values of the portable loops (every sample
// type they take converts to float64 exactly); they handle a leading part of
// their input and return how much, the caller finishes the rest.
#pragma once

#include <cstddef>

namespace quelvane::decode {
enum class Sample;  // decode_util.h
}  // namespace quelvane::decode

namespace quelvane::wide {

// True when the processor (and the operating system) can run the kernels below.
bool available() noexcept;

// Bit-transposes the first groups of 8 rows of `row` bytes (row k: bit k of
// one byte of every element) into `plane` (that byte of element i at
// plane[i]), 64 groups per step; returns the groups done (a multiple of 64).
// Only call when available().
std::size_t unshuffle_plane(const unsigned char* rows, std::size_t row, unsigned char* plane) noexcept;

// Converts the first samples of decode::convert_planes' input (`little`: the
// stored byte j has significance j) and returns how many (a multiple of 16;
// 0 for sample types it leaves to the portable loop). Only call when available().
std::size_t convert_planes(decode::Sample s, const unsigned char* planes, std::size_t stride, std::size_t count,
                           bool little, double* out) noexcept;

// The same for samples in element order, in the machine's byte order (decode::convert_run without swap).
std::size_t convert_run(decode::Sample s, const unsigned char* in, std::size_t count, double* out) noexcept;

}  // namespace quelvane::wide
