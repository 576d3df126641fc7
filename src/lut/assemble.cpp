/*
 * Checks that fault on sizes a lookup table cannot hold, and two builders of CSR tables.
 * assemble_weighted counts entries per bin in parallel groups of tasks, turns the counts into each
 * group's first slot per bin, scatters the entries into those slots, then normalises every bin's
 * weights. assemble_counting does the same stable counting sort serially for one bin per pixel.
 * The NaN-ignoring min and max complete the helpers.
 */
#include "lut/assemble.h"

#include <cmath>
#include <limits>
#include <string>

#include "common/error.h"
#include "common/memory.h"
#include "parallel/parallel.h"

namespace quelvane::lut_detail {

std::size_t checked_pixel_count(std::size_t rows, std::size_t cols) {
    constexpr std::size_t limit = std::numeric_limits<std::uint32_t>::max();
    // Dividing instead of multiplying avoids overflow: with cols = 65536 the limit is 65535 rows,
    // so 65536 rows fault; zero columns skip the test and give 0 pixels.
    if (cols != 0 && rows > limit / cols)
        fault("image too large for a lookup table: " + std::to_string(rows) + " x " + std::to_string(cols) +
              " pixels (at most 4294967295)");
    return rows * cols;
}

void require_positive_count(std::size_t n, const char* name) {
    if (n == 0) fault(std::string(name) + " must be positive");
}

std::size_t checked_bin_product(std::size_t n_radial, std::size_t n_azimuthal) {
    require_positive_count(n_radial, "n_radial");
    require_positive_count(n_azimuthal, "n_azimuthal");
    // n_azimuthal was checked non-zero just above, so the division is defined.
    if (n_radial > std::numeric_limits<std::size_t>::max() / n_azimuthal)
        fault("too many bins: " + std::to_string(n_radial) + " x " + std::to_string(n_azimuthal));
    return n_radial * n_azimuthal;
}

void require_pixel_array(std::size_t len, std::size_t n_pixels, const char* what) {
    if (len != n_pixels)
        fault("per-pixel " + std::string(what) + " array has " + std::to_string(len) + " values for " +
              std::to_string(n_pixels) + " pixels");
}

void require_same_length(std::size_t radial_len, std::size_t chi_len) {
    if (radial_len != chi_len)
        fault("per-pixel radial and chi arrays differ in length: " + std::to_string(radial_len) + " and " +
              std::to_string(chi_len));
}

void require_entry_bins(std::size_t n_bins) {
    if (n_bins > std::numeric_limits<std::uint32_t>::max())
        fault("too many bins for a lookup table: " + std::to_string(n_bins) + " (at most 4294967295)");
}

void require_build_memory(std::size_t n_pixels, std::size_t n_bins, std::uint64_t bytes_per_pixel) {
    // Saturating: a product past 64 bits is more than any machine has.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t pixels = n_pixels, bins = n_bins;
    // Each product and the sum saturate at the 64-bit maximum instead of wrapping; the bins term
    // covers the n_bins + 1 row offsets of 8 bytes.
    const std::uint64_t pixel_bytes = pixels > limit / bytes_per_pixel ? limit : pixels * bytes_per_pixel;
    const std::uint64_t bin_bytes = bins > limit / 8 ? limit : (bins + 1) * 8;
    const std::uint64_t total = pixel_bytes > limit - bin_bytes ? limit : pixel_bytes + bin_bytes;
    require_memory(total, "a lookup table of " + std::to_string(n_pixels) + " pixels");
}

void require_positive_step(double step) {
    // Written as !(step > 0) so NaN is rejected too.
    if (!(step > 0.0)) fault("azimuthal_step must be positive");
}

CsrLut assemble_weighted(std::span<const EntryList> tasks, std::size_t n_bins) {
    // Consecutive tasks form groups that count and scatter in parallel. A
    // group's entries of bin b go right after those of all earlier groups, so
    // the layout is the same stable order however the tasks are grouped.
    constexpr std::size_t kGroups = 16;
    constexpr std::size_t kMaxCounters = std::size_t{1} << 23;  // 64 MB of per-group counters at most
    std::size_t groups = kGroups;
    if (groups > tasks.size()) groups = tasks.size();
    // Caps groups so their counters stay within kMaxCounters; e.g. 1000000 bins allow 8388608 /
    // 1000001 = 8 groups; a result of 0 becomes 1 below.
    if (groups > kMaxCounters / (n_bins + 1)) groups = kMaxCounters / (n_bins + 1);
    if (groups == 0) groups = 1;
    // Splits tasks evenly in order: 10 tasks in 4 groups start at 0, 2, 5, 7 and end at 10.
    auto first_task = [&](std::size_t g) { return g * tasks.size() / groups; };

    std::vector<std::vector<std::uint64_t>> cursor(groups);
    parallel::for_each(
        groups,
        [&](std::size_t g) {
            // Entry bins are used as indices without a test, so each must be below n_bins.
            cursor[g].assign(n_bins, 0);
            for (std::size_t t = first_task(g); t < first_task(g + 1); ++t)
                for (const Entry& e : tasks[t]) ++cursor[g][e.bin];
        },
        1);

    CsrLut lut;
    lut.row_ptr.assign(n_bins + 1, 0);
    // Within bin b, groups take slots in group order; e.g. counts 2 and 3 in bin 0 give groups 0
    // and 1 first slots 0 and 2, and row_ptr[1] = 5.
    for (std::size_t b = 0; b < n_bins; ++b) {
        std::uint64_t next = lut.row_ptr[b];
        for (std::size_t g = 0; g < groups; ++g) {
            const std::uint64_t count = cursor[g][b];
            cursor[g][b] = next;  // becomes the group's first slot in bin b
            next += count;
        }
        lut.row_ptr[b + 1] = next;
    }
    const std::uint64_t total = lut.row_ptr[n_bins];
    lut.col.resize(total);
    lut.weights.emplace(total);
    std::vector<double>& weights = *lut.weights;
    parallel::for_each(
        groups,
        [&](std::size_t g) {
            std::vector<std::uint64_t>& slot = cursor[g];
            for (std::size_t t = first_task(g); t < first_task(g + 1); ++t)
                for (const Entry& e : tasks[t]) {
                    // Each group owns distinct slots, so the parallel scatter needs no locking.
                    const std::uint64_t k = slot[e.bin]++;
                    lut.col[k] = e.pixel;
                    weights[k] = e.weight;
                }
        },
        1);

    // Per-bin normalisation, sums in entry order; bins are independent.
    const std::size_t grain = n_bins / 64 + 1;
    parallel::for_chunks(n_bins, grain, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) {
            const std::uint64_t lo = lut.row_ptr[b], hi = lut.row_ptr[b + 1];
            // -0.0 is the exact identity of addition, so the sum equals the plain left-to-right
            // sum of the weights.
            double sum = -0.0;
            for (std::uint64_t e = lo; e < hi; ++e) sum += weights[e];
            // Bins whose sum is zero, negative or NaN keep their weights unchanged.
            if (sum > 0.0)
                for (std::uint64_t e = lo; e < hi; ++e) weights[e] /= sum;
        }
    });
    return lut;
}

CsrLut assemble_counting(std::span<const std::uint64_t> bins, std::size_t n_bins) {
    CsrLut lut;
    lut.row_ptr.assign(n_bins + 1, 0);
    for (std::size_t k = 0; k < bins.size(); ++k) {
        // The index is checked before it is counted.
        if (bins[k] >= n_bins) fault_index(bins[k], n_bins);
        // Counting into b + 1 makes the prefix sum below yield each bin's start offset.
        ++lut.row_ptr[bins[k] + 1];
    }
    for (std::size_t b = 0; b < n_bins; ++b) lut.row_ptr[b + 1] += lut.row_ptr[b];
    lut.col.resize(bins.size());
    // Cursors start at each bin's offset; pixels are placed in increasing k, so every bin's pixels
    // come out in increasing order.
    std::vector<std::uint64_t> cursor(lut.row_ptr.begin(), lut.row_ptr.end() - 1);
    for (std::size_t k = 0; k < bins.size(); ++k) lut.col[cursor[bins[k]]++] = static_cast<std::uint32_t>(k);
    return lut;
}

double min_ignoring_nan(double x, double y) {
    // Both NaN give y, a NaN; on ties x is returned.
    if (std::isnan(x)) return y;
    if (std::isnan(y)) return x;
    return y < x ? y : x;
}

double max_ignoring_nan(double x, double y) {
    if (std::isnan(x)) return y;
    if (std::isnan(y)) return x;
    return y > x ? y : x;
}

}  // namespace quelvane::lut_detail
