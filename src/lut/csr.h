// The compressed-sparse-row lookup table shared by every table method: rows
// are bins, entries are flat pixel indices with optional weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quelvane {

struct CsrLut {
    // n_bins + 1 offsets; the entries of bin b are [row_ptr[b], row_ptr[b + 1]).
    std::vector<std::uint64_t> row_ptr;
    // Flat pixel index (row * cols + column) of each entry. 32 bits keep a
    // table at 12 bytes per entry; builders refuse images of 2^32 pixels or more.
    std::vector<std::uint32_t> col;
    // One weight per entry; absent for counting tables (every entry weighs 1).
    std::optional<std::vector<double>> weights;
    // 1-D axis: bin i covers [min + i*width, min + (i+1)*width).
    double min = 0.0;
    double width = 0.0;
    // 2-D axis: bins ordered radial bin + n_radial * azimuthal bin; radial
    // bin i covers [radial_min_2d + i*radial_width_2d, ...), azimuthal bin j
    // covers [azimuthal_min + j*azimuthal_width, ...) in radians.
    std::size_t n_radial = 0;
    std::size_t n_azimuthal = 0;
    double radial_min_2d = 0.0;
    double radial_width_2d = 0.0;
    double azimuthal_min = 0.0;
    double azimuthal_width = 0.0;

    std::size_t n_bins() const noexcept { return row_ptr.empty() ? 0 : row_ptr.size() - 1; }

    // Takes the 1-D and 2-D axis of `axis`, leaving the entries as they are.
    void set_axis(const CsrLut& axis) noexcept {
        min = axis.min;
        width = axis.width;
        n_radial = axis.n_radial;
        n_azimuthal = axis.n_azimuthal;
        radial_min_2d = axis.radial_min_2d;
        radial_width_2d = axis.radial_width_2d;
        azimuthal_min = axis.azimuthal_min;
        azimuthal_width = axis.azimuthal_width;
    }
};

}  // namespace quelvane
