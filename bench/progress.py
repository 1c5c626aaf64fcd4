"""How often the progress display of the tol-driven calls moves.

    python bench/progress.py                 # 200,000 scattered triples (minutes)
    python bench/progress.py --n 20000       # a quicker look

Runs six_columns, six_batch (both at the default tol) on ``n`` scattered
triples (rho log-uniform on [1e-2, 30], z in [0, 1), zp in (-1, 0]: every
triple a column of its own) and six_grid on a grid of about ``n`` members,
with a display that records when each (done, total) arrives.  Prints per
call: wall time, updates, the longest time without movement (from the call's
start to its end) and where in the count it ended, and whether the counts
rose monotonically to the total.  Figures depend on the machine's load.
"""

from __future__ import annotations

import argparse
import time
from contextlib import contextmanager

import numpy as np

import tovrane
from tovrane import _router


def measure(fn, args, kw):
    seen = []

    @contextmanager
    def recorder(enabled, total, desc, unit, stream=None):
        yield lambda done, t: seen.append((time.perf_counter(), done, t))

    saved = _router.reporter
    _router.reporter = recorder
    try:
        t0 = time.perf_counter()
        fn(*args, **kw, progress=True)
        t1 = time.perf_counter()
    finally:
        _router.reporter = saved
    moved = [(t, d) for i, (t, d, _) in enumerate(seen) if i == 0 or d > seen[i - 1][1]]
    stamps = [t0] + [t for t, _ in moved] + [t1]
    gaps = np.diff(stamps)
    at = ([0] + [d for _, d in moved] + [None])[int(np.argmax(gaps))]
    done = [d for _, d, _ in seen]
    total = seen[-1][2]
    ok = all(a <= b for a, b in zip(done, done[1:])) and done[-1] == total
    return t1 - t0, len(moved), float(gaps.max()), at, ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=200_000)
    a = ap.parse_args()
    rng = np.random.default_rng(1)
    k_p, k_m = 1.0, complex(np.sqrt(10 - 5j))
    n = a.n
    rho = 10 ** rng.uniform(-2, np.log10(30), n)
    z, zp = rng.uniform(0, 1, n), -rng.uniform(0, 1, n)
    side = max(3, int(round((n / 16) ** 0.5)))
    cases = [
        ("six_columns", tovrane.six_columns, (k_p, k_m, rho, z, zp), {}),
        ("six_batch", tovrane.six_batch, (k_p, k_m, rho, z, zp), {}),
        ("six_grid", tovrane.six_grid,
         (k_p, k_m, np.geomspace(0.01, 30, 16), np.linspace(0, 1, side),
          -np.linspace(0.001, 1, side)), {}),
    ]
    print(f"{'call':<12} {'members':>9} {'wall s':>8} {'updates':>8} {'longest still s':>16} "
          f"{'ended at':>10} {'monotone to total':>18}")
    for name, fn, args, kw in cases:
        wall, moves, gap, at, ok = measure(fn, args, kw)
        size = int(np.broadcast(*args[2:]).size) if name != "six_grid" else 16 * side * side
        print(f"{name:<12} {size:>9} {wall:>8.1f} {moves:>8} {gap:>16.2f} {str(at):>10} "
              f"{str(ok):>18}")


if __name__ == "__main__":
    main()
