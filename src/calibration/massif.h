// Peak picking on calibrant images: the Gaussian background filter, the hill
// climb with parabolic sub-pixel refinement, the massif (connected
// above-background region around a seed) and image-wide local maxima.
//
// Peaks are (d1, d2) = (row, column) at pixel-index positions: the centre of
// pixel (r, c) is (r, c), no half-pixel offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quelvane {

using Peak = std::pair<double, double>;

// max(5, max(rows, cols) / 50): the background σ used when none is given.
double adaptive_valley_size(std::size_t rows, std::size_t cols);

// Separable Gaussian blur with σ = `sigma`, radius ceil(4σ) and edges mirrored
// without repeating the edge pixel. Parallel over rows, then over columns, on
// the pool of the caller; the result does not depend on the thread count.
std::vector<double> gaussian_background(std::span<const double> image, std::size_t rows, std::size_t cols,
                                        double sigma);

// gaussian_background computed on an image binned by floor(σ / 8) (when that
// is at least 2) and interpolated back bilinearly; close to the full filter
// for the smooth backgrounds it is meant for, at a small share of its cost.
std::vector<double> binned_gaussian_background(std::span<const double> image, std::size_t rows, std::size_t cols,
                                               double sigma);

// Climbs from (row, col) (clamped into the image) to a local maximum over
// 4-neighbours, at most `max_steps` moves, then refines the position with a
// parabola per axis when the maximum is not on the border.
Peak hill_climb(std::span<const double> image, std::size_t rows, std::size_t cols, std::size_t row, std::size_t col,
                std::size_t max_steps);

// Sub-pixel peaks of the 4-connected above-background region containing the
// seed; empty when the seed is outside the image or on background.
std::vector<Peak> find_peaks_massif(std::span<const double> image, std::size_t rows, std::size_t cols,
                                    std::size_t seed_row, std::size_t seed_col, std::optional<double> valley_size,
                                    std::uint64_t max_peaks, double dedup_dist);

// Sub-pixel local maxima of the whole image whose residual above the
// background exceeds mean + threshold_factor × std of the residuals. Pixels
// that are not finite take no part: they are never peaks, they are left out of
// the mean and std, and the background filter sees the median of the finite
// pixels in their place.
std::vector<Peak> find_peaks_image(std::span<const double> image, std::size_t rows, std::size_t cols,
                                   std::optional<double> valley_size, double threshold_factor,
                                   std::uint64_t max_peaks);

// How the residual's spread is measured for the peak threshold.
enum class NoiseEstimate {
    // mean + k × standard deviation: a few hot pixels or very strong rings
    // raise it above every weak ring.
    MeanStd,
    // median + k × 1.4826 × median absolute deviation (the standard deviation
    // of Gaussian noise), which outliers and rings covering less than half of
    // the image cannot inflate.
    MedianMad,
};

struct ImagePeakOptions {
    std::optional<double> valley_size;
    double threshold_factor = 3.0;
    std::uint64_t max_peaks = 5000;
    NoiseEstimate noise = NoiseEstimate::MeanStd;
    // Per pixel, non-zero = excluded (empty: none). Excluded and non-finite
    // pixels are treated alike.
    std::span<const std::uint8_t> mask;
    // Peaks within this many pixels (a square neighbourhood) of an excluded
    // pixel are dropped: gap edges and beam-stop shadows make false maxima.
    std::size_t mask_margin = 0;
    // Compute the background on an image binned by about σ/8 and interpolate
    // it back: the background is smooth on that scale, and a wide filter on a
    // 4-Mpx image is otherwise the slowest step of peak picking.
    bool binned_background = false;
};

// find_peaks_image with a mask, a choice of noise estimate and a margin around
// excluded pixels. With no mask, finite pixels, MeanStd and margin 0 it gives
// exactly find_peaks_image's peaks. The threshold actually used is stored in
// `threshold_out` when given (NaN when no pixel is usable).
std::vector<Peak> find_peaks_image(std::span<const double> image, std::size_t rows, std::size_t cols,
                                   const ImagePeakOptions& options, double* threshold_out = nullptr);

}  // namespace quelvane
