// Complex helpers shared by every family of the core: the complex type, pi,
// the table of reciprocals the series loops multiply by, cheap magnitudes.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>

namespace vx_contour {

using cd = std::complex<double>;

inline constexpr double VX_PI = 3.141592653589793;

// 1/n for n = 1 .. 81 (correctly rounded: IEEE division), 0 at n = 0.  The
// series loops multiply by these instead of dividing.
inline constexpr std::array<double, 82> VX_INV = [] {
    std::array<double, 82> t{};
    t[0] = 0.0;
    for (int n = 1; n < 82; ++n) t[n] = 1.0 / n;
    return t;
}();

// Asymptotic Hankel sums keep k = 1 .. VX_TAIL_KEEP - 1 terms at most.
inline constexpr int VX_TAIL_KEEP = 41;

inline double vx_norm2(double v) { return v * v; }
inline double vx_norm2(const cd& v) { return v.real() * v.real() + v.imag() * v.imag(); }

// Largest absolute component: a cheap overflow guard, not the modulus.
inline double vx_mag(double v) { return std::fabs(v); }
inline double vx_mag(const cd& v) { return std::max(std::fabs(v.real()), std::fabs(v.imag())); }


}  // namespace vx_contour
