// TIFF decoding through libtiff.
//
// libtiff never prints here: the process-wide handlers are switched off once,
// and each open handle gets its own error and warning handlers (libtiff >= 4.5
// open options) that record the first message in a per-call context, so
// concurrent loads on batch workers never share state. The file is opened and
// read through our own client procedures, which remember the operating-system
// error of a failed read.
//
// Before libtiff allocates anything, the header and first image file directory
// are checked by hand: every directory value must fit the 1 MiB limit; after
// libtiff has parsed the directory, the decoded image (256 MiB) and every strip
// or tile (128 MiB) are checked from the tags before any buffer is made.
//
// Pixels go straight from each decoded strip or tile into their destination
// (converted, rows reversed), so besides the destination only one strip or
// tile is in memory, and a reused frame allocates nothing for its pixels.
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "common/memory.h"
#include "frame/frame.h"
#include "poni/poni.h"

namespace quelvane {
namespace {

enum class SampleKind { U8, U16, U32, U64, I8, I16, I32, I64, F32, F64 };

const std::string kLimitsExceeded = "The Decoder limits are exceeded";

Error unsupported(const std::string& detail) {
    return Error::value("The Decoder does not support the image format `" + detail + "`");
}
Error format_error(const std::string& detail) { return Error::value("Format error: " + detail); }
Error os_error(int code) { return Error::value(os_error_text(code)); }

// ---------------------------------------------------------------- file access

struct FileContext {
    int fd = -1;
    int io_errno = 0;        // errno of the first failed read or seek
    std::string first_error; // first libtiff error message
};

tmsize_t read_proc(thandle_t handle, void* buffer, tmsize_t size) {
    auto* ctx = static_cast<FileContext*>(handle);
    auto* out = static_cast<char*>(buffer);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(ctx->fd, out + done, static_cast<std::size_t>(size - done));
        if (got < 0) {
            if (errno == EINTR) continue;
            if (ctx->io_errno == 0) ctx->io_errno = errno;
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto* ctx = static_cast<FileContext*>(handle);
    const off_t pos = ::lseek(ctx->fd, static_cast<off_t>(offset), whence);
    if (pos < 0) {
        if (ctx->io_errno == 0) ctx->io_errno = errno;
        return static_cast<toff_t>(-1);
    }
    return static_cast<toff_t>(pos);
}

int close_proc(thandle_t) { return 0; }  // the fd is closed by its owner

toff_t size_proc(thandle_t handle) {
    auto* ctx = static_cast<FileContext*>(handle);
    struct stat st {};
    if (::fstat(ctx->fd, &st) != 0) return 0;
    return static_cast<toff_t>(st.st_size);
}

int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

int error_handler(TIFF*, void* user_data, const char*, const char* fmt, va_list ap) {
    auto* ctx = static_cast<FileContext*>(user_data);
    if (ctx->first_error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, ap);
        ctx->first_error = text;
    }
    return 1;  // handled: the process-wide handlers are not called
}

int warning_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

void silence_global_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFree {
    void operator()(TIFFOpenOptions* opts) const { TIFFOpenOptionsFree(opts); }
};

// Reads exactly `size` bytes at `offset`. Returns false with io_errno set on a
// read error, false with io_errno 0 when the file is shorter.
bool read_exact(FileContext& ctx, std::uint64_t offset, void* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(ctx.fd, static_cast<char*>(out) + done, size - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            ctx.io_errno = errno;
            return false;
        }
        if (got == 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// ---------------------------------------------------------------- directory pre-check

std::uint64_t field_type_size(std::uint16_t type) {
    switch (type) {
        case 3: case 8: return 2;                     // SHORT, SSHORT
        case 4: case 9: case 11: case 13: return 4;   // LONG, SLONG, FLOAT, IFD
        case 5: case 10: case 12: case 16: case 17: case 18: return 8;  // rationals, DOUBLE, 64-bit
        default: return 1;                            // BYTE, ASCII, SBYTE, UNDEFINED, unknown
    }
}

struct ByteOrder {
    bool big_endian = false;
    std::uint64_t get(const unsigned char* p, int bytes) const {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            const int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
            v |= static_cast<std::uint64_t>(p[i]) << shift;
        }
        return v;
    }
};

// Checks the header and the sizes of the first directory's values.
Result<void> precheck_header(FileContext& ctx) {
    unsigned char header[16] = {};
    const auto file_size = static_cast<std::uint64_t>(size_proc(&ctx));
    if (!read_exact(ctx, 0, header, 4)) {
        if (ctx.io_errno != 0) return fail(os_error(ctx.io_errno));
        return fail(format_error("TIFF signature not found."));
    }
    ByteOrder order;
    if (header[0] == 'I' && header[1] == 'I') {
        order.big_endian = false;
    } else if (header[0] == 'M' && header[1] == 'M') {
        order.big_endian = true;
    } else {
        return fail(format_error("TIFF signature not found."));
    }
    const auto version = order.get(header + 2, 2);
    if (version != 42 && version != 43) return fail(format_error("TIFF signature invalid."));
    const bool big_tiff = version == 43;
    const std::size_t header_size = big_tiff ? 16 : 8;
    if (!read_exact(ctx, 0, header, header_size)) {
        if (ctx.io_errno != 0) return fail(os_error(ctx.io_errno));
        return fail(format_error("Image file directory not found."));
    }
    if (big_tiff && (order.get(header + 4, 2) != 8 || order.get(header + 6, 2) != 0)) {
        return fail(format_error("TIFF signature invalid."));
    }
    const std::uint64_t ifd_offset = big_tiff ? order.get(header + 8, 8) : order.get(header + 4, 4);
    const std::size_t count_size = big_tiff ? 8 : 2;
    const std::size_t entry_size = big_tiff ? 20 : 12;
    unsigned char count_bytes[8];
    if (ifd_offset < header_size || ifd_offset >= file_size ||
        !read_exact(ctx, ifd_offset, count_bytes, count_size)) {
        if (ctx.io_errno != 0) return fail(os_error(ctx.io_errno));
        return fail(format_error("Image file directory not found."));
    }
    const std::uint64_t entries = order.get(count_bytes, static_cast<int>(count_size));
    if (entries == 0 || entries > (file_size - ifd_offset) / entry_size) {
        return fail(format_error("Image file directory not found."));
    }
    if (entries * entry_size > kTiffMaxDirectoryValueBytes) return fail(Error::value(kLimitsExceeded));
    std::vector<unsigned char> table(entries * entry_size);
    if (!read_exact(ctx, ifd_offset + count_size, table.data(), table.size())) {
        if (ctx.io_errno != 0) return fail(os_error(ctx.io_errno));
        return fail(format_error("Image file directory not found."));
    }
    for (std::uint64_t e = 0; e < entries; ++e) {
        const unsigned char* entry = table.data() + e * entry_size;
        const auto type = static_cast<std::uint16_t>(order.get(entry + 2, 2));
        const std::uint64_t count = big_tiff ? order.get(entry + 4, 8) : order.get(entry + 4, 4);
        const std::uint64_t unit = field_type_size(type);
        if (count > kTiffMaxDirectoryValueBytes / unit) return fail(Error::value(kLimitsExceeded));
    }
    return {};
}

// ---------------------------------------------------------------- decoding

Result<SampleKind> sample_kind(std::uint16_t format, std::uint16_t bits) {
    auto refuse = [&]() {
        return fail(unsupported("sample format " + std::to_string(format) + " with " + std::to_string(bits) +
                                " bits per sample"));
    };
    if (bits == 0) return refuse();
    switch (format) {
        case SAMPLEFORMAT_UINT:
            if (bits <= 8) return SampleKind::U8;
            if (bits <= 16) return SampleKind::U16;
            if (bits <= 32) return SampleKind::U32;
            if (bits <= 64) return SampleKind::U64;
            return refuse();
        case SAMPLEFORMAT_INT:
            if (bits <= 8) return SampleKind::I8;
            if (bits <= 16) return SampleKind::I16;
            if (bits <= 32) return SampleKind::I32;
            if (bits <= 64) return SampleKind::I64;
            return refuse();
        case SAMPLEFORMAT_IEEEFP:
            if (bits == 32) return SampleKind::F32;
            if (bits == 64) return SampleKind::F64;
            return refuse();
        default:
            return refuse();
    }
}

// Failure text after libtiff reported an error.
Error decoder_failure(const FileContext& ctx, const char* fallback) {
    if (ctx.io_errno != 0) return os_error(ctx.io_errno);
    return format_error(ctx.first_error.empty() ? std::string(fallback) : ctx.first_error);
}

// Expands one row of packed samples of fewer than 8 bits (most significant
// bits first) into one byte per sample. A sample of 3, 5, 6 or 7 bits may
// continue in the next byte, which then belongs to the row.
void unpack_row(const unsigned char* packed, std::size_t width, unsigned bits, unsigned char* out) {
    const unsigned mask = (1u << bits) - 1u;
    for (std::size_t c = 0; c < width; ++c) {
        const std::size_t bit = c * bits;
        const unsigned offset = static_cast<unsigned>(bit % 8);
        unsigned window = static_cast<unsigned>(packed[bit / 8]) << 8;
        if (offset + bits > 8) window |= packed[bit / 8 + 1];
        out[c] = static_cast<unsigned char>((window >> (16u - bits - offset)) & mask);
    }
}

// Widens `count` samples of 3, 5, 6 or 7 bytes to the `out_bytes` (4 or 8) of
// their sample kind, in native byte order, sign-extending signed ones.
void widen_row(const unsigned char* stored, std::size_t count, unsigned in_bytes, bool in_little_endian,
               bool is_signed, unsigned out_bytes, unsigned char* out) {
    const unsigned in_bits = 8 * in_bytes;
    for (std::size_t c = 0; c < count; ++c) {
        const unsigned char* sample = stored + c * in_bytes;
        std::uint64_t v = 0;
        for (unsigned i = 0; i < in_bytes; ++i) {
            const unsigned byte = in_little_endian ? in_bytes - 1 - i : i;
            v = (v << 8) | sample[byte];
        }
        if (is_signed && ((v >> (in_bits - 1)) & 1u) != 0) v |= ~std::uint64_t{0} << in_bits;
        if (out_bytes == 4) {
            const auto narrow = static_cast<std::uint32_t>(v);
            std::memcpy(out + c * 4, &narrow, 4);
        } else {
            std::memcpy(out + c * 8, &v, 8);
        }
    }
}

// Decodes the first image of the file strip by strip (or tile by tile) and
// hands the samples to `sink` row piece by row piece, so the image is never
// held twice: sink.start(kind, width, height) once the tags have been checked,
// then sink.piece(row, first_column, samples, count) with `count` samples of
// that kind in native byte order; every (row, column) is delivered once.
// `multi_sample` is the error for images with more than one sample per pixel.
template <class Sink>
Result<void> decode_first_image(const std::string& path, const Error& multi_sample, Sink& sink) {
    silence_global_handlers();
    if (has_nul(path)) return fail(Error::value(kNulInPathText));
    const int raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw_fd < 0) return fail(os_error(errno));
    OwnedFd fd(raw_fd);
    FileContext ctx;
    ctx.fd = fd.get();

    if (auto checked = precheck_header(ctx); !checked) return fail(checked.error());

    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), error_handler, &ctx);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), warning_handler, &ctx);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kTiffMaxDecodedBytes));
    if (::lseek(ctx.fd, 0, SEEK_SET) < 0) return fail(os_error(errno));
    // "m": no memory mapping; every read goes through read_proc.
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt(path.c_str(), "rm", &ctx, read_proc, write_proc,
                                                             seek_proc, close_proc, size_proc, map_proc,
                                                             unmap_proc, options.get()));
    if (!tif) return fail(decoder_failure(ctx, "Image file directory not found."));

    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height)) {
        return fail(format_error("Required tag `ImageWidth`/`ImageLength` not found."));
    }
    std::uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    // With one sample per pixel the planar configuration makes no difference.

    if (samples != 1) return fail(multi_sample);
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    if (TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric) && photometric != PHOTOMETRIC_MINISBLACK &&
        photometric != PHOTOMETRIC_MINISWHITE) {
        return fail(unsupported("photometric interpretation " + std::to_string(photometric)));
    }
    auto kind = sample_kind(format, bits);
    if (!kind) return fail(kind.error());
    if (!TIFFIsCODECConfigured(compression)) {
        return fail(unsupported("compression scheme " + std::to_string(compression)));
    }

    // Stored rows are padded to whole bytes. Samples take a whole number of
    // bytes, except unsigned integers of 1 to 7 bits, which come packed and are
    // expanded to one byte each. Other widths that are not whole bytes (12-bit
    // integers, 4-bit signed ones) are refused.
    const bool packed = bits < 8;
    const std::uint64_t sample_bytes = packed ? 1 : (bits + 7u) / 8u;
    if ((packed && format != SAMPLEFORMAT_UINT) || (!packed && bits % 8 != 0)) {
        return fail(unsupported("sample format " + std::to_string(format) + " with " + std::to_string(bits) +
                                " bits per sample"));
    }
    // Integers of 3, 5, 6 or 7 bytes (24 to 56 bits) are widened row by row to
    // the 4 or 8 bytes of their sample kind before they reach the sink.
    const unsigned kind_bytes = packed ? 1u : std::bit_ceil(static_cast<unsigned>(sample_bytes));
    const bool widened = kind_bytes != sample_bytes;
    // libtiff puts 24-bit samples into native byte order; wider odd sizes
    // keep the file's order.
    const bool widen_little_endian =
        bits == 24 ? std::endian::native == std::endian::little : TIFFIsBigEndian(tif.get()) == 0;
    const std::uint64_t row_bytes = packed ? (static_cast<std::uint64_t>(width) * bits + 7) / 8
                                           : static_cast<std::uint64_t>(width) * sample_bytes;
    // Both factors are below 2^36, so the products cannot overflow 64 bits.
    const std::uint64_t image_bytes = row_bytes * height;
    const std::uint64_t expanded_bytes = static_cast<std::uint64_t>(width) * height * sample_bytes;
    if (image_bytes > kTiffMaxDecodedBytes || expanded_bytes > kTiffMaxDecodedBytes) {
        return fail(Error::value(kLimitsExceeded));
    }

    const bool tiled = TIFFIsTiled(tif.get()) != 0;
    const std::uint64_t block_bytes = tiled ? TIFFTileSize64(tif.get()) : TIFFStripSize64(tif.get());
    if (block_bytes > kTiffMaxIntermediateBytes) return fail(Error::value(kLimitsExceeded));
    const std::uint32_t n_blocks = tiled ? TIFFNumberOfTiles(tif.get()) : TIFFNumberOfStrips(tif.get());
    for (std::uint32_t b = 0; b < n_blocks; ++b) {
        if (TIFFGetStrileByteCount(tif.get(), b) > kTiffMaxIntermediateBytes) {
            return fail(Error::value(kLimitsExceeded));
        }
    }
    if (tiled && packed) return fail(unsupported("tiled image with " + std::to_string(bits) + " bits per sample"));

    sink.start(*kind, width, height);
    if (width == 0 || height == 0) return {};
    std::vector<unsigned char> block(block_bytes);  // one strip or tile
    // Hands stored samples to the sink, expanded or widened where needed.
    std::vector<unsigned char> converted(packed ? width : widened ? static_cast<std::size_t>(width) * kind_bytes : 0);
    auto deliver = [&](std::uint32_t row, std::uint32_t column, const unsigned char* stored, std::uint32_t count) {
        if (packed) {
            unpack_row(stored, count, bits, converted.data());
            stored = converted.data();
        } else if (widened) {
            widen_row(stored, count, static_cast<unsigned>(sample_bytes), widen_little_endian,
                      format == SAMPLEFORMAT_INT, kind_bytes, converted.data());
            stored = converted.data();
        }
        sink.piece(row, column, stored, count);
    };

    if (!tiled) {
        std::uint32_t rows_per_strip = height;
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
        if (rows_per_strip == 0 || rows_per_strip > height) rows_per_strip = height;
        for (std::uint32_t row = 0; row < height; row += rows_per_strip) {
            const std::uint32_t rows = std::min(rows_per_strip, height - row);
            const tstrip_t strip = TIFFComputeStrip(tif.get(), row, 0);
            const auto want = static_cast<tmsize_t>(rows * row_bytes);
            if (static_cast<std::uint64_t>(want) > block.size()) block.resize(static_cast<std::size_t>(want));
            // libtiff reads an uncompressed strip from its offset without a
            // look at its byte count, so a strip that lacks rows it should
            // hold would be filled from whatever follows that offset.
            if (compression == COMPRESSION_NONE &&
                TIFFGetStrileByteCount(tif.get(), strip) < static_cast<std::uint64_t>(want)) {
                return fail(format_error("strip " + std::to_string(strip) + " is shorter than expected."));
            }
            const tmsize_t got = TIFFReadEncodedStrip(tif.get(), strip, block.data(), want);
            if (got < 0) return fail(decoder_failure(ctx, "corrupt strip data."));
            if (got < want) return fail(format_error("strip " + std::to_string(strip) + " is shorter than expected."));
            for (std::uint32_t r = 0; r < rows; ++r) deliver(row + r, 0, block.data() + r * row_bytes, width);
        }
        return {};
    }

    std::uint32_t tile_width = 0, tile_height = 0;
    TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &tile_height);
    if (tile_width == 0 || tile_height == 0) return fail(format_error("invalid tile dimensions."));
    const std::uint64_t tile_row_bytes = static_cast<std::uint64_t>(tile_width) * sample_bytes;
    for (std::uint32_t y = 0; y < height; y += tile_height) {
        for (std::uint32_t x = 0; x < width; x += tile_width) {
            const ttile_t index = TIFFComputeTile(tif.get(), x, y, 0, 0);
            if (compression == COMPRESSION_NONE && TIFFGetStrileByteCount(tif.get(), index) < block_bytes) {
                return fail(format_error("tile " + std::to_string(index) + " is shorter than expected."));
            }
            if (TIFFReadEncodedTile(tif.get(), index, block.data(), static_cast<tmsize_t>(block.size())) < 0) {
                return fail(decoder_failure(ctx, "corrupt tile data."));
            }
            const std::uint32_t rows = std::min(tile_height, height - y);
            const std::uint32_t cols = std::min(tile_width, width - x);
            for (std::uint32_t r = 0; r < rows; ++r) deliver(y + r, x, block.data() + r * tile_row_bytes, cols);
        }
    }
    return {};
}

// Calls body(samples) with the stored bytes read as the sample kind's type.
template <class Body>
void with_samples(SampleKind kind, const unsigned char* bytes, Body&& body) {
    switch (kind) {
        case SampleKind::U8: body(reinterpret_cast<const std::uint8_t*>(bytes)); break;
        case SampleKind::U16: body(reinterpret_cast<const std::uint16_t*>(bytes)); break;
        case SampleKind::U32: body(reinterpret_cast<const std::uint32_t*>(bytes)); break;
        case SampleKind::U64: body(reinterpret_cast<const std::uint64_t*>(bytes)); break;
        case SampleKind::I8: body(reinterpret_cast<const std::int8_t*>(bytes)); break;
        case SampleKind::I16: body(reinterpret_cast<const std::int16_t*>(bytes)); break;
        case SampleKind::I32: body(reinterpret_cast<const std::int32_t*>(bytes)); break;
        case SampleKind::I64: body(reinterpret_cast<const std::int64_t*>(bytes)); break;
        case SampleKind::F32: body(reinterpret_cast<const float*>(bytes)); break;
        case SampleKind::F64: body(reinterpret_cast<const double*>(bytes)); break;
    }
}

// Writes pixels into a frame, stored row r at frame row height - 1 - r, each
// sample widened to a double.
struct FrameSink {
    Frame& frame;
    SampleKind kind = SampleKind::U8;
    std::size_t width = 0, height = 0;
    bool started = false;

    void start(SampleKind k, std::size_t w, std::size_t h) {
        // Refused before anything is allocated when the machine cannot hold the pixels.
        if (w * h > frame.data.capacity()) {
            require_memory(static_cast<std::uint64_t>(w * h - frame.data.capacity()) * sizeof(double),
                           "a " + std::to_string(h) + " x " + std::to_string(w) + " image");
        }
        started = true;
        kind = k;
        width = w;
        height = h;
        frame.data.clear();  // the capacity of a reused buffer is kept
        frame.data.resize(w * h);
    }
    void piece(std::size_t row, std::size_t column, const unsigned char* bytes, std::size_t count) {
        double* out = frame.data.data() + (height - 1 - row) * width + column;
        with_samples(kind, bytes, [&](const auto* samples) {
            for (std::size_t c = 0; c < count; ++c) out[c] = static_cast<double>(samples[c]);
        });
    }
};

// Same for masks: every non-zero sample (NaN included, -0.0 excluded) is 1.
struct MaskSink {
    TiffMask& mask;
    SampleKind kind = SampleKind::U8;

    void start(SampleKind k, std::size_t w, std::size_t h) {
        kind = k;
        mask.rows = h;
        mask.cols = w;
        mask.data.assign(w * h, 0);
    }
    void piece(std::size_t row, std::size_t column, const unsigned char* bytes, std::size_t count) {
        std::uint8_t* out = mask.data.data() + (mask.rows - 1 - row) * mask.cols + column;
        with_samples(kind, bytes, [&](const auto* samples) {
            using T = std::remove_cv_t<std::remove_pointer_t<decltype(samples)>>;
            for (std::size_t c = 0; c < count; ++c) out[c] = samples[c] != T(0) ? 1 : 0;
        });
    }
};

}  // namespace

Result<void> load_tiff_into(Frame& frame, const std::string& path) {
    FrameSink sink{frame};
    auto decoded = decode_first_image(path, unsupported("more than one sample per pixel"), sink);
    if (!decoded) {
        // Pixels of a partly decoded image are not left behind as data.
        if (sink.started) frame.data.clear();
        return fail(decoded.error());
    }
    frame.d1 = sink.height;
    frame.d2 = sink.width;
    frame.name = path;
    return {};
}

Result<TiffMask> load_tiff_mask(const std::string& path) {
    TiffMask mask;
    MaskSink sink{mask};
    auto decoded = decode_first_image(path, Error::value("mask size does not match dimensions"), sink);
    if (!decoded) return fail(decoded.error());
    return mask;
}

}  // namespace quelvane
