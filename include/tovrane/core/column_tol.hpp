// The column router: concatenated columns, independent triples and grids
// taken to a tolerance tol (per component, in the metric's sense) by the
// certificate ladder of certify.hpp over column rules, with the point path
// to tol (point_tol.hpp) where no rule serves a column or serves it more
// cheaply.  The Python package (tovrane._core.columns_to_tol, batch_to_tol,
// grid_to_tol) runs these, so the route and its work model live here once.
//
// Column rules.  One rule per column (its distance and its smallest
// separation fix it), checked once for all its members: its probes (at most
// six: smallest and largest separation, highest and lowest points on either
// side, or all members of a column of at most six) are evaluated with the
// rules p and p + 1, and the difference estimates the error of p.
//
// Far columns (every member v_eligible) climb V rules first (v_column.hpp:
// the point path's V as one fixed rule for the box of the column's heights,
// 2**p panels per seed piece), through 16 and then 24 points on the panels
// of each p before p rises.  On the real axis such a column cancels (J0's
// periods carry parts ~100x the integral): its rules stall at a rounding
// floor near 1e-12 where the nested difference cannot see it; on the V the
// error falls by 1e3 to 1e5 per level (p = 1 reached about 1e-13 on every
// tuning medium and the held-out one).  A column the V declines, that
// cancels too much for tol or that its last V rule does not certify
// continues on the real axis; the real-axis rules get the same rounding
// check where their terms can cancel (KAPPA_*), and such a column goes to
// the point path.
//
// Route by cost, not by tol: each column takes whichever of its rules and
// the point path the work model (in node-member sums: VX_NODE_BUILD_COST
// per node built, VX_POINT_EVAL_COST and VX_V_EVAL_COST per point-path
// evaluation) finds cheaper, the real-axis point path only where it meets
// tol.  A looser tol then takes no costlier route (bench/tol_cost.py).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "tovrane/core/certify.hpp"
#include "tovrane/core/column.hpp"
#include "tovrane/core/grid_columns.hpp"
#include "tovrane/core/limits.hpp"
#include "tovrane/core/metric.hpp"
#include "tovrane/core/point_tol.hpp"
#include "tovrane/core/scheduler.hpp"
#include "tovrane/core/v_column.hpp"
#include "tovrane/core/v_contour.hpp"

namespace vx_route {

using cd = std::complex<double>;
using vx_certify::VX_P_START;
using vx_certify::VX_REAL_P_MAX;
using vx_certify::VX_SAFETY;

// The real-axis column rule: Gauss size, real-axis end and detour at the
// package's recommended column settings (_settings.COLUMN, compared by the
// tests; 16-point panels beat 8 and 12 at equal accuracy); only p moves.
// (The same panels with 24 instead of 16 points would be cheaper but
// underestimated the error 20x to 60x on |k_m| = 20 k_p and seawater: part
// of the error does not fall with the order, only with the panel length.)
inline constexpr int VX_COLUMN_GAUSS = 16;
inline constexpr double VX_COLUMN_LAM_MULT = 2.0;
inline constexpr double VX_COLUMN_DETOUR = 2.0;

// V rules for far columns: p = 0 .. VX_V_P_MAX - 1, each with 16 then 24
// points per panel (VX_V_GAUSS_STEPS).  Every column starts at p = 0 with
// 16 points, at every tol: the rule after it, 24 points at p = 0, was
// within 3e-13 of the next (p = 1, 16 points) on all 1,074 far columns of
// seeds 101-110 over the tuning media and the held-out one.  (Starting at
// p = 1 below a threshold tol saved work where p = 0 failed and cost it
// where it passed; just above the threshold a looser tol cost up to 1.2x a
// tighter one.  The level 0 estimate does not follow tol or any column
// quantity closely enough to choose the start per column: seawater's
// ranged 2e-21 .. 1e-8 at one tol.)
inline constexpr int VX_V_P_MAX = 3;
// The V's integrand is smooth along its rays, so 16 against 24 points
// estimates the 16-point error as p against p + 1 does, and 24 against the
// 16 of the next p likewise.  Over the far columns of the tuning media at
// tol 1e-6 .. 1e-12, against references: wherever either step passed, the
// lower rule's error was at most 0.25 tol (held out: 0.18 tol).  The upper
// rule of a level is then 1.5x or 1.33x the lower, not 2x.
inline constexpr int VX_V_GAUSS_STEPS[2] = {16, 24};
inline constexpr int VX_V_RULES = 2 * VX_V_P_MAX;
struct VRule {
    int p, g;
};
inline constexpr VRule v_rule(int i) { return {i / 2, VX_V_GAUSS_STEPS[i % 2]}; }

// The real-axis rules' rounding check: where J0 oscillates over the rule
// the first probes also sum their terms' moduli, and a column whose
// rounding bound V_ROUND * sum|term| / max(|I|, sigma) exceeds tol / SAFETY
// is not certified on the real axis: its error stalls there at every p
// (seawater, heights 1e-6 .. 1e-5 / k_p, k_m rho ~ 16: 1.6e-10 at an
// estimate of 2e-11; measured error / bound 0.5 .. 1.7 over eight cases,
// mpmath-checked).  sum|term| / |I| over 296 columns of the tuning media:
// at most 18 below max(k_p, |k_m|) rho = 1 (bound 7e-15), 1.4e7 from 5 on;
// in between it grows with the contrast, at most 30 |k_m| / k_p (lossy 16,
// moist ground 19, identical media 29, k_m = sqrt(80 - 400i) 30, seawater
// 4; held out: 29).  So the sums are taken from KAPPA_MIN_KRHO on, and
// from 1 where twice that envelope could bite.
inline constexpr double VX_KAPPA_MIN_KRHO = 5.0;
inline constexpr double VX_KAPPA_NEAR = 60.0;
// Largest rule tried (nodes): about 190 bytes each, and far beyond the
// point of the point path being cheaper for any column of the benchmarks.
inline constexpr double VX_MAX_RULE_NODES = 4'000'000.0;

// The work model, in node-member sums of the column path (measured on one
// core by bench/cost_model.py, which prints them beside these): building
// one rule node (real axis and V alike, 24 to 27), one integrand evaluation
// of the real-axis point path, the extra cost per node-member of a probe
// that also sums its terms' moduli (measured 0.34 to 0.37), and one
// evaluation of the V point path.
inline constexpr double VX_NODE_BUILD_COST = 25.0;
inline constexpr double VX_POINT_EVAL_COST = 10.0;
inline constexpr double VX_MODULI_COST = 0.5;
inline constexpr double VX_V_EVAL_COST = 14.0;

// tol -> the V point path's evaluations per triple, tightest last (a tol
// takes the first row whose bound it is not below): bounds of the mean over
// the far triples of the standard workload's heights and distances
// (point_workload(2000)) on every tuning medium at 25 tols from 1e-4 to
// 1e-12, 8-point pieces from V_LOOSE_TOL up: at most 505, 911 and 978
// (held out: 499, 836, 947).
struct TolRow {
    double bound, value;
};
inline constexpr TolRow VX_V_EVALS_TABLE[] = {
    {vx_tol::VX_V_LOOSE_TOL, 510.0}, {1e-10, 920.0}, {0.0, 1000.0}};
// Per triple the V point path evaluates every seed piece of its legs whole
// and in halves (3x its Gauss size each; its seeds are the V rules'), then
// halves the pieces that hold too much of the error: tol -> the
// evaluations over that minimum.  Bounds of the largest per triple over
// the same triples, media and tols (the means were 1.0 to 1.33): at most
// 1.56, 1.13, 1.33 and 1.47 (held out: 1.67, 1.0, 1.40, 1.40).  Bounds,
// not means: a column takes the V point path only where it costs less than
// the V rules' first level even when its triples split the most, so a
// tighter tol, whose point path costs more, takes the rules and costs no
// less (with the means, 61 column inversions over seeds 101-103 costing up
// to 1.22x, bench/tol_cost.py --per-column; with the bounds 6, at most
// 1.014x).
inline constexpr TolRow VX_V_SPLIT_TABLE[] = {
    {vx_tol::VX_V_LOOSE_TOL, 1.56}, {4e-9, 1.13}, {1e-11, 1.33}, {0.0, 1.47}};

template <std::size_t N>
inline double tol_row(const TolRow (&t)[N], double tol) {
    for (const TolRow& r : t)
        if (tol >= r.bound) return r.value;
    return t[N - 1].value;
}

// Work of one rule over `members` members: its nodes built once, summed for
// every member (with their terms' moduli).
inline double rule_work(double nodes, double members, bool moduli = false) {
    return nodes * (members * (moduli ? 1.0 + VX_MODULI_COST : 1.0) + VX_NODE_BUILD_COST);
}

// Nodes of V rule `to` from the k nodes of V rule `from` (2**p panels of g points).
inline std::int64_t v_nodes(std::int64_t k, int from, int to) {
    const VRule a = v_rule(from), b = v_rule(to);
    return k / (static_cast<std::int64_t>(a.g) << a.p) * (static_cast<std::int64_t>(b.g) << b.p);
}

// The V point path's evaluations per triple at tol (a bound of the mean).
inline double v_evals(double tol) { return tol_row(VX_V_EVALS_TABLE, tol); }

// ... with `seeds` seed pieces, at most.
inline double v_point_evals(std::int64_t seeds, double tol) {
    const int g = tol >= vx_tol::VX_V_LOOSE_TOL ? vx_tol::VX_V_GAUSS_LOOSE : vx_tol::VX_V_GAUSS;
    return static_cast<double>(3 * g) * tol_row(VX_V_SPLIT_TABLE, tol) * static_cast<double>(seeds);
}

// Estimated cost of the point path per triple (far: on the V contour).
inline double point_work(double tol, bool far) {
    return far ? v_evals(tol) * VX_V_EVAL_COST : vx_tol::point_row(tol).evals * VX_POINT_EVAL_COST;
}

// Work of far columns' first level of V rules: the whole column at the
// first rule, the probes at the second.  The V point path is taken where
// it costs less than this, not less than the rules' expected work (with
// the second level where the first fails, more often the tighter the tol):
// that choice would turn to the point path as tol tightens.  Against the
// first level the turn goes from the point path (whose work rises as tol
// tightens) to the rules, and a looser tol costs no more.
inline double v_rules_work(std::int64_t k_first, double members, double n_probes) {
    return rule_work(static_cast<double>(k_first), members) +
           rule_work(static_cast<double>(v_nodes(k_first, 0, 1)), n_probes, true);
}

// The Gauss-Legendre rules of the ladders, as numpy's leggauss gives them.
inline constexpr double VX_LEGGAUSS_24_X[24] = {
    -0x1.fd892de691982p-1, -0x1.f30f9f0cbf876p-1, -0x1.e06585a70aa4dp-1, -0x1.c5d841864d0f5p-1,
    -0x1.a3d74ce0d3700p-1, -0x1.7af18edb9ddd6p-1, -0x1.4bd2ee5fa1086p-1, -0x1.17417bac4d72bp-1,
    -0x1.bc345d81e24b5p-2, -0x1.429a8c588e910p-2, -0x1.8769542b94f8dp-3, -0x1.0660853eda2e8p-4,
    0x1.0660853eda2e8p-4,  0x1.8769542b94f8dp-3,  0x1.429a8c588e910p-2,  0x1.bc345d81e24b5p-2,
    0x1.17417bac4d72bp-1,  0x1.4bd2ee5fa1086p-1,  0x1.7af18edb9ddd6p-1,  0x1.a3d74ce0d3700p-1,
    0x1.c5d841864d0f5p-1,  0x1.e06585a70aa4dp-1,  0x1.f30f9f0cbf876p-1,  0x1.fd892de691982p-1};
inline constexpr double VX_LEGGAUSS_24_W[24] = {
    0x1.9465bd311255dp-7, 0x1.d375514486effp-6, 0x1.6ab884f57c940p-5, 0x1.e5c6255d25e9dp-5,
    0x1.2c6d5c2eff05ap-4, 0x1.6108ef5044635p-4, 0x1.8fd8936444b19p-4, 0x1.b8177ba4a68d7p-4,
    0x1.d91c78acb1b27p-4, 0x1.f25cbce1d1fefp-4, 0x1.01b7117cf8bd6p-3, 0x1.060475e763731p-3,
    0x1.060475e763731p-3, 0x1.01b7117cf8bd6p-3, 0x1.f25cbce1d1fefp-4, 0x1.d91c78acb1b27p-4,
    0x1.b8177ba4a68d7p-4, 0x1.8fd8936444b19p-4, 0x1.6108ef5044635p-4, 0x1.2c6d5c2eff05ap-4,
    0x1.e5c6255d25e9dp-5, 0x1.6ab884f57c940p-5, 0x1.d375514486effp-6, 0x1.9465bd311255dp-7};
static_assert(VX_COLUMN_GAUSS == 16 && VX_V_GAUSS_STEPS[0] == 16 && VX_V_GAUSS_STEPS[1] == 24,
              "the rules above and point_tol.hpp's 16-point rule");
inline const double* leg_x(int g) { return g == 24 ? VX_LEGGAUSS_24_X : vx_tol::VX_LEGGAUSS_16_X; }
inline const double* leg_w(int g) { return g == 24 ? VX_LEGGAUSS_24_W : vx_tol::VX_LEGGAUSS_16_W; }

// Which rule served a column.
enum : std::int8_t { VX_RULE_NONE = 0, VX_RULE_REAL = 1, VX_RULE_V = 2 };
// How whole columns are evaluated: with the grids inside them summed by the
// grid kernel (grid_columns_run; six_columns), or member by member.
enum Whole { VX_WHOLE_GRID = 0, VX_WHOLE_MEMBERS = 1 };

// Progress: VX_ROUTE_UNITS per member (or triple) of the call's total,
// reached at the end.
inline constexpr std::int64_t VX_ROUTE_UNITS = vx_tol::VX_TOL_UNITS;

// Which triples try the V contour (vx_tol::v_eligible's bounds; a study
// may move them).
struct Far {
    double min_krho = vx_tol::VX_V_MIN_KRHO;
    double max_height = vx_tol::VX_V_MAX_HEIGHT;
    void mask(double k_p, const cd& k_m, std::int64_t n, const double* rho, const double* z,
              const double* zp, std::uint8_t* out) const {
        vx_tol::v_eligible(k_p, k_m, n, rho, z, zp, out, min_krho, max_height);
    }
};

// The settings a study may move (the defaults are the package's).
struct ColumnOptions {
    int p_max = VX_REAL_P_MAX;
    double max_rule_nodes = VX_MAX_RULE_NODES;
    Whole whole = VX_WHOLE_GRID;
    bool v_tried = false;           // the V point path has refused every far member
    const double* cost_sizes = nullptr;  // per column: the members it stands for
    Far far;
};

// Outputs, caller-allocated: out (n, 6); per column p (-1: point path),
// gauss (0: point path), nodes, est (NaN: nothing promised), rule
// (VX_RULE_*), work; per member evals, status, contour (VX_CONTOUR_NONE:
// a column rule, _V / _REAL: the point path's contour).
struct ColumnsOut {
    cd* out;
    std::int64_t* p;
    std::int64_t* gauss;
    double* nodes;
    double* est;
    std::int8_t* rule;
    double* work;
    std::int64_t* evals;
    std::int8_t* status;
    std::int8_t* contour;
};

namespace detail {

using vx_certify::Meter;
using vx_certify::Probed;
using vx_certify::Spent;
using ivec = std::vector<std::int64_t>;

// Sub-offsets and flat member indices of columns cs: all their members, or
// the local indices probes[c].
struct Gathered {
    ivec off, flat;
    std::vector<double> rho, z, zp;
};

// The columns being routed and the calls that evaluate them.
struct Columns {
    double k_p;
    cd k_m;
    std::int64_t nc, n;
    const double* rho;
    const std::int64_t* off;
    const double* z;
    const double* zp;
    double tol;
    int n_threads;
    Whole whole_kind;
    std::vector<ivec> probes;  // per live column, local indices

    std::int64_t size(std::int64_t c) const { return off[c + 1] - off[c]; }

    Gathered gather(const ivec& cs, bool at_probes) const {
        Gathered g;
        g.off.assign(1, 0);
        for (const std::int64_t c : cs) {
            g.rho.push_back(rho[c]);
            if (at_probes) {
                for (const std::int64_t q : probes[c]) g.flat.push_back(off[c] + q);
            } else {
                for (std::int64_t i = off[c]; i < off[c + 1]; ++i) g.flat.push_back(i);
            }
            g.off.push_back(static_cast<std::int64_t>(g.flat.size()));
        }
        for (const std::int64_t i : g.flat) {
            g.z.push_back(z[i]);
            g.zp.push_back(zp[i]);
        }
        return g;
    }

    static std::vector<std::vector<cd>> split(const Gathered& g, const std::vector<cd>& v) {
        std::vector<std::vector<cd>> out;
        for (std::size_t j = 0; j + 1 < g.off.size(); ++j)
            out.emplace_back(v.begin() + 6 * g.off[j], v.begin() + 6 * g.off[j + 1]);
        return out;
    }

    // Columns cs (whole, or their probes) at the real-axis rule p; with l1,
    // the moduli sums as well.
    std::vector<cd> real(const Gathered& g, int p, bool whole, std::vector<double>* l1,
                         const Meter& m) const {
        const auto ncs = static_cast<std::int64_t>(g.rho.size());
        const auto rows = static_cast<std::int64_t>(g.flat.size());
        std::vector<cd> v(static_cast<std::size_t>(6 * rows));
        if (l1 != nullptr) l1->assign(static_cast<std::size_t>(6 * rows), 0.0);
        const vx899::ColumnSettings cs{VX_COLUMN_LAM_MULT, p, VX_COLUMN_DETOUR,
                                       leg_x(VX_COLUMN_GAUSS), leg_w(VX_COLUMN_GAUSS),
                                       VX_COLUMN_GAUSS};
        const vx_shared::Control ctl = m.control(rows);
        if (whole && whole_kind == VX_WHOLE_GRID)
            vx_core::grid_columns_run(k_p, k_m, ncs, g.rho.data(), g.off.data(), g.z.data(),
                                      g.zp.data(), cs, std::numeric_limits<double>::quiet_NaN(),
                                      n_threads, v.data(), ctl);
        else
            vx_core::six_columns_run(k_p, k_m, ncs, g.rho.data(), g.off.data(), g.z.data(),
                                     g.zp.data(), cs, n_threads, v.data(),
                                     l1 != nullptr ? l1->data() : nullptr, ctl);
        m.finish();
        m.check();
        return v;
    }

    // Columns cs (whole, or their probes with moduli and nodes) at V rule i.
    std::vector<cd> v_rule_vals(const Gathered& g, int i, bool whole, std::vector<double>* l1,
                                ivec* nodes, const Meter& m) const {
        const auto ncs = static_cast<std::int64_t>(g.rho.size());
        const auto rows = static_cast<std::int64_t>(g.flat.size());
        const VRule r = v_rule(i);
        std::vector<cd> v(static_cast<std::size_t>(6 * rows));
        const vx_shared::Control ctl = m.control(rows);
        if (whole && whole_kind == VX_WHOLE_GRID) {
            const vx899::ColumnSettings cs{VX_COLUMN_LAM_MULT, r.p, VX_COLUMN_DETOUR, leg_x(r.g),
                                           leg_w(r.g), r.g};
            vx_core::grid_columns_run(k_p, k_m, ncs, g.rho.data(), g.off.data(), g.z.data(),
                                      g.zp.data(), cs, tol, n_threads, v.data(), ctl);
        } else {
            std::vector<vx_vcol::Box> box(static_cast<std::size_t>(ncs));
            vx_core::member_boxes(ncs, g.off.data(), g.z.data(), g.zp.data(), box.data());
            ivec k(static_cast<std::size_t>(ncs), 0);
            if (l1 != nullptr) l1->assign(static_cast<std::size_t>(6 * rows), 0.0);
            vx_core::six_columns_v_run(k_p, k_m, ncs, g.rho.data(), g.off.data(), g.z.data(),
                                       g.zp.data(), box.data(), vx_vpath::v_angle(k_p, k_m), tol,
                                       r.p, leg_x(r.g), leg_w(r.g), r.g, n_threads, v.data(),
                                       l1 != nullptr ? l1->data() : nullptr, k.data(), ctl);
            if (nodes != nullptr) *nodes = std::move(k);
        }
        m.finish();
        m.check();
        return v;
    }

    // Per column of g: V_ROUND * max over rows of max_c sum|term| / max(|I|,
    // sigma), what rounding alone may cost its sums (NaN stays NaN).
    std::vector<double> rounding_bounds(const Gathered& g, const std::vector<cd>& v,
                                        const std::vector<double>& l1) const {
        double sigma[6];
        vx_metric::floors(k_p, sigma);
        std::vector<double> out;
        for (std::size_t j = 0; j + 1 < g.off.size(); ++j) {
            double worst = 0.0;
            for (std::int64_t i = g.off[j]; i < g.off[j + 1]; ++i)
                for (int c = 0; c < 6; ++c) {
                    const double r =
                        l1[6 * i + c] / vx_metric::floored(vx_metric::np_abs(v[6 * i + c]), sigma[c]);
                    worst = (i == g.off[j] && c == 0) ? r : vx_metric::nan_max(worst, r);
                }
            out.push_back(vx_vpath::VX_V_ROUND * worst);
        }
        return out;
    }
};

// Per column the local indices of its hardest members: smallest and
// largest separation, highest and lowest points on either side (first of
// ties), distinct and sorted; all members of a column of at most six.  The
// smallest separation is always among them, so the probes' rule is the
// column's own.
inline ivec probes_of(const double* z, const double* zp, std::int64_t lo, std::int64_t hi) {
    const std::int64_t m = hi - lo;
    ivec out;
    if (m <= 6) {
        for (std::int64_t q = 0; q < m; ++q) out.push_back(q);
        return out;
    }
    auto extremes = [&](auto value) {
        std::int64_t a = 0, b = 0;
        for (std::int64_t q = 1; q < m; ++q) {
            if (value(lo + q) < value(lo + a)) a = q;
            if (value(lo + q) > value(lo + b)) b = q;
        }
        out.push_back(a);
        out.push_back(b);
    };
    extremes([&](std::int64_t i) { return z[i] - zp[i]; });
    extremes([&](std::int64_t i) { return z[i]; });
    extremes([&](std::int64_t i) { return zp[i]; });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The real-axis rules' ladder: p from VX_P_START, the rule of the column
// path (VX_COLUMN_*).  A level passes when the probes' estimate is below
// tol / SAFETY and the column's rounding bound (measured on the first
// level's probes where its terms can cancel) is too; a column stops when
// its terms cancel, at p_max, or where the next level costs more than the
// point path or its rule is too large ("costly").  A stopped column joins
// to_point.
struct RealRules {
    using Key = int;
    using Nodes = double;
    const Columns& cols;
    const std::vector<double>& m_of;     // members each column stands for
    const std::vector<double>& s_min;
    const std::vector<std::uint8_t>& point_ok;
    const std::vector<double>& w_point;  // progress shares only
    int p_max;
    double max_nodes;
    ivec& to_point;
    double pt_evals;
    double k_max;
    bool near;
    std::map<std::pair<std::int64_t, int>, double> known;
    std::map<std::tuple<std::int64_t, int, bool>, bool> costly_memo;
    std::map<std::int64_t, double> rounding;

    RealRules(const Columns& c, const std::vector<double>& m, const std::vector<double>& s,
              const std::vector<std::uint8_t>& ok, const std::vector<double>& wp, int pm,
              double mx, ivec& tp)
        : cols(c), m_of(m), s_min(s), point_ok(ok), w_point(wp), p_max(pm), max_nodes(mx),
          to_point(tp) {
        pt_evals = vx_tol::point_row(c.tol).evals;
        k_max = std::max(c.k_p, std::abs(c.k_m));
        const double near_bound =
            VX_KAPPA_NEAR * std::max(1.0, std::abs(c.k_m) / c.k_p) * vx_vpath::VX_V_ROUND;
        near = near_bound > c.tol / VX_SAFETY;
    }

    double n_probes(std::int64_t c) const { return static_cast<double>(cols.probes[c].size()); }
    double sz(std::int64_t c) const { return static_cast<double>(cols.size(c)); }

    double size(std::int64_t c, int p) {
        const auto key = std::make_pair(c, p);
        const auto it = known.find(key);
        if (it != known.end()) return it->second;
        const double k = vx899::rule_size(cols.rho[c], cols.k_p, cols.k_m, s_min[c],
                                          VX_COLUMN_LAM_MULT, p, VX_COLUMN_GAUSS,
                                          std::numeric_limits<double>::infinity());
        known[key] = k;
        return k;
    }

    // True when checking p costs more than the point path for the column.
    bool too_costly(std::int64_t c, int p, bool first) {
        const auto key = std::make_tuple(c, p, first);
        const auto it = costly_memo.find(key);
        if (it != costly_memo.end()) return it->second;
        const double m = m_of[c];
        const double k0 = size(c, p), k1 = size(c, p + 1);
        bool hit;
        if (k1 > max_nodes) {
            hit = true;
        } else if (!point_ok[c]) {
            hit = false;
        } else {
            // past the first level the lower rule's probes are already known
            double cost = rule_work(k1, n_probes(c));
            if (first || n_probes(c) < m) cost += rule_work(k0, m);
            hit = cost > m * VX_POINT_EVAL_COST * pt_evals;
        }
        costly_memo[key] = hit;
        return hit;
    }

    double first_work(std::int64_t c) {
        if (too_costly(c, VX_P_START, true)) return w_point[c];
        return rule_work(size(c, VX_P_START), sz(c)) +
               rule_work(size(c, VX_P_START + 1), n_probes(c), true);
    }

    bool kappa_needed(std::int64_t c) const {
        const double kr = k_max * cols.rho[c];
        return kr >= VX_KAPPA_MIN_KRHO || (kr >= 1.0 && near);
    }

    int rule(std::int64_t, int i) const { return VX_P_START + i; }
    const ivec& probes(std::int64_t c) const { return cols.probes[c]; }
    bool covered(std::int64_t c) const { return n_probes(c) >= m_of[c]; }

    std::vector<std::vector<cd>> whole(const ivec& cs, int p, const Meter& m) const {
        const Gathered g = cols.gather(cs, false);
        return Columns::split(g, cols.real(g, p, true, nullptr, m));
    }

    std::vector<Probed> at_probes(const ivec& cs, int p, bool first, const Meter& m) {
        std::vector<Probed> out(cs.size());
        if (!first) {
            const Gathered g = cols.gather(cs, true);
            auto v = Columns::split(g, cols.real(g, p, false, nullptr, m));
            for (std::size_t j = 0; j < cs.size(); ++j) out[j].vals = std::move(v[j]);
            return out;
        }
        ivec need, rest;
        std::vector<std::size_t> at_need, at_rest;
        for (std::size_t j = 0; j < cs.size(); ++j) {
            if (kappa_needed(cs[j])) {
                need.push_back(cs[j]);
                at_need.push_back(j);
            } else {
                rest.push_back(cs[j]);
                at_rest.push_back(j);
            }
        }
        double w = 0.0, w_need = 0.0;  // progress shares only
        if (!m.silent()) {
            for (const std::int64_t c : rest) w += work_probes(c, p - VX_P_START, false);
            for (const std::int64_t c : need) w_need += work_probes(c, p - VX_P_START, true);
        }
        if (!rest.empty()) {
            const Gathered g = cols.gather(rest, true);
            auto v = Columns::split(g, cols.real(g, p, false, nullptr, m.child(w, w + w_need)));
            for (std::size_t j = 0; j < rest.size(); ++j) out[at_rest[j]].vals = std::move(v[j]);
        }
        for (const std::int64_t c : rest) rounding[c] = 0.0;
        if (!need.empty()) {
            const Gathered g = cols.gather(need, true);
            std::vector<double> l1;
            const std::vector<cd> v = cols.real(g, p, false, &l1, m.child(w_need, w_need));
            const std::vector<double> bound = cols.rounding_bounds(g, v, l1);
            auto parts = Columns::split(g, v);
            for (std::size_t j = 0; j < need.size(); ++j) {
                out[at_need[j]].vals = std::move(parts[j]);
                rounding[need[j]] = bound[j];
            }
        }
        for (std::size_t j = 0; j < cs.size(); ++j) out[j].bound = rounding[cs[j]];
        return out;
    }

    double work_whole(std::int64_t c, int i) { return rule_work(size(c, VX_P_START + i), sz(c)); }
    double work_probes(std::int64_t c, int i, bool first) {
        return rule_work(size(c, VX_P_START + i), n_probes(c), first && kappa_needed(c));
    }
    std::pair<double, double> nodes_pair(std::int64_t c, int i, std::int64_t) {
        return {size(c, VX_P_START + i), size(c, VX_P_START + i + 1)};
    }
    Spent spent(std::int64_t c, int i, bool first, std::int64_t) {
        Spent s;
        if (first) s.a[s.n++] = work_whole(c, i);
        s.a[s.n++] = work_probes(c, i + 1, first);
        return s;
    }
    int verdict(std::int64_t c, int i, double est, double, std::int64_t) {
        const int p = VX_P_START + i;
        const double tol = cols.tol;
        if (!(rounding[c] <= tol / VX_SAFETY)) {
            // its terms cancel: rounding alone could cost tol, whatever p
            to_point.push_back(c);
            return vx_certify::VX_CANCELS;
        }
        if (est <= tol / VX_SAFETY) return vx_certify::VX_PASS;  // NaN never passes
        if (p + 1 > p_max) {
            to_point.push_back(c);
            return vx_certify::VX_LAST_RULE;
        }
        if (too_costly(c, p + 1, false)) {
            to_point.push_back(c);
            return vx_certify::VX_COSTLY;
        }
        return vx_certify::VX_RISE;
    }
    double whole_cost(std::int64_t c, double nodes) const { return rule_work(nodes, sz(c)); }
    double left_extra() const {
        double s = 0.0;
        for (const std::int64_t c : to_point) s += w_point[c];
        return s;
    }
};

// The V rules' ladder: each column climbs v_rule(0 .. VX_V_RULES - 1).
struct VRules {
    using Key = int;
    using Nodes = double;
    const Columns& cols;
    const std::vector<double>& m_of;
    std::map<std::int64_t, std::int64_t> k_low;  // nodes of each column's lower rule

    double n_probes(std::int64_t c) const { return static_cast<double>(cols.probes[c].size()); }
    double sz(std::int64_t c) const { return static_cast<double>(cols.size(c)); }
    int rule(std::int64_t, int i) const { return i; }
    const ivec& probes(std::int64_t c) const { return cols.probes[c]; }
    bool covered(std::int64_t c) const { return n_probes(c) >= m_of[c]; }

    std::vector<std::vector<cd>> whole(const ivec& cs, int i, const Meter& m) const {
        const Gathered g = cols.gather(cs, false);
        return Columns::split(g, cols.v_rule_vals(g, i, true, nullptr, nullptr, m));
    }
    std::vector<Probed> at_probes(const ivec& cs, int i, bool, const Meter& m) const {
        const Gathered g = cols.gather(cs, true);
        std::vector<double> l1;
        ivec nodes;
        const std::vector<cd> v = cols.v_rule_vals(g, i, false, &l1, &nodes, m);
        const std::vector<double> bound = cols.rounding_bounds(g, v, l1);
        auto parts = Columns::split(g, v);
        std::vector<Probed> out(cs.size());
        for (std::size_t j = 0; j < cs.size(); ++j) {
            out[j].vals = std::move(parts[j]);
            out[j].bound = bound[j];
            out[j].nodes = nodes[j];
        }
        return out;
    }
    double work_whole(std::int64_t c, int) const {
        return rule_work(static_cast<double>(k_low.at(c)), sz(c));
    }
    double work_probes(std::int64_t c, int i, bool) const {
        return rule_work(static_cast<double>(v_nodes(k_low.at(c), i - 1, i)), n_probes(c), true);
    }
    std::pair<double, double> nodes_pair(std::int64_t, int i, std::int64_t nodes) const {
        return {static_cast<double>(v_nodes(nodes, i + 1, i)), static_cast<double>(nodes)};
    }
    Spent spent(std::int64_t c, int i, bool, std::int64_t nodes) const {
        Spent s;
        if (i == 0) s.a[s.n++] = rule_work(static_cast<double>(v_nodes(nodes, 1, 0)), sz(c));
        s.a[s.n++] = rule_work(static_cast<double>(nodes), n_probes(c), true);
        return s;
    }
    int verdict(std::int64_t c, int i, double est, double bound, std::int64_t nodes) {
        const double tol = cols.tol;
        if (nodes == 0) return vx_certify::VX_DECLINED;       // the real axis takes it
        if (!(bound <= tol)) return vx_certify::VX_CANCELS;   // too much for tol (NaN too)
        if (est <= tol / VX_SAFETY) return vx_certify::VX_PASS;
        if (i + 2 < VX_V_RULES) {
            k_low[c] = nodes;
            return vx_certify::VX_RISE;
        }
        return vx_certify::VX_LAST_RULE;
    }
    double whole_cost(std::int64_t c, double nodes) const { return rule_work(nodes, sz(c)); }
    double left_extra() const { return 0.0; }
};

// The point path to tol on the members of columns cs (sorted): values,
// status, evals, contour into o, their work added to o.work per column,
// and per column: all on the V contour, and all promised.
inline void point_columns(const Columns& cc, const ivec& cs, bool v, const Far& far,
                          const ColumnsOut& o,
                          std::vector<std::uint8_t>& on_v, std::vector<std::uint8_t>& promised,
                          const Meter& m) {
    const Gathered g = cc.gather(cs, false);
    const auto rows = static_cast<std::int64_t>(g.flat.size());
    std::vector<double> r(static_cast<std::size_t>(rows));
    for (std::size_t j = 0; j + 1 < g.off.size(); ++j)
        for (std::int64_t i = g.off[j]; i < g.off[j + 1]; ++i) r[i] = g.rho[j];
    std::vector<cd> vals(static_cast<std::size_t>(6 * rows));
    std::vector<std::int8_t> st(rows), cn(rows);
    ivec ev(rows), vev(rows);
    std::vector<std::uint8_t> kept(rows);
    const vx_tol::TolOut to{vals.data(), st.data(), ev.data(), vev.data(), cn.data(), kept.data()};
    const vx_tol::Shares shares{point_work(cc.tol, true), point_work(cc.tol, false)};
    const std::int64_t share = std::max<std::int64_t>(m.end - m.count(), 0);
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(rows), 0);
    if (v) far.mask(cc.k_p, cc.k_m, rows, r.data(), g.z.data(), g.zp.data(), mask.data());
    vx_tol::points_to_tol_run(cc.k_p, cc.k_m, rows, r.data(), g.z.data(), g.zp.data(), cc.tol,
                              mask.data(), v ? vx_tol::VX_ROUTE_BOTH : vx_tol::VX_ROUTE_REAL, false,
                              shares, cc.n_threads, to, m.ctl, share);
    m.finish();
    m.check();
    on_v.assign(cs.size(), 1);
    promised.assign(cs.size(), 1);
    for (std::size_t j = 0; j < cs.size(); ++j)
        for (std::int64_t i = g.off[j]; i < g.off[j + 1]; ++i) {
            const std::int64_t f = g.flat[i];
            std::copy(vals.begin() + 6 * i, vals.begin() + 6 * (i + 1), o.out + 6 * f);
            o.status[f] = st[i];
            o.evals[f] = ev[i];
            o.contour[f] = cn[i];
            o.work[cs[j]] += static_cast<double>(vev[i]) * VX_V_EVAL_COST +
                             static_cast<double>(ev[i] - vev[i]) * VX_POINT_EVAL_COST;
            on_v[j] = on_v[j] && cn[i] == vx_tol::VX_CONTOUR_V;
            promised[j] = promised[j] && kept[i];
        }
}

// columns_to_tol_run's body (Stopped ends it early).
inline void columns_body(Columns& cc, const ColumnOptions& opt, const ColumnsOut& o,
                         const Meter& meter) {
    const std::int64_t nc = cc.nc;
    const double tol = cc.tol;
    const double k_p = cc.k_p;
    const cd k_m = cc.k_m;
    std::vector<std::uint8_t> point_ok(nc, vx_tol::real_axis_ok(k_p, k_m, tol));
    std::vector<std::uint8_t> far(cc.n);
    std::vector<double> rho_m(cc.n);
    for (std::int64_t c = 0; c < nc; ++c)
        for (std::int64_t i = cc.off[c]; i < cc.off[c + 1]; ++i) rho_m[i] = cc.rho[c];
    opt.far.mask(k_p, k_m, cc.n, rho_m.data(), cc.z, cc.zp, far.data());

    ivec live;
    std::vector<double> s_min(nc, 0.0), m_of(nc), w_point(nc, 0.0);
    std::vector<std::uint8_t> far_all(nc, 0);
    cc.probes.assign(nc, ivec());
    for (std::int64_t c = 0; c < nc; ++c) {
        m_of[c] = opt.cost_sizes != nullptr ? opt.cost_sizes[c] : static_cast<double>(cc.size(c));
        if (cc.size(c) == 0) continue;
        live.push_back(c);
        cc.probes[c] = probes_of(cc.z, cc.zp, cc.off[c], cc.off[c + 1]);
        double s = cc.z[cc.off[c]] - cc.zp[cc.off[c]];
        bool all = true;
        for (std::int64_t i = cc.off[c]; i < cc.off[c + 1]; ++i) {
            s = std::min(s, cc.z[i] - cc.zp[i]);
            all = all && far[i];
        }
        s_min[c] = s;
        far_all[c] = all;
        if (all) point_ok[c] = 1;
        w_point[c] = point_work(tol, all) * static_cast<double>(cc.size(c));
    }
    ivec to_point;
    RealRules real(cc, m_of, s_min, point_ok, w_point, opt.p_max, opt.max_rule_nodes, to_point);

    ivec v_cols;
    for (const std::int64_t c : live)
        if (far_all[c]) v_cols.push_back(c);
    if (!v_cols.empty()) {
        // The V point path where it costs less than the V rules' first
        // level even when its triples split the most (a column of a few
        // members, at a loose tol).  A column the V declines goes on to the
        // real axis.
        const double phi = vx_vpath::v_angle(k_p, k_m);
        std::set<std::int64_t> cheaper;
        std::map<std::int64_t, std::int64_t> first_nodes;
        for (const std::int64_t c : v_cols) {
            vx_vcol::Box box{};
            vx_core::member_boxes(1, std::array<std::int64_t, 2>{0, cc.size(c)}.data(),
                                  cc.z + cc.off[c], cc.zp + cc.off[c], &box);
            const std::int64_t k = std::isfinite(phi)
                                       ? vx_vcol::v_rule_nodes(k_p, k_m, cc.rho[c], box, phi, tol,
                                                               v_rule(0).p, v_rule(0).g)
                                       : 0;
            first_nodes[c] = k;
            const double cost = v_rules_work(k, m_of[c], real.n_probes(c));
            const std::int64_t seeds = k / v_rule(0).g;  // the first rule's panels (the box's)
            if (k > 0 && cost > m_of[c] * v_point_evals(seeds, tol) * VX_V_EVAL_COST)
                cheaper.insert(c);
        }
        to_point.insert(to_point.end(), cheaper.begin(), cheaper.end());
        // Not the real axis first, even where its first rule is smaller: on
        // far members it can sit at an error floor that its nested estimate
        // does not see (1.2e-10 for seawater at |k_m| rho = 17, 2e-12 at
        // |k_m| = 20 k_p, rho = 0.5, with heights ~1e-3: the same error at
        // every p and panel size, mpmath-checked; the V met both to 4e-13).
        ivec climbing, rest_live;
        for (const std::int64_t c : v_cols)
            if (first_nodes[c] > 0 && !cheaper.count(c)) climbing.push_back(c);
        for (const std::int64_t c : live)
            if (!cheaper.count(c)) rest_live.push_back(c);
        live.swap(rest_live);
        // the V columns' share of the progress, against the rest's first estimate
        double w_v = 0.0, w_rest = 0.0;
        if (!meter.silent()) {
            const std::set<std::int64_t> v_set(climbing.begin(), climbing.end());
            for (const std::int64_t c : climbing) {
                const std::int64_t k = first_nodes[c];
                w_v += rule_work(static_cast<double>(k), real.sz(c)) +
                       rule_work(static_cast<double>(v_nodes(k, 0, 1)), real.n_probes(c), true);
            }
            if (!climbing.empty()) {
                for (const std::int64_t c : cheaper) w_rest += w_point[c];
                for (const std::int64_t c : live)
                    if (!v_set.count(c)) w_rest += real.first_work(c);
            }
        }
        VRules vr{cc, m_of, {}};
        for (const std::int64_t c : climbing) vr.k_low[c] = first_nodes[c];
        std::map<std::int64_t, double> spent;
        for (const std::int64_t c : climbing) spent[c] = 0.0;
        std::map<std::int64_t, vx_certify::Accepted<int, double>> accepted;
        ivec passed;
        std::map<std::int64_t, int> stopped;
        const Meter vm = meter.child(w_v, w_v + w_rest);
        vx_certify::climb(vr, climbing, k_p, vm,
                          [&](std::int64_t c, double x) { spent[c] += x; }, accepted, passed,
                          stopped);
        vm.finish();
        for (auto& [c, a] : accepted) {
            std::copy(a.values.begin(), a.values.end(), o.out + 6 * cc.off[c]);
            const VRule r = v_rule(a.rule);
            o.p[c] = r.p;
            o.gauss[c] = r.g;
            o.nodes[c] = a.nodes;
            o.est[c] = a.est;
            o.work[c] = spent[c];
            o.rule[c] = VX_RULE_V;
        }
        for (const auto& [c, w] : spent)
            if (!accepted.count(c)) o.work[c] += w;
        ivec left;
        for (const std::int64_t c : live)
            if (!accepted.count(c)) left.push_back(c);
        live.swap(left);
    }

    std::set<std::int64_t> gave_up;  // sent to the point path without meeting tol
    ivec active;
    for (const std::int64_t c : live) {
        if (real.too_costly(c, VX_P_START, true)) {
            to_point.push_back(c);
            if (!point_ok[c]) gave_up.insert(c);  // the rule is too large, not the point path cheaper
        } else {
            active.push_back(c);
        }
    }
    // The real-axis ladder; a column it stops has joined to_point, and is
    // given up where the point path does not meet tol or no rule up to
    // p_max did.
    std::map<std::int64_t, vx_certify::Accepted<int, double>> accepted;
    ivec passed;
    std::map<std::int64_t, int> stopped;
    // added onto what the V ladder spent, in turn
    vx_certify::climb(real, active, k_p, meter,
                      [&](std::int64_t c, double x) { o.work[c] += x; }, accepted, passed,
                      stopped);
    for (const auto& [c, why] : stopped)
        if (why == vx_certify::VX_LAST_RULE || !point_ok[c]) gave_up.insert(c);
    for (auto& [c, a] : accepted) {
        o.p[c] = a.rule;
        o.nodes[c] = a.nodes;
        o.est[c] = a.est;
        o.rule[c] = VX_RULE_REAL;
        o.gauss[c] = VX_COLUMN_GAUSS;
        std::copy(a.values.begin(), a.values.end(), o.out + 6 * cc.off[c]);
    }
    if (!to_point.empty()) {
        std::sort(to_point.begin(), to_point.end());
        std::vector<std::uint8_t> on_v, promised;
        point_columns(cc, to_point, !opt.v_tried, opt.far, o, on_v, promised, meter);
        for (std::size_t j = 0; j < to_point.size(); ++j) {
            const bool ok = on_v[j] || (!gave_up.count(to_point[j]) && promised[j]);
            o.est[to_point[j]] = ok ? tol : std::numeric_limits<double>::quiet_NaN();
        }
    }
}

}  // namespace detail

// Concatenated columns (offsets off, nc + 1 entries), each evaluated to tol
// (checked inputs).  A column takes V rules where every member is far, the
// real-axis rules, or the point path where no rule up to p_max (or within
// max_rule_nodes) meets tol or where it is cheaper (the real-axis point
// path only where it meets tol); est is then tol, or NaN where nothing is
// promised.  A certified column of at most six members (probed whole)
// keeps its upper rule's values: p and nodes are that rule's, est the
// lower one's (a bound).  Results depend on the inputs alone; a cancelled
// call returns early (the caller raises).
inline void columns_to_tol_run(double k_p, const cd& k_m, std::int64_t nc, const double* rho,
                               const std::int64_t* off, const double* z, const double* zp,
                               double tol, const ColumnOptions& opt, int n_threads,
                               const ColumnsOut& o, const vx_shared::Control& ctl,
                               std::int64_t total = -1) {
    const std::int64_t n = off[nc];
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = 0; i < 6 * n; ++i) o.out[i] = cd(nan, nan);
    for (std::int64_t c = 0; c < nc; ++c) {
        o.p[c] = -1;
        o.gauss[c] = 0;
        o.nodes[c] = 0.0;
        o.est[c] = nan;
        o.rule[c] = VX_RULE_NONE;
        o.work[c] = 0.0;
    }
    for (std::int64_t i = 0; i < n; ++i) {
        o.evals[i] = 0;
        o.status[i] = vx680::VX_OK;
        o.contour[i] = vx_tol::VX_CONTOUR_NONE;
    }
    detail::Columns cc{k_p, k_m, nc, n, rho, off, z, zp, tol, n_threads, opt.whole, {}};
    const vx_certify::Meter meter{ctl, vx_certify::Meter{ctl, 0}.count() +
                                           (total < 0 ? n * VX_ROUTE_UNITS : total)};
    try {
        detail::columns_body(cc, opt, o, meter);
        meter.finish();
    } catch (const vx_certify::Stopped&) {
    }
}

// Outputs of batch_to_tol_run, caller-allocated: per triple (n) out (n, 6),
// status, evals, contour (_V: the V point path or the point path's V,
// _REAL: the real-axis point path, _NONE: a column rule) and work; the
// columns of the triples the V point path did not serve: their count
// (n_columns, at most n), per column rho, p, gauss, nodes, est, rule (as
// ColumnsOut), and order: the triples of those columns, column by column
// (n_order entries).
struct BatchOut {
    cd* out;
    std::int8_t* status;
    std::int64_t* evals;
    std::int8_t* contour;
    double* work;
    std::int64_t* n_columns;
    std::int64_t* n_order;
    double* col_rho;
    std::int64_t* p;
    std::int64_t* gauss;
    double* nodes;
    double* est;
    std::int8_t* rule;
    std::int64_t* order;
};

// Independent triples to tol (checked inputs): far triples (v_eligible) on
// the V point path first, at any tol; the rest grouped into columns of
// equal rho (in increasing rho, members in input order) and taken to tol by
// columns_to_tol_run (member-wise, the V point path not tried again; p_max,
// max_rule_nodes and far from `study`).  A
// triple's work is its V evaluations' plus its column's work split evenly
// among the column's members.  Results depend on the inputs alone.
inline void batch_to_tol_run(double k_p, const cd& k_m, std::int64_t n, const double* rho,
                             const double* z, const double* zp, double tol,
                             const ColumnOptions& study, int n_threads, const BatchOut& o,
                             const vx_shared::Control& ctl) {
    const Far& far = study.far;
    const vx_certify::Meter meter{ctl, vx_certify::Meter{ctl, 0}.count() + n * VX_ROUTE_UNITS};
    *o.n_columns = 0;
    *o.n_order = 0;
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(n), 0), promised(n);
    far.mask(k_p, k_m, n, rho, z, zp, mask.data());
    std::int64_t n_v = 0;
    for (const std::uint8_t m : mask) n_v += m;
    std::vector<std::int64_t> v_evals(static_cast<std::size_t>(n));
    {
        const double w_v = point_work(tol, true) * static_cast<double>(n_v);
        const double w_rest = point_work(tol, false) * static_cast<double>(n - n_v);
        const vx_certify::Meter part = meter.child(w_v, w_v + w_rest);
        const vx_tol::TolOut to{o.out, o.status, o.evals, v_evals.data(), o.contour, promised.data()};
        const vx_tol::Shares shares{point_work(tol, true), point_work(tol, false)};
        vx_tol::points_to_tol_run(k_p, k_m, n, rho, z, zp, tol, mask.data(), vx_tol::VX_ROUTE_V,
                                  false, shares, n_threads, to, ctl,
                                  std::max<std::int64_t>(part.end - part.count(), 0));
        part.finish();
        if (ctl.cancelled()) return;
    }
    std::vector<std::int64_t> rest;
    for (std::int64_t i = 0; i < n; ++i) {
        o.work[i] = static_cast<double>(o.evals[i]) * VX_V_EVAL_COST;
        if (o.contour[i] != vx_tol::VX_CONTOUR_V) rest.push_back(i);
    }
    if (rest.empty()) {
        meter.finish();
        return;
    }
    // columns of equal rho, in increasing rho; members keep their order
    std::stable_sort(rest.begin(), rest.end(),
                     [&](std::int64_t a, std::int64_t b) { return rho[a] < rho[b]; });
    const auto m = static_cast<std::int64_t>(rest.size());
    std::vector<std::int64_t> off{0};
    std::vector<double> cr, cz(m), czp(m);
    for (std::int64_t j = 0; j < m; ++j) {
        if (j == 0 || rho[rest[j]] != rho[rest[j - 1]]) {
            if (j > 0) off.push_back(j);
            cr.push_back(rho[rest[j]]);
        }
        cz[j] = z[rest[j]];
        czp[j] = zp[rest[j]];
        o.order[j] = rest[j];
    }
    off.push_back(m);
    const auto nc = static_cast<std::int64_t>(cr.size());
    *o.n_columns = nc;
    *o.n_order = m;
    std::copy(cr.begin(), cr.end(), o.col_rho);
    std::vector<cd> vals(static_cast<std::size_t>(6 * m));
    std::vector<double> col_work(nc);
    std::vector<std::int64_t> evals(m);
    std::vector<std::int8_t> status(m), contour(m);
    const ColumnsOut co{vals.data(), o.p,     o.gauss, o.nodes,      o.est,
                        o.rule,      col_work.data(), evals.data(), status.data(), contour.data()};
    ColumnOptions opt = study;
    opt.whole = VX_WHOLE_MEMBERS;
    opt.v_tried = true;  // the V point path has refused every far triple left: not again
    opt.cost_sizes = nullptr;
    columns_to_tol_run(k_p, k_m, nc, cr.data(), off.data(), cz.data(), czp.data(), tol, opt,
                       n_threads, co, ctl, std::max<std::int64_t>(meter.end - meter.count(), 0));
    if (ctl.cancelled()) return;
    for (std::int64_t c = 0; c < nc; ++c) {
        const std::int64_t size = off[c + 1] - off[c];
        const double share = col_work[c] / static_cast<double>(std::max<std::int64_t>(size, 1));
        for (std::int64_t j = off[c]; j < off[c + 1]; ++j) {
            const std::int64_t i = rest[j];
            std::copy(vals.begin() + 6 * j, vals.begin() + 6 * (j + 1), o.out + 6 * i);
            o.status[i] = status[j];
            o.evals[i] += evals[j];
            o.contour[i] = contour[j];
            o.work[i] += share;
        }
    }
    meter.finish();
}

// Outputs of grid_to_tol_run, caller-allocated: out (nr, a, b, 6), status
// and evals (nr, a, b); per rho p, gauss, nodes, est, rule (as ColumnsOut)
// and work (the corners' climb plus the grid's sums or its point path);
// optionally contour (nr, a, b; as ColumnsOut's).
struct GridOut {
    cd* out;
    std::int8_t* status;
    std::int64_t* evals;
    std::int64_t* p;
    std::int64_t* gauss;
    double* nodes;
    double* est;
    std::int8_t* rule;
    double* work;
    std::int8_t* contour = nullptr;
};

// A grid (every rho with every pair of field heights h and source heights
// hp; checked, non-empty axes) to tol.  Each rho's rule comes from
// columns_to_tol_run on the grid's four corners (the closest and the
// farthest pair and the two mixed ones: the hardest members, and the same
// rule as the whole grid), weighed against the point path for all of the
// grid's members (cost_sizes); the grid is then summed at that rule by the
// grid kernel, or by the point path where the corners chose it (p_max,
// max_rule_nodes and far from `study`).
inline void grid_to_tol_run(double k_p, const cd& k_m, std::int64_t nr, const double* r,
                            std::int64_t a, const double* h, std::int64_t b, const double* hp,
                            double tol, const ColumnOptions& study, int n_threads,
                            const GridOut& o, const vx_shared::Control& ctl) {
    const Far& far = study.far;
    const std::int64_t ab = a * b;
    const std::int64_t total = nr * ab;
    const vx_certify::Meter meter{ctl, vx_certify::Meter{ctl, 0}.count() + total * VX_ROUTE_UNITS};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = 0; i < total; ++i) {
        for (int c = 0; c < 6; ++c) o.out[6 * i + c] = cd(nan, nan);
        o.status[i] = vx680::VX_OK;
        o.evals[i] = 0;
        if (o.contour != nullptr) o.contour[i] = vx_tol::VX_CONTOUR_NONE;
    }
    const auto [h_lo, h_hi] = std::minmax_element(h, h + a);
    const auto [p_lo, p_hi] = std::minmax_element(hp, hp + b);
    const double zc[4] = {*h_lo, *h_lo, *h_hi, *h_hi};
    const double pc[4] = {*p_hi, *p_lo, *p_hi, *p_lo};
    std::vector<std::int64_t> off(static_cast<std::size_t>(nr + 1));
    std::vector<double> cz(4 * nr), cp(4 * nr), sizes(nr, static_cast<double>(ab));
    for (std::int64_t c = 0; c <= nr; ++c) off[c] = 4 * c;
    for (std::int64_t c = 0; c < nr; ++c)
        for (int k = 0; k < 4; ++k) {
            cz[4 * c + k] = zc[k];
            cp[4 * c + k] = pc[k];
        }
    // Progress shares: the corners' two rules against one rule over the
    // grid, counted per node of the first rule.
    const double fr = static_cast<double>(nr);
    const double w_corners = fr * (rule_work(1, 4) + rule_work(2, 4, true));
    {
        std::vector<cd> vals(static_cast<std::size_t>(24 * nr));  // 4 corners of 6 values
        std::vector<std::int64_t> ev(4 * nr);
        std::vector<std::int8_t> st(4 * nr), cn(4 * nr);
        const ColumnsOut co{vals.data(), o.p,    o.gauss,   o.nodes,  o.est,
                            o.rule,      o.work, ev.data(), st.data(), cn.data()};
        ColumnOptions opt = study;
        opt.whole = VX_WHOLE_MEMBERS;
        opt.v_tried = false;
        opt.cost_sizes = sizes.data();
        const vx_certify::Meter part =
            meter.child(w_corners, w_corners + fr * rule_work(1, static_cast<double>(ab)));
        columns_to_tol_run(k_p, k_m, nr, r, off.data(), cz.data(), cp.data(), tol, opt, n_threads,
                           co, ctl, std::max<std::int64_t>(part.end - part.count(), 0));
        if (ctl.cancelled()) return;
    }
    // per rho: the corners' work, then the grid's sums or its point path
    std::vector<double> w_rho(nr);
    std::vector<std::int64_t> pt;
    std::map<std::tuple<int, std::int64_t, std::int64_t>, std::vector<std::int64_t>> rules;
    double left = 0.0;
    for (std::int64_t c = 0; c < nr; ++c) {
        w_rho[c] = rule_work(o.nodes[c], static_cast<double>(ab));
        if (o.p[c] >= 0) {
            o.work[c] = o.work[c] + w_rho[c];
            left += w_rho[c];
            // V rules first, as the package has always summed them
            rules[{o.rule[c] == VX_RULE_V ? 0 : 1, o.p[c], o.gauss[c]}].push_back(c);
        } else {
            o.work[c] = o.work[c] + 0.0;
            pt.push_back(c);
        }
    }
    left += static_cast<double>(pt.size()) * static_cast<double>(ab) * point_work(tol, false);
    try {
        for (const auto& [key, sel] : rules) {
            const auto [kind, p, g] = key;
            const auto ns = static_cast<std::int64_t>(sel.size());
            std::vector<double> rs(ns);
            double w = 0.0;
            for (std::int64_t j = 0; j < ns; ++j) {
                rs[j] = r[sel[j]];
                w += w_rho[sel[j]];
            }
            std::vector<cd> v(static_cast<std::size_t>(6 * ns * ab));
            const vx_certify::Meter part = meter.child(w, left);
            const vx_shared::Control c = part.control(ns * ab);
            const int gi = static_cast<int>(g);
            if (kind == 0) {
                const vx_vcol::Box box{*h_lo, *h_hi, *p_lo, *p_hi};
                vx_core::six_grid_v_run(k_p, k_m, rs.data(), ns, h, a, hp, b, box,
                                        vx_vpath::v_angle(k_p, k_m), tol, static_cast<int>(p),
                                        leg_x(gi), leg_w(gi), gi, n_threads, v.data(), c);
            } else {
                const vx899::ColumnSettings cs{VX_COLUMN_LAM_MULT, static_cast<int>(p),
                                               VX_COLUMN_DETOUR, leg_x(gi), leg_w(gi), gi};
                const double s_min = vx_core::grid_s_min(rs.data(), ns, h, a, hp, b, nan);
                vx_core::six_grid_run(k_p, k_m, rs.data(), ns, h, a, hp, b, s_min, cs, n_threads,
                                      v.data(), c);
            }
            part.finish();
            part.check();
            for (std::int64_t j = 0; j < ns; ++j)
                std::copy(v.begin() + 6 * ab * j, v.begin() + 6 * ab * (j + 1),
                          o.out + 6 * ab * sel[j]);
            left -= w;
        }
        if (!pt.empty()) {
            // the point path as six_batch runs it: far members on the V contour
            const auto m = static_cast<std::int64_t>(pt.size()) * ab;
            std::vector<double> R(m), Z(m), ZP(m);
            for (std::size_t j = 0; j < pt.size(); ++j)
                for (std::int64_t x = 0; x < a; ++x)
                    for (std::int64_t y = 0; y < b; ++y) {
                        const std::int64_t i = static_cast<std::int64_t>(j) * ab + x * b + y;
                        R[i] = r[pt[j]];
                        Z[i] = h[x];
                        ZP[i] = hp[y];
                    }
            std::vector<cd> v(static_cast<std::size_t>(6 * m));
            std::vector<std::int8_t> st(m), cn(m);
            std::vector<std::int64_t> ev(m), vev(m);
            std::vector<std::uint8_t> kept(m);
            const vx_tol::TolOut to{v.data(), st.data(), ev.data(), vev.data(), cn.data(), kept.data()};
            const vx_tol::Shares shares{point_work(tol, true), point_work(tol, false)};
            std::vector<std::uint8_t> mask(static_cast<std::size_t>(m));
            far.mask(k_p, k_m, m, R.data(), Z.data(), ZP.data(), mask.data());
            vx_tol::points_to_tol_run(k_p, k_m, m, R.data(), Z.data(), ZP.data(), tol, mask.data(),
                                      vx_tol::VX_ROUTE_BOTH, false, shares, n_threads, to, ctl,
                                      std::max<std::int64_t>(meter.end - meter.count(), 0));
            meter.finish();
            meter.check();
            std::vector<double> w(static_cast<std::size_t>(ab));
            for (std::size_t j = 0; j < pt.size(); ++j) {
                const std::int64_t c = pt[j];
                for (std::int64_t q = 0; q < ab; ++q) {
                    const std::int64_t i = static_cast<std::int64_t>(j) * ab + q;
                    const std::int64_t t = c * ab + q;
                    std::copy(v.begin() + 6 * i, v.begin() + 6 * (i + 1), o.out + 6 * t);
                    o.status[t] = st[i];
                    if (o.contour != nullptr) o.contour[t] = cn[i];
                    o.evals[t] = ev[i];
                    w[q] = static_cast<double>(vev[i]) * VX_V_EVAL_COST +
                           static_cast<double>(ev[i] - vev[i]) * VX_POINT_EVAL_COST;
                }
                o.work[c] += vx_metric::pairwise_sum(w.data(), w.size());
            }
        }
        meter.finish();
    } catch (const vx_certify::Stopped&) {
    }
}

}  // namespace vx_route
