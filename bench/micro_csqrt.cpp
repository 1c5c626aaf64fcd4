// Cost of the complex square root behind gamma_cut (four per kernel
// evaluation), against a fast path for ordinary arguments.  Not part of
// run.py; the figures back a proposed change of the extension.
//
//   g++ -O3 -std=c++17 -mavx2 -mfma -fno-math-errno bench/micro_csqrt.cpp -o /tmp/micro_csqrt && /tmp/micro_csqrt
//
// The fast path squares the parts only where that cannot overflow or
// underflow and leaves everything else (zeros, subnormals, huge values,
// infinities, NaN) to std::sqrt, so the full-range and signed-zero
// behaviour on the branch cut is unchanged.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

using cd = std::complex<double>;

static inline cd fast_sqrt(const cd& z) {
    const double x = z.real(), y = z.imag();
    const double ax = std::fabs(x), ay = std::fabs(y);
    if (!(ax < 1e150 && ay < 1e150) || (ax < 1e-150 && ay < 1e-150)) return std::sqrt(z);
    const double r = std::sqrt(x * x + y * y);
    if (x >= 0.0) {
        const double u = std::sqrt(0.5 * (r + x));
        return cd(u, y / (2.0 * u));
    }
    const double v = std::sqrt(0.5 * (r - x));
    return cd(ay / (2.0 * v), std::copysign(v, y));
}

int main() {
    const int n = 1 << 16;
    std::vector<cd> zs(n);
    unsigned s = 1;
    auto uni = [&s] { s = s * 1664525u + 1013904223u; return (s >> 8) * (1.0 / (1 << 24)); };
    for (auto& z : zs) z = cd(20.0 * uni() - 10.0, 20.0 * uni() - 10.0);
    // signed zeros on the cut, tiny and huge parts
    const cd edge[] = {cd(-4.0, 0.0), cd(-4.0, -0.0), cd(0.0, 0.0), cd(-0.0, -0.0), cd(1e-200, 1e-200),
                       cd(1e200, -1e200), cd(-1e-160, 3e-161), cd(2.0, -0.0)};
    double worst = 0.0;
    int sign_bad = 0;
    for (const auto& z : zs) worst = std::max(worst, std::abs(std::sqrt(z) - fast_sqrt(z)) / std::abs(std::sqrt(z)));
    for (const auto& z : edge) {
        const cd a = std::sqrt(z), b = fast_sqrt(z);
        sign_bad += (std::signbit(a.real()) != std::signbit(b.real())) || (std::signbit(a.imag()) != std::signbit(b.imag()));
    }
    for (int rep = 0; rep < 3; ++rep) {
        cd acc = 0.0, acc2 = 0.0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < 200; ++r)
            for (const auto& z : zs) acc += std::sqrt(z);
        const auto t1 = std::chrono::steady_clock::now();
        for (int r = 0; r < 200; ++r)
            for (const auto& z : zs) acc2 += fast_sqrt(z);
        const auto t2 = std::chrono::steady_clock::now();
        std::printf("std::sqrt %.1f ns, fast path %.1f ns per call; max relative difference %.1e; "
                    "sign differences on the edge cases %d (checksums %.6g %.6g)\n",
                    std::chrono::duration<double>(t1 - t0).count() / (200.0 * n) * 1e9,
                    std::chrono::duration<double>(t2 - t1).count() / (200.0 * n) * 1e9, worst, sign_bad,
                    acc.real(), acc2.real());
    }
}
