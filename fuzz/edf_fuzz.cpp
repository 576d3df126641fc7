// Fuzzes the EDF reader: header keys, declared sizes against the file, and
// whole files compressed with gzip.
#include "frame/image.h"
#include "image_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quelvane_fuzz::MemFile file("edf");
    file.assign(data, size);
    quelvane_fuzz::check_image_reader(file.path(), [](quelvane::Frame& f, const std::string& p) {
        return quelvane::load_edf_into(f, p);
    });
    return 0;
}
