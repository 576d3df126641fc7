// Fuzzes the `.D` calibrant reader: the bytes are the file. A loaded calibrant
// holds positive spacings sorted descending; a failure carries one of the
// reader's three message forms. The bytes are also tried as a path for the
// name derivation.
#include <cmath>

#include "calibration/calibrant.h"
#include "common/number.h"
#include "fuzz_support.h"

using namespace quelvane;
using namespace quelvane_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MemFile file("calibrant");
    file.assign(data, size);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto loaded = read_calibrant_file(file.path());
    if (loaded) {
        const auto& d = loaded->d_spacings;
        QV_FUZZ_CHECK(!d.empty());
        for (std::size_t k = 0; k < d.size(); ++k) {
            QV_FUZZ_CHECK(d[k] > 0.0);
            if (k > 0) QV_FUZZ_CHECK(d[k - 1] >= d[k]);
        }
        QV_FUZZ_CHECK(loaded->name == calibrant_name_from_path(file.path()));
    } else {
        const Error& e = loaded.error();
        QV_FUZZ_CHECK(e.kind == ErrorKind::Os);
        QV_FUZZ_CHECK(starts_with(e.text, "I/O error: ") || starts_with(e.text, "could not parse d-spacing on line ") ||
                      e.text == "no d-spacing entries found in file");
    }
    // The text parser alone gives the same outcome on UTF-8 input.
    if (is_valid_utf8(bytes)) {
        const auto parsed = parse_d_spacing_text(bytes);
        QV_FUZZ_CHECK(parsed.has_value() == loaded.has_value());
        if (parsed) QV_FUZZ_CHECK(parsed->size() == loaded->d_spacings.size());
    }

    const std::string name = calibrant_name_from_path(bytes);
    QV_FUZZ_CHECK(!name.empty());
    QV_FUZZ_CHECK(name.find('/') == std::string::npos);
    QV_FUZZ_CHECK(is_valid_utf8(name));
    return 0;
}
