"""Accuracy on request: settings of both paths chosen for a tolerance ``tol``.

``tol`` is met in the sense of :mod:`tovrane._metric`: every component of
every row within ``tol * max(|I_c|, sigma_c)``.

Column path
    One rule per column (its distance and its smallest separation fix the
    rule), so a column is checked once for all its members: its hardest
    members (smallest and largest separation, highest and lowest points on
    either side) are evaluated with the rules ``p`` and ``p + 1`` and the
    difference, in the metric, estimates the error of ``p``.  The first level evaluates
    the whole column (most columns stop there); ``p`` then rises on the
    probes alone until the estimate is below ``tol / SAFETY`` and the
    whole column is evaluated once at that ``p``.  A column whose next
    rule would cost more than the point path for its members, that reaches
    ``REAL_P_MAX``, or whose rule would be too large for memory goes to the point
    path.

    Far columns (every member ``v_eligible``) take rules on the V contour
    first (``_core.six_columns_v``: the point path's V as one fixed rule
    for the box of the column's heights, ``2**p`` panels per seed piece),
    climbing in the same way, but through 16 and then 24 points on the
    panels of each ``p`` (``V_GAUSS_STEPS``) before ``p`` rises.  On the
    real axis such a column cancels (J0's periods carry parts ~100x the
    integral), so its rules stall at a rounding floor near 1e-12 and the
    nested difference cannot certify them; on the V the error falls by
    1e3 to 1e5 per level (p = 1 reached
    about 1e-13 on every tuning medium and the held-out one), and from
    k rho ~ 10 on with fewer nodes than the real axis's p = 0.  The probes
    also measure how much the V's terms cancel (sum |term| against the
    metric's scale, charged ``_core.V_ROUND`` each, as the point path's V
    does); a column that
    cancels too much for tol, that the V declines, or that is not certified
    by ``V_P_MAX`` continues on the real axis.

    Real-axis rules get the same rounding check where their terms can
    cancel (KAPPA_MIN_KRHO, KAPPA_NEAR): there their error can stall at
    every p while p and p + 1 agree far better; such a column goes to the
    point path.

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
    The router groups the triples the V did not serve by rho, and gives
    each group whichever of its rules and the point
    path the work model (NODE_BUILD_COST, POINT_EVAL_COST, rule_work, the
    point path's evaluations per triple of _POINT_TABLE) finds cheaper; the
    real-axis point path only where it meets tol (from POINT_MIN_TOL up).
    A looser tol then takes no costlier route: the real-axis rules' first
    level does not depend on tol and their climb stops no later, the V
    rules start at p = 0 at every tol, while the point paths' estimates
    only fall (their tables' evaluations bound the measured ones:
    _POINT_TABLE, _V_SPLIT_TABLE).  The V rules are weighed against the V
    point path by their first level's work (v_rules_work, tol-independent)
    against the point path's evaluations at most (v_point_evals: its seed
    pieces, which the first rule's nodes count, and their splits).
    bench/tol_cost.py prints the work against tol on every public path.

Evaluators
    What is here takes arguments as the public functions have checked them
    (``_checks``: tol in [TOL_MIN, TOL_MAX), triples valid, the media) and
    evaluates: ``v_points`` (the V point path), ``real_points`` (the
    real-axis point path at ``point_settings_for(tol)``), ``_v_columns``
    (far columns up the V rules) and the column helpers.  None of them
    calls another or chooses a route: ``tovrane._router`` decides which
    triples go where (and holds the real-axis column climb), nothing here
    calls it.
"""

from __future__ import annotations

from types import MappingProxyType

import numpy as np

from tovrane import _core
from tovrane._certify import Rules, climb
from tovrane._helpers import gauss_legendre
from tovrane._metric import floors
from tovrane._settings import COLUMN

__all__ = ["point_settings_for", "point_work", "points", "real_points", "rule_work",
           "v_eligible", "v_points"]

# Column rules: Gauss size, real-axis end and detour stay at the recommended
# values of _settings.COLUMN (16-point panels beat 8 and 12 at equal
# accuracy); only p moves: from P_START up to REAL_P_MAX, the last level
# the real-axis climb tries (the extension itself takes p up to
# _checks.P_MAX).
COLUMN_GAUSS = COLUMN["gauss"]
COLUMN_LAM_MULT = COLUMN["lam_mult"]
COLUMN_DETOUR = COLUMN["detour"]
P_START = 0
REAL_P_MAX = 9
# Accept p when |I_p - I_{p+1}| <= tol / SAFETY on the probes: the difference
# is the error of p itself only when p + 1 is much better; measured steps
# shrink the error 4x or more, and the factor leaves room for the members
# that are not probed.  (On the real axis the same panels with 24 instead
# of 16 points would be cheaper but underestimated the error 20x to 60x on
# |k_m| = 20 k_p and seawater: part of the error does not fall with the
# order, only with the panel length.  The V's rays are smooth and do take
# that step: V_GAUSS_STEPS.)
SAFETY = 4.0
# V rules for far columns: the climb's last level.  Every column starts at
# p = 0 with 16 points, at every tol: the rule after it, 24 points at p = 0,
# was within 3e-13 of the next (p = 1, 16 points) on all 1,074 far columns
# of seeds 101-110 over the tuning media and the held-out one, so a column
# that p = 0 with 16 points does not serve is served one level up.  (Starting
# at p = 1 below a threshold tol saved work where p = 0 failed and cost it
# where p = 0 passed; just above the threshold a column whose p = 0 failed
# paid up to 1.2x what a tighter tol paid: a looser tol cost more.  The level
# 0 estimate does not follow tol or any column quantity closely enough to
# choose the start per column: seawater's ranged 2e-21 .. 1e-8 at one tol.)
V_P_MAX = 3
# Each p is tried with 16, then 24 points on its panels before p rises:
# the V's integrand is smooth along its rays, so 16 against 24 points
# estimates the 16-point error as p against p + 1 does, and 24 against the
# 16 of the next p likewise.  Measured over the far columns of the tuning
# media at tol 1e-6 .. 1e-12, against references: wherever either step
# passed, the lower rule's error was at most 0.25 tol, and 16 against 24
# passed as often as p against p + 1 (the held-out medium, checked after:
# 0.18 tol).  The upper rule of a level is then 1.5x or 1.33x the lower,
# not 2x: what a column of a few members, which pays both, saves.
V_GAUSS_STEPS = (16, 24)
# The real-axis rules' rounding check: where J0 oscillates over the rule
# the first probes also sum their terms' moduli, and a column whose rounding
# bound V_ROUND * sum|term| / max(|I|, sigma) exceeds tol / SAFETY is not
# certified on the real axis: its error stalls there at every p, where the
# nested estimate does not see it (seawater, heights 1e-6 .. 1e-5 / k_p,
# k_m rho ~ 16: 1.6e-10 at an estimate of 2e-11; measured error / bound
# 0.5 .. 1.7 over eight such cases, mpmath-checked).  sum|term| / |I| over
# 296 columns of the tuning media: at most 18 below max(k_p, |k_m|) rho = 1
# (bound 7e-15), 1.4e7 from 5 on; in between it grows with the contrast, at
# most 30 |k_m| / k_p (lossy 16, moist ground 19, identical media 29,
# k_m = sqrt(80 - 400i) 30, seawater 4; the held-out medium, checked after:
# 29).  So the sums are taken from KAPPA_MIN_KRHO on, and from 1 where
# twice that envelope could bite.
KAPPA_MIN_KRHO = 5.0
KAPPA_NEAR = 60.0
# Largest rule tried (nodes): about 190 bytes each, and far beyond the point
# of the point path being cheaper for any column seen in the benchmarks.
MAX_RULE_NODES = 4_000_000
# Relative costs, in units of one node-member sum of the column path
# (measured on one core by bench/cost_model.py, which prints them beside
# these): building one rule node (real axis and V alike, 24 to 27), and one
# integrand evaluation of the point path.
NODE_BUILD_COST = 25.0
POINT_EVAL_COST = 10.0
# and the extra cost per node-member of a probe that also sums its terms'
# moduli (measured 0.34 to 0.37)
MODULI_COST = 0.5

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
# The V point path's cost per evaluation (node-member sums), and tol ->
# its evaluations per triple, tightest last (a tol takes the first row whose
# bound it is not below): bounds of the mean over the far triples of the
# standard workload's heights and distances (point_workload(2000)) on every
# tuning medium at 25 tols from 1e-4 to 1e-12, 8-point pieces from
# V_LOOSE_TOL up: at most 505, 911 and 978 (the held-out medium, checked
# after: 499, 836, 947).
V_EVAL_COST = 14.0
_V_EVALS_TABLE = ((V_LOOSE_TOL, 510), (1e-10, 920), (0.0, 1_000))
# Per triple the V point path evaluates every seed piece of its legs whole
# and in halves (3 x its Gauss size each; its seeds are those of the V
# rules, _core.v_rule_nodes over the triple's heights), then halves the
# pieces that hold too much of the error: tol -> the evaluations over that
# minimum, tightest last as above.  Bounds of the largest per triple over
# the same far triples, media and tols (the means were 1.0 to 1.33): at
# most 1.56, 1.13, 1.33 and 1.47 (the held-out medium, checked after: 1.67,
# 1.0, 1.40 and 1.40).  Bounds, not means: a column takes the V point path
# only where it costs less than the V rules' first level (v_rules_work)
# even when its triples split the most, so a tighter tol, whose point path
# costs more, takes the rules and costs no less.  With the means, columns
# of two or three members whose triples split more than the mean cost up
# to 1.22x a tighter tol's rules (61 column inversions over seeds 101-103,
# bench/tol_cost.py --per-column; 6 with the bounds, at most 1.014x).
_V_SPLIT_TABLE = ((V_LOOSE_TOL, 1.56), (4e-9, 1.13), (1e-11, 1.33), (0.0, 1.47))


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


def v_evals(tol):
    """The V point path's evaluations per triple at ``tol`` (a bound of the mean)."""
    return next(evals for bound, evals in _V_EVALS_TABLE if tol >= bound)


def v_point_evals(seeds, tol):
    """The V point path's evaluations per triple with ``seeds`` seed pieces
    (per triple or per column: numbers or an array) at ``tol``, at most."""
    split = next(s for bound, s in _V_SPLIT_TABLE if tol >= bound)
    return 3 * (V_GAUSS_LOOSE if tol >= V_LOOSE_TOL else V_GAUSS) * split * seeds


def point_work(tol, far):
    """Estimated cost of the point path per triple (``far``: on the V contour),
    in node-member sums."""
    return np.where(far, v_evals(tol) * V_EVAL_COST, _point_row(tol)[1] * POINT_EVAL_COST)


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


def v_points(k_p, k_m, rho, z, zp, tol, n_threads, meter):
    """The V contour on the eligible triples: (values, status, evals, served mask).

    Rows not served (not eligible, or refused by the V path) are left for
    the caller; their values are NaN and status 0.  ``evals`` counts the V
    path's integrand evaluations, also on the rows it refused (0 on the
    others).  The V call takes its share of ``meter`` against the point
    path's cost of the others.
    """
    n = rho.shape[0]
    mask = v_eligible(k_p, k_m, rho, z, zp)
    n_v = int(np.count_nonzero(mask))
    w_v, w_rest = point_work(tol, True) * n_v, point_work(tol, False) * (n - n_v)
    vals, status, evals, _, contour, _ = points(
        k_p, k_m, rho, z, zp, tol, n_threads, meter.part(w_v, w_v + w_rest) if n_v else None,
        "v", mask)
    return vals, status, evals, contour == _core.CONTOUR_V


def real_points(k_p, k_m, rho, z, zp, tol, n_threads, progress=None):
    """The real-axis point path at the settings for tol: (values, status, evals)."""
    return points(k_p, k_m, rho, z, zp, tol, n_threads, progress, "real")[:3]


def _column_extremes(offsets, values):
    """Per column, the local indices of the smallest and largest of ``values``
    (columns must be non-empty; ties: the first)."""
    sizes = np.diff(offsets)
    starts = offsets[:-1]
    at = np.arange(values.size)
    out = []
    for ext in (np.minimum, np.maximum):
        hit = values == np.repeat(ext.reduceat(values, starts), sizes)
        out.append(np.minimum.reduceat(np.where(hit, at, values.size), starts) - starts)
    return out[0], out[1]


def _probes_of(offsets, z, zp):
    """A column's hardest members, local indices (at most six, distinct), for
    every non-empty column: smallest and largest separation, highest and
    lowest points on either side, or all members of a column of at most
    six.  The smallest separation is always among them, so the probes'
    rule is the column's own."""
    sizes = np.diff(offsets)
    live = np.flatnonzero(sizes > 0)
    if live.size == 0:
        return {}
    sub, flat = _gather(offsets, live)
    picks = np.column_stack([e for v in (z[flat] - zp[flat], z[flat], zp[flat])
                             for e in _column_extremes(sub, v)])
    picks.sort(axis=1)
    # a column of at most six members is probed whole (its upper rule's
    # values are then kept); columns of one size share one read-only array
    k = picks.shape[1]
    whole = [np.arange(m) for m in range(k + 1)]
    for a in whole:
        a.setflags(write=False)
    return {c: whole[m] if m <= k else np.unique(picks[j])
            for j, (c, m) in enumerate(zip(live.tolist(), sizes[live].tolist()))}


def _gather(offsets, cols, local=None):
    """Sub-offsets and flat member indices of the columns ``cols``: all their
    members, or the local indices ``local[c]`` (a column's probes)."""
    cols = np.asarray(cols, dtype=np.int64)
    if local is None:
        lens = offsets[cols + 1] - offsets[cols]
    else:
        parts = [local[c] for c in cols.tolist()]
        lens = np.array([len(a) for a in parts], dtype=np.int64)
    off = np.zeros(cols.size + 1, dtype=np.int64)
    np.cumsum(lens, out=off[1:])
    start = np.repeat(offsets[cols], lens)
    if local is None:
        return off, start + (np.arange(off[-1]) - np.repeat(off[:-1], lens))
    return off, start + (np.concatenate(parts).astype(np.int64) if parts else 0)


def column_boxes(offsets, z, zp):
    """Each column's box of heights (min z, max z, min zp, max zp); zeros for
    an empty column."""
    sizes = np.diff(offsets)
    box = np.zeros((sizes.size, 4))
    live = np.flatnonzero(sizes > 0)
    if live.size:
        starts = offsets[:-1][live]
        box[live] = np.column_stack([np.minimum.reduceat(z, starts), np.maximum.reduceat(z, starts),
                                     np.minimum.reduceat(zp, starts),
                                     np.maximum.reduceat(zp, starts)])
    return box


def _rounding_bounds(v, l1, off, k_p):
    """Per column (sub-offsets off): V_ROUND * max sum|term| / max(|I|, sigma),
    what rounding alone may cost its sums in the metric (NaN stays NaN)."""
    ratio = (l1 / np.maximum(np.abs(v), floors(k_p))).max(axis=1)
    return (_core.V_ROUND * np.maximum.reduceat(ratio, off[:-1])).tolist()


def rule_work(nodes, members, moduli=False):
    """Work of one rule over ``members`` members, in node-member sums: its
    nodes built once, summed for every member (with their terms' moduli)."""
    return nodes * (members * (1.0 + MODULI_COST if moduli else 1.0) + NODE_BUILD_COST)


# The V rules every far column climbs through: (p, Gauss size).
V_RULES = tuple((p, g) for p in range(V_P_MAX) for g in V_GAUSS_STEPS)
def v_rules_work(k_first, members, n_probes):
    """Work of far columns' first level of V rules (``k_first``: nodes of the
    first rule; ``members``: those a column stands for, ``n_probes``: its
    probes): the whole column at the first rule, the probes at the second.

    What the V rules cost where the first level passes, and at least that
    where it does not.  The V point path is taken where it costs less than
    this (v_point_evals), not less than the rules' expected work (with the
    second level where the first fails, more often the tighter the tol):
    that choice turns to the point path as tol tightens, and a column whose
    first level fails just above the turn cost up to 1.2x a tighter tol's
    point path.  Against the first level's work the turn goes the other
    way, from the point path (whose work rises as tol tightens) to the
    rules, and a looser tol costs no more.
    """
    low, up = V_RULES[:2]
    return rule_work(k_first, members) + rule_work(_v_nodes(k_first, low, up), n_probes,
                                                   moduli=True)


def _v_nodes(k, rule, other):
    """Nodes of ``other`` from the k nodes of ``rule`` (2**p panels of g points)."""
    (p, g), (q, h) = rule, other
    return k // (g << p) * (h << q)


class RealRules(Rules):
    """The real-axis rules' ladder: ``p`` from P_START, the rule of the
    column path (COLUMN_GAUSS points, COLUMN_LAM_MULT, COLUMN_DETOUR).

    A level passes when the probes' estimate is below tol / SAFETY and the
    column's rounding bound (measured on the first level's probes where its
    terms can cancel: ``kappa_needed``) is too; a column stops when its
    terms cancel ("cancels"), at ``p_max`` ("last rule") or where the next
    level costs more than the point path or its rule is too large
    ("costly").  ``m_of``: the members each column stands for;
    ``point_ok``: where the point path meets tol; ``w_point``: its work per
    column (progress shares only); ``to_point``: the caller's list of the
    columns the point path takes, which a stopped column joins.
    """

    def __init__(self, k_p, k_m, rho, offsets, z, zp, tol, n_threads, whole, probes, m_of,
                 s_min, point_ok, w_point, p_max, to_point):
        self.k_p, self.k_m, self.rho, self.offsets, self.z, self.zp = k_p, k_m, rho, offsets, z, zp
        self.tol, self.n_threads, self.whole_fn = tol, n_threads, whole
        self.sizes = np.diff(offsets)
        self.probes, self.m_of, self.s_min = probes, m_of, s_min
        self.point_ok, self.w_point, self.p_max = point_ok, w_point, p_max
        self.covered = {c: len(probes[c]) >= m_of[c] for c in probes}
        self.pt_evals = _point_row(tol)[1]
        # per column, as Python numbers: the hooks below run per column and level
        self._rho, self._s_min = rho.tolist(), s_min.tolist()
        self._m, self._size = np.asarray(m_of).tolist(), self.sizes.tolist()
        self._n_probes = {c: len(v) for c, v in probes.items()}
        self.known = {}
        self._costly = {}
        self.rounding = {}  # column -> its rounding bound (first level)
        self.to_point = to_point
        k_max = max(k_p, abs(k_m))
        near_bound = KAPPA_NEAR * max(1.0, abs(k_m) / k_p) * _core.V_ROUND
        self._kappa_from = (k_max, near_bound > tol / SAFETY)

    def size(self, c, p):
        k = self.known.get((c, p))
        if k is None:
            k = self.known[(c, p)] = _core.rule_size(self.k_p, self.k_m, self._rho[c],
                                                     self._s_min[c], COLUMN_LAM_MULT, int(p),
                                                     COLUMN_GAUSS)
        return k

    def too_costly(self, c, p, first):
        """True when checking p costs more than the point path for the column."""
        key = (c, p, first)  # asked again for progress shares and the climb
        hit = self._costly.get(key)
        if hit is None:
            hit = self._costly[key] = self._too_costly(c, p, first)
        return hit

    def _too_costly(self, c, p, first):
        m = self._m[c]
        k0, k1 = self.size(c, p), self.size(c, p + 1)
        if k1 > MAX_RULE_NODES:
            return True
        if not self.point_ok[c]:
            return False
        # past the first level the lower rule's probes are already known
        n_probes = self._n_probes[c]
        cost = rule_work(k1, n_probes)
        if first or n_probes < m:
            cost += rule_work(k0, m)
        return cost > m * POINT_EVAL_COST * self.pt_evals

    def first_work(self, c):
        """Estimated work of a column's first level (for progress)."""
        if self.too_costly(c, P_START, True):
            return self.w_point[c]
        return (rule_work(self.size(c, P_START), self._size[c])
                + rule_work(self.size(c, P_START + 1), self._n_probes[c], moduli=True))

    def kappa_needed(self, c):
        k_max, near = self._kappa_from
        kr = k_max * self._rho[c]
        return kr >= KAPPA_MIN_KRHO or (kr >= 1.0 and near)

    def rule(self, c, i):
        return P_START + i

    def _run(self, cs, p, whole, progress):
        off, flat = _gather(self.offsets, cs, None if whole else self.probes)
        v = (self.whole_fn if whole else _core.six_columns)(
            self.k_p, self.k_m, self.rho[cs], off, self.z[flat], self.zp[flat], COLUMN_LAM_MULT,
            int(p), COLUMN_DETOUR, int(self.n_threads), *gauss_legendre(COLUMN_GAUSS), progress)
        return [v[off[j]:off[j + 1]] for j in range(len(cs))]

    def whole(self, cs, rule, meter):
        return self._run(cs, rule, True, meter.part(1.0, 1.0))

    def at_probes(self, cs, p, first, meter):
        """Probe values at p; on the first level with each column's rounding
        bound V_ROUND * max sum|term| / max(|I|, sigma) (0 where it cannot
        bite: kappa_needed)."""
        if not first:
            return [(v, None, None) for v in self._run(cs, p, False, meter.part(1.0, 1.0))]
        need, rest = [], []
        for c in cs:
            (need if self.kappa_needed(c) else rest).append(c)
        w = w_need = 0.0  # progress shares only
        if not meter.silent:
            w = sum(self.work_probes(c, p - P_START, False) for c in rest)
            w_need = sum(self.work_probes(c, p - P_START, True) for c in need)
        out = dict(zip(rest, self._run(rest, p, False, meter.part(w, w + w_need))))
        bound = dict.fromkeys(cs, 0.0)
        if need:
            off, flat = _gather(self.offsets, need, self.probes)
            v, l1 = _core.six_columns(self.k_p, self.k_m, self.rho[need], off, self.z[flat],
                                      self.zp[flat], COLUMN_LAM_MULT, int(p), COLUMN_DETOUR,
                                      int(self.n_threads), *gauss_legendre(COLUMN_GAUSS),
                                      meter.part(w_need, w_need), True)
            out.update((c, v[off[j]:off[j + 1]]) for j, c in enumerate(need))
            bound.update(zip(need, _rounding_bounds(v, l1, off, self.k_p)))
        self.rounding.update(bound)
        return [(out[c], bound[c], None) for c in cs]

    def work_whole(self, c, i):
        return rule_work(self.size(c, P_START + i), self._size[c])

    def work_probes(self, c, i, first):
        return rule_work(self.size(c, P_START + i), self._n_probes[c],
                         moduli=first and self.kappa_needed(c))

    def nodes_pair(self, c, i, nodes):
        return self.size(c, P_START + i), self.size(c, P_START + i + 1)

    def spent(self, c, i, first, nodes):
        out = [self.work_whole(c, i)] if first else []
        return out + [self.work_probes(c, i + 1, first)]

    def verdict(self, c, i, est, bound, nodes):
        p = P_START + i
        if not self.rounding[c] <= self.tol / SAFETY:
            # its terms cancel: rounding alone could cost tol, whatever p
            self.to_point.append(c)
            return "cancels"
        if est <= self.tol / SAFETY:  # NaN never passes
            return "pass"
        if p + 1 > self.p_max:
            self.to_point.append(c)
            return "last rule"
        if self.too_costly(c, p + 1, False):
            self.to_point.append(c)
            return "costly"
        return "rise"

    def whole_cost(self, c, nodes):
        return rule_work(nodes, self._size[c])

    def left_extra(self):
        return float(self.w_point[self.to_point].sum())


class _VRules(Rules):
    """The V rules' ladder (see _v_columns): each column climbs V_RULES
    from p = 0, 16 then 24 points per panel at each p."""

    def __init__(self, k_p, k_m, rho, offsets, z, zp, cols, probes, members, tol, n_threads,
                 whole, first_nodes):
        self.k_p, self.k_m, self.rho, self.offsets, self.z, self.zp = k_p, k_m, rho, offsets, z, zp
        self.tol, self.n_threads, self.whole_fn = tol, n_threads, whole
        self.sizes = np.diff(offsets)
        self.probes = probes
        self.covered = {c: len(probes[c]) >= members[c] for c in cols}
        self.k_low = dict(first_nodes)  # nodes of each column's lower rule

    def rule(self, c, i):
        return V_RULES[i]

    def whole(self, cs, rule, meter):
        off, flat = _gather(self.offsets, cs)
        v = self.whole_fn(self.k_p, self.k_m, self.rho[cs], off, self.z[flat], self.zp[flat],
                          COLUMN_LAM_MULT, int(rule[0]), COLUMN_DETOUR, int(self.n_threads),
                          *gauss_legendre(rule[1]), meter.part(1.0, 1.0), v_tol=self.tol)
        return [v[off[j]:off[j + 1]] for j in range(len(cs))]

    def at_probes(self, cs, rule, first, meter):
        off, flat = _gather(self.offsets, cs, self.probes)
        v, nodes, l1 = _core.six_columns_v(self.k_p, self.k_m, self.rho[cs], off, self.z[flat],
                                           self.zp[flat], int(rule[0]), self.tol,
                                           int(self.n_threads), *gauss_legendre(rule[1]),
                                           meter.part(1.0, 1.0), moduli=True)
        return list(zip([v[off[j]:off[j + 1]] for j in range(len(cs))],
                        _rounding_bounds(v, l1, off, self.k_p), nodes.tolist()))

    def work_whole(self, c, i):
        return rule_work(self.k_low[c], self.sizes[c])

    def work_probes(self, c, i, first):
        k1 = _v_nodes(self.k_low[c], V_RULES[i - 1], V_RULES[i])
        return rule_work(k1, len(self.probes[c]), moduli=True)

    def nodes_pair(self, c, i, nodes):
        return _v_nodes(nodes, V_RULES[i + 1], V_RULES[i]), nodes

    def spent(self, c, i, first, nodes):
        out = [rule_work(self.nodes_pair(c, i, nodes)[0], self.sizes[c])] if i == 0 else []
        return out + [rule_work(nodes, len(self.probes[c]), moduli=True)]

    def verdict(self, c, i, est, bound, nodes):
        if nodes == 0:
            return "declined"  # the real axis takes it
        if not bound <= self.tol:
            return "cancels"  # too much for tol (NaN too)
        if est <= self.tol / SAFETY:
            return "pass"
        if i + 2 < len(V_RULES):
            self.k_low[c] = nodes
            return "rise"
        return "last rule"

    def whole_cost(self, c, nodes):
        return rule_work(nodes, self.sizes[c])


def _v_columns(k_p, k_m, rho, offsets, z, zp, cols, probes, members, tol, n_threads, whole,
               vals, first_nodes, meter):
    """Far columns on V rules: {column: (p, gauss, nodes, est, work)} for those certified.

    Values of the certified columns are written into ``vals``; the others
    (declined by the V, cancelling too much, or not certified by its last
    rule) are left for the real-axis rules, with the work spent on them in
    the returned ``spent``.  Each level compares two consecutive rules of
    V_RULES on the probes (the ladder of ``_certify.climb``).  A
    column whose probes are all its ``members`` (per column: its size, or
    the size it stands for) takes the upper rule's values (``est`` is then
    the lower rule's, an upper bound).  ``first_nodes``: each column's
    nodes at its first rule; every call takes its share of ``meter`` by its
    estimated work.
    """
    rules = _VRules(k_p, k_m, rho, offsets, z, zp, cols, probes, members, tol, n_threads, whole,
                    first_nodes)
    spent = {c: 0.0 for c in cols}
    accepted, _ = climb(rules, list(cols), k_p, meter, spent)
    done = {}
    for c, a in accepted.items():
        vals[offsets[c]:offsets[c + 1]] = a.values
    for c, a in accepted.items():
        (q, g) = a.rule
        done[c] = (q, g, a.nodes, a.est, spent.pop(c))
    meter.finish()
    return done, spent
