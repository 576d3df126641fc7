// Counting lookup tables: every pixel goes whole into the bin of its centre;
// the table has no weights and lists every pixel exactly once, in increasing
// pixel order within each bin.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "lut/csr.h"

namespace quelvane {

// 1-D over per-pixel radial values. With a range (min, max) the axis starts at
// min and pixels outside it are clamped into the first or last bin; without,
// the axis spans min_max(radial). width = (max + kRangeWidening - min) / n_bins.
// Faults: n_bins = 0, empty radial, 2^32 pixels or more.
CsrLut build_counting_lut_1d(std::span<const double> radial, std::size_t n_bins,
                             std::optional<std::pair<double, double>> range);

// 2-D over per-pixel radial and chi (equal lengths). The radial axis spans the
// data. Without a pair the azimuthal axis spans min_max(chi) and indices are
// truncated then reduced modulo n_azimuthal; with (origin, step) bin k is
// centred on origin + k * step and indices wrap (floor, Euclidean remainder).
// Faults: "azimuthal_step must be positive" (checked first), zero counts.
CsrLut build_counting_lut_2d(std::span<const double> radial, std::span<const double> chi, std::size_t n_radial,
                             std::size_t n_azimuthal, std::optional<std::pair<double, double>> azimuthal_pair);

}  // namespace quelvane
