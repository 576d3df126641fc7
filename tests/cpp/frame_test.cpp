// TIFF loading (sample kinds, layouts, compressions, limits, error texts) and
// HDF5 stacks whose dataset stays open from frame to frame.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/image.h"
#include "support.h"

using quelvane::Frame;
using quelvane::load_tiff_into;
using quelvane::load_tiff_mask;
using quelvane::test::TempDir;

namespace {

// Options for write_tiff, filled in declaration order, so {COMPRESSION_NONE, 0, 0, 1, 3} is one
// uncompressed strip, one sample per pixel and three pages. A tile of 0 selects strips; any other
// tile value selects square tiles and rows_per_strip is then ignored.
struct Layout {
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint32_t rows_per_strip = 0;  // 0: one strip
    std::uint32_t tile = 0;            // non-zero: square tiles of this size
    std::uint16_t samples = 1;
    int pages = 1;
};

// Writes `values` (rows of `width` samples of type T, stored top row first).
template <class T>
void write_tiff(const std::string& path, std::uint32_t width, std::uint32_t height, const std::vector<T>& values,
                std::uint16_t format, Layout layout = {}) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    // A fatal assertion here returns only from this void helper, not from the calling test, which
    // then goes on to load whatever file exists.
    ASSERT_NE(tif, nullptr);
    for (int page = 0; page < layout.pages; ++page) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(sizeof(T) * 8));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, format);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
        const std::size_t row_samples = static_cast<std::size_t>(width) * layout.samples;
        // Each page writes its own copy with the page number added to every value, so page 0 of
        // all-3 values stays 3 and later pages hold 4 and 5; a loader that read past page 0 would
        // show it.
        std::vector<T> page_values = values;
        if (page > 0)
            for (auto& v : page_values) v = static_cast<T>(v + static_cast<T>(page));
        if (layout.tile != 0) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, layout.tile);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, layout.tile);
            // The tile buffer is cleared before each tile, so edge tiles are zero-padded past the
            // image: 37 x 29 in 16-pixel tiles gives 3 x 2 tiles, and the right-hand column takes
            // only columns 32 to 36 from the image.
            std::vector<T> tile(static_cast<std::size_t>(layout.tile) * layout.tile * layout.samples);
            for (std::uint32_t y = 0; y < height; y += layout.tile) {
                for (std::uint32_t x = 0; x < width; x += layout.tile) {
                    std::fill(tile.begin(), tile.end(), T{});
                    for (std::uint32_t r = 0; r < layout.tile && y + r < height; ++r)
                        for (std::uint32_t c = 0; c < layout.tile && x + c < width; ++c)
                            tile[r * layout.tile + c] = page_values[(y + r) * row_samples + x + c];
                    ASSERT_GE(TIFFWriteTile(tif, tile.data(), x, y, 0, 0), 0);
                }
            }
        } else {
            // A rows_per_strip of 0 means one strip of the whole height; 29 rows at 4 rows per
            // strip give 8 strips, the last holding one row.
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, layout.rows_per_strip ? layout.rows_per_strip : height);
            for (std::uint32_t r = 0; r < height; ++r)
                ASSERT_EQ(TIFFWriteScanline(tif, page_values.data() + r * row_samples, r, 0), 1);
        }
        // Closes this page's directory; the next iteration's TIFFSetField calls then describe a
        // new one.
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
}

// A hand-built little-endian classic TIFF: header, one directory, then
// `padding` zero bytes (at offset raw_data_offset(entries.size())).
struct RawEntry {
    // One classic TIFF directory entry: tag, field type (3 SHORT, 4 LONG), count, and the 4-byte
    // value field, which holds the values themselves when they fit in 4 bytes and their file
    // offset otherwise.
    std::uint16_t tag, type;
    std::uint32_t count, value;
};
// Where the padding starts: 8-byte header, 2-byte entry count, 12 bytes per entry, 4-byte
// next-directory offset. Nine entries give 8 + 2 + 108 + 4 = 122.
constexpr std::uint32_t raw_data_offset(std::size_t entries) {
    return static_cast<std::uint32_t>(8 + 2 + 12 * entries + 4);
}
void write_raw_tiff(const std::string& path, const std::vector<RawEntry>& entries, std::size_t padding = 64) {
    // 'II' marks little-endian, 42 is the classic TIFF version, and the first directory starts at
    // offset 8, right after this header.
    std::vector<unsigned char> bytes = {'I', 'I', 42, 0, 8, 0, 0, 0};
    // Writes the low n bytes of v, least significant first, as the 'II' byte order requires.
    auto put = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    put(entries.size(), 2);
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 4);
        put(e.value, 4);
    }
    // A next-directory offset of 0 ends the chain after this one directory.
    put(0, 4);
    // The zero padding is the only data in the file; strip and tile offsets point into it, so a
    // correct read gives all-zero pixels.
    bytes.resize(bytes.size() + padding, 0);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

template <class T>
void expect_three_by_two(std::uint16_t format) {
    TempDir dir("qv_frame_test");
    const std::string path = dir.file("img.tif");
    // Stored rows [1, 2], [3, 4], [5, 6] (signed kinds store negatives).
    const T sign = std::numeric_limits<T>::is_signed ? T(-1) : T(1);
    // For signed kinds sign is -1, so the stored image is [1, -2], [3, 4], [5, -6]; for unsigned
    // kinds every value is positive.
    const std::vector<T> values = {T(1), T(2 * sign), T(3), T(4), T(5), T(6 * sign)};
    write_tiff<T>(path, 2, 3, values, format);
    Frame frame;
    ASSERT_TRUE(load_tiff_into(frame, path).has_value());
    // d1 is the row count (3) and d2 the column count (2); the expected data lists the stored
    // bottom row [5, 6] first and the top row [1, 2] last.
    EXPECT_EQ(frame.d1, 3u);
    EXPECT_EQ(frame.d2, 2u);
    EXPECT_EQ(frame.name, path);
    const double s = static_cast<double>(sign);
    EXPECT_EQ(frame.data, (std::vector<double>{5, 6 * s, 3, 4, 1, 2 * s}));
}

}  // namespace

TEST(TiffLoad, EverySampleKindIsFlippedVertically) {
    expect_three_by_two<std::uint8_t>(SAMPLEFORMAT_UINT);
    expect_three_by_two<std::uint16_t>(SAMPLEFORMAT_UINT);
    expect_three_by_two<std::uint32_t>(SAMPLEFORMAT_UINT);
    expect_three_by_two<std::uint64_t>(SAMPLEFORMAT_UINT);
    expect_three_by_two<std::int8_t>(SAMPLEFORMAT_INT);
    expect_three_by_two<std::int16_t>(SAMPLEFORMAT_INT);
    expect_three_by_two<std::int32_t>(SAMPLEFORMAT_INT);
    expect_three_by_two<std::int64_t>(SAMPLEFORMAT_INT);
    expect_three_by_two<float>(SAMPLEFORMAT_IEEEFP);
    expect_three_by_two<double>(SAMPLEFORMAT_IEEEFP);
}

TEST(TiffLoad, WideIntegersRoundAndNanSurvives) {
    TempDir dir("qv_frame_test");
    Frame frame;
    // 2^53 + 1 = 9007199254740993 has no double; the nearest doubles are 2^53 and 2^53 + 2, and
    // the tie goes to the even one, 2^53.
    const std::uint64_t big = (std::uint64_t{1} << 53) + 1;
    write_tiff<std::uint64_t>(dir.file("u64.tif"), 1, 1, {big}, SAMPLEFORMAT_UINT);
    ASSERT_TRUE(load_tiff_into(frame, dir.file("u64.tif")).has_value());
    EXPECT_EQ(frame.data, std::vector<double>{9007199254740992.0});

    write_tiff<float>(dir.file("nan.tif"), 2, 1, {std::numeric_limits<float>::quiet_NaN(), -0.0f}, SAMPLEFORMAT_IEEEFP);
    ASSERT_TRUE(load_tiff_into(frame, dir.file("nan.tif")).has_value());
    EXPECT_TRUE(std::isnan(frame.data[0]));
    // Converting -0.0f must keep its sign bit, which comparing it to 0 would not show.
    EXPECT_TRUE(std::signbit(frame.data[1]));
}

// Strips, tiles and the lossless compressions give the same pixels.
TEST(TiffLoad, LayoutsAndCompressions) {
    const std::uint32_t width = 37, height = 29;
    std::vector<std::uint16_t> values(width * height);
    // Products are reduced mod 65521, so every value fits in 16 bits and neighbouring values
    // differ.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>((i * 7919) % 65521);
    std::vector<double> expected;
    // Stored rows are pushed from the last to the first, matching the vertical flip the loader is
    // expected to apply.
    for (std::size_t r = height; r-- > 0;)
        for (std::size_t c = 0; c < width; ++c) expected.push_back(values[r * width + c]);

    // Fields are {compression, rows_per_strip, tile}: strips of 4 rows, one LZW strip, deflate
    // strips of 5 rows, then 16-pixel tiles (3 x 2 of them) and 32-pixel tiles (2 x 1, mostly
    // padding).
    const std::vector<Layout> layouts = {
        {COMPRESSION_NONE, 4, 0},  {COMPRESSION_LZW, 0, 0},      {COMPRESSION_ADOBE_DEFLATE, 5, 0},
        {COMPRESSION_NONE, 0, 16}, {COMPRESSION_LZW, 0, 16},     {COMPRESSION_ADOBE_DEFLATE, 0, 32},
    };
    TempDir dir("qv_frame_test");
    for (std::size_t k = 0; k < layouts.size(); ++k) {
        const std::string path = dir.file("layout" + std::to_string(k) + ".tif");
        write_tiff<std::uint16_t>(path, width, height, values, SAMPLEFORMAT_UINT, layouts[k]);
        Frame frame;
        auto loaded = load_tiff_into(frame, path);
        ASSERT_TRUE(loaded.has_value()) << "layout " << k << ": " << loaded.error().text;
        EXPECT_EQ(frame.d1, height);
        EXPECT_EQ(frame.d2, width);
        EXPECT_EQ(frame.data, expected) << "layout " << k;
    }
}

TEST(TiffLoad, JpegCompressedGreyImage) {
    // JPEG support is optional in libtiff, so the test is skipped rather than failed where it is
    // absent.
    if (!TIFFIsCODECConfigured(COMPRESSION_JPEG)) GTEST_SKIP() << "libtiff built without JPEG";
    TempDir dir("qv_frame_test");
    const std::string path = dir.file("jpeg.tif");
    std::vector<std::uint8_t> values(16 * 16, 120);
    write_tiff<std::uint8_t>(path, 16, 16, values, SAMPLEFORMAT_UINT, {COMPRESSION_JPEG, 16, 0});
    Frame frame;
    auto loaded = load_tiff_into(frame, path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
    ASSERT_EQ(frame.data.size(), 256u);
    // JPEG is lossy, so the flat 120 image is only required to come back within 2.
    for (double v : frame.data) EXPECT_NEAR(v, 120.0, 2.0);
}

TEST(TiffLoad, FirstPageOnlyAndBufferCapacityKept) {
    TempDir dir("qv_frame_test");
    std::vector<float> big(100 * 100, 1.0f), small(10 * 10, 3.0f);
    write_tiff<float>(dir.file("big.tif"), 100, 100, big, SAMPLEFORMAT_IEEEFP);
    // Layout {none, one strip, no tiles, 1 sample, 3 pages}: page 0 holds 3 and pages 1 and 2 hold
    // 4 and 5.
    write_tiff<float>(dir.file("pages.tif"), 10, 10, small, SAMPLEFORMAT_IEEEFP, {COMPRESSION_NONE, 0, 0, 1, 3});
    Frame frame;
    ASSERT_TRUE(load_tiff_into(frame, dir.file("big.tif")).has_value());
    ASSERT_TRUE(load_tiff_into(frame, dir.file("pages.tif")).has_value());
    EXPECT_EQ(frame.data, std::vector<double>(100, 3.0));  // page 0 holds 3, later pages 4 and 5
    // The earlier 100 x 100 load left room for 10000 doubles; a capacity still that large shows
    // the smaller load reused the buffer instead of shrinking it.
    EXPECT_GE(frame.data.capacity(), 10000u);
    EXPECT_EQ(frame.d1, 10u);
}

TEST(TiffLoad, ErrorTexts) {
    TempDir dir("qv_frame_test");
    std::ofstream(dir.file("text.tif")) << "this is not an image\n";
    // The byte-order mark is right but the next field is not an accepted version, which is
    // expected to give "signature invalid" rather than "not found".
    std::ofstream(dir.file("badmagic.tif")) << "II\x2b\x01rest-of-file";
    std::ofstream(dir.file("empty.tif"));
    // Three samples per pixel, which the loader is expected to refuse as an unsupported format.
    write_tiff<std::uint8_t>(dir.file("rgb.tif"), 2, 1, {1, 2, 3, 4, 5, 6}, SAMPLEFORMAT_UINT,
                             {COMPRESSION_NONE, 0, 0, 3});
    // 16-bit IEEE float samples; 0x3c00 is 1.0 in half precision, and the kind is expected to be
    // refused.
    write_tiff<std::uint16_t>(dir.file("half.tif"), 1, 1, {0x3c00}, SAMPLEFORMAT_IEEEFP);
    // 30000 x 30000 doubles: 7.2 GB decoded, refused from the tags alone.
    write_raw_tiff(dir.file("huge.tif"), {{256, 4, 1, 30000}, {257, 4, 1, 30000}, {258, 3, 1, 64}, {273, 4, 1, 8},
                                          {277, 3, 1, 1}, {278, 4, 1, 30000}, {279, 4, 1, 8}, {339, 3, 1, 3}});
    // A directory value of 300000 LONGs (1.2 MB) exceeds the per-value limit.
    write_raw_tiff(dir.file("bigtag.tif"), {{256, 4, 1, 1}, {257, 4, 1, 1}, {273, 4, 300000, 8}});
    // An unknown compression scheme.
    write_raw_tiff(dir.file("codec.tif"), {{256, 4, 1, 1}, {257, 4, 1, 1}, {258, 3, 1, 8}, {259, 3, 1, 60001},
                                           {273, 4, 1, 8}, {277, 3, 1, 1}, {278, 4, 1, 1}, {279, 4, 1, 1}});

    // Only the start of this text is fixed; the rest names the format and, as the check below
    // requires, ends with a backtick.
    const std::string unsupported = "The Decoder does not support the image format `";
    const struct {
        std::string file;
        std::string text;
        bool prefix_only;
    } cases[] = {
        {"missing.tif", "No such file or directory (os error 2)", false},
        {"", "Is a directory (os error 21)", false},
        {"text.tif", "Format error: TIFF signature not found.", false},
        {"empty.tif", "Format error: TIFF signature not found.", false},
        {"badmagic.tif", "Format error: TIFF signature invalid.", false},
        {"rgb.tif", unsupported, true},
        {"half.tif", unsupported, true},
        {"codec.tif", unsupported, true},
        {"huge.tif", "The Decoder limits are exceeded", false},
        {"bigtag.tif", "The Decoder limits are exceeded", false},
    };
    for (const auto& c : cases) {
        Frame frame;
        // Each failing load must leave this name untouched, which the last check in the loop
        // confirms.
        frame.name = "previous";
        auto loaded = load_tiff_into(frame, dir.file(c.file));
        ASSERT_FALSE(loaded.has_value()) << c.file;
        if (c.prefix_only) {
            // rfind with start position 0 returns 0 only when the text begins with c.text, making
            // this a prefix test.
            EXPECT_EQ(loaded.error().text.rfind(c.text, 0), 0u) << c.file << ": " << loaded.error().text;
            EXPECT_EQ(loaded.error().text.back(), '`') << c.file;
        } else {
            EXPECT_EQ(loaded.error().text, c.text) << c.file;
        }
        EXPECT_EQ(frame.name, "previous");
    }
}

TEST(TiffMask, NonZeroSamplesBecomeOne) {
    TempDir dir("qv_frame_test");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Stored top row first: [0, NaN], [-0, 2.5], [-1, 0]. Flipped, the rows become [-1, 0], [-0,
    // 2.5], [0, NaN], giving 1 0 0 1 0 1: NaN counts as non-zero and -0.0 as zero.
    write_tiff<float>(dir.file("mask.tif"), 2, 3, {0.0f, nan, -0.0f, 2.5f, -1.0f, 0.0f}, SAMPLEFORMAT_IEEEFP);
    auto mask = load_tiff_mask(dir.file("mask.tif"));
    ASSERT_TRUE(mask.has_value()) << mask.error().text;
    EXPECT_EQ(mask->rows, 3u);
    EXPECT_EQ(mask->cols, 2u);
    EXPECT_EQ(mask->data, (std::vector<std::uint8_t>{1, 0, 0, 1, 0, 1}));

    write_tiff<std::uint8_t>(dir.file("rgb.tif"), 1, 1, {1, 2, 3}, SAMPLEFORMAT_UINT, {COMPRESSION_NONE, 0, 0, 3});
    auto rgb = load_tiff_mask(dir.file("rgb.tif"));
    ASSERT_FALSE(rgb.has_value());
    // The RGB image has three samples for its one pixel, and the mask is expected to be refused
    // with this size message rather than loaded.
    EXPECT_EQ(rgb.error().text, "mask size does not match dimensions");

    auto missing = load_tiff_mask(dir.file("missing.tif"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST(TiffLoad, OneBitSamplesAreUnpacked) {
    TempDir dir("qv_frame_test");
    const std::string path = dir.file("bits.tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 10u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u);
    // Bits are read most significant first. Stored row 0 is 1 0 1 1 0 0 0 0 | 0 1 and row 1 is 0 0
    // 0 0 0 0 0 1 | 1 1; the last 6 bits of each second byte are padding.
    unsigned char rows[2][2] = {{0b10110000, 0b01000000}, {0b00000001, 0b11000000}};
    TIFFWriteScanline(tif, rows[0], 0, 0);
    TIFFWriteScanline(tif, rows[1], 1, 0);
    TIFFClose(tif);
    Frame frame;
    auto loaded = load_tiff_into(frame, path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
    EXPECT_EQ(frame.data, (std::vector<double>{0, 0, 0, 0, 0, 0, 0, 1, 1, 1,  // stored row 1
                                               1, 0, 1, 1, 0, 0, 0, 0, 0, 1}));
}

// Packed samples of every width below a byte, including those of 3, 5, 6 and
// 7 bits that continue from one byte into the next.
TEST(TiffLoad, PackedSamplesOfEveryWidth) {
    TempDir dir("qv_frame_test");
    const std::uint32_t width = 5, height = 2;
    for (unsigned bits = 1; bits <= 7; ++bits) {
        // For example bits = 3 gives mask 7, and a row of 5 samples takes 15 bits, so row_bytes is
        // 2.
        const unsigned mask = (1u << bits) - 1u;
        const std::size_t row_bytes = (width * bits + 7) / 8;
        std::vector<std::vector<unsigned char>> rows(height, std::vector<unsigned char>(row_bytes, 0));
        std::vector<double> expected(width * height);
        for (std::uint32_t r = 0; r < height; ++r) {
            for (std::uint32_t c = 0; c < width; ++c) {
                // At r = 0, c = 0 the value is mask itself, all ones; other positions give sparser
                // patterns.
                const unsigned value = (r * 11 + c * 5 + mask) & mask;  // mixes all-ones and sparse patterns
                for (unsigned b = 0; b < bits; ++b) {
                    const std::size_t bit = c * bits + b;
                    // Sample c takes bits c*bits to c*bits + bits - 1, most significant first.
                    // With 3 bits, sample 2 takes bits 6, 7 and 8, crossing from byte 0 into byte
                    // 1.
                    if ((value >> (bits - 1 - b)) & 1u) rows[r][bit / 8] |= static_cast<unsigned char>(0x80u >> (bit % 8));
                }
                // The expected frame is flipped vertically, so stored row r lands at output row
                // height - 1 - r.
                expected[(height - 1 - r) * width + c] = value;
            }
        }
        const std::string path = dir.file("bits" + std::to_string(bits) + ".tif");
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
        for (std::uint32_t r = 0; r < height; ++r) ASSERT_EQ(TIFFWriteScanline(tif, rows[r].data(), r, 0), 1);
        TIFFClose(tif);
        Frame frame;
        auto loaded = load_tiff_into(frame, path);
        ASSERT_TRUE(loaded.has_value()) << bits << " bits: " << loaded.error().text;
        EXPECT_EQ(frame.data, expected) << bits << " bits";
    }
}

// Integers stored in 3, 5, 6 or 7 bytes are widened exactly in either byte
// order, signed ones with their sign; strips and tiles alike.
TEST(TiffLoad, IntegersOfOddByteWidths) {
    const struct {
        // libtiff's 'l' and 'b' open modifiers choose the file's byte order; the raw writes below
        // store the bytes unchanged in either case.
        const char* mode;  // "wl" little-endian file, "wb" big-endian file
        std::uint16_t bits, format;
        bool tiled;
        std::vector<unsigned char> stored;  // one row of two samples, file bytes
        std::vector<double> expected;
    } cases[] = {
        {"wl", 24, SAMPLEFORMAT_UINT, false, {0x01, 0x02, 0x03, 0xff, 0xff, 0xff}, {0x030201, 0xffffff}},
        {"wb", 24, SAMPLEFORMAT_UINT, false, {0x01, 0x02, 0x03, 0x00, 0x00, 0x07}, {0x010203, 7}},
        {"wl", 24, SAMPLEFORMAT_INT, false, {0xfe, 0xff, 0xff, 0xff, 0xff, 0x7f}, {-2, 8388607}},
        {"wb", 24, SAMPLEFORMAT_INT, true, {0x80, 0x00, 0x00, 0x00, 0x00, 0x05}, {-8388608, 5}},
        {"wl", 40, SAMPLEFORMAT_UINT, false, {1, 0, 0, 0, 0x80, 0xff, 0xff, 0xff, 0xff, 0xff},
         {549755813889.0, 1099511627775.0}},
        {"wb", 48, SAMPLEFORMAT_INT, false, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 1, 0}, {-1, 256}},
        {"wl", 48, SAMPLEFORMAT_INT, true, {0, 0, 0, 0, 0, 0x80, 3, 0, 0, 0, 0, 0}, {-140737488355328.0, 3}},
        {"wb", 56, SAMPLEFORMAT_UINT, false, {0x01, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0x09},
         {281474976710658.0, 9}},
    };
    TempDir dir("qv_frame_test");
    int k = 0;
    for (const auto& c : cases) {
        const std::string path = dir.file("odd" + std::to_string(k++) + ".tif");
        TIFF* tif = TIFFOpen(path.c_str(), c.mode);
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 2u);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, c.format);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        std::vector<unsigned char> bytes = c.stored;
        if (c.tiled) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u);
            // A raw tile must hold the full 16 x 16 tile, here 256 samples of bits/8 bytes (768
            // bytes for 24 bits); only the first two samples lie inside the 2 x 1 image.
            bytes.resize(16 * 16 * (c.bits / 8u), 0);
            ASSERT_GE(TIFFWriteRawTile(tif, 0, bytes.data(), static_cast<tmsize_t>(bytes.size())), 0);
        } else {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u);
            ASSERT_GE(TIFFWriteRawStrip(tif, 0, bytes.data(), static_cast<tmsize_t>(bytes.size())), 0);
        }
        TIFFClose(tif);
        Frame frame;
        auto loaded = load_tiff_into(frame, path);
        ASSERT_TRUE(loaded.has_value()) << path << ": " << loaded.error().text;
        EXPECT_EQ(frame.data, c.expected) << c.mode << " " << c.bits << " bits, format " << c.format;
        auto mask = load_tiff_mask(path);
        ASSERT_TRUE(mask.has_value());
        // Every case stores two non-zero samples, so the mask read from the same file is expected
        // to be 1 1.
        EXPECT_EQ(mask->data, (std::vector<std::uint8_t>{1, 1}));
    }
}

// Uncompressed strips and tiles whose byte counts leave out data they should
// hold are refused, not filled from whatever follows their offsets.
TEST(TiffLoad, UncompressedBlocksShorterThanTheirPixelsAreRefused) {
    // 4 x 4 bytes in two strips of two rows (8 bytes each); the offsets and
    // counts of both strips fit in one SHORT pair each.
    const std::uint32_t strips_at = raw_data_offset(9);
    // Tags: width 4, height 4, 8 bits, no compression, photometric 1, two SHORT strip offsets, 1
    // sample, 2 rows per strip, two SHORT byte counts. Two SHORTs fill the 4-byte value field, the
    // first in the low half, which is why each pair is packed as a | b << 16.
    auto two_strips = [&](std::uint32_t offsets, std::uint32_t counts) {
        return std::vector<RawEntry>{{256, 4, 1, 4}, {257, 4, 1, 4}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
                                     {273, 3, 2, offsets}, {277, 3, 1, 1}, {278, 4, 1, 2}, {279, 3, 2, counts}};
    };
    // One 16 x 16 tile of bytes.
    auto one_tile = [](std::uint32_t offset, std::uint32_t count) {
        // Tags 322 and 323 give a 16 x 16 tile; 324 and 325 are its offset and byte count. A full
        // tile needs 256 bytes even though the image is only 4 x 4.
        return std::vector<RawEntry>{{256, 4, 1, 4}, {257, 4, 1, 4}, {258, 3, 1, 8},      {259, 3, 1, 1},
                                     {262, 3, 1, 1}, {277, 3, 1, 1}, {322, 4, 1, 16},    {323, 4, 1, 16},
                                     {324, 4, 1, offset}, {325, 4, 1, count}};
    };
    const struct {
        std::string file;
        std::vector<RawEntry> entries;
        std::string text;  // empty: loads
    } cases[] = {
        {"whole.tif", two_strips(strips_at | (strips_at + 8) << 16, 8 | 8 << 16), ""},
        {"no_bytes.tif", two_strips(strips_at | 0 << 16, 8 | 0 << 16), "Format error: strip 1 is shorter than expected."},
        {"three_bytes.tif", two_strips(strips_at | (strips_at + 8) << 16, 8 | 3 << 16),
         "Format error: strip 1 is shorter than expected."},
        {"tile.tif", one_tile(raw_data_offset(10), 256), ""},
        {"empty_tile.tif", one_tile(0, 0), "Format error: tile 0 is shorter than expected."},
    };
    TempDir dir("qv_frame_test");
    for (const auto& c : cases) {
        // 300 padding bytes cover the full tile as well: with 10 entries it starts at 134 and ends
        // at 390, within the 434-byte file.
        write_raw_tiff(dir.file(c.file), c.entries, 300);
        Frame frame;
        auto loaded = load_tiff_into(frame, dir.file(c.file));
        if (c.text.empty()) {
            ASSERT_TRUE(loaded.has_value()) << c.file << ": " << loaded.error().text;
            EXPECT_EQ(frame.data, std::vector<double>(16, 0.0)) << c.file;
        } else {
            ASSERT_FALSE(loaded.has_value()) << c.file;
            EXPECT_EQ(loaded.error().text, c.text) << c.file;
        }
    }
}

TEST(TiffLoad, FailedDecodeLeavesNoPixels) {
    TempDir dir("qv_frame_test");
    // Tags are fine; the strip lies beyond the end of the file.
    write_raw_tiff(dir.file("cut.tif"), {{256, 4, 1, 4}, {257, 4, 1, 4}, {258, 3, 1, 8}, {273, 4, 1, 100000},
                                         {277, 3, 1, 1}, {278, 4, 1, 4}, {279, 4, 1, 16}});
    Frame frame;
    write_tiff<std::uint8_t>(dir.file("ok.tif"), 2, 1, {7, 8}, SAMPLEFORMAT_UINT);
    ASSERT_TRUE(load_tiff_into(frame, dir.file("ok.tif")).has_value());
    auto loaded = load_tiff_into(frame, dir.file("cut.tif"));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().text.rfind("Format error: ", 0), 0u) << loaded.error().text;
    // After a failed decode the pixels are expected to be gone, while the name and d2 still hold
    // what the earlier ok.tif load set.
    EXPECT_TRUE(frame.data.empty());
    EXPECT_EQ(frame.name, dir.file("ok.tif"));
    EXPECT_EQ(frame.d2, 2u);
}

// ---------------------------------------------------------------- HDF5 stacks held open

namespace {

// Writes a frames x 2 x 3 int32 stack, one gzip'd chunk per frame, frame f
// holding base + 10 f + (its element number).
void write_stack(const std::string& path, int frames, int base) {
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    const hsize_t dims[3] = {static_cast<hsize_t>(frames), 2, 3};
    // One chunk per frame, so each frame is decompressed from exactly one deflate chunk (level 1).
    const hsize_t chunk[3] = {1, 2, 3};
    const hid_t space = H5Screate_simple(3, dims, nullptr);
    const hid_t plist = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(plist, 3, chunk);
    H5Pset_deflate(plist, 1);
    const hid_t dataset = H5Dcreate2(file, "data", H5T_STD_I32LE, space, H5P_DEFAULT, plist, H5P_DEFAULT);
    std::vector<std::int32_t> values(static_cast<std::size_t>(frames) * 6);
    // Element i belongs to frame i / 6 at position i % 6; frame 2, element 4 holds base + 24.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = base + static_cast<std::int32_t>(10 * (i / 6) + i % 6);
    H5Dwrite(dataset, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    H5Dclose(dataset);
    H5Pclose(plist);
    H5Sclose(space);
    H5Fclose(file);
}

// The frame the loader should make of frame f: stored rows reversed.
std::vector<double> stack_frame(int f, int base) {
    const double first = base + 10.0 * f;
    // Stored rows are [first, first+1, first+2] and [first+3, first+4, first+5]; the loader is
    // expected to emit them bottom row first.
    return {first + 3, first + 4, first + 5, first, first + 1, first + 2};
}

}  // namespace

TEST(Hdf5Stack, HeldDatasetFollowsTheFileAndOtherPaths) {
    TempDir dir("qv_frame_test");
    const std::string a = dir.file("a.h5"), b = dir.file("b.h5");
    write_stack(a, 3, 0);
    write_stack(b, 2, 1000);
    quelvane::Hdf5Stack stack;
    Frame frame;
    // EXPECT rather than ASSERT lets the test go on after a failed load, and the helper returns a
    // copy of the pixels so later loads do not change earlier results.
    auto load = [&](const std::string& path) {
        auto loaded = quelvane::load_hdf5_into(frame, path, stack);
        EXPECT_TRUE(loaded.has_value()) << path << ": " << (loaded ? "" : loaded.error().text);
        EXPECT_EQ(frame.name, path);
        return frame.data;
    };
    // Paths name file::/dataset[frame]; the same Hdf5Stack is passed each time so it can keep the
    // dataset open between loads.
    EXPECT_EQ(load(a + "::/data[0]"), stack_frame(0, 0));
    EXPECT_EQ(load(a + "::/data[2]"), stack_frame(2, 0));
    // Another file, then back: each load reads the dataset its path names.
    EXPECT_EQ(load(b + "::/data[1]"), stack_frame(1, 1000));
    EXPECT_EQ(load(a + "::/data[1]"), stack_frame(1, 0));

    // The file replaced by another of the same name while the dataset is held.
    const std::string c = dir.file("c.h5");
    write_stack(c, 4, 500);
    // The new file has 4 frames with base 500; frame 3 exists only in it, so a stale handle to the
    // old 3-frame file could not give this result.
    std::filesystem::rename(c, a);
    EXPECT_EQ(load(a + "::/data[3]"), stack_frame(3, 500));

    // Errors are those of a fresh load, and the stack stays usable after them.
    for (const std::string& path : {a + "::/data[4]", dir.file("missing.h5") + "::/data[0]", a + "::/data"}) {
        auto held = quelvane::load_hdf5_into(frame, path, stack);
        auto fresh = quelvane::load_hdf5_into(frame, path);
        ASSERT_FALSE(held.has_value()) << path;
        ASSERT_FALSE(fresh.has_value()) << path;
        EXPECT_EQ(held.error().text, fresh.error().text);
    }
    // After the errors the same stack still reads the replaced file, and after close() the next
    // load opens it again.
    EXPECT_EQ(load(a + "::/data[0]"), stack_frame(0, 500));
    stack.close();
    EXPECT_EQ(load(a + "::/data[2]"), stack_frame(2, 500));
}
