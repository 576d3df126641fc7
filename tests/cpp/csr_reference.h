// The plain CSR form of a cached table, rebuilt from its pixel-major form:
// the reference the walks are checked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "integration/table_entry.h"
#include "lut/csr.h"
#include "lut/pixel_major.h"

namespace quelvane::reference {

// The CSR form of a transposed table (bins list pixels in increasing order,
// as the builders do); axis fields are not set.
inline CsrLut csr_of(const PixelMajorTable& t, std::size_t n_pixels) {
    CsrLut lut;
    lut.row_ptr.assign(t.n_bins + 1, 0);
    const auto none = [](std::size_t) { return false; };
    t.visit(n_pixels, none, [&](std::size_t, std::size_t, std::uint32_t b) { ++lut.row_ptr[b + 1]; });
    for (std::size_t b = 0; b < t.n_bins; ++b) lut.row_ptr[b + 1] += lut.row_ptr[b];
    lut.col.resize(lut.row_ptr.back());
    if (!t.weights.empty()) lut.weights.emplace(lut.row_ptr.back());
    std::vector<std::uint64_t> cursor(lut.row_ptr.begin(), lut.row_ptr.end() - 1);
    // Pixel order keeps the pixels of every bin increasing.
    t.visit(n_pixels, none, [&](std::size_t p, std::size_t e, std::uint32_t b) {
        const std::uint64_t slot = cursor[b]++;
        lut.col[slot] = static_cast<std::uint32_t>(p);
        if (lut.weights) (*lut.weights)[slot] = t.weights[e];
    });
    return lut;
}

// A cached table in CSR form, with its axis.
inline CsrLut csr_form(const TableEntry& entry) {
    CsrLut lut = csr_of(*entry.walk(), entry.n_pixels());
    const CsrLut& axis = entry.axis();
    lut.min = axis.min;
    lut.width = axis.width;
    lut.n_radial = axis.n_radial;
    lut.n_azimuthal = axis.n_azimuthal;
    lut.radial_min_2d = axis.radial_min_2d;
    lut.radial_width_2d = axis.radial_width_2d;
    lut.azimuthal_min = axis.azimuthal_min;
    lut.azimuthal_width = axis.azimuthal_width;
    return lut;
}

}  // namespace quelvane::reference
