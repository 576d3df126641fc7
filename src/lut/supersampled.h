// Supersampled lookup tables: every pixel is divided into n_ss x n_ss
// sub-pixels whose centres are binned like points; a pixel's weight in a bin
// is its number of sub-pixels there divided by the bin's total, so the
// weights of every non-empty bin sum to 1 and pixels appear in increasing
// order within a bin.
//
// Sub-pixels are counted per (bin, pixel) row by row, so the build holds one
// entry per (bin, pixel) pair rather than one per sub-pixel. Every sub-pixel
// lands in the bin of its angles as the math library computes them. Cheaper
// quantities settle most of them with a proven margin: the squared tangent of
// two-theta (no arc tangent) the radial bin, and the chi of a pixel's four
// corner sub-pixels the azimuthal bin of the whole pixel; fast estimates of
// the angles come next, and only sub-pixels near a bin boundary need the
// library's arc tangent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "geometry/geometry.h"
#include "lut/csr.h"
#include "lut/pixel_major.h"
#include "poni/poni.h"

namespace quelvane {

struct AxisRange {
    double lower, upper, width;
};

// Automatic radial axis: lower/upper over the pixel-centre radial values and
// the centres of the outermost sub-pixels all around the image (a NaN side is
// ignored), upper widened by 3 double epsilons (absolute), width =
// (upper - lower) / n_bins. Faults: empty radial or n_ss = 0 (index out of
// bounds), n_bins = 0, wavelength for q units.
AxisRange supersampled_auto_range(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                  std::span<const double> radial, std::size_t n_bins, std::uint64_t n_ss);

// 1-D table. With a range (min, max): lower = min, width = (max +
// kRangeWidening - min) / n_bins, and sub-pixels outside are clamped into the
// first or last bin; without: supersampled_auto_range. n_ss = 0 with a range
// gives a table without entries.
CsrLut build_supersampled_lut_1d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                 std::span<const double> radial, std::size_t n_bins, std::uint64_t n_ss,
                                 std::optional<std::pair<double, double>> range);

// 2-D table: radial axis from supersampled_auto_range; azimuthal axis over the
// pixel-centre and border sub-pixel chi values, or with (origin, step) bin k
// centred on origin + k * step and wrapping. `chi` is the pixel-centre array
// or empty: its extremes are then found without it (centre_chi_extent), the
// same values, so the same table. Faults: "azimuthal_step must be
// positive" (checked first), zero counts, n_ss = 0.
CsrLut build_supersampled_lut_2d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                 std::span<const double> radial, std::span<const double> chi,
                                 std::size_t n_radial, std::size_t n_azimuthal, std::uint64_t n_ss,
                                 std::optional<std::pair<double, double>> azimuthal_pair);

// The same tables built straight into the pixel-major form they are cached
// in (no CSR table is made): the tables above transposed, bit for bit.
PixelMajorBuild build_supersampled_table_1d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                            std::span<const double> radial, std::size_t n_bins, std::uint64_t n_ss,
                                            std::optional<std::pair<double, double>> range);
PixelMajorBuild build_supersampled_table_2d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                            std::span<const double> radial, std::span<const double> chi,
                                            std::size_t n_radial, std::size_t n_azimuthal, std::uint64_t n_ss,
                                            std::optional<std::pair<double, double>> azimuthal_pair);

}  // namespace quelvane
