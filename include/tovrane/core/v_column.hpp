// Column rules on the V contour (far columns).
//
// The point path's V (v_contour.hpp) as a fixed rule shared by the
// members of a column: the same legs, leg seeds and Hankel weight, each seed
// piece cut into 2^p equal Gauss panels in t (lam = P + t^2 d), with the
// gamma of the leg's own branch point from t, as there.  On the real
// axis a far column cancels (the head and the J0 periods carry parts ~100x
// the integral), so its rule stalls at a rounding floor near 1e-12 while p
// climbs; on the V the terms do not cancel and the error falls by orders of
// magnitude per level (p = 1 reached 1e-13 on every tuning medium).
//
// One rule serves every member whose heights lie in the column's box
// [z_lo, z_hi] x [zp_lo, zp_hi]: the log-weight of a leg, Re(zp g_m - z g_p)
// + rho Im lam, is linear in z and zp, so its largest value over the box is
// taken at a corner, and a leg ends where it has fallen far enough for all
// four corners.  The decay scale T takes the box's smallest separation.
//
// At the end: the column runners of both contours with the moduli of the
// terms (a column's probes, member_moduli) and of the V columns.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <new>

#include "column.hpp"
#include "kernel.hpp"
#include "lanes.hpp"
#include "scheduler.hpp"
#include "v_contour.hpp"

namespace vx_vcol {

using vx_contour::cd;

struct Box {
    double z_lo, z_hi, zp_lo, zp_hi;
};

// The legs of the column's V, their ends and skips over the four corners
// of the box, and the largest growth of the corners; false when no V fits
// or a corner's weight never falls off.
inline bool box_geometry(double k_p, const cd& k_m, double rho, const Box& b, double phi,
                         vx_vpath::Geometry& g) {
    if (!vx_vpath::v_geometry(k_p, k_m, rho, b.z_lo - b.zp_hi, phi, g)) return false;
    const vx680::Media md = vx680::media_of(k_p, k_m);
    const double corners[4][2] = {
        {b.z_lo, b.zp_hi}, {b.z_hi, b.zp_hi}, {b.z_lo, b.zp_lo}, {b.z_hi, b.zp_lo}};
    double r_end[4] = {0.0, 0.0, 0.0, 0.0};
    bool skip[4] = {true, true, true, true};
    double growth = 0.0;
    for (const auto& cn : corners) {
        vx_vpath::Geometry gc = g;
        if (!vx_vpath::leg_reach(md, rho, cn[0], cn[1], gc)) return false;
        for (int l = 0; l < g.nlegs; ++l) {
            r_end[l] = std::max(r_end[l], gc.r_end[l]);
            skip[l] = skip[l] && gc.skip[l];
        }
        growth = std::max(growth, gc.growth);
    }
    for (int l = 0; l < g.nlegs; ++l) {
        g.r_end[l] = r_end[l];
        g.skip[l] = skip[l];
    }
    g.growth = growth;
    return true;
}

// The box's geometry, false when the rule declines: no V fits the box, or
// its weights grow along the legs beyond what rounding allows at tol (the
// point path's test, VX_V_GROWTH_ROOM).
inline bool rule_geometry(double k_p, const cd& k_m, double rho, const Box& b, double phi,
                          double tol, vx_vpath::Geometry& g) {
    return box_geometry(k_p, k_m, rho, b, phi, g) &&
           std::exp(g.growth - vx_vpath::VX_V_GROWTH_ROOM) * vx_vpath::VX_V_ROUND <= tol;
}

// Nodes of the rule v_column_rule builds (0 when it declines), from the
// leg scans alone.
inline std::int64_t v_rule_nodes(double k_p, const cd& k_m, double rho, const Box& b, double phi,
                                 double tol, int p, int ng) {
    vx_vpath::Geometry g;
    if (!rule_geometry(k_p, k_m, rho, b, phi, tol, g)) return 0;
    std::int64_t pieces = 0;
    for (int l = 0; l < g.nlegs; ++l) {
        if (g.skip[l]) continue;
        double t[vx_vpath::VX_V_MAX_SEEDS];
        pieces += vx_vpath::leg_seeds(g.r_end[l], g.T, g.r_fine[l], t) - 1;
    }
    return pieces * (std::int64_t(1) << p) * ng;
}

// The rule into s.lam and s.w (and the gammas); false (s empty) when it
// declines (rule_geometry).
inline bool v_column_rule(double k_p, const cd& k_m, double rho, const Box& b, double phi,
                          double tol, int p, const double* gx, const double* gw, int ng,
                          vx899::Scratch& s) {
    s.lam.clear();
    s.w.clear();
    s.g_p_at.clear();
    s.g_m_at.clear();
    vx_vpath::Geometry g;
    if (!rule_geometry(k_p, k_m, rho, b, phi, tol, g)) return false;
    const vx680::Media md = vx680::media_of(k_p, k_m);
    const long npan = 1L << p;
    for (int l = 0; l < g.nlegs; ++l) {
        if (g.skip[l]) continue;
        const vx_vpath::Leg& leg = g.legs[l];
        double t[vx_vpath::VX_V_MAX_SEEDS];
        const int n = vx_vpath::leg_seeds(g.r_end[l], g.T, g.r_fine[l], t);
        for (int i = 1; i < n; ++i) {
            const double d = (t[i] - t[i - 1]) / static_cast<double>(npan);
            for (long j = 0; j < npan; ++j) {
                const double a = t[i - 1] + static_cast<double>(j) * d;
                const double e = j == npan - 1 ? t[i] : t[i - 1] + static_cast<double>(j + 1) * d;
                const double mid = 0.5 * (a + e), half = 0.5 * (e - a);
                for (int q = 0; q < ng; ++q) {
                    const double tq = mid + half * gx[q];
                    const cd lam = leg.P + (tq * tq) * leg.d;
                    // the gamma of the leg's own branch point from t, as the point path's
                    const cd own = (tq * leg.q) *
                                   vx_branch::principal_sqrt(vx_branch::VX_BRANCH_J * (lam + leg.P));
                    s.g_p_at.push_back(leg.own_p ? own : vx_branch::gamma_cut(lam, md.k_p));
                    s.g_m_at.push_back(leg.own_m ? own : vx_branch::gamma_cut(lam, md.k_m));
                    // H0^(2)(x) = conj(H0^(1)(conj x)) for real order.
                    const cd h2 = std::conj(vx_hankel::hankel1_0(std::conj(lam * rho)));
                    s.lam.push_back(lam);
                    s.w.push_back((half * gw[q]) * ((0.5 * h2) * ((leg.sign * 2.0 * tq) * leg.d)));
                }
            }
        }
    }
    return true;
}

// Per member of a column whose factors s holds: the NC sums and the sums
// of the terms' moduli (the cancellation the rule carries), four nodes at a
// time as the member sums of vx899 (the same libmvec exp, sin, cos; lanes
// below VX_EXP_TINY count as zero), the lanes added in order at the end, so
// the result depends on K and the data only.  For a column's probes.
template <int NC>
inline void member_moduli(const vx899::Scratch& s, double z, double zp, cd* val, double* l1) {
    const std::size_t K = s.lam.size();
    const std::size_t n4 = K & ~std::size_t(3);
    const __m256d vz = _mm256_set1_pd(z), vzp = _mm256_set1_pd(zp);
    const __m256d vlow = _mm256_set1_pd(vx899::VX_EXP_TINY);
    __m256d sr[NC], si[NC], sa[NC];
    for (int c = 0; c < NC; ++c) sr[c] = si[c] = sa[c] = _mm256_setzero_pd();
    for (std::size_t k = 0; k < n4; k += 4) {
        const __m256d re = _mm256_sub_pd(_mm256_mul_pd(vzp, _mm256_loadu_pd(&s.gmr[k])),
                                         _mm256_mul_pd(vz, _mm256_loadu_pd(&s.gpr[k])));
        const __m256d im = _mm256_sub_pd(_mm256_mul_pd(vzp, _mm256_loadu_pd(&s.gmi[k])),
                                         _mm256_mul_pd(vz, _mm256_loadu_pd(&s.gpi[k])));
        const __m256d low = _mm256_cmp_pd(re, vlow, _CMP_LT_OQ);
        const __m256d ex = _mm256_andnot_pd(low, _ZGVdN4v_exp(_mm256_blendv_pd(re, vlow, low)));
        const __m256d er = _mm256_mul_pd(ex, _ZGVdN4v_cos(im));
        const __m256d ei = _mm256_mul_pd(ex, _ZGVdN4v_sin(im));
        for (int c = 0; c < NC; ++c) {
            const __m256d fr = _mm256_loadu_pd(&s.fr[c * K + k]);
            const __m256d fi = _mm256_loadu_pd(&s.fi[c * K + k]);
            const __m256d tr = _mm256_sub_pd(_mm256_mul_pd(er, fr), _mm256_mul_pd(ei, fi));
            const __m256d ti = _mm256_add_pd(_mm256_mul_pd(er, fi), _mm256_mul_pd(ei, fr));
            sr[c] = _mm256_add_pd(sr[c], tr);
            si[c] = _mm256_add_pd(si[c], ti);
            sa[c] = _mm256_add_pd(sa[c], _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(tr, tr),
                                                                      _mm256_mul_pd(ti, ti))));
        }
    }
    for (int c = 0; c < NC; ++c) {
        alignas(32) double r4[4], i4[4], a4[4];
        _mm256_store_pd(r4, sr[c]);
        _mm256_store_pd(i4, si[c]);
        _mm256_store_pd(a4, sa[c]);
        double vr = ((r4[0] + r4[1]) + r4[2]) + r4[3];
        double vi = ((i4[0] + i4[1]) + i4[2]) + i4[3];
        double va = ((a4[0] + a4[1]) + a4[2]) + a4[3];
        for (std::size_t k = n4; k < K; ++k) {
            const double re = zp * s.gmr[k] - z * s.gpr[k];
            const double im = zp * s.gmi[k] - z * s.gpi[k];
            const double ex = re < vx899::VX_EXP_TINY ? 0.0 : std::exp(re);
            const double er = ex * std::cos(im), ei = ex * std::sin(im);
            const double fr = s.fr[c * K + k], fi = s.fi[c * K + k];
            const double tr = er * fr - ei * fi, ti = er * fi + ei * fr;
            vr += tr;
            vi += ti;
            va += std::sqrt(tr * tr + ti * ti);
        }
        val[c] = cd(vr, vi);
        l1[c] = va;
    }
}

}  // namespace vx_vcol

namespace vx_core {

using vx_contour::cd;

// A column's probes with the sums of their terms' moduli (the cancellation
// the rule carries): one column per work unit, setup(c, lo, hi, s) as for
// vx899::columns_run_with, a refused column NaN.  A rule too large for
// memory is recorded and thrown after the loop, never inside it.
template <int NC, class Setup>
inline void probe_run(const Setup& setup, std::int64_t nc, const long* off, const double* zz,
                      const double* pp, int nt, cd* out, double* l1p,
                      const vx_shared::Control& ctl) {
    std::atomic<bool> too_large{false};
    vx_shared::parallel_for(nt, nc, 1, [&](std::int64_t c) {
        if (ctl.cancelled() || off[c] == off[c + 1] || too_large.load()) return;
        vx899::Scratch s;
        s.cancel = ctl.cancel;
        bool ok = false;
        try {
            ok = setup(c, off[c], off[c + 1], s);
        } catch (const std::bad_alloc&) {  // RuleTooLarge too
            too_large.store(true);
            return;
        }
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (std::int64_t i = off[c]; i < off[c + 1]; ++i) {
            if (ok) {
                vx_vcol::member_moduli<NC>(s, zz[i], pp[i], out + NC * i, l1p + NC * i);
            } else {
                for (int k = 0; k < NC; ++k) {
                    out[NC * i + k] = cd(nan, nan);
                    l1p[NC * i + k] = nan;
                }
            }
        }
        ctl.add_done(off[c + 1] - off[c]);
    });
    if (too_large.load()) throw vx899::RuleTooLarge();
}

// The column path over concatenated columns (as vx899::columns_run) on a
// team for n_threads; with l1p, the moduli sums as well (probe_run).
inline void six_columns_run(double k_p, const cd& k_m, std::int64_t nc, const double* r,
                            const long* off, const double* zz, const double* pp,
                            const vx899::ColumnSettings& cs, int n_threads, cd* out, double* l1p,
                            const vx_shared::Control& ctl) {
    constexpr int NC = vx680::SixKernel::NC;
    const int nt = vx_shared::team_for(n_threads, std::numeric_limits<std::int64_t>::max());
    if (l1p == nullptr) {
        vx899::columns_run(k_p, k_m, nc, r, off, zz, pp, cs, nt, out, ctl);
        return;
    }
    auto setup = [&](std::int64_t c, std::int64_t lo, std::int64_t hi, vx899::Scratch& s) {
        vx899::column_setup<vx680::SixKernel>(r[c], k_p, k_m, zz, pp, lo, hi, cs, s, s.cancel);
        return true;
    };
    probe_run<NC>(setup, nc, off, zz, pp, nt, out, l1p, ctl);
}

// Per column the box of its members' heights (an empty column keeps its box).
inline void member_boxes(std::int64_t nc, const long* off, const double* zz, const double* pp,
                         vx_vcol::Box* box) {
    for (std::int64_t c = 0; c < nc; ++c) {
        if (off[c] == off[c + 1]) continue;
        const auto zr = std::minmax_element(zz + off[c], zz + off[c + 1]);
        const auto pr = std::minmax_element(pp + off[c], pp + off[c + 1]);
        box[c] = {*zr.first, *zr.second, *pr.first, *pr.second};
    }
}

// The column path on the V contour: column c's rule serves box[c]; its node
// count goes to nodes[c] (left alone for a declined column, whose members
// are NaN).  With l1p, the moduli sums as well.
inline void six_columns_v_run(double k_p, const cd& k_m, std::int64_t nc, const double* r,
                              const long* off, const double* zz, const double* pp,
                              const vx_vcol::Box* box, double phi, double tol, int p,
                              const double* gx, const double* gw, int ng, int n_threads, cd* out,
                              double* l1p, std::int64_t* nodes, const vx_shared::Control& ctl) {
    constexpr int NC = vx680::SixKernel::NC;
    const int nt = vx_shared::team_for(n_threads, std::numeric_limits<std::int64_t>::max());
    auto setup = [&](std::int64_t c, std::int64_t, std::int64_t, vx899::Scratch& s) {
        if (!vx_vcol::v_column_rule(k_p, k_m, r[c], box[c], phi, tol, p, gx, gw, ng, s))
            return false;
        vx899::column_factors(cd(k_p, 0.0), k_m, s);
        nodes[c] = static_cast<std::int64_t>(s.lam.size());
        return true;
    };
    if (l1p == nullptr) {
        vx899::columns_run_with<NC>(setup, nc, off, zz, pp, nt, out, ctl);
        return;
    }
    probe_run<NC>(setup, nc, off, zz, pp, nt, out, l1p, ctl);
}

}  // namespace vx_core
