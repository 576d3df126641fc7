// Opening image files, shared by every format reader.
//
// An image path must name a regular file: a FIFO would block the caller until
// a writer appears, a device may never end, and a directory cannot be read.
// Such paths are refused from stat() before anything opens them, and the
// opened descriptor is checked again (the path may have changed in between).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace quelvane {

// Owns a read-only file descriptor.
class ImageFile {
public:
    ImageFile() = default;
    ImageFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~ImageFile();
    ImageFile(ImageFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    ImageFile& operator=(ImageFile&& other) noexcept;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }

    // Reads exactly `count` bytes at `offset`; a file that ends first is a
    // "Format error: {what} lies beyond the end of the file." and a read
    // failure the operating system's text.
    Result<void> read_at(std::uint64_t offset, void* out, std::size_t count, const char* what) const;
    // Reads up to `count` bytes at `offset` (fewer at the end of the file).
    Result<std::size_t> read_some(std::uint64_t offset, void* out, std::size_t count) const;

private:
    friend Result<ImageFile> open_image_file(const std::string& path);
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Text of the OSError-kind error for a path that is not a regular file.
std::string not_regular_file_text(const std::string& path, unsigned mode);

// Opens `path` for reading. Errors: the NUL text, "{strerror} (os error N)"
// (kind Value, as every loader has reported them) when stat or open fails or
// the path is a directory ("Is a directory (os error 21)"), and an Os-kind
// error naming what the path is for any other file that is not regular.
Result<ImageFile> open_image_file(const std::string& path);

// True when `path` names something that exists and is not a regular file
// (nothing is opened).
bool is_non_regular_path(const std::string& path);

}  // namespace quelvane
