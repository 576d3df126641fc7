#include "math/binning.h"

#include <cmath>
#include <vector>

#include "parallel/parallel.h"

namespace quelvane {
namespace {

// Values per parallel chunk of the scan; fixed, so the split never depends on
// the pool.
constexpr std::size_t kScanGrain = std::size_t{1} << 16;

}  // namespace

// The sequential scan keeps the first value when it is not a number (every
// comparison with it is false) and otherwise ends with the first occurrence of
// the least and the greatest values. The chunks find their own first
// occurrences, and combining them in chunk order with the same strict
// comparisons gives exactly the sequential result.
std::pair<double, double> min_max(std::span<const double> values) {
    if (values.empty()) fault_index(0, 0);
    if (std::isnan(values[0])) return {values[0], values[0]};
    const std::vector<Extremes> parts =
        parallel::reduce_chunks<Extremes>(values.size(), kScanGrain, [&](std::size_t begin, std::size_t end) {
            Extremes e;
            e.scan(values.data() + begin, end - begin);
            return e;
        });
    return combine_extremes(values[0], parts);
}

std::pair<double, double> combine_extremes(double first, std::span<const Extremes> chunks) noexcept {
    double lo = first, hi = first;
    if (std::isnan(lo)) return {lo, hi};
    for (const Extremes& e : chunks) {
        if (!e.any) continue;
        if (e.lo < lo) lo = e.lo;
        if (e.hi > hi) hi = e.hi;
    }
    return {lo, hi};
}

}  // namespace quelvane
