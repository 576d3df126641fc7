// Fuzzes the PONI file reader: the bytes are the file. The file reader and the
// text parser must agree, and a failure may only carry the float parser's texts.
#include <cstring>

#include "fuzz_support.h"
#include "poni/poni.h"

using namespace quelvane;
using namespace quelvane_fuzz;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_record(const Poni& a, const Poni& b) {
    return a.spline_file == b.spline_file && same_bits(a.pixel1, b.pixel1) && same_bits(a.pixel2, b.pixel2) &&
           same_bits(a.distance, b.distance) && same_bits(a.poni1, b.poni1) && same_bits(a.poni2, b.poni2) &&
           same_bits(a.rot1, b.rot1) && same_bits(a.rot2, b.rot2) && same_bits(a.rot3, b.rot3) &&
           same_bits(a.wavelength, b.wavelength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MemFile file("poni");
    file.assign(data, size);
    const auto from_file = read_poni_file(file.path());
    const auto from_text = parse_poni_text(std::string_view(reinterpret_cast<const char*>(data), size));

    QV_FUZZ_CHECK(from_file.has_value() == from_text.has_value());
    if (from_file) {
        QV_FUZZ_CHECK(same_record(*from_file, *from_text));
    } else {
        const std::string& text = from_file.error().text;
        QV_FUZZ_CHECK(text == from_text.error().text);
        QV_FUZZ_CHECK(text == "invalid float literal" || text == "cannot parse float from empty string");
    }
    return 0;
}
