"""Shared pieces of the benchmarks: seeded workloads, the identical-media
closed forms, error measure, timing, tables and CSV output.

Nothing here imports tovrane, so the driver can fix OMP_NUM_THREADS before
the extension (and with it the OpenMP runtime) is loaded.
"""

from __future__ import annotations

import csv
import math
import os
import time
from functools import lru_cache

import numpy as np

# Media of the standard workloads: an air-like upper medium and a lossy
# ground-like lower one, plus the identical-media copy whose answer is known.
K_P = 1.0
K_M_LOSSY = complex(np.sqrt(10.0 - 5.0j))  # principal root, Im < 0
K_M_SAME = 1.0 + 0.0j
MEDIA = {"lossy": K_M_LOSSY, "identical": K_M_SAME}

# Defaults the sweeps move away from, one parameter at a time.
POINT_DEFAULTS = dict(rtol=1e-10, ng=16, lam_mult=20.0, depth=30, detour=0.5)
COLUMN_DEFAULTS = dict(lam_mult=20.0, detour=0.5)
# The settings the README recommends (chosen from the sweeps): throughput,
# counts, profiles and the comparisons with other methods run at these.
POINT_RECOMMENDED = dict(rtol=1e-10, ng=16, lam_mult=2.0, depth=20, detour=2.0)
COLUMN_RECOMMENDED = dict(p=1, ng=16, lam_mult=2.0, detour=2.0)

# Seeds of the documented workloads (see bench/README.md).
POINT_SEED = 680
COLUMN_SEED = 899

RHO_MIN, RHO_MAX = 1e-3, 30.0


@lru_cache(maxsize=None)
def gauss(ng: int) -> tuple[np.ndarray, np.ndarray]:
    gx, gw = np.polynomial.legendre.leggauss(ng)
    return np.ascontiguousarray(gx), np.ascontiguousarray(gw)


def _rho_log(rng: np.random.Generator, n: int) -> np.ndarray:
    return 10.0 ** rng.uniform(math.log10(RHO_MIN), math.log10(RHO_MAX), n)


def point_workload(n: int, seed: int = POINT_SEED) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """n triples: rho log-uniform on [1e-3, 30], z uniform on [0, 1), zp on (-1, 0].

    rho, z and zp come from three generators of their own (seeds
    [seed, 0], [seed, 1], [seed, 2]), so point_workload(m) is the first m
    triples of point_workload(n) for every m <= n.
    """
    rho = _rho_log(np.random.default_rng([seed, 0]), n)
    z = np.random.default_rng([seed, 1]).uniform(0.0, 1.0, n)
    zp = -np.random.default_rng([seed, 2]).uniform(0.0, 1.0, n)
    return rho, z, zp


def column_fill(n_columns: int, max_members: int, seed: int = COLUMN_SEED):
    """A fill of n_columns columns; member counts log-uniform on [1, max_members].

    Returns (rho per column, offsets, z, zp, member counts).  Heights are
    drawn per member as in the point workload.
    """
    rng = np.random.default_rng(seed)
    counts = np.floor(np.exp(rng.uniform(0.0, math.log(max_members + 1.0), n_columns))).astype(np.int64)
    counts = np.clip(counts, 1, max_members)
    rho = _rho_log(rng, n_columns)
    n = int(counts.sum())
    z = rng.uniform(0.0, 1.0, n)
    zp = -rng.uniform(0.0, 1.0, n)
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    return rho, offsets, z, zp, counts


def sub_fill(rho, offsets, z, zp, columns):
    """The fill restricted to the given column indices (kept in that order)."""
    columns = np.asarray(columns)
    parts_z = [z[offsets[c]:offsets[c + 1]] for c in columns]
    parts_p = [zp[offsets[c]:offsets[c + 1]] for c in columns]
    counts = np.array([len(p) for p in parts_z], dtype=np.int64)
    off = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    return rho[columns].copy(), off, np.concatenate(parts_z), np.concatenate(parts_p), counts


def closest_member_fill(rho, offsets, z, zp):
    """One member per column: the one with the smallest z - zp.

    Its column rule is the same as the full column's (the rule depends on
    rho and the column's smallest z - zp only), so timing this fill gives
    the rule-building share of a full fill.
    """
    nc = len(rho)
    keep = np.empty(nc, dtype=np.int64)
    for c in range(nc):
        s = z[offsets[c]:offsets[c + 1]] - zp[offsets[c]:offsets[c + 1]]
        keep[c] = offsets[c] + int(np.argmin(s))
    return rho.copy(), np.arange(nc + 1, dtype=np.int64), z[keep].copy(), zp[keep].copy()


REFERENCE_JSON = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests",
                              "reference", "distinct_media.json")


def load_reference():
    """The mpmath reference cases of tests/reference (made by make_reference.py).

    Distinct media (four pairs of wavenumbers, twelve geometries each, among
    them z = zp = 0 and rho = 30), 30 significant digits on a path unlike the
    library's: the one independent check of the lossy case.  None when the
    file is missing.
    """
    import json

    try:
        with open(REFERENCE_JSON) as fh:
            recs = json.load(fh)["records"]
    except (OSError, KeyError, ValueError):
        return None

    def c(v):
        return complex(v[0], v[1]) if isinstance(v, list) else complex(v)

    return [dict(k_p=float(r["k_p"]), k_m=c(r["k_m"]), rho=float(r["rho"]), z=float(r["z"]),
                 zp=float(r["zp"]), I=np.array([c(x) for x in r["I"]])) for r in recs]


def exact_identical(k: float, rho, z, zp) -> np.ndarray:
    """The six integrals for k_m = k_p = k (real), from the Sommerfeld identity.

    I0 = f(R), I1 = f(R)/k^2, I4 = -(1/k^2) d^2 f/ds^2, the others vanish;
    f(R) = exp(-ikR)/R, s = z - zp, R = sqrt(rho^2 + s^2).
    """
    rho = np.asarray(rho, dtype=float)
    s = np.asarray(z, dtype=float) - np.asarray(zp, dtype=float)
    R = np.hypot(rho, s)
    E = np.exp(-1j * k * R)
    f = E / R
    f1 = -E * (1j * k * R + 1.0) / R**2
    f2 = E * (-(k**2) / R + 2j * k / R**2 + 2.0 / R**3)
    out = np.zeros((R.size, 6), dtype=complex)
    out[:, 0] = f
    out[:, 1] = f / k**2
    out[:, 4] = -(f2 * s**2 / R**2 + f1 * rho**2 / R**3) / k**2
    return out


def rel_errors(got: np.ndarray, ref: np.ndarray) -> np.ndarray:
    """Per triple: max_c |got - ref| / max_c |ref|."""
    return np.abs(got - ref).max(axis=1) / np.abs(ref).max(axis=1)


def timed(fn, *args, **kwargs):
    t0 = time.perf_counter()
    out = fn(*args, **kwargs)
    return time.perf_counter() - t0, out


def timed_busy(fn, *args, **kwargs):
    """Wall seconds and process CPU / wall (how many threads really ran)."""
    c0, t0 = time.process_time(), time.perf_counter()
    fn(*args, **kwargs)
    wall = time.perf_counter() - t0
    return wall, (time.process_time() - c0) / wall


# ---------------------------------------------------------------------------
# Output


def fmt(v) -> str:
    if isinstance(v, str):
        return v
    if isinstance(v, (bool, np.bool_)):
        return "yes" if v else "no"
    if isinstance(v, (int, np.integer)):
        return str(int(v))
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "-"
    v = float(v)
    if v == 0.0:
        return "0"
    a = abs(v)
    if a >= 1e5 or a < 1e-2:
        return f"{v:.2e}"
    if a >= 100:
        return f"{v:.0f}"
    return f"{v:.3g}"


def print_table(title: str, rows: list[dict], columns: list[str]) -> None:
    cells = [[fmt(r.get(c)) for c in columns] for r in rows]
    widths = [max(len(c), *(len(x[i]) for x in cells)) if cells else len(c) for i, c in enumerate(columns)]
    print(f"\n== {title}")
    print("  ".join(c.rjust(w) for c, w in zip(columns, widths)))
    for x in cells:
        print("  ".join(v.rjust(w) for v, w in zip(x, widths)))


def write_csv(path: str, rows: list[dict], columns: list[str] | None = None) -> None:
    if columns is None:
        columns = list(rows[0].keys()) if rows else []
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="") as fh:
        w = csv.DictWriter(fh, fieldnames=columns, extrasaction="ignore")
        w.writeheader()
        for r in rows:
            w.writerow({c: r.get(c) for c in columns})
