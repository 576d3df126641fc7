#include "lut/integrate.h"

#include <cmath>

#include "common/error.h"
#include "parallel/parallel.h"

namespace quelvane {
namespace {

// Bins per parallel chunk: a fixed number of chunks, enough for work stealing
// to even out bins of very different sizes. Bins are independent, so the split
// never changes a result.
constexpr std::size_t kBinChunks = 64;
std::size_t bin_grain(std::size_t n_bins) { return n_bins / kBinChunks + 1; }

bool masked(const std::uint8_t* mask, std::uint32_t p) { return mask != nullptr && mask[p] != 0; }

// Runs body(b) for every bin, parallel over fixed bin ranges.
template <class F>
void for_bins(std::size_t n_bins, F&& body) {
    parallel::for_chunks(n_bins, bin_grain(n_bins), [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) body(b);
    });
}

// Pixels per band of the banded walk below: a band of the image and
// correction arrays (16 bytes per pixel) stays in the core's cache.
constexpr std::uint64_t kBandPixels = 32768;

// Running sums of one bin and the next entry to add.
struct BinSums {
    double signal = 0.0, normalization = 0.0, count = 0.0, variance = 0.0;
};
struct BinState {
    BinSums sums;
    std::uint64_t cursor;
};

// Adds the bin's entries from its cursor on while their pixel is below
// `pixel_end`. `Weighted`: entries carry weights; `Masked`: test the mask
// byte; `WithVariance`: also sum w^2 * v. A weight of 1 changes no rounding,
// so the unweighted instance drops the multiplications and stays identical.
template <bool Weighted, bool Masked, bool WithVariance>
void advance_bin(const CsrLut& lut, BinState& state, std::uint64_t hi, std::uint64_t pixel_end,
                 const double* image, const double* variance, const double* correction, const std::uint8_t* mask) {
    const std::uint32_t* col = lut.col.data();
    const double* weights = Weighted ? lut.weights->data() : nullptr;
    BinSums s = state.sums;
    std::uint64_t e = state.cursor;
    for (; e < hi && col[e] < pixel_end; ++e) {
        const std::uint32_t p = col[e];
        if constexpr (Masked) {
            if (mask[p] != 0) continue;
        }
        if constexpr (Weighted) {
            const double w = weights[e];
            s.signal += w * image[p];
            s.normalization += w * correction[p];
            s.count += w;
            if constexpr (WithVariance) s.variance += w * w * variance[p];
        } else {
            s.signal += image[p];
            s.normalization += correction[p];
            s.count += 1.0;
            if constexpr (WithVariance) s.variance += variance[p];
        }
    }
    state.sums = s;
    state.cursor = e;
}

// Sums every bin and calls emit(b, sums), parallel over bin ranges.
//
// A bin's entries run along a ring of the image, so walking one bin after
// the other would jump between image rows at nearly every entry. Instead each
// task walks the image in bands of pixels and, per band, advances every one of
// its bins through the entries that fall in the band. Each bin still adds its
// entries one by one in entry order (a band boundary only pauses it), so the
// sums are exactly those of a plain per-bin loop, while the pixel data of a
// band is read from memory once.
template <bool WithVariance, class Emit>
void run_sums(const CsrLut& lut, std::size_t n_pixels, const double* image, const double* variance,
              const double* correction, const std::uint8_t* mask, Emit&& emit) {
    const std::size_t n = lut.n_bins();
    const bool weighted = lut.weights.has_value();
    auto run = [&]<bool W, bool M>() {
        parallel::for_chunks(n, bin_grain(n), [&](std::size_t b0, std::size_t b1) {
            std::vector<BinState> state(b1 - b0);
            for (std::size_t b = b0; b < b1; ++b) state[b - b0].cursor = lut.row_ptr[b];
            // Few entries per bin (large 2-D tables): fewer, wider bands, so
            // the per-band visit of every bin stays cheap next to the entries.
            const std::uint64_t entries = lut.row_ptr[b1] - lut.row_ptr[b0];
            const std::uint64_t max_bands = entries / (4 * (b1 - b0)) + 1;
            std::uint64_t bands = (n_pixels + kBandPixels - 1) / kBandPixels;
            if (bands > max_bands) bands = max_bands;
            if (bands == 0) bands = 1;
            const std::uint64_t band = (n_pixels + bands - 1) / bands;
            for (std::uint64_t k = 1; k <= bands; ++k) {
                // The last band takes every remaining entry.
                const std::uint64_t end = k == bands ? ~std::uint64_t{0} : k * band;
                for (std::size_t b = b0; b < b1; ++b)
                    advance_bin<W, M, WithVariance>(lut, state[b - b0], lut.row_ptr[b + 1], end, image, variance,
                                                    correction, mask);
            }
            for (std::size_t b = b0; b < b1; ++b) emit(b, state[b - b0].sums);
        });
    };
    if (weighted && mask != nullptr) run.template operator()<true, true>();
    else if (weighted) run.template operator()<true, false>();
    else if (mask != nullptr) run.template operator()<false, true>();
    else run.template operator()<false, false>();
}

double divide_or_zero(double s, double n) { return n != 0.0 ? s / n : 0.0; }  // NaN != 0 divides

}  // namespace

std::vector<double> accumulate(const CsrLut& lut, std::span<const double> image, std::span<const double> correction,
                               const std::uint8_t* mask) {
    std::vector<double> intensity(lut.n_bins(), 0.0);
    run_sums<false>(lut, image.size(), image.data(), nullptr, correction.data(), mask, [&](std::size_t b, const BinSums& s) {
        intensity[b] = divide_or_zero(s.signal, s.normalization);
    });
    return intensity;
}

IntensityErrors accumulate_with_variance(const CsrLut& lut, std::span<const double> image,
                                         std::span<const double> variance, std::span<const double> correction,
                                         const std::uint8_t* mask) {
    IntensityErrors out{std::vector<double>(lut.n_bins(), 0.0), std::vector<double>(lut.n_bins(), 0.0)};
    run_sums<true>(lut, image.size(), image.data(), variance.data(), correction.data(), mask, [&](std::size_t b, const BinSums& s) {
        if (s.normalization != 0.0) {
            out.intensity[b] = s.signal / s.normalization;
            out.errors[b] = std::sqrt(std::fmax(s.variance / (s.normalization * s.normalization), 0.0));
        }
    });
    return out;
}

RawSums accumulate_raw(const CsrLut& lut, std::span<const double> image, std::span<const double> correction,
                       const std::uint8_t* mask) {
    const std::size_t n = lut.n_bins();
    RawSums out{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n), std::nullopt};
    run_sums<false>(lut, image.size(), image.data(), nullptr, correction.data(), mask, [&](std::size_t b, const BinSums& s) {
        out.signal[b] = s.signal;
        out.normalization[b] = s.normalization;
        out.count[b] = s.count;
    });
    return out;
}

RawSums accumulate_raw_with_variance(const CsrLut& lut, std::span<const double> image,
                                     std::span<const double> variance, std::span<const double> correction,
                                     const std::uint8_t* mask) {
    const std::size_t n = lut.n_bins();
    RawSums out{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
    run_sums<true>(lut, image.size(), image.data(), variance.data(), correction.data(), mask, [&](std::size_t b, const BinSums& s) {
        out.signal[b] = s.signal;
        out.normalization[b] = s.normalization;
        out.count[b] = s.count;
        (*out.variance)[b] = s.variance;
    });
    return out;
}

SpreadResult accumulate_spread(const CsrLut& lut, std::span<const double> image, std::span<const double> correction,
                               const std::uint8_t* mask, std::optional<std::span<const double>> variance) {
    const std::size_t n = lut.n_bins();
    SpreadResult out{std::vector<double>(n, 0.0), std::nullopt, std::vector<double>(n, 0.0),
                     std::vector<double>(n, 0.0)};
    std::vector<double> errors(n, 0.0);
    const double* weights = lut.weights ? lut.weights->data() : nullptr;

    // Pixel indices are checked up front, in entry order, so the fault names
    // the first bad entry however the bins are split among threads.
    for (const std::uint32_t p : lut.col) {
        if (p >= image.size()) fault_index(p, image.size());
        if (p >= correction.size()) fault_index(p, correction.size());
        if (variance && p >= variance->size()) fault_index(p, variance->size());
    }

    // Entry e as a sample: its pixel is unmasked, and pixel value, correction,
    // weight and corrected value are usable.
    struct Sample {
        std::uint32_t p;
        double w, cw, x;
    };
    auto sample_at = [&](std::uint64_t e, Sample& s) {
        const std::uint32_t p = lut.col[e];
        if (masked(mask, p)) return false;
        const double c = correction[p];
        const double w = weights != nullptr ? weights[e] : 1.0;
        const double value = image[p];
        if (!(c > 0.0) || !std::isfinite(c)) return false;
        if (!(w > 0.0) || !std::isfinite(w)) return false;
        const double cw = c * w;
        if (!(cw > 0.0) || !std::isfinite(cw)) return false;
        if (!std::isfinite(value)) return false;
        const double x = value / c;
        if (!std::isfinite(x)) return false;
        s = {p, w, cw, x};
        return true;
    };

    for_bins(n, [&](std::size_t b) {
        const std::uint64_t lo = lut.row_ptr[b], hi = lut.row_ptr[b + 1];
        Sample s{};
        std::uint64_t first = lo;
        while (first < hi && !sample_at(first, s)) ++first;
        if (first == hi) {
            out.spread[b] = std::nan("");
            return;
        }
        // Shifting by the first sample's value keeps the sums small.
        const double g = s.x;
        double signal = 0.0, weight = 0.0, shifted = 0.0, var = 0.0;
        for (std::uint64_t e = first; e < hi; ++e) {
            if (!sample_at(e, s)) continue;
            signal += s.w * image[s.p];
            weight += s.cw;
            shifted += s.cw * (s.x - g);
            if (variance) var += s.w * s.w * (*variance)[s.p];
        }
        const double d = shifted / weight;
        double residual = -0.0;
        for (std::uint64_t e = first; e < hi; ++e) {
            if (!sample_at(e, s)) continue;
            const double dev = s.x - g - d;
            residual += s.cw * (dev * dev);
        }
        out.intensity[b] = signal / weight;
        out.normalization[b] = weight;
        errors[b] = std::sqrt(std::fmax(var, 0.0)) / weight;
        out.spread[b] = std::sqrt(std::fmax(residual / weight, 0.0));
    });
    if (variance) out.errors = std::move(errors);
    return out;
}

std::vector<double> radial_centres(const CsrLut& lut) {
    const std::size_t n = lut.n_bins();
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = lut.min + (static_cast<double>(i) + 0.5) * lut.width;
    return out;
}

}  // namespace quelvane
