// The point path to a tolerance tol (per component, in the metric's sense):
// the settings tol chooses and the route of every triple.  Far triples near
// the interface take the V contour, which refines until every component
// meets tol by its own estimate; the others, and those the V refuses, take
// the real-axis contour at the settings measured for tol.  The Python
// package (tovrane._core) and the C++ library both call points_to_tol_run,
// so the two give the same bits; the measurements behind the numbers are in
// python/tovrane/_accuracy.py's notes and bench/accuracy.py.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "tovrane/core/limits.hpp"
#include "tovrane/core/point_path.hpp"
#include "tovrane/core/scheduler.hpp"
#include "tovrane/core/v_contour.hpp"

namespace vx_tol {

using vx_contour::cd;

// One row of the real-axis point path's settings: a tol takes the first
// row whose smallest_tol it is not below.  lam_mult, depth and detour are
// the package's recommended point settings (_settings.POINT, compared by
// the tests); the loose rows take 15-point Gauss-Kronrod panels (gauss then
// names the rule's size).  evals bounds the mean integrand evaluations per
// triple on the standard workload (the Python work model reads it).
struct PointRow {
    double smallest_tol;
    double rtol;
    int gauss;
    bool kronrod;
    double lam_mult;
    int depth;
    double detour;
    double evals;
};

inline constexpr PointRow VX_POINT_TABLE[] = {
    {1e-4, 3e-4, 15, true, 2.0, 20, 2.0, 530.0},
    {1e-6, 1e-5, 15, true, 2.0, 20, 2.0, 560.0},
    {1e-8, 1e-8, 16, false, 2.0, 20, 2.0, 2500.0},
};
inline constexpr int VX_POINT_ROWS = sizeof(VX_POINT_TABLE) / sizeof(VX_POINT_TABLE[0]);

// Below the last row the real-axis path's stopping test, which compares
// every component with the row's largest, leaves small components short of
// tol whatever rtol is; beyond the contrast the table was not measured
// (seawater missed it 10x).  There its results carry no promise.
inline constexpr double VX_POINT_MIN_TOL = VX_POINT_TABLE[VX_POINT_ROWS - 1].smallest_tol;
inline constexpr double VX_POINT_MAX_CONTRAST = 25.0;

// Which triples try the V contour: far (max(k_p, |k_m|) rho >= V_MIN_KRHO)
// with both points near the interface for their distance
// (max(k_p z^2, |k_m| zp^2) / rho <= V_MAX_HEIGHT), media the V fits.
inline constexpr double VX_V_MIN_KRHO = 5.0;
inline constexpr double VX_V_MAX_HEIGHT = 10.0;
// The V's Gauss size, and the smaller one it takes from V_LOOSE_TOL up (its
// own refinement holds tol either way); its bisection depth.
inline constexpr int VX_V_GAUSS = 16;
inline constexpr int VX_V_GAUSS_LOOSE = 8;
inline constexpr double VX_V_LOOSE_TOL = 1e-6;
inline constexpr int VX_V_DEPTH = 40;

// The Gauss-Legendre rules this path uses, exactly as the package's
// gauss_legendre (numpy's leggauss) gives them, so that both callers get
// the same bits (tests compare them with numpy).
inline constexpr double VX_LEGGAUSS_8_X[8] = {
    -0x1.ebab1cb0acc66p-1, -0x1.97e4ab249f41ep-1, -0x1.0d129583284b4p-1, -0x1.77ac94f3c7344p-3,
    0x1.77ac94f3c7344p-3,  0x1.0d129583284b4p-1,  0x1.97e4ab249f41ep-1,  0x1.ebab1cb0acc66p-1};
inline constexpr double VX_LEGGAUSS_8_W[8] = {
    0x1.9ea1d04ca03aep-4, 0x1.c76fb531d2b94p-3, 0x1.413c50a25560ep-2, 0x1.736360b19933dp-2,
    0x1.736360b19933dp-2, 0x1.413c50a25560ep-2, 0x1.c76fb531d2b94p-3, 0x1.9ea1d04ca03aep-4};
inline constexpr double VX_LEGGAUSS_16_X[16] = {
    -0x1.fa92c264d787ep-1, -0x1.e39f56616f9b0p-1, -0x1.bb3403514e483p-1, -0x1.82c45dda4726bp-1,
    -0x1.3c5a466d5e8b8p-1, -0x1.d50259a43a772p-2, -0x1.205cae642337cp-2, -0x1.852bd6676a9f9p-4,
    0x1.852bd6676a9f9p-4,  0x1.205cae642337cp-2,  0x1.d50259a43a772p-2,  0x1.3c5a466d5e8b8p-1,
    0x1.82c45dda4726bp-1,  0x1.bb3403514e483p-1,  0x1.e39f56616f9b0p-1,  0x1.fa92c264d787ep-1};
inline constexpr double VX_LEGGAUSS_16_W[16] = {
    0x1.bcddab4b7c228p-6, 0x1.fdfb1a2c1261ep-5, 0x1.85c4ee79cc24bp-4, 0x1.fe7af2bad3878p-4,
    0x1.325f61bca3cbep-3, 0x1.5a6ebbb5a7600p-3, 0x1.75f8c77e0c011p-3, 0x1.83feae80e4e01p-3,
    0x1.83feae80e4e01p-3, 0x1.75f8c77e0c011p-3, 0x1.5a6ebbb5a7600p-3, 0x1.325f61bca3cbep-3,
    0x1.fe7af2bad3878p-4, 0x1.85c4ee79cc24bp-4, 0x1.fdfb1a2c1261ep-5, 0x1.bcddab4b7c228p-6};

static_assert(VX_V_GAUSS == 16 && VX_V_GAUSS_LOOSE == 8, "rules above");
static_assert(VX_POINT_TABLE[0].kronrod && VX_POINT_TABLE[1].kronrod &&
                  VX_POINT_TABLE[2].gauss == 16,
              "the Gauss rows take the 16-point rule above");

// The row tol takes (NaN: the last).
inline const PointRow& point_row(double tol) {
    for (const PointRow& r : VX_POINT_TABLE)
        if (tol >= r.smallest_tol) return r;
    return VX_POINT_TABLE[VX_POINT_ROWS - 1];
}

// Does the real-axis point path meet tol for these media?  It has no
// estimate of its own: its rows were measured from VX_POINT_MIN_TOL up, to
// VX_POINT_MAX_CONTRAST.
inline bool real_axis_ok(double k_p, const cd& k_m, double tol) {
    return tol >= VX_POINT_MIN_TOL && std::abs(k_m) <= VX_POINT_MAX_CONTRAST * k_p;
}

// Eligibility for the V contour (see VX_V_MIN_KRHO; the bounds are
// arguments so that a caller may move them in a study).  A zero or
// subnormal rho makes the height quotient inf or NaN: not far.
inline void v_eligible(double k_p, const cd& k_m, std::int64_t n, const double* rho,
                       const double* z, const double* zp, std::uint8_t* out,
                       double min_krho = VX_V_MIN_KRHO, double max_height = VX_V_MAX_HEIGHT) {
    const bool fits = std::isfinite(vx_vpath::v_angle(k_p, k_m));
    const double km = std::abs(k_m);
    const double kmax = std::max(k_p, km);
    for (std::int64_t i = 0; i < n; ++i) {
        const double height = std::max(k_p * z[i] * z[i], km * zp[i] * zp[i]) / rho[i];
        out[i] = fits && rho[i] > 0 && kmax * rho[i] >= min_krho && height <= max_height;
    }
}

enum : std::int8_t { VX_CONTOUR_NONE = 0, VX_CONTOUR_V = 1, VX_CONTOUR_REAL = 2 };

// Which contours a call may use: both (the V where eligible, the real axis
// on the rest), the V alone (the rest left untouched), or the real axis for
// every triple.
enum Route { VX_ROUTE_BOTH = 0, VX_ROUTE_V = 1, VX_ROUTE_REAL = 2 };

// Progress: the call counts VX_TOL_UNITS per triple (its total is
// n * VX_TOL_UNITS, reached at the end); the V triples' share of it is
// their estimated cost against the rest's, by the caller's per-triple costs.
inline constexpr std::int64_t VX_TOL_UNITS = 1024;

struct Shares {
    double v = 1.0;
    double real = 1.0;
};

// Per-triple outputs (every pointer required, n entries; out 6 n values).
// contour: the contour that served the triple (VX_CONTOUR_NONE where none
// ran); promised: tol met by the route's own guarantee (the V's per-
// component estimate, or the real axis where real_axis_ok); evals: all
// integrand evaluations, v_evals the V's share of them (refused ones too).
struct TolOut {
    cd* out;
    std::int8_t* status;
    std::int64_t* evals;
    std::int64_t* v_evals;
    std::int8_t* contour;
    std::uint8_t* promised;
};

namespace detail {

inline std::vector<double> gather(const std::vector<std::int64_t>& idx, const double* a) {
    std::vector<double> out(idx.size());
    for (std::size_t j = 0; j < idx.size(); ++j) out[j] = a[idx[j]];
    return out;
}

// One phase's triples, gathered from the call's arrays, and its outputs.
struct Phase {
    std::int64_t m;
    std::vector<double> rho, z, zp;
    std::vector<cd> vals;
    std::vector<std::int8_t> status;
    std::vector<std::int64_t> evals;
    Phase(const std::vector<std::int64_t>& idx, const double* rho_, const double* z_,
          const double* zp_, int nc)
        : m(static_cast<std::int64_t>(idx.size())), rho(gather(idx, rho_)), z(gather(idx, z_)),
          zp(gather(idx, zp_)), vals(static_cast<std::size_t>(nc) * idx.size()),
          status(idx.size()), evals(idx.size()) {}
};

}  // namespace detail

// The point path to tol over n checked triples (z >= 0 >= zp, R > 0, tol in
// [TOL_MIN, TOL_MAX), valid media).  eligible: the caller's V mask, or
// nullptr for v_eligible's.  real_only_if_promised: skip the real axis
// where it would promise nothing (those triples keep contour NONE and NaN).
// Rows that did not converge are NaN unless their status is VX_DEPTH
// (values kept, as the point path's batch keeps them); a cancelled triple
// has status VX_CANCELLED.  Results do not depend on n_threads.  Progress:
// `total` units (n * VX_TOL_UNITS when negative) added to ctl's count.
inline void points_to_tol_run(double k_p, const cd& k_m, std::int64_t n, const double* rho,
                              const double* z, const double* zp, double tol,
                              const std::uint8_t* eligible, Route route,
                              bool real_only_if_promised, Shares shares, int n_threads,
                              const TolOut& o, const vx_shared::Control& ctl,
                              std::int64_t total = -1) {
    constexpr int NC = vx680::SixKernel::NC;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = 0; i < n; ++i) {
        for (int c = 0; c < NC; ++c) o.out[NC * i + c] = cd(nan, nan);
        o.status[i] = vx680::VX_OK;
        o.evals[i] = o.v_evals[i] = 0;
        o.contour[i] = VX_CONTOUR_NONE;
        o.promised[i] = 0;
    }
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(n), 0);
    const double phi = vx_vpath::v_angle(k_p, k_m);
    // a caller's mask cannot send triples to a V that does not fit the media
    if (route != VX_ROUTE_REAL && std::isfinite(phi)) {
        if (eligible != nullptr)
            std::copy(eligible, eligible + n, mask.begin());
        else
            v_eligible(k_p, k_m, n, rho, z, zp, mask.data());
    }
    std::vector<std::int64_t> v_idx;
    for (std::int64_t i = 0; i < n; ++i)
        if (mask[i]) v_idx.push_back(i);
    const auto n_v = static_cast<std::int64_t>(v_idx.size());
    if (total < 0) total = n * VX_TOL_UNITS;
    // The V triples' share of the progress total (all of it when nothing else runs).
    std::int64_t v_share = 0;
    if (n_v > 0) {
        const double w_v = shares.v * static_cast<double>(n_v);
        const double w_rest = route == VX_ROUTE_V ? 0.0 : shares.real * static_cast<double>(n - n_v);
        const double f = w_v / (w_v + w_rest);
        v_share = f >= 1.0 ? total : f > 0.0 ? static_cast<std::int64_t>(static_cast<double>(total) * f) : 0;
    }
    if (n_v > 0) {
        const bool loose = tol >= VX_V_LOOSE_TOL;
        const vx_vpath::VSettings vs{tol, phi, VX_V_DEPTH,
                                     loose ? VX_LEGGAUSS_8_X : VX_LEGGAUSS_16_X,
                                     loose ? VX_LEGGAUSS_8_W : VX_LEGGAUSS_16_W,
                                     loose ? VX_V_GAUSS_LOOSE : VX_V_GAUSS};
        detail::Phase v(v_idx, rho, z, zp, NC);
        const vx_shared::Share count(ctl, v_share, n_v);
        vx_vpath::six_v_batch_run(k_p, k_m, n_v, v.rho.data(), v.z.data(), v.zp.data(), vs,
                                  vx_shared::team_for(n_threads, n_v), v.vals.data(),
                                  v.status.data(), v.evals.data(), nullptr, count.ctl);
        count.finish();
        for (std::int64_t j = 0; j < n_v; ++j) {
            const std::int64_t i = v_idx[j];
            const std::int8_t st = v.status[j];
            o.evals[i] = o.v_evals[i] = v.evals[j];  // refused ones too
            if (st == vx680::VX_OK || st == vx680::VX_CANCELLED) {
                o.contour[i] = VX_CONTOUR_V;
                o.status[i] = st;
                if (st == vx680::VX_OK)
                    std::copy(v.vals.begin() + NC * j, v.vals.begin() + NC * (j + 1), o.out + NC * i);
            }
        }
    }
    // The rest: off the V, and what the V refused.
    std::vector<std::int64_t> rest;
    for (std::int64_t i = 0; i < n; ++i)
        if (o.contour[i] != VX_CONTOUR_V) rest.push_back(i);
    const bool real_ok = real_axis_ok(k_p, k_m, tol);
    if (route != VX_ROUTE_V && !rest.empty() && (real_ok || !real_only_if_promised)) {
        const PointRow& row = point_row(tol);
        // Kronrod panels carry their own nodes; the Gauss rows are 16-point
        const vx680::PointSettings ps{row.rtol, row.lam_mult, row.depth, row.detour,
                                      row.kronrod ? nullptr : VX_LEGGAUSS_16_X,
                                      row.kronrod ? nullptr : VX_LEGGAUSS_16_W,
                                      row.kronrod ? 0 : row.gauss, row.kronrod};
        detail::Phase a(rest, rho, z, zp, NC);
        const vx_shared::Share count(ctl, total - v_share, a.m);
        vx680::six_batch_run(k_p, k_m, a.m, a.rho.data(), a.z.data(), a.zp.data(), ps,
                             vx_shared::team_for(n_threads, a.m), a.vals.data(), a.status.data(),
                             a.evals.data(), count.ctl);
        count.finish();
        for (std::int64_t j = 0; j < a.m; ++j) {
            const std::int64_t i = rest[j];
            o.status[i] = a.status[j];
            o.evals[i] += a.evals[j];
            o.contour[i] = VX_CONTOUR_REAL;
            if (a.status[j] == vx680::VX_OK || a.status[j] == vx680::VX_DEPTH)
                std::copy(a.vals.begin() + NC * j, a.vals.begin() + NC * (j + 1), o.out + NC * i);
        }
    } else {
        ctl.add_done_units(total - v_share);  // no real-axis phase: its share at once
    }
    for (std::int64_t i = 0; i < n; ++i)
        o.promised[i] = o.contour[i] == VX_CONTOUR_V || (o.contour[i] == VX_CONTOUR_REAL && real_ok);
}

}  // namespace vx_tol
