// Decoding of the bit-shuffle HDF5 filter (filter 32008): blocks of elements
// whose bits were transposed (bit k of byte j of every element of a block
// gathered into one row), optionally LZ4-compressed block by block.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace quelvane
