// How much memory the process can still take, so that work whose size is
// known up front (a decoded image, a lookup table) is refused before it is
// allocated rather than ending in the kernel's out-of-memory killer.
#pragma once

#include <cstdint>
#include <string>

namespace quelvane {

// The least of: the kernel's estimate of memory available without swapping
// (MemAvailable), the room left under the memory limit of the process's
// cgroup and of each ancestor (v2; v1 at the memory controller's root), and
// the room left under the address-space and data-segment limits
// (RLIMIT_AS, RLIMIT_DATA). UINT64_MAX when none of them can be read.
std::uint64_t available_memory_bytes();

// Requests below this size are never checked: reading the limits costs more
// than such an allocation can risk.
inline constexpr std::uint64_t kMemoryCheckThreshold = std::uint64_t{64} << 20;

// Throws std::length_error (MemoryError at the Python boundary; an image's
// error text in batches) "Not enough memory for {what}: about {needed} MiB
// needed, {available} MiB available" when `bytes` exceeds the available
// memory. Sizes below kMemoryCheckThreshold pass unchecked.
void require_memory(std::uint64_t bytes, const std::string& what);

}  // namespace quelvane
