// From a calibrant image to a verified detector geometry in one call.
//
// Peaks are picked against a median/MAD noise estimate with excluded pixels
// (mask, non-finite values, optionally negative values: the gaps of counting
// detectors) left out and peaks next to them dropped. Starting geometries come
// from the automatic methods on an even thinning of the peaks (and, for the
// radial method, from the inner rings alone, which stay concentric on tilted
// detectors); for calibrants whose rings are orders of one spacing, untilted
// geometries at twice and half the distance are added. Each start is polished
// on the peaks with every peak relabelled to its nearest ring, then verified
// against the whole image (verify.h). The verified candidate with the best
// score wins; when none verifies, peaks are picked again at a lower threshold
// before giving up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "calibration/auto.h"
#include "calibration/verify.h"
#include "common/error.h"
#include "poni/poni.h"

namespace quelvane::calibration {

struct CalibrateOptions {
    AutoMethod method = AutoMethod::Auto;
    AutoOptions auto_options;  // method settings; method and free are taken from here
    std::optional<double> valley_size;
    double threshold_factor = 3.0;   // in robust standard deviations of the residual
    bool negative_is_gap = true;     // pixels below zero are excluded
    std::size_t mask_margin = 3;     // px
    bool polish = true;
    bool require_verified = true;    // false: return the best candidate unverified
    std::size_t max_auto_peaks = 4000;
    std::size_t max_polish_peaks = 3000;
    std::size_t max_sample_pixels = 1u << 20;
    VerifyOptions verify;
};

struct CalibrationReport {
    Poni poni;
    bool confident = false;
    double rms_rad = 0.0;
    double rms_px = 0.0;
    std::size_t n_peaks = 0;  // usable peaks picked
    std::size_t n_peaks_on_rings = 0;
    std::vector<std::size_t> rings;  // calibrant rings used
    double peak_fraction_on_rings = 0.0;
    double chance_fraction = 0.0;
    std::size_t rings_predicted = 0;
    std::size_t rings_seen = 0;
    std::size_t rings_unexplained = 0;  // strong profile bumps no predicted ring explains
    // One standard error per parameter (distance, poni1, poni2, rot1, rot2,
    // rot3, wavelength); nothing for a fixed one.
    std::array<std::optional<double>, 7> std_errors{};
    std::string start;  // which start won, e.g. "radial", "ransac, 2x distance"
    double threshold_factor = 0.0;  // of the peak pass that gave the result
    std::vector<Point> peaks;
    std::vector<std::optional<std::uint64_t>> ring_of_peak;
    std::string reason;  // why it is not confident (require_verified = false)
};

// `image` rows × cols in row-major order; `mask` empty or one byte per pixel
// (non-zero = excluded). Errors (value): the pixel sizes or wavelength not
// positive and finite, no peaks found, and "no geometry could be verified:
// ..." naming what was tried and what to change.
Result<CalibrationReport> calibrate_image(std::span<const double> image, std::size_t rows, std::size_t cols,
                                          std::span<const std::uint8_t> mask, std::span<const double> d_spacings,
                                          double wavelength, double pixel1, double pixel2,
                                          const CalibrateOptions& options);

// Standard errors of the free parameters of a geometry fitted to points on
// known rings: sqrt(diag(s² (JᵀJ)⁻¹)) with s² = Σr² / (n − m), from a
// forward-difference Jacobian of the two-theta residuals.
std::array<std::optional<double>, 7> standard_errors(const Poni& poni, std::span<const Point> peaks,
                                                     std::span<const std::optional<std::uint64_t>> ring,
                                                     std::span<const double> d_spacings,
                                                     const std::array<bool, 7>& free);

}  // namespace quelvane::calibration
