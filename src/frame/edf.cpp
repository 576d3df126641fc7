// EDF images: an ASCII header "{ key = value ; ... }" (padded with blanks to
// a multiple of 512 bytes by most writers) followed by the raw pixels of the
// first image. Dim_1 is the fast axis (columns), Dim_2 the rows, stored top
// row first. A whole EDF file compressed with gzip (.edf.gz) is read through
// zlib; compression inside the file is not supported.
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "frame/decode_util.h"
#include "frame/file.h"
#include "frame/image.h"

namespace quelvane {
namespace {

using decode::format_error;
using decode::Sample;
using decode::unsupported;

// Deflate expands its input at most 1032 times (258 bytes from 2 bits).
constexpr std::uint64_t kMaxDeflateExpansion = 1032;

// Drops every whitespace character and underscore and lowercases the rest, so "Data_Type",
// "DataType" and "data type" all become "datatype"; header keys and the data type, byte order and
// compression values are compared in this form.
std::string normalized(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c)) && c != '_') {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return out;
}

// Strips blanks, tabs, carriage returns and newlines from both ends; an empty or all-blank value
// yields an empty string, which the key lookup in load_edf_into also returns for an absent key.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Looks the normalized name up in a fixed table of spellings, e.g. "Unsigned Short" becomes
// "unsignedshort" and maps to U16; an unknown name is an unsupported-format error, and an empty
// one is reported as "(none)".
Result<Sample> data_type(const std::string& name) {
    static const std::map<std::string, Sample> table = {
        {"unsignedbyte", Sample::U8},     {"unsignedchar", Sample::U8},     {"unsigned8", Sample::U8},
        {"uint8", Sample::U8},            {"signedbyte", Sample::I8},       {"signedchar", Sample::I8},
        {"signed8", Sample::I8},          {"int8", Sample::I8},             {"unsignedshort", Sample::U16},
        {"unsigned16", Sample::U16},      {"uint16", Sample::U16},          {"signedshort", Sample::I16},
        {"signed16", Sample::I16},        {"int16", Sample::I16},           {"unsignedinteger", Sample::U32},
        {"unsignedint", Sample::U32},     {"unsignedlong", Sample::U32},    {"unsigned32", Sample::U32},
        {"uint32", Sample::U32},          {"signedinteger", Sample::I32},   {"signedint", Sample::I32},
        {"signedlong", Sample::I32},      {"signed32", Sample::I32},        {"int32", Sample::I32},
        {"unsigned64", Sample::U64},      {"uint64", Sample::U64},          {"signed64", Sample::I64},
        {"int64", Sample::I64},           {"floatvalue", Sample::F32},      {"float", Sample::F32},
        {"floatieee32", Sample::F32},     {"real", Sample::F32},            {"float32", Sample::F32},
        {"doublevalue", Sample::F64},     {"double", Sample::F64},          {"doubleieee64", Sample::F64},
        {"float64", Sample::F64},
    };
    const auto found = table.find(normalized(name));
    if (found == table.end()) return fail(unsupported("EDF data type " + (name.empty() ? std::string("(none)") : name)));
    return found->second;
}

// The bytes of the file, or of the gzip stream it holds, read on demand.
class EdfSource {
public:
    // Keeps only a reference, so the ImageFile must outlive the source; init() has to run before
    // fill().
    explicit EdfSource(const ImageFile& file) : file_(file) {}

    Result<void> init() {
        unsigned char magic[2] = {};
        auto got = file_.read_some(0, magic, 2);
        if (!got) return fail(got.error());
        // A file shorter than two bytes, or one without the gzip magic bytes, is read as plain
        // bytes.
        gzipped_ = *got == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
        if (gzipped_) {
            stream_ = {};
            // Adding 16 to the window bits makes zlib expect a gzip wrapper; open_ records that
            // inflateEnd is owed.
            if (inflateInit2(&stream_, 15 + 16) != Z_OK) return fail(format_error("gzip stream cannot be read."));
            open_ = true;
        }
        return {};
    }
    ~EdfSource() {
        if (open_) inflateEnd(&stream_);
    }
    // A copy would share the z_stream and end it twice.
    EdfSource(const EdfSource&) = delete;
    EdfSource& operator=(const EdfSource&) = delete;

    bool gzipped() const { return gzipped_; }
    // Most bytes the source can yield: the file, or the most gzip can expand it to.
    std::uint64_t capacity() const { return gzipped_ ? file_.size() * kMaxDeflateExpansion : file_.size(); }

    // Makes the first `count` bytes available in data() (fewer at the end).
    Result<std::size_t> fill(std::size_t count) {
        // Plain file: only the bytes past what buffer_ already holds are read, and the request is
        // clamped to the file size, so asking first for the header and then for header plus pixels
        // reads each byte once.
        if (!gzipped_) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, file_.size()));
            if (buffer_.size() < want) {
                const std::size_t have = buffer_.size();
                buffer_.resize(want);
                auto got = file_.read_some(have, buffer_.data() + have, want - have);
                if (!got) return fail(got.error());
                buffer_.resize(have + *got);
            }
            return std::min(count, buffer_.size());
        }
        // Compressed data is read in 64 KiB chunks and inflated into buffer_ in output steps of at
        // most 1 MiB, until `count` bytes exist or the stream ends.
        unsigned char input[1 << 16];
        while (buffer_.size() < count && !ended_) {
            if (stream_.avail_in == 0) {
                auto got = file_.read_some(in_offset_, input, sizeof input);
                if (!got) return fail(got.error());
                if (*got == 0) break;  // the stream ends early: the caller reports what is missing
                in_offset_ += *got;
                stream_.next_in = input;
                stream_.avail_in = static_cast<uInt>(*got);
            }
            const std::size_t have = buffer_.size();
            // E.g. count 3 MiB with nothing held yet gives output steps of 1 MiB, so at least
            // three inflate calls.
            const std::size_t step = std::min<std::size_t>(count - have, 1u << 20);
            buffer_.resize(have + step);
            stream_.next_out = buffer_.data() + have;
            stream_.avail_out = static_cast<uInt>(step);
            const int status = inflate(&stream_, Z_NO_FLUSH);
            // Shrinks buffer_ back to the bytes inflate actually produced in this step.
            buffer_.resize(have + step - stream_.avail_out);
            if (status == Z_STREAM_END) {
                ended_ = true;
            } else if (status != Z_OK && status != Z_BUF_ERROR) {
                return fail(format_error("gzip data is corrupt."));
            }
            // Input not consumed in full stays in `input` only for this pass:
            // rewind the file position to what inflate has not read.
            if (stream_.avail_in != 0) {
                in_offset_ -= stream_.avail_in;
                stream_.avail_in = 0;
            }
        }
        return std::min(count, buffer_.size());
    }
    const unsigned char* data() const { return buffer_.data(); }

private:
    const ImageFile& file_;
    // ended_ stops further inflating once Z_STREAM_END has been seen; later fills return what
    // buffer_ holds.
    bool gzipped_ = false, open_ = false, ended_ = false;
    z_stream stream_{};
    // File offset of the next compressed byte to read.
    std::uint64_t in_offset_ = 0;
    // Every byte yielded so far, starting from offset 0 of the (decompressed) file, so data()
    // indexes the whole image file directly.
    std::vector<unsigned char> buffer_;
};

}  // namespace

// Reads at most kMaxImageHeaderBytes to find the header, parses its keys, checks type, order,
// dimensions and size, then reads through the end of the pixels and converts them. The frame is
// only sized and written once every check has passed, so an earlier failure leaves it as it was.
Result<void> load_edf_into(Frame& frame, const std::string& path) {
    auto file = open_image_file(path);
    if (!file) return fail(file.error());
    EdfSource source(*file);
    if (auto ok = source.init(); !ok) return fail(ok.error());
    auto head_size = source.fill(kMaxImageHeaderBytes);
    if (!head_size) return fail(head_size.error());
    const std::string_view head(reinterpret_cast<const char*>(source.data()), *head_size);
    // Only whitespace may precede the opening brace.
    const auto open = head.find_first_not_of(" \t\r\n");
    if (open == std::string_view::npos || head[open] != '{') return fail(format_error("EDF header not found."));
    const auto close = head.find('}', open);
    if (close == std::string_view::npos) {
        // A full header buffer with no closing brace means the header is longer than the limit,
        // reported as a limit rather than a format error.
        if (*head_size == kMaxImageHeaderBytes) return fail(decode::limits_exceeded());
        return fail(format_error("EDF header is not closed."));
    }
    // Pixels start right after the brace, skipping one optional CR and then one optional LF: for
    // "...}\r\n" they begin at close + 3.
    std::size_t data_offset = close + 1;
    if (data_offset < head.size() && head[data_offset] == '\r') ++data_offset;
    if (data_offset < head.size() && head[data_offset] == '\n') ++data_offset;

    // emplace keeps the first value of a key that appears twice.
    std::map<std::string, std::string> keys;  // normalized key -> value
    std::string_view body = head.substr(open + 1, close - open - 1);
    // Items are split on ';'; an item without '=' is ignored, and a last item without ';' is still
    // parsed.
    while (!body.empty()) {
        const auto semi = body.find(';');
        const std::string_view item = body.substr(0, semi);
        const auto eq = item.find('=');
        if (eq != std::string_view::npos) keys.emplace(normalized(item.substr(0, eq)), trimmed(item.substr(eq + 1)));
        if (semi == std::string_view::npos) break;
        body.remove_prefix(semi + 1);
    }
    auto key = [&](const char* name) -> std::string {
        const auto found = keys.find(name);
        return found == keys.end() ? std::string() : found->second;
    };

    const std::string compression = normalized(key("compression"));
    if (!compression.empty() && compression != "none" && compression != "nocompression") {
        return fail(unsupported("EDF compression " + key("compression")));
    }
    auto sample = data_type(key("datatype"));
    if (!sample) return fail(sample.error());
    // An absent byte order means little-endian.
    const std::string order = normalized(key("byteorder"));
    bool big_endian = false;
    if (order == "highbytefirst") {
        big_endian = true;
    } else if (!order.empty() && order != "lowbytefirst") {
        return fail(unsupported("EDF byte order " + key("byteorder")));
    }
    std::uint64_t cols = 0, rows = 0, depth = 1, declared = 0;
    // parse_count allows surrounding quotes, blanks and a trailing ';', so ` "2048" ` reads as
    // 2048.
    if (!decode::parse_count(key("dim1"), cols) || !decode::parse_count(key("dim2"), rows)) {
        return fail(format_error("EDF header lacks Dim_1 or Dim_2."));
    }
    // A Dim_3 of 0 or 1 passes; anything larger or unreadable is refused.
    if (!key("dim3").empty() && (!decode::parse_count(key("dim3"), depth) || depth > 1)) {
        return fail(unsupported("EDF image with Dim_3 = " + key("dim3")));
    }
    // Zero dimensions are refused here, before rows becomes a divisor below.
    if (rows == 0 || cols == 0) return fail(format_error("EDF image has no pixels."));
    const std::size_t bytes = decode::sample_bytes(*sample);
    // Dividing instead of multiplying keeps the check free of overflow: with 1000 rows of U16,
    // cols may be at most 256 MiB / 1000 / 2 = 134217, and data_bytes then cannot overflow.
    if (cols > kTiffMaxDecodedBytes / rows / bytes) return fail(decode::limits_exceeded());
    const std::uint64_t data_bytes = rows * cols * bytes;
    // A declared Size may exceed the pixel bytes but not fall short of them.
    if (!key("size").empty() && (!decode::parse_count(key("size"), declared) || declared < data_bytes)) {
        return fail(format_error("EDF Size " + key("size") + " cannot hold " + std::to_string(rows) + " x " +
                                 std::to_string(cols) + " samples of " + std::to_string(bytes) + " bytes."));
    }
    // What the file can hold bounds what it may declare.
    if (data_offset + data_bytes > source.capacity()) {
        return fail(format_error("EDF image data lies beyond the end of the file."));
    }
    // For a gzip file this inflates only up to the end of the pixels, not the whole stream.
    auto got = source.fill(static_cast<std::size_t>(data_offset + data_bytes));
    if (!got) return fail(got.error());
    // The fill may return fewer bytes when the file or stream ends early.
    if (*got < data_offset + data_bytes) return fail(format_error("EDF image data lies beyond the end of the file."));
    if (auto sized = decode::size_frame(frame, rows, cols, bytes); !sized) return fail(sized.error());
    // Single-byte samples never need swapping; wider ones are swapped when the stored order
    // differs from the machine's.
    const bool swap = bytes > 1 && big_endian != (std::endian::native == std::endian::big);
    // Stored row 0 becomes frame row rows - 1.
    decode::store_flipped(frame, *sample, source.data() + data_offset, swap);
    frame.name = path;
    return {};
}

}  // namespace quelvane
