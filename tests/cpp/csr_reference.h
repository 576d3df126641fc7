// The reference the walks are checked against: plain loops over a table in
// compressed-sparse-row form (bins as rows), each bin adding its entries one
// after the other in table order, and the CSR form of a cached table rebuilt
// from its pixel-major form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <cmath>
#include <optional>
#include <span>
#include <utility>

#include "integration/pixel_correction.h"
#include "integration/table_entry.h"
#include "integration/table_walk.h"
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
    lut.set_axis(axis);
    return lut;
}

// Per-bin sums over the unmasked entries, in entry order: w * I, w * c, w and
// w^2 * max(I, 0) (w = 1 without weights).
struct CsrSums {
    std::vector<double> signal, normalization, count, variance;

    // S / N where N != 0 (a NaN N divides), else 0.
    std::vector<double> intensity() const {
        std::vector<double> out(signal.size(), 0.0);
        for (std::size_t b = 0; b < out.size(); ++b)
            if (normalization[b] != 0.0) out[b] = signal[b] / normalization[b];
        return out;
    }
    // sqrt(max(V / N^2, 0)) where N != 0, else 0.
    std::vector<double> errors() const {
        std::vector<double> out(signal.size(), 0.0);
        for (std::size_t b = 0; b < out.size(); ++b) {
            const double n = normalization[b];
            if (n != 0.0) out[b] = std::sqrt(std::fmax(variance[b] / (n * n), 0.0));
        }
        return out;
    }
};

// The sums with per-frame corrections, over the entries of the pixels pc
// keeps: w * J, w * c, w and w^2 * V (J the signal, V the pixel's variance,
// see PixelCorrection). With `lanes` > 1 (a power of two), every bin keeps
// that many partial sums, pixel p adding into partial p mod lanes, each in
// entry order, and each sum is the partials combined pairwise:
// ((q0 + q1) + (q2 + q3)) + ... .
inline CsrSums csr_corrected_sums(const CsrLut& lut, std::span<const double> image, const PixelCorrection& pc,
                                  std::size_t lanes) {
    const std::size_t n = lut.n_bins();
    CsrSums s{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), std::vector<double>(n, 0.0),
              std::vector<double>(n, 0.0)};
    std::vector<double*> sums = {s.signal.data(), s.normalization.data(), s.count.data(), s.variance.data()};
    for (std::size_t b = 0; b < n; ++b) {
        std::vector<std::vector<double>> q(4, std::vector<double>(lanes, 0.0));
        for (std::uint64_t e = lut.row_ptr[b]; e < lut.row_ptr[b + 1]; ++e) {
            const std::uint32_t p = lut.col[e];
            const double raw = image[p];
            if (!pc.keeps(p, raw)) continue;
            const double w = lut.weights ? (*lut.weights)[e] : 1.0;
            const std::size_t j = p % lanes;
            q[0][j] += w * pc.signal(p, raw);
            q[1][j] += w * pc.correction[p];
            q[2][j] += w;
            q[3][j] += w * w * pc.pixel_variance(p, raw);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            std::vector<double>& v = q[k];
            for (std::size_t width = lanes / 2; width >= 1; width /= 2) {
                std::vector<double> next(width);
                for (std::size_t j = 0; j < width; ++j) next[j] = v[2 * j] + v[2 * j + 1];
                v = std::move(next);
            }
            sums[k][b] = v[0];
        }
    }
    return s;
}

// The sums without per-frame corrections but the mask: w * I, w * c, w and
// w^2 * max(I, 0) (csr_corrected_sums with only the correction array and the mask).
inline CsrSums csr_sums(const CsrLut& lut, std::span<const double> image, std::span<const double> correction,
                        const std::uint8_t* mask, std::size_t lanes = 1) {
    PixelCorrection pc;
    pc.correction = correction.data();
    pc.mask = mask;
    return csr_corrected_sums(lut, image, pc, lanes);
}

// The spread: per bin, over the samples (spread_sample) in entry order, the
// weighted mean of x = I / c with weights c * w, shifted by the first
// sample's x, then the weighted population deviation around it.
// `variance` gives v per pixel (none: no errors).
inline SpreadResult csr_spread(const CsrLut& lut, std::span<const double> image, std::span<const double> correction,
                               const std::uint8_t* mask, std::optional<std::span<const double>> variance) {
    const std::size_t n = lut.n_bins();
    SpreadResult out{std::vector<double>(n, 0.0), std::nullopt, std::vector<double>(n, std::nan("")),
                     std::vector<double>(n, 0.0)};
    std::vector<double> errors(n, 0.0);
    for (std::size_t b = 0; b < n; ++b) {
        struct Sample {
            double w, cw, x;
            std::uint32_t p;
        };
        std::vector<Sample> samples;
        for (std::uint64_t e = lut.row_ptr[b]; e < lut.row_ptr[b + 1]; ++e) {
            const std::uint32_t p = lut.col[e];
            const double w = lut.weights ? (*lut.weights)[e] : 1.0;
            double x, cw;
            if ((mask == nullptr || mask[p] == 0) && spread_sample(image[p], correction[p], w, x, cw))
                samples.push_back({w, cw, x, p});
        }
        if (samples.empty()) continue;
        const double g = samples.front().x;
        double signal = 0.0, weight = 0.0, shifted = 0.0, var = 0.0, residual = -0.0;
        for (const Sample& s : samples) {
            signal += s.w * image[s.p];
            weight += s.cw;
            shifted += s.cw * (s.x - g);
            if (variance) var += s.w * s.w * (*variance)[s.p];
        }
        for (const Sample& s : samples) {
            const double dev = s.x - g - shifted / weight;
            residual += s.cw * (dev * dev);
        }
        out.intensity[b] = signal / weight;
        out.normalization[b] = weight;
        errors[b] = std::sqrt(std::fmax(var, 0.0)) / weight;
        out.spread[b] = std::sqrt(std::fmax(residual / weight, 0.0));
    }
    if (variance) out.errors = std::move(errors);
    return out;
}

// The spread with the Poisson variance max(I, 0) when `with_variance`.
inline SpreadResult csr_spread(const CsrLut& lut, std::span<const double> image, std::span<const double> correction,
                               const std::uint8_t* mask, bool with_variance) {
    std::vector<double> v(image.size());
    for (std::size_t p = 0; p < v.size(); ++p) v[p] = poisson_variance(image[p]);
    return csr_spread(lut, image, correction, mask,
                      with_variance ? std::optional<std::span<const double>>(v) : std::nullopt);
}

}  // namespace quelvane::reference
