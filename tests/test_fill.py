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


def test_fill_uses_the_exact_path_below_break_even_and_a_table_above(monkeypatch):
    rho = np.linspace(0.05, 2.0, 40)
    z, zp = 0.3, np.array([[-0.1], [-0.25]])
    small = tovrane.fill(K_P, K_M, rho, z, zp, tol=TOL)
    assert small.shape == (2, 40, 6)
    assert_bitwise(small.reshape(-1, 6), filltable._exact(
        K_P, K_M, *(np.ascontiguousarray(a).ravel() for a in np.broadcast_arrays(rho, z, zp)), 0,
        TOL))
    built = []
    real_build = FillTable.build.__func__

    def counting_build(cls, *a, **k):
        built.append(k)
        return real_build(cls, *a, **k)

    monkeypatch.setattr(filltable, "break_even", lambda *a: 10)
    monkeypatch.setattr(FillTable, "build", classmethod(counting_build))
    big = tovrane.fill(K_P, K_M, rho, z, zp, tol=1e-6)
    assert len(built) == 1 and built[0]["rho_max"] == 2.0 and built[0]["zp_min"] == -0.25
    assert max_error(big, small, K_P) <= 1e-6
    with pytest.raises(ValueError, match=r"^z must be finite and >= 0 .*; z\[0\] = -0\.1$"):
        tovrane.fill(K_P, K_M, [0.1], [-0.1], [-0.1])


def test_build_rejects_bad_input():
    with pytest.raises(ValueError, match="tol"):
        FillTable.build(K_P, K_M, tol=1e-14, **BOX)
    with pytest.raises(ValueError, match="zp_min"):
        FillTable.build(K_P, K_M, rho_max=1.0, z_max=1.0, zp_min=0.5)
    with pytest.raises(ValueError, match="k_m"):
        FillTable.build(K_P, 1 + 1j, **BOX)
