// Fuzzes TIFF loading through libtiff: the bytes are the file, loaded both as
// an image frame and as a mask. A loaded frame holds rows × columns values and
// the mask of the same file marks exactly its non-zero samples; a failure
// carries one of the loader's message forms.
#include <cmath>
#include <stdexcept>

#include "fuzz_support.h"
#include "frame/frame.h"

using namespace quelvane;
using namespace quelvane_fuzz;

namespace {

bool known_failure_text(std::string_view text) {
    return starts_with(text, "Format error: ") ||
           starts_with(text, "The Decoder does not support the image format `") ||
           text == "The Decoder limits are exceeded" || text.find(" (os error ") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MemFile file("tiff");
    file.assign(data, size);

    Frame frame;
    frame.name = "previous";
    Result<void> loaded;
    try {
        loaded = load_tiff_into(frame, file.path());
    } catch (const std::length_error& e) {
        // A frame larger than the memory the machine has left is refused up front.
        QV_FUZZ_CHECK(starts_with(e.what(), "Not enough memory for "));
        return 0;
    }
    const auto mask = load_tiff_mask(file.path());
    if (loaded) {
        QV_FUZZ_CHECK(frame.data.size() == frame.d1 * frame.d2);
        QV_FUZZ_CHECK(frame.name == file.path());
        QV_FUZZ_CHECK(mask.has_value());
        QV_FUZZ_CHECK(mask->rows == frame.d1 && mask->cols == frame.d2);
        QV_FUZZ_CHECK(mask->data.size() == frame.data.size());
        for (std::size_t i = 0; i < frame.data.size(); ++i)
            QV_FUZZ_CHECK(mask->data[i] == (frame.data[i] != 0.0 ? 1 : 0));
    } else {
        QV_FUZZ_CHECK(frame.name == "previous");
        QV_FUZZ_CHECK(known_failure_text(loaded.error().text));
        QV_FUZZ_CHECK(!mask.has_value());
        QV_FUZZ_CHECK(mask.error().text == loaded.error().text ||
                      mask.error().text == "mask size does not match dimensions");
    }
    return 0;
}
