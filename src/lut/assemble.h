// Internal helpers shared by the table builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include <sys/mman.h>

#include "lut/csr.h"

namespace quelvane::lut_detail {

// One weighted entry produced by a builder task: pixel `pixel` belongs to
// `bin` with the (not yet normalised) weight.
struct Entry {
    std::uint32_t bin;
    std::uint32_t pixel;
    double weight;
};

// Memory for the builders' transient entry lists. A list of kMappedBytes or
// more gets pages of its own from the kernel and gives them back when freed.
// Through malloc, the lists built on the pool's threads would land in those
// threads' arenas, whose free top glibc keeps (malloc_trim trims only the
// main arena's), so a finished build would still hold several megabytes
// of freed lists.
template <class T>
struct TransientAllocator {
    using value_type = T;
    static constexpr std::size_t kMappedBytes = std::size_t{64} << 10;

    TransientAllocator() = default;
    template <class U>
    TransientAllocator(const TransientAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMappedBytes) return static_cast<T*>(::operator new(bytes));
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMappedBytes) ::operator delete(p);
        else ::munmap(p, bytes);
    }
    template <class U>
    bool operator==(const TransientAllocator<U>&) const noexcept {
        return true;
    }
};

// One builder task's entries.
using EntryList = std::vector<Entry, TransientAllocator<Entry>>;

// Fault unless rows * cols fits the table's 32-bit pixel indices.
std::size_t checked_pixel_count(std::size_t rows, std::size_t cols);

// Fault "{name} must be positive" for a zero count.
void require_positive_count(std::size_t n, const char* name);

// n_radial * n_azimuthal with overflow and 32-bit bin-index checks.
std::size_t checked_bin_product(std::size_t n_radial, std::size_t n_azimuthal);

// Fault unless a per-pixel array (`what`: "radial", "chi") has one value per pixel.
void require_pixel_array(std::size_t len, std::size_t n_pixels, const char* what);

// Fault unless the per-pixel radial and chi arrays have the same length.
void require_same_length(std::size_t radial_len, std::size_t chi_len);

// Fault unless a weighted builder can hold bin indices of n_bins bins.
void require_entry_bins(std::size_t n_bins);

// The least memory a build takes per pixel, besides the geometry arrays it
// reads: a counting build holds each pixel's bin (8 bytes) and its table
// entry (4); a weighted build at least one (bin, pixel, weight) entry (16) and
// its table entry (12) per pixel, more where pixels cover several bins.
inline constexpr std::uint64_t kCountingBuildBytesPerPixel = 12;
inline constexpr std::uint64_t kWeightedBuildBytesPerPixel = 28;

// Throws std::length_error (see require_memory) before a build whose least
// memory, `bytes_per_pixel` per pixel and the bins' row offsets, exceeds the
// memory available.
void require_build_memory(std::size_t n_pixels, std::size_t n_bins, std::uint64_t bytes_per_pixel);

// Fault "azimuthal_step must be positive" unless step > 0.
void require_positive_step(double step);

// Lays out the entries of all tasks as a weighted CSR table: entries are
// grouped by bin, keeping task order and, within a task, emission order (a
// stable counting sort). Then every bin's weights are summed in entry order
// starting from -0.0 and, when the sum is > 0, divided by it.
CsrLut assemble_weighted(std::span<const EntryList> tasks, std::size_t n_bins);

// Unweighted CSR from one bin index per pixel: pixels in increasing order
// within each bin. A bin index >= n_bins is a fault.
CsrLut assemble_counting(std::span<const std::uint64_t> bins, std::size_t n_bins);

// The smaller / larger of two values, ignoring one of them when it is not a
// number (both NaN give NaN).
double min_ignoring_nan(double x, double y);
double max_ignoring_nan(double x, double y);

}  // namespace quelvane::lut_detail
