#include "poni/poni.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/number.h"

namespace quelvane {
namespace {

// The embedded configuration object of newer files, read with a small grammar
// of its own: members split at ',' and ':'; only "pixel1"/"pixel2" are used.
Result<void> read_detector_config(std::string_view value, Poni& poni) {
    poni.pixel1 = 0.0;
    poni.pixel2 = 0.0;
    // The value is expected to be framed by one-byte delimiters ("{...}");
    // anything else is treated as an empty configuration.
    if (value.size() < 2 || static_cast<unsigned char>(value.front()) >= 0x80 ||
        static_cast<unsigned char>(value.back()) >= 0x80)
        return {};
    std::string_view body = value.substr(1, value.size() - 2);
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t comma = body.find(',', start);
        std::string_view piece = body.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        std::size_t colon = piece.find(':');
        if (colon != std::string_view::npos && piece.find(':', colon + 1) == std::string_view::npos) {
            std::string_view name = trim_unicode(piece.substr(0, colon));
            std::string_view number = trim_unicode(piece.substr(colon + 1));
            double* target = name == "\"pixel1\"" ? &poni.pixel1 : name == "\"pixel2\"" ? &poni.pixel2 : nullptr;
            if (target != nullptr) {
                auto parsed = parse_float(number);
                if (!parsed) return fail(parsed.error());
                *target = *parsed;
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return {};
}

Result<void> apply_line(std::string_view line, Poni& poni) {
    if (!line.empty() && line.front() == '#') return {};
    std::size_t colon = line.find(':');
    std::string_view key = trim_unicode(line.substr(0, colon));
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : trim_unicode(line.substr(colon + 1));

    struct NumericKey {
        std::string_view name;
        double Poni::*field;
    };
    static constexpr NumericKey numeric_keys[] = {
        {"Distance", &Poni::distance}, {"Poni1", &Poni::poni1},         {"Poni2", &Poni::poni2},
        {"Rot1", &Poni::rot1},         {"Rot2", &Poni::rot2},           {"Rot3", &Poni::rot3},
        {"PixelSize1", &Poni::pixel1}, {"PixelSize2", &Poni::pixel2}, {"Wavelength", &Poni::wavelength},
    };
    for (const auto& k : numeric_keys) {
        if (key == k.name) {
            auto parsed = parse_float(value);
            if (!parsed) return fail(parsed.error());
            poni.*k.field = *parsed;
            return {};
        }
    }
    if (key == "SplineFile") {
        poni.spline_file = std::string(value);
    } else if (key == "Detector_config") {
        return read_detector_config(value, poni);
    }
    return {};
}

}  // namespace

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

Result<Poni> parse_poni_text(std::string_view text) {
    Poni poni;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t newline = text.find('\n', start);
        std::string_view line = text.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
        if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Reading stops quietly at the first line that is not valid UTF-8.
        if (!is_valid_utf8(line)) break;
        auto applied = apply_line(line, poni);
        if (!applied) return fail(applied.error());
        if (newline == std::string_view::npos) break;
        start = newline + 1;
    }
    return poni;
}

Result<Poni> read_poni_file(const std::string& path) {
    if (has_nul(path)) return fail(Error::value(kNulInPathText));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::value(os_error_text(errno)));
    std::vector<char> buffer(8192);
    std::string text;
    int read_errno = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            read_errno = errno;
            break;
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Nothing read at all is no geometry: report it like an open failure.
    if (read_errno != 0 && text.empty()) return fail(Error::value(os_error_text(read_errno)));
    return parse_poni_text(text);
}

}  // namespace quelvane
