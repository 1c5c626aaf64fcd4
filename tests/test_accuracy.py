"""Accuracy on request: the per-component metric, tol-driven settings of both
public paths checked against independent references, the fallback to the
point path, the info dict, cost monotonicity and a derivative identity."""

import json
import warnings
import os

import numpy as np
import pytest

import tovrane
from tovrane import _accuracy, _core, _router
from tovrane._metric import DIM, component_error, floors, row_error

from accuracy_cases import TUNING_MEDIA, random_columns
from conftest import K_M_LOSSY, closed_form

HERE = os.path.dirname(os.path.abspath(__file__))
HELD_OUT = complex(np.sqrt(30 - 60j))
CONTRAST = complex(np.sqrt(80 - 400j))


def _records():
    with open(os.path.join(HERE, "reference", "distinct_media.json")) as fh:
        recs = json.load(fh)["records"]

    def c(v):
        return complex(v[0], v[1]) if isinstance(v, list) else complex(v)

    return [(float(r["k_p"]), c(r["k_m"]), float(r["rho"]), float(r["z"]), float(r["zp"]),
             np.array([c(x) for x in r["I"]])) for r in recs]


RECORDS = _records()


# ---------------------------------------------------------------------------
# The metric


@pytest.mark.parametrize("a", [0.37, 6.0])
def test_component_dimensions_by_rescaling_every_length(a):
    # I_c(rho/a, z/a, zp/a; a k_p, a k_m) = a**DIM[c] I_c.
    rho, z, zp = np.array([0.3, 4.0]), np.array([0.2, 0.0]), np.array([-0.1, -0.5])
    ref = tovrane.six_batch(1.0, K_M_LOSSY, rho, z, zp, rtol=1e-12)
    got = tovrane.six_batch(a, a * K_M_LOSSY, rho / a, z / a, zp / a, rtol=1e-12)
    assert np.allclose(got, ref * a ** DIM.astype(float), rtol=1e-9, atol=0)


def test_metric_per_component_with_floor():
    exact = np.array([[1.0, 1e-3, 0.0, 2.0, 1e-9, 1.0]], dtype=complex)
    approx = exact + np.array([[1e-6, 1e-9, 1e-12, 0, 1e-12, 0]])
    got = component_error(approx, exact, k_p=2.0)
    sigma = 1e-6 * 2.0 ** DIM.astype(float)
    assert np.allclose(floors(2.0), sigma)
    want = np.abs(approx - exact) / np.maximum(np.abs(exact), sigma)
    assert np.allclose(got, want) and got.shape == (1, 6)
    assert got[0, 1] == pytest.approx(1e-6)        # small component: its own size
    assert row_error(approx, exact)[0] == pytest.approx(0.5e-6)   # the old measure hides it
    assert np.isnan(component_error(exact * np.nan, exact, 1.0)).all()


# ---------------------------------------------------------------------------
# tol met against references, both public paths


def _cases():
    out = []
    for km in sorted({r[1] for r in RECORDS}, key=abs):
        rows = [r for r in RECORDS if r[1] == km]
        out.append((f"mpmath-km{abs(km):.2f}", rows))
    # identical media, closed forms: far (300 wavelengths), tiny heights, interface
    g = np.random.default_rng(7)
    far = [(1.0, 1.0 + 0j, 1900.0 * x, h, -hp, None)
           for x, h, hp in zip(g.uniform(0.9, 1.1, 3), 10 ** g.uniform(-3, 0, 3),
                               10 ** g.uniform(-3, 0, 3))]
    near = [(2.5, 2.5 + 0j, r, h, -hp, None) for r, h, hp in
            [(1e-3, 1e-5, 2e-5), (0.3, 0.0, 1e-4), (5.0, 0.0, 0.0), (40.0, 1e-6, 0.0)]]
    # many triples per rho, near and far: six_batch serves them by column
    # rules at every tol where the work model finds that cheaper
    _, _, rho, z, zp = _wires(9, k_m=0.1467)
    wires = [(0.1467, 0.1467 + 0j, r, h, hp, None) for r, h, hp in zip(rho, z, zp)]
    out += [("identical-far", far), ("identical-tiny", near), ("identical-wires", wires)]
    return out


def _wires(n, k_m=None):
    """Two parallel wires of n segments at 7 MHz (k_p = 0.1467 / m): a half-wave
    dipole 2 m over moist ground (eps_r 15, sigma 0.01 S/m, or ``k_m``) and a
    buried wire of the same length 0.5 m deep, 3 m aside; every pair of
    segment midpoints as a triple (many share a rho)."""
    k_p, k_m0 = tovrane.wavenumbers(7e6, eps_r=15.0, sigma=0.01)
    x = (np.arange(n) + 0.5) * (21.4 / n) - 10.7
    xa, xb = np.meshgrid(x, x, indexing="ij")
    rho = np.hypot(xa - xb, 3.0).ravel()
    return k_p, k_m0 if k_m is None else k_m, rho, np.full(rho.size, 2.0), np.full(rho.size, -0.5)


@pytest.mark.parametrize("tol", [1e-6, 1e-8, 1e-10])
@pytest.mark.parametrize("name, rows", _cases(), ids=[c[0] for c in _cases()])
@pytest.mark.parametrize("path", ["six_batch", "six_columns"])
def test_tol_met_against_references(path, name, rows, tol):
    k_p, k_m = rows[0][0], rows[0][1]
    rho = np.array([r[2] for r in rows])
    z = np.array([r[3] for r in rows])
    zp = np.array([r[4] for r in rows])
    ref = (np.array([r[5] for r in rows]) if rows[0][5] is not None
           else closed_form(k_p, rho, z, zp))
    vals, info = getattr(tovrane, path)(k_p, k_m, rho, z, zp, tol=tol, info=True)
    err = component_error(vals, ref, k_p).max(axis=1)
    if "est" in info:
        # Only what carries an estimate is promised; here everything should.
        assert np.isfinite(info["est"]).all(), info
    assert err.max() <= tol, (err.max(), info.get("p"))


def _mpmath_within_contrast():
    """Every mpmath record of tests/reference whose media the real-axis point
    path promises for (|k_m| <= POINT_MAX_CONTRAST k_p); none was used to
    choose the point-path rows (they were chosen on tests/accuracy_cases.py)."""
    def c(v):
        return complex(v[0], v[1]) if isinstance(v, list) else complex(v)

    out = []
    for name in ("distinct_media", "hard_regimes", "held_out", "far_field_fresh"):
        with open(os.path.join(HERE, "reference", f"{name}.json")) as fh:
            for r in json.load(fh)["records"]:
                k_p, k_m = float(r["k_p"]), c(r["k_m"])
                if abs(k_m) <= _accuracy.POINT_MAX_CONTRAST * k_p:
                    out.append((k_p, k_m, float(r["rho"]), float(r["z"]), float(r["zp"]),
                                np.array([c(x) for x in r["I"]])))
    return out


@pytest.mark.parametrize("tol", [row[0] for row in _accuracy._POINT_TABLE])
def test_point_rows_meet_their_tol_on_the_real_axis(tol):
    # The real-axis point path alone (no V contour, no column rules) at the
    # settings of each tol row, on near, far, tiny-height and held-out cases.
    recs = _mpmath_within_contrast()
    assert len({r[1] for r in recs}) >= 5
    settings = _accuracy.point_settings_for(tol)
    for k_p, k_m, rho, z, zp, ref in recs:
        v, st, _ = _accuracy._point_call(k_p, k_m, np.array([rho]), np.array([z]), np.array([zp]),
                                         settings, 1)
        assert st[0] == _core.STATUS_OK
        assert component_error(v[0], ref, k_p).max() <= tol, (k_m, rho, z, zp)
    # and the closed forms of identical media, near and at 300 wavelengths
    g = np.random.default_rng(5)
    rho = np.concatenate([10 ** g.uniform(-3, 1.5, 12), [1900.0]])
    z, zp = 10 ** g.uniform(-4, 0, 13), -(10 ** g.uniform(-4, 0, 13))
    v, st, _ = _accuracy._point_call(1.0, 1.0 + 0j, rho, z, zp, settings, 1)
    assert component_error(v, closed_form(1.0, rho, z, zp), 1.0).max() <= tol


# ---------------------------------------------------------------------------
# Fallback, info


def test_lone_far_member_goes_to_point_path_and_big_column_stays():
    # One member at a large distance, high above the interface (off the V
    # contour): its real-axis rule costs more than one point triple.  Forty
    # members at a small distance share a cheap rule.
    rho = np.r_[np.full(40, 0.7), 60.0]
    z = np.r_[np.linspace(0.0, 0.5, 40), 30.0]
    zp = np.r_[-np.linspace(0.01, 0.4, 40), -0.2]
    vals, info = tovrane.six_columns(1.0, K_M_LOSSY, rho, z, zp, tol=1e-8, info=True)
    assert info["path"].tolist() == ["column", "point"]
    assert info["p"][0] >= 0 and info["p"][1] == -1
    assert info["evals"][-1] > 0 and (info["evals"][:-1] == 0).all()
    assert info["nodes"][0] == _core.rule_size(1.0, K_M_LOSSY, 0.7, float(np.min(z[:40] - zp[:40])),
                                               2.0, int(info["p"][0]), 16)
    assert 0 <= info["est"][0] <= 1e-8 / _accuracy.SAFETY
    tight = tovrane.six_columns(1.0, K_M_LOSSY, rho, z, zp, p=6)
    assert component_error(vals, tight, 1.0).max() <= 1e-8


@pytest.mark.parametrize("path", ["six_batch", "six_columns"])
def test_uncertified_columns_warn(path, monkeypatch):
    # near triples (max(k_p, |k_m|) rho < V_MIN_KRHO): far ones would take the
    # V contour, which does promise tol
    args = (1.0, K_M_LOSSY, [0.7, 0.7, 1.2], [0.1, 0.4, 0.2], -0.1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vals, info = getattr(tovrane, path)(*args, tol=1e-10, info=True)
    assert (info["est"] <= 1e-10).all()
    # No rule may be built: the columns go to the point path, which cannot
    # promise 1e-10, so the values come back with NaN estimates and a warning.
    monkeypatch.setattr(_accuracy, "MAX_RULE_NODES", 10)
    with pytest.warns(tovrane.IntegrationWarning,
                      match=rf"{path}: tol = 1e-10 is not certified for 2 of 2 columns "
                            r"\(rho = 0.7 .. 1.2\)"):
        v2, info = getattr(tovrane, path)(*args, tol=1e-10, info=True)
    assert np.isnan(info["est"]).all() and (info["path"] == "point").all()
    assert component_error(v2, vals, 1.0).max() <= 1e-7


@pytest.mark.parametrize("z, path, contour", [(0.3, "point", "V"), (30.0, "column", "column")],
                         ids=["near-interface-V", "high-real-axis"])
def test_tight_tol_far_member(z, path, contour):
    # Below POINT_MIN_TOL the real-axis point path cannot hold small
    # components to tol, the V contour can: a lone far member goes to the
    # point path only where the V serves it (not for a field point this high
    # for its distance).
    v, info = tovrane.six_columns(1.0, CONTRAST, [60.0], [z], [-0.2], tol=1e-10, info=True)
    assert info["path"].tolist() == [path] and info["contour"].tolist() == [contour]
    assert info["est"][0] <= 1e-10
    tight = tovrane.six_columns(1.0, CONTRAST, [60.0], [z], [-0.2], p=6)
    assert component_error(v, tight, 1.0).max() <= 1e-10


def test_info_of_point_path_and_refusal():
    # a lone near triple (its column's rules cost more) and a far one (V contour)
    v, info = tovrane.six_batch(1.0, K_M_LOSSY, [0.5, 5.0], 0.1, -0.1, tol=1e-6, info=True)
    assert info["path"].tolist() == ["point"] and info["contour"].tolist() == ["real", "V"]
    assert info["settings"] == _accuracy.point_settings_for(1e-6)
    assert info["evals"].shape == info["work"].shape == (2,) and (info["evals"] > 0).all()
    for bad in (0.0, 1e-13, 1.0, np.nan, -1e-6):
        with pytest.raises(ValueError, match="tol"):
            tovrane.six_batch(1.0, K_M_LOSSY, 1.0, 0.1, -0.1, tol=bad)
        with pytest.raises(ValueError, match="tol"):
            tovrane.six_columns(1.0, K_M_LOSSY, 1.0, 0.1, -0.1, tol=bad)


def test_expert_setting_overrides_tol():
    a = tovrane.six_columns(1.0, K_M_LOSSY, [2.0, 2.0], [0.1, 0.4], -0.1, tol=1e-4, p=3)
    b = tovrane.six_columns(1.0, K_M_LOSSY, [2.0, 2.0], [0.1, 0.4], -0.1, p=3)
    assert np.array_equal(a, b)


# ---------------------------------------------------------------------------
# Cost


@pytest.mark.parametrize("gauss", [8, 16])
def test_looser_tol_never_costs_more_evaluations(gauss):
    g = np.random.default_rng(3)
    rho = 10 ** g.uniform(-3, 1.7, 16)
    z = 10 ** g.uniform(-4, 0, 16)
    zp = -(10 ** g.uniform(-4, 0, 16))
    for km in (K_M_LOSSY, CONTRAST, 1.0 + 0j):
        evals = [_accuracy._point_call(1.0, km, rho, z, zp,
                                       dict(_accuracy.point_settings_for(t), gauss=gauss), 1)[2]
                 for t in (1e-4, 1e-6, 1e-8)]
        assert (np.diff(np.array(evals), axis=0) >= 0).all(), km


def _cost_cases():
    g = np.random.default_rng(12)
    scattered = (1.0, K_M_LOSSY, 10 ** g.uniform(-2, 1.5, 40), g.uniform(0, 1, 40),
                 -g.uniform(0, 1, 40))
    rho, z, zp = np.repeat(10 ** g.uniform(-2, 1.5, 8), 6), g.uniform(0, 1, 48), -g.uniform(0, 1, 48)
    grid = (1.0, K_M_LOSSY, np.geomspace(0.01, 30.0, 5), np.linspace(0.01, 1, 6),
            -np.linspace(0.01, 1, 6))
    return [("six_batch", "wires", _wires(11)), ("six_columns", "wires", _wires(11)),
            ("six_batch", "scattered", scattered),
            ("six_columns", "columns", (1.0, K_M_LOSSY, rho, z, zp)),
            ("six_grid", "grid", grid),
            ("six_grid", "grid-far", (1.0, CONTRAST, np.geomspace(5.0, 200.0, 5),
                                      np.linspace(0, 0.3, 6), -np.linspace(0, 0.1, 6))),
            ("six_columns", "far-seawater", _far_columns(TUNING_MEDIA["seawater_1MHz"], 103, 7.0)),
            ("six_columns", "far-contrast", _far_columns(CONTRAST, 103)),
            ("six_columns", "hard-contrast", _hard_columns(TUNING_MEDIA["contrast"], 101))]


def _hard_columns(k_m, seed):
    # bench/tol_cost.py's hard columns: once the V point path's cost was one
    # figure per triple whatever its seed pieces, and a far member alone in
    # its column took the V rules from tol 4.6e-7 to 2.2e-8 at 1.6x the work
    # of its point path at 1e-8 (1.011x the work of the whole call)
    rho, off, z, zp = random_columns(seed)
    return 1.0, k_m, np.repeat(rho, np.diff(off)), z, zp


def _far_columns(k_m, seed, rho_max=100.0):
    # far columns of up to twelve members as bench/tol_cost.py draws them:
    # once, the V rules started at p = 1 below a threshold tol, and a column
    # whose p = 0 failed just above it cost up to 1.2x a tighter tol's
    # (seawater's two columns below rho = 7: 1.2x from tol 2e-8 down to 1e-9)
    rho, off, z, zp = random_columns(seed, n_columns=16, max_members=12, rho_range=(2.0, 100.0),
                                     h_range=(1e-6, 0.3))
    rho = np.repeat(rho, np.diff(off))
    far = _accuracy.v_eligible(1.0, k_m, rho, z, zp)
    keep = np.repeat(np.logical_and.reduceat(far, off[:-1]), np.diff(off)) & (rho < rho_max)
    return 1.0, k_m, rho[keep], z[keep], zp[keep]


@pytest.mark.parametrize("path, name, args", _cost_cases(), ids=[f"{c[0]}-{c[1]}" for c in
                                                                   _cost_cases()])
def test_looser_tol_never_costs_more_work(path, name, args):
    # info["work"]: the work model's count of what the call ran, deterministic.
    # six_batch's near triples once took the point path from tol 1e-8 up
    # whatever it cost (the 51 x 51 wires of bench/tol_cost.py: 1.9x the
    # work of tol 1e-10).
    work = []
    for tol in (1e-4, 1e-6, 1e-7, 1e-8, 4.6e-9, 2.2e-9, 1e-9, 4.6e-10, 2.2e-10, 1e-10, 1e-12):
        v, info = getattr(tovrane, path)(*args, tol=tol, info=True, n_threads=1)
        assert (info["est"] <= tol).all() and np.isfinite(v).all()
        work.append(float(np.sum(info["work"])))
    assert (np.diff(work) >= 0).all(), work


# ---------------------------------------------------------------------------
# Independent check: dE/dz = -g_p E and dE/dzp = g_m E


@pytest.mark.parametrize("k_m", [K_M_LOSSY, CONTRAST, HELD_OUT, complex(np.sqrt(4 - 0.02j))],
                         ids=["lossy", "contrast", "held-out", "dry"])
@pytest.mark.parametrize("rho", [0.2, 3.0, 25.0])
def test_derivative_identities(k_m, rho):
    # I_3 = dI_2/dz, I_5 = dI_2/dzp, I_4 = d2 I_1/dz dzp, by 4th-order
    # central differences of tol-driven values at interior heights.
    # Steps scaled to the lower medium's wavenumber keep the stencil's
    # error (about (k h)^4 / 30 in the far field, (h / R)^4 near) below 1e-7
    # while the values' own errors, divided by h, stay smaller still.
    z0, zp0 = 0.3, -0.2
    hz, hp = 0.005, 0.005 / np.sqrt(abs(k_m))
    w = np.array([1, -8, 8, -1]) / 12
    st = np.array([-2, -1, 1, 2])
    zz, pp = np.meshgrid(z0 + np.r_[0.0, st * hz], zp0 + np.r_[0.0, st * hp], indexing="ij")
    v = tovrane.six_columns(1.0, k_m, rho, zz, pp, tol=1e-12)
    got = np.array([w @ v[1:, 0, 2] / hz, (w @ v[1:, 1:, 1] @ w) / (hz * hp), w @ v[0, 1:, 2] / hp])
    want = v[0, 0, [3, 4, 5]]
    err = np.abs(got - want) / np.maximum(np.abs(want), 1e-6)
    assert err.max() <= 1e-6, err


def _hard_record(regime, rho):
    with open(os.path.join(HERE, "reference", "hard_regimes.json")) as fh:
        recs = json.load(fh)["records"]
    (rec,) = [r for r in recs if r["regime"] == regime and abs(r["rho"] - rho) < 1e-3]
    return rec


@pytest.mark.parametrize("regime, rho, tol", [("seawater", 5.655, 1e-10),
                                               ("high_contrast", 0.5099, 1e-12)])
def test_real_axis_rules_do_not_promise_below_their_rounding(regime, rho, tol, monkeypatch):
    # Off the V contour these records stall on the real axis at 1.2e-10 and
    # 2e-12 (component 4, at every p and panel size: rounding, mpmath-checked)
    # while p and p + 1 agree far better; the rounding check must see it.
    rec = _hard_record(regime, rho)
    monkeypatch.setattr(_accuracy, "v_eligible", lambda k_p, k_m, r, z, zp: np.zeros(len(r), bool))
    vals, info = _router.columns_to_tol(rec["k_p"], complex(*rec["k_m"]), np.array([rec["rho"]]),
                                           np.array([0, 1]), np.array([rec["z"]]),
                                           np.array([rec["zp"]]), tol, n_threads=1,
                                           cost_sizes=np.array([1000]))
    want = np.array([complex(*x) for x in rec["I"]])
    fixed = tovrane.six_columns(rec["k_p"], complex(*rec["k_m"]), rec["rho"], rec["z"], rec["zp"],
                                p=4)
    assert component_error(fixed, want, rec["k_p"]).max() > tol  # the case still bites
    assert info["rule"][0] != "real"
    if info["est"][0] <= tol:  # only a route that meets tol may promise it
        assert component_error(vals[0], want, rec["k_p"]).max() <= tol
