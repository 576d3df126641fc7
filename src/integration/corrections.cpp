#include "integration/corrections.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <utility>

#include "parallel/large_array.h"
#include "parallel/parallel.h"

namespace quelvane {
namespace {

// Pixels per parallel chunk of the correction passes.
using parallel::kPixelGrain;

SharedArray share(std::vector<double>&& v) { return std::make_shared<const std::vector<double>>(std::move(v)); }

// The radial array for a unit. In radians it is two-theta itself, shared
// rather than copied (the conversion is the identity).
SharedArray radial_of(const SharedArray& two_theta, const RadialConverter& to_unit) {
    if (to_unit.unit() == RadialUnit::TwoThetaRad) return two_theta;
    const auto& tth = *two_theta;
    std::vector<double> radial(tth.size());
    parallel::for_chunks(tth.size(), kPixelGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) radial[k] = to_unit(tth[k]);
    });
    return share(std::move(radial));
}

// Polarization and combined correction. Without a factor every polarization
// value is 1.0, so the correction is the solid angle itself (1.0 * s == s
// exactly) and no polarization array is stored (null means all 1.0). A flat
// of the image's shape multiplies the result; with the solid angle switched
// off its factor is 1.
std::pair<SharedArray, SharedArray> corrections_of(const SharedArray& two_theta, const SharedArray& chi,
                                                   const SharedArray& solid_angle, const CorrectionSettings& s,
                                                   std::size_t rows, std::size_t cols) {
    SharedArray polarization, correction;
    if (s.polarization_factor)
        polarization = share(polarization_image(*two_theta, *chi, s.polarization_factor, s.polarization_offset));
    if (s.solid_angle) {
        correction = polarization ? share(combined_correction(*polarization, *solid_angle)) : solid_angle;
    } else {
        correction = polarization ? polarization : share(std::vector<double>(two_theta->size(), 1.0));
    }
    if (s.flat && s.flat_rows == rows && s.flat_cols == cols)
        correction = share(combined_correction(*correction, *s.flat));
    return {std::move(polarization), std::move(correction)};
}

}  // namespace

std::vector<double> solid_angle_image(const Poni& poni, std::size_t rows, std::size_t cols) {
    std::vector<double> out = large_vector<double>(rows * cols);
    const double L = poni.distance;
    const double LL = L * L;
    parallel::for_chunks(rows, std::max<std::size_t>(1, kPixelGrain / std::max<std::size_t>(cols, 1)),
                         [&](std::size_t r0, std::size_t r1) {
                             for (std::size_t i = r0; i < r1; ++i) {
                                 const double a = (static_cast<double>(i) + 0.5) * poni.pixel1 - poni.poni1;
                                 const double aa = a * a;
                                 double* row = out.data() + i * cols;
                                 for (std::size_t j = 0; j < cols; ++j) {
                                     const double b = (static_cast<double>(j) + 0.5) * poni.pixel2 - poni.poni2;
                                     const double r = std::sqrt(aa + b * b + LL);
                                     const double v = L / r;
                                     row[j] = v * v * v;
                                 }
                             }
                         });
    return out;
}

std::vector<double> polarization_image(std::span<const double> two_theta, std::span<const double> chi,
                                       std::optional<double> factor, double offset) {
    const std::size_t n = std::min(two_theta.size(), chi.size());
    if (!factor) return std::vector<double>(n, 1.0);
    const double f = *factor;
    std::vector<double> out(n);
    parallel::for_chunks(n, kPixelGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const double ct = std::cos(two_theta[k]);
            const double u = ct * ct;
            const double one_minus = 1.0 - u;
            const double one_plus = 1.0 + u;
            const double term = std::cos(2.0 * (chi[k] - offset)) * f * one_minus;
            out[k] = 0.5 * (one_plus - term);
        }
    });
    return out;
}

std::vector<double> combined_correction(std::span<const double> polarization, std::span<const double> solid_angle) {
    const std::size_t n = std::min(polarization.size(), solid_angle.size());
    std::vector<double> out(n);
    parallel::for_chunks(n, kPixelGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) out[k] = polarization[k] * solid_angle[k];
    });
    return out;
}


GeometryCache::GeometryCache(const Poni& poni, RadialUnit unit, std::optional<double> polarization_factor)
    : poni_(poni), state_("geometry state lock poisoned") {
    auto w = state_.write();
    w->unit = unit;
    w->settings.polarization_factor = polarization_factor;
}

GeometrySnapshot GeometryCache::snapshot_of(const State& s) {
    return GeometrySnapshot{s.rows,  s.cols,        s.generation,   s.two_theta, s.radial,
                            s.chi,   s.solid_angle, s.polarization, s.correction};
}

GeometrySnapshot GeometryCache::ensure(std::size_t rows, std::size_t cols, bool with_chi) {
    RadialUnit unit{};
    CorrectionSettings settings;
    std::uint64_t version = 0;
    bool same_shape = false;
    {
        auto r = state_.read();
        same_shape = r->built && r->rows == rows && r->cols == cols;
        if (same_shape && (r->chi || !with_chi)) return snapshot_of(*r);
        unit = r->unit;
        settings = r->settings;
        version = r->settings_version;
    }
    if (same_shape) {
        // Only chi is missing: computed alone (outside the lock, as below) and
        // added to the current arrays, whose unit and settings it does not
        // depend on. A racing caller's copy is the same values.
        const SharedArray chi = share(chi_image(poni_, rows, cols));
        {
            auto w = state_.write();
            if (w->built && w->rows == rows && w->cols == cols) {
                if (!w->chi) w->chi = chi;
                return snapshot_of(*w);
            }
        }
        return ensure(rows, cols, with_chi);  // another shape was built meanwhile
    }
    with_chi = with_chi || settings.polarization_factor.has_value();
    // The arrays are computed without holding the lock and committed only when
    // complete: a failed conversion (a q unit without a positive wavelength)
    // leaves the previous state intact and unpoisoned, and no lock is held
    // while the parallel loops run (a pool thread waiting in a loop may pick up
    // another task that needs this lock). Setters run only on a sole holder, so
    // unit and factor cannot change meanwhile; two racing builders of the same
    // shape both compute and the first commit wins.
    const RadialConverter to_unit(unit, poni_);
    const SharedArray two_theta = share(two_theta_image(poni_, rows, cols));
    const SharedArray radial = radial_of(two_theta, to_unit);
    const SharedArray chi = with_chi ? share(chi_image(poni_, rows, cols)) : nullptr;
    const SharedArray solid_angle = share(solid_angle_image(poni_, rows, cols));
    auto [polarization, correction] = corrections_of(two_theta, chi, solid_angle, settings, rows, cols);

    auto w = state_.write();
    if (w->built && w->rows == rows && w->cols == cols) {
        if (!w->chi) w->chi = chi;
        return snapshot_of(*w);
    }
    if (w->unit != unit || w->settings_version != version) fault("geometry settings changed during a rebuild");
    w->rows = rows;
    w->cols = cols;
    w->built = true;
    ++w->generation;
    w->two_theta = two_theta;
    w->radial = radial;
    w->chi = chi;
    w->solid_angle = solid_angle;
    w->polarization = std::move(polarization);
    w->correction = std::move(correction);
    builds_.fetch_add(1);
    return snapshot_of(*w);
}

GeometrySnapshot GeometryCache::snapshot() const {
    auto r = state_.read();
    return snapshot_of(*r);
}

SharedArray GeometryCache::correction() const {
    auto r = state_.read();
    return r->correction;
}

void GeometryCache::set_polarization_factor(std::optional<double> factor) {
    CorrectionSettings settings;
    {
        auto r = state_.read();
        settings = r->settings;
    }
    settings.polarization_factor = factor;
    set_corrections(settings);
}

void GeometryCache::set_corrections(const CorrectionSettings& settings) {
    // Called only on a sole holder of the core, so the arrays read here are
    // still current when the write section commits the new ones.
    const GeometrySnapshot current = snapshot();
    SharedArray chi = current.chi, polarization, correction;
    if (current.two_theta) {
        // A polarization factor needs the chi array the geometry may have left out.
        if (!chi && settings.polarization_factor) chi = share(chi_image(poni_, current.rows, current.cols));
        std::tie(polarization, correction) =
            corrections_of(current.two_theta, chi, current.solid_angle, settings, current.rows, current.cols);
    }
    auto w = state_.write();
    w->settings = settings;
    ++w->settings_version;
    if (w->built) {
        if (w->two_theta != current.two_theta) fault("geometry arrays changed during a correction change");
        if (!w->chi) w->chi = chi;
        w->polarization = std::move(polarization);
        w->correction = std::move(correction);
    }
}

void GeometryCache::set_unit(RadialUnit unit) {
    const GeometrySnapshot current = snapshot();
    {
        auto r = state_.read();
        if (r->unit == unit) return;
    }
    // Converted before the write section: a q unit without a positive
    // wavelength fails here and leaves unit and arrays untouched.
    SharedArray radial;
    if (current.two_theta) radial = radial_of(current.two_theta, RadialConverter(unit, poni_));
    auto w = state_.write();
    if (w->built) {
        if (w->two_theta != current.two_theta) fault("geometry arrays changed during a unit change");
        w->radial = std::move(radial);
        ++w->generation;
    }
    w->unit = unit;
}

}  // namespace quelvane
