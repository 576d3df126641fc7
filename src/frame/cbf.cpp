// CBF images: the first binary section, byte-offset compressed.
//
// The text part before the section is skipped; the section's MIME header
// gives the conversion, the element type and the two dimensions. Byte-offset
// data stores each element as the difference from the one before (the first
// from 0): one signed byte, or the byte -128 followed by a little-endian
// 16-bit difference, or -32768 there followed by a 32-bit one, or INT32_MIN
// there followed by a 64-bit one. The elements run along the fastest
// dimension (columns), rows top first as stored.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "frame/decode_util.h"
#include "frame/file.h"
#include "frame/image.h"

namespace quelvane {
namespace {

using decode::format_error;
using decode::unsupported;

// Only the first occurrence of this line is used; the text before it is skipped and any later
// sections are not read.
constexpr std::string_view kSectionStart = "--CIF-BINARY-FORMAT-SECTION--";
// The MIME header ends at these four bytes, and the element data starts right after them
// (data_offset = marker + 4).
constexpr unsigned char kBinaryMarker[4] = {0x0C, 0x1A, 0x04, 0xD5};

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative
    // values.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strips spaces, line ends and double quotes from both ends, and semicolons from the end only. For
// example, ` "little_endian";` becomes `little_endian`. Text made only of those characters gives
// "".
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\"");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\";");
    return std::string(text.substr(first, last - first + 1));
}

struct CbfHeader {
    std::uint64_t data_offset = 0;  // first byte after the binary marker
    std::uint64_t binary_size = 0;
    std::uint64_t elements = 0;
    std::uint64_t fastest = 0, second = 0;
    // The has_ flags mark whether a field was present and parsed by parse_count, so a missing
    // field is not mistaken for a zero.
    bool has_elements = false, has_fastest = false, has_second = false, has_size = false;
    std::string conversion, element_type, byte_order;
};

// Value of "key: value" in the MIME header (lower-cased `mime`), or "".
std::string mime_field(const std::string& mime, const std::string& original, std::string_view key) {
    // A match counts only at the start of a line and right before a colon. For example,
    // "x-binary-size" also occurs inside "x-binary-size-fastest-dimension", but there a '-'
    // follows it, so the search goes on from just past the match.
    std::size_t at = 0;
    while ((at = mime.find(key, at)) != std::string::npos) {
        const bool line_start = at == 0 || mime[at - 1] == '\n' || mime[at - 1] == '\r';
        const std::size_t colon = at + key.size();
        if (line_start && colon < mime.size() && mime[colon] == ':') {
            const std::size_t end = mime.find_first_of("\r\n", colon);
            // The value is cut from `original` at the offsets found in `mime`, so its case is
            // kept; with no line end after it, it runs to the end of the header.
            return trimmed(std::string_view(original).substr(colon + 1, end == std::string::npos ? end : end - colon - 1));
        }
        at = colon;
    }
    return {};
}

Result<CbfHeader> read_header(const ImageFile& file) {
    // Only the first kMaxImageHeaderBytes of the file are searched, or fewer if the file is
    // shorter.
    std::vector<char> head(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kMaxImageHeaderBytes)));
    auto got = file.read_some(0, head.data(), head.size());
    if (!got) return fail(got.error());
    const std::string_view text(head.data(), *got);
    const auto section = text.find(kSectionStart);
    if (section == std::string_view::npos) {
        // If the read filled the whole limit, the section may lie beyond it, so this is reported
        // as exceeding limits rather than as a format error.
        if (*got == kMaxImageHeaderBytes) return fail(decode::limits_exceeded());
        return fail(format_error("CBF binary section not found."));
    }
    // The marker is searched for only from the section start onward.
    const auto marker = text.find(std::string_view(reinterpret_cast<const char*>(kBinaryMarker), 4), section);
    if (marker == std::string_view::npos) {
        if (*got == kMaxImageHeaderBytes) return fail(decode::limits_exceeded());
        return fail(format_error("CBF binary data marker not found."));
    }
    // The MIME header is the text from the section start up to the binary marker. `mime` is a
    // lower-cased copy of the same length, so an offset found in `mime` also points at the same
    // text in `original`.
    const std::string original(text.substr(section, marker - section));
    const std::string mime = lower(original);
    CbfHeader h;
    h.data_offset = marker + 4;
    // The conversion is found anywhere in the header, not just at a line start. It ends at a line
    // end or ';', and 12 is the length of "conversions=". It is taken from the lower-cased text,
    // so the later comparison ignores case.
    const auto conv = mime.find("conversions=");
    if (conv != std::string::npos) {
        const std::size_t end = mime.find_first_of("\r\n;", conv);
        h.conversion = trimmed(std::string_view(mime).substr(conv + 12, end == std::string::npos ? end : end - conv - 12));
    }
    h.element_type = lower(mime_field(mime, original, "x-binary-element-type"));
    h.byte_order = lower(mime_field(mime, original, "x-binary-element-byte-order"));
    h.has_size = decode::parse_count(mime_field(mime, original, "x-binary-size"), h.binary_size);
    h.has_elements = decode::parse_count(mime_field(mime, original, "x-binary-number-of-elements"), h.elements);
    h.has_fastest = decode::parse_count(mime_field(mime, original, "x-binary-size-fastest-dimension"), h.fastest);
    h.has_second = decode::parse_count(mime_field(mime, original, "x-binary-size-second-dimension"), h.second);
    return h;
}

// Expects the type already lower-cased; a missing or unknown type is reported as unsupported.
Result<decode::Sample> element_sample(const std::string& type) {
    using decode::Sample;
    if (type == "signed 32-bit integer") return Sample::I32;
    if (type == "unsigned 32-bit integer") return Sample::U32;
    if (type == "signed 16-bit integer") return Sample::I16;
    if (type == "unsigned 16-bit integer") return Sample::U16;
    if (type == "signed 8-bit integer") return Sample::I8;
    if (type == "unsigned 8-bit integer") return Sample::U8;
    return fail(unsupported("CBF element type " + (type.empty() ? std::string("(none)") : type)));
}

// Wraps an accumulated value to the element type, as the writer's integer did.
template <class T>
double as_element(std::int64_t value) {
    // The value goes through uint64_t and is then cut to T's width. For example, with T =
    // uint16_t, 65541 gives 5; with T = int8_t, 200 gives -56.
    return static_cast<double>(static_cast<T>(static_cast<std::uint64_t>(value)));
}

template <class T>
Result<void> decode_byte_offset(const unsigned char* data, std::size_t size, Frame& frame) {
    // Requires frame.data to hold rows * cols values. Stored row r is written to frame row rows -
    // 1 - r, so the first stored row ends up last in frame.data.
    const std::size_t rows = frame.d1, cols = frame.d2;
    const unsigned char* p = data;
    const unsigned char* const end = data + size;
    std::int64_t value = 0;
    std::uint64_t done = 0;
    // Reads `bytes` bytes little-endian and moves p past them; each caller checks first that
    // enough bytes remain.
    auto read_le = [&](int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        p += bytes;
        return v;
    };
    for (std::size_t r = 0; r < rows; ++r) {
        double* out = frame.data.data() + (rows - 1 - r) * cols;
        for (std::size_t c = 0; c < cols; ++c, ++done) {
            if (p == end) goto truncated;
            std::int64_t delta = static_cast<std::int8_t>(*p++);
            // Escape chain example: the bytes 80 E8 03 are the -128 escape followed by the 16-bit
            // difference 0x03E8, which is 1000.
            if (delta == -128) {
                if (end - p < 2) goto truncated;
                delta = static_cast<std::int16_t>(read_le(2));
                if (delta == -32768) {
                    if (end - p < 4) goto truncated;
                    delta = static_cast<std::int32_t>(read_le(4));
                    if (delta == INT32_MIN) {
                        if (end - p < 8) goto truncated;
                        delta = static_cast<std::int64_t>(read_le(8));
                    }
                }
            }
            // Wrapping arithmetic: a corrupt stream must not overflow a signed value.
            value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) + static_cast<std::uint64_t>(delta));
            out[c] = as_element<T>(value);
        }
    }
    // Bytes left after the last element are ignored.
    return {};
truncated:
    // `done` counts the elements completely written before the one the data ran out in.
    return fail(format_error("CBF data ends after " + std::to_string(done) + " of " +
                             std::to_string(rows * cols) + " elements."));
}

}  // namespace

Result<void> load_cbf_into(Frame& frame, const std::string& path) {
    auto file = open_image_file(path);
    if (!file) return fail(file.error());
    auto header = read_header(*file);
    if (!header) return fail(header.error());
    const CbfHeader& h = *header;
    // Only the byte-offset conversion is accepted; a missing conversion gives "(none)".
    if (h.conversion != "x-cbf_byte_offset") {
        return fail(unsupported("CBF conversion " + (h.conversion.empty() ? std::string("(none)") : h.conversion)));
    }
    auto sample = element_sample(h.element_type);
    if (!sample) return fail(sample.error());
    // A missing byte order is taken as little-endian.
    if (!h.byte_order.empty() && h.byte_order != "little_endian") {
        return fail(unsupported("CBF byte order " + h.byte_order));
    }
    if (!h.has_fastest || !h.has_second) {
        return fail(format_error("CBF header lacks X-Binary-Size-Fastest-Dimension or -Second-Dimension."));
    }
    const std::uint64_t rows = h.second, cols = h.fastest;
    // Bounding rows * cols here keeps the products below from overflowing. When rows is 0, the
    // division is skipped and the zero check below reports the image.
    if (rows != 0 && cols > kTiffMaxDecodedBytes / rows) return fail(decode::limits_exceeded());
    if (h.has_elements && h.elements != rows * cols) {
        return fail(format_error("CBF declares " + std::to_string(h.elements) + " elements for " +
                                 std::to_string(rows) + " x " + std::to_string(cols) + "."));
    }
    if (rows == 0 || cols == 0) return fail(format_error("CBF image has no pixels."));
    // Every element takes at least one byte: the file must hold them.
    const std::uint64_t available = file->size() - std::min(file->size(), h.data_offset);
    // Without X-Binary-Size, everything up to the end of the file is taken as data.
    const std::uint64_t stored = h.has_size ? h.binary_size : available;
    if (stored > available) {
        return fail(format_error("CBF binary data (" + std::to_string(stored) + " bytes) lies beyond the end of the file."));
    }
    if (stored < rows * cols) {
        return fail(format_error("CBF binary data (" + std::to_string(stored) + " bytes) cannot hold " +
                                 std::to_string(rows) + " x " + std::to_string(cols) + " elements."));
    }
    // At most 15 bytes per element (the 64-bit escape); anything beyond is not read.
    const std::uint64_t wanted = std::min<std::uint64_t>(stored, rows * cols * 15);
    if (wanted > kTiffMaxIntermediateBytes) return fail(decode::limits_exceeded());
    std::vector<unsigned char> data(static_cast<std::size_t>(wanted));
    if (auto read = file->read_at(h.data_offset, data.data(), data.size(), "CBF binary data"); !read) {
        return fail(read.error());
    }
    // The frame must be sized before decoding, because decode_byte_offset writes straight into
    // frame.data.
    if (auto sized = decode::size_frame(frame, rows, cols, decode::sample_bytes(*sample)); !sized) {
        return fail(sized.error());
    }
    Result<void> decoded;
    switch (*sample) {
        case decode::Sample::I32: decoded = decode_byte_offset<std::int32_t>(data.data(), data.size(), frame); break;
        case decode::Sample::U32: decoded = decode_byte_offset<std::uint32_t>(data.data(), data.size(), frame); break;
        case decode::Sample::I16: decoded = decode_byte_offset<std::int16_t>(data.data(), data.size(), frame); break;
        case decode::Sample::U16: decoded = decode_byte_offset<std::uint16_t>(data.data(), data.size(), frame); break;
        case decode::Sample::I8: decoded = decode_byte_offset<std::int8_t>(data.data(), data.size(), frame); break;
        // element_sample yields only these six types, so the default case here is U8.
        default: decoded = decode_byte_offset<std::uint8_t>(data.data(), data.size(), frame); break;
    }
    if (!decoded) {
        // After a failed decode, no partly filled image is kept; the frame name is set only when
        // decoding succeeds.
        frame.data.clear();
        return fail(decoded.error());
    }
    frame.name = path;
    return {};
}

}  // namespace quelvane
