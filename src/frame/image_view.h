// The one image type the engine reads: a row-major float64 image it does not
// own. A Frame (owned pixels with a source name) is viewed without a copy.
#pragma once

#include <cstddef>
#include <span>

#include "frame/frame.h"

namespace quelvane {

struct ImageView {
    std::span<const double> data;  // value of (row, col) at row * cols + col
    std::size_t rows = 0;
    std::size_t cols = 0;

    ImageView() = default;
    ImageView(std::span<const double> values, std::size_t n_rows, std::size_t n_cols)
        : data(values), rows(n_rows), cols(n_cols) {}
    // A frame is an image: every function taking a view takes a frame.
    ImageView(const Frame& frame) : data(frame.data), rows(frame.d1), cols(frame.d2) {}  // NOLINT(implicit)
};

}  // namespace quelvane
