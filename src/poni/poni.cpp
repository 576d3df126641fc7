/*
 * Reads and writes the text form of a detector geometry, and checks a geometry before it is used.
 * The table kFileKeys ties each numeric field to its dict name, its file key and its member of
 * Poni, and parsing, checking and formatting all walk that table. parse_poni_text splits the text
 * into lines and hands each one to apply_line, which fills members and records set bits. A
 * Detector_config line goes through its own small reader, which replaces both pixel sizes.
 * check_geometry uses the source, the set bits and pixels_from_config recorded while parsing to
 * say through how_set why a field is refused, and number_text gives the exact decimal form used in
 * those messages and in the written file.
 */
#include "poni/poni.h"

#include <charconv>
#include <cmath>

#include "common/file.h"
#include "common/number.h"

namespace quelvane {
namespace {

// One numeric field of a Poni, so that a loop can read or write any field through poni.*member
// without naming it.
struct FieldInfo {
    PoniField field;
    std::string_view name;      // dict key, and the name in messages
    std::string_view file_key;  // key of the file form
    double Poni::*member;
};

// In the order the file form is written and geometries are checked.
constexpr FieldInfo kFileKeys[] = {
    {PoniField::Distance, "distance", "Distance", &Poni::distance},
    {PoniField::Poni1, "poni1", "Poni1", &Poni::poni1},
    {PoniField::Poni2, "poni2", "Poni2", &Poni::poni2},
    {PoniField::Rot1, "rot1", "Rot1", &Poni::rot1},
    {PoniField::Rot2, "rot2", "Rot2", &Poni::rot2},
    {PoniField::Rot3, "rot3", "Rot3", &Poni::rot3},
    {PoniField::Pixel1, "pixel1", "PixelSize1", &Poni::pixel1},
    {PoniField::Pixel2, "pixel2", "PixelSize2", &Poni::pixel2},
    {PoniField::Wavelength, "wavelength", "Wavelength", &Poni::wavelength},
};

// How a field got its value, for the refusal of a geometry.
std::string how_set(const Poni& poni, const FieldInfo& k) {
    const bool set = poni.was_set(k.field);
    // Pixel sizes are the only fields a Detector_config can also supply, so their messages name
    // both possible sources.
    const bool pixel = k.field == PoniField::Pixel1 || k.field == PoniField::Pixel2;
    const std::string config_key = std::string(k.name);  // Detector_config uses the dict names
    switch (poni.source) {
        case PoniSource::File:
            // pixels_from_config describes both sizes together: a PixelSize line read after the
            // configuration clears it, and then a size that came from the configuration is
            // reported as set by the file key.
            if (set && pixel && poni.pixels_from_config)
                return "set by the PONI file's Detector_config \"" + config_key + "\"";
            if (set) return "set by the PONI file's " + std::string(k.file_key);
            if (pixel)
                return "the PONI file sets neither " + std::string(k.file_key) + " nor a Detector_config \"" +
                       config_key + "\"";
            return "the PONI file sets no " + std::string(k.file_key);
        case PoniSource::Dict:
            if (set) return "set by the PONI dict's '" + std::string(k.name) + "'";
            return "the PONI dict has no '" + std::string(k.name) + "' key";
        // A geometry built in code has no source to cite, so it falls through to the plain wording
        // below.
        case PoniSource::Given: break;
    }
    return "as given";
}

// The embedded configuration object of newer files, read with a small grammar
// of its own: members split at ',' and ':'; only "pixel1"/"pixel2" are used.
Result<void> read_detector_config(std::string_view value, Poni& poni) {
    // Both sizes are zeroed first, so a configuration with no pixel entries leaves them at 0,
    // which check_geometry then refuses with a message naming Detector_config.
    poni.pixel1 = 0.0;
    poni.pixel2 = 0.0;
    // The configuration replaces both pixel sizes, set or not.
    poni.set_fields = static_cast<std::uint16_t>(poni.set_fields & ~((1u << unsigned(PoniField::Pixel1)) |
                                                                    (1u << unsigned(PoniField::Pixel2))));
    // The flag is set before the value is looked at, so even a malformed or unframed configuration
    // is the one named in later messages.
    poni.pixels_from_config = true;
    // The value is expected to be framed by one-byte delimiters ("{...}");
    // anything else is treated as an empty configuration.
    if (value.size() < 2 || static_cast<unsigned char>(value.front()) >= 0x80 ||
        static_cast<unsigned char>(value.back()) >= 0x80)
        return {};
    // The two framing bytes are dropped without checking what they are; for example {"pixel1":
    // 7.5e-05} leaves the body "pixel1": 7.5e-05.
    std::string_view body = value.substr(1, value.size() - 2);
    std::size_t start = 0;
    // Using <= lets an empty body, or a trailing comma, still produce one empty piece; the loop
    // ends only through the break below.
    while (start <= body.size()) {
        std::size_t comma = body.find(',', start);
        std::string_view piece = body.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        std::size_t colon = piece.find(':');
        // Only pieces with exactly one colon are read; a piece with two colons is skipped rather
        // than split.
        if (colon != std::string_view::npos && piece.find(':', colon + 1) == std::string_view::npos) {
            std::string_view name = trim_unicode(piece.substr(0, colon));
            std::string_view number = trim_unicode(piece.substr(colon + 1));
            // Names are compared with their quotes, so an unquoted pixel1 or a single-quoted
            // 'pixel1' is ignored.
            const bool first = name == "\"pixel1\"", second = name == "\"pixel2\"";
            if (first || second) {
                auto parsed = parse_float(number);
                // A pixel entry whose number does not parse fails the whole read; the values of
                // other members are never parsed.
                if (!parsed) return fail(parsed.error());
                (first ? poni.pixel1 : poni.pixel2) = *parsed;
                poni.mark_set(first ? PoniField::Pixel1 : PoniField::Pixel2);
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return {};
}

// Applies one line of PONI text; a line with no colon is read as a key with an empty value, and
// unknown keys, such as poni_version, are ignored.
Result<void> apply_line(std::string_view line, Poni& poni) {
    // Only a '#' in the very first column marks a comment; a line with leading spaces is parsed as
    // a key.
    if (!line.empty() && line.front() == '#') return {};
    std::size_t colon = line.find(':');
    std::string_view key = trim_unicode(line.substr(0, colon));
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : trim_unicode(line.substr(colon + 1));

    // Keys match case-sensitively, and a repeated key overwrites the earlier value, so the last
    // line wins.
    for (const auto& k : kFileKeys) {
        if (key == k.file_key) {
            auto parsed = parse_float(value);
            if (!parsed) return fail(parsed.error());
            poni.*k.member = *parsed;
            poni.mark_set(k.field);
            // Order matters: a PixelSize line clears the flag, and a Detector_config line after it
            // sets the flag again and replaces both sizes.
            if (k.field == PoniField::Pixel1 || k.field == PoniField::Pixel2) poni.pixels_from_config = false;
            return {};
        }
    }
    // The spline file name is kept as text; it is neither opened nor checked.
    if (key == "SplineFile") {
        poni.spline_file = std::string(value);
    } else if (key == "Detector_config") {
        return read_detector_config(value, poni);
    }
    return {};
}

}  // namespace

Result<Poni> parse_poni_text(std::string_view text) {
    Poni poni;
    // The source is File even for text that never came from a file, so refusals of such a geometry
    // are worded as PONI-file messages.
    poni.source = PoniSource::File;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t newline = text.find('\n', start);
        std::string_view line = text.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
        // Only a line ended by '\n' loses a trailing '\r'; a '\r' on a last line without a newline
        // is left for trim_unicode.
        if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Reading stops quietly at the first line that is not valid UTF-8.
        if (!is_valid_utf8(line)) break;
        auto applied = apply_line(line, poni);
        // The first line that fails aborts the whole parse, and the values read so far are
        // discarded.
        if (!applied) return fail(applied.error());
        // For text "a\n" the loop stops after line "a", because start then equals the size, so no
        // extra empty line is applied.
        if (newline == std::string_view::npos) break;
        start = newline + 1;
    }
    return poni;
}

Result<Poni> read_poni_file(const std::string& path) {
    // A path holding a NUL byte is refused before any open is attempted.
    if (has_nul(path)) return fail(Error::value(kNulInPathText));
    const FileText file = read_file_text(path);
    if (file.open_errno != 0) return fail(Error::value(os_error_text(file.open_errno)));
    // Nothing read at all is no geometry: report it like an open failure.
    if (file.read_errno != 0 && file.text.empty()) return fail(Error::value(os_error_text(file.read_errno)));
    // Text read before a later read error is parsed as usual.
    return parse_poni_text(file.text);
}

Result<void> check_geometry(const Poni& poni) {
    // The table order decides which fault is reported: distance, poni1, poni2, the three
    // rotations, then the two pixel sizes. Only the first unusable field is reported.
    for (const auto& k : kFileKeys) {
        if (k.field == PoniField::Wavelength) continue;
        const double v = poni.*k.member;
        const bool length = k.field == PoniField::Distance || k.field == PoniField::Pixel1 ||
                            k.field == PoniField::Pixel2;
        // NaN fails both tests because every comparison with NaN is false; -0.0 is finite but
        // fails v > 0.0.
        const bool usable = length ? std::isfinite(v) && v > 0.0 : std::isfinite(v);
        if (usable) continue;
        // For example, a file without a Distance line gives "distance is 0: the PONI file sets no
        // Distance (it must be a positive, finite length in metres)".
        return fail(Error::value(std::string(k.name) + " is " + number_text(v) + ": " + how_set(poni, k) + " (" +
                                 (length ? "it must be a positive, finite length in metres"
                                         : "it must be a finite number") +
                                 ")"));
    }
    return {};
}

std::string format_poni(const Poni& poni) {
    // poni_version is not a key of the reader, so apply_line skips this line when the text is read
    // back.
    std::string text =
        "# Detector geometry (point of normal incidence; metres and radians)\n"
        "# Row order: axis 1 (Poni1, PixelSize1) runs along image rows from row 0, and row 0 is the\n"
        "# bottom row of a TIFF file as stored (images are read bottom row first).\n"
        "poni_version: 2\n";
    const auto line = [&](std::string_view key, double v) { text += std::string(key) + ": " + number_text(v) + "\n"; };
    // The pixel sizes are written first; the loop below writes the other fields in table order and
    // skips the two already written.
    line("PixelSize1", poni.pixel1);
    line("PixelSize2", poni.pixel2);
    for (const auto& k : kFileKeys)
        if (k.field != PoniField::Pixel1 && k.field != PoniField::Pixel2) line(k.file_key, poni.*k.member);
    // An empty spline name writes no line at all, and reading the text back leaves spline_file
    // empty as well.
    if (!poni.spline_file.empty()) text += "SplineFile: " + poni.spline_file + "\n";
    return text;
}

std::string number_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // The shortest digits that read back exactly, then laid out as Python
    // shows a float: fixed notation for decimal exponents -4 < e <= 16.
    char buffer[64];
    // With no precision given, to_chars picks the shortest digits that read back to the same
    // double, for example 0.00012 gives "1.2e-04".
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
    if (ec != std::errc{}) fault("cannot format a number");
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = text.find('e');
    std::string digits;
    bool negative = false;
    for (char c : text.substr(0, e)) {
        if (c == '-') negative = true;
        else if (c != '.') digits += c;
    }
    int exponent = 0;
    // The '+' is skipped because from_chars does not accept a leading plus sign.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
    const int point = exponent + 1;  // digits before the decimal point
    const auto n = static_cast<int>(digits.size());
    std::string out = negative ? "-" : "";
    // point runs from -3 to 16, so decimal exponents -4 to 15 are written in fixed notation: 1e15
    // gives "1000000000000000" and 1e16 gives "1e+16".
    if (point > -4 && point <= 16) {
        // For 0.00012, digits "12" and point -3 give "0.000" + "12" = "0.00012".
        if (point <= 0) out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        else if (point >= n) out += digits + std::string(static_cast<std::size_t>(point - n), '0');
        else out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
        return out;
    }
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    const int shown = point - 1;
    // The exponent gets at least two digits: 1e-05 gives "1e-05", and 1.5e20 gives "1.5e+20".
    out += std::string(shown < 0 ? "e-" : "e+") + (std::abs(shown) < 10 ? "0" : "") + std::to_string(std::abs(shown));
    return out;
}

}  // namespace quelvane
