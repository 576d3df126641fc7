#include "geometry/approx_atan2.h"

// The selections below compare values that may be NaN; with floating-point
// traps assumed off, the compiler may evaluate both sides of each selection
// and run the loop on vector registers. Only this file's approximations are
// affected, never a stored result.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-trapping-math")
#endif

#include <cmath>
#include <limits>

namespace quelvane {

QUELVANE_WIDE_VECTORS
void approx_atan2(const double* y, const double* x, double* out, std::size_t n) noexcept {
    constexpr double kTanEighthPi = 0.41421356237309503;
    constexpr double kQuarterPi = 0.7853981633974483;
    constexpr double kHalfPi = 1.5707963267948966;
    constexpr double kPi = 3.141592653589793;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t k = 0; k < n; ++k) {
        const double yk = y[k], xk = x[k];
        const double ay = std::fabs(yk), ax = std::fabs(xk);
        const bool swap = ay > ax;
        const double num = swap ? ax : ay, den = swap ? ay : ax;
        // atan(num / den) on [0, 1]; above tan(pi / 8) as pi / 4 + atan of
        // (num - den) / (num + den), so the polynomial runs over
        // |w| <= tan(pi / 8) only.
        const bool upper = num > kTanEighthPi * den;
        const double w = (upper ? num - den : num) / (upper ? den + num : den);
        const double s = w * w, s2 = s * s, s4 = s2 * s2;
        // Minimax fit of atan(w) / w in s = w^2 (error below 1e-11),
        // evaluated as a shallow tree rather than one long chain.
        const double p01 = 0.9999999999791153 - 0.3333333212722087 * s;
        const double p23 = 0.1999988584757332 - 0.14281637830148045 * s;
        const double p45 = 0.11041036301829454 - 0.08459007307642018 * s;
        const double p = (p01 + p23 * s2) + (p45 + 0.04712781194996562 * s2) * s4;
        double a = w * p + (upper ? kQuarterPi : 0.0);
        a = swap ? kHalfPi - a : a;
        a = xk < 0.0 ? kPi - a : a;
        a = (ay < 1e300 && ax < 1e300) ? a : kNaN;
        out[k] = std::copysign(a, yk);
    }
}

}  // namespace quelvane
