// Decimal floating-point parsing shared by the PONI and calibrant readers.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quelvane {

// Parses the whole text as one decimal number: optional sign, digits with an
// optional fraction and exponent ("1", "1.", ".5", "-2.5e-3"), or the special
// spellings inf, infinity and nan in any letter case. Nothing may surround it.
// Errors (kind Value): "cannot parse float from empty string" for an empty
// text, "invalid float literal" otherwise.
Result<double> parse_float(std::string_view text);

// Unicode white space as used for trimming key/value text (ASCII and the
// multi-byte space characters of UTF-8 text).
std::string_view trim_unicode(std::string_view text);

// True if the text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// `v` in the C library's shortest general form ("%g": 6 significant
// digits), for messages.
std::string format_general(double v);

}  // namespace quelvane
