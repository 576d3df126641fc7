// Image-sized arrays whose memory is first touched by all the pool's threads
// at once, before the (then fault-free) initialisation: a fresh 100 MB array
// otherwise takes its 25,000 page faults, one per 4 KiB, all on the thread
// that initialises it. Each thread asks the kernel to map its chunk's pages
// in one call, which costs less system time than faulting them in page by
// page with a fill (a first pixel-splitting call at 2048 x 2048: about 30 ms
// less of 150); where the kernel cannot, the chunk is written with zeros.
// Before that, a large array's storage is offered to the kernel for 2 MiB
// pages (where transparent huge pages are on for regions that ask): the walks
// over cached tables stream them like one large read, and a stream through
// 4 KiB pages reads markedly slower than one through 2 MiB pages (the
// hardware prefetch stops at every small page, and every small page costs a
// translation). Only whole 2 MiB spans inside the array are offered, so an
// array never takes memory beyond its own pages' span.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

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

// The small pages of the machines measured.
inline constexpr std::uintptr_t kSmallPageBytes = 4096;

// The whole pages of `page` bytes (a power of two) inside [begin, end):
// [first, last), none when last <= first.
struct PageSpan {
    std::uintptr_t first = 0, last = 0;
};
inline PageSpan whole_pages(const void* begin, const void* end, std::uintptr_t page) noexcept {
    const auto b = reinterpret_cast<std::uintptr_t>(begin), e = reinterpret_cast<std::uintptr_t>(end);
    return {(b + page - 1) & ~(page - 1), e & ~(page - 1)};
}

// Large pages are asked for arrays of at least this many bytes only (small
// ones would gain little and could pin a whole large page each).
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Offers the whole 2 MiB spans inside [begin, end) to the kernel for huge
// pages, before any of them is made present. A no-op where the kernel has no
// such pages or refuses (the array then keeps small pages: only slower).
inline void advise_huge_pages(unsigned char* begin, unsigned char* end) noexcept {
#ifdef MADV_HUGEPAGE
    const auto [first, last] = whole_pages(begin, end, kHugePageBytes);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)begin;
    (void)end;
#endif
}

// Makes the memory [begin, end) present: the whole pages inside it mapped by
// the kernel in one call (a page not mapped before comes zeroed, one mapped
// before keeps its bytes), the ends (and everything, where the kernel cannot)
// written with zeros. Only faults pages in: large_vector value-initialises
// its elements afterwards either way.
inline void touch_present(unsigned char* begin, unsigned char* end) noexcept {
#ifdef MADV_POPULATE_WRITE
    const auto [first, last] = whole_pages(begin, end, kSmallPageBytes);
    if (last > first && ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0) {
        std::memset(begin, 0, first - reinterpret_cast<std::uintptr_t>(begin));
        std::memset(reinterpret_cast<unsigned char*>(last), 0, reinterpret_cast<std::uintptr_t>(end) - last);
        return;
    }
#endif
    std::memset(begin, 0, static_cast<std::size_t>(end - begin));
}

// An allocator whose elements made without a value are left uninitialised
// (default-initialised, for the trivial types it is used with), so that
// resizing a vector of it writes nothing: for arrays whose every element is
// then written by a parallel loop, which would otherwise follow one zero-fill
// of the whole array on the calling thread.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A vector whose elements start uninitialised; every one must be written.
template <class T>
using UninitialisedVector = std::vector<T, UninitialisedAllocator<T>>;

// A vector of n value-initialised elements (of a trivial type), or of n
// uninitialised ones for an UninitialisedVector, with room reserved for
// `capacity` elements (at least n; an array made with room to spare can later
// be reused for a larger one). A large one has its raw storage made present
// in parallel chunks before the elements are made, so its pages are faulted
// in on every thread of the pool; only the pages of the n elements are made
// present.
template <class T, class Vector = std::vector<T>>
Vector large_vector_with_room(std::size_t n, std::size_t capacity) {
    Vector v;
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kLargeArrayBytes) {
        v.reserve(std::max(n, capacity));
        auto* raw = reinterpret_cast<unsigned char*>(v.data());
        // The room beyond the n elements keeps small pages: a reused array
        // fills only part of it, and gives back the rest page by page.
        advise_huge_pages(raw, raw + bytes);
        // Chunks of whole 2 MiB spans of the address space: a large page is
        // made present by one thread, never by two at once.
        const std::size_t skew = reinterpret_cast<std::uintptr_t>(raw) & (kHugePageBytes - 1);
        if (kTouchLargeArrays)
            parallel::for_chunks(skew + bytes, kHugePageBytes, [&](std::size_t b0, std::size_t b1) {
                touch_present(raw + (std::max(b0, skew) - skew), raw + (b1 - skew));
            });
    } else {
        v.reserve(std::max(n, capacity));
    }
    v.resize(n);
    return v;
}

template <class T, class Vector = std::vector<T>>
Vector large_vector(std::size_t n) {
    return large_vector_with_room<T, Vector>(n, n);
}

}  // namespace quelvane
