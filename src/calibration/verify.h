// Verification of a candidate detector geometry: does it explain the data?
//
// Any geometry with six free parameters fits a few peaks, and a calibrant with
// many rings catches stray peaks on some ring by chance. A geometry is trusted
// only when
// - at least kMinRings calibrant rings carry peaks and at least
//   kMinPeaksOnRings peaks lie on rings;
// - the share of peaks within `assign_tol_px` of a ring beats what chance
//   gives for that calibrant's ring density (the share of the detector's
//   pixels, or of the two-theta band, lying that close to a ring) by a third
//   of the way from chance to 1;
// - with an image: the rings the geometry predicts within the two-theta band
//   of the peaks stand out of the azimuthally averaged profile as bumps with
//   dips on both sides, and strong bumps of the profile lie on predicted
//   rings. A wrong order (n for 2n), a wrong calibrant and a chance match
//   predict rings where the image has none, or leave rings unexplained.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "calibration/ellipse.h"
#include "poni/poni.h"

namespace quelvane::calibration {

inline constexpr std::size_t kMinRings = 3;
inline constexpr std::size_t kMinPeaksPerRing = 3;
inline constexpr std::size_t kMinPeaksOnRings = 20;

struct VerifyOptions {
    double assign_tol_px = 2.5;         // a peak this close to a ring lies on it
    double min_on_ring_fraction = 0.25;
    double min_gain_over_chance = 1.0 / 3.0;
    // Profile test of the predicted rings.
    double min_seen_fraction = 0.75;
    double bin_px = 0.5;         // profile bin width
    double near_px = 1.5;        // a ring's bump lies within this of its prediction
    double window_px = 15.0;     // the dips are looked for this far out
    double seen_deviations = 4.0;
    double seen_contrast = 0.005;  // of the dips' level; low-contrast rings still count
};

// Valid pixels of an image prepared once for many verifications: a regular
// subsample (every `stride`-th row and column) of the pixels not excluded,
// values clipped at their 99.9 % quantile (hot pixels).
struct PixelSample {
    std::vector<double> d1, d2, value;
    std::size_t stride = 1;
};
PixelSample sample_pixels(std::span<const double> image, std::size_t rows, std::size_t cols,
                          std::span<const std::uint8_t> excluded, std::size_t max_pixels);

struct Verification {
    bool passed = false;
    std::string reason;  // why it failed; empty when passed
    std::size_t n_peaks = 0;
    std::size_t n_on_rings = 0;
    double on_fraction = 0.0;
    double chance_fraction = 0.0;
    std::vector<std::size_t> rings;  // calibrant rings carrying >= kMinPeaksPerRing peaks
    std::vector<std::optional<std::uint64_t>> ring_of_peak;
    std::size_t rings_predicted = 0;  // resolved rings within the peaks' band (image only)
    std::size_t rings_seen = 0;
    // Strong bumps of the profile (within the band of all peaks) that no
    // predicted ring explains (image only); more than max(1, seen / 4) fail.
    std::size_t rings_unexplained = 0;
    // Ordering of verified candidates: peaks on rings beyond chance, scaled
    // by the share of predicted rings seen.
    double score = 0.0;
};

// Peaks only: chance is the share of the peaks' two-theta band within the
// tolerance of a ring; a predicted ring counts as seen when it carries at
// least a tenth of the median number of peaks of the rings that carry any.
Verification verify_peaks(const Poni& poni, std::span<const Point> peaks, std::span<const double> d_spacings,
                          const VerifyOptions& options);

// Peaks and image pixels.
Verification verify_image(const Poni& poni, std::span<const Point> peaks, const PixelSample& pixels,
                          std::span<const double> d_spacings, const VerifyOptions& options);

// Whether every spacing is d_0 / n for a whole n (within 0.1 %): orders of one
// spacing, where twice or half the distance fits the ring sizes as well.
bool is_harmonic(std::span<const double> d_spacings);

// Where the direct beam meets the detector plane, in pixel-index
// coordinates (d1, d2); nothing when the beam runs parallel to it.
std::optional<Point> beam_centre_px(const Poni& poni);

}  // namespace quelvane::calibration
