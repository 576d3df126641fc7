#include "calibration/ring_identity.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "calibration/calibrant.h"

namespace quelvane::calibration {
namespace {

// Floor of denominators in relative errors.
constexpr double kTiny = 1e-30;
// Evidence totals closer than this are equal (then more matches win).
constexpr double kEvidenceTie = 0.25;
// Fitted ring sizes scatter by a third of the tolerance or less: the chance
// window of a match is that wide, not the whole tolerance.
constexpr double kEvidenceWindow = 1.0 / 3.0;

struct UsableRing {
    std::size_t index;
    double tan_two_theta;
    // How much a match to this ring tells: -ln of the chance that some ring
    // lies within the tolerance of a random size there, min(1, 2·tol / gap)
    // with gap the mean relative distance to the neighbouring rings. Rings a
    // few percent apart (high indices) give almost none; the well separated
    // low-index rings give much.
    double evidence = 0.0;
};

struct Hypothesis {
    std::vector<std::optional<std::size_t>> ring_index;
    std::size_t matched = 0;
    // Usable rings between the lowest and the highest matched ring that no
    // ellipse matched: rings the hypothesis predicts where none was seen.
    std::size_t missed = 0;
    double spread = 0.0;
    double evidence = 0.0;
};

// The usable ring (by position in `rings`) whose tangent is closest to the
// prediction, among rings allowed by `admit`, if within tolerance.
template <class Admit>
std::optional<std::size_t> best_ring(std::span<const UsableRing> rings, double predicted, double tolerance,
                                     Admit&& admit) {
    std::optional<std::size_t> best;
    double best_err = 0.0;
    for (std::size_t u = 0; u < rings.size(); ++u) {
        if (!admit(rings[u].index)) continue;
        const double err = std::abs(rings[u].tan_two_theta - predicted) / std::max(predicted, kTiny);
        if (!(err <= tolerance)) continue;
        if (!best || err < best_err) {
            best = u;
            best_err = err;
        }
    }
    return best;
}

double scale_spread(std::span<const double> scales) {
    if (scales.size() < 2) return 0.0;
    double sum = 0.0;
    for (double s : scales) sum += s;
    const double mean = sum / static_cast<double>(scales.size());
    const double h = std::max(mean, kTiny);
    double spread = 0.0;
    for (double s : scales) {
        const double dev = std::abs(s - mean) / h;
        if (dev > spread) spread = dev;  // NaN deviations are ignored
    }
    return spread;
}

Hypothesis evaluate(std::span<const Ellipse> ellipses, std::span<const UsableRing> rings, std::size_t anchor,
                    const UsableRing& anchor_ring, double tolerance, std::vector<double>& scales) {
    Hypothesis h;
    h.ring_index.assign(ellipses.size(), std::nullopt);
    h.ring_index[anchor] = anchor_ring.index;
    h.matched = 1;
    h.evidence = anchor_ring.evidence;
    const double r_anchor = ellipses[anchor].semi_major;
    scales.clear();
    scales.push_back(r_anchor / anchor_ring.tan_two_theta);

    auto match = [&](std::size_t e, auto&& admit) -> std::optional<std::size_t> {
        const double r_e = ellipses[e].semi_major;
        const double predicted = (r_e / r_anchor) * anchor_ring.tan_two_theta;
        auto u = best_ring(rings, predicted, tolerance, admit);
        if (!u) return std::nullopt;
        h.ring_index[e] = rings[*u].index;
        ++h.matched;
        h.evidence += rings[*u].evidence;
        scales.push_back(r_e / rings[*u].tan_two_theta);
        return rings[*u].index;
    };

    std::size_t last = anchor_ring.index;
    for (std::size_t e = anchor + 1; e < ellipses.size(); ++e) {
        if (auto k = match(e, [&](std::size_t ring) { return ring > last; })) last = *k;
    }
    last = anchor_ring.index;
    for (std::size_t e = anchor; e-- > 0;) {
        if (auto k = match(e, [&](std::size_t ring) { return ring < last; })) last = *k;
    }
    h.spread = scale_spread(scales);

    // Matched rings increase with the ellipses, so the rings they span are
    // those between the first and the last assignment.
    std::optional<std::size_t> lowest, highest;
    for (const auto& k : h.ring_index) {
        if (!k) continue;
        if (!lowest) lowest = k;
        highest = k;
    }
    const auto position = [&](std::size_t index) {
        return std::lower_bound(rings.begin(), rings.end(), index,
                                [](const UsableRing& r, std::size_t i) { return r.index < i; }) -
               rings.begin();
    };
    const auto spanned = static_cast<std::size_t>(position(*highest) - position(*lowest) + 1);
    h.missed = spanned > h.matched ? spanned - h.matched : 0;
    return h;
}

// Whether hypothesis `h` beats the one kept so far. More matched ellipses win
// first: with ellipse sizes off by a few tenths of a percent, a chance match of
// three ellipses can have a smaller size spread than the true hypothesis that
// matches six. Among equal counts, fewer rings predicted but unseen between
// the matched ones win: for a calibrant whose rings are orders of one spacing,
// half the distance matches as many ellipses (with every other order unseen),
// and a spread of a few tenths of a percent cannot tell them apart. Then the
// smaller spread; equal hypotheses keep the earlier one.
bool preferred(const Hypothesis& h, const Hypothesis& kept) {
    // Evidence first: five ellipses matched by chance to high-index rings,
    // which lie a few percent apart, weigh less than four matched to the
    // well separated low-index rings.
    if (std::abs(h.evidence - kept.evidence) > kEvidenceTie) return h.evidence > kept.evidence;
    if (h.matched != kept.matched) return h.matched > kept.matched;
    if (h.missed != kept.missed) return h.missed < kept.missed;
    return h.spread < kept.spread;
}

}  // namespace

RingIdentification identify_rings(std::span<const Ellipse> ellipses, std::span<const double> d_spacings,
                                  double wavelength, const RingIdOptions& options) {
    RingIdentification result;
    if (ellipses.empty()) return result;
    result.ring_index.assign(ellipses.size(), std::nullopt);

    std::vector<UsableRing> rings;
    const auto angles = bragg_two_theta_all(d_spacings, wavelength);
    for (std::size_t k = 0; k < angles.size(); ++k) {
        if (!angles[k]) continue;
        const double t = std::tan(*angles[k]);
        if (std::isfinite(t) && t > 0.0) rings.push_back({k, t, 0.0});
    }
    if (rings.empty()) return result;
    for (std::size_t u = 0; u < rings.size(); ++u) {
        const double t = rings[u].tan_two_theta;
        double gap = 0.0;
        int sides = 0;
        if (u > 0) {
            gap += (t - rings[u - 1].tan_two_theta) / t;
            ++sides;
        }
        if (u + 1 < rings.size()) {
            gap += (rings[u + 1].tan_two_theta - t) / t;
            ++sides;
        }
        gap = sides ? gap / sides : 1.0;
        const double chance = std::min(1.0, 2.0 * kEvidenceWindow * options.ratio_tolerance / std::max(gap, kTiny));
        rings[u].evidence = chance > 0.0 ? -std::log(chance) : 0.0;
    }

    const std::size_t n_anchor_rings =
        static_cast<std::size_t>(std::min<std::uint64_t>(rings.size() - 1, options.max_anchor_ring)) + 1;

    std::optional<Hypothesis> kept;
    std::vector<double> scales;
    for (std::size_t a = 0; a < ellipses.size(); ++a) {
        if (!(ellipses[a].semi_major > 0.0)) continue;
        for (std::size_t r = 0; r < n_anchor_rings; ++r) {
            Hypothesis h = evaluate(ellipses, rings, a, rings[r], options.ratio_tolerance, scales);
            const bool acceptable = h.spread <= options.ratio_tolerance && h.matched >= options.min_matches;
            if (acceptable && (!kept || preferred(h, *kept))) kept = std::move(h);
        }
    }

    if (kept) {
        result.ring_index = std::move(kept->ring_index);
        result.n_matched = kept->matched;
        result.confident = true;
    } else {
        result.confident = options.min_matches == 0;
    }
    result.anchor_ring = result.ring_index.front();
    return result;
}

}  // namespace quelvane::calibration
