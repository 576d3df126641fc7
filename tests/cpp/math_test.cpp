// Binning helpers and the direct histogram.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "math/binning.h"
#include "math/histogram.h"
#include "parallel/parallel.h"
#include "support.h"

namespace quelvane {
namespace {

using namespace test;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(MinMax, ScansInOrderSkippingLaterNaN) {
    EXPECT_EQ(min_max(std::vector<double>{3, -1, kNaN, 7, 2}), (std::pair<double, double>{-1, 7}));
    const auto [lo, hi] = min_max(std::vector<double>{kNaN, -1, 7});
    EXPECT_TRUE(std::isnan(lo) && std::isnan(hi));
    EXPECT_EQ(fault_text([] { min_max({}); }), "index out of bounds: the len is 0 but the index is 0");
}

// Long inputs are scanned in parallel chunks: the result is still the first
// occurrence of each extreme (signed zeros tell which), whatever the pool,
// also when a chunk holds only not-a-number values or starts with one.
TEST(MinMax, ParallelChunksGiveTheSequentialResult) {
    const std::size_t n = 300000;
    std::vector<double> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = std::sin(static_cast<double>(k) * 0.001) * 0.5;
    for (std::size_t k = 65536; k < 2 * 65536; ++k) v[k] = kNaN;  // a chunk of NaN only
    v[2 * 65536] = kNaN;                                          // a chunk starting with NaN
    v[70] = 0.0;
    v[200000] = -0.0;  // equal to the least value 0.0 below, later: must not replace it
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isnan(v[k]) && v[k] < 0.0) v[k] = -v[k];
    v[250000] = 0.5;  // the greatest value, also reached earlier (sin = 1 nowhere exactly)
    const auto sequential = [&] {
        double lo = v[0], hi = v[0];
        for (double x : v) {
            if (x < lo) lo = x;
            if (x > hi) hi = x;
        }
        return std::pair<double, double>{lo, hi};
    }();
    for (std::size_t threads : {1, 2, 3}) {
        auto pool = parallel::Pool::create(threads);
        ASSERT_TRUE(pool.has_value());
        (*pool)->run([&] {
            const auto [lo, hi] = min_max(v);
            EXPECT_EQ(std::signbit(lo), std::signbit(sequential.first));
            EXPECT_EQ(lo, sequential.first);
            EXPECT_EQ(hi, sequential.second);
        });
    }
    EXPECT_FALSE(std::signbit(min_max(v).first));  // 0.0 at index 70 comes first
}

struct RadialCase {
    double v, lower, width;
    std::size_t n, bin;
};

class RadialBin : public ::testing::TestWithParam<RadialCase> {};

TEST_P(RadialBin, TruncatesSaturatesAndClamps) {
    const RadialCase c = GetParam();
    EXPECT_EQ(radial_bin_index(c.v, c.lower, c.width, c.n), c.bin);
}

INSTANTIATE_TEST_SUITE_P(Cases, RadialBin,
                         ::testing::Values(RadialCase{-5, 0, 1, 10, 0}, RadialCase{25, 0, 1, 10, 9},
                                           RadialCase{3.0, 0, 1, 10, 3}, RadialCase{2.999, 0, 1, 10, 2},
                                           RadialCase{-0.5, 0, 1, 10, 0}, RadialCase{kNaN, 0, 1, 10, 0},
                                           RadialCase{kInf, 0, 1, 10, 9}, RadialCase{-kInf, 0, 1, 10, 0},
                                           RadialCase{1e300, 0, 1e-300, 10, 9}, RadialCase{0.5, 0, 1, 1, 0}));

struct AzimuthalCase {
    double chi, lower, step;
    std::size_t n, bin;
};

class AzimuthalBin : public ::testing::TestWithParam<AzimuthalCase> {};

TEST_P(AzimuthalBin, FloorsAndWraps) {
    const AzimuthalCase c = GetParam();
    EXPECT_EQ(azimuthal_bin_index(c.chi, c.lower, c.step, c.n), c.bin);
}

INSTANTIATE_TEST_SUITE_P(Cases, AzimuthalBin,
                         ::testing::Values(AzimuthalCase{-0.1, 0, 1, 4, 3}, AzimuthalCase{4.5, 0, 1, 4, 0},
                                           AzimuthalCase{-4.5, 0, 1, 4, 3}, AzimuthalCase{2.0, 0, 1, 4, 2},
                                           AzimuthalCase{kNaN, 0, 1, 4, 0}, AzimuthalCase{-kInf, 0, 1, 4, 0},
                                           AzimuthalCase{-0.6, -0.5, 1, 4, 3}, AzimuthalCase{3.1, -0.5, 1, 4, 3}));

TEST(BinIndex, ZeroBinsFault) {
    EXPECT_EQ(fault_text([] { azimuthal_bin_index(0.0, 0.0, 1.0, 0); }), "n_azimuthal must be positive");
    EXPECT_EQ(fault_text([] { radial_bin_index(0.0, 0.0, 1.0, 0); }), "n_bins must be positive");
}

TEST(Histogram, MeanOfUnmaskedValuesPerBin) {
    // Radial 0..4 in five bins of width (4 + widening) / 5; pixel 3 masked.
    const std::vector<double> radial{0, 1, 2, 3, 4, 0.5}, values{10, 20, 30, 40, 50, 30};
    const std::vector<std::uint8_t> mask{0, 0, 0, 1, 0, 0};
    const Histogram1d h = histogram_1d(radial, values, 5, mask.data());
    const double width = (4 + kRangeWidening) / 5;
    EXPECT_EQ(h.radial[0], 0.5 * width);
    EXPECT_EQ(h.radial[4], 4.5 * width);
    EXPECT_EQ(h.intensity, (std::vector<double>{20, 20, 30, 0, 50}));  // bin 3 fully masked -> 0
    EXPECT_FALSE(h.errors.has_value());
    // Without the mask bin 3 has its pixel again.
    EXPECT_EQ(histogram_1d(radial, values, 5, nullptr).intensity[3], 40);
}

TEST(Histogram, EdgesOfTheRange) {
    // All radial values equal: everything in bin 0.
    const std::vector<double> same{2, 2, 2}, v{1, 2, 3};
    const Histogram1d h = histogram_1d(same, v, 4, nullptr);
    EXPECT_EQ(h.intensity, (std::vector<double>{2, 0, 0, 0}));
    EXPECT_EQ(h.radial[0], 2 + 0.5 * (kRangeWidening / 4));

    // The maximum lands in the last bin even where the widening is absorbed.
    std::vector<double> radial, values;
    for (int i = 0; i <= 400; ++i) {
        radial.push_back(i * 0.1);
        values.push_back(i == 400 ? 7.0 : 1.0);
    }
    radial.back() = 40.0;
    EXPECT_EQ(histogram_1d(radial, values, 1000, nullptr).intensity[999], 7.0);

    // A NaN first radial value makes the range NaN: all pixels in bin 0.
    const std::vector<double> nan_first{kNaN, 1, 2};
    const Histogram1d hn = histogram_1d(nan_first, v, 3, nullptr);
    EXPECT_EQ(hn.intensity[0], 2.0);
    for (double r : hn.radial) EXPECT_TRUE(std::isnan(r));
}

TEST(Histogram, VarianceIsStandardErrorOfTheMean) {
    const std::vector<double> radial{0, 0, 0, 5}, values{1, 2, 3, 9}, variances{1, 2, 3, 4};
    const Histogram1d h = histogram_1d_with_variance(radial, values, variances, 3, nullptr);
    EXPECT_EQ(h.intensity, (std::vector<double>{2, 0, 9}));
    ASSERT_TRUE(h.errors.has_value());
    EXPECT_DOUBLE_EQ((*h.errors)[0], std::sqrt(6.0) / 3);
    EXPECT_EQ((*h.errors)[1], 0.0);
    EXPECT_EQ((*h.errors)[2], 2.0);
}

TEST(Histogram, Faults) {
    const std::vector<double> empty, three{1, 2, 3}, four{1, 2, 3, 4};
    EXPECT_EQ(fault_text([&] { histogram_1d(empty, empty, 3, nullptr); }),
              "index out of bounds: the len is 0 but the index is 0");
    EXPECT_EQ(fault_text([&] { histogram_1d(three, four, 3, nullptr); }),
              "index out of bounds: the len is 3 but the index is 3");
    EXPECT_EQ(fault_text([&] { histogram_1d(three, three, 0, nullptr); }), "n_bins must be positive");
    EXPECT_EQ(fault_text([&] { histogram_1d_with_variance(three, three, {}, 2, nullptr); }),
              "index out of bounds: the len is 0 but the index is 0");
}

}  // namespace
}  // namespace quelvane
