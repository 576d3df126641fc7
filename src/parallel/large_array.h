// Image-sized arrays whose memory is first touched by all the pool's threads
// at once, before the (then fault-free) initialisation: a fresh 100 MB array
// otherwise takes its 25,000 page faults, one per 4 KiB, all on the thread
// that initialises it. (Asking for 2 MiB pages instead made the faults dearer
// on the machines measured: the kernel clears each large page whole.)
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "parallel/parallel.h"

namespace quelvane {

// Arrays smaller than this are left to the allocator as they are.
inline constexpr std::size_t kLargeArrayBytes = std::size_t{4} << 20;

// The early touch writes to the vector's reserved storage before its elements
// exist, which AddressSanitizer's container checks report; its builds leave
// the touch out (the values are the same either way).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kTouchLargeArrays = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kTouchLargeArrays = false;
#else
inline constexpr bool kTouchLargeArrays = true;
#endif
#else
inline constexpr bool kTouchLargeArrays = true;
#endif

// A vector of n value-initialised elements (of a trivial type). A large one
// has its raw storage zeroed in parallel chunks before the elements are made,
// so its pages are faulted in on every thread of the pool.
template <class T>
std::vector<T> large_vector(std::size_t n) {
    std::vector<T> v;
    const std::size_t bytes = n * sizeof(T);
    if (kTouchLargeArrays && bytes >= kLargeArrayBytes) {
        v.reserve(n);
        auto* raw = reinterpret_cast<unsigned char*>(v.data());
        constexpr std::size_t kChunk = std::size_t{1} << 20;
        parallel::for_chunks(bytes, kChunk, [&](std::size_t b0, std::size_t b1) { std::memset(raw + b0, 0, b1 - b0); });
    }
    v.resize(n);
    return v;
}

}  // namespace quelvane
