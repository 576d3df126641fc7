/*
 * Owns the descriptor of an image file and opens one only when the path is a regular file: the
 * path is checked with stat, opened non-blocking, checked again with fstat, and then switched back
 * to blocking with its size recorded. Reads go through pread with explicit offsets, so they never
 * move a shared file position; read_at is read_some plus a format error for a short read.
 */
#include "frame/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.h"

namespace quelvane {

ImageFile::~ImageFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor already held before taking over the other's; the other is left with -1, so
// its destructor closes nothing.
ImageFile& ImageFile::operator=(ImageFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        size_ = other.size_;
        other.fd_ = -1;
    }
    return *this;
}

// Retries on EINTR and loops until `count` bytes arrive; fewer are returned only when pread
// reports end of file, and any other error gives the system's text.
Result<std::size_t> ImageFile::read_some(std::uint64_t offset, void* out, std::size_t count) const {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(fd_, static_cast<char*>(out) + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(Error::value(os_error_text(errno)));
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

Result<void> ImageFile::read_at(std::uint64_t offset, void* out, std::size_t count, const char* what) const {
    auto got = read_some(offset, out, count);
    if (!got) return fail(got.error());
    if (*got < count) return fail(Error::value(std::string("Format error: ") + what + " lies beyond the end of the file."));
    return {};
}

std::string not_regular_file_text(const std::string& path, unsigned mode) {
    const char* what = S_ISDIR(mode)    ? "a directory"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "not a regular file";
    return "Not a regular file: " + path + " is " + what;
}

// Returns false both for a path that does not exist and for one containing NUL.
bool is_non_regular_path(const std::string& path) {
    struct stat st {};
    if (has_nul(path) || ::stat(path.c_str(), &st) != 0) return false;
    return !S_ISREG(st.st_mode);
}

Result<ImageFile> open_image_file(const std::string& path) {
    if (has_nul(path)) return fail(Error::value(kNulInPathText));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(Error::value(os_error_text(errno)));
    // A directory keeps the text (and kind) that opening and reading it has
    // always given; FIFOs, devices and sockets are refused as an OSError.
    if (S_ISDIR(st.st_mode)) return fail(Error::value(os_error_text(EISDIR)));
    if (!S_ISREG(st.st_mode)) return fail(Error::os(not_regular_file_text(path, st.st_mode)));
    // O_NONBLOCK: should the path have become a FIFO since stat(), opening it
    // returns at once and the check below refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(Error::value(os_error_text(errno)));
    // Wrapping the descriptor at once lets the early returns below close it through the
    // destructor.
    ImageFile file(fd, 0);
    if (::fstat(fd, &st) != 0) return fail(Error::value(os_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return fail(Error::os(not_regular_file_text(path, st.st_mode)));
    const int flags = ::fcntl(fd, F_GETFL);
    // If F_GETFL fails, the descriptor stays non-blocking.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // The size comes from fstat on the opened descriptor, not from the earlier stat of the path.
    file.size_ = static_cast<std::uint64_t>(st.st_size);
    return file;
}

}  // namespace quelvane
