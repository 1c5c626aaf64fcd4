"""The public functions: argument checks, broadcasting, agreement with the
low-level functions, soft failures, progress, wavenumbers and the CPU check."""

from __future__ import annotations

import ast
import inspect
import re
import sys
from pathlib import Path

import numpy as np
import pytest

import tovrane
from tovrane import _cpu
from tovrane import _near_interface_accel as accel

from conftest import interrupt_after

K_P = 1.0
K_M = complex(np.sqrt(10 - 5j))
GX, GW = np.polynomial.legendre.leggauss(16)
TRIPLE = dict(rho=1.0, z=0.1, zp=-0.1)


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


# ---------------------------------------------------------------------------
# Bad input: exact messages, before any work
# ---------------------------------------------------------------------------
def _swapped():
    gx, gw = tovrane.gauss_legendre(8)
    return (gw, gx)


# (id, keyword overrides, exception, regular expression the message must match)
BAD_COMMON = [
    ("k_p-complex", dict(k_p=np.complex128(1 + 0.1j)), ValueError,
     r"^k_p must be real, got \(1\+0\.1j\) \(its imaginary part is not 0\)$"),
    ("k_p-zero", dict(k_p=0.0), ValueError, r"^k_p must be finite and > 0, got 0\.0$"),
    ("k_p-nan", dict(k_p=np.nan), ValueError, r"^k_p must be finite and > 0, got nan$"),
    ("k_p-str", dict(k_p="1"), TypeError, r"^k_p must be a real number, not str$"),
    ("k_p-array", dict(k_p=np.ones(2)), TypeError,
     r"^k_p must be a scalar, not an array of shape \(2,\)$"),
    ("k_m-gain", dict(k_m=1 + 0.5j), ValueError,
     r"^k_m must have Im k_m <= 0, got \(1\+0\.5j\): tovrane uses the e\^\{\+i omega t\} time "
     r"convention, .* pass its conjugate \(k_m\.conjugate\(\)\) and conjugate the results$"),
    ("k_m-negative-real", dict(k_m=-1.5 + 0j), ValueError,
     r"^k_m must have Re k_m >= 0, got \(-1\.5\+0j\): .*\(then pass -k_m\)$"),
    ("k_m-plasmon", dict(k_m=complex(0, -1.2)), ValueError,
     r"^k_m = -1\.2j is purely imaginary with \|k_m\| >= k_p = 1\.0 .* surface-wave pole"),
    ("k_m-zero", dict(k_m=0j), ValueError, r"^k_m must be finite and nonzero, got 0j$"),
    ("k_m-inf", dict(k_m=complex(np.inf, -1)), ValueError, r"^k_m must be finite and nonzero"),
    ("k_m-str", dict(k_m="1-1j"), TypeError, r"^k_m must be a complex number, not str$"),
    ("rho-negative", dict(rho=[0.5, 1.0, -2.0]), ValueError,
     r"^rho must be finite and >= 0; rho\[2\] = -2\.0$"),
    ("rho-nan-2d", dict(rho=[[0.5, 1.0], [np.nan, 1.0]]), ValueError,
     r"^rho must be finite and >= 0; rho\[1, 0\] = nan$"),
    ("rho-complex", dict(rho=[1 + 0j]), TypeError, r"^rho must be real, not complex$"),
    ("rho-strings", dict(rho=["a"]), TypeError, r"^rho must be an array of real numbers"),
    ("z-below", dict(z=[0.1, -0.2]), ValueError,
     r"^z must be finite and >= 0 \(the field point lies in the upper medium\); z\[1\] = -0\.2$"),
    ("zp-above-scalar", dict(zp=0.3), ValueError,
     r"^zp must be finite and <= 0 \(the source point lies in the lower medium\); zp = 0\.3$"),
    ("zp-inf", dict(zp=[-np.inf]), ValueError, r"^zp must be finite and <= 0 .*zp\[0\] = -inf$"),
    ("coincide", dict(rho=[1.0, 0.0], z=0.0, zp=[[0.0], [-1.0]]), ValueError,
     re.escape("field and source points coincide at index (0, 1) (rho = 0.0, z = 0.0, "
               "zp = 0.0): the distance R = sqrt(rho**2 + (z - zp)**2) must be > 0") + "$"),
    ("coincide-scalar", dict(rho=0, z=0, zp=0), ValueError,
     r"^field and source points coincide \(rho = 0\.0"),
    ("no-broadcast", dict(rho=[1.0, 2.0], z=[0.1, 0.2, 0.3]), ValueError,
     re.escape("rho, z and zp must broadcast to one shape, got (2,), (3,) and ()") + "$"),
    ("lam_mult-zero", dict(lam_mult=0.0), ValueError, r"^lam_mult must be finite and > 0, got 0\.0$"),
    ("lam_mult-inf", dict(lam_mult=np.inf), ValueError, r"^lam_mult must be finite and > 0"),
    ("detour-negative", dict(detour=-1.0), ValueError, r"^detour must be finite and > 0, got -1\.0$"),
    ("detour-complex", dict(detour=1j), TypeError, r"^detour must be a real number, not complex$"),
    ("gauss-zero", dict(gauss=0), ValueError, r"^gauss must be in 1 \.\. 64 points, got 0$"),
    ("gauss-65", dict(gauss=65), ValueError, r"^gauss must be in 1 \.\. 64 points, got 65$"),
    ("gauss-float", dict(gauss=16.0), TypeError,
     r"^gauss must be an integer size or a \(gx, gw\) pair, not float$"),
    ("gauss-swapped", dict(gauss=_swapped()), ValueError,
     r"^gauss: bad Gauss rule: .*; \(gw, gx\) would be a valid rule: pass the nodes first"),
    ("gauss-unnormalised", dict(gauss=(GX, 2 * GW)), ValueError,
     r"^gauss: bad Gauss rule: weights must sum to 2 \(the length of \[-1, 1\]\), they sum to 4\.0"),
    ("gauss-outside", dict(gauss=(np.array([-1.0, 1.0]), np.array([1.0, 1.0]))), ValueError,
     r"^gauss: bad Gauss rule: nodes must lie in \(-1, 1\): gx\[0\] = -1\.0$"),
    ("gauss-lengths", dict(gauss=(GX, GW[:8])), ValueError,
     r"^gauss: bad Gauss rule: gx and gw must be 1-D of equal length, got shapes \(16,\) and \(8,\)$"),
    ("n_threads-zero", dict(n_threads=0), ValueError,
     r"^n_threads must be None \(the runtime's default\) or >= 1, got 0$"),
    ("n_threads-float", dict(n_threads=2.0), TypeError, r"^n_threads must be an integer, not float$"),
]
BAD_POINT = [
    ("rtol-zero", dict(rtol=0.0), ValueError, r"^rtol must be in \(0, 1\), got 0\.0$"),
    ("rtol-one", dict(rtol=1.0), ValueError, r"^rtol must be in \(0, 1\), got 1\.0$"),
    ("rtol-nan", dict(rtol=np.nan), ValueError, r"^rtol must be in \(0, 1\), got nan$"),
    ("depth-zero", dict(depth=0), ValueError, r"^depth must be in 1 \.\. 64, got 0$"),
    ("depth-float", dict(depth=20.0), TypeError, r"^depth must be an integer, not float$"),
    ("depth-bool", dict(depth=True), TypeError, r"^depth must be an integer, not bool$"),
    ("on_failure", dict(on_failure="ignore"), ValueError,
     r"^on_failure must be 'raise' or 'nan', got 'ignore'$"),
]
BAD_COLUMN = [
    ("p-21", dict(p=21), ValueError, r"^p must be in 0 \.\. 20, got 21$"),
    ("p-negative", dict(p=-1), ValueError, r"^p must be in 0 \.\. 20, got -1$"),
    ("p-str", dict(p="3"), TypeError, r"^p must be an integer, not str$"),
]


def _call(fn, kw):
    args = dict(k_p=K_P, k_m=K_M, **TRIPLE)
    args.update(kw)
    return fn(args.pop("k_p"), args.pop("k_m"), args.pop("rho"), args.pop("z"), args.pop("zp"),
              **args)


@pytest.mark.parametrize("fn", [tovrane.six_batch, tovrane.six_columns],
                         ids=["six_batch", "six_columns"])
@pytest.mark.parametrize("kw, exc, msg", [c[1:] for c in BAD_COMMON], ids=[c[0] for c in BAD_COMMON])
def test_bad_input_message(fn, kw, exc, msg):
    with pytest.raises(exc, match=msg):
        _call(fn, kw)


@pytest.mark.parametrize("fn, case", [(tovrane.six_batch, c) for c in BAD_POINT]
                         + [(tovrane.six_columns, c) for c in BAD_COLUMN],
                         ids=[c[0] for c in BAD_POINT + BAD_COLUMN])
def test_bad_setting_message(fn, case):
    _, kw, exc, msg = case
    with pytest.raises(exc, match=msg):
        _call(fn, kw)


@pytest.mark.parametrize("k_p", [np.complex128(1.0 + 0j), 1, np.float32(1.0), np.array(1.0)],
                         ids=["complex-zero-imag", "int", "float32", "0-d-array"])
def test_real_k_p_spellings_accepted(k_p):
    got = tovrane.six_batch(k_p, K_M, **TRIPLE)
    assert np.array_equal(bits(got), bits(tovrane.six_batch(1.0, K_M, **TRIPLE)))


# ---------------------------------------------------------------------------
# Broadcasting and agreement with the low-level functions
# ---------------------------------------------------------------------------
@pytest.mark.parametrize(
    "rho, z, zp, shape",
    [
        (1.0, 0.1, -0.1, (6,)),
        ([0.5, 1.0, 2.0], 0.1, -0.1, (3, 6)),
        ([[0.5], [2.0]], [0.0, 0.3, 0.6], -0.2, (2, 3, 6)),
        (np.ones((2, 1, 1)), np.full((1, 3, 1), 0.2), -np.linspace(0.1, 0.4, 4), (2, 3, 4, 6)),
        (np.zeros((0, 3)), 0.1, -0.1, (0, 3, 6)),
    ],
    ids=["scalars", "1-d-and-scalars", "outer-2d", "3-d", "empty"],
)
@pytest.mark.parametrize("path", ["batch", "columns"])
def test_broadcast_shapes_and_rows_equal_raw_calls(rho, z, zp, shape, path):
    flat = [np.ascontiguousarray(np.broadcast_to(np.asarray(a, float), shape[:-1]).ravel())
            for a in (rho, z, zp)]
    if path == "batch":
        got = tovrane.six_batch(K_P, K_M, rho, z, zp, rtol=1e-10)
        ref = accel.near_interface_six_batch(K_P, K_M, *flat, 1e-10, 2.0, 20, 2.0, GX, GW)
    else:
        got = tovrane.six_columns(K_P, K_M, rho, z, zp, p=1)
        ref = _columns_raw(*flat, 2.0, 1, 2.0, GX, GW)
    assert got.shape == shape and got.dtype == np.complex128
    assert np.array_equal(bits(got.reshape(-1, 6)), bits(ref))


def _columns_raw(rho, z, zp, lam_mult, p, detour, gx, gw):
    cols = tovrane.group_columns(rho, z, zp)
    return cols.restore(accel.near_interface_six_columns(
        K_P, K_M, cols.rho, cols.offsets, cols.z, cols.zp, lam_mult, p, detour, 0, gx, gw))


@pytest.fixture(scope="module")
def fill():
    rng = np.random.default_rng(42)
    n = 120
    rho = np.repeat(10 ** rng.uniform(-3, 1.5, 12), 10)
    rho[:3] = 0.0
    z = rng.uniform(0, 2, n)
    zp = -rng.uniform(0, 2, n)
    z[5], zp[5] = 0.0, 0.0
    perm = rng.permutation(n)
    return rho[perm], z[perm], zp[perm]


def test_settings_reach_the_compiled_calls_bitwise(fill):
    # Non-default settings and an explicit rule: the public call must hand
    # every one of them to the same numerics as the low-level call.
    rho, z, zp = fill
    gx, gw = np.polynomial.legendre.leggauss(12)
    got = tovrane.six_batch(K_P, K_M, rho, z, zp, rtol=1e-8, gauss=(gx, gw), lam_mult=20.0,
                            depth=30, detour=0.5, n_threads=1)
    ref = accel.near_interface_six_batch(K_P, K_M, rho, z, zp, 1e-8, 20.0, 30, 0.5, gx, gw)
    assert np.array_equal(bits(got), bits(ref))
    got = tovrane.six_columns(K_P, K_M, rho, z, zp, p=3, gauss=12, lam_mult=20.0, detour=0.5,
                              n_threads=2)
    assert np.array_equal(bits(got), bits(_columns_raw(rho, z, zp, 20.0, 3, 0.5, gx, gw)))


def test_defaults_are_the_recommended_settings():
    # The expert settings default to None (chosen from tol); one given alone
    # takes the others from the recommended settings.
    from tovrane._settings import COLUMN, POINT

    for fn, rec in ((tovrane.six_batch, POINT), (tovrane.six_columns, COLUMN)):
        params = inspect.signature(fn).parameters
        assert all(params[k].default is None for k in rec), fn.__name__
        assert params["tol"].default is None and params["info"].default is False
        assert params["n_threads"].default is None and params["progress"].default is False
    rho, z, zp = np.array([0.3, 3.0]), np.array([0.1, 0.2]), np.array([-0.1, 0.0])
    got = tovrane.six_columns(K_P, K_M, rho, z, zp, gauss=COLUMN["gauss"])
    assert np.array_equal(bits(got), bits(_columns_raw(rho, z, zp, COLUMN["lam_mult"], COLUMN["p"],
                                                       COLUMN["detour"], GX, GW)))


# ---------------------------------------------------------------------------
# Soft failures
# ---------------------------------------------------------------------------
# depth 2 on the interface: the two extreme distances exhaust the depth,
# the others converge (measured).
FAIL_RHO = np.array([0.01, 0.1, 1.0, 3.0, 10.0, 30.0])
FAIL_KW = dict(z=0.0, zp=0.0, depth=2)


def test_failure_raises_naming_the_first_triple():
    with pytest.raises(RuntimeError, match=re.escape(
            "six_batch: 2 of 6 triples did not converge; the first at index 0 (rho = 0.01, "
            "z = 0.0, zp = 0.0): the bisection depth ran out before rtol was met")):
        tovrane.six_batch(K_P, K_M, FAIL_RHO, **FAIL_KW)


def test_failure_nan_keeps_good_rows_and_warns():
    with pytest.warns(tovrane.IntegrationWarning,
                      match=r"2 of 6 triples did not converge and are NaN \(indices 0, 5\)"):
        got = tovrane.six_batch(K_P, K_M, FAIL_RHO, **FAIL_KW, on_failure="nan")
    bad = np.all(np.isnan(got.real) & np.isnan(got.imag), axis=1)
    assert bad.tolist() == [True, False, False, False, False, True]
    ref = accel.near_interface_six_batch(K_P, K_M, FAIL_RHO, np.zeros(6), np.zeros(6), 1e-10,
                                         2.0, 2, 2.0, GX, GW)
    assert np.array_equal(bits(got[~bad]), bits(ref[~bad]))
    assert issubclass(tovrane.IntegrationWarning, UserWarning)


def test_failure_index_follows_the_broadcast_shape():
    with pytest.raises(RuntimeError, match=r"the first at index \(1, 0\) \(rho = 0\.01, "):
        tovrane.six_batch(K_P, K_M, [[1.0, 3.0], [0.01, 1.0]], **FAIL_KW)


# ---------------------------------------------------------------------------
# Checks run once, at the public function
# ---------------------------------------------------------------------------
# Near and far distances (the far ones reach the V contour and the column
# rules), several members per column so that the tol routes probe them.
ONCE_RHO = np.array([0.5, 2.0, 40.0])
ONCE_Z = np.array([0.0, 0.05, 0.1, 0.3])
ONCE_ZP = -np.array([0.05, 0.1, 0.3])


@pytest.mark.parametrize("fn, kw", [
    (tovrane.six_batch, dict()),
    (tovrane.six_batch, dict(rtol=1e-6)),
    (tovrane.six_batch, dict(tol=1e-6)),
    (tovrane.six_columns, dict()),
    (tovrane.six_columns, dict(p=2)),
    (tovrane.six_grid, dict()),
], ids=["batch-tol", "batch-expert", "batch-loose", "columns-tol", "columns-expert", "grid-tol"])
def test_each_check_runs_once_per_call(fn, kw, monkeypatch):
    from tovrane import _checks, _core

    counts = dict.fromkeys(["check_tol", "check_k_p", "check_k_m", "triples",
                            "check_rho_phase", "check_triples", "check_columns"], 0)

    def spy(module, name, alias=()):
        real = getattr(module, name)

        def counted(*args, **kwargs):
            counts[name] += 1
            return real(*args, **kwargs)
        for m in (module, *alias):
            monkeypatch.setattr(m, name, counted)

    for name in ("check_tol", "check_k_p", "check_k_m", "triples", "check_rho_phase"):
        spy(_checks, name)
    for name in ("check_triples", "check_columns"):
        spy(_core, name)
    if fn is tovrane.six_grid:
        fn(K_P, K_M, ONCE_RHO, ONCE_Z, ONCE_ZP, **kw)
    else:  # the same members, broadcast
        fn(K_P, K_M, ONCE_RHO[:, None, None], ONCE_Z[:, None], ONCE_ZP, **kw)
    assert counts["check_tol"] == counts["check_k_m"] == 1
    assert max(counts.values()) == 1, counts


# ---------------------------------------------------------------------------
# Progress
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("fn, unit", [(tovrane.six_batch, "triples"),
                                      (tovrane.six_columns, "members")])
def test_progress_plain_lines_without_tqdm(fn, unit, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)  # import fails as if not installed
    fn(K_P, K_M, FAIL_RHO, 0.1, -0.1, progress=True)
    err = capsys.readouterr().err
    assert err.splitlines()[-1].startswith(f"tovrane.{fn.__name__}: 6/6 {unit} (100 %), ")


def _progress_mix():
    """Near columns of several members, far ones (V rules) and single far
    triples (point path), shuffled: a call of many compiled calls."""
    rng = np.random.default_rng(21)
    rho = np.concatenate([np.repeat([0.05, 0.4, 1.5, 20.0, 60.0], 12), np.geomspace(8, 90, 6)])
    z = np.concatenate([rng.uniform(0, 1, 60), rng.uniform(0, 0.5, 6)])
    zp = -np.concatenate([rng.uniform(0, 1, 60), rng.uniform(0, 0.5, 6)])
    perm = rng.permutation(rho.size)
    return rho[perm], z[perm], zp[perm]


def _grid_heights():
    """Columns holding an 8 x 8 grid and three members off it."""
    R, Z, ZP = np.meshgrid([0.5, 2.0, 20.0], np.linspace(0.05, 1.0, 8), -np.linspace(0.02, 1, 8),
                           indexing="ij")
    return (np.r_[R.ravel(), 0.5, 2.0, 20.0], np.r_[Z.ravel(), 0.01, 0.33, 0.7],
            np.r_[ZP.ravel(), -0.005, -0.41, -0.9])


# (function, settings, arguments, unit, fewest distinct counts shown)
PROGRESS_CASES = {
    "columns-tol": ("six_columns", dict(tol=1e-8), _progress_mix, "members", 4),
    # one-member columns, near but for one far triple that the V point path takes
    "columns-tol-scattered": ("six_columns", dict(tol=1e-10),
                              lambda: (np.r_[np.geomspace(0.02, 3.0, 30), 40.0],
                                       np.r_[np.linspace(0.0, 1.0, 30), 0.1],
                                       np.r_[-np.linspace(0.01, 1.0, 30), -0.1]), "members", 3),
    "columns-p-grids": ("six_columns", dict(p=2), _grid_heights, "members", 2),
    "batch-tol-far-near": ("six_batch", dict(tol=1e-6), _progress_mix, "triples", 2),
    "batch-tol-columns": ("six_batch", dict(tol=1e-10), _progress_mix, "triples", 3),
    "grid-tol": ("six_grid", dict(tol=1e-8),
                 lambda: ([0.5, 3.0, 80.0], [30.0, 40.0, 0.1], [-0.1, -0.2, -0.01]), "members",
                 3),
}


@pytest.mark.parametrize("fn, kw, args, unit, least", PROGRESS_CASES.values(),
                         ids=PROGRESS_CASES.keys())
def test_progress_moves_through_every_stage(fn, kw, args, unit, least, monkeypatch):
    # The (done, total) pairs the display receives: the label of the
    # function called, counts that never fall nor pass the total, end at
    # it, and move in several steps (every compiled call reports) - without
    # changing a bit of the result.
    from contextlib import contextmanager

    from tovrane import _router

    shown = []

    @contextmanager
    def recorder(enabled, total, desc, u, stream=None):
        shown.append((desc, u, total, []))
        yield (lambda done, t: shown[-1][3].append((done, t))) if enabled else None

    monkeypatch.setattr(_router, "reporter", recorder)
    rho, z, zp = args()
    got = getattr(tovrane, fn)(K_P, K_M, rho, z, zp, **kw, n_threads=1, progress=True)
    ref = getattr(tovrane, fn)(K_P, K_M, rho, z, zp, **kw, n_threads=1)
    assert np.array_equal(bits(got), bits(ref))
    [(desc, u, total, pairs)] = shown[:1]
    assert (desc, u) == (f"tovrane.{fn}", unit)
    assert total == got[..., 0].size
    done = [d for d, _ in pairs]
    assert {t for _, t in pairs} == {total}
    assert all(0 <= a <= b for a, b in zip(done, done[1:])), done
    assert done[-1] == total
    assert len(set(done)) >= least, done


def test_progress_tqdm_bar(capsys):
    pytest.importorskip("tqdm")
    tovrane.six_batch(K_P, K_M, FAIL_RHO, 0.1, -0.1, progress=True)
    err = capsys.readouterr().err
    assert "tovrane.six_batch" in err and "6/6" in err


# ---------------------------------------------------------------------------
# Wavenumbers
# ---------------------------------------------------------------------------
C0, EPS0 = 299_792_458.0, 8.8541878128e-12


def test_wavenumbers_by_hand():
    # 10 MHz over eps_r = 10, sigma = 0.01 S/m: omega eps0 = 5.5633e-4 S/m,
    # so eps_c = 10 - 17.975i; k0 = 0.2095845 1/m.
    k_p, k_m = tovrane.wavenumbers(10e6, 10.0, 0.01)
    k0 = 2 * np.pi * 10e6 / C0
    assert k_p == pytest.approx(0.2095845021951682, rel=1e-15)
    assert k_m == pytest.approx(k0 * np.sqrt(10 - 1j * 0.01 / (2 * np.pi * 10e6 * EPS0)), rel=1e-15)
    assert k_m == pytest.approx(0.8193856 - 0.4818051j, rel=1e-7)
    assert k_m.real > 0 and k_m.imag < 0
    # upper permittivity 4: k_p doubles; a lossless lower medium stays real
    k_p4, k_m4 = tovrane.wavenumbers(10e6, 9.0, 0.0, eps_r_upper=4.0)
    assert k_p4 == pytest.approx(2 * k0) and k_m4 == pytest.approx(3 * k0) and k_m4.imag == 0
    # a lossless medium with -1 < eps_r < 0: the decaying root
    _, k_neg = tovrane.wavenumbers(10e6, -0.25, 0.0)
    assert k_neg.real == 0 and k_neg.imag == pytest.approx(-0.5 * k0)


def test_wavenumbers_conventions_agree():
    # The same lossy ground written in both conventions gives one answer.
    plus = tovrane.wavenumbers(1e6, 15 - 3j, 0.002, convention="+iwt")
    minus = tovrane.wavenumbers(1e6, 15 + 3j, 0.002, convention="-iwt")
    assert plus == minus
    assert tovrane.wavenumbers(1e6, 15 + 3j, 0.002, convention="-jwt") == minus


@pytest.mark.parametrize(
    "args, kw, exc, msg",
    [
        ((0.0, 10.0, 0.01), {}, ValueError, r"^freq must be finite and > 0 \(Hz\), got 0\.0$"),
        ((1e6, 10.0, -1.0), {}, ValueError, r"^sigma must be finite and >= 0 \(S/m\), got -1\.0$"),
        ((1e6, 10.0, 0.01), dict(sigma_upper=1e-3), ValueError,
         r"^sigma_upper must be 0, got 0\.001: the upper medium must be lossless \(k_p real\)"),
        ((1e6, 10.0, 0.01), dict(eps_r_upper=1 - 0.1j), ValueError,
         r"^eps_r_upper must be real, got \(1-0\.1j\)"),
        ((1e6, 10.0, 0.01), dict(eps_r_upper=0.0), ValueError, r"^eps_r_upper must be finite and > 0"),
        ((1e6, 10 + 2j, 0.01), {}, ValueError,
         r"^eps_r = \(10\+2j\) describes an active medium in the \+iwt convention .*"
         r"pass convention='-iwt'$"),
        ((1e6, 10 - 2j, 0.01), dict(convention="-iwt"), ValueError,
         r"describes an active medium in the -iwt convention"),
        ((1e6, 10.0, 0.01), dict(convention="exp(-iwt)"), ValueError,
         r"^convention must be '\+iwt' or '-iwt', got 'exp\(-iwt\)'$"),
        ((1e6, "10", 0.01), {}, TypeError, r"^eps_r must be a real or complex number, not str$"),
        ((1e6, -4.0, 0.0), {}, ValueError, r"^k_m = .* is purely imaginary with \|k_m\| >= k_p"),
    ],
    ids=["freq-zero", "sigma-negative", "lossy-upper", "complex-upper", "upper-zero",
         "active-plus", "active-minus", "convention", "eps-str", "plasmon"],
)
def test_wavenumbers_refusals(args, kw, exc, msg):
    with pytest.raises(exc, match=msg):
        tovrane.wavenumbers(*args, **kw)


# ---------------------------------------------------------------------------
# Independent reference: e^{-i omega t} conversion and a purely imaginary k_m
# ---------------------------------------------------------------------------
def _reference(k_p, k_m, rho, z, zp, sign=+1):
    """The six integrals by SciPy on a contour of its own, in either convention.

    ``sign=-1`` evaluates the e^{-i omega t} definition: wavenumber conj(k_m),
    the root with Re gamma >= 0 (outgoing: -i sqrt(k^2 - lam^2) below k on
    the real axis), and a path below the real axis.  Path: 0 -> 0.3 k_p +/- iH
    -> B +/- iH -> B -> infinity, with B beyond every singularity.
    """
    from scipy.integrate import quad_vec
    from scipy.special import jv

    km = k_m if sign > 0 else np.conj(k_m)

    def gam(lam, k):
        if sign > 0:
            return np.sqrt(-1j * (lam - k)) * np.sqrt(1j * (lam + k))
        return np.sqrt(1j * (lam - k)) * np.sqrt(-1j * (lam + k))

    def kern(lam):
        gp, gm = gam(lam, k_p), gam(lam, km)
        e = 2 * np.exp(zp * gm - z * gp) * lam
        u = e / (gp + gm)
        v = e / (km**2 * gp + k_p**2 * gm)
        w = (gp - gm) * v
        f = np.array([u, v, w, -gp * w, -gp * gm * v, gm * w]) * jv(0, lam * rho)
        return np.concatenate([f.real, f.imag])

    H = 0.4 * sign
    B = 3 * max(k_p, abs(km)) + 1
    pts = [0, 0.3 * k_p + 1j * H, B + 1j * H, B]
    total = np.zeros(12)
    for a, b in zip(pts[:-1], pts[1:]):
        seg, _ = quad_vec(lambda t: _times(kern(a + (b - a) * t), b - a), 0, 1,
                          epsabs=1e-14, epsrel=1e-12)
        total += seg
    tail, _ = quad_vec(lambda x: kern(complex(x)), B, np.inf, epsabs=1e-14, epsrel=1e-12)
    total += tail
    return total[:6] + 1j * total[6:]


def _times(f12, d):
    f = (f12[:6] + 1j * f12[6:]) * d
    return np.concatenate([f.real, f.imag])


@pytest.mark.parametrize(
    "k_m, sign",
    [(K_M, +1), (K_M, -1), (-0.5j, +1), (-0.9j, +1), (-2j, +1)],
    ids=["lossy", "lossy-minus-iwt", "imag-0.5", "imag-0.9", "imag-2"],
)
def test_against_independent_contour(k_m, sign):
    # Measured agreement of both paths with this reference: below 5e-16 of
    # the largest component.  For -iwt the package's answer is conjugated.
    rho, z, zp = 0.7, 0.3, -0.2
    ref = _reference(K_P, k_m, rho, z, zp, sign)
    if abs(k_m.imag) >= K_P and k_m.real == 0:
        # refused by the public checks; the low-level call still computes it
        got = accel.near_interface_six_batch(K_P, k_m, np.array([rho]), np.array([z]),
                                             np.array([zp]), 1e-12, 2.0, 30, 2.0, GX, GW)[0]
    else:
        got = tovrane.six_batch(K_P, k_m, rho, z, zp, rtol=1e-12)
    if sign < 0:
        got = np.conj(got)
    assert np.abs(got - ref).max() <= 1e-10 * np.abs(ref).max()


# ---------------------------------------------------------------------------
# CPU check
# ---------------------------------------------------------------------------
FLAGS_OK = "fpu sse2 avx fma avx2 bmi2"
CPUINFO = "processor\t: {i}\nvendor_id\t: X\nflags\t\t: {flags}\n\n"


@pytest.mark.parametrize(
    "flags, missing",
    [
        ([FLAGS_OK, FLAGS_OK], []),
        (["fpu sse2 avx", "fpu sse2 avx"], ["avx2", "fma"]),
        ([FLAGS_OK, "fpu sse2 avx fma"], ["avx2"]),  # one CPU without: refused
        ([], []),  # no flags line (another architecture): no verdict
    ],
    ids=["both", "neither", "one-cpu-lacks-avx2", "no-flags-line"],
)
def test_cpu_flags(flags, missing, tmp_path, monkeypatch):
    text = "".join(CPUINFO.format(i=i, flags=f) for i, f in enumerate(flags)) or "Features\t: fp asimd\n"
    assert _cpu.missing_instructions(text) == missing
    path = tmp_path / "cpuinfo"
    path.write_text(text)
    monkeypatch.delenv(_cpu.SKIP_ENV, raising=False)
    if missing:
        with pytest.raises(ImportError, match=r"need the .*AVX2.* instructions, which this CPU lacks"):
            _cpu.check_cpu(str(path), platform="linux")
        _cpu.check_cpu(str(path), platform="darwin")  # not Linux: falls through
        monkeypatch.setenv(_cpu.SKIP_ENV, "1")
    _cpu.check_cpu(str(path), platform="linux")
    _cpu.check_cpu(str(tmp_path / "missing"), platform="linux")


def test_cpu_check_runs_before_the_extension_is_imported():
    # The package's __init__ must call the check before its first import of
    # a compiled module.
    src = Path(tovrane.__file__).read_text()
    tree = ast.parse(src)
    order = []
    for node in tree.body:
        if isinstance(node, ast.Expr) and isinstance(node.value, ast.Call):
            order.append(("call", ast.unparse(node.value.func)))
        elif isinstance(node, ast.ImportFrom):
            order.append(("import", node.module))
    calls = [i for i, (k, v) in enumerate(order) if k == "call" and "check_cpu" in v]
    compiled = [i for i, (k, v) in enumerate(order)
                if k == "import" and v not in ("tovrane._cpu", "__future__")]
    assert calls and compiled and calls[0] < compiled[0], order


# ---------------------------------------------------------------------------
# Stubs
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("module, names", [
    ("_api", ["six_batch", "six_columns", "wavenumbers"]),
    ("_helpers", ["gauss_legendre", "group_columns"]),
])
def test_stub_signatures_match_runtime(module, names):
    stub = Path(tovrane.__file__).with_name(f"{module}.pyi")
    tree = ast.parse(stub.read_text())
    fns = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    for name in names:
        node = fns[name]
        params = inspect.signature(getattr(tovrane, name)).parameters
        a = node.args
        stub_pos = [x.arg for x in a.args]
        stub_kw = [x.arg for x in a.kwonlyargs]
        run_pos = [p for p, v in params.items() if v.kind is v.POSITIONAL_OR_KEYWORD]
        run_kw = [p for p, v in params.items() if v.kind is v.KEYWORD_ONLY]
        assert (stub_pos, stub_kw) == (run_pos, run_kw), name
        assert ast.get_docstring(node), name


def test_docstring_examples_run():
    import doctest

    import tovrane._api

    res = doctest.testmod(tovrane._api)
    assert res.attempted > 0 and res.failed == 0


@pytest.mark.parametrize("fn", ["six_columns", "six_grid"])
def test_failure_message_offers_only_what_the_function_has(fn):
    # Deep sources in seawater, far and off the V contour: no column rule
    # meets tol and the point path runs out of budget on one member.  The
    # error must not point to an on_failure these functions do not take.
    k_m = complex(np.sqrt(complex(81.0, -4.0 / (2 * np.pi * 1e6 * 8.8541878128e-12))))
    with pytest.raises(RuntimeError, match="1 of 5 triples did not converge") as exc:
        getattr(tovrane, fn)(1.0, k_m, 80.0, 0.2, -np.linspace(0.01, 2.0, 5), tol=1e-6)
    assert "on_failure" not in str(exc.value)


# ---------------------------------------------------------------------------
# Ctrl-C
# ---------------------------------------------------------------------------
# (run by conftest.interrupt_after)
LONG_CALL = r"""
import sys, numpy as np, tovrane
print("start", flush=True)
rho = np.geomspace(1e-3, 30, 200_000)   # minutes of work on two cores
tovrane.{fn}(1.0, 3 - 1j, rho, 0.1, -0.1, progress=True)
print("finished", flush=True)
"""

# One triple whose rtol rounding cannot meet: it runs to its work budget of
# 2^25 evaluations (several seconds) inside a single panel refinement.
BUDGET_CALL = r"""
import numpy as np, tovrane
print("start", flush=True)
for _ in range(20):
    tovrane.six_batch(1.0, 3 - 1j, 1.0, 0.1, -0.1, rtol=1e-15, depth=60, n_threads=1,
                      on_failure="nan")
print("finished", flush=True)
"""


@pytest.mark.parametrize("fn", ["six_batch", "six_columns", "budget"])
def test_ctrl_c_stops_a_long_call(fn):
    script = BUDGET_CALL if fn == "budget" else LONG_CALL.format(fn=fn)
    # 1.5 s after "start": inside the compiled call
    first, running, out, err = interrupt_after(script, 1.5, 30)
    assert first == "start"
    assert running, err
    assert "finished" not in out
    assert err.rstrip().splitlines()[-1] == "KeyboardInterrupt", err
