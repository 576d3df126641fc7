// Large arrays given back to the kernel by all the pool's threads at once.
// Freeing a 30 MB array unmaps its 8,000 pages on the one thread that frees
// it; advising the kernel that chunks of the array are no longer needed,
// chunk by chunk in parallel first, spreads that work over the pool, and the
// free that follows finds no pages left to unmap.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

#include "parallel/large_array.h"
#include "parallel/parallel.h"

namespace quelvane {

// Frees the vector's storage (leaving it empty); a large one has the whole
// pages inside its storage dropped in parallel chunks first.
// Not interruptible: the pages go either way.
template <class Vector>
void release_large(Vector& v) {
    const std::size_t bytes = v.capacity() * sizeof(typename Vector::value_type);
    if (kTouchLargeArrays && bytes >= kLargeArrayBytes) {
        constexpr std::uintptr_t kPage = 4096;
        constexpr std::size_t kChunk = std::size_t{1} << 22;
        const auto b = reinterpret_cast<std::uintptr_t>(v.data());
        const std::uintptr_t first = (b + kPage - 1) & ~(kPage - 1), last = (b + bytes) & ~(kPage - 1);
        if (last > first) {
            const std::size_t n = last - first;
            parallel::detail::parallel_chunks((n + kChunk - 1) / kChunk, [&](std::size_t k) {
                const std::size_t c0 = k * kChunk, c1 = c0 + kChunk < n ? c0 + kChunk : n;
                ::madvise(reinterpret_cast<void*>(first + c0), c1 - c0, MADV_DONTNEED);
            });
        }
    }
    Vector().swap(v);
}

}  // namespace quelvane
