// Decoding of the bit-shuffle HDF5 filter (filter 32008): blocks of elements
// whose bits were transposed (bit k of byte j of every element of a block
// gathered into one row), optionally LZ4-compressed block by block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/error.h"

namespace quelvane {

inline constexpr unsigned kBitshuffleFilterId = 32008;

// Registers the decoder with the HDF5 library of this process (once; later
// calls do nothing). Writing with the filter is not supported.
void register_bitshuffle_filter();

// Decodes one chunk as the filter stores it. `compression`: 0 none, 2 LZ4;
// `block_elements` is used when the chunk does not carry it (0: the default).
// Fails with a format error on corrupt input. `in_parallel`: the blocks are
// decoded in parallel on the caller's pool (the result is the same).
Result<void> bitshuffle_decode(const unsigned char* in, std::size_t in_size, std::size_t elem_size,
                               std::size_t block_elements, unsigned compression, std::vector<unsigned char>& out,
                               bool in_parallel = true);

// The same, handing each decoded run of elements to `sink(first_element,
// count, bytes)` instead of one output buffer (calls may come from several
// threads at once, for disjoint runs). `prepare(total_bytes)` is called once
// the chunk header is read, before any sink call; returning false fails the
// decode as corrupt.
using BlockSink = std::function<void(std::size_t, std::size_t, const unsigned char*)>;
Result<void> bitshuffle_decode_blocks(const unsigned char* in, std::size_t in_size, std::size_t elem_size,
                                      std::size_t block_elements, unsigned compression,
                                      const std::function<bool(std::size_t)>& prepare, const BlockSink& sink,
                                      bool in_parallel = true);

// The same, handing each decoded run as byte planes: byte j (in stored order)
// of element `first_element + i` is `planes[j * stride + i]`, for i < count.
// A reader that converts the samples itself reads them straight from the
// planes, without putting the bytes back in element order first.
using PlaneSink = std::function<void(std::size_t first_element, std::size_t count, const unsigned char* planes,
                                     std::size_t stride)>;
Result<void> bitshuffle_decode_planes(const unsigned char* in, std::size_t in_size, std::size_t elem_size,
                                      std::size_t block_elements, unsigned compression,
                                      const std::function<bool(std::size_t)>& prepare, const PlaneSink& sink,
                                      bool in_parallel = true);

// Where the blocks of a chunk are, found from its header and block sizes
// alone, so that a reader can decode the blocks it needs in the order it needs
// them (decode_bitshuffle_block). Offsets count from the chunk's first byte.
struct BitshuffleLayout {
    struct Block {
        std::size_t in_offset = 0, in_size = 0;  // the stored block
        std::size_t first_element = 0, n = 0;    // the elements it holds (n a multiple of 8)
    };
    std::size_t elem_size = 0;
    unsigned compression = 0;
    std::size_t header = 0;          // bytes before the first block
    std::size_t total_bytes = 0;     // the decoded chunk
    std::size_t block_elements = 0;  // elements of every full block
    std::size_t largest = 0;         // elements of the largest block
    std::vector<Block> blocks;
    // The elements after the last block, stored as they are.
    std::size_t tail_offset = 0, tail_first = 0, tail_count = 0;
};
// Fails with the decoder's format error where the chunk is corrupt.
Result<BitshuffleLayout> locate_bitshuffle_blocks(const unsigned char* in, std::size_t in_size, std::size_t elem_size,
                                                  std::size_t block_elements, unsigned compression);
// Decodes block b of the chunk `in` as byte planes (byte j of the block's
// element i at planes[j * n + i]); `planes` holds at least n * elem_size
// bytes, `scratch` kBitshuffleScratchSlack more. False when the block is
// corrupt.
inline constexpr std::size_t kBitshuffleScratchSlack = 64;
bool decode_bitshuffle_block(const unsigned char* in, const BitshuffleLayout& layout, std::size_t b,
                             unsigned char* scratch, unsigned char* planes);

// The block transpose itself, for tests: one block of n elements (n a
// multiple of 8) back to element order. `unshuffle_block` is the fast path
// chosen when building (SIMD where the machine has it; `scratch` is grown as
// needed), `unshuffle_block_scalar` the portable one; both give the same bytes.
namespace bitshuffle_detail {
void unshuffle_block(const unsigned char* in, unsigned char* out, std::size_t n, std::size_t elem_size,
                     std::vector<unsigned char>& scratch);
void unshuffle_block_scalar(const unsigned char* in, unsigned char* out, std::size_t n, std::size_t elem_size);
bool simd_unshuffle_available();
// The block as byte planes (byte j of element i at planes[j * n + i]), fast path.
void unshuffle_block_planes(const unsigned char* in, unsigned char* planes, std::size_t n, std::size_t elem_size);
// The same on a chosen path: the portable loop, 16-byte vectors (SSE2), or
// 64-byte vectors with the Galois-field byte instructions (see wide.h). The
// fast path above is the widest this machine has; all give the same bytes.
// Only a path available_transposes() lists may be asked for.
enum class Transpose { Portable, Vector16, Vector64 };
std::vector<Transpose> available_transposes();  // narrowest first
void unshuffle_block_planes(const unsigned char* in, unsigned char* planes, std::size_t n, std::size_t elem_size,
                            Transpose path);
}  // namespace bitshuffle_detail

}  // namespace quelvane
