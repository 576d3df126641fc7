// Outlier-resistant azimuthal averages: sigma clipping and quantile means
// per radial bin (1-D), per radial x azimuthal bin (2-D), and per radial bin
// over the pooled pixels of several detectors.
//
// All walk the integrator's cached table (1-D or 2-D). A pixel's share of a bin is a
// sample of that bin: its corrected value x = J / c (J the pixel's counts
// less the dark, c its correction: solid angle, polarization and flat) with the weight w * c,
// w being the fraction of the pixel that falls into the bin (1 for the
// counting and histogram methods). With these weights the plain weighted
// mean of the samples is the intensity integrate1d gives,
// sum w * I / sum w * c (in the last bits it may differ in 1-D, where
// integrate1d adds each bin's terms in eight interleaved partial sums).
// A split pixel is judged separately in every bin it reaches: it may be
// kept in one and rejected in its neighbour, and it takes its share w * c
// of the weight in quantiles, like any other sample. The
// histogram method averages corrected values with equal weights, as its
// integrate1d does: there every pixel is one sample of weight 1.
//
// One walk over the table, in pixel order, copies every bin's samples into
// the bin's own slice of a sample array (several detectors: their tables
// one after the other into the same slices, so that a bin holds the samples
// of every detector); the statistics then work on one
// bin's slice at a time while it sits in the cache. The walk is split by
// ranges of bins, each bin gathered by one thread in pixel order, and each
// bin's statistics are computed by one thread in a fixed order, so results
// do not depend on the number of threads. A sample of sigma clipping takes 16
// bytes (value, weights and Poisson variance share in single precision), one
// of the quantiles 8 (value and weight; the walk sums the bin's pixel count);
// the sample array of the largest call is kept for the next one (see
// docs/robust.md for the memory this holds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "integration/core.h"

namespace quelvane {

enum class ClipErrorModel : std::uint8_t {
    // A sample is rejected when (x - m)^2 > k^2 * m / c: its Poisson variance
    // predicted from the bin's centre m (the counts m * c expected in the
    // pixel have variance m * c; divided by c^2 for the corrected value).
    // The pixel's own counts are not used: a zinger would widen its own bar.
    Poisson,
    // A sample is rejected when (x - m)^2 > k^2 * s^2, s^2 the weighted
    // population variance of the bin's kept samples.
    Azimuthal,
};

// Parses "poisson" or "azimuthal" (already lower-cased).
// Error (Value): "error_model must be 'poisson' or 'azimuthal', not '{name}'".
Result<ClipErrorModel> parse_clip_error_model(std::string_view lowered_name);

// Parses "median" or "mean" (already lower-cased).
// Error (Value): "centre must be 'median' or 'mean', not '{name}'".
// The point deviations are measured from in every round.
enum class ClipCentre : std::uint8_t {
    // The weighted median of the kept samples: a few bright spots or zingers
    // in a bin pull the mean so far that, with the Poisson model, the bulk of
    // the bin would lie beyond k sigma from it while the outliers survive.
    Median,
    // The weighted mean of the kept samples (the textbook form).
    Mean,
};
Result<ClipCentre> parse_clip_centre(std::string_view lowered_name);

struct SigmaClipOptions {
    double threshold = 3.0;      // k, in units of sigma; +inf keeps everything
    std::uint64_t max_iter = 3;  // rejection rounds at most
    ClipErrorModel model = ClipErrorModel::Poisson;
    ClipCentre centre = ClipCentre::Median;
};

// Quantile window [lo, hi] of the weight, 0 <= lo <= hi <= 1.
struct QuantileWindow {
    double lo = 0.5;
    double hi = 0.5;
};

// Which robust average a call computes per bin, with its options.
struct RobustAverage {
    enum class Kind : std::uint8_t { SigmaClip, Quantiles };
    Kind kind = Kind::SigmaClip;
    SigmaClipOptions clip;
    QuantileWindow window;
    static RobustAverage sigma_clip(const SigmaClipOptions& o) { return {Kind::SigmaClip, o, {}}; }
    static RobustAverage quantiles(const QuantileWindow& w) { return {Kind::Quantiles, {}, w}; }
};

// One robust 1-D pattern.
struct RobustProfile {
    std::vector<double> radial;                 // bin centres in the radial unit
    std::vector<double> intensity;              // 0 for bins without samples
    std::optional<std::vector<double>> errors;  // sigma clipping only
    std::vector<double> count;                  // pixels kept (split pixels by their share w)
};

// One robust 2-D cake, flat with index radial bin + n_radial * azimuthal bin.
struct RobustProfile2d {
    std::vector<double> radial;     // radial bin centres in the radial unit
    std::vector<double> azimuthal;  // azimuthal bin centres, radians
    std::vector<double> intensity;
    std::optional<std::vector<double>> errors;  // sigma clipping only
    std::vector<double> count;
};

// One detector's image of a pooled call.
struct RobustInput {
    IntegratorCore* core = nullptr;
    std::span<const double> image;
    std::size_t rows = 0, cols = 0;
};

// Argument checks, in the order the Python surface reports them.
// Errors (Value): "threshold must be positive", "quantiles must satisfy
// 0 <= low <= high <= 1".
Result<void> check_sigma_clip_options(const SigmaClipOptions& options);
Result<void> check_quantile_window(const QuantileWindow& window);
Result<void> check_average(const RobustAverage& average);

// Iterative sigma clipping per radial bin: each round takes the centre m
// (weighted median or mean) and, for the azimuthal model, the spread s (the
// weighted standard deviation about the mean) of the kept samples and rejects
// those beyond k sigma from m; it stops after max_iter rounds, after a round
// that rejects nothing, or before a round that would reject every sample.
// The result holds the mean of the kept samples, its error and their count:
// Poisson error sqrt(sum w^2 max(I, 0)) / sum w c (what integrate1d(errors=
// True) gives when nothing is rejected), azimuthal error
// s * sqrt(sum (w c)^2) / sum w c (the standard error of a weighted mean).
// Faults as integrate1d does (n_points == 0, mask of another shape).
// `call` carries the normalization factor (intensities and errors are divided
// by it) and the 1-D sector (pixels whose centre chi lies outside are left
// out); its error model is not used. The integrator's dark, flat, valid range,
// solid-angle and polarization settings apply as in integrate1d.
RobustProfile sigma_clip_1d(IntegratorCore& core, std::span<const double> image, std::size_t rows, std::size_t cols,
                            std::uint64_t n_points, const SigmaClipOptions& options, const CallOptions& call = {});

// Quantile mean per radial bin: the samples, sorted by value, laid end to end
// by weight over [0, W]; the result is the mean value over the window
// [lo * W, hi * W] (a sample straddling an end counts with the part inside).
// lo == hi gives the value at that point (where it falls exactly between two
// samples, their average): (0.5, 0.5) is the weighted median, (0, 1) the
// plain mean. count holds all pixels of the bin (split pixels by share).
RobustProfile median_1d(IntegratorCore& core, std::span<const double> image, std::size_t rows, std::size_t cols,
                        std::uint64_t n_points, const QuantileWindow& window, const CallOptions& call = {});

// The same over several detectors whose tables share their bins (same unit,
// radial range and n_points; not the histogram method): every bin's samples
// of all detectors, detector after detector, are judged together. Each
// detector applies its own corrections; the call's normalization factor and
// sector apply to all. The radial axis is the first detector's.
RobustProfile robust_1d_pooled(std::span<const RobustInput> inputs, std::uint64_t n_points,
                               const RobustAverage& average, const CallOptions& call = {});

// The robust average of every radial x azimuthal bin of the integrator's 2-D
// table (pair: the (origin, step) azimuthal window, as integrate2d). The
// histogram method has no 2-D table and is refused. call.azimuthal_sector
// must be empty.
RobustProfile2d robust_2d(IntegratorCore& core, std::span<const double> image, std::size_t rows, std::size_t cols,
                          std::uint64_t n_radial, std::uint64_t n_azimuthal, std::optional<AzimuthalPair> pair,
                          const RobustAverage& average, const CallOptions& call = {});

// sigma_clip_1d or median_1d, as `average` says.
RobustProfile robust_1d(IntegratorCore& core, std::span<const double> image, std::size_t rows, std::size_t cols,
                        std::uint64_t n_points, const RobustAverage& average, const CallOptions& call = {});

}  // namespace quelvane
