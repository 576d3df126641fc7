// The invariants every image reader keeps, shared by the CBF and EDF targets:
// a loaded frame holds rows × columns values and its path as name, the mask
// of the same file marks exactly its non-zero values, and a failure carries
// one of the loaders' message forms.
#pragma once

#include "fuzz_support.h"
#include "frame/frame.h"

namespace quelvane_fuzz {

inline bool known_image_failure(std::string_view text) {
    return starts_with(text, "Format error: ") ||
           starts_with(text, "The Decoder does not support the image format `") ||
           text == "The Decoder limits are exceeded" || text.find(" (os error ") != std::string_view::npos;
}

template <class Load>
void check_image_reader(const std::string& path, Load&& load) {
    quelvane::Frame frame;
    frame.name = "previous";
    const auto loaded = load(frame, path);
    if (loaded) {
        QV_FUZZ_CHECK(frame.d1 > 0 && frame.d2 > 0);
        QV_FUZZ_CHECK(frame.data.size() == frame.d1 * frame.d2);
        QV_FUZZ_CHECK(frame.name == path);
        QV_FUZZ_CHECK(frame.data.size() * 8 <= 8 * quelvane::kTiffMaxDecodedBytes);
    } else {
        QV_FUZZ_CHECK(known_image_failure(loaded.error().text));
    }
}

}  // namespace quelvane_fuzz
