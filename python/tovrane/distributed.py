"""Spread a fill over an existing Dask distributed cluster.

Install with ``pip install "tovrane[distributed]"``.  Both functions take the
inputs of their single-machine counterpart plus a ``distributed.Client``, cut
the work into tasks, submit them and return the ``(n, 6)`` complex128 result
in the caller's order:

* :func:`six_batch` is :func:`tovrane.near_interface_six_batch` in chunks of
  triples (every triple is independent);
* :func:`six_columns` is :func:`tovrane.six_columns`: arbitrary triples are
  grouped into columns of equal ``rho`` and whole columns are packed into
  tasks of similar estimated cost.  A column's rule depends on all of its
  members (through their smallest separation ``z - zp``), so a column is never
  split across tasks.

Results are bitwise equal to the single-machine call: a triple's (point path)
or a member's (column path, given its whole column) result does not depend on
what else is in the call nor on the thread count.  This holds when every
worker runs the same build of the extension on the same libraries.

Threads.  ``n_threads > 0`` sets the OpenMP team of each task, for the column
path and the point path alike, up or down from the worker's default (Dask's
nanny starts workers with ``OMP_NUM_THREADS=1``); ``n_threads <= 0`` keeps
the worker's default.  Choose Dask threads per worker x ``n_threads`` = cores.

Failures.  Input is checked on the client, by the extension itself, before
anything is submitted.  Tasks carry their own data (nothing is scattered), so
the scheduler can rerun any of them: tasks of a worker that is lost are
rescheduled by Dask (up to ``distributed.scheduler.allowed-failures`` times),
and a task that raises is rerun up to ``retries`` times.
"""

from __future__ import annotations

import ctypes
import heapq
import inspect
import operator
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

from tovrane._helpers import Columns, gauss_legendre, group_columns
from tovrane._helpers import six_columns as _six_columns_local
from tovrane._near_interface_accel import near_interface_six_batch as _batch_ext
from tovrane._near_interface_accel import near_interface_six_columns as _columns_ext

__all__ = ["column_costs", "pack_columns", "six_batch", "six_columns"]

# The column path's defaults are those of tovrane.six_columns, so that the
# same call gives the same numbers on one machine and on a cluster.
_COL = {k: v.default for k, v in inspect.signature(_six_columns_local).parameters.items()}

# Tasks per Dask worker thread when the caller does not choose: more than one
# so that faster workers take more of them and a lost worker takes little
# finished work with it, few enough that the per-task overhead (a few ms,
# see bench/distributed.py) stays small.
TASKS_PER_SLOT = 4

# Cost of building a column's rule, in member evaluations per node: a node
# needs a Bessel or Hankel value and two branch-cut roots (about 165 ns
# measured), a member costs one vector exp/sin/cos per node (about 6.5 ns).
RULE_COST = 25.0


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
def _batch_task(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw, n_threads):
    with _task_threads(n_threads):
        return _batch_ext(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw)


def _columns_task(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads, gx, gw):
    with _task_threads(n_threads):
        return _columns_ext(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads, gx, gw)


# ---------------------------------------------------------------------------
# Checks before submission
# ---------------------------------------------------------------------------
# Validation runs the extension's own checks on the client, on the full
# input, without computing anything: the extension checks every argument and
# every triple before it computes, and stops at the first failure.  Each call
# gets one invalid sentinel triple appended after the caller's, so it always
# stops before computing.  Two sentinels failing different checks tell the
# cases apart: if each call stops at its own sentinel, the caller's input is
# valid; otherwise both stop at the same failure in the caller's input, the
# one the single-machine call raises.  Mirroring the checks in Python instead
# would duplicate every rule, message, order and argument conversion, and
# drift from the extension.
_SENTINELS = (  # (rho, z, zp) and the failure each must reach
    ((1.0, -1.0, 0.0), "need z >= 0 >= zp"),
    ((0.0, 0.0, 0.0), "need R > 0"),  # passes the check above
)


def _append(a, v):
    try:
        arr = np.asarray(a)
        if arr.ndim != 1:
            return a  # refused on shape before any triple is read
        return np.append(arr, v)
    except Exception:  # noqa: BLE001 - not an array: the extension rejects it its own way
        return a


def _raise_if_invalid(with_sentinel, as_given) -> None:
    errors = []
    for sentinel, _ in _SENTINELS:
        try:
            with_sentinel(*sentinel)
        except Exception as exc:  # noqa: BLE001 - sorted out below
            errors.append(exc)
        else:  # pragma: no cover - the sentinel is invalid by construction
            raise AssertionError("the extension accepted an invalid sentinel triple")
    if all(type(e) is ValueError and e.args == (msg,) for e, (_, msg) in zip(errors, _SENTINELS)):
        return
    a, b = errors
    if type(a) is type(b) and a.args == b.args:
        raise a
    # Same failure, different text: a TypeError from argument conversion,
    # whose message lists the arguments (ours carry a sentinel).  Conversion
    # precedes every check and all computing, so the call as given fails the
    # same way and lists the caller's own arguments.
    as_given()
    raise a  # pragma: no cover - as_given raised


def _check_batch(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw) -> None:
    _raise_if_invalid(
        lambda r, h, hp: _batch_ext(k_p, k_m, _append(rho, r), _append(z, h), _append(zp, hp),
                                    rtol, lam_mult, depth, detour, gx, gw),
        lambda: _batch_ext(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw))


def _check_columns(k_p, k_m, cols: Columns, lam_mult, p, detour, n_threads, gx, gw) -> None:
    n = cols.offsets[-1]
    _raise_if_invalid(
        lambda r, h, hp: _columns_ext(k_p, k_m, np.append(cols.rho, r),
                                      np.append(cols.offsets, n + 1), np.append(cols.z, h),
                                      np.append(cols.zp, hp), lam_mult, p, detour, n_threads,
                                      gx, gw),
        lambda: _columns_ext(k_p, k_m, cols.rho, cols.offsets, cols.z, cols.zp, lam_mult, p,
                             detour, n_threads, gx, gw))


def _count(name, value, minimum):
    value = operator.index(value)
    if value < minimum:
        raise ValueError(f"{name} must be >= {minimum}")
    return value


# ---------------------------------------------------------------------------
# Planning
# ---------------------------------------------------------------------------
def column_costs(cols: Columns, k_p, k_m, lam_mult=20.0, p=3, ng=16) -> np.ndarray:
    """Estimated cost of each column, in member-node evaluations.

    ``cost = K * (members + RULE_COST)`` with ``K`` the rule's node count,
    estimated as ``ng * 2**p`` nodes per interval times

    * head: about 15 intervals (edges at sevenths of the head and near both
      branch points) plus one per J0 period ``2 pi / rho`` under it;
    * real axis from the head's end to ``lam_top``: doubling intervals up to
      one period, then one per period (``lam_top`` is about
      ``lam_mult * max(k_p, |k_m|)``, lowered for columns whose closest
      member is far from the interface);
    * each ray (two, one when ``rho = 0``): doubling intervals until
      ``exp(-lam s)`` is below e^-60.

    Only the balance of the tasks depends on it, never a result.
    """
    sizes = cols.sizes.astype(np.float64)
    rho = cols.rho
    if sizes.size == 0:
        return np.zeros(0)
    s_min = np.minimum.reduceat(cols.z - cols.zp, cols.offsets[:-1])  # no empty columns

    k_m = complex(k_m)
    kk = max(abs(k_m), k_p)
    kr = max(k_p, abs(k_m.real))
    a_head = np.full(rho.shape, 1.1 * kk)
    lam_top = np.full(rho.shape, kk * lam_mult)
    with np.errstate(divide="ignore", invalid="ignore"):
        kill = np.where(s_min > 0, 60.0 / s_min, np.inf)
        trim = lam_top > kill
        a_head = np.where(trim, np.maximum.reduce([np.minimum(kill, a_head),
                                                   np.full(rho.shape, 2.2 * k_p),
                                                   np.full(rho.shape, 1.1 * kr)]), a_head)
        lam_top = np.where(trim, np.maximum(kill, 1.5 * a_head), lam_top)
        lam_top = np.maximum(lam_top, 1.1 * kr)

        period = np.where(rho > 0, 2.0 * np.pi / rho, np.inf)
        n_head = 15.0 + a_head / period
        ramp_end = np.minimum(period, lam_top)
        n_real = (1.0 + np.maximum(0.0, np.ceil(np.log2(ramp_end / a_head)))
                  + np.maximum(0.0, lam_top - np.maximum(period, a_head)) / period)
        scale = np.sqrt(2.0) / (s_min + rho)
        step = np.minimum(lam_top, 0.25 * scale)
        n_ray = np.ceil(np.log2(1.0 + 60.0 * scale / step))
        n_rays = np.where(rho == 0, 1.0, 2.0)
        K = ng * 2.0**p * (n_head + n_real + n_rays * n_ray)
        cost = K * (sizes + RULE_COST)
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


def _run(client, func, jobs, n, retries):
    """Submit func(*args) for each (rows, args) job, fill rows of an (n, 6) array."""
    out = np.empty((n, 6), dtype=np.complex128)
    futures = {}
    try:
        for rows, args in jobs:
            futures[client.submit(func, *args, pure=False, retries=retries)] = rows
        # the client's own loop: as_completed would otherwise use the default client's
        for fut, vals in as_completed(list(futures), loop=client.loop, with_results=True):
            out[futures.pop(fut)] = vals
    except BaseException:
        if futures:
            client.cancel(list(futures))
        raise
    return out


# ---------------------------------------------------------------------------
# Entry points
# ---------------------------------------------------------------------------
def six_batch(client, k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw, *,
              n_threads=0, n_tasks=None, retries=1) -> np.ndarray:
    """:func:`tovrane.near_interface_six_batch` over a Dask cluster.

    The triples are dealt round-robin into ``n_tasks`` chunks (default
    ``TASKS_PER_SLOT`` per worker thread of the cluster), so that a fill
    sorted by distance still gives chunks of similar cost.  ``n_threads``:
    OpenMP threads per task (<= 0: the worker's default).  ``retries``: reruns
    of a task that raises.  Returns the ``(n, 6)`` complex128 array in the
    caller's order, bitwise equal to the single-machine call.
    """
    n_threads = operator.index(n_threads)
    _check_batch(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw)
    rho = np.asarray(rho, dtype=np.float64)
    z = np.asarray(z, dtype=np.float64)
    zp = np.asarray(zp, dtype=np.float64)
    gx = np.asarray(gx, dtype=np.float64)
    gw = np.asarray(gw, dtype=np.float64)
    n = rho.shape[0]
    if n == 0:
        return np.empty((0, 6), dtype=np.complex128)
    n_tasks = _default_tasks(client) if n_tasks is None else _count("n_tasks", n_tasks, 1)
    n_tasks = min(n_tasks, n)
    jobs = []
    for t in range(n_tasks):
        rows = np.arange(t, n, n_tasks)
        jobs.append((rows, (k_p, k_m, rho[rows], z[rows], zp[rows], rtol, lam_mult, depth,
                            detour, gx, gw, n_threads)))
    return _run(client, _batch_task, jobs, n, retries)


def six_columns(client, k_p, k_m, rho, z, zp, *, lam_mult=_COL["lam_mult"], p=_COL["p"],
                detour=_COL["detour"], n_threads=_COL["n_threads"], gauss=_COL["gauss"],
                n_tasks=None, retries=1) -> np.ndarray:
    """:func:`tovrane.six_columns` over a Dask cluster.

    Groups the triples into columns of equal ``rho``, packs whole columns
    into ``n_tasks`` tasks (default ``TASKS_PER_SLOT`` per worker thread of
    the cluster) balanced by :func:`column_costs`, and passes ``n_threads``
    to each task (<= 0: the worker's default).  A column costlier than a task's
    share becomes a task of its own, which the extension parallelises over
    its members.  Returns the ``(n, 6)`` complex128 array in the caller's
    order, bitwise equal to ``tovrane.six_columns`` on the same input (the
    defaults are that function's).
    """
    gx, gw = gauss_legendre(gauss) if np.isscalar(gauss) else gauss
    cols = group_columns(rho, z, zp)
    _check_columns(k_p, k_m, cols, lam_mult, p, detour, n_threads, gx, gw)
    n_threads = operator.index(n_threads)
    gx = np.asarray(gx, dtype=np.float64)
    gw = np.asarray(gw, dtype=np.float64)
    n = int(cols.offsets[-1])
    if n == 0:
        return np.empty((0, 6), dtype=np.complex128)
    n_tasks = _default_tasks(client) if n_tasks is None else _count("n_tasks", n_tasks, 1)
    costs = column_costs(cols, k_p, k_m, lam_mult, p, gx.shape[0])
    jobs = []
    for cs in pack_columns(costs, n_tasks):
        idx, local = _members(cols.offsets, cs)
        jobs.append((idx, (k_p, k_m, cols.rho[cs], local, cols.z[idx], cols.zp[idx], lam_mult,
                           p, detour, n_threads, gx, gw)))
    return cols.restore(_run(client, _columns_task, jobs, n, retries))
