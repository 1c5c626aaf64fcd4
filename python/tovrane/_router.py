"""Every route choice of the public functions, in one place.

Each public function (``six_batch``, ``six_columns``, ``six_grid``,
``fill``, ``FillTable.build`` and lookup, ``tovrane.distributed``) checks
its arguments once with ``_checks`` into a :class:`~tovrane._checks.Request`
and hands it here.  This module owns every choice made after the checks:

* expert settings: the plain compiled path with them;
* ``tol`` on independent triples (:func:`batch_to_tol`), on columns
  (:func:`columns_to_tol`) and grids (:func:`grid_to_tol`): the core's
  column router (include/tovrane/core/column_tol.hpp) takes each call in
  one compiled call: far triples on the V point path first, the rest
  grouped by ``rho`` into columns; V rules for far columns, real-axis
  rules (the certificate ladder of certify.hpp), the point path for
  columns that no rule serves or that it serves more cheaply; grids inside
  columns summed by the grid kernel (:func:`columns_route`);
* ``six_grid`` to ``tol`` (:func:`grid_to_tol`): a rule per ``rho`` from
  the grid's corners, or the point path;
* ``fill`` (:func:`fill`): a table (given, kept, or built) or one of the
  exact routes, by the cost model of ``_fill_plan``; the exact path behind
  a table's lookups (:func:`exact`).

The evaluators called from here (``_accuracy.points``; ``_grid``'s
``grid_columns``; the compiled modules) take checked arguments, never call
each other and never call back into this module.  Nothing here checks an
argument again.
"""

from __future__ import annotations

import numpy as np

from tovrane import _accuracy, _core
from tovrane import _fill_plan as plan
from tovrane._accuracy import (
    POINT_EVAL_COST,
    REAL_P_MAX,
    V_EVAL_COST,
    _real_axis_ok,
    point_settings_for,
)
from tovrane._failures import settle_failures, warn_uncertified, warn_unverified
from tovrane._grid import grid_columns
from tovrane._helpers import group_columns
from tovrane._progress import Meter, reporter

__all__ = ["batch_to_tol", "columns_route", "columns_to_tol", "exact", "fill", "grid_to_tol",
           "six_batch", "six_columns", "six_grid"]


# ---------------------------------------------------------------------------
# The public functions' routes


def six_batch(req):
    """six_batch: ``(values (n, 6), info)``; ``info`` of :func:`batch_to_tol`
    with tol, else ``status`` and ``evals`` of the plain point path."""
    with reporter(req.progress, req.rho.size, f"tovrane.{req.face}", "triples") as report:
        if req.rule is None:
            return batch_to_tol(req.k_p, req.k_m, req.rho, req.z, req.zp, req.tol,
                                n_threads=req.n_threads, progress=report)
        rtol, lam_mult, depth, detour, gx, gw = req.rule
        vals, status, evals = _core.six_batch(req.k_p, req.k_m, req.rho, req.z, req.zp, rtol,
                                              lam_mult, depth, detour, gx, gw, req.n_threads,
                                              report)
    return vals, dict(status=status, evals=evals)


def six_columns(req):
    """six_columns: ``(columns, values, info)`` in column order (``info`` None
    with a rule)."""
    cols = group_columns(req.rho, req.z, req.zp)
    with reporter(req.progress, req.rho.size, f"tovrane.{req.face}", "members") as report:
        vals, inf = columns_route(req.k_p, req.k_m, cols.rho, cols.offsets, cols.z, cols.zp,
                                  req.tol, req.rule, req.n_threads, report)
    return cols, vals, inf


def six_grid(req):
    """six_grid on the axes ``req.rho, req.z, req.zp``: ``(values, info)``,
    ``info`` None with a rule."""
    total = req.rho.size * req.z.size * req.zp.size
    with reporter(req.progress, total, f"tovrane.{req.face}", "members") as report:
        if req.rule is None:
            return grid_to_tol(req.k_p, req.k_m, req.rho, req.z, req.zp, req.tol,
                               req.n_threads, report)
        lam_mult, p, detour, gx, gw = req.rule
        return _core.six_grid(req.k_p, req.k_m, req.rho, req.z, req.zp, lam_mult, p, detour,
                              req.n_threads, gx, gw, report), None


# ---------------------------------------------------------------------------
# tol on triples, columns and grids


def _points(k_p, k_m, rho, z, zp, tol, n_threads, progress=None, v=True):
    """The point path to tol: V contour where it serves, the real-axis one elsewhere
    (``v`` False: the real-axis one for every triple).

    Returns values, status, evals, the per-triple contour ("V" / "real"),
    the per-triple work in node-member sums (V_EVAL_COST per V
    evaluation, refused ones included, POINT_EVAL_COST per real-axis one)
    and the per-triple promise (tol met by the route's own guarantee).
    ``progress``: a callback ``(done, total)`` over the triples, or a Meter.
    """
    meter = Meter.of(progress, rho.shape[0])
    vals, status, evals, v_evals, contour, promised = _accuracy.points(
        k_p, k_m, rho, z, zp, tol, n_threads, meter.part(1.0, 1.0), "both" if v else "real")
    work = v_evals * V_EVAL_COST + (evals - v_evals) * POINT_EVAL_COST
    meter.finish()
    return vals, status, evals, np.where(contour == _core.CONTOUR_V, "V", "real"), work, promised


def batch_to_tol(k_p, k_m, rho, z, zp, tol, *, n_threads=0, progress=None):
    """Independent triples to ``tol``: ``(values (n, 6), info)`` (the core's
    ``batch_to_tol``: include/tovrane/core/column_tol.hpp).

    Far triples (v_eligible) go to the V contour first, at any tol; info's
    per-triple ``contour`` says which served ("V", "real": the point path's
    real-axis contour, "column": a column rule).  The others are grouped
    into columns of equal rho (as columns_to_tol), each served by whichever
    of its rules and the point path the work model finds cheaper, the
    point path only where its result meets tol (_real_axis_ok, or the V
    contour); info then also has the per-column entries of columns_to_tol
    (its per-column ``work`` excepted) and ``order``.  Per triple, info has
    ``evals``, ``status`` and ``work``: the triple's share of the call's
    work in node-member sums (a column's split evenly among its members).
    ``settings`` are the real-axis point path's (None where it promises
    nothing at this tol).
    """
    rho = np.ascontiguousarray(rho, dtype=np.float64)
    n = rho.shape[0]
    meter = Meter.of(progress, n)
    settings = point_settings_for(tol) if _real_axis_ok(k_p, k_m, tol) else None
    (vals, status, evals, contour, work, col_rho, p, gauss, nodes, est, rule,
     order) = _core.batch_to_tol(float(k_p), complex(k_m), rho, z, zp, float(tol),
                                 *_study(), int(n_threads), meter.part(1.0, 1.0))
    meter.finish()
    contour = _CONTOURS[contour]
    if order.size == 0:
        return vals, dict(path="point", settings=settings, evals=evals, status=status, tol=tol,
                          contour=contour, est=np.full(n, tol), rho=rho, work=work)
    path = np.where(p >= 0, "column", "point")
    info = dict(p=p, gauss=gauss, nodes=nodes, est=est, path=path, evals=evals, status=status,
                tol=tol, work=work, contour=contour, rule=_RULES[rule].astype(str), order=order,
                rho=col_rho, settings=settings)
    return vals, info


def columns_to_tol(k_p, k_m, rho, offsets, z, zp, tol, *, n_threads=0, p_max=REAL_P_MAX,
                   progress=None, cost_sizes=None, whole="members", v_tried=False):
    """Concatenated columns, each evaluated to ``tol`` (the core's
    ``columns_to_tol``: include/tovrane/core/column_tol.hpp).

    Returns ``(values (n, 6), info)`` with ``info`` a dict of per-column arrays
    ``p`` (-1 for the point path), ``rule`` ("real": the real-axis rule of
    the low-level column path, "V": a V rule, "" for the point path),
    ``gauss`` (points per panel of the rule, 0 for the point path),
    ``nodes``, ``est`` (estimated error in the metric; for the point path
    its rtol; a column of at most six members, probed whole, keeps the
    upper rule's values: ``p`` and ``nodes`` are then that rule's and
    ``est`` the lower one's, a bound), ``path`` ("column" / "point") and
    ``work`` (the column's share of the call, in node-member sums:
    ``rule_work`` over every rule it was evaluated with, plus the point
    path's work: V_EVAL_COST per evaluation on the V contour,
    POINT_EVAL_COST per one on the real axis), and
    per-member ``evals`` (point-path integrand evaluations, 0 on the column path),
    ``status`` (the point path's, 0 on the column path) and ``contour``
    ("column", or the point path's "V" / "real").

    ``progress(done, total)`` (or a Meter), when given, follows the call,
    counted in members, reaching ``total`` at the end.

    ``cost_sizes`` (per column) replaces the member counts that the point
    path's cost is weighed against: a caller whose columns hold only the
    probes of larger ones (six_grid) gives the full sizes.  ``whole``:
    "grid" evaluates whole columns with the grids inside them summed by the
    grid kernel (six_columns), "members" member by member (the probes are
    always member-wise).

    The point path takes a column only when it is cheaper and tol >=
    POINT_MIN_TOL, or when no rule up to p_max (or within MAX_RULE_NODES)
    meets tol; in that last case the column's ``est`` is NaN: nothing is
    promised for it.  ``v_tried``: the V point path has already refused
    every far member (six_batch's first pass), so the point path here is
    the real-axis one alone.
    """
    rho = np.ascontiguousarray(rho, dtype=np.float64)
    offsets = np.ascontiguousarray(offsets, dtype=np.int64)
    z = np.ascontiguousarray(z, dtype=np.float64)
    meter = Meter.of(progress, z.shape[0])
    vals, p, gauss, nodes, est, rule, work, evals, status, contour = _core.columns_to_tol(
        float(k_p), complex(k_m), rho, offsets, z, zp, float(tol), int(p_max),
        float(_accuracy.MAX_RULE_NODES), cost_sizes, whole, bool(v_tried), _study()[1],
        int(n_threads), meter.part(1.0, 1.0))
    meter.finish()
    path = np.where(p >= 0, "column", "point")
    path[np.diff(offsets) == 0] = "empty"
    info = dict(p=p, gauss=gauss, nodes=nodes, est=est, path=path, evals=evals, status=status,
                tol=tol, work=work, contour=_CONTOURS[contour], rule=_RULES[rule].astype(str))
    return vals, info


def _study():
    """The router's settings a study may move, read at each call: the largest
    rule (MAX_RULE_NODES) and v_eligible's bounds (V_MIN_KRHO, V_MAX_HEIGHT)."""
    return (float(_accuracy.MAX_RULE_NODES),
            (float(_accuracy.V_MIN_KRHO), float(_accuracy.V_MAX_HEIGHT)))


# info strings of the core's codes: CONTOUR_* (a column rule: NONE) and RULE_*
_CONTOURS = np.array(["column", "V", "real"])
_RULES = np.array(["", "real", "V"], dtype=object)
assert (_core.CONTOUR_NONE, _core.CONTOUR_V, _core.CONTOUR_REAL) == (0, 1, 2)
assert (_core.RULE_NONE, _core.RULE_REAL, _core.RULE_V) == (0, 1, 2)


def columns_route(k_p, k_m, rho, offsets, z, zp, tol, rule, n_threads, progress=None):
    """Concatenated columns as :func:`tovrane.six_columns` computes them: ``(values, info)``.

    ``rule`` None: each column to ``tol`` (:func:`columns_to_tol`, its
    whole columns through ``_grid.grid_columns``), ``info`` its dict.
    Otherwise ``(lam_mult, p, detour, gx, gw)``: that rule for every column
    (``_grid.grid_columns``), ``info`` None.  A column's values depend on its
    own members only, so any grouping of whole columns into calls (Dask
    tasks) gives the same bits.
    """
    if rule is None:
        return columns_to_tol(k_p, k_m, rho, offsets, z, zp, tol, n_threads=n_threads,
                              progress=progress, whole="grid")
    lam_mult, p, detour, gx, gw = rule
    return grid_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads, gx, gw,
                        progress), None


def grid_to_tol(k_p, k_m, r, h, hp, tol, nt, report):
    """six_grid to ``tol`` (the core's ``grid_to_tol``): (values (len(r),
    len(h), len(hp), 6), info).

    Each rho's p comes from the column router on the grid's four corners
    (the closest and the farthest pair, and the two mixed ones: the hardest
    members, and the same rule as the whole grid), weighed against the
    point path for all of the grid's members; the grid is then summed at
    that p, or by the point path where the corners chose it.
    """
    meter = Meter(report, r.size * h.size * hp.size)
    out, status, evals, p, gauss, nodes, est, rule, work = _core.grid_to_tol(
        float(k_p), complex(k_m), r, h, hp, float(tol), *_study(), int(nt), meter.part(1.0, 1.0))
    meter.finish()
    info = dict(rho=r, p=p, rule=_RULES[rule].astype(str), gauss=gauss, nodes=nodes, est=est,
                path=np.where(p >= 0, "column", "point"), tol=tol, evals=evals, status=status,
                work=work)
    return out, info


# ---------------------------------------------------------------------------
# fill and the tables' exact path


def exact(k_p, k_m, rho, z, zp, n_threads, tol):
    """Triples to ``tol`` as ``six_batch(tol=...)`` computes them (a table's
    fallback and reference values); a triple that does not converge raises."""
    vals, info = batch_to_tol(float(k_p), complex(k_m), rho, z, zp, tol, n_threads=n_threads)
    bad = np.flatnonzero(info["status"] != 0)
    if bad.size:
        raise RuntimeError(f"the exact path did not converge for triple {int(bad[0])}")
    return vals


def fill(req, method, table, source, cache, client, build):
    """fill's route for a checked call: ``(values, info)`` (see tovrane.fill).

    ``table``/``source``: a table passed in (checked against the call) and
    ``"argument"``, or None.  ``build(k_p, k_m, rho_max, z_max, zp_min, tol,
    n_threads, progress, client)`` builds a table from checked arguments.
    """
    k_p, k_m, tol, nt, progress = req.k_p, req.k_m, req.tol, req.n_threads, req.progress
    r = req.rho
    out_shape = req.shape + (6,)
    if r.size == 0:
        return np.empty(out_shape, dtype=np.complex128), dict(
            route=None, tol=tol, table=None, table_source=None, certificate=None, box=None,
            n_triples=0, n_distinct=0, n_rho=0, n_heights=0, grid_shape=None, n_table=0,
            n_exact=0, predicted_seconds={})
    s = plan.structure(r, req.z, req.zp)
    kappa = max(abs(k_m), k_p)
    box = (max(float(s.values[0][-1]), plan.MIN_EXTENT / k_p),
           max(float(s.values[1][-1]), plan.MIN_EXTENT / k_p),
           min(float(s.values[2][0]), -plan.MIN_EXTENT / kappa))
    if method == "grid" and not s.is_grid:
        a, b, c = s.grid_shape
        raise ValueError(f"method='grid' needs every combination of the distinct rho, z and zp "
                         f"values ({a} x {b} x {c}); the triples hold {s.n_distinct} of them")
    predicted = plan.route_seconds(k_p, k_m, box, s.n_distinct, s.n_rho, s.is_grid, tol)
    if table is None and cache and method in ("auto", "table"):
        table = plan.fill_cache.find(k_p, k_m, *box, tol)
        source = "cache" if table is not None else None
    if table is not None:
        route = "table"
    elif method == "auto":
        route = min(predicted, key=predicted.get)
    else:
        route = method
    n_exact = s.n_distinct
    if route == "table":
        if table is None:
            table = build(k_p, k_m, *box, tol, nt, progress, client)
            source = "built"
            if cache:
                plan.fill_cache.add(table)
        vals, n_exact = table._lookup(s.rho, s.z, s.zp, nt)
    else:
        vals = _fill_exact(route, k_p, k_m, s, tol, nt, progress)
    out = s.scatter(vals).reshape(out_shape)
    return out, dict(route=route, tol=tol, table=table, table_source=source,
                     certificate=None if table is None else table.certificate, box=box,
                     n_triples=int(r.size), n_distinct=s.n_distinct, n_rho=s.n_rho,
                     n_heights=s.n_heights, grid_shape=s.grid_shape if s.is_grid else None,
                     n_table=s.n_distinct - n_exact, n_exact=n_exact,
                     predicted_seconds=predicted)


def _settle(vals, inf, r, h, hp, who="fill"):
    """Raise for a triple that did not converge; warn where tol is not certified."""
    status = np.asarray(inf["status"]).ravel()
    if (status != 0).any():  # raises, naming the first triple by its values
        settle_failures(vals, status, r, h, hp, (), "raise", who, offers_nan=False)
    warn_uncertified(inf, who)


def _fill_exact(route, k_p, k_m, s, tol, nt, progress):
    """Values of the distinct triples of ``s`` on an exact route."""
    warn_unverified(k_p, k_m, s.rho, s.z, s.zp, "fill", stacklevel=5)
    unit = "triples" if route == "point" else "members"
    with reporter(progress, s.n_distinct, "tovrane.fill", unit) as report:
        if route == "point":
            vals, inf = batch_to_tol(k_p, k_m, s.rho, s.z, s.zp, tol, n_threads=nt,
                                     progress=report)
            _settle(vals, inf, s.rho, s.z, s.zp)
            return vals
        if route == "columns":
            cols = group_columns(s.rho, s.z, s.zp)
            v, inf = columns_route(k_p, k_m, cols.rho, cols.offsets, cols.z, cols.zp, tol,
                                   None, nt, report)
            inf = dict(inf, rho=cols.rho, status=cols.restore(inf["status"]))
            vals = cols.restore(v)
            _settle(vals, inf, s.rho, s.z, s.zp)
            return vals
        ur, uz, up = s.values
        g, inf = grid_to_tol(k_p, k_m, ur, uz, up, tol, nt, report)
        ir, iz, ip = s.index
        vals = g[ir, iz, ip]
        inf = dict(inf, status=inf["status"][ir, iz, ip])
        _settle(vals, inf, s.rho, s.z, s.zp)
        return vals
