// Per-pixel corrections and the per-image geometry state of an integrator.
//
// For one image shape the state keeps every pixel's two-theta, chi, radial
// value (current unit), solid-angle factor, polarization factor and their
// product, the combined correction that integration divides by. The arrays
// are built once per shape behind a read-write lock; readers take a snapshot
// of shared references, so a later rebuild never changes an array somebody is
// still reading.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "geometry/geometry.h"
#include "integration/locked.h"
#include "poni/poni.h"

namespace quelvane {

using SharedArray = std::shared_ptr<const std::vector<double>>;

// Solid-angle factor of every pixel centre (rows * cols, row-major):
// v = L / sqrt(a*a + b*b + L*L), factor v*v*v, with a, b the untransformed
// offsets of the centre from the point of normal incidence. Rotations are
// deliberately not used: the factor is that of the untilted detector.
std::vector<double> solid_angle_image(const Poni& poni, std::size_t rows, std::size_t cols);

// Polarization factor P = 0.5 * ((1 + u) - f * cos(2 (chi - offset)) * (1 - u))
// with u = cos^2(two_theta) and `offset` the angle of the polarization plane
// (radians); all 1.0 without a factor (not the f = 0 value).
std::vector<double> polarization_image(std::span<const double> two_theta, std::span<const double> chi,
                                       std::optional<double> factor, double offset = 0.0);

// The per-integrator corrections folded into the normalization array c:
// c = S * P * F, S the solid angle (1 when switched off), P the polarization
// (1 without a factor), F the flat field (1 without one; used only for images
// of the flat's shape).
struct CorrectionSettings {
    std::optional<double> polarization_factor;
    double polarization_offset = 0.0;
    bool solid_angle = true;
    SharedArray flat;
    std::size_t flat_rows = 0, flat_cols = 0;
};

// Element-wise polarization * solid_angle.
std::vector<double> combined_correction(std::span<const double> polarization, std::span<const double> solid_angle);

// A consistent view of the geometry state for one shape. `generation` changes
// whenever the radial array is rebuilt (new shape or new unit), so tables can
// be tied to the arrays they were built from.
struct GeometrySnapshot {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::uint64_t generation = 0;
    SharedArray two_theta;
    SharedArray radial;
    SharedArray chi;  // null until a caller asks for it (or a polarization factor needs it)
    SharedArray solid_angle;
    SharedArray polarization;  // null without a polarization factor: all 1.0
    SharedArray correction;    // without a factor or flat, the solid-angle array itself
};

class GeometryCache {
public:
    GeometryCache(const Poni& poni, RadialUnit unit, std::optional<double> polarization_factor);

    // Makes the arrays valid for (rows, cols) and returns a snapshot of them;
    // every rebuild gives the snapshot a new, larger generation. A failure (a
    // q unit without a positive wavelength) leaves the state exactly as it was.
    // Without with_chi the chi array is left out unless the corrections need
    // it (its snapshot member may then be null); asked for later, it is added
    // to the same generation, since it depends on neither unit nor settings.
    GeometrySnapshot ensure(std::size_t rows, std::size_t cols, bool with_chi = true);

    // Current snapshot (empty arrays before the first build).
    GeometrySnapshot snapshot() const;

    // The shared combined correction array (null before the first build).
    SharedArray correction() const;

    // Stores the factor and, when arrays exist, recomputes polarization and
    // correction from the cached two-theta and chi.
    void set_polarization_factor(std::optional<double> factor);
    // Same for every correction setting at once.
    void set_corrections(const CorrectionSettings& settings);

    // Stores the unit and, when arrays exist, converts two-theta to it. Fault
    // "Wavelength must be positive for q conversion" for a q unit without a
    // positive wavelength, raised before anything changes.
    void set_unit(RadialUnit unit);

    // Number of full per-shape builds so far (for tests and diagnostics).
    std::uint64_t builds() const noexcept { return builds_.load(); }

private:
    struct State {
        RadialUnit unit = RadialUnit::TwoThetaRad;
        CorrectionSettings settings;
        std::uint64_t settings_version = 0;
        std::size_t rows = 0;
        std::size_t cols = 0;
        bool built = false;
        std::uint64_t generation = 0;
        SharedArray two_theta, radial, chi, solid_angle, polarization, correction;
    };
    static GeometrySnapshot snapshot_of(const State& s);

    Poni poni_;
    PoisonRwLock<State> state_;
    std::atomic<std::uint64_t> builds_{0};
};

}  // namespace quelvane
