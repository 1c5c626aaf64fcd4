"""Fill tables and the per-component error metric.

Tables here are small (a box of a few wavelengths / 2 pi near the corner, a
second or two to build); the accuracy they promise is checked against the
exact point path on fresh points and against the independent mpmath values
of tests/reference/distinct_media.json.
"""

from __future__ import annotations

import json
import zipfile
from pathlib import Path

import numpy as np
import pytest

import tovrane
from tovrane import FillTable, filltable
from tovrane._metric import component_error, max_error

K_P = 1.0
K_M = complex(np.sqrt(10 - 5j))
BOX = dict(rho_max=2.5, z_max=0.6, zp_min=-0.4)
TOL = 1e-8
REFERENCE = Path(__file__).parent / "reference" / "distinct_media.json"


def exact(rho, z, zp):
    """The exact path held to a tenth of the table's tol."""
    return tovrane.six_batch(K_P, K_M, rho, z, zp, tol=TOL / 10)


def in_box(n, seed):
    rng = np.random.default_rng(seed)
    return (rng.uniform(0, BOX["rho_max"], n), rng.uniform(0, BOX["z_max"], n),
            rng.uniform(BOX["zp_min"], 0, n))


@pytest.fixture(scope="module")
def table():
    return FillTable.build(K_P, K_M, tol=TOL, n_threads=2, **BOX)


@pytest.fixture(scope="module")
def saved(table, tmp_path_factory):
    path = tmp_path_factory.mktemp("fill") / "table.npz"
    table.save(path)
    return path


def assert_bitwise(a, b):
    assert a.shape == b.shape and a.dtype == b.dtype
    np.testing.assert_array_equal(np.ascontiguousarray(a).view(np.uint8),
                                  np.ascontiguousarray(b).view(np.uint8))


# ---------------------------------------------------------------------------
# Accuracy


def test_certificate_holds_on_ten_times_more_fresh_points(table):
    cert = table.certificate
    assert cert["tol"] == TOL and cert["max_error"] <= TOL
    assert cert["n_verified"] == len(table._arrays["ver_u"]) > 100
    n = 10 * cert["n_verified"]
    rho, z, zp = in_box(n, seed=20240611)
    got = table(rho, z, zp)
    err = component_error(got, exact(rho, z, zp), K_P)
    assert table.stats["table"] >= n - 2  # at most a stray triple in the corner
    assert err.max() <= TOL


@pytest.mark.parametrize("k_m", [K_M, complex(np.sqrt(80 - 400j))], ids=["moist", "wet"])
@pytest.mark.parametrize("tol", [1e-4, 1e-6])
def test_loose_tables_hold_tol_on_fresh_points_at_any_thread_count(k_m, tol):
    # The layouts of loose tols (fewer points per axis) were chosen on
    # another box and other points; here the box of the other tests.
    table = FillTable.build(K_P, k_m, tol=tol, n_threads=2, **BOX)
    rho, z, zp = in_box(4000, seed=314)
    one = table._core.eval(rho, z, zp, 1)[0]
    assert_bitwise(table._core.eval(rho, z, zp, 2)[0], one)
    ref = tovrane.six_batch(K_P, k_m, rho, z, zp, tol=tol / 100)
    assert component_error(table(rho, z, zp), ref, K_P).max() <= tol
    assert table.certificate["max_error"] <= tol


def test_values_match_independent_mpmath_references(table):
    recs = [r for r in json.loads(REFERENCE.read_text())["records"]
            if r["k_p"] == K_P and complex(*r["k_m"]) == K_M and r["rho"] <= BOX["rho_max"]
            and r["z"] <= BOX["z_max"] and r["zp"] >= BOX["zp_min"]]
    assert len(recs) >= 5  # axis, near-axis, interface plane and interior cases
    rho, z, zp = (np.array([r[k] for r in recs]) for k in ("rho", "z", "zp"))
    ref = np.array([[complex(*c) for c in r["I"]] for r in recs])
    before = table.stats["table"]
    got = table(rho, z, zp)
    assert table.stats["table"] - before == len(recs)
    assert max_error(got, ref, K_P) <= TOL


def test_corner_goes_to_the_exact_path_and_its_surroundings_stay_accurate(table):
    d = np.array([[0.6, 0.5, -0.62], [0.0, 0.3, -0.1], [1.0, 0.0, 0.0], [0.2, 0.0, -0.9]])
    d /= np.linalg.norm(d, axis=1)[:, None]
    tiny = d * 1e-6
    s0 = dict(table.stats)
    got = table(*tiny.T)
    assert table.stats["exact"] - s0["exact"] == len(d)
    assert_bitwise(got, filltable._exact(K_P, K_M, *tiny.T, 1, TOL))
    # a thousandth to a tenth of a wavelength / 2 pi away: looked up, within tol
    near = np.concatenate([d * r for r in (3e-3, 1e-2, 1e-1)])
    s1 = dict(table.stats)
    got = table(*near.T)
    assert table.stats["table"] - s1["table"] == len(near)
    assert max_error(got, exact(*near.T), K_P) <= TOL
    assert 0 < table.certificate["uncertified_fraction"] < 1e-9


def test_outside_the_box_is_exact_and_invalid_triples_raise(table):
    rho = np.array([[3.0, 1.0, 1.0], [0.5, 0.2, 2.6]])
    z = np.array([[0.1, 0.7, 0.1], [0.1, 0.1, 0.0]])
    zp = np.array([[-0.1, -0.1, -0.5], [-0.1, -0.1, -0.1]])
    s0 = dict(table.stats)
    got = table(rho, z, zp)
    assert got.shape == (2, 3, 6)
    outside = np.array([[1, 1, 1], [0, 0, 1]], bool)
    assert table.stats["exact"] - s0["exact"] == outside.sum()
    assert_bitwise(got[outside], filltable._exact(K_P, K_M, rho[outside], z[outside],
                                                  zp[outside], 1, TOL))
    assert max_error(got[~outside], exact(rho[~outside], z[~outside], zp[~outside]), K_P) <= TOL
    # broadcasting: one rho against a grid of heights
    grid = table(0.8, np.linspace(0, 0.6, 4)[:, None], np.linspace(-0.4, 0, 3))
    assert grid.shape == (4, 3, 6)
    assert_bitwise(grid[2, 1], table(0.8, np.linspace(0, 0.6, 4)[2], -0.2))
    with pytest.raises(ValueError, match=r"^z must be finite and >= 0 .*; z\[1\] = -0\.1$"):
        table([0.5, 5.0], [0.1, -0.1], [-0.1, -0.1])


# ---------------------------------------------------------------------------
# Determinism


def test_lookup_and_build_do_not_depend_on_threads(table):
    rho, z, zp = in_box(20000, seed=7)
    one = table._core.eval(rho, z, zp, 1)[0]
    two = table._core.eval(rho, z, zp, 2)[0]
    assert_bitwise(one, two)
    # looked up in another order and in pieces: the same bits per triple
    perm = np.random.default_rng(1).permutation(len(rho))
    assert_bitwise(table._core.eval(rho[perm], z[perm], zp[perm], 2)[0], one[perm])
    assert_bitwise(table._core.eval(rho[:5], z[:5], zp[:5], 1)[0], one[:5])
    # alone, a triple takes the one-point expansion; in a batch, triples of
    # one leaf are expanded together: the same bits
    alone = [table._core.eval(rho[i:i + 1], z[i:i + 1], zp[i:i + 1], 1)[0] for i in range(300)]
    assert_bitwise(np.concatenate(alone), one[:300])
    rebuilt = FillTable.build(K_P, K_M, tol=TOL, n_threads=1, **BOX)
    for key in filltable._ARRAY_KEYS:
        assert_bitwise(rebuilt._arrays[key], table._arrays[key])


def test_dask_build_is_the_same_table():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        remote = FillTable.build(K_P, K_M, tol=1e-6, client=client, **BOX)
    local = FillTable.build(K_P, K_M, tol=1e-6, n_threads=1, **BOX)
    for key in filltable._ARRAY_KEYS:
        assert_bitwise(remote._arrays[key], local._arrays[key])


@pytest.mark.parametrize("n", [1, 4, 16])
def test_held_out_points_are_scipys_scrambled_sobol_points(n):
    # the builder draws them without scipy.stats; the same points keep tables
    # built before and after the same bits
    qmc = pytest.importorskip("scipy.stats").qmc
    from tovrane._fill_build import SEED, sobol_points

    lo, hi = np.array([0.5, 2.0, 0.0]), np.array([1.0, 6.0, 0.25])
    for key in [(0, 0, 0), (3, 1, 2, 5), (1, 0, 4, 7, 7, 2)]:
        seed = [SEED, *key]
        want = lo + (hi - lo) * qmc.Sobol(3, scramble=True,
                                          seed=np.random.default_rng(seed)).random(n)
        assert_bitwise(sobol_points(seed, n, lo, hi), want)


# ---------------------------------------------------------------------------
# Files


def test_save_load_round_trip_is_bitwise(table, saved):
    loaded = FillTable.load(saved, k_p=K_P, k_m=K_M)
    rho, z, zp = in_box(3000, seed=3)
    assert_bitwise(loaded(rho, z, zp), table(rho, z, zp))
    assert loaded.certificate == table.certificate
    assert (loaded.rho_max, loaded.z_max, loaded.zp_min, loaded.tol) == (
        table.rho_max, table.z_max, table.zp_min, table.tol)
    with zipfile.ZipFile(saved) as zf:  # plain arrays only
        assert all(n.endswith(".npy") for n in zf.namelist())


def _rewrite(src, dst, change, rehash=False):
    with np.load(src, allow_pickle=False) as f:
        data = {k: f[k].copy() for k in f.files}
    change(data)
    if rehash:
        data["checksum"] = np.array(filltable._digest(data, str(data["certificate"])))
    np.savez(dst, **data)


def _flip_bit(d):
    d["coef"].view(np.uint8)[12345] ^= 4


def _perturb_coefficients(d):
    d["coef"] = d["coef"] * (1 + 1e-4)


CORRUPT = {
    "truncated": lambda src, dst: dst.write_bytes(src.read_bytes()[: src.stat().st_size // 2]),
    "not-a-table": lambda src, dst: dst.write_bytes(b"PK\x03\x04 not really a zip file"),
    "bit-flip": lambda src, dst: _rewrite(src, dst, _flip_bit),
    "certificate-edited": lambda src, dst: _rewrite(
        src, dst, lambda d: d.__setitem__("certificate", np.array(
            str(d["certificate"]).replace('"tol": 1e-08', '"tol": 1e-06')))),
    "other-version": lambda src, dst: _rewrite(
        src, dst, lambda d: d.__setitem__("format_version", np.array([99]))),
    "missing-array": lambda src, dst: _rewrite(src, dst, lambda d: d.pop("leaf_box")),
    "consistent-but-wrong": lambda src, dst: _rewrite(src, dst, _perturb_coefficients,
                                                      rehash=True),
}


@pytest.mark.parametrize("case", sorted(CORRUPT))
def test_damaged_files_are_refused(saved, tmp_path, case):
    bad = tmp_path / "bad.npz"
    CORRUPT[case](saved, bad)
    with pytest.raises(ValueError):
        FillTable.load(bad)


@pytest.mark.parametrize("media", [dict(k_p=2.0), dict(k_m=np.sqrt(80 - 400j)),
                                   dict(k_p=K_P, k_m=np.conj(K_M))])
def test_load_refuses_other_media(saved, media):
    with pytest.raises(ValueError, match="fill table is for"):
        FillTable.load(saved, **media)


# ---------------------------------------------------------------------------
# fill()


# Fill shapes over moist ground at 7 MHz (eps_r 15, sigma 0.01 S/m), in metres.
GROUND = tovrane.wavenumbers(7e6, eps_r=15.0, sigma=0.01)
_I = np.arange(40)
SHAPES = {
    # two parallel wires of 40 segments of 0.3 m, one above and one buried:
    # rho repeats with i - j
    "parallel": (np.hypot(np.subtract.outer(_I, _I) * 0.3, 0.5), 1.0, -0.3),
    # two vertical wires at three distances: every height with every depth
    "vertical": (np.array([1.0, 2.5, 6.0])[:, None, None], np.linspace(0.1, 3.0, 24)[:, None],
                 -np.linspace(0.05, 1.0, 24)),
    # scattered points, every triple distinct
    "scattered": tuple(np.random.default_rng(4).uniform(lo, hi, 300)
                       for lo, hi in ((0.1, 20.0), (0.0, 2.0), (-0.5, 0.0))),
    # 25 distances, each with 40 scattered pairs of heights
    "columns": (np.repeat(np.random.default_rng(5).uniform(0.1, 20.0, 25), 40),
                *(np.random.default_rng(6).uniform(lo, hi, 1000) for lo, hi in ((0.0, 2.0),
                                                                                (-0.5, 0.0)))),
}


@pytest.fixture
def fresh_cache():
    """tovrane.fill_cache empty and at its default bound, before and after."""
    bound = tovrane.fill_cache.max_bytes
    tovrane.fill_cache.clear()
    yield tovrane.fill_cache
    tovrane.fill_cache.clear()
    tovrane.fill_cache.max_bytes = bound


def flat(rho, z, zp):
    return tuple(np.ascontiguousarray(a).ravel() for a in np.broadcast_arrays(rho, z, zp))


@pytest.mark.parametrize("shape, route, distinct, grid", [
    ("parallel", "point", 40, (40, 1, 1)),
    ("vertical", "grid", 3 * 24 * 24, (3, 24, 24)),
    ("scattered", "point", 300, None),
    ("columns", "columns", 1000, None),
])
def test_fill_evaluates_each_distinct_triple_once_on_the_route_its_structure_favours(
        fresh_cache, shape, route, distinct, grid):
    k_p, k_m = GROUND
    rho, z, zp = SHAPES[shape]
    got, inf = tovrane.fill(k_p, k_m, rho, z, zp, tol=1e-8, info=True)
    assert inf["route"] == route and inf["table"] is None and inf["certificate"] is None
    assert (inf["n_distinct"], inf["grid_shape"]) == (distinct, grid)
    assert inf["n_triples"] == np.broadcast(rho, z, zp).size
    assert inf["n_exact"] == distinct and inf["n_table"] == 0
    assert len(fresh_cache) == 0
    # scattered back: equal triples got equal values, in the input's shape
    r, h, hp = flat(rho, z, zp)
    trip = np.stack([r, h, hp], axis=1)
    _, first, inverse = np.unique(trip, axis=0, return_index=True, return_inverse=True)
    vals = got.reshape(-1, 6)
    assert_bitwise(vals, vals[first][inverse.ravel()])
    ref = tovrane.six_batch(k_p, k_m, r[first], h[first], hp[first], tol=1e-9)
    assert max_error(vals[first], ref, k_p) <= 1e-8


@pytest.mark.parametrize("method", ["point", "columns", "grid"])
def test_every_exact_route_meets_tol_and_does_not_depend_on_order_or_threads(fresh_cache,
                                                                             method):
    k_p, k_m = GROUND
    rho = np.array([0.4, 3.0, 9.0])[:, None, None]
    z = np.linspace(0.0, 2.0, 5)[:, None]
    zp = -np.linspace(0.0, 0.6, 4)
    zp[0] = -0.0  # one value with 0.0 below: the same height
    got, inf = tovrane.fill(k_p, k_m, rho, z, zp, tol=1e-8, method=method, info=True,
                            n_threads=1)
    assert inf["route"] == method and inf["grid_shape"] == (3, 5, 4)
    r, h, hp = flat(rho, z, zp)
    ref = tovrane.six_batch(k_p, k_m, r, h, hp, tol=1e-9)
    assert max_error(got.reshape(-1, 6), ref, k_p) <= 1e-8
    # the same triples twice over, shuffled, on two threads: the same bits
    perm = np.random.default_rng(2).permutation(np.r_[np.arange(r.size), np.arange(r.size)])
    again = tovrane.fill(k_p, k_m, r[perm], h[perm], np.where(hp[perm] == 0, -hp[perm], hp[perm]),
                         tol=1e-8, method=method, n_threads=2)
    assert_bitwise(again, got.reshape(-1, 6)[perm])


def test_a_table_fill_builds_is_kept_and_answers_later_calls_with_lookups(fresh_cache):
    box = dict(rho_max=1.2, z_max=0.3, zp_min=-0.2)
    rng = np.random.default_rng(8)
    rho, z, zp = (rng.uniform(0, box["rho_max"], 60_000), rng.uniform(0, box["z_max"], 60_000),
                  rng.uniform(box["zp_min"], 0, 60_000))
    rho[0], z[0], zp[0] = box["rho_max"], box["z_max"], box["zp_min"]
    assert 60_000 > filltable.break_even(K_P, K_M, **box, tol=1e-6)
    first, inf = tovrane.fill(K_P, K_M, rho, z, zp, tol=1e-6, info=True)
    assert inf["route"] == "table" and inf["table_source"] == "built"
    table = inf["table"]
    assert inf["certificate"] is table.certificate and table.certificate["max_error"] <= 1e-6
    assert (table.rho_max, table.z_max, table.zp_min) == inf["box"] == tuple(box.values())
    assert inf["n_table"] + inf["n_exact"] == inf["n_distinct"] == 60_000
    assert fresh_cache.tables() == [table] and fresh_cache.stats["kept"] == 1
    pick = rng.choice(60_000, 300, replace=False)
    ref = tovrane.six_batch(K_P, K_M, rho[pick], z[pick], zp[pick], tol=1e-7)
    assert max_error(first[pick], ref, K_P) <= 1e-6
    # the same call, a part of it (a smaller box), a looser tol: lookups alone
    for sel, tol in ((slice(None), 1e-6), (slice(100, 200), 1e-6), (slice(None), 1e-4)):
        again, inf = tovrane.fill(K_P, K_M, rho[sel], z[sel], zp[sel], tol=tol, info=True)
        assert inf["route"] == "table" and inf["table_source"] == "cache"
        assert inf["table"] is table
        assert_bitwise(again, first[sel])
    assert fresh_cache.stats["kept"] == 1 and fresh_cache.stats["hits"] == 3
    # a tighter tol, or a triple outside the box, is not the kept table's to answer
    _, inf = tovrane.fill(K_P, K_M, rho[:50], z[:50], zp[:50], tol=1e-8, info=True)
    assert inf["route"] != "table"
    _, inf = tovrane.fill(K_P, K_M, np.r_[rho[:50], 1.3], np.r_[z[:50], 0.1],
                          np.r_[zp[:50], -0.1], tol=1e-6, info=True)
    assert inf["route"] != "table"
    # cache=False neither reads nor keeps
    _, inf = tovrane.fill(K_P, K_M, rho[:50], z[:50], zp[:50], tol=1e-6, cache=False, info=True)
    assert inf["route"] != "table" and fresh_cache.stats["hits"] == 3
    fresh_cache.max_bytes = 0  # off: drops the table, keeps none
    assert len(fresh_cache) == 0 and fresh_cache.stats["evicted"] == 1
    _, inf = tovrane.fill(K_P, K_M, rho[:50], z[:50], zp[:50], tol=1e-6, info=True)
    assert inf["route"] != "table"


def test_a_given_table_answers_with_its_own_tol(table, fresh_cache):
    rho, z, zp = in_box(500, seed=31)
    rho = np.r_[rho, 3.0]  # one triple outside the box: the exact path at the table's tol
    z, zp = np.r_[z, 0.1], np.r_[zp, -0.1]
    for tol in (None, 1e-6):
        got, inf = tovrane.fill(K_P, K_M, rho, z, zp, tol=tol, table=table, info=True)
        assert inf["route"] == "table" and inf["table_source"] == "argument"
        assert inf["table"] is table and inf["tol"] == (TOL if tol is None else tol)
        assert (inf["n_table"], inf["n_exact"]) == (500, 1)
        assert_bitwise(got, table(rho, z, zp))
    assert len(fresh_cache) == 0


class _Stub:
    """What FillCache reads of a table."""

    def __init__(self, rho_max, tol=1e-8, nbytes=100, k_m=K_M):
        self.k_p, self.k_m, self.tol, self.nbytes = K_P, k_m, tol, nbytes
        self.rho_max, self.z_max, self.zp_min = rho_max, 1.0, -1.0


def test_fill_cache_bounds_its_bytes_least_recently_used_first():
    from tovrane._fill_plan import FillCache

    cache = FillCache(max_bytes=250)
    small, large, loose = _Stub(1.0), _Stub(5.0), _Stub(5.0, tol=1e-6)
    assert cache.add(small) and cache.add(large)
    box = (0.5, 0.5, -0.5)
    # covering tables: the one of the largest tol, then the smallest box
    assert cache.find(K_P, K_M, *box, 1e-8) is small
    assert cache.find(K_P, K_M, 2.0, 0.5, -0.5, 1e-8) is large
    for miss in ((K_P, K_M, 6.0, 0.5, -0.5, 1e-8), (K_P, K_M, *box, 1e-10),
                 (K_P, K_M + 1, *box, 1e-8), (2 * K_P, K_M, *box, 1e-8),
                 (K_P, K_M, 0.5, 1.5, -0.5, 1e-8), (K_P, K_M, 0.5, 0.5, -1.5, 1e-8)):
        assert cache.find(*miss) is None
    assert cache.add(loose)  # over the bound: out goes the least recently used (small)
    assert cache.tables() == [large, loose] and cache.stats["evicted"] == 1
    assert cache.find(K_P, K_M, *box, 1e-6) is loose
    assert cache.nbytes == 200
    assert not cache.add(_Stub(1.0, nbytes=251)) and len(cache) == 2
    cache.max_bytes = 100
    assert cache.tables() == [loose]
    cache.clear()
    assert len(cache) == 0 and cache.find(K_P, K_M, *box, 1e-6) is None


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(method="fast"), ValueError, r"^method must be one of 'auto', 'point', 'columns', "
                                      r"'grid', 'table', got 'fast'$"),
    (dict(method=None), ValueError, "method must be one of"),
    (dict(method="grid"), ValueError, r"^method='grid' needs every combination .* "
                                      r"\(3 x 3 x 2\); the triples hold 3 of them$"),
    (dict(table="t.npz"), TypeError, r"^table must be a FillTable or None, not str$"),
    (dict(cache="yes"), TypeError, r"^cache must be True or False, not str$"),
    (dict(info=1), TypeError, r"^info must be True or False, not int$"),
    (dict(tol=0.0), ValueError, r"^tol must be in \[1e-12, 1\)"),
])
def test_fill_refuses_bad_arguments(kwargs, error, match):
    with pytest.raises(error, match=match):
        tovrane.fill(K_P, K_M, [0.1, 0.5, 0.9], [0.1, 0.2, 0.3], [-0.1, -0.1, -0.2], **kwargs)


@pytest.mark.parametrize("kwargs, match", [
    (dict(tol=1e-10), r"^table was built for tol = 1e-08, looser than tol = 1e-10"),
    (dict(method="columns"), r"^method='columns' with a table"),
    (dict(k_m=2 * K_M), r"^table is for k_p = 1\.0, k_m = .*, not k_p = 1\.0"),
])
def test_fill_refuses_a_table_that_does_not_fit_the_call(table, kwargs, match):
    k_m = kwargs.pop("k_m", K_M)
    with pytest.raises(ValueError, match=match):
        tovrane.fill(K_P, k_m, 0.5, 0.1, -0.1, table=table, **kwargs)


@pytest.mark.parametrize("value, error", [(-1, ValueError), (1.5, TypeError), ("1", TypeError)])
def test_fill_cache_bound_is_checked(value, error):
    with pytest.raises(error, match="max_bytes"):
        tovrane.fill_cache.max_bytes = value


def test_build_rejects_bad_input():
    with pytest.raises(ValueError, match="tol"):
        FillTable.build(K_P, K_M, tol=1e-14, **BOX)
    with pytest.raises(ValueError, match="zp_min"):
        FillTable.build(K_P, K_M, rho_max=1.0, z_max=1.0, zp_min=0.5)
    with pytest.raises(ValueError, match="k_m"):
        FillTable.build(K_P, 1 + 1j, **BOX)
