// Column rules on the V contour (far columns).
//
// The point path's V (src/_vpath_inline.hpp) as a fixed rule shared by the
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
#pragma once

#include "_vpath_inline.hpp"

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

// Nodes of the rule v_column_rule builds (0 when it declines), from the
// leg scans alone.
inline std::int64_t v_rule_nodes(double k_p, const cd& k_m, double rho, const Box& b, double phi,
                                 double tol, int p, int ng) {
    vx_vpath::Geometry g;
    if (!box_geometry(k_p, k_m, rho, b, phi, g)) return 0;
    if (!(std::exp(g.growth - vx_vpath::VX_V_GROWTH_ROOM) * vx_vpath::VX_V_ROUND <= tol)) return 0;
    std::int64_t pieces = 0;
    for (int l = 0; l < g.nlegs; ++l) {
        if (g.skip[l]) continue;
        double t[vx_vpath::VX_V_MAX_SEEDS];
        pieces += vx_vpath::leg_seeds(g.r_end[l], g.T, g.r_fine[l], t) - 1;
    }
    return pieces * (std::int64_t(1) << p) * ng;
}

// The rule into s.lam and s.w; false (s empty) when no V fits the box, or
// its weights grow along the legs beyond what rounding allows at tol (the
// point path's test, VX_V_GROWTH_ROOM).
inline bool v_column_rule(double k_p, const cd& k_m, double rho, const Box& b, double phi,
                          double tol, int p, const double* gx, const double* gw, int ng,
                          vx899::Scratch& s) {
    s.lam.clear();
    s.w.clear();
    s.g_p_at.clear();
    s.g_m_at.clear();
    vx_vpath::Geometry g;
    if (!box_geometry(k_p, k_m, rho, b, phi, g)) return false;
    if (!(std::exp(g.growth - vx_vpath::VX_V_GROWTH_ROOM) * vx_vpath::VX_V_ROUND <= tol))
        return false;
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
// of the terms' moduli (the cancellation the rule carries), one node at a
// time.  For a column's probes: the member sums of vx899 give the values.
template <int NC>
inline void member_moduli(const vx899::Scratch& s, double z, double zp, cd* val, double* l1) {
    const std::size_t K = s.lam.size();
    for (int c = 0; c < NC; ++c) {
        val[c] = cd(0.0, 0.0);
        l1[c] = 0.0;
    }
    for (std::size_t k = 0; k < K; ++k) {
        const cd E = std::exp(cd(zp * s.gmr[k] - z * s.gpr[k], zp * s.gmi[k] - z * s.gpi[k]));
        for (int c = 0; c < NC; ++c) {
            const cd t = E * cd(s.fr[c * K + k], s.fi[c * K + k]);
            val[c] += t;
            l1[c] += std::abs(t);
        }
    }
}

}  // namespace vx_vcol
