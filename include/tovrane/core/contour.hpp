// Contour geometry: where the point path's contour and the column rule's run
// (head detour over the branch points, real axis, rotated rays), and the
// head-detour / real-axis adaptors of the point path.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <complex>

#include "complex.hpp"
#include "lanes.hpp"
#include "quadrature.hpp"

namespace vx_contour {

// ---------------------------------------------------------------------------
// Contour geometry: the one description of the path that both the adaptive
// point path and the column rule lay out.

// Beyond lam = 60 / s the factor exp(-lam s) is below e^-60: nothing there
// is worth integrating (the e^-60 dead range).
inline constexpr double VX_FAR_PAIR_KILL = 60.0;
inline constexpr double VX_SQRT2 = 1.4142135623730951;

// The rays leave the real axis at lam_top at the angle VX_RAY_DEG, up (H1
// half of J0) and down (H2 half).  VX_RAY_DIR is exp(i theta) rounded part
// by part (at 45 degrees the two parts differ in the last bit).  To change
// the angle, change these two together; ray_scale follows.
inline constexpr double VX_RAY_DEG = 45.0;
inline const cd VX_RAY_DIR(0.7071067811865476, 0.7071067811865475);

// Length scale of the rays: exp(-lam s) J0(lam rho) decays along a ray at
// angle theta like exp(-t (rho sin theta + s cos theta)).  At 45 degrees
// this is written sqrt(2) / (rho + s), the form the rules were measured with.
inline double ray_scale(double rho, double s) {
    if (VX_RAY_DEG == 45.0) return VX_SQRT2 / (rho + s);
    return 1.0 / (rho * VX_RAY_DIR.imag() + s * VX_RAY_DIR.real());
}

// First panel length of a ray; later panels double.
inline double ray_first_step(double lam_top, double scale) { return std::min(lam_top, 0.25 * scale); }

struct Bounds {
    double a_head;
    double lam_top;
};

// Head end and real-axis end, trimmed for far-apart pairs.
//
// Two floors keep the contour valid whatever the trim or lam_mult ask for:
// the trimmed head still passes over both branch points (not only k_p), and
// the rays never start left of them.  A down-going ray that starts left of
// Re k_m (or of k_p) crosses that branch cut and integrates the wrong sheet,
// where exp(zp g_m) grows: e.g. k_p = 1, k_m = 5 - 0.5i, z = 0, zp = -30
// would otherwise give 1e25 instead of 1e-8.
inline Bounds contour_bounds(double k_p, const cd& k_m, double s, double lam_mult) {
    const double kk = std::max(std::abs(k_m), k_p);
    const double kr = std::max(k_p, std::fabs(k_m.real()));
    Bounds b{1.1 * kk, kk * lam_mult};
    if (s > 0.0) {
        const double lam_kill = VX_FAR_PAIR_KILL / s;
        if (b.lam_top > lam_kill) {
            b.a_head = std::max({std::min(lam_kill, b.a_head), 2.2 * k_p, 1.1 * kr});
            b.lam_top = std::max(lam_kill, 1.5 * b.a_head);
        }
    }
    if (b.lam_top < 1.1 * kr) b.lam_top = 1.1 * kr;
    return b;
}

// Height of the half-sine head detour lam(t) = t + i H sin(pi t / a):
// detour / rho keeps J0's growth off the axis bounded, within
// [1e-6 a, 0.35 a].
inline double detour_height(double a, double rho, double detour) {
    return std::max(1e-6 * a, std::min(0.35 * a, detour / std::max(rho, 1e-12)));
}

// The branch points' real positions, around which the head is cut.
inline constexpr int VX_NMARKS = 2;
inline void head_marks(double k_p, const cd& k_m, double* marks) {
    marks[0] = k_p;
    marks[1] = std::fabs(k_m.real());
}

// Panel edges placed around each mark, as multiples of it.
inline constexpr double VX_MARK_MULTS[5] = {1.0, 0.85, 1.15, 0.6, 1.4};
inline constexpr int VX_MAX_HEAD_EDGES = 28;

// Edges of the head [0, a]: the sevenths and the marks' multiples inside
// (0, a), sorted, without repeats.  Returns their number.  Candidates past
// the buffer's capacity are dropped (only more than four marks get there).
inline int head_edges(double a, const double* marks, int nmarks, double* e) {
    int ne = 0;
    e[ne++] = 0.0;
    e[ne++] = a;
    for (int i = 1; i <= 6; ++i) e[ne++] = (i * a) / 7.0;
    for (int m = 0; m < nmarks; ++m) {
        for (int w = 0; w < 5; ++w) {
            const double v = marks[m] * VX_MARK_MULTS[w];
            if (0.0 < v && v < a && ne < VX_MAX_HEAD_EDGES) e[ne++] = v;
        }
    }
    std::sort(e, e + ne);
    return static_cast<int>(std::unique(e, e + ne) - e);
}

// A point of the head detour and dlam/dt there.
inline void head_point(double t, double a, double H, cd& lam, cd& dl) {
    const double arg = (VX_PI * t) / a;
    lam = cd(t, H * std::sin(arg));
    dl = cd(1.0, ((VX_PI / a) * H) * std::cos(arg));
}

// head_point at n parameters, four at a time with sincos4 (the nodes move
// by rounding against head_point's).
inline void head_points(const double* t, int n, double a, double H, cd* lam, cd* dl) {
    const __m256d pi = _mm256_set1_pd(VX_PI), va = _mm256_set1_pd(a);
    for (int j0 = 0; j0 < n; j0 += 4) {
        const int m = std::min(4, n - j0);
        alignas(32) double tt[4], s[4], c[4];
        for (int l = 0; l < 4; ++l) tt[l] = t[j0 + std::min(l, m - 1)];
        __m256d sv, cv;
        vx_lanes::sincos4(_mm256_div_pd(_mm256_mul_pd(pi, _mm256_load_pd(tt)), va), sv, cv);
        _mm256_store_pd(s, sv);
        _mm256_store_pd(c, cv);
        for (int l = 0; l < m; ++l) {
            lam[j0 + l] = cd(tt[l], H * s[l]);
            dl[j0 + l] = cd(1.0, ((VX_PI / a) * H) * c[l]);
        }
    }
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
        cd lam, dl;
        head_point(t, a, H, lam, dl);
        f(lam, out);
        for (int i = 0; i < NC; ++i) out[i] = out[i] * dl;
    }
    template <class FF = F>
    auto eval_nodes(const double* t, int n, cd* out) const
        -> decltype(std::declval<const FF&>().eval_nodes(static_cast<const cd*>(nullptr), n, out)) {
        cd lam[VX_NODE_CHUNK], dl[VX_NODE_CHUNK];
        head_points(t, n, a, H, lam, dl);
        f.eval_nodes(lam, n, out);
        for (int j = 0; j < n; ++j) mul_all<NC>(out + j * NC, dl[j]);
    }
};

template <int NC, class F>
struct TailWrap {
    const F& f;
    explicit TailWrap(const F& f_) : f(f_) {}
    void operator()(double z, cd* out) const { f(cd(z, 0.0), out); }
    template <class FF = F>
    auto eval_nodes(const double* t, int n, cd* out) const
        -> decltype(std::declval<const FF&>().eval_nodes(static_cast<const cd*>(nullptr), n, out)) {
        cd lam[VX_NODE_CHUNK];
        for (int j = 0; j < n; ++j) lam[j] = cd(t[j], 0.0);
        f.eval_nodes(lam, n, out);
    }
};

template <int NC, class F>
inline bool vx_spent(const HeadWrap<NC, F>& h) { return vx_spent(h.f); }
template <int NC, class F>
inline bool vx_spent(const TailWrap<NC, F>& t) { return vx_spent(t.f); }
template <int NC, class F>
inline void vx_note_depth(const HeadWrap<NC, F>& h) { vx_note_depth(h.f); }
template <int NC, class F>
inline void vx_note_depth(const TailWrap<NC, F>& t) { vx_note_depth(t.f); }

// Integrates f along the detoured head from 0 to a, every panel between
// consecutive head_edges refined adaptively (Gauss bisection, or
// Gauss-Kronrod panels when Kronrod).  Returns the number of panels.
template <int NC, class F, bool Kronrod = false>
static inline int head_contour(const F& f, double a, double rho, const double* marks,
                               int nmarks, double rtol, int depth, double detour,
                               const double* gx, const double* gw, int ng, cd* out) {
    const HeadWrap<NC, F> g(f, a, detour_height(a, rho, detour));
    double e[VX_MAX_HEAD_EDGES];
    const int ne = head_edges(a, marks, nmarks, e);
    for (int c = 0; c < NC; ++c) out[c] = 0.0;
    cd part[NC];
    for (int i = 1; i < ne; ++i) {
        adaptive_piece<NC, Kronrod>(g, e[i - 1], e[i], rtol, depth, gx, gw, ng, part);
        for (int c = 0; c < NC; ++c) out[c] += part[c];
    }
    return ne - 1;
}

}  // namespace vx_contour
