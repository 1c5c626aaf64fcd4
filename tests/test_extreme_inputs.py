"""Valid inputs at the edges of double precision: rho a few ulps above zero,
rho so large that the phase lam*rho is lost, and tol calls outside the ranges
where the tol promise was verified."""

import warnings
from pathlib import Path

import numpy as np
import pytest

import tovrane
from tovrane import _accuracy
from tovrane._metric import component_error
from tovrane._settings import KRHO_MAX

from conftest import K_M_LOSSY, closed_form, reference_records

GX, GW = tovrane.gauss_legendre(16)


def _low_point(k_p, k_m, rho, z, zp):
    return tovrane.near_interface_six_batch(k_p, k_m, np.array([rho]), np.array([z]),
                                            np.array([zp]), 1e-10, 2.0, 20, 2.0, GX, GW)[0]


def _low_column(k_p, k_m, rho, z, zp):
    return tovrane.near_interface_six_columns(k_p, k_m, np.array([rho]), np.array([0, 1]),
                                              np.array([z]), np.array([zp]), 2.0, 2, 2.0, 0,
                                              GX, GW)[0]


# Every path that evaluates a triple: (name, call, error bound in the metric).
PATHS = [
    ("near_interface_six_batch", _low_point, 1e-9),
    ("near_interface_six_columns", _low_column, 1e-9),
    ("six_batch tol", lambda *a: tovrane.six_batch(*a, tol=1e-10), 1e-10),
    ("six_batch rtol", lambda *a: tovrane.six_batch(*a, rtol=1e-10), 1e-9),
    ("six_columns tol", lambda *a: tovrane.six_columns(*a, tol=1e-10), 1e-10),
    ("six_columns p", lambda *a: tovrane.six_columns(*a, p=2), 1e-9),
    ("six_grid tol", lambda k_p, k_m, r, z, zp: tovrane.six_grid(k_p, k_m, r, [z], [zp])[0, 0, 0],
     1e-10),
    ("fill (exact path, as FillTable's fallback)",
     lambda *a: tovrane.fill(*a, tol=1e-10), 1e-10),
]


def _rho_zero_record():
    """An mpmath record at rho = 0 of distinct media."""
    for r in reference_records():
        if r["rho"] == 0.0 and r["z"] > 0 and r["zp"] < 0 and r["k_m"] != r["k_p"]:
            return r["k_p"], r["k_m"], r["z"], r["zp"], r["I"]
    raise AssertionError("no rho = 0 record of distinct media")


@pytest.mark.parametrize("name, call, bound", PATHS, ids=[p[0] for p in PATHS])
def test_tiny_rho_is_as_right_as_rho_zero(name, call, bound):
    # lam * rho underflows on the rays: the Hankel factor must not turn NaN
    # (it did from rho ~ 1e-307 down), and the value is the rho = 0 one.
    k_p, k_m, z, zp, want = _rho_zero_record()
    exact = closed_form(1.0, 0.0, 0.1, -0.1)
    with warnings.catch_warnings():
        warnings.simplefilter("error", tovrane.IntegrationWarning)
        for rho in (1e-300, 1e-306, 1e-308, 1e-310, 5e-324):
            got = call(k_p, k_m, rho, z, zp)
            assert component_error(got, want, k_p).max() <= bound, (rho, got)
            same = call(1.0, 1.0 + 0j, rho, 0.1, -0.1)
            assert component_error(same, exact, 1.0).max() <= bound, (rho, same)


@pytest.mark.parametrize("k_m", [K_M_LOSSY, 0.6 - 0.1j])
def test_tiny_rho_column_of_many_heights(k_m):
    # one column rule serves every member: all finite, all close to rho = 0
    z = np.linspace(0.0, 1.0, 7)
    zp = -np.linspace(0.01, 1.0, 7)
    at_zero = tovrane.six_columns(1.0, k_m, 0.0, z, zp, p=3)
    tiny = tovrane.six_columns(1.0, k_m, 5e-324, z, zp, p=3)
    assert np.isfinite(tiny).all()
    assert component_error(tiny, at_zero, 1.0).max() <= 1e-9


# ---------------------------------------------------------------------------
# Huge rho

FACES = [
    ("six_batch", lambda r: tovrane.six_batch(1.0, K_M_LOSSY, r, 0.1, -0.1)),
    ("six_batch rtol", lambda r: tovrane.six_batch(1.0, K_M_LOSSY, [1.0, r], 0.1, -0.1,
                                                   rtol=1e-8)),
    ("six_columns", lambda r: tovrane.six_columns(1.0, K_M_LOSSY, r, [0.1, 0.2], -0.1)),
    ("six_columns p", lambda r: tovrane.six_columns(1.0, K_M_LOSSY, r, 0.1, -0.1, p=1)),
    ("six_grid", lambda r: tovrane.six_grid(1.0, K_M_LOSSY, [0.5, r], [0.1], [-0.1])),
    ("fill", lambda r: tovrane.fill(1.0, K_M_LOSSY, r, 0.1, -0.1)),
    ("FillTable.build", lambda r: tovrane.FillTable.build(1.0, K_M_LOSSY, rho_max=r, z_max=0.1,
                                                          zp_min=-0.1)),
]


@pytest.mark.parametrize("rho_over_limit", [1.0, 1e140, 1e290, np.inf])
@pytest.mark.parametrize("name, call", FACES, ids=[f[0] for f in FACES])
def test_huge_rho_refused_with_the_limit(name, call, rho_over_limit):
    limit = KRHO_MAX / abs(K_M_LOSSY)
    rho = min(limit * rho_over_limit, np.finfo(float).max)
    with pytest.raises(ValueError, match=r"rho.*2\*\*52 / max\(k_p, \|k_m\|\) = "
                       + f"{limit:.6g}".replace("+", r"\+")):
        call(rho)


def test_fill_table_lookup_refuses_huge_rho_before_its_exact_fallback():
    # a triple far outside the box would go to the exact path: the lookup
    # refuses it first, naming the argument and its place
    table = tovrane.FillTable.load(Path(__file__).parent / "reference" / "fill_table_v1.npz")
    with pytest.raises(ValueError, match=r"rho.*2\*\*52.*rho\[1\] = 1e\+200"):
        table([0.5, 1e200], 0.01, -0.01)


def test_rho_just_below_the_limit_is_computed():
    rho = np.nextafter(KRHO_MAX / abs(K_M_LOSSY), 0.0)
    with pytest.warns(tovrane.UnverifiedAccuracyWarning, match="k_p\\*rho"):
        v = tovrane.six_batch(1.0, K_M_LOSSY, rho, 0.01, -0.01)
    assert np.isfinite(v).all()


# ---------------------------------------------------------------------------
# Verified ranges

TOL_FACES = [
    ("six_batch", lambda *a: tovrane.six_batch(*a)),
    ("six_columns", lambda *a: tovrane.six_columns(*a)),
    ("six_grid", lambda k_p, k_m, r, z, zp: tovrane.six_grid(k_p, k_m, r, [z], [zp])),
    ("fill", lambda *a: tovrane.fill(*a)),
]

# (quantity named in the warning, k_m, rho, z, zp) with k_p = 1: one quantity
# out of its range each.
OUT_OF_RANGE = [
    ("|k_m|/k_p", 2000.0 - 1900.0j, 0.3, 1e-4, -1e-5),
    ("|k_m|/k_p", 0.3 - 0.01j, 0.3, 0.1, -0.1),
    ("k_p*rho", K_M_LOSSY, 2e4, 0.01, -0.01),
    ("k_p*z", K_M_LOSSY, 0.3, 25.0, -0.1),
    ("|k_m|*|zp|", K_M_LOSSY, 0.3, 0.1, -100.0),
]


@pytest.mark.parametrize("name, call", TOL_FACES, ids=[f[0] for f in TOL_FACES])
def test_in_range_tol_calls_warn_nothing(name, call):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call(1.0, K_M_LOSSY, 0.5, 0.2, -0.3)
        call(1.0, 1.0 + 0j, 7000.0, 16.0, -17.0)


@pytest.mark.parametrize("quantity, k_m, rho, z, zp", OUT_OF_RANGE,
                         ids=[f"{q}-{i}" for i, (q, *_) in enumerate(OUT_OF_RANGE)])
@pytest.mark.parametrize("name, call", TOL_FACES, ids=[f[0] for f in TOL_FACES])
def test_each_out_of_range_quantity_warns(name, call, quantity, k_m, rho, z, zp):
    lo, hi = _accuracy.VERIFIED_RANGES[quantity]
    with pytest.warns(tovrane.UnverifiedAccuracyWarning) as rec:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            call(1.0, k_m, rho, z, zp)
    msgs = [str(w.message) for w in rec if w.category is tovrane.UnverifiedAccuracyWarning]
    assert len(msgs) == 1 and name in msgs[0]
    assert f"{quantity} = " in msgs[0] and f"verified {lo:g} .. {hi:g}" in msgs[0]
    # only the quantity that is out is named
    others = [q for q in _accuracy.VERIFIED_RANGES if q != quantity]
    assert not any(f"{q} = " in msgs[0] for q in others)
    assert issubclass(tovrane.UnverifiedAccuracyWarning, tovrane.IntegrationWarning)


def test_expert_settings_carry_no_tol_promise_and_do_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error", tovrane.UnverifiedAccuracyWarning)
        tovrane.six_batch(1.0, K_M_LOSSY, 0.3, 25.0, -0.1, rtol=1e-8)
        tovrane.six_columns(1.0, K_M_LOSSY, 0.3, 25.0, -0.1, p=1)
