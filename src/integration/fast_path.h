// How a cached lookup table is stored and summed.
//
// The builders produce compressed-sparse-row tables (bins as rows). Summing a
// CSR table gathers pixel values from all over the image, and on images larger
// than the caches those random reads dominate. Every builder lists a bin's
// pixels in increasing order, each pixel at most once per bin, so walking the
// image once in pixel order and adding each pixel into its bins performs, for
// every bin, exactly the same additions in exactly the same order as the CSR
// walk: the sums are bit-identical, only the memory access is sequential. A
// cached table is therefore kept transposed (pixel-major) instead of as CSR.
// The layout is as lean as the table allows: counting tables (one entry per
// pixel) keep one 4-byte bin per pixel; tables whose pixels cover runs of
// consecutive bins (1-D pixel splitting and supersampling) keep the first bin
// and a 1-byte count per pixel and 8 bytes per entry; other tables 12 bytes
// per entry and a 1-byte count per pixel. A table whose bins are not in pixel
// order stays CSR and is summed by the CSR kernels.
//
// The walk is one sequential pass. It is bound by memory and by the chain of
// additions into each bin, not by arithmetic; sharing the bins out among
// threads (each then re-reading the index arrays) was slower on the 2-core
// machines this was measured on, so the walk does not split.
//
// The per-bin normalisation sum w * c depends only on the table, the
// correction array and the mask, so it is kept with the table and reused
// while those stay the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "integration/corrections.h"
#include "lut/csr.h"
#include "lut/integrate.h"
#include "mask/mask.h"

namespace quelvane {

// The table transposed: for every pixel, in increasing pixel order, its
// entries (bin, weight), bins increasing. Entry e of the table is weights[e].
struct PixelMajorTable {
    enum class Layout : std::uint8_t {
        OnePerPixel,  // every pixel exactly once, no weights: bin[p] is its bin
        Runs,         // each pixel's bins are bin[p], bin[p] + 1, ... (count[p] of them)
        Lists,        // bin[e] per entry, count[p] entries per pixel
        Offsets,      // bin[e] per entry, entries [offsets[p], offsets[p + 1]) (a pixel with > 255)
    };
    Layout layout = Layout::Lists;
    std::size_t n_bins = 0;
    std::vector<std::uint32_t> bin;
    std::vector<std::uint8_t> count;
    std::vector<std::uint32_t> offsets;
    std::vector<double> weights;  // empty for unweighted tables

    // Calls body(p, e, b) for every entry e (bin b) of every pixel p, pixel by
    // pixel in increasing order; pixels for which skip(p) is true are left
    // out (skip is asked only for pixels that have entries).
    template <class Skip, class Body>
    void visit(std::size_t n_pixels, Skip&& skip, Body&& body) const;
};

// Transposes a table over n_pixels pixels, or nothing when a bin does not
// list its pixels in strictly increasing order (then the pixel-order walk
// would change the summation order) or the sizes do not fit 32-bit offsets.
std::optional<PixelMajorTable> transpose_table(const CsrLut& lut, std::size_t n_pixels);

// The CSR form of a transposed table (bins list pixels in increasing order,
// as the builders do); axis fields are not set.
CsrLut csr_of(const PixelMajorTable& table, std::size_t n_pixels);

// Per-bin normalisation sums for one correction array and mask.
struct BinNormalization {
    SharedArray correction;
    std::shared_ptr<const Mask> mask;
    std::vector<double> sums;  // sum of w * c over the unmasked entries of each bin
};

// A cached table: its axis, and either the pixel-major form or, when the
// table cannot be walked in pixel order, the CSR form.
class TableEntry {
public:
    // Transposes `table` for images of n_pixels pixels when possible and then
    // releases its CSR arrays.
    TableEntry(CsrLut table, std::size_t n_pixels);

    std::size_t n_bins() const noexcept { return n_bins_; }
    std::size_t n_pixels() const noexcept { return n_pixels_; }
    // Axis fields (row_ptr, col and weights are empty when walked).
    const CsrLut& axis() const noexcept { return axis_; }
    const PixelMajorTable* walk() const noexcept { return walk_ ? &*walk_ : nullptr; }
    const CsrLut* csr() const noexcept { return walk_ ? nullptr : &axis_; }
    // The table in CSR form, rebuilt when it is stored transposed (for tests).
    CsrLut csr_form() const;

    // 1-D bin centres: min + (i + 0.5) * width.
    std::vector<double> radial_centres() const;

    // The normalisation sums of the last correction and mask used, if those match.
    std::shared_ptr<const BinNormalization> normalization(const SharedArray& correction,
                                                          const std::shared_ptr<const Mask>& mask) const;
    void remember(std::shared_ptr<const BinNormalization> norm) const;

private:
    std::size_t n_bins_;
    std::size_t n_pixels_;
    CsrLut axis_;
    std::optional<PixelMajorTable> walk_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const BinNormalization> norm_;
};

// The kernels over a table entry. All take the image, the correction array
// and the mask (null = none); the Poisson variance max(I, 0) is formed on the
// fly. Results equal the CSR kernels of lut/integrate.h bit for bit.
struct TableSums {
    std::vector<double> intensity;
    std::optional<std::vector<double>> errors;
};
TableSums table_integrate(const TableEntry& table, std::span<const double> image, const SharedArray& correction,
                          const std::shared_ptr<const Mask>& mask, bool with_variance);
RawSums table_raw(const TableEntry& table, std::span<const double> image, const SharedArray& correction,
                  const std::shared_ptr<const Mask>& mask, bool with_variance);
SpreadResult table_spread(const TableEntry& table, std::span<const double> image, const SharedArray& correction,
                          const std::shared_ptr<const Mask>& mask, bool with_variance);

template <class Skip, class Body>
void PixelMajorTable::visit(std::size_t n_pixels, Skip&& skip, Body&& body) const {
    const std::uint32_t* b = bin.data();
    switch (layout) {
        case Layout::OnePerPixel:
            for (std::size_t p = 0; p < n_pixels; ++p)
                if (!skip(p)) body(p, p, b[p]);
            return;
        case Layout::Runs: {
            const std::uint8_t* c = count.data();
            std::size_t e = 0;
            for (std::size_t p = 0; p < n_pixels; ++p) {
                const std::uint32_t k = c[p];
                if (k != 0 && !skip(p))
                    for (std::uint32_t i = 0; i < k; ++i) body(p, e + i, b[p] + i);
                e += k;
            }
            return;
        }
        case Layout::Lists: {
            const std::uint8_t* c = count.data();
            std::size_t e = 0;
            for (std::size_t p = 0; p < n_pixels; ++p) {
                const std::size_t k = c[p];
                if (k != 0 && !skip(p))
                    for (std::size_t i = e; i < e + k; ++i) body(p, i, b[i]);
                e += k;
            }
            return;
        }
        case Layout::Offsets:
            for (std::size_t p = 0; p < n_pixels; ++p) {
                const std::size_t lo = offsets[p], hi = offsets[p + 1];
                if (lo != hi && !skip(p))
                    for (std::size_t i = lo; i < hi; ++i) body(p, i, b[i]);
            }
            return;
    }
}

}  // namespace quelvane
