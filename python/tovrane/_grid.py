"""Grid columns: every field height with every source height, per distance.

The whole-column evaluator of six_columns (``grid_columns``): the grids
inside columns summed by the grid kernel, the other members member-wise.
It takes checked arguments and a rule, and chooses no route (that is
``tovrane._router``'s).
"""

from __future__ import annotations

import numpy as np

from tovrane import _accuracy, _core
from tovrane._progress import Meter

__all__ = ["GRID_MIN_MEMBERS", "GRID_MIN_SIDE", "grid_columns", "member_wise"]

# A column of six_columns goes to the grid kernel when its members include
# every pair of at least GRID_MIN_SIDE field heights and GRID_MIN_SIDE source
# heights, and at least GRID_MIN_MEMBERS such pairs.  Measured
# per column against the member-wise sums (bench/grid.py --shapes, one core,
# rule included): 4x4 0.98x, 5x5 1.14x, 4x6 1.18x, 3x12 1.24x, 6x6 1.35x,
# 8x8 1.7x, 16x16 3.3x, 32x32 5.9x; two-wide grids gain later (2x16 1.0x,
# 2x32 1.4x) and stay member-wise.  Values then differ from the member-wise
# sums by rounding only (the same terms in another order).
# Looking for grids costs about 3 % of the benchmark column fill, which has
# none; a 32x32 grid with 100 scattered members at the same rho ran 2.5x.
GRID_MIN_SIDE = 3
GRID_MIN_MEMBERS = 24


def _grid_in(z: np.ndarray, zp: np.ndarray):
    """The largest grid among a column's members, or None when it is too small.

    The grid: the field heights that share one set of source heights, and
    that set (for a column of all pairs, all of them).  Returns (field
    heights, source heights, local indices of the members in it, and their
    field and source index in the grid); repeated members are all in it.
    """
    hz, iz = np.unique(z, return_inverse=True)
    hp, ip = np.unique(zp, return_inverse=True)
    iz, ip = iz.ravel(), ip.ravel()
    pairs = np.unique(iz * hp.size + ip)
    if pairs.size == hz.size * hp.size:
        zs, ps = np.arange(hz.size), np.arange(hp.size)
    else:
        pz, pp = pairs // hp.size, pairs % hp.size
        # Only field heights with enough source heights can be in a grid
        # (a column of scattered heights has none: no loop over them).
        keep = np.bincount(pz, minlength=hz.size)[pz] >= GRID_MIN_SIDE
        if np.unique(pz[keep]).size < GRID_MIN_SIDE:
            return None
        pz, pp = pz[keep], pp[keep]
        cuts = np.flatnonzero(np.diff(pz)) + 1
        by_set = {}  # source-height set -> field heights that have exactly it
        for zi, run in zip(pz[np.r_[0, cuts]], np.split(pp, cuts)):
            by_set.setdefault(run.tobytes(), (run, []))[1].append(zi)
        ps, zl = max(by_set.values(), key=lambda v: v[0].size * len(v[1]))
        zs = np.array(zl)
    if (min(zs.size, ps.size) < GRID_MIN_SIDE or zs.size * ps.size < GRID_MIN_MEMBERS):
        return None
    sel = np.flatnonzero(np.isin(iz, zs))
    return hz[zs], hp[ps], sel, np.searchsorted(zs, iz[sel]), np.searchsorted(ps, ip[sel])


def member_wise(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads, gx, gw,
                progress=None, v_tol=None):
    """Whole columns, member by member: real-axis rules (``_core.six_columns``),
    or with ``v_tol`` the V rules of ``_core.six_columns_v`` (lam_mult and
    detour unused).  The signature of the router's ``whole`` column evaluators
    (``grid_columns`` too)."""
    if v_tol is None:
        return _core.six_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads,
                                 gx, gw, progress)
    return _core.six_columns_v(k_p, k_m, rho, offsets, z, zp, p, v_tol, n_threads, gx, gw,
                               progress)[0]


def grid_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads, gx, gw,
                 progress=None, v_tol=None):
    """``_core.six_columns`` with the grids in its columns summed by the grid kernel.

    Same arguments and result.  In each column the largest grid of members
    (field heights sharing one set of source heights; see GRID_MIN_SIDE,
    GRID_MIN_MEMBERS) is summed as a grid, with the rule the column path
    builds for the whole column (its closest pair fixes it); columns with
    the same grid and rule share one call.  The other members go to
    ``_core.six_columns`` together, each column's with its closest pair
    added when that lies in the grid, so that their rule is the column's
    too.  Every value is thus the member-wise sum up to rounding.

    With ``v_tol`` the rules are V rules (``_core.six_columns_v`` at level
    ``p``; lam_mult and detour unused), each for the box of its whole
    column's heights, in the grid kernel as in the member-wise sums.
    """
    rho = np.ascontiguousarray(rho, np.float64)
    offsets = np.ascontiguousarray(offsets, np.int64)
    z = np.ascontiguousarray(z, np.float64)
    zp = np.ascontiguousarray(zp, np.float64)
    groups = {}  # (field heights, source heights, rule) -> [(column, members, iz, ip)]
    rest_cols = []  # (column, members, extra closest pair or -1)
    # V rules: each column's box of heights
    boxes = None if v_tol is None else _accuracy.column_boxes(offsets, z, zp)
    for c in range(rho.size):
        lo, hi = int(offsets[c]), int(offsets[c + 1])
        g = _grid_in(z[lo:hi], zp[lo:hi]) if hi - lo >= GRID_MIN_MEMBERS else None
        if g is None:
            rest_cols.append((c, np.arange(lo, hi), -1))
            continue
        hz, hp, sel, iz, ip = g
        sep = z[lo:hi] - zp[lo:hi]
        close = int(np.argmin(sep))
        s_rule = float(sep[close]) if sep[close] < hz[0] - hp[-1] else float("nan")
        if v_tol is not None:
            s_rule = float("nan")  # the box fixes a V rule
            key = (hz.tobytes(), hp.tobytes(), boxes[c].tobytes())
        else:
            key = (hz.tobytes(), hp.tobytes(), None if np.isnan(s_rule) else s_rule)
        groups.setdefault(key, (hz, hp, s_rule, c, []))[4].append((c, lo + sel, iz, ip))
        if sel.size < hi - lo:
            others = np.setdiff1d(np.arange(hi - lo), sel)
            # the closest pair fixes a real-axis rule (a V rule: the box)
            add = v_tol is None and np.isnan(s_rule)
            rest_cols.append((c, lo + others, lo + close if add else -1))
    if not groups:
        return member_wise(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour,
                                     n_threads, gx, gw, progress, v_tol=v_tol)
    n = z.size
    out = np.empty((n, 6), np.complex128)
    # progress in members, each call's share by its members
    meter, left = Meter(progress, n), n
    for hz, hp, s_rule, c0, cols in groups.values():
        idx = np.array([c for c, _, _, _ in cols])
        k = int(sum(m.size for _, m, _, _ in cols))
        vals = _core.six_grid(k_p, k_m, rho[idx], hz, hp, lam_mult, p, detour, n_threads, gx, gw,
                              meter.part(k, left), s_rule, None if v_tol is None else boxes[c0],
                              float("nan") if v_tol is None else v_tol)
        left -= k
        for j, (c, members, iz, ip) in enumerate(cols):
            out[members] = vals[j, iz, ip]
    if rest_cols:
        flat = [np.r_[m, [x]] if x >= 0 else m for _, m, x in rest_cols]
        sub = np.concatenate([[0], np.cumsum([f.size for f in flat])]).astype(np.int64)
        cols = np.array([c for c, _, _ in rest_cols])
        allm = np.concatenate(flat)
        if v_tol is None:
            v = _core.six_columns(k_p, k_m, rho[cols], sub, z[allm], zp[allm], lam_mult, p,
                                  detour, n_threads, gx, gw, meter.part(left, left))
        else:
            v = _core.six_columns_v(k_p, k_m, rho[cols], sub, z[allm], zp[allm], p, v_tol,
                                    n_threads, gx, gw, meter.part(left, left), boxes[cols])[0]
        for j, (_, m, _) in enumerate(rest_cols):
            out[m] = v[sub[j]:sub[j] + m.size]
    meter.finish()
    return out
