// Fuzzes the CBF reader (MIME header parsing, declared sizes against the
// file, byte-offset decoding with its 8/16/32/64-bit escapes).
#include "frame/image.h"
#include "image_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quelvane_fuzz::MemFile file("cbf");
    file.assign(data, size);
    quelvane_fuzz::check_image_reader(file.path(), [](quelvane::Frame& f, const std::string& p) {
        return quelvane::load_cbf_into(f, p);
    });
    return 0;
}
