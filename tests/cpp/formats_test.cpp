// Image file internals Python cannot reach directly: the bit-shuffle decoder
// against an encoder written here from the published layout (blocks, partial
// blocks, leftover elements, serial and parallel; its block transposes on
// every path this machine has agree), sample conversion against a plain
// reading of the bytes, its refusal of corrupt
// chunks, and the refusal of paths that are not regular files.
#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/bitshuffle.h"
#include "frame/decode_util.h"
#include "frame/file.h"
#include "support.h"

using quelvane::bitshuffle_decode;

namespace {

void put_be(std::vector<unsigned char>& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Bit-transposes one block of n elements (n a multiple of 8): output row
// (8 j + k) holds bit k of byte j of every element, element i at bit i % 8 of
// byte i / 8 of the row.
std::vector<unsigned char> shuffle_block(const unsigned char* in, std::size_t n, std::size_t elem) {
    std::vector<unsigned char> out(n * elem, 0);
    const std::size_t row = n / 8;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < elem; ++j)
            for (int k = 0; k < 8; ++k)
                if ((in[i * elem + j] >> k) & 1u) out[(j * 8 + k) * row + i / 8] |= static_cast<unsigned char>(1u << (i % 8));
    return out;
}

// A chunk as the filter stores it with LZ4: header, compressed blocks, the
// last partial block rounded down to 8 elements, leftover elements raw.
std::vector<unsigned char> encode_lz4(const std::vector<unsigned char>& data, std::size_t elem, std::size_t block) {
    std::vector<unsigned char> out;
    put_be(out, data.size(), 8);
    put_be(out, block * elem, 4);
    const std::size_t elements = data.size() / elem;
    std::size_t done = 0;
    while (elements - done >= 8) {
        std::size_t n = std::min(block, elements - done);
        n -= n % 8;
        const auto shuffled = shuffle_block(data.data() + done * elem, n, elem);
        std::vector<char> packed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(shuffled.size()))));
        const int size = LZ4_compress_default(reinterpret_cast<const char*>(shuffled.data()), packed.data(),
                                              static_cast<int>(shuffled.size()), static_cast<int>(packed.size()));
        put_be(out, static_cast<std::uint64_t>(size), 4);
        out.insert(out.end(), packed.begin(), packed.begin() + size);
        done += n;
    }
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(done * elem), data.end());
    return out;
}

std::vector<unsigned char> sample_bytes(std::size_t count) {
    std::vector<unsigned char> data(count);
    std::uint32_t state = 12345;
    for (auto& b : data) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<unsigned char>((state >> 24) & 0x0F);  // compressible, but not constant
    }
    return data;
}

}  // namespace

TEST(Bitshuffle, DecodesWhatTheLayoutEncodes) {
    struct Case {
        std::size_t elem, elements, block;
    };
    // Whole blocks; a partial last block; leftover elements below 8; one-byte and eight-byte elements.
    for (const Case c : {Case{4, 4096, 2048}, Case{4, 5000, 1024}, Case{4, 1029, 256}, Case{1, 77, 64},
                         Case{8, 300, 128}, Case{2, 5, 128}}) {
        const auto data = sample_bytes(c.elements * c.elem);
        const auto chunk = encode_lz4(data, c.elem, c.block);
        for (bool parallel : {false, true}) {
            std::vector<unsigned char> out;
            auto decoded = bitshuffle_decode(chunk.data(), chunk.size(), c.elem, 0, 2, out, parallel);
            ASSERT_TRUE(decoded.has_value()) << c.elem << " x " << c.elements << ": " << decoded.error().text;
            EXPECT_EQ(out, data) << c.elem << " x " << c.elements << (parallel ? " parallel" : " serial");
            // As byte planes, put back in element order here.
            std::vector<unsigned char> from_planes;
            decoded = quelvane::bitshuffle_decode_planes(
                chunk.data(), chunk.size(), c.elem, 0, 2,
                [&](std::size_t total) {
                    from_planes.assign(total, 0);
                    return true;
                },
                [&](std::size_t first, std::size_t count, const unsigned char* planes, std::size_t stride) {
                    for (std::size_t i = 0; i < count; ++i)
                        for (std::size_t j = 0; j < c.elem; ++j)
                            from_planes[(first + i) * c.elem + j] = planes[j * stride + i];
                },
                parallel);
            ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
            EXPECT_EQ(from_planes, data) << c.elem << " x " << c.elements << " planes";
        }
    }
    // Without compression the chunk is the shuffled blocks alone.
    const auto data = sample_bytes(4 * 1000);
    std::vector<unsigned char> plain;
    for (std::size_t done = 0; done + 8 <= 1000; done += 496) {
        const auto block = shuffle_block(data.data() + done * 4, std::min<std::size_t>(496, 1000 - done) / 8 * 8, 4);
        plain.insert(plain.end(), block.begin(), block.end());
    }
    std::vector<unsigned char> out;
    ASSERT_TRUE(bitshuffle_decode(plain.data(), plain.size(), 4, 496, 0, out).has_value());
    EXPECT_EQ(out, data);
}

TEST(Bitshuffle, FastAndPortableBlockTransposesAgree) {
    // Random bytes in every bit; block lengths around the vector paths' strides
    // (128 and 512 elements), so that partial trailing groups go through the
    // narrower paths' tails.
    using quelvane::bitshuffle_detail::Transpose;
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
#if defined(__x86_64__) || defined(_M_X64)
    EXPECT_TRUE(quelvane::bitshuffle_detail::simd_unshuffle_available());  // SSE2 is always there
#endif
    const auto paths = quelvane::bitshuffle_detail::available_transposes();
    std::vector<unsigned char> scratch;
    for (std::size_t elem : {1, 2, 4, 8}) {
        for (std::size_t n : {8, 56, 120, 128, 136, 1016, 2048, 2056}) {
            std::vector<unsigned char> data(n * elem);
            for (auto& b : data) {
                state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                b = static_cast<unsigned char>(state >> 32);
            }
            const auto shuffled = shuffle_block(data.data(), n, elem);
            std::vector<unsigned char> fast(n * elem), portable(n * elem);
            quelvane::bitshuffle_detail::unshuffle_block(shuffled.data(), fast.data(), n, elem, scratch);
            quelvane::bitshuffle_detail::unshuffle_block_scalar(shuffled.data(), portable.data(), n, elem);
            EXPECT_EQ(portable, data) << elem << " x " << n;
            EXPECT_EQ(fast, portable) << elem << " x " << n;
            // Every path this machine has, as byte planes.
            std::vector<unsigned char> expected(n * elem);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < elem; ++j) expected[j * n + i] = data[i * elem + j];
            for (const Transpose path : paths) {
                std::vector<unsigned char> planes(n * elem);
                quelvane::bitshuffle_detail::unshuffle_block_planes(shuffled.data(), planes.data(), n, elem, path);
                EXPECT_EQ(planes, expected) << elem << " x " << n << " path " << static_cast<int>(path);
            }
        }
    }
}

// A stored sample read the plain way: its bytes (in the other byte order when
// `swap`) as the type, then converted.
template <class T>
double reference_value(const unsigned char* bytes, bool swap) {
    unsigned char b[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = bytes[swap ? sizeof(T) - 1 - i : i];
    T value;
    std::memcpy(&value, b, sizeof(T));
    return static_cast<double>(value);
}

TEST(Bitshuffle, SamplesConvertFromBytePlanesAsFromElements) {
    using quelvane::decode::Sample;
    // Runs shorter than, equal to and around the vector paths' 16 samples.
    for (std::size_t count : {5, 16, 37, 1029}) {
        std::vector<unsigned char> bytes(8 * count);
        std::uint32_t state = 777;
        for (auto& b : bytes) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<unsigned char>(state >> 24);
        }
        for (Sample s : {Sample::U8, Sample::I8, Sample::U16, Sample::I16, Sample::U32, Sample::I32, Sample::U64,
                         Sample::I64, Sample::F32, Sample::F64}) {
            const std::size_t size = quelvane::decode::sample_bytes(s);
            std::vector<unsigned char> planes(size * count);
            for (std::size_t i = 0; i < count; ++i)
                for (std::size_t j = 0; j < size; ++j) planes[j * count + i] = bytes[i * size + j];
            for (bool swap : {false, true}) {
                std::vector<double> expected(count), from_run(count), from_planes(count);
                for (std::size_t i = 0; i < count; ++i) {
                    const unsigned char* at = bytes.data() + i * size;
                    switch (s) {
                        case Sample::U8: expected[i] = reference_value<std::uint8_t>(at, swap); break;
                        case Sample::I8: expected[i] = reference_value<std::int8_t>(at, swap); break;
                        case Sample::U16: expected[i] = reference_value<std::uint16_t>(at, swap); break;
                        case Sample::I16: expected[i] = reference_value<std::int16_t>(at, swap); break;
                        case Sample::U32: expected[i] = reference_value<std::uint32_t>(at, swap); break;
                        case Sample::I32: expected[i] = reference_value<std::int32_t>(at, swap); break;
                        case Sample::U64: expected[i] = reference_value<std::uint64_t>(at, swap); break;
                        case Sample::I64: expected[i] = reference_value<std::int64_t>(at, swap); break;
                        case Sample::F32: expected[i] = reference_value<float>(at, swap); break;
                        case Sample::F64: expected[i] = reference_value<double>(at, swap); break;
                    }
                }
                quelvane::decode::convert_run(s, bytes.data(), count, swap, from_run.data());
                quelvane::decode::convert_planes(s, planes.data(), count, count, swap, from_planes.data());
                for (std::size_t i = 0; i < count; ++i) {  // bit patterns: NaNs from random floats compare too
                    EXPECT_EQ(std::memcmp(&expected[i], &from_run[i], sizeof(double)), 0)
                        << static_cast<int>(s) << (swap ? " swapped" : "") << " run sample " << i << " of " << count;
                    EXPECT_EQ(std::memcmp(&expected[i], &from_planes[i], sizeof(double)), 0)
                        << static_cast<int>(s) << (swap ? " swapped" : "") << " planes sample " << i << " of " << count;
                }
            }
        }
    }
}

TEST(Bitshuffle, CorruptChunksAreRefused) {
    const auto good = encode_lz4(sample_bytes(4 * 3000), 4, 1024);
    auto with = [&](auto change) {
        auto chunk = good;
        change(chunk);
        return chunk;
    };
    const std::vector<std::pair<const char*, std::vector<unsigned char>>> cases = {
        {"header only", std::vector<unsigned char>(good.begin(), good.begin() + 12)},
        {"cut in a block", std::vector<unsigned char>(good.begin(), good.begin() + 400)},
        {"too short for a header", std::vector<unsigned char>(good.begin(), good.begin() + 7)},
        {"size beyond what LZ4 can give", with([](auto& c) { c[0] = 0x7F; })},
        {"block size not whole elements", with([](auto& c) { c[11] = 0x03; })},
        {"block size zero", with([](auto& c) { c[8] = c[9] = c[10] = c[11] = 0; })},
        // Nothing the size of the declared block is allocated: the blocks are what the chunk holds.
        {"block size far beyond the chunk", with([](auto& c) { c[8] = c[9] = c[10] = 0xFF, c[11] = 0xE0; })},
        {"block length beyond the chunk", with([](auto& c) { c[12] = 0x7F; })},
        {"garbage LZ4", with([](auto& c) {
             for (std::size_t i = 16; i < 60; ++i) c[i] = 0xFF;
         })},
    };
    for (const auto& [name, chunk] : cases) {
        std::vector<unsigned char> out;
        auto decoded = bitshuffle_decode(chunk.data(), chunk.size(), 4, 0, 2, out);
        ASSERT_FALSE(decoded.has_value()) << name;
        EXPECT_EQ(decoded.error().text, "Format error: bit-shuffled chunk is corrupt.") << name;
    }
}

TEST(ImageFile, PathsThatAreNotRegularFilesAreRefusedBeforeOpening) {
    const quelvane::test::TempDir dir("qv_formats_test");
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    auto refused = quelvane::open_image_file(fifo);  // would block if it opened the FIFO for reading
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, quelvane::ErrorKind::Os);
    EXPECT_EQ(refused.error().text, "Not a regular file: " + fifo + " is a FIFO");

    auto device = quelvane::open_image_file("/dev/null");
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().text, "Not a regular file: /dev/null is a character device");

    auto directory = quelvane::open_image_file(dir.path().string());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().kind, quelvane::ErrorKind::Value);
    EXPECT_EQ(directory.error().text, "Is a directory (os error 21)");
}
