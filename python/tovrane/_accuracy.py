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
    batch_for_tol groups the triples the V did not serve by rho, and
    columns_for_tol gives each group whichever of its rules and the point
    path the work model (NODE_BUILD_COST, POINT_EVAL_COST, rule_work, the
    point path's evaluations per triple of _POINT_TABLE) finds cheaper; the
    real-axis point path only where it meets tol (from POINT_MIN_TOL up).
    A looser tol then takes no costlier route: the real-axis rules' first
    level does not depend on tol and their climb stops no later, while the
    point path's estimate only falls (its table's evaluations bound the
    measured ones: at most 0.93x of them on the standard workload, three
    media).  The V rules' first p (V_START_TOL) is the one choice left
    that tol moves: an expected saving, so just above the threshold a far
    column whose p = 0 fails pays up to 1.2x what p = 1 would have cost.
    bench/tol_cost.py prints the work against tol on every public path.

Layers
    ``point_for_tol`` (the point path to tol: V contour, then the real
    axis) calls nothing above it; ``columns_for_tol`` (a column's rules,
    or ``point_for_tol`` for its members) builds on it, and
    ``batch_for_tol`` (the V contour for far triples, then
    ``columns_for_tol`` for the rest grouped by rho) on both.  The public
    functions and ``_grid`` call these; nothing here calls back up.

Arguments are taken as the public functions have checked them
(``_checks``: tol in [TOL_MIN, TOL_MAX), triples valid, the media); nothing
here checks them again.
"""

from __future__ import annotations

import math
from types import MappingProxyType

import numpy as np

from tovrane import _core
from tovrane._helpers import gauss_legendre, group_columns
from tovrane._metric import component_error, floors
from tovrane._progress import Meter
from tovrane._settings import COLUMN, POINT

__all__ = ["batch_for_tol", "columns_for_tol", "point_for_tol", "point_settings_for",
           "point_work", "rule_work", "v_eligible"]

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
# V rules for far columns: the climb's last level, and the tol below which
# it starts at p = 1 (p = 0 was 2e-9 off at worst on the tuning media, p = 1
# 2e-13): starting at 0 pays on average where p = 0 passes in more than half
# the columns (its whole-column sums are lost otherwise), or in more than a
# quarter of those whose probes are all their members (only the probes'
# half is lost).  Measured over 408 far columns of the tuning media:
# p = 0 passed in 97 % at 1e-8, 77 % at 1e-9, 31 % at 1e-10, 11 % at 1e-11.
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
V_START_TOL = 1e-9
V_START_TOL_COVERED = 1e-10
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

# tol -> point-path settings, tightest last; a tol takes the first row whose
# bound it is not below.  The third column bounds the mean integrand
# evaluations per triple (measured at most 0.92x of it over five media of
# tests/accuracy_cases.py on the standard workload's real-axis triples).
# lam_mult, depth and detour are the recommended ones (_settings.POINT).
# The two loose rows take 15-point Gauss-Kronrod panels (rule "kronrod";
# "gauss" then names the rule's size, not a Gauss order): one rule per
# accepted panel instead of Gauss bisection's three, a Kronrod value far
# more accurate than its 7-point estimate (so rtol sits above tol), and a
# ray walk that stops at its first quiet panel (point_path.hpp).  Chosen on
# every triple of tests/accuracy_cases.py's tuning columns with
# |k_m| <= POINT_MAX_CONTRAST k_p, far ones included (seeds 101-103): worst
# per-component errors 4.1e-7 at the first row, 3.9e-8 at the second
# (Gauss-12 bisection at rtol 1e-6 before: 1.4e-7); on the held-out medium
# and seeds 7.2e-8 and 7.6e-10.  The third row: 2e-9.  Evaluations on the
# lossy medium's real-axis triples of the standard workload: 438, 454 and
# 2,028 (Gauss-12 at rtol 1e-6: 1,336).
_POINT_TABLE = (
    (1e-4, dict(POINT, rtol=3e-4, gauss=15, rule="kronrod"), 530),
    (1e-6, dict(POINT, rtol=1e-5, gauss=15, rule="kronrod"), 560),
    (1e-8, dict(POINT, rtol=1e-8, gauss=16), 2_500),
)
# Below this the point path's stopping test, which compares every component
# with the row's largest, leaves small components short of tol whatever rtol
# is (3e-9 at rtol 1e-12 on |k_m| = 20 k_p, mpmath-checked): tighter requests
# are served by column rules, which converge per component.
POINT_MIN_TOL = _POINT_TABLE[-1][0]
# The table was measured up to |k_m| = 20 k_p; seawater (|k_m| ~ 270 k_p at
# 1 MHz) missed it 10x.  Beyond this the real-axis contour's results carry no
# estimate (the V contour's do, at any contrast).
POINT_MAX_CONTRAST = 25.0

# The V contour (include/tovrane/core/v_contour.hpp): in the far field the real axis
# cancels (int |u J0| / |I_0| up to 3e8 for seawater at kilometres), the V
# does not, and its refinement holds every component to tol on its own.  A
# triple takes it when the V fits the media (_core.v_angle), it is far
# (max(k_p, |k_m|) rho >= V_MIN_KRHO) and both points are near the interface
# for their distance (max(k_p z^2, |k_m| zp^2) / rho <= V_MAX_HEIGHT: higher
# up, exp(-z g_p) and exp(zp g_m) grow along the rays before the Hankel
# factor decays, the rays grow long and cancel; measured on 1,400 random far
# triples over seven media, 99 % were accepted below 10, 50 % between 30 and
# 100).  A triple the V path refuses (its own growth and cancellation
# checks, or no convergence) goes to the real-axis contour.
V_MIN_KRHO = 5.0
V_MAX_HEIGHT = 10.0
V_GAUSS = 16
# From V_LOOSE_TOL up the V's pieces take V_GAUSS_LOOSE points: its own
# per-component refinement holds tol either way, and on the standard
# workload's far triples 8 points cost 480 evaluations a triple against
# 794 (worst errors at tol 1e-6 over the tuning media 7.4e-9, held out
# 6.5e-10; at 1e-4: 2.7e-7 and 1.4e-7).
V_GAUSS_LOOSE = 8
V_LOOSE_TOL = 1e-6
V_DEPTH = 40
# The V point path's cost per evaluation (node-member sums) and evaluations
# per triple (its seed pieces and their halves; they hardly move with tol).
V_EVAL_COST = 14.0
V_EVALS = 850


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
    meet tol per component: batch_for_tol then uses column rules instead.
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
    rho = np.asarray(rho, dtype=np.float64)
    if math.isnan(_core.v_angle(float(k_p), complex(k_m))):
        return np.zeros(rho.shape, dtype=bool)
    kmax = max(float(k_p), abs(complex(k_m)))
    z = np.asarray(z, dtype=np.float64)
    zp = np.asarray(zp, dtype=np.float64)
    # over: a subnormal rho makes the quotient inf (not far, as wanted)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        height = np.maximum(float(k_p) * z * z, abs(complex(k_m)) * zp * zp) / rho
    return (rho > 0) & (kmax * rho >= V_MIN_KRHO) & (height <= V_MAX_HEIGHT)


def _real_axis_ok(k_p, k_m, tol) -> bool:
    """Does the real-axis point path meet tol?  It has no estimate of its own:
    its settings were measured to meet tol >= POINT_MIN_TOL up to
    POINT_MAX_CONTRAST."""
    return tol >= POINT_MIN_TOL and abs(complex(k_m)) <= POINT_MAX_CONTRAST * float(k_p)


def _promised(k_p, k_m, contour, tol):
    """Per triple of the point path: does its result meet tol?  The V contour
    met tol per component by its own test; the real-axis one see _real_axis_ok."""
    contour = np.asarray(contour)
    return (contour == "V") | ((contour == "real") & _real_axis_ok(k_p, k_m, tol))


def point_work(tol, far):
    """Estimated cost of the point path per triple (``far``: on the V contour),
    in node-member sums (only progress shares depend on it)."""
    return np.where(far, V_EVALS * V_EVAL_COST, _point_row(tol)[1] * POINT_EVAL_COST)


def _v_first(k_p, k_m, rho, z, zp, tol, n_threads, meter):
    """The V contour on the eligible triples: (values, status, evals, served mask).

    Rows not served (not eligible, or refused by the V path) are left for
    the caller; their values are NaN and status 0.  ``evals`` counts the V
    path's integrand evaluations, also on the rows it refused (0 on the
    others).  The V call takes its share of ``meter`` against the point
    path's cost of the others.
    """
    n = rho.shape[0]
    vals = np.full((n, 6), np.nan + 0j)
    status = np.zeros(n, dtype=np.int8)
    evals = np.zeros(n, dtype=np.int64)
    idx = np.flatnonzero(v_eligible(k_p, k_m, rho, z, zp))
    served = np.zeros(n, dtype=bool)
    if idx.size:
        gx, gw = gauss_legendre(V_GAUSS_LOOSE if tol >= V_LOOSE_TOL else V_GAUSS)
        w_v, w_rest = point_work(tol, True) * idx.size, point_work(tol, False) * (n - idx.size)
        v, st, ev, _ = _core.six_batch_v(float(k_p), complex(k_m), rho[idx], z[idx], zp[idx],
                                         float(tol), _core.V_PHI_DEG, V_DEPTH, gx, gw,
                                         int(n_threads), meter.part(w_v, w_v + w_rest))
        ok = st == _core.STATUS_OK
        served[idx[ok]] = True
        vals[idx[ok]] = v[ok]
        evals[idx] = ev  # the V path's work counts also where it was refused
        if np.any(st == _core.STATUS_CANCELLED):
            status[idx[st == _core.STATUS_CANCELLED]] = _core.STATUS_CANCELLED
            served[idx[st == _core.STATUS_CANCELLED]] = True
    return vals, status, evals, served


def point_for_tol(k_p, k_m, rho, z, zp, tol, n_threads, progress=None):
    """The point path to tol: V contour where it serves, the real-axis one elsewhere.

    Returns values, status, evals, the per-triple contour ("V" / "real")
    and the per-triple work in node-member sums (V_EVAL_COST per V
    evaluation, refused ones included, POINT_EVAL_COST per real-axis one).
    ``progress``: a callback ``(done, total)`` over the triples, or a Meter.
    """
    meter = Meter.of(progress, rho.shape[0])
    vals, status, evals, served = _v_first(k_p, k_m, rho, z, zp, tol, n_threads, meter)
    work = evals * V_EVAL_COST
    rest = np.flatnonzero(~served)
    if rest.size:
        v, st, ev = _point_call(k_p, k_m, rho[rest], z[rest], zp[rest], point_settings_for(tol),
                                n_threads, meter.part(1.0, 1.0))
        vals[rest] = v
        status[rest] = st
        evals[rest] += ev
        work[rest] += ev * POINT_EVAL_COST
    meter.finish()
    return vals, status, evals, np.where(served, "V", "real"), work


def batch_for_tol(k_p, k_m, rho, z, zp, tol, *, n_threads=0, progress=None):
    """Independent triples to ``tol``: ``(values (n, 6), info)``.

    Far triples (v_eligible) go to the V contour first, at any tol; info's
    per-triple ``contour`` says which served ("V", "real": the point path's
    real-axis contour, "column": a column rule).  The others are grouped
    into columns of equal rho (columns_for_tol), each served by whichever
    of its rules and the point path the work model finds cheaper, the
    point path only where its result meets tol (_real_axis_ok, or the V
    contour); info then also has the per-column entries of columns_for_tol
    (its per-column ``work`` excepted) and ``order``.  Per triple, info has
    ``evals``, ``status`` and ``work``: the triple's share of the call's
    work in node-member sums (a column's split evenly among its members).
    ``settings`` are the real-axis point path's (None where it promises
    nothing at this tol).
    """
    rho = np.ascontiguousarray(rho, dtype=np.float64)
    z = np.ascontiguousarray(z, dtype=np.float64)
    zp = np.ascontiguousarray(zp, dtype=np.float64)
    meter = Meter.of(progress, rho.shape[0])
    n = rho.shape[0]
    settings = point_settings_for(tol) if _real_axis_ok(k_p, k_m, tol) else None
    vals, status, evals, served = _v_first(k_p, k_m, rho, z, zp, tol, n_threads, meter)
    work = evals * V_EVAL_COST
    rest = np.flatnonzero(~served)
    contour = np.where(served, "V", "column")
    if rest.size == 0:
        meter.finish()
        return vals, dict(path="point", settings=settings, evals=evals, status=status, tol=tol,
                          contour=contour, est=np.full(n, tol), rho=rho, work=work)
    cols = group_columns(rho[rest], z[rest], zp[rest])
    v, info = columns_for_tol(k_p, k_m, cols.rho, cols.offsets, cols.z, cols.zp, tol,
                              n_threads=n_threads, progress=meter)
    vals[rest] = cols.restore(v)
    status[rest] = cols.restore(info["status"])
    evals[rest] += cols.restore(info["evals"])
    contour[rest] = cols.restore(info["contour"])
    sizes = np.diff(cols.offsets)
    work[rest] += cols.restore(np.repeat(info["work"] / np.maximum(sizes, 1), sizes))
    info = dict(info, order=rest[cols.order], rho=cols.rho, evals=evals, status=status,
                contour=contour, work=work, settings=settings)
    return vals, info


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


def _level_errors(lower, upper, k_p):
    """max component_error(lower[j], upper[j]) for each j, in one pass."""
    if not lower:
        return []
    counts = np.array([len(v) for v in lower])
    err = component_error(np.concatenate(lower), np.concatenate(upper), k_p).max(axis=1)
    return np.maximum.reduceat(err, np.concatenate([[0], np.cumsum(counts)[:-1]])).tolist()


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


def member_wise(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads, gx, gw,
                progress=None, v_tol=None):
    """Whole columns, member by member: real-axis rules (``_core.six_columns``),
    or with ``v_tol`` the V rules of ``_core.six_columns_v`` (lam_mult and
    detour unused).  The signature of the ``whole`` of columns_for_tol."""
    if v_tol is None:
        return _core.six_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads,
                                 gx, gw, progress)
    return _core.six_columns_v(k_p, k_m, rho, offsets, z, zp, p, v_tol, n_threads, gx, gw,
                               progress)[0]


def rule_work(nodes, members, moduli=False):
    """Work of one rule over ``members`` members, in node-member sums: its
    nodes built once, summed for every member (with their terms' moduli)."""
    return nodes * (members * (1.0 + MODULI_COST if moduli else 1.0) + NODE_BUILD_COST)


def _v_start(tol, covered):
    """The V rules' first p for tol; ``covered``: the probes are the
    whole column."""
    return 0 if tol >= (V_START_TOL_COVERED if covered else V_START_TOL) else 1


def _v_rules(start):
    """The V rules a column climbs through from p = ``start``: (p, Gauss size)."""
    return [(p, g) for p in range(start, V_P_MAX) for g in V_GAUSS_STEPS]


def _v_nodes(k, rule, other):
    """Nodes of ``other`` from the k nodes of ``rule`` (2**p panels of g points)."""
    (p, g), (q, h) = rule, other
    return k // (g << p) * (h << q)


def _v_columns(k_p, k_m, rho, offsets, z, zp, cols, probes, members, tol, n_threads, whole,
               vals, first_nodes, meter):
    """Far columns on V rules: {column: (p, gauss, nodes, est, work)} for those certified.

    Values of the certified columns are written into ``vals``; the others
    (declined by the V, cancelling too much, or not certified by its last
    rule) are left for the real-axis rules, with the work spent on them in
    the returned ``spent``.  Each level compares two consecutive rules of
    ``_v_rules`` on the probes.  A column whose probes are all its
    ``members`` (per column: its size, or the size it stands for) takes the
    upper rule's values (``est`` is then the lower rule's, an upper bound).
    ``first_nodes``: each column's nodes at its first rule; every call takes
    its share of ``meter`` by its estimated work.
    """
    sizes = np.diff(offsets)
    done, spent = {}, {c: 0.0 for c in cols}
    covered = {c: len(probes[c]) >= members[c] for c in cols}
    rules = {c: _v_rules(_v_start(tol, covered[c])) for c in cols}
    step = dict.fromkeys(cols, 0)  # index of each column's lower rule
    k_low = dict(first_nodes)  # nodes of each column's lower rule

    def probe_work(c, up_rule):
        k1 = _v_nodes(k_low[c], rules[c][step[c]], up_rule)
        return rule_work(k1, len(probes[c]), moduli=True)

    def by_rule(cs, up):
        out = {}
        for c in cs:
            out.setdefault(rules[c][step[c] + up], []).append(c)
        return sorted(out.items())

    def run_probes(cs, rule, progress):
        """Per column: probe values, the level's error estimate against
        ``lower``, the rounding bound, and the rule's nodes (0: declined)."""
        off, flat = _gather(offsets, cs, probes)
        v, nodes, l1 = _core.six_columns_v(k_p, k_m, rho[cs], off, z[flat], zp[flat],
                                           int(rule[0]), tol, int(n_threads),
                                           *gauss_legendre(rule[1]), progress, moduli=True)
        ups = [v[off[j]:off[j + 1]] for j in range(len(cs))]
        return zip(ups, _level_errors([lower[c] for c in cs], ups, k_p),
                   _rounding_bounds(v, l1, off, k_p), nodes.tolist())

    def run_whole(cs, rule, progress):
        off, flat = _gather(offsets, cs)
        v = whole(k_p, k_m, rho[cs], off, z[flat], zp[flat], COLUMN_LAM_MULT, int(rule[0]),
                  COLUMN_DETOUR, int(n_threads), *gauss_legendre(rule[1]), progress, v_tol=tol)
        return {c: v[off[j]:off[j + 1]] for j, c in enumerate(cs)}

    # First level: the whole column (most stop here) and the probes at the next rule.
    first = {}
    left = sum(rule_work(k_low[c], sizes[c]) + probe_work(c, rules[c][1]) for c in cols)
    for rule, cs in by_rule(cols, 0):
        w = sum(rule_work(k_low[c], sizes[c]) for c in cs)
        first.update(run_whole(cs, rule, meter.part(w, left)))
        left -= w
    lower = {c: v[probes[c]] for c, v in first.items()}
    accepted = {}  # column -> (rule, nodes, est, values or None)
    active = list(cols)
    while active:
        nxt = []
        groups = by_rule(active, 1)
        works = [sum(probe_work(c, up_rule) for c in cs) for up_rule, cs in groups]
        # and the whole columns still to come (rising columns are expected to need one)
        left = sum(works) + sum(rule_work(a[1], sizes[c]) for c, a in accepted.items()
                                if a[3] is None)
        left += sum(rule_work(k_low[c], sizes[c]) for c in active
                    if step[c] > 0 and not covered[c])
        for (up_rule, cs), w in zip(groups, works):
            part = meter.part(w, left)
            left -= w
            for c, (up, e, bound, k1) in zip(cs, run_probes(cs, up_rule, part)):
                low_rule = rules[c][step[c]]
                k0 = _v_nodes(k1, up_rule, low_rule)
                if step[c] == 0:
                    spent[c] += rule_work(k0, sizes[c])
                spent[c] += rule_work(k1, len(probes[c]), moduli=True)
                if k1 == 0:
                    continue  # declined: the real axis takes it
                if not bound <= tol:
                    continue  # cancels too much for tol (NaN too)
                if e <= tol / SAFETY:
                    accepted[c] = ((up_rule, k1, e, up) if covered[c] else
                                   (low_rule, k0, e, first[c] if step[c] == 0 else None))
                elif step[c] + 2 < len(rules[c]):
                    lower[c] = up
                    k_low[c] = k1
                    step[c] += 1
                    nxt.append(c)
        active = nxt
    for c, (_, _, _, v) in accepted.items():
        if v is not None:
            vals[offsets[c]:offsets[c + 1]] = v
    later = [c for c, a in accepted.items() if a[3] is None]
    left = sum(rule_work(accepted[c][1], sizes[c]) for c in later)
    for rule in sorted({accepted[c][0] for c in later}):
        cs = [c for c in later if accepted[c][0] == rule]
        w = sum(rule_work(accepted[c][1], sizes[c]) for c in cs)
        for c, v in run_whole(cs, rule, meter.part(w, left)).items():
            vals[offsets[c]:offsets[c + 1]] = v
            spent[c] += rule_work(accepted[c][1], sizes[c])
        left -= w
    for c, ((q, g), k, e, _) in accepted.items():
        done[c] = (q, g, k, e, spent.pop(c))
    meter.finish()
    return done, spent


def columns_for_tol(k_p, k_m, rho, offsets, z, zp, tol, *, n_threads=0, p_max=REAL_P_MAX,
                    progress=None, cost_sizes=None, whole=None):
    """Concatenated columns, each evaluated to ``tol``.

    Returns ``(values (n, 6), info)`` with ``info`` a dict of per-column arrays
    ``p`` (-1 for the point path), ``rule`` ("real": the real-axis rule of
    the specified column path, "V": a V rule, "" for the point path),
    ``gauss`` (points per panel of the rule, 0 for the point path),
    ``nodes``, ``est`` (estimated error in the metric; for the point path
    its rtol; a column of at most six members, probed whole, keeps the
    upper rule's values: ``p`` and ``nodes`` are then that rule's and
    ``est`` the lower one's, a bound), ``path`` ("column" / "point") and
    ``work`` (the column's share of the call, in node-member sums:
    ``rule_work`` over every rule it was evaluated with, plus the point
    path's work: V_EVAL_COST per evaluation on the V contour,
    POINT_EVAL_COST per one on the real axis), and
    per-member ``evals`` (point-path integrand evaluations, 0 on the column path)
    and ``status`` (the point path's, 0 on the column path).

    ``progress(done, total)`` (or a Meter), when given, follows every
    compiled call, counted in members: each call moves it through its share
    of the work still estimated (``rule_work``, and the point path's
    evaluations), reaching ``total`` at the end.

    ``cost_sizes`` (per column) replaces the member counts that the point
    path's cost is weighed against: a caller whose columns hold only the
    probes of larger ones (six_grid) gives the full sizes.  ``whole``, with
    the signature of ``member_wise``, evaluates whole columns instead
    of it (the probes stay on ``_core.six_columns``).

    The point path takes a column only when it is cheaper and tol >=
    POINT_MIN_TOL, or when no rule up to p_max (or within MAX_RULE_NODES)
    meets tol; in that last case the column's ``est`` is NaN: nothing is
    promised for it.
    """
    k_p = float(k_p)
    k_m = complex(k_m)
    rho = np.ascontiguousarray(rho, dtype=np.float64)
    offsets = np.ascontiguousarray(offsets, dtype=np.int64)
    z = np.ascontiguousarray(z, dtype=np.float64)
    zp = np.ascontiguousarray(zp, dtype=np.float64)
    nc = rho.shape[0]
    n = z.shape[0]
    sizes = np.diff(offsets)
    whole_columns = member_wise if whole is None else whole
    vals = np.full((n, 6), np.nan + 0j)
    p_of = np.full(nc, -1, dtype=np.int64)
    gauss = np.zeros(nc, dtype=np.int64)
    nodes = np.zeros(nc)
    est = np.full(nc, np.nan)
    evals = np.zeros(n, dtype=np.int64)
    pt_evals = _point_row(tol)[1]
    # Where the point path may take a column: where its result meets tol,
    # on the real-axis contour or on the V contour (any tol) for every member.
    point_ok = np.full(nc, _real_axis_ok(k_p, k_m, tol))
    far = v_eligible(k_p, k_m, np.repeat(rho, sizes), z, zp)

    live = [c for c in range(nc) if sizes[c] > 0]
    probes = _probes_of(offsets, z, zp)
    s_min = np.zeros(nc)
    far_all = np.zeros(nc, dtype=bool)
    if live:
        starts = offsets[:-1][live]
        s_min[live] = np.minimum.reduceat(z - zp, starts)
        far_all[live] = np.logical_and.reduceat(far, starts)
    point_ok |= far_all
    rule = np.full(nc, "", dtype=object)
    work = np.zeros(nc)
    to_point = []
    v_cols = [c for c in live if far_all[c]]
    m_of = sizes if cost_sizes is None else cost_sizes  # the members a column stands for
    meter = Meter.of(progress, n)
    w_point = point_work(tol, far_all) * sizes  # per column, for the progress shares

    sizes_known = {}

    def size(c, p):
        k = sizes_known.get((c, p))
        if k is None:
            k = sizes_known[(c, p)] = _core.rule_size(k_p, k_m, float(rho[c]), s_min[c],
                                                      COLUMN_LAM_MULT, int(p), COLUMN_GAUSS)
        return k

    def too_costly(c, p, first):
        """True when checking p costs more than the point path for the column."""
        m = m_of[c]
        k0, k1 = size(c, p), size(c, p + 1)
        if k1 > MAX_RULE_NODES:
            return True
        if not point_ok[c]:
            return False
        # past the first level the lower rule's probes are already known
        cost = rule_work(k1, len(probes[c]))
        if first or len(probes[c]) < m:
            cost += rule_work(k0, m)
        return cost > m * POINT_EVAL_COST * pt_evals

    def first_work(c):
        """Estimated work of a column's first level on the real axis (for progress)."""
        if too_costly(c, P_START, True):
            return w_point[c]
        return (rule_work(size(c, P_START), sizes[c])
                + rule_work(size(c, P_START + 1), len(probes[c]), moduli=True))

    if v_cols:
        # The V point path where it is cheaper than the first level of V rules
        # (a column of a few members: the certificate's second rule costs twice
        # the first).  A column the V declines goes on to the real axis.
        box = column_boxes(offsets, z, zp)
        start = np.array([_v_start(tol, len(probes[c]) >= m_of[c]) for c in v_cols])
        k_first = np.zeros(len(v_cols), dtype=np.int64)
        for q in (0, 1):
            sel = np.flatnonzero(start == q)
            if sel.size:
                cs = np.asarray(v_cols)[sel]
                k_first[sel] = _core.v_rule_nodes(k_p, k_m, rho[cs], box[cs], q,
                                                  V_GAUSS_STEPS[0], tol)
        low, up = _v_rules(0)[:2]  # the first level's two rules (their ratio holds at any p)
        m_v = np.asarray(m_of)[v_cols]
        n_probes = np.array([len(probes[c]) for c in v_cols], dtype=np.int64)
        cost = (rule_work(k_first, m_v)
                + rule_work(_v_nodes(k_first, low, up), n_probes, moduli=True))
        cheaper = set(np.asarray(v_cols)[(k_first > 0) & (cost > m_v * V_EVALS * V_EVAL_COST)]
                      .tolist())
        to_point.extend(sorted(cheaper))
        # Not the real axis first, even where its first rule is smaller: on
        # far members it can sit at an error floor that its nested estimate
        # does not see (1.2e-10 for seawater at |k_m| rho = 17, 2e-12 at
        # |k_m| = 20 k_p, rho = 0.5, with heights ~1e-3: the same error at
        # every p and panel size, mpmath-checked; the V met both to 4e-13).
        first_nodes = dict(zip(v_cols, k_first.tolist()))
        v_cols = [c for c, k in zip(v_cols, k_first) if k > 0 and c not in cheaper]
        live = [c for c in live if c not in cheaper]
        # the V columns' share of the progress, against the rest's first estimate
        w_v = sum(rule_work(first_nodes[c], sizes[c])
                  + rule_work(_v_nodes(first_nodes[c], low, up), len(probes[c]), moduli=True)
                  for c in v_cols)
        v_set = set(v_cols)
        w_rest = (sum(w_point[c] for c in cheaper)
                  + sum(first_work(c) for c in live if c not in v_set)) if v_cols else 0.0
        done, spent = _v_columns(k_p, k_m, rho, offsets, z, zp, v_cols, probes, m_of, tol,
                                 n_threads, whole_columns, vals, first_nodes,
                                 meter.child(w_v, w_v + w_rest))
        for c, (q, g, k0, e, w) in done.items():
            p_of[c], gauss[c], nodes[c], est[c], work[c], rule[c] = q, g, k0, e, w, "V"
        for c, w in spent.items():
            work[c] += w
        live = [c for c in live if c not in done]

    def run(cols, p, whole, progress=None):
        """Values per column: of all members (whole) or of the probes."""
        off, flat = _gather(offsets, cols, None if whole else probes)
        v = (whole_columns if whole else _core.six_columns)(
            k_p, k_m, rho[cols], off, z[flat], zp[flat], COLUMN_LAM_MULT, int(p), COLUMN_DETOUR,
            int(n_threads), *gauss_legendre(COLUMN_GAUSS), progress)
        return [v[off[j]:off[j + 1]] for j in range(len(cols))]

    k_max = max(k_p, abs(k_m))

    near_bound = KAPPA_NEAR * max(1.0, abs(k_m) / k_p) * _core.V_ROUND

    def kappa_needed(c):
        kr = k_max * rho[c]
        return kr >= KAPPA_MIN_KRHO or (kr >= 1.0 and near_bound > tol / SAFETY)

    def probe_work(c, p, moduli=False):
        return rule_work(size(c, p), len(probes[c]), moduli=moduli)

    def probes_with_rounding(cols, p, left):
        """Probe values per column at p, and each column's rounding bound
        V_ROUND * max sum|term| / max(|I|, sigma) (0 where it cannot bite:
        kappa_needed).  ``left``: the work still estimated, for progress."""
        need, rest = [], []
        for c in cols:
            (need if kappa_needed(c) else rest).append(c)
        w = sum(probe_work(c, p) for c in rest)
        out = dict(zip(rest, run(rest, p, False, meter.part(w, left))))
        bound = dict.fromkeys(cols, 0.0)
        if need:
            w_need = sum(probe_work(c, p, True) for c in need)
            off, flat = _gather(offsets, need, probes)
            v, l1 = _core.six_columns(k_p, k_m, rho[need], off, z[flat], zp[flat],
                                      COLUMN_LAM_MULT, int(p), COLUMN_DETOUR, int(n_threads),
                                      *gauss_legendre(COLUMN_GAUSS),
                                      meter.part(w_need, left - w), True)
            out.update((c, v[off[j]:off[j + 1]]) for j, c in enumerate(need))
            bound.update(zip(need, _rounding_bounds(v, l1, off, k_p)))
        return [out[c] for c in cols], bound

    gave_up = []  # sent to the point path without meeting tol
    accepted = {}  # column -> p to evaluate the whole column at
    rounding = {}  # column -> its rounding bound (probes_with_rounding)
    p = P_START
    active = []
    for c in live:
        if too_costly(c, p, True):
            to_point.append(c)
            if not point_ok[c]:  # the rule is too large, not the point path cheaper
                gave_up.append(c)
        else:
            active.append(c)
    first = True
    kept = {}  # column -> its probes at the rule the next level starts from

    def whole_work(c, p):
        return rule_work(size(c, p), sizes[c])

    def later_work():
        """Estimated work after this level: whole columns due, the point path."""
        return (sum(whole_work(c, q) for c, q in accepted.items())
                + float(w_point[to_point].sum()))

    while active:
        # First level: the whole column (most columns stop here); later, probes
        # only, and the lower rule's values are the previous level's upper ones.
        fresh = [c for c in active if c not in kept]
        w_fresh = [rule_work(size(c, p), sizes[c] if first else len(probes[c])) for c in fresh]
        w_up = [probe_work(c, p + 1, first and kappa_needed(c)) for c in active]
        left = sum(w_fresh) + sum(w_up) + later_work()
        if not first:  # a column rising now is expected to be evaluated whole once more
            left += sum(whole_work(c, p) for c in active if len(probes[c]) < m_of[c])
        part = meter.part(sum(w_fresh), left)
        for c, v, w in zip(fresh, run(fresh, p, first, part) if fresh else [], w_fresh):
            kept[c] = v
            work[c] += w
        left -= sum(w_fresh)
        lower = [kept.pop(c) for c in active]
        if first:
            upper, bound = probes_with_rounding(active, p + 1, left)
            rounding.update(bound)
        else:
            upper = run(active, p + 1, False, meter.part(sum(w_up), left))
        for c, w in zip(active, w_up):
            work[c] += w
        nxt = []
        lows = [lo_v[probes[c]] if first else lo_v for c, lo_v in zip(active, lower)]
        ests = _level_errors(lows, upper, k_p)
        for c, lo_v, up_v, e in zip(active, lower, upper, ests):
            if not rounding[c] <= tol / SAFETY:
                # its terms cancel: rounding alone could cost tol, whatever p
                to_point.append(c)
                if not point_ok[c]:
                    gave_up.append(c)
            elif e <= tol / SAFETY:  # NaN never passes
                est[c] = e
                rule[c] = "real"
                if len(probes[c]) >= m_of[c]:  # probed whole: keep the upper rule
                    p_of[c], nodes[c] = p + 1, size(c, p + 1)
                    vals[offsets[c]:offsets[c + 1]] = up_v
                    continue
                p_of[c], nodes[c] = p, size(c, p)
                if first:
                    vals[offsets[c]:offsets[c + 1]] = lo_v
                else:
                    accepted[c] = p
            elif p + 1 > p_max or too_costly(c, p + 1, False):
                to_point.append(c)
                if not point_ok[c] or p + 1 > p_max:
                    gave_up.append(c)
            else:
                nxt.append(c)
                kept[c] = up_v
        active = nxt
        first = False
        p += 1

    # Whole columns, one call per p.
    left = later_work()
    for pc in sorted(set(accepted.values())):
        cols = [c for c, q in accepted.items() if q == pc]
        w = 0.0
        for c in cols:
            w += whole_work(c, pc)
            work[c] += rule_work(size(c, pc), sizes[c])
        sub_off, flat = _gather(offsets, cols)
        vals[flat] = whole_columns(k_p, k_m, rho[cols], sub_off, z[flat], zp[flat],
                                   COLUMN_LAM_MULT, int(pc), COLUMN_DETOUR, int(n_threads),
                                   *gauss_legendre(COLUMN_GAUSS), meter.part(w, left))
        left -= w

    status = np.zeros(n, dtype=np.int8)
    contour = np.full(n, "column")
    if to_point:
        to_point.sort()
        sub, flat = _gather(offsets, to_point)
        r = np.repeat(rho[to_point], sizes[to_point])
        v, st, ev, cn, w = point_for_tol(k_p, k_m, r, z[flat], zp[flat], tol, n_threads,
                                          meter.child(1.0, 1.0))
        vals[flat] = v
        status[flat] = st
        evals[flat] = ev
        contour[flat] = cn
        np.add.at(work, np.repeat(to_point, sizes[to_point]), w)
        # per column (none is empty): all on the V contour, or all promised
        cn = contour[flat]
        on_v = np.logical_and.reduceat(cn == "V", sub[:-1])
        promised = np.logical_and.reduceat(_promised(k_p, k_m, cn, tol), sub[:-1])
        ok = on_v | (~np.isin(to_point, gave_up) & promised)
        est[to_point] = np.where(ok, tol, np.nan)

    meter.finish()
    gauss[rule == "real"] = COLUMN_GAUSS
    path = np.where(p_of >= 0, "column", "point")
    path[sizes == 0] = "empty"
    info = dict(p=p_of, gauss=gauss, nodes=nodes, est=est, path=path, evals=evals, status=status,
                tol=tol, work=work, contour=contour, rule=rule.astype(str))
    return vals, info
