// The windowed robust averages.
#include <gtest/gtest.h>

#include "integration/robust_window.h"

namespace quelvane::window {
namespace {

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

}  // namespace
}  // namespace quelvane::window
