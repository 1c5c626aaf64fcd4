"""The private compiled module: one kernel and one contour shared with the
extension, per-row status, shared checks, fork safety."""

import os
import subprocess
import sys
import textwrap

import re

import numpy as np
import pytest
from conftest import MSG_MEDIUM

from tovrane import _core
from tovrane import _near_interface_accel as accel

probe = pytest.importorskip("tovrane._probe")

GX, GW = np.polynomial.legendre.leggauss(16)
KM_LOSSY = complex(np.sqrt(10 - 5j))


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


@pytest.fixture(scope="module")
def triples():
    rng = np.random.default_rng(12)
    n = 24
    return 10 ** rng.uniform(-3, 1.5, n), rng.uniform(0, 1, n), -rng.uniform(0, 1, n)


@pytest.mark.parametrize("k_m", [KM_LOSSY, 1.0 + 0j, 5 - 0.5j], ids=["lossy", "same", "dense"])
def test_column_factors_are_the_point_kernel(k_m):
    # With unit weights and E = 1 (z = zp = 0) the column's per-node factors
    # are the point path's kernel values, bit for bit (up to the sign of a
    # zero part, which the weight product 1 * f drops): one formula, not two.
    lam, _ = _core.column_rule(1.0, k_m, 2.0, 0.3, 2.0, 1, 2.0, GX, GW)
    fr, fi = probe.column_factors(1.0, k_m, lam, np.ones_like(lam))[:2]
    col = (np.array(fr) + 1j * np.array(fi)).reshape(6, -1).T
    pt = np.asarray(probe.core_six(1.0, k_m, 0.0, 0.0, lam))
    assert np.isfinite(pt).all()
    assert np.array_equal(bits(col + 0.0), bits(pt + 0.0))


def test_j0_alone_is_the_j0_of_the_pair():
    rng = np.random.default_rng(3)
    x = np.concatenate([
        1e-7 * rng.standard_normal(20) + 0j,                         # Taylor
        rng.uniform(-7.9, 7.9, 200) + 1j * rng.uniform(-3, 3, 200),  # series
        rng.uniform(8, 24, 200) * np.exp(1j * rng.uniform(-1.5, 1.5, 200)),  # Miller
        rng.uniform(25, 400, 200) * np.exp(1j * rng.uniform(-0.7, 0.7, 200)),  # asymptotic
        rng.uniform(0, 300, 100) + 0j,                                # real axis
        np.array([0j, complex(np.nan, 0), complex(np.inf, 1)]),
    ])
    j0_pair, _ = probe.bessel_j0_j1x(x)
    j0_pair, j0 = np.asarray(j0_pair), np.asarray(probe.bessel_j0(x))
    nan = np.isnan(j0_pair)
    assert np.array_equal(nan, np.isnan(j0)) and nan[-2:].any(axis=None)
    assert np.array_equal(bits(np.where(nan, 0, j0_pair)), bits(np.where(nan, 0, j0)))


@pytest.mark.parametrize("k_m", [KM_LOSSY, 1.0 + 0j], ids=["lossy", "same"])
def test_private_paths_equal_the_extension(triples, k_m):
    rho, z, zp = triples
    ref = accel.near_interface_six_batch(1.0, k_m, rho, z, zp, 1e-10, 2.0, 20, 2.0, GX, GW)
    vals, status, evals = _core.six_batch(1.0, k_m, rho, z, zp, 1e-10, 2.0, 20, 2.0, GX, GW, 2)
    assert np.array_equal(bits(vals), bits(ref))
    assert (status == _core.STATUS_OK).all() and (evals > 0).all()
    off = np.arange(rho.size + 1)
    ref_c = accel.near_interface_six_columns(1.0, k_m, rho, off, z, zp, 2.0, 1, 2.0, 2, GX, GW)
    got_c = _core.six_columns(1.0, k_m, rho, off, z, zp, 2.0, 1, 2.0, 2, GX, GW)
    assert np.array_equal(bits(got_c), bits(ref_c))


def test_spent_depth_is_reported_not_hidden():
    # depth 0 accepts unconverged panels: the extension returns the value,
    # the private module says so (33 % off at rho = 30 in one measurement).
    rho, z, zp = np.array([30.0, 1.0]), np.array([0.1, 0.1]), np.array([-0.1, -0.1])
    vals, status, _ = _core.six_batch(1.0, KM_LOSSY, rho, z, zp, 1e-10, 2.0, 0, 2.0, GX, GW)
    assert (status == _core.STATUS_DEPTH).all()
    good, status, _ = _core.six_batch(1.0, KM_LOSSY, rho, z, zp, 1e-10, 2.0, 20, 2.0, GX, GW)
    assert (status == _core.STATUS_OK).all()
    assert np.abs(vals - good).max() > 1e-6 * np.abs(good).max()


@pytest.mark.parametrize("kronrod", [False, True], ids=["gauss", "kronrod"])
def test_failed_rows_are_nan_with_their_status(kronrod):
    # A ray that cannot go quiet inside its panel budget (rtol 0): the row
    # is NaN and flagged, the other row is computed.
    rho, z, zp = np.array([1.0, 1.0]), np.array([0.1, 0.1]), np.array([-0.1, -0.1])
    ok = _core.six_batch(1.0, KM_LOSSY, rho[:1], z[:1], zp[:1], 1e-10, 2.0, 20, 2.0, GX, GW,
                         kronrod=kronrod)[0]
    vals, status, _ = _core.six_batch(1.0, KM_LOSSY, rho, z, zp, 1e-10, 2.0, 20, 2.0, GX, GW,
                                      kronrod=kronrod)
    assert np.array_equal(bits(vals[0]), bits(ok[0]))
    bad_vals, bad_status, _ = _core.six_batch(1.0, KM_LOSSY, rho[:1], z[:1], zp[:1], 0.0, 2.0, 8,
                                              2.0, GX[:2], GW[:2], kronrod=kronrod)
    assert bad_status[0] in (_core.STATUS_RAY_BUDGET, _core.STATUS_WORK_BUDGET, _core.STATUS_DEPTH)
    if bad_status[0] != _core.STATUS_DEPTH:
        assert np.isnan(bad_vals[0]).all()


@pytest.mark.parametrize("rho, s_min, p", [(0.0, 0.5, 1), (0.3, 0.01, 2), (5.0, 1.0, 0),
                                           (40.0, 0.2, 1), (1e3, 2.0, 1)])
def test_rule_size_counts_the_rule(rho, s_min, p):
    lam, w = _core.column_rule(1.0, KM_LOSSY, rho, s_min, 2.0, p, 2.0, GX, GW)
    assert _core.rule_size(1.0, KM_LOSSY, rho, s_min, 2.0, p, GX.size) == lam.size == w.size


@pytest.mark.parametrize("rho, z, zp, match", [
    ([1.0, 2.0], [0.1, -0.2], [-0.1, -0.1], r"need z >= 0 >= zp .*triple 1 has z = -0.2"),
    ([1.0, 0.0], [0.1, 0.0], [-0.1, 0.0], r"need R > 0 .*triple 1 has rho = 0"),
    ([-1.0], [0.1], [-0.1], r"need R > 0 .*rho >= 0.*triple 0 has rho = -1"),
])
def test_shared_checks_name_the_triple(rho, z, zp, match):
    args = [np.array(v, float) for v in (rho, z, zp)]
    with pytest.raises(ValueError, match=match):
        _core.check_triples(*args)
    off = np.arange(len(rho) + 1)
    with pytest.raises(ValueError, match=match.replace("triple", "triple")):
        _core.check_columns(args[0], off, args[1], args[2])
    # the extension keeps its own short messages for the same input
    with pytest.raises(ValueError, match=r"^" + match.split(" ")[0]):
        accel.near_interface_six_batch(1.0, KM_LOSSY, *args, 1e-8, 2.0, 20, 2.0, GX, GW)


_FORK_SCRIPT = textwrap.dedent("""
    import multiprocessing as mp
    import numpy as np
    from tovrane import _near_interface_accel as accel, _core
    gx, gw = np.polynomial.legendre.leggauss(8)
    k_m = complex(np.sqrt(10 - 5j))
    rho = np.linspace(0.1, 3.0, 8); z = np.full(8, 0.1); zp = np.full(8, -0.1)
    off = np.arange(9)
    def both():
        a = accel.near_interface_six_batch(1.0, k_m, rho, z, zp, 1e-6, 2.0, 20, 2.0, gx, gw)
        b = accel.near_interface_six_columns(1.0, k_m, rho, off, z, zp, 2.0, 1, 2.0, 2, gx, gw)
        c = _core.six_batch(1.0, k_m, rho, z, zp, 1e-6, 2.0, 20, 2.0, gx, gw, 2)[0]
        return np.concatenate([a, b, c])
    def work(_):
        return both(), _core.in_forked_child()
    if __name__ == "__main__":
        parent = both()   # two-thread regions in the parent first
        with mp.get_context("fork").Pool(2) as pool:
            for vals, forked in pool.map(work, range(4)):
                assert forked
                assert np.array_equal(vals.view(np.uint64), parent.view(np.uint64))
        print("ok")
""")


def test_the_core_is_generic_in_the_component_count(triples):
    # A seventh component (2 lam E) added through a kernel record alone: the
    # column path gives the six-kernel's rows bit for bit; the point path's
    # refinement also watches the new component, so its six agree to the
    # tolerance, and the seventh agrees between the two paths.
    rho, z, zp = triples
    off = np.arange(rho.size + 1)
    six = accel.near_interface_six_columns(1.0, KM_LOSSY, rho, off, z, zp, 2.0, 1, 2.0, 1, GX, GW)
    seven = probe.seven_columns(1.0, KM_LOSSY, rho, off, z, zp, 2.0, 1, 2.0, GX, GW)
    assert seven.shape == (rho.size, 7)
    assert np.array_equal(bits(np.ascontiguousarray(seven[:, :6])), bits(six))
    st, vals = probe.seven_point(1.0, KM_LOSSY, rho[0], z[0], zp[0], 1e-11, 2.0, 20, 2.0, GX, GW)
    ref = accel.near_interface_six_batch(1.0, KM_LOSSY, rho[:1], z[:1], zp[:1], 1e-11, 2.0, 20,
                                         2.0, GX, GW)[0]
    assert st == 0
    np.testing.assert_allclose(vals[:6], ref, rtol=0, atol=1e-9 * np.abs(ref).max())
    np.testing.assert_allclose(vals[6], seven[0, 6], rtol=1e-9)


@pytest.mark.parametrize("k_m", [KM_LOSSY.conjugate(), -1.5 + 0j, -KM_LOSSY.conjugate()],
                         ids=["im_positive", "re_negative", "both"])
def test_media_outside_the_contour_quadrant_are_refused(k_m):
    # Measured before this check: k_m and -k_m (the same medium, k_m^2) gave
    # results 180 % apart, and an e^{-i omega t} k_m no conjugate of the
    # right answer.
    rho, z, zp = np.array([0.5]), np.array([0.1]), np.array([-0.1])
    msg = "^" + re.escape(MSG_MEDIUM) + "$"
    with pytest.raises(ValueError, match=msg):
        accel.near_interface_six_batch(1.0, k_m, rho, z, zp, 1e-8, 2.0, 20, 2.0, GX, GW)
    with pytest.raises(ValueError, match=msg):
        accel.near_interface_six_columns(1.0, k_m, rho, np.array([0, 1]), z, zp, 2.0, 1, 2.0, 1,
                                         GX, GW)
    with pytest.raises(ValueError, match=msg):
        _core.six_batch(1.0, k_m, rho, z, zp, 1e-8, 2.0, 20, 2.0, GX, GW)


def test_a_cancelled_call_stops_building_its_rule():
    # A rule of millions of nodes takes seconds to build: the cancel flag
    # is honoured inside the build, not only between members.
    full = probe.column_rule_nodes(3e3, 1.0, KM_LOSSY, 0.2, 2.0, 1, 2.0, GX, GW, False)
    cut = probe.column_rule_nodes(3e3, 1.0, KM_LOSSY, 0.2, 2.0, 1, 2.0, GX, GW, True)
    assert full[0] == _core.rule_size(1.0, KM_LOSSY, 3e3, 0.2, 2.0, 1, GX.size) > 100_000
    assert full[1] == 6 * full[0]
    assert cut[0] < 4096 and cut[1] < 6 * 4096


# ---------------------------------------------------------------------------
# The work thread behind every interruptible call: one per calling thread,
# kept between calls.

def _grid_call(nt=2, progress=None):
    return _core.six_grid(1.0, KM_LOSSY, np.array([0.5, 3.0]), np.linspace(0.0, 1.0, 9),
                          -np.linspace(0.0, 1.0, 7) - 0.01, 2.0, 1, 2.0, nt, GX, GW,
                          progress=progress)


def test_a_call_from_a_progress_callback_runs_on_a_thread_of_its_own():
    # The calling thread's work thread is busy with the outer call: the inner
    # one must not be handed to it (it would wait for itself).
    want = _grid_call()
    inner = []
    z = np.linspace(0.0, 1.0, 64)
    zp = -np.linspace(0.01, 1.0, 64)

    def progress(done, total):
        if not inner:
            inner.append(_grid_call())

    outer = _core.six_grid(1.0, KM_LOSSY, np.linspace(0.5, 30.0, 40), z, zp, 2.0, 3, 2.0, 1,
                           GX, GW, progress=progress)
    assert inner and bits(inner[0]).tobytes() == bits(want).tobytes()
    assert np.isfinite(outer).all()


def _tasks():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_threads_that_end_take_their_work_threads_along():
    import threading
    import time

    want = _grid_call()
    _grid_call()
    before = _tasks()
    got = []
    for _ in range(12):  # one after the other: each leaves its work thread behind
        t = threading.Thread(target=lambda: got.append(_grid_call()))
        t.start()
        t.join()
    assert len(got) == 12
    assert all(bits(g).tobytes() == bits(want).tobytes() for g in got)
    deadline = time.monotonic() + 10.0
    while _tasks() > before + 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _tasks() <= before + 2, (before, _tasks())


_FORK_GRID_SCRIPT = textwrap.dedent("""
    import os
    import numpy as np
    from tovrane import _core
    gx, gw = np.polynomial.legendre.leggauss(16)
    def call():
        return _core.six_grid(1.0, complex(np.sqrt(10 - 5j)), np.array([0.5, 3.0]),
                              np.linspace(0.0, 1.0, 9), -np.linspace(0.01, 1.0, 7),
                              2.0, 1, 2.0, 2, gx, gw)
    parent = call()          # the main thread's work thread and its team exist now
    pid = os.fork()
    if pid == 0:
        ok = all(np.array_equal(call().view(np.uint64), parent.view(np.uint64)) for _ in range(3))
        os._exit(0 if ok and _core.in_forked_child() else 3)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    assert np.array_equal(call().view(np.uint64), parent.view(np.uint64))
    print("ok")
""")


@pytest.mark.parametrize("source", [_FORK_SCRIPT, _FORK_GRID_SCRIPT],
                         ids=["pool-after-threaded-calls", "work-thread-restarts-in-child"])
def test_fork_after_threaded_calls(tmp_path, source):
    script = tmp_path / "fork.py"
    script.write_text(source)
    env = dict(os.environ, OMP_NUM_THREADS="2")
    proc = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_point_tol_constants_are_the_packages():
    """The core's point-path rows carry the recommended point settings, its tol
    range is _settings', and its Gauss rules are numpy's bit for bit (what
    the package passed before the composition moved into the core)."""
    from tovrane import _settings
    for _, _, gauss, kronrod, lam_mult, depth, detour, _ in _core.POINT_TABLE:
        assert (lam_mult, depth, detour) == tuple(_settings.POINT[k]
                                                  for k in ("lam_mult", "depth", "detour"))
        assert kronrod or gauss == _settings.POINT["gauss"]
    assert (_core.TOL_MIN, _core.TOL_MAX) == (_settings.TOL_MIN, _settings.TOL_MAX)
    for n in (_core.V_GAUSS_LOOSE, _core.V_GAUSS):
        for mine, numpy_s in zip(_core.leggauss(n), np.polynomial.legendre.leggauss(n)):
            np.testing.assert_array_equal(bits(mine), bits(numpy_s))


@pytest.mark.parametrize("n_threads", [1, 2])
def test_points_to_tol_composes_the_v_and_the_real_axis(n_threads):
    """Route "both": the V's values where it serves, the real-axis path at the
    row for tol on what it refused and on the triples off the mask, the
    evaluations of both added; progress never falls and ends at its total."""
    k_m, tol = KM_LOSSY, 1e-8
    rho = np.array([9.0, 30.0, 0.3, 12.0, 0.0])
    z = np.array([0.0, 0.05, 0.1, 0.2, 0.4])
    zp = np.array([-39.0, -0.02, -0.1, -0.05, 0.0])
    mask = np.array([True, True, False, True, False])  # the first is refused by the V
    calls = []
    vals, st, ev, v_ev, cn, ok = _core.points_to_tol(
        1.0, k_m, rho, z, zp, tol, mask, "both", (3.0, 1.0), n_threads,
        lambda done, total: calls.append((done, total)))
    vv, vst, vev, _ = _core.six_batch_v(1.0, k_m, rho[mask], z[mask], zp[mask], tol,
                                        _core.V_PHI_DEG, _core.V_DEPTH, GX, GW, 1)
    served = np.zeros(rho.size, bool)
    served[np.flatnonzero(mask)[vst == _core.STATUS_OK]] = True
    assert served.tolist() == [False, True, False, True, False]
    _, rtol, _, _, lam_mult, depth, detour, _ = _core.POINT_TABLE[-1]
    rv, rst, rev = _core.six_batch(1.0, k_m, rho[~served], z[~served], zp[~served], rtol,
                                   lam_mult, depth, detour, GX, GW, 1)
    np.testing.assert_array_equal(bits(vals[served]), bits(vv[vst == _core.STATUS_OK]))
    np.testing.assert_array_equal(bits(vals[~served]), bits(rv))
    np.testing.assert_array_equal(st[~served], rst)
    want_v = np.zeros(rho.size, np.int64)
    want_v[mask] = vev
    np.testing.assert_array_equal(v_ev, want_v)
    np.testing.assert_array_equal(ev[~served], want_v[~served] + rev)
    np.testing.assert_array_equal(cn, np.where(served, _core.CONTOUR_V, _core.CONTOUR_REAL))
    assert ok.all()
    done = [d for d, _ in calls]
    assert done == sorted(done) and calls[-1] == (rho.size * _core.TOL_UNITS,) * 2


def test_router_constants_are_the_packages():
    """The column router's rule is _settings.COLUMN's, its Gauss rules are
    numpy's bit for bit, and _accuracy reads its constants from the core."""
    from tovrane import _accuracy, _settings
    assert (_core.COLUMN_GAUSS, _core.COLUMN_LAM_MULT, _core.COLUMN_DETOUR) == tuple(
        _settings.COLUMN[k] for k in ("gauss", "lam_mult", "detour"))
    for n in (_core.COLUMN_GAUSS, *_core.V_GAUSS_STEPS):
        for mine, numpy_s in zip(_core.leggauss(n), np.polynomial.legendre.leggauss(n)):
            np.testing.assert_array_equal(bits(mine), bits(numpy_s))
    for name in ("SAFETY", "P_START", "REAL_P_MAX", "V_P_MAX", "V_GAUSS_STEPS", "MAX_RULE_NODES",
                 "NODE_BUILD_COST", "POINT_EVAL_COST", "MODULI_COST", "V_EVAL_COST"):
        assert getattr(_accuracy, name) == getattr(_core, name), name


def _router_columns():
    """Columns that take every route at tol 1e-8 on the lossy medium: near
    columns on real-axis rules (one probed whole), far ones on V rules, and
    single far triples on the point path."""
    rng = np.random.default_rng(5)
    sizes = [9, 3, 12, 8, 1, 1, 10]
    rho = np.array([0.05, 0.4, 1.5, 20.0, 30.0, 55.0, 60.0])
    z = rng.uniform(0, 0.5, sum(sizes)) ** 2
    zp = -rng.uniform(0.01, 0.5, sum(sizes)) ** 2
    return rho, np.r_[0, np.cumsum(sizes)].astype(np.int64), z, zp


def test_columns_to_tol_depends_on_each_column_alone():
    # Per column and member, every output is the same bit for bit whether
    # the column is routed with the others on two threads or alone on one;
    # progress never falls and ends at its total.
    rho, off, z, zp = _router_columns()
    seen = []
    whole = _core.columns_to_tol(1.0, KM_LOSSY, rho, off, z, zp, 1e-8, whole="members",
                                 n_threads=2, progress=lambda d, t: seen.append((d, t)))
    vals, p, gauss, nodes, est, rule, work, evals, status, contour = whole
    assert set(rule.tolist()) == {_core.RULE_REAL, _core.RULE_V, _core.RULE_NONE}
    assert (status == 0).all() and np.isfinite(est).all() and np.isfinite(vals).all()
    for c in range(rho.size):
        lo, hi = off[c], off[c + 1]
        one = _core.columns_to_tol(1.0, KM_LOSSY, rho[c:c + 1], np.array([0, hi - lo]),
                                   z[lo:hi], zp[lo:hi], 1e-8, whole="members", n_threads=1)
        for got, want in zip(one[1:7], whole[1:7]):  # p, gauss, nodes, est, rule, work
            np.testing.assert_array_equal(bits(np.asarray(got, np.float64)),
                                          bits(np.asarray(want[c:c + 1], np.float64)))
        for got, want in zip((one[0], *one[7:]), (vals, evals, status, contour)):
            np.testing.assert_array_equal(got, want[lo:hi])
        np.testing.assert_array_equal(bits(one[0]), bits(vals[lo:hi]))
    done = [d for d, _ in seen]
    assert done == sorted(done) and seen[-1] == (off[-1] * _core.ROUTE_UNITS,) * 2


def test_a_router_call_stops_when_its_progress_raises():
    # Each run of the router reports as it ends; a report that raises ends
    # the call there, and the exception reaches the caller.
    rho, off, z, zp = _router_columns()
    calls = []

    def stop(done, total):
        calls.append(done)
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        _core.columns_to_tol(1.0, KM_LOSSY, rho, off, z, zp, 1e-8, n_threads=1, progress=stop)
    assert len(calls) == 1 and 0 < calls[0] < off[-1] * _core.ROUTE_UNITS


@pytest.mark.parametrize("call, match", [
    (lambda: _core.columns_to_tol(1.0, KM_LOSSY, [1.0], [0, 2], [0.1], [-0.1], 1e-8),
     "offsets must span"),
    (lambda: _core.columns_to_tol(1.0, KM_LOSSY, [1.0], [0, 1], [0.1], [-0.1], 0.0),
     "TOL_MIN <= tol"),
    (lambda: _core.columns_to_tol(1.0, KM_LOSSY, [1.0], [0, 1], [0.1], [-0.1], 1e-8,
                                  whole="rows"), "whole"),
    (lambda: _core.columns_to_tol(1.0, KM_LOSSY, [1.0], [0, 1], [0.1], [-0.1], 1e-8,
                                  cost_sizes=[1.0, 2.0]), "cost_sizes"),
    (lambda: _core.columns_to_tol(1.0, KM_LOSSY, [1.0], [0, 2], [0.1, 0.2], [-0.1, -0.1], 1e-8,
                                  cost_sizes=[1.0]), "at least each column's size"),
    (lambda: _core.columns_to_tol(1.0, KM_LOSSY, [1.0], [0, 1], [0.1], [-0.1], 1e-8,
                                  max_rule_nodes=float("nan")), "max_rule_nodes"),
    (lambda: _core.columns_to_tol(1.0, KM_LOSSY, [1.0], [0, 1], [0.1], [-0.1], 1e-8,
                                  p_max=40), "p_max"),
    (lambda: _core.columns_to_tol(1.0, KM_LOSSY, [0.0], [0, 1], [0.0], [0.0], 1e-8), "need R > 0"),
    (lambda: _core.batch_to_tol(1.0, KM_LOSSY, [1.0, 2.0], [0.1], [-0.1], 1e-8), "same length"),
    (lambda: _core.batch_to_tol(1.0, KM_LOSSY, [1.0], [0.1], [-0.1], 1.0), "TOL_MIN <= tol"),
    (lambda: _core.grid_to_tol(1.0, KM_LOSSY, [1.0], [], [-0.1], 1e-8), "empty"),
    (lambda: _core.grid_to_tol(1.0, KM_LOSSY, [1.0], [-0.1], [-0.1], 1e-8), "need z >= 0 >= zp"),
    (lambda: _core.grid_to_tol(1.0, -1.5 + 0j, [1.0], [0.1], [-0.1], 1e-8), "Im k_m <= 0"),
], ids=["offsets", "tol", "whole", "cost-sizes", "cost-sizes-small", "rule-nodes", "p-max",
        "coincident", "lengths", "batch-tol",
        "empty-grid", "heights", "medium"])
def test_router_entries_check_their_arguments(call, match):
    with pytest.raises(ValueError, match=match):
        call()
