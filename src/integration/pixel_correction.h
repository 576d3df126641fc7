// The per-pixel corrections of one integration, applied while the sums are
// formed (no corrected copy of the image is made).
//
// For a raw pixel value I at flat index p the engine uses
//
//   kept       p is not masked (user mask, or a flat value <= 0 or not finite),
//              low <= I <= high when a valid range is set (dead and gap pixels
//              that counting detectors mark with -1, -2 fall below low;
//              saturated ones above high), and the pixel centre lies inside
//              the azimuthal sector / radial band of the call, when given;
//   signal     J = I - D[p]                  (D: dark image, 0 without one)
//   norm       c[p] = S[p] * P[p] * F[p]      (solid angle, polarization, flat;
//                                              every factor 1 when switched off)
//   corrected  x = J / c[p] / n               (n: the call's normalization factor)
//   variance   V[p] (the user's array) or max(I, 0) (Poisson, of the raw counts)
//
// A bin's intensity is sum(w J) / (n * sum(w c)) over its kept entries (w: the
// entry's weight), its Poisson or user error sqrt(sum(w^2 V)) / (n * sum(w c)).
// c already holds S, P and F: it is built once per geometry and settings, never
// per frame. The struct only points at arrays owned by the caller; it is cheap
// to copy and every member function is inline, so kernels call it per pixel.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace quelvane {

// The Poisson variance of a raw value: max(I, 0), 0 for not-a-number.
inline double poisson_variance(double raw) noexcept { return raw > 0.0 ? raw : 0.0; }

struct PixelCorrection {
    const double* correction = nullptr;     // c per pixel (never null in a kernel)
    const std::uint8_t* mask = nullptr;     // non-zero = left out; null = none
    const double* dark = nullptr;           // subtracted; null = none
    const double* variance = nullptr;       // user variance; null = Poisson of the raw value
    bool has_valid_range = false;
    double valid_low = -std::numeric_limits<double>::infinity();
    double valid_high = std::numeric_limits<double>::infinity();
    double normalization_factor = 1.0;
    // Pixel-centre selections (null = none): chi in [chi_low, chi_low + chi_span)
    // taken cyclically (radians), radial value in [radial_low, radial_high].
    const double* chi = nullptr;
    double chi_low = 0.0, chi_span = 0.0;
    const double* radial = nullptr;
    double radial_low = 0.0, radial_high = 0.0;

    // True when only c, the mask and the normalization factor act: the sums
    // are then the plain ones (J = I, Poisson variance, every unmasked pixel).
    bool per_frame_free() const noexcept {
        return dark == nullptr && variance == nullptr && !has_valid_range && chi == nullptr && radial == nullptr;
    }

    // True when only c and the normalization factor act (per_frame_free and no
    // mask): every pixel takes part with J = I.
    bool only_correction() const noexcept { return mask == nullptr && per_frame_free(); }

    // True when every pixel takes part (no mask, valid range or selection).
    bool keeps_all() const noexcept {
        return mask == nullptr && !has_valid_range && chi == nullptr && radial == nullptr;
    }
    // Whether pixel p with raw value `raw` takes part.
    [[gnu::always_inline]] bool keeps(std::size_t p, double raw) const noexcept {
        if (mask != nullptr && mask[p] != 0) return false;
        if (has_valid_range && (raw < valid_low || raw > valid_high)) return false;
        if (chi != nullptr && !in_sector(chi[p])) return false;
        if (radial != nullptr && !(radial[p] >= radial_low && radial[p] <= radial_high)) return false;
        return true;
    }
    // keeps, its tests of the pixel combined bit by bit: only the tests of
    // which settings are set branch, and those stay the same along a walk.
    // The corrected one-bin-per-pixel walk measured faster with it; the walks
    // of several entries per pixel measured faster with keeps.
    [[gnu::always_inline]] bool keeps_branch_free(std::size_t p, double raw) const noexcept {
        bool keep = true;
        if (mask != nullptr) keep &= mask[p] == 0;
        if (has_valid_range) keep &= !(raw < valid_low) & !(raw > valid_high);
        if (chi != nullptr) keep &= in_sector(chi[p]);
        if (radial != nullptr) keep &= (radial[p] >= radial_low) & (radial[p] <= radial_high);
        return keep;
    }

    double signal(std::size_t p, double raw) const noexcept { return dark != nullptr ? raw - dark[p] : raw; }

    double pixel_variance(std::size_t p, double raw) const noexcept {
        return variance != nullptr ? variance[p] : poisson_variance(raw);
    }

    // The fully corrected value x of a kept pixel (not finite where c is 0).
    double corrected(std::size_t p, double raw) const noexcept {
        return signal(p, raw) / correction[p] / normalization_factor;
    }

    bool in_sector(double x) const noexcept {
        constexpr double kTurn = 6.283185307179586;  // 2 pi
        double d = x - chi_low;
        if (!(d >= 0.0 && d < kTurn)) d -= kTurn * std::floor(d / kTurn);
        return d < chi_span;
    }
};

}  // namespace quelvane
