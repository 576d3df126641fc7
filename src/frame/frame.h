// Image frames and TIFF loading.
//
// A Frame is an owned 2-D image of float64 values in row-major order with the
// name of its source. Loading a TIFF file into an existing frame keeps the
// capacity of its data array, so a buffer reused for a series of equally sized
// images allocates its pixel storage once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace quelvane {

struct Frame {
    std::string name;          // file path as passed, "array[{i}]" or "iter[{i}]"
    std::vector<double> data;  // row-major: value of (row, col) at row * d2 + col
    std::size_t d1 = 0;        // rows (slow axis)
    std::size_t d2 = 0;        // columns (fast axis)
};

// An image with a zero dimension has no pixels and so no radial range to bin:
// an Integrator refuses it with this text (ValueError, or the error of that
// image in a batch) instead of reaching the engine.
inline std::string no_pixels_text(std::size_t rows, std::size_t cols) {
    return "Image has no pixels: " + std::to_string(rows) + " x " + std::to_string(cols);
}

// Decoder limits, in bytes: checked from the tags before anything is allocated.
inline constexpr std::uint64_t kTiffMaxDecodedBytes = 256ull << 20;      // whole decoded image
inline constexpr std::uint64_t kTiffMaxDirectoryValueBytes = 1ull << 20; // one tag value
inline constexpr std::uint64_t kTiffMaxIntermediateBytes = 128ull << 20; // one strip or tile

// Decodes the first image of a TIFF file into `frame`, bottom row first (frame
// row 0 is the last row stored in the file). On success data holds d1 * d2
// values and name = path. Error texts: "{strerror} (os error {code})" for open
// and read failures, "Format error: ..." for malformed files, "The Decoder does
// not support the image format `...`" for sample kinds, compressions or
// layouts it cannot decode (including more than one sample per pixel), "The
// Decoder limits are exceeded". Samples keep their stored values (a
// min-is-white image is not inverted); unsigned samples narrower than a byte are
// expanded. Safe to call concurrently on different frames; a failed load leaves
// the frame's contents unspecified (callers load the next file into it).
Result<void> load_tiff_into(Frame& frame, const std::string& path);

// A 0/1 mask read from a TIFF file: every non-zero sample (NaN included,
// -0.0 excluded) becomes 1. Rows are reversed like images.
struct TiffMask {
    std::vector<std::uint8_t> data;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// Reads a mask TIFF. A file with more than one sample per pixel fails with the
// exact text "mask size does not match dimensions"; other failures carry the
// same texts as load_tiff_into.
Result<TiffMask> load_tiff_mask(const std::string& path);

}  // namespace quelvane
