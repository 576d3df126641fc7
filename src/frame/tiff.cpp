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
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "frame/file.h"
#include "common/file.h"
#include "common/memory.h"
#include "frame/decode_util.h"
#include "frame/frame.h"
#include "parallel/parallel.h"

namespace quelvane {
namespace {

constexpr std::uint64_t kTagPredictor = 317;

enum class SampleKind { U8, U16, U32, U64, I8, I16, I32, I64, F32, F64 };

const std::string kLimitsExceeded = "The Decoder limits are exceeded";

Error unsupported(const std::string& detail) {
    return Error::value("The Decoder does not support the image format `" + detail + "`");
}
Error format_error(const std::string& detail) { return Error::value("Format error: " + detail); }
Error os_error(int code) { return Error::value(os_error_text(code)); }

// ---------------------------------------------------------------- file access

// One libtiff handle's view of the file: reads go through pread at the
// handle's own position, so several handles can read one descriptor at once.
struct FileContext {
    int fd = -1;
    std::uint64_t position = 0;
    std::uint64_t size = 0;
    int io_errno = 0;        // errno of the first failed read or seek
    std::string first_error; // first libtiff error message
    std::uint16_t predictor = 1;  // Predictor tag of the first directory (1: none)
};

tmsize_t read_proc(thandle_t handle, void* buffer, tmsize_t size) {
    auto* ctx = static_cast<FileContext*>(handle);
    auto* out = static_cast<char*>(buffer);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(ctx->fd, out + done, static_cast<std::size_t>(size - done),
                                    static_cast<off_t>(ctx->position + static_cast<std::uint64_t>(done)));
        if (got < 0) {
            if (errno == EINTR) continue;
            if (ctx->io_errno == 0) ctx->io_errno = errno;
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    ctx->position += static_cast<std::uint64_t>(done);
    return done;
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto* ctx = static_cast<FileContext*>(handle);
    const std::uint64_t base = whence == SEEK_CUR ? ctx->position : whence == SEEK_END ? ctx->size : 0;
    const auto target = static_cast<std::int64_t>(base + offset);
    if (target < 0 || (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)) {
        if (ctx->io_errno == 0) ctx->io_errno = EINVAL;
        return static_cast<toff_t>(-1);
    }
    ctx->position = static_cast<std::uint64_t>(target);
    return static_cast<toff_t>(target);
}

int close_proc(thandle_t) { return 0; }  // the fd is closed by its owner

toff_t size_proc(thandle_t handle) { return static_cast<toff_t>(static_cast<FileContext*>(handle)->size); }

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
        // Predictor: one SHORT, held in the entry itself. Kept here because
        // libtiff knows the tag only for the codecs that apply it.
        if (order.get(entry, 2) == kTagPredictor && count >= 1) {
            const unsigned char* value = entry + (big_tiff ? 12 : 8);
            ctx.predictor = static_cast<std::uint16_t>(type == 3 ? order.get(value, 2)
                                                       : type == 4 ? order.get(value, 4)
                                                                   : value[0]);
        }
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

// The largest factor by which a compression can expand its stored bytes, or 0
// where no useful bound is known (LZMA, ZSTD, JPEG, ...): Deflate emits at
// most 258 bytes per 2 bits, LZW at most 4096 bytes per code of at least 9
// bits, PackBits 128 bytes per 2.
std::uint64_t max_expansion(std::uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE: return 1;
        case COMPRESSION_PACKBITS: return 64;
        case COMPRESSION_ADOBE_DEFLATE: case COMPRESSION_DEFLATE: return 1032;
        case COMPRESSION_LZW: return 4096;
        default: return 0;
    }
}

// Horizontal differencing: each sample of a row was stored as its difference
// from the sample before it, modulo 2^bits. `row` holds `count` samples of
// `bytes` (1, 2, 4 or 8) bytes in native order; summed in place.
void undo_horizontal_predictor(unsigned char* row, std::size_t count, unsigned bytes) {
    auto accumulate = [&](auto zero) {
        using U = decltype(zero);
        U previous = 0;
        for (std::size_t c = 0; c < count; ++c) {
            U value;
            std::memcpy(&value, row + c * sizeof(U), sizeof(U));
            previous = static_cast<U>(previous + value);
            std::memcpy(row + c * sizeof(U), &previous, sizeof(U));
        }
    };
    switch (bytes) {
        case 1: accumulate(std::uint8_t{}); break;
        case 2: accumulate(std::uint16_t{}); break;
        case 4: accumulate(std::uint32_t{}); break;
        default: accumulate(std::uint64_t{}); break;
    }
}

// Floating-point predictor: a row of `count` samples of `bytes` bytes is
// stored as byte planes, most significant byte of every sample first, then
// byte-wise differenced along the row. `swapped`: libtiff has reversed the
// bytes of each sample (a file of the other byte order), which is undone
// first. Rebuilt in place in native order; `scratch` holds row bytes.
void undo_float_predictor(unsigned char* row, std::size_t count, unsigned bytes, bool swapped,
                          unsigned char* scratch) {
    const std::size_t n = count * bytes;
    if (swapped) {
        for (std::size_t c = 0; c < count; ++c) std::reverse(row + c * bytes, row + (c + 1) * bytes);
    }
    unsigned char previous = 0;
    for (std::size_t i = 0; i < n; ++i) {
        previous = static_cast<unsigned char>(previous + row[i]);
        scratch[i] = previous;
    }
    for (std::size_t c = 0; c < count; ++c) {
        for (unsigned b = 0; b < bytes; ++b) {
            const unsigned significance = bytes - 1 - b;  // plane b holds this byte of every sample
            const unsigned native = std::endian::native == std::endian::little ? significance : b;
            row[c * bytes + native] = scratch[b * count + c];
        }
    }
}

// Opens a libtiff handle on the context's file; every handle has its own
// error handlers (recording into its context) and reads through its context.
std::unique_ptr<TIFF, TiffCloser> open_handle(const std::string& path, FileContext& ctx) {
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), error_handler, &ctx);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), warning_handler, &ctx);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kTiffMaxDecodedBytes));
    ctx.position = 0;
    // "m": no memory mapping; every read goes through read_proc.
    return std::unique_ptr<TIFF, TiffCloser>(TIFFClientOpenExt(path.c_str(), "rm", &ctx, read_proc, write_proc,
                                                                seek_proc, close_proc, size_proc, map_proc,
                                                                unmap_proc, options.get()));
}

// Images at least this large have their strips decoded in parallel.
constexpr std::uint64_t kParallelStripBytes = 1u << 20;

// Decodes the first image of the file strip by strip (or tile by tile) and
// hands the samples to `sink` row piece by row piece, so the image is never
// held twice: sink.start(kind, width, height) once the tags have been checked,
// then sink.piece(row, first_column, samples, count) with `count` samples of
// that kind in native byte order; every (row, column) is delivered once.
// `multi_sample` is the error for images with more than one sample per pixel.
template <class Sink>
Result<void> decode_first_image(const std::string& path, const Error& multi_sample, Sink& sink) {
    silence_global_handlers();
    auto file = open_image_file(path);
    if (!file) return fail(file.error());
    FileContext ctx;
    ctx.fd = file->fd();
    ctx.size = file->size();

    if (auto checked = precheck_header(ctx); !checked) return fail(checked.error());

    auto tif = open_handle(path, ctx);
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
    // libtiff turns 24-bit samples into native byte order; wider odd sizes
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
    // What the file can hold bounds what it may declare: every strip or tile
    // lies within the file, and their stored bytes, expanded by the most the
    // compression can expand them, cover the decoded image. Checked before the
    // frame is allocated, so a small file cannot make a large allocation.
    std::uint64_t stored_bytes = 0;
    std::uint32_t rows_per_strip = height;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    if (rows_per_strip == 0 || rows_per_strip > height) rows_per_strip = height;
    for (std::uint32_t b = 0; b < n_blocks; ++b) {
        const std::uint64_t count = TIFFGetStrileByteCount(tif.get(), b);
        const std::uint64_t offset = TIFFGetStrileOffset(tif.get(), b);
        if (count > kTiffMaxIntermediateBytes) return fail(Error::value(kLimitsExceeded));
        if (count > 0 && (offset > file->size() || count > file->size() - offset)) {
            return fail(format_error(std::string(tiled ? "tile " : "strip ") + std::to_string(b) +
                                     " lies beyond the end of the file."));
        }
        // An uncompressed strip or tile must hold all its pixels (libtiff
        // would read past its byte count).
        if (compression == COMPRESSION_NONE && tiled && count < block_bytes) {
            return fail(format_error("tile " + std::to_string(b) + " is shorter than expected."));
        }
        if (compression == COMPRESSION_NONE && !tiled && static_cast<std::uint64_t>(b) * rows_per_strip < height) {
            const std::uint64_t rows = std::min<std::uint64_t>(rows_per_strip, height - std::uint64_t{b} * rows_per_strip);
            if (count < rows * row_bytes) {
                return fail(format_error("strip " + std::to_string(b) + " is shorter than expected."));
            }
        }
        stored_bytes += count;
    }
    if (const std::uint64_t ratio = max_expansion(compression);
        ratio != 0 && width != 0 && height != 0 && stored_bytes * ratio < image_bytes) {
        return fail(format_error("the image data (" + std::to_string(stored_bytes) +
                                 " bytes) cannot hold the declared " + std::to_string(width) + " x " +
                                 std::to_string(height) + " image."));
    }
    if (tiled && packed) return fail(unsupported("tiled image with " + std::to_string(bits) + " bits per sample"));

    // The Predictor tag is applied by libtiff for the codecs that register it
    // (LZW, Deflate, ...); with any other compression, including none, it is
    // applied here, or the image is refused: the differences must never be
    // returned as if they were the samples.
    const TIFFField* predictor_field = TIFFFindField(tif.get(), TIFFTAG_PREDICTOR, TIFF_ANY);
    const bool codec_predicts = predictor_field != nullptr && TIFFFieldIsAnonymous(predictor_field) == 0;
    const std::uint16_t predictor = codec_predicts ? std::uint16_t{1} : ctx.predictor;
    if (predictor == 2 && (packed || std::popcount(sample_bytes) != 1)) {
        return fail(unsupported("horizontal predictor with " + std::to_string(bits) + " bits per sample"));
    }
    if (predictor == 3 && format != SAMPLEFORMAT_IEEEFP) {
        return fail(unsupported("floating-point predictor with sample format " + std::to_string(format)));
    }
    if (predictor > 3) return fail(unsupported("predictor " + std::to_string(predictor)));
    const bool swapped = TIFFIsByteSwapped(tif.get()) != 0;

    sink.start(*kind, width, height);
    if (width == 0 || height == 0) return {};
    // What one decoding thread needs besides the frame: a strip or tile (left
    // uninitialised: every byte used is written by libtiff first) and the
    // rows for expanded or widened samples and for the float predictor.
    struct Buffers {
        std::unique_ptr<unsigned char[]> block;
        std::size_t block_size = 0;
        std::vector<unsigned char> converted, predictor_row;
        void reserve(std::size_t bytes) {
            if (bytes > block_size) {
                block.reset(new unsigned char[bytes]);
                block_size = bytes;
            }
        }
    };
    const std::size_t converted_bytes = packed ? width : widened ? static_cast<std::size_t>(width) * kind_bytes : 0;
    // Hands stored samples to the sink, expanded or widened where needed.
    // `stored_count`: the samples of the stored row (a tile row may extend
    // past the image), of which the first `count` are delivered.
    auto deliver = [&](Buffers& buffers, std::uint32_t row, std::uint32_t column, unsigned char* stored,
                       std::uint32_t count, std::uint32_t stored_count) {
        if (predictor == 2) {
            undo_horizontal_predictor(stored, count, static_cast<unsigned>(sample_bytes));
        } else if (predictor == 3) {
            buffers.predictor_row.resize(static_cast<std::size_t>(stored_count) * sample_bytes);
            undo_float_predictor(stored, stored_count, static_cast<unsigned>(sample_bytes), swapped,
                                 buffers.predictor_row.data());
        }
        if (packed) {
            buffers.converted.resize(converted_bytes);
            unpack_row(stored, count, bits, buffers.converted.data());
            stored = buffers.converted.data();
        } else if (widened) {
            buffers.converted.resize(converted_bytes);
            widen_row(stored, count, static_cast<unsigned>(sample_bytes), widen_little_endian,
                      format == SAMPLEFORMAT_INT, kind_bytes, buffers.converted.data());
            stored = buffers.converted.data();
        }
        sink.piece(row, column, stored, count);
    };

    if (!tiled) {
        // Strips [first, last) through one handle; rows go to disjoint parts of the sink.
        auto decode_strips = [&](TIFF* handle, FileContext& context, std::uint32_t first,
                                 std::uint32_t last) -> Result<void> {
            Buffers buffers;
            for (std::uint32_t strip = first; strip < last; ++strip) {
                const std::uint32_t row = strip * rows_per_strip;
                const std::uint32_t rows = std::min(rows_per_strip, height - row);
                const auto want = static_cast<tmsize_t>(rows * row_bytes);
                buffers.reserve(static_cast<std::size_t>(want));
                // libtiff reads an uncompressed strip from its offset without a
                // look at its byte count, so a strip that lacks rows it should
                // hold would be filled from whatever follows that offset.
                if (compression == COMPRESSION_NONE &&
                    TIFFGetStrileByteCount(handle, strip) < static_cast<std::uint64_t>(want)) {
                    return fail(format_error("strip " + std::to_string(strip) + " is shorter than expected."));
                }
                const tmsize_t got = TIFFReadEncodedStrip(handle, strip, buffers.block.get(), want);
                if (got < 0) return fail(decoder_failure(context, "corrupt strip data."));
                if (got < want) {
                    return fail(format_error("strip " + std::to_string(strip) + " is shorter than expected."));
                }
                for (std::uint32_t r = 0; r < rows; ++r) {
                    deliver(buffers, row + r, 0, buffers.block.get() + r * row_bytes, width, width);
                }
            }
            return {};
        };
        const std::uint32_t n_strips = (height + rows_per_strip - 1) / rows_per_strip;
        const std::size_t threads = parallel::current_num_threads();
        if (n_strips < 2 || threads < 2 || image_bytes < kParallelStripBytes) {
            return decode_strips(tif.get(), ctx, 0, n_strips);
        }
        // Contiguous runs of strips, one per thread; the first through the
        // handle already open, the others through handles of their own. The
        // first failure in strip order is reported, as a serial decode would.
        const std::size_t tasks = std::min<std::size_t>(threads, n_strips);
        const auto outcomes = parallel::map<std::optional<Error>>(
            tasks,
            [&](std::size_t task) -> std::optional<Error> {
                const auto first = static_cast<std::uint32_t>(n_strips * task / tasks);
                const auto last = static_cast<std::uint32_t>(n_strips * (task + 1) / tasks);
                if (task == 0) {
                    auto done = decode_strips(tif.get(), ctx, first, last);
                    return done ? std::nullopt : std::optional<Error>(done.error());
                }
                FileContext own;
                own.fd = ctx.fd;
                own.size = ctx.size;
                auto handle = open_handle(path, own);
                if (!handle) return decoder_failure(own, "Image file directory not found.");
                auto done = decode_strips(handle.get(), own, first, last);
                return done ? std::nullopt : std::optional<Error>(done.error());
            },
            1);
        for (const auto& outcome : outcomes) {
            if (outcome) return fail(*outcome);
        }
        return {};
    }

    std::uint32_t tile_width = 0, tile_height = 0;
    TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &tile_height);
    if (tile_width == 0 || tile_height == 0) return fail(format_error("invalid tile dimensions."));
    const std::uint64_t tile_row_bytes = static_cast<std::uint64_t>(tile_width) * sample_bytes;
    Buffers buffers;
    buffers.reserve(static_cast<std::size_t>(block_bytes));
    for (std::uint32_t y = 0; y < height; y += tile_height) {
        for (std::uint32_t x = 0; x < width; x += tile_width) {
            const ttile_t index = TIFFComputeTile(tif.get(), x, y, 0, 0);
            if (compression == COMPRESSION_NONE && TIFFGetStrileByteCount(tif.get(), index) < block_bytes) {
                return fail(format_error("tile " + std::to_string(index) + " is shorter than expected."));
            }
            if (TIFFReadEncodedTile(tif.get(), index, buffers.block.get(), static_cast<tmsize_t>(block_bytes)) < 0) {
                return fail(decoder_failure(ctx, "corrupt tile data."));
            }
            const std::uint32_t rows = std::min(tile_height, height - y);
            const std::uint32_t cols = std::min(tile_width, width - x);
            for (std::uint32_t r = 0; r < rows; ++r) {
                deliver(buffers, y + r, x, buffers.block.get() + r * tile_row_bytes, cols, tile_width);
            }
        }
    }
    return {};
}

decode::Sample sample_of(SampleKind kind) {
    using decode::Sample;
    switch (kind) {
        case SampleKind::U8: return Sample::U8;
        case SampleKind::U16: return Sample::U16;
        case SampleKind::U32: return Sample::U32;
        case SampleKind::U64: return Sample::U64;
        case SampleKind::I8: return Sample::I8;
        case SampleKind::I16: return Sample::I16;
        case SampleKind::I32: return Sample::I32;
        case SampleKind::I64: return Sample::I64;
        case SampleKind::F32: return Sample::F32;
        default: return Sample::F64;
    }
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
            decode::grow_frame(frame, w * h);
        }
        started = true;
        kind = k;
        width = w;
        height = h;
        // Every pixel is delivered once, so a reused frame of the same size is
        // not cleared first (its capacity is kept in any case).
        frame.data.resize(w * h);
    }
    void piece(std::size_t row, std::size_t column, const unsigned char* bytes, std::size_t count) {
        double* out = frame.data.data() + (height - 1 - row) * width + column;
        decode::convert_run(sample_of(kind), bytes, count, false, out);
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
        frame.data.clear();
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
