// A fast approximation of the arc tangent, for loops that only need to know
// which bin an angle falls in.
#pragma once

#include <cstddef>

// Marks a function to be built for 256-bit vector registers too, chosen at
// load time where the processor has them (the same operations in the same
// order, so the same values; no fused multiply-add). Off under
// ThreadSanitizer, whose runtime is not yet set up when the loader runs the
// choosing function, and off outside GCC on x86-64.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QUELVANE_WIDE_VECTORS [[gnu::target_clones("avx2", "default")]]
#else
#define QUELVANE_WIDE_VECTORS
#endif

namespace quelvane {

// out[k] approximates std::atan2(y[k], x[k]) within kApproxAtan2Error of the
// library's value for finite arguments not both zero; it is NaN where both
// are zero or either is not below 1e300 in magnitude. The loop has no
// branches, so it runs on vector registers. The values are never stored as
// results: they only tell which bin an angle falls in when it lies farther
// than the bound from every bin boundary, and the library value decides the
// others, so every bin stays what the library value gives.
inline constexpr double kApproxAtan2Error = 1e-10;
void approx_atan2(const double* y, const double* x, double* out, std::size_t n) noexcept;

}  // namespace quelvane
