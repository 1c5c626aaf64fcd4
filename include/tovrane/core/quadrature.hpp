// Gauss panels and adaptive bisection, with the work budget shared by the
// adaptive pieces of one evaluation.
//
// Everything here is inline, allocation-free and never throws: non-finite
// values flow through to the caller, every loop has a fixed bound.
#pragma once

#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <type_traits>
#include <utility>

#include "complex.hpp"

namespace vx_contour {

// ---------------------------------------------------------------------------
// Gauss panels and adaptive bisection.  G is called as g(t, fv) and writes
// all NC values of fv.  An integrand that also offers
// g.eval_nodes(const X* x, int n, cd* fv) (values of node j at fv + j NC)
// gets a panel's nodes in one call, so it can evaluate them several at a
// time; the panel sum is the same sum in the same order.

template <class G, class X, class = void>
struct vx_batched : std::false_type {};
template <class G, class X>
struct vx_batched<G, X,
                  std::void_t<decltype(std::declval<const G&>().eval_nodes(
                      static_cast<const X*>(nullptr), 0, static_cast<cd*>(nullptr)))>>
    : std::true_type {};

// Nodes handed over per eval_nodes call (a 16-point panel in one go).
inline constexpr int VX_NODE_CHUNK = 16;

// acc[c] += w * v[c] for c < NC, the same IEEE operations on every part
// (complex * double scales both parts; the sum adds part by part), four
// parts per instruction.
template <int NC>
inline void add_scaled(double w, const cd* v, cd* acc) {
    double* a = reinterpret_cast<double*>(acc);
    const double* x = reinterpret_cast<const double*>(v);
    const __m256d vw = _mm256_set1_pd(w);
    int i = 0;
    for (; i + 4 <= 2 * NC; i += 4)
        _mm256_storeu_pd(a + i, _mm256_add_pd(_mm256_loadu_pd(a + i), _mm256_mul_pd(_mm256_loadu_pd(x + i), vw)));
    for (; i < 2 * NC; ++i) a[i] += x[i] * w;
}

// v[c] = v[c] * f for c < NC, g++'s complex product (a c - b d, a d + b c)
// two values per instruction; a value whose product has a NaN part is
// multiplied again as a scalar (g++ then calls __muldc3).
template <int NC>
inline void mul_all(cd* v, const cd& f) {
    double* a = reinterpret_cast<double*>(v);
    const __m256d fr = _mm256_set1_pd(f.real()), fi = _mm256_set1_pd(f.imag());
    int c = 0;
    for (; c + 2 <= NC; c += 2) {
        const __m256d x = _mm256_loadu_pd(a + 2 * c);                 // a0 b0 a1 b1
        const __m256d xs = _mm256_permute_pd(x, 0x5);                  // b0 a0 b1 a1
        const __m256d p = _mm256_addsub_pd(_mm256_mul_pd(x, fr), _mm256_mul_pd(xs, fi));
        if (_mm256_movemask_pd(_mm256_cmp_pd(p, p, _CMP_UNORD_Q))) {
            v[c] = v[c] * f;
            v[c + 1] = v[c + 1] * f;
        } else {
            _mm256_storeu_pd(a + 2 * c, p);
        }
    }
    for (; c < NC; ++c) v[c] = v[c] * f;
}

template <int NC, class G>
static inline void gauss_segment(const G& g, double z0, double z1, const double* gx,
                                 const double* gw, int ng, cd* out) {
    const double mid = 0.5 * (z0 + z1);
    const double half = 0.5 * (z1 - z0);
    for (int c = 0; c < NC; ++c) out[c] = 0.0;
    if constexpr (vx_batched<G, double>::value) {
        double t[VX_NODE_CHUNK];
        cd fv[VX_NODE_CHUNK * NC];
        for (int i0 = 0; i0 < ng; i0 += VX_NODE_CHUNK) {
            const int m = std::min(VX_NODE_CHUNK, ng - i0);
            for (int j = 0; j < m; ++j) t[j] = mid + half * gx[i0 + j];
            g.eval_nodes(t, m, fv);
            for (int j = 0; j < m; ++j) {
                const double w = half * gw[i0 + j];
                add_scaled<NC>(w, fv + j * NC, out);
            }
        }
    } else {
        cd fv[NC];
        for (int i = 0; i < ng; ++i) {
            g(mid + half * gx[i], fv);
            const double w = half * gw[i];
            for (int c = 0; c < NC; ++c) out[c] += w * fv[c];
        }
    }
}

// A work budget shared by all adaptive pieces of one evaluation.  Bisection
// against a tolerance that rounding cannot meet (rtol < 0, NaN, or below the
// noise of a cancelling integrand) would otherwise run for 2^depth segments.
// Budgeted counts integrand calls; once the count is used up, or the caller
// cancels, every further adaptive segment returns at once and the caller
// reports the failure.  depth_hit records a panel accepted unconverged
// because its depth was spent.
struct Budget {
    long left;
    bool depth_hit = false;
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }
};

template <class F>
struct Budgeted {
    const F& f;
    Budget* b;
    template <class X>
    void operator()(const X& x, cd* out) const {
        --b->left;
        f(x, out);
    }
    template <class X, class FF = F>
    auto eval_nodes(const X* x, int n, cd* out) const
        -> decltype(std::declval<const FF&>().eval_nodes(x, n, out)) {
        b->left -= n;
        return f.eval_nodes(x, n, out);
    }
};

template <class G>
inline bool vx_spent(const G&) { return false; }
template <class F>
inline bool vx_spent(const Budgeted<F>& g) { return g.b->left <= 0 || g.b->cancelled(); }
template <class G>
inline void vx_note_depth(const G&) {}
template <class F>
inline void vx_note_depth(const Budgeted<F>& g) { g.b->depth_hit = true; }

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
    const bool converged = err <= rtol * std::max(std::max(bmax, ref), 1e-300);
    if (depth <= 0 || converged) {
        if (!converged) vx_note_depth(g);
        for (int c = 0; c < NC; ++c) out[c] = better[c];
        return;
    }
    cd la[NC], rb[NC];
    adaptive_segment<NC>(g, z0, mid, rtol, depth - 1, gx, gw, ng, left, ref, la);
    adaptive_segment<NC>(g, mid, z1, rtol, depth - 1, gx, gw, ng, right, ref, rb);
    for (int c = 0; c < NC; ++c) out[c] = la[c] + rb[c];
}


// ---------------------------------------------------------------------------
// Gauss-Kronrod panels: the 15-point Kronrod extension of the 7-point Gauss
// rule.  One panel gives both values from 15 evaluations, where the Gauss
// bisection above needs three rules (whole and halves) before it can accept
// a panel; |K - G| bounds the 7-point value's error and overstates the
// 15-point one's by orders of magnitude on smooth panels.

inline constexpr int VX_GK_N = 15;
// Nodes in [-1, 1], ascending; the Gauss rule's nodes are the odd ones.
inline constexpr double VX_GK_X[VX_GK_N] = {
    -0.991455371120812639206854697526329, -0.949107912342758524526189684047851,
    -0.864864423359769072789712788640926, -0.741531185599394439863864773280788,
    -0.586087235467691130294144845693013, -0.405845151377397166906606412076961,
    -0.207784955007898467600689403773245, 0.0,
    0.207784955007898467600689403773245,  0.405845151377397166906606412076961,
    0.586087235467691130294144845693013,  0.741531185599394439863864773280788,
    0.864864423359769072789712788640926,  0.949107912342758524526189684047851,
    0.991455371120812639206854697526329};
inline constexpr double VX_GK_WK[VX_GK_N] = {
    0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
    0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
    0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
    0.204432940075298892414161999234649, 0.209482141084727828012999174891714,
    0.204432940075298892414161999234649, 0.190350578064785409913256402421014,
    0.169004726639267902826583426598550, 0.140653259715525918745189590510238,
    0.104790010322250183839876322541518, 0.063092092629978553290700663189204,
    0.022935322010529224963732008058970};
// The 7-point Gauss weights of nodes 1, 3, ..., 13.
inline constexpr double VX_GK_WG[7] = {
    0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
    0.381830050505118944950369775488975, 0.417959183673469387755102040816327,
    0.381830050505118944950369775488975, 0.279705391489276667901467771423780,
    0.129484966168869693270611432679082};

// Kronrod value of one panel in kron, and max_c |K_c - G_c| in err (sums in
// node order; non-finite values flow through to kron, as in gauss_segment).
template <int NC, class G>
static inline void kronrod_segment(const G& g, double z0, double z1, cd* kron, double& err) {
    static_assert(VX_GK_N <= VX_NODE_CHUNK, "one eval_nodes call per panel");
    const double mid = 0.5 * (z0 + z1);
    const double half = 0.5 * (z1 - z0);
    cd gs[NC];
    for (int c = 0; c < NC; ++c) kron[c] = gs[c] = 0.0;
    if constexpr (vx_batched<G, double>::value) {
        double t[VX_GK_N];
        cd fv[VX_GK_N * NC];
        for (int j = 0; j < VX_GK_N; ++j) t[j] = mid + half * VX_GK_X[j];
        g.eval_nodes(t, VX_GK_N, fv);
        for (int j = 0; j < VX_GK_N; ++j) {
            add_scaled<NC>(half * VX_GK_WK[j], fv + j * NC, kron);
            if (j & 1) add_scaled<NC>(half * VX_GK_WG[j >> 1], fv + j * NC, gs);
        }
    } else {
        cd fv[NC];
        for (int j = 0; j < VX_GK_N; ++j) {
            g(mid + half * VX_GK_X[j], fv);
            const double wk = half * VX_GK_WK[j];
            for (int c = 0; c < NC; ++c) kron[c] += wk * fv[c];
            if (j & 1) {
                const double wg = half * VX_GK_WG[j >> 1];
                for (int c = 0; c < NC; ++c) gs[c] += wg * fv[c];
            }
        }
    }
    err = 0.0;
    for (int c = 0; c < NC; ++c) {
        const double e = std::abs(kron[c] - gs[c]);
        if (e > err) err = e;  // as adaptive_segment: a NaN never enters the maximum
    }
}

// Recursive bisection on Gauss-Kronrod panels: accept a panel's Kronrod
// value when depth is spent or when max_c |K_c - G_c| is within rtol of the
// largest |K_c|.  The budget and depth bookkeeping are adaptive_segment's.
template <int NC, class G>
static inline void adaptive_kronrod(const G& g, double z0, double z1, double rtol, int depth,
                                    cd* out) {
    if (vx_spent(g)) {
        for (int c = 0; c < NC; ++c) out[c] = 0.0;
        return;
    }
    double err;
    kronrod_segment<NC>(g, z0, z1, out, err);
    double kmax = 0.0;
    for (int c = 0; c < NC; ++c) {
        const double b = std::abs(out[c]);
        if (b > kmax) kmax = b;
    }
    const bool converged = err <= rtol * std::max(kmax, 1e-300);
    if (depth <= 0 || converged) {
        if (!converged) vx_note_depth(g);
        return;
    }
    const double mid = 0.5 * (z0 + z1);
    cd la[NC], rb[NC];
    adaptive_kronrod<NC>(g, z0, mid, rtol, depth - 1, la);
    adaptive_kronrod<NC>(g, mid, z1, rtol, depth - 1, rb);
    for (int c = 0; c < NC; ++c) out[c] = la[c] + rb[c];
}

// One adaptive piece from z0 to z1 by either panel family: Gauss bisection
// with the caller's rule (gx, gw, ng), or Gauss-Kronrod (Kronrod = true,
// the rule arguments unused).
template <int NC, bool Kronrod, class G>
static inline void adaptive_piece(const G& g, double z0, double z1, double rtol, int depth,
                                  const double* gx, const double* gw, int ng, cd* out) {
    if constexpr (Kronrod)
        adaptive_kronrod<NC>(g, z0, z1, rtol, depth, out);
    else
        adaptive_segment<NC>(g, z0, z1, rtol, depth, gx, gw, ng, nullptr, 0.0, out);
}

}  // namespace vx_contour
