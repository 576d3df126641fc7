/*
 * Implements the integrator core, which turns user settings into geometry corrections and cached
 * lookup tables. The correction setters hand a new CorrectionSettings to geometry_ before
 * committing their own copy, and the flat and mask setters rebuild the effective mask. At
 * integration time, ensure_geometry returns a snapshot tagged with a generation, and lut_1d_key or
 * lut_2d_key turns the method, range, bin counts and unit into a key. ensure_lut_1d or
 * ensure_lut_2d then finds the table for that key and generation, or builds it without a lock and
 * stores it. Changing the radial range or the unit clears every cache.
 */
#include "integration/core.h"

#include <cmath>
#include <string>
#include <utility>

#include "lut/counting_csr.h"
#include "lut/pixel_split.h"
#include "lut/supersampled.h"

namespace quelvane {

// A missing name means pixel splitting, and n_ss is read only for the supersampled aliases, where
// it defaults to kDefaultSubpixels. For example, "SS" with n_ss 0 gives "n_ss must be between 1
// and {kMaxSubpixels}, got 0".
Result<IntegrationMethod> parse_integration_method(std::optional<std::string_view> method_name,
                                                   std::optional<std::uint64_t> n_ss) {
    if (!method_name) return IntegrationMethod::pixel_split();
    const std::string name = fold_name(*method_name);
    if (name == "pixel_split" || name == "pixelsplit" || name == "pixelsplitting" || name == "ps")
        return IntegrationMethod::pixel_split();
    if (name == "counting" || name == "count") return IntegrationMethod::counting();
    if (name == "histogram" || name == "hist") return IntegrationMethod::histogram();
    if (name == "supersampled" || name == "supersample" || name == "ss") {
        const std::uint64_t n = n_ss.value_or(IntegrationMethod::kDefaultSubpixels);
        if (n == 0 || n > IntegrationMethod::kMaxSubpixels) {
            return fail(Error::value("n_ss must be between 1 and " + std::to_string(IntegrationMethod::kMaxSubpixels) +
                                     ", got " + std::to_string(n)));
        }
        return IntegrationMethod::supersampled(n);
    }
    // The message echoes the folded name, so "Foo" is reported as "foo".
    return fail(Error::value("Unknown integration method: " + name));
}

// The constructor faults on a null table, so every guard that exists can be dereferenced.
LutGuard::LutGuard(SharedLut lut, const char* empty_fault) : lut_(std::move(lut)) {
    if (!lut_) fault(empty_fault);
}

// geometry_ is built from the member poni_, not from the moved-from parameter.
IntegratorCore::IntegratorCore(Poni poni, IntegrationMethod method, RadialUnit unit)
    : method_(method), poni_(std::move(poni)), geometry_(poni_, unit, std::nullopt), unit_(unit) {}

// Only the factor changes here; the offset and the other corrections kept in geometry_ stay as
// they were.
void IntegratorCore::set_polarization_factor(std::optional<double> factor) {
    geometry_.set_polarization_factor(factor);
    polarization_factor_ = factor;
    settings_.polarization_factor = factor;
}

// The new settings are given to geometry_ before settings_ is replaced, so settings_ only ever
// holds settings that geometry_ has been given.
void IntegratorCore::set_polarization(std::optional<double> factor, double offset) {
    CorrectionSettings next = settings_;
    next.polarization_factor = factor;
    next.polarization_offset = offset;
    geometry_.set_corrections(next);
    settings_ = std::move(next);
    polarization_factor_ = factor;
}

// The early return skips set_corrections when the value does not change.
void IntegratorCore::set_solid_angle(bool on) {
    if (settings_.solid_angle == on) return;
    CorrectionSettings next = settings_;
    next.solid_angle = on;
    geometry_.set_corrections(next);
    settings_ = std::move(next);
}

// settings_ must hold the new flat before refresh_effective_mask runs, because that function reads
// the flat and its shape from settings_.
void IntegratorCore::set_flat(PixelImage flat) {
    CorrectionSettings next = settings_;
    next.flat = flat.values;
    next.flat_rows = flat.rows;
    next.flat_cols = flat.cols;
    geometry_.set_corrections(next);
    settings_ = std::move(next);
    refresh_effective_mask();
}

// With no flat set this does nothing; otherwise it stores an empty PixelImage through set_flat,
// which also recomputes the effective mask.
void IntegratorCore::clear_flat() {
    if (!settings_.flat) return;
    set_flat(PixelImage{});
}

// The range is only stored and no cache is cleared, because neither table key includes it.
void IntegratorCore::set_valid_range(std::optional<double> low, std::optional<double> high) {
    valid_low_ = low;
    valid_high_ = high;
}

// The mask is held through a shared const pointer so that effective_mask_ can point at the very
// same object.
void IntegratorCore::set_mask(Mask mask) {
    mask_ = std::make_shared<const Mask>(std::move(mask));
    refresh_effective_mask();
}

void IntegratorCore::clear_mask() {
    mask_.reset();
    refresh_effective_mask();
}

// The user's mask, widened by the pixels whose flat value is not usable. It is
// the user's very mask object when the flat adds nothing, so the plain kernels
// keep their remembered normalization sums.
void IntegratorCore::refresh_effective_mask() {
    effective_mask_ = mask_;
    const SharedArray& flat = settings_.flat;
    if (!flat) return;
    const std::size_t n = flat->size();
    std::vector<std::uint8_t> bad(n, 0);
    bool any = false;
    for (std::size_t k = 0; k < n; ++k) {
        const double f = (*flat)[k];
        // A value is bad when it is not greater than zero or not finite; NaN fails the first test.
        // For example, a flat of {1.0, 0.0, NaN, 2.0} gives bad = {0, 1, 1, 0}.
        if (!(f > 0.0) || !std::isfinite(f)) bad[k] = 1, any = true;
    }
    // With no bad values, effective_mask_ stays the user's own mask, or null when there is none.
    if (!any) return;
    if (mask_) {
        // A mask of another shape is refused when an image is integrated.
        if (mask_->rows != settings_.flat_rows || mask_->cols != settings_.flat_cols) return;
        // The flat's bad pixels are OR-ed with the user's mask, indexed pixel by pixel, once the
        // two shapes are known to be equal.
        for (std::size_t k = 0; k < n; ++k) bad[k] = static_cast<std::uint8_t>(bad[k] | (mask_->data[k] != 0));
    }
    effective_mask_ = std::make_shared<const Mask>(Mask{std::move(bad), settings_.flat_rows, settings_.flat_cols});
}

namespace {
// Uses the same multiplication sign as check_mask_for, so both messages read alike.
std::string shape_text(std::size_t rows, std::size_t cols) {
    return std::to_string(rows) + " × " + std::to_string(cols);
}
}  // namespace

// Returns the first mismatch in the order dark, flat, variance. The variance array is checked only
// under the Variance error model. For example, a 100 × 200 image with a 100 × 201 flat gives "flat
// shape 100 × 201 does not match image shape 100 × 200".
std::optional<std::string> IntegratorCore::corrections_shape_error(std::size_t rows, std::size_t cols,
                                                                   const CallOptions& options) const {
    const auto check = [&](const char* what, std::size_t r, std::size_t c) -> std::optional<std::string> {
        if (r == rows && c == cols) return std::nullopt;
        return std::string(what) + " shape " + shape_text(r, c) + " does not match image shape " +
               shape_text(rows, cols);
    };
    if (dark_)
        if (auto e = check("dark", dark_.rows, dark_.cols)) return e;
    if (settings_.flat)
        if (auto e = check("flat", settings_.flat_rows, settings_.flat_cols)) return e;
    if (options.error_model == ErrorModel::Variance && options.variance)
        if (auto e = check("variance", options.variance.rows, options.variance.cols)) return e;
    return std::nullopt;
}

// Clears the histogram bins as well as both table caches, so no table of the old range stays in
// memory.
void IntegratorCore::set_radial_range(std::optional<std::pair<double, double>> range) {
    radial_range_ = range;
    invalidate_lut_caches();
}

// Setting the unit it already has does nothing. geometry_ is updated before unit_, so a unit the
// geometry rejects leaves both unchanged.
void IntegratorCore::set_unit(RadialUnit unit) {
    if (unit == unit_) return;
    geometry_.set_unit(unit);  // faults before any change
    unit_ = unit;
    invalidate_lut_caches();
}

GeometrySnapshot IntegratorCore::ensure_geometry(std::size_t rows, std::size_t cols, bool with_chi) {
    GeometrySnapshot snapshot = geometry_.ensure(rows, cols, with_chi);
    // The generation stored with each table keeps the tables of an older
    // geometry from being used; this frees them as soon as a newer one exists.
    lut_1d_.release_older(snapshot.generation);
    lut_2d_.release_older(snapshot.generation);
    histogram_bins_.release_older(snapshot.generation);
    return snapshot;
}

// Each clear drops its table outside its lock; a reader that already holds a guard keeps the table
// alive.
void IntegratorCore::invalidate_lut_caches() {
    lut_1d_.clear();
    lut_2d_.clear();
    histogram_bins_.clear();
}

// Bins are reused when both n_bins and the generation match. When histogram_bins gives no result,
// nullptr is returned and nothing is stored, so the next call tries again.
HistogramBinCache::Shared IntegratorCore::ensure_histogram_bins(std::size_t n_bins, const GeometrySnapshot& geometry) {
    if (!geometry.radial) fault("histogram requested before the geometry was built");
    if (auto hit = histogram_bins_.find(n_bins, geometry.generation)) return hit;
    std::optional<HistogramBins> built = histogram_bins(*geometry.radial, n_bins);
    if (!built) return nullptr;
    return histogram_bins_.store(n_bins, geometry.generation,
                                 std::make_shared<const HistogramBins>(std::move(*built)));
}

// The histogram method has no table key. The range goes into the key as the bit patterns of its
// binned form. For example, d_A with a range of (1.0, 2.0) becomes the q range (2π/2, 2π/1) = (π,
// 2π).
std::optional<Lut1dKey> IntegratorCore::lut_1d_key(std::uint64_t n_points) const {
    Lut1dKey key;
    switch (method_.kind) {
        case IntegrationMethod::Kind::Histogram: return std::nullopt;
        case IntegrationMethod::Kind::Counting: key.variant = LutVariant::Counting; break;
        case IntegrationMethod::Kind::PixelSplit: key.variant = LutVariant::PixelSplit; break;
        case IntegrationMethod::Kind::Supersampled:
            key.variant = LutVariant::Supersampled;
            key.n_ss = method_.n_ss;
            break;
    }
    if (radial_range_) key.radial_range = bits_of(binned_range(unit_, *radial_range_));
    key.n_points = n_points;
    key.unit = unit_;
    return key;
}

// The tag is 0, 1 or 2 for the method, plus 3 when an azimuthal pair is given. Supersampled with a
// pair therefore gives tag 5, and variant() gives 5 % 3 = 2, which is Supersampled.
std::optional<Lut2dKey> IntegratorCore::lut_2d_key(std::uint64_t n_radial, std::uint64_t n_azimuthal,
                                                   std::optional<AzimuthalPair> pair) const {
    Lut2dKey key;
    switch (method_.kind) {
        case IntegrationMethod::Kind::Histogram: return std::nullopt;
        case IntegrationMethod::Kind::Counting: key.tag = 0; break;
        case IntegrationMethod::Kind::PixelSplit: key.tag = 1; break;
        case IntegrationMethod::Kind::Supersampled:
            key.tag = 2;
            key.n_ss = method_.n_ss;
            break;
    }
    if (pair) {
        key.tag = static_cast<std::uint8_t>(key.tag + 3);
        key.azimuthal_pair = bits_of({pair->origin, pair->step});
    }
    key.n_radial = n_radial;
    key.n_azimuthal = n_azimuthal;
    key.unit = unit_;
    return key;
}

namespace {
void check_geometry_for_tables(const GeometrySnapshot& g) {
    if (!g.radial) fault("lookup table requested before the geometry was built");
}

void require_chi(const GeometrySnapshot& g) {
    if (!g.chi) fault("2D lookup table requested without the chi array");
}

// The pixel-splitting and supersampling builders evaluate the few centre chi
// values they need themselves when the geometry has no chi array.
std::span<const double> chi_if_any(const GeometrySnapshot& g) {
    return g.chi ? std::span<const double>(*g.chi) : std::span<const double>();
}
}  // namespace

// Dereferences g.radial without a check; both callers check for it first.
CsrLut build_lut_1d(const Poni& poni, const Lut1dKey& key, const GeometrySnapshot& g) {
    std::optional<std::pair<double, double>> range;
    if (key.radial_range) range = doubles_of(*key.radial_range);
    const auto n = static_cast<std::size_t>(key.n_points);
    switch (key.variant) {
        case LutVariant::Counting: return build_counting_lut_1d(*g.radial, n, range);
        case LutVariant::PixelSplit:
            return build_pixel_split_lut_1d(poni, g.rows, g.cols, key.unit, *g.radial, n, range);
        case LutVariant::Supersampled:
            return build_supersampled_lut_1d(poni, g.rows, g.cols, key.unit, *g.radial, n, key.n_ss, range);
    }
    // Reached only for a LutVariant value outside the three handled cases.
    fault("unknown 1D table variant");
}

CsrLut build_lut_2d(const Poni& poni, const Lut2dKey& key, const GeometrySnapshot& g) {
    std::optional<std::pair<double, double>> pair;
    if (key.azimuthal_pair) pair = doubles_of(*key.azimuthal_pair);
    const auto nr = static_cast<std::size_t>(key.n_radial);
    const auto na = static_cast<std::size_t>(key.n_azimuthal);
    switch (key.variant()) {
        // Counting bins every pixel by its chi, so it needs the full chi array.
        case LutVariant::Counting: require_chi(g); return build_counting_lut_2d(*g.radial, *g.chi, nr, na, pair);
        case LutVariant::PixelSplit:
            return build_pixel_split_lut_2d(poni, g.rows, g.cols, key.unit, *g.radial, chi_if_any(g), nr, na, pair);
        case LutVariant::Supersampled:
            return build_supersampled_lut_2d(poni, g.rows, g.cols, key.unit, *g.radial, chi_if_any(g), nr, na,
                                             key.n_ss, pair);
    }
    fault("unknown 2D table variant");
}

namespace {

// The cached form of a key's table: built straight into pixel-major form by
// the pixel-splitting and supersampling builders, transposed from CSR for
// counting tables.
std::shared_ptr<const TableEntry> table_entry_1d(const Poni& poni, const Lut1dKey& key, const GeometrySnapshot& g) {
    std::optional<std::pair<double, double>> range;
    if (key.radial_range) range = doubles_of(*key.radial_range);
    const auto n = static_cast<std::size_t>(key.n_points);
    const std::size_t n_pixels = g.rows * g.cols;
    switch (key.variant) {
        // Counting falls through to the CSR build below, and the TableEntry constructor converts
        // that table to the pixel-major form.
        case LutVariant::Counting: break;
        case LutVariant::PixelSplit:
            return std::make_shared<const TableEntry>(
                build_pixel_split_table_1d(poni, g.rows, g.cols, key.unit, *g.radial, n, range), n_pixels);
        case LutVariant::Supersampled:
            return std::make_shared<const TableEntry>(
                build_supersampled_table_1d(poni, g.rows, g.cols, key.unit, *g.radial, n, key.n_ss, range), n_pixels);
    }
    return std::make_shared<const TableEntry>(build_lut_1d(poni, key, g), n_pixels);
}

std::shared_ptr<const TableEntry> table_entry_2d(const Poni& poni, const Lut2dKey& key, const GeometrySnapshot& g) {
    std::optional<std::pair<double, double>> pair;
    if (key.azimuthal_pair) pair = doubles_of(*key.azimuthal_pair);
    const auto nr = static_cast<std::size_t>(key.n_radial);
    const auto na = static_cast<std::size_t>(key.n_azimuthal);
    const std::size_t n_pixels = g.rows * g.cols;
    switch (key.variant()) {
        case LutVariant::Counting: break;
        case LutVariant::PixelSplit:
            return std::make_shared<const TableEntry>(
                build_pixel_split_table_2d(poni, g.rows, g.cols, key.unit, *g.radial, chi_if_any(g), nr, na, pair),
                n_pixels);
        case LutVariant::Supersampled:
            return std::make_shared<const TableEntry>(
                build_supersampled_table_2d(poni, g.rows, g.cols, key.unit, *g.radial, chi_if_any(g), nr, na,
                                            key.n_ss, pair),
                n_pixels);
    }
    return std::make_shared<const TableEntry>(build_lut_2d(poni, key, g), n_pixels);
}

}  // namespace

// Tables are built without any lock held: the snapshot's arrays are shared
// references that no rebuild can change, and the build's parallel loops never
// wait on a lock. The store then keeps whichever table of this key and
// generation arrived first, and the guard returns the table of the caller's
// key in every case.
Lut1dGuard IntegratorCore::ensure_lut_1d(const Lut1dKey& key, const GeometrySnapshot& geometry) {
    // A hit returns at once. On a miss the table is built without a lock, and store may return an
    // equal table that another thread stored first.
    if (SharedLut hit = lut_1d_.find(key, geometry.generation)) return Lut1dGuard(std::move(hit));
    check_geometry_for_tables(geometry);
    auto built = table_entry_1d(poni_, key, geometry);
    return Lut1dGuard(lut_1d_.store(key, geometry.generation, std::move(built)));
}

Lut2dGuard IntegratorCore::ensure_lut_2d(const Lut2dKey& key, const GeometrySnapshot& geometry) {
    if (SharedLut hit = lut_2d_.find(key, geometry.generation)) return Lut2dGuard(std::move(hit));
    check_geometry_for_tables(geometry);
    // The counting 2-D table reads the chi of every pixel; the others only a
    // few values (or none), which they evaluate themselves.
    if (!geometry.chi && key.variant() == LutVariant::Counting) {
        // The table is built from a snapshot that has chi, and is stored under that snapshot's
        // generation.
        const GeometrySnapshot with_chi = ensure_geometry(geometry.rows, geometry.cols, true);
        auto built = table_entry_2d(poni_, key, with_chi);
        return Lut2dGuard(lut_2d_.store(key, with_chi.generation, std::move(built)));
    }
    auto built = table_entry_2d(poni_, key, geometry);
    return Lut2dGuard(lut_2d_.store(key, geometry.generation, std::move(built)));
}

// Checks the geometry first. Only q_A^-1 and q_nm^-1 get the wavelength check here.
Result<void> IntegratorCore::check_integrable() const {
    if (auto geometry = check_geometry(poni_); !geometry) return geometry;
    const bool q_unit = unit_ == RadialUnit::QInvAngstrom || unit_ == RadialUnit::QInvNanometre;
    if (q_unit && !(poni_.wavelength > 0.0)) return fail(Error::value("Wavelength must be positive for q conversion"));
    return {};
}

Result<void> IntegratorCore::check_mask_for(std::size_t rows, std::size_t cols) const {
    // Works on a local copy of the shared pointer. No mask, or a mask of the same shape as the
    // image, passes.
    const std::shared_ptr<const Mask> mask = mask_;
    if (!mask || (mask->rows == rows && mask->cols == cols)) return {};
    return fail(Error::value("mask shape " + std::to_string(mask->rows) + " \u00d7 " + std::to_string(mask->cols) +
                             " does not match image shape " + std::to_string(rows) + " \u00d7 " +
                             std::to_string(cols)));
}

// The counts are of builds and stores, not of cache hits, so a table found in the cache adds
// nothing.
IntegratorCore::BuildCounts IntegratorCore::build_counts() const noexcept {
    return BuildCounts{geometry_.builds(), lut_1d_.builds(), lut_2d_.builds()};
}

}  // namespace quelvane
