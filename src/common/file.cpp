/*
 * Reads a whole file with the POSIX open and read calls into a FileText, keeping the errno of a
 * failed open or read instead of throwing, and turns errno codes into message text.
 */
#include "common/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quelvane {

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

FileText read_file_text(const std::string& path) {
    FileText file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        file.open_errno = errno;
        return file;
    }
    std::vector<char> buffer(8192);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal came before any byte arrived, so the same read is simply repeated.
            if (errno == EINTR) continue;
            file.read_errno = errno;
            break;
        }
        if (n == 0) break;
        file.text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return file;
}

}  // namespace quelvane
