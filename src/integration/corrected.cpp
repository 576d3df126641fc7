#include "integration/corrected.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/error.h"
#include "integration/walk_split.h"
#include "math/binning.h"
#include "parallel/parallel.h"

namespace quelvane {
namespace {

// Calls body(b, p, w) for every entry of the bins [lo, hi) of a pixel-major
// table, pixel by pixel in increasing order, starting each block of pixels at
// its checkpoint and skipping blocks that do not reach [lo, hi).
template <class Body>
void walk_bins(const PixelMajorTable& t, std::size_t n_pixels, std::uint32_t lo, std::uint32_t hi, Body&& body) {
    using Layout = PixelMajorTable::Layout;
    const bool weighted = !t.weights.empty();
    const auto weight = [&](std::size_t e) { return weighted ? t.weights[e] : 1.0; };
    const auto emit = [&](std::uint32_t b, std::size_t p, std::size_t e) {
        if (b >= lo && b < hi) body(b, p, weight(e));
    };
    if (t.blocks.empty()) {
        t.visit(n_pixels, [](std::size_t) { return false; },
                [&](std::size_t p, std::size_t e, std::uint32_t b) { emit(b, p, e); });
        return;
    }
    const std::size_t B = t.block_pixels;
    const auto n = static_cast<std::int64_t>(t.n_bins);
    // Decodes the pixels of block k from its checkpoint; `Check` tests each
    // entry's bin against [lo, hi) (blocks wholly inside the range skip it).
    auto decode = [&]<bool Check>(std::size_t k) {
        const PixelMajorTable::Block& block = t.blocks[k];
        const auto put = [&](std::uint32_t b, std::size_t p, std::size_t e) {
            if (!Check || (b >= lo && b < hi)) body(b, p, weight(e));
        };
        const std::size_t p0 = k * B, p1 = std::min(n_pixels, (k + 1) * B);
        switch (t.layout) {
            case Layout::OnePerPixel:
                for (std::size_t p = p0; p < p1; ++p) put(t.bin[p], p, p);
                break;
            case Layout::Runs: {
                std::int64_t base = block.base;
                std::size_t e = block.entry;
                for (std::size_t p = p0; p < p1; ++p) {
                    const std::size_t c = t.count[p];
                    base += t.base_step[p];
                    for (std::size_t i = 0; i < c; ++i)
                        put(static_cast<std::uint32_t>(base + static_cast<std::int64_t>(i)), p, e + i);
                    e += c;
                }
                break;
            }
            case Layout::Deltas: {
                std::int64_t base = block.base;
                std::size_t e = block.entry, wide = block.wide, wide_entry = block.wide_entry;
                for (std::size_t p = p0; p < p1; ++p) {
                    const std::size_t c = t.count[p];
                    if (c == PixelMajorTable::kWide) {
                        const std::size_t many = t.wide_count[wide++];
                        base = t.wide_bin[wide_entry];
                        for (std::size_t i = 0; i < many; ++i) put(t.wide_bin[wide_entry + i], p, e + i);
                        e += many;
                        wide_entry += many;
                        continue;
                    }
                    base += t.base_step[p];
                    for (std::size_t i = e; i < e + c; ++i) {
                        std::int64_t x = base + t.delta[i];
                        if (x >= n) x -= n;
                        put(static_cast<std::uint32_t>(x), p, i);
                    }
                    e += c;
                }
                break;
            }
        }
    };
    for (std::size_t k = 0; k < t.blocks.size(); ++k) {
        const PixelMajorTable::Block& block = t.blocks[k];
        if (block.lo_bin >= block.hi_bin || block.hi_bin <= lo || block.lo_bin >= hi) continue;
        if (lo <= block.lo_bin && block.hi_bin <= hi) decode.template operator()<false>(k);
        else decode.template operator()<true>(k);
    }
}

// Calls body(b, p, w) for every entry of the table; each bin is visited by
// one thread, its entries in increasing pixel order.
template <class Body>
void for_entries(const TableEntry& table, std::size_t n_pixels, Body&& body) {
    if (const CsrLut* csr = table.csr()) {
        const std::size_t n = csr->n_bins();
        const double* weights = csr->weights ? csr->weights->data() : nullptr;
        parallel::for_chunks(n, n / 64 + 1, [&](std::size_t b0, std::size_t b1) {
            for (std::size_t b = b0; b < b1; ++b)
                for (std::uint64_t e = csr->row_ptr[b]; e < csr->row_ptr[b + 1]; ++e) {
                    const std::uint32_t p = csr->col[e];
                    if (p >= n_pixels) fault_index(p, n_pixels);
                    body(static_cast<std::uint32_t>(b), p, weights != nullptr ? weights[e] : 1.0);
                }
        });
        return;
    }
    const PixelMajorTable& t = *table.walk();
    if (table.n_pixels() != n_pixels) fault("table built for another image size");
    const std::vector<std::uint32_t> bounds = bin_ranges(t);
    parallel::for_each(
        bounds.size() - 1, [&](std::size_t i) { walk_bins(t, n_pixels, bounds[i], bounds[i + 1], body); }, 1);
}

}  // namespace

CorrectedSums corrected_sums(const TableEntry& table, std::span<const double> image, const PixelCorrection& pc,
                             bool variance, bool deviations, bool counts) {
    const std::size_t n = table.n_bins();
    CorrectedSums s;
    s.signal.assign(n, 0.0);
    s.normalization.assign(n, 0.0);
    if (counts) s.count.assign(n, 0.0);
    if (variance) s.variance.assign(n, 0.0);
    const double* I = image.data();
    const double* c = pc.correction;
    for_entries(table, image.size(), [&](std::uint32_t b, std::size_t p, double w) {
        const double raw = I[p];
        if (!pc.keeps(p, raw)) return;
        s.signal[b] += w * pc.signal(p, raw);
        s.normalization[b] += w * c[p];
        if (counts) s.count[b] += w;
        if (variance) s.variance[b] += w * w * pc.pixel_variance(p, raw);
    });
    if (!deviations) return s;
    s.squares.assign(n, 0.0);
    s.deviation.assign(n, 0.0);
    for_entries(table, image.size(), [&](std::uint32_t b, std::size_t p, double w) {
        const double raw = I[p];
        if (!pc.keeps(p, raw) || !(c[p] > 0.0)) return;
        const double x = pc.signal(p, raw) / c[p];
        if (!std::isfinite(x) || s.normalization[b] == 0.0) return;
        const double dev = x - s.signal[b] / s.normalization[b];
        const double cw = w * c[p];
        s.squares[b] += cw * (dev * dev);
        s.deviation[b] += (cw * cw) * (dev * dev);
    });
    return s;
}

CorrectedHistogram corrected_histogram(std::span<const double> radial, std::span<const double> image,
                                       const PixelCorrection& pc, std::size_t n_bins) {
    if (n_bins == 0) fault("n_bins must be positive");
    if (image.size() > radial.size()) fault_index(radial.size(), radial.size());
    const auto [lower, upper] = min_max(radial);
    const double width = (upper + kRangeWidening - lower) / static_cast<double>(n_bins);
    CorrectedHistogram h;
    h.radial.resize(n_bins);
    for (std::size_t i = 0; i < n_bins; ++i) h.radial[i] = lower + (static_cast<double>(i) + 0.5) * width;
    std::vector<double> sum(n_bins, 0.0);
    h.count.assign(n_bins, 0.0);
    h.variance.assign(n_bins, 0.0);
    h.squares.assign(n_bins, 0.0);
    const double* c = pc.correction;
    const auto value_of = [&](std::size_t p, double raw) { return c[p] > 0.0 ? pc.signal(p, raw) / c[p] : 0.0; };
    // Sequential in pixel order, as the plain histogram: reproducible sums.
    for (std::size_t p = 0; p < image.size(); ++p) {
        const double raw = image[p];
        if (!pc.keeps(p, raw)) continue;
        const std::size_t b = radial_bin_index(radial[p], lower, width, n_bins);
        sum[b] += value_of(p, raw);
        h.count[b] += 1.0;
        if (c[p] > 0.0) h.variance[b] += pc.pixel_variance(p, raw) / (c[p] * c[p]);
    }
    h.mean.assign(n_bins, 0.0);
    for (std::size_t i = 0; i < n_bins; ++i)
        if (h.count[i] != 0.0) h.mean[i] = sum[i] / h.count[i];
    for (std::size_t p = 0; p < image.size(); ++p) {
        const double raw = image[p];
        if (!pc.keeps(p, raw)) continue;
        const std::size_t b = radial_bin_index(radial[p], lower, width, n_bins);
        const double dev = value_of(p, raw) - h.mean[b];
        if (std::isfinite(dev)) h.squares[b] += dev * dev;
    }
    return h;
}

}  // namespace quelvane
