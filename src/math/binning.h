// Binning helpers shared by the histogram and every lookup-table builder.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quelvane {

// Absolute widening added to a range maximum so the largest value still falls
// inside the last bin (ten times the double epsilon; not relative).
inline constexpr double kRangeWidening = 2.220446049250313e-15;

// (min, max) scanning in order: an element replaces min when x < min and max
// when x > max, so not-a-number elements are skipped unless the first one is
// not a number (which then stays the result). Empty input: Fault
// "index out of bounds: the len is 0 but the index is 0".
std::pair<double, double> min_max(std::span<const double> values);

// The extremes of values scanned in order, not-a-number values skipped: the
// first occurrence of the least and of the greatest value (strict
// comparisons, as min_max's scan makes them). Scanning consecutive runs into
// one Extremes gives what one scan of them all gives.
struct Extremes {
    bool any = false;
    double lo = 0.0, hi = 0.0;
    void scan(const double* v, std::size_t n) noexcept {
        std::size_t k = 0;
        if (!any) {
            while (k < n && std::isnan(v[k])) ++k;
            if (k == n) return;
            any = true;
            lo = hi = v[k++];
        }
        for (; k < n; ++k) {
            const double x = v[k];
            if (x < lo) lo = x;
            if (x > hi) hi = x;
        }
    }
};

// min_max of values whose first element is `first`, from the extremes of
// consecutive chunks of them, in order.
std::pair<double, double> combine_extremes(double first, std::span<const Extremes> chunks) noexcept;

// Truncates toward zero into an unsigned 64-bit integer, saturating: NaN and
// negatives give 0, values >= 2^64 give 2^64 - 1.
inline std::uint64_t saturating_u64(double q) noexcept {
    if (!(q > 0.0)) return 0;  // also NaN
    if (q >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(q);
}

// Truncates toward zero into a signed 64-bit integer, saturating; NaN gives 0.
inline std::int64_t saturating_i64(double q) noexcept {
    if (q != q) return 0;
    if (q >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (q < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(q);
}

// Euclidean remainder (always in [0, n)); n must be positive.
inline std::uint64_t euclid_mod(std::int64_t a, std::uint64_t n) noexcept {
    const std::int64_t nn = static_cast<std::int64_t>(n);
    if (nn <= 0) return static_cast<std::uint64_t>(a) % n;  // n >= 2^63: a's bit pattern
    std::int64_t r = a % nn;
    if (r < 0) r += nn;
    return static_cast<std::uint64_t>(r);
}

// Centres of n bins of `width` from `lower`: lower + (i + 0.5) * width.
inline std::vector<double> bin_centres(double lower, double width, std::size_t n) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = lower + (static_cast<double>(i) + 0.5) * width;
    return out;
}

// Radial bin of v: (v - lower) / width truncated and saturated, clamped to
// [0, n - 1]. Values below the lower edge land in bin 0, values at or above
// the upper edge in bin n - 1, not-a-number in bin 0. Fault
// "n_bins must be positive" for n = 0.
inline std::size_t radial_bin_index(double v, double lower, double width, std::size_t n) {
    if (n == 0) fault("n_bins must be positive");
    const std::uint64_t q = saturating_u64((v - lower) / width);
    return q < n - 1 ? static_cast<std::size_t>(q) : n - 1;
}

// Wrapped azimuthal bin: floor((chi - lower) / step) as a saturating signed
// integer, Euclidean remainder modulo n_azimuthal (so -1 maps to the last
// bin). Fault "n_azimuthal must be positive" for n_azimuthal = 0.
inline std::size_t azimuthal_bin_index(double chi, double lower, double step, std::size_t n_azimuthal) {
    if (n_azimuthal == 0) fault("n_azimuthal must be positive");
    return static_cast<std::size_t>(euclid_mod(saturating_i64(std::floor((chi - lower) / step)), n_azimuthal));
}

}  // namespace quelvane
