// The per-sample passes of sigma clipping: the vector loops give exactly what
// the portable ones (and plain scalar sums) give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "integration/robust_clip.h"
#include "integration/robust_wide.h"

namespace {

using quelvane::clip::BucketLayout;
using quelvane::clip::Path;
using quelvane::clip::RejectPass;
using quelvane::clip::Sample4;

// Noisy values around 100 with zingers, values far below, a not-a-number, infinities and
// equal values; weights from tiny to 1.
std::vector<Sample4> samples(std::size_t n, unsigned seed) {
    // The seed alone fixes the sequence, so two calls with one seed give identical vectors; the
    // tests rely on this to give both paths the same input and to rebuild an input for comparison.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(100.0f, 12.0f);
    std::uniform_real_distribution<float> share(1e-6f, 1.0f);
    std::vector<Sample4> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float w = share(rng);
        // Fields in order x, cw, w, v: the weight cw is 0.8 of the share w and the variance share
        // is 100 w², so w = 0.5 gives cw = 0.4 and v = 25.
        s[i] = Sample4{noise(rng), w * 0.8f, w, w * w * 100.0f};
        // About one sample in 40 for each case: a zinger at 5e4, a value far below at -300, or
        // exactly 100, so that equal values repeat.
        switch (rng() % 40) {
        case 0: s[i].x = 5e4f; break;
        case 1: s[i].x = -300.0f; break;
        case 2: s[i].x = 100.0f; break;
        default: break;
        }
    }
    // Set after the loop so they override whatever the loop drew, and only where the vector is
    // long enough to have these positions.
    if (n > 7) s[7].x = std::numeric_limits<float>::quiet_NaN();
    if (n > 20) s[20].x = std::numeric_limits<float>::infinity();
    if (n > 21) s[21].x = -std::numeric_limits<float>::infinity();
    return s;
}

// Compares the raw bytes of n samples, so a not-a-number matches the same not-a-number in the
// other buffer, where operator== would report a difference.
bool same_bytes(const Sample4* a, const Sample4* b, std::size_t n) {
    // Empty vectors may hand out null pointers, which memcmp must not get.
    return n == 0 || std::memcmp(a, b, n * sizeof(Sample4)) == 0;
}

// azimuthal and fill are passed straight to RejectPass; m is the centre and level the rejection
// level.
struct RejectCase {
    bool azimuthal, fill;
    double m, level;
};

class RejectPaths : public testing::TestWithParam<RejectCase> {};

TEST_P(RejectPaths, VectorAndPortableLoopsAgree) {
    const RejectCase c = GetParam();
    // Lengths around the 16-sample step. A negative level rejects every sample but a
    // not-a-number, which these cases leave out.
    const auto make = [&](std::size_t n) {
        // Seeding with n gives each length its own data, while the best and portable copies of one
        // length start identical.
        std::vector<Sample4> s = samples(n, static_cast<unsigned>(n));
        if (c.level < 0.0)
            for (Sample4& v : s)
                if (std::isnan(v.x)) v.x = 0.0f;
        return s;
    };
    // Covers empty input, fewer samples than one 16-sample step, exactly one step, one over, and
    // long runs with remainders.
    for (const std::size_t n : {0, 1, 15, 16, 17, 33, 64, 1000, 4099}) {
        std::vector<Sample4> best = make(n), portable = best;
        // One spare byte, and the 0xee start value, make any byte a path did not write differ from
        // a written one.
        std::vector<std::uint8_t> k_best(n + 1, 0xee), k_portable(n + 1, 0xee);
        RejectPass p;
        p.n = n, p.m = c.m, p.level = c.level, p.azimuthal = c.azimuthal, p.fill = c.fill;
        // In the order lo, inv_width, last: buckets of width 1/1.6 = 0.625 starting at 60, with
        // 127 as the last index.
        p.layout = BucketLayout{60.0, 128.0 / 80.0, 127.0};
        // Copied before the pointers are set, so both passes share n, m, level, flags and layout
        // but write their own buffers.
        RejectPass q = p;
        p.s = best.data(), p.k_out = k_best.data();
        q.s = portable.data(), q.k_out = k_portable.data();
        quelvane::clip::reject(p, Path::Best);
        quelvane::clip::reject(q, Path::Portable);
        ASSERT_EQ(p.kept, q.kept) << n;
        // After the pass the sample cursor has reached the end of the input.
        EXPECT_EQ(p.i, n);
        // Only the first kept samples are compared; the rest of each buffer is not checked.
        EXPECT_TRUE(same_bytes(best.data(), portable.data(), p.kept)) << n;
        if (c.fill) {
            // The bucket bytes are compared only when fill is set.
            EXPECT_EQ(0, std::memcmp(k_best.data(), k_portable.data(), p.kept)) << n;
        }
        if (c.level < 0.0) {  // nothing kept: nothing moved
            EXPECT_EQ(p.kept, 0u);
            // make(n) rebuilds the exact input from the same seed, so any sample moved or changed
            // shows here.
            EXPECT_TRUE(same_bytes(best.data(), make(n).data(), n)) << n;
        }
    }
}

// Levels such as 9.0 * 100.0 have the form k² times the centre, as threshold 3 at centre 100; the
// negative and not-a-number levels cover the edge cases.
INSTANTIATE_TEST_SUITE_P(Clip, RejectPaths,
                         testing::Values(RejectCase{false, true, 100.0, 9.0 * 100.0},
                                         RejectCase{false, false, 100.0, 4.0 * 100.0},
                                         RejectCase{true, true, 100.0, 9.0 * 150.0},
                                         RejectCase{true, false, 98.0, 1.0},
                                         RejectCase{false, true, 100.0, -1.0},
                                         RejectCase{false, true, 100.0, std::numeric_limits<double>::quiet_NaN()}));

// Sizes 0, 5, 16, 31, 200 and 3001 fall below, on and between multiples of 16.
TEST(ClipBuckets, IndicesAndBucketCopiesAgreeWithThePortableLoops) {
    for (const std::size_t n : {0, 5, 16, 31, 200, 3001}) {
        const std::vector<Sample4> s = samples(n, 11u + static_cast<unsigned>(n));
        const BucketLayout layout{70.0, 128.0 / 60.0, 127.0};
        std::vector<std::uint8_t> k_best(n), k_portable(n);
        // The bucket indices the clipping rounds take from the gather's kernel (16-byte samples).
        const auto* x = reinterpret_cast<const float*>(s.data());
        // The stride of 4 floats walks 16-byte samples, so only each sample's x is read.
        quelvane::robust_wide::bucket_indices(x, 4, n, layout.lo, layout.inv_width, layout.last, k_best.data());
        quelvane::robust_wide::bucket_indices_portable(x, 4, n, layout.lo, layout.inv_width, layout.last,
                                                       k_portable.data());
        ASSERT_EQ(k_best, k_portable) << n;
        // The lowest, a middle and the last bucket index.
        for (const std::uint8_t bucket : {std::uint8_t{0}, std::uint8_t{64}, std::uint8_t{127}}) {
            std::vector<Sample4> out_best(n), out_portable(n);
            std::vector<std::uint32_t> at(n + 16);
            const std::size_t m_best = quelvane::clip::copy_bucket(s.data(), k_best.data(), n, bucket, out_best.data(),
                                                                   at.data(), Path::Best);
            const std::size_t m_portable = quelvane::clip::copy_bucket(s.data(), k_best.data(), n, bucket,
                                                                       out_portable.data(), at.data(), Path::Portable);
            ASSERT_EQ(m_best, m_portable);
            EXPECT_TRUE(same_bytes(out_best.data(), out_portable.data(), m_best));
        }
    }
}

// 777 samples split at 300 leave both pieces with lengths that are not multiples of 4.
TEST(ClipSums, FourBinsInStepAddAsTheScalarLoop) {
    const std::size_t n = 777;
    std::vector<Sample4> s[4];
    std::vector<std::uint8_t> k[4];
    for (unsigned g = 0; g < 4; ++g) {
        s[g] = samples(n, 40u + g);
        for (Sample4& v : s[g])
            if (!std::isfinite(v.x)) v.x = 1.0f;  // the sums are over kept (finite) samples
        k[g].resize(n);
        quelvane::robust_wide::bucket_indices_portable(reinterpret_cast<const float*>(s[g].data()), 4, n, 60.0, 1.6,
                                                       127.0, k[g].data());
    }
    struct Mode {
        bool fill, final, lo_hi, prefetch;
    };
    for (const Mode mode : {Mode{true, false, false, false}, Mode{false, true, false, false},
                            Mode{false, false, true, false}, Mode{false, false, true, true}}) {
        // Indexed [stream][lane][bucket]; static keeps the two 16 KiB tables off the stack, and
        // the memsets below reset them for each mode.
        static double weight[4][4][128], expected_weight[4][4][128];
        std::memset(weight, 0, sizeof weight);
        std::memset(expected_weight, 0, sizeof expected_weight);
        quelvane::clip::FourStreams f;
        for (std::size_t g = 0; g < 4; ++g) {
            f.s[g] = s[g].data(), f.k[g] = k[g].data(), f.weight[g] = weight[g];
            // Starting lowest at +infinity and highest at -infinity lets the first sample set
            // both.
            f.lowest[g] = std::numeric_limits<double>::infinity(), f.highest[g] = -f.lowest[g];
        }
        // In two pieces, as the caller runs bins of different lengths.
        if (!quelvane::clip::add_four(f, 0, 300, mode.fill, mode.final, mode.lo_hi, mode.prefetch)) GTEST_SKIP();
        ASSERT_TRUE(quelvane::clip::add_four(f, 300, n, mode.fill, mode.final, mode.lo_hi, mode.prefetch));
        for (std::size_t g = 0; g < 4; ++g) {
            double W = 0.0, S = 0.0, V = 0.0, shares = 0.0;
            double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
            for (std::size_t j = 0; j < n; ++j) {
                const Sample4 v = s[g][j];
                W += v.cw;
                S += double(v.cw) * double(v.x);
                V += v.v;
                shares += v.w;
                lowest = std::min(lowest, double(v.x));
                highest = std::max(highest, double(v.x));
                // Sample j's weight goes to lane j % 4 of its bucket, which is where the fill mode
                // must put it.
                expected_weight[g][j % 4][k[g][j]] += v.cw;
            }
            // Exact equality: the sums must match the scalar loop's order of additions bit for
            // bit.
            EXPECT_EQ(f.W[g], W);
            EXPECT_EQ(f.S[g], S);
            if (mode.final) {
                EXPECT_EQ(f.V[g], V);
                EXPECT_EQ(f.shares[g], shares);
            }
            if (mode.lo_hi) {
                EXPECT_EQ(f.lowest[g], lowest);
                EXPECT_EQ(f.highest[g], highest);
            }
            if (mode.fill) {
                EXPECT_EQ(0, std::memcmp(weight[g], expected_weight[g], sizeof weight[g]));
            }
        }
    }
}

TEST(ClipSums, SpreadOfFourBinsInStepAddsAsTheScalarLoop) {
    const std::size_t n = 513;
    std::vector<Sample4> s[4];
    const Sample4* ptr[4];
    // Means such as -3 and 1e4 lie far from the data, giving large distances d and products that
    // round.
    const double mean[4] = {99.0, 100.5, -3.0, 1e4};
    for (unsigned g = 0; g < 4; ++g) {
        s[g] = samples(n, 70u + g);
        for (Sample4& v : s[g])
            if (!std::isfinite(v.x)) v.x = 2.0f;
        ptr[g] = s[g].data();
    }
    // With squares the sums are cw² and w; without, cw times the squared distance from each
    // stream's mean.
    for (const bool squares : {false, true}) {
        double Q[4] = {}, P[4] = {};
        if (!quelvane::clip::spread_four(ptr, mean, Q, P, 0, n, squares)) GTEST_SKIP();
        for (std::size_t g = 0; g < 4; ++g) {
            double q = 0.0, p = 0.0;
            for (const Sample4& v : s[g]) {
                if (squares) {
                    q += double(v.cw) * double(v.cw);
                    p += v.w;
                } else {
                    // v.x is widened to double before the subtraction, so d is a double
                    // difference.
                    const double d = v.x - mean[g];
                    q += double(v.cw) * (d * d);
                }
            }
            EXPECT_EQ(Q[g], q);
            EXPECT_EQ(P[g], p);
        }
    }
}

TEST(ClipSums, SpreadRoundsTheProductBeforeTheSum) {
    // Two samples at distance d from the mean, d^2 = 1/2 - 2^-24 + 2^-47: the first with
    // weight 2^54 makes the sum an even integer of unit spacing, the second (weight 1 + 2^-23)
    // adds 1/2 + 2^-70, which rounds to 1/2 first: the sum stays on the tie and rounds to even.
    // A multiply-add in one rounding would round it up.
    const double dd = 0.5 - std::ldexp(1.0, -24) + std::ldexp(1.0, -47);
    // The square root is stepped by one unit at a time toward dd, for at most 64 steps, until d *
    // d equals dd exactly.
    double d = std::sqrt(dd);
    for (int step = 0; step < 64 && d * d != dd; ++step) d = std::nextafter(d, d * d < dd ? 1.0 : 0.0);
    ASSERT_EQ(d * d, dd);
    // x = 0 with the mean at -d puts both samples at distance d.
    const Sample4 one[2] = {{0.0f, std::ldexp(1.0f, 54), 1.0f, 0.0f}, {0.0f, 1.0f + std::ldexp(1.0f, -23), 1.0f, 0.0f}};
    const Sample4* s[4] = {one, one, one, one};
    const double mean[4] = {-d, -d, -d, -d};
    double Q[4] = {}, P[4] = {};
    if (!quelvane::clip::spread_four(s, mean, Q, P, 0, 2, false)) GTEST_SKIP();
    // 2^54 times dd, the first product, which is exact.
    const double first = double(one[0].cw) * dd;
    const double unfused = first + double(one[1].cw) * dd;
    // Confirms that a fused multiply-add would give a different sum, so the check below can tell
    // the two apart.
    ASSERT_NE(unfused, std::fma(double(one[1].cw), dd, first));
    // All four streams must give the result with the product rounded first.
    for (const double q : Q) EXPECT_EQ(q, unfused);
}

}  // namespace
