"""Fixed-rule column path: near_interface_six_columns and its building blocks.

References are independent of the library: closed forms from the Sommerfeld
identity for identical media, a direct numpy sum for the member sums, known
Laplace-Hankel transforms for the quadrature rule, and for distinct media a
numpy quadrature on a contour of our own (checked here against the closed
forms and the stored mpmath values of tests/reference) and the stored mpmath
values themselves.  The adaptive point path is compared as a second
implementation, not as a reference: it shares the contour's end points.
"""

import json
import math
from fractions import Fraction

import numpy as np
import pytest
from scipy import special

from conftest import (
    IDENTICAL_K,
    K_M_LOSSY as KM_LOSSY,
    MSG_1D,
    MSG_GAUSS,
    MSG_LAM_MULT,
    MSG_MONO,
    MSG_OFF_LEN,
    MSG_P,
    MSG_R,
    MSG_RULE_TOO_LARGE,
    MSG_SIDES,
    MSG_SPAN,
    MSG_ZP_LEN,
    closed_form,
    gamma_np,
    polls_during,
    reference_records,
    row_error,
    run_isolated,
)
from tovrane import _near_interface_accel as accel
from tovrane import _probe as probe

GL8 = np.polynomial.legendre.leggauss(8)
GL16 = np.polynomial.legendre.leggauss(16)

# The rule that reaches 1e-10 (relative to the row's largest integral) over
# GEOMS for identical media: measured 1.0e-12 with 16 points and p = 4,
# while p = 3 only reaches 1.3e-10 (rho = 30..50, where the head detour is
# low).  See test_error_falls_with_p for the whole table.
P_COL = 4
GAUSS_COL = GL16
TARGET = 1e-10


def columns(k_p, k_m, rho, offsets, z, zp, lam_mult=20.0, p=P_COL, detour=0.5, n_threads=1,
            rule=GAUSS_COL):
    gx, gw = rule
    return accel.near_interface_six_columns(
        k_p, k_m, np.asarray(rho, float), np.asarray(offsets, np.int64), np.asarray(z, float),
        np.asarray(zp, float), lam_mult, p, detour, n_threads, gx, gw)


def singles(k_p, k_m, geoms, **kw):
    """Every (rho, z, zp) triple as its own one-member column."""
    g = np.asarray(geoms, float)
    return columns(k_p, k_m, g[:, 0], np.arange(len(g) + 1), g[:, 1], g[:, 2], **kw)


def point_path(k_p, k_m, geoms, rule=GL16):
    g = np.asarray(geoms, float)
    return accel.near_interface_six_batch(k_p, k_m, g[:, 0], g[:, 1], g[:, 2], 1e-12, 20.0, 30,
                                          0.5, *rule)


def closed_form_rows(k, geoms):
    """The closed forms (identical media) of a list of (rho, z, zp)."""
    return closed_form(k, *np.transpose(geoms))


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


def factors_np(k_p, k_m, lam):
    """Kernel without the exponential, (6, K), and g_p, g_m."""
    gp, gm = gamma_np(lam, k_p), gamma_np(lam, k_m)
    u = 2 * lam / (gp + gm)
    v = 2 * lam / (k_m**2 * gp + k_p**2 * gm)
    w = (gp - gm) * v
    return np.array([u, v, w, -gp * w, -gp * gm * v, gm * w]), gp, gm


def member_sums_np(k_p, k_m, lam, w, z, zp):
    F, gp, gm = factors_np(k_p, k_m, lam)
    out, scale = [], []
    for zi, zpi in zip(z, zp):
        terms = w * np.exp(zpi * gm - zi * gp) * F
        out.append(terms.sum(axis=1))
        scale.append(np.abs(terms).sum(axis=1))
    return np.array(out).reshape(len(z), 6), np.array(scale).reshape(len(z), 6)


# Geometry table: lateral distances from 0 to 50 against heights from 0 to
# 70, including z = zp = 0 and the far pairs whose contour is trimmed.
RHOS = [0.0, 0.05, 0.3, 1.0, 5.0, 30.0, 50.0]
HEIGHTS = [(0.0, 0.0), (0.0, -0.004), (0.02, -0.01), (0.5, -0.5), (0.0, -2.0), (3.0, -2.0),
           (40.0, -30.0)]
GEOMS = [(r, z, zp) for r in RHOS for (z, zp) in HEIGHTS if r + z - zp > 0]


# ---------------------------------------------------------------------------
# Argument checks

BASE = dict(k_p=1.0, k_m=1.5, rho=[1.0, 0.0], offsets=[0, 2, 3], z=[0.5, 0.0, 0.2],
            zp=[-0.5, 0.0, -0.1], lam_mult=20.0, p=1, detour=0.5, n_threads=1,
            gx=GL8[0], gw=GL8[1])


def call(**over):
    a = dict(BASE, **over)
    return accel.near_interface_six_columns(
        a["k_p"], a["k_m"], np.asarray(a["rho"], float), np.asarray(a["offsets"], np.int64),
        np.asarray(a["z"], float), np.asarray(a["zp"], float), a["lam_mult"], a["p"],
        a["detour"], a["n_threads"], np.asarray(a["gx"], float), np.asarray(a["gw"], float))


# Each case also carries a fault that is checked later, so the expected
# message pins the order of the checks.
BAD_ARGS = [
    ("rho_2d", dict(rho=[[1.0, 0.0]], offsets=[0, 3]), MSG_1D),
    ("offsets_2d", dict(offsets=[[0, 2, 3]], zp=[0.0]), MSG_1D),
    ("z_2d", dict(z=[[0.5], [0.0], [0.2]], zp=[0.0]), MSG_1D),
    ("zp_0d", dict(zp=0.0, offsets=[0, 3]), MSG_1D),
    ("offsets_short", dict(offsets=[0, 3], zp=[0.0]), MSG_OFF_LEN),
    ("offsets_long", dict(offsets=[0, 1, 2, 3], zp=[0.0]), MSG_OFF_LEN),
    ("zp_length", dict(zp=[-0.5, 0.0], offsets=[1, 2, 3]), MSG_ZP_LEN),
    ("offsets_start", dict(offsets=[1, 0, 3]), MSG_SPAN),
    ("offsets_end", dict(offsets=[0, 2, 2]), MSG_SPAN),
    ("offsets_past_end", dict(offsets=[0, 2, 4]), MSG_SPAN),
    ("offsets_decreasing", dict(offsets=[0, 4, 3], gx=[]), MSG_MONO),
    ("gauss_2d", dict(gx=np.ones((8, 1)), p=-1), MSG_GAUSS),
    ("gauss_lengths", dict(gw=GL8[1][:7], p=-1), MSG_GAUSS),
    ("gauss_empty", dict(gx=[], gw=[], p=-1), MSG_GAUSS),
    ("p_negative", dict(p=-1, lam_mult=0.0), MSG_P),
    ("p_21", dict(p=21, lam_mult=float("nan")), MSG_P),
    ("lam_mult_zero_before_members", dict(lam_mult=0.0, z=[0.5, -1.0, 0.2]), MSG_LAM_MULT),
    ("lam_mult_nan_before_members", dict(lam_mult=float("nan"), rho=[-1.0, 0.0]), MSG_LAM_MULT),
    ("z_negative", dict(z=[0.5, 0.0, -0.2]), MSG_SIDES),
    ("zp_positive", dict(zp=[0.1, 0.0, -0.1]), MSG_SIDES),
    ("z_nan", dict(z=[0.5, float("nan"), 0.2]), MSG_SIDES),
    ("zp_nan", dict(zp=[-0.5, 0.0, float("nan")]), MSG_SIDES),
    ("sides_before_R", dict(rho=[-1.0, 0.0], z=[-0.5, 0.0, 0.2]), MSG_SIDES),
    ("rho_negative", dict(rho=[-1.0, 0.0]), MSG_R),
    ("R_zero", dict(zp=[-0.5, 0.0, 0.0], z=[0.5, 0.0, 0.0]), MSG_R),
    ("members_in_order", dict(rho=[0.0, 0.0], z=[0.0, -1.0, 0.2], zp=[0.0, 0.0, -0.1]), MSG_R),
    ("columns_in_order", dict(rho=[0.0, 1.0], z=[0.0, 0.1, -0.2], zp=[0.0, 0.0, 0.0]), MSG_R),
]


@pytest.mark.parametrize("over, message", [c[1:] for c in BAD_ARGS],
                         ids=[c[0] for c in BAD_ARGS])
def test_bad_arguments(over, message):
    with pytest.raises(ValueError) as err:
        call(**over)
    assert str(err.value) == message


def test_empty_calls_give_no_rows():
    assert call(rho=[], offsets=[0], z=[], zp=[]).shape == (0, 6)
    # Only empty columns: their rho is never looked at.
    assert call(rho=[1.0, -2.0], offsets=[0, 0, 0], z=[], zp=[]).shape == (0, 6)


def test_empty_column_with_negative_rho_is_ignored():
    got = call(rho=[-5.0, 1.0, float("nan")], offsets=[0, 0, 2, 2], z=[0.5, 0.0],
               zp=[-0.5, 0.0])
    alone = call(rho=[1.0], offsets=[0, 2], z=[0.5, 0.0], zp=[-0.5, 0.0])
    assert np.array_equal(bits(got), bits(alone))
    assert np.isfinite(got).all()


def test_nan_rho_passes_the_checks_and_yields_nan():
    got = call(rho=[float("nan"), 0.0])
    assert got.shape == (3, 6)
    assert np.isnan(got[:2]).all()
    assert np.isfinite(got[2]).all()


# Members are summed two at a time; a member's row must not depend on its
# partner, also when one of them skips a block of negligible nodes that the
# other needs (far and near members alternate here) and for the odd one out.
# Every column below holds member 0, which fixes s_min and so the rule.
@pytest.mark.parametrize("n_threads", [1, 2], ids=["whole_column", "members_split"])
def test_member_rows_do_not_depend_on_the_partner(n_threads):
    z = np.array([0.01, 5.0, 0.02, 8.0, 0.3, 0.0, 2.0])
    zp = np.array([-0.01, -1.0, 0.0, -0.5, -0.3, -0.02, 0.0])

    def column(idx):
        return bits(call(k_m=KM_LOSSY, rho=[0.7], offsets=[0, len(idx)], z=z[idx], zp=zp[idx],
                         n_threads=n_threads, p=2, lam_mult=2.0))

    whole = column(list(range(len(z))))
    for i in range(1, len(z)):
        assert np.array_equal(column([0, i])[1], whole[i])          # another partner
        assert np.array_equal(column([i, 0, i])[2], whole[i])       # the odd one out


def test_columns_are_independent_of_their_order():
    # Same columns handed over in another order: same rows, bit for bit.
    rho = [1.0, 0.0, 3.0]
    members = [[(0.5, -0.5), (0.0, 0.0), (1.0, -0.1)], [(0.2, -0.1)], [(0.0, -2.0), (0.3, 0.0)]]

    def flat(order):
        z = [m[0] for c in order for m in members[c]]
        zp = [m[1] for c in order for m in members[c]]
        off = np.concatenate([[0], np.cumsum([len(members[c]) for c in order])])
        return call(rho=[rho[c] for c in order], offsets=off, z=z, zp=zp)

    a, b = flat([0, 1, 2]), flat([2, 0, 1])
    assert np.array_equal(bits(a[:4]), bits(b[2:6]))
    assert np.array_equal(bits(a[4:]), bits(b[:2]))


# ---------------------------------------------------------------------------
# Threads: split columns, thread counts, the interpreter lock

_THREAD_SCRIPT = r"""
import sys
import numpy as np
from tovrane._near_interface_accel import near_interface_six_columns as cols

gx, gw = np.polynomial.legendre.leggauss(8)
km = complex(np.sqrt(10 - 5j))
rng = np.random.default_rng(11)

def run(rho, sizes, z, zp, nt):
    off = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    return cols(1.0, km, np.asarray(rho, float), off, z, zp, 20.0, 2, 0.5, nt, gx, gw)

sizes = [3, 0, 1, 50, 7, 200, 2]
rho = [0.0, -1.0, 2.0, 0.3, 5.0, 1.0, 0.05]
n = sum(sizes)
z = rng.uniform(0.0, 2.0, n)
zp = -rng.uniform(0.01, 2.0, n)
z[::5] = 0.0
out = {}
for nt in (1, 2, 3, 4, 0, -2, 1000):
    out["all_nt%d" % nt] = run(rho, sizes, z, zp, nt)
off = np.concatenate([[0], np.cumsum(sizes)])
for c, name in ((5, "big"), (3, "mid")):
    lo, hi = off[c], off[c + 1]
    # Alone, the column is the whole call: more than the share of 2 threads.
    out[name + "_alone_nt2"] = run([rho[c]], [hi - lo], z[lo:hi], zp[lo:hi], 2)
    out[name + "_span"] = np.array([lo, hi])
sizes2 = [120, 130, 8]
n2 = sum(sizes2)
z2 = rng.uniform(0.0, 1.0, n2)
zp2 = -rng.uniform(0.01, 1.0, n2)
for nt in (1, 4):
    out["two_big_nt%d" % nt] = run([0.5, 3.0, 0.0], sizes2, z2, zp2, nt)
np.savez(sys.argv[1], **out)
"""


@pytest.fixture(scope="module")
def thread_runs(tmp_path_factory):
    # Own process so that OpenMP really offers four threads here.
    path = tmp_path_factory.mktemp("threads") / "runs.npz"
    proc = run_isolated(_THREAD_SCRIPT, path, threads=4)
    assert proc.returncode == 0, proc.stderr
    with np.load(path) as f:
        return {k: f[k] for k in f.files}


@pytest.mark.parametrize("nt", [2, 3, 4, 0, -2, 1000],
                         ids=["two", "three", "four", "zero_means_all", "negative_means_all",
                              "more_than_available"])
def test_thread_count_does_not_change_bits(thread_runs, nt):
    ref = thread_runs["all_nt1"]
    assert np.isfinite(ref).all()
    assert np.array_equal(bits(thread_runs["all_nt%d" % nt]), bits(ref))


@pytest.mark.parametrize("name", ["big", "mid"])
def test_split_column_equals_whole_column(thread_runs, name):
    lo, hi = thread_runs[name + "_span"]
    whole = thread_runs["all_nt1"][lo:hi]
    assert np.array_equal(bits(thread_runs[name + "_alone_nt2"]), bits(whole))


def test_several_split_columns(thread_runs):
    ref = thread_runs["two_big_nt1"]
    assert np.isfinite(ref).all()
    assert np.array_equal(bits(thread_runs["two_big_nt4"]), bits(ref))


def test_lock_released_during_computation():
    n = 150
    z = np.linspace(0.0, 1.0, n)
    zp = -np.linspace(0.01, 1.0, n)
    out, length, inside = polls_during(lambda: columns(1.0, KM_LOSSY, [50.0], [0, n], z, zp))
    assert out.shape == (n, 6)
    # Holding the lock through the C++ call would leave this thread no
    # chance to run between the call's start and its return; ask for
    # progress well inside that stretch, away from its ends.
    assert inside >= 3, (inside, length)


# ---------------------------------------------------------------------------
# Guards that must end quickly: bad lam_mult, rules too large for memory.
# Run in one child process with a capped address space, so that a missing
# guard ends in a failed allocation or a timeout, not in a machine out of
# memory.  Each case reports one JSON line; after each, an ordinary call must
# still give its earlier result.

_GUARD_SCRIPT = r"""
import json, os, resource, sys, time
import numpy as np
from tovrane._near_interface_accel import near_interface_six_columns as cols

gx, gw = np.polynomial.legendre.leggauss(16)
km = complex(np.sqrt(10 - 5j))

def one_column(rho, lam_mult=20.0, p=2, n_threads=1, k_m=km, members=3):
    # s = 0 for the first member: no far-pair trim of the real-axis end.
    z = np.array([0.0, 0.5, 0.2][:members])
    zp = np.array([0.0, -0.5, -0.1][:members])
    return cols(1.0, k_m, np.array([rho]), np.array([0, members]), z, zp, lam_mult, p, 0.5,
                n_threads, gx, gw)

def ordinary():
    return cols(1.0, km, np.array([1.0, 0.0]), np.array([0, 3, 4]),
                np.array([0.5, 0.1, 0.0, 0.3]), np.array([-0.5, 0.0, -1.0, -0.2]),
                20.0, 2, 0.5, 2, gx, gw)

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

reference = ordinary()   # also starts the OpenMP threads before the cap

# A rule the size check admits (90 % of its ceiling of half the physical
# memory at 190 bytes a node) whose first node list alone is larger than the
# address space left: the allocation itself has to fail.  With k = 1 and
# lam_mult = 20 the head and real axis span 0 .. 20 in J0 periods 2 pi / rho,
# at 16 * 2^4 nodes each.
phys = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
headroom = 128 << 20
target = 0.9 * 0.5 * phys / 190.0
rho_fill = target / 256.0 * 2.0 * np.pi / 20.0
can_fill = 16.0 * target > 2.0 * headroom

cases = [
    ("lam_mult_zero", lambda: one_column(1.0, lam_mult=0.0)),
    ("lam_mult_negative", lambda: one_column(1.0, lam_mult=-20.0)),
    ("lam_mult_inf", lambda: one_column(1.0, lam_mult=float("inf"))),
    ("lam_mult_nan", lambda: one_column(1.0, lam_mult=float("nan"))),
    ("rho_1e9", lambda: one_column(1e9)),
    ("rho_1e12", lambda: one_column(1e12, n_threads=2, members=3)),
    ("rho_1e20", lambda: one_column(1e20)),
    ("p_20", lambda: one_column(1.0, p=20)),
    ("alloc_fails_whole_column",
     lambda: one_column(rho_fill, p=4, k_m=1.0, n_threads=1) if can_fill else "skip"),
    ("alloc_fails_split_column",
     lambda: one_column(rho_fill, p=4, k_m=1.0, n_threads=2) if can_fill else "skip"),
]

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + headroom, hard))
for name, fn in cases:
    t0 = time.perf_counter()
    try:
        got = fn()
        kind, msg = ("skipped", "machine memory too small") if isinstance(got, str) else ("none", "")
    except Exception as exc:
        kind, msg = type(exc).__name__, str(exc)
    seconds = time.perf_counter() - t0
    again = ordinary()
    survived = bool(np.array_equal(again.view(np.uint64), reference.view(np.uint64)))
    print(json.dumps(dict(case=name, kind=kind, message=msg, seconds=seconds,
                          survived=survived)), flush=True)
"""


@pytest.fixture(scope="module")
def guard_runs():
    # After a hang (returncode None) the cases that reported still count;
    # the rest fail.
    proc = run_isolated(_GUARD_SCRIPT, threads=2)
    err, status = proc.stderr, proc.returncode
    runs = {}
    for line in proc.stdout.splitlines():
        if line.startswith("{"):
            d = json.loads(line)
            runs[d["case"]] = d
    return runs, err, status


GUARD_CASES = [
    ("lam_mult_zero", "ValueError"),
    ("lam_mult_negative", "ValueError"),
    ("lam_mult_inf", "ValueError"),
    ("lam_mult_nan", "ValueError"),
    ("rho_1e9", "MemoryError"),
    ("rho_1e12", "MemoryError"),
    ("rho_1e20", "MemoryError"),
    ("p_20", "MemoryError"),
    ("alloc_fails_whole_column", "MemoryError"),
    ("alloc_fails_split_column", "MemoryError"),
]


@pytest.mark.parametrize("case, kind", GUARD_CASES, ids=[c[0] for c in GUARD_CASES])
def test_guard_raises_and_process_survives(guard_runs, case, kind):
    runs, err, status = guard_runs
    assert case in runs, "no report (hung or crashed): status %s\n%s" % (status, err[-2000:])
    r = runs[case]
    if r["kind"] == "skipped":
        pytest.skip(r["message"])
    assert r["kind"] == kind, r
    assert r["message"] == (MSG_LAM_MULT if kind == "ValueError" else MSG_RULE_TOO_LARGE), r
    assert r["survived"], r


# ---------------------------------------------------------------------------
# Building blocks

@pytest.mark.parametrize("edges, rho, expected", [
    ([0.0, 1.0, 10.0], math.pi, [0, 1, 2, 4, 6, 8, 10]),
    ([0.0, 0.1, 3.0], 0.0, [0, 0.1, 0.2, 0.4, 0.8, 1.6, 3]),
    ([2.0, 2.5], 0.0, [2.0, 2.5]),
], ids=["period_then_grading", "grading_only", "short_interval_kept"])
def test_sub_seed(edges, rho, expected):
    assert probe.sub_seed(edges, rho) == pytest.approx(expected, rel=0, abs=1e-15)


@pytest.mark.parametrize("edges, rho", [
    ([0.0, 1.0, 10.0], math.pi), ([0.0, 0.1, 3.0], 0.0), ([0.0, 0.3, 1.1], 37.0),
    ([1.1, 20.0], 55.5), ([0.0, 1e-3, 1.0, 7.0], 0.5)],
    ids=["period", "grading", "head_like", "real_axis_like", "mixed"])
def test_sub_seed_count_sizes_the_rule(edges, rho):
    n = len(probe.sub_seed(edges, rho)) - 1
    # The count may round each interval's period steps differently.
    assert abs(probe.sub_seed_count(edges, rho, 1e9) - n) <= len(edges) - 1
    assert probe.sub_seed_count(edges, rho, n / 2) > n / 2


def test_sub_seed_count_refuses_steps_that_cannot_advance():
    # Periods far below the spacing of doubles at 1.1: the count must give up.
    assert probe.sub_seed_count([1.1, 20.0], 1e20, 1e6) > 1e6


def test_fixed_gauss_layout():
    gx, gw = np.polynomial.legendre.leggauss(3)
    edges = [0.0, 1.0, 3.0]
    t, w = map(np.array, probe.fixed_gauss(edges, 2, gx, gw))
    assert t.shape == w.shape == (2 * 4 * 3,)
    t, w = t.reshape(2, 4, 3), w.reshape(2, 4, 3)
    for i in range(2):
        a = edges[i] + (edges[i + 1] - edges[i]) * np.arange(4) / 4
        b = edges[i] + (edges[i + 1] - edges[i]) * np.arange(1, 5) / 4
        mid, half = (a + b) / 2, (b - a) / 2
        assert t[i] == pytest.approx(mid[:, None] + half[:, None] * gx[None, :], rel=1e-15)
        assert w[i] == pytest.approx(half[:, None] * gw[None, :], rel=1e-14)


def _fused(a, b, c):
    """a * b + c with one rounding."""
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def test_fixed_gauss_last_panel_ends_at_the_edge():
    # Decreasing edges where e0 + 8 ((e1 - e0) / 8) misses e1 by a rounding.
    # The compiler may fuse e0 + j d into one rounding, so both roundings of
    # the last panel's start are candidates; neither may end anywhere but e1.
    e0, e1, p = 0.7, 0.1, 3
    d = (e1 - e0) / 8
    starts = {e0 + 7 * d, _fused(7, d, e0)}
    naive_ends = {e0 + 8 * d, _fused(8, d, e0)}
    assert e1 not in naive_ends
    t, w = probe.fixed_gauss([e0, e1], p, np.array([0.0]), np.array([2.0]))
    assert any(w[-1] == e1 - a and t[-1] == (a + e1) * 0.5 for a in starts)
    assert not any(w[-1] == b - a for a in starts for b in naive_ends)
    assert all(x < 0 for x in w)
    assert sum(w) == pytest.approx(e1 - e0, rel=1e-15)


@pytest.mark.parametrize("edges", [[], [1.0]], ids=["no_edges", "one_edge"])
def test_fixed_gauss_needs_two_edges(edges):
    assert probe.fixed_gauss(edges, 3, *GL8) == ([], [])


@pytest.mark.parametrize("ng, p, edges", [
    (4, 0, [0.0, 0.5, 2.0, 3.5]), (4, 3, [0.0, 0.5, 2.0, 3.5]), (8, 2, [-1.0, 0.25, 4.0]),
    (8, 1, [4.0, 0.25, -1.0])], ids=["4pt_p0", "4pt_p3", "8pt_p2", "8pt_decreasing"])
def test_fixed_gauss_integrates_polynomials(ng, p, edges):
    gx, gw = np.polynomial.legendre.leggauss(ng)
    t, w = map(np.array, probe.fixed_gauss(edges, p, gx, gw))
    deg = 2 * ng - 1
    coef = np.arange(1.0, deg + 2) * (-1.0) ** np.arange(deg + 1)
    poly = np.polynomial.Polynomial(coef)
    exact = poly.integ()(edges[-1]) - poly.integ()(edges[0])
    assert np.sum(w * poly(t)) == pytest.approx(exact, rel=1e-12)


@pytest.mark.parametrize("k_p, k_m, s, lam_mult, expected", [
    (1.0, 2.0, 1.0, 50.0, (2.2, 60.0)),
    (1.0, 2.0, 40.0, 50.0, (2.2, 3.3)),
    (1.0, 2.0, 0.5, 50.0, (2.2, 100.0)),
    (1.0, 3 - 4j, 12.0, 20.0, (5.0, 7.5)),
    (1.0, 10.0, 6.0, 20.0, (11.0, 16.5)),
    (1.0, 10.0, 60.0, 20.0, (11.0, 16.5)),
    (1.0, 5 - 0.5j, 30.0, 20.0, (5.5, 8.25)),
    (1.0, 10.0, 0.0, 20.0, (11.0, 200.0)),
    (1.0, 10.0, -3.0, 20.0, (11.0, 200.0)),
    (1.0, 3 - 4j, 0.0, 20.0, (5.5, 100.0)),
    (6.0, 3 - 4j, 0.0, 20.0, (6.6, 120.0)),
    (1.0, 2.0, 0.0, 0.5, (2.2, 2.2)),
], ids=["near_no_trim_at_kill", "far_head_floor_2.2_kp", "kill_beyond_top", "head_trimmed_to_kill",
        "head_floor_re_k_m", "far_head_floor_re_k_m", "far_lossy_floor_re_k_m",
        "s_zero_untouched", "s_negative_untouched", "abs_k_m", "k_p_larger",
        "top_floor_small_lam_mult"])
def test_contour_bounds(k_p, k_m, s, lam_mult, expected):
    assert probe.contour_bounds(k_p, k_m, s, lam_mult) == pytest.approx(expected, rel=1e-15)


def test_s_min_of():
    z = np.array([5.0, 1.0, 3.0, 0.5])
    zp = np.array([0.0, -0.25, -2.0, -3.0])  # s = 5, 1.25, 5, 3.5
    assert probe.s_min_of(z, zp, 0, 4) == 1.25
    assert probe.s_min_of(z, zp, 2, 4) == 3.5
    assert probe.s_min_of(z, zp, 2, 3) == 5.0
    assert probe.s_min_of(z, zp, 0, 1) == 5.0


def rule(rho, k_p, k_m, s_min, lam_mult=20.0, p=2, detour=0.5, gauss=GL8):
    lam, w, edges = probe.column_rule(rho, k_p, k_m, s_min, lam_mult, p, detour, *gauss)
    return np.array(lam), np.array(w), np.array(edges)


RAY_CASES = [
    ("rho0", 0.0, 2.0, 3.0, 1.0, 20.0, True),
    ("rho1_lossy", 1.0, 1.0, KM_LOSSY, 0.5, 20.0, True),
    ("far_trimmed", 2.0, 1.0, 2.0, 40.0, 50.0, True),
    ("step_capped_by_lam_top", 0.0, 1.0, 1.0, 1e-3, 2.0, False),
]


@pytest.mark.parametrize("rho, k_p, k_m, s_min, lam_mult, quarter",
                         [c[1:] for c in RAY_CASES], ids=[c[0] for c in RAY_CASES])
def test_ray_edges_double(rho, k_p, k_m, s_min, lam_mult, quarter):
    _, _, e = rule(rho, k_p, k_m, s_min, lam_mult)
    lam_top = probe.contour_bounds(k_p, k_m, s_min, lam_mult)[1]
    scale = math.sqrt(2) / (s_min + rho)
    step0 = min(lam_top, 0.25 * scale)
    assert (step0 == 0.25 * scale) == quarter
    d = np.diff(e)
    assert e[0] == 0.0
    assert d[0] == pytest.approx(step0, rel=1e-15)
    assert d[1:] == pytest.approx(2 * d[:-1], rel=1e-12)
    assert e[-2] < 60 * scale <= e[-1]
    if quarter:
        assert len(d) == 8


def head_edges_py(a, k_p, k_m):
    e = {0.0, a} | {a * i / 7 for i in range(1, 7)}
    for m in (k_p, abs(complex(k_m).real)):
        e |= {m * f for f in (1.0, 0.85, 1.15, 0.6, 1.4) if 0 < m * f < a}
    return sorted(e)


LAYOUT_CASES = [
    ("rho0", 0.0, 1.0, 1.5, 0.5, 1, GL8),
    ("rho1_lossy", 1.0, 1.0, KM_LOSSY, 0.2, 2, GL8),
    ("rho7_p0", 7.0, 2.0, 3.0, 0.0, 0, GL16),
    ("far_trimmed", 3.0, 1.0, 10.0, 60.0, 1, GL8),
]


@pytest.mark.parametrize("rho, k_p, k_m, s_min, p, gauss", [c[1:] for c in LAYOUT_CASES],
                         ids=[c[0] for c in LAYOUT_CASES])
def test_rule_count_and_layout(rho, k_p, k_m, s_min, p, gauss):
    lam, w, ray = rule(rho, k_p, k_m, s_min, p=p, gauss=gauss)
    a, top = probe.contour_bounds(k_p, k_m, s_min, 20.0)
    per = len(gauss[0]) * 2**p
    n_head = (len(probe.sub_seed(head_edges_py(a, k_p, k_m), rho)) - 1) * per
    n_real = (len(probe.sub_seed([a, top], rho)) - 1) * per
    n_ray = (len(ray) - 1) * per
    n_rays = 1 if rho == 0 else 2
    assert len(lam) == len(w) == n_head + n_real + n_rays * n_ray

    head, real = lam[:n_head], lam[n_head:n_head + n_real]
    rays = lam[n_head + n_real:]
    assert (head.imag > 0).all() and (0 < head.real).all() and (head.real < a).all()
    assert (real.imag == 0).all() and (a < real.real).all() and (real.real < top).all()
    up = rays[:n_ray]
    assert (up.imag > 0).all() and (up.real > top).all()
    assert np.allclose(np.angle(up - top), np.pi / 4, rtol=0, atol=1e-9)
    if n_rays == 2:
        down = rays[n_ray:]
        assert np.array_equal(down, up.conj())
        # H0(2)(conj x) = conj H0(1)(x): the two ray halves mirror each other.
        w_up, w_dn = w[n_head + n_real:][:n_ray], w[n_head + n_real:][n_ray:]
        assert np.abs(w_dn - w_up.conj()).max() <= 1e-14 * np.abs(w_up).max()


def test_head_edges_include_the_marks():
    # One midpoint per interval; with rho = 0 the real part of the weight is
    # the interval length, so the head's intervals can be read back.
    lam, w, _ = rule(0.0, 2.0, 3.0, 1.0, p=0, gauss=(np.array([0.0]), np.array([2.0])))
    head = lam.imag > 0
    head[np.argmax(lam.imag == 0):] = False
    lo = lam[head].real - w[head].real / 2
    hi = lam[head].real + w[head].real / 2
    assert lo[1:] == pytest.approx(hi[:-1], abs=1e-14)
    assert lo[0] == pytest.approx(0.0, abs=1e-15)
    assert hi[-1] == pytest.approx(3.3, abs=1e-14)
    edges = np.append(lo, hi[-1])

    def has(v):
        return np.abs(edges - v).min() < 1e-12

    for v in (2.0, 1.7, 2.3, 1.2, 2.8, 3.0, 2.55, 1.8) + tuple(3.3 * i / 7 for i in range(1, 7)):
        assert has(v), v
    # Marks past the head's end (3.45, 4.2) are dropped.
    assert edges.max() <= 3.3 + 1e-14


@pytest.mark.parametrize("rho, detour, k, height", [
    (1.0, 0.5, 1.0, 0.385), (10.0, 0.5, 1.0, 0.05), (0.0, 0.5, 1.0, 0.385),
    (2.0, 0.0, 1.0, 1.1e-6)],
    ids=["capped_035a", "detour_over_rho", "rho0", "floor_1e-6a"])
def test_head_is_one_half_sine_arch(rho, detour, k, height):
    lam, _, _ = rule(rho, k, k, 0.5, detour=detour, gauss=GL8)
    a = probe.contour_bounds(k, k, 0.5, 20.0)[0]
    head = lam[:np.argmax(lam.imag == 0)]
    assert head.imag / np.sin(np.pi * head.real / a) == pytest.approx(height, rel=1e-12)


TRANSFORM_CASES = [
    (0.0, 1.0, 1.0), (0.0, 0.01, 0.01), (1.0, 0.5, 0.5), (1.0, 0.5, 5.0), (5.0, 0.0, 0.0),
    (5.0, 0.01, 2.0), (30.0, 0.1, 0.1), (0.05, 0.02, 0.02), (2.0, 40.0, 40.0), (2.0, 3.0, 70.0)]


@pytest.mark.parametrize("k_m", [1.0, KM_LOSSY], ids=["k_m_real", "k_m_lossy"])
@pytest.mark.parametrize("rho, s_min, s", TRANSFORM_CASES,
                         ids=["rho%g_smin%g_s%g" % c for c in TRANSFORM_CASES])
def test_rule_integrates_known_transforms(rho, s_min, s, k_m):
    # int_0^inf e^{-lam s} J0(lam rho) dlam = 1/R and the lam-weighted one
    # s/R^3: entire integrands, so any contour from 0 to +inf must give them,
    # also for members taller than the column's s_min.
    lam, w, _ = rule(rho, 1.0, k_m, s_min, p=4, gauss=GL16)
    R = math.hypot(rho, s)
    t0 = w * np.exp(-lam * s)
    t1 = t0 * lam
    assert abs(t0.sum() - 1 / R) <= 1e-13 * np.abs(t0).sum()
    assert abs(t1.sum() - s / R**3) <= 1e-13 * np.abs(t1).sum()


# ---------------------------------------------------------------------------
# Member sums over an arbitrary rule

def random_rule(K, seed):
    rng = np.random.default_rng(seed)
    lam = rng.uniform(0.1, 8.0, K) + 1j * rng.uniform(-0.5, 0.5, K)
    lam[::7] = lam[::7].real  # some nodes on the real axis
    w = rng.normal(size=K) + 1j * rng.normal(size=K)
    return lam, w


MEMBERS_Z = np.array([0.0, 0.7, 0.0, 2.5, 0.01])
MEMBERS_ZP = np.array([0.0, 0.0, -1.3, -0.4, -2.0])


@pytest.mark.parametrize("k_m", [1.5, KM_LOSSY], ids=["k_m_real", "k_m_lossy"])
@pytest.mark.parametrize("K", [0, 3, 64, 67, 130],
                         ids=["empty", "three", "one_block", "block_plus_3", "blocks_64_64_2"])
def test_member_sums_match_direct_sum(K, k_m):
    lam, w = random_rule(K, K)
    got = np.array(probe.column_members(1.0, k_m, lam, w, MEMBERS_Z, MEMBERS_ZP))
    ref, scale = member_sums_np(1.0, k_m, lam, w, MEMBERS_Z, MEMBERS_ZP)
    if K == 0:
        assert np.array_equal(got, np.zeros((len(MEMBERS_Z), 6)))
    else:
        assert (np.abs(got - ref) <= 1e-13 * scale).all()


def test_factors_and_zero_heights():
    lam, w = random_rule(67, 5)
    fr, fi, gpr, gpi, gmr, gmi = map(np.array, probe.column_factors(1.0, KM_LOSSY, lam, w))
    F, gp, gm = factors_np(1.0, KM_LOSSY, lam)
    f = (fr + 1j * fi).reshape(6, 67)  # component-major
    assert np.abs(f - w * F).max() <= 1e-14 * np.abs(w * F).max()
    assert gpr + 1j * gpi == pytest.approx(gp, rel=1e-15)
    assert gmr + 1j * gmi == pytest.approx(gm, rel=1e-15)
    # At z = zp = 0 the exponential is 1: the member sum is the plain sum.
    got = np.array(probe.column_members(1.0, KM_LOSSY, lam, w, np.zeros(1), np.zeros(1)))[0]
    assert np.abs(got - f.sum(axis=1)).max() <= 1e-14 * np.abs(f).sum(axis=1).max()


def edge_rule(where, block, weight):
    # k_p = k_m = 3 on the real axis: g(5) = 4 exactly, g(50) ~ 49.9.  With
    # z = 186.5 and zp = 0 the node at 5 has exponent -746 exactly; all other
    # nodes sit near -9300.
    lam = np.full(130, 50.0 + 0j)
    if where is not None:
        lam[64 * block + where] = 5.0
    return lam, np.full(130, weight, complex)


@pytest.mark.parametrize("block", [0, 1, 2], ids=["first_block", "second_block", "tail_block"])
def test_block_at_exactly_minus_746_is_summed(block):
    assert probe.gamma_cut(np.array([5.0 + 0j]), 3.0)[0] == 4.0
    # NaN weights show whether a block was summed (NaN) or skipped (exact 0):
    # exp(-746) itself underflows to 0 either way.
    lam, w = edge_rule(1, block, complex(np.nan, np.nan))
    at = np.array(probe.column_members(3.0, 3.0, lam, w, [186.5], [0.0]))
    below = np.array(probe.column_members(3.0, 3.0, lam, w, [np.nextafter(186.5, 1e3)], [0.0]))
    assert np.isnan(at).all()
    assert np.array_equal(below, np.zeros((1, 6)))


def test_only_dead_blocks_are_skipped():
    # Block 0 is dead (NaN weights, skipped); block 1 holds one node at
    # exponent -700 whose tiny value must come through with huge weights.
    lam = np.full(130, 50.0 + 0j)
    lam[64 + 10] = 5.0
    w = np.full(130, complex(np.nan, np.nan))
    w[64:128] = 1e290
    z = np.array([175.0])  # 4 * 175 = 700
    got = np.array(probe.column_members(3.0, 3.0, lam, w, z, [0.0]))[0]
    F, _, _ = factors_np(3.0, 3.0, np.array([5.0 + 0j]))
    ref = 1e290 * np.exp(-700.0) * F[:, 0]
    assert got[[0, 1, 4]] == pytest.approx(ref[[0, 1, 4]], rel=1e-13)
    assert np.array_equal(got[[2, 3, 5]], np.zeros(3))  # g_p - g_m = 0 exactly


# ---------------------------------------------------------------------------
# Accuracy against independent references

G32 = np.polynomial.legendre.leggauss(32)
MPMATH = reference_records()


def _panels(edges):
    e = np.asarray(edges, float)
    a, b = e[:-1, None], e[1:, None]
    return ((a + b) / 2 + (b - a) / 2 * G32[0]).ravel(), ((b - a) / 2 * G32[1]).ravel()


def _segment(p0, p1, hmax):
    t, w = _panels(np.linspace(0.0, 1.0, max(1, int(np.ceil(abs(p1 - p0) / hmax))) + 1))
    return p0 + t * (p1 - p0), w * (p1 - p0)


def contour_reference(k_p, k_m, rho, z, zp):
    """The six integrals by the direct numpy sum on a contour of our own:
    a trapezoid over the branch points to a = 1.7 kmax, the real axis to
    L = 2.8 kmax (right of every branch point), then H0(1)/2 and H0(2)/2
    (scipy) on rays at +-55 degrees, or one ray with J0 = 1 for rho = 0;
    32-point Gauss on short panels throughout."""
    k_m = complex(k_m)
    s = z - zp
    kmax, kmin, kr = max(k_p, abs(k_m)), min(k_p, k_m.real), max(k_p, k_m.real)
    a, L = 1.7 * kmax, 2.8 * kmax
    h = 0.4 * kmin if rho == 0 else min(0.4 * kmin, 3.0 / rho)
    osc = np.pi / (4 * rho) if rho > 0 else np.inf
    corners = [0.0, 0.25 * kmin + 1j * h, a - 0.3 * (a - kr) + 1j * h, a]
    pieces = [_segment(p0, p1, min(h / 4, osc, 0.05 * kmax))
              for p0, p1 in zip(corners[:-1], corners[1:])]
    pieces.append(_segment(a, L, min(osc, 0.1 * kmax)))
    lam = [np.concatenate([q[0] for q in pieces])]
    w = [np.concatenate([q[1] for q in pieces]) * (special.jv(0, lam[0] * rho) if rho else 1)]
    th = np.deg2rad(55.0)
    decay = s * np.cos(th) + rho * np.sin(th)
    edges = [0.0]
    while edges[-1] < 45.0 / decay:
        edges.append(edges[-1] + min(max(min(0.05 * kmax, 0.2 / decay), edges[-1]), 1 / decay))
    t, wt = _panels(edges)
    if rho == 0:
        lam.append(L + t * np.exp(1j * th))
        w.append(wt * np.exp(1j * th))
    else:
        for d, hankel in ((np.exp(1j * th), special.hankel1), (np.exp(-1j * th), special.hankel2)):
            lam.append(L + t * d)
            w.append(wt * d * 0.5 * hankel(0, (L + t * d) * rho))
    return member_sums_np(k_p, k_m, np.concatenate(lam), np.concatenate(w), [z], [zp])[0][0]


def contour_references(k_p, k_m, geoms):
    return np.array([contour_reference(k_p, k_m, *g) for g in geoms])


def mpmath_records():
    """(k_p, k_m, rho, z, zp, I) of every stored mpmath case."""
    return [(r["k_p"], r["k_m"], r["rho"], r["z"], r["zp"], r["I"]) for r in MPMATH]


@pytest.mark.parametrize("k", IDENTICAL_K, ids=["k1", "k2.5"])
def test_contour_reference_meets_closed_form(k):
    # Measured 6e-15 (k = 1) and 9e-14 (k = 2.5).
    err = row_error(contour_references(k, k, GEOMS), closed_form_rows(k, GEOMS))
    assert err.max() <= 1e-12


@pytest.mark.skipif(MPMATH is None, reason="mpmath reference not generated")
def test_contour_reference_meets_mpmath():
    # Measured 9e-14 over the 48 stored cases.
    for k_p, k_m, rho, z, zp, want in mpmath_records():
        got = contour_reference(k_p, k_m, rho, z, zp)
        assert np.abs(got - want).max() <= 1e-12 * np.abs(want).max(), (k_p, k_m, rho, z, zp)


@pytest.fixture(scope="module")
def error_table():
    """Largest row error against the closed forms, by (ng, p), over GEOMS and k."""
    table = {}
    for ng, gauss in ((8, GL8), (16, GL16)):
        for p in range(5):
            worst = 0.0
            for k in IDENTICAL_K:
                got = singles(k, k, GEOMS, p=p, rule=gauss, n_threads=0)
                worst = max(worst, row_error(got, closed_form_rows(k, GEOMS)).max())
            table[(ng, p)] = worst
    return table


def test_error_falls_with_p(error_table):
    print("\n  ng  p  max error")
    for (ng, p), e in sorted(error_table.items()):
        print("  %2d  %d  %.1e" % (ng, p, e))
    for ng in (8, 16):
        errs = [error_table[(ng, p)] for p in range(5)]
        for lo, hi in zip(errs, errs[1:]):
            # Each halving of the panels gains a factor of 4 at least until
            # rounding (a few 1e-13 at rho = 50) is reached.
            assert hi <= max(lo / 4, 5e-12), errs
    assert error_table[(16, P_COL)] <= TARGET


@pytest.mark.parametrize("k", IDENTICAL_K, ids=["k1", "k2.5"])
def test_identical_media_closed_form(k):
    got = singles(k, k, GEOMS, n_threads=0)
    err = row_error(got, closed_form_rows(k, GEOMS))
    assert err.max() <= TARGET, GEOMS[int(err.argmax())]
    # w = (g_p - g_m) v vanishes identically.
    assert np.array_equal(got[:, [2, 3, 5]], np.zeros((len(GEOMS), 3)))


DISTINCT = [(KM_LOSSY, "k_m_lossy"), (1.5, "k_m_1.5"), (5 - 0.5j, "k_m_dense_lossy"),
            (0.6 - 0.05j, "k_m_below_k_p")]


@pytest.mark.parametrize("k_m", [d[0] for d in DISTINCT], ids=[d[1] for d in DISTINCT])
def test_distinct_media_against_contour_reference(k_m):
    # Measured at most 4.4e-11 (k_m lossy, rho = 50, z = zp = 0).
    got = singles(1.0, k_m, GEOMS, n_threads=0)
    err = row_error(got, contour_references(1.0, k_m, GEOMS))
    assert err.max() <= TARGET, GEOMS[int(err.argmax())]


@pytest.mark.parametrize("k_m", [KM_LOSSY, 1.5], ids=["k_m_lossy", "k_m_1.5"])
def test_distinct_media_agree_with_point_path(k_m):
    # Both paths aim at 1e-10; measured at most 7.4e-11 (rho = 50, z = zp = 0).
    got = singles(1.0, k_m, GEOMS, n_threads=0)
    err = row_error(got, point_path(1.0, k_m, GEOMS))
    assert err.max() <= TARGET, GEOMS[int(err.argmax())]


@pytest.mark.skipif(MPMATH is None, reason="mpmath reference not generated")
@pytest.mark.parametrize("grouped", [False, True], ids=["one_member_columns", "grouped_by_rho"])
def test_mpmath_records(grouped):
    recs = mpmath_records()
    if grouped:
        # Records of the same media and rho share one column, whose rule is
        # built for the lowest of them.
        recs.sort(key=lambda r: (r[0], r[1].real, r[1].imag, r[2]))
    worst = 0.0
    start = 0
    while start < len(recs):
        stop = start + 1
        while grouped and stop < len(recs) and recs[stop][:3] == recs[start][:3]:
            stop += 1
        k_p, k_m, rho = recs[start][:3]
        group = recs[start:stop]
        got = columns(k_p, k_m, [rho], [0, len(group)], [r[3] for r in group],
                      [r[4] for r in group])
        worst = max(worst, row_error(got, np.array([r[5] for r in group])).max())
        start = stop
    assert worst <= TARGET


# Far pairs: every member far from the interface, so the rule's real-axis
# end is trimmed.  Its head and ray start must still lie right of Re k_m, or
# the down-going ray crosses the cut below k_m and exp(zp g_m) grows.
FAR = {
    "dense_lossy_source_s30": (1.0, 5 - 0.5j, 1.0, 0.0, -30.0),
    "dense_lossless_source_s30": (1.0, 5.0, 1.0, 0.0, -30.0),
    "dense_lossy_split_s30": (1.0, 5 - 0.5j, 1.0, 5.0, -25.0),
    "dense_lossy_rho0_s30": (1.0, 5 - 0.5j, 0.0, 0.0, -30.0),
    "km3_source_s40": (1.0, 3 - 0.2j, 1.0, 0.0, -40.0),
    "km_below_kp_s20": (2.0, 1 - 0.01j, 1.0, 0.0, -20.0),
    "km10_field_far_s70": (1.0, 10.0, 3.0, 40.0, -30.0),
}


@pytest.mark.parametrize("k_p, k_m, rho, z, zp", list(FAR.values()), ids=list(FAR))
def test_far_pairs(k_p, k_m, rho, z, zp):
    # Measured at most 1.2e-14.
    got = columns(k_p, k_m, [rho], [0, 1], [z], [zp])
    err = row_error(got, contour_reference(k_p, k_m, rho, z, zp)[None, :])
    assert err.max() <= TARGET


TALL = [(0.0, -0.003), (0.01, -0.01), (0.2, -0.1), (0.0, -2.0), (5.0, -3.0), (20.0, -5.0),
        (40.0, -30.0)]


@pytest.mark.parametrize("k_p, k_m", [(1.0, 1.0), (2.5, 2.5), (1.0, KM_LOSSY), (1.0, 1.5),
                                      (1.0, 5 - 0.5j)],
                         ids=["same_k1", "same_k2.5", "k_m_lossy", "k_m_1.5", "k_m_dense"])
@pytest.mark.parametrize("rho", [0.0, 1.0, 5.0, 30.0])
def test_members_of_very_different_heights(rho, k_p, k_m):
    # The rule is built for the lowest member (s = 0.003); the tallest
    # (s = 70) must come out as accurately from the same rule.
    geoms = [(rho, z, zp) for z, zp in TALL]
    z, zp = zip(*TALL)
    got = columns(k_p, k_m, [rho], [0, len(TALL)], z, zp)
    ref = closed_form_rows(k_p, geoms) if k_m == k_p else contour_references(k_p, k_m, geoms)
    err = row_error(got, ref)
    assert err.max() <= TARGET, TALL[int(err.argmax())]
