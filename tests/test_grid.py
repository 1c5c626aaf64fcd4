"""Grid columns (six_grid): all pairs of field and source heights per rho, summed
as matrix products.

The reference is the member-wise column path (near_interface_six_columns) on
the same members, which builds the same rule for the column of all pairs.
Differences are measured against what rounding can explain: the sum over the
nodes of the terms' magnitudes |E_k F_c,k|, each weighted by 1 + |z g_p,k| +
|zp g_m,k| (an exponent of size x carries an absolute error of about eps x),
computed in NumPy from the column's rule and factors.
"""

import os
import subprocess
import sys

import numpy as np
import pytest

import tovrane
from tovrane import _core, _settings
from tovrane._helpers import gauss_legendre
from tovrane import _probe as probe
from tovrane._near_interface_accel import near_interface_six_columns

from conftest import interrupt_after, polls_during

EPS = np.finfo(float).eps
GL16 = np.polynomial.legendre.leggauss(16)
KM_LOSSY = complex(np.sqrt(10 - 5j))
KM_GAIN = 1.0 + 0.3j  # Im k_m > 0: Re g_m < 0 below k_p, factors can overflow
SETTINGS = dict(lam_mult=2.0, p=1, detour=2.0)


def grid(k_m, rho, z, zp, k_p=1.0, n_threads=1, rule=GL16, **over):
    s = dict(SETTINGS, **over)
    return _core.six_grid(k_p, k_m, np.asarray(rho, float), np.asarray(z, float),
                          np.asarray(zp, float), s["lam_mult"], s["p"], s["detour"], n_threads,
                          *rule)


def member_wise(k_m, rho, z, zp, k_p=1.0):
    """near_interface_six_columns with one column of all pairs per rho."""
    z, zp = np.asarray(z, float), np.asarray(zp, float)
    Z, ZP = np.meshgrid(z, zp, indexing="ij")
    n = Z.size
    off = np.arange(len(rho) + 1, dtype=np.int64) * n
    out = near_interface_six_columns(k_p, k_m, np.asarray(rho, float), off,
                                     np.tile(Z.ravel(), len(rho)), np.tile(ZP.ravel(), len(rho)),
                                     SETTINGS["lam_mult"], SETTINGS["p"], SETTINGS["detour"], 1,
                                     *GL16)
    return out.reshape(len(rho), len(z), len(zp), 6)


def rounding_scale(k_m, rho, z, zp, k_p=1.0):
    """sum_k |E_k F_c,k| (1 + |z g_p,k| + |zp g_m,k|) per member, (len(z), len(zp), 6)."""
    z, zp = np.asarray(z, float), np.asarray(zp, float)
    lam, w = _core.column_rule(k_p, k_m, rho, z.min() - zp.max(), SETTINGS["lam_mult"],
                               SETTINGS["p"], SETTINGS["detour"], *GL16)
    return rule_rounding_scale(k_p, k_m, lam, w, z, zp)


def rule_rounding_scale(k_p, k_m, lam, w, z, zp):
    """The same over an arbitrary rule (lam, w)."""
    fr, fi, gpr, gpi, gmr, gmi = map(np.asarray, probe.column_factors(k_p, k_m, lam, w))
    F = np.abs(fr + 1j * fi).reshape(6, -1)
    gp, gm = gpr + 1j * gpi, gmr + 1j * gmi
    Z, ZP = np.meshgrid(z, zp, indexing="ij")
    xp = Z.ravel()[:, None] * gp
    xm = ZP.ravel()[:, None] * gm
    with np.errstate(over="ignore", invalid="ignore"):
        weight = np.exp((xm - xp).real) * (1.0 + np.abs(xp) + np.abs(xm))
    return (weight @ F.T).reshape(len(z), len(zp), 6)


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


# ---------------------------------------------------------------------------
# Against the member-wise sums

# Height sets: more field than source heights runs the sources along the rows
# (the transposed product); more than eight of either gives several
# micro-tiles, the last one partial; "wide" mixes heights from 0 to 40, so
# members die at very different nodes (run skipping).
HEIGHTS = {
    "ordinary": ([0.0, 0.004, 0.02, 0.1, 0.5, 0.9, 1.0], [0.0, -0.01, -0.3, -0.5, -1.0]),
    "wide": ([0.0, 0.3, 3.0, 40.0],
             [-0.004, -2.0, -30.0, -0.5, -7.0, -0.1, -11.0, -0.2, -3.0, -1.0, 0.0]),
    "transposed": (list(np.linspace(0.0, 2.0, 19)), list(-np.linspace(0.05, 1.5, 6))),
}
MEDIA = {"lossy": KM_LOSSY, "identical": 1.0, "denser": 2.0}
RHOS = [0.0, 1e-3, 0.3, 1.0, 5.0, 30.0, 50.0]


@pytest.mark.parametrize("k_m", MEDIA.values(), ids=MEDIA.keys())
@pytest.mark.parametrize("heights", HEIGHTS.values(), ids=HEIGHTS.keys())
def test_matches_member_wise_sums(heights, k_m):
    z, zp = heights
    rho = [r for r in RHOS if r + min(z) - max(zp) > 0]
    got = grid(k_m, rho, z, zp)
    ref = member_wise(k_m, rho, z, zp)
    assert got.shape == (len(rho), len(z), len(zp), 6)
    assert np.isfinite(ref).all()
    for i, r in enumerate(rho):
        diff = np.abs(got[i] - ref[i])
        # Measured up to 1.9 eps of the scale over this table.
        assert (diff <= 4 * EPS * rounding_scale(k_m, r, z, zp)).all(), r
        # Relative to the result the large-rho columns cancel: measured up
        # to 1.1e-12 at rho = 50 (the terms are 4000 times the result).
        nz = ref[i] != 0
        assert (diff[nz] <= 1e-11 * np.abs(ref[i][nz])).all(), r
        # Identical media: w and its multiples vanish node by node.
        assert np.array_equal(got[i][~nz], ref[i][~nz])


def test_several_rho_are_independent_columns():
    # A NaN rho gives a NaN slab; the other slabs are those of calls without it.
    z, zp = [0.0, 0.2, 1.5], [-0.1, -0.02]
    got = grid(KM_LOSSY, [1.0, np.nan, 0.0, 7.0], z, zp, n_threads=2)
    assert np.isnan(got[1]).all()
    alone = grid(KM_LOSSY, [1.0, 0.0, 7.0], z, zp)
    assert np.array_equal(bits(got[[0, 2, 3]]), bits(alone))
    assert np.isfinite(alone).all()


# ---------------------------------------------------------------------------
# Range: factors that over- or underflow where their product does not
#
# The kernel itself, through the probe: the grid sums against the member
# sums over the same rule.  The compiled entry points accept only passive
# media, where Re g >= 0 on the contour and no factor exceeds 1; a gain
# medium below (Im k_m > 0: Re g_m < 0 below k_p) makes source factors grow,
# which the kernel must handle for any rule it is given.

RANGE_CASES = {
    # A source so deep that its factor underflows (e^-770): its members are
    # exact zeros in both paths; one at e^-650 whose members are tiny but
    # must come through, alone in their micro-tile ...
    "lossy_deep_sources": (KM_LOSSY, 1.0, [0.0, 0.5, 900.0], [-850.0, -1000.0], "none"),
    # ... and next to shallow sources.
    "lossy_mixed_sources": (KM_LOSSY, 1.0, [0.0, 0.5, 900.0], [0.0, -0.3, -850.0, -1000.0], "none"),
    # Growing source factors (up to e^+8) that a shift brings back below 1.
    "gain_shifted": (KM_GAIN, 0.5, [0.0, 0.5], [-0.1, -1.0, -20.0], "shift"),
    # Source factors up to e^+12 at zp = -40, field factors beyond e^-700 at
    # z = 3000: no shift keeps both in range, and those nodes are summed
    # member by member.
    "gain_fallback": (KM_GAIN, 1.0, [0.0, 0.3, 3000.0], [-0.1, -40.0], "fallback"),
}


@pytest.mark.parametrize("case", RANGE_CASES.values(), ids=RANGE_CASES.keys())
def test_range_of_the_factors(case):
    k_m, rho, z, zp, remedy = case
    z, zp = np.array(z, float), np.array(zp, float)
    lam, w, _ = probe.column_rule(rho, 1.0, k_m, z.min() - zp.max(), SETTINGS["lam_mult"],
                                  SETTINGS["p"], SETTINGS["detour"], *GL16)
    lam, w = np.asarray(lam), np.asarray(w)
    fallback, shifted, _ = probe.grid_fallback_nodes(1.0, k_m, lam, z, zp)
    assert (len(fallback) > 0) == (remedy == "fallback")
    assert (shifted > 0) == (remedy != "none")
    got, done, _ = probe.grid_sums(1.0, k_m, lam, w, z, zp)
    Z, ZP = np.meshgrid(z, zp, indexing="ij")
    ref = np.asarray(probe.column_members(1.0, k_m, lam, w, Z.ravel(), ZP.ravel()))
    ref = ref.reshape(len(z), len(zp), 6)
    assert done and np.isfinite(ref).all() and np.isfinite(got).all()
    diff = np.abs(got - ref)
    assert (diff <= 4 * EPS * rule_rounding_scale(1.0, k_m, lam, w, z, zp)).all()
    nz = ref != 0
    assert (diff[nz] <= 1e-11 * np.abs(ref[nz])).all()
    assert np.array_equal(got[~nz], ref[~nz])


def test_deep_source_members():
    got = grid(KM_LOSSY, [1.0], [0.0, 0.5], [-850.0, -1000.0])[0]
    assert (got[:, 0] != 0).all() and (np.abs(got[:, 0]) < 1e-270).all()
    assert np.array_equal(got[:, 1], np.zeros((2, 6)))


# ---------------------------------------------------------------------------
# Bits: threads, blocking, cancellation

_THREAD_SCRIPT = r"""
import sys
import numpy as np
from tovrane._core import six_grid

gx, gw = np.polynomial.legendre.leggauss(16)
km = complex(np.sqrt(10 - 5j))
rng = np.random.default_rng(5)
rho = np.array([0.0, 30.0, 1e-3, 2.0, 0.4, 9.0, 0.05])
z = rng.uniform(0.0, 2.0, 37)
zp = -rng.uniform(0.0, 2.0, 150)
z[3] = 0.01
out = {}
for nt in (1, 2, 3, 4, 0, 1000):
    out["nt%d" % nt] = six_grid(1.0, km, rho, z, zp, 2.0, 1, 2.0, nt, gx, gw)
out["one_rho_nt4"] = six_grid(1.0, km, rho[3:4], z, zp, 2.0, 1, 2.0, 4, gx, gw)
np.savez(sys.argv[1], **out)
"""


@pytest.fixture(scope="module")
def thread_runs(tmp_path_factory):
    # Own process so that OpenMP really offers four threads here.
    path = tmp_path_factory.mktemp("grid_threads") / "runs.npz"
    env = dict(os.environ, OMP_NUM_THREADS="4")
    proc = subprocess.run([sys.executable, "-c", _THREAD_SCRIPT, str(path)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    with np.load(path) as f:
        return {k: f[k] for k in f.files}


@pytest.mark.parametrize("nt", [2, 3, 4, 0, 1000])
def test_thread_count_does_not_change_bits(thread_runs, nt):
    # 150 source heights make two column blocks per rho; one rho alone on
    # four threads is also split into row blocks.
    ref = thread_runs["nt1"]
    assert np.isfinite(ref).all()
    assert np.array_equal(bits(thread_runs["nt%d" % nt]), bits(ref))


def test_one_rho_split_over_threads(thread_runs):
    assert np.array_equal(bits(thread_runs["one_rho_nt4"][0]), bits(thread_runs["nt1"][3]))


@pytest.mark.parametrize("row_block, col_block, share", [
    (1, 1, False), (2, 3, False), (3, 8, False), (5, 17, False), (3, 8, True), (5, 16, True),
    (4, 5, True), (9, 21, False), (10, 4, True),
])
def test_blocking_does_not_change_bits(row_block, col_block, share):
    # Blocks run in reverse order on one workspace; heights unsorted.  With
    # `share` the column factors are computed once for all blocks (blocks
    # that do not start on a micro-tile compute their own).
    rng = np.random.default_rng(3)
    z = rng.uniform(0.0, 3.0, 11)
    zp = -rng.uniform(0.0, 3.0, 21)
    lam, w = _core.column_rule(1.0, KM_LOSSY, 0.2, z.min() - zp.max(), 2.0, 1, 2.0, *GL16)
    whole, done, _ = probe.grid_sums(1.0, KM_LOSSY, lam, w, z, zp)
    assert done
    assert np.array_equal(bits(whole), bits(grid(KM_LOSSY, [0.2], z, zp)[0]))
    split, done, _ = probe.grid_sums(1.0, KM_LOSSY, lam, w, z, zp, row_block, col_block,
                                     share=share)
    assert done and np.array_equal(bits(split), bits(whole))


def column_rule_for(rho, z, zp):
    lam, w = _core.column_rule(1.0, KM_LOSSY, rho, min(z) - max(zp), 2.0, 1, 2.0, *GL16)
    return lam, w, np.array(z, float), np.array(zp, float)


def evanescent_heavy():
    # Real nodes beyond both wavenumbers, weights of 2^60: both factors near
    # e^-390 (above the flush at e^-708), products near e^-780 |F|, which
    # with |F| ~ 2^60 are subnormal, not zero, and must not be skipped.
    lam = np.linspace(6.0, 6.2, 64) + 0j
    return lam, np.full(64, 2.0**60 + 0j), np.array([64.0]), np.array([-75.0])


SKIP_CASES = {
    # Heights from 0 to 40: the tall members' products round to zero on most
    # of the rays, and those runs are left out.
    "wide_rho_1e-3": (lambda: column_rule_for(1e-3, *HEIGHTS["wide"]), "skips"),
    "wide_rho_0.3": (lambda: column_rule_for(0.3, *HEIGHTS["wide"]), "skips"),
    "evanescent_heavy": (evanescent_heavy, "subnormal"),
}


@pytest.mark.parametrize("case", SKIP_CASES.values(), ids=SKIP_CASES.keys())
def test_skipped_runs_change_no_bit(case):
    make, expect = case
    lam, w, z, zp = make()
    on, _, st_on = probe.grid_sums(1.0, KM_LOSSY, lam, w, z, zp, 1000, 1000)
    off, _, st_off = probe.grid_sums(1.0, KM_LOSSY, lam, w, z, zp, 1000, 1000, skip=False)
    assert st_on["runs_summed"] + st_on["runs_skipped"] == st_off["runs_summed"]
    assert st_off["runs_skipped"] == 0
    assert np.array_equal(bits(on), bits(off))
    if expect == "skips":
        assert st_on["runs_skipped"] > 0
    else:
        assert (on != 0).all() and (np.abs(on) < 1e-300).all()


def random_grid():
    # 37 x 150: 19 micro-tiles per row, tall and short members mixed.
    rng = np.random.default_rng(8)
    return column_rule_for(2.0, list(rng.uniform(0.0, 6.0, 37)), list(-rng.uniform(0.0, 6.0, 150)))


def gain_fallback():
    k_m, rho, z, zp, _ = RANGE_CASES["gain_fallback"]
    lam, w = _core.column_rule(1.0, k_m, rho, min(z) - max(zp), 2.0, 1, 2.0, *GL16)
    return lam, w, np.array(z, float), np.array(zp, float)


WIDE_CASES = {
    **{k: v[0] for k, v in SKIP_CASES.items()},
    "random_37x150": random_grid,
    "transposed": lambda: column_rule_for(0.7, *HEIGHTS["transposed"]),
}


@pytest.mark.skipif(not probe.wide_kernel_available(), reason="the CPU lacks AVX-512F")
@pytest.mark.parametrize("blocks", [(0, 0), (3, 8), (5, 17), (1, 24)])
@pytest.mark.parametrize("make", WIDE_CASES.values(), ids=WIDE_CASES.keys())
def test_wide_kernel_gives_the_avx2_bits(make, blocks):
    # Machines with and without AVX-512 must agree (Dask workers, fill
    # tables built elsewhere).  Tiles pair up with the union of their runs,
    # so cases where neighbouring tiles skip different runs matter.
    lam, w, z, zp = make()
    narrow, _, st = probe.grid_sums(1.0, KM_LOSSY, lam, w, z, zp, *blocks, wide=False)
    wide, _, st_w = probe.grid_sums(1.0, KM_LOSSY, lam, w, z, zp, *blocks, wide=True)
    assert np.array_equal(bits(wide), bits(narrow))
    if blocks != (0, 0):  # (the probe counts runs only for blocked calls)
        assert st == st_w


@pytest.mark.skipif(not probe.wide_kernel_available(), reason="the CPU lacks AVX-512F")
def test_wide_kernel_keeps_nan_and_fallback_bits():
    lam, w, z, zp = gain_fallback()
    k_m = RANGE_CASES["gain_fallback"][0]
    narrow = probe.grid_sums(1.0, k_m, lam, w, z, zp, 0, 0, wide=False)[0]
    assert np.array_equal(bits(probe.grid_sums(1.0, k_m, lam, w, z, zp, 0, 0, wide=True)[0]),
                          bits(narrow))
    lam, w, z, zp = random_grid()
    w = w.copy()
    w[100] = np.nan
    narrow = probe.grid_sums(1.0, KM_LOSSY, lam, w, z, zp, 0, 0, wide=False)[0]
    wide = probe.grid_sums(1.0, KM_LOSSY, lam, w, z, zp, 0, 0, wide=True)[0]
    assert np.isnan(wide).all(axis=-1).any()
    assert np.array_equal(bits(wide), bits(narrow))


def test_cancel_flag_stops_before_writing():
    lam, w = _core.column_rule(1.0, KM_LOSSY, 1.0, 0.1, 2.0, 1, 2.0, *GL16)
    out, done, _ = probe.grid_sums(1.0, KM_LOSSY, lam, w, np.array([0.1, 0.2]),
                                   np.array([0.0, -0.3]), cancelled=True)
    assert not done
    assert (out == -7 - 7j).all()  # the probe's fill value: nothing written


def test_progress_counts_members():
    seen = []
    _core.six_grid(1.0, KM_LOSSY, np.array([0.5, 2.0]), np.array([0.1, 0.2, 0.3]),
                   np.array([-0.1, 0.0]), 2.0, 1, 2.0, 1, *GL16,
                   progress=lambda done, total: seen.append((done, total)))
    assert seen[-1] == (12, 12)


def test_lock_released_during_computation():
    z = np.linspace(0.0, 1.0, 64)
    zp = -np.linspace(0.01, 1.0, 64)
    rho = np.linspace(0.5, 30.0, 12)
    out, length, inside = polls_during(lambda: grid(KM_LOSSY, rho, z, zp, p=2))
    assert out.shape == (12, 64, 64, 6)
    assert inside >= 3, (inside, length)


# (run by conftest.interrupt_after)
_INTERRUPT_SCRIPT = r"""
import sys
import numpy as np
from tovrane._core import six_grid

gx, gw = np.polynomial.legendre.leggauss(16)
z = np.linspace(0.0, 1.0, 64)
zp = -np.linspace(0.0, 1.0, 64) - 1e-3
rho = np.full(300, 50.0)                # about 0.4 s each on one thread
print("start", flush=True)
try:
    six_grid(1.0, complex(np.sqrt(10 - 5j)), rho, z, zp, 2.0, 5, 2.0, 1, gx, gw)
    print("completed", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_ctrl_c_interrupts_the_call():
    first, _, out, err = interrupt_after(_INTERRUPT_SCRIPT, 1.0, 120)
    assert first == "start"
    assert out.strip() == "interrupted", err


# ---------------------------------------------------------------------------
# Input checks: the column path's checks and messages, in its order

BASE = dict(k_p=1.0, k_m=1.5, rho=[1.0, 0.0], z=[0.5, 0.2], zp=[-0.5, -0.1], lam_mult=2.0, p=1,
            detour=2.0, n_threads=1, gx=GL16[0], gw=GL16[1])


def call(**over):
    a = dict(BASE, **over)
    return _core.six_grid(a["k_p"], a["k_m"], np.asarray(a["rho"], float),
                          np.asarray(a["z"], float), np.asarray(a["zp"], float), a["lam_mult"],
                          a["p"], a["detour"], a["n_threads"], np.asarray(a["gx"], float),
                          np.asarray(a["gw"], float))


MSG_1D = "rho, z and zp must be 1-D"
MSG_GAUSS = "bad Gauss rule"
MSG_P = "column p out of range"
MSG_SIDES = "need z >= 0 >= zp"
MSG_R = "need R > 0"

# Each case also carries a fault checked later, so the message pins the order.
BAD_ARGS = [
    ("rho_2d", dict(rho=[[1.0]], gx=[]), MSG_1D),
    ("z_2d", dict(z=[[0.5, 0.2]], p=-1), MSG_1D),
    ("zp_0d", dict(zp=-0.5), MSG_1D),
    ("gauss_empty", dict(gx=[], gw=[], p=-1), MSG_GAUSS),
    ("gauss_lengths", dict(gw=GL16[1][:15], z=[-1.0]), MSG_GAUSS),
    ("p_negative", dict(p=-1, lam_mult=0.0), MSG_P),
    ("p_21", dict(p=21, z=[-1.0]), MSG_P),
    ("lam_mult_zero", dict(lam_mult=0.0, z=[-1.0]), "lam_mult"),
    ("lam_mult_nan", dict(lam_mult=float("nan")), "lam_mult"),
    ("z_negative", dict(z=[0.5, -0.2], rho=[-1.0]), MSG_SIDES),
    ("z_nan", dict(z=[float("nan"), 0.2]), MSG_SIDES),
    ("zp_positive", dict(zp=[-0.5, 0.1]), MSG_SIDES),
    ("zp_nan", dict(zp=[float("nan")]), MSG_SIDES),
    ("rho_negative", dict(rho=[1.0, -1.0]), MSG_R),
    ("R_zero", dict(rho=[1.0, 0.0], z=[0.5, 0.0], zp=[0.0, -0.1]), MSG_R),
]


@pytest.mark.parametrize("over, message", [c[1:] for c in BAD_ARGS], ids=[c[0] for c in BAD_ARGS])
def test_bad_arguments(over, message):
    with pytest.raises(ValueError) as err:
        call(**over)
    if message == "lam_mult":
        assert "lam_mult" in str(err.value)
    else:
        assert str(err.value) == message


def test_wrong_types():
    with pytest.raises(TypeError):
        call(p=1.0)
    with pytest.raises(TypeError):
        call(k_p=1.0 + 0j)


@pytest.mark.parametrize("n_threads", [1, 2])
def test_rule_too_large_for_memory(n_threads):
    # The rule's size is checked before anything is allocated.
    with pytest.raises(MemoryError, match="rule too large"):
        call(rho=[1.0, 1e12, 2.0], n_threads=n_threads)
    assert np.isfinite(call(n_threads=n_threads)).all()


@pytest.mark.parametrize("rho, z, zp, shape", [
    ([], [0.1], [-0.1], (0, 1, 1, 6)),
    ([1.0], [], [-0.1], (1, 0, 1, 6)),
    ([-5.0], [0.1], [], (1, 1, 0, 6)),  # no member: rho is never looked at
], ids=["no_rho", "no_z", "no_zp"])
def test_empty_grids(rho, z, zp, shape):
    assert call(rho=rho, z=z, zp=zp).shape == shape


# ---------------------------------------------------------------------------
# The public function

def test_public_function_defaults_and_axes():
    rho, z, zp = [0.3, 4.0], [0.0, 0.7], [-0.2, -0.05, 0.0]
    col = _settings.COLUMN
    gx, gw = tovrane.gauss_legendre(col["gauss"])
    ref = _core.six_grid(1.0, KM_LOSSY, np.array(rho), np.array(z), np.array(zp), col["lam_mult"],
                         col["p"], col["detour"], 0, gx, gw)
    # One expert setting: the fixed rule, the others at their recommended values.
    assert np.array_equal(bits(tovrane.six_grid(1.0, KM_LOSSY, rho, z, zp, p=col["p"])), bits(ref))
    # None: the default tol.
    assert np.array_equal(bits(tovrane.six_grid(1.0, KM_LOSSY, rho, z, zp)),
                          bits(tovrane.six_grid(1.0, KM_LOSSY, rho, z, zp, tol=_settings.TOL)))
    got = tovrane.six_grid(1.0, KM_LOSSY, rho, z, zp, p=2, gauss=(gx, gw), lam_mult=3.0,
                           detour=1.0, n_threads=1)
    ref = _core.six_grid(1.0, KM_LOSSY, np.array(rho), np.array(z), np.array(zp), 3.0, 2, 1.0,
                         1, gx, gw)
    assert np.array_equal(bits(got), bits(ref))
    # A scalar is an axis of length one.
    got = tovrane.six_grid(1.0, KM_LOSSY, 4.0, z, zp, p=2, gauss=(gx, gw), lam_mult=3.0,
                           detour=1.0)
    assert np.array_equal(bits(got), bits(ref[1:]))


@pytest.mark.parametrize("over, fragment", [
    (dict(z=[[0.1]]), "z must be a scalar or 1-D"),
    (dict(zp=[-0.1, 0.2]), "zp[1] = 0.2"),
    (dict(rho=[1.0, np.inf]), "rho[1] = inf"),
    (dict(rho=[1.0, 0.0], z=[0.0, 0.5], zp=[0.0]),
     "coincide at index (1, 0, 0) (rho = 0.0, z = 0.0, zp = 0.0)"),
    (dict(p=21), "p must be in 0 .. 20"),
], ids=["z_2d", "zp_positive", "rho_inf", "coincide", "p"])
def test_public_function_names_the_bad_argument(over, fragment):
    args = dict(dict(rho=[1.0], z=[0.1], zp=[-0.1]), **over)
    with pytest.raises(ValueError) as err:
        tovrane.six_grid(1.0, KM_LOSSY, args.pop("rho"), args.pop("z"), args.pop("zp"), **args)
    assert fragment in str(err.value)


@pytest.mark.parametrize("rho, z, zp", [
    ([2.0, 0.0, 1.0], [0.5, 0.0, 0.2], [-1.0, 0.0]),   # the closest pair mid-axis
    ([0.0], [0.3, 0.0], [0.0, -0.4, 0.0]),             # repeated heights: the first
], ids=["mid-axis", "repeated"])
def test_coinciding_member_is_named_as_six_columns_names_it(rho, z, zp):
    # The grid's member (i, j, l) is the triple at that index of six_columns
    # on the broadcast axes: both calls must refuse it in the same words.
    rho, z, zp = np.array(rho), np.array(z), np.array(zp)
    with pytest.raises(ValueError) as grid_err:
        tovrane.six_grid(1.0, KM_LOSSY, rho, z, zp)
    with pytest.raises(ValueError) as col_err:
        tovrane.six_columns(1.0, KM_LOSSY, rho[:, None, None], z[None, :, None],
                            zp[None, None, :])
    assert str(grid_err.value) == str(col_err.value)


# ---------------------------------------------------------------------------
# tol: p per rho from the grid's corners

def _mpmath_grids():
    """The mpmath references per medium, (k_p, k_m, rho, z, zp, I) each."""
    from test_accuracy import RECORDS

    out = {}
    for rec in RECORDS:
        out.setdefault(f"mpmath-km{abs(rec[1]):.2f}", []).append(rec)
    return out


MPMATH_GRIDS = _mpmath_grids()


@pytest.mark.parametrize("tol", [1e-6, 1e-10])
@pytest.mark.parametrize("name", MPMATH_GRIDS.keys())
def test_tol_met_against_mpmath(name, tol):
    # Each record as the closest pair of a 3 x 3 grid (the pair that fixes
    # the rule), the others up to 1.1 farther from the interface.
    from tovrane._metric import component_error

    worst = 0.0
    for k_p, k_m, rho, z0, zp0, ref in MPMATH_GRIDS[name]:
        vals, info = tovrane.six_grid(k_p, k_m, rho, [z0, z0 + 0.3, z0 + 1.1],
                                      [zp0, zp0 - 0.05, zp0 - 0.4], tol=tol, info=True)
        assert np.isfinite(info["est"]).all() and (info["est"] <= tol).all(), info
        worst = max(worst, float(component_error(vals[0, 0, 0][None], ref[None], k_p).max()))
    assert worst <= tol


@pytest.mark.parametrize("tol", [1e-6, 1e-10])
@pytest.mark.parametrize("k, rho", [(1.0, [1e-3, 0.4, 7.0, 60.0]), (2.5, [0.0, 3.0])],
                         ids=["k1", "k2.5"])
def test_tol_met_on_every_member_against_closed_forms(k, rho, tol):
    from conftest import closed_form
    from tovrane._metric import component_error

    z = np.array([0.0, 1e-4, 0.05, 0.3, 0.9])
    zp = -np.array([1e-5, 0.02, 0.2, 0.7])
    vals, info = tovrane.six_grid(k, k, rho, z, zp, tol=tol, info=True)
    R, Z, ZP = np.meshgrid(rho, z, zp, indexing="ij")
    ref = closed_form(k, R.ravel(), Z.ravel(), ZP.ravel())
    err = component_error(vals.reshape(-1, 6), ref, k).max()
    assert err <= tol, (err, info["p"])
    assert info["evals"].shape == info["status"].shape == R.shape
    assert set(info["path"]) <= {"column", "point"}


def test_tol_uses_the_column_paths_estimate_and_rule():
    # The grid at the chosen p is the fixed-rule grid at that p, and p is
    # what columns_to_tol picks for the corners.
    from tovrane import _accuracy, _router

    rho, z, zp = np.array([0.5, 12.0]), np.linspace(0.0, 1.0, 6), -np.linspace(0.01, 2.0, 5)
    vals, info = tovrane.six_grid(1.0, KM_LOSSY, rho, z, zp, tol=1e-10, info=True)
    corners_z = np.tile([0.0, 0.0, 1.0, 1.0], 2)
    corners_zp = np.tile([-0.01, -2.0, -0.01, -2.0], 2)
    _, ci = _router.columns_to_tol(1.0, KM_LOSSY, rho, np.array([0, 4, 8]), corners_z,
                                      corners_zp, 1e-10, cost_sizes=np.full(2, 30))
    assert np.array_equal(info["p"], ci["p"]) and np.array_equal(info["est"], ci["est"])
    # the near distance on the real axis, the far one (kappa rho = 12 |k_m|) on the V
    assert info["rule"].tolist() == ci["rule"].tolist() == ["real", "V"]
    box = np.array([z.min(), z.max(), zp.min(), zp.max()])
    for i, p in enumerate(info["p"]):
        assert p >= 0
        gx, gw = gauss_legendre(int(info["gauss"][i]))
        if info["rule"][i] == "real":
            fixed = tovrane.six_grid(1.0, KM_LOSSY, rho[i], z, zp, p=int(p),
                                     gauss=int(info["gauss"][i]))[0]
        else:
            fixed = _core.six_grid(1.0, KM_LOSSY, rho[i:i + 1], z, zp, 2.0, int(p), 2.0, 1, gx, gw,
                                   None, float("nan"), box, 1e-10)[0]
        assert np.array_equal(bits(vals[i]), bits(fixed))


def test_tol_point_path_for_a_small_grid_at_loose_tol():
    # Four members at a large distance, high above the interface (off the V
    # contour): the point path is cheaper than the real-axis rule, as on
    # six_columns, and is used for every member.
    vals, info = tovrane.six_grid(1.0, KM_LOSSY, [80.0], [30.0, 40.0], [-0.1, -0.2], tol=1e-6,
                                  info=True)
    assert list(info["path"]) == ["point"] and (info["evals"] > 0).all()
    ref = tovrane.six_batch(1.0, KM_LOSSY, 80.0, np.array([30.0, 40.0])[:, None],
                            np.array([-0.1, -0.2])[None, :], tol=1e-6)
    assert np.array_equal(bits(vals[0]), bits(ref))


def test_tol_progress_counts_members():
    from tovrane import _router

    seen = []
    z, zp = np.array([30.0, 40.0]), np.array([-0.1, -0.2])
    # at 1e-8 the near column's rule is cheaper than the point path, the
    # far one's is not (at 1e-6 the point path serves both)
    _, info = _router.grid_to_tol(1.0, KM_LOSSY, np.array([0.5, 80.0]), z, zp, 1e-8, 1,
                                  lambda d, t: seen.append((d, t)))
    assert list(info["path"]) == ["column", "point"]  # both kinds of stage report
    assert seen[-1] == (8, 8)
    assert all(a[0] <= b[0] for a, b in zip(seen, seen[1:]))


# ---------------------------------------------------------------------------
# six_columns routes grid-shaped columns to the grid kernel

def _scatter(rho, z, zp):
    """Public-call arguments whose columns are grids, members in shuffled order."""
    R, Z, ZP = np.meshgrid(rho, z, zp, indexing="ij")
    perm = np.random.default_rng(4).permutation(R.size)
    return R.ravel()[perm], Z.ravel()[perm], ZP.ravel()[perm]


ROUTE_CASES = {
    # rho, z, zp, routed
    "grid_8x6": ([0.3, 5.0], np.linspace(0.0, 1.0, 8), -np.linspace(0.01, 1.2, 6), True),
    "grid_3x12": ([2.0], [0.0, 0.4, 3.0], -np.geomspace(1e-3, 8.0, 12), True),
    "wide_heights": ([1e-3, 0.3], HEIGHTS["wide"][0] * 2, HEIGHTS["wide"][1], True),
    "too_small_4x4": ([0.3], np.linspace(0.0, 1.0, 4), -np.linspace(0.01, 1.0, 4), False),
    "two_wide": ([0.3], [0.1, 0.2], -np.linspace(0.01, 1.0, 30), False),
}


def _low_level(k_m, rho, z, zp, p=1):
    cols = tovrane.group_columns(rho, z, zp)
    v = _core.six_columns(1.0, k_m, cols.rho, cols.offsets, cols.z, cols.zp, 2.0, p, 2.0, 1,
                          *GL16)
    return cols.restore(v)


@pytest.mark.parametrize("case", ROUTE_CASES.values(), ids=ROUTE_CASES.keys())
def test_six_columns_routes_grids_within_rounding(case):
    rho, z, zp, routed = case
    z = np.unique(np.asarray(z, float))
    r, Z, ZP = _scatter(rho, z, zp)
    got = tovrane.six_columns(1.0, KM_LOSSY, r, Z, ZP, p=1, n_threads=1)
    ref = _low_level(KM_LOSSY, r, Z, ZP)
    if not routed:
        assert np.array_equal(bits(got), bits(ref))
        return
    assert not np.array_equal(bits(got), bits(ref))  # the grid kernel did sum it
    zp = np.unique(np.asarray(zp, float))
    for x in np.unique(r):
        scale = rounding_scale(KM_LOSSY, x, z, zp)
        sel = np.flatnonzero(r == x)
        iz, ip = np.searchsorted(z, Z[sel]), np.searchsorted(zp, ZP[sel])
        assert (np.abs(got[sel] - ref[sel]) <= 4 * EPS * scale[iz, ip]).all()


def _column_scale(k_m, rho, Z, ZP):
    """rounding scale per member of one column, on the column's own rule."""
    uz, up = np.unique(Z), np.unique(ZP)
    lam, w = _core.column_rule(1.0, k_m, rho, float(np.min(Z - ZP)), 2.0, 1, 2.0, *GL16)
    sc = rule_rounding_scale(1.0, k_m, lam, w, uz, up)
    return sc[np.searchsorted(uz, Z), np.searchsorted(up, ZP)]


def _full(nz=6, nzp=6):
    z, zp = np.linspace(0.1, 1.0, nz), -np.linspace(0.01, 1.0, nzp)
    return [a.ravel() for a in np.meshgrid(z, zp, indexing="ij")]


def _partial_cases():
    Z, ZP = _full()
    out = {}
    # The last field height lacks one source height: its members go member
    # by member, the 5 x 6 others as a grid.
    out["pair_missing"] = (np.delete(Z, -1), np.delete(ZP, -1))
    # The closest pair (z = 0.1, zp = -0.01) is missing: the grid's own
    # closest pair is farther than the column's, whose rule it must take.
    out["closest_pair_missing"] = (Z[1:], ZP[1:])
    # One member closer than the whole grid, at a height of its own.
    out["closer_member_outside"] = (np.r_[Z, 0.0], np.r_[ZP, -0.001])
    # A member given twice.
    out["repeated_member"] = (np.r_[Z, Z[7]], np.r_[ZP, ZP[7]])
    return out


PARTIAL = _partial_cases()


@pytest.mark.parametrize("rho", [0.01, 0.7])  # at 0.01 the rule depends on the closest pair
@pytest.mark.parametrize("Z, ZP", PARTIAL.values(), ids=PARTIAL.keys())
def test_grids_inside_columns_are_routed_within_rounding(Z, ZP, rho):
    perm = np.random.default_rng(9).permutation(Z.size)
    Z, ZP = Z[perm], ZP[perm]
    r = np.full(Z.size, rho)
    got = tovrane.six_columns(1.0, KM_LOSSY, r, Z, ZP, p=1, n_threads=1)
    ref = _low_level(KM_LOSSY, r, Z, ZP)
    assert not np.array_equal(bits(got), bits(ref))  # the grid kernel did sum some
    assert (np.abs(got - ref) <= 4 * EPS * _column_scale(KM_LOSSY, rho, Z, ZP)).all()
    same = (Z[:, None] == Z[None, :]) & (ZP[:, None] == ZP[None, :])
    i, j = np.nonzero(np.triu(same, 1))
    assert np.array_equal(bits(got[i]), bits(got[j]))  # a repeated member gets one value


def test_rule_s_min_sets_the_rule():
    # The grid summed on the rule of a closer pair: bitwise the probe's grid
    # sums over that rule; a rule_s_min above the grid's own is refused.
    z, zp = np.linspace(0.1, 1.0, 5), -np.linspace(0.01, 1.0, 6)
    lam, w = _core.column_rule(1.0, KM_LOSSY, 0.01, 0.001, 2.0, 1, 2.0, *GL16)
    want = probe.grid_sums(1.0, KM_LOSSY, lam, w, z, zp)[0]
    got = _core.six_grid(1.0, KM_LOSSY, np.array([0.01]), z, zp, 2.0, 1, 2.0, 1, *GL16,
                         rule_s_min=0.001)[0]
    assert np.array_equal(bits(got), bits(want))
    assert lam.size != _core.rule_size(1.0, KM_LOSSY, 0.01, 0.11, 2.0, 1, 16)
    with pytest.raises(ValueError, match="rule_s_min"):
        _core.six_grid(1.0, KM_LOSSY, np.array([0.01]), z, zp, 2.0, 1, 2.0, 1, *GL16,
                       rule_s_min=0.2)


@pytest.mark.parametrize("case, own_rule", [("closer_member_outside", False),
                                             ("closest_pair_missing", True),
                                             ("pair_missing", True)])
def test_grid_inside_takes_the_columns_rule(case, own_rule):
    # At small rho the rule depends on the closest pair: the grid part is
    # summed on the column's rule, which is the grid's own only when the
    # column's closest pair lies in the grid.  The grid's members are then
    # bitwise the grid kernel's sums on that rule.
    Z, ZP = PARTIAL[case]
    rho = 0.01
    got = tovrane.six_columns(1.0, KM_LOSSY, np.full(Z.size, rho), Z, ZP, p=1)
    # the grid: the field heights that have all six source heights
    hp = np.unique(ZP[ZP <= -0.01])
    hz = np.array([h for h in np.unique(Z) if np.isin(hp, ZP[Z == h]).all()])
    s_rule = float("nan") if own_rule else float(np.min(Z - ZP))
    want = _core.six_grid(1.0, KM_LOSSY, np.array([rho]), hz, hp, 2.0, 1, 2.0, 1, *GL16,
                          rule_s_min=s_rule)[0]
    iz, ip = np.searchsorted(hz, Z), np.searchsorted(hp, ZP)
    inside = (iz < hz.size) & (ip < hp.size) & (ZP <= -0.01)
    inside &= hz[np.minimum(iz, hz.size - 1)] == Z
    assert inside.sum() >= 24
    assert np.array_equal(bits(got[inside]), bits(want[iz[inside], ip[inside]]))
    other = _core.six_grid(1.0, KM_LOSSY, np.array([rho]), hz, hp, 2.0, 1, 2.0, 1, *GL16)[0]
    assert not np.array_equal(bits(want), bits(other)) or own_rule


def test_six_columns_mixed_call_and_tol_path():
    # Grid columns, a non-grid column and a one-member column in one call,
    # with tol: every member meets it against the closed forms.
    from conftest import closed_form
    from tovrane._metric import component_error

    r1, z1, zp1 = _scatter([0.2, 9.0], np.linspace(0.0, 0.8, 7), -np.linspace(0.0, 0.9, 5) - 1e-3)
    r = np.r_[r1, np.full(3, 2.0), 40.0]
    z = np.r_[z1, 0.1, 0.2, 0.3, 0.5]
    zp = np.r_[zp1, -0.1, -0.2, -0.2, -0.05]
    for tol in (1e-6, 1e-10):
        got = tovrane.six_columns(1.0, 1.0, r, z, zp, tol=tol)
        assert component_error(got, closed_form(1.0, r, z, zp), 1.0).max() <= tol
    got = tovrane.six_columns(1.0, KM_LOSSY, r, z, zp, p=2, n_threads=2)
    ref = _low_level(KM_LOSSY, r, z, zp, p=2)
    np.testing.assert_allclose(got, ref, rtol=1e-13, atol=0)
    assert np.array_equal(bits(got[-4:]), bits(ref[-4:]))  # the non-grid members exactly
