/*
 * Finds a detector geometry from a powder-ring image with no manual seed. calibrate_image excludes
 * masked, non-finite and (optionally) negative pixels, then runs up to three peak-picking passes:
 * the raw image, a smoothed copy, and the smoothed copy at a lower threshold. For each pass, the
 * ellipse methods (and, when needed, the grid) propose starting geometries in parallel, harmonic
 * variants are added, and each start is polished and verified against the image in parallel. The
 * first pass with a verified candidate returns its best report. Otherwise the best unverified
 * report seen so far is kept as a fallback, and it is returned only when require_verified is off;
 * standard_errors gives that report its parameter uncertainties.
 */
#include "calibration/calibrate.h"


#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "calibration/calibrant.h"
#include "calibration/massif.h"
#include "calibration/refinement.h"
#include "common/number.h"
#include "calibration/ring_center.h"
#include "parallel/parallel.h"

namespace quelvane::calibration {
namespace {

// The inner-ring starts of the radial method take the peaks within these
// shares of the largest peak distance from the estimated ring centre: on a
// detector tilted by a few degrees the outer rings are no longer concentric,
// which spoils the radial grouping, while the inner rings still give a good
// start from which the polish takes in the rest.
constexpr double kInnerRadiusShares[] = {0.5, 0.35};
// The polish's Huber threshold, in pixels of two-theta.
constexpr double kPolishHuberPx = 0.6;
// Iteration cap and stopping tolerance of each polish refinement round.
constexpr std::uint64_t kPolishMaxIter = 100;
constexpr double kPolishTol = 1e-10;
// Polish rounds: the second one relabels with the pixel angle of the
// distance found by the first.
constexpr int kPolishRounds = 2;
// The lower second pass of peak picking, as a share of the first threshold,
// and its floor.
constexpr double kSecondPassShare = 0.6;
constexpr double kMinThresholdFactor = 1.5;
// Gaussian sigma (pixels) of the smoothing before the later peak passes.
constexpr double kSmoothingSigmaPx = 1.0;

// A geometry to polish; its name ends up in CalibrationReport::start or in the failure notes.
struct Start {
    std::string name;
    Poni poni;
};

// valid stays false when the polish failed; only valid candidates reach the verification ranking.
struct Candidate {
    std::string name;
    Poni poni;
    Verification verification;
    bool valid = false;
};

// Keeps every step-th peak with step = ceil(size / limit), so at most `limit` remain: 10 peaks
// with limit 3 give step 4 and indices 0, 4, 8. A limit of 0 keeps all peaks.
std::vector<Point> thin(std::span<const Point> peaks, std::size_t limit) {
    if (limit == 0 || peaks.size() <= limit) return {peaks.begin(), peaks.end()};
    const std::size_t step = (peaks.size() + limit - 1) / limit;
    std::vector<Point> out;
    for (std::size_t i = 0; i < peaks.size(); i += step) out.push_back(peaks[i]);
    return out;
}


// Approximate two-theta angle one pixel subtends, used to turn pixel tolerances into radians:
// pixels of 100 µm at 0.1 m give 1e-3 rad.
double pixel_angle(const Poni& poni) { return std::sqrt(poni.pixel1 * poni.pixel2) / poni.distance; }

// Refines a start on the peaks, every peak assigned to its nearest ring.
std::optional<Poni> polish(const Poni& start, std::span<const Point> peaks, std::span<const double> d_spacings,
                           const std::array<bool, 7>& free, const VerifyOptions& verify) {
    // refine_geometry takes the coordinates as two separate arrays.
    std::vector<double> d1, d2;
    for (const Point& p : peaks) {
        d1.push_back(p.first);
        d2.push_back(p.second);
    }
    // No peak is given a ring here; auto_assign asks the refinement to assign each peak to its
    // nearest ring.
    const std::vector<std::optional<std::uint64_t>> ring(peaks.size());
    Poni poni = start;
    for (int round = 0; round < kPolishRounds; ++round) {
        // Recomputed every round, so the second round's Huber threshold and assignment tolerance
        // follow the distance found by the first.
        const double pixel_rad = pixel_angle(poni);
        if (!(pixel_rad > 0.0) || !std::isfinite(pixel_rad)) return std::nullopt;
        RefineOptions options;
        options.loss = LossKind::Huber;
        options.huber_c = kPolishHuberPx * pixel_rad;
        options.auto_assign = true;
        options.assign_tol = verify.assign_tol_px * pixel_rad;
        options.max_iter = kPolishMaxIter;
        options.tol = kPolishTol;
        options.free = free;
        auto refined = refine_geometry(poni, d1, d2, ring, d_spacings, options);
        // A failure in the first round yields no geometry; a failure in a later round keeps the
        // previous round's result.
        if (!refined) return round == 0 ? std::nullopt : std::optional<Poni>(poni);
        poni = refined->poni;
    }
    // A refinement can still end at a non-positive or non-finite distance, which would make
    // pixel_angle meaningless downstream.
    if (!(poni.distance > 0.0) || !std::isfinite(poni.distance)) return std::nullopt;
    return poni;
}

// Geometries to start the polish from, with the failures of the methods.
std::vector<Start> gather_starts(std::span<const Point> peaks, std::span<const double> d_spacings, double wavelength,
                                 double pixel1, double pixel2, const CalibrateOptions& options, bool with_grid,
                                 std::vector<std::string>& failures) {
    // An empty `peaks` member means the job runs on the full peak set it was given.
    struct Job {
        std::string name;
        AutoMethod method;
        std::vector<Point> peaks;
        std::optional<Result<AutoResult>> result;
    };
    std::vector<Job> jobs;
    const AutoMethod m = options.method;
    if (m == AutoMethod::Radial || m == AutoMethod::Auto) jobs.push_back({"radial", AutoMethod::Radial, {}, {}});
    if (m == AutoMethod::Ransac || m == AutoMethod::Auto) jobs.push_back({"ransac", AutoMethod::Ransac, {}, {}});
    if (m == AutoMethod::Radial || m == AutoMethod::Auto) {
        // When no ring centre can be estimated, no inner-ring jobs are added, and radial still
        // runs on all peaks.
        if (auto centre = estimate_ring_center(peaks, options.auto_options.ring_center)) {
            std::vector<double> radius;
            double largest = 0.0;
            for (const Point& p : peaks) {
                radius.push_back(std::hypot(p.first - centre->first, p.second - centre->second));
                largest = std::max(largest, radius.back());
            }
            for (double share : kInnerRadiusShares) {
                std::vector<Point> inner;
                for (std::size_t i = 0; i < peaks.size(); ++i)
                    if (radius[i] <= share * largest) inner.push_back(peaks[i]);
                // A subset smaller than kMinPeaksOnRings could never pass verification, so it gets
                // no job; the 0.5 share is named "radial, inner 50%".
                if (inner.size() >= kMinPeaksOnRings)
                    jobs.push_back({"radial, inner " + std::to_string(static_cast<int>(share * 100)) + "%",
                                    AutoMethod::Radial, std::move(inner), {}});
            }
        }
    }
    // The grid runs only when the caller asks for it; for Auto it is a slower second try.
    if (with_grid) jobs.push_back({"grid", AutoMethod::Grid, {}, {}});

    std::vector<std::function<void()>> tasks;
    for (Job& job : jobs) {
        // Each task holds a pointer to its job; the vector is not resized after this point, so the
        // pointers stay valid, and the results are read only after invoke_all returns.
        tasks.push_back([&, j = &job] {
            AutoOptions o = options.auto_options;
            o.method = j->method;
            // More RANSAC iterations as the peak count grows, since a clean sample gets rarer with
            // more rings.
            o.scale_ransac_iterations = true;
            o.relabel = false;  // the polish relabels every start on more peaks
            const std::span<const Point> subset = j->peaks.empty() ? peaks : std::span<const Point>(j->peaks);
            j->result = auto_calibrate_start(subset, d_spacings, wavelength, pixel1, pixel2, o);
        });
    }
    parallel::invoke_all(tasks);

    // Starts keep the job order (radial, ransac, inner subsets, grid); a failed method only adds a
    // "name: error" note.
    std::vector<Start> starts;
    for (Job& job : jobs) {
        if (!job.result) continue;
        if (job.result->has_value()) {
            starts.push_back({job.name, (*job.result)->refinement.poni});
        } else {
            failures.push_back(job.name + ": " + job.result->error().text);
        }
    }
    return starts;
}

// For a calibrant whose rings are orders of one spacing, taking order 2n for
// order n fits the ring sizes as well; untilted geometries around the same beam
// centre at twice and half the distance let the verification choose.
std::vector<Start> with_harmonic_variants(std::vector<Start> starts, std::span<const double> d_spacings) {
    if (!is_harmonic(d_spacings)) return starts;
    // n is fixed first, so variants appended in the loop are not expanded again: n starts become
    // up to 3n.
    const std::size_t n = starts.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Starts whose beam centre cannot be placed on the detector get no variants.
        const auto centre = beam_centre_px(starts[i].poni);
        if (!centre) continue;
        Poni centred = starts[i].poni;
        centred.rot1 = centred.rot2 = centred.rot3 = 0.0;
        // Untilted, the poni sits at the beam centre, so it is set from the centre in pixels
        // shifted by half a pixel and scaled by the pixel size.
        centred.poni1 = (centre->first + 0.5) * centred.pixel1;
        centred.poni2 = (centre->second + 0.5) * centred.pixel2;
        for (double factor : {2.0, 0.5}) {
            Poni variant = centred;
            variant.distance *= factor;
            starts.push_back({starts[i].name + (factor > 1.0 ? ", 2x distance" : ", 0.5x distance"), variant});
        }
    }
    return starts;
}

// Joins parts with a separator and no trailing one; an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// Root-mean-square two-theta residual in radians over the peaks that have a ring. Peaks with no
// ring, a ring index out of range or an unreachable Bragg angle are skipped, and the result is 0
// when none remain.
double rms_on_rings(const Poni& poni, std::span<const Point> peaks,
                    std::span<const std::optional<std::uint64_t>> ring, std::span<const double> d_spacings) {
    const ForwardModel model(poni);
    const auto angles = bragg_two_theta_all(d_spacings, poni.wavelength);
    double squares = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        if (!ring[i] || *ring[i] >= angles.size() || !angles[*ring[i]]) continue;
        const double r = model.two_theta(peaks[i].first, peaks[i].second) - *angles[*ring[i]];
        squares += r * r;
        ++n;
    }
    return n ? std::sqrt(squares / static_cast<double>(n)) : 0.0;
}

}  // namespace

// Linearised standard errors of the free parameters: a forward-difference Jacobian of the
// two-theta residuals, the inverse of its normal matrix, and the residual variance. Entries stay
// empty for fixed, undetermined or non-finite parameters, and all stay empty when the system is
// too small or singular.
std::array<std::optional<double>, 7> standard_errors(const Poni& poni, std::span<const Point> peaks,
                                                     std::span<const std::optional<std::uint64_t>> ring,
                                                     std::span<const double> d_spacings,
                                                     const std::array<bool, 7>& free) {
    std::array<std::optional<double>, 7> out{};
    const std::array<double, 7> p0 = poni_params(poni);
    std::vector<std::size_t> params;
    for (std::size_t j = 0; j < 7; ++j)
        if (free[j]) params.push_back(j);
    std::vector<std::size_t> points;
    // Only peaks with a ring inside the spacing list count, and i is bounded by both spans.
    for (std::size_t i = 0; i < peaks.size() && i < ring.size(); ++i)
        if (ring[i] && *ring[i] < d_spacings.size()) points.push_back(i);
    const std::size_t m = params.size(), n = points.size();
    // Needs more residuals than free parameters, leaving at least one degree of freedom.
    if (m == 0 || n <= m) return out;

    // An unreachable ring angle gives a residual against 0.
    auto residuals = [&](const std::array<double, 7>& p, std::vector<double>& r) {
        const Poni g = poni_with_params(poni, p);
        const ForwardModel model(g);
        r.assign(n, 0.0);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = points[k];
            const auto ring_angle = bragg_two_theta(d_spacings[*ring[i]], g.wavelength);
            r[k] = model.two_theta(peaks[i].first, peaks[i].second) - ring_angle.value_or(0.0);
        }
    };
    std::vector<double> r0, r1;
    residuals(p0, r0);
    std::vector<std::vector<double>> jac(m, std::vector<double>(n));
    for (std::size_t a = 0; a < m; ++a) {
        const std::size_t j = params[a];
        // Relative steps for parameters 0–2 and 6 (floored at 0.01 and 1e-11 so a zero value still
        // moves), absolute steps for the others; the factor is the square root of double machine
        // epsilon (2^-26).
        const double scale = j <= 2 ? std::max(std::abs(p0[j]), 0.01)
                             : j == 6 ? std::max(std::abs(p0[j]), 1e-11)
                                      : 1.0;
        const double h = 1.4901161193847656e-8 * scale;
        std::array<double, 7> p = p0;
        p[j] += h;
        residuals(p, r1);
        // Forward difference: one extra residual evaluation per free parameter.
        for (std::size_t k = 0; k < n; ++k) jac[a][k] = (r1[k] - r0[k]) / h;
    }
    // Columns that change no residual (rot3 about the beam) are undetermined.
    std::vector<double> norm(m, 0.0);
    double largest = 0.0;
    for (std::size_t a = 0; a < m; ++a) {
        const double scale = params[a] <= 2 ? std::max(std::abs(p0[params[a]]), 0.01)
                             : params[a] == 6 ? std::max(std::abs(p0[params[a]]), 1e-11)
                                              : 1.0;
        for (double v : jac[a]) norm[a] += v * v;
        // Multiplying by the step scale makes the norms comparable across parameters of very
        // different magnitude.
        norm[a] = std::sqrt(norm[a]) * scale;
        largest = std::max(largest, norm[a]);
    }
    std::vector<std::size_t> keep;
    for (std::size_t a = 0; a < m; ++a)
        if (norm[a] > 1e-5 * largest) keep.push_back(a);
    const std::size_t q = keep.size();
    if (q == 0 || n <= q) return out;

    // Normal matrix and its inverse by Gauss-Jordan with partial pivoting.
    std::vector<double> a(q * 2 * q, 0.0);
    for (std::size_t x = 0; x < q; ++x) {
        for (std::size_t y = 0; y < q; ++y) {
            double s = 0.0;
            for (std::size_t k = 0; k < n; ++k) s += jac[keep[x]][k] * jac[keep[y]][k];
            a[x * 2 * q + y] = s;
        }
        a[x * 2 * q + q + x] = 1.0;
    }
    for (std::size_t c = 0; c < q; ++c) {
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < q; ++r)
            if (std::abs(a[r * 2 * q + c]) > std::abs(a[pivot * 2 * q + c])) pivot = r;
        // A vanishing pivot means the normal matrix is singular, and no error is reported at all.
        if (!(std::abs(a[pivot * 2 * q + c]) > 1e-300)) return out;
        if (pivot != c)
            for (std::size_t k = 0; k < 2 * q; ++k) std::swap(a[c * 2 * q + k], a[pivot * 2 * q + k]);
        const double d = a[c * 2 * q + c];
        for (std::size_t k = 0; k < 2 * q; ++k) a[c * 2 * q + k] /= d;
        for (std::size_t r = 0; r < q; ++r) {
            if (r == c) continue;
            const double f = a[r * 2 * q + c];
            if (f == 0.0) continue;
            for (std::size_t k = 0; k < 2 * q; ++k) a[r * 2 * q + k] -= f * a[c * 2 * q + k];
        }
    }
    double squares = 0.0;
    for (double v : r0) squares += v * v;
    // Residual variance with n − q degrees of freedom: 50 peaks and 5 kept parameters divide by
    // 45.
    const double s2 = squares / static_cast<double>(n - q);
    for (std::size_t x = 0; x < q; ++x) {
        // Diagonal of (JᵀJ)⁻¹ times the residual variance; a negative or non-finite value leaves
        // that entry empty.
        const double variance = s2 * a[x * 2 * q + q + x];
        if (variance >= 0.0 && std::isfinite(variance)) out[params[keep[x]]] = std::sqrt(variance);
    }
    return out;
}

Result<CalibrationReport> calibrate_image(std::span<const double> image, std::size_t rows, std::size_t cols,
                                          std::span<const std::uint8_t> mask, std::span<const double> d_spacings,
                                          double wavelength, double pixel1, double pixel2,
                                          const CalibrateOptions& options) {
    if (image.size() != rows * cols) fault("image size does not match its shape");
    if (!mask.empty() && mask.size() != rows * cols) fault("mask size does not match the image");
    if (!(std::isfinite(pixel1) && pixel1 > 0.0 && std::isfinite(pixel2) && pixel2 > 0.0))
        return fail(Error::value("pixel1 and pixel2 must be positive and finite"));
    // isnormal also rejects zero, subnormal, infinite and NaN values.
    if (!(std::isnormal(wavelength) && wavelength > 0.0))
        return fail(Error::value("wavelength must be a positive, finite, normal number of metres"));
    // Peak picking needs at least a 3 × 3 neighbourhood.
    if (rows < 3 || cols < 3) return fail(Error::value("the image is too small to calibrate (at least 3 x 3 pixels)"));

    // A pixel is excluded when it is masked, non-finite, or negative while negative values mark
    // gaps.
    std::vector<std::uint8_t> excluded(rows * cols, 0);
    std::size_t n_excluded = 0;
    for (std::size_t k = 0; k < rows * cols; ++k) {
        const double v = image[k];
        const bool bad = (!mask.empty() && mask[k] != 0) || !std::isfinite(v) || (options.negative_is_gap && v < 0.0);
        excluded[k] = bad ? 1 : 0;
        n_excluded += bad ? 1 : 0;
    }
    // Guarantees at least one good pixel, which the median fill below relies on.
    if (n_excluded == rows * cols) return fail(Error::value("every pixel of the image is masked"));
    const PixelSample pixels = sample_pixels(image, rows, cols, excluded, options.max_sample_pixels);

    // Peak passes: the image as it is; then smoothed, which lifts rings a few
    // pixels wide out of pixel noise (low contrast); then smoothed with a lower
    // threshold (weak rings).
    struct Pass {
        bool smoothed;
        double factor;
    };
    // Unsmoothed and smoothed passes at the requested threshold always run; the third runs only
    // when the floor leaves it lower.
    std::vector<Pass> passes{{false, options.threshold_factor}, {true, options.threshold_factor}};
    const double lower = std::max(kMinThresholdFactor, kSecondPassShare * options.threshold_factor);
    if (lower < options.threshold_factor) passes.push_back({true, lower});
    std::vector<double> smoothed;

    std::vector<std::string> tried;
    bool grid_tried = false;
    // Best-scoring unverified report over all passes, returned only when verification is not
    // required.
    std::optional<CalibrationReport> fallback;
    double fallback_score = -std::numeric_limits<double>::infinity();
    for (const Pass& p : passes) {
        const double factor = p.factor;
        // Smoothing is computed once, on the first smoothed pass, and reused by the
        // lower-threshold pass.
        if (p.smoothed && smoothed.empty()) {
            // Excluded pixels take the median first, so gaps do not bleed into their edges.
            std::vector<double> filled(image.begin(), image.end()), good;
            for (std::size_t k = 0; k < filled.size(); ++k)
                if (!excluded[k]) good.push_back(filled[k]);
            // The median of the good pixels (upper middle element for an even count); good is
            // never empty because of the check above.
            std::nth_element(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2), good.end());
            const double fill = good[good.size() / 2];
            for (std::size_t k = 0; k < filled.size(); ++k)
                if (excluded[k]) filled[k] = fill;
            smoothed = gaussian_background(filled, rows, cols, kSmoothingSigmaPx);
        }
        const std::span<const double> picked_on = p.smoothed ? std::span<const double>(smoothed) : image;
        ImagePeakOptions peak_options;
        peak_options.valley_size = options.valley_size;
        peak_options.threshold_factor = factor;
        // Any number of peaks, up to every pixel, may be returned.
        peak_options.max_peaks = rows * cols;
        peak_options.noise = NoiseEstimate::MedianMad;
        peak_options.mask = excluded;
        peak_options.mask_margin = options.mask_margin;
        peak_options.binned_background = true;
        const std::vector<Point> peaks = find_peaks_image(picked_on, rows, cols, peak_options);
        const std::string pass = std::string(p.smoothed ? "smoothed, " : "") + "threshold " + format_general(factor) +
                                 ": " + std::to_string(peaks.size()) + " peaks";
        if (peaks.size() < kMinPeaksOnRings) {
            tried.push_back(pass + ", too few");
            continue;
        }
        // The start methods get the smallest set, the polish a larger one, and verification uses
        // every peak.
        const std::vector<Point> auto_peaks = thin(peaks, options.max_auto_peaks);
        const std::vector<Point> polish_peaks = thin(peaks, options.max_polish_peaks);

        std::vector<std::string> failures;
        std::vector<Candidate> candidates;
        const bool grid_only = options.method == AutoMethod::Grid;
        // Appends to `candidates`, so a grid evaluation adds to the ellipse candidates of the same
        // pass instead of replacing them.
        auto evaluate = [&](bool with_grid) {
            std::vector<Start> starts = with_harmonic_variants(
                gather_starts(auto_peaks, d_spacings, wavelength, pixel1, pixel2, options, with_grid, failures),
                d_spacings);
            std::vector<Candidate> out(starts.size());
            std::vector<std::function<void()>> tasks;
            for (std::size_t i = 0; i < starts.size(); ++i) {
                tasks.push_back([&, i] {
                    Candidate& c = out[i];
                    c.name = starts[i].name;
                    std::optional<Poni> poni = starts[i].poni;
                    // With polish off, each start is verified as the method returned it.
                    if (options.polish)
                        poni = polish(starts[i].poni, polish_peaks, d_spacings, options.auto_options.free,
                                      options.verify);
                    if (!poni) return;
                    c.poni = *poni;
                    c.verification = verify_image(c.poni, peaks, pixels, d_spacings, options.verify);
                    c.valid = true;
                });
            }
            parallel::invoke_all(tasks);
            for (Candidate& c : out)
                if (c.valid) candidates.push_back(std::move(c));
        };
        // Highest verification score wins; on ties the earlier candidate stays.
        auto best_of = [&](bool passed_only) -> const Candidate* {
            const Candidate* best = nullptr;
            for (const Candidate& c : candidates) {
                if (passed_only && !c.verification.passed) continue;
                if (best == nullptr || c.verification.score > best->verification.score) best = &c;
            }
            return best;
        };
        evaluate(grid_only);
        // The grid is slow; it is asked only when the ellipse methods give
        // nothing, and once per call (its vote hardly changes between passes).
        if (options.method == AutoMethod::Auto && !grid_tried && best_of(true) == nullptr) {
            grid_tried = true;
            evaluate(true);
        }

        const Candidate* best = best_of(true);
        const Candidate* any = best ? best : best_of(false);
        // A verified candidate always gets a report, which is returned; an unverified one gets one
        // only when it beats the previous fallback's score.
        if (any != nullptr && (best != nullptr || any->verification.score > fallback_score)) {
            CalibrationReport report;
            const Verification& v = any->verification;
            report.poni = any->poni;
            report.confident = v.passed;
            report.n_peaks = peaks.size();
            report.n_peaks_on_rings = v.n_on_rings;
            report.rings = v.rings;
            report.peak_fraction_on_rings = v.on_fraction;
            report.chance_fraction = v.chance_fraction;
            report.rings_predicted = v.rings_predicted;
            report.rings_seen = v.rings_seen;
            report.rings_unexplained = v.rings_unexplained;
            report.start = any->name;
            report.threshold_factor = factor;
            report.peaks = peaks;
            report.ring_of_peak = v.ring_of_peak;
            report.rms_rad = rms_on_rings(report.poni, peaks, report.ring_of_peak, d_spacings);
            report.rms_px = report.rms_rad / pixel_angle(report.poni);
            // Errors come from the polish peaks, with rings assigned by a separate verification on
            // that smaller set rather than on every peak.
            report.std_errors = standard_errors(report.poni, polish_peaks,
                                                verify_image(report.poni, polish_peaks, pixels, d_spacings,
                                                             options.verify).ring_of_peak,
                                                d_spacings, options.auto_options.free);
            report.reason = v.reason;
            if (best != nullptr) return report;
            fallback_score = v.score;
            fallback = std::move(report);
        }
        // Each pass without a verified result leaves one note with its peak count, the refused
        // best candidate and method failures.
        std::string note = pass;
        if (!candidates.empty()) {
            const Candidate* top = best_of(false);
            note += "; best candidate (" + top->name + ") refused: " + top->verification.reason;
        }
        if (!failures.empty()) note += "; " + join(failures, "; ");
        tried.push_back(note);
    }
    // Without a verified result, the fallback is returned only when the caller allows unverified
    // geometries.
    if (!options.require_verified && fallback) return std::move(*fallback);
    return fail(Error::value("no geometry could be verified (" + join(tried, " | ") +
                             "); check the calibrant, wavelength and pixel size, mask gaps and the beam stop, "
                             "or try another method or threshold_factor"));
}

}  // namespace quelvane::calibration
