// The integration operations of IntegratorCore: prologue, dispatch on the
// method, and assembly of the result records.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "integration/core.h"
#include "integration/corrected.h"
#include "integration/histogram_walk.h"
#include "integration/table_walk.h"
#include "math/binning.h"
#include "math/histogram.h"
#include "parallel/parallel.h"

namespace quelvane {
namespace {

using parallel::kPixelGrain;

// Zero counts are refused before any geometry or table is built. integrate_azimuthal, for one,
// divides 2 pi by n_points.
void require_positive(std::uint64_t count, const char* what) {
    if (count == 0) fault(std::string(what) + " must be positive");
}

// Bins of a lookup table are 32-bit indices.
constexpr std::uint64_t kTableBinLimit = std::numeric_limits<std::uint32_t>::max();
// The least memory one bin of a result surely takes: its value and radial
// centre as doubles, and again as items of the Python lists handed back.
constexpr std::uint64_t kLeastBytesPerBin = 32;

// Total physical memory is pages times page size from sysconf. When either query fails or is not
// positive, the result is UINT64_MAX, so the memory check in require_bin_capacity cannot reject.
std::uint64_t physical_memory_bytes() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
    const auto p = static_cast<std::uint64_t>(pages), s = static_cast<std::uint64_t>(page_size);
    // The product saturates at UINT64_MAX instead of wrapping when pages * size exceeds 64 bits.
    return p > std::numeric_limits<std::uint64_t>::max() / s ? std::numeric_limits<std::uint64_t>::max() : p * s;
}

// The Poisson variance of every pixel.
std::vector<double> poisson_variances(std::span<const double> data) {
    std::vector<double> v(data.size());
    // Each chunk writes only its own indices [begin, end) of v.
    parallel::for_chunks(data.size(), kPixelGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) v[k] = poisson_variance(data[k]);
    });
    return v;
}

// J = I / c where c > 0, else `fallback`; over the shorter of the two arrays.
std::vector<double> corrected_values(std::span<const double> data, std::span<const double> c, double fallback) {
    // The output has the length of the shorter array. plain_1d passes fallback 0, so pixels
    // without a positive correction are binned with value 0.
    const std::size_t n = std::min(data.size(), c.size());
    std::vector<double> out(n);
    parallel::for_chunks(n, kPixelGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) out[k] = c[k] > 0.0 ? data[k] / c[k] : fallback;
    });
    return out;
}

// V = v / c^2 where c > 0, else 0.
std::vector<double> corrected_variance(std::span<const double> v, std::span<const double> c) {
    const std::size_t n = std::min(v.size(), c.size());
    std::vector<double> out(n);
    parallel::for_chunks(n, kPixelGrain, [&](std::size_t begin, std::size_t end) {
        // For example, v = 4 and c = 2 give 1, while c = 0 gives 0 rather than a division by zero.
        for (std::size_t k = begin; k < end; ++k)
            out[k] = c[k] > 0.0 ? v[k] / (c[k] * c[k]) : 0.0;
    });
    return out;
}

Profile1d from_histogram(Histogram1d&& h) {
    Profile1d p;
    p.radial = std::move(h.radial);
    p.intensity = std::move(h.intensity);
    p.errors = std::move(h.errors);
    // The count goes into a shared pointer to a const vector, which is the form Profile1d stores
    // it in.
    p.count = std::make_shared<const std::vector<double>>(std::move(h.count));
    return p;
}

// A 1-D profile from a table's sums and its bin centres.
Profile1d from_table(TableSums&& sums, const TableEntry& table) {
    Profile1d p;
    p.intensity = std::move(sums.intensity);
    p.errors = std::move(sums.errors);
    p.count = std::move(sums.normalization);
    // Bin centres come from the table's own axis, not from the requested point count.
    p.radial = table.radial_centres();
    return p;
}

// Divides by the normalization factor (1 leaves every value as it is).
void scale(std::vector<double>& values, double factor) {
    // Factor 1 skips the pass entirely. Otherwise each value is divided: for factor 2, 6 becomes
    // 3.
    if (factor == 1.0) return;
    for (double& v : values) v /= factor;
}
void scale(std::optional<std::vector<double>>& values, double factor) {
    if (values) scale(*values, factor);
}

// Whether a call needs the corrected kernels rather than the plain ones.
bool needs_corrected(const PixelCorrection& pc, const CallOptions& options) {
    // Corrected kernels are used when pc carries any per-frame correction (per_frame_free is
    // false) or when errors come from the azimuthal spread. Otherwise the plain kernels, with
    // Poisson errors, are used.
    return !pc.per_frame_free() || options.error_model == ErrorModel::Azimuthal;
}

// Intensity, errors and spread of a bin from its corrected sums.
struct BinValues {
    std::vector<double> intensity;
    std::optional<std::vector<double>> errors, spread;
};
// For each bin with a non-zero normalization N: intensity is signal / N / factor. The azimuthal
// error is sqrt(deviation) / N; otherwise it is sqrt(variance / N^2). Spread is sqrt(squares / N).
// For example, signal 10, N 4, variance 8 and factor 1 give intensity 2.5 and error 0.707.
BinValues from_sums(const CorrectedSums& s, ErrorModel model, bool errors, bool spread, double factor) {
    const std::size_t n = s.signal.size();
    BinValues out;
    out.intensity.assign(n, 0.0);
    if (errors) out.errors.emplace(n, 0.0);
    // Spread starts at NaN, so empty bins report NaN spread while their intensity and error stay
    // 0.
    if (spread) out.spread.emplace(n, std::nan(""));
    for (std::size_t b = 0; b < n; ++b) {
        const double N = s.normalization[b];
        if (N == 0.0) continue;  // a NaN sum divides
        out.intensity[b] = s.signal[b] / N / factor;
        if (errors) {
            // fmax clamps a negative or NaN radicand to 0 before the square root.
            const double e = model == ErrorModel::Azimuthal ? std::sqrt(std::fmax(s.deviation[b], 0.0)) / N
                                                            : std::sqrt(std::fmax(s.variance[b] / (N * N), 0.0));
            (*out.errors)[b] = e / factor;
        }
        if (spread) (*out.spread)[b] = std::sqrt(std::fmax(s.squares[b] / N, 0.0)) / factor;
    }
    return out;
}
// Here the bin count k plays the part of N, and the mean is already divided. For squares 9 and k
// 3, the azimuthal error is sqrt(9) / 3 = 1 and the spread is sqrt(3) = 1.732.
BinValues from_histogram(const CorrectedHistogram& h, ErrorModel model, bool errors, bool spread, double factor) {
    const std::size_t n = h.mean.size();
    BinValues out;
    out.intensity.assign(n, 0.0);
    if (errors) out.errors.emplace(n, 0.0);
    if (spread) out.spread.emplace(n, std::nan(""));
    for (std::size_t b = 0; b < n; ++b) {
        const double k = h.count[b];
        if (k == 0.0) continue;
        out.intensity[b] = h.mean[b] / factor;
        if (errors) {
            const double e = model == ErrorModel::Azimuthal ? std::sqrt(std::fmax(h.squares[b], 0.0)) / k
                                                            : std::sqrt(std::fmax(h.variance[b] / (k * k), 0.0));
            (*out.errors)[b] = e / factor;
        }
        if (spread) (*out.spread)[b] = std::sqrt(std::fmax(h.squares[b] / k, 0.0)) / factor;
    }
    return out;
}

}  // namespace

CorrectedHistogram IntegratorCore::histogram_with_corrections(Prepared& p, std::size_t n_bins) {
    // The cached per-pixel bins are used when ensure_histogram_bins provides them. Otherwise the
    // image is binned per call over the per-pixel radial array.
    if (auto bins = ensure_histogram_bins(n_bins, p.geometry)) return corrected_histogram_walk(*bins, p.data, p.pixel);
    return corrected_histogram(*p.geometry.radial, p.data, p.pixel, n_bins);
}

Profile1d IntegratorCore::corrected_1d(Prepared& p, std::uint64_t n_points, bool errors, bool spread,
                                       const CallOptions& options) {
    const bool want_errors = error_wanted(errors, options);
    // Deviation sums are needed both for the spread and for azimuthal errors.
    const bool deviations = spread || options.error_model == ErrorModel::Azimuthal;
    const double factor = options.normalization_factor;
    Profile1d out;
    BinValues v;
    const auto key = lut_1d_key(n_points);
    // No 1-D table key means the histogram method, so the sums come from the corrected histogram.
    if (!key) {
        const CorrectedHistogram h = histogram_with_corrections(p, static_cast<std::size_t>(n_points));
        v = from_histogram(h, options.error_model, want_errors, spread, factor);
        out.radial = h.radial;
        // h is const, so its count is copied rather than moved.
        out.count = std::make_shared<const std::vector<double>>(h.count);
    } else {
        Lut1dGuard lut = ensure_lut_1d(*key, p.geometry);
        // Variance sums are requested only for non-azimuthal errors; azimuthal errors use the
        // deviation sums instead.
        const bool variance = want_errors && options.error_model != ErrorModel::Azimuthal;
        CorrectedSums s = corrected_sums(*lut, p.data, p.pixel, variance, deviations);
        v = from_sums(s, options.error_model, want_errors, spread, factor);
        out.radial = lut->radial_centres();
        // normalization is moved only after from_sums has read it.
        out.count = std::make_shared<const std::vector<double>>(std::move(s.normalization));
    }
    out.intensity = std::move(v.intensity);
    out.errors = std::move(v.errors);
    out.azimuthal_std = std::move(v.spread);
    return out;
}

Profile2d IntegratorCore::corrected_2d(Prepared& p, std::uint64_t n_radial, std::uint64_t n_azimuthal,
                                       std::optional<AzimuthalPair> pair, bool errors, const CallOptions& options) {
    const bool want_errors = error_wanted(errors, options);
    const double factor = options.normalization_factor;
    BinValues v;
    Profile2d out;
    const auto key = lut_2d_key(n_radial, n_azimuthal, pair);
    // The histogram branch gives radial bins only, and out.azimuthal stays empty.
    if (!key) {
        const CorrectedHistogram h = histogram_with_corrections(p, static_cast<std::size_t>(n_radial));
        // Spread is never asked for in 2-D.
        v = from_histogram(h, options.error_model, want_errors, false, factor);
        out.radial = h.radial;
        out.count = std::make_shared<const std::vector<double>>(h.count);
    } else {
        Lut2dGuard lut = ensure_lut_2d(*key, p.geometry);
        CorrectedSums s =
            corrected_sums(*lut, p.data, p.pixel, want_errors && options.error_model != ErrorModel::Azimuthal,
                           options.error_model == ErrorModel::Azimuthal);
        v = from_sums(s, options.error_model, want_errors, false, factor);
        out.count = std::make_shared<const std::vector<double>>(std::move(s.normalization));
        // Both axes' centres come from the table's stored minimum, width and bin count.
        out.radial = bin_centres(lut->axis().radial_min_2d, lut->axis().radial_width_2d, lut->axis().n_radial);
        out.azimuthal = bin_centres(lut->axis().azimuthal_min, lut->axis().azimuthal_width, lut->axis().n_azimuthal);
    }
    out.intensity = std::move(v.intensity);
    out.errors = std::move(v.errors);
    return out;
}

void IntegratorCore::require_bin_capacity(std::uint64_t n_radial, std::uint64_t n_azimuthal, bool spread) const {
    // A histogram without spread ignores the azimuth, so only n_radial is checked. Every other
    // case bins over n_radial * n_azimuthal.
    std::uint64_t n_bins = n_radial;
    if (spread || method_.kind != IntegrationMethod::Kind::Histogram) {
        // The product is tested by division before it is formed, so an overflowing pair is
        // rejected instead of wrapping. The test is skipped when n_azimuthal is 0.
        if (n_azimuthal != 0 && n_radial > std::numeric_limits<std::uint64_t>::max() / n_azimuthal)
            throw std::length_error("too many bins: " + std::to_string(n_radial) + " x " + std::to_string(n_azimuthal));
        n_bins = n_radial * n_azimuthal;
        // Table bins are 32-bit indices, so the product must not exceed kTableBinLimit.
        if (n_bins > kTableBinLimit)
            throw std::length_error("too many bins for a lookup table: " + std::to_string(n_bins) +
                                    " (at most 4294967295)");
    }
    // With 16 GiB of memory, the limit is 17179869184 / 32 = 536870912 bins.
    if (n_bins > physical_memory_bytes() / kLeastBytesPerBin)
        throw std::length_error("too many bins: " + std::to_string(n_bins) + " (more than the memory can hold)");
}

IntegratorCore::Prepared IntegratorCore::prologue(ImageView image, bool with_variance, const CallOptions& options) {
    // A view whose data length differs from rows * cols is rejected before any geometry is built.
    if (image.data.size() != image.rows * image.cols) fault("Image dimensions must match data");
    // The shape-only work lives in prologue_shape so that integrate1d_in_bands can use it without
    // a contiguous image.
    Prepared p = prologue_shape(image.rows, image.cols, with_variance, options);
    p.data = image.data;
    return p;
}

IntegratorCore::Prepared IntegratorCore::prologue_shape(std::size_t rows, std::size_t cols, bool with_variance,
                                                        const CallOptions& options) {
    // The shapes of the correction arrays are checked first, so a mismatch faults before any
    // geometry is built.
    if (auto wrong = corrections_shape_error(rows, cols, options)) fault(*wrong);
    Prepared p;
    // The chi of every pixel only where this call reads it (a sector here, a
    // 2-D table in ensure_lut_2d); a polarization factor has it built anyway.
    p.geometry = ensure_geometry(rows, cols, options.azimuthal_sector.has_value());
    // p.mask holds its own reference to the current mask for the length of the call.
    p.mask = effective_mask_;
    if (p.mask) check_mask_shape(*p.mask, rows, cols);
    PixelCorrection& pc = p.pixel;
    pc.correction = p.geometry.correction->data();
    pc.mask = p.mask_bytes();
    if (dark_) pc.dark = dark_.data;
    // The variance error model faults when no variance array was given.
    if (options.error_model == ErrorModel::Variance) {
        if (!options.variance) fault("variance error model without a variance array");
        pc.variance = options.variance.data;
    }
    // The valid range is switched on if either bound is set; an unset bound keeps pc's default.
    if (valid_low_ || valid_high_) {
        pc.has_valid_range = true;
        if (valid_low_) pc.valid_low = *valid_low_;
        if (valid_high_) pc.valid_high = *valid_high_;
    }
    pc.normalization_factor = options.normalization_factor;
    // The sector is stored as its low edge and its span. For example, (10, 50) gives chi_low 10
    // and chi_span 40. The chi array exists because the sector flag was passed to ensure_geometry.
    if (options.azimuthal_sector) {
        pc.chi = p.geometry.chi->data();
        pc.chi_low = options.azimuthal_sector->first;
        pc.chi_span = options.azimuthal_sector->second - options.azimuthal_sector->first;
    }
    // The Poisson variance is formed only where an array is needed (histogram
    // forms); the table kernels compute it on the fly.
    p.with_variance = with_variance;
    return p;
}

// The Poisson variances are built on first use and reused while their size matches the data.
const std::vector<double>& IntegratorCore::Prepared::poisson() {
    if (variance.size() != data.size()) variance = poisson_variances(data);
    return variance;
}

Profile1d IntegratorCore::integrate1d(ImageView image, std::uint64_t n_points, bool errors, bool spread,
                                      const CallOptions& options) {
    // Counts and capacity are checked before the prologue, so bad requests fault before the
    // geometry is built.
    require_positive(n_points, "n_points");
    require_bin_capacity(n_points, 1, spread);
    // error_wanted is applied before the prologue, so the recorded variance flag matches what the
    // call will compute.
    errors = error_wanted(errors, options);
    Prepared p = prologue(image, errors, options);
    return spread ? run_spread(p, n_points, errors, options) : run_1d(p, n_points, errors, options);
}

std::optional<Profile1d> IntegratorCore::integrate1d_in_bands(std::size_t rows, std::size_t cols,
                                                              const ImageBands& image, std::uint64_t n_points,
                                                              bool errors) {
    require_positive(n_points, "n_points");
    require_bin_capacity(n_points, 1, false);
    const auto key = lut_1d_key(n_points);
    // Each nullopt return tells the caller this banded path does not apply. That happens for the
    // histogram method, a size mismatch, a need for corrected kernels, a table not walkable in
    // bands, or sums the kernel did not give.
    if (!key || image.n_pixels != rows * cols) return std::nullopt;
    const CallOptions options;
    Prepared p = prologue_shape(rows, cols, errors, options);
    if (needs_corrected(p.pixel, options)) return std::nullopt;
    // As plain_1d and run_1d, with the table walked band by band.
    Lut1dGuard lut = ensure_lut_1d(*key, p.geometry);
    if (!walks_in_bands(*lut)) return std::nullopt;
    auto sums = table_integrate(*lut, image, p.geometry.correction, p.mask, errors);
    if (!sums) return std::nullopt;
    Profile1d out = from_table(std::move(*sums), *lut);
    scale(out.intensity, options.normalization_factor);
    scale(out.errors, options.normalization_factor);
    report_radial(out.radial);
    return out;
}

Profile1d IntegratorCore::run_1d(Prepared& p, std::uint64_t n_points, bool with_variance, const CallOptions& options) {
    Profile1d out;
    // The corrected path divides by the factor inside from_sums, and the plain path scales
    // afterwards, so the factor is applied once either way.
    if (needs_corrected(p.pixel, options)) {
        out = corrected_1d(p, n_points, with_variance, false, options);
    } else {
        out = plain_1d(p, n_points, with_variance);
        scale(out.intensity, options.normalization_factor);
        scale(out.errors, options.normalization_factor);
    }
    report_radial(out.radial);
    return out;
}

void IntegratorCore::report_radial(std::vector<double>& radial) const {
    // Only d-spacing is converted back for reporting; every other unit is reported as it was
    // binned.
    if (unit_ != RadialUnit::DSpacingAngstrom) return;
    for (double& r : radial) r = reported_value(unit_, r);
}

Profile1d IntegratorCore::plain_1d(Prepared& p, std::uint64_t n_points, bool with_variance) {
    const auto& c = *p.geometry.correction;
    const auto key = lut_1d_key(n_points);
    if (!key) {
        // Histogram: the cached per-pixel bins walked with the corrected values
        // formed on the fly; the per-call binning only when the bins do not fit
        // the cached form.
        const auto n = static_cast<std::size_t>(n_points);
        // The cached bins are preferred. The per-call histograms below run only when
        // ensure_histogram_bins gives nothing.
        if (auto bins = ensure_histogram_bins(n, p.geometry))
            return from_histogram(histogram_walk(*bins, p.data, c.data(), p.mask_bytes(), with_variance));
        // The per-pixel radial array is a shared snapshot, so no copy and no
        // lock is needed while binning.
        auto values = corrected_values(p.data, c, 0.0);
        if (!with_variance) return from_histogram(histogram_1d(*p.geometry.radial, values, n, p.mask_bytes()));
        // The Poisson variances are formed only here, where an array is needed.
        auto variances = corrected_variance(p.poisson(), c);
        return from_histogram(histogram_1d_with_variance(*p.geometry.radial, values, variances, n, p.mask_bytes()));
    }
    Lut1dGuard lut = ensure_lut_1d(*key, p.geometry);
    // The table kernels take the shared correction array and mask and form the Poisson variance on
    // the fly.
    return from_table(table_integrate(*lut, p.data, p.geometry.correction, p.mask, with_variance), *lut);
}

Profile1d IntegratorCore::run_spread(Prepared& p, std::uint64_t n_points, bool errors, const CallOptions& options) {
    // Corrected spreads are already divided by the factor in from_sums, so they return before the
    // scaling below.
    if (needs_corrected(p.pixel, options)) {
        Profile1d out = corrected_1d(p, n_points, errors, true, options);
        report_radial(out.radial);
        return out;
    }
    const auto& c = *p.geometry.correction;
    const auto key = lut_1d_key(n_points);
    SpreadResult r;
    std::vector<double> radial;
    if (!key) {
        // Histogram: an uncached counting table over the automatic range, fed
        // with the corrected values; pixels without a positive correction are
        // no samples.
        Lut1dKey counting;
        counting.variant = LutVariant::Counting;
        counting.n_points = n_points;
        counting.unit = unit_;
        // The counting table is built anew on each call and never cached. TableEntry transposes it
        // when possible.
        const TableEntry table(build_lut_1d(poni_, counting, p.geometry), p.data.size());
        r = corrected_value_spread(table, p.data, c, p.mask_bytes(), errors);
        radial = table.radial_centres();
    } else {
        Lut1dGuard lut = ensure_lut_1d(*key, p.geometry);
        r = table_spread(*lut, p.data, p.geometry.correction, p.mask, errors);
        radial = lut->radial_centres();
    }
    Profile1d out;
    out.radial = std::move(radial);
    out.intensity = std::move(r.intensity);
    if (errors) out.errors = std::move(r.errors);
    out.azimuthal_std = std::move(r.spread);
    scale(out.intensity, options.normalization_factor);
    scale(out.errors, options.normalization_factor);
    // The spread is scaled by the same factor as the intensity and errors.
    scale(out.azimuthal_std, options.normalization_factor);
    report_radial(out.radial);
    // The normalization is moved last, after everything that reads r.
    out.count = std::make_shared<const std::vector<double>>(std::move(r.normalization));
    return out;
}

Profile2d IntegratorCore::integrate2d(ImageView image, std::uint64_t n_radial, std::uint64_t n_azimuthal,
                                      std::optional<AzimuthalPair> pair, bool with_variance,
                                      const CallOptions& options) {
    require_positive(n_radial, "n_radial");
    require_positive(n_azimuthal, "n_azimuthal");
    // Both counts must be positive and their product must fit a table before the prologue runs.
    require_bin_capacity(n_radial, n_azimuthal, false);
    with_variance = error_wanted(with_variance, options);
    Prepared p = prologue(image, with_variance, options);
    Profile2d out;
    if (needs_corrected(p.pixel, options)) {
        out = corrected_2d(p, n_radial, n_azimuthal, pair, with_variance, options);
    } else {
        out = plain_2d(p, n_radial, n_azimuthal, pair, with_variance);
        scale(out.intensity, options.normalization_factor);
        scale(out.errors, options.normalization_factor);
    }
    report_radial(out.radial);
    return out;
}

Profile2d IntegratorCore::plain_2d(Prepared& p, std::uint64_t n_radial, std::uint64_t n_azimuthal,
                                   std::optional<AzimuthalPair> pair, bool with_variance) {
    const auto& c = *p.geometry.correction;
    const auto key = lut_2d_key(n_radial, n_azimuthal, pair);
    Profile2d out;
    if (!key) {
        // Histogram: the 1-D histogram over n_radial bins; the azimuth is unused.
        const auto n = static_cast<std::size_t>(n_radial);
        if (auto bins = ensure_histogram_bins(n, p.geometry)) {
            Histogram1d h = histogram_walk(*bins, p.data, c.data(), p.mask_bytes(), with_variance);
            out.intensity = std::move(h.intensity);
            out.errors = std::move(h.errors);
            out.count = std::make_shared<const std::vector<double>>(std::move(h.count));
            out.radial = std::move(h.radial);
            return out;
        }
        auto values = corrected_values(p.data, c, 0.0);
        Histogram1d h = with_variance
                            ? histogram_1d_with_variance(*p.geometry.radial, values,
                                                         corrected_variance(p.poisson(), c), n, p.mask_bytes())
                            : histogram_1d(*p.geometry.radial, values, n, p.mask_bytes());
        out.intensity = std::move(h.intensity);
        out.errors = std::move(h.errors);
        out.count = std::make_shared<const std::vector<double>>(std::move(h.count));
        out.radial = std::move(h.radial);
        return out;
    }
    Lut2dGuard lut = ensure_lut_2d(*key, p.geometry);
    TableSums sums = table_integrate(*lut, p.data, p.geometry.correction, p.mask, with_variance);
    out.intensity = std::move(sums.intensity);
    out.errors = std::move(sums.errors);
    out.count = std::move(sums.normalization);
    // The centres are taken from the table's axis, which may differ from the requested range.
    out.radial = bin_centres(lut->axis().radial_min_2d, lut->axis().radial_width_2d, lut->axis().n_radial);
    out.azimuthal = bin_centres(lut->axis().azimuthal_min, lut->axis().azimuthal_width, lut->axis().n_azimuthal);
    return out;
}

DetectorRaw IntegratorCore::integrate1d_raw(ImageView image, std::uint64_t n_points, bool with_variance,
                                            const CallOptions& options, const char* operation) {
    require_positive(n_points, "n_points");
    require_bin_capacity(n_points, 1, false);
    with_variance = error_wanted(with_variance, options);
    Prepared p = prologue(image, with_variance, options);
    const auto key = lut_1d_key(n_points);
    // The raw sums exist only for tables, so the histogram method faults, naming the operation.
    if (!key) fault(std::string(operation) + " is not supported for Histogram method");
    Lut1dGuard lut = ensure_lut_1d(*key, p.geometry);
    DetectorRaw out;
    if (needs_corrected(p.pixel, options)) {
        const bool azimuthal = options.error_model == ErrorModel::Azimuthal;
        CorrectedSums s = corrected_sums(*lut, p.data, p.pixel, with_variance && !azimuthal, azimuthal, true);
        out.radial = lut->radial_centres();
        out.signal = std::move(s.signal);
        out.normalization = std::move(s.normalization);
        out.count = std::move(s.count);
        // Under the azimuthal model, the deviation sums are reported in the variance field.
        if (with_variance) out.variance = azimuthal ? std::move(s.deviation) : std::move(s.variance);
    } else {
        RawSums sums = table_raw(*lut, p.data, p.geometry.correction, p.mask, with_variance);
        out.radial = lut->radial_centres();
        out.signal = std::move(sums.signal);
        out.normalization = std::move(sums.normalization);
        out.count = std::move(sums.count);
        if (with_variance) out.variance = std::move(sums.variance);
    }
    // The merged quotient sum S / sum N is then divided by the factor.
    if (options.normalization_factor != 1.0)
        for (double& v : out.normalization) v *= options.normalization_factor;
    report_radial(out.radial);
    return out;
}

}  // namespace quelvane

namespace quelvane {

namespace {
constexpr double kPi = 3.141592653589793;               // pi, nearest double
constexpr double kDegreesPerRadian = 57.29577951308232;  // 180 / pi, nearest double
}  // namespace

// The azimuthal profile is the 2-D table of one radial bin over the whole
// image and n_points azimuthal bins of 2 pi / n_points from -pi, the pixels
// outside the radial band left out by their centre's radial value. The
// histogram method uses the counting table (each pixel whole in one bin).
Profile1d IntegratorCore::integrate_azimuthal(ImageView image, std::uint64_t n_points,
                                              std::pair<double, double> radial_band, bool errors,
                                              const CallOptions& options) {
    require_positive(n_points, "n_points");
    require_bin_capacity(1, n_points, true);
    errors = error_wanted(errors, options);
    Prepared p = prologue(image, errors, options);
    // The origin is the first bin's centre. For n_points 4, the step is pi/2 and the centres are
    // -135, -45, 45 and 135 degrees.
    const double step = 2.0 * kPi / static_cast<double>(n_points);
    const AzimuthalPair pair{-kPi + step / 2.0, step};
    auto key = lut_2d_key(1, n_points, pair);
    // A method with no 2-D key gets a counting key with the same azimuthal pair.
    if (!key) {
        key.emplace();
        key->tag = 3;  // counting with an azimuthal pair
        key->n_radial = 1;
        key->n_azimuthal = n_points;
        key->azimuthal_pair = bits_of({pair.origin, pair.step});
        key->unit = unit_;
    }
    // The band is converted into binned units. The pc radial fields set below leave out pixels
    // whose radial value falls outside it.
    const auto band = binned_range(unit_, radial_band);
    p.pixel.radial = p.geometry.radial->data();
    p.pixel.radial_low = band.first;
    p.pixel.radial_high = band.second;
    Lut2dGuard lut = ensure_lut_2d(*key, p.geometry);
    const bool azimuthal = options.error_model == ErrorModel::Azimuthal;
    // The corrected kernels are always used here, because the band filter is held in pc.
    const CorrectedSums s = corrected_sums(*lut, p.data, p.pixel, errors && !azimuthal, azimuthal);
    BinValues v = from_sums(s, options.error_model, errors, false, options.normalization_factor);
    Profile1d out;
    out.radial.resize(static_cast<std::size_t>(n_points));
    for (std::size_t k = 0; k < out.radial.size(); ++k)
        out.radial[k] = (pair.origin + static_cast<double>(k) * pair.step) * kDegreesPerRadian;
    out.intensity = std::move(v.intensity);
    out.errors = std::move(v.errors);
    return out;
}

}  // namespace quelvane
