"""tovrane.distributed: fills spread over a Dask cluster of two local worker
processes.

The reference is the single-machine call on the same input: results must be
equal bit for bit (nothing in a triple's or a column member's arithmetic
depends on the grouping into tasks or on threads), in the caller's order,
also when a worker dies mid-fill or a task fails once.  Bad input must raise
the single-machine call's error before anything is submitted, and errors
certain to repeat are not retried.
"""

from __future__ import annotations

import os
import signal
import threading
import time

import numpy as np
import pytest

pytest.importorskip("distributed")

from distributed import Client, LocalCluster  # noqa: E402

import tovrane  # noqa: E402
from conftest import (  # noqa: E402
    K_M_LOSSY as K_M,
    K_P,
    run_isolated,
)
from tovrane import _near_interface_accel as accel  # noqa: E402
from tovrane import distributed as td  # noqa: E402
GX, GW = np.polynomial.legendre.leggauss(16)
POINT = dict(rtol=1e-10, lam_mult=20.0, depth=30, detour=0.5)
COLS = dict(lam_mult=20.0, p=3, detour=0.5)


def assert_bitwise(got, ref):
    assert got.shape == ref.shape and got.dtype == ref.dtype == np.complex128
    np.testing.assert_array_equal(np.ascontiguousarray(got).view(np.uint64),
                                  np.ascontiguousarray(ref).view(np.uint64))


class CountingClient:
    """A client that counts every way of sending work or data to the cluster."""

    def __init__(self, client):
        self._client = client
        self.sent = 0

    def _counted(self, name):
        def call(*a, **k):
            self.sent += 1
            return getattr(self._client, name)(*a, **k)
        return call

    def __getattr__(self, name):
        if name in ("submit", "map", "scatter", "compute", "persist", "run", "run_on_scheduler"):
            return self._counted(name)
        return getattr(self._client, name)


@pytest.fixture(scope="module")
def client():
    # Not the default client: the module must use the client it is given
    # everywhere (a helper that falls back on the default client, such as
    # as_completed without loop=, would run on another client's event loop
    # in a program with two clients, and stall).
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0", silence_logs=50) as cluster, \
            Client(cluster, set_as_default=False) as c:
        yield c


@pytest.fixture(scope="module")
def column_fill():
    """Shuffled triples whose columns range from 1 to 900 members.

    Every column holds one member close to the interface and others far
    from it, so any column split across tasks would change the rule of the
    part without the close member (see test_fill_detects_split_columns).
    """
    rng = np.random.default_rng(899)
    sizes = [900, 1, 60, 2, 7, 1, 300, 1, 25]
    rhos = [2.0, 0.0, 0.3, 1e-3, 7.5, 25.0, 0.05, 12.0, 4.0]
    rho = np.repeat(rhos, sizes)
    z = rng.uniform(0.5, 1.0, rho.size)
    zp = -rng.uniform(0.5, 1.0, rho.size)
    first = np.concatenate([[0], np.cumsum(sizes)[:-1]])
    z[first], zp[first] = 0.01, -0.005
    z[first[0] + 1], zp[first[0] + 1] = 0.0, 0.0  # on the interface (R = rho > 0)
    perm = rng.permutation(rho.size)
    return rho[perm], z[perm], zp[perm]


@pytest.fixture(scope="module")
def point_fill():
    rng = np.random.default_rng(680)
    n = 60
    rho = np.concatenate([[0.0, 0.0], 10 ** rng.uniform(-3, 1.5, n - 2)])
    rho[10:15] = rho[20]  # repeated distances
    z = rng.uniform(0, 1, n)
    zp = -rng.uniform(0, 1, n)
    z[0], zp[0] = 0.3, 0.0
    perm = rng.permutation(n)
    return rho[perm], z[perm], zp[perm]


# ---------------------------------------------------------------------------
# Bitwise equality and order
# ---------------------------------------------------------------------------
def test_fill_detects_split_columns(column_fill):
    # Guard on the fixture: splitting its largest column changes bits, so the
    # equality below can only hold when columns are kept whole.
    rho, z, zp = column_fill
    cols = tovrane.group_columns(rho, z, zp)
    c = int(np.argmax(cols.sizes))
    lo, hi = cols.offsets[c], cols.offsets[c + 1]
    whole = tovrane.six_columns(K_P, K_M, cols.rho[c], cols.z[lo:hi], cols.zp[lo:hi], **COLS)
    m = (hi - lo) // 2
    back = tovrane.six_columns(K_P, K_M, cols.rho[c], cols.z[lo + m:hi], cols.zp[lo + m:hi],
                               **COLS)
    assert not np.array_equal(whole[m:], back)


@pytest.mark.parametrize(
    "n_tasks, n_threads",
    [
        pytest.param(None, None, id="default-tasks"),
        pytest.param(1, None, id="one-task"),
        pytest.param(3, 2, id="three-tasks-two-threads"),
        pytest.param(50, 1, id="more-tasks-than-columns"),
    ],
)
def test_columns_bitwise_equal_to_single_call(client, column_fill, n_tasks, n_threads):
    rho, z, zp = column_fill
    ref = tovrane.six_columns(K_P, K_M, rho, z, zp, **COLS, n_threads=1, gauss=(GX, GW))
    got = td.six_columns(client, K_P, K_M, rho, z, zp, **COLS, gauss=(GX, GW),
                         n_tasks=n_tasks, n_threads=n_threads)
    assert_bitwise(got, ref)


def test_columns_lists_and_duplicates_in_caller_order(client):
    # Plain lists, columns interleaved in the input, both functions' own
    # defaults, and a row of the result that follows its triple wherever the
    # triple is moved.
    rho = [3.0, 1.0, 3.0, 0.5, 1.0, 3.0]
    z = [0.2, 0.4, 0.6, 0.1, 0.0, 0.9]
    zp = [-0.1, -0.3, -0.5, 0.0, -0.2, -0.7]
    ref = tovrane.six_columns(K_P, K_M, rho, z, zp)
    got = td.six_columns(client, K_P, K_M, rho, z, zp, n_tasks=3)
    assert_bitwise(got, ref)
    perm = [5, 3, 1, 0, 4, 2]
    moved = td.six_columns(client, K_P, K_M, np.take(rho, perm), np.take(z, perm),
                           np.take(zp, perm), n_tasks=2)
    assert_bitwise(moved, ref[perm])


@pytest.mark.parametrize("n_tasks", [None, 1, 7, 100],
                         ids=["default", "one", "seven", "more-than-triples"])
def test_batch_bitwise_equal_to_single_call(client, point_fill, n_tasks):
    rho, z, zp = point_fill
    ref = tovrane.six_batch(K_P, K_M, rho, z, zp, **POINT, gauss=(GX, GW))
    got = td.six_batch(client, K_P, K_M, rho, z, zp, **POINT, gauss=(GX, GW), n_tasks=n_tasks)
    assert_bitwise(got, ref)
    # and so the low-level function's, which the public one is with expert settings
    low = accel.near_interface_six_batch(K_P, K_M, rho, z, zp, 1e-10, 20.0, 30, 0.5, GX, GW)
    assert_bitwise(got, low)


# tol 1e-6 puts the point path to work (and the column path's cheaper point
# fallback), 1e-10 the column rules; rho repeats so that columns have members
# on several tasks' worth of columns.
@pytest.mark.parametrize("tol", [1e-6, 1e-10])
@pytest.mark.parametrize("func", ["six_batch", "six_columns"])
def test_tol_bitwise_equal_to_single_call(client, func, tol):
    rng = np.random.default_rng(5)
    rho = np.repeat(np.geomspace(0.05, 40.0, 9), 7)[rng.permutation(63)]
    z = rng.uniform(0.0, 1.0, 63)
    zp = -rng.uniform(0.0, 1.0, 63)
    ref = getattr(tovrane, func)(K_P, K_M, rho, z, zp, tol=tol, n_threads=1)
    got = getattr(td, func)(client, K_P, K_M, rho, z, zp, tol=tol, n_tasks=4)
    assert_bitwise(got, ref)


# ---------------------------------------------------------------------------
# Every route of the single-machine calls, bitwise
# ---------------------------------------------------------------------------
def _columns_of(rho, z, zp, seed):
    """Triples: for each rho every (z, zp) pair, shuffled."""
    R, Z, ZP = (a.ravel() for a in np.meshgrid(rho, z, zp, indexing="ij"))
    perm = np.random.default_rng(seed).permutation(R.size)
    return R[perm], Z[perm], ZP[perm]


def _scattered(rho, m, seed, z_max=1.0):
    """m members at random heights for each rho, shuffled."""
    rng = np.random.default_rng(seed)
    r = np.repeat(rho, m)
    perm = rng.permutation(r.size)
    return r[perm], rng.uniform(0.0, z_max, r.size), -rng.uniform(0.0, z_max, r.size)


def _grid_columns():
    # 3 rho x 8 x 8 (the last rho far: V rules), plus members off the grid
    # in every column, one of them closer to the interface than the grid
    grid = _columns_of([0.5, 2.0, 20.0], np.linspace(0.05, 1.0, 8), -np.linspace(0.02, 1.0, 8),
                       3)
    extra = (np.repeat([0.5, 2.0, 20.0], 3), np.tile([0.01, 0.33, 0.7], 3),
             np.tile([-0.005, -0.41, -0.9], 3))
    return tuple(np.concatenate([a, b]) for a, b in zip(grid, extra))


def _mix():
    # near columns of several members, far ones of several members (V rules)
    # and single far triples (the V point path is cheaper for those)
    many = _scattered([0.05, 0.4, 1.5, 20.0, 60.0], 12, 8)
    lone = _scattered(np.geomspace(8.0, 90.0, 6), 1, 9, z_max=0.5)
    return tuple(np.concatenate([a, b]) for a, b in zip(many, lone))


def _has(key, *values):
    return lambda info: set(values) <= set(np.asarray(info[key]).ravel().tolist())


# (function, settings, triples, what the local call's info must show: the route taken)
ROUTES = {
    "batch-expert": ("six_batch", POINT, lambda: _scattered([0.02, 0.3, 3.0, 40.0], 5, 1),
                     lambda info: info["settings"]["rtol"] == POINT["rtol"]),
    # lone near triples: the point path costs less than their rules
    "batch-tol-real-axis": ("six_batch", dict(tol=1e-6),
                            lambda: _scattered(np.geomspace(0.02, 0.3, 8), 1, 2),
                            _has("contour", "real")),
    "batch-tol-far-near": ("six_batch", dict(tol=1e-6), _mix, _has("contour", "column", "V")),
    "batch-tol-column-rules": ("six_batch", dict(tol=1e-10), _mix, _has("contour", "column", "V")),
    "columns-tol-real-rules": ("six_columns", dict(tol=1e-8),
                               lambda: _scattered([0.05, 0.4, 1.5], 12, 4), _has("rule", "real")),
    "columns-tol-far-near": ("six_columns", dict(tol=1e-8), _mix, _has("rule", "real", "V", "")),
    "columns-tol-grids": ("six_columns", dict(), _grid_columns, _has("rule", "real", "V")),
    "columns-p": ("six_columns", dict(p=2), _mix, _has("p", 2)),
    "columns-p-grids": ("six_columns", dict(p=2), _grid_columns, _has("p", 2)),
}


def _member_wise(func, kw, rho, z, zp):
    """The call with every column summed member by member (no grid kernel)."""
    from tovrane import _accuracy, _core, _router, _settings

    cols = tovrane.group_columns(rho, z, zp)
    if "p" in kw:
        v = _core.six_columns(K_P, K_M, cols.rho, cols.offsets, cols.z, cols.zp, 2.0, kw["p"],
                              2.0, 1, *np.polynomial.legendre.leggauss(16))
    else:
        v = _router.columns_to_tol(K_P, K_M, cols.rho, cols.offsets, cols.z, cols.zp,
                                      kw.get("tol", _settings.TOL), n_threads=1)[0]
    return cols.restore(v)


@pytest.mark.parametrize("func, kw, triples, route", ROUTES.values(), ids=ROUTES.keys())
def test_every_route_bitwise_equal_to_single_call(client, func, kw, triples, route):
    rho, z, zp = triples()
    kw = dict(kw, gauss=(GX, GW)) if func == "six_batch" and "rtol" in kw else kw
    ref, info = getattr(tovrane, func)(K_P, K_M, rho, z, zp, **kw, n_threads=1, info=True)
    assert route(info), info
    got = getattr(td, func)(client, K_P, K_M, rho, z, zp, **kw, n_tasks=3)
    assert_bitwise(got, ref)


@pytest.mark.parametrize("kw", [dict(), dict(p=2)], ids=["tol", "p"])
def test_grid_route_changes_bits(kw):
    # Guard on the grid cases above: the grid kernel gives other bits than
    # the member-wise sums, so they can only agree when the tasks take the
    # grid route too.
    rho, z, zp = _grid_columns()
    ref = tovrane.six_columns(K_P, K_M, rho, z, zp, **kw, n_threads=1)
    assert not np.array_equal(ref, _member_wise("six_columns", kw, rho, z, zp))


def test_fill_with_client_bitwise_equal_to_local(client):
    # A table fill builds is built on the cluster when given one.
    rho, z, zp = _scattered([0.05, 0.7, 1.6], 8, 6, z_max=0.3)
    local = tovrane.fill(K_P, K_M, rho, z, zp, tol=1e-6, n_threads=1, method="table",
                         cache=False)
    got, inf = tovrane.fill(K_P, K_M, rho, z, zp, tol=1e-6, client=client, method="table",
                            cache=False, info=True)
    assert inf["table_source"] == "built"
    assert_bitwise(got, local)


def test_batch_broadcasts_and_follows_on_failure(client):
    # depth 2 on the interface: rho = 0.01 and 30 exhaust the depth (measured)
    rho = np.array([[0.01, 0.1, 1.0], [3.0, 10.0, 30.0]])
    with pytest.warns(tovrane.IntegrationWarning, match=r"2 of 6 triples did not converge"):
        ref = tovrane.six_batch(K_P, K_M, rho, 0.0, 0.0, depth=2, on_failure="nan")
    with pytest.warns(tovrane.IntegrationWarning, match=r"2 of 6 triples did not converge"):
        got = td.six_batch(client, K_P, K_M, rho, 0.0, 0.0, depth=2, on_failure="nan", n_tasks=4)
    assert_bitwise(got, ref)
    with pytest.raises(RuntimeError, match=r"distributed\.six_batch: 2 of 6 triples did not "
                                           r"converge; the first at index \(0, 0\)"):
        td.six_batch(client, K_P, K_M, rho, 0.0, 0.0, depth=2, n_tasks=4)


def test_signatures_follow_the_single_machine_functions():
    import inspect

    for name in ("six_batch", "six_columns"):
        local = inspect.signature(getattr(tovrane, name)).parameters
        dist = inspect.signature(getattr(td, name)).parameters
        assert list(dist)[0] == "client"
        for k, v in local.items():
            if k == "info":
                continue
            assert dist[k].default == v.default and dist[k].kind == v.kind, (name, k)


@pytest.mark.parametrize("path", ["batch", "columns"])
def test_empty_fill_submits_nothing(client, path):
    counting = CountingClient(client)
    if path == "batch":
        got = td.six_batch(counting, K_P, K_M, [], [], [], **POINT)
    else:
        got = td.six_columns(counting, K_P, K_M, [], [], [], **COLS)
    assert got.shape == (0, 6) and got.dtype == np.complex128
    assert counting.sent == 0


# ---------------------------------------------------------------------------
# Bad input: the single-machine error, raised before anything is sent
# ---------------------------------------------------------------------------
RHO5 = np.array([0.5, 1.0, 2.0, 3.0, 4.0])
Z5 = np.array([0.1, 0.2, 0.3, 0.4, 0.5])
ZP5 = -Z5


def _with(a, i, v):
    a = np.array(a, dtype=float)
    a[i] = v
    return a


BAD_POINT = [
    ("z-below", dict(z=_with(Z5, 2, -0.1)), ValueError, r"^z must be finite and >= 0"),
    ("zp-above", dict(zp=_with(ZP5, 4, 0.2)), ValueError, r"zp\[4\] = 0\.2$"),
    ("R-zero", dict(rho=_with(RHO5, 3, 0), z=_with(Z5, 3, 0), zp=_with(ZP5, 3, 0)), ValueError,
     r"^field and source points coincide at index 3 "),
    ("negative-rho", dict(rho=_with(RHO5, 0, -1.0)), ValueError, r"rho\[0\] = -1\.0$"),
    ("length-mismatch", dict(zp=ZP5[:4]), ValueError, "must broadcast to one shape"),
    ("gauss-mismatch", dict(gauss=(GX, GW[:8])), ValueError, "bad Gauss rule"),
    ("depth-zero", dict(depth=0), ValueError, r"^depth must be in 1 \.\. 64, got 0$"),
    ("depth-float", dict(depth=30.5), TypeError, r"^depth must be an integer, not float$"),
    ("k_m-gain", dict(k_m=1 + 1j), ValueError, r"^k_m must have Im k_m <= 0"),
    ("n-threads-zero", dict(n_threads=0), ValueError, r"^n_threads must be None"),
]


def _bad_call(fn, kw, defaults):
    kw, tri = dict(kw), dict(rho=RHO5, z=Z5, zp=ZP5)
    for k in ("rho", "z", "zp"):
        tri[k] = kw.pop(k, tri[k])
    k_m = kw.pop("k_m", K_M)
    return lambda *client: fn(*client, K_P, k_m, tri["rho"], tri["z"], tri["zp"],
                              **{**defaults, **kw})


@pytest.mark.parametrize("kw, exc, msg", [c[1:] for c in BAD_POINT], ids=[c[0] for c in BAD_POINT])
def test_batch_bad_input_raises_before_submission(client, kw, exc, msg):
    with pytest.raises(exc, match=msg) as single:
        _bad_call(tovrane.six_batch, kw, POINT)()
    counting = CountingClient(client)
    with pytest.raises(exc) as dist:
        _bad_call(td.six_batch, kw, POINT)(counting)
    assert str(dist.value) == str(single.value)
    assert counting.sent == 0


BAD_COLUMNS = [
    ("z-below", dict(z=_with(Z5, 2, -0.1)), ValueError, r"z\[2\] = -0\.1$"),
    ("R-zero", dict(rho=_with(RHO5, 3, 0), z=_with(Z5, 3, 0), zp=_with(ZP5, 3, 0)), ValueError,
     r"^field and source points coincide"),
    ("p-too-large", dict(p=21), ValueError, r"^p must be in 0 \.\. 20, got 21$"),
    ("lam-mult-inf", dict(lam_mult=np.inf), ValueError, r"^lam_mult must be finite and > 0"),
    ("gauss-zero", dict(gauss=0), ValueError, r"^gauss must be in 1 \.\. 64 points"),
    ("n-threads-float", dict(n_threads=1.5), TypeError, r"^n_threads must be an integer"),
]


@pytest.mark.parametrize("kw, exc, msg", [c[1:] for c in BAD_COLUMNS],
                         ids=[c[0] for c in BAD_COLUMNS])
def test_columns_bad_input_raises_before_submission(client, kw, exc, msg):
    with pytest.raises(exc, match=msg) as single:
        _bad_call(tovrane.six_columns, kw, COLS)()
    counting = CountingClient(client)
    with pytest.raises(exc) as dist:
        _bad_call(td.six_columns, kw, COLS)(counting)
    assert str(dist.value) == str(single.value)
    assert counting.sent == 0


# ---------------------------------------------------------------------------
# Planning
# ---------------------------------------------------------------------------
@pytest.mark.parametrize(
    "costs, n_tasks",
    [
        pytest.param([5.0, 1.0, 1.0, 1.0, 1.0, 1.0, 3.0, 2.0], 3, id="mixed"),
        pytest.param([100.0, 1.0, 1.0, 1.0], 2, id="one-giant"),
        pytest.param([1.0, 2.0], 5, id="more-tasks-than-columns"),
        pytest.param(np.random.default_rng(1).lognormal(0, 2, 500), 16, id="lognormal-500"),
    ],
)
def test_pack_columns_covers_every_column_once_and_balances(costs, n_tasks):
    costs = np.asarray(costs)
    tasks = td.pack_columns(costs, n_tasks)
    assert 1 <= len(tasks) <= min(n_tasks, costs.size)
    assert all(t.size for t in tasks)
    np.testing.assert_array_equal(np.sort(np.concatenate(tasks)), np.arange(costs.size))
    # greedy packing never leaves a task more than one column above the mean
    loads = [costs[t].sum() for t in tasks]
    assert max(loads) <= costs.sum() / len(tasks) + costs.max() + 1e-9


def test_column_cost_model_tracks_rule_size():
    # The cost model's node count against the rule the extension builds.
    probe = pytest.importorskip("tovrane._probe")
    rng = np.random.default_rng(5)
    rho = np.concatenate([[0.0], 10 ** rng.uniform(-3, 1.7, 40)])
    z = rng.uniform(0, 2, rho.size) ** 3
    zp = -rng.uniform(0, 2, rho.size) ** 3
    cols = tovrane.group_columns(rho, z, zp)
    for p in (2, 4):
        est = td.column_costs(cols, K_P, K_M, 20.0, p, 16) / (cols.sizes + td.RULE_COST)
        K = np.array([len(probe.column_rule(float(r), K_P, K_M, float(s), 20.0, p, 0.5, GX, GW)[0])
                      for r, s in zip(cols.rho, cols.z - cols.zp)])
        ratio = est / K
        assert 0.8 < ratio.min() and ratio.max() < 1.5, (p, ratio.min(), ratio.max())


# ---------------------------------------------------------------------------
# Threads of one task
# ---------------------------------------------------------------------------
THREADS_SCRIPT = r"""
import os, threading, time
import numpy as np
from tovrane import distributed as td
gx, gw = np.polynomial.legendre.leggauss(8)
m = 40000
z, zp = np.full(m, 0.5), np.full(m, -0.5)
def run(nt, out):
    seen = []
    with td._task_threads(nt):
        team = td._openmp().omp_get_max_threads()
        time.sleep(0.2)  # the previous task's thread leaves /proc a moment after join()
        base = len(os.listdir("/proc/self/task"))
        # OS threads while the call runs (progress is reported from this
        # thread every 50 ms, and once more after the call's threads ended):
        # the call's work thread plus its pool.
        td._columns_core(1.0, 2.0, np.array([1.0]), np.array([0, m]), z, zp, None,
                         (20.0, 3, 0.5, gx, gw), nt,
                         lambda done, total: seen.append(len(os.listdir("/proc/self/task"))))
    out.append((team, max(seen) - base, td._openmp().omp_get_max_threads()))
out = []
for nt in (0, 1, 3):
    t = threading.Thread(target=run, args=(nt, out))
    t.start(); t.join()
print(out)
"""


def test_task_threads_set_the_team_of_the_extension():
    # In a process started with OMP_NUM_THREADS=1 (as Dask's nanny starts
    # workers), a task thread asking for 3 threads must get a team of three
    # from the extension: two pool threads besides the main and the task
    # thread; asking for 0 (the default) or 1 starts none.  The setting is
    # restored after the task.
    res = run_isolated(THREADS_SCRIPT, threads=1, timeout=60)
    assert res.returncode == 0, res.stderr
    (team0, extra0, after0), (team1, extra1, after1), (team3, extra3, after3) = eval(res.stdout)
    assert (team0, team1, team3) == (1, 1, 3)
    assert extra0 == extra1 == 1 and extra3 == 3
    assert after0 == after1 == after3 == 1


# ---------------------------------------------------------------------------
# Failures during a fill
# ---------------------------------------------------------------------------
def _fail_first_call(exc_type=OSError, members=None):
    # members: count only the calls on that many members (a task of an earlier
    # test, cancelled but already queued on the worker, may still start and
    # would otherwise take the failure meant for this test's task)
    import tovrane.distributed as mod

    real = getattr(mod._columns_core, "real", mod._columns_core)
    calls = []

    def flaky(*a):
        if members is None or len(a[4]) == members:
            calls.append(1)
            if len(calls) == 1:
                raise exc_type("failure on the first call")
        return real(*a)

    flaky.real = real
    flaky.calls = calls
    mod._columns_core = flaky


def _calls():
    import tovrane.distributed as mod

    return len(getattr(mod._columns_core, "calls", []))


def _restore():
    import tovrane.distributed as mod

    mod._columns_core = getattr(mod._columns_core, "real", mod._columns_core)


def test_failed_task_is_retried(client, column_fill):
    rho, z, zp = column_fill
    ref = tovrane.six_columns(K_P, K_M, rho, z, zp, **COLS, gauss=(GX, GW))
    _wait_idle(client)
    try:
        client.run(_fail_first_call)
        got = td.six_columns(client, K_P, K_M, rho, z, zp, **COLS, gauss=(GX, GW), n_tasks=6,
                             retries=1)
        assert_bitwise(got, ref)
        _wait_idle(client)
        client.run(_fail_first_call)
        with pytest.raises(OSError, match="failure on the first call"):
            td.six_columns(client, K_P, K_M, rho, z, zp, **COLS, gauss=(GX, GW), n_tasks=6,
                           retries=0)
    finally:
        client.run(_restore)


def _wait_idle(client, timeout=30.0):
    # Tasks of an earlier call that raised are cancelled, but one already
    # queued on a worker may still start and take a stand-in's failure.
    deadline = time.monotonic() + timeout
    while any(client.processing().values()) and time.monotonic() < deadline:
        time.sleep(0.05)


def test_certain_errors_are_not_retried(client, column_fill):
    # A ValueError from a task would repeat on any worker: it is raised on
    # the client at once, and no worker runs the failing task a second time.
    rho, z, zp = column_fill
    _wait_idle(client)
    try:
        client.run(_fail_first_call, ValueError, rho.size)  # one task of every member
        with pytest.raises(ValueError, match="failure on the first call"):
            td.six_columns(client, K_P, K_M, rho, z, zp, **COLS, n_tasks=1, retries=3)
        assert sorted(client.run(_calls).values()) == [0, 1]
    finally:
        client.run(_restore)


def test_worker_killed_mid_fill(client):
    # Tasks of about 0.2 s each (one column each), so that a worker is
    # surely inside a task when it is killed.
    rng = np.random.default_rng(7)
    n_col, m = 6, 600
    rho = np.repeat(rng.uniform(20.0, 30.0, n_col), m)
    z = rng.uniform(0, 1, rho.size)
    zp = -rng.uniform(0, 1, rho.size)
    perm = rng.permutation(rho.size)
    rho, z, zp = rho[perm], z[perm], zp[perm]
    ref = tovrane.six_columns(K_P, K_M, rho, z, zp, **COLS)

    pids = client.run(os.getpid)
    box = {}

    def fill():
        try:
            box["out"] = td.six_columns(client, K_P, K_M, rho, z, zp, **COLS, n_tasks=n_col)
        except BaseException as exc:  # noqa: BLE001 - reported by the assertions below
            box["err"] = exc

    th = threading.Thread(target=fill)
    th.start()
    victim = None
    deadline = time.monotonic() + 30
    while victim is None and time.monotonic() < deadline and th.is_alive():
        busy = [w for w, keys in client.processing().items() if keys and w in pids]
        if busy:
            victim = busy[0]
        else:
            time.sleep(0.02)
    assert victim is not None, "no worker was busy during the fill"
    time.sleep(0.1)  # let the victim get into its task
    assert th.is_alive(), "the fill ended before the kill"
    os.kill(pids[victim], signal.SIGKILL)
    th.join(timeout=120)
    assert not th.is_alive()
    assert "err" not in box, box.get("err")
    assert_bitwise(box["out"], ref)
    # the nanny replaced the killed process: the kill really happened
    client.wait_for_workers(2, timeout=60)
    assert pids[victim] not in client.run(os.getpid).values()
