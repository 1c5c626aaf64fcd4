"""Shared pieces of the benchmarks: seeded workloads, the recommended
settings, references, error measure, timing, tables and CSV output.

Nothing here imports tovrane, so the driver can fix OMP_NUM_THREADS before
the extension (and with it the OpenMP runtime) is loaded: the settings
module and the test suite's references are read from their files.
"""

from __future__ import annotations

import csv
import importlib.util
import json
import math
import os
import subprocess
import sys
import time
from functools import lru_cache

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def _load_file(name: str, path: str):
    """Execute one Python file as a module of its own, without its package."""
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def _settings_path() -> str:
    """tovrane/_settings.py of the installed package (the build being measured),
    else of this checkout.  find_spec of the top-level package only locates
    it: tovrane/__init__.py (which loads the extension) does not run."""
    spec = importlib.util.find_spec("tovrane")
    if spec is not None and spec.origin:
        path = os.path.join(os.path.dirname(spec.origin), "_settings.py")
        if os.path.exists(path):
            return path
    return os.path.join(REPO, "python", "tovrane", "_settings.py")


# The identical-media closed forms, the error measure and the mpmath cases:
# one copy, in the test suite's conftest.py (it imports neither pytest nor tovrane).
_REFS = _load_file("_tovrane_test_refs", os.path.join(REPO, "tests", "conftest.py"))
_SETTINGS = _load_file("_tovrane_settings", _settings_path())

# Media of the standard workloads: an air-like upper medium and a lossy
# ground-like lower one, plus the identical-media copy whose answer is known.
K_P = _REFS.K_P
K_M_LOSSY = _REFS.K_M_LOSSY  # sqrt(10 - 5i), principal root, Im < 0
K_M_SAME = complex(K_P)
MEDIA = {"lossy": K_M_LOSSY, "identical": K_M_SAME}

# The recommended settings (tovrane._settings POINT, COLUMN; its "gauss" is
# "ng" here): throughput, counts and the comparisons with other methods run
# at these.
POINT_RECOMMENDED = {("ng" if k == "gauss" else k): v for k, v in _SETTINGS.POINT.items()}
COLUMN_RECOMMENDED = {("ng" if k == "gauss" else k): v for k, v in _SETTINGS.COLUMN.items()}
# The centre of the sweeps, which move one parameter at a time away from it
# (the settings in use before the sweeps picked the recommended ones).
POINT_DEFAULTS = dict(rtol=1e-10, ng=16, lam_mult=20.0, depth=30, detour=0.5)
COLUMN_DEFAULTS = dict(lam_mult=20.0, detour=0.5)

# Seeds of the documented workloads (see bench/README.md).
POINT_SEED = 680
COLUMN_SEED = 899
# The column fill of the throughput table (and of tools/profile.py).
FILL_COLUMNS, FILL_MAX_MEMBERS = 300, 1000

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


def two_wires(freq: float = 7e6, n: int = 51):
    """Triples (rho, z, zp), flat, of a half-wave dipole over a buried wire (SI units).

    A horizontal half-wave dipole (half the free-space wavelength at
    ``freq``) of ``n`` segments at 2 m height and a buried wire of ``n``
    segments at 0.5 m depth, both along x with the same centre and length,
    the buried one 3 m aside in y: all segment-midpoint pairs.
    """
    length = 299_792_458.0 / freq / 2
    x = (np.arange(n) + 0.5) * length / n - length / 2
    xa, xb = np.meshgrid(x, x, indexing="ij")
    rho = np.hypot(xa - xb, 3.0).ravel()
    return rho, np.full(rho.size, 2.0), np.full(rho.size, -0.5)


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


def load_reference():
    """The 48 mpmath cases of tests/reference (made by make_reference.py).

    Distinct media (four pairs of wavenumbers, twelve geometries each, among
    them z = zp = 0 and rho = 30), 30 significant digits on a path unlike the
    library's: the one independent check of the lossy case.  None when the
    file is missing or unreadable.
    """
    try:
        return _REFS.reference_records()
    except (KeyError, ValueError):
        return None


# Identical media k_m = k_p = k: the six integrals in closed form, (n, 6).
exact_identical = _REFS.closed_form
# Per triple: max_c |got - ref| / max_c |ref|.
rel_errors = _REFS.row_error


def timed(fn, *args, **kwargs):
    t0 = time.perf_counter()
    out = fn(*args, **kwargs)
    return time.perf_counter() - t0, out


def timed_min(reps: int, fn, *args, **kwargs):
    """The fastest of ``reps`` calls (seconds) and the last call's result:
    on a shared machine the minimum is the least disturbed run."""
    best = float("inf")
    for _ in range(max(1, reps)):
        t, out = timed(fn, *args, **kwargs)
        best = min(best, t)
    return best, out


def timed_busy(fn, *args, **kwargs):
    """Wall seconds and process CPU / wall (how many threads really ran)."""
    c0, t0 = time.process_time(), time.perf_counter()
    fn(*args, **kwargs)
    wall = time.perf_counter() - t0
    return wall, (time.process_time() - c0) / wall


# ---------------------------------------------------------------------------
# Output


def one_two_threads(run, reps: int, calls: int) -> tuple[dict, dict]:
    """Wall times of single calls run(nt) and CPU time per call, nt = 1 and 2.

    Interleaved blocks of ``calls`` calls per thread count (the first call
    of a block discarded), ``reps`` blocks each: ({nt: [wall s]}, {nt: [CPU s
    per call, one per block]}).
    """
    times = {1: [], 2: []}
    cpu = {1: [], 2: []}
    for _ in range(reps):
        for nt in (1, 2):
            run(nt)
            c0 = time.process_time()
            for _ in range(calls):
                t0 = time.perf_counter()
                run(nt)
                times[nt].append(time.perf_counter() - t0)
            cpu[nt].append((time.process_time() - c0) / calls)
    return times, cpu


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


def run_worker(script: str, path: str, args: list[str]):
    """``script --worker ARGS`` with ``PYTHONPATH=path`` on one thread (a
    build to time beside another): the JSON of its last line of output."""
    env = dict(os.environ, PYTHONPATH=path, OMP_NUM_THREADS="1")
    res = subprocess.run([sys.executable, script, "--worker", *args], env=env,
                         capture_output=True, text=True)
    if res.returncode:
        sys.exit(f"worker with PYTHONPATH={path} failed:\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])
