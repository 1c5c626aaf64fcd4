"""Two-thread scaling of small calls of tovrane._core.

    python bench/calls.py [--reps 5]

Small calls are where the cost of starting threads shows: the point path
over 8 and 32 triples (rtol 1e-8, 16-point Gauss; each triple a few hundred
microseconds) and six_grid over 5 and 16 rho of a 32x32 grid.  For each, the
median wall time of single calls on 1 and 2 threads (interleaved blocks of
calls, the first of a block discarded), their ratio, the CPU time of 2
threads over 1, and the bare vector loop's own 2-thread scaling
(machine_scaling, about 2 on a quiet machine) next to it.
"""

from __future__ import annotations

import argparse
import os
import time

os.environ.setdefault("OMP_NUM_THREADS", "2")

import numpy as np  # noqa: E402

from common import (COLUMN_RECOMMENDED, K_M_LOSSY, K_P, gauss, one_two_threads,  # noqa: E402
                    point_workload)


def scaling(run, reps: int, min_block: float = 0.15) -> dict:
    run(1)
    t0 = time.perf_counter()
    run(1)
    calls = max(5, int(min_block / max(time.perf_counter() - t0, 1e-6)))
    times, cpu = one_two_threads(run, reps, calls)
    med = {nt: float(np.median(v)) for nt, v in times.items()}
    return dict(t1=med[1], t2=med[2], speedup=med[1] / med[2],
                cpu_ratio=float(np.median(cpu[2]) / np.median(cpu[1])))


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--reps", type=int, default=5)
    a = ap.parse_args(argv)
    from tovrane import _core

    import column

    print(f"load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    gx, gw = gauss(16)
    s = COLUMN_RECOMMENDED
    cases = []
    for n in (8, 32):
        rho, z, zp = point_workload(n)

        def point(nt, rho=rho, z=z, zp=zp):
            return _core.six_batch(K_P, K_M_LOSSY, rho, z, zp, 1e-8, 2.0, 20, 2.0, gx, gw, nt)

        cases.append((f"point path, {n} triples", point))
    zg, zpg = np.linspace(0.01, 1.0, 32), -np.linspace(0.0, 1.0, 32)
    for n in (5, 16):
        r = np.geomspace(1e-3, 30.0, n)

        def grid(nt, r=r):
            return _core.six_grid(K_P, K_M_LOSSY, r, zg, zpg, s["lam_mult"], s["p"], s["detour"],
                                  nt, gx, gw)

        cases.append((f"six_grid, {n} rho x 32x32", grid))
    def machine():
        return column.ceiling(4.0e7, 2)["products_per_s"] / column.ceiling(4.0e7, 1)["products_per_s"]

    before = machine()
    for name, run in cases:
        sc = scaling(run, a.reps)
        print(f"{name:>28}: median call 1 thread {sc['t1'] * 1e3:8.3f} ms, 2 threads "
              f"{sc['t2'] * 1e3:8.3f} ms, speedup {sc['speedup']:.2f}, CPU 2/1 {sc['cpu_ratio']:.2f}")
    print(f"machine_scaling before {before:.2f}, after {machine():.2f}")
    print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
