#include "calibration/refinement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "calibration/calibrant.h"

namespace quelvane {
namespace {

using Params = std::array<double, kNumGeometryParams>;
constexpr std::size_t kWavelength = 6;

// Levenberg-Marquardt damping schedule.
constexpr double kInitialDamping = 1e-3;
constexpr double kMinDamping = 1e-12;
constexpr double kMaxDamping = 1e12;  // exceeding it ends the loop
// Forward-difference step relative to each parameter's scale: 2^-26 ≈ sqrt(machine epsilon).
constexpr double kStepFactor = 1.4901161193847656e-8;
// Pivots below this make the normal equations singular.
constexpr double kSingularPivot = 1e-300;
// Floor of the cost in the relative-decrease test.
constexpr double kTinyCost = 1e-300;
// A free parameter whose scaled Jacobian column is at most this fraction of
// the largest scaled column changes no residual beyond rounding: forward
// differences of a constant residual are a few ulps of 2θ over a step of
// sqrt(eps) × scale, i.e. about 1e-8 of a genuine column. Such a column
// (rot3, which turns the detector about the beam, is the usual one) would get
// an arbitrary step from the solve, so it is held for that iteration.
constexpr double kFlatColumnRatio = 1e-5;

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Wraps an angle into (-pi, pi]. Moderate values are brought in by whole turns
// one at a time; far-out finite values are first reduced with an exact
// remainder so the loop always ends.
double wrap_angle(double x) {
    if (!std::isfinite(x)) return x;
    if (std::abs(x) > 64.0 * kTwoPi) x = std::remainder(x, kTwoPi);
    while (x > std::numbers::pi) x -= kTwoPi;
    while (x <= -std::numbers::pi) x += kTwoPi;
    return x;
}

// Typical size of each parameter, setting its finite-difference step.
Params parameter_scales(const Params& p) {
    return {std::max(std::abs(p[0]), 0.01), std::max(std::abs(p[1]), 0.01), std::max(std::abs(p[2]), 0.01), 1.0,
            1.0,                             1.0,                             std::max(std::abs(p[6]), 1e-11)};
}

// Evaluation of one geometry: per-point assignment, residual and weight.
struct Evaluation {
    std::vector<std::optional<std::uint64_t>> assignment;
    std::vector<double> residuals;
    std::vector<double> weights;
    std::vector<bool> valid;
    double cost = 0.0;
};

class Problem {
public:
    Problem(const Poni& base, std::span<const double> d1, std::span<const double> d2,
            std::span<const std::optional<std::uint64_t>> ring, std::span<const double> d_spacings,
            const RefineOptions& options)
        : base_(base), d1_(d1), d2_(d2), ring_(ring), d_spacings_(d_spacings), options_(options),
          two_theta_(d1.size()) {}

    std::size_t size() const { return d1_.size(); }

    // Full evaluation: (re)assigns rings if enabled, then residuals and weights.
    void evaluate(const Params& p, Evaluation& out) {
        const auto angles = bragg_two_theta_all(d_spacings_, p[kWavelength]);
        compute_two_theta(p);
        assign(angles, out.assignment);
        residuals(angles, out.assignment, out.residuals, out.valid);
        weigh(out);
    }

    // Residuals of `p` under a fixed assignment (for the Jacobian).
    void residuals_at(const Params& p, const std::vector<std::optional<std::uint64_t>>& assignment,
                      std::vector<double>& res) {
        const auto angles = bragg_two_theta_all(d_spacings_, p[kWavelength]);
        compute_two_theta(p);
        residuals(angles, assignment, res, valid_scratch_);
    }

private:
    void compute_two_theta(const Params& p) {
        const ForwardModel model(poni_with_params(base_, p));
        for (std::size_t i = 0; i < d1_.size(); ++i) two_theta_[i] = model.two_theta(d1_[i], d2_[i]);
    }

    void assign(const std::vector<std::optional<double>>& angles,
                std::vector<std::optional<std::uint64_t>>& assignment) const {
        assignment.assign(ring_.begin(), ring_.end());
        if (!options_.auto_assign) return;
        for (std::size_t i = 0; i < assignment.size(); ++i) {
            if (assignment[i]) continue;
            std::optional<std::uint64_t> best;
            double best_distance = 0.0;
            for (std::size_t k = 0; k < angles.size(); ++k) {
                if (!angles[k]) continue;
                const double distance = std::abs(*angles[k] - two_theta_[i]);
                if (std::isnan(distance)) continue;
                // Strictly smaller wins, so the lower ring index keeps ties.
                if (!best || distance < best_distance) {
                    best = k;
                    best_distance = distance;
                }
            }
            if (best && best_distance <= options_.assign_tol) assignment[i] = best;
        }
    }

    void residuals(const std::vector<std::optional<double>>& angles,
                   const std::vector<std::optional<std::uint64_t>>& assignment, std::vector<double>& res,
                   std::vector<bool>& valid) const {
        res.assign(size(), 0.0);
        valid.assign(size(), false);
        for (std::size_t i = 0; i < size(); ++i) {
            const auto& r = assignment[i];
            if (!r || *r >= angles.size() || !angles[*r]) continue;
            valid[i] = true;
            res[i] = two_theta_[i] - *angles[*r];
        }
    }

    void weigh(Evaluation& e) const {
        e.weights.assign(size(), 0.0);
        e.cost = 0.0;
        for (std::size_t i = 0; i < size(); ++i) {
            if (!e.valid[i]) continue;
            double w = 1.0;
            if (options_.loss == LossKind::Huber) {
                const double r = std::abs(e.residuals[i]);
                // Iteratively reweighted least squares: down-weight beyond c.
                if (!(r == 0.0 || std::isnan(r) || options_.huber_c >= r)) w = options_.huber_c / r;
            }
            e.weights[i] = w;
            e.cost += w * e.residuals[i] * e.residuals[i];
        }
    }

    const Poni& base_;
    std::span<const double> d1_, d2_;
    std::span<const std::optional<std::uint64_t>> ring_;
    std::span<const double> d_spacings_;
    const RefineOptions& options_;
    std::vector<double> two_theta_;
    std::vector<bool> valid_scratch_;
};

// Solves A·x = b in place (A is n×n row-major) by Gaussian elimination with
// partial pivoting; false if a pivot column is numerically zero.
bool solve_linear(std::vector<double>& a, std::vector<double>& b, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t pivot = k;
        double largest = std::abs(a[k * n + k]);
        for (std::size_t r = k + 1; r < n; ++r) {
            const double candidate = std::abs(a[r * n + k]);
            if (candidate > largest) {
                largest = candidate;
                pivot = r;
            }
        }
        if (largest < kSingularPivot) return false;
        if (pivot != k) {
            for (std::size_t c = 0; c < n; ++c) std::swap(a[k * n + c], a[pivot * n + c]);
            std::swap(b[k], b[pivot]);
        }
        for (std::size_t r = k + 1; r < n; ++r) {
            const double factor = a[r * n + k] / a[k * n + k];
            for (std::size_t c = k; c < n; ++c) a[r * n + c] -= factor * a[k * n + c];
            b[r] -= factor * b[k];
        }
    }
    for (std::size_t k = n; k-- > 0;) {
        double sum = b[k];
        for (std::size_t c = k + 1; c < n; ++c) sum -= a[k * n + c] * b[c];
        b[k] = sum / a[k * n + k];
    }
    return true;
}

// Positions (into the free columns) of the columns that take part in this
// iteration's solve: all of them, except columns whose weighted norm, scaled
// by the parameter's typical size, is within rounding of zero relative to the
// largest such norm. When every column is zero nothing is held, so the solve
// reports the singular matrix as before.
std::vector<std::size_t> effective_columns(const std::vector<std::vector<double>>& jacobian,
                                           std::span<const double> weights, const Params& scales,
                                           std::span<const std::size_t> free_index) {
    const std::size_t m = jacobian.size();
    std::vector<double> norm(m, 0.0);
    double largest = 0.0;
    for (std::size_t col = 0; col < m; ++col) {
        double sum = 0.0;
        for (std::size_t i = 0; i < weights.size(); ++i)
            if (weights[i] != 0.0) sum += weights[i] * jacobian[col][i] * jacobian[col][i];
        norm[col] = std::sqrt(sum) * scales[free_index[col]];
        if (norm[col] > largest) largest = norm[col];
    }
    std::vector<std::size_t> active;
    active.reserve(m);
    for (std::size_t col = 0; col < m; ++col)
        if (!(largest > 0.0 && norm[col] <= kFlatColumnRatio * largest)) active.push_back(col);
    return active;
}

}  // namespace

ForwardModel::ForwardModel(const Poni& poni)
    : pixel1(poni.pixel1), pixel2(poni.pixel2), poni1(poni.poni1), poni2(poni.poni2), distance(poni.distance),
      s1(std::sin(poni.rot1)), c1(std::cos(poni.rot1)), s2(std::sin(poni.rot2)), c2(std::cos(poni.rot2)),
      s3(std::sin(poni.rot3)), c3(std::cos(poni.rot3)) {}

std::array<double, 7> poni_params(const Poni& poni) {
    return {poni.distance, poni.poni1, poni.poni2, poni.rot1, poni.rot2, poni.rot3, poni.wavelength};
}

Poni poni_with_params(const Poni& base, const std::array<double, 7>& params) {
    Poni out = base;
    out.distance = params[0];
    out.poni1 = params[1];
    out.poni2 = params[2];
    out.rot1 = params[3];
    out.rot2 = params[4];
    out.rot3 = params[5];
    out.wavelength = params[6];
    return out;
}

Result<std::array<bool, 7>> free_mask_from_fix(const std::optional<std::vector<std::string>>& fix) {
    if (!fix) return std::array<bool, 7>{true, true, true, true, true, true, false};
    std::array<bool, 7> free{true, true, true, true, true, true, true};
    for (const std::string& name : *fix) {
        std::size_t index;
        if (name == "distance" || name == "dist")
            index = 0;
        else if (name == "poni1")
            index = 1;
        else if (name == "poni2")
            index = 2;
        else if (name == "rot1")
            index = 3;
        else if (name == "rot2")
            index = 4;
        else if (name == "rot3")
            index = 5;
        else if (name == "wavelength" || name == "wl")
            index = 6;
        else
            return fail(Error::value("unknown parameter '" + name + "' in fix list"));
        free[index] = false;
    }
    return free;
}

Result<RefineResult> refine_geometry(const Poni& start, std::span<const double> d1, std::span<const double> d2,
                                     std::span<const std::optional<std::uint64_t>> ring,
                                     std::span<const double> d_spacings, const RefineOptions& options) {
    if (d1.size() != d2.size() || d1.size() != ring.size()) fault("control point arrays differ in length");

    // Checks before the loop, in this order.
    if (d1.empty()) return fail(Error::value("no control points provided"));
    if (!(start.wavelength > 0.0 && std::isfinite(start.wavelength)))
        return fail(Error::value("wavelength must be positive and finite"));
    for (std::size_t i = 0; i < ring.size(); ++i) {
        if (ring[i] && *ring[i] >= d_spacings.size())
            return fail(Error::value("point " + std::to_string(i) + " references ring " + std::to_string(*ring[i]) +
                                     " but calibrant has only " + std::to_string(d_spacings.size()) + " rings"));
        if (!ring[i] && !options.auto_assign)
            return fail(Error::value("point " + std::to_string(i) +
                                     " has no ring assigned but auto_assign_rings is off"));
    }

    Problem problem(start, d1, d2, ring, d_spacings, options);
    const std::size_t n = problem.size();
    Params p = poni_params(start);
    Evaluation current;
    problem.evaluate(p, current);

    std::vector<std::size_t> free_index;
    for (std::size_t j = 0; j < kNumGeometryParams; ++j)
        if (options.free[j]) free_index.push_back(j);
    const std::size_t m = free_index.size();
    const auto effective = static_cast<std::size_t>(
        std::count_if(current.weights.begin(), current.weights.end(), [](double w) { return w > 0.0; }));
    if (effective < m)
        return fail(Error::value("underdetermined: " + std::to_string(effective) + " effective points < " +
                                 std::to_string(m) + " free parameters"));

    std::uint64_t n_iter = 0;
    if (options.max_iter == 0) {
        n_iter = 1;
    } else {
        double damping = kInitialDamping;
        std::vector<std::vector<double>> jacobian(m, std::vector<double>(n));
        std::vector<double> shifted(n);
        std::vector<double> a(m * m), g(m);
        Evaluation trial;
        for (;;) {
            // Forward-difference Jacobian, one column per free parameter.
            const Params scales = parameter_scales(p);
            for (std::size_t col = 0; col < m; ++col) {
                const std::size_t j = free_index[col];
                const double h = scales[j] * kStepFactor;
                Params raised = p;
                raised[j] += h;
                problem.residuals_at(raised, current.assignment, shifted);
                for (std::size_t i = 0; i < n; ++i) jacobian[col][i] = (shifted[i] - current.residuals[i]) / h;
            }

            // Columns that move no residual beyond rounding are held this iteration.
            const std::vector<std::size_t> active = effective_columns(jacobian, current.weights, scales, free_index);
            const std::size_t k = active.size();

            // Weighted normal equations over the active columns, upper triangle
            // accumulated then mirrored.
            a.assign(k * k, 0.0);
            g.assign(k, 0.0);
            for (std::size_t i = 0; i < n; ++i) {
                const double w = current.weights[i];
                if (w == 0.0) continue;
                for (std::size_t r = 0; r < k; ++r) {
                    const double jr = jacobian[active[r]][i];
                    for (std::size_t c = r; c < k; ++c) a[r * k + c] += w * jr * jacobian[active[c]][i];
                    g[r] += w * jr * current.residuals[i];
                }
            }
            for (std::size_t r = 0; r < k; ++r)
                for (std::size_t c = 0; c < r; ++c) a[r * k + c] = a[c * k + r];
            for (std::size_t r = 0; r < k; ++r) a[r * k + r] *= 1.0 + damping;

            std::vector<double> delta(k);
            for (std::size_t r = 0; r < k; ++r) delta[r] = -g[r];
            if (!solve_linear(a, delta, k)) return fail(Error::value("normal-equations matrix is singular"));

            Params trial_params = p;
            for (std::size_t r = 0; r < k; ++r) trial_params[free_index[active[r]]] += delta[r];
            problem.evaluate(trial_params, trial);
            ++n_iter;

            if (trial.cost < current.cost) {
                const double previous_cost = current.cost;
                p = trial_params;
                for (std::size_t j = 3; j <= 5; ++j) p[j] = wrap_angle(p[j]);
                std::swap(current, trial);
                if (options.tol > (previous_cost - current.cost) / std::max(previous_cost, kTinyCost)) break;
                damping = std::max(damping * 0.5, kMinDamping);
            } else {
                damping *= 10.0;
                if (damping > kMaxDamping) break;
            }
            if (n_iter == options.max_iter) break;
        }
    }

    RefineResult result;
    result.poni = poni_with_params(start, p);
    result.n_iter = n_iter;
    std::size_t n_valid = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!current.valid[i]) continue;
        ++n_valid;
        result.chi2 += current.residuals[i] * current.residuals[i];
    }
    result.rms_rad = std::sqrt(result.chi2 / static_cast<double>(std::max<std::size_t>(1, n_valid)));
    result.assignments = std::move(current.assignment);
    result.inliers.resize(n);
    for (std::size_t i = 0; i < n; ++i) result.inliers[i] = current.weights[i] > 0.0;
    return result;
}

}  // namespace quelvane
