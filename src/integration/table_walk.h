// The walks over a cached table: intensity, errors, the undivided sums and
// the spread, each bin summed in pixel order.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "integration/corrections.h"
#include "integration/table_entry.h"
#include "lut/integrate.h"
#include "mask/mask.h"

namespace quelvane {

// The kernels over a table entry. All take the image, the correction array
// and the mask (null = none); the Poisson variance max(I, 0) is formed on the
// fly. Results equal the CSR kernels of lut/integrate.h bit for bit.
struct TableSums {
    std::vector<double> intensity;
    std::optional<std::vector<double>> errors;
    // Sum w * c of each bin: shared with the table's remembered sums when
    // the walk used them, so no copy is made per call.
    std::shared_ptr<const std::vector<double>> normalization;
};
TableSums table_integrate(const TableEntry& table, std::span<const double> image, const SharedArray& correction,
                          const std::shared_ptr<const Mask>& mask, bool with_variance);
RawSums table_raw(const TableEntry& table, std::span<const double> image, const SharedArray& correction,
                  const std::shared_ptr<const Mask>& mask, bool with_variance);
SpreadResult table_spread(const TableEntry& table, std::span<const double> image, const SharedArray& correction,
                          const std::shared_ptr<const Mask>& mask, bool with_variance);

}  // namespace quelvane
