"""Accuracy on request: settings of both paths chosen for a tolerance ``tol``.

``tol`` is met in the sense of :mod:`tovrane._metric`: every component of
every row within ``tol * max(|I_c|, sigma_c)``.

Column path
    One rule per column, certified by the ladder of
    include/tovrane/core/certify.hpp (``p`` against ``p + 1`` on the
    column's hardest members until the estimate is below ``tol / SAFETY``,
    then the whole column once at that ``p``), V rules first for far
    columns: the column router lives in the core
    (include/tovrane/core/column_tol.hpp: ``columns_to_tol_run``,
    ``batch_to_tol_run``, ``grid_to_tol_run``), with the measurements
    behind its constants and work model beside them; ``tovrane._router``
    calls it through ``_core`` and this module reads its constants under
    their names.

Point path
    Far triples (``v_eligible``: max(k_p, |k_m|) rho >= V_MIN_KRHO, points
    near the interface for their distance, media where the V fits) take
    the V contour at every tol: two rays from each branch point carrying
    the H0^(2) half of J0, refined until every component meets tol by its
    own estimate.  On the real axis these triples cancel (rounding alone
    cost 1e-12 to 2e-7 per component for seawater, high contrast, identical
    media at 1000 wavelengths); on the V every record of
    tests/reference/hard_regimes.json met tol 1e-8, 1e-10 and 1e-12 per
    component (worst 0.1 tol), the held-out ones too (worst 0.03 tol), and
    the cost no longer grows with rho (bench/far_field.py).  The V path
    refuses triples whose rays grow or cancel too much for tol; those, and
    the near ones, take the real-axis contour: ``point_settings_for`` maps
    ``tol`` to the adaptive settings measured to keep the per-component
    error below ``tol`` (bench/accuracy.py).

Route by cost, not by tol
    Each group of triples takes whichever of its rules and the point path
    the core's work model finds cheaper (column_tol.hpp), the real-axis
    point path only where it meets tol (from POINT_MIN_TOL up); a looser
    tol then takes no costlier route.  bench/tol_cost.py prints the work
    against tol on every public path.

Evaluators
    What is here takes arguments as the public functions have checked them
    (``_checks``: tol in [TOL_MIN, TOL_MAX), triples valid, the media) and
    evaluates: ``points`` (the core's point path to tol) and ``real_points``
    (the real-axis point path at ``point_settings_for(tol)``).  Neither
    calls the other or chooses a route:
    ``tovrane._router`` (and the core's router behind it) decides which
    triples go where; nothing here calls it.
"""

from __future__ import annotations

from types import MappingProxyType

import numpy as np

from tovrane import _core
from tovrane._helpers import gauss_legendre

__all__ = ["point_settings_for", "point_work", "points", "real_points", "rule_work",
           "v_eligible"]

# The column router's rules, ladders and work model are the core's
# (include/tovrane/core/column_tol.hpp and certify.hpp, with the
# measurements behind each number), read here under their names: the
# real-axis column rule (COLUMN_*; _settings.COLUMN's, the tests compare),
# the ladders' acceptance factor SAFETY, their p ranges (P_START ..
# REAL_P_MAX on the real axis; V_P_MAX levels of V_GAUSS_STEPS points on
# the V), the rounding check's reach (KAPPA_MIN_KRHO, KAPPA_NEAR), the
# largest rule (MAX_RULE_NODES, read at each call: a study may move it) and
# the work model's costs in node-member sums (NODE_BUILD_COST,
# POINT_EVAL_COST, MODULI_COST, V_EVAL_COST; bench/cost_model.py measures
# them) with the V point path's evaluations per triple (_V_EVALS_TABLE,
# _V_SPLIT_TABLE).
COLUMN_GAUSS = _core.COLUMN_GAUSS
COLUMN_LAM_MULT = _core.COLUMN_LAM_MULT
COLUMN_DETOUR = _core.COLUMN_DETOUR
P_START = _core.P_START
REAL_P_MAX = _core.REAL_P_MAX
SAFETY = _core.SAFETY
V_P_MAX = _core.V_P_MAX
V_GAUSS_STEPS = _core.V_GAUSS_STEPS
KAPPA_MIN_KRHO = _core.KAPPA_MIN_KRHO
KAPPA_NEAR = _core.KAPPA_NEAR
MAX_RULE_NODES = _core.MAX_RULE_NODES
NODE_BUILD_COST = _core.NODE_BUILD_COST
POINT_EVAL_COST = _core.POINT_EVAL_COST
MODULI_COST = _core.MODULI_COST
V_EVAL_COST = _core.V_EVAL_COST
_V_EVALS_TABLE = _core.V_EVALS_TABLE
_V_SPLIT_TABLE = _core.V_SPLIT_TABLE

# tol -> point-path settings, tightest last (the core's
# vx_tol::VX_POINT_TABLE, include/tovrane/core/point_tol.hpp, shared with the
# C++ library); a tol takes the first row whose bound it is not below.  The
# third column bounds the mean integrand evaluations per triple (measured at
# most 0.92x of it over five media of tests/accuracy_cases.py on the standard
# workload's real-axis triples).  lam_mult, depth and detour are the
# recommended ones (_settings.POINT; tests compare).  The two loose rows take
# 15-point Gauss-Kronrod panels (rule "kronrod"; "gauss" then names the
# rule's size, not a Gauss order): one rule per accepted panel instead of
# Gauss bisection's three, a Kronrod value far more accurate than its 7-point
# estimate (so rtol sits above tol), and a ray walk that stops at its first
# quiet panel (point_path.hpp).  Chosen on every triple of
# tests/accuracy_cases.py's tuning columns with |k_m| <= POINT_MAX_CONTRAST
# k_p, far ones included (seeds 101-103): worst per-component errors 4.1e-7 at
# the first row, 3.9e-8 at the second (Gauss-12 bisection at rtol 1e-6
# before: 1.4e-7); on the held-out medium and seeds 7.2e-8 and 7.6e-10.  The
# third row: 2e-9.  Evaluations on the lossy medium's real-axis triples of the
# standard workload: 438, 454 and 2,028 (Gauss-12 at rtol 1e-6: 1,336).
_POINT_TABLE = tuple(
    (bound, dict(rtol=rtol, gauss=gauss, lam_mult=lam_mult, depth=depth, detour=detour,
                 **({"rule": "kronrod"} if kronrod else {})), int(evals))
    for bound, rtol, gauss, kronrod, lam_mult, depth, detour, evals in _core.POINT_TABLE)
# Below this the point path's stopping test, which compares every component
# with the row's largest, leaves small components short of tol whatever rtol
# is (3e-9 at rtol 1e-12 on |k_m| = 20 k_p, mpmath-checked): tighter requests
# are served by column rules, which converge per component.
POINT_MIN_TOL = _core.POINT_MIN_TOL
# The table was measured up to |k_m| = 20 k_p; seawater (|k_m| ~ 270 k_p at
# 1 MHz) missed it 10x.  Beyond this (25) the real-axis contour's results
# carry no estimate (the V contour's do, at any contrast).
POINT_MAX_CONTRAST = _core.POINT_MAX_CONTRAST

# The V contour (include/tovrane/core/v_contour.hpp): in the far field the real axis
# cancels (int |u J0| / |I_0| up to 3e8 for seawater at kilometres), the V
# does not, and its refinement holds every component to tol on its own.  A
# triple takes it when the V fits the media (_core.v_angle), it is far
# (max(k_p, |k_m|) rho >= V_MIN_KRHO = 5) and both points are near the
# interface for their distance (max(k_p z^2, |k_m| zp^2) / rho <=
# V_MAX_HEIGHT = 10: higher up, exp(-z g_p) and exp(zp g_m) grow along the
# rays before the Hankel factor decays, the rays grow long and cancel;
# measured on 1,400 random far triples over seven media, 99 % were accepted
# below 10, 50 % between 30 and 100).  A triple the V path refuses (its own
# growth and cancellation checks, or no convergence) goes to the real-axis
# contour.  The values are the core's (point_tol.hpp); v_eligible reads
# these two names at each call, so a study may move them.
V_MIN_KRHO = _core.V_MIN_KRHO
V_MAX_HEIGHT = _core.V_MAX_HEIGHT
V_GAUSS = _core.V_GAUSS
# From V_LOOSE_TOL (1e-6) up the V's pieces take V_GAUSS_LOOSE (8) points:
# its own per-component refinement holds tol either way, and on the standard
# workload's far triples 8 points cost 480 evaluations a triple against 794
# (worst errors at tol 1e-6 over the tuning media 7.4e-9, held out 6.5e-10;
# at 1e-4: 2.7e-7 and 1.4e-7).
V_GAUSS_LOOSE = _core.V_GAUSS_LOOSE
V_LOOSE_TOL = _core.V_LOOSE_TOL
V_DEPTH = _core.V_DEPTH
# Where the tol promise was checked against independent references: the
# records of tests/reference/*.json (30-digit mpmath and closed forms; |k_m|/k_p
# 0.6 .. 848, k_p rho up to 7,040, k_p z up to 16.2, |k_m| |zp| up to 17.7) and
# the hard cases of bench/accuracy.py (tests/accuracy_cases.py: six media up to
# seawater at 1 MHz, |k_m| = 268 k_p, rho up to 100 / k_p, heights up to
# 1 / k_p, so |k_m| |zp| up to 268).  Quantity -> (low, high), dimensionless.
# Outside these the estimates are computed the same way, but nothing has
# confirmed that they hold (a frequency in MHz where Hz is meant gives
# |k_m| = 5,000 k_p, where a column rule estimated 1e-16): the tol-driven
# public functions then warn (UnverifiedAccuracyWarning, unverified_ranges).
VERIFIED_RANGES = MappingProxyType({
    "|k_m|/k_p": (0.6, 850.0),
    "k_p*rho": (0.0, 7100.0),
    "k_p*z": (0.0, 17.0),
    "|k_m|*|zp|": (0.0, 270.0),
})


def unverified_ranges(k_p, k_m, rho, z, zp) -> list[str]:
    """The quantities of VERIFIED_RANGES that some triple takes outside its
    range, each as ``"name = value (verified low .. high)"``; empty when all
    are inside.  ``rho``, ``z``, ``zp`` are checked arrays (any shapes)."""
    k_p, k_m = float(k_p), complex(k_m)
    seen = {"|k_m|/k_p": [abs(k_m) / k_p]}
    for name, scale, arr in (("k_p*rho", k_p, rho), ("k_p*z", k_p, z),
                             ("|k_m|*|zp|", abs(k_m), zp)):
        a = np.abs(np.asarray(arr, dtype=np.float64))
        seen[name] = [scale * float(a.min()), scale * float(a.max())] if a.size else []
    out = []
    for name, vals in seen.items():
        lo, hi = VERIFIED_RANGES[name]
        bad = [v for v in vals if not lo <= v <= hi]
        if bad:
            v = max(bad) if max(bad) > hi else min(bad)
            out.append(f"{name} = {v:.4g} (verified {lo:g} .. {hi:g})")
    return out


def _point_row(tol: float):
    for bound, settings, evals in _POINT_TABLE:
        if tol >= bound:
            return settings, evals
    return _POINT_TABLE[-1][1:]


def point_settings_for(tol) -> dict:
    """Point-path settings (rtol, gauss, lam_mult, depth, detour) for ``tol``.

    For tol below POINT_MIN_TOL these are the tightest row's, which do not
    meet tol per component: the router then uses column rules instead.
    """
    return dict(_point_row(tol)[0])


def _point_call(k_p, k_m, rho, z, zp, settings, n_threads, progress=None):
    s = settings
    gx, gw = gauss_legendre(s["gauss"]) if np.isscalar(s["gauss"]) else s["gauss"]
    return _core.six_batch(k_p, complex(k_m), np.ascontiguousarray(rho, float),
                           np.ascontiguousarray(z, float), np.ascontiguousarray(zp, float),
                           float(s["rtol"]), float(s["lam_mult"]), int(s["depth"]),
                           float(s["detour"]), gx, gw, int(n_threads), progress,
                           s.get("rule") == "kronrod")


def v_eligible(k_p, k_m, rho, z, zp) -> np.ndarray:
    """Mask of the triples the V contour is tried on (see V_MIN_KRHO, V_MAX_HEIGHT)."""
    rho, z, zp = np.broadcast_arrays(*(np.asarray(a, dtype=np.float64) for a in (rho, z, zp)))
    return _core.v_eligible(float(k_p), complex(k_m), rho.ravel(), z.ravel(), zp.ravel(),
                            float(V_MIN_KRHO), float(V_MAX_HEIGHT)).reshape(rho.shape)


def _real_axis_ok(k_p, k_m, tol) -> bool:
    """Does the real-axis point path meet tol?  It has no estimate of its own:
    its settings were measured to meet tol >= POINT_MIN_TOL up to
    POINT_MAX_CONTRAST."""
    return bool(_core.real_axis_ok(float(k_p), complex(k_m), float(tol)))


# The work model's per-triple and per-rule costs (node-member sums): the core's.
v_evals = _core.v_evals
point_work = _core.point_work
rule_work = _core.rule_work


def points(k_p, k_m, rho, z, zp, tol, n_threads, progress=None, route="both", eligible=None):
    """The point path to tol (the core's points_to_tol): ``route`` "both" (the V
    contour on the ``eligible`` triples, default v_eligible's, the real axis at
    the settings for tol on the rest and on what the V refused), "v" (the V
    alone) or "real".  Returns values, status, evals, the V's share of the
    evals, the contour codes (``_core.CONTOUR_*``) and the per-triple promise
    (tol met by the route's own guarantee: the V's estimate, or the real axis
    where _real_axis_ok).  ``progress``: a callback over the call's own total,
    shared between V and real-axis triples by point_work."""
    rho = np.ascontiguousarray(rho, dtype=np.float64)
    if eligible is None and route == "both":
        eligible = v_eligible(k_p, k_m, rho, z, zp)
    shares = (float(point_work(tol, True)), float(point_work(tol, False)))
    return _core.points_to_tol(float(k_p), complex(k_m), rho, np.ascontiguousarray(z, float),
                               np.ascontiguousarray(zp, float), float(tol), eligible, route,
                               shares, int(n_threads), progress)


def real_points(k_p, k_m, rho, z, zp, tol, n_threads, progress=None):
    """The real-axis point path at the settings for tol: (values, status, evals)."""
    return points(k_p, k_m, rho, z, zp, tol, n_threads, progress, "real")[:3]


