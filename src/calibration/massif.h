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
// background exceeds mean + threshold_factor × std of all residuals.
std::vector<Peak> find_peaks_image(std::span<const double> image, std::size_t rows, std::size_t cols,
                                   std::optional<double> valley_size, double threshold_factor,
                                   std::uint64_t max_peaks);

}  // namespace quelvane
