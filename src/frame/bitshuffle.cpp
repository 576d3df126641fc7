// The bit-shuffle filter's decoder, written from its published layout.
//
// An LZ4 chunk starts with the decoded size (8 bytes, big-endian) and the
// block size in bytes (4 bytes, big-endian); then every block of
// `block` elements (the last partial block rounded down to a multiple of 8
// elements) is a 4-byte big-endian compressed size and an LZ4 block; the
// elements that do not fill a group of 8 are stored as they are at the end.
// Within a block of n elements, output row (8 j + k) holds bit k of byte j of
// each element, n / 8 bytes with element i at bit i % 8 of byte i / 8.
#include "frame/bitshuffle.h"

#include <hdf5.h>
#include <lz4.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "frame/wide.h"
#include "parallel/parallel.h"

// SSE2 is part of every x86-64 processor; other machines take the portable path.
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QV_BITSHUFFLE_SSE2 1
#else
#define QV_BITSHUFFLE_SSE2 0
#endif

namespace quelvane {
namespace {

constexpr std::size_t kBlockedMultiple = 8;
constexpr std::size_t kTargetBlockBytes = 8192;
constexpr std::size_t kMinBlockElements = 128;

std::size_t default_block_elements(std::size_t elem_size) {
    const std::size_t block = kTargetBlockBytes / elem_size / kBlockedMultiple * kBlockedMultiple;
    return block > kMinBlockElements ? block : kMinBlockElements;
}

std::uint64_t read_be(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Transposes an 8 x 8 bit matrix held as 8 bytes (byte r = row r, bit c = column c).
inline std::uint64_t transpose8(std::uint64_t x) {
    std::uint64_t t;
    t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
    x = x ^ t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
    x = x ^ t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
    x = x ^ t ^ (t << 28);
    return x;
}

// Bit-transposes groups [g, row) of the 8 rows of byte j into `plane`
// (element e at plane[e], n = 8 row elements).
inline void unshuffle_groups_to_plane(const unsigned char* rows, std::size_t row, std::size_t g, unsigned char* plane) {
    for (; g < row; ++g) {
        std::uint64_t x = 0;
        for (int k = 0; k < 8; ++k) x |= static_cast<std::uint64_t>(rows[k * row + g]) << (8 * k);
        x = transpose8(x);
        for (int m = 0; m < 8; ++m) plane[8 * g + m] = static_cast<unsigned char>(x >> (8 * m));
    }
}

#if QV_BITSHUFFLE_SSE2
// Bit-transposes 16 groups (128 elements) of the 8 rows of one byte at once:
// in every byte lane, the 8 x 8 bit matrix (row k: bit k of the elements)
// becomes its transpose by three rounds of block swaps, then the lanes are
// interleaved so that the element bytes come out in element order.
inline void unshuffle_plane_sse2(const unsigned char* rows, std::size_t row, std::size_t g, unsigned char* plane) {
    for (; g + 16 <= row; g += 16) {
        __m128i r[8];
        for (int k = 0; k < 8; ++k) r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + k * row + g));
        const __m128i m4 = _mm_set1_epi8(0x0F), m2 = _mm_set1_epi8(0x33), m1 = _mm_set1_epi8(0x55);
        for (int k = 0; k < 4; ++k) {
            const __m128i t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(r[k], 4), r[k + 4]), m4);
            r[k + 4] = _mm_xor_si128(r[k + 4], t);
            r[k] = _mm_xor_si128(r[k], _mm_slli_epi16(t, 4));
        }
        for (int k : {0, 1, 4, 5}) {
            const __m128i t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(r[k], 2), r[k + 2]), m2);
            r[k + 2] = _mm_xor_si128(r[k + 2], t);
            r[k] = _mm_xor_si128(r[k], _mm_slli_epi16(t, 2));
        }
        for (int k : {0, 2, 4, 6}) {
            const __m128i t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(r[k], 1), r[k + 1]), m1);
            r[k + 1] = _mm_xor_si128(r[k + 1], t);
            r[k] = _mm_xor_si128(r[k], _mm_slli_epi16(t, 1));
        }
        // r[m] lane g: element 8 g + m. Interleave to element order.
        const __m128i a01l = _mm_unpacklo_epi8(r[0], r[1]), a01h = _mm_unpackhi_epi8(r[0], r[1]);
        const __m128i a23l = _mm_unpacklo_epi8(r[2], r[3]), a23h = _mm_unpackhi_epi8(r[2], r[3]);
        const __m128i a45l = _mm_unpacklo_epi8(r[4], r[5]), a45h = _mm_unpackhi_epi8(r[4], r[5]);
        const __m128i a67l = _mm_unpacklo_epi8(r[6], r[7]), a67h = _mm_unpackhi_epi8(r[6], r[7]);
        const __m128i b[8] = {_mm_unpacklo_epi16(a01l, a23l), _mm_unpackhi_epi16(a01l, a23l),
                              _mm_unpacklo_epi16(a01h, a23h), _mm_unpackhi_epi16(a01h, a23h),
                              _mm_unpacklo_epi16(a45l, a67l), _mm_unpackhi_epi16(a45l, a67l),
                              _mm_unpacklo_epi16(a45h, a67h), _mm_unpackhi_epi16(a45h, a67h)};
        __m128i* out = reinterpret_cast<__m128i*>(plane + 8 * g);
        for (int q = 0; q < 4; ++q) {
            _mm_storeu_si128(out + 2 * q, _mm_unpacklo_epi32(b[q], b[q + 4]));
            _mm_storeu_si128(out + 2 * q + 1, _mm_unpackhi_epi32(b[q], b[q + 4]));
        }
    }
    unshuffle_groups_to_plane(rows, row, g, plane);
}

// Interleaves elem_size planes of n bytes into n elements.
inline void interleave_planes(const unsigned char* planes, std::size_t n, std::size_t elem_size, unsigned char* out) {
    std::size_t e = 0;
    if (elem_size == 2) {
        for (; e + 16 <= n; e += 16) {
            const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + e));
            const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + n + e));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * e), _mm_unpacklo_epi8(p0, p1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * e + 16), _mm_unpackhi_epi8(p0, p1));
        }
    } else if (elem_size == 4) {
        for (; e + 16 <= n; e += 16) {
            const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + e));
            const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + n + e));
            const __m128i p2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + 2 * n + e));
            const __m128i p3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + 3 * n + e));
            const __m128i l01 = _mm_unpacklo_epi8(p0, p1), h01 = _mm_unpackhi_epi8(p0, p1);
            const __m128i l23 = _mm_unpacklo_epi8(p2, p3), h23 = _mm_unpackhi_epi8(p2, p3);
            __m128i* o = reinterpret_cast<__m128i*>(out + 4 * e);
            _mm_storeu_si128(o, _mm_unpacklo_epi16(l01, l23));
            _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(l01, l23));
            _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(h01, h23));
            _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(h01, h23));
        }
    }
    for (; e < n; ++e)
        for (std::size_t j = 0; j < elem_size; ++j) out[e * elem_size + j] = planes[j * n + e];
}
#endif

}  // namespace

namespace bitshuffle_detail {

void unshuffle_block_scalar(const unsigned char* in, unsigned char* out, std::size_t n, std::size_t elem_size) {
    const std::size_t row = n / 8;
    for (std::size_t j = 0; j < elem_size; ++j) {
        const unsigned char* rows = in + j * 8 * row;
        for (std::size_t g = 0; g < row; ++g) {
            std::uint64_t x = 0;
            for (int k = 0; k < 8; ++k) x |= static_cast<std::uint64_t>(rows[k * row + g]) << (8 * k);
            x = transpose8(x);
            unsigned char* elements = out + g * 8 * elem_size + j;
            for (int m = 0; m < 8; ++m) elements[m * elem_size] = static_cast<unsigned char>(x >> (8 * m));
        }
    }
}

bool simd_unshuffle_available() { return QV_BITSHUFFLE_SSE2 != 0; }

std::vector<Transpose> available_transposes() {
    std::vector<Transpose> paths{Transpose::Portable};
    if (QV_BITSHUFFLE_SSE2) paths.push_back(Transpose::Vector16);
    if (wide::available()) paths.push_back(Transpose::Vector64);
    return paths;
}

Transpose best_transpose() {
    static const Transpose best = available_transposes().back();
    return best;
}

void unshuffle_block_planes(const unsigned char* in, unsigned char* planes, std::size_t n, std::size_t elem_size,
                            Transpose path) {
    const std::size_t row = n / 8;
    for (std::size_t j = 0; j < elem_size; ++j) {
        const unsigned char* rows = in + j * n;
        unsigned char* plane = planes + j * n;
        // Each path takes the groups it can and leaves the rest to the narrower ones.
        std::size_t g = path == Transpose::Vector64 ? wide::unshuffle_plane(rows, row, plane) : 0;
#if QV_BITSHUFFLE_SSE2
        if (path != Transpose::Portable) {
            unshuffle_plane_sse2(rows, row, g, plane);
            continue;
        }
#endif
        unshuffle_groups_to_plane(rows, row, g, plane);
    }
}

void unshuffle_block_planes(const unsigned char* in, unsigned char* planes, std::size_t n, std::size_t elem_size) {
    unshuffle_block_planes(in, planes, n, elem_size, best_transpose());
}

void unshuffle_block(const unsigned char* in, unsigned char* out, std::size_t n, std::size_t elem_size,
                     std::vector<unsigned char>& scratch) {
#if QV_BITSHUFFLE_SSE2
    if (elem_size == 1) {
        unshuffle_block_planes(in, out, n, 1);
        return;
    }
    if (scratch.size() < n * elem_size) scratch.resize(n * elem_size);
    unshuffle_block_planes(in, scratch.data(), n, elem_size);
    interleave_planes(scratch.data(), n, elem_size, out);
#else
    (void)scratch;
    unshuffle_block_scalar(in, out, n, elem_size);
#endif
}

}  // namespace bitshuffle_detail

namespace {

Error corrupt() { return Error::value("Format error: bit-shuffled chunk is corrupt."); }

// Two block-sized byte buffers that are never cleared (every byte is written
// before it is read) and only grow, plus the transpose's own scratch.
struct BlockBuffers {
    std::unique_ptr<unsigned char[]> bytes[2];
    std::size_t size = 0;
    std::vector<unsigned char> planes;
    unsigned char* get(int which, std::size_t needed) {
        if (needed > size) {
            for (auto& b : bytes) b.reset(new unsigned char[needed]);
            size = needed;
        }
        return bytes[which].get();
    }
    // Buffers for blocks far beyond the usual few KiB are not kept.
    static constexpr std::size_t kKeepBytes = 1u << 20;
    void trim() {
        if (size > kKeepBytes) {
            for (auto& b : bytes) b.reset();
            size = 0;
            std::vector<unsigned char>().swap(planes);
        }
    }
};

size_t filter_callback(unsigned flags, size_t cd_nelmts, const unsigned cd_values[], size_t nbytes, size_t* buf_size,
                       void** buf) {
    if ((flags & H5Z_FLAG_REVERSE) == 0 || cd_nelmts < 3 || cd_values[2] == 0) return 0;  // decode only
    const std::size_t elem_size = cd_values[2];
    const std::size_t block = cd_nelmts > 3 ? cd_values[3] : 0;
    const unsigned compression = cd_nelmts > 4 ? cd_values[4] : 0;
    try {
        std::vector<unsigned char> out;
        // Serial: the library holds its lock while a filter runs, and a pool
        // thread waiting here could pick up work that calls the library again.
        if (!bitshuffle_decode(static_cast<const unsigned char*>(*buf), nbytes, elem_size, block, compression, out,
                               false)) {
            return 0;
        }
        void* result = std::malloc(out.size() ? out.size() : 1);
        if (result == nullptr) return 0;
        std::memcpy(result, out.data(), out.size());
        std::free(*buf);
        *buf = result;
        *buf_size = out.size();
        return out.size();
    } catch (...) {
        return 0;  // no exception may cross into the C library
    }
}

}  // namespace

Result<BitshuffleLayout> locate_bitshuffle_blocks(const unsigned char* in, std::size_t in_size, std::size_t elem_size,
                                                  std::size_t block_elements, unsigned compression) {
    if (elem_size == 0 || (compression != 0 && compression != 2)) return fail(corrupt());
    BitshuffleLayout out;
    out.elem_size = elem_size;
    out.compression = compression;
    std::size_t total = in_size;
    if (compression == 2) {
        if (in_size < 12) return fail(corrupt());
        const std::uint64_t declared = read_be(in, 8);
        const std::uint64_t block_bytes = read_be(in + 8, 4);
        // LZ4 expands at most 255 times; a larger size cannot come from this input.
        if (declared > static_cast<std::uint64_t>(in_size) * 256 || block_bytes % elem_size != 0) return fail(corrupt());
        total = static_cast<std::size_t>(declared);
        block_elements = static_cast<std::size_t>(block_bytes / elem_size);
        in += 12;
        in_size -= 12;
        out.header = 12;
    }
    if (block_elements == 0) block_elements = default_block_elements(elem_size);
    if (block_elements % kBlockedMultiple != 0) return fail(corrupt());
    out.total_bytes = total;
    out.block_elements = block_elements;
    const std::size_t elements = total / elem_size;
    // The blocks' places: a walk over the 4-byte sizes.
    std::vector<BitshuffleLayout::Block>& blocks = out.blocks;
    blocks.reserve(elements / block_elements + 2);
    std::size_t done = 0;  // elements placed
    std::size_t at = 0;    // input bytes consumed
    while (elements - done >= kBlockedMultiple) {
        std::size_t n = elements - done >= block_elements ? block_elements : elements - done;
        n -= n % kBlockedMultiple;
        std::size_t stored = n * elem_size;
        if (compression == 2) {
            if (in_size - at < 4) return fail(corrupt());
            stored = static_cast<std::size_t>(read_be(in + at, 4));
            at += 4;
        }
        if (stored > in_size - at) return fail(corrupt());
        blocks.push_back({out.header + at, stored, done, n});
        out.largest = std::max(out.largest, n);
        at += stored;
        done += n;
    }
    const std::size_t leftover = total - done * elem_size;
    if (in_size - at < leftover) return fail(corrupt());
    out.tail_offset = out.header + at;
    out.tail_first = done;
    out.tail_count = leftover / elem_size;
    return out;
}

namespace {

// Decodes one LZ4 block of exactly `bytes` bytes into `out` (room for
// bytes + kBitshuffleScratchSlack). The decoder is told of the spare room: a
// block's last match (the zero high bit rows of small samples, thousands of
// bytes) then ends far enough from the end of its room to be copied in wide
// steps; copied near the end it goes 8 bytes at a time, each step waiting
// for the one before. The same bytes either way, and a block that decodes to
// any other length is refused.
bool lz4_block(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t bytes) {
    const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out),
                                        static_cast<int>(in_size), static_cast<int>(bytes + kBitshuffleScratchSlack));
    return got >= 0 && static_cast<std::size_t>(got) == bytes;
}

}  // namespace

bool decode_bitshuffle_block(const unsigned char* in, const BitshuffleLayout& layout, std::size_t b,
                             unsigned char* scratch, unsigned char* planes) {
    const BitshuffleLayout::Block& block = layout.blocks[b];
    const unsigned char* shuffled = in + block.in_offset;
    if (layout.compression == 2) {
        if (!lz4_block(shuffled, block.in_size, scratch, block.n * layout.elem_size)) return false;
        shuffled = scratch;
    }
    bitshuffle_detail::unshuffle_block_planes(shuffled, planes, block.n, layout.elem_size);
    return true;
}

namespace {

// The decode behind both sink forms: exactly one of `sink` and `plane_sink` is given.
Result<void> decode_blocks(const unsigned char* in, std::size_t in_size, std::size_t elem_size,
                           std::size_t block_elements, unsigned compression,
                           const std::function<bool(std::size_t)>& prepare, const BlockSink* sink,
                           const PlaneSink* plane_sink, bool in_parallel) {
    auto located = locate_bitshuffle_blocks(in, in_size, elem_size, block_elements, compression);
    if (!located) return fail(located.error());
    const BitshuffleLayout& layout = *located;
    if (!prepare(layout.total_bytes)) return fail(corrupt());
    const auto& blocks = layout.blocks;
    const std::size_t largest = layout.largest;
    const std::size_t done = layout.tail_first;
    const std::size_t at = layout.tail_offset;
    if (layout.tail_count > 0) {  // stored as they are
        const std::size_t count = layout.tail_count;
        if (sink != nullptr) {
            (*sink)(done, count, in + at);
        } else {
            std::vector<unsigned char> planes(count * elem_size);
            for (std::size_t e = 0; e < count; ++e)
                for (std::size_t j = 0; j < elem_size; ++j) planes[j * count + e] = in[at + e * elem_size + j];
            (*plane_sink)(done, count, planes.data(), count);
        }
    }

    constexpr std::size_t kBlocksPerTask = 16;
    const std::size_t block_bytes = largest * elem_size;
    auto decode_task = [&](std::size_t task) -> unsigned char {
            // Block-sized buffers of this thread, kept from chunk to chunk.
            thread_local BlockBuffers buffers;
            struct Trim {
                BlockBuffers& b;
                ~Trim() { b.trim(); }
            } trim_on_return{buffers};
            unsigned char* scratch = buffers.get(0, block_bytes + kBitshuffleScratchSlack);
            unsigned char* plain = buffers.get(1, block_bytes);
            std::vector<unsigned char>& planes = buffers.planes;
            const std::size_t last = std::min(blocks.size(), (task + 1) * kBlocksPerTask);
            for (std::size_t b = task * kBlocksPerTask; b < last; ++b) {
                const BitshuffleLayout::Block& block = blocks[b];
                // Unshuffled into a block-sized buffer that stays in cache for the sink.
                if (plane_sink != nullptr) {
                    if (!decode_bitshuffle_block(in, layout, b, scratch, plain)) return 1;
                    (*plane_sink)(block.first_element, block.n, plain, block.n);
                    continue;
                }
                const unsigned char* shuffled = in + block.in_offset;
                if (compression == 2) {
                    if (!lz4_block(shuffled, block.in_size, scratch, block.n * elem_size)) return 1;
                    shuffled = scratch;
                }
                bitshuffle_detail::unshuffle_block(shuffled, plain, block.n, elem_size, planes);
                (*sink)(block.first_element, block.n, plain);
            }
            return 0;
    };
    const std::size_t tasks = (blocks.size() + kBlocksPerTask - 1) / kBlocksPerTask;
    if (in_parallel) {
        for (unsigned char failed : parallel::map<unsigned char>(tasks, decode_task, 1)) {
            if (failed != 0) return fail(corrupt());
        }
    } else {
        for (std::size_t task = 0; task < tasks; ++task) {
            if (decode_task(task) != 0) return fail(corrupt());
        }
    }
    return {};
}

}  // namespace

Result<void> bitshuffle_decode_blocks(const unsigned char* in, std::size_t in_size, std::size_t elem_size,
                                      std::size_t block_elements, unsigned compression,
                                      const std::function<bool(std::size_t)>& prepare, const BlockSink& sink,
                                      bool in_parallel) {
    return decode_blocks(in, in_size, elem_size, block_elements, compression, prepare, &sink, nullptr, in_parallel);
}

Result<void> bitshuffle_decode_planes(const unsigned char* in, std::size_t in_size, std::size_t elem_size,
                                      std::size_t block_elements, unsigned compression,
                                      const std::function<bool(std::size_t)>& prepare, const PlaneSink& sink,
                                      bool in_parallel) {
    return decode_blocks(in, in_size, elem_size, block_elements, compression, prepare, nullptr, &sink, in_parallel);
}

Result<void> bitshuffle_decode(const unsigned char* in, std::size_t in_size, std::size_t elem_size,
                               std::size_t block_elements, unsigned compression, std::vector<unsigned char>& out,
                               bool in_parallel) {
    return bitshuffle_decode_blocks(
        in, in_size, elem_size, block_elements, compression,
        [&](std::size_t total) {
            out.resize(total);
            return true;
        },
        [&](std::size_t first, std::size_t count, const unsigned char* bytes) {
            std::memcpy(out.data() + first * elem_size, bytes, count * elem_size);
        },
        in_parallel);
}

void register_bitshuffle_filter() {
    static std::once_flag once;
    std::call_once(once, [] {
        static const H5Z_class2_t filter = {
            H5Z_CLASS_T_VERS, static_cast<H5Z_filter_t>(kBitshuffleFilterId), 1, 1, "bitshuffle (quelvane decoder)",
            nullptr, nullptr, filter_callback};
        H5Zregister(&filter);
    });
}

}  // namespace quelvane
