#include "math/binning.h"

#include <cmath>
#include <vector>

#include "parallel/parallel.h"

namespace quelvane {
namespace {

// Values per parallel chunk of the scan; fixed, so the split never depends on
// the pool.
constexpr std::size_t kScanGrain = std::size_t{1} << 16;

// The extremes of one chunk, its not-a-number values skipped: the first
// occurrence of the least and of the greatest value (strict comparisons, as
// the sequential scan makes them).
struct Extremes {
    bool any = false;
    double lo = 0.0, hi = 0.0;
};

Extremes scan(const double* v, std::size_t begin, std::size_t end) {
    Extremes e;
    std::size_t k = begin;
    for (; k < end && std::isnan(v[k]); ++k) {
    }
    if (k == end) return e;
    e.any = true;
    e.lo = e.hi = v[k];
    for (++k; k < end; ++k) {
        const double x = v[k];
        if (x < e.lo) e.lo = x;
        if (x > e.hi) e.hi = x;
    }
    return e;
}

}  // namespace

// The sequential scan keeps the first value when it is not a number (every
// comparison with it is false) and otherwise ends with the first occurrence of
// the least and the greatest values. The chunks find their own first
// occurrences, and combining them in chunk order with the same strict
// comparisons gives exactly the sequential result.
std::pair<double, double> min_max(std::span<const double> values) {
    if (values.empty()) fault_index(0, 0);
    double lo = values[0], hi = values[0];
    if (std::isnan(lo)) return {lo, hi};
    const std::vector<Extremes> parts = parallel::reduce_chunks<Extremes>(
        values.size(), kScanGrain, [&](std::size_t begin, std::size_t end) { return scan(values.data(), begin, end); });
    for (const Extremes& e : parts) {
        if (!e.any) continue;
        if (e.lo < lo) lo = e.lo;
        if (e.hi > hi) hi = e.hi;
    }
    return {lo, hi};
}

}  // namespace quelvane
