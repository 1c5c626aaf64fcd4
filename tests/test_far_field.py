"""The point path's V contour: far-field accuracy of the public six_batch.

References: tests/reference/hard_regimes.json and held_out.json (30-digit
mpmath, each record cross-checked on a second contour) and
far_field_fresh.json (made after the V contour's settings were fixed).
"""

import json
import math
import pathlib
import warnings

import numpy as np
import pytest

import tovrane
from tovrane import _accuracy, _core, _router
from tovrane._helpers import gauss_legendre
from tovrane._metric import component_error

from conftest import closed_form

REF = pathlib.Path(__file__).resolve().parent / "reference"
GX, GW = gauss_legendre(16)
KM_LOSSY = np.sqrt(10 - 5j)
KM_CONTRAST = np.sqrt(80 - 400j)


def _records(*names):
    out = []
    for name in names:
        path = REF / name
        if not path.exists():
            continue
        for rec in json.loads(path.read_text())["records"]:
            rid = "{regime}-rho{rho:.4g}-z{z:.4g}-zp{zp:.4g}".format(**rec)
            out.append(pytest.param(rec, id=rid))
    return out


def _want(rec):
    return np.array([complex(*x) for x in rec["I"]])


def _v(k_p, k_m, rho, z, zp, tol=1e-12, phi=30.0, n_threads=1):
    a = lambda x: np.ascontiguousarray(np.broadcast_to(np.asarray(x, float), np.shape(rho)))
    return _core.six_batch_v(k_p, complex(k_m), a(rho), a(z), a(zp), tol, phi, 40, GX, GW,
                             n_threads)


@pytest.mark.parametrize("tol", [1e-8, 1e-10, 1e-12])
@pytest.mark.parametrize("rec", _records("hard_regimes.json", "held_out.json",
                                         "far_field_fresh.json"))
def test_public_six_batch_meets_tol_per_component(rec, tol):
    # Every record, the far ones (where the real axis cancels to 3e8)
    # included, met per component at tol.
    got = tovrane.six_batch(rec["k_p"], complex(*rec["k_m"]), rec["rho"], rec["z"], rec["zp"],
                            tol=tol, n_threads=1)
    err = component_error(got, _want(rec), rec["k_p"])
    assert err.max() <= tol, err


@pytest.mark.parametrize("rec", [p for p in _records("hard_regimes.json")
                                 if p.values[0]["regime"] in ("seawater", "high_contrast")
                                 and p.values[0]["rho"] * abs(complex(*p.values[0]["k_m"])) >= 20])
def test_far_records_take_the_v_contour(rec):
    # the regimes the real-axis contour fails on are the ones routed away from it
    _, info = tovrane.six_batch(rec["k_p"], complex(*rec["k_m"]), rec["rho"], rec["z"], rec["zp"],
                                tol=1e-8, info=True, n_threads=1)
    assert info["contour"] == "V"


# Where both contours are well conditioned (moderate k rho, heights small
# against rho) they agree: the V path at 1e-12 against the real-axis point
# path at rtol 1e-12, which the suite checks against mpmath and closed forms
# at these distances.
@pytest.mark.parametrize("k_m, rho, z, zp", [
    (KM_LOSSY, 2.0, 0.1, -0.05),
    (KM_LOSSY, 6.0, 0.0, -0.3),
    (KM_LOSSY, 9.5, 0.7, 0.0),
    (1.0 + 0j, 8.0, 0.2, -0.4),
    (1.0 + 0j, 25.0, 1.0, -0.5),
    (np.sqrt(4 - 0.01j), 5.0, 0.05, -0.02),
    (2.0 + 0j, 20.0, 0.1, -0.2),  # lossless: both branch points on the real axis
    (1.05 - 0.3j, 20.0, 0.1, -0.2),  # Re k_m barely above k_p: the V narrows to 7 degrees
])
def test_v_agrees_with_real_axis_contour(k_m, rho, z, zp):
    v, st, _, cond = _v(1.0, k_m, np.array([rho]), z, zp)
    assert st[0] == _core.STATUS_OK and cond[0] < 100
    p, _, _ = _core.six_batch(1.0, complex(k_m), np.array([rho]), np.array([z]), np.array([zp]),
                              1e-12, 2.0, 20, 2.0, GX, GW, 1)
    assert component_error(v, p, 1.0).max() <= 2e-12


def test_v_agrees_with_closed_form_identical_media():
    # u = exp(-ikR)/R, v = u/k^2 for identical media; w-type integrals vanish
    k = 2.0
    rho = np.array([3.0, 40.0, 700.0])
    z, zp = 0.3, -0.8
    v, st, _, _ = _v(k, complex(k), rho, z, zp)
    R = np.hypot(rho, z - zp)
    u = np.exp(-1j * k * R) / R
    assert np.all(st == _core.STATUS_OK)
    np.testing.assert_array_less(np.abs(v[:, 0] - u) / np.abs(u), 1e-13)
    np.testing.assert_array_less(np.abs(v[:, 1] - u / k**2) / np.abs(u / k**2), 1e-13)
    assert np.all(v[:, [2, 3, 5]] == 0)


SEAWATER_300K = (0.006287535065855046, complex(2.176927071837049, -2.17619146566277))


@pytest.mark.parametrize("k_p, k_m, rho, z, zp", [
    # seawater at 300 kHz, 50 m .. 3 km, heights of centimetres to a metre
    (*SEAWATER_300K, np.geomspace(50.0, 3000.0, 6), 0.3, -0.01),
    (*SEAWATER_300K, np.geomspace(50.0, 3000.0, 6), 0.0, -0.5),
    (1.0, KM_CONTRAST, np.array([3.0, 30.0, 300.0]), 0.002, -0.01),
])
def test_v_independent_of_its_angle_far_out(k_p, k_m, rho, z, zp):
    # 20 and 35 degrees share no node and no piece
    a, sa, _, _ = _v(k_p, k_m, rho, z, zp, phi=20.0)
    b, sb, _, _ = _v(k_p, k_m, rho, z, zp, phi=35.0)
    assert np.all(sa == _core.STATUS_OK) and np.all(sb == _core.STATUS_OK)
    assert component_error(a, b, k_p).max() <= 1e-12


def test_v_results_do_not_depend_on_threads():
    rng = np.random.default_rng(5)
    n = 40
    rho = 10 ** rng.uniform(0.5, 3, n)
    z = rng.uniform(0, 0.5, n)
    zp = -rng.uniform(0, 0.5, n)
    one = _v(1.0, KM_CONTRAST, rho, z, zp, n_threads=1)
    two = _v(1.0, KM_CONTRAST, rho, z, zp, n_threads=2)
    for a, b in zip(one, two):
        assert a.tobytes() == b.tobytes()


def test_public_routing_is_bitwise_the_v_path():
    rho = np.array([0.05, 30.0, 600.0])
    got, info = tovrane.six_batch(1.0, KM_CONTRAST, rho, 0.01, -0.02, tol=1e-10, info=True,
                                  n_threads=1)
    # the near triple: a one-member column rule (tol < 1e-8); the far ones: V
    assert list(info["contour"]) == ["column", "V", "V"]
    v, _, _, _ = _v(1.0, KM_CONTRAST, rho[1:], 0.01, -0.02, tol=1e-10)
    assert got[1:].tobytes() == v.tobytes()


@pytest.mark.parametrize("k_m, rho, z, zp, why", [
    (0.5 - 0.1j, 50.0, 0.1, -0.1, "Re k_m < k_p: no V fits"),
    (1.0 - 2.0j, 50.0, 0.1, -0.1, "Re k_m = k_p: no V fits"),
    (KM_LOSSY, 1.0, 0.1, -0.1, "near: k_max rho < 5"),
    (KM_LOSSY, 30.0, 20.0, -0.1, "field point high for its distance"),
    (KM_LOSSY, 30.0, 0.0, -20.0, "source deep for its distance"),
])
def test_without_v_conditions_the_real_axis_contour_serves(k_m, rho, z, zp, why):
    got, info = tovrane.six_batch(1.0, k_m, rho, z, zp, tol=1e-8, info=True, n_threads=1)
    assert info["contour"] == "real", why
    ref, _, _ = _accuracy._point_call(1.0, k_m, np.array([rho]), np.array([z]), np.array([zp]),
                                      _accuracy.point_settings_for(1e-8), 1)
    assert got.tobytes() == ref[0].tobytes()


def test_high_contrast_near_triples_take_column_rules():
    # |k_m| = 268 k_p (seawater, 1 MHz) is beyond what the real-axis
    # contour's settings were measured on: a near triple goes to a column
    # rule, which carries an estimate, instead of an unpromised result.
    k_p, k_m = tovrane.wavenumbers(1e6, 81.0, 4.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got, info = tovrane.six_batch(k_p, k_m, [0.5, 2000.0], 1.0, -0.5, tol=1e-8, info=True)
    assert info["contour"].tolist() == ["column", "V"]
    assert np.all(info["est"] <= 1e-8)
    tight = tovrane.six_columns(k_p, k_m, 0.5, 1.0, -0.5, p=5)
    assert component_error(got[:1], tight, k_p).max() <= 1e-8


def test_v_refusal_falls_back(monkeypatch):
    # A deep source under a lossy medium: exp(zp g_m) grows along the rays and
    # the V contour cancels; let it through the cheap test and check that the
    # V path refuses it (cancellation, or no convergence within its budget)
    # and the real-axis contour answers.
    rho, z, zp = 9.0, 0.0, -39.0
    v, st, _, _ = _v(1.0, KM_LOSSY, np.array([rho]), z, zp, tol=1e-8)
    assert st[0] in (_core.STATUS_V_CANCELS, _core.STATUS_WORK_BUDGET)
    monkeypatch.setattr(_accuracy, "V_MAX_HEIGHT", math.inf)
    got, info = tovrane.six_batch(1.0, KM_LOSSY, rho, z, zp, tol=1e-8, info=True, n_threads=1)
    assert info["contour"] == "real"
    col = tovrane.six_columns(1.0, KM_LOSSY, [rho], [z], [zp], p=6, gauss=20, n_threads=1)[0]
    assert component_error(got, col, 1.0).max() <= 1e-8
    # The V is tried once: the fallback is the real-axis path alone (same
    # bits), and the evaluations are the V's refused ones plus the real axis's.
    r, zz, pp = np.array([rho]), np.array([z]), np.array([zp])
    eligible = _accuracy.v_eligible(1.0, KM_LOSSY, r, zz, pp)
    _, _, ev_v, _, contour, _ = _accuracy.points(1.0, KM_LOSSY, r, zz, pp, 1e-8, 1, None, "v",
                                                 eligible)
    ref, _, ev_real = _accuracy.real_points(1.0, KM_LOSSY, r, zz, pp, 1e-8, 1)
    assert eligible[0] and contour[0] != _core.CONTOUR_V and ev_v[0] > 0
    assert info["evals"] == ev_v[0] + ev_real[0]
    assert np.array_equal(got, ref[0])


def test_column_path_far_columns_carry_an_estimate():
    # seawater columns no rule up to p = 9 serves: the V contour now does, per
    # component, so their estimate is tol instead of NaN
    k_p, k_m = tovrane.wavenumbers(1e6, eps_r=81.0, sigma=4.0)
    rho = np.array([125.2, 905.2])
    z = np.array([0.02024, 0.004747])
    zp = np.array([-0.001394, -0.2321])
    _, info = tovrane.six_columns(k_p, k_m, rho, z, zp, tol=1e-10, info=True, n_threads=1)
    assert np.all(np.isfinite(info["est"]))


@pytest.mark.parametrize("kwargs, msg", [
    (dict(tol=0.0), "tol"),
    (dict(tol=1.0), "tol"),
    (dict(depth=0), "depth"),
    (dict(k_m=0.5 - 0.1j), "no V contour"),
])
def test_six_batch_v_refuses_bad_settings(kwargs, msg):
    args = dict(k_p=1.0, k_m=KM_LOSSY, tol=1e-10, depth=40)
    args.update(kwargs)
    with pytest.raises(ValueError, match=msg):
        _core.six_batch_v(args["k_p"], complex(args["k_m"]), np.array([10.0]), np.array([0.1]),
                          np.array([-0.1]), args["tol"], 30.0, args["depth"], GX, GW, 1)


# ---------------------------------------------------------------------------
# Column rules on the V contour: far columns under tol


def _far(rec):
    return bool(_accuracy.v_eligible(rec["k_p"], complex(*rec["k_m"]), np.array([rec["rho"]]),
                                     np.array([rec["z"]]), np.array([rec["zp"]]))[0])


FAR_RECORDS = [p for p in _records("hard_regimes.json", "held_out.json", "far_field_fresh.json")
               if _far(p.values[0])]


@pytest.mark.parametrize("tol", [1e-8, 1e-12])
@pytest.mark.parametrize("rec", FAR_RECORDS)
def test_far_column_rules_meet_tol_on_references(rec, tol):
    # A column standing for 1000 members takes a rule, not the point path;
    # whichever contour serves it, the estimate it reports must hold.
    k_p, k_m = rec["k_p"], complex(*rec["k_m"])
    vals, info = _router.columns_to_tol(k_p, k_m, np.array([rec["rho"]]), np.array([0, 1]),
                                           np.array([rec["z"]]), np.array([rec["zp"]]), tol,
                                           n_threads=1, cost_sizes=np.array([1000]))
    # (a column that cancels too much for the V rules' estimate goes on to
    # the V point path, which promises tol)
    assert info["est"][0] <= (tol / _accuracy.SAFETY if info["path"][0] == "column" else tol)
    assert component_error(vals[0], _want(rec), k_p).max() <= tol


def test_most_far_records_are_served_by_v_rules():
    # the V rules are the far columns' main route, not a rare one
    kinds = [_router.columns_to_tol(r.values[0]["k_p"], complex(*r.values[0]["k_m"]),
                                       np.array([r.values[0]["rho"]]), np.array([0, 1]),
                                       np.array([r.values[0]["z"]]), np.array([r.values[0]["zp"]]),
                                       1e-10, n_threads=1, cost_sizes=np.array([1000]))[1]["rule"][0]
             for r in FAR_RECORDS]
    assert kinds.count("V") >= 0.75 * len(kinds), kinds


@pytest.mark.parametrize("tol", [1e-8, 1e-12])
@pytest.mark.parametrize("rho", [12.0, 150.0, 1900.0])
def test_far_columns_of_identical_media_meet_tol_on_the_v(rho, tol):
    # closed forms; two legs from the one branch point
    g = np.random.default_rng(int(rho))
    z = np.r_[0.0, 10 ** g.uniform(-4, 0, 11)]
    zp = -np.r_[1e-4, 10 ** g.uniform(-4, 0, 11)]
    k = 2.0
    vals, info = tovrane.six_columns(k, k, np.full(12, rho), z, zp, tol=tol, info=True, n_threads=1)
    assert info["rule"].tolist() == ["V"]
    assert component_error(vals, closed_form(k, np.full(12, rho), z, zp), k).max() <= tol


def test_v_columns_agree_with_the_v_point_path():
    # Many members of several distances on a lossy ground and a high-contrast
    # one: rules certified at 1e-10 against the V point path at 1e-12
    # (mpmath-checked above).
    g = np.random.default_rng(11)
    for k_m in (KM_LOSSY, KM_CONTRAST):
        rho = np.repeat([8.0, 40.0, 300.0], 20)
        z = 10 ** g.uniform(-5, -0.5, rho.size)
        zp = -(10 ** g.uniform(-5, -0.5, rho.size))
        vals, info = tovrane.six_columns(1.0, k_m, rho, z, zp, tol=1e-10, info=True, n_threads=1)
        assert info["rule"].tolist() == ["V"] * 3
        ref, st, _, _ = _v(1.0, k_m, rho, z, zp, tol=1e-12)
        assert np.all(st == _core.STATUS_OK)
        assert component_error(vals, ref, 1.0).max() <= 1e-10


def _v_columns_case():
    g = np.random.default_rng(3)
    rho = np.array([6.0, 25.0, 90.0, 400.0])
    off = np.array([0, 7, 7, 19, 30])  # one column empty
    z = 10 ** g.uniform(-4, -0.3, 30)
    zp = -(10 ** g.uniform(-4, -0.3, 30))
    return rho, off, z, zp


@pytest.mark.parametrize("tol", [1e-8, 1e-10, 1e-12])
@pytest.mark.parametrize("stands_for", [None, 1000])
def test_v_column_values_come_from_the_rule_info_names(tol, stands_for):
    # p and gauss name the rule that gave each column's values: a column
    # probed whole keeps the upper rule of its certified pair (24 points on
    # p's panels, or 16 on the next p's), a larger one the lower rule.
    g = np.random.default_rng(5)
    rho = np.array([6.0, 25.0, 90.0])
    off = np.array([0, 4, 9, 15])
    z = 10 ** g.uniform(-4, -0.3, 15)
    zp = -(10 ** g.uniform(-4, -0.3, 15))
    cost = None if stands_for is None else np.full(3, stands_for)
    vals, info = _router.columns_to_tol(1.0, KM_LOSSY, rho, off, z, zp, tol, n_threads=1,
                                           cost_sizes=cost)
    assert info["rule"].tolist() == ["V"] * 3
    for c in range(3):
        a, b = off[c], off[c + 1]
        fixed, nodes, _ = _core.six_columns_v(1.0, KM_LOSSY, rho[c:c + 1], np.array([0, b - a]),
                                              z[a:b], zp[a:b], int(info["p"][c]), tol, 1,
                                              *gauss_legendre(int(info["gauss"][c])),
                                              moduli=stands_for is None)  # as the probes ran
        assert vals[a:b].tobytes() == fixed.tobytes()
        assert nodes[0] == info["nodes"][c]
    if stands_for is None:  # the certificate's second rule is the one kept
        assert ((info["gauss"] == 24) | (info["p"] > 0)).all()


@pytest.mark.parametrize("p, ng", [(0, 16), (2, 16), (1, 24)])
def test_six_columns_v_threads_bitwise_and_node_counts(p, ng):
    rho, off, z, zp = _v_columns_case()
    gx, gw = gauss_legendre(ng)
    one, nodes, _ = _core.six_columns_v(1.0, KM_LOSSY, rho, off, z, zp, p, 1e-10, 1, gx, gw)
    two, nodes2, _ = _core.six_columns_v(1.0, KM_LOSSY, rho, off, z, zp, p, 1e-10, 2, gx, gw)
    assert one.tobytes() == two.tobytes() and np.array_equal(nodes, nodes2)
    assert np.isfinite(one).all()
    boxes = np.array([[z[a:b].min(), z[a:b].max(), zp[a:b].min(), zp[a:b].max()] if b > a
                      else [0.0, 0.0, 0.0, 0.0] for a, b in zip(off[:-1], off[1:])])
    want = _core.v_rule_nodes(1.0, KM_LOSSY, rho, boxes, p, ng, 1e-10)
    live = np.diff(off) > 0
    assert np.array_equal(nodes[live], want[live]) and (nodes[live] > 0).all()
    # the probes' sums (moduli on) are the same sums, term by term
    probe, _, l1 = _core.six_columns_v(1.0, KM_LOSSY, rho, off, z, zp, p, 1e-10, 1, gx, gw,
                                       boxes=boxes, moduli=True)
    assert np.all(np.abs(probe - one) <= 1e-13 * l1)  # summation order only
    assert (l1 >= np.abs(one) * (1 - 1e-12)).all()


@pytest.mark.parametrize("ng", [16, 24])
def test_grid_v_rule_is_the_member_wise_v_rule_within_rounding(ng):
    z, zp = np.linspace(0.0, 0.4, 5), -np.linspace(1e-3, 0.3, 4)
    rho = np.array([9.0, 70.0])
    box = np.array([z.min(), z.max(), zp.min(), zp.max()])
    gx, gw = gauss_legendre(ng)
    grid = _core.six_grid(1.0, KM_CONTRAST, rho, z, zp, 2.0, 1, 2.0, 1, gx, gw, None,
                          float("nan"), box, 1e-10)
    R, Z, ZP = np.meshgrid(rho, z, zp, indexing="ij")
    off = np.array([0, 20, 40])
    mw, _, l1 = _core.six_columns_v(1.0, KM_CONTRAST, rho, off, Z.ravel(), ZP.ravel(), 1, 1e-10,
                                    1, gx, gw, boxes=np.array([box, box]), moduli=True)
    assert np.all(np.abs(grid.reshape(-1, 6) - mw) <= 1e-14 * l1)


def test_column_the_v_declines_goes_to_the_real_axis(monkeypatch):
    # Deep sources under a lossy medium: the V's weights grow along the rays
    # and its terms cancel (sum |term| / |I| ~ 1e13 at p = 2).  Let the column
    # through the cheap test; the probes see the cancellation, and the real
    # axis serves the column with its own estimate.
    rho = np.full(3, 9.0)
    z, zp = np.array([0.0, 0.1, 0.2]), np.array([-39.0, -38.0, -37.0])
    v, _, l1 = _core.six_columns_v(1.0, KM_LOSSY, rho[:1], np.array([0, 3]), z, zp, 2, 1e-8, 1,
                                   GX, GW, moduli=True)
    assert (l1 / np.maximum(np.abs(v), 1e-6)).max() * _core.V_ROUND > 1e-8
    monkeypatch.setattr(_accuracy, "V_MAX_HEIGHT", math.inf)
    vals, info = tovrane.six_columns(1.0, KM_LOSSY, rho, z, zp, tol=1e-8, info=True, n_threads=1)
    assert info["rule"].tolist() == ["real"] and info["est"][0] <= 1e-8
    tight = tovrane.six_columns(1.0, KM_LOSSY, rho, z, zp, p=6, gauss=20, n_threads=1)
    assert component_error(vals, tight, 1.0).max() <= 1e-8


@pytest.mark.parametrize("n_threads", [1, 2])
def test_probe_run_rule_too_large_raises_after_the_loop(n_threads):
    # The probes' runner records a rule too large for memory inside its
    # parallel loop and raises after it; the other columns are unharmed.
    rho = np.array([1.0, 1e9, 2.0])
    off = np.array([0, 1, 2, 3])
    z, zp = np.full(3, 0.1), np.full(3, -0.1)
    with pytest.raises(MemoryError, match="rule too large"):  # 3.4e10 nodes at rho = 1e9
        _core.six_columns(1.0, KM_LOSSY, rho, off, z, zp, 2.0, 1, 2.0, n_threads, GX, GW, None,
                          True)
    v, l1 = _core.six_columns(1.0, KM_LOSSY, rho[[0, 2]], off[:3], z[:2], zp[:2], 2.0, 1, 2.0,
                              n_threads, GX, GW, None, True)
    plain = _core.six_columns(1.0, KM_LOSSY, rho[[0, 2]], off[:3], z[:2], zp[:2], 2.0, 1, 2.0,
                              n_threads, GX, GW)
    assert np.all(np.abs(v - plain) <= 1e-13 * l1)
