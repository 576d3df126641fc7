// Helpers shared by the image readers (not a public header).
#pragma once

#include <sys/mman.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/memory.h"
#include "frame/frame.h"
#include "frame/wide.h"

namespace quelvane::decode {

inline Error unsupported(const std::string& detail) {
    return Error::value("The Decoder does not support the image format `" + detail + "`");
}
inline Error format_error(const std::string& detail) { return Error::value("Format error: " + detail); }
inline Error limits_exceeded() { return Error::value("The Decoder limits are exceeded"); }

// Frames at least this large are kept in 2 MiB pages where the system allows.
inline constexpr std::size_t kLargePageFrameBytes = 4u << 20;

// Gives the frame room for n values (its old values are dropped: every reader
// writes all of them). A frame of several MiB asks the kernel for 2 MiB pages
// before anything touches its memory, so that the decode that writes it and
// the walk that reads it miss the processor's address cache 512 times less
// often; readers reuse their frames, so this happens once per buffer.
inline void grow_frame(Frame& frame, std::size_t n) {
    if (n <= frame.data.capacity()) return;
    std::vector<double> fresh;
    fresh.reserve(n);
    const std::size_t bytes = n * sizeof(double);
    if (bytes >= kLargePageFrameBytes) {
        constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
        const auto begin = reinterpret_cast<std::uintptr_t>(fresh.data());
        const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
        const std::uintptr_t last = (begin + bytes) & ~(kLargePage - 1);
        // Only advice: where it is refused the frame keeps ordinary pages.
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
    frame.data.swap(fresh);
}

// Checks rows x cols samples of `sample_bytes` against the decoder limit and
// sizes the frame (its capacity is kept when it is reused).
inline Result<void> size_frame(Frame& frame, std::size_t rows, std::size_t cols, std::size_t sample_bytes) {
    if (rows != 0 && cols > kTiffMaxDecodedBytes / rows / sample_bytes) return fail(limits_exceeded());
    // Refused before anything is allocated when the machine cannot hold the pixels.
    if (rows * cols > frame.data.capacity()) {
        require_memory(static_cast<std::uint64_t>(rows * cols - frame.data.capacity()) * sizeof(double),
                       "a " + std::to_string(rows) + " x " + std::to_string(cols) + " image");
        grow_frame(frame, rows * cols);
    }
    // Every value is written by the reader: a reused frame of the same size is
    // not cleared first.
    frame.data.resize(rows * cols);
    frame.d1 = rows;
    frame.d2 = cols;
    return {};
}

// Numeric sample types of the stored data.
enum class Sample { U8, I8, U16, I16, U32, I32, U64, I64, F32, F64 };

inline std::size_t sample_bytes(Sample s) {
    switch (s) {
        case Sample::U8: case Sample::I8: return 1;
        case Sample::U16: case Sample::I16: return 2;
        case Sample::U32: case Sample::I32: case Sample::F32: return 4;
        default: return 8;
    }
}

// Converts `count` stored samples of type T (`swap`: their bytes are in the
// other byte order) to float64.
// The input and output never overlap; saying so lets the compiler vectorise.
template <class T>
void convert_run_as(const unsigned char* __restrict in, std::size_t count, bool swap, double* __restrict out) {
    if (!swap) {  // the common case, kept free of branches so that it vectorises
        for (std::size_t c = 0; c < count; ++c) {
            T value;
            std::memcpy(&value, in + c * sizeof(T), sizeof(T));
            out[c] = static_cast<double>(value);
        }
        return;
    }
    for (std::size_t c = 0; c < count; ++c) {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, in + c * sizeof(T), sizeof(T));
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        out[c] = static_cast<double>(value);
    }
}

inline void convert_run(Sample s, const unsigned char* in, std::size_t count, bool swap, double* out) {
    if (!swap && wide::available()) {
        const std::size_t done = wide::convert_run(s, in, count, out);
        in += done * sample_bytes(s);
        count -= done;
        out += done;
    }
    switch (s) {
        case Sample::U8: convert_run_as<std::uint8_t>(in, count, swap, out); break;
        case Sample::I8: convert_run_as<std::int8_t>(in, count, swap, out); break;
        case Sample::U16: convert_run_as<std::uint16_t>(in, count, swap, out); break;
        case Sample::I16: convert_run_as<std::int16_t>(in, count, swap, out); break;
        case Sample::U32: convert_run_as<std::uint32_t>(in, count, swap, out); break;
        case Sample::I32: convert_run_as<std::int32_t>(in, count, swap, out); break;
        case Sample::U64: convert_run_as<std::uint64_t>(in, count, swap, out); break;
        case Sample::I64: convert_run_as<std::int64_t>(in, count, swap, out); break;
        case Sample::F32: convert_run_as<float>(in, count, swap, out); break;
        case Sample::F64: convert_run_as<double>(in, count, swap, out); break;
    }
}

// Converts `count` samples of type T held as byte planes (byte j of sample c
// in stored order at planes[j * stride + c]; `swap`: stored in the other byte
// order) to float64. Assembling the value from the planes is a fixed pattern
// of shifts that vectorises, so the bytes never need to be interleaved first.
template <class T>
void convert_planes_as(const unsigned char* planes, std::size_t stride, std::size_t count, bool swap,
                       double* __restrict out) {
    constexpr std::size_t N = sizeof(T);
    using Bits = std::conditional_t<N == 1, std::uint8_t,
                 std::conditional_t<N == 2, std::uint16_t, std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>>;
    // Stored byte j holds significance j in little-endian order.
    const bool stored_little = (std::endian::native == std::endian::little) != swap;
    const unsigned char* __restrict p[N];
    for (std::size_t j = 0; j < N; ++j) p[stored_little ? j : N - 1 - j] = planes + j * stride;
    for (std::size_t c = 0; c < count; ++c) {
        Bits bits = 0;
        for (std::size_t k = 0; k < N; ++k) bits |= static_cast<Bits>(static_cast<Bits>(p[k][c]) << (8 * k));
        T value;
        std::memcpy(&value, &bits, N);
        out[c] = static_cast<double>(value);
    }
}

inline void convert_planes(Sample s, const unsigned char* planes, std::size_t stride, std::size_t count, bool swap,
                           double* out) {
    if (wide::available()) {
        const bool little = (std::endian::native == std::endian::little) != swap;
        const std::size_t done = wide::convert_planes(s, planes, stride, count, little, out);
        planes += done;
        count -= done;
        out += done;
    }
    switch (s) {
        case Sample::U8: convert_planes_as<std::uint8_t>(planes, stride, count, swap, out); break;
        case Sample::I8: convert_planes_as<std::int8_t>(planes, stride, count, swap, out); break;
        case Sample::U16: convert_planes_as<std::uint16_t>(planes, stride, count, swap, out); break;
        case Sample::I16: convert_planes_as<std::int16_t>(planes, stride, count, swap, out); break;
        case Sample::U32: convert_planes_as<std::uint32_t>(planes, stride, count, swap, out); break;
        case Sample::I32: convert_planes_as<std::int32_t>(planes, stride, count, swap, out); break;
        case Sample::U64: convert_planes_as<std::uint64_t>(planes, stride, count, swap, out); break;
        case Sample::I64: convert_planes_as<std::int64_t>(planes, stride, count, swap, out); break;
        case Sample::F32: convert_planes_as<float>(planes, stride, count, swap, out); break;
        case Sample::F64: convert_planes_as<double>(planes, stride, count, swap, out); break;
    }
}

// Converts samples `first_sample` .. + count, held as byte planes of `stride`
// bytes, of a rows x cols image (rows top first) into the frame, bottom row first.
inline void store_planes_flipped(Frame& frame, Sample s, std::size_t first_sample, std::size_t count,
                                 const unsigned char* planes, std::size_t stride, bool swap) {
    const std::size_t rows = frame.d1, cols = frame.d2;
    std::size_t r = first_sample / cols, c = first_sample % cols;
    while (count > 0 && r < rows) {
        const std::size_t run = count < cols - c ? count : cols - c;
        convert_planes(s, planes, stride, run, swap, frame.data.data() + (rows - 1 - r) * cols + c);
        planes += run;
        count -= run;
        ++r;
        c = 0;
    }
}

// Converts stored samples `first_sample` .. + count of a rows x cols image
// (rows top first) into the frame, bottom row first.
inline void store_run_flipped(Frame& frame, Sample s, std::size_t first_sample, std::size_t count,
                              const unsigned char* in, bool swap) {
    const std::size_t rows = frame.d1, cols = frame.d2, bytes = sample_bytes(s);
    std::size_t r = first_sample / cols, c = first_sample % cols;
    while (count > 0 && r < rows) {
        const std::size_t run = count < cols - c ? count : cols - c;
        convert_run(s, in, run, swap, frame.data.data() + (rows - 1 - r) * cols + c);
        in += run * bytes;
        count -= run;
        ++r;
        c = 0;
    }
}

// Converts stored rows [first, last) of the frame's rows x cols samples (rows
// top first) into the frame, bottom row first.
inline void store_flipped(Frame& frame, Sample s, const unsigned char* stored, bool swap, std::size_t first,
                          std::size_t last) {
    const std::size_t cols = frame.d2, bytes = sample_bytes(s);
    for (std::size_t r = first; r < last; ++r) store_run_flipped(frame, s, r * cols, cols, stored + r * cols * bytes, swap);
}

inline void store_flipped(Frame& frame, Sample s, const unsigned char* stored, bool swap) {
    store_flipped(frame, s, stored, swap, 0, frame.d1);
}

// Parses a decimal count (digits only, surrounding blanks allowed).
inline bool parse_count(std::string text, std::uint64_t& out) {
    const auto first = text.find_first_not_of(" \t\r\n\"");
    const auto last = text.find_last_not_of(" \t\r\n\";");
    if (first == std::string::npos) return false;
    text = text.substr(first, last - first + 1);
    if (text.empty() || text.size() > 18) return false;
    std::uint64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    out = v;
    return true;
}

}  // namespace quelvane::decode
