/*
 * Sums the histogram method over cached per-pixel bins, both plainly and with per-frame
 * corrections, adding in the same pixel order as the per-call histograms. split_by_bins hands out
 * bin ranges [lo, hi), and walk_blocks hands each range its spans of pixels. The walkers add only
 * pixels whose bin lies in the current range. histogram_walk fills sum, count and optional
 * variance arrays and then divides by count. corrected_histogram_walk makes two passes, because
 * the squared deviations of the second pass need the bin means that the first pass produces.
 */
#include "integration/histogram_walk.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/error.h"
#include "integration/corrected.h"
#include "integration/pixel_correction.h"
#include "integration/walk_split.h"

namespace quelvane {
namespace {

// The histogram walk over pixels [p0, p1), adding the pixels whose bin lies
// in [lo, hi). A run of pixels in one bin keeps that bin's sums in registers;
// the additions are histogram_1d's, in pixel order: I / c (0 where c is not
// > 0), 1, and max(I, 0) / c^2 (0 where c is not > 0).
template <bool Masked, bool Var>
void walk_histogram(const std::uint32_t* bin, const double* image, const double* correction,
                    const std::uint8_t* mask, std::size_t p0, std::size_t p1, std::uint32_t lo, std::uint32_t hi,
                    double* sum, double* count, double* variance) {
    // Pixels come in runs of equal bin. Each loop iteration handles one whole run, either skipping
    // it or adding it.
    std::size_t p = p0;
    while (p < p1) {
        const std::uint32_t b = bin[p];
        // A run whose bin is outside [lo, hi) is skipped in one step. For bins 3,3,3,7 with range
        // [5,9), the three 3s are passed over and then the 7 is summed.
        if (b < lo || b >= hi) {
            for (++p; p < p1 && bin[p] == b; ++p) {
            }
            continue;
        }
        // The bin's sums are loaded into locals once per run and stored back after it. The
        // additions happen in the same order as adding into sum[b] directly, so the results match.
        // A later run of the same bin reloads and continues.
        double s = sum[b], k = count[b], v = 0.0;
        if constexpr (Var) v = variance[b];
        for (; p < p1 && bin[p] == b; ++p) {
            if constexpr (Masked) {
                // A masked pixel ends neither the run nor the bin; it just adds nothing, not even
                // to the count.
                if (mask[p] != 0) continue;
            }
            const double c = correction[p];
            // A pixel without a positive correction still counts. For example, c = 0 and I = 5
            // adds 0 to s and 1 to k.
            s += c > 0.0 ? image[p] / c : 0.0;
            k += 1.0;
            if constexpr (Var) v += c > 0.0 ? poisson_variance(image[p]) / (c * c) : 0.0;
        }
        sum[b] = s;
        count[b] = k;
        if constexpr (Var) variance[b] = v;
    }
}

template <bool Masked, bool Var>
void run_histogram(const PixelMajorTable& t, const double* image, std::size_t n_pixels, const double* correction,
                   const std::uint8_t* mask, double* sum, double* count, double* variance) {
    // The same walker is passed for both callbacks of walk_blocks, so every kind of block is
    // walked alike.
    split_by_bins(t, [&](std::uint32_t lo, std::uint32_t hi) {
        const auto range = [&](std::size_t p0, std::size_t p1, const PixelMajorTable::Block&) {
            walk_histogram<Masked, Var>(t.bin.data(), image, correction, mask, p0, p1, lo, hi, sum, count,
                                        variance);
        };
        walk_blocks(t, n_pixels, lo, hi, range, range);
    });
}

// Runs walk(p0, p1, lo, hi) over the pixel runs of each bin range of the
// histogram's bins, the ranges in parallel.
template <class Walk>
void split_histogram(const PixelMajorTable& t, Walk&& walk) {
    split_by_bins(t, [&](std::uint32_t lo, std::uint32_t hi) {
        const auto range = [&](std::size_t p0, std::size_t p1, const PixelMajorTable::Block&) { walk(p0, p1, lo, hi); };
        // The table's pixel count is passed here; the caller's loop clips each span to the image
        // length itself.
        walk_blocks(t, t.bin.size(), lo, hi, range, range);
    });
}

}  // namespace

CorrectedHistogram corrected_histogram_walk(const HistogramBins& bins, std::span<const double> image,
                                            const PixelCorrection& pc) {
    const PixelMajorTable& t = bins.table;
    const std::size_t n_bins = t.n_bins, n_pixels = t.bin.size();
    if (image.size() > n_pixels) fault_index(n_pixels, n_pixels);
    const std::uint32_t* bin = t.bin.data();
    const double* c = pc.correction;
    const std::size_t n = image.size();
    CorrectedHistogram h;
    h.radial = bins.centres();
    std::vector<double> sum(n_bins, 0.0);
    h.count.assign(n_bins, 0.0);
    h.variance.assign(n_bins, 0.0);
    h.squares.assign(n_bins, 0.0);
    const auto value_of = [&](std::size_t p, double raw) { return c[p] > 0.0 ? pc.signal(p, raw) / c[p] : 0.0; };
    // corrected_histogram's additions, bin by bin in pixel order.
    split_histogram(t, [&](std::size_t p0, std::size_t p1, std::uint32_t lo, std::uint32_t hi) {
        // Clipping to n means pixels past the end of the image are never read.
        for (std::size_t p = p0; p < std::min(p1, n); ++p) {
            const std::uint32_t b = bin[p];
            if (b < lo || b >= hi) continue;
            const double raw = image[p];
            // Pixels that pc rejects are neither summed nor counted.
            if (!pc.keeps(p, raw)) continue;
            sum[b] += value_of(p, raw);
            h.count[b] += 1.0;
            if (c[p] > 0.0) h.variance[b] += pc.pixel_variance(p, raw) / (c[p] * c[p]);
        }
    });
    // Each mean needs its bin's complete sum, so the second pass runs only after the first has
    // finished. A bin with count 0 keeps mean 0.
    h.mean.assign(n_bins, 0.0);
    for (std::size_t i = 0; i < n_bins; ++i)
        if (h.count[i] != 0.0) h.mean[i] = sum[i] / h.count[i];
    split_histogram(t, [&](std::size_t p0, std::size_t p1, std::uint32_t lo, std::uint32_t hi) {
        for (std::size_t p = p0; p < std::min(p1, n); ++p) {
            const std::uint32_t b = bin[p];
            if (b < lo || b >= hi) continue;
            const double raw = image[p];
            if (!pc.keeps(p, raw)) continue;
            const double dev = value_of(p, raw) - h.mean[b];
            // A deviation that is not finite is left out, so it does not turn the bin's squares
            // into inf or NaN.
            if (std::isfinite(dev)) h.squares[b] += dev * dev;
        }
    });
    return h;
}

Histogram1d histogram_walk(const HistogramBins& bins, std::span<const double> image, const double* correction,
                           const std::uint8_t* mask, bool with_variance) {
    const PixelMajorTable& t = bins.table;
    const std::size_t n = t.n_bins, n_pixels = t.bin.size();
    if (image.size() < n_pixels) fault_index(image.size(), image.size());
    // The variance array is allocated only when variance is asked for.
    std::vector<double> sum(n, 0.0), count(n, 0.0), variance(with_variance ? n : 0, 0.0);
    const double* im = image.data();
    // Four instantiations fix the mask and variance choices at compile time, so the inner loop
    // tests neither per pixel.
    if (mask != nullptr) {
        if (with_variance) run_histogram<true, true>(t, im, n_pixels, correction, mask, sum.data(), count.data(),
                                                      variance.data());
        else run_histogram<true, false>(t, im, n_pixels, correction, mask, sum.data(), count.data(), nullptr);
    } else {
        if (with_variance) run_histogram<false, true>(t, im, n_pixels, correction, mask, sum.data(), count.data(),
                                                       variance.data());
        else run_histogram<false, false>(t, im, n_pixels, correction, mask, sum.data(), count.data(), nullptr);
    }
    Histogram1d out{bins.centres(), std::vector<double>(n, 0.0), std::nullopt, {}};
    if (with_variance) out.errors.emplace(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // Empty bins keep intensity 0 and error 0.
        if (count[i] == 0.0) continue;
        out.intensity[i] = sum[i] / count[i];
        // The error is sqrt(variance) / count. For variance 8 and count 2, it is sqrt(8 / 4) =
        // 1.414. fmax turns a negative or NaN quotient into 0.
        if (with_variance) (*out.errors)[i] = std::sqrt(std::fmax(variance[i] / (count[i] * count[i]), 0.0));
    }
    // count is moved only after the loop, which still reads it.
    out.count = std::move(count);
    return out;
}

}  // namespace quelvane
