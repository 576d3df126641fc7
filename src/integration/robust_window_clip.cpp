// Sigma clipping of one bin from its window (see robust_window.h).
//
// The kept set of a round is made of the safe samples (known by their sums
// only; never rejected, since every centre the rounds test lies in the
// window), the held samples inside the window that are safe as well (the
// "fixed" ones: never rejected either) and the other held samples (the
// "tested" ones: those outside the window and those inside that some centre
// in the window might reject), which every round tests. The fixed samples
// are the bulk of what is held: the window is narrow against k sigma. A
// round's median is found from the weight below the window (safe sums and
// kept tested samples below lo) and the kept samples inside it, sorted by
// value:
// - the usual case (every held sample inside the window is fixed): one pass
//   sums the fixed samples into value buckets over [lo, hi] and writes each
//   one's bucket; the rounds only move the position they look for, so each
//   finds its bucket from the buckets' cumulative weights and sorts the few
//   samples of that bucket (copied out once, kept for later rounds);
// - otherwise (an unbounded window, or tested samples inside it): the
//   samples inside the window are sorted once, and each round walks the
//   kept ones.
// The sums are formed in fixed orders (pixel order, sorted order, bucket
// order), so the result depends on nothing but the bin's inputs.
#include "integration/robust_window.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace quelvane::window {
namespace {

// Value buckets over the window [lo, hi] (usual case).
constexpr std::size_t kBuckets = 128;
constexpr std::uint8_t kNotFixed = 0xff;  // the bucket byte of a held sample that is not fixed
// Fewer samples inside the window than this are sorted rather than bucketed.
constexpr std::size_t kMinBucketed = 32;
// A median position closer than this (relative to the kept weight) to an
// end of the weight inside the window is too close to call: the sums below
// and inside the window are rounded (in another order than the gathering
// form's), so the median might be a sample outside the window that is not
// held, or the average with one.
constexpr double kCallMargin = 1e-9;

enum class Side : std::uint8_t { Below, Inside, Above };

// A held sample the rounds test.
struct Tested {
    Sample s;
    Side side;
    bool kept;
    bool rejected;  // by the round under way
};

// The sums of a set of samples, in the order they were added.
struct Sums {
    double W = 0.0, S = 0.0, V = 0.0, shares = 0.0;
    void add(const Sample& s) noexcept {
        W += double(s.cw);
        S += double(s.cw) * double(s.x);
        V += double(s.v);
        shares += double(s.w);
    }
};

// A sample inside the window as the sorting path holds it: value, weight
// and, for a tested sample, its index among the tested ones (else -1).
struct Inside {
    float x, cw;
    std::int32_t tested;
};

// Per-thread scratch (each bin of a call runs on one thread).
struct Scratch {
    std::vector<Tested> tested;
    std::vector<std::uint8_t> bucket;  // per held sample: its bucket, or kNotFixed
    std::vector<Sample> runs;          // the copied-out buckets, each sorted by value
    std::vector<std::uint32_t> at;     // clip::copy_bucket's positions
    std::vector<Inside> inside;        // sorting path
};

Scratch& scratch() {
    static thread_local Scratch s;
    return s;
}

// The median search of the usual case: the fixed samples in value buckets.
class BucketedInside {
public:
    // Sums the fixed samples of the held ones, moves the others to `tested`;
    // false (and nothing usable) when a held sample inside the window is not
    // safe.
    bool fill(const ClipBin& bin, double k2, Scratch& sc, Sums& fixed, std::size_t& n_fixed) {
        const double lo = bin.lo, hi = bin.hi;
        const double width = hi - lo;
        inv_width_ = width > 0.0 && std::isfinite(double(kBuckets) / width) ? double(kBuckets) / width : 0.0;
        lo_ = lo;
        held_ = bin.held;
        n_held_ = bin.n_held;
        if (sc.bucket.size() < n_held_ + 16) sc.bucket.resize(n_held_ + 16);
        std::uint8_t* const bucket = sc.bucket.data();
        bucket_ = bucket;
        // Four interleaved sets of bucket weights (sample i into set i mod 4):
        // neighbouring samples often share a bucket, and each addition would
        // wait on the one before.
        double weight[4][kBuckets] = {};
        std::array<Sums, 4> part{};
        std::size_t n = 0;
        highest_ = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < n_held_; ++i) {
            const Sample& s = held_[i];
            const double x = s.x;
            const bool inside = lo <= x && x <= hi;
            if (inside && safe_for_window(x, s.cw, s.w, lo, hi, k2)) {
                const std::uint8_t k = bucket_of(x);
                bucket[i] = k;
                weight[i % 4][k] += double(s.cw);
                part[i % 4].add(s);
                highest_ = std::max(highest_, x);
                ++n;
                continue;
            }
            if (inside) return false;
            bucket[i] = kNotFixed;
            sc.tested.push_back(Tested{s, x < lo ? Side::Below : Side::Above, true, false});
        }
        fixed.W = (part[0].W + part[1].W) + (part[2].W + part[3].W);
        fixed.S = (part[0].S + part[1].S) + (part[2].S + part[3].S);
        fixed.V = (part[0].V + part[1].V) + (part[2].V + part[3].V);
        fixed.shares = (part[0].shares + part[1].shares) + (part[2].shares + part[3].shares);
        n_fixed = n;
        below_[0] = 0.0;
        for (std::size_t k = 0; k < kBuckets; ++k) {
            weight_[k] = (weight[0][k] + weight[1][k]) + (weight[2][k] + weight[3][k]);
            below_[k + 1] = below_[k] + weight_[k];
        }
        run_start_.fill(-1);
        runs_ = &sc;
        n_run_ = 0;
        if (sc.runs.size() < n_held_) sc.runs.resize(n_held_);
        if (sc.at.size() < n_held_ + 16) sc.at.resize(n_held_ + 16);
        return true;
    }

    // The value at position `off` of the fixed samples, sorted by value (as
    // value_at: on the border of two samples, their average); false when it
    // cannot be told (the position at the start of the first sample, or
    // rounding between the buckets' sums and a bucket's own).
    bool value_at(double off, double& value) {
        if (!(off < below_[kBuckets])) {
            value = highest_;  // at or beyond the whole weight by rounding
            return std::isfinite(value);
        }
        // The first bucket whose end lies beyond off.
        const double* end = std::upper_bound(below_.data() + 1, below_.data() + kBuckets + 1, off);
        const auto k = static_cast<std::size_t>(end - below_.data()) - 1;
        const double in_bucket = off - below_[k];
        const Run r = run(k);
        double cum = 0.0;
        for (std::size_t j = 0; j < r.n; ++j) {
            const double before = cum;
            cum += double(r.s[j].cw);
            if (!(cum > in_bucket)) continue;
            if (before == in_bucket) {
                if (j > 0) {
                    value = 0.5 * (double(r.s[j - 1].x) + double(r.s[j].x));
                    return true;
                }
                // At the start of the bucket: the average with the largest
                // value of the buckets below.
                std::size_t b = k;
                while (b > 0 && !(weight_[b - 1] > 0.0)) --b;
                if (b == 0) return false;
                const Run left = run(b - 1);
                value = 0.5 * (double(left.s[left.n - 1].x) + double(r.s[j].x));
                return true;
            }
            value = r.s[j].x;
            return true;
        }
        return false;  // the bucket's own sum fell short of its weight by rounding
    }

private:
    struct Run {
        const Sample* s;
        std::size_t n;
    };

    std::uint8_t bucket_of(double x) const noexcept {
        const double q = (x - lo_) * inv_width_;
        const double below = q > 0.0 ? q : 0.0;
        return static_cast<std::uint8_t>(below < double(kBuckets - 1) ? below : double(kBuckets - 1));
    }

    // The fixed samples of bucket k sorted by value, copied out on first use.
    Run run(std::size_t k) {
        if (run_start_[k] < 0) {
            Sample* out = runs_->runs.data() + n_run_;
            const std::size_t n = clip::copy_bucket(held_, bucket_, n_held_, static_cast<std::uint8_t>(k), out,
                                                    runs_->at.data());
            std::sort(out, out + n, [](const Sample& a, const Sample& b) { return a.x < b.x; });
            run_start_[k] = static_cast<std::int64_t>(n_run_);
            run_size_[k] = n;
            n_run_ += n;
        }
        return Run{runs_->runs.data() + run_start_[k], run_size_[k]};
    }

    double lo_ = 0.0, inv_width_ = 0.0, highest_ = 0.0;
    const Sample* held_ = nullptr;
    std::size_t n_held_ = 0;
    const std::uint8_t* bucket_ = nullptr;
    std::array<double, kBuckets> weight_{};
    std::array<double, kBuckets + 1> below_{};  // weight of the buckets below k
    std::array<std::int64_t, kBuckets> run_start_{};
    std::array<std::size_t, kBuckets> run_size_{};
    Scratch* runs_ = nullptr;
    std::size_t n_run_ = 0;
};

// The median search of the other cases: every held sample inside the window
// sorted by value once.
class SortedInside {
public:
    void fill(const ClipBin& bin, double k2, Scratch& sc, Sums& fixed, std::size_t& n_fixed) {
        sc.inside.clear();
        std::size_t n = 0;
        for (std::size_t i = 0; i < bin.n_held; ++i) {
            const Sample& s = bin.held[i];
            const double x = s.x;
            if (x < bin.lo || x > bin.hi) {
                sc.tested.push_back(Tested{s, x < bin.lo ? Side::Below : Side::Above, true, false});
                continue;
            }
            if (safe_for_window(x, s.cw, s.w, bin.lo, bin.hi, k2)) {
                fixed.add(s);
                ++n;
                sc.inside.push_back(Inside{s.x, s.cw, -1});
            } else {
                sc.inside.push_back(Inside{s.x, s.cw, static_cast<std::int32_t>(sc.tested.size())});
                sc.tested.push_back(Tested{s, Side::Inside, true, false});
            }
        }
        n_fixed = n;
        std::sort(sc.inside.begin(), sc.inside.end(), [](const Inside& a, const Inside& b) { return a.x < b.x; });
        inside_ = sc.inside.data();
        n_inside_ = sc.inside.size();
        tested_ = sc.tested.data();
    }

    // The value at position `off` of the kept samples inside the window,
    // sorted by value (as value_at); false without any.
    bool value_at(double off, double& value) const {
        double cum = 0.0;
        bool have_left = false;
        double left = 0.0;
        for (std::size_t j = 0; j < n_inside_; ++j) {
            const Inside& e = inside_[j];
            if (e.tested >= 0 && !tested_[e.tested].kept) continue;
            const double before = cum;
            cum += double(e.cw);
            if (cum > off) {
                value = before == off && have_left ? 0.5 * (left + double(e.x)) : double(e.x);
                return true;
            }
            left = e.x;
            have_left = true;
        }
        value = left;  // at or beyond the whole weight by rounding
        return have_left;
    }

private:
    const Inside* inside_ = nullptr;
    std::size_t n_inside_ = 0;
    const Tested* tested_ = nullptr;
};

// The rounds over the safe sums, the fixed samples' sums and the tested
// samples, with the median search `inside`.
template <class InsideSearch>
ClipOutcome rounds(const ClipBin& bin, const SigmaClipOptions& o, bool unit_weights, InsideSearch& inside,
                   std::vector<Tested>& tested, const Sums& fixed, std::size_t n_fixed) {
    const double k2 = o.threshold * o.threshold;
    const std::size_t n_untested = bin.n_safe + n_fixed;  // never rejected
    const double W_untested = bin.W + fixed.W;
    std::size_t n_tested = tested.size();
    for (std::uint64_t round = 0; round < o.max_iter && n_untested + n_tested > 0; ++round) {
        // The kept tested samples' weight, all and below, inside and above the window.
        double W_tested = 0.0;
        std::array<double, 3> side{};
        for (const Tested& t : tested) {
            if (!t.kept) continue;
            W_tested += double(t.s.cw);
            side[static_cast<std::size_t>(t.side)] += double(t.s.cw);
        }
        const double W = W_untested + W_tested;
        const double below = bin.W_below + side[0];
        const double inside_weight = fixed.W + side[1];
        const double above = (bin.W - bin.W_below) + side[2];
        const double off = 0.5 * W - below;
        const double margin = kCallMargin * W;
        // The median must lie strictly inside the weight of the samples held
        // inside the window, clear of either end where samples lie beyond it.
        if (below > 0.0 && !(off > margin)) return {};
        if (above > 0.0 && !(inside_weight - off > margin)) return {};
        double m = 0.0;
        if (!inside.value_at(off, m)) return {};
        // The test of clip::reject, in double precision.
        const double level = k2 * std::fmax(m, 0.0);
        std::size_t rejected = 0;
        for (Tested& t : tested) {
            if (!t.kept) continue;
            const double d = double(t.s.x) - m;
            t.rejected = d * d * double(t.s.cw) > level * double(t.s.w);
            rejected += t.rejected ? 1 : 0;
        }
        // Nothing rejected, or nothing would remain: the kept samples stay.
        if (rejected == 0 || n_untested + n_tested == rejected) break;
        for (Tested& t : tested)
            if (t.rejected) {
                t.kept = false;
                t.rejected = false;
            }
        n_tested -= rejected;
    }
    Sums kept;
    for (const Tested& t : tested)
        if (t.kept) kept.add(t.s);
    ClipOutcome out;
    out.found = true;
    const double W = W_untested + kept.W;
    if (n_untested + n_tested == 0 || !(W != 0.0)) return out;
    out.mean = ((bin.S + fixed.S) + kept.S) / W;
    out.error = std::sqrt((bin.V + fixed.V) + kept.V) / W;
    out.count = unit_weights ? static_cast<double>(n_untested + n_tested) : (bin.shares + fixed.shares) + kept.shares;
    return out;
}

}  // namespace

ClipOutcome clip_bin(const ClipBin& bin, const SigmaClipOptions& options, bool unit_weights) {
    const double k2 = options.threshold * options.threshold;
    Scratch& sc = scratch();
    sc.tested.clear();
    Sums fixed;
    std::size_t n_fixed = 0;
    // The bucketed search needs a bounded window with enough samples inside.
    const bool bounded = std::isfinite(bin.lo) && std::isfinite(bin.hi);
    if (bounded && bin.n_held >= kMinBucketed) {
        BucketedInside inside;
        if (inside.fill(bin, k2, sc, fixed, n_fixed))
            return rounds(bin, options, unit_weights, inside, sc.tested, fixed, n_fixed);
        sc.tested.clear();
        fixed = Sums{};
    }
    SortedInside inside;
    inside.fill(bin, k2, sc, fixed, n_fixed);
    return rounds(bin, options, unit_weights, inside, sc.tested, fixed, n_fixed);
}

}  // namespace quelvane::window
