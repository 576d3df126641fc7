// The detector geometry record in the point-of-normal-incidence convention
// and its text-file reader. Metres and radians throughout.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quelvane {

struct Poni {
    std::string spline_file;  // stored only; no computation reads it
    double pixel1 = 0.0;      // pixel size along axis 1 (rows)
    double pixel2 = 0.0;      // pixel size along axis 2 (columns)
    double distance = 0.0;    // sample-detector distance of the untilted detector
    double poni1 = 0.0;       // point of normal incidence along axis 1, from row 0's outer edge
    double poni2 = 0.0;       // point of normal incidence along axis 2, from column 0's outer edge
    double rot1 = 0.0;
    double rot2 = 0.0;
    double rot3 = 0.0;
    double wavelength = 0.0;
};

// Reads a PONI file. Open failures, and a read failure before anything was
// read (a directory, for example), give "{system text} (os error {code})"; an
// unparsable numeric value gives the float parser's text. A read failure or
// invalid UTF-8 part-way ends the read quietly with what was parsed so far.
Result<Poni> read_poni_file(const std::string& path);

// Parses PONI text (the same line rules as the file reader).
Result<Poni> parse_poni_text(std::string_view text);

// "{strerror(code)} (os error {code})", the form of every operating-system error text.
std::string os_error_text(int code);

// A path with a NUL byte names no file: the operating system would only see
// the part before it and open some other file. Every reader refuses such a
// path with this text instead of opening anything.
inline constexpr const char* kNulInPathText = "file name contained an unexpected NUL byte";
inline bool has_nul(std::string_view path) noexcept { return path.find('\0') != std::string_view::npos; }

}  // namespace quelvane
