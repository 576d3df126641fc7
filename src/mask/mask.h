// Pixel masks: one byte per pixel, row-major, non-zero = the pixel is left out
// of every integration sum. A mask is stored on an integrator and compared with
// the image shape at every integration; it never enters a lookup-table key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace quelvane {

struct Mask {
    std::vector<std::uint8_t> data;  // row-major, data[row * cols + col]
    std::size_t rows = 0;            // dim1
    std::size_t cols = 0;            // dim2

    const std::uint8_t* bytes() const noexcept { return data.data(); }
};

// Builds a mask from row-major bytes (copied as they are: 255 stays 255).
// Fails with "mask size does not match dimensions" when the byte count is not
// rows * cols.
Result<Mask> mask_from_bytes(std::vector<std::uint8_t> data, std::size_t rows, std::size_t cols);

// Reads a TIFF mask (non-zero samples become 1, rows reversed like images).
// Errors (kind Value): "mask size does not match dimensions" for files with
// more than one sample per pixel, otherwise "Failed to load mask TIFF: {error}".
Result<Mask> load_mask_tiff(const std::string& path);

// Fault "mask dim1 mismatch: mask = {mask rows}, data = {rows}" when the rows
// differ, else "mask dim2 mismatch: ..." when the columns differ. Also faults
// (never expected) when the stored bytes do not cover the shape.
void check_mask_shape(const Mask& mask, std::size_t rows, std::size_t cols);

}  // namespace quelvane
