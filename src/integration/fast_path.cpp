#include "integration/fast_path.h"

#include <cmath>
#include <limits>
#include <utility>

#include "parallel/parallel.h"

namespace quelvane {
namespace {

// Tables smaller than this stay in the caches anyway; the parallel kernels
// serve them well.
constexpr std::size_t kPixelMajorMinEntries = std::size_t{1} << 18;
// Above this many threads the parallel gathers outrun one sequential walk.
constexpr std::size_t kPixelMajorMaxThreads = 8;

constexpr std::size_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// The same Poisson variance the prologue forms: negative and NaN values give 0.
inline double poisson(double value) { return value > 0.0 ? value : 0.0; }

// One pass over the pixels in increasing order. For each bin the additions
// happen in the order of its CSR entries (increasing pixel), with the CSR
// kernels' expressions: w * I, w * c, w * w * v (or I, c, v without weights).
template <bool Weighted, bool Masked, bool NeedNorm, bool WithVariance>
void walk(const PixelMajorTable& t, const double* image, std::size_t n_pixels, const double* correction,
          const std::uint8_t* mask, double* signal, double* norm, double* variance) {
    if (t.one_per_pixel()) {
        const std::uint32_t* bin = t.bin.data();
        for (std::size_t p = 0; p < n_pixels; ++p) {
            if constexpr (Masked) {
                if (mask[p] != 0) continue;
            }
            const std::uint32_t b = bin[p];
            signal[b] += image[p];
            if constexpr (NeedNorm) norm[b] += correction[p];
            if constexpr (WithVariance) variance[b] += poisson(image[p]);
        }
        return;
    }
    const std::uint32_t* offsets = t.offsets.data();
    const std::uint32_t* bin = t.bin.data();
    const double* weights = t.weights.data();
    for (std::size_t p = 0; p < n_pixels; ++p) {
        const std::uint32_t lo = offsets[p], hi = offsets[p + 1];
        if (lo == hi) continue;
        if constexpr (Masked) {
            if (mask[p] != 0) continue;
        }
        const double value = image[p];
        for (std::uint32_t e = lo; e < hi; ++e) {
            const std::uint32_t b = bin[e];
            if constexpr (Weighted) {
                const double w = weights[e];
                signal[b] += w * value;
                if constexpr (NeedNorm) norm[b] += w * correction[p];
                if constexpr (WithVariance) variance[b] += w * w * poisson(value);
            } else {
                signal[b] += value;
                if constexpr (NeedNorm) norm[b] += correction[p];
                if constexpr (WithVariance) variance[b] += poisson(value);
            }
        }
    }
}

template <bool Weighted, bool Masked>
void walk_dispatch(bool need_norm, bool with_variance, const PixelMajorTable& t, const double* image,
                   std::size_t n_pixels, const double* correction, const std::uint8_t* mask, double* signal,
                   double* norm, double* variance) {
    if (need_norm && with_variance)
        walk<Weighted, Masked, true, true>(t, image, n_pixels, correction, mask, signal, norm, variance);
    else if (need_norm)
        walk<Weighted, Masked, true, false>(t, image, n_pixels, correction, mask, signal, norm, variance);
    else if (with_variance)
        walk<Weighted, Masked, false, true>(t, image, n_pixels, correction, mask, signal, norm, variance);
    else
        walk<Weighted, Masked, false, false>(t, image, n_pixels, correction, mask, signal, norm, variance);
}

}  // namespace

std::optional<PixelMajorTable> transpose_table(const CsrLut& lut, std::size_t n_pixels) {
    const std::size_t n_bins = lut.n_bins();
    const std::size_t entries = lut.col.size();
    if (lut.row_ptr.empty()) return std::nullopt;
    if (n_bins > kMax32 || entries > kMax32 || n_pixels > kMax32 || lut.row_ptr.back() != entries) return std::nullopt;
    std::vector<std::uint32_t> per_pixel(n_pixels, 0);
    for (std::size_t b = 0; b < n_bins; ++b) {
        const std::uint64_t lo = lut.row_ptr[b], hi = lut.row_ptr[b + 1];
        for (std::uint64_t e = lo; e < hi; ++e) {
            const std::uint32_t p = lut.col[e];
            if (p >= n_pixels || (e > lo && p <= lut.col[e - 1])) return std::nullopt;
            ++per_pixel[p];
        }
    }
    PixelMajorTable t;
    t.n_bins = n_bins;
    bool one_each = !lut.weights.has_value();
    for (std::size_t p = 0; p < n_pixels && one_each; ++p) one_each = per_pixel[p] == 1;
    if (one_each) {
        t.bin.resize(n_pixels);
        for (std::size_t b = 0; b < n_bins; ++b)
            for (std::uint64_t e = lut.row_ptr[b]; e < lut.row_ptr[b + 1]; ++e)
                t.bin[lut.col[e]] = static_cast<std::uint32_t>(b);
        return t;
    }
    t.offsets.resize(n_pixels + 1);
    t.offsets[0] = 0;
    for (std::size_t p = 0; p < n_pixels; ++p) t.offsets[p + 1] = t.offsets[p] + per_pixel[p];
    t.bin.resize(entries);
    if (lut.weights) t.weights.resize(entries);
    std::vector<std::uint32_t> cursor(t.offsets.begin(), t.offsets.end() - 1);
    for (std::size_t b = 0; b < n_bins; ++b) {
        for (std::uint64_t e = lut.row_ptr[b]; e < lut.row_ptr[b + 1]; ++e) {
            const std::uint32_t slot = cursor[lut.col[e]]++;
            t.bin[slot] = static_cast<std::uint32_t>(b);
            if (lut.weights) t.weights[slot] = (*lut.weights)[e];
        }
    }
    return t;
}

const PixelMajorTable* TableEntry::pixel_major() const {
    std::call_once(transposed_once_, [&] { transposed_ = transpose_table(lut, n_pixels); });
    return transposed_ ? &*transposed_ : nullptr;
}

std::shared_ptr<const BinNormalization> TableEntry::normalization(const SharedArray& correction,
                                                                  const std::shared_ptr<const Mask>& mask) const {
    std::lock_guard lock(mutex_);
    // The stored shared references keep both arrays alive, so equal pointers
    // mean the very same correction and mask.
    if (norm_ && norm_->correction == correction && norm_->mask == mask) return norm_;
    return nullptr;
}

void TableEntry::remember(std::shared_ptr<const BinNormalization> norm) const {
    std::lock_guard lock(mutex_);
    norm_ = std::move(norm);
}

FastSums pixel_major_integrate(const PixelMajorTable& table, std::span<const double> image,
                               const SharedArray& correction, const std::shared_ptr<const Mask>& mask,
                               const BinNormalization* known, bool with_variance) {
    const std::size_t n = table.n_bins;
    std::vector<double> signal(n, 0.0);
    std::vector<double> variance(with_variance ? n : 0, 0.0);
    std::shared_ptr<BinNormalization> computed;
    double* norm = nullptr;
    if (!known) {
        computed = std::make_shared<BinNormalization>();
        computed->correction = correction;
        computed->mask = mask;
        computed->sums.assign(n, 0.0);
        norm = computed->sums.data();
    }
    const bool weighted = !table.weights.empty();
    const std::uint8_t* m = mask ? mask->bytes() : nullptr;
    const double* c = correction->data();
    const auto run = [&]<bool W, bool M>() {
        walk_dispatch<W, M>(!known, with_variance, table, image.data(), image.size(), c, m, signal.data(), norm,
                            variance.data());
    };
    if (weighted && m) run.template operator()<true, true>();
    else if (weighted) run.template operator()<true, false>();
    else if (m) run.template operator()<false, true>();
    else run.template operator()<false, false>();

    const std::vector<double>& sums = known ? known->sums : computed->sums;
    FastSums out;
    out.intensity.assign(n, 0.0);
    if (with_variance) out.errors.emplace(n, 0.0);
    for (std::size_t b = 0; b < n; ++b) {
        const double N = sums[b];
        if (N == 0.0) continue;  // a NaN sum divides
        out.intensity[b] = signal[b] / N;
        if (with_variance) (*out.errors)[b] = std::sqrt(std::fmax(variance[b] / (N * N), 0.0));
    }
    out.computed = std::move(computed);
    return out;
}

bool prefer_pixel_major(std::size_t entries) {
    return entries >= kPixelMajorMinEntries && parallel::current_num_threads() <= kPixelMajorMaxThreads;
}

}  // namespace quelvane
