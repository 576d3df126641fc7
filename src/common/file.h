// Operating-system file access shared by the geometry, calibrant and image
// readers: the texts of system errors, the refusal of paths with a NUL byte,
// and reading a whole file.
#pragma once

#include <string>
#include <string_view>

namespace quelvane {

// "{strerror(code)} (os error {code})", the form of every operating-system error text.
std::string os_error_text(int code);

// A path with a NUL byte names no file: the operating system would only see
// the part before it and open some other file. Every reader refuses such a
// path with this text instead of opening anything.
inline constexpr const char* kNulInPathText = "file name contained an unexpected NUL byte";
inline bool has_nul(std::string_view path) noexcept { return path.find('\0') != std::string_view::npos; }

// The bytes of a file read to its end (interrupted reads are retried).
// `open_errno` is the errno of a failed open (nothing was read); otherwise
// `read_errno` is the errno of a read that failed part-way, and `text` holds
// what was read before it. Both are 0 when the whole file was read.
struct FileText {
    std::string text;
    int open_errno = 0;
    int read_errno = 0;
};

// Reads the file at `path`, which must not contain a NUL byte (has_nul: the
// caller refuses such paths in its own words).
FileText read_file_text(const std::string& path);

}  // namespace quelvane
