#include "integration/fast_path.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "integration/corrected.h"
#include "integration/pixel_correction.h"
#include "math/binning.h"
#include "parallel/parallel.h"

namespace quelvane {
namespace {

constexpr std::size_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// The Poisson variance the CSR kernels are given: negative and NaN values give 0.
inline double poisson(double value) { return value > 0.0 ? value : 0.0; }

struct Sums {
    double* signal = nullptr;
    double* norm = nullptr;      // null: not summed
    double* count = nullptr;     // null: not summed
    double* variance = nullptr;  // null: not summed
};

// The weighted Runs walk of the cached-normalisation sums (signal, and the
// variance when asked). Pixels along a row mostly start in the bin of their
// neighbour or the next one, and cover one or two bins, so the sums of a
// two-bin window [cur, cur + 1] stay in registers while the window slides; a
// bin's value is either in the window or in memory, never both, so every bin
// still receives its additions in pixel order.
//
// It walks pixels [p0, p1) from the checkpoint (first entry e, running base)
// and may touch bins below `bin_limit` only: every entry of those pixels lies
// below it, and the window must not load and store back a bin that another
// thread sums.
template <bool Masked, bool Var>
[[gnu::noinline]] void walk_runs(const PixelMajorTable& t, const double* image, std::size_t p0, std::size_t p1,
                                 std::size_t e, std::int64_t base, std::int64_t bin_limit, const std::uint8_t* mask,
                                 Sums s) {
    const std::uint8_t* c = t.count.data();
    const std::int16_t* step = t.base_step.data();
    const double* weights = t.weights.data();
    const std::int64_t n = bin_limit;
    double* signal = s.signal;
    double* variance = s.variance;
    std::int64_t cur = -2;  // window bins cur and cur + 1; -2: empty
    double a0 = 0.0, a1 = 0.0, v0 = 0.0, v1 = 0.0;
    const auto store = [&] {
        if (cur < 0) return;
        signal[cur] = a0;
        if constexpr (Var) variance[cur] = v0;
        if (cur + 1 < n) {
            signal[cur + 1] = a1;
            if constexpr (Var) variance[cur + 1] = v1;
        }
    };
    const auto load = [&](std::int64_t b) {
        cur = b;
        a0 = signal[b];
        if constexpr (Var) v0 = variance[b];
        if (b + 1 < n) {
            a1 = signal[b + 1];
            if constexpr (Var) v1 = variance[b + 1];
        }
    };
    for (std::size_t p = p0; p < p1; ++p) {
        const std::size_t k = c[p];
        base += step[p];
        if (k == 0) continue;
        if constexpr (Masked) {
            if (mask[p] != 0) {
                e += k;
                continue;
            }
        }
        const double value = image[p];
        const double var = Var ? poisson(value) : 0.0;
        if (k > 2) {  // rare: add straight to memory, outside the window
            store();
            cur = -2;
            for (std::size_t i = 0; i < k; ++i) {
                const double w = weights[e + i];
                signal[base + static_cast<std::int64_t>(i)] += w * value;
                if constexpr (Var) variance[base + static_cast<std::int64_t>(i)] += w * w * var;
            }
            e += k;
            continue;
        }
        if (base != cur) {
            if (base == cur + 1) {  // slide up by one bin
                signal[cur] = a0;
                if constexpr (Var) variance[cur] = v0;
                cur = base;
                a0 = a1;
                if constexpr (Var) v0 = v1;
                if (cur + 1 < n) {
                    a1 = signal[cur + 1];
                    if constexpr (Var) v1 = variance[cur + 1];
                }
            } else if (base + 1 == cur) {  // slide down by one bin
                if (cur + 1 < n) {
                    signal[cur + 1] = a1;
                    if constexpr (Var) variance[cur + 1] = v1;
                }
                cur = base;
                a1 = a0;
                if constexpr (Var) v1 = v0;
                a0 = signal[cur];
                if constexpr (Var) v0 = variance[cur];
            } else {
                store();
                load(base);
            }
        }
        const double w0 = weights[e];
        a0 += w0 * value;
        if constexpr (Var) v0 += w0 * w0 * var;
        if (k == 2) {
            const double w1 = weights[e + 1];
            a1 += w1 * value;
            if constexpr (Var) v1 += w1 * w1 * var;
        }
        e += k;
    }
    store();
}

// The weighted Runs walk over pixels [p0, p1) that reach bins outside
// [lo, hi) too: only the entries in [lo, hi) are added, straight to memory.
template <bool Masked, bool Var>
[[gnu::noinline]] void walk_runs_filtered(const PixelMajorTable& t, const double* image, std::size_t p0,
                                          std::size_t p1, std::size_t e, std::int64_t base, std::int64_t lo,
                                          std::int64_t hi, const std::uint8_t* mask, Sums s) {
    const std::uint8_t* c = t.count.data();
    const std::int16_t* step = t.base_step.data();
    const double* weights = t.weights.data();
    for (std::size_t p = p0; p < p1; ++p) {
        const std::size_t k = c[p];
        base += step[p];
        if (k == 0) continue;
        if (Masked && mask[p] != 0) {
            e += k;
            continue;
        }
        const double value = image[p];
        for (std::size_t i = 0; i < k; ++i) {
            const std::int64_t b = base + static_cast<std::int64_t>(i);
            if (b < lo || b >= hi) continue;
            const double w = weights[e + i];
            s.signal[b] += w * value;
            if constexpr (Var) s.variance[b] += w * w * poisson(value);
        }
        e += k;
    }
}

// The one-bin-per-pixel walk over pixels [p0, p1), adding pixels whose bin
// lies in [lo, hi). Neighbouring pixels mostly share a bin: that bin's
// running sums stay in registers instead of a store and reload per pixel.
template <bool Masked, bool Norm, bool Count, bool Var>
void walk_one_per_pixel(const PixelMajorTable& t, const double* image, std::size_t p0, std::size_t p1,
                        std::uint32_t lo, std::uint32_t hi, const double* correction, const std::uint8_t* mask,
                        Sums s) {
    const std::uint32_t* bin = t.bin.data();
    std::size_t p = p0;
    while (p < p1) {
        const std::uint32_t b = bin[p];
        if (b < lo || b >= hi) {
            for (++p; p < p1 && bin[p] == b; ++p) {
            }
            continue;
        }
        double signal = s.signal[b], norm = 0.0, count = 0.0, variance = 0.0;
        if constexpr (Norm) norm = s.norm[b];
        if constexpr (Count) count = s.count[b];
        if constexpr (Var) variance = s.variance[b];
        for (; p < p1 && bin[p] == b; ++p) {
            if constexpr (Masked) {
                if (mask[p] != 0) continue;
            }
            signal += image[p];
            if constexpr (Norm) norm += correction[p];
            if constexpr (Count) count += 1.0;
            if constexpr (Var) variance += poisson(image[p]);
        }
        s.signal[b] = signal;
        if constexpr (Norm) s.norm[b] = norm;
        if constexpr (Count) s.count[b] = count;
        if constexpr (Var) s.variance[b] = variance;
    }
}

// The weighted Deltas walk over pixels [p0, p1) from the checkpoint of the
// first block, adding the entries whose bin lies in [lo, hi) (bins are
// cyclic, so a pixel on the azimuthal seam reaches both ends).
template <bool Masked, bool Var>
[[gnu::noinline]] void walk_deltas(const PixelMajorTable& t, const double* image, std::size_t p0, std::size_t p1,
                                   const PixelMajorTable::Block& start, std::uint32_t lo, std::uint32_t hi,
                                   const std::uint8_t* mask, Sums s) {
    const std::uint8_t* c = t.count.data();
    const std::int16_t* step = t.base_step.data();
    const std::uint16_t* d = t.delta.data();
    const double* weights = t.weights.data();
    const std::int64_t n = static_cast<std::int64_t>(t.n_bins);
    const std::int64_t first = lo, end = hi;
    const auto add = [&](std::int64_t b, std::size_t e, double value) {
        if (b < first || b >= end) return;
        const double w = weights[e];
        s.signal[b] += w * value;
        if constexpr (Var) s.variance[b] += w * w * poisson(value);
    };
    std::int64_t base = start.base;
    std::size_t e = start.entry, wide = start.wide, wide_entry = start.wide_entry;
    for (std::size_t p = p0; p < p1; ++p) {
        const std::size_t k = c[p];
        if (k == PixelMajorTable::kWide) {
            const std::size_t many = t.wide_count[wide++];
            base = t.wide_bin[wide_entry];
            if (!(Masked && mask[p] != 0)) {
                const double value = image[p];
                for (std::size_t i = 0; i < many; ++i) add(t.wide_bin[wide_entry + i], e + i, value);
            }
            e += many;
            wide_entry += many;
            continue;
        }
        base += step[p];
        if (k == 0) continue;
        if (!(Masked && mask[p] != 0)) {
            const double value = image[p];
            for (std::size_t i = e; i < e + k; ++i) {
                std::int64_t x = base + d[i];
                if (x >= n) x -= n;
                add(x, i, value);
            }
        }
        e += k;
    }
}

// Tables with fewer entries are walked by one thread: splitting costs more
// than it saves.
constexpr std::uint64_t kMinSplitEntries = 1 << 16;

// Calls inside(p0, p1, block) for the runs of consecutive blocks whose
// entries all lie in bins [lo, hi) and straddle(p0, p1, block) for the runs of
// blocks that reach [lo, hi) and other bins too, `block` being the checkpoint
// of the run's first block; blocks that do not reach [lo, hi) are skipped.
// Without checkpoints the whole table is one inside run.
template <class Inside, class Straddle>
void walk_blocks(const PixelMajorTable& t, std::size_t n_pixels, std::uint32_t lo, std::uint32_t hi,
                 Inside&& inside, Straddle&& straddle) {
    using Block = PixelMajorTable::Block;
    if (t.blocks.empty()) {
        inside(std::size_t{0}, n_pixels, Block{});
        return;
    }
    const auto empty = [](const Block& b) { return b.lo_bin >= b.hi_bin; };
    const auto reaches = [&](const Block& b) { return !empty(b) && b.hi_bin > lo && b.lo_bin < hi; };
    const auto within = [&](const Block& b) { return lo <= b.lo_bin && b.hi_bin <= hi; };
    const std::size_t n_blocks = t.blocks.size();
    std::size_t k = 0;
    while (k < n_blocks) {
        const Block& first = t.blocks[k];
        if (!reaches(first)) {
            ++k;
            continue;
        }
        const bool in = within(first);
        std::size_t end = k + 1;
        for (; end < n_blocks; ++end) {
            const Block& b = t.blocks[end];
            if (empty(b)) continue;
            if (!reaches(b) || within(b) != in) break;
        }
        const std::size_t p0 = k * t.block_pixels;
        const std::size_t p1 = std::min(n_pixels, end * t.block_pixels);
        if (in) inside(p0, p1, first);
        else straddle(p0, p1, first);
        k = end;
    }
}

// Runs walk_range(lo, hi) for every bin range, in parallel on the current pool.
template <class F>
void split_by_bins(const PixelMajorTable& t, F&& walk_range) {
    const std::vector<std::uint32_t> bounds = bin_ranges(t);
    const std::size_t parts = bounds.size() - 1;
    if (parts == 1) {
        walk_range(bounds[0], bounds[1]);
        return;
    }
    parallel::for_each(parts, [&](std::size_t i) { walk_range(bounds[i], bounds[i + 1]); }, 1);
}

// One pass over the pixels in increasing order. For each bin the additions
// happen in the order of its CSR entries (increasing pixel) with the CSR
// kernels' expressions: w * I, w * c, w, w * w * v (or I, c, 1, v unweighted).
template <bool Weighted, bool Masked, bool Norm, bool Count, bool Var>
void walk(const PixelMajorTable& t, const double* image, std::size_t n_pixels, const double* correction,
          const std::uint8_t* mask, Sums s) {
    if constexpr (!Weighted) {
        if (t.layout == PixelMajorTable::Layout::OnePerPixel) {
            split_by_bins(t, [&](std::uint32_t lo, std::uint32_t hi) {
                const auto segment = [&](std::size_t p0, std::size_t p1, const PixelMajorTable::Block&) {
                    walk_one_per_pixel<Masked, Norm, Count, Var>(t, image, p0, p1, lo, hi, correction, mask, s);
                };
                walk_blocks(t, n_pixels, lo, hi, segment, segment);
            });
            return;
        }
    }
    if constexpr (Weighted && !Norm && !Count) {
        if (t.layout == PixelMajorTable::Layout::Runs) {
            split_by_bins(t, [&](std::uint32_t lo, std::uint32_t hi) {
                walk_blocks(
                    t, n_pixels, lo, hi,
                    [&](std::size_t p0, std::size_t p1, const PixelMajorTable::Block& b) {
                        walk_runs<Masked, Var>(t, image, p0, p1, b.entry, b.base, hi, mask, s);
                    },
                    [&](std::size_t p0, std::size_t p1, const PixelMajorTable::Block& b) {
                        walk_runs_filtered<Masked, Var>(t, image, p0, p1, b.entry, b.base, lo, hi, mask, s);
                    });
            });
            return;
        }
        if (t.layout == PixelMajorTable::Layout::Deltas) {
            split_by_bins(t, [&](std::uint32_t lo, std::uint32_t hi) {
                const auto segment = [&](std::size_t p0, std::size_t p1, const PixelMajorTable::Block& b) {
                    walk_deltas<Masked, Var>(t, image, p0, p1, b, lo, hi, mask, s);
                };
                walk_blocks(t, n_pixels, lo, hi, segment, segment);
            });
            return;
        }
    }
    const double* weights = t.weights.data();
    t.visit(
        n_pixels,
        [&](std::size_t p) {
            if constexpr (Masked) return mask[p] != 0;
            return false;
        },
        [&](std::size_t p, std::size_t e, std::uint32_t b) {
            const double value = image[p];
            if constexpr (Weighted) {
                const double w = weights[e];
                s.signal[b] += w * value;
                if constexpr (Norm) s.norm[b] += w * correction[p];
                if constexpr (Count) s.count[b] += w;
                if constexpr (Var) s.variance[b] += w * w * poisson(value);
            } else {
                s.signal[b] += value;
                if constexpr (Norm) s.norm[b] += correction[p];
                if constexpr (Count) s.count[b] += 1.0;
                if constexpr (Var) s.variance[b] += poisson(value);
            }
        });
}

template <bool Weighted, bool Masked>
void walk_sums(const PixelMajorTable& t, std::span<const double> image, const double* correction,
               const std::uint8_t* mask, Sums s) {
    const double* I = image.data();
    const std::size_t n = image.size();
    const bool norm = s.norm != nullptr, count = s.count != nullptr, var = s.variance != nullptr;
    auto go = [&]<bool N, bool K, bool V>() { walk<Weighted, Masked, N, K, V>(t, I, n, correction, mask, s); };
    if (norm && count && var) go.template operator()<true, true, true>();
    else if (norm && count) go.template operator()<true, true, false>();
    else if (norm && var) go.template operator()<true, false, true>();
    else if (norm) go.template operator()<true, false, false>();
    else if (count && var) go.template operator()<false, true, true>();
    else if (count) go.template operator()<false, true, false>();
    else if (var) go.template operator()<false, false, true>();
    else go.template operator()<false, false, false>();
}

void run_walk(const PixelMajorTable& t, std::span<const double> image, const double* correction,
              const std::uint8_t* mask, Sums s) {
    const bool weighted = !t.weights.empty();
    if (weighted && mask) walk_sums<true, true>(t, image, correction, mask, s);
    else if (weighted) walk_sums<true, false>(t, image, correction, mask, s);
    else if (mask) walk_sums<false, true>(t, image, correction, mask, s);
    else walk_sums<false, false>(t, image, correction, mask, s);
}

const std::uint8_t* bytes_of(const std::shared_ptr<const Mask>& mask) { return mask ? mask->bytes() : nullptr; }

// Sums of the walk with the normalisation taken from the table's memory when
// the same correction and mask were used before.
struct WalkResult {
    std::vector<double> signal, count, variance;
    std::shared_ptr<const BinNormalization> norm;
};

WalkResult walk_with_norm(const TableEntry& table, const PixelMajorTable& t, std::span<const double> image,
                          const SharedArray& correction, const std::shared_ptr<const Mask>& mask, bool count,
                          bool variance) {
    const std::size_t n = t.n_bins;
    WalkResult r;
    r.signal.assign(n, 0.0);
    if (count) r.count.assign(n, 0.0);
    if (variance) r.variance.assign(n, 0.0);
    r.norm = table.normalization(correction, mask);
    std::shared_ptr<BinNormalization> fresh;
    Sums s{r.signal.data(), nullptr, count ? r.count.data() : nullptr, variance ? r.variance.data() : nullptr};
    if (!r.norm) {
        fresh = std::make_shared<BinNormalization>();
        fresh->correction = correction;
        fresh->mask = mask;
        fresh->sums.assign(n, 0.0);
        s.norm = fresh->sums.data();
    }
    run_walk(t, image, correction->data(), bytes_of(mask), s);
    if (fresh) {
        r.norm = fresh;
        table.remember(std::move(fresh));
    }
    return r;
}

}  // namespace

// Bounds of the bin ranges, one range per thread of the current pool, each
// holding about the same number of entries.
std::vector<std::uint32_t> bin_ranges(const PixelMajorTable& t) {
    const auto n_bins = static_cast<std::uint32_t>(t.n_bins);
    std::vector<std::uint32_t> bounds{0};
    const bool checkpoints = !t.blocks.empty() && t.bin_entries.size() == t.n_bins + 1;
    const std::uint64_t total = checkpoints ? t.bin_entries.back() : 0;
    const std::size_t parts = total < kMinSplitEntries ? 1 : std::min(parallel::current_num_threads(), t.n_bins);
    for (std::size_t i = 1; i < parts; ++i) {
        const std::uint64_t target = total * i / parts;
        const auto b = static_cast<std::uint32_t>(
            std::lower_bound(t.bin_entries.begin(), t.bin_entries.end(), target) - t.bin_entries.begin());
        if (b > bounds.back() && b < n_bins) bounds.push_back(b);
    }
    bounds.push_back(n_bins);
    return bounds;
}

namespace {

// The Deltas layout: each pixel's entries start after the largest cyclic gap
// between its bins, so that its other bins lie less than 2^16 bins further on
// (modulo n_bins); the pixel's bins and weights are rotated into that order.
// Pixels with more than 254 entries, a wider spread, or a base more than a
// 2-byte step away from the previous pixel's become wide pixels.
template <class Offset>
void build_deltas(PixelMajorTable& t, std::vector<std::uint32_t>& bins, const std::vector<Offset>& offsets,
                  std::size_t n_pixels) {
    constexpr std::uint64_t kMaxDelta = std::numeric_limits<std::uint16_t>::max();
    const std::uint64_t n = t.n_bins;
    t.layout = PixelMajorTable::Layout::Deltas;
    t.count.assign(n_pixels, 0);
    t.base_step.assign(n_pixels, 0);
    t.delta.assign(bins.size(), 0);
    std::int64_t base = 0;
    for (std::size_t p = 0; p < n_pixels; ++p) {
        const Offset lo = offsets[p], hi = offsets[p + 1];
        if (lo == hi) continue;
        // The gap before bins[i], cyclically; the entries start after the widest.
        std::uint64_t widest = bins[lo] + n - bins[hi - 1];
        Offset first = lo;
        for (Offset i = lo + 1; i < hi; ++i) {
            if (bins[i] - bins[i - 1] > widest) {
                widest = bins[i] - bins[i - 1];
                first = i;
            }
        }
        const std::int64_t step = static_cast<std::int64_t>(bins[first]) - base;
        if (hi - lo >= PixelMajorTable::kWide || n - widest > kMaxDelta || step != std::int16_t(step)) {
            t.count[p] = PixelMajorTable::kWide;
            t.wide_count.push_back(static_cast<std::uint32_t>(hi - lo));
            t.wide_bin.insert(t.wide_bin.end(), bins.begin() + lo, bins.begin() + hi);
            base = bins[lo];
            continue;
        }
        std::rotate(bins.begin() + lo, bins.begin() + first, bins.begin() + hi);
        if (!t.weights.empty()) std::rotate(t.weights.begin() + lo, t.weights.begin() + first, t.weights.begin() + hi);
        t.count[p] = static_cast<std::uint8_t>(hi - lo);
        t.base_step[p] = static_cast<std::int16_t>(step);
        base = bins[lo];
        for (Offset i = lo; i < hi; ++i) t.delta[i] = static_cast<std::uint16_t>((bins[i] + n - bins[lo]) % n);
    }
}

// The Runs layout when every pixel's bins are consecutive, at most 255 of
// them, and every base is a 2-byte step from the previous one.
template <class Offset>
bool build_runs(PixelMajorTable& t, const std::vector<std::uint32_t>& bins, const std::vector<Offset>& offsets,
                std::size_t n_pixels) {
    std::int64_t base = 0;
    for (std::size_t p = 0; p < n_pixels; ++p) {
        const Offset lo = offsets[p], hi = offsets[p + 1];
        if (lo == hi) continue;
        if (hi - lo > std::numeric_limits<std::uint8_t>::max()) return false;
        for (Offset e = lo + 1; e < hi; ++e)
            if (bins[e] != bins[e - 1] + 1) return false;
        const std::int64_t step = static_cast<std::int64_t>(bins[lo]) - base;
        if (step != std::int16_t(step)) return false;
        base = bins[lo];
    }
    t.layout = PixelMajorTable::Layout::Runs;
    t.count.assign(n_pixels, 0);
    t.base_step.assign(n_pixels, 0);
    base = 0;
    for (std::size_t p = 0; p < n_pixels; ++p) {
        const Offset lo = offsets[p], hi = offsets[p + 1];
        if (lo == hi) continue;
        t.count[p] = static_cast<std::uint8_t>(hi - lo);
        t.base_step[p] = static_cast<std::int16_t>(static_cast<std::int64_t>(bins[lo]) - base);
        base = bins[lo];
    }
    return true;
}

// Checkpoints of every layout, and the entries per bin.
void build_checkpoints(PixelMajorTable& t, const CsrLut& lut, std::size_t n_pixels) {
    using Layout = PixelMajorTable::Layout;
    t.block_pixels =
        t.layout == Layout::Deltas ? PixelMajorTable::kBlockPixels2d : PixelMajorTable::kBlockPixels1d;
    const std::size_t B = t.block_pixels;
    t.bin_entries.resize(t.n_bins + 1);
    for (std::size_t b = 0; b <= t.n_bins; ++b) t.bin_entries[b] = lut.row_ptr[b];
    t.blocks.resize((n_pixels + B - 1) / B);
    const std::uint64_t n = t.n_bins;
    std::int64_t base = 0;
    std::size_t e = 0, wide = 0, wide_entry = 0;
    for (std::size_t k = 0; k < t.blocks.size(); ++k) {
        PixelMajorTable::Block& block = t.blocks[k];
        block.entry = e;
        block.base = static_cast<std::uint32_t>(base);
        std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
        block.wide = static_cast<std::uint32_t>(wide);
        block.wide_entry = wide_entry;
        const auto reach = [&](std::uint64_t b) {
            lo = std::min(lo, static_cast<std::uint32_t>(b));
            hi = std::max(hi, static_cast<std::uint32_t>(b + 1));
        };
        for (std::size_t p = k * B; p < std::min(n_pixels, (k + 1) * B); ++p) {
            if (t.layout == Layout::OnePerPixel) {
                reach(t.bin[p]);
                continue;
            }
            const std::uint32_t count = t.count[p];
            if (t.layout == Layout::Deltas && count == PixelMajorTable::kWide) {
                const std::size_t many = t.wide_count[wide++];
                base = t.wide_bin[wide_entry];
                for (std::size_t i = 0; i < many; ++i) reach(t.wide_bin[wide_entry + i]);
                e += many;
                wide_entry += many;
                continue;
            }
            base += t.base_step[p];
            if (count == 0) continue;
            if (t.layout == Layout::Runs) {
                reach(static_cast<std::uint64_t>(base));
                reach(static_cast<std::uint64_t>(base) + count - 1);
            } else {
                for (std::size_t i = e; i < e + count; ++i) reach((static_cast<std::uint64_t>(base) + t.delta[i]) % n);
            }
            e += count;
        }
        if (lo < hi) {
            block.lo_bin = lo;
            block.hi_bin = hi;
        }
    }
}

}  // namespace

namespace {

// The transpose with per-pixel entry offsets of type Offset: 32 bits while
// the table's entries fit them, 64 bits beyond.
template <class Offset>
PixelMajorTable transpose_with(const CsrLut& lut, std::size_t n_pixels) {
    using Layout = PixelMajorTable::Layout;
    const std::size_t n_bins = lut.n_bins();
    const std::size_t entries = lut.col.size();
    std::vector<Offset> offsets(n_pixels + 1, 0);
    for (std::size_t b = 0; b < n_bins; ++b) {
        const std::uint64_t lo = lut.row_ptr[b], hi = lut.row_ptr[b + 1];
        if (hi < lo || hi > entries) fault("lookup table offsets out of order");
        for (std::uint64_t e = lo; e < hi; ++e) {
            const std::uint32_t p = lut.col[e];
            if (p >= n_pixels || (e > lo && p < lut.col[e - 1]))
                fault("lookup table bins must list their pixels in increasing order");
            ++offsets[p + 1];
        }
    }
    PixelMajorTable t;
    t.n_bins = n_bins;
    bool one_each = !lut.weights.has_value();
    for (std::size_t p = 0; p < n_pixels && one_each; ++p) one_each = offsets[p + 1] == 1;
    if (one_each) {
        t.layout = Layout::OnePerPixel;
        t.bin.resize(n_pixels);
        for (std::size_t b = 0; b < n_bins; ++b)
            for (std::uint64_t e = lut.row_ptr[b]; e < lut.row_ptr[b + 1]; ++e)
                t.bin[lut.col[e]] = static_cast<std::uint32_t>(b);
        build_checkpoints(t, lut, n_pixels);
        return t;
    }
    // Entries grouped by pixel, bins increasing within each pixel.
    for (std::size_t p = 0; p < n_pixels; ++p) offsets[p + 1] += offsets[p];
    std::vector<std::uint32_t> bins(entries);
    if (lut.weights) t.weights.resize(entries);
    {
        std::vector<Offset> cursor(offsets.begin(), offsets.end() - 1);
        for (std::size_t b = 0; b < n_bins; ++b) {
            for (std::uint64_t e = lut.row_ptr[b]; e < lut.row_ptr[b + 1]; ++e) {
                const Offset slot = cursor[lut.col[e]]++;
                bins[slot] = static_cast<std::uint32_t>(b);
                if (lut.weights) t.weights[slot] = (*lut.weights)[e];
            }
        }
    }
    if (build_runs(t, bins, offsets, n_pixels)) {
        build_checkpoints(t, lut, n_pixels);
        return t;
    }
    build_deltas(t, bins, offsets, n_pixels);
    build_checkpoints(t, lut, n_pixels);
    return t;
}

}  // namespace

PixelMajorTable transpose_table(const CsrLut& lut, std::size_t n_pixels) {
    const std::size_t n_bins = lut.n_bins();
    const std::size_t entries = lut.col.size();
    if (lut.row_ptr.empty()) {  // no bins
        CsrLut none;
        none.row_ptr = {0};
        return transpose_table(none, n_pixels);
    }
    if (n_bins > kMax32 || n_pixels > kMax32) fault("lookup table too large to walk: more than 2^32 - 1 bins or pixels");
    if (lut.row_ptr.front() != 0 || lut.row_ptr.back() != entries || (lut.weights && lut.weights->size() != entries))
        fault("lookup table offsets do not match its entries");
    return entries > kMax32 ? transpose_with<std::uint64_t>(lut, n_pixels) : transpose_with<std::uint32_t>(lut, n_pixels);
}

CsrLut csr_of(const PixelMajorTable& t, std::size_t n_pixels) {
    CsrLut lut;
    lut.row_ptr.assign(t.n_bins + 1, 0);
    const auto none = [](std::size_t) { return false; };
    t.visit(n_pixels, none, [&](std::size_t, std::size_t, std::uint32_t b) { ++lut.row_ptr[b + 1]; });
    for (std::size_t b = 0; b < t.n_bins; ++b) lut.row_ptr[b + 1] += lut.row_ptr[b];
    lut.col.resize(lut.row_ptr.back());
    if (!t.weights.empty()) lut.weights.emplace(lut.row_ptr.back());
    std::vector<std::uint64_t> cursor(lut.row_ptr.begin(), lut.row_ptr.end() - 1);
    // Pixel order keeps the pixels of every bin increasing.
    t.visit(n_pixels, none, [&](std::size_t p, std::size_t e, std::uint32_t b) {
        const std::uint64_t slot = cursor[b]++;
        lut.col[slot] = static_cast<std::uint32_t>(p);
        if (lut.weights) (*lut.weights)[slot] = t.weights[e];
    });
    return lut;
}

TableEntry::TableEntry(CsrLut table, std::size_t n_pixels)
    : n_bins_(table.n_bins()), n_pixels_(n_pixels), axis_(std::move(table)), walk_(transpose_table(axis_, n_pixels)) {
    // The transposed form replaces the CSR arrays; only the axis stays.
    std::vector<std::uint64_t>().swap(axis_.row_ptr);
    std::vector<std::uint32_t>().swap(axis_.col);
    axis_.weights.reset();
}

CsrLut TableEntry::csr_form() const {
    CsrLut lut = csr_of(walk_, n_pixels_);
    lut.min = axis_.min;
    lut.width = axis_.width;
    lut.n_radial = axis_.n_radial;
    lut.n_azimuthal = axis_.n_azimuthal;
    lut.radial_min_2d = axis_.radial_min_2d;
    lut.radial_width_2d = axis_.radial_width_2d;
    lut.azimuthal_min = axis_.azimuthal_min;
    lut.azimuthal_width = axis_.azimuthal_width;
    return lut;
}

std::vector<double> TableEntry::radial_centres() const {
    std::vector<double> out(n_bins_);
    for (std::size_t i = 0; i < n_bins_; ++i) out[i] = axis_.min + (static_cast<double>(i) + 0.5) * axis_.width;
    return out;
}

std::shared_ptr<const BinNormalization> TableEntry::normalization(const SharedArray& correction,
                                                                  const std::shared_ptr<const Mask>& mask) const {
    std::lock_guard lock(mutex_);
    // The stored shared references keep both arrays alive, so equal pointers
    // mean the very same correction and mask.
    if (norm_ && norm_->correction == correction && norm_->mask == mask) return norm_;
    return nullptr;
}

void TableEntry::remember(std::shared_ptr<const BinNormalization> norm) const {
    std::lock_guard lock(mutex_);
    norm_ = std::move(norm);
}

TableSums table_integrate(const TableEntry& table, std::span<const double> image, const SharedArray& correction,
                          const std::shared_ptr<const Mask>& mask, bool with_variance) {
    TableSums out;
    const WalkResult r = walk_with_norm(table, *table.walk(), image, correction, mask, false, with_variance);
    const std::size_t n = table.n_bins();
    out.intensity.assign(n, 0.0);
    if (with_variance) out.errors.emplace(n, 0.0);
    for (std::size_t b = 0; b < n; ++b) {
        const double N = r.norm->sums[b];
        if (N == 0.0) continue;  // a NaN sum divides
        out.intensity[b] = r.signal[b] / N;
        if (with_variance) (*out.errors)[b] = std::sqrt(std::fmax(r.variance[b] / (N * N), 0.0));
    }
    out.normalization = std::shared_ptr<const std::vector<double>>(r.norm, &r.norm->sums);  // aliasing: no copy
    return out;
}

RawSums table_raw(const TableEntry& table, std::span<const double> image, const SharedArray& correction,
                  const std::shared_ptr<const Mask>& mask, bool with_variance) {
    WalkResult r = walk_with_norm(table, *table.walk(), image, correction, mask, true, with_variance);
    RawSums out;
    out.signal = std::move(r.signal);
    out.normalization = r.norm->sums;
    out.count = std::move(r.count);
    if (with_variance) out.variance = std::move(r.variance);
    return out;
}

SpreadResult table_spread(const TableEntry& table, std::span<const double> image, const SharedArray& correction,
                          const std::shared_ptr<const Mask>& mask, bool with_variance) {
    // The CSR spread kernel, walked in pixel order: a sample is an unmasked
    // entry with usable c, w, c * w, I and x = I / c; the first sample of a bin
    // sets the shift g; a second pass sums the squared deviations.
    const PixelMajorTable& t = *table.walk();
    const std::size_t n = t.n_bins, n_pixels = image.size();
    const double* c = correction->data();
    const std::uint8_t* m = bytes_of(mask);
    std::vector<std::uint8_t> seen(n, 0);
    std::vector<double> g(n, 0.0), signal(n, 0.0), weight(n, 0.0), shifted(n, 0.0), var(n, 0.0);
    std::vector<double> residual(n, -0.0);

    const auto for_each_sample = [&](auto&& body) {
        t.visit(
            n_pixels, [&](std::size_t p) { return m != nullptr && m[p] != 0; },
            [&](std::size_t p, std::size_t e, std::uint32_t b) {
                const double cp = c[p], value = image[p];
                if (!(cp > 0.0) || !std::isfinite(cp) || !std::isfinite(value)) return;
                const double x = value / cp;
                if (!std::isfinite(x)) return;
                const double w = t.weights.empty() ? 1.0 : t.weights[e];
                if (!(w > 0.0) || !std::isfinite(w)) return;
                const double cw = cp * w;
                if (!(cw > 0.0) || !std::isfinite(cw)) return;
                body(b, p, value, w, cw, x);
            });
    };
    for_each_sample([&](std::uint32_t b, std::size_t p, double value, double w, double cw, double x) {
        if (!seen[b]) {
            seen[b] = 1;
            g[b] = x;
        }
        signal[b] += w * value;
        weight[b] += cw;
        shifted[b] += cw * (x - g[b]);
        if (with_variance) var[b] += w * w * poisson(image[p]);
    });
    std::vector<double> d(n, 0.0);
    for (std::size_t b = 0; b < n; ++b)
        if (seen[b]) d[b] = shifted[b] / weight[b];
    for_each_sample([&](std::uint32_t b, std::size_t, double, double, double cw, double x) {
        const double dev = x - g[b] - d[b];
        residual[b] += cw * (dev * dev);
    });

    SpreadResult out{std::vector<double>(n, 0.0), std::nullopt, std::vector<double>(n, 0.0),
                     std::vector<double>(n, 0.0)};
    std::vector<double> errors(n, 0.0);
    for (std::size_t b = 0; b < n; ++b) {
        if (!seen[b]) {
            out.spread[b] = std::nan("");
            continue;
        }
        out.intensity[b] = signal[b] / weight[b];
        out.normalization[b] = weight[b];
        errors[b] = std::sqrt(std::fmax(var[b], 0.0)) / weight[b];
        out.spread[b] = std::sqrt(std::fmax(residual[b] / weight[b], 0.0));
    }
    if (with_variance) out.errors = std::move(errors);
    return out;
}

// ---- The histogram method

namespace {

// Pixels per parallel chunk of the binning pass: a multiple of the checkpoint
// block, so every block is binned by one task.
constexpr std::size_t kBinningGrain = 1 << 14;
static_assert(kBinningGrain % PixelMajorTable::kBlockPixels1d == 0);

// The histogram walk over pixels [p0, p1), adding the pixels whose bin lies
// in [lo, hi). A run of pixels in one bin keeps that bin's sums in registers;
// the additions are histogram_1d's, in pixel order: I / c (0 where c is not
// > 0), 1, and max(I, 0) / c^2 (0 where c is not > 0).
template <bool Masked, bool Var>
void walk_histogram(const std::uint32_t* bin, const double* image, const double* correction,
                    const std::uint8_t* mask, std::size_t p0, std::size_t p1, std::uint32_t lo, std::uint32_t hi,
                    double* sum, double* count, double* variance) {
    std::size_t p = p0;
    while (p < p1) {
        const std::uint32_t b = bin[p];
        if (b < lo || b >= hi) {
            for (++p; p < p1 && bin[p] == b; ++p) {
            }
            continue;
        }
        double s = sum[b], k = count[b], v = 0.0;
        if constexpr (Var) v = variance[b];
        for (; p < p1 && bin[p] == b; ++p) {
            if constexpr (Masked) {
                if (mask[p] != 0) continue;
            }
            const double c = correction[p];
            s += c > 0.0 ? image[p] / c : 0.0;
            k += 1.0;
            if constexpr (Var) v += c > 0.0 ? poisson(image[p]) / (c * c) : 0.0;
        }
        sum[b] = s;
        count[b] = k;
        if constexpr (Var) variance[b] = v;
    }
}

template <bool Masked, bool Var>
void run_histogram(const PixelMajorTable& t, const double* image, std::size_t n_pixels, const double* correction,
                   const std::uint8_t* mask, double* sum, double* count, double* variance) {
    split_by_bins(t, [&](std::uint32_t lo, std::uint32_t hi) {
        const auto range = [&](std::size_t p0, std::size_t p1, const PixelMajorTable::Block&) {
            walk_histogram<Masked, Var>(t.bin.data(), image, correction, mask, p0, p1, lo, hi, sum, count,
                                        variance);
        };
        walk_blocks(t, n_pixels, lo, hi, range, range);
    });
}

// Runs walk(p0, p1, lo, hi) over the pixel runs of each bin range of the
// histogram's bins, the ranges in parallel.
template <class Walk>
void split_histogram(const PixelMajorTable& t, Walk&& walk) {
    split_by_bins(t, [&](std::uint32_t lo, std::uint32_t hi) {
        const auto range = [&](std::size_t p0, std::size_t p1, const PixelMajorTable::Block&) { walk(p0, p1, lo, hi); };
        walk_blocks(t, t.bin.size(), lo, hi, range, range);
    });
}

}  // namespace

CorrectedHistogram corrected_histogram_walk(const HistogramBins& bins, std::span<const double> image,
                                            const PixelCorrection& pc) {
    const PixelMajorTable& t = bins.table;
    const std::size_t n_bins = t.n_bins, n_pixels = t.bin.size();
    if (image.size() > n_pixels) fault_index(n_pixels, n_pixels);
    const std::uint32_t* bin = t.bin.data();
    const double* c = pc.correction;
    const std::size_t n = image.size();
    CorrectedHistogram h;
    h.radial = bins.centres();
    std::vector<double> sum(n_bins, 0.0);
    h.count.assign(n_bins, 0.0);
    h.variance.assign(n_bins, 0.0);
    h.squares.assign(n_bins, 0.0);
    const auto value_of = [&](std::size_t p, double raw) { return c[p] > 0.0 ? pc.signal(p, raw) / c[p] : 0.0; };
    // corrected_histogram's additions, bin by bin in pixel order.
    split_histogram(t, [&](std::size_t p0, std::size_t p1, std::uint32_t lo, std::uint32_t hi) {
        for (std::size_t p = p0; p < std::min(p1, n); ++p) {
            const std::uint32_t b = bin[p];
            if (b < lo || b >= hi) continue;
            const double raw = image[p];
            if (!pc.keeps(p, raw)) continue;
            sum[b] += value_of(p, raw);
            h.count[b] += 1.0;
            if (c[p] > 0.0) h.variance[b] += pc.pixel_variance(p, raw) / (c[p] * c[p]);
        }
    });
    h.mean.assign(n_bins, 0.0);
    for (std::size_t i = 0; i < n_bins; ++i)
        if (h.count[i] != 0.0) h.mean[i] = sum[i] / h.count[i];
    split_histogram(t, [&](std::size_t p0, std::size_t p1, std::uint32_t lo, std::uint32_t hi) {
        for (std::size_t p = p0; p < std::min(p1, n); ++p) {
            const std::uint32_t b = bin[p];
            if (b < lo || b >= hi) continue;
            const double raw = image[p];
            if (!pc.keeps(p, raw)) continue;
            const double dev = value_of(p, raw) - h.mean[b];
            if (std::isfinite(dev)) h.squares[b] += dev * dev;
        }
    });
    return h;
}

std::vector<double> HistogramBins::centres() const {
    std::vector<double> out(table.n_bins);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = lower + (static_cast<double>(i) + 0.5) * width;
    return out;
}

std::optional<HistogramBins> histogram_bins(std::span<const double> radial, std::size_t n_bins) {
    if (n_bins == 0) fault("n_bins must be positive");
    const auto [lo, hi] = min_max(radial);
    if (n_bins > kMax32 || radial.size() > kMax32) return std::nullopt;
    const std::size_t n_pixels = radial.size();
    HistogramBins h;
    h.lower = lo;
    h.width = (hi + kRangeWidening - lo) / static_cast<double>(n_bins);
    PixelMajorTable& t = h.table;
    t.layout = PixelMajorTable::Layout::OnePerPixel;
    t.n_bins = n_bins;
    t.block_pixels = PixelMajorTable::kBlockPixels1d;
    const std::size_t B = t.block_pixels;
    t.bin.resize(n_pixels);
    t.blocks.resize((n_pixels + B - 1) / B);
    parallel::for_chunks(n_pixels, kBinningGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k0 = begin; k0 < end; k0 += B) {
            const std::size_t k1 = std::min(end, k0 + B);
            std::uint32_t b_lo = std::numeric_limits<std::uint32_t>::max(), b_hi = 0;
            for (std::size_t k = k0; k < k1; ++k) {
                const auto b = static_cast<std::uint32_t>(radial_bin_index(radial[k], h.lower, h.width, n_bins));
                t.bin[k] = b;
                b_lo = std::min(b_lo, b);
                b_hi = std::max(b_hi, b + 1);
            }
            t.blocks[k0 / B].lo_bin = b_lo;
            t.blocks[k0 / B].hi_bin = b_hi;
        }
    });
    // Pixels per bin, as running totals: they balance the bin ranges.
    t.bin_entries.assign(n_bins + 1, 0);
    for (std::size_t k = 0; k < n_pixels; ++k) ++t.bin_entries[t.bin[k] + 1];
    for (std::size_t b = 0; b < n_bins; ++b) t.bin_entries[b + 1] += t.bin_entries[b];
    return h;
}

Histogram1d histogram_walk(const HistogramBins& bins, std::span<const double> image, const double* correction,
                           const std::uint8_t* mask, bool with_variance) {
    const PixelMajorTable& t = bins.table;
    const std::size_t n = t.n_bins, n_pixels = t.bin.size();
    if (image.size() < n_pixels) fault_index(image.size(), image.size());
    std::vector<double> sum(n, 0.0), count(n, 0.0), variance(with_variance ? n : 0, 0.0);
    const double* im = image.data();
    if (mask != nullptr) {
        if (with_variance) run_histogram<true, true>(t, im, n_pixels, correction, mask, sum.data(), count.data(),
                                                      variance.data());
        else run_histogram<true, false>(t, im, n_pixels, correction, mask, sum.data(), count.data(), nullptr);
    } else {
        if (with_variance) run_histogram<false, true>(t, im, n_pixels, correction, mask, sum.data(), count.data(),
                                                       variance.data());
        else run_histogram<false, false>(t, im, n_pixels, correction, mask, sum.data(), count.data(), nullptr);
    }
    Histogram1d out{bins.centres(), std::vector<double>(n, 0.0), std::nullopt, {}};
    if (with_variance) out.errors.emplace(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (count[i] == 0.0) continue;
        out.intensity[i] = sum[i] / count[i];
        if (with_variance) (*out.errors)[i] = std::sqrt(std::fmax(variance[i] / (count[i] * count[i]), 0.0));
    }
    out.count = std::move(count);
    return out;
}

}  // namespace quelvane
