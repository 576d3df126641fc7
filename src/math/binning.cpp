#include "math/binning.h"

namespace quelvane {

std::pair<double, double> min_max(std::span<const double> values) {
    if (values.empty()) fault_index(0, 0);
    double lo = values[0], hi = values[0];
    for (std::size_t k = 1; k < values.size(); ++k) {
        const double x = values[k];
        if (x < lo) lo = x;
        if (x > hi) hi = x;
    }
    return {lo, hi};
}

}  // namespace quelvane
