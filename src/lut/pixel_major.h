// A lookup table transposed into pixel-major order: the form every cached
// table is kept and walked in.
//
// The builders produce compressed-sparse-row tables (bins as rows). Summing a
// CSR table gathers pixel values from all over the image, and on images larger
// than the caches those random reads dominate. Every builder lists a bin's
// pixels in increasing order (a pixel whose pieces fall into one bin twice is
// listed twice in a row), so walking the image once in pixel order and adding
// each pixel's entries into their bins in table order performs, for
// every bin, exactly the same additions in exactly the same order as the CSR
// walk: the sums are bit-identical, only the memory access is sequential. A
// cached table is therefore kept transposed (pixel-major) instead of as CSR.
// The layout is as lean as the table allows: counting tables (one entry per
// pixel) keep one 4-byte bin per pixel; tables whose pixels cover runs of
// consecutive bins (1-D pixel splitting and supersampling) keep 3 bytes per
// pixel (a 1-byte count and a 2-byte step of the first bin from the previous
// pixel's) and 8 bytes per entry (the weight); tables whose pixels cover bins
// close to each other, cyclically (2-D tables, where a pixel on the azimuthal
// seam touches the first and the last azimuthal bins), keep the same 3 bytes
// per pixel and a 2-byte bin offset and the weight per entry; the few pixels
// that do not fit (near the beam centre a pixel can touch every azimuthal bin,
// and the base jumps at row ends) keep their bins in a side list at 4 bytes
// per entry. Every table is transposed: one whose bins are not in pixel order
// is a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "lut/assemble.h"
#include "lut/csr.h"
#include "parallel/large_array.h"

namespace quelvane {

// The table transposed: for every pixel, in increasing pixel order, its
// entries (bin, weight), bins increasing. Entry e of the table is weights[e].
struct PixelMajorTable {
    // Runs and Deltas give each pixel a base bin, stored as the step from the
    // base of the previous pixel with entries (neighbouring pixels lie in
    // neighbouring bins, so 2 bytes suffice; the running base starts at 0).
    enum class Layout : std::uint8_t {
        OnePerPixel,  // every pixel exactly once, no weights: bin[p] is its bin
        Runs,         // each pixel's bins are base, base + 1, ... (count[p] of them)
        Deltas,       // entry e of a pixel is in bin (base + delta[e]) mod n_bins,
                      // except for wide pixels (count[p] == kWide), see below
    };
    // count[p] of a pixel whose entries do not fit the Deltas form (more than
    // 254 of them, bins too far apart, or a base too far from the previous
    // one): its entry count is the next value of wide_count and its bins, in
    // increasing order, the next values of wide_bin; its first bin becomes the
    // running base.
    static constexpr std::uint8_t kWide = 255;

    // Checkpoint of a block of block_pixels consecutive pixels: its first
    // entry, the running base before its first pixel, its first wide pixel
    // and wide entry (Deltas), and the bins [lo_bin, hi_bin) its entries reach
    // (empty: equal). Short blocks keep the pixels walked by two threads few:
    // a boundary between radial bin ranges is a ring, which crosses most rows
    // twice; one between 2-D bin ranges (azimuthal sectors) is mostly a ray,
    // which crosses fewer rows once, so the 2-D layout of cyclic offsets
    // (Deltas) takes longer blocks and keeps its tables lean.
    static constexpr std::size_t kBlockPixels1d = 64;
    static constexpr std::size_t kBlockPixels2d = 512;
    std::size_t block_pixels = kBlockPixels1d;
    struct Block {
        std::uint64_t entry = 0;
        std::uint64_t wide_entry = 0;
        std::uint32_t base = 0;
        std::uint32_t wide = 0;
        std::uint32_t lo_bin = 0;
        std::uint32_t hi_bin = 0;
    };

    Layout layout = Layout::Deltas;
    std::size_t n_bins = 0;
    // Partial sums per bin the walks keep: 1 (each bin one chain of additions
    // in pixel order) or kLanes. With kLanes, pixel p adds into partial
    // p mod kLanes of its bins, each partial in pixel order, and the partials
    // are combined in the fixed pairwise pattern of fold_lanes. Neighbouring
    // pixels mostly fall into the same bins, so one chain per bin makes a walk
    // wait for every addition before the next; kLanes chains do not. The
    // order depends on the pixel indices only: the same for every thread
    // count and machine.
    static constexpr std::uint32_t kLanes = 8;
    std::uint32_t lanes = 1;
    std::vector<Block> blocks;
    // Entries of bins [0, b) for b = 0, s, 2s, ... and n_bins, s being
    // bin_entries_step: every bin's (n_bins + 1 values, s = 1) as built; a
    // cached table with many bins keeps every s-th only (TableEntry), which
    // splits its bins among threads as evenly and takes a fraction of the
    // memory (8 bytes a bin are more than a 2-D table's weights of a bin).
    std::vector<std::uint64_t> bin_entries;
    std::uint32_t bin_entries_step = 1;
    std::vector<std::uint32_t> bin;         // OnePerPixel
    std::vector<std::uint8_t> count;        // Runs, Deltas
    std::vector<std::int16_t> base_step;    // Runs, Deltas
    std::vector<std::uint16_t> delta;       // Deltas
    std::vector<std::uint32_t> wide_count;
    std::vector<std::uint32_t> wide_bin;
    // Empty for unweighted tables. The builders write every weight, so its
    // storage is not zero-filled first.
    UninitialisedVector<double> weights;

    // Calls body(p, e, b) for every entry e (bin b) of every pixel p, pixel by
    // pixel in increasing order; pixels for which skip(p) is true are left
    // out (skip is asked only for pixels that have entries).
    template <class Skip, class Body>
    void visit(std::size_t n_pixels, Skip&& skip, Body&& body) const;
};

// Combines the partial sums of n_bins bins, lanes per bin (partial j of bin b
// at partial[(b * lanes + j) * stride]), into out[b]: neighbours pairwise,
// then pairs of pairs, and so on ((p0 + p1) + (p2 + p3)) + ((p4 + p5) +
// (p6 + p7)) for eight. `lanes` is a power of two, at most kLanes; one lane
// copies.
inline void fold_lanes(const double* partial, std::size_t n_bins, std::size_t lanes, double* out,
                       std::size_t stride = 1) {
    for (std::size_t b = 0; b < n_bins; ++b) {
        double p[PixelMajorTable::kLanes];
        const double* src = partial + b * lanes * stride;
        for (std::size_t j = 0; j < lanes; ++j) p[j] = src[j * stride];
        for (std::size_t width = 1; width < lanes; width *= 2)
            for (std::size_t j = 0; j < lanes; j += 2 * width) p[j] = p[j] + p[j + width];
        out[b] = p[0];
    }
}

// Transposes a table over n_pixels pixels. Every bin must list its pixels in
// increasing order, each below n_pixels; a pixel may be listed several times
// in a row (a pixel split into pieces that fall into one bin), its entries
// then keep their table order. The builders' tables all do; one that does not
// (the walk in pixel order would change a bin's order of additions) is a
// Fault ("lookup table bins must list their pixels in increasing order"), as
// are inconsistent offsets and more than 2^32 - 1 bins or pixels.
PixelMajorTable transpose_table(const CsrLut& lut, std::size_t n_pixels);

// The pixel-major table of a weighted builder straight from its tasks' entry
// lists, without the CSR table in between: the table
// transpose_table(assemble_weighted(tasks, n_bins), n_pixels) gives, bit for
// bit. The tasks cover increasing, disjoint pixel ranges, each listing its
// pixels' entries in increasing pixel order (a pixel's entries in the order
// they were cut); else a Fault ("lookup table bins must list their pixels in
// increasing order"), as for more than 2^32 - 1 bins or pixels, and an entry
// in a bin past n_bins ("lookup table entry outside the table's bins").
// The layout is made task by task straight from the lists (no per-entry bin
// or per-pixel offset array), each task's first pixel settled afterwards from
// the base the tasks before it end on.
// `task_bins`, when given, holds the least and greatest bin of each task's
// entries (any for an empty list): the sums of a range of bins then skip the
// lists that do not reach it. The weights go into `spare`'s storage where it
// has room for them (pages it made present need no faulting in).
struct TaskBins {
    std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
};
PixelMajorTable pixel_major_weighted(std::span<const lut_detail::EntryList> tasks, std::size_t n_bins,
                                     std::size_t n_pixels, std::span<const TaskBins> task_bins = {},
                                     UninitialisedVector<double>&& spare = {});

// One builder task's entries written straight into the Runs layout, for
// tables whose pixels each cover a run of consecutive bins (1-D pixel
// splitting): each pixel's count and step go into the table's arrays (the
// step into the task's first pixel is set when the tasks are joined), and
// only the raw weights are listed, 8 bytes an entry instead of a whole
// (bin, pixel, weight) entry.
struct RunsTask {
    using Weights = std::vector<double, lut_detail::TransientAllocator<double>>;
    Weights weights;  // raw weights of the task's entries, in pixel order
    std::uint32_t first_pixel = 0, last_pixel = 0;
    std::uint32_t first_bin = 0;  // the base of the first pixel with entries
    std::uint32_t last_base = 0;  // the base of the last one
    std::uint32_t lo_bin = std::numeric_limits<std::uint32_t>::max(), hi_bin = 0;  // bins reached, [lo, hi]
    // False once an entry does not fit the layout (bins of a pixel not
    // consecutive and increasing, more than 255 of them, a step past 2
    // bytes, pixels not increasing); the table is then built the general way.
    bool fits = true;
};

// Adds a task's entries, pixel by pixel in increasing order, into a table
// whose count and base_step arrays have one zero per pixel.
class RunsWriter {
public:
    RunsWriter(PixelMajorTable& t, RunsTask& task) noexcept
        : count_(t.count.data()), step_(t.base_step.data()), task_(task) {}

    void add(std::uint32_t bin, std::uint32_t pixel, double weight) {
        RunsTask& k = task_;
        if (k.weights.empty()) {
            k.first_pixel = pixel;
            k.first_bin = bin;
            count_[pixel] = 1;
            base_ = bin;
        } else if (pixel == k.last_pixel) {
            if (bin != last_bin_ + 1 || count_[pixel] == std::numeric_limits<std::uint8_t>::max()) k.fits = false;
            else ++count_[pixel];
        } else {
            const std::int64_t step = static_cast<std::int64_t>(bin) - base_;
            if (pixel < k.last_pixel || step != std::int16_t(step)) k.fits = false;
            step_[pixel] = static_cast<std::int16_t>(step);
            count_[pixel] = 1;
            base_ = bin;
        }
        k.last_pixel = pixel;
        k.last_base = static_cast<std::uint32_t>(base_);
        last_bin_ = bin;
        k.lo_bin = bin < k.lo_bin ? bin : k.lo_bin;
        k.hi_bin = bin > k.hi_bin ? bin : k.hi_bin;
        k.weights.push_back(weight);
    }

private:
    std::uint8_t* count_;
    std::int16_t* step_;
    RunsTask& task_;
    std::int64_t base_ = 0;
    std::uint32_t last_bin_ = 0;
};

// A table of n_bins bins over n_pixels pixels ready for RunsWriter: its
// count and base_step arrays zeroed, their pages made present on every thread.
PixelMajorTable start_runs_table(std::size_t n_bins, std::size_t n_pixels);

// Joins the tasks (increasing, disjoint pixel ranges) written into `t` by
// RunsWriter: sets the step into each task's first pixel from the base the
// tasks before it end on. False (t then unusable) when a task's entries do
// not fit the layout.
bool join_runs_tasks(PixelMajorTable& t, std::span<const RunsTask> tasks);

// Completes a joined table: every bin's weights summed in table order and the
// weights normalised by it into one array, then the checkpoints. The table
// pixel_major_weighted makes of the same entries, bit for bit. The tasks'
// lists are freed. The weights go into `spare`'s storage where it has room
// for them (its pages made present already need no faulting in), else into
// a new array.
void finish_runs_table(PixelMajorTable& t, std::span<RunsTask> tasks, std::size_t n_pixels,
                       UninitialisedVector<double>&& spare = {});

// A table built straight into pixel-major form, with its axis: a CsrLut whose
// row_ptr, col and weights are empty.
struct PixelMajorBuild {
    CsrLut axis;
    PixelMajorTable table;
};

template <class Skip, class Body>
void PixelMajorTable::visit(std::size_t n_pixels, Skip&& skip, Body&& body) const {
    const std::uint32_t* b = bin.data();
    switch (layout) {
        case Layout::OnePerPixel:
            for (std::size_t p = 0; p < n_pixels; ++p)
                if (!skip(p)) body(p, p, b[p]);
            return;
        case Layout::Runs: {
            const std::uint8_t* c = count.data();
            const std::int16_t* step = base_step.data();
            std::int64_t base = 0;
            std::size_t e = 0;
            for (std::size_t p = 0; p < n_pixels; ++p) {
                const std::uint32_t k = c[p];
                base += step[p];
                if (k != 0 && !skip(p))
                    for (std::uint32_t i = 0; i < k; ++i) body(p, e + i, static_cast<std::uint32_t>(base + i));
                e += k;
            }
            return;
        }
        case Layout::Deltas: {
            const std::uint8_t* c = count.data();
            const std::int16_t* step = base_step.data();
            const std::uint16_t* d = delta.data();
            const std::int64_t n = static_cast<std::int64_t>(n_bins);
            std::int64_t base = 0;
            std::size_t e = 0, wide = 0, wide_entry = 0;
            for (std::size_t p = 0; p < n_pixels; ++p) {
                const std::size_t k = c[p];
                if (k == kWide) {
                    const std::size_t many = wide_count[wide++];
                    base = wide_bin[wide_entry];
                    if (!skip(p))
                        for (std::size_t i = 0; i < many; ++i) body(p, e + i, wide_bin[wide_entry + i]);
                    e += many;
                    wide_entry += many;
                    continue;
                }
                base += step[p];
                if (k != 0 && !skip(p)) {
                    for (std::size_t i = e; i < e + k; ++i) {
                        std::int64_t x = base + d[i];
                        if (x >= n) x -= n;
                        body(p, i, static_cast<std::uint32_t>(x));
                    }
                }
                e += k;
            }
            return;
        }
    }
}

}  // namespace quelvane
