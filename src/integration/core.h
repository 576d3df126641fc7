// The integrator core: the state behind one Python Integrator and the single
// entry into the integration engine.
//
// It owns the settings (method, radial unit, radial range, polarization
// factor, mask), the PONI record, the per-image geometry state and the 1-D and
// 2-D lookup-table caches. Cores are shared by std::shared_ptr between the
// Python object, batch workers, streaming threads and multi-detector
// integrators. Settings change only while the Python object is the sole
// holder (the binding checks use_count() == 1), so integrations read them
// without locks; only the three caches change concurrently, each behind its
// own read-write lock, and no operation holds two of those locks at once.
//
// Every failure of an integration is an internal fault (quelvane::Fault):
// poisoned locks, mask of the wrong shape, zero bin counts, raw integration
// with the histogram method, "Wavelength must be positive for q conversion".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "frame/frame.h"
#include "frame/image_view.h"
#include "geometry/geometry.h"
#include "integration/cache.h"
#include "integration/corrections.h"
#include "integration/pixel_correction.h"
#include "mask/mask.h"
#include "poni/poni.h"

namespace quelvane {

struct ImageBands;  // integration/table_walk.h
struct CorrectedHistogram;

struct IntegrationMethod {
    enum class Kind : std::uint8_t { Histogram, Counting, PixelSplit, Supersampled };
    static constexpr std::uint64_t kDefaultSubpixels = 5;
    // Most sub-pixels per side: 4096 per pixel, far finer than any bin a pixel
    // can resolve; the build time grows with the square.
    static constexpr std::uint64_t kMaxSubpixels = 64;

    Kind kind = Kind::PixelSplit;
    std::uint64_t n_ss = kDefaultSubpixels;  // sub-pixels per side, Supersampled only

    static IntegrationMethod histogram() { return {Kind::Histogram, 0}; }
    static IntegrationMethod counting() { return {Kind::Counting, 0}; }
    static IntegrationMethod pixel_split() { return {Kind::PixelSplit, 0}; }
    static IntegrationMethod supersampled(std::uint64_t n_ss = kDefaultSubpixels) { return {Kind::Supersampled, n_ss}; }

    bool operator==(const IntegrationMethod& o) const noexcept {
        return kind == o.kind && (kind != Kind::Supersampled || n_ss == o.n_ss);
    }
};

// Parses a method name, folded first (fold_name) so the match is
// case-insensitive; no name means "pixel_split". `n_ss` is used only for the
// supersampled names (default 5), which refuse one outside 1..kMaxSubpixels.
// Errors (Value): "Unknown integration method: {folded name}",
// "n_ss must be between 1 and 64, got {n_ss}".
Result<IntegrationMethod> parse_integration_method(std::optional<std::string_view> method_name,
                                                   std::optional<std::uint64_t> n_ss);

// A 1-D pattern: bin centres in the radial unit and per-bin values. `count`
// is the per-bin normalisation sum the intensity was divided by (summed pixel
// fractions times their corrections; for the histogram method, pixels).
struct Profile1d {
    std::vector<double> radial;
    std::vector<double> intensity;
    std::optional<std::vector<double>> errors;
    std::optional<std::vector<double>> azimuthal_std;
    std::shared_ptr<const std::vector<double>> count;  // shared, never changed
};

// A 2-D cake, flat with index radial bin + n_radial * azimuthal bin (only
// n_radial values for the histogram method), with its bin centres: radial in
// the radial unit, azimuthal in radians (none for the histogram method).
struct Profile2d {
    std::vector<double> intensity;
    std::optional<std::vector<double>> errors;
    std::shared_ptr<const std::vector<double>> count;  // shared, never changed
    std::vector<double> radial;
    std::optional<std::vector<double>> azimuthal;
};

// Per-bin sums of one detector, for merging several detectors:
// signal = sum w*I, normalization = sum w*c, count = sum w, variance = sum w^2*v.
struct DetectorRaw {
    std::vector<double> radial;
    std::vector<double> signal;
    std::vector<double> normalization;
    std::vector<double> count;
    std::optional<std::vector<double>> variance;
};

// The (origin, step) pair of azimuthal bins, radians: bin k covers
// [origin - step/2 + k*step, origin + step/2 + k*step), indices wrap.
struct AzimuthalPair {
    double origin = 0.0;
    double step = 0.0;
};

// How the errors of a call are formed. None: as the call's errors flag says
// (Poisson when set). Poisson: max(I, 0) per pixel. Azimuthal: from the spread
// of the corrected values in each bin. Variance: the caller's array.
enum class ErrorModel : std::uint8_t { None, Poisson, Azimuthal, Variance };

// A per-pixel image (dark, flat, variance), row-major. `data` points into
// `values` when the image owns its values; a call's variance array may instead
// be borrowed for the duration of the call (values null).
struct PixelImage {
    SharedArray values;
    const double* data = nullptr;
    std::size_t rows = 0, cols = 0;
    static PixelImage owning(std::vector<double> v, std::size_t rows, std::size_t cols) {
        PixelImage image;
        image.values = std::make_shared<const std::vector<double>>(std::move(v));
        image.data = image.values->data();
        image.rows = rows;
        image.cols = cols;
        return image;
    }
    explicit operator bool() const noexcept { return data != nullptr; }
};

// Options of one integration call. The defaults give the plain integration.
struct CallOptions {
    double normalization_factor = 1.0;  // intensities and errors divided by it
    ErrorModel error_model = ErrorModel::None;
    PixelImage variance;  // ErrorModel::Variance only
    // 1-D only: keep pixels whose centre chi lies in [min, max) (radians,
    // taken cyclically).
    std::optional<std::pair<double, double>> azimuthal_sector;
    bool plain() const noexcept {
        return normalization_factor == 1.0 && error_model == ErrorModel::None && !azimuthal_sector;
    }
};

// Builds the table of a key from the arrays of a geometry snapshot, without
// caching. Faults as the builders do (zero counts, non-positive azimuthal
// step, q unit without a positive wavelength, empty image).
CsrLut build_lut_1d(const Poni& poni, const Lut1dKey& key, const GeometrySnapshot& geometry);
CsrLut build_lut_2d(const Poni& poni, const Lut2dKey& key, const GeometrySnapshot& geometry);

class IntegratorCore {
public:
    IntegratorCore(Poni poni, IntegrationMethod method, RadialUnit unit);
    IntegratorCore(const IntegratorCore&) = delete;
    IntegratorCore& operator=(const IntegratorCore&) = delete;

    // ---- settings (modify only while the caller is the sole holder)
    const Poni& poni() const noexcept { return poni_; }
    IntegrationMethod method() const noexcept { return method_; }
    RadialUnit unit() const noexcept { return unit_; }
    std::optional<std::pair<double, double>> radial_range() const noexcept { return radial_range_; }
    std::optional<double> polarization_factor() const noexcept { return polarization_factor_; }
    const std::shared_ptr<const Mask>& mask() const noexcept { return mask_; }
    // The mask with the flat's invalid pixels (what the integrations use).
    const std::shared_ptr<const Mask>& effective_mask() const noexcept { return effective_mask_; }

    // The method is part of the table keys, so the caches stay as they are.
    void set_method(IntegrationMethod method) noexcept { method_ = method; }
    // Recomputes the polarization and correction arrays if they exist.
    void set_polarization_factor(std::optional<double> factor);
    // Stores the range and empties both table caches.
    void set_radial_range(std::optional<std::pair<double, double>> range);
    // Rebuilds the radial array (if built) and empties both caches. A q unit
    // without a positive wavelength faults before anything changes, once
    // geometry arrays exist; without arrays the unit is just stored.
    void set_unit(RadialUnit unit);
    // Masks never touch the caches.
    void set_mask(Mask mask);
    void clear_mask();

    // ---- corrections (same rule: only while the caller is the sole holder)
    // Dark subtracted from every raw value; flat divided (folded into the
    // correction array; flat values <= 0 or not finite mask their pixels).
    void set_dark(PixelImage dark) { dark_ = std::move(dark); }
    void clear_dark() noexcept { dark_ = PixelImage{}; }
    void set_flat(PixelImage flat);
    void clear_flat();
    void set_solid_angle(bool on);
    void set_polarization(std::optional<double> factor, double offset);
    // Raw values below low or above high are left out like masked pixels.
    void set_valid_range(std::optional<double> low, std::optional<double> high);
    void clear_valid_range() noexcept { valid_low_.reset(), valid_high_.reset(); }
    const PixelImage& dark() const noexcept { return dark_; }
    const CorrectionSettings& correction_settings() const noexcept { return settings_; }
    std::optional<double> valid_low() const noexcept { return valid_low_; }
    std::optional<double> valid_high() const noexcept { return valid_high_; }
    // The message of a dark, flat or variance image whose shape differs from
    // the image's, or nothing.
    std::optional<std::string> corrections_shape_error(std::size_t rows, std::size_t cols,
                                                       const CallOptions& options = {}) const;

    // ---- geometry state and caches
    // Makes the per-pixel arrays valid for the shape (emptying both table
    // caches when it had to rebuild) and returns a snapshot of them; without
    // with_chi its chi array may be null (see GeometryCache::ensure).
    GeometrySnapshot ensure_geometry(std::size_t rows, std::size_t cols, bool with_chi = true);
    SharedArray correction() const { return geometry_.correction(); }
    GeometrySnapshot geometry_snapshot() const { return geometry_.snapshot(); }

    // Key of the current settings for a 1-D table, or nothing for Histogram.
    std::optional<Lut1dKey> lut_1d_key(std::uint64_t n_points) const;
    std::optional<Lut2dKey> lut_2d_key(std::uint64_t n_radial, std::uint64_t n_azimuthal,
                                       std::optional<AzimuthalPair> pair) const;

    // Fetch or build the table of `key` for the arrays of `geometry` (which
    // must come from ensure_geometry). The guard holds exactly that table.
    Lut1dGuard ensure_lut_1d(const Lut1dKey& key, const GeometrySnapshot& geometry);
    Lut2dGuard ensure_lut_2d(const Lut2dKey& key, const GeometrySnapshot& geometry);
    // Same for the current arrays (they must exist).
    Lut1dGuard ensure_lut_1d(const Lut1dKey& key) { return ensure_lut_1d(key, geometry_.snapshot()); }
    Lut2dGuard ensure_lut_2d(const Lut2dKey& key) { return ensure_lut_2d(key, geometry_.snapshot()); }
    void invalidate_lut_caches();
    // The histogram method's per-pixel bins for n_bins bins over the radial
    // array of `geometry`, computed once and kept; null when they do not fit
    // the cached form (32-bit bins and pixels).
    HistogramBinCache::Shared ensure_histogram_bins(std::size_t n_bins, const GeometrySnapshot& geometry);

    // Refuses bin counts whose results could never be held, with
    // std::length_error (MemoryError at the Python boundary): a 2-D product
    // that overflows, more bins than a lookup table indexes (every method but
    // the histogram, whose 2-D form has only n_radial bins; the spread form
    // always builds a table), or results larger than the machine's memory.
    // The integrations check this before any work; batches call it up front.
    void require_bin_capacity(std::uint64_t n_radial, std::uint64_t n_azimuthal, bool spread) const;

    // The user mistakes an integration would meet whatever the image, as
    // errors (kind Value) rather than faults: a geometry that cannot describe
    // a detector (check_geometry's texts), then a q unit without a positive
    // wavelength ("Wavelength must be positive for q conversion"). The
    // integrations themselves do not call it; the callers check first.
    Result<void> check_integrable() const;
    // A stored mask whose shape differs from the image's: "mask shape
    // {rows} × {cols} does not match image shape {rows} × {cols}" (Value).
    Result<void> check_mask_for(std::size_t rows, std::size_t cols) const;

    // ---- integration of one image (the engine's entry points)
    //
    // `errors` adds the errors (Poisson without an error model); `spread`
    // adds the azimuthal standard deviation (1-D); `pair` the azimuthal
    // (origin, step) of the 2-D bins.
    Profile1d integrate1d(ImageView image, std::uint64_t n_points, bool errors = false, bool spread = false,
                          const CallOptions& options = {});
    Profile2d integrate2d(ImageView image, std::uint64_t n_radial, std::uint64_t n_azimuthal,
                          std::optional<AzimuthalPair> pair = std::nullopt, bool errors = false,
                          const CallOptions& options = {});
    // integrate1d(image, n_points, errors) of an image handed over in bands
    // (see ImageBands), the same result bit for bit, where the method walks a
    // cached table that takes bands and no per-frame correction is set. Empty
    // where it does not (before any band is asked for) and when a band could
    // not be read.
    std::optional<Profile1d> integrate1d_in_bands(std::size_t rows, std::size_t cols, const ImageBands& image,
                                                  std::uint64_t n_points, bool errors);
    // Raw per-bin sums (table methods only). `operation` names the call in
    // the fault of the histogram method ("{operation} is not supported for
    // Histogram method").
    DetectorRaw integrate1d_raw(ImageView image, std::uint64_t n_points, bool errors = false,
                                const CallOptions& options = {}, const char* operation = "integrate1d_raw");
    // Intensity against chi (degrees; bins of 360 / n_points degrees from
    // -180) over the pixels whose centre radial value lies in [low, high] of
    // the current unit.
    Profile1d integrate_azimuthal(ImageView image, std::uint64_t n_points, std::pair<double, double> radial_band,
                                  bool errors, const CallOptions& options);

    // ---- the documented forms: a frame (or any view) and a slice of rows * cols values
    Profile1d integrate1d_from_slice(std::span<const double> data, std::size_t rows, std::size_t cols,
                                     std::uint64_t n_points) {
        return integrate1d({data, rows, cols}, n_points);
    }
    Profile1d integrate1d_with_variance(ImageView image, std::uint64_t n_points) {
        return integrate1d(image, n_points, true);
    }
    Profile1d integrate1d_with_variance_from_slice(std::span<const double> data, std::size_t rows, std::size_t cols,
                                                   std::uint64_t n_points) {
        return integrate1d({data, rows, cols}, n_points, true);
    }
    Profile1d integrate1d_with_spread(std::span<const double> data, std::size_t rows, std::size_t cols,
                                      std::uint64_t n_points, bool errors) {
        return integrate1d({data, rows, cols}, n_points, errors, true);
    }
    Profile2d integrate2d_from_slice(std::span<const double> data, std::size_t rows, std::size_t cols,
                                     std::uint64_t n_radial, std::uint64_t n_azimuthal) {
        return integrate2d({data, rows, cols}, n_radial, n_azimuthal);
    }
    Profile2d integrate2d_with_variance(ImageView image, std::uint64_t n_radial, std::uint64_t n_azimuthal) {
        return integrate2d(image, n_radial, n_azimuthal, std::nullopt, true);
    }
    Profile2d integrate2d_with_variance_from_slice(std::span<const double> data, std::size_t rows, std::size_t cols,
                                                   std::uint64_t n_radial, std::uint64_t n_azimuthal) {
        return integrate2d({data, rows, cols}, n_radial, n_azimuthal, std::nullopt, true);
    }
    Profile2d integrate2d_with_range(ImageView image, std::uint64_t n_radial, std::uint64_t n_azimuthal,
                                     AzimuthalPair pair) {
        return integrate2d(image, n_radial, n_azimuthal, pair);
    }
    Profile2d integrate2d_with_range_from_slice(std::span<const double> data, std::size_t rows, std::size_t cols,
                                                std::uint64_t n_radial, std::uint64_t n_azimuthal, AzimuthalPair pair) {
        return integrate2d({data, rows, cols}, n_radial, n_azimuthal, pair);
    }
    Profile2d integrate2d_with_variance_and_range(ImageView image, std::uint64_t n_radial,
                                                  std::uint64_t n_azimuthal, AzimuthalPair pair) {
        return integrate2d(image, n_radial, n_azimuthal, pair, true);
    }
    Profile2d integrate2d_with_variance_and_range_from_slice(std::span<const double> data, std::size_t rows,
                                                             std::size_t cols, std::uint64_t n_radial,
                                                             std::uint64_t n_azimuthal, AzimuthalPair pair) {
        return integrate2d({data, rows, cols}, n_radial, n_azimuthal, pair, true);
    }
    DetectorRaw integrate1d_raw_from_slice(std::span<const double> data, std::size_t rows, std::size_t cols,
                                           std::uint64_t n_points) {
        return integrate1d_raw({data, rows, cols}, n_points, false, {}, "integrate1d_raw_from_slice");
    }
    DetectorRaw integrate1d_raw_with_variance(ImageView image, std::uint64_t n_points) {
        return integrate1d_raw(image, n_points, true, {}, "integrate1d_raw_with_variance");
    }
    DetectorRaw integrate1d_raw_with_variance_from_slice(std::span<const double> data, std::size_t rows,
                                                         std::size_t cols, std::uint64_t n_points) {
        return integrate1d_raw({data, rows, cols}, n_points, true, {}, "integrate1d_raw_with_variance_from_slice");
    }

    // ---- the same with call options, on a slice
    Profile1d integrate1d_with(std::span<const double> data, std::size_t rows, std::size_t cols,
                               std::uint64_t n_points, bool errors, bool spread, const CallOptions& options) {
        return integrate1d({data, rows, cols}, n_points, errors, spread, options);
    }
    Profile2d integrate2d_with(std::span<const double> data, std::size_t rows, std::size_t cols,
                               std::uint64_t n_radial, std::uint64_t n_azimuthal, std::optional<AzimuthalPair> pair,
                               bool errors, const CallOptions& options) {
        return integrate2d({data, rows, cols}, n_radial, n_azimuthal, pair, errors, options);
    }
    DetectorRaw integrate1d_raw_with(std::span<const double> data, std::size_t rows, std::size_t cols,
                                     std::uint64_t n_points, bool errors, const CallOptions& options) {
        return integrate1d_raw({data, rows, cols}, n_points, errors, options);
    }
    Profile1d integrate_azimuthal(std::span<const double> data, std::size_t rows, std::size_t cols,
                                  std::uint64_t n_points, std::pair<double, double> radial_band, bool errors,
                                  const CallOptions& options) {
        return integrate_azimuthal({data, rows, cols}, n_points, radial_band, errors, options);
    }

    // ---- counters for tests and diagnostics (never timing)
    struct BuildCounts {
        std::uint64_t geometry = 0;  // full per-shape geometry builds
        std::uint64_t lut_1d = 0;    // 1-D tables built and cached
        std::uint64_t lut_2d = 0;    // 2-D tables built and cached
    };
    BuildCounts build_counts() const noexcept;

private:
    // Everything one integration needs, gathered by the prologue.
    struct Prepared {
        GeometrySnapshot geometry;
        std::span<const double> data;
        std::shared_ptr<const Mask> mask;  // null without a mask (flat-invalid pixels included)
        PixelCorrection pixel;             // the per-pixel corrections of the call
        bool with_variance = false;
        std::vector<double> variance;  // Poisson variance, formed on first use
        const std::uint8_t* mask_bytes() const noexcept { return mask ? mask->bytes() : nullptr; }
        const std::vector<double>& poisson();
    };
    Prepared prologue(ImageView image, bool with_variance, const CallOptions& options);
    // The prologue of a rows x cols image without its values (p.data stays empty).
    Prepared prologue_shape(std::size_t rows, std::size_t cols, bool with_variance, const CallOptions& options);
    void refresh_effective_mask();
    bool error_wanted(bool errors, const CallOptions& options) const noexcept {
        return errors || options.error_model != ErrorModel::None;
    }
    // Bin centres of the binned coordinate into the unit (d from q for d_A).
    void report_radial(std::vector<double>& radial) const;
    Profile1d plain_1d(Prepared& p, std::uint64_t n_points, bool with_variance);
    Profile2d plain_2d(Prepared& p, std::uint64_t n_radial, std::uint64_t n_azimuthal,
                       std::optional<AzimuthalPair> pair, bool with_variance);
    // The corrected forms (per-frame corrections, error models, sectors).
    CorrectedHistogram histogram_with_corrections(Prepared& p, std::size_t n_bins);
    Profile1d corrected_1d(Prepared& p, std::uint64_t n_points, bool errors, bool spread, const CallOptions& options);
    Profile2d corrected_2d(Prepared& p, std::uint64_t n_radial, std::uint64_t n_azimuthal,
                           std::optional<AzimuthalPair> pair, bool errors, const CallOptions& options);

    Profile1d run_1d(Prepared& p, std::uint64_t n_points, bool with_variance, const CallOptions& options);
    Profile1d run_spread(Prepared& p, std::uint64_t n_points, bool errors, const CallOptions& options);

    std::optional<double> polarization_factor_;
    std::optional<std::pair<double, double>> radial_range_;
    IntegrationMethod method_;
    Poni poni_;
    std::shared_ptr<const Mask> mask_;
    std::shared_ptr<const Mask> effective_mask_;  // mask_ with the flat's invalid pixels
    PixelImage dark_;
    CorrectionSettings settings_;
    std::optional<double> valid_low_, valid_high_;
    GeometryCache geometry_;
    LutCache<Lut1dKey> lut_1d_{"1D LUT cache lock poisoned"};
    LutCache<Lut2dKey> lut_2d_{"2D LUT cache lock poisoned"};
    HistogramBinCache histogram_bins_{"histogram bin cache lock poisoned"};
    RadialUnit unit_;
};

}  // namespace quelvane
