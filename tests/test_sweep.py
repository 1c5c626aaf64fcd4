"""tovrane.sweep: one geometry at many frequencies.

Every frequency must hold tol against the exact path held to a hundredth of
it, on triples and frequencies no setting was tuned on, on every route and
for both kinds of sweep: a conducting ground (a fill per frequency) and a
lossless one (one ratio k_m / k_p: a single fill on scaled triples).
"""

from __future__ import annotations

import numpy as np
import pytest

import tovrane
from tovrane._metric import component_error

TOL = 1e-6
FREQS = np.array([27.5e6, 1.3e6, 8.9e6])
GROUNDS = {"moist": (15.0, 0.01), "lossless": (15.0, 0.0)}


def fresh_triples(n, seed, rho_max=6.0, z_max=1.5, zp_min=-0.4):
    """Scattered triples plus a short pair of parallel wires (repeated rho)."""
    rng = np.random.default_rng(seed)
    i = np.arange(12)
    wires = np.hypot(np.subtract.outer(i, i) * 0.37, 0.8).ravel()
    rho = np.concatenate([rng.uniform(0.02, rho_max, n), wires])
    z = np.concatenate([rng.uniform(0.0, z_max, n), np.full(wires.size, 1.1)])
    zp = np.concatenate([rng.uniform(zp_min, 0.0, n), np.full(wires.size, -0.25)])
    return rho, z, zp


@pytest.mark.parametrize("method", ["auto", "columns", "table"])
@pytest.mark.parametrize("ground", GROUNDS)
def test_every_frequency_holds_tol_against_the_exact_path(ground, method):
    eps, sig = GROUNDS[ground]
    rho, z, zp = fresh_triples(40, seed=[list(GROUNDS).index(ground), len(method)])
    vals, info = tovrane.sweep(FREQS, eps, sig, rho, z, zp, tol=TOL, method=method,
                               cache=False, info=True)
    assert vals.shape == (FREQS.size, rho.size, 6)
    assert info["shared_ratio"] == (ground == "lossless")
    if method != "auto":
        assert set(info["routes"]) == {method}
    for i, f in enumerate(FREQS):
        k_p, k_m = tovrane.wavenumbers(f, eps, sig)
        assert (info["k_p"][i], info["k_m"][i]) == (k_p, k_m)
        ref = tovrane.six_batch(k_p, k_m, rho, z, zp, tol=TOL / 100)
        err = component_error(vals[i], ref, k_p)
        assert err.max() <= TOL, (f, err.max(axis=0))


def test_conducting_ground_is_bitwise_one_fill_per_frequency():
    """Frequencies in any order, repeated, on 2-D triples: each is exactly fill's answer."""
    freqs = [9.1e6, 2.2e6, 9.1e6]
    i = np.arange(15)
    rho = np.hypot(np.subtract.outer(i, i) * 0.5, 1.0)  # rho repeats along diagonals
    vals, info = tovrane.sweep(freqs, 15.0, 0.01, rho, 2.0, -0.5, tol=1e-8, cache=False,
                               info=True)
    assert vals.shape == (3, 15, 15, 6)
    assert info["n_triples"] == 225 and info["n_distinct"] == 15
    assert len(info["fills"]) == 3 and not info["shared_ratio"]
    for n, f in enumerate(freqs):
        one = tovrane.fill(*tovrane.wavenumbers(f, 15.0, 0.01), rho, 2.0, -0.5, tol=1e-8,
                           cache=False)
        np.testing.assert_array_equal(vals[n], one)


def test_lossless_ground_shares_one_table_across_frequencies():
    """One ratio: a single table at the highest frequency serves all of them."""
    rho, z, zp = fresh_triples(30, seed=7, rho_max=3.0, z_max=0.8, zp_min=-0.2)
    vals, info = tovrane.sweep(FREQS, 4.0, 0.0, rho, z, zp, tol=TOL, method="table",
                               cache=False, info=True)
    assert info["shared_ratio"] and len(info["fills"]) == 1
    table = info["fills"][0]["table"]
    top = FREQS.argmax()
    assert (table.k_p, table.k_m) == tovrane.wavenumbers(FREQS[top], 4.0, 0.0)
    # the highest frequency's triples are the table's own, unscaled
    np.testing.assert_array_equal(vals[top], table(rho, z, zp))
    for i, f in enumerate(FREQS):
        k_p, k_m = tovrane.wavenumbers(f, 4.0, 0.0)
        ref = tovrane.six_batch(k_p, k_m, rho, z, zp, tol=TOL / 100)
        assert component_error(vals[i], ref, k_p).max() <= TOL


@pytest.mark.parametrize("ground", GROUNDS)
def test_results_do_not_depend_on_thread_count(ground):
    eps, sig = GROUNDS[ground]
    rho, z, zp = fresh_triples(25, seed=11, rho_max=2.0, z_max=0.5, zp_min=-0.2)
    one, two = (tovrane.sweep(FREQS[:2], eps, sig, rho, z, zp, tol=1e-4, method="table",
                              cache=False, n_threads=nt) for nt in (1, 2))
    np.testing.assert_array_equal(one.view(np.uint8), two.view(np.uint8))


@pytest.mark.parametrize("ground", GROUNDS)
def test_progress_counts_the_fills(ground):
    eps, sig = GROUNDS[ground]
    seen = []
    tovrane.sweep(FREQS, eps, sig, [0.5, 1.0], 0.1, -0.1, tol=1e-4,
                  progress=lambda done, total: seen.append((done, total)))
    total = 1 if sig == 0 else FREQS.size
    assert seen == [(k, total) for k in range(1, total + 1)]


def test_no_triples_gives_an_empty_result():
    vals, info = tovrane.sweep(FREQS, 15.0, 0.01, np.zeros((0, 4)), 0.1, -0.1, info=True)
    assert vals.shape == (3, 0, 4, 6) and info["n_distinct"] == 0


def test_subnormal_distance_does_not_coincide_when_scaled():
    """Scaling 5e-324 to a lower frequency would round it to 0: such sweeps fill per frequency."""
    freqs = [1e6, 30e6]
    vals, info = tovrane.sweep(freqs, 15.0, 0.0, [5e-324, 1.0], 0.1, 0.0, tol=1e-6, info=True)
    assert not info["shared_ratio"]
    for n, f in enumerate(freqs):
        np.testing.assert_array_equal(
            vals[n], tovrane.fill(*tovrane.wavenumbers(f, 15.0, 0.0), [5e-324, 1.0], 0.1, 0.0,
                                  tol=1e-6))
