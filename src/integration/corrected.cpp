#include "integration/corrected.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/error.h"
#include "integration/table_walk.h"
#include "integration/walk_split.h"
#include "math/binning.h"
#include "parallel/parallel.h"

namespace quelvane {
namespace {

// Calls body(b, p, w) for every entry of the pixels the mask keeps, as
// for_entries.
template <class Body>
void for_entries(const TableEntry& table, std::size_t n_pixels, const std::uint8_t* mask, Body&& body) {
    if (table.n_pixels() != n_pixels) fault("table built for another image size");
    for_entries(*table.walk(), n_pixels, mask, body);
}

// The first pass entry by entry (tables the laned walks do not serve): into
// the table's partial sums per bin (pixel p into partial p mod lanes),
// folded after. Everything the entry reads is captured by value: captured by
// reference, every pointer and setting was read again from memory at every
// entry, after each store to the sums.
void first_pass(const TableEntry& table, std::span<const double> image, const PixelCorrection& corr,
                bool variance, bool counts, CorrectedSums& s) {
    const std::size_t n = table.n_bins();
    const double* const I = image.data();
    const double* const c = corr.correction;
    const std::size_t lanes = table.walk()->lanes;
    std::vector<double> partial[4];
    const auto slots = [&](std::vector<double>& sums, std::vector<double>& own) -> double* {
        if (lanes == 1 || sums.empty()) return sums.data();
        own.assign(n * lanes, 0.0);
        return own.data();
    };
    double* const signal = slots(s.signal, partial[0]);
    double* const norm = slots(s.normalization, partial[1]);
    double* const count = slots(s.count, partial[2]);
    double* const var = slots(s.variance, partial[3]);
    for_entries(table, image.size(), corr.mask, [=](std::uint32_t b, std::size_t p, double w) {
        const double raw = I[p];
        if (!corr.keeps(p, raw)) return;
        const std::size_t slot = lanes == 1 ? b : b * lanes + (p & (lanes - 1));
        signal[slot] += w * corr.signal(p, raw);
        norm[slot] += w * c[p];
        if (counts) count[slot] += w;
        if (variance) var[slot] += w * w * corr.pixel_variance(p, raw);
    });
    if (lanes != 1) {
        fold_lanes(signal, n, lanes, s.signal.data());
        fold_lanes(norm, n, lanes, s.normalization.data());
        if (counts) fold_lanes(count, n, lanes, s.count.data());
        if (variance) fold_lanes(var, n, lanes, s.variance.data());
    }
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
    // The first pass in the order of the plain walks: into the table's
    // partial sums per bin (pixel p into partial p mod lanes), folded after;
    // by the plain walks' own loops where the table's layout has them.
    if (!corrected_lanes(table, image, pc, s.signal, s.normalization, counts ? &s.count : nullptr,
                         variance ? &s.variance : nullptr))
        first_pass(table, image, pc, variance, counts, s);
    if (!deviations) return s;
    const double* const I = image.data();
    const double* const c = pc.correction;
    const PixelCorrection corr = pc;  // captured by value, as in first_pass
    s.squares.assign(n, 0.0);
    s.deviation.assign(n, 0.0);
    const double* const sum_signal = s.signal.data();
    const double* const sum_norm = s.normalization.data();
    double* const squares = s.squares.data();
    double* const deviation = s.deviation.data();
    for_entries(table, image.size(), pc.mask, [=](std::uint32_t b, std::size_t p, double w) {
        const double raw = I[p];
        if (!corr.keeps(p, raw) || !(c[p] > 0.0)) return;
        const double x = corr.signal(p, raw) / c[p];
        if (!std::isfinite(x) || sum_norm[b] == 0.0) return;
        const double dev = x - sum_signal[b] / sum_norm[b];
        const double cw = w * c[p];
        squares[b] += cw * (dev * dev);
        deviation[b] += (cw * cw) * (dev * dev);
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
    h.radial = bin_centres(lower, width, n_bins);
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
