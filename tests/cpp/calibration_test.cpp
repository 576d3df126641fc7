// Internals of ring detection, the bootstrap geometry, the grid search and the
// automatic-calibration helpers that Python reaches only through whole
// calibration runs.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "calibration/auto.h"
#include "calibration/grid_search.h"
#include "calibration/inversion.h"
#include "calibration/radial.h"
#include "calibration/rng.h"
#include "parallel/parallel.h"

namespace quelvane::calibration {
namespace {

// Returns n points evenly spaced on a circle, the first at angle `phase`; for example n = 4 and
// phase 0 give the angles 0, π/2, π and 3π/2, with the cosine on the first coordinate and the sine
// on the second.
std::vector<Point> circle(Point centre, double radius, std::size_t n, double phase = 0.0) {
    std::vector<Point> out;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = phase + 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
        out.push_back({centre.first + radius * std::cos(t), centre.second + radius * std::sin(t)});
    }
    return out;
}

// Builds an Ellipse from a centre (first to cx, second to cy), two semi-axes and an angle; any
// other fields keep their defaults.
Ellipse record(Point centre, double semi_major, double semi_minor, double theta) {
    Ellipse e;
    e.cx = centre.first;
    e.cy = centre.second;
    e.semi_major = semi_major;
    e.semi_minor = semi_minor;
    e.theta = theta;
    return e;
}

// Seeded with 1234567, the first five outputs must match these fixed values, so any change to the
// generator's constants or step order shows here. The all-ones seed checks that next() adds
// kIncrement modulo 2^64 before mixing: (2^64 − 1) + kIncrement wraps to kIncrement − 1.
TEST(SplitMix64, ReferenceSequence) {
    SplitMix64 rng(1234567);
    const std::array<std::uint64_t, 5> expected{6457827717110365317ULL, 3203168211198807973ULL,
                                                9817491932198370423ULL, 4593380528125082431ULL,
                                                16408922859458223821ULL};
    for (std::uint64_t value : expected) EXPECT_EQ(rng.next(), value);
    SplitMix64 wrap(~std::uint64_t{0});  // the state wraps around silently
    EXPECT_EQ(wrap.next(), SplitMix64::mix(SplitMix64::kIncrement - 1));
}

// Three full rings of 40 peaks are fed out of radius order, plus a 7-point circle. The result must
// hold exactly three ellipses sorted by increasing radius, and each peak's assignment must name
// its ring's index in that sorted order.
TEST(RadialDetection, ConcentricCirclesBecomeSortedRings) {
    std::vector<Point> peaks;
    for (double radius : {220.0, 100.0, 150.0}) {
        // The phase radius * 1e-3 gives each ring its own starting angle (0.22, 0.1 and 0.15 rad).
        const auto ring = circle({512.0, 512.0}, radius, 40, radius * 1e-3);
        peaks.insert(peaks.end(), ring.begin(), ring.end());
    }
    const auto sparse = circle({512.0, 512.0}, 300.0, 7);  // too few peaks for a ring
    peaks.insert(peaks.end(), sparse.begin(), sparse.end());

    auto rings = detect_rings_radial(peaks, RadialOptions{}, RingCenterOptions{});
    ASSERT_TRUE(rings.has_value());
    ASSERT_EQ(rings->ellipses.size(), 3u);
    const std::array<double, 3> radii{100.0, 150.0, 220.0};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(rings->ellipses[k].semi_major, radii[k], 1e-6);
        EXPECT_NEAR(rings->ellipses[k].semi_minor, radii[k], 1e-6);
    }
    // Input order: 220, 100, 150, then the sparse circle.
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        // The first 120 peaks form blocks of 40, one per ring in input order, and later peaks give
        // block 3; for example i = 45 falls in block 1 (radius 100), which is sorted index 0.
        const std::size_t block = i / 40;
        if (block < 3) EXPECT_EQ(rings->assignments[i], std::optional<std::size_t>(std::array{2, 0, 1}[block]));
        else EXPECT_FALSE(rings->assignments[i].has_value());
    }
}

// Too few points, a lone sparse ring and empty input all end in the same error text.
TEST(RadialDetection, Failures) {
    struct Case {
        const char* name;
        std::vector<Point> peaks;
    };
    const std::vector<Case> cases{
        {"two peaks", {{0.0, 0.0}, {10.0, 10.0}}},
        {"one sparse ring", circle({100.0, 100.0}, 50.0, 7)},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        auto rings = detect_rings_radial(c.peaks, RadialOptions{}, RingCenterOptions{});
        ASSERT_FALSE(rings.has_value()) << c.name;
        EXPECT_EQ(rings.error().text, "no ellipses detected by RANSAC") << c.name;
    }
}

// d-spacing whose ring lies at 2θ = `two_theta` for a 1 Å wavelength.
double d_for(double two_theta) { return 1.0 / (2.0 * std::sin(two_theta / 2.0)); }

// A circle of radius 1000 px at 100 µm pixels is 0.1 m across, and its 2θ is 0.2, so distance =
// 0.1 / tan(0.2) ≈ 0.4933 m with no tilt. Each PONI coordinate is the centre plus half a pixel,
// for example 1e-4 * 400.5, and equals the ring centre.
TEST(Bootstrap, RoundRingsGivePerpendicularGeometry) {
    const std::vector<Ellipse> ellipses{record({400.0, 300.0}, 1000.0, 1000.0, 0.0)};
    const std::vector<std::optional<std::size_t>> rings{0};
    const std::vector<double> d{d_for(0.2)};
    auto boot = bootstrap_geometry(ellipses, rings, d, 1e-10, 1e-4, 1e-4);
    ASSERT_TRUE(boot.has_value());
    EXPECT_NEAR(boot->distance, 0.1 / std::tan(0.2), 1e-12);
    EXPECT_NEAR(boot->distance, 0.4933, 1e-4);
    EXPECT_EQ(boot->rot1, 0.0);
    EXPECT_EQ(boot->rot2, 0.0);
    EXPECT_DOUBLE_EQ(boot->poni1, 1e-4 * 400.5);
    EXPECT_DOUBLE_EQ(boot->poni2, 1e-4 * 300.5);
    EXPECT_EQ(boot->poni1, boot->ring_center_d1);
    EXPECT_EQ(boot->poni2, boot->ring_center_d2);
}

// The axis ratio of 1.1 on both rings makes the bootstrap invert each ellipse instead of reading a
// perpendicular geometry from the centre.
TEST(Bootstrap, ElongatedRingsSwitchToTheInversion) {
    // Two rings with axis ratio 1.1 whose centres drift towards +d1.
    const std::vector<Ellipse> ellipses{record({500.0, 500.0}, 330.0, 300.0, 0.0),
                                        record({520.0, 500.0}, 660.0, 600.0, 0.0)};
    const std::vector<std::optional<std::size_t>> rings{0, 1};
    const std::vector<double> d{d_for(0.3), d_for(0.55)};
    auto boot = bootstrap_geometry(ellipses, rings, d, 1e-10, 1e-4, 1e-4);
    ASSERT_TRUE(boot.has_value());
    // The drift passed here equals the second centre minus the first, (520 − 500, 500 − 500), and
    // the bootstrap results must agree with these direct inversions.
    const auto first = invert_ellipse(ellipses[0], 0.3, 1e-4, 1e-4, Point{20.0, 0.0});
    const auto second = invert_ellipse(ellipses[1], 0.55, 1e-4, 1e-4, Point{20.0, 0.0});
    ASSERT_TRUE(first && second);
    // An even count of estimates: each component is the mean of the middle two.
    EXPECT_DOUBLE_EQ(boot->distance, (first->distance + second->distance) / 2.0);
    EXPECT_DOUBLE_EQ(boot->poni1, (first->poni1 + second->poni1) / 2.0);
    EXPECT_DOUBLE_EQ(boot->rot2, (first->rot2 + second->rot2) / 2.0);
    // The PONI lies against the drift (smaller d1), the detector turned about d2.
    EXPECT_LT(boot->poni1, 1e-4 * 500.5);
    EXPECT_GT(boot->rot2, 0.0);
    EXPECT_NEAR(boot->rot1, 0.0, 1e-15);
    // The ring centre stays the mean ellipse centre.
    EXPECT_DOUBLE_EQ(boot->ring_center_d1, 1e-4 * 510.5);
}

// The major axis lies along d2 and the drift is −15 px along d2, so the tilt must appear in rot1
// and poni2. Turning the axis angle by nearly π must not change either value beyond 1e-12.
TEST(Bootstrap, InversionIsIndependentOfTheAxisSense) {
    // theta and theta - pi describe the same ellipse.
    const Ellipse a = record({500.0, 500.0}, 330.0, 300.0, std::numbers::pi / 2.0);
    const Ellipse b = record({500.0, 500.0}, 330.0, 300.0, -std::numbers::pi / 2.0 + 1e-15);
    const Point drift{0.0, -15.0};
    const auto ea = invert_ellipse(a, 0.3, 1e-4, 1e-4, drift);
    const auto eb = invert_ellipse(b, 0.3, 1e-4, 1e-4, drift);
    ASSERT_TRUE(ea && eb);
    EXPECT_NEAR(ea->poni2, eb->poni2, 1e-12);
    EXPECT_NEAR(ea->rot1, eb->rot1, 1e-12);
    EXPECT_GT(ea->poni2, 1e-4 * 500.5);  // against the drift
    EXPECT_GT(ea->rot1, 0.0);
}

// The three assignment lists are unassigned, ring 0 (which has no angle) and index 5 (past the
// single d-spacing). Each must fail with the same assignment error.
TEST(Bootstrap, NoUsableRing) {
    const std::vector<Ellipse> ellipses{record({0.0, 0.0}, 10.0, 10.0, 0.0)};
    const std::vector<double> d{0.4};  // λ / 2d > 1 at 1 Å: no angle
    for (const auto& rings : {std::vector<std::optional<std::size_t>>{std::nullopt},
                              std::vector<std::optional<std::size_t>>{0},
                              std::vector<std::optional<std::size_t>>{5}}) {
        auto boot = bootstrap_geometry(ellipses, rings, d, 1e-10, 1e-4, 1e-4);
        ASSERT_FALSE(boot.has_value());
        EXPECT_EQ(boot.error().text, "could not confidently assign ellipses to calibrant rings");
    }
}

// Three distance steps from 0.1 to 0.4 give 0.1, 0.2 and 0.4, a ratio of 2 per step rather than
// the linear 0.25 midpoint. A single rotation step yields only −rot_max, and the offsets span ±10
// px over three steps. That makes 3 distances × 1 × 1 rotations × 3 × 3 offsets = 27 candidates.
TEST(GridSearch, Axes) {
    GridOptions options;
    options.distance_min = 0.1;
    options.distance_max = 0.4;
    options.distance_steps = 3;
    options.rot_max = 0.5;
    options.rot_steps = 1;
    options.poni_search_radius_px = 10.0;
    options.poni_steps = 3;
    const std::vector<Point> peaks{{10.0, 20.0}, {30.0, 40.0}};
    const GridAxes axes = make_grid_axes(peaks, 1e-4, 2e-4, options);
    EXPECT_EQ(axes.distances, (std::vector<double>{0.1, 0.2, 0.4}));
    EXPECT_EQ(axes.rotations, (std::vector<double>{-0.5}));  // not 0
    EXPECT_EQ(axes.offsets, (std::vector<double>{-10.0, 0.0, 10.0}));
    ASSERT_EQ(axes.size(), 3u * 1u * 1u * 3u * 3u);
    // The d2 offset varies fastest, the distance slowest.
    const GridCandidate c = axes.candidate(1);
    EXPECT_EQ(c.distance, 0.1);
    EXPECT_DOUBLE_EQ(c.poni1, (20.0 - 10.0 + 0.5) * 1e-4);
    EXPECT_DOUBLE_EQ(c.poni2, (30.0 + 0.0 + 0.5) * 2e-4);
    EXPECT_EQ(axes.candidate(9).distance, 0.2);
    EXPECT_EQ(axes.candidate(9).rot1, -0.5);

    options.rot_steps = 13;
    options.rot_max = 60.0 * 0.017453292519943295;
    const GridAxes full = make_grid_axes(peaks, 1e-4, 1e-4, GridOptions{});
    EXPECT_EQ(full.size(), 76050u);
    // Counts that overflow, or exceed the cap, are refused before any axis is built.
    GridOptions huge;
    // 2^40 distances times 2^20 values on each of the two rotation axes already exceed 2^64 before
    // any offset is counted.
    huge.distance_steps = std::uint64_t{1} << 40;
    huge.rot_steps = std::uint64_t{1} << 20;
    EXPECT_FALSE(grid_candidate_count(huge).has_value());
    EXPECT_EQ(grid_candidate_count(GridOptions{}), 76050u);
}

// 1000 indices capped at 400 give 334 entries, matching a stride of three (0, 3, …, 999). A count
// at the cap keeps every index, and zero gives none.
TEST(GridSearch, ScoringSubset) {
    const auto subset = grid_scoring_subset(1000, 400);
    ASSERT_EQ(subset.size(), 334u);
    EXPECT_EQ(subset[1], 3u);
    EXPECT_EQ(subset.back(), 999u);
    EXPECT_EQ(grid_scoring_subset(400, 400).size(), 400u);
    EXPECT_EQ(grid_scoring_subset(0, 400).size(), 0u);
}

// Three rings of 50 peaks are scored in one-thread and two-thread pools, and the per-candidate
// counts must match exactly. No candidate may hit more rings than the list holds, and at least one
// candidate must hit two or more.
TEST(GridSearch, ScoresDoNotDependOnTheThreadCount) {
    std::vector<Point> peaks;
    for (double radius : {246.0, 350.0, 430.0}) {
        const auto ring = circle({1000.0, 1000.0}, radius, 50, radius);
        peaks.insert(peaks.end(), ring.begin(), ring.end());
    }
    GridOptions options;
    options.rot_steps = 5;
    options.rot_max = 0.3;
    const GridAxes axes = make_grid_axes(peaks, 1e-4, 1e-4, options);
    const std::vector<double> rings{0.2411, 0.3419, 0.4197, 0.4859};

    std::vector<GridScore> serial, threaded;
    auto one = parallel::Pool::create(1);
    auto two = parallel::Pool::create(2);
    ASSERT_TRUE(one && two);
    (*one)->run([&] { serial = score_grid(axes, peaks, rings, 8e-3); });
    (*two)->run([&] { threaded = score_grid(axes, peaks, rings, 8e-3); });
    ASSERT_EQ(serial.size(), axes.size());
    ASSERT_EQ(threaded.size(), serial.size());
    std::uint32_t best_rings = 0;
    for (std::size_t i = 0; i < serial.size(); ++i) {
        EXPECT_EQ(serial[i].rings_hit, threaded[i].rings_hit);
        EXPECT_EQ(serial[i].peaks_matched, threaded[i].peaks_matched);
        EXPECT_LE(serial[i].rings_hit, rings.size());
        best_rings = std::max(best_rings, serial[i].rings_hit);
    }
    EXPECT_GE(best_rings, 2u);
}

// Scores by the definition: the exact two-theta of every peak against every ring.
GridScore reference_score(const GridCandidate& cand, double pixel, std::span<const Point> peaks,
                          std::span<const double> rings, double tolerance) {
    // No wavelength is set because rings are compared directly as 2θ values. Each peak goes to the
    // nearest ring strictly within tolerance, and on equal distances the lower ring index is kept.
    Poni poni;
    poni.pixel1 = poni.pixel2 = pixel;
    poni.distance = cand.distance;
    poni.poni1 = cand.poni1;
    poni.poni2 = cand.poni2;
    poni.rot1 = cand.rot1;
    poni.rot2 = cand.rot2;
    const ForwardModel model(poni);
    std::vector<bool> hit(rings.size());
    GridScore score;
    for (const Point& p : peaks) {
        const double tth = model.two_theta(p.first, p.second);
        std::optional<std::size_t> best;
        for (std::size_t k = 0; k < rings.size(); ++k) {
            const double diff = std::abs(rings[k] - tth);
            // The strict comparison means a tolerance of zero matches no peak at all.
            if (diff < tolerance && (!best || diff < std::abs(rings[*best] - tth))) best = k;
        }
        if (!best) continue;
        ++score.peaks_matched;
        // The hit flags make each ring count once however many peaks land on it, while
        // peaks_matched counts every matched peak.
        if (!hit[*best]) ++score.rings_hit;
        hit[*best] = true;
    }
    return score;
}

// Four rings of 60 peaks plus one peak at 2θ = 0 are scored over 7 rotation and 3 offset steps.
// Every fifth candidate is compared with the by-definition reference at three tolerances.
TEST(GridSearch, ScoresFollowTheExactModel) {
    std::vector<Point> peaks;
    for (double radius : {246.0, 350.0, 430.0, 600.0}) {
        const auto ring = circle({1000.0, 1000.0}, radius, 60, radius);
        peaks.insert(peaks.end(), ring.begin(), ring.end());
    }
    peaks.push_back({999.5, 999.5});  // at the PONI of centred candidates: 2θ = 0
    GridOptions options;
    options.rot_steps = 7;
    options.rot_max = 0.6;
    options.poni_steps = 3;
    const GridAxes axes = make_grid_axes(peaks, 1e-4, 1e-4, options);
    // Ring 0 within tolerance of 2θ = 0 exercises the clamped window.
    const std::vector<double> rings{0.004, 0.2411, 0.3419, 0.4197, 0.4859, 0.5446};
    // A tolerance of 0.0 matches nothing in the reference, so score_grid must report zero counts
    // there too.
    for (double tolerance : {8e-3, 0.05, 0.0}) {
        const auto scores = score_grid(axes, peaks, rings, tolerance);
        for (std::size_t c = 0; c < axes.size(); c += 5) {
            const GridScore expected = reference_score(axes.candidate(c), 1e-4, peaks, rings, tolerance);
            ASSERT_EQ(scores[c].rings_hit, expected.rings_hit) << c << " tol " << tolerance;
            ASSERT_EQ(scores[c].peaks_matched, expected.peaks_matched) << c << " tol " << tolerance;
        }
    }
}

// Each score is {rings_hit, peaks_matched}. Ranking takes more rings first, then more peaks, then
// the lower index on a full tie: 5 (3,7), 1 and 3 (3,5), 2 (2,12), 0 (2,10). Candidates under two
// rings (6 and 4) are left out, so a cap of 8 yields five.
TEST(GridSearch, StartOrder) {
    const std::vector<GridScore> scores{{2, 10}, {3, 5}, {2, 12}, {3, 5}, {0, 0}, {3, 7}, {1, 0}};
    EXPECT_EQ(select_starts(scores, 8), (std::vector<std::size_t>{5, 1, 3, 2, 0}));
    EXPECT_EQ(select_starts(scores, 2), (std::vector<std::size_t>{5, 1}));
    EXPECT_EQ(select_starts(scores, 0), (std::vector<std::size_t>{5}));  // at least one
    EXPECT_TRUE(select_starts(std::vector<GridScore>{{0, 0}, {1, 0}}, 8).empty());
}

TEST(GridSearch, Failures) {
    const std::vector<Point> peaks{{10.0, 20.0}, {30.0, 40.0}};
    const std::vector<double> d{4.0, 3.0};
    GridOptions options;
    options.rot_steps = 1;
    options.poni_steps = 1;
    struct Case {
        const char* name;
        std::vector<Point> peaks;
        std::vector<double> d;
        std::uint64_t max_peaks;
        double wavelength;
        const char* text;
    };
    const char* not_assigned = "could not confidently assign ellipses to calibrant rings";
    const std::vector<Case> cases{
        {"no peaks", {}, d, 400, 1e-10, not_assigned},
        {"no peaks, zero cap", {}, d, 0, 1e-10, not_assigned},
        {"zero cap", peaks, d, 0, 1e-10, "grid_max_peaks must be positive"},
        {"no ring angle", peaks, {0.1}, 400, 1e-10, not_assigned},
        {"no calibrant ring", peaks, {}, 400, 1e-10, not_assigned},
    };
    for (const auto& c : cases) {
        options.max_peaks = c.max_peaks;
        auto out = grid_search(c.peaks, c.d, c.wavelength, 1e-4, 1e-4, options);
        ASSERT_FALSE(out.has_value()) << c.name;
        EXPECT_EQ(out.error().text, c.text) << c.name;
    }
}

// Ellipse 1 lies 300 px from the other two, which lie about 11 px apart ((10, −5)), so a radius of
// 30 drops it. Survivors are renumbered 0 and 1, and peaks on the dropped ellipse become
// unassigned alongside the one already unassigned.
TEST(AutoCalibration, CentreFilter) {
    RansacResult clusters;
    clusters.ellipses = {record({100.0, 100.0}, 50.0, 50.0, 0.0), record({400.0, 100.0}, 80.0, 80.0, 0.0),
                         record({110.0, 95.0}, 120.0, 120.0, 0.0)};
    clusters.assignments = {0, 1, 2, std::nullopt, 1};
    auto kept = filter_consistent_centres(clusters, 30.0);
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->ellipses.size(), 2u);
    EXPECT_EQ(kept->ellipses[1].semi_major, 120.0);
    EXPECT_EQ(kept->assignments, (std::vector<std::optional<std::size_t>>{0, std::nullopt, 1, std::nullopt,
                                                                          std::nullopt}));
    // Two ellipses or a non-positive radius: no filtering.
    EXPECT_EQ(filter_consistent_centres(clusters, 0.0)->ellipses.size(), 3u);
    // With one ellipse removed only two remain, and the list is returned unfiltered even at radius
    // 1.
    clusters.ellipses.pop_back();
    EXPECT_EQ(filter_consistent_centres(clusters, 1.0)->ellipses.size(), 2u);
    auto none = filter_consistent_centres(RansacResult{}, 30.0);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text, "no ellipses detected by RANSAC");
}

// Rings 3 to 7 of a calibrant, seen as circles around (1000, 1000) from 0.05 m
// with 100 µm pixels: assigned with the default anchor limit, and not at all
// when the option allows only rings 0 and 1 as the anchor.
TEST(AutoCalibration, AnchorRingLimitIsTheOption) {
    // Only rings 3 to 7 are present. For ring 3 (d = 1.632), λ / 2d ≈ 0.3064 gives 2θ ≈ 0.6227 and
    // a radius of 0.05 · tan(0.6227) / 1e-4 ≈ 359 px.
    const std::vector<double> d = {3.124, 2.706, 1.913, 1.632, 1.562, 1.353, 1.241, 1.210, 1.105};
    const double wavelength = 1e-10, distance = 0.05, pixel = 1e-4;
    std::vector<Point> peaks;
    std::vector<Ellipse> ellipses;
    std::vector<std::optional<std::size_t>> assignments;
    for (std::size_t k = 3; k <= 7; ++k) {
        const double two_theta = 2.0 * std::asin(wavelength / (2.0 * d[k] * 1e-10));
        const double radius = distance * std::tan(two_theta) / pixel;
        ellipses.push_back(record({1000.0, 1000.0}, radius, radius, 0.0));
        for (const Point& p : circle({1000.0, 1000.0}, radius, 24, 0.1 * static_cast<double>(k))) {
            peaks.push_back(p);
            assignments.push_back(ellipses.size() - 1);
        }
    }
    AutoOptions options;
    // Calibration starts from the given ellipses and assignments and must recover the 0.05 m
    // distance within 1e-6 m.
    auto found = calibrate_from_ellipses(peaks, ellipses, assignments, d, wavelength, pixel, pixel, options);
    ASSERT_TRUE(found.has_value()) << found.error().text;
    EXPECT_NEAR(found->refinement.poni.distance, distance, 1e-6);

    options.ring_id.max_anchor_ring = 1;
    auto limited = calibrate_from_ellipses(peaks, ellipses, assignments, d, wavelength, pixel, pixel, options);
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error().text, "could not confidently assign ellipses to calibrant rings");
}

// Only these four exact lower-case names parse. The error text lists every valid name.
TEST(AutoCalibration, MethodNames) {
    EXPECT_EQ(parse_auto_method("radial").value(), AutoMethod::Radial);
    EXPECT_EQ(parse_auto_method("ransac").value(), AutoMethod::Ransac);
    EXPECT_EQ(parse_auto_method("grid").value(), AutoMethod::Grid);
    EXPECT_EQ(parse_auto_method("auto").value(), AutoMethod::Auto);
    auto bad = parse_auto_method("Radial");  // callers lower-case first
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text, "unknown method 'Radial'; valid: 'radial' (default), 'ransac', 'grid', or 'auto'");
}

}  // namespace
}  // namespace quelvane::calibration
