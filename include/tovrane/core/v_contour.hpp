// The V contour of the point path, for the far field.
//
// J0 = (H0^(1) + H0^(2)) / 2.  With the vertical cuts of gamma_cut the H0^(1)
// half can be folded up the positive imaginary axis and the H0^(2) half down
// the negative one; every F_c is odd in lam there, so the two imaginary-axis
// integrals cancel exactly.  What is left is
//
//     I_c = (1/2) int F_c(lam) H0^(2)(lam rho) dlam
//
// over a "V" hanging from each branch point P (k_p, and k_m unless the media
// are identical): two rays at angle phi either side of the downward vertical,
//
//     -(left of k_p) + (right of k_p to X) - (left of k_m to X) + (right of k_m),
//
// X where the right ray of k_p meets the left ray of k_m.  The weight decays
// like exp(-rho r cos phi) along every ray, so the work does not grow with
// rho, and the integrand does not cancel the way J0 on the real axis does
// (int |u J0| / |I_0| reaches 3e8 for seawater at kilometres; rounding alone
// then costs 1e-7).  lam = P + t^2 d makes the square-root branch point
// smooth: the g of P's own medium is t sqrt(-i d) sqrt(i (lam + P)), never
// lam - P by subtraction.  Near k_p the v-type kernels have a pole on the
// other sheet at |lam - k_p| ~ k_p^3 / |k_m|^2: the seed pieces shrink
// geometrically towards the branch point and bisection does the rest.
//
// The refinement is global and per component: every piece carries its
// Gauss value on the whole piece and on its two halves; pieces are split in
// rounds until, for every component c, the summed differences are within
// tol * max(|I_c|, sigma_c) (the package's metric), so a component far below
// its neighbours is held to its own size.  Every step is a fixed function of
// the triple (pieces in leg order, sums in piece order): results do not
// depend on threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "branch_cut.hpp"
#include "complex.hpp"
#include "kernel.hpp"
#include "lanes.hpp"
#include "limits.hpp"
#include "point_path.hpp"
#include "quadrature.hpp"
#include "scheduler.hpp"
#include "special.hpp"

namespace vx_vpath {

using vx_contour::cd;
using vx_contour::VX_PI;

// Default half-opening of the V, degrees: the reference generator's.
inline constexpr double VX_V_PHI_DEG = 30.0;
// The angle is cut to this share of its limit atan((Re k_m - k_p)/|Im k_m|),
// so X stays a finite distance down from both branch points.
inline constexpr double VX_V_PHI_SHARE = 0.75;
// Below this angle the rays barely turn the Hankel weight's phase and X
// lies far along them; the medium is left to the other contour.
inline constexpr double VX_V_PHI_MIN_DEG = 5.0;
// Legs end where the weight |E H0^(2)(lam rho)| has fallen e^-VX_V_TAIL below
// its largest value on the leg.  The weight is not monotone: next to a cut
// the principal g of its own medium has Re g < 0 on the left ray (and
// g_m on the rays of k_p dips below its real-axis value), so E grows for a
// while before the Hankel factor's exp(-rho r cos phi) wins.
inline constexpr double VX_V_TAIL = 46.0;
// Steps of the doubling scan in r that finds a leg's end.
inline constexpr int VX_V_SCAN_STEPS = 1100;
// Seed pieces in r = |lam - P|: geometric by VX_V_RATIO from min(fine, T) /
// VX_V_RATIO to the leg's end (measured on the hard-regime references:
// finer seeds, or steps of 4 T up to the tail as in the reference
// generator, cost 1.5x to 2.7x the evaluations for the same errors;
// bisection resolves the rest).
inline constexpr double VX_V_RATIO = 8.0;
inline constexpr int VX_V_MAX_SEEDS = 256;
// Pieces one triple may hold; past it the triple reports the work budget.
inline constexpr int VX_V_MAX_PIECES = 1 << 12;
// Relative rounding error charged to every unit of sum_pieces |piece_c|:
// a triple whose contour cancels so much that this exceeds the allowed error
// of a component is reported as VX_V_CANCELS (its values are written when
// the refinement ran, NaN when the growth test below refused it first), and
// the caller takes the other contour.  Deep sources under lossy media
// with rho not large against the depth are such triples: Re g_m < 0 next to
// the cut of k_m, so exp(zp g_m) grows along the legs.
inline constexpr double VX_V_ROUND = 4e-16;
inline constexpr std::int8_t VX_V_CANCELS = 5;
// The growth test before any integration leaves this much (log) room to the
// measured cancellation, which is smaller whenever the largest weights sit
// where the kernel is small.
inline constexpr double VX_V_GROWTH_ROOM = 5.0;

// The half-opening (radians) of the V for this pair of media, or NaN when
// no V fits: it needs Re k_m > k_p with tan(phi) < (Re k_m - k_p)/|Im k_m|,
// or identical media (k_m == k_p, one V).
inline double v_angle(double k_p, const cd& k_m, double phi_deg = VX_V_PHI_DEG) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (!(k_p > 0.0) || !(phi_deg > 0.0 && phi_deg < 90.0)) return nan;
    const double phi = phi_deg * (VX_PI / 180.0);
    if (k_m.real() == k_p && k_m.imag() == 0.0) return phi;
    const double delta = k_m.real() - k_p;
    if (!(delta > 0.0) || !std::isfinite(k_m.imag())) return nan;
    const double limit = std::atan2(delta, std::fabs(k_m.imag()));
    const double a = std::min(phi, VX_V_PHI_SHARE * limit);
    return a >= VX_V_PHI_MIN_DEG * (VX_PI / 180.0) ? a : nan;
}

// One ray: lam = P + t^2 d for t in [0, sqrt(r_end)], weighted by `sign`.
struct Leg {
    cd P;       // branch point
    cd d;       // unit direction
    cd q;       // principal sqrt(-i d): the own medium's g = t q sqrt(i (lam + P))
    double sign;
    bool own_p;  // P is k_p (else k_m); both for identical media
    bool own_m;
};

// A piece of a leg in t, with its Gauss values on the whole and on the halves.
struct Piece {
    int leg;
    int level;
    double t0, t1;
    cd whole[6];
    cd left[6], right[6];  // on the two halves
};

// F_c(lam) H0^(2)(lam rho)/2 dlam/dt on one leg, through the one kernel.
template <class Kern>
struct LegIntegrand {
    const vx680::Media& md;
    const Leg& leg;
    double rho, z, zp;

    void operator()(double t, cd* out) const {
        const cd dl = (t * t) * leg.d;
        const cd lam = leg.P + dl;
        const cd tq = t * leg.q;
        const cd own = tq * vx_branch::principal_sqrt(vx_branch::VX_BRANCH_J * (lam + leg.P));
        const cd g_p = leg.own_p ? own : vx_branch::gamma_cut(lam, md.k_p);
        const cd g_m = leg.own_m ? own : vx_branch::gamma_cut(lam, md.k_m);
        const cd E = std::exp(zp * g_m - z * g_p);
        Kern::factors((2.0 * E) * lam, g_p, g_m, md, out);
        // H0^(2)(x) = conj(H0^(1)(conj x)) for real order.
        const cd h2 = std::conj(vx_hankel::hankel1_0(std::conj(lam * rho)));
        const cd fac = (0.5 * h2) * ((leg.sign * 2.0 * t) * leg.d);
        for (int c = 0; c < Kern::NC; ++c) out[c] = out[c] * fac;
    }

    // The same four nodes at a time (values of t[j] at out + j NC).  A lane
    // the four-wide code cannot take as the scalar code would (see
    // vx_lanes), or whose Hankel argument leaves the fast sector, is
    // recomputed by operator(); the height factor is the lanes' own exp4 and sincos4.
    void eval_nodes(const double* t, int n, cd* out) const {
        constexpr int NC = Kern::NC;
        using namespace vx_lanes;
        const C4 P = splat(leg.P), pj = {splat(0.0), splat(1.0)};
        const V vz = splat(z), vzp = splat(zp), vrho = splat(rho);
        for (int j0 = 0; j0 < n; j0 += 4) {
            const int m = std::min(4, n - j0);
            alignas(32) double tl[4];
            for (int l = 0; l < 4; ++l) tl[l] = t[j0 + std::min(l, m - 1)];
            const V T = _mm256_load_pd(tl);
            const V t2 = _mm256_mul_pd(T, T);
            const C4 lam = add(P, {_mm256_mul_pd(t2, splat(leg.d.real())),
                                   _mm256_mul_pd(t2, splat(leg.d.imag()))});
            V ok = all_lanes();
            const C4 tq = {_mm256_mul_pd(T, splat(leg.q.real())), _mm256_mul_pd(T, splat(leg.q.imag()))};
            const C4 own = mul(tq, principal_sqrt(mul(pj, add(lam, P)), ok));
            const C4 g_p = leg.own_p ? own : gamma_cut(lam, md.k_p, ok);
            const C4 g_m = leg.own_m ? own : gamma_cut(lam, md.k_m, ok);
            const C4 E = vx_lanes::exp(sub(scale(vzp, g_m), scale(vz, g_p)), ok);
            C4 f[NC];
            Kern::factors4(mul(scale(splat(2.0), E), lam), g_p, g_m, md, f, ok);
            // H0^(2)(lam rho) = conj(H0^(1)(conj(lam rho)))
            const V flip = splat(-0.0);
            const C4 x = {_mm256_mul_pd(lam.re, vrho), _mm256_xor_pd(_mm256_mul_pd(lam.im, vrho), flip)};
            const C4 h = hankel1_0(x, ok);
            const V s2t = _mm256_mul_pd(splat(leg.sign * 2.0), T);
            const C4 half_h2 = {_mm256_mul_pd(splat(0.5), h.re),
                                _mm256_mul_pd(splat(0.5), _mm256_xor_pd(h.im, flip))};
            const C4 fac = mul(half_h2, {_mm256_mul_pd(s2t, splat(leg.d.real())),
                                         _mm256_mul_pd(s2t, splat(leg.d.imag()))});
            for (int c = 0; c < NC; ++c) {
                f[c] = mul(f[c], fac);
                ok = vand(ok, finite(f[c]));
            }
            alignas(32) double fr[NC][4], fi[NC][4];
            for (int c = 0; c < NC; ++c) lane_parts(f[c], fr[c], fi[c]);
            const int good = lanes(ok);
            for (int l = 0; l < m; ++l) {
                cd* o = out + NC * (j0 + l);
                if (good & (1 << l)) {
                    for (int c = 0; c < NC; ++c) o[c] = cd(fr[c][l], fi[c][l]);
                } else {
                    (*this)(t[j0 + l], o);
                }
            }
        }
    }
};

struct Geometry {
    int nlegs = 0;
    Leg legs[4];
    double r_end[4];  // where the leg stops: X, or where its weight is spent
    bool skip[4] = {false, false, false, false};  // weight below e^-TAIL of the largest
    double r_fine[4];
    double T = 0.0;
    // log of the largest weight on any leg against the largest next to a
    // branch point: the contour's growth over the integrals it carries.
    double growth = 0.0;
};

// log |E H0^(2)(lam rho)| up to algebraic factors, at lam = P + r d.
inline double leg_log_weight(const Leg& leg, const vx680::Media& md, double r, double rho,
                             double z, double zp) {
    const cd lam = leg.P + r * leg.d;
    const cd own = (std::sqrt(r) * leg.q) *
                   vx_branch::principal_sqrt(vx_branch::VX_BRANCH_J * (lam + leg.P));
    const cd g_p = leg.own_p ? own : vx_branch::gamma_cut(lam, md.k_p);
    const cd g_m = leg.own_m ? own : vx_branch::gamma_cut(lam, md.k_m);
    return (zp * g_m - z * g_p).real() + rho * lam.imag();
}

// Ends of the legs (r_end on entry: X or infinity) from a doubling scan of
// their weights, and the growth; false when a weight never falls off.
inline bool leg_reach(const vx680::Media& md, double rho, double z, double zp, Geometry& g) {
    double top_all = -std::numeric_limits<double>::infinity();
    double near_all = top_all;
    double tops[4];
    for (int l = 0; l < g.nlegs; ++l) {
        const double cap = g.r_end[l];
        double r = std::min(g.r_fine[l], g.T) / VX_V_RATIO;
        const double w0 = leg_log_weight(g.legs[l], md, r, rho, z, zp);
        double top = w0;
        bool ended = false;
        for (int i = 0; i < VX_V_SCAN_STEPS; ++i) {
            r *= 2.0;
            if (r >= cap) {
                r = cap;
                ended = true;
                break;
            }
            const double w = leg_log_weight(g.legs[l], md, r, rho, z, zp);
            if (!std::isfinite(w)) return false;
            top = std::max(top, w);
            if (r >= g.T && w < top - VX_V_TAIL) {
                ended = true;
                break;
            }
        }
        if (!ended || !std::isfinite(w0)) return false;
        g.r_end[l] = r;
        tops[l] = top;
        top_all = std::max(top_all, top);
        near_all = std::max(near_all, w0);
    }
    // A leg whose weight never comes within e^-TAIL of the largest adds
    // nothing a double can hold: far out, the legs of a lossy k_m carry
    // exp(rho Im k_m) (and there the Hankel function leaves its fast sector).
    for (int l = 0; l < g.nlegs; ++l) g.skip[l] = tops[l] < top_all - VX_V_TAIL;
    g.growth = top_all - near_all;
    return true;
}

// Legs of the V path; false when no V fits (see v_angle) or rho and the
// heights leave no decay (T not finite).
inline bool v_geometry(double k_p, const cd& k_m, double rho, double s, double phi, Geometry& g) {
    if (!std::isfinite(phi)) return false;
    const double cphi = std::cos(phi), sphi = std::sin(phi);
    const double T = 1.0 / (rho * cphi + s * sphi);
    if (!(T > 0.0) || !std::isfinite(T)) return false;
    g.T = T;
    const cd dL(-sphi, -cphi), dR(sphi, -cphi);  // exp(-i(pi/2 +- phi))
    const cd J = vx_branch::VX_BRANCH_J;
    const cd qL = vx_branch::principal_sqrt(-J * dL), qR = vx_branch::principal_sqrt(-J * dR);
    const double inf = std::numeric_limits<double>::infinity();
    const cd kp(k_p, 0.0);
    if (k_m.real() == k_p && k_m.imag() == 0.0) {
        g.nlegs = 2;
        g.legs[0] = {kp, dL, qL, -1.0, true, true};
        g.legs[1] = {kp, dR, qR, +1.0, true, true};
        g.r_end[0] = g.r_end[1] = inf;
        g.r_fine[0] = g.r_fine[1] = T;
        return true;
    }
    const double delta = k_m.real() - k_p, im = std::fabs(k_m.imag());
    // X = k_p + r1 dR = k_m + r2 dL
    const double r1 = 0.5 * (delta / sphi + im / cphi);
    const double r2 = r1 - im / cphi;
    // The other sheet's zero of k_m^2 g_p + k_p^2 g_m, the root with Re > 0.
    cd l0 = kp * k_m / std::sqrt(kp * kp + k_m * k_m);
    if (l0.real() < 0.0) l0 = -l0;
    const double dk = std::abs(k_m - kp);
    const double fine_p = std::min(std::abs(l0 - kp), dk);
    const double fine_m = std::min(std::abs(l0 - k_m), dk);
    g.nlegs = 4;
    g.legs[0] = {kp, dL, qL, -1.0, true, false};
    g.legs[1] = {kp, dR, qR, +1.0, true, false};
    g.legs[2] = {k_m, dL, qL, -1.0, false, true};
    g.legs[3] = {k_m, dR, qR, +1.0, false, true};
    g.r_end[0] = inf;
    g.r_end[1] = r1;
    g.r_end[2] = r2;
    g.r_end[3] = inf;
    g.r_fine[0] = g.r_fine[1] = fine_p;
    g.r_fine[2] = g.r_fine[3] = fine_m;
    return r2 > 0.0;
}

// Seed breaks in t = sqrt(r) of one leg: returns their number, t[0] = 0.
inline int leg_seeds(double r_end, double T, double r_fine, double* t) {
    int n = 0;
    t[n++] = 0.0;
    double r = std::min(r_fine, T) / VX_V_RATIO;
    while (r < r_end && n < VX_V_MAX_SEEDS - 1) {
        t[n++] = std::sqrt(r);
        r *= VX_V_RATIO;
    }
    t[n++] = std::sqrt(r_end);
    return n;
}

struct VSettings {
    double tol;      // per component, in the metric's sense
    double phi;      // radians (v_angle)
    int depth;       // bisection levels below a seed piece
    const double* gx;
    const double* gw;
    int ng;
};

// One triple on the V path: a vx680::Status or VX_V_CANCELS.  Writes out
// for VX_OK, VX_DEPTH and VX_V_CANCELS; *cond receives max_c sum|piece_c| /
// max(|I_c|, sigma_c) when the refinement converged (else NaN).
template <class Kern = vx680::SixKernel>
inline std::int8_t six_v_one_impl(double k_p, const cd& k_m, double rho, double z, double zp,
                                  const VSettings& vs, cd* out, long* evals, double* cond,
                                  const std::atomic<bool>* cancel) {
    constexpr int NC = Kern::NC;
    static_assert(NC == 6, "Piece holds six components");
    long used = 0;
    double kappa = std::numeric_limits<double>::quiet_NaN();
    for (int c = 0; c < NC; ++c) out[c] = cd(kappa, kappa);  // until a value is known
    auto finish = [&](std::int8_t st) {
        if (evals != nullptr) *evals = used;
        if (cond != nullptr) *cond = kappa;
        return st;
    };
    Geometry geo;
    const vx680::Media md = vx680::media_of(k_p, k_m);
    // no V for these inputs
    if (!v_geometry(k_p, k_m, rho, z - zp, vs.phi, geo) || !leg_reach(md, rho, z, zp, geo))
        return finish(vx680::VX_RAY_BUDGET);
    // Growth beyond what rounding allows at tol (with room: the measured
    // cancellation below decides): no use integrating.
    if (!(std::exp(geo.growth - VX_V_GROWTH_ROOM) * VX_V_ROUND <= vs.tol))
        return finish(VX_V_CANCELS);
    // sigma_c = 1e-6 k_p^{d_c}, d = (1, -1, 0, 1, 1, 1): the metric's floor.
    const double sig[6] = {1e-6 * k_p, 1e-6 / k_p, 1e-6, 1e-6 * k_p, 1e-6 * k_p, 1e-6 * k_p};
    const int depth = std::min(vs.depth, vx680::VX_MAX_DEPTH);

    std::vector<Piece> pieces, next;
    pieces.reserve(512);
    auto eval_halves = [&](Piece& p) {
        const LegIntegrand<Kern> f{md, geo.legs[p.leg], rho, z, zp};
        const double mid = 0.5 * (p.t0 + p.t1);
        vx_contour::gauss_segment<NC>(f, p.t0, mid, vs.gx, vs.gw, vs.ng, p.left);
        vx_contour::gauss_segment<NC>(f, mid, p.t1, vs.gx, vs.gw, vs.ng, p.right);
        used += 2 * vs.ng;
    };
    auto sum_halves = [](const Piece& p, int c) { return p.left[c] + p.right[c]; };
    for (int l = 0; l < geo.nlegs; ++l) {
        if (geo.skip[l]) continue;
        double t[VX_V_MAX_SEEDS];
        const int n = leg_seeds(geo.r_end[l], geo.T, geo.r_fine[l], t);
        const LegIntegrand<Kern> f{md, geo.legs[l], rho, z, zp};
        for (int i = 1; i < n; ++i) {
            Piece p{l, 0, t[i - 1], t[i], {}, {}, {}};
            vx_contour::gauss_segment<NC>(f, p.t0, p.t1, vs.gx, vs.gw, vs.ng, p.whole);
            used += vs.ng;
            eval_halves(p);
            pieces.push_back(p);
        }
    }

    bool depth_hit = false;
    for (;;) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed))
            return finish(vx680::VX_CANCELLED);
        // Totals and summed error estimates, in piece order.
        cd tot[NC] = {};
        double err[NC] = {}, l1[NC] = {};
        for (const Piece& p : pieces)
            for (int c = 0; c < NC; ++c) {
                const cd h = sum_halves(p, c);
                tot[c] += h;
                err[c] += std::abs(h - p.whole[c]);
                l1[c] += std::abs(h);
            }
        double scale[NC];
        bool done = true;
        for (int c = 0; c < NC; ++c) {
            scale[c] = vs.tol * std::max(std::abs(tot[c]), sig[c]);
            // NaN never passes
            if (!(err[c] <= scale[c])) done = false;
        }
        if (done) {
            // Cancellation: sum |piece| against the component's scale.
            kappa = 0.0;
            for (int c = 0; c < NC; ++c) {
                const double k = l1[c] / std::max(std::abs(tot[c]), sig[c]);
                if (!(k <= kappa)) kappa = k;
                out[c] = tot[c];
            }
            if (!(kappa * VX_V_ROUND <= vs.tol)) return finish(VX_V_CANCELS);
            return finish(depth_hit ? vx680::VX_DEPTH : vx680::VX_OK);
        }
        // Split every piece that holds more than its share of the allowed
        // error (the worst one always does); pieces at full depth stay.
        const double n = static_cast<double>(pieces.size());
        next.clear();
        bool split_any = false;
        for (const Piece& p : pieces) {
            double e = 0.0;
            for (int c = 0; c < NC; ++c) {
                const double r = std::abs(sum_halves(p, c) - p.whole[c]) / scale[c];
                if (!(r <= e)) e = r;  // NaN wins
            }
            if (!(e <= 0.5 / n)) {
                if (p.level >= depth) {
                    depth_hit = true;
                    next.push_back(p);
                    continue;
                }
                split_any = true;
                const double mid = 0.5 * (p.t0 + p.t1);
                // The parent's halves are the children's whole values.
                Piece lo{p.leg, p.level + 1, p.t0, mid, {}, {}, {}};
                Piece hi{p.leg, p.level + 1, mid, p.t1, {}, {}, {}};
                std::copy(p.left, p.left + NC, lo.whole);
                std::copy(p.right, p.right + NC, hi.whole);
                eval_halves(lo);
                eval_halves(hi);
                next.push_back(lo);
                next.push_back(hi);
            } else {
                next.push_back(p);
            }
        }
        pieces.swap(next);
        if (!split_any) {
            // every remaining offender is at full depth: accept
            cd t2[NC] = {};
            for (const Piece& p : pieces)
                for (int c = 0; c < NC; ++c) t2[c] += sum_halves(p, c);
            for (int c = 0; c < NC; ++c) out[c] = t2[c];
            return finish(vx680::VX_DEPTH);
        }
        if (static_cast<long>(pieces.size()) > VX_V_MAX_PIECES || used > vx680::VX_MAX_EVALS)
            return finish(vx680::VX_WORK_BUDGET);
    }
}

// The same, never throwing (it runs inside OpenMP regions): a piece list
// that cannot grow is the work budget.
template <class Kern = vx680::SixKernel>
inline std::int8_t six_v_one(double k_p, const cd& k_m, double rho, double z, double zp,
                             const VSettings& vs, cd* out, long* evals = nullptr,
                             double* cond = nullptr,
                             const std::atomic<bool>* cancel = nullptr) noexcept {
    try {
        return six_v_one_impl<Kern>(k_p, k_m, rho, z, zp, vs, out, evals, cond, cancel);
    } catch (...) {
        return vx680::VX_WORK_BUDGET;
    }
}

// A batch of independent triples on nt threads (as six_batch_run).
template <class Kern = vx680::SixKernel>
inline void six_v_batch_run(double k_p, const cd& k_m, std::int64_t n, const double* rho,
                            const double* z, const double* zp, const VSettings& vs, int nt,
                            cd* out, std::int8_t* status, std::int64_t* evals, double* cond,
                            const vx_shared::Control& ctl) {
    constexpr int NC = Kern::NC;
    vx_shared::parallel_for(nt, n, 1, [&](std::int64_t i) {
        if (ctl.cancelled()) {
            status[i] = vx680::VX_CANCELLED;
            if (evals) evals[i] = 0;
            if (cond) cond[i] = std::numeric_limits<double>::quiet_NaN();
            return;
        }
        long ev = 0;
        double kp = 0.0;
        status[i] = six_v_one<Kern>(k_p, k_m, rho[i], z[i], zp[i], vs, out + NC * i, &ev, &kp,
                                    ctl.cancel);
        if (evals) evals[i] = ev;
        if (cond) cond[i] = kp;
        ctl.add_done(1);
    });
}

}  // namespace vx_vpath

namespace vx_core {

// The V's half-opening (radians) for these media and a tolerance of the
// caller's (named tol_name in the message), or invalid_argument.
inline double v_angle_checked(double k_p, const vx_contour::cd& k_m, double phi_deg, double tol,
                              const char* tol_name) {
    const double phi = vx_vpath::v_angle(k_p, k_m, phi_deg);
    if (!std::isfinite(phi))
        throw std::invalid_argument("no V contour fits these media (need Re k_m > k_p, "
                                    "or k_m == k_p)");
    if (!(tol > 0.0 && tol < 1.0))
        throw std::invalid_argument(std::string("need 0 < ") + tol_name + " < 1");
    return phi;
}

}  // namespace vx_core
