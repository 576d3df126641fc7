// SplitMix64: the pseudo-random generator behind every seeded calibration
// search (ring centre, RANSAC ellipses, automatic calibration).
//
// The state starts at the seed; every draw advances it by the golden-ratio
// increment (wrapping) and returns the mixed state. The sequence is part of
// the observable behaviour: the same seed and input must always give the same
// result, so the constants and the order of operations are fixed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelvane::calibration {

class SplitMix64 {
public:
    static constexpr std::uint64_t kIncrement = 0x9E3779B97F4A7C15ULL;

    explicit constexpr SplitMix64(std::uint64_t seed) noexcept : state_(seed) {}

    // Finalising mix of one 64-bit word (all products wrap).
    static constexpr std::uint64_t mix(std::uint64_t z) noexcept {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    constexpr std::uint64_t next() noexcept {
        state_ += kIncrement;
        return mix(state_);
    }

    // A position in [0, n): the next draw modulo n. n must be positive.
    constexpr std::size_t below(std::size_t n) noexcept {
        return static_cast<std::size_t>(next() % static_cast<std::uint64_t>(n));
    }

    constexpr std::uint64_t state() const noexcept { return state_; }

private:
    std::uint64_t state_;
};

}  // namespace quelvane::calibration
