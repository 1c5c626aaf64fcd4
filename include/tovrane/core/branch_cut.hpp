// Vertical-cut square root of lam^2 - k^2 shared by every spectral kernel.
//
// The root is taken as sqrt(-i (lam - k)) * sqrt(i (lam + k)): each factor is a
// principal root, so the cuts run straight down from +k and straight up from -k
// instead of along the real axis.  On the real axis this gives the decaying
// root for |lam| > Re k and the outgoing one (positive imaginary part) below,
// which is what the detoured contour over the branch points expects.
#pragma once

#include <cmath>
#include <complex>

namespace vx_branch {

inline const std::complex<double> VX_BRANCH_J(0.0, 1.0);

// Principal square root.  libm's csqrt costs about five times this; the
// short form squares the parts only where that can neither overflow nor
// underflow, and hands zeros, subnormals, huge parts, infinities and NaN to
// std::sqrt, so full-range and signed-zero behaviour (which side of the cut)
// is libm's.  Both branches add like-signed terms: no cancellation, a few
// ulps at most.
inline std::complex<double> principal_sqrt(const std::complex<double>& w) {
    const double x = w.real(), y = w.imag();
    const double ax = std::fabs(x), ay = std::fabs(y);
    if (!(ax < 1e150 && ay < 1e150) || (ax < 1e-150 && ay < 1e-150)) return std::sqrt(w);
    // An explicit fma: left to the compiler, the contraction could differ
    // between inlined call sites and so would the last bit.
    const double r = std::sqrt(std::fma(x, x, y * y));
    if (x >= 0.0) {
        const double u = std::sqrt(0.5 * (r + x));
        return {u, y / (2.0 * u)};
    }
    const double v = std::sqrt(0.5 * (r - x));
    return {ay / (2.0 * v), std::copysign(v, y)};
}

inline std::complex<double> gamma_cut(const std::complex<double>& lam,
                                      const std::complex<double>& k) {
    // Both factors are full complex products (not hand-expanded), so signed
    // zeros, infinities and NaNs follow the standard rules.
    const std::complex<double> b = principal_sqrt((-VX_BRANCH_J) * (lam - k));
    const std::complex<double> a = principal_sqrt(VX_BRANCH_J * (lam + k));
    return a * b;
}

}  // namespace vx_branch
