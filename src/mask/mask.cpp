/*
 * Turns raw bytes or a TIFF file into a Mask whose byte count matches its shape, and checks a
 * stored mask against an image shape before use. The TIFF path ends in mask_from_bytes, so both
 * sources pass the same size check.
 */
#include "mask/mask.h"

#include <utility>

#include "frame/frame.h"
#include "frame/image.h"

namespace quelvane {
namespace {
constexpr const char* kSizeMismatch = "mask size does not match dimensions";
}  // namespace

Result<Mask> mask_from_bytes(std::vector<std::uint8_t> data, std::size_t rows, std::size_t cols) {
    if (data.size() != rows * cols) return fail(Error::value(kSizeMismatch));
    return Mask{std::move(data), rows, cols};
}

Result<Mask> load_mask_tiff(const std::string& path) {
    auto loaded = load_image_mask(path);
    if (!loaded) {
        // The reader refuses multi-sample files with the size text itself: such a
        // file would decode to more bytes than rows * cols.
        if (loaded.error().text == kSizeMismatch) return fail(Error::value(kSizeMismatch));
        Error failure = load_failure(path, loaded.error());
        // Overwrites the first len("Failed to load ") characters with "Failed to load mask ", so
        // the message names a mask and keeps the rest of the text.
        failure.text.replace(0, std::string("Failed to load ").size(), "Failed to load mask ");
        return fail(std::move(failure));
    }
    return mask_from_bytes(std::move(loaded->data), loaded->rows, loaded->cols);
}

void check_mask_shape(const Mask& mask, std::size_t rows, std::size_t cols) {
    if (mask.rows != rows)
        fault("mask dim1 mismatch: mask = " + std::to_string(mask.rows) + ", data = " + std::to_string(rows));
    if (mask.cols != cols)
        fault("mask dim2 mismatch: mask = " + std::to_string(mask.cols) + ", data = " + std::to_string(cols));
    // Runs after both dimension checks, so a shape mismatch always reports the more specific dim1
    // or dim2 text first.
    if (mask.data.size() != rows * cols) fault(kSizeMismatch);
}

}  // namespace quelvane
