// Pixel-splitting lookup tables: each pixel is a quadrilateral in
// (radial value, chi) space spanned by its four corners, cut exactly against
// the bin boundaries; the area of each piece is the pixel's weight in that
// bin, normalised so the weights of every non-empty bin sum to 1.
//
// Both builders are deterministic: tasks over fixed pixel ranges collect their
// entries in pixel order, and the entries of every bin are laid out in
// increasing pixel order (per pixel, in the order its pieces were cut).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "geometry/geometry.h"
#include "lut/csr.h"
#include "lut/pixel_major.h"
#include "poni/poni.h"

namespace quelvane {

struct Vertex {
    double x, y;
};

// Sutherland-Hodgman clipping of a polygon against the rectangle
// [x_lo, x_hi] x [y_lo, y_hi] (boundaries x >= x_lo, x <= x_hi, y >= y_lo,
// y <= y_hi in that order; points on a boundary are inside). The two scratch
// buffers alternate as stage input and output and only ever grow, so a caller
// that keeps them across pixels allocates nothing per pixel. The result views
// the input (when no boundary cuts it) or one of the buffers, and is valid
// while both live and until the next call; empty when nothing is left.
std::span<const Vertex> clip_polygon(std::span<const Vertex> polygon, double x_lo, double x_hi, double y_lo,
                                     double y_hi, std::vector<Vertex>& scratch_a, std::vector<Vertex>& scratch_b);

// Signed shoelace area: 0.5 * sum(x_i * y_(i+1) - x_(i+1) * y_i).
double polygon_area(std::span<const Vertex> vertices);

// 1-D table. `radial` holds the pixel-centre radial values in `unit`
// (rows * cols). With a range (min, max) the axis starts at min and the parts
// of pixels outside it are dropped; without, it spans the radial values of all
// pixel corners. width = (max + kRangeWidening - min) / n_bins.
// Faults: n_bins = 0, wavelength for q units, empty image, 2^32 pixels or more.
CsrLut build_pixel_split_lut_1d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                std::span<const double> radial, std::size_t n_bins,
                                std::optional<std::pair<double, double>> range);

// 2-D table over n_radial x n_azimuthal bins (bin = radial + n_radial *
// azimuthal). `radial` and `chi` are the pixel-centre arrays (rows * cols
// each, else Fault); `chi` may also be empty, and the few centre chi values
// the cutting needs are then evaluated as chi_image would give them. The
// radial axis spans the corner values; the azimuthal axis spans the corner
// chi values, or with (origin, step) bin k is centred on origin + k * step
// and pieces outside the window wrap modulo n_azimuthal.
// Faults: "azimuthal_step must be positive" (checked first), zero counts,
// wavelength for q units.
CsrLut build_pixel_split_lut_2d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                std::span<const double> radial, std::span<const double> chi, std::size_t n_radial,
                                std::size_t n_azimuthal, std::optional<std::pair<double, double>> azimuthal_pair);

// The same tables built straight into the pixel-major form they are cached
// in (no CSR table is made): the tables above transposed, bit for bit.
PixelMajorBuild build_pixel_split_table_1d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                           std::span<const double> radial, std::size_t n_bins,
                                           std::optional<std::pair<double, double>> range);
PixelMajorBuild build_pixel_split_table_2d(const Poni& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                                           std::span<const double> radial, std::span<const double> chi,
                                           std::size_t n_radial, std::size_t n_azimuthal,
                                           std::optional<std::pair<double, double>> azimuthal_pair);

}  // namespace quelvane
