// The package's one error measure (python/tovrane/_metric.py), as numpy
// computes it, so that C++ callers (the column router, the library's
// reference path) get numpy's bits:
//     |a_c - e_c| / max(|e_c|, SIGMA_REL k_p**DIM[c]),
// NaN in either input giving NaN (never a silent pass).
#pragma once

#include <cmath>
#include <cstddef>
#include <complex>
#include <cstdint>
#include <limits>

namespace vx_metric {

using cd = std::complex<double>;
inline constexpr int NC = 6;
// The floor: sigma_c = SIGMA_REL k_p**DIM[c], DIM[c] the dimension of I_c
// in 1/length (python/tovrane/_metric.py).
inline constexpr double SIGMA_REL = 1e-6;
inline constexpr int DIM[NC] = {1, -1, 0, 1, 1, 1};

// |c| as numpy computes it for complex128 arrays on AVX2/FMA machines (its
// SIMD loop: larger * sqrt(fma(ratio, ratio, 1)), not hypot).
inline double np_abs(const cd& c) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double re = std::fabs(c.real()), im = std::fabs(c.imag());
    if (re == inf) im = inf;
    if (im == inf) re = inf;
    if (std::isnan(re)) im = nan;
    if (std::isnan(im)) re = nan;
    const double larger = re > im ? re : im;  // NaN pairs are NaN either way
    const double smaller = im < re ? im : re;
    const double ratio = (larger == 0.0 || smaller == inf) ? 0.0 : smaller / larger;
    return std::sqrt(std::fma(ratio, ratio, 1.0)) * larger;
}

// numpy's maximum: NaN wins (std::max would drop it, and NaN must never pass).
inline double nan_max(double m, double x) {
    return (std::isnan(m) || std::isnan(x) || x > m) ? (std::isnan(m) ? m : x) : m;
}

// sigma_c = SIGMA_REL k_p**DIM[c].
inline void floors(double k_p, double* sigma) {
    for (int c = 0; c < NC; ++c)
        sigma[c] = SIGMA_REL * std::pow(k_p, static_cast<double>(DIM[c]));
}

// np.maximum(x, floor): NaN stays NaN.
inline double floored(double x, double floor) { return (std::isnan(x) || x >= floor) ? x : floor; }

// err[c] = |a_c - e_c| / max(|e_c|, sigma_c) for one row of NC components.
inline void component_error(const cd* a, const cd* e, double k_p, double* err) {
    double sigma[NC];
    floors(k_p, sigma);
    for (int c = 0; c < NC; ++c) err[c] = np_abs(a[c] - e[c]) / floored(np_abs(e[c]), sigma[c]);
}

// The largest component error over rows [0, rows) (NaN if any is NaN).
inline double max_error(const cd* a, const cd* e, std::int64_t rows, double k_p) {
    double worst = 0.0, err[NC];
    for (std::int64_t i = 0; i < rows; ++i) {
        component_error(a + NC * i, e + NC * i, k_p, err);
        for (int c = 0; c < NC; ++c) worst = (i == 0 && c == 0) ? err[0] : nan_max(worst, err[c]);
    }
    return worst;
}

// numpy's pairwise float64 sum of n contiguous values (the order np.sum
// adds in, along a contiguous axis too).
inline double pairwise_sum(const double* a, std::size_t n) {
    if (n < 8) {
        double r = 0.0;
        for (std::size_t i = 0; i < n; ++i) r += a[i];
        return r;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

}  // namespace vx_metric
