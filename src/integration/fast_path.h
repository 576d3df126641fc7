// A faster route to the plain and variance sums of a lookup table.
//
// The CSR kernels walk each bin's entries and gather pixel values from all
// over the image; on images larger than the caches those random reads
// dominate. Every builder lists a bin's pixels in increasing order, each pixel
// at most once per bin, so walking the image once in pixel order and adding
// each pixel into its bins performs, for every bin, exactly the same additions
// in exactly the same order as the CSR walk: the sums are bit-identical, only
// the memory access is sequential. The per-bin normalisation sum w * c
// depends only on the table, the correction array and the mask, so it is kept
// with the table and reused while those stay the same.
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
#include "mask/mask.h"

namespace quelvane {

// The table transposed: for every pixel its (bin, weight) entries.
struct PixelMajorTable {
    std::size_t n_bins = 0;
    // Counting tables list every pixel exactly once: bin[p] is its bin and
    // offsets stays empty. Otherwise the entries of pixel p are
    // [offsets[p], offsets[p + 1]).
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> bin;
    std::vector<double> weights;  // empty for unweighted tables

    bool one_per_pixel() const noexcept { return offsets.empty(); }
};

// Transposes a table over n_pixels pixels, or nothing when a bin does not
// list its pixels in strictly increasing order (then the pixel-order walk
// would change the summation order) or the sizes do not fit 32-bit offsets.
std::optional<PixelMajorTable> transpose_table(const CsrLut& lut, std::size_t n_pixels);

// Per-bin normalisation sums for one correction array and mask.
struct BinNormalization {
    SharedArray correction;
    std::shared_ptr<const Mask> mask;
    std::vector<double> sums;  // sum of w * c over the unmasked entries of each bin
};

// A cached table with what is derived from it.
struct TableEntry {
    TableEntry(CsrLut table, std::size_t pixels) : lut(std::move(table)), n_pixels(pixels) {}

    CsrLut lut;
    std::size_t n_pixels;  // rows * cols of the image the table was built for

    // The transposed table, built on first request; null when the table does
    // not allow the pixel-order walk.
    const PixelMajorTable* pixel_major() const;

    // The normalisation sums of the last correction and mask used, if any.
    std::shared_ptr<const BinNormalization> normalization(const SharedArray& correction,
                                                          const std::shared_ptr<const Mask>& mask) const;
    void remember(std::shared_ptr<const BinNormalization> norm) const;

private:
    mutable std::once_flag transposed_once_;
    mutable std::optional<PixelMajorTable> transposed_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const BinNormalization> norm_;
};

// Per-bin intensity (and errors when `with_variance`) of an image over the
// pixel-major table, equal bit for bit to the plain and variance kernels over
// the CSR table. `variance` is the Poisson variance max(I, 0), formed on the
// fly. Returns the normalisation sums it computed when `known` was null.
struct FastSums {
    std::vector<double> intensity;
    std::optional<std::vector<double>> errors;
    std::shared_ptr<const BinNormalization> computed;  // null when `known` was used
};
FastSums pixel_major_integrate(const PixelMajorTable& table, std::span<const double> image,
                               const SharedArray& correction, const std::shared_ptr<const Mask>& mask,
                               const BinNormalization* known, bool with_variance);

// Whether the pixel-order walk should be used: it is sequential, so with many
// threads the parallel CSR kernels win; both give the same numbers.
bool prefer_pixel_major(std::size_t entries);

}  // namespace quelvane
