"""Grid columns: every field height with every source height, per distance."""

from __future__ import annotations

import numpy as np

from tovrane import _accuracy, _checks, _core
from tovrane._failures import settle_failures, warn_uncertified, warn_unverified
from tovrane._helpers import gauss_legendre
from tovrane._progress import Meter, reporter

__all__ = ["six_grid", "grid_columns", "columns_route"]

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


def _axis(name: str, value) -> np.ndarray:
    arr = _checks._real_array(name, value)
    if arr.ndim > 1:
        raise ValueError(f"{name} must be a scalar or 1-D, got shape {arr.shape}")
    return np.ascontiguousarray(_checks.coordinate(name, np.atleast_1d(arr)))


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
        return _accuracy.member_wise(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour,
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


def columns_route(k_p, k_m, rho, offsets, z, zp, tol, rule, n_threads, progress=None):
    """Concatenated columns as :func:`tovrane.six_columns` computes them: ``(values, info)``.

    ``rule`` None: each column to ``tol`` (``_accuracy.columns_for_tol``,
    its whole columns through :func:`grid_columns`), ``info`` its dict.
    Otherwise ``(lam_mult, p, detour, gx, gw)``: that rule for every column
    (:func:`grid_columns`), ``info`` None.  A column's values depend on its
    own members only, so any grouping of whole columns into calls (Dask
    tasks) gives the same bits.
    """
    if rule is None:
        return _accuracy.columns_for_tol(k_p, k_m, rho, offsets, z, zp, tol,
                                         n_threads=n_threads, progress=progress,
                                         whole=grid_columns)
    lam_mult, p, detour, gx, gw = rule
    return grid_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads, gx, gw,
                        progress), None


def _grid_for_tol(k_p, k_m, r, h, hp, tol, nt, report):
    """six_grid to ``tol``: (values (len(r), len(h), len(hp), 6), info).

    Each rho's p comes from columns_for_tol on the grid's four corners (the
    closest and the farthest pair, and the two mixed ones: the hardest
    members, and the same rule as the whole grid), weighed against the
    point path for all of the grid's members; the grid is then summed at
    that p, or by the point path where columns_for_tol chose it.
    """
    nr, a, b = r.size, h.size, hp.size
    zc = np.array([h.min(), h.min(), h.max(), h.max()])
    pc = np.array([hp.max(), hp.min(), hp.max(), hp.min()])
    # Progress shares (members): the corners' two rules against one rule over
    # the grid, counted per node of the first rule.
    meter = Meter(report, nr * a * b)
    work = _accuracy.rule_work
    w_corners = nr * (work(1, 4) + work(2, 4, moduli=True))
    _, inf = _accuracy.columns_for_tol(k_p, k_m, r, np.arange(nr + 1, dtype=np.int64) * 4,
                                       np.tile(zc, nr), np.tile(pc, nr), tol, n_threads=nt,
                                       cost_sizes=np.full(nr, a * b),
                                       progress=meter.child(w_corners,
                                                            w_corners + nr * work(1, a * b)))
    out = np.empty((nr, a, b, 6), np.complex128)
    evals = np.zeros((nr, a, b), np.int64)
    status = np.zeros((nr, a, b), np.int8)
    p_of, rule, gauss = inf["p"], inf["rule"], inf["gauss"]
    box = np.array([h.min(), h.max(), hp.min(), hp.max()])
    rules = {(k, int(q), int(n)) for k, q, n in zip(rule, p_of, gauss) if q >= 0}
    pt = np.flatnonzero(p_of < 0)
    w_rho = work(inf["nodes"], a * b)
    # per rho: the corners' work, then the grid's sums or its point path
    spent = inf["work"] + np.where(p_of >= 0, w_rho, 0.0)
    left = w_rho[p_of >= 0].sum() + pt.size * a * b * _accuracy.point_work(tol, False)
    for kind, pv, g in sorted(rules):
        sel = np.flatnonzero((p_of == pv) & (rule == kind) & (gauss == g))
        v_box, v_tol = (box, tol) if kind == "V" else (None, float("nan"))
        out[sel] = _core.six_grid(k_p, k_m, r[sel], h, hp, _accuracy.COLUMN_LAM_MULT, pv,
                                  _accuracy.COLUMN_DETOUR, nt, *gauss_legendre(g),
                                  meter.part(w_rho[sel].sum(), left), float("nan"), v_box, v_tol)
        left -= w_rho[sel].sum()
    if pt.size:
        R, Z, ZP = np.meshgrid(r[pt], h, hp, indexing="ij")
        # the point path as six_batch runs it: far members on the V contour
        v, st, ev, _, w = _accuracy.point_for_tol(k_p, k_m, R.ravel(), Z.ravel(), ZP.ravel(),
                                                   tol, nt, meter.child(1.0, 1.0))
        out[pt] = v.reshape(pt.size, a, b, 6)
        status[pt] = st.reshape(pt.size, a, b)
        evals[pt] = ev.reshape(pt.size, a, b)
        spent[pt] += w.reshape(pt.size, a * b).sum(axis=1)
    meter.finish()
    info = dict(rho=r, p=p_of, rule=rule, gauss=gauss, nodes=inf["nodes"], est=inf["est"],
                path=inf["path"], tol=tol, evals=evals, status=status, work=spent)
    return out, info


def six_grid(k_p, k_m, rho, z, zp, *, tol=None, p=None, gauss=None, lam_mult=None, detour=None,
             n_threads=None, progress=False, info=False):
    """The six integrals for every pair of field and source heights, per distance.

    For each ``rho[i]``, the members ``(z[j], zp[l])`` for all ``j`` and
    ``l`` form one column of the column path: one quadrature rule (the rule
    :func:`six_columns` builds for that column; it depends on the closest
    pair, ``min(z) - max(zp)``) summed for all ``len(z) * len(zp)`` members
    at once as a matrix product.  That takes ``len(z) + len(zp)``
    exponentials per node instead of one per member and node, and is several
    times faster than :func:`six_columns` on the same members.

    Parameters
    ----------
    k_p, k_m
        As in :func:`six_batch`.
    rho : float or array_like of float, 1-D
        Horizontal distances, in m: finite, >= 0.
    z : float or array_like of float, 1-D
        Field-point heights, in m: finite, >= 0.
    zp : float or array_like of float, 1-D
        Source heights, in m: finite, <= 0.  No pair may coincide
        (``rho = z = zp = 0``).
    tol : float, optional
        As in :func:`six_columns`: each rho's ``p`` is raised until the rules
        ``p`` and ``p + 1`` differ by less than tol / 4 on the grid's four
        corners (closest and farthest pair, and the two mixed ones), with
        the same estimate and the same choice of contour (real axis, or the
        V for a far rho, its rule made for the grid's box of heights:
        ``_accuracy.columns_for_tol``); a rho that the point path would
        serve more cheaply (weighed for all ``len(z) * len(zp)`` members),
        or that no rule meets, goes to the point path, member by member.  Any expert setting below,
        when given, makes the call the plain fixed-rule path.
    p, gauss, lam_mult, detour : optional
        The column rule, as in :func:`six_columns`; each one not given (None)
        takes its recommended value (``tovrane._settings.COLUMN``).
    n_threads : int or None, optional
        As in :func:`six_batch`.  Results do not depend on it.
    progress : bool or callable, optional
        Show progress, counted in members (see :func:`six_batch`).
    info : bool, optional
        Also return a dict as :func:`six_columns` does: per rho ``rho``,
        ``p`` (-1: point path), ``rule``, ``gauss``, ``nodes``, ``est`` (NaN: nothing
        promised), ``path``; per member ``evals`` and ``status``, shape
        ``(len(rho), len(z), len(zp))``.

    Returns
    -------
    ndarray of complex128, shape ``(len(rho), len(z), len(zp), 6)``
        ``out[i, j, l]`` holds ``I_0 .. I_5`` for ``(rho[i], z[j], zp[l])``;
        a scalar argument counts as an axis of length 1 (and the info dict
        when ``info``).

    Raises
    ------
    TypeError, ValueError
        As in :func:`six_batch`; also an argument of more than one dimension.
    RuntimeError
        A member sent to the point path did not converge (as in
        :func:`six_columns`).
    MemoryError
        A column's rule cannot fit in memory (very large ``rho``, ``p`` or
        Gauss size).
    KeyboardInterrupt
        Ctrl-C: the computation stops within about 0.1 s.

    See Also
    --------
    six_columns : the same integrals for arbitrary triples.

    Notes
    -----
    With the same rule (the same expert settings) every value is within
    rounding of the member-wise sums of :func:`six_columns` on the same
    members (the two sum the same terms in different orders; six_columns
    itself routes such columns here).  With ``tol`` the two may choose
    different ``p``: six_grid probes the grid's corners.  Results are
    bitwise identical for every thread count, and on CPUs with and without
    AVX-512.

    Examples
    --------
    >>> import numpy as np, tovrane
    >>> k_p, k_m = 1.0, np.sqrt(10 - 5j)
    >>> z = np.linspace(0.0, 1.0, 32)              # field heights
    >>> zp = -np.linspace(0.01, 1.0, 32)           # source heights
    >>> tovrane.six_grid(k_p, k_m, [0.5, 2.0], z, zp).shape
    (2, 32, 32, 6)
    """
    k_p = _checks.check_k_p(k_p)
    k_m = _checks.check_k_m(k_m, k_p)
    tol = _checks.check_tol(tol)
    given, (lam_mult, p, detour), (gx, gw) = _checks.column_settings(p, gauss, lam_mult, detour)
    nt = _checks.check_n_threads(n_threads)
    progress = _checks.check_progress(progress)
    info = _checks.check_flag("info", info)
    r, h, hp = _axis("rho", rho), _axis("z", z), _axis("zp", zp)
    _checks.check_rho_phase(r, k_p, k_m)
    if h.size and hp.size:
        # The closest pair has the smallest R of every member: the extension's
        # rule on it decides for the whole grid.
        j, l = int(np.argmin(h)), int(np.argmax(hp))
        i = int(_core.first_bad_triple(r, np.full(r.size, h[j]), np.full(r.size, hp[l])))
        if i >= 0:
            shape = (r.size, h.size, hp.size)
            raise _checks.coincide(shape, np.ravel_multi_index((i, j, l), shape), r[i], h[j],
                                   hp[l])
    total = r.size * h.size * hp.size
    if not given and total:
        warn_unverified(k_p, k_m, r, h, hp, "six_grid")

        with reporter(progress, total, "tovrane.six_grid", "members") as report:
            vals, inf = _grid_for_tol(k_p, k_m, r, h, hp, tol, nt, report)
        if (inf["status"] != _core.STATUS_OK).any():
            R, Z, ZP = np.meshgrid(r, h, hp, indexing="ij")
            settle_failures(vals.reshape(-1, 6), inf["status"].ravel(), R.ravel(), Z.ravel(),
                            ZP.ravel(), inf["status"].shape, "raise", "six_grid", offers_nan=False)
        warn_uncertified(inf, "six_grid")
        return (vals, inf) if info else vals
    with reporter(progress, total, "tovrane.six_grid", "members") as report:
        vals = _core.six_grid(k_p, k_m, r, h, hp, lam_mult, p, detour, nt, gx, gw, report)
    if not info:
        return vals
    s_min = float(h.min() - hp.max()) if h.size and hp.size else 0.0
    nodes = np.array([_core.rule_size(k_p, k_m, float(x), s_min, lam_mult, p, gx.shape[0])
                      for x in r]) if h.size and hp.size else np.zeros(r.size)
    shape = (r.size, h.size, hp.size)
    return vals, dict(rho=r, p=np.full(r.size, p), gauss=np.full(r.size, gx.shape[0]), nodes=nodes,
                      est=np.full(r.size, np.nan),
                      path=np.full(r.size, "column"), tol=None, evals=np.zeros(shape, np.int64),
                      status=np.zeros(shape, np.int8))
