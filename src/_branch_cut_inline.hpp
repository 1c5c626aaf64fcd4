// Vertical-cut square root of lam^2 - k^2 shared by every spectral kernel.
//
// The root is taken as sqrt(-i (lam - k)) * sqrt(i (lam + k)): each factor is a
// principal root, so the cuts run straight down from +k and straight up from -k
// instead of along the real axis.  On the real axis this gives the decaying
// root for |lam| > Re k and the outgoing one (positive imaginary part) below,
// which is what the detoured contour over the branch points expects.
#pragma once

#include <complex>

namespace vx_branch {

inline const std::complex<double> VX_BRANCH_J(0.0, 1.0);

inline std::complex<double> gamma_cut(const std::complex<double>& lam,
                                      const std::complex<double>& k) {
    // Both factors are full complex products (not hand-expanded), so signed
    // zeros, infinities and NaNs follow the standard rules.
    const std::complex<double> b = std::sqrt((-VX_BRANCH_J) * (lam - k));
    const std::complex<double> a = std::sqrt(VX_BRANCH_J * (lam + k));
    return a * b;
}

}  // namespace vx_branch
