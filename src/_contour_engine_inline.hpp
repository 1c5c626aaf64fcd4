// Contour engine: complex helpers, Bessel J0 / J1(x)/x of complex argument,
// Gauss panels with adaptive bisection, and the head-detour / real-axis
// adaptors of the point path.
//
// Everything here is inline, allocation-free and never throws: non-finite
// values flow through to the caller, every loop has a fixed bound.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>

#include "_branch_cut_inline.hpp"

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

// Panel edges placed around each branch-point mark, as multiples of it;
// shared by the adaptive head and the column rule's head.
inline constexpr double VX_MARK_MULTS[5] = {1.0, 0.85, 1.15, 0.6, 1.4};

// Asymptotic Hankel sums keep k = 1 .. VX_TAIL_KEEP - 1 terms at most.
inline constexpr int VX_TAIL_KEEP = 41;

inline double vx_norm2(double v) { return v * v; }
inline double vx_norm2(const cd& v) { return v.real() * v.real() + v.imag() * v.imag(); }

// Largest absolute component: a cheap overflow guard, not the modulus.
inline double vx_mag(double v) { return std::fabs(v); }
inline double vx_mag(const cd& v) { return std::max(std::fabs(v.real()), std::fabs(v.imag())); }

// ---------------------------------------------------------------------------
// Bessel J0 and J1.  Each regime is one template over double / cd so that
// real arguments (the whole real-axis stretch) never pay for complex
// arithmetic.  The templates return J0(z) and J1(z).

// Power series, |z| < 8.
template <class T>
inline void vx_bessel_series(const T& z, T& j0, T& j1) {
    const T w = -0.25 * (z * z);
    T t0 = 1.0, s0 = 1.0;
    T t1 = 0.5, s1 = 0.5;  // terms and sum of J1(z)/z
    double p0 = 1.0, p1 = 0.25;
    for (int m = 1; m <= 79; ++m) {
        const double rm = VX_INV[m];
        t0 = t0 * (w * (rm * rm));
        t1 = t1 * (w * rm * VX_INV[m + 1]);
        s0 += t0;
        s1 += t1;
        const double a0 = vx_norm2(t0);
        const double a1 = vx_norm2(t1);
        p0 = std::max(p0, a0);
        p1 = std::max(p1, a1);
        // Both series must be negligible against their own largest term.
        if (a0 <= 1e-38 * p0 && a1 <= 1e-38 * p1) break;
    }
    j0 = s0;
    j1 = z * s1;
}

// Miller's backward recurrence normalised by the Neumann sum
// J0 + 2 sum J_2k = 1, for 8 <= |z| < 25.
template <class T>
inline void vx_bessel_miller(const T& z, double az, T& j0, T& j1) {
    const int M = 2 * static_cast<int>(16.0 + 0.75 * az);
    const T inv2z = 2.0 / z;
    T fp1 = 0.0;    // f_{n+1}
    T fn = 1e-280;  // f_n, seeded at n = M
    T s = 0.0;
    T j0v = 0.0, j1v = 0.0;
    const double sc = 1e-250;
    for (int n = M; n >= 1; --n) {
        if ((n & 1) == 0) s += 2.0 * fn;
        const T fm1 = (static_cast<double>(n) * inv2z) * fn - fp1;
        fp1 = fn;
        fn = fm1;
        if (n == 2) j1v = fm1;
        if (n == 1) j0v = fm1;
        if (vx_mag(fm1) > 1e250) {
            fn *= sc;
            fp1 *= sc;
            s *= sc;
            j1v *= sc;
            j0v *= sc;
        }
    }
    s += j0v;
    const T inv_s = 1.0 / s;
    j0 = j0v * inv_s;
    j1 = j1v * inv_s;
}

// Hankel's P and Q sums for order nu, mu = 4 nu^2; stops when the
// (divergent) series starts to grow or the terms fall below 1e-40.
template <class T>
inline void vx_bessel_pq(const T& z, double mu, T& P, T& Q) {
    P = 1.0;
    Q = 0.0;
    T c = 1.0;
    const T iz = 1.0 / z;
    double prev = std::numeric_limits<double>::infinity();
    for (int k = 1; k < VX_TAIL_KEEP; ++k) {
        const int kk = 2 * k - 1;
        c = c * (((mu - static_cast<double>(kk * kk)) * 0.125 * VX_INV[k]) * iz);
        const double m = vx_norm2(c);
        if (m >= prev) break;
        if (k & 1) {
            if ((((k - 1) / 2) & 1) == 0) Q += c; else Q -= c;
        } else {
            if (((k / 2) & 1) == 0) P += c; else P -= c;
        }
        prev = m;
        if (m < 1e-40) break;
    }
}

// Hankel's asymptotic form, |z| >= 25, with cos(z -+ pi/4) etc. expanded into
// cos z and sin z.
template <class T>
inline void vx_bessel_asymptotic(const T& z, T& j0, T& j1) {
    T P0, Q0, P1, Q1;
    vx_bessel_pq(z, 0.0, P0, Q0);
    vx_bessel_pq(z, 4.0, P1, Q1);
    using std::cos;
    using std::sin;
    using std::sqrt;
    const T cz = cos(z);
    const T sz = sin(z);
    const T pref = sqrt(1.0 / (VX_PI * z));
    j0 = pref * ((P0 + Q0) * cz + (P0 - Q0) * sz);
    j1 = pref * ((P1 + Q1) * sz + (Q1 - P1) * cz);
}

// Regime choice on nz = |z|^2; for T = cd the caller guarantees Re z >= 0.
template <class T>
inline void vx_bessel_j0_j1(const T& z, double nz, T& b0, T& b1) {
    if (nz < 64.0) {
        vx_bessel_series(z, b0, b1);
    } else if (nz < 625.0) {
        vx_bessel_miller(z, std::sqrt(nz), b0, b1);
    } else {
        vx_bessel_asymptotic(z, b0, b1);
    }
}

// J0(x) and J1(x)/x of a complex argument.
static inline void bessel_j0_j1x(const cd& x, cd& j0, cd& j1x) {
    const double nx = vx_norm2(x);
    if (nx < 1e-12) {
        const cd xx = x * x;
        j0 = 1.0 - 0.25 * xx;
        j1x = 0.5 - xx / 16.0;
        return;
    }
    if (x.imag() == 0.0) {
        const double ax = std::fabs(x.real());
        double b0, b1;
        vx_bessel_j0_j1<double>(ax, nx, b0, b1);
        j0 = cd(b0, 0.0);
        j1x = cd(b1 / ax, 0.0);
        return;
    }
    // J0 and J1(x)/x are even: work in the right half-plane.
    const cd z = (x.real() < 0.0) ? -x : x;
    cd b0, b1;
    vx_bessel_j0_j1<cd>(z, nx, b0, b1);
    j0 = b0;
    j1x = b1 / z;
}

// ---------------------------------------------------------------------------
// Gauss panels and adaptive bisection.  G is called as g(t, fv) and writes
// all NC values of fv.

template <int NC, class G>
static inline void gauss_segment(const G& g, double z0, double z1, const double* gx,
                                 const double* gw, int ng, cd* out) {
    const double mid = 0.5 * (z0 + z1);
    const double half = 0.5 * (z1 - z0);
    for (int c = 0; c < NC; ++c) out[c] = 0.0;
    cd fv[NC];
    for (int i = 0; i < ng; ++i) {
        g(mid + half * gx[i], fv);
        const double w = half * gw[i];
        for (int c = 0; c < NC; ++c) out[c] += w * fv[c];
    }
}

// A work budget shared by all adaptive pieces of one evaluation.  Bisection
// against a tolerance that rounding cannot meet (rtol < 0, NaN, or below the
// noise of a cancelling integrand) would otherwise run for 2^depth segments.
// Budgeted counts integrand calls; once the count is used up, every further
// adaptive segment returns at once and the caller reports the failure.
template <class F>
struct Budgeted {
    const F& f;
    long* left;
    template <class X>
    void operator()(const X& x, cd* out) const {
        --*left;
        f(x, out);
    }
};

template <class G>
inline bool vx_spent(const G&) { return false; }
template <class F>
inline bool vx_spent(const Budgeted<F>& b) { return *b.left <= 0; }

// Recursive bisection: accept the two-half value when depth is spent or when
// the largest component change is within rtol of the largest component.
// `whole` (may be null) is the one-panel value already known to the caller;
// `ref` is a floor for the acceptance scale (every caller passes 0).
template <int NC, class G>
static inline void adaptive_segment(const G& g, double z0, double z1, double rtol, int depth,
                                    const double* gx, const double* gw, int ng,
                                    const cd* whole, double ref, cd* out) {
    if (vx_spent(g)) {  // out of budget: the result is discarded by the caller
        for (int c = 0; c < NC; ++c) out[c] = 0.0;
        return;
    }
    cd wh[NC];
    if (whole == nullptr) {
        gauss_segment<NC>(g, z0, z1, gx, gw, ng, wh);
        whole = wh;
    }
    const double mid = 0.5 * (z0 + z1);
    cd left[NC], right[NC];
    gauss_segment<NC>(g, z0, mid, gx, gw, ng, left);
    gauss_segment<NC>(g, mid, z1, gx, gw, ng, right);

    cd better[NC];
    double err = 0.0, bmax = 0.0;
    for (int c = 0; c < NC; ++c) {
        better[c] = left[c] + right[c];
        const double e = std::abs(better[c] - whole[c]);
        const double b = std::abs(better[c]);
        // Strict comparisons: a NaN never enters the running maxima.
        if (e > err) err = e;
        if (b > bmax) bmax = b;
    }
    if (depth <= 0 || err <= rtol * std::max(std::max(bmax, ref), 1e-300)) {
        for (int c = 0; c < NC; ++c) out[c] = better[c];
        return;
    }
    cd la[NC], rb[NC];
    adaptive_segment<NC>(g, z0, mid, rtol, depth - 1, gx, gw, ng, left, ref, la);
    adaptive_segment<NC>(g, mid, z1, rtol, depth - 1, gx, gw, ng, right, ref, rb);
    for (int c = 0; c < NC; ++c) out[c] = la[c] + rb[c];
}

// ---------------------------------------------------------------------------
// Head detour and real-axis adaptors.

// lam(t) = t + i H sin(pi t / a) for t in [0, a]: a half-sine arch over the
// branch points; the values carry dlam/dt.
template <int NC, class F>
struct HeadWrap {
    const F& f;
    double a;
    double H;
    HeadWrap(const F& f_, double a_, double H_) : f(f_), a(a_), H(H_) {}
    void operator()(double t, cd* out) const {
        const double arg = (VX_PI * t) / a;
        const double s = std::sin(arg);
        const double c = std::cos(arg);
        const cd lam(t, H * s);
        const cd dl(1.0, ((VX_PI / a) * H) * c);
        f(lam, out);
        for (int i = 0; i < NC; ++i) out[i] = out[i] * dl;
    }
};

template <int NC, class F>
struct TailWrap {
    const F& f;
    explicit TailWrap(const F& f_) : f(f_) {}
    void operator()(double z, cd* out) const { f(cd(z, 0.0), out); }
};

template <int NC, class F>
inline bool vx_spent(const HeadWrap<NC, F>& h) { return vx_spent(h.f); }
template <int NC, class F>
inline bool vx_spent(const TailWrap<NC, F>& t) { return vx_spent(t.f); }

// Integrates f along the detoured head from 0 to a.  The head is cut at the
// sevenths and around each mark (a branch point's real position), and every
// panel is refined adaptively.  Returns the number of panels integrated.
template <int NC, class F>
static inline int head_contour(const F& f, double a, double rho, const double* marks,
                               int nmarks, double rtol, int depth, double detour,
                               const double* gx, const double* gw, int ng, cd* out) {
    const double H = std::max(1e-6 * a, std::min(0.35 * a, detour / std::max(rho, 1e-12)));
    const HeadWrap<NC, F> g(f, a, H);

    constexpr int MAXE = 28;
    double e[MAXE];
    int ne = 0;
    e[ne++] = 0.0;
    e[ne++] = a;
    for (int i = 1; i <= 6; ++i) e[ne++] = (i * a) / 7.0;
    for (int m = 0; m < nmarks; ++m) {
        for (int w = 0; w < 5; ++w) {
            const double v = marks[m] * VX_MARK_MULTS[w];
            // Candidates past the buffer's capacity are dropped (only a
            // caller with more than four marks can get here).
            if (0.0 < v && v < a && ne < MAXE) e[ne++] = v;
        }
    }
    std::sort(e, e + ne);
    ne = static_cast<int>(std::unique(e, e + ne) - e);

    for (int c = 0; c < NC; ++c) out[c] = 0.0;
    cd part[NC];
    for (int i = 1; i < ne; ++i) {
        adaptive_segment<NC>(g, e[i - 1], e[i], rtol, depth, gx, gw, ng, nullptr, 0.0, part);
        for (int c = 0; c < NC; ++c) out[c] += part[c];
    }
    return ne > 0 ? ne - 1 : 0;
}

}  // namespace vx_contour
