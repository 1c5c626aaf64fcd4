// The point path: adaptive, one triple at a time.  Detoured head, real axis
// and rotated rays, each refined until it meets rtol or its budget.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>

#include "contour.hpp"
#include "kernel.hpp"
#include "limits.hpp"
#include "quadrature.hpp"
#include "scheduler.hpp"
#include "special.hpp"

namespace vx680 {

using vx_branch::gamma_cut;
using vx_contour::cd;

enum RayKind : unsigned { RAY_ONE = 0, RAY_H1 = 1, RAY_H2 = 2 };

// F_c(lam(t)) * (Hankel half or 1) * dlam/dt on the ray lam(t) = lam0 + t dir.
template <class C>
struct RayIntegrand {
    const C& core;
    cd lam0;
    cd dir;
    double rho;
    int kind;

    void operator()(double t, cd* out) const {
        const cd lam(t * dir.real() + lam0.real(), t * dir.imag() + lam0.imag());
        core(lam, out);
        cd fac = dir;
        VX_COUNT(if (kind != RAY_ONE) ++vx_count::hankel);
        // The down ray mirrors the up ray: H2(x) = conj(H1(conj x)) for real order.
        if (kind == RAY_H1) {
            fac = fac * (0.5 * vx_hankel::hankel1_0_of(lam, rho));
        } else if (kind == RAY_H2) {
            fac = fac * (0.5 * std::conj(vx_hankel::hankel1_0_of(std::conj(lam), rho)));
        }
        for (int c = 0; c < C::NC; ++c) out[c] = out[c] * fac;
    }
    void eval_nodes(const double* t, int n, cd* out) const {
        cd lam[vx_contour::VX_NODE_CHUNK];
        for (int j = 0; j < n; ++j)
            lam[j] = cd(t[j] * dir.real() + lam0.real(), t[j] * dir.imag() + lam0.imag());
        VX_COUNT(if (kind != RAY_ONE) vx_count::hankel += n);
        if (kind == RAY_ONE) {
            core.eval_nodes_times(
                lam, n, out, [&](const vx_lanes::C4&, __m256d&) { return vx_lanes::splat(dir); },
                [&](const cd&) { return dir; });
            return;
        }
        // H0^(1) four lanes at a time (the down ray's argument mirrored);
        // lanes outside the four-lane regions take the scalar routine.
        const bool up = kind == RAY_H1;
        core.eval_nodes_times(
            lam, n, out,
            [&](const vx_lanes::C4& L, __m256d& ok) {
                using namespace vx_lanes;
                C4 x = scale(L, splat(rho));
                if (!up) x.im = _mm256_xor_pd(x.im, splat(-0.0));
                C4 h = scale(hankel1_0(x, ok), splat(0.5));
                if (!up) h.im = _mm256_xor_pd(h.im, splat(-0.0));
                return mul(splat(dir), h);
            },
            [&](const cd& l) {
                const cd hv = up ? vx_hankel::hankel1_0_of(l, rho)
                                 : std::conj(vx_hankel::hankel1_0_of(std::conj(l), rho));
                return dir * (0.5 * hv);
            });
    }
};

// Walks panels of doubling length along one ray until two panels in a row
// add less than rtol of the largest accumulated component.  False when the
// budget of VX_MAX_RAY_PANELS panels runs out (acc then holds the partial sum).
// Panels are refined by Gauss bisection, or on Gauss-Kronrod panels when
// Kronrod.  The Kronrod walk starts with a panel four times as long and stops
// at the first quiet panel: along the ray the integrand's envelope decays
// like exp(-t / scale) and turns its phase no faster, so a doubled panel
// past a quiet one adds less again; on the tuning and held-out references
// this left every worst error where two quiet panels had it and took 37 %
// fewer evaluations (tests/test_accuracy.py holds the rows to tol).
template <int NC, class G, bool Kronrod = false>  // RayIntegrand, or a Budgeted one
inline bool ray_integral(const G& g, double lam0, double scale, double rtol,
                         int depth, const double* gx, const double* gw, int ng, cd* acc) {
    for (int c = 0; c < NC; ++c) acc[c] = 0.0;
    double t_lo = 0.0;
    double step = (Kronrod ? 4.0 : 1.0) * vx_contour::ray_first_step(lam0, scale);
    constexpr int quiet_needed = Kronrod ? 1 : 2;
    int quiet = 0;
    bool was_finite = false;
    cd part[NC];
    for (int p = 0; p < VX_MAX_RAY_PANELS; ++p) {
        const double t_hi = t_lo + step;
        vx_contour::adaptive_piece<NC, Kronrod>(g, t_lo, t_hi, rtol, depth, gx, gw, ng, part);
        double ref = 0.0, pmax = 0.0;
        for (int c = 0; c < NC; ++c) {
            acc[c] += part[c];
            const double a = std::abs(acc[c]);
            const double q = std::abs(part[c]);
            if (a > ref) ref = a;
            if (q > pmax) pmax = q;
        }
        // A finite sum that turns non-finite means the walk ran past where
        // its factors can be evaluated (e.g. the Hankel function at huge
        // arguments) before going quiet: that is a failed walk, not a quiet
        // one.  Sums that are NaN from the first panel (NaN input) flow on.
        bool finite = true;
        for (int c = 0; c < NC; ++c) finite = finite && std::isfinite(acc[c].real()) && std::isfinite(acc[c].imag());
        if (!finite && was_finite) return false;
        was_finite = finite;
        if (ref == 0.0 || pmax < rtol * ref) {
            if (++quiet == quiet_needed) return true;
        } else {
            quiet = 0;
        }
        t_lo = t_hi;
        step = 2.0 * step;
    }
    return false;
}

// Outcome of one triple.  DEPTH: converged everywhere except panels accepted
// because their bisection depth was spent (the value is written).
enum Status : std::int8_t { VX_OK = 0, VX_RAY_BUDGET = 1, VX_WORK_BUDGET = 2, VX_DEPTH = 3, VX_CANCELLED = 4 };

struct PointSettings {
    double rtol;
    double lam_mult;
    int depth;
    double detour;
    const double* gx;
    const double* gw;
    int ng;
    // Gauss-Kronrod panels (15 points, gx/gw unused) instead of Gauss
    // bisection on (gx, gw): one rule per accepted panel instead of three.
    bool kronrod = false;
};

// The integrals of one triple: detoured head, real axis, rotated rays, with
// the panel family Kronrod (ps.kronrod chooses it in six_point_one).
template <class Kern, bool Kronrod>
inline Status six_point_path(double k_p, const cd& k_m, double rho, double z, double zp,
                             const PointSettings& ps, cd* out, long* evals,
                             const std::atomic<bool>* cancel) {
    constexpr int NC = Kern::NC;
    using C = Core<Kern>;
    vx_contour::Budget budget{VX_MAX_EVALS};
    budget.cancel = cancel;
    const int depth = std::min(ps.depth, VX_MAX_DEPTH);
    const double rtol = ps.rtol;
    const double* gx = ps.gx;
    const double* gw = ps.gw;
    const int ng = ps.ng;
    const double s = z - zp;
    const vx_contour::Bounds bd = vx_contour::contour_bounds(k_p, k_m, s, ps.lam_mult);
    const double a_head = bd.a_head, lam_top = bd.lam_top;

    const C core{z, zp, media_of(k_p, k_m)};
    const J0Core<C> f_core(core, rho);
    const vx_contour::Budgeted<J0Core<C>> f_j0{f_core, &budget};

    cd head[NC] = {}, mid[NC] = {}, tail[NC] = {};
    double marks[vx_contour::VX_NMARKS];
    vx_contour::head_marks(k_p, k_m, marks);

    VX_COUNT(vx_count::piece = 0);
    vx_contour::head_contour<NC, vx_contour::Budgeted<J0Core<C>>, Kronrod>(
        f_j0, a_head, rho, marks, vx_contour::VX_NMARKS, rtol, depth, ps.detour, gx, gw, ng, head);

    VX_COUNT(vx_count::piece = 1);
    const vx_contour::TailWrap<NC, vx_contour::Budgeted<J0Core<C>>> f_mid(f_j0);
    vx_contour::adaptive_piece<NC, Kronrod>(f_mid, a_head, lam_top, rtol, depth, gx, gw, ng, mid);

    VX_COUNT(vx_count::piece = 2);
    const double scale = vx_contour::ray_scale(rho, s);
    const cd ray_dir = vx_contour::VX_RAY_DIR;
    using Ray = RayIntegrand<C>;
    using BRay = vx_contour::Budgeted<Ray>;
    bool rays_ok;
    if (rho == 0.0) {
        const Ray g{core, cd(lam_top, 0.0), ray_dir, rho, RAY_ONE};
        rays_ok = ray_integral<NC, BRay, Kronrod>(BRay{g, &budget}, lam_top, scale, rtol, depth, gx, gw, ng, tail);
    } else {
        const Ray up{core, cd(lam_top, 0.0), ray_dir, rho, RAY_H1};
        const Ray dn{core, cd(lam_top, 0.0), std::conj(ray_dir), rho, RAY_H2};
        cd dn_acc[NC];
        // The down ray is walked only when the up ray went quiet.
        rays_ok = ray_integral<NC, BRay, Kronrod>(BRay{up, &budget}, lam_top, scale, rtol, depth, gx, gw, ng, tail) &&
                  ray_integral<NC, BRay, Kronrod>(BRay{dn, &budget}, lam_top, scale, rtol, depth, gx, gw, ng, dn_acc);
        if (rays_ok)
            for (int c = 0; c < NC; ++c) tail[c] += dn_acc[c];
    }
    if (evals != nullptr) *evals = VX_MAX_EVALS - budget.left;
    if (budget.cancelled()) return VX_CANCELLED;
    if (budget.left <= 0) return VX_WORK_BUDGET;
    if (!rays_ok) return VX_RAY_BUDGET;
    for (int c = 0; c < NC; ++c) out[c] = (head[c] + mid[c]) + tail[c];
    return budget.depth_hit ? VX_DEPTH : VX_OK;
}

// The integrals of one triple: detoured head, real axis, rotated rays.
// Writes out only for VX_OK and VX_DEPTH; *evals (when given) receives the
// integrand evaluations spent.
template <class Kern = SixKernel>
inline Status six_point_one(double k_p, const cd& k_m, double rho, double z, double zp,
                            const PointSettings& ps, cd* out, long* evals = nullptr,
                            const std::atomic<bool>* cancel = nullptr) {
    if (ps.kronrod) return six_point_path<Kern, true>(k_p, k_m, rho, z, zp, ps, out, evals, cancel);
    return six_point_path<Kern, false>(k_p, k_m, rho, z, zp, ps, out, evals, cancel);
}

// A batch of independent triples on nt threads.  Row i of out (NC values)
// is written for VX_OK and VX_DEPTH; status[i] and (when given) evals[i]
// always.  Each triple's result depends only on the triple.
template <class Kern = SixKernel>
inline void six_batch_run(double k_p, const cd& k_m, std::int64_t n, const double* rho,
                          const double* z, const double* zp, const PointSettings& ps, int nt,
                          cd* out, std::int8_t* status, std::int64_t* evals,
                          const vx_shared::Control& ctl) {
    constexpr int NC = Kern::NC;
    vx_shared::parallel_for(nt, n, 1, [&](std::int64_t i) {
        if (ctl.cancelled()) {
            status[i] = VX_CANCELLED;
            if (evals) evals[i] = 0;
            return;
        }
        long ev = 0;
        status[i] = six_point_one<Kern>(k_p, k_m, rho[i], z[i], zp[i], ps, out + NC * i, &ev,
                                        ctl.cancel);
        if (evals) evals[i] = ev;
        ctl.add_done(1);
    });
}

}  // namespace vx680
