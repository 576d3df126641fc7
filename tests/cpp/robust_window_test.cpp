// The windowed robust averages.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "integration/robust_samples.h"
#include "integration/robust_window.h"
#include "integration/robust_window_band.h"
#include "integration/robust_window_sort.h"

namespace quelvane::window {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SafeForWindow, KeepsNearAndRejectsFar) {
    // Centre 100, k = 3, counting weights: sigma = 10.
    EXPECT_TRUE(safe_for_window(100.0, 1.0, 1.0, 99.0, 101.0, 9.0));
    EXPECT_FALSE(safe_for_window(200.0, 1.0, 1.0, 99.0, 101.0, 9.0));
    // Unbounded or below zero: nothing is safe.
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(safe_for_window(100.0, 1.0, 1.0, -inf, inf, 9.0));
    EXPECT_FALSE(safe_for_window(0.5, 1.0, 1.0, -1.0, 1.0, 9.0));
    // No threshold: everything in a positive window is safe.
    EXPECT_TRUE(safe_for_window(1e30, 1.0, 1.0, 99.0, 101.0, inf));
}

// ---- clip_bin against a brute-force reference
//
// The samples have integer values and dyadic weights, shares and variance
// shares, so that every sum below is exact in any order: clip_bin must then
// give the reference's results bit for bit.

struct Reference {
    double mean = 0.0, error = 0.0, count = 0.0;
    std::vector<double> medians;  // of the rounds run
};

// The rounds of sigma clipping (Poisson model, median centre) over all
// samples of a bin: each round sorts the kept samples by value and walks
// their cumulative weights to the one that reaches past W / 2 (exactly on
// the border of two samples, their average).
Reference reference(const std::vector<Sample>& all, const SigmaClipOptions& o, bool unit_weights) {
    std::vector<Sample> kept = all;
    const double k2 = o.threshold * o.threshold;
    Reference r;
    for (std::uint64_t round = 0; round < o.max_iter && !kept.empty(); ++round) {
        std::vector<Sample> sorted = kept;
        std::sort(sorted.begin(), sorted.end(), [](const Sample& a, const Sample& b) { return a.x < b.x; });
        double W = 0.0;
        for (const Sample& s : sorted) W += s.cw;
        double cum = 0.0, m = sorted.back().x;
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            const double before = cum;
            cum += sorted[i].cw;
            if (cum > 0.5 * W) {
                m = i > 0 && before == 0.5 * W ? 0.5 * (double(sorted[i - 1].x) + sorted[i].x) : sorted[i].x;
                break;
            }
        }
        r.medians.push_back(m);
        const double level = k2 * std::fmax(m, 0.0);
        std::vector<Sample> next;
        for (const Sample& s : kept) {
            const double d = double(s.x) - m;
            if (!(d * d * double(s.cw) > level * double(s.w))) next.push_back(s);
        }
        if (next.size() == kept.size() || next.empty()) break;
        kept = std::move(next);
    }
    double W = 0.0, S = 0.0, V = 0.0, shares = 0.0;
    for (const Sample& s : kept) {
        W += s.cw;
        S += double(s.cw) * s.x;
        V += s.v;
        shares += s.w;
    }
    if (kept.empty()) return r;
    r.mean = S / W;
    r.error = std::sqrt(V) / W;
    r.count = unit_weights ? double(kept.size()) : shares;
    return r;
}

// A bin as the windowed walk leaves it: samples inside [lo, hi] and those
// outside that safe_for_window does not call safe are held (in order), the
// others summed.
struct Split {
    ClipBin bin;
    std::vector<Sample> held;
};

Split split(const std::vector<Sample>& all, double lo, double hi, double threshold) {
    Split out;
    out.bin.lo = lo;
    out.bin.hi = hi;
    for (const Sample& s : all) {
        if ((lo <= s.x && s.x <= hi) || !safe_for_window(s.x, s.cw, s.w, lo, hi, threshold * threshold)) {
            out.held.push_back(s);
            continue;
        }
        out.bin.W += s.cw;
        out.bin.S += double(s.cw) * s.x;
        out.bin.V += s.v;
        out.bin.shares += s.w;
        if (s.x < lo) out.bin.W_below += s.cw;
        ++out.bin.n_safe;
    }
    out.bin.held = out.held.data();
    out.bin.n_held = out.held.size();
    return out;
}

// Samples of a bin: integer values around `mean` with the Poisson scatter of
// their correction c (pixel shares w and corrections c dyadic, weight
// cw = w c, variance share w cw max(x, 0)); with `unit_weights` as the
// histogram method has them (cw = 1, w = 1 / c).
struct Bin {
    std::mt19937 rng;
    bool unit_weights = false;
    std::vector<Sample> s;

    static float correction(std::size_t i) {
        static constexpr float kCorrections[] = {1.0f, 0.5f, 2.0f, 1.5f};
        return kCorrections[(i / 3) % 4];
    }
    Sample make(double x, std::size_t i) const {
        static constexpr float kShares[] = {1.0f, 0.5f, 0.75f, 0.25f};
        const float c = correction(i);
        const float w = unit_weights ? 1.0f / c : kShares[i % 4];
        const float cw = unit_weights ? 1.0f : w * c;
        return Sample{static_cast<float>(x), cw, w, w * cw * std::max(static_cast<float>(x), 0.0f)};
    }
    Bin& powder(std::size_t n, double mean) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t k = s.size();
            std::normal_distribution<double> noise(mean, std::sqrt(std::fabs(mean) / correction(k) + 1.0));
            s.push_back(make(std::round(noise(rng)), k));
        }
        return *this;
    }
    // Every `every`-th sample raised to 20000-60000 (zingers).
    Bin& zingers(std::size_t every) {
        std::uniform_int_distribution<int> bright(20000, 60000);
        for (std::size_t i = every / 2; i < s.size(); i += every) s[i] = make(bright(rng), i);
        return *this;
    }
    // A run of samples from `from` (fraction) of `length` (fraction) raised by 5000-20000.
    Bin& spot(double from, double length) {
        std::uniform_int_distribution<int> bright(5000, 20000);
        const auto first = static_cast<std::size_t>(from * double(s.size()));
        const auto last = static_cast<std::size_t>((from + length) * double(s.size()));
        for (std::size_t i = first; i < last; ++i) s[i] = make(double(s[i].x) + double(bright(rng)), i);
        return *this;
    }
    // Values first + step j for j < n (n prime to 7) in a scrambled order, unit weights.
    Bin& ramp(std::size_t n, double first, double step) {
        for (std::size_t i = 0; i < n; ++i)
            s.push_back(Sample{static_cast<float>(first + step * double(i * 7 % n)), 1.0f, 1.0f, 1.0f});
        return *this;
    }
    Bin& values(std::initializer_list<double> xs) {
        for (const double x : xs) s.push_back(Sample{static_cast<float>(x), 1.0f, 1.0f, 1.0f});
        return *this;
    }
};

struct Case {
    std::string name;
    std::vector<Sample> samples;
    double threshold;
    std::uint64_t max_iter;
    bool unit_weights;
    // The window: around the reference's medians, from `below` under the
    // least to `above` over the largest, or fixed.
    double below = 20.0, above = 20.0;
    std::optional<std::pair<double, double>> fixed;
    bool found = true;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    out.reserve(32);  // (add hands out references, used before the next add)
    const auto bin = [](unsigned seed, bool unit_weights = false) { return Bin{std::mt19937(seed), unit_weights, {}}; };
    const auto add = [&](std::string name, std::vector<Sample> samples, double threshold, std::uint64_t max_iter,
                         bool unit_weights = false, double reach = 20.0) -> Case& {
        return out.emplace_back(Case{std::move(name), std::move(samples), threshold, max_iter, unit_weights, reach,
                                     reach, std::nullopt, true});
    };
    add("poisson", bin(1).powder(1500, 400).s, 3.0, 3);
    add("poisson_narrow_window", bin(2).powder(3000, 400).s, 3.0, 3, false, 2.0);
    add("zingers", bin(3).powder(2000, 400).zingers(50).s, 3.0, 3);
    add("zingers_low_counts", bin(4).powder(800, 30).zingers(40).s, 3.0, 3, false, 3.0);
    add("spot_third", bin(5).powder(1800, 400).spot(0.4, 1.0 / 3.0).s, 3.0, 3);
    add("negative_values", bin(6).powder(600, 2).s, 3.0, 3, false, 4.0);
    // Without rounds no median is needed: even a window far above it does.
    Case& no_rounds = add("max_iter_0", bin(7).powder(900, 400).zingers(30).s, 3.0, 0);
    no_rounds.below = -150.0;
    no_rounds.above = 300.0;
    add("max_iter_1", bin(8).powder(900, 400).zingers(30).s, 3.0, 1);
    add("max_iter_10", bin(9).powder(1200, 400).zingers(30).spot(0.1, 0.1).s, 3.0, 10);
    add("threshold_1", bin(10).powder(1200, 400).zingers(30).s, 1.0, 3);
    add("threshold_inf", bin(11).powder(1200, 400).zingers(30).s, kInf, 3);
    // Nothing is rejected without a threshold: no median is needed either.
    Case& no_threshold = add("threshold_inf_any_window", bin(11).powder(1200, 400).zingers(30).s, kInf, 3);
    no_threshold.below = -150.0;
    no_threshold.above = 300.0;
    add("unit_weights", bin(12, true).powder(1500, 400).zingers(25).s, 3.0, 3, true);
    add("few_samples", bin(13).powder(9, 400).zingers(4).s, 3.0, 3);
    // Equal weights, an even count: the median is the average of the middle two (105).
    add("even_border", bin(0).values({90, 100, 110, 120, 95, 115}).s, 3.0, 3).fixed = {100.0, 110.0};
    // The same with many samples inside the window: the middle two (399.75 and 400) in one of the
    // window's value buckets, or (399 and 400) in two buckets with empty ones between. The last
    // two values are kept or rejected by the first round as its median is the average or not.
    add("even_border_bucket", bin(0).ramp(400, 350, 0.25).values({339.9375, 460}).s, 3.0, 3).fixed = {381.0, 421.0};
    add("even_border_buckets", bin(0).ramp(200, 300, 1).values({339.75, 460}).s, 3.0, 3).fixed = {390.0, 410.0};
    // The median 150 rejects both: both stay.
    add("all_rejected", bin(0).values({100, 200}).s, 3.0, 3).fixed = {100.0, 200.0};
    // A window above the median, and one that leaves the median on the border of a
    // (safe) sample below it.
    Case& misses = add("window_misses", bin(14).powder(1500, 400).s, 3.0, 3);
    misses.below = -30.0;
    misses.above = 60.0;
    misses.found = false;
    Case& border = add("border_below", bin(0).values({90, 100, 110, 120}).s, 3.0, 3);
    border.fixed = {105.0, 130.0};
    border.found = false;
    Case& above = add("border_above", bin(0).values({90, 100, 110, 120}).s, 3.0, 3);
    above.fixed = {95.0, 105.0};
    above.found = false;
    return out;
}

void expect_reference(const ClipOutcome& got, const Reference& want, const std::string& what) {
    ASSERT_TRUE(got.found) << what;
    EXPECT_EQ(got.mean, want.mean) << what;
    EXPECT_EQ(got.error, want.error) << what;
    EXPECT_EQ(got.count, want.count) << what;
}

std::pair<double, double> window_of(const Case& c, const Reference& r) {
    if (c.fixed) return *c.fixed;
    if (r.medians.empty()) {
        // No rounds: around the plain median.
        SigmaClipOptions one;
        one.max_iter = 1;
        const double m = reference(c.samples, one, c.unit_weights).medians.at(0);
        return {m - c.below, m + c.above};
    }
    const auto [least, largest] = std::minmax_element(r.medians.begin(), r.medians.end());
    return {*least - c.below, *largest + c.above};
}

TEST(ClipBin, MatchesTheReferenceRounds) {
    for (const Case& c : cases()) {
        SigmaClipOptions o;
        o.threshold = c.threshold;
        o.max_iter = c.max_iter;
        const Reference want = reference(c.samples, o, c.unit_weights);
        const auto [lo, hi] = window_of(c, want);
        const Split bin = split(c.samples, lo, hi, c.threshold);
        const ClipOutcome got = clip_bin(bin.bin, o, c.unit_weights);
        if (c.found)
            expect_reference(got, want, c.name);
        else
            EXPECT_FALSE(got.found) << c.name;
        // With an unbounded window every sample is held and the answer is always found.
        const Split all = split(c.samples, -kInf, kInf, c.threshold);
        EXPECT_EQ(all.bin.n_held, c.samples.size());
        expect_reference(clip_bin(all.bin, o, c.unit_weights), want, c.name + " unbounded");
    }
    // A few values that the cases above pin down.
    SigmaClipOptions o;
    const std::vector<Sample> even = Bin{{}, false, {}}.values({90, 100, 110, 120, 95, 115}).s;
    EXPECT_EQ(reference(even, o, false).medians.at(0), 105.0);
    EXPECT_EQ(reference(Bin{{}, false, {}}.values({100, 200}).s, o, false).mean, 150.0);
    EXPECT_EQ(reference(Bin{{}, false, {}}.ramp(400, 350, 0.25).values({339.9375, 460}).s, o, false).medians.at(0),
              399.875);
}

TEST(ClipBin, EmptyBinAndSafeSamplesOnly) {
    SigmaClipOptions o;
    ClipBin empty;
    empty.lo = 10.0;
    empty.hi = 20.0;
    const ClipOutcome none = clip_bin(empty, o, false);
    EXPECT_TRUE(none.found);
    EXPECT_EQ(none.mean, 0.0);
    EXPECT_EQ(none.count, 0.0);
    // Nothing held (the window holds no sample): the median cannot be placed.
    ClipBin sums = empty;
    sums.W = 4.0, sums.S = 60.0, sums.V = 8.0, sums.shares = 4.0, sums.W_below = 2.0, sums.n_safe = 4;
    EXPECT_FALSE(clip_bin(sums, o, false).found);
    // Without rounds the sums are the result.
    o.max_iter = 0;
    const ClipOutcome plain = clip_bin(sums, o, true);
    EXPECT_TRUE(plain.found);
    EXPECT_EQ(plain.mean, 15.0);
    EXPECT_EQ(plain.error, std::sqrt(8.0) / 4.0);
    EXPECT_EQ(plain.count, 4.0);
}

// Random bins: sizes from one sample to thousands, mixtures of the above,
// windows around the reference's medians, sometimes narrow, shifted or
// unbounded.
TEST(ClipBin, RandomBinsMatchTheReference) {
    std::mt19937 rng(2024);
    std::size_t found = 0, tried = 0;
    for (unsigned trial = 0; trial < 300; ++trial) {
        const bool unit_weights = trial % 5 == 0;
        Bin b{std::mt19937(trial), unit_weights, {}};
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, trial % 3 == 0 ? std::size_t{40} : std::size_t{2500})(rng);
        const double mean = std::array<double, 4>{400.0, 30.0, 3.0, 5000.0}[trial % 4];
        b.powder(n, mean);
        if (trial % 2) b.zingers(std::uniform_int_distribution<std::size_t>(std::size_t{5}, std::size_t{100})(rng));
        if (trial % 7 == 3) b.spot(0.3, 0.3);
        SigmaClipOptions o;
        o.threshold = std::array<double, 4>{3.0, 2.0, 1.0, kInf}[(trial / 4) % 4];
        o.max_iter = std::uniform_int_distribution<std::uint64_t>(0, 6)(rng);
        const Reference want = reference(b.s, o, unit_weights);
        SigmaClipOptions one;
        one.max_iter = 1;
        const std::vector<double> medians = want.medians.empty() ? reference(b.s, one, unit_weights).medians
                                                                 : want.medians;
        const auto [least, largest] = std::minmax_element(medians.begin(), medians.end());
        const double spread = std::sqrt(std::fabs(mean) + 1.0);
        std::uniform_real_distribution<double> reach(-0.2 * spread, 2.0 * spread);
        const double lo = *least - reach(rng), hi = *largest + reach(rng);
        const std::string what = "trial " + std::to_string(trial);
        const ClipOutcome got = clip_bin(split(b.s, lo, hi, o.threshold).bin, o, unit_weights);
        ++tried;
        if (got.found) {
            ++found;
            expect_reference(got, want, what);
        }
        expect_reference(clip_bin(split(b.s, -kInf, kInf, o.threshold).bin, o, unit_weights), want,
                         what + " unbounded");
    }
    // Most windows hold every median: the comparison is not vacuous.
    EXPECT_GT(found, tried / 2);
}

// The vector and portable loops give the same bits, on values and weights
// that round (bin sizes around the eight-sample step, windows of every
// kind).
TEST(ClipBin, VectorAndPortableLoopsAgree) {
    std::mt19937 rng(7);
    for (const std::size_t n : {1, 7, 8, 9, 31, 33, 40, 257, 1000, 2501}) {
        for (unsigned trial = 0; trial < 6; ++trial) {
            std::normal_distribution<float> noise(400.0f, 20.0f);
            std::uniform_real_distribution<float> share(0.01f, 1.0f), correction(0.3f, 1.7f);
            std::vector<Sample> s(n);
            for (std::size_t i = 0; i < n; ++i) {
                const float w = share(rng), c = correction(rng);
                const float x = i % 29 == 3 ? 3e4f : noise(rng);
                s[i] = Sample{x, w * c, w, w * w * c * x};
            }
            SigmaClipOptions o;
            o.max_iter = trial % 4 + 1;
            const double spread = trial % 3 == 0 ? 2.0 : 15.0;
            const Split bin = split(s, 400.0 - spread, 400.0 + spread, o.threshold);
            const ClipOutcome best = clip_bin(bin.bin, o, trial % 2 == 0, clip::Path::Best);
            const ClipOutcome portable = clip_bin(bin.bin, o, trial % 2 == 0, clip::Path::Portable);
            const std::string what = std::to_string(n) + " samples, trial " + std::to_string(trial);
            EXPECT_EQ(best.found, portable.found) << what;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(best.mean), std::bit_cast<std::uint64_t>(portable.mean)) << what;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(best.error), std::bit_cast<std::uint64_t>(portable.error)) << what;
            EXPECT_EQ(best.count, portable.count) << what;
        }
    }
}

// The bucketed searches find what the plain ones find, also on bins whose
// bulk lands in one first-level bucket (zingers widen the first level), so
// that further levels narrow it: the value at a position to the bit, the
// integral up to it to the rounding of its sums.
TEST(BucketedSearch, AgreesWithThePlainSearchOverSeveralLevels) {
    using robust_detail::ValueWeight;
    std::mt19937 rng(5);
    for (const std::size_t n : {300, 5000, 40000}) {
        std::normal_distribution<float> powder(400.0f, 20.0f);
        std::uniform_real_distribution<float> weight(0.2f, 1.0f);
        std::vector<ValueWeight> s(n);
        double W = 0.0, S = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            s[i] = ValueWeight{i % 97 == 5 ? 4e5f : powder(rng), weight(rng)};
            W += s[i].cw;
            S += double(s[i].cw) * double(s[i].x);
        }
        double lowest = s[0].x, highest = s[0].x;
        for (const ValueWeight& v : s) {
            lowest = std::min(lowest, double(v.x));
            highest = std::max(highest, double(v.x));
        }
        for (const double f : {0.1, 0.5, 0.93}) {
            std::vector<ValueWeight> a = s, b = s, c = s, d = s;
            const double top = robust_detail::first_level_top(lowest, highest, W, S);
            const std::string what = std::to_string(n) + " samples at " + std::to_string(f);
            EXPECT_EQ(robust_detail::value_at_bucketed(a.data(), n, f * W, lowest, top, nullptr),
                      robust_detail::value_at(b.data(), n, f * W))
                << what;
            const double bucketed = robust_detail::integral_below_bucketed(c.data(), n, f * W, lowest, top);
            const double plain = robust_detail::integral_below(d.data(), n, f * W);
            EXPECT_NEAR(bucketed, plain, 1e-12 * std::abs(plain)) << what;
        }
    }
}

// A block of entries for the block kernels' tests: listed entries (weights,
// several bins per pixel, pixels without entries) or one bin per pixel, bins
// scattered or neighbouring, with pixels that give no samples (a
// not-a-number correction, weights that vanish or overflow) and values on
// window borders. Bins kLo - 2 ... kHi + 1 (outside [kLo, kHi) only when
// checked).
constexpr std::uint32_t kBlockBins = 40, kLo = 10, kHi = 30;
struct TestBlock {
    std::vector<float> xs;
    std::vector<double> cs;
    std::vector<robust_detail::Listed> list;
    std::vector<std::uint32_t> bins;
    std::vector<double> w;
    robust_detail::FormedBlock f;
    std::string what;

    TestBlock(std::mt19937& rng, std::size_t pixels, bool listed, int layout, bool check)
        : xs(pixels + kSortSlack), cs(pixels + kSortSlack) {
        std::uniform_real_distribution<double> value(80.0, 230.0), corr(0.2, 2.0), weight(0.0, 1.0);
        for (std::size_t i = 0; i < pixels; ++i) {
            // Whole values land on window borders (the windows' ends are whole).
            xs[i] = i % 2 == 0 ? std::round(static_cast<float>(value(rng))) : static_cast<float>(value(rng));
            cs[i] = i % 13 == 5 ? std::numeric_limits<double>::quiet_NaN() : i % 17 == 3 ? 1e300 : corr(rng);
        }
        std::uniform_int_distribution<std::uint32_t> bin(check ? kLo - 2 : kLo, check ? kHi + 1 : kHi - 3);
        f.p0 = 1000;
        f.xs = xs.data();
        f.cs = cs.data();
        const auto bin_of = [&](std::size_t i) {
            return layout == 0 ? bin(rng) : (check ? kLo - 2 : kLo) + static_cast<std::uint32_t>(i / 3) % 12;
        };
        if (listed) {
            for (std::size_t i = 0; i < pixels; ++i) {
                const std::uint32_t b = bin_of(i);
                const auto entries = static_cast<std::uint32_t>(layout == 2 && i % 4 == 1 ? 0 : 1 + i % 3);
                for (std::uint32_t k = 0; k < entries; ++k) {
                    list.push_back({static_cast<std::uint32_t>(i), b + k});
                    w.push_back(k == 2 && i % 5 == 0 ? 0.0 : weight(rng));
                }
            }
            f.list = list.data();
            f.w = w.data();
            f.n = list.size();
        } else {
            for (std::size_t i = 0; i < pixels; ++i) bins.push_back(bin_of(i));
            f.bins = bins.data();
            f.n = pixels;
        }
        what = std::to_string(pixels) + (listed ? " listed" : " per pixel") + ", layout " + std::to_string(layout) +
               (check ? ", checked" : "");
    }
};

// Calls test(block, check) over the table of blocks: sizes around the
// eight-entry step, listed or not, the three layouts (scattered bins,
// neighbouring bins, and pixels without entries), with and without the
// range test.
template <class Test>
void for_test_blocks(std::uint32_t seed, Test&& test) {
    std::mt19937 rng(seed);
    for (const std::size_t pixels : {0, 1, 7, 8, 9, 16, 23, 64})
        for (const bool listed : {false, true})
            for (const int layout : {0, 1, 2})
                for (const bool check : {false, true}) {
                    const TestBlock block(rng, pixels, listed, layout, check);
                    test(block, check);
                }
}

// Windows around 100 + 3 b of half-width 4, every 7th unbounded and every
// 11th empty.
std::vector<Window> test_windows() {
    constexpr float kFloatInf = std::numeric_limits<float>::infinity();
    std::vector<Window> win(kBlockBins);
    for (std::uint32_t b = 0; b < kBlockBins; ++b) {
        const float mid = 100.0f + 3.0f * static_cast<float>(b);
        win[b] = b % 7 == 0 ? Window{} : b % 11 == 0 ? Window{kFloatInf, -kFloatInf} : Window{mid - 4.0f, mid + 4.0f};
    }
    return win;
}

// The quantile walk's sorting of a block: the vector loop gives the portable
// loop's entries and bits on every test block, with windows bounded,
// unbounded and empty.
TEST(SortQuantileBlock, VectorAndPortableLoopsAgree) {
    const std::vector<Window> win = test_windows();
    struct Arrays {
        std::vector<std::uint32_t> j, held_j;
        std::vector<float> rec;
        std::vector<robust_detail::ValueWeight> held;
        SortedEntries e;
        explicit Arrays(std::size_t n)
            : j(n + kSortSlack), held_j(n + kSortSlack), rec(4 * (n + kSortSlack)), held(n + kSortSlack),
              e{j.data(), rec.data(), 0, held_j.data(), held.data(), 0} {}
        std::vector<float> held_values(std::size_t h) const {  // x, cw of each held sample
            std::vector<float> out;
            for (std::size_t i = 0; i < h; ++i) out.insert(out.end(), {held[i].x, held[i].cw});
            return out;
        }
    };
    const auto bits = [](const std::vector<float>& v, std::size_t n) {
        std::vector<std::uint32_t> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = std::bit_cast<std::uint32_t>(v[i]);
        return out;
    };
    const auto sum_bits = [](const std::vector<BinSums>& sums) {
        std::vector<std::uint64_t> out;
        for (const BinSums& a : sums)
            for (const double v : {a.W, a.below, a.shares, a.held}) out.push_back(std::bit_cast<std::uint64_t>(v));
        return out;
    };
    std::size_t held_total = 0, kept_total = 0, entries_total = 0;
    for_test_blocks(11, [&](const TestBlock& block, bool check) {
        const robust_detail::FormedBlock& f = block.f;
        const std::string& what = block.what;
        Arrays best(f.n), portable(f.n);
        sort_quantile_block(f, check, kLo, kHi, win.data() + kLo, best.e, clip::Path::Best);
        sort_quantile_block(f, check, kLo, kHi, win.data() + kLo, portable.e, clip::Path::Portable);
        ASSERT_EQ(best.e.n, portable.e.n) << what;
        ASSERT_EQ(best.e.n_held, portable.e.n_held) << what;
        const std::size_t n = best.e.n, h = best.e.n_held;
        EXPECT_TRUE(std::equal(best.j.begin(), best.j.begin() + n, portable.j.begin())) << what;
        EXPECT_EQ(bits(best.rec, 4 * n), bits(portable.rec, 4 * n)) << what;
        // Adding them up: the same sums, whichever loop adds.
        std::vector<BinSums> sums_best(kHi - kLo, BinSums{0.5, 0.25, 1.0, 2.0}), sums_portable = sums_best;
        add_sorted(best.e, sums_best.data(), clip::Path::Best);
        add_sorted(portable.e, sums_portable.data(), clip::Path::Portable);
        EXPECT_EQ(sum_bits(sums_best), sum_bits(sums_portable)) << what;
        EXPECT_TRUE(std::equal(best.held_j.begin(), best.held_j.begin() + h, portable.held_j.begin())) << what;
        EXPECT_EQ(bits(best.held_values(h), 2 * h), bits(portable.held_values(h), 2 * h)) << what;
        for (std::size_t v = 0; v < n; ++v) EXPECT_LT(portable.j[v], kHi - kLo) << what;
        held_total += h;
        kept_total += n;
        entries_total += f.n;
    });
    // Every outcome occurs: entries left out, kept and held.
    EXPECT_GT(held_total, 0u);
    EXPECT_GT(kept_total, held_total);
    EXPECT_GT(entries_total, kept_total);
}

// Sigma clipping's band walk over a block: the vector loop gives the
// portable loop's partial sums and held samples, bit for bit, on every test
// block, with bands bounded, unbounded and empty (each bin's partials start
// from values of their own, so that a sum added to the wrong partial shows).
TEST(BandBlock, VectorAndPortableLoopsAgree) {
    const std::vector<Window> win = test_windows();
    std::vector<Window> band(kBlockBins + 2 * kWindowPad);
    std::copy(win.begin(), win.end(), band.begin() + kWindowPad);
    std::vector<double> middle(band.size());
    // (Shifts off the whole values, so that every product rounds.)
    for (std::size_t b = 0; b < kBlockBins; ++b) middle[kWindowPad + b] = band_middle(win[b]) + 0.3;
    std::vector<BandBin> start(kHi - kLo + 1);
    for (std::size_t j = 0; j < start.size(); ++j)
        for (std::size_t l = 0; l < kBandLanes; ++l)
            for (std::size_t k = 0; k < 5; ++k) start[j].lane[l][k] = 0.125 * static_cast<double>(j * 40 + l * 5 + k);
    const auto partial_bits = [](const std::vector<BandBin>& bins) {
        std::vector<std::uint64_t> out;
        for (std::size_t j = 0; j + 1 < bins.size(); ++j)  // (not the scratch bin)
            for (const auto& lane : bins[j].lane)
                for (const double v : lane) out.push_back(std::bit_cast<std::uint64_t>(v));
        return out;
    };
    const auto held_bits = [](const std::vector<robust_detail::Sample>& held, std::size_t h) {
        std::vector<std::uint32_t> out;
        for (std::size_t i = 0; i < h; ++i)
            for (const float v : {held[i].x, held[i].cw, held[i].w, held[i].v}) out.push_back(std::bit_cast<std::uint32_t>(v));
        return out;
    };
    std::size_t held_total = 0, changed_total = 0;
    for_test_blocks(13, [&](const TestBlock& block, bool check) {
        const robust_detail::FormedBlock& f = block.f;
        std::vector<BandBin> best = start, portable = start;
        std::vector<robust_detail::Sample> held_best(f.n + kSortSlack), held_portable(f.n + kSortSlack);
        const Window* b = band.data() + kWindowPad + kLo;
        const double* m = middle.data() + kWindowPad + kLo;
        const std::size_t h = band_block(f, check, kLo, kHi, b, m, best.data(), held_best.data(), clip::Path::Best);
        ASSERT_EQ(h, band_block(f, check, kLo, kHi, b, m, portable.data(), held_portable.data(), clip::Path::Portable))
            << block.what;
        EXPECT_EQ(partial_bits(best), partial_bits(portable)) << block.what;
        EXPECT_EQ(held_bits(held_best, h), held_bits(held_portable, h)) << block.what;
        for (std::size_t i = 0; i < h; ++i) EXPECT_LT(std::bit_cast<std::uint32_t>(held_portable[i].v), kHi - kLo);
        held_total += h;
        changed_total += partial_bits(portable) != partial_bits(start) ? 1 : 0;
    });
    // Samples are both held and summed.
    EXPECT_GT(held_total, 0u);
    EXPECT_GT(changed_total, 0u);
}

// The cost of clip_bin over 1000 bins of about a thousand held samples
// (printed; not a timed assertion): Poisson powder at 400 counts with
// zingers, a window of one sigma around the median; and over bins that hold
// every sample (unbounded windows, as the caller redoes a bin).
TEST(ClipBin, TimingPrintout) {
    constexpr std::size_t kBins = 1000, kUnbounded = 100;
    std::vector<Split> bins, unbounded;
    bins.reserve(kBins);
    unbounded.reserve(kUnbounded);
    SigmaClipOptions o;
    std::size_t held = 0;
    for (unsigned b = 0; b < kBins; ++b) {
        Bin bin{std::mt19937(b), false, {}};
        bin.powder(2600, 400).zingers(300);
        SigmaClipOptions one;
        one.max_iter = 1;
        const double m = reference(bin.s, one, false).medians.at(0);
        bins.push_back(split(bin.s, m - 10.0, m + 10.0, o.threshold));
        held += bins.back().bin.n_held;
        if (b < kUnbounded) unbounded.push_back(split(bin.s, -kInf, kInf, o.threshold));
    }
    // The least CPU time of a few runs (other work on the machine only ever
    // adds to it), in milliseconds per 1000 bins; `found` counts the bins found.
    const auto cpu_seconds = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
    };
    const auto time = [&](const std::vector<Split>& set, std::size_t& found) {
        double best = kInf;
        for (int repeat = 0; repeat < 7; ++repeat) {
            const double start = cpu_seconds();
            found = 0;
            for (const Split& s : set) found += clip_bin(s.bin, o, false).found ? 1 : 0;
            best = std::min(best, cpu_seconds() - start);
        }
        return best * 1e3 * 1000.0 / double(set.size());
    };
    std::size_t found = 0, found_unbounded = 0;
    const double windowed = time(bins, found);
    const double all_held = time(unbounded, found_unbounded);
    std::printf("clip_bin, least CPU time: %.3f ms per 1000 bins of %.0f held samples on average (%zu of %zu found); "
                "%.3f ms per 1000 bins holding all of their 2600 samples\n",
                windowed, double(held) / double(kBins), found, kBins, all_held);
    EXPECT_GT(found, kBins * 9 / 10);
    EXPECT_EQ(found_unbounded, kUnbounded);
}

}  // namespace
}  // namespace quelvane::window
