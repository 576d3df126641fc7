#include "lut/integrate.h"

#include <cmath>

#include "common/error.h"
#include "parallel/parallel.h"

namespace quelvane {
namespace {

// Bins per parallel chunk: enough chunks for work stealing to even out bins of
// very different sizes. The split never changes a result (bins are independent).
std::size_t bin_grain(std::size_t n_bins) {
    const std::size_t chunks = 16 * parallel::current_num_threads();
    const std::size_t grain = n_bins / (chunks == 0 ? 1 : chunks);
    return grain == 0 ? 1 : grain;
}

bool masked(const std::uint8_t* mask, std::uint32_t p) { return mask != nullptr && mask[p] != 0; }

// Runs body(b) for every bin, parallel over fixed bin ranges.
template <class F>
void for_bins(std::size_t n_bins, F&& body) {
    parallel::for_chunks(n_bins, bin_grain(n_bins), [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) body(b);
    });
}

// The sums of one bin. `Weighted`: entries carry weights; `Masked`: test the
// mask byte per entry; `WithVariance`: also sum w^2 * v. The unweighted,
// unmasked instance reads only col, I and c: a weight of 1 changes no rounding,
// so dropping the multiplications gives identical sums.
struct BinSums {
    double signal = 0.0, normalization = 0.0, count = 0.0, variance = 0.0;
};

template <bool Weighted, bool Masked, bool WithVariance>
BinSums sum_bin(const CsrLut& lut, std::size_t b, const double* image, const double* variance,
                const double* correction, const std::uint8_t* mask) {
    BinSums s;
    const std::uint64_t lo = lut.row_ptr[b], hi = lut.row_ptr[b + 1];
    const std::uint32_t* col = lut.col.data();
    const double* weights = Weighted ? lut.weights->data() : nullptr;
    for (std::uint64_t e = lo; e < hi; ++e) {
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
    return s;
}

// Dispatches to the instance matching the table and mask, then calls
// emit(b, sums) for every bin in parallel.
template <bool WithVariance, class Emit>
void run_sums(const CsrLut& lut, const double* image, const double* variance, const double* correction,
              const std::uint8_t* mask, Emit&& emit) {
    const std::size_t n = lut.n_bins();
    const bool weighted = lut.weights.has_value();
    auto run = [&]<bool W, bool M>() {
        for_bins(n, [&](std::size_t b) { emit(b, sum_bin<W, M, WithVariance>(lut, b, image, variance, correction, mask)); });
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
    run_sums<false>(lut, image.data(), nullptr, correction.data(), mask, [&](std::size_t b, const BinSums& s) {
        intensity[b] = divide_or_zero(s.signal, s.normalization);
    });
    return intensity;
}

IntensityErrors accumulate_with_variance(const CsrLut& lut, std::span<const double> image,
                                         std::span<const double> variance, std::span<const double> correction,
                                         const std::uint8_t* mask) {
    IntensityErrors out{std::vector<double>(lut.n_bins(), 0.0), std::vector<double>(lut.n_bins(), 0.0)};
    run_sums<true>(lut, image.data(), variance.data(), correction.data(), mask, [&](std::size_t b, const BinSums& s) {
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
    run_sums<false>(lut, image.data(), nullptr, correction.data(), mask, [&](std::size_t b, const BinSums& s) {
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
    run_sums<true>(lut, image.data(), variance.data(), correction.data(), mask, [&](std::size_t b, const BinSums& s) {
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
    SpreadResult out{std::vector<double>(n, 0.0), std::nullopt, std::vector<double>(n, 0.0)};
    std::vector<double> errors(n, 0.0);
    const double* weights = lut.weights ? lut.weights->data() : nullptr;

    // Entry e as a sample: its pixel passes the index checks and is unmasked,
    // and pixel value, correction, weight and corrected value are usable.
    struct Sample {
        std::uint32_t p;
        double w, cw, x;
    };
    auto sample_at = [&](std::uint64_t e, Sample& s) {
        const std::uint32_t p = lut.col[e];
        if (p >= image.size()) fault_index(p, image.size());
        if (p >= correction.size()) fault_index(p, correction.size());
        if (variance && p >= variance->size()) fault_index(p, variance->size());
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
