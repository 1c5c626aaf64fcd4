"""Spread a fill over an existing Dask distributed cluster.

Install with ``pip install "tovrane[distributed]"``.  Both functions take the
arguments of their single-machine counterpart, with the same defaults and
checks, plus a ``distributed.Client`` first; they cut the work into tasks,
submit them and return what the single-machine call returns:

* :func:`six_batch` is :func:`tovrane.six_batch`: with expert settings in
  chunks of triples (every triple is independent), driven by ``tol`` (the
  default) in whole columns, as below, since tight tolerances are served by
  column rules;
* :func:`six_columns` is :func:`tovrane.six_columns`: the triples are
  grouped into columns of equal ``rho`` and whole columns are packed into
  tasks of similar estimated cost.  A column's rule depends on all of its
  members (through their smallest separation ``z - zp``), and so does the
  choice of the grid inside it that is summed by the grid kernel, so a column
  is never split across tasks.  Driven by ``tol``, every column chooses its
  rule (or the point path) from its own members alone, in whichever task it
  lands.

Results are bitwise equal to the single-machine call: each function checks
its arguments into the same ``_checks.Request`` as the single-machine call,
and every task hands its part of it to the router's route the
single-machine call takes (``_router.six_batch`` for triples,
``_router.columns_route`` for columns), and a triple's (point path) or a member's (column path, given its
whole column) result does not depend on what else is in the call nor on the
thread count.  This holds when every worker runs the same build of the
extension on the same libraries.

Threads.  ``n_threads >= 1`` sets the OpenMP team of each task, up or down
from the worker's default (Dask's nanny starts workers with
``OMP_NUM_THREADS=1``); None keeps the worker's default.  Choose Dask
threads per worker x ``n_threads`` = cores.

Failures.  Input is checked on the client, by the checks of the public
functions, before anything is submitted.  Tasks carry their own data
(nothing is scattered), so the scheduler can rerun any of them: tasks of a
worker that is lost are rescheduled by Dask (up to
``distributed.scheduler.allowed-failures`` times), and a task that raises an
error that may not repeat (e.g. an OSError) is rerun up to ``retries`` times.
Errors certain to repeat are not retried: a ValueError or TypeError from a
task is returned to the client and raised at once, and triples that do not
converge are not errors at all (they follow ``on_failure``, as on one
machine).
"""

from __future__ import annotations

import ctypes
import heapq
import dataclasses
import os
from contextlib import contextmanager
from functools import lru_cache

import numpy as np

try:
    from distributed import as_completed
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
        'tovrane.distributed needs Dask distributed: pip install "tovrane[distributed]"'
    ) from exc

from tovrane import _accuracy, _checks, _core, _router
from tovrane._failures import settle_failures, warn_unverified
from tovrane._helpers import Columns, group_columns
from tovrane._progress import reporter
from tovrane._settings import COLUMN

__all__ = ["column_costs", "pack_columns", "six_batch", "six_columns"]

# What the column tasks call: the single-machine calls' column route (a
# module attribute, so that a test can stand in for it on the workers).
_columns_core = _router.columns_route

# Tasks per Dask worker thread when the caller does not choose: more than one
# so that faster workers take more of them and a lost worker takes little
# finished work with it, few enough that the per-task overhead (a few ms,
# see bench/dask_fill.py) stays small.
TASKS_PER_SLOT = 4

# Cost of building a column's rule, in member evaluations per node: the work
# model's (a node needs a Bessel or Hankel value and two branch-cut roots, a
# member one vector exp/sin/cos per node).
RULE_COST = _accuracy.NODE_BUILD_COST


# ---------------------------------------------------------------------------
# Threads of one task
# ---------------------------------------------------------------------------
@lru_cache(maxsize=1)
def _openmp():
    # The OpenMP runtime the extension is linked against (GCC's libgomp: the
    # build is glibc-only anyway, it calls libmvec).  RTLD_NOLOAD hands back
    # the copy already in the process instead of loading a second one; a
    # build with a renamed or other runtime gets None and keeps the default.
    try:
        lib = ctypes.CDLL("libgomp.so.1", mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
        lib.omp_set_num_threads.argtypes = [ctypes.c_int]
        lib.omp_get_max_threads.restype = ctypes.c_int
        return lib
    except (OSError, AttributeError):
        return None


@contextmanager
def _task_threads(n_threads: int):
    """OpenMP team size for the extension's loops started from this thread.

    The team size is a per-thread setting in OpenMP, so this reaches exactly
    the task running in this worker thread; it is restored afterwards
    because the worker reuses its threads.
    """
    omp = _openmp() if n_threads > 0 else None
    if omp is None:
        yield
        return
    before = omp.omp_get_max_threads()
    omp.omp_set_num_threads(n_threads)
    try:
        yield
    finally:
        omp.omp_set_num_threads(before)


# ---------------------------------------------------------------------------
# Tasks (module level, so workers import them instead of unpickling code)
# ---------------------------------------------------------------------------
# Errors of a task that would repeat on any worker: handed back as a value,
# so Dask does not spend its retries on them.
_CERTAIN = (ValueError, TypeError)


class _Refused:
    """A task's certain-to-repeat error, carried back to the client as a result."""

    def __init__(self, exc: BaseException):
        self.exc = exc


def _batch_task(req, offsets=None):
    """Triples of tovrane.six_batch: (values, status), the router's route on
    this task's sub-request (its rows, to tol or with the expert rule)."""
    with _task_threads(req.n_threads):
        try:
            vals, info = _router.six_batch(req)
        except _CERTAIN as exc:
            return _Refused(exc)
    return vals, info["status"]


def _columns_task(req, offsets):
    """Whole columns of tovrane.six_columns (to tol, or with ``req.rule``):
    (values, status); ``offsets`` bound the columns in ``req``'s members."""
    with _task_threads(req.n_threads):
        try:
            vals, info = _columns_core(req.k_p, req.k_m, req.rho[offsets[:-1]], offsets, req.z,
                                       req.zp, req.tol, req.rule, req.n_threads)
        except _CERTAIN as exc:
            return _Refused(exc)
    return vals, (np.zeros(len(req.z), np.int8) if info is None else info["status"])


# ---------------------------------------------------------------------------
# Planning
# ---------------------------------------------------------------------------
def column_costs(cols: Columns, k_p, k_m, lam_mult=COLUMN["lam_mult"], p=COLUMN["p"],
                 ng=COLUMN["gauss"]) -> np.ndarray:
    """Estimated cost of each column, in member-node evaluations.

    ``cost = K * (members + RULE_COST)`` with ``K`` the node count of the
    column's rule (``lam_mult``, ``p``, ``ng`` points per panel; by default
    the recommended fixed rule, ``tovrane._settings.COLUMN``), counted by
    the compiled contour without building the rule.  Only the balance of
    the tasks depends on it, never a result.
    """
    sizes = cols.sizes.astype(np.float64)
    if sizes.size == 0:
        return np.zeros(0)
    s_min = np.minimum.reduceat(cols.z - cols.zp, cols.offsets[:-1])  # no empty columns
    k_m = complex(k_m)
    K = np.array([_core.rule_size(float(k_p), k_m, float(r), float(s), float(lam_mult), int(p), int(ng))
                  for r, s in zip(cols.rho, s_min)])
    cost = _accuracy.rule_work(K, sizes)  # K * (sizes + RULE_COST)
    # NaN input (its own column, NaN results) or absurd sizes must not upset
    # the packing; the extension itself deals with them.
    return np.nan_to_num(cost, nan=float(ng) * 2.0**p * 50.0, posinf=1e300)


def pack_columns(costs, n_tasks: int) -> list[np.ndarray]:
    """Greedy longest-processing-time packing of columns into at most n_tasks tasks.

    Columns in decreasing cost go each to the task with the least total so
    far.  Returns the column indices of every non-empty task (ascending).
    """
    costs = np.asarray(costs, dtype=np.float64)
    n_tasks = max(1, min(int(n_tasks), costs.size))
    heap = [(0.0, t) for t in range(n_tasks)]
    owner = np.empty(costs.size, dtype=np.int64)
    for c in np.argsort(-costs, kind="stable"):
        load, t = heapq.heappop(heap)
        owner[c] = t
        heapq.heappush(heap, (load + costs[c], t))
    by_task = np.argsort(owner, kind="stable")
    bounds = np.searchsorted(owner[by_task], np.arange(n_tasks + 1))
    return [by_task[bounds[t]:bounds[t + 1]] for t in range(n_tasks) if bounds[t + 1] > bounds[t]]


def _default_tasks(client) -> int:
    slots = sum(client.nthreads().values())
    return TASKS_PER_SLOT * max(1, slots)


def _members(offsets: np.ndarray, cs: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Member positions of columns cs (concatenated) and their local offsets."""
    sizes = offsets[cs + 1] - offsets[cs]
    local = np.zeros(cs.size + 1, dtype=np.int64)
    np.cumsum(sizes, out=local[1:])
    idx = np.repeat(offsets[cs] - local[:-1], sizes) + np.arange(local[-1])
    return idx, local


def _run(client, func, jobs, n, retries, store, report):
    """Submit func(*args) for each (rows, args) job; store(rows, result) as they finish."""
    futures = {}
    try:
        for rows, args in jobs:
            futures[client.submit(func, *args, pure=False, retries=retries)] = rows
        done = 0
        # the client's own loop: as_completed would otherwise use the default client's
        for fut, res in as_completed(list(futures), loop=client.loop, with_results=True):
            if isinstance(res, _Refused):
                raise res.exc
            rows = futures.pop(fut)
            store(rows, res)
            done += rows.size
            if report is not None:
                report(done, n)
    except BaseException:
        if futures:
            client.cancel(list(futures))
        raise


# ---------------------------------------------------------------------------
# Entry points
# ---------------------------------------------------------------------------
def six_batch(client, k_p, k_m, rho, z, zp, *, tol=None, rtol=None, gauss=None, lam_mult=None,
              depth=None, detour=None, n_threads=None, progress=False, on_failure="raise",
              n_tasks=None, retries=1) -> np.ndarray:
    """:func:`tovrane.six_batch` over a Dask cluster.

    Parameters
    ----------
    client : distributed.Client
        The cluster to use: a running client (TypeError naming client for
        anything else, None included; ValueError for a closed one).
    k_p, k_m, rho, z, zp, tol, rtol, gauss, lam_mult, depth, detour, on_failure
        As in :func:`tovrane.six_batch` (same defaults, checks and
        broadcasting): without expert settings the call is driven by
        ``tol`` and its triples are packed into tasks as whole columns of
        equal ``rho``, like :func:`six_columns`.
    n_threads : int or None, optional
        OpenMP threads per task (1 .. 2**31 - 1); None keeps the worker's
        default.
    progress : bool or callable, optional
        Show progress over finished tasks (counted in triples); a callable
        is called as ``progress(done, total)`` instead.
    n_tasks : int or None, optional
        Number of tasks (>= 1); default ``TASKS_PER_SLOT`` per worker thread
        connected at call time.  With expert settings triples are dealt
        round-robin, so that a fill sorted by distance still gives tasks of
        similar cost.
    retries : int, optional
        Reruns of a task that fails with an error that may not repeat.

    Returns
    -------
    ndarray of complex128, shape ``broadcast(rho, z, zp) + (6,)``
        Bitwise equal to :func:`tovrane.six_batch` on the same input.

    Raises
    ------
    TypeError, ValueError
        Bad arguments, before anything is submitted.
    RuntimeError
        Triples that did not converge, with ``on_failure="raise"``.

    Examples
    --------
    >>> from distributed import Client                    # doctest: +SKIP
    >>> from tovrane import distributed as td             # doctest: +SKIP
    >>> I = td.six_batch(Client("tcp://host:8786"), 1.0, 3 - 1j, rho, 0.1, -0.1)  # doctest: +SKIP
    """
    _checks.check_client(client, required=True)
    k_p, k_m, tol, given, (rtol, lam_mult, depth, detour), (gx, gw), nt, progress = \
        _checks.point_call(k_p, k_m, tol, rtol, gauss, lam_mult, depth, detour, n_threads,
                           on_failure, progress)
    retries = _checks.at_least("retries", retries, 0)
    n_tasks = None if n_tasks is None else _checks.at_least("n_tasks", n_tasks, 1)
    r, h, hp, shape = _checks.triples(rho, z, zp)
    _checks.check_rho_phase(r, k_p, k_m, shape)
    req = _checks.Request("distributed.six_batch", k_p, k_m, r, h, hp, shape, tol,
                          (rtol, lam_mult, depth, detour, gx, gw) if given else None, nt,
                          progress)
    if not given:
        warn_unverified(k_p, k_m, r, h, hp, req.face)
        # the rule of the recommended fixed setting balances the tasks
        vals, status = _by_columns(client, _batch_task, req, (), n_tasks, retries, "triples")
        return settle_failures(vals, status, r, h, hp, shape, on_failure, req.face)
    n = r.size
    vals = np.empty((n, 6), dtype=np.complex128)
    status = np.zeros(n, dtype=np.int8)
    if n:
        n_tasks = min(_default_tasks(client) if n_tasks is None else n_tasks, n)
        jobs = [(rows, (_sub_request(req, rows),))
                for rows in (np.arange(t, n, n_tasks) for t in range(n_tasks))]

        def store(rows, res):
            vals[rows], status[rows] = res

        with reporter(progress, n, f"tovrane.{req.face}", "triples") as report:
            _run(client, _batch_task, jobs, n, retries, store, report)
    return settle_failures(vals, status, r, h, hp, shape, on_failure, "distributed.six_batch")


def _sub_request(req, rows, rho=None):
    """A task's part of ``req``: the triples ``rows`` (``rho`` given: these
    distances instead), no progress of its own."""
    return dataclasses.replace(req, rho=req.rho[rows] if rho is None else rho, z=req.z[rows],
                               zp=req.zp[rows], shape=(len(rows),), progress=False)


def _by_columns(client, task, req, cost_rule, n_tasks, retries, unit):
    """The triples of ``req`` in tasks of whole columns: (values, status) in
    input order.

    Each task is ``task(sub_request, offsets)`` on its columns' members
    (``offsets`` bound the columns); ``cost_rule`` (lam_mult, p, gauss size;
    empty: the recommended rule) only balances them (column_costs).
    """
    cols = group_columns(req.rho, req.z, req.zp)
    n = req.rho.size
    vals = np.empty((n, 6), dtype=np.complex128)
    status = np.zeros(n, dtype=np.int8)
    if n:
        n_tasks = _default_tasks(client) if n_tasks is None else n_tasks
        costs = column_costs(cols, req.k_p, req.k_m, *cost_rule)
        jobs = []
        for cs in pack_columns(costs, n_tasks):
            idx, local = _members(cols.offsets, cs)
            sub = _sub_request(dataclasses.replace(req, z=cols.z, zp=cols.zp), idx,
                               rho=np.repeat(cols.rho[cs], np.diff(local)))
            jobs.append((idx, (sub, local)))

        def store(rows, res):
            vals[rows], status[rows] = res

        with reporter(req.progress, n, f"tovrane.{req.face}", unit) as report:
            _run(client, task, jobs, n, retries, store, report)
    return cols.restore(vals), cols.restore(status)


def six_columns(client, k_p, k_m, rho, z, zp, *, tol=None, p=None, gauss=None, lam_mult=None,
                detour=None, n_threads=None, progress=False, n_tasks=None,
                retries=1) -> np.ndarray:
    """:func:`tovrane.six_columns` over a Dask cluster.

    Groups the triples into columns of equal ``rho`` and packs whole columns
    into tasks balanced by :func:`column_costs`.  A column costlier than a
    task's share becomes a task of its own, which the extension parallelises
    over its members.

    Parameters
    ----------
    client : distributed.Client
        The cluster to use: a running client (TypeError naming client for
        anything else, None included; ValueError for a closed one).
    k_p, k_m, rho, z, zp, tol, p, gauss, lam_mult, detour
        As in :func:`tovrane.six_columns` (same defaults, checks and
        broadcasting).
    n_threads : int or None, optional
        OpenMP threads per task (1 .. 2**31 - 1); None keeps the worker's
        default.
    progress : bool or callable, optional
        Show progress over finished tasks (counted in members); a callable
        is called as ``progress(done, total)`` instead.
    n_tasks : int or None, optional
        Number of tasks (>= 1); default ``TASKS_PER_SLOT`` per worker thread
        connected at call time.
    retries : int, optional
        Reruns of a task that fails with an error that may not repeat.

    Returns
    -------
    ndarray of complex128, shape ``broadcast(rho, z, zp) + (6,)``
        Bitwise equal to :func:`tovrane.six_columns` on the same input.

    Raises
    ------
    TypeError, ValueError
        Bad arguments, before anything is submitted.
    MemoryError
        A column's rule cannot fit in a worker's memory.

    Examples
    --------
    >>> I = td.six_columns(client, 1.0, 3 - 1j, rho, z, zp, n_threads=4)  # doctest: +SKIP
    """
    _checks.check_client(client, required=True)
    k_p, k_m, tol, given, (lam_mult, p, detour), (gx, gw), nt, progress = _checks.column_call(
        k_p, k_m, tol, p, gauss, lam_mult, detour, n_threads, progress)
    retries = _checks.at_least("retries", retries, 0)
    n_tasks = None if n_tasks is None else _checks.at_least("n_tasks", n_tasks, 1)
    r, h, hp, shape = _checks.triples(rho, z, zp)
    _checks.check_rho_phase(r, k_p, k_m, shape)
    if given:
        rule, cost_rule = (lam_mult, p, detour, gx, gw), (lam_mult, p, gx.shape[0])
    else:  # the recommended fixed rule (column_costs' default) balances the tasks
        warn_unverified(k_p, k_m, r, h, hp, "distributed.six_columns")
        rule, cost_rule = None, ()
    req = _checks.Request("distributed.six_columns", k_p, k_m, r, h, hp, shape, tol, rule, nt,
                          progress)
    vals, status = _by_columns(client, _columns_task, req, cost_rule, n_tasks, retries,
                               "members")
    return settle_failures(vals, status, r, h, hp, shape, "raise", "distributed.six_columns",
                           offers_nan=False)
