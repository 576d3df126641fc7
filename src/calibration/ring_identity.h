// Ring identification: which calibrant ring each fitted ellipse shows.
//
// For a detector roughly perpendicular to the beam a ring's radius is
// D·tan(2θ_k), so semi_major / tan(2θ_k) is the same for every ring. Every
// (anchor ellipse, anchor ring) hypothesis predicts the rings of the other
// ellipses from their size ratios; among the consistent hypotheses the one
// matching the most ellipses wins, then the one leaving fewer predicted rings
// unseen between its matched rings, then the one with the smallest spread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "calibration/ellipse.h"

namespace quelvane::calibration {

struct RingIdOptions {
    double ratio_tolerance = 0.02;  // relative tolerance of predicted tangents and of the scale spread
    std::uint64_t max_anchor_ring = 8;
    std::uint64_t min_matches = 3;
};

struct RingIdentification {
    std::vector<std::optional<std::size_t>> ring_index;  // per ellipse
    std::size_t n_matched = 0;
    bool confident = false;
    std::optional<std::size_t> anchor_ring;  // ring of the first ellipse
};

// `ellipses` are expected sorted by semi_major ascending; `d_spacings` in
// calibrant ring order; `wavelength` in metres. Never fails.
RingIdentification identify_rings(std::span<const Ellipse> ellipses, std::span<const double> d_spacings,
                                  double wavelength, const RingIdOptions& options);

}  // namespace quelvane::calibration
