#include "integration/table_walk.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "integration/pixel_correction.h"
#include "integration/walk_split.h"

namespace quelvane {
namespace {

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
        const double var = Var ? poisson_variance(value) : 0.0;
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
            if constexpr (Var) s.variance[b] += w * w * poisson_variance(value);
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
            if constexpr (Var) variance += poisson_variance(image[p]);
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
        if constexpr (Var) s.variance[b] += w * w * poisson_variance(value);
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
                if constexpr (Var) s.variance[b] += w * w * poisson_variance(value);
            } else {
                s.signal[b] += value;
                if constexpr (Norm) s.norm[b] += correction[p];
                if constexpr (Count) s.count[b] += 1.0;
                if constexpr (Var) s.variance[b] += poisson_variance(value);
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
        if (with_variance) var[b] += w * w * poisson_variance(image[p]);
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

}  // namespace quelvane
