#include "calibration/massif.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "common/error.h"
#include "parallel/parallel.h"

namespace quelvane {
namespace {

// Smallest background σ of the adaptive rule, and the image extent per unit of σ.
constexpr double kMinAdaptiveSigma = 5.0;
constexpr double kExtentPerSigma = 50.0;
// The kernel reaches out to 4σ.
constexpr double kKernelRadiusSigmas = 4.0;
// Kernels with more taps than this have their far tail summed in closed form.
constexpr std::uint64_t kMaxEnumeratedRadius = std::uint64_t{1} << 26;
// Parabola curvatures at or below this give no sub-pixel offset.
constexpr double kFlatCurvature = 1e-30;
// Rows per task of the filter passes.
constexpr std::size_t kRowGrain = 16;

// ceil(4σ) as an unsigned radius: negative or NaN gives 0, too large saturates.
std::uint64_t kernel_radius(double sigma) {
    const double r = std::ceil(kKernelRadiusSigmas * sigma);
    if (!(r > 0.0)) return 0;
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// Reflects an index about the edge pixels without repeating them, then clamps.
std::int64_t mirror_index(std::int64_t x, std::int64_t n) {
    if (x < 0) x = -x;
    if (x >= n) x = 2 * n - x - 2;
    return std::clamp<std::int64_t>(x, 0, n - 1);
}

// The normalised Gaussian kernel of one axis. For radii shorter than the axis
// the taps are kept as they are and applied directly. For longer radii each
// output position instead gets one weight per source index: mirroring maps at
// most four taps onto a source index, and every tap beyond twice the axis
// length lands on index 0 after clamping, so those far tails are summed once.
class AxisKernel {
public:
    AxisKernel(double sigma, std::size_t n) : n_(n), radius_(kernel_radius(sigma)) {
        const double two_var = 2.0 * sigma * sigma;
        if (radius_ < n) {
            taps_.resize(2 * radius_ + 1);
            double sum = 0.0;
            for (std::size_t i = 0; i < taps_.size(); ++i) {
                const double x = static_cast<double>(i) - static_cast<double>(radius_);
                taps_[i] = std::exp(-(x * x) / two_var);
                sum += taps_[i];
            }
            for (double& t : taps_) t /= sum;
            return;
        }
        // Unnormalised half-kernel e_j = exp(-j²/2σ²) for 0 <= j <= 3n, plus the
        // sum of everything beyond it up to the radius.
        const std::size_t near = 3 * n;
        half_.resize(near + 1);
        for (std::size_t j = 0; j <= near; ++j) {
            const double x = static_cast<double>(j);
            half_[j] = std::exp(-(x * x) / two_var);
        }
        far_tail_ = 0.0;
        if (radius_ > near) {
            if (radius_ <= kMaxEnumeratedRadius) {
                for (std::uint64_t j = near + 1; j <= radius_; ++j) {
                    const double x = static_cast<double>(j);
                    far_tail_ += std::exp(-(x * x) / two_var);
                }
            } else if (std::isinf(sigma)) {
                // A flat kernel: every far tap weighs exp(-0) = 1.
                far_tail_ = static_cast<double>(radius_ - near);
            } else {
                // Euler-Maclaurin: sum_{j=a}^{R} f(j) ≈ ∫_a^R f + (f(a) + f(R)) / 2
                // with f(j) = exp(-j²/2σ²); the derivative terms are negligible at
                // these widths.
                const double a = static_cast<double>(near + 1);
                const double r = static_cast<double>(radius_);
                const double s = sigma * std::sqrt(2.0);
                const double f_a = std::exp(-(a * a) / two_var);
                const double f_r = std::exp(-(r * r) / two_var);
                far_tail_ = sigma * std::sqrt(std::numbers::pi / 2.0) * (std::erf(r / s) - std::erf(a / s)) +
                            0.5 * (f_a + f_r);
            }
        }
        // suffix_[j] = sum of e_k for k in [j, R] (0 beyond R).
        suffix_.assign(near + 2, 0.0);
        double acc = far_tail_;
        for (std::size_t j = near + 1; j-- > 0;) {
            if (j <= radius_) acc += half_[j];
            suffix_[j] = acc;
        }
        total_ = 2.0 * suffix_[0] - half_[0];
    }

    bool direct() const { return !taps_.empty(); }
    std::size_t radius() const { return static_cast<std::size_t>(radius_); }
    const std::vector<double>& taps() const { return taps_; }

    // Weights of every source index for output position c (long kernels only).
    void weights_for(std::size_t c, std::vector<double>& w) const {
        const auto n = static_cast<std::int64_t>(n_);
        const auto ci = static_cast<std::int64_t>(c);
        w.assign(n_, 0.0);
        for (std::int64_t s = 0; s < n; ++s) {
            // Positions x that mirror onto s, each counted once.
            const std::int64_t xs[4] = {s, -s, 2 * n - 2 - s, s - (2 * n - 2)};
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) {
                bool seen = false;
                for (int q = 0; q < k; ++q) seen = seen || xs[q] == xs[k];
                if (seen || mirror_index(xs[k], n) != s) continue;
                sum += tap(xs[k] - ci);
            }
            w[static_cast<std::size_t>(s)] = sum;
        }
        // Taps with x <= -(2n-1) or x >= 2n-1 all clamp onto index 0.
        w[0] += tail_from(2 * n - 1 + ci) + tail_from(2 * n - 1 - ci);
        for (double& v : w) v /= total_;
    }

private:
    // Unnormalised weight of the tap at offset j from the centre.
    double tap(std::int64_t j) const {
        const auto a = static_cast<std::uint64_t>(j < 0 ? -j : j);
        if (a > radius_) return 0.0;
        return half_[a];
    }
    // Sum of the taps at offsets j >= a (a >= 0), one side only.
    double tail_from(std::int64_t a) const {
        const auto u = static_cast<std::size_t>(a);
        if (u > radius_) return 0.0;
        return suffix_[std::min(u, suffix_.size() - 1)];
    }

    std::size_t n_;
    std::uint64_t radius_;
    std::vector<double> taps_;
    std::vector<double> half_, suffix_;
    double far_tail_ = 0.0, total_ = 1.0;
};

void horizontal_pass(std::span<const double> image, std::size_t rows, std::size_t cols, double sigma,
                     std::vector<double>& out) {
    const AxisKernel kernel(sigma, cols);
    if (kernel.direct()) {
        const std::vector<double>& k = kernel.taps();
        const std::size_t radius = kernel.radius();
        parallel::for_chunks(rows, kRowGrain, [&](std::size_t begin, std::size_t end) {
            // The row padded by its mirror image on both sides, so the
            // convolution reads contiguous memory.
            std::vector<double> padded(cols + 2 * radius);
            for (std::size_t r = begin; r < end; ++r) {
                const double* row = image.data() + r * cols;
                for (std::size_t x = 0; x < padded.size(); ++x) {
                    const auto src = mirror_index(static_cast<std::int64_t>(x) - static_cast<std::int64_t>(radius),
                                                  static_cast<std::int64_t>(cols));
                    padded[x] = row[src];
                }
                // Tap-major accumulation over the whole output row: every output
                // still sums its taps in order, and the inner loop vectorises.
                double* dst = out.data() + r * cols;
                std::fill(dst, dst + cols, 0.0);
                for (std::size_t i = 0; i < k.size(); ++i) {
                    const double weight = k[i];
                    const double* shifted = padded.data() + i;
                    for (std::size_t c = 0; c < cols; ++c) dst[c] += weight * shifted[c];
                }
            }
        });
        return;
    }
    // Long kernel: one weight row per output column, applied to every image row.
    parallel::for_chunks(cols, kRowGrain, [&](std::size_t begin, std::size_t end) {
        std::vector<double> w;
        for (std::size_t c = begin; c < end; ++c) {
            kernel.weights_for(c, w);
            for (std::size_t r = 0; r < rows; ++r) {
                const double* row = image.data() + r * cols;
                double sum = 0.0;
                for (std::size_t s = 0; s < cols; ++s) sum += w[s] * row[s];
                out[r * cols + c] = sum;
            }
        }
    });
}

void vertical_pass(const std::vector<double>& in, std::size_t rows, std::size_t cols, double sigma,
                   std::vector<double>& out) {
    const AxisKernel kernel(sigma, rows);
    const auto n = static_cast<std::int64_t>(rows);
    parallel::for_chunks(rows, kRowGrain, [&](std::size_t begin, std::size_t end) {
        std::vector<double> w;
        for (std::size_t r = begin; r < end; ++r) {
            double* dst = out.data() + r * cols;
            std::fill(dst, dst + cols, 0.0);
            // Whole source rows are accumulated in tap order, which gives every
            // output pixel the same sum order as a per-pixel loop.
            if (kernel.direct()) {
                const std::vector<double>& k = kernel.taps();
                const auto radius = static_cast<std::int64_t>(kernel.radius());
                for (std::size_t i = 0; i < k.size(); ++i) {
                    const auto src = mirror_index(static_cast<std::int64_t>(r) - radius + static_cast<std::int64_t>(i), n);
                    const double* row = in.data() + static_cast<std::size_t>(src) * cols;
                    for (std::size_t c = 0; c < cols; ++c) dst[c] += k[i] * row[c];
                }
            } else {
                kernel.weights_for(r, w);
                for (std::size_t s = 0; s < rows; ++s) {
                    const double* row = in.data() + s * cols;
                    for (std::size_t c = 0; c < cols; ++c) dst[c] += w[s] * row[c];
                }
            }
        }
    });
}

// Parabolic offset of a maximum from three samples, within half a pixel.
double parabolic_offset(double prev, double centre, double next) {
    const double curvature = prev + next - 2.0 * centre;
    if (!(std::abs(curvature) > kFlatCurvature)) return 0.0;
    return std::clamp(0.5 * (prev - next) / curvature, -0.5, 0.5);
}

}  // namespace

double adaptive_valley_size(std::size_t rows, std::size_t cols) {
    return std::max(kMinAdaptiveSigma, static_cast<double>(std::max(rows, cols)) / kExtentPerSigma);
}

std::vector<double> gaussian_background(std::span<const double> image, std::size_t rows, std::size_t cols,
                                        double sigma) {
    if (image.size() != rows * cols) fault("image size does not match its shape");
    std::vector<double> horizontal(rows * cols), background(rows * cols);
    if (rows == 0 || cols == 0) return background;
    horizontal_pass(image, rows, cols, sigma, horizontal);
    vertical_pass(horizontal, rows, cols, sigma, background);
    return background;
}

Peak hill_climb(std::span<const double> image, std::size_t rows, std::size_t cols, std::size_t row, std::size_t col,
                std::size_t max_steps) {
    row = std::min(row, rows - 1);
    col = std::min(col, cols - 1);
    auto at = [&](std::size_t r, std::size_t c) { return image[r * cols + c]; };
    for (std::size_t step = 0; step < max_steps; ++step) {
        double best = at(row, col);
        std::size_t best_r = row, best_c = col;
        // Up, down, left, right: on ties the earlier neighbour wins.
        auto consider = [&](std::size_t r, std::size_t c) {
            if (at(r, c) > best) {
                best = at(r, c);
                best_r = r;
                best_c = c;
            }
        };
        if (row > 0) consider(row - 1, col);
        if (row + 1 < rows) consider(row + 1, col);
        if (col > 0) consider(row, col - 1);
        if (col + 1 < cols) consider(row, col + 1);
        if (best_r == row && best_c == col) break;
        row = best_r;
        col = best_c;
    }
    if (row == 0 || col == 0 || row + 1 >= rows || col + 1 >= cols)
        return {static_cast<double>(row), static_cast<double>(col)};
    const double centre = at(row, col);
    const double dr = parabolic_offset(at(row - 1, col), centre, at(row + 1, col));
    const double dc = parabolic_offset(at(row, col - 1), centre, at(row, col + 1));
    return {static_cast<double>(row) + dr, static_cast<double>(col) + dc};
}

std::vector<Peak> find_peaks_massif(std::span<const double> image, std::size_t rows, std::size_t cols,
                                    std::size_t seed_row, std::size_t seed_col, std::optional<double> valley_size,
                                    std::uint64_t max_peaks, double dedup_dist) {
    if (image.size() != rows * cols) fault("image size does not match its shape");
    std::vector<Peak> peaks;
    if (seed_row >= rows || seed_col >= cols) return peaks;
    const double sigma = valley_size.value_or(adaptive_valley_size(rows, cols));
    const std::vector<double> background = gaussian_background(image, rows, cols, sigma);
    auto foreground = [&](std::size_t k) { return image[k] > background[k]; };

    const std::size_t seed = seed_row * cols + seed_col;
    if (!foreground(seed)) return peaks;

    // 4-connected flood fill of the foreground region holding the seed.
    std::vector<std::uint8_t> in_massif(rows * cols, 0);
    std::vector<std::size_t> stack{seed};
    in_massif[seed] = 1;
    while (!stack.empty()) {
        const std::size_t k = stack.back();
        stack.pop_back();
        const std::size_t r = k / cols, c = k % cols;
        auto visit = [&](std::size_t nk) {
            if (!in_massif[nk] && foreground(nk)) {
                in_massif[nk] = 1;
                stack.push_back(nk);
            }
        };
        if (r > 0) visit(k - cols);
        if (r + 1 < rows) visit(k + cols);
        if (c > 0) visit(k - 1);
        if (c + 1 < cols) visit(k + 1);
    }

    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < rows * cols; ++k) {
        if (!in_massif[k]) continue;
        sum += image[k];
        ++count;
    }
    const double mean = sum / static_cast<double>(count);

    const std::size_t budget = 2 * (rows + cols);
    peaks.push_back(hill_climb(image, rows, cols, seed_row, seed_col, budget));
    const double dedup_sq = dedup_dist * dedup_dist;
    for (std::size_t k = 0; k < rows * cols; ++k) {
        if (!in_massif[k] || image[k] <= mean) continue;
        const Peak peak = hill_climb(image, rows, cols, k / cols, k % cols, budget);
        const double r = std::round(peak.first), c = std::round(peak.second);
        if (!(r >= 0.0 && c >= 0.0 && r < static_cast<double>(rows) && c < static_cast<double>(cols))) continue;
        if (!in_massif[static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c)]) continue;
        const bool duplicate = std::any_of(peaks.begin(), peaks.end(), [&](const Peak& q) {
            const double a = q.first - peak.first, b = q.second - peak.second;
            return a * a + b * b < dedup_sq;
        });
        if (duplicate) continue;
        peaks.push_back(peak);
        if (peaks.size() >= max_peaks) break;
    }
    return peaks;
}

std::vector<Peak> find_peaks_image(std::span<const double> image, std::size_t rows, std::size_t cols,
                                   std::optional<double> valley_size, double threshold_factor,
                                   std::uint64_t max_peaks) {
    ImagePeakOptions options;
    options.valley_size = valley_size;
    options.threshold_factor = threshold_factor;
    options.max_peaks = max_peaks;
    return find_peaks_image(image, rows, cols, options);
}

namespace {

// Median of a scratch vector (reordered).
double median_of(std::vector<double>& values) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

// 1.4826 × MAD is the standard deviation of Gaussian noise.
constexpr double kMadToSigma = 1.4826;

// Residual spread when the MAD is zero (integer counts mostly equal to the
// median): the mean absolute deviation, scaled like the MAD.
double mean_absolute_deviation(std::span<const double> values, double centre) {
    double sum = 0.0;
    for (double v : values) sum += std::abs(v - centre);
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

// Pixels of the background filter per bin side: σ / kSigmaPerBin, so the
// binned filter still spans eight bins per σ.
constexpr double kSigmaPerBin = 8.0;

}  // namespace

std::vector<double> binned_gaussian_background(std::span<const double> image, std::size_t rows, std::size_t cols,
                                               double sigma) {
    const double f_real = std::floor(sigma / kSigmaPerBin);
    if (!(f_real >= 2.0) || !std::isfinite(f_real)) return gaussian_background(image, rows, cols, sigma);
    const auto f = static_cast<std::size_t>(std::min(f_real, 64.0));
    const std::size_t br = (rows + f - 1) / f, bc = (cols + f - 1) / f;
    // Bin means (partial bins at the far edges average what they hold).
    std::vector<double> binned(br * bc, 0.0);
    parallel::for_chunks(br, kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t R = begin; R < end; ++R) {
            const std::size_t r0 = R * f, r1 = std::min(rows, r0 + f);
            for (std::size_t C = 0; C < bc; ++C) {
                const std::size_t c0 = C * f, c1 = std::min(cols, c0 + f);
                double sum = 0.0;
                for (std::size_t r = r0; r < r1; ++r)
                    for (std::size_t c = c0; c < c1; ++c) sum += image[r * cols + c];
                binned[R * bc + C] = sum / static_cast<double>((r1 - r0) * (c1 - c0));
            }
        }
    });
    const std::vector<double> smooth = gaussian_background(binned, br, bc, sigma / static_cast<double>(f));
    // Bilinear interpolation between bin centres, clamped at the edges.
    std::vector<double> out(rows * cols);
    const double inv = 1.0 / static_cast<double>(f);
    auto axis = [&](std::size_t x, std::size_t n_bins, std::size_t& lo, std::size_t& hi, double& t) {
        const double pos = (static_cast<double>(x) + 0.5) * inv - 0.5;
        if (pos <= 0.0) {
            lo = hi = 0;
            t = 0.0;
        } else if (pos >= static_cast<double>(n_bins - 1)) {
            lo = hi = n_bins - 1;
            t = 0.0;
        } else {
            lo = static_cast<std::size_t>(pos);
            hi = lo + 1;
            t = pos - static_cast<double>(lo);
        }
    };
    parallel::for_chunks(rows, kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            std::size_t r_lo, r_hi;
            double tr;
            axis(r, br, r_lo, r_hi, tr);
            for (std::size_t c = 0; c < cols; ++c) {
                std::size_t c_lo, c_hi;
                double tc;
                axis(c, bc, c_lo, c_hi, tc);
                const double top = smooth[r_lo * bc + c_lo] * (1.0 - tc) + smooth[r_lo * bc + c_hi] * tc;
                const double bottom = smooth[r_hi * bc + c_lo] * (1.0 - tc) + smooth[r_hi * bc + c_hi] * tc;
                out[r * cols + c] = top * (1.0 - tr) + bottom * tr;
            }
        }
    });
    return out;
}

std::vector<Peak> find_peaks_image(std::span<const double> image, std::size_t rows, std::size_t cols,
                                   const ImagePeakOptions& options, double* threshold_out) {
    if (image.size() != rows * cols) fault("image size does not match its shape");
    if (!options.mask.empty() && options.mask.size() != rows * cols) fault("mask size does not match the image");
    if (threshold_out) *threshold_out = std::numeric_limits<double>::quiet_NaN();
    std::vector<Peak> peaks;
    if (rows < 3 || cols < 3) return peaks;
    const std::size_t total = rows * cols;

    // Excluded pixels: masked or not finite. Only built when there are some, so
    // a clean image is read in place as before.
    std::vector<std::uint8_t> excluded;
    std::size_t n_excluded = 0;
    for (std::size_t k = 0; k < total; ++k) {
        const bool bad = !std::isfinite(image[k]) || (!options.mask.empty() && options.mask[k] != 0);
        if (bad) {
            if (excluded.empty()) excluded.assign(total, 0);
            excluded[k] = 1;
            ++n_excluded;
        }
    }
    if (n_excluded == total) return peaks;

    // The background filter needs a value everywhere: excluded pixels take the
    // median of the others, which neither raises nor lowers the background.
    std::vector<double> filled;
    std::span<const double> work = image;
    if (n_excluded > 0) {
        std::vector<double> good;
        good.reserve(total - n_excluded);
        for (std::size_t k = 0; k < total; ++k)
            if (!excluded[k]) good.push_back(image[k]);
        const double fill = median_of(good);
        filled.assign(image.begin(), image.end());
        for (std::size_t k = 0; k < total; ++k)
            if (excluded[k]) filled[k] = fill;
        work = filled;
    }
    auto usable = [&](std::size_t k) { return excluded.empty() || !excluded[k]; };

    const double sigma = options.valley_size.value_or(adaptive_valley_size(rows, cols));
    std::vector<double> residual = options.binned_background ? binned_gaussian_background(work, rows, cols, sigma)
                                                             : gaussian_background(work, rows, cols, sigma);
    for (std::size_t k = 0; k < total; ++k) residual[k] = work[k] - residual[k];

    double threshold = 0.0;
    const auto n_usable = static_cast<double>(total - n_excluded);
    if (options.noise == NoiseEstimate::MeanStd) {
        double sum = 0.0;
        for (std::size_t k = 0; k < total; ++k)
            if (usable(k)) sum += residual[k];
        const double mean = sum / n_usable;
        double squares = 0.0;
        for (std::size_t k = 0; k < total; ++k)
            if (usable(k)) squares += (residual[k] - mean) * (residual[k] - mean);
        threshold = mean + options.threshold_factor * std::sqrt(squares / n_usable);
    } else {
        std::vector<double> values;
        values.reserve(total - n_excluded);
        for (std::size_t k = 0; k < total; ++k)
            if (usable(k)) values.push_back(residual[k]);
        const double centre = median_of(values);
        for (double& v : values) v = std::abs(v - centre);
        double spread = kMadToSigma * median_of(values);
        if (!(spread > 0.0)) spread = kMadToSigma * mean_absolute_deviation(values, 0.0);
        threshold = centre + options.threshold_factor * spread;
    }
    if (threshold_out) *threshold_out = threshold;

    const auto margin = static_cast<std::ptrdiff_t>(options.mask_margin);
    auto near_excluded = [&](std::size_t r, std::size_t c) {
        if (excluded.empty()) return false;
        const auto r0 = std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(r) - margin);
        const auto r1 = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(rows) - 1,
                                                 static_cast<std::ptrdiff_t>(r) + margin);
        const auto c0 = std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(c) - margin);
        const auto c1 = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(cols) - 1,
                                                 static_cast<std::ptrdiff_t>(c) + margin);
        for (auto y = r0; y <= r1; ++y)
            for (auto x = c0; x <= c1; ++x)
                if (excluded[static_cast<std::size_t>(y) * cols + static_cast<std::size_t>(x)]) return true;
        return false;
    };

    // Climbs from a candidate normally stay put; the budget only allows
    // stepping off a plateau edge.
    constexpr std::size_t kCandidateClimbSteps = 4;
    for (std::size_t r = 1; r + 1 < rows; ++r) {
        const double* above = work.data() + (r - 1) * cols;
        const double* here = work.data() + r * cols;
        const double* below = work.data() + (r + 1) * cols;
        for (std::size_t c = 1; c + 1 < cols; ++c) {
            if (!(residual[r * cols + c] > threshold)) continue;
            if (!usable(r * cols + c)) continue;
            const double v = here[c];
            if (v < above[c - 1] || v < above[c] || v < above[c + 1] || v < here[c - 1] || v < here[c + 1] ||
                v < below[c - 1] || v < below[c] || v < below[c + 1])
                continue;
            const Peak peak = hill_climb(work, rows, cols, r, c, kCandidateClimbSteps);
            if (margin > 0 || !excluded.empty()) {
                const auto pr = static_cast<std::size_t>(std::clamp(std::round(peak.first), 0.0,
                                                                    static_cast<double>(rows - 1)));
                const auto pc = static_cast<std::size_t>(std::clamp(std::round(peak.second), 0.0,
                                                                    static_cast<double>(cols - 1)));
                if (!usable(pr * cols + pc) || near_excluded(pr, pc)) continue;
            }
            peaks.push_back(peak);
            if (peaks.size() >= options.max_peaks) return peaks;
        }
    }
    return peaks;
}

}  // namespace quelvane
