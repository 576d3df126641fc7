// Large arrays given back to the kernel by all the pool's threads at once.
// Freeing a 30 MB array unmaps its 8,000 pages on the one thread that frees
// it; advising the kernel that chunks of the array are no longer needed,
// chunk by chunk in parallel first, spreads that work over the pool, and the
// free that follows finds no pages left to unmap. (An array
// made with room to spare, large_vector_with_room, can instead be reused for
// a larger one, whose first pages are then present already.)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/mman.h>

#include "parallel/large_array.h"
#include "parallel/parallel.h"

namespace quelvane {

// Drops the whole pages of elements [n, capacity) in parallel chunks: for a
// vector reused at a smaller size than it was filled at.
template <class Vector>
void release_tail(Vector& v, std::size_t n) {
    using T = typename Vector::value_type;
    const std::size_t bytes = (v.capacity() - std::min(n, v.capacity())) * sizeof(T);
    if (!kTouchLargeArrays || bytes < kLargeArrayBytes) return;
    constexpr std::size_t kChunk = std::size_t{1} << 22;
    const auto* tail = reinterpret_cast<const unsigned char*>(v.data() + std::min(n, v.capacity()));
    const auto [first, last] = whole_pages(tail, tail + bytes, kSmallPageBytes);
    if (last <= first) return;
    const std::size_t span = last - first;
    parallel::detail::parallel_chunks((span + kChunk - 1) / kChunk, [&](std::size_t k) {
        const std::size_t c0 = k * kChunk, c1 = c0 + kChunk < span ? c0 + kChunk : span;
        ::madvise(reinterpret_cast<void*>(first + c0), c1 - c0, MADV_DONTNEED);
    });
}

// Frees the vector's storage (leaving it empty); a large one has its whole
// pages dropped in parallel chunks first. Not interruptible: the pages go
// either way.
template <class Vector>
void release_large(Vector& v) {
    release_tail(v, 0);
    Vector().swap(v);
}

}  // namespace quelvane
