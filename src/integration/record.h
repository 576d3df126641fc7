// The content of one integration result as handed to Python: plain movable
// data, so batch workers can build records off the interpreter thread and the
// binding wraps them later without copying the arrays.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "integration/core.h"

namespace quelvane {

struct IntegrationRecord {
    std::vector<double> intensity;
    std::optional<std::vector<double>> radial;         // 1-D bin centres
    std::optional<std::vector<double>> azimuthal;      // never filled by the integrator
    std::optional<std::vector<double>> errors;         // only when requested
    std::optional<std::vector<double>> azimuthal_std;  // 1-D spread, only when requested
    std::optional<std::uint64_t> n_radial;             // 2-D only
    std::optional<std::uint64_t> n_azimuthal;          // 2-D only
    std::shared_ptr<const std::vector<double>> count;   // per-bin normalisation sum (shared, never changed)
    std::optional<std::vector<double>> cake_radial;     // 2-D radial bin centres
    std::optional<std::vector<double>> cake_azimuthal;  // 2-D azimuthal bin centres, radians

    static IntegrationRecord from_1d(Profile1d&& p) {
        IntegrationRecord r;
        r.intensity = std::move(p.intensity);
        r.radial = std::move(p.radial);
        r.errors = std::move(p.errors);
        r.azimuthal_std = std::move(p.azimuthal_std);
        r.count = std::move(p.count);
        return r;
    }

    // n_radial and n_azimuthal are the requested counts (the histogram method
    // returns only n_radial intensities).
    static IntegrationRecord from_2d(Profile2d&& p, std::uint64_t n_radial, std::uint64_t n_azimuthal) {
        IntegrationRecord r;
        r.intensity = std::move(p.intensity);
        r.errors = std::move(p.errors);
        r.n_radial = n_radial;
        r.n_azimuthal = n_azimuthal;
        r.count = std::move(p.count);
        r.cake_radial = std::move(p.radial);
        r.cake_azimuthal = std::move(p.azimuthal);
        return r;
    }
};

}  // namespace quelvane
