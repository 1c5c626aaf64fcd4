"""Heap allocations per triple / member / column, counted by valgrind.

    python bench/heap.py --call point --n 10      # what valgrind runs

Each count is memcheck's "total heap usage: N allocs" of one process that
imports the extension and makes one call.  Two processes that differ only
in the size of that call (same Python code, same first-call set-up) differ
by exactly the allocations the extra work made:
(allocs(n_big) - allocs(n_small)) / (n_big - n_small) per unit.
PYTHONMALLOC=malloc routes Python's own small objects through malloc too,
so nothing is hidden in an arena.  One OpenMP thread: valgrind runs
threads one at a time anyway, and the count stays deterministic.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.abspath(__file__)
N_MAX = 1000

# (call, small n, big n): point triples; members of one column; one-member columns.
CASES = (("point", 10, 210), ("column-members", 10, 210), ("columns", 10, 60))


def _call(kind: str, n: int) -> None:
    import numpy as np

    from tovrane._near_interface_accel import near_interface_six_batch, near_interface_six_columns

    rng = np.random.default_rng(7)
    rho = np.ascontiguousarray(10.0 ** rng.uniform(-3.0, np.log10(30.0), N_MAX)[:n])
    z = np.ascontiguousarray(rng.uniform(0.0, 1.0, N_MAX)[:n])
    zp = np.ascontiguousarray(-rng.uniform(0.0, 1.0, N_MAX)[:n])
    gx, gw = np.polynomial.legendre.leggauss(16)
    k_m = complex(np.sqrt(10.0 - 5.0j))
    if kind == "point":
        near_interface_six_batch(1.0, k_m, rho, z, zp, 1e-6, 2.0, 20, 2.0, gx, gw)
    elif kind == "column-members":
        off = np.array([0, n], dtype=np.int64)
        near_interface_six_columns(1.0, k_m, rho[:1], off, z, zp, 2.0, 1, 2.0, 1, gx, gw)
    elif kind == "columns":
        off = np.arange(n + 1, dtype=np.int64)
        near_interface_six_columns(1.0, k_m, rho, off, z, zp, 2.0, 1, 2.0, 1, gx, gw)
    else:
        raise ValueError(kind)


_HEAP = re.compile(r"total heap usage: ([\d,]+) allocs, ([\d,]+) frees, ([\d,]+) bytes allocated")


def _start(kind: str, n: int) -> subprocess.Popen:
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONMALLOC="malloc")
    cmd = ["valgrind", "--tool=memcheck", "--leak-check=no", "--undef-value-errors=no",
           sys.executable, HERE, "--call", kind, "--n", str(n)]
    return subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def _allocs(proc: subprocess.Popen) -> tuple[int, int]:
    _, err = proc.communicate()
    m = _HEAP.search(err)
    if proc.returncode != 0 or not m:
        raise RuntimeError(f"valgrind run failed (rc {proc.returncode}): {err[-400:]}")
    return int(m.group(1).replace(",", "")), int(m.group(3).replace(",", ""))


def measure(cases=CASES, parallel: int = 2) -> list[dict] | str:
    """One row per case; a string (the reason) when valgrind is missing.

    The runs only count, they are not timed, so `parallel` of them share
    the cores.
    """
    if shutil.which("valgrind") is None:
        return "valgrind not installed"
    jobs = [(kind, n) for kind, a, b in cases for n in (a, b)]
    res = {}
    for i in range(0, len(jobs), parallel):
        batch = [(j, _start(*j)) for j in jobs[i:i + parallel]]
        for j, proc in batch:
            res[j] = _allocs(proc)
    unit = {"point": "triple", "column-members": "member (one column)", "columns": "column (one member each)"}
    rows = []
    for kind, a, b in cases:
        (na, ba), (nb, bb) = res[(kind, a)], res[(kind, b)]
        rows.append({"call": kind, "per": unit[kind], "n_small": a, "n_big": b, "allocs_small": na,
                     "allocs_big": nb, "allocs_per_unit": (nb - na) / (b - a),
                     "bytes_per_unit": (bb - ba) / (b - a)})
    return rows


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--call", required=True, choices=[c[0] for c in CASES])
    ap.add_argument("--n", type=int, required=True)
    a = ap.parse_args()
    _call(a.call, a.n)
