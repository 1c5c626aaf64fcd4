"""Seeded columns for choosing and checking the accuracy settings.

TUNING_* may be used to choose constants; HELD_OUT_* never are: they are
checked only after the constants are frozen (the held-out medium
k_m = sqrt(30 - 60i) k_p is used nowhere else).  Nothing here imports tovrane.
"""

from __future__ import annotations

import math

import numpy as np

EPS0 = 8.8541878128e-12


def ground(freq, eps_r, sigma):
    """k_m / k_p of a lossy lower medium under air (e^{+i omega t}: Im < 0)."""
    return complex(np.sqrt(complex(eps_r, -sigma / (2 * math.pi * freq * EPS0))))


# k_p = 1 throughout: every case is in units of 1/k_p.
TUNING_MEDIA = {
    "lossy": complex(np.sqrt(10 - 5j)),
    "moist_10MHz": ground(10e6, 20.0, 0.01),
    "seawater_1MHz": ground(1e6, 81.0, 4.0),
    "dry_1GHz": ground(1e9, 4.0, 1e-3),
    "contrast": complex(np.sqrt(80 - 400j)),
    "identical": 1.0 + 0.0j,
}
HELD_OUT_MEDIUM = complex(np.sqrt(30 - 60j))

TUNING_SEEDS = (101, 102, 103)
HELD_OUT_SEEDS = (9101, 9102, 9103, 9104)


def random_columns(seed, n_columns=12, max_members=6, rho_range=(1e-3, 100.0),
                   h_range=(1e-6, 1.0)):
    """Columns with rho log-uniform, heights log-uniform (some exactly 0).

    Returns (rho, offsets, z, zp).
    """
    g = np.random.default_rng(seed)
    counts = g.integers(1, max_members + 1, n_columns)
    rho = 10 ** g.uniform(*np.log10(rho_range), n_columns)
    n = int(counts.sum())
    z = 10 ** g.uniform(*np.log10(h_range), n)
    zp = -(10 ** g.uniform(*np.log10(h_range), n))
    z[g.random(n) < 0.1] = 0.0
    zp[g.random(n) < 0.1] = 0.0
    both = (z == 0) & (zp == 0)
    zp[both] = -h_range[0]
    off = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    return rho, off, z, zp
