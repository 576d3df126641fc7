#include "calibration/calibrant.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/file.h"
#include "common/number.h"

namespace quelvane {
namespace {

constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

// Length of the Unicode white-space character starting at text[i], or 0 if the
// character there is not white space. Input is valid UTF-8.
std::size_t space_length_at(std::string_view text, std::size_t i) {
    // trim_unicode strips white space from both ends, so a one-character view
    // that trims to empty is a white-space character.
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (lead >= 0xF0)
        len = 4;
    else if (lead >= 0xE0)
        len = 3;
    else if (lead >= 0xC0)
        len = 2;
    len = std::min(len, text.size() - i);
    return trim_unicode(text.substr(i, len)).empty() ? len : 0;
}

// First white-space-separated token of a trimmed, non-empty text.
std::string_view first_token(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (space_length_at(text, i) > 0) break;
        const auto lead = static_cast<unsigned char>(text[i]);
        i += lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    }
    return text.substr(0, std::min(i, text.size()));
}

// Reads a whole file; failures carry the operating system's description.
Result<std::string> read_whole_file(const std::string& path) {
    if (has_nul(path)) return fail(Error::os(std::string("I/O error: ") + kNulInPathText));
    FileText file = read_file_text(path);
    const int code = file.open_errno != 0 ? file.open_errno : file.read_errno;
    if (code != 0) return fail(Error::os("I/O error: " + os_error_text(code)));
    return std::move(file.text);
}

}  // namespace

Result<std::vector<double>> parse_d_spacing_text(std::string_view text) {
    std::vector<double> kept;
    std::size_t start = 0;
    std::size_t line_number = 0;
    while (start < text.size()) {
        ++line_number;
        const std::size_t newline = text.find('\n', start);
        std::string_view line = newline == std::string_view::npos ? text.substr(start) : text.substr(start, newline - start);
        start = newline == std::string_view::npos ? text.size() : newline + 1;
        // A line feed preceded by a carriage return ends the line too.
        if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

        std::string_view content = line.substr(0, line.find('#'));
        content = trim_unicode(content);
        if (content.empty()) continue;
        auto value = parse_float(first_token(content));
        if (!value)
            return fail(Error::os("could not parse d-spacing on line " + std::to_string(line_number) + ": " +
                                  std::string(line)));
        // Zero, negative and NaN spacings are skipped; +inf is kept.
        if (*value > 0.0) kept.push_back(*value);
    }
    if (kept.empty()) return fail(Error::os("no d-spacing entries found in file"));
    sort_descending(kept);
    return kept;
}

std::string calibrant_name_from_path(std::string_view path) {
    // The final component, ignoring trailing separators and "." components.
    std::string_view last;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::string_view part =
            slash == std::string_view::npos ? path.substr(pos) : path.substr(pos, slash - pos);
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    if (last.empty() || last == ".." || !is_valid_utf8(last)) return "calibrant";
    const std::size_t dot = last.rfind('.');
    // No dot, or only a leading one (".D"): the whole name is its own stem.
    if (dot == std::string_view::npos || dot == 0) return std::string(last);
    return std::string(last.substr(0, dot));
}

Result<Calibrant> read_calibrant_file(const std::string& path) {
    auto text = read_whole_file(path);
    if (!text) return fail(text.error());
    if (!is_valid_utf8(*text)) return fail(Error::os(std::string("I/O error: ") + kInvalidUtf8));
    auto spacings = parse_d_spacing_text(*text);
    if (!spacings) return fail(spacings.error());
    return Calibrant{calibrant_name_from_path(path), std::move(*spacings)};
}

void sort_descending(std::vector<double>& values) {
    // NaN compares with nothing, so it gets its own place at the end to keep
    // the ordering strict-weak.
    std::stable_sort(values.begin(), values.end(), [](double a, double b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a > b;
    });
}

Calibrant calibrant_from_d_spacings(std::string name, std::vector<double> d) {
    sort_descending(d);
    return Calibrant{std::move(name), std::move(d)};
}

std::optional<double> bragg_two_theta(double d_spacing, double wavelength_m) {
    const double wavelength_angstrom = wavelength_m * 1e10;
    const double x = wavelength_angstrom / (2.0 * d_spacing);
    // Fails for NaN and infinities as well.
    if (!(std::abs(x) <= 1.0)) return std::nullopt;
    return 2.0 * std::asin(x);
}

std::vector<std::optional<double>> bragg_two_theta_all(std::span<const double> d_spacings, double wavelength_m) {
    std::vector<std::optional<double>> out;
    out.reserve(d_spacings.size());
    for (double d : d_spacings) out.push_back(bragg_two_theta(d, wavelength_m));
    return out;
}

}  // namespace quelvane
