"""The adaptive point path, near_interface_six_batch: its checks, its answers
against closed forms and an independent quadrature, the ray-budget error,
determinism across thread counts and the release of the interpreter lock.

Generic argument conversion (int parameters, rho forms, empty inputs, the
result layout) lives in test_module.py and is not repeated here."""

import re
import textwrap
import threading

import numpy as np
import pytest
from scipy import integrate, special

from conftest import (
    IDENTICAL_K,
    K_M_LOSSY,
    MSG_BATCH_LENGTHS,
    MSG_DIMS,
    MSG_GAUSS,
    MSG_R,
    MSG_RAY_BUDGET,
    MSG_SIDES,
    MSG_WORK_BUDGET,
    REFERENCE_JSON,
    closed_form,
    gamma_np,
    reference_records,
    row_error as rel_err,
    run_isolated,
)
from tovrane._near_interface_accel import near_interface_six_batch

GX, GW = np.polynomial.legendre.leggauss(16)

DEFAULTS = dict(rtol=1e-10, lam_mult=20.0, depth=30, detour=0.5)


def batch(k_p, k_m, rho, z, zp, gx=GX, gw=GW, **over):
    p = dict(DEFAULTS, **over)
    return near_interface_six_batch(k_p, k_m, rho, z, zp, p["rtol"], p["lam_mult"],
                                    p["depth"], p["detour"], gx, gw)


def one(k_p, k_m, rho, z, zp, **over):
    return batch(k_p, k_m, [rho], [z], [zp], **over)[0]


# ---------------------------------------------------------------------------
# References

# The identical-media closed forms, the branch-cut root and the mpmath cases
# come from conftest.py.

def _kernel(lam, kp, km, z, zp):
    gp, gm = gamma_np(lam, kp), gamma_np(lam, km)
    e = 2.0 * np.exp(zp * gm - z * gp) * lam
    u = e / (gp + gm)
    v = e / (km**2 * gp + kp**2 * gm)
    # g_p - g_m = (k_m^2 - k_p^2) / (g_p + g_m): no cancellation at large lam
    w = (km**2 - kp**2) / (gp + gm) * v
    return np.array([u, v, w, -gp * w, -gp * gm * v, gm * w])


def quad_reference(kp, km, rho, z, zp):
    """scipy.integrate.quad on a contour the library does not use: a
    trapezoid over the branch points up to a = 1.6 kmax, the real axis to
    L = 2.5 kmax (right of every branch point), then H0^(1)/2 and H0^(2)/2 on
    rays at +-60 degrees (or the real axis to infinity for rho = 0)."""
    km = complex(km)
    kmax, kmin = max(kp, abs(km)), min(kp, km.real)
    a, L = 1.6 * kmax, 2.5 * kmax
    h = 0.4 * kmin if rho == 0 else min(0.4 * kmin, 4.0 / rho)
    weight = {
        "one": lambda lam: 1.0,
        "j0": lambda lam: special.jv(0, lam * rho),
        "h1": lambda lam: 0.5 * special.hankel1(0, lam * rho),
        "h2": lambda lam: 0.5 * special.hankel2(0, lam * rho),
    }

    def piece(A, D, t1, kind):
        def g(t, c):
            lam = A + t * D
            return _kernel(lam, kp, km, z, zp)[c] * weight[kind](lam) * D
        return np.array([integrate.quad(g, 0.0, t1, args=(c,), complex_func=True,
                                        epsabs=0.0, epsrel=1e-12, limit=500)[0]
                         for c in range(6)])

    inner = "one" if rho == 0 else "j0"
    corners = [0.0, 0.2 * kmin + 1j * h, a - 0.25 * (a - max(kp, km.real)) + 1j * h, a]
    total = sum(piece(p0, p1 - p0, 1.0, inner) for p0, p1 in zip(corners[:-1], corners[1:]))
    total = total + piece(a, 1.0, L - a, inner)
    if rho == 0:
        return total + piece(L, 1.0, np.inf, "one")
    d = np.exp(1j * np.pi / 3)
    return total + piece(L, d, np.inf, "h1") + piece(L, np.conj(d), np.inf, "h2")


def test_quad_reference_meets_closed_form():
    # the quadrature reference must itself be right before it judges anything
    for k, rho, z, zp in [(1.0, 0.5, 0.3, -0.2), (1.0, 0.0, 0.3, -0.2), (2.0, 1.0, 0.0, -30.0)]:
        assert rel_err(quad_reference(k, k, rho, z, zp), closed_form(k, rho, z, zp)) < 1e-12


# ---------------------------------------------------------------------------
# Checks before any work

RULE_8_7 = (GX[:8], GW[:7])
EMPTY_RULE = (np.empty(0), np.empty(0))
RULE_2D = (GX.reshape(4, 4), GW)
RULE_W_2D = (GX, GW.reshape(4, 4))
NAN = float("nan")

DIMS = MSG_DIMS
SAME = MSG_BATCH_LENGTHS
RULE = MSG_GAUSS
HEIGHT = MSG_SIDES
R_POS = MSG_R

GOOD3 = ([0.5, 1.0, 2.0], [0.1, 0.2, 0.0], [-0.1, -0.3, -0.2])

# (rho, z, zp, rule or None, message)
CHECK_CASES = {
    "z_2d": (GOOD3[0], np.ones((3, 1)), GOOD3[2], None, DIMS.format(2)),
    "zp_0d": (GOOD3[0], GOOD3[1], -0.1, None, DIMS.format(0)),
    "rho_before_z": (np.ones((3, 1, 1)), np.ones((3, 1)), GOOD3[2], None, DIMS.format(3)),
    "z_before_zp": (GOOD3[0], np.ones((3, 1, 1)), np.ones((3, 1)), None, DIMS.format(3)),
    "dims_before_rule": (GOOD3[0], np.ones((3, 1)), GOOD3[2], EMPTY_RULE, DIMS.format(2)),
    "lengths_3_3_4": (GOOD3[0], GOOD3[1], [-0.1, -0.3, -0.2, -0.4], None, SAME),
    "lengths_3_2_3": (GOOD3[0], [0.1, 0.2], GOOD3[2], None, SAME),
    "lengths_before_bad_triple": ([0.0, 1.0, 2.0], [-1.0, 0.2, 0.0], [0.0, 0.0, 0.0, 0.0],
                                  None, SAME),
    "lengths_before_rule": (GOOD3[0], GOOD3[1], [-0.1], EMPTY_RULE, SAME),
    "rule_8_7": GOOD3 + (RULE_8_7, RULE),
    "rule_empty": GOOD3 + (EMPTY_RULE, RULE),
    "rule_gx_2d": GOOD3 + (RULE_2D, RULE),
    "rule_gw_2d": GOOD3 + (RULE_W_2D, RULE),
    "rule_before_bad_triple": ([0.0], [-1.0], [0.0], EMPTY_RULE, RULE),
    "rule_checked_when_empty": ([], [], [], EMPTY_RULE, RULE),
    "z_negative": ([0.5], [-1e-300], [0.0], None, HEIGHT),
    "zp_positive": ([0.5], [0.0], [1e-300], None, HEIGHT),
    "z_nan": ([0.5], [NAN], [-0.1], None, HEIGHT),
    "zp_nan": ([0.5], [0.1], [NAN], None, HEIGHT),
    "height_before_R": ([-1.0], [-1.0], [0.0], None, HEIGHT),
    "all_zero": ([0.0], [0.0], [0.0], None, R_POS),
    "rho_negative_far_pair": ([-1.0], [2.0], [0.0], None, R_POS),
    "rho_minus_zero_at_origin": ([-0.0], [0.0], [0.0], None, R_POS),
    "first_bad_triple_decides_R": ([0.5, 0.0, 0.5], [0.1, 0.0, -1.0], [0.0, 0.0, 0.0], None, R_POS),
    "first_bad_triple_decides_height": ([0.5, 0.5, 0.0], [0.1, -1.0, 0.0], [0.0, 0.0, 0.0],
                                        None, HEIGHT),
}


@pytest.mark.parametrize("rho, z, zp, rule, message", list(CHECK_CASES.values()),
                         ids=list(CHECK_CASES))
def test_checks_and_their_order(rho, z, zp, rule, message):
    gx, gw = rule if rule is not None else (GX, GW)
    with pytest.raises(ValueError) as info:
        batch(1.0, 1.5 - 0.1j, rho, z, zp, gx=gx, gw=gw)
    assert str(info.value) == message


def test_nan_rho_passes_the_checks():
    # NaN rho is not refused: its row comes back NaN, its neighbour is intact
    out = batch(1.0, 1.0, [NAN, 0.5], [0.3, 0.3], [-0.2, -0.2])
    assert np.isnan(out[0]).all()
    assert rel_err(out[1], closed_form(1.0, 0.5, 0.3, -0.2)) < 1e-9


@pytest.mark.parametrize("rho, z, zp", [(0.0, 0.5, 0.0), (0.0, 0.0, -0.5), (1.0, 0.0, 0.0),
                                        (0.0, 1e-3, -1e-3)],
                         ids=["rho0_z", "rho0_zp", "s0_rho", "rho0_small_s"])
def test_boundary_triples_are_accepted(rho, z, zp):
    # R > 0 with either part zero is a valid triple
    assert rel_err(one(1.0, 1.0, rho, z, zp), closed_form(1.0, rho, z, zp)) < 1e-9


# ---------------------------------------------------------------------------
# Identical media against the closed forms

# (rho, z, zp)
GEOMETRIES = {
    "rho0_s0.5": (0.0, 0.3, -0.2),
    "rho0_z_only": (0.0, 1e-3, 0.0),
    "rho0_zp_only": (0.0, 0.0, -1e-3),
    "s0_rho1": (1.0, 0.0, 0.0),
    "s0_rho1e-6": (1e-6, 0.0, 0.0),
    "s0_rho1e-3": (1e-3, 0.0, 0.0),
    "rho1e-6_s0.5": (1e-6, 0.3, -0.2),
    "rho1e-3_s0.1": (1e-3, 0.1, 0.0),
    "moderate": (0.5, 0.3, -0.2),
    "moderate_s1.5": (2.0, 1.0, -0.5),
    "small_s_rho3": (3.0, 0.01, -0.01),
    "tiny_both": (1e-2, 1e-3, -1e-3),
    "s0_rho30": (30.0, 0.0, 0.0),
    "s0_rho100": (100.0, 0.0, 0.0),
    "rho30_s1": (30.0, 0.5, -0.5),
    "rho100_s3": (100.0, 2.0, -1.0),
    "rho10_s1e-3": (10.0, 1e-3, 0.0),
    "s5_rho5": (5.0, 0.0, -5.0),
    # far pairs: the real-axis end is trimmed to 60/s
    "trim_s20_z": (0.5, 20.0, 0.0),
    "trim_s20_rho1": (1.0, 10.0, -10.0),
    "trim_s60_split": (0.5, 30.0, -30.0),
    "trim_s60_zp": (1.0, 0.0, -60.0),
    "trim_s60_rho0": (0.0, 60.0, 0.0),
}


@pytest.mark.parametrize("rtol", [1e-10, 1e-12])
@pytest.mark.parametrize("k", IDENTICAL_K)
@pytest.mark.parametrize("rho, z, zp", list(GEOMETRIES.values()), ids=list(GEOMETRIES))
def test_identical_media_closed_form(rho, z, zp, k, rtol):
    got = one(k, k, rho, z, zp, rtol=rtol)
    assert rel_err(got, closed_form(k, rho, z, zp)) <= 10 * rtol


# Contour choices that must not change the integral.  lam_mult = 1.05 puts the
# real-axis end below the head end (the real-axis piece runs backwards);
# lam_mult = 0.5 and 0.01 would start the rays left of the branch point (a
# regression: the rays' start is now floored right of it).
CONTOURS = {
    "lam_mult_0.01": dict(lam_mult=0.01),
    "lam_mult_0.5": dict(lam_mult=0.5),
    "lam_mult_1.05": dict(lam_mult=1.05),
    "lam_mult_3": dict(lam_mult=3.0),
    "lam_mult_100": dict(lam_mult=100.0),
    "detour_low": dict(detour=0.05),
    "detour_high": dict(detour=10.0),
    "gauss_8": dict(n_gauss=8),
    "gauss_24": dict(n_gauss=24),
    "depth_8": dict(depth=8),
}


@pytest.mark.parametrize("choice", list(CONTOURS.values()), ids=list(CONTOURS))
def test_contour_choices_do_not_change_the_answer(choice):
    choice = dict(choice)
    n = choice.pop("n_gauss", 16)
    gx, gw = np.polynomial.legendre.leggauss(n)
    rho, z, zp = np.array(GOOD3[0] + [0.0, 3.0]), np.array(GOOD3[1] + [0.5, 0.0]), \
        np.array(GOOD3[2] + [0.0, 0.0])
    got = batch(1.0, 1.0, rho, z, zp, gx=gx, gw=gw, **choice)
    for row, r, a, b in zip(got, rho, z, zp):
        assert rel_err(row, closed_form(1.0, r, a, b)) <= 1e-8


# ---------------------------------------------------------------------------
# Distinct media

def _records():
    recs = reference_records()
    if recs is None:
        return [pytest.param(None, marks=pytest.mark.skip(
            reason=f"{REFERENCE_JSON.relative_to(REFERENCE_JSON.parents[2])} not generated yet "
                   "(python tests/reference/make_reference.py)"), id="no_reference_file")]
    out = []
    for rec in recs:
        km = rec["k_m"]
        rid = "kp{k_p:g}_km{re:g}{im:+g}j_rho{rho:g}_z{z:g}_zp{zp:g}".format(
            re=km.real, im=km.imag, **rec)
        out.append(pytest.param(rec, id=rid))
    return out


@pytest.mark.parametrize("rtol", [1e-10])
@pytest.mark.parametrize("rec", _records())
def test_distinct_media_reference(rec, rtol):
    got = one(rec["k_p"], rec["k_m"], rec["rho"], rec["z"], rec["zp"], rtol=rtol)
    assert rel_err(got, rec["I"]) <= 10 * rtol


# Far pairs in distinct media, against the scipy contour.  (k_p, k_m, rho, z, zp)
FAR_PAIRS = {
    "dense_lossy_field_far": (1.0, 5 - 0.5j, 1.0, 30.0, 0.0),
    "dense_lossy_source_s10": (1.0, 5 - 0.5j, 1.0, 0.0, -10.0),
    "dense_lossless_source_s10": (1.0, 5 + 0j, 1.0, 0.0, -10.0),
    "dense_lossy_split_s30": (1.0, 5 - 0.5j, 1.0, 15.0, -15.0),
    "dense_lossy_rho0_s30": (1.0, 5 - 0.5j, 0.0, 0.0, -30.0),
    "dense_lossless_rho0_s30": (1.0, 5 + 0j, 0.0, 0.0, -30.0),
    "km3_source_s40": (1.0, 3 - 0.2j, 1.0, 0.0, -40.0),
    "km_lower_than_kp": (2.0, 1 - 0.01j, 1.0, 0.0, -20.0),
}

# Regression: the far-pair trim used to bring the rays' start down to
# max(60/s, 3.3 k_p) whatever k_m was; once that lay left of Re k_m by more
# than |Im k_m| the -45 degree ray crossed the cut below k_m, where
# exp(zp g_m) grows (results ~1e26..1e32 instead of ~1e-8..0.2).
FAR_PAIRS_BAD = {
    "dense_lossy_source_s30": (1.0, 5 - 0.5j, 1.0, 0.0, -30.0),
    "dense_lossless_source_s30": (1.0, 5 + 0j, 1.0, 0.0, -30.0),
    "dense_lossy_mostly_source_s30": (1.0, 5 - 0.5j, 1.0, 5.0, -25.0),
}


@pytest.mark.parametrize("k_p, k_m, rho, z, zp",
                         list(FAR_PAIRS.values()) + list(FAR_PAIRS_BAD.values()),
                         ids=list(FAR_PAIRS) + list(FAR_PAIRS_BAD))
def test_far_pairs_distinct_media(k_p, k_m, rho, z, zp):
    got = one(k_p, k_m, rho, z, zp)
    assert rel_err(got, quad_reference(k_p, k_m, rho, z, zp)) <= 1e-9


# ---------------------------------------------------------------------------
# Ray budget

BUDGET = re.escape(MSG_RAY_BUDGET)

# Triples whose tail cannot settle within 90 doubling panels at any rtol:
# nothing damps the rays but the Hankel factor (decay length 1/rho) or
# exp(-lam s) (decay length 1/s), and both lengths are far beyond reach.
NEVER_QUIET = {"s0_rho1e-40": (1e-40, 0.0, 0.0), "rho0_s1e-300": (0.0, 1e-300, 0.0)}


@pytest.fixture
def good_triples():
    rho = np.array([0.0, 0.5, 1.0, 3.0, 10.0, 0.2, 2.0])
    z = np.array([0.3, 0.1, 0.0, 0.5, 0.0, 0.05, 1.0])
    zp = np.array([-0.2, -0.1, -0.3, 0.0, 0.0, -0.05, -1.0])
    return rho, z, zp


@pytest.mark.parametrize("where", [0, 3, 7], ids=["first", "middle", "last"])
@pytest.mark.parametrize("bad", list(NEVER_QUIET.values()), ids=list(NEVER_QUIET))
def test_one_failing_triple_fails_the_batch(good_triples, bad, where):
    rho, z, zp = good_triples
    batch(1.0, 1.5 - 0.1j, rho, z, zp)  # the others alone are fine
    with pytest.raises(RuntimeError, match=f"^{BUDGET}$"):
        batch(1.0, 1.5 - 0.1j, np.insert(rho, where, bad[0]), np.insert(z, where, bad[1]),
              np.insert(zp, where, bad[2]))


def test_rtol_zero_single_ray():
    # rho = 0: one ray without Hankel factor; with rtol = 0 no panel is quiet
    with pytest.raises(RuntimeError, match=f"^{BUDGET}$"):
        batch(1.0, 1.5 - 0.1j, [0.0], [0.3], [-0.2], rtol=0.0, depth=2)


# Regression: with rtol = 0 the Hankel rays walk out to |lam rho| ~ 1e16,
# where H0 is NaN; the NaN sums used to count as quiet, so the batch
# returned all-NaN rows instead of raising.
def test_rtol_zero_hankel_rays():
    with pytest.raises(RuntimeError, match=f"^{BUDGET}$"):
        batch(1.0, 1.5 - 0.1j, [0.5, 2.0], [0.3, 0.0], [-0.2, 0.0], rtol=0.0, depth=2)


WORK = f"^{re.escape(MSG_WORK_BUDGET)}$"

# Tolerances bisection can never meet used to run for 2^depth segments per
# panel (a hang), and a huge depth overflowed the worker's stack (a crash).
# Each triple now stops at a fixed evaluation budget and the call raises.
UNREACHABLE = {
    "negative_rtol_huge_depth": dict(rtol=-1.0, depth=10**6),
    "nan_rtol": dict(rtol=float("nan"), depth=40),
}


@pytest.mark.parametrize("over", list(UNREACHABLE.values()), ids=list(UNREACHABLE))
def test_unreachable_tolerance_raises_instead_of_hanging(over):
    with pytest.raises(RuntimeError, match=WORK):
        batch(1.0, 1.5 - 0.1j, [0.5], [0.3], [-0.2], **over)


# ---------------------------------------------------------------------------
# Row order and determinism

@pytest.fixture(scope="module")
def mixed_triples():
    rng = np.random.default_rng(680)
    n = 40
    rho = rng.uniform(0.0, 20.0, n)
    z = rng.uniform(0.0, 2.0, n)
    zp = -rng.uniform(0.0, 2.0, n)
    # some rho = 0 (single ray), z = 0, zp = 0 and s = 0, never all three
    rho[3::7] = 0.0
    z[::5] = 0.0
    zp[::6] = 0.0
    assert np.all(rho + z - zp > 0)
    return rho, z, zp


MIXED_KW = dict(k_p=1.0, k_m=K_M_LOSSY)


def test_rows_follow_the_input_order(mixed_triples):
    rho, z, zp = mixed_triples
    out = batch(MIXED_KW["k_p"], MIXED_KW["k_m"], rho, z, zp)
    # every row is what that triple gives alone, bit for bit
    for i in range(len(rho)):
        alone = batch(MIXED_KW["k_p"], MIXED_KW["k_m"], rho[i:i + 1], z[i:i + 1], zp[i:i + 1])
        assert out[i].tobytes() == alone[0].tobytes(), f"row {i}"
    back = batch(MIXED_KW["k_p"], MIXED_KW["k_m"], rho[::-1], z[::-1], zp[::-1])
    assert back[::-1].tobytes() == out.tobytes()
    again = batch(MIXED_KW["k_p"], MIXED_KW["k_m"], rho, z, zp)
    assert again.tobytes() == out.tobytes()


_THREADS_SCRIPT = textwrap.dedent("""
    import sys
    import numpy as np
    from tovrane._near_interface_accel import near_interface_six_batch
    d = np.load(sys.argv[1])
    gx, gw = np.polynomial.legendre.leggauss(16)
    out = near_interface_six_batch(1.0, complex(d["km"]), d["rho"], d["z"], d["zp"],
                                   1e-10, 20.0, 30, 0.5, gx, gw)
    np.save(sys.argv[2], out)
""")


def test_same_bits_on_one_and_two_threads(mixed_triples, tmp_path):
    rho, z, zp = mixed_triples
    inp = tmp_path / "in.npz"
    np.savez(inp, rho=rho, z=z, zp=zp, km=MIXED_KW["k_m"])
    results = {}
    for n in ("1", "2"):
        outp = tmp_path / f"out{n}.npy"
        proc = run_isolated(_THREADS_SCRIPT, inp, outp, threads=n)
        assert proc.returncode == 0, proc.stderr
        results[n] = np.load(outp)
    assert results["1"].tobytes() == results["2"].tobytes()
    here = batch(MIXED_KW["k_p"], MIXED_KW["k_m"], rho, z, zp)
    assert here.tobytes() == results["1"].tobytes()


# ---------------------------------------------------------------------------
# The interpreter lock is free while the triples are computed

def test_other_threads_run_during_the_batch():
    n = 400
    rho = np.linspace(0.1, 30.0, n)
    z = np.full(n, 0.2)
    zp = np.full(n, -0.1)
    # The spinner needs about 20 switch intervals of interpreter time to reach
    # TARGET (and the batch runs several times longer), so if the batch held
    # the lock it could not get there between the call's return and
    # `returned` being set.
    TARGET = 500_000
    state = {"returned": False, "reached_during_call": None}
    go = threading.Event()

    def spin():
        go.wait()
        count = 0
        while not state["returned"]:
            count += 1
            if count == TARGET:
                state["reached_during_call"] = not state["returned"]
                return
        state["reached_during_call"] = False

    t = threading.Thread(target=spin)
    t.start()
    go.set()
    try:
        out = batch(1.0, 1.5 - 0.1j, rho, z, zp, rtol=1e-12)
    finally:
        state["returned"] = True
        t.join()
    assert out.shape == (n, 6)
    assert state["reached_during_call"], "the spinning thread made no progress during the call"


# ---------------------------------------------------------------------------
# Conversion of the point path's other arrays

def _forms(a):
    a = np.asarray(a, dtype=float)
    wide = np.zeros((len(a), 3))
    wide[:, 1] = a
    return {"list": list(a), "float32": a.astype(np.float32), "strided": wide[:, 1]}


@pytest.mark.parametrize("form", ["list", "float32", "strided"])
@pytest.mark.parametrize("name", ["z", "zp", "gx", "gw"])
def test_arrays_are_cast(name, form):
    # values exact in float32, so every form carries the same numbers
    args = dict(rho=np.array([0.5, 1.0, 2.0]), z=np.array([0.25, 0.5, 0.0]),
                zp=np.array([-0.125, -0.375, -0.25]), gx=GX, gw=GW)
    if name in ("gx", "gw"):
        # a four-point rule with exact float32 nodes is not Gauss, but any
        # rule must be read the same way in every form
        args["gx"] = np.array([-0.75, -0.25, 0.25, 0.75])
        args["gw"] = np.array([0.5, 0.5, 0.5, 0.5])
    want = batch(1.0, 1.5 - 0.1j, args["rho"], args["z"], args["zp"], gx=args["gx"],
                 gw=args["gw"], depth=6)
    conv = _forms(args[name])[form]
    if form == "strided":
        assert not conv.flags.c_contiguous
    args[name] = conv
    got = batch(1.0, 1.5 - 0.1j, args["rho"], args["z"], args["zp"], gx=args["gx"],
                gw=args["gw"], depth=6)
    assert got.tobytes() == want.tobytes()
