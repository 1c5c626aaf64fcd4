"""tovrane.distributed on local Dask clusters: throughput and per-task overhead.

    python bench/dask_fill.py            # a minute or two on 2 cores
    python bench/dask_fill.py --quick    # smaller fills, well under a minute

Needs the extra: ``pip install ".[distributed]"``.  Prints a table and writes
bench/out/distributed.csv.  Every figure of a run comes from that run, and
only ratios measured in one run should be compared (the machine is shared).

Workloads (seeded, made here):

* column fill: ``columns`` columns with member counts log-uniform on
  [1, ``max_members``] (at least 20,000 members in all in the full run),
  distance log-uniform on [1e-3, 30], heights uniform (z in [0, 1), zp in
  (-1, 0]); triples shuffled, given to ``six_columns`` as arbitrary triples.
  k_p = 1, k_m = sqrt(10 - 5i), lam_mult 20, p 3, 16-point Gauss.
* point fill: ``point_n`` triples of the same distributions for
  ``six_batch`` (rtol 1e-10, lam_mult 20, depth 30, detour 0.5).

Rows (best of ``reps`` runs each):

* ``direct, 1 thread`` / ``direct, 2 threads``: the single-machine call in
  this process (``tovrane.six_columns`` / ``near_interface_six_batch``);
* ``dask 1 worker x 1 thread``, ``dask 2 workers x 1 thread``: a
  ``LocalCluster`` of worker processes, default task count (4 per worker);
* ``dask 1 worker, 2 threads per task``: one worker process whose tasks use
  ``n_threads=2``, the same two cores used through OpenMP instead.

``speedup`` is throughput over ``direct, 1 thread``, ``vs_direct_2`` over
``direct, 2 threads`` (the same two cores without Dask); every result is
checked bitwise against ``direct, 1 thread`` (``equal``).  Repetitions go
round all cases, so that bursts of other work hit them alike.

Per-task overhead: ``overhead_n`` point triples on the one-worker cluster,
as one task and as one task per triple; ``(t_many - t_one) / (n - 1)`` is
the cost of a task beyond its work (scheduler round trip, serialisation,
result transfer), and ``t_one - t_direct`` the fixed cost of a call
(validation, submission, gathering).

One full run on the development machine (2 cores, shared with other jobs:
load average 3.0-3.9 during the run), best of 3:

    path      setup                               s     speedup  vs_direct_2
    columns   direct, 1 thread  (43,546 members)  2.92  1.00
    columns   direct, 2 threads                   1.66  1.76     1.00
    columns   dask 1 worker x 1 thread            3.23  0.90     0.51
    columns   dask 2 workers x 1 thread           1.85  1.58     0.90
    columns   dask 1 worker, 2 threads per task   2.15  1.35     0.77
    point     direct, 1 thread  (1,500 triples)   1.50  1.00
    point     direct, 2 threads                   0.90  1.68     1.00
    point     dask 1 worker x 1 thread            1.55  0.97     0.58
    point     dask 2 workers x 1 thread           1.00  1.50     0.90
    point     dask 1 worker, 2 threads per task   0.87  1.72     1.03

Two workers against one: 1.75x (columns), 1.56x (point); all results
bitwise equal.  Per-task overhead 4.2 ms, fixed cost of a call 3.9 ms (one
point triple takes about 1.1 ms): keep tasks well above ~0.1 s of work.
"""

from __future__ import annotations

import argparse
import csv
import math
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out", "distributed.csv")

K_P = 1.0
K_M = complex(np.sqrt(10.0 - 5.0j))
GX, GW = np.polynomial.legendre.leggauss(16)
POINT = (1e-10, 20.0, 30, 0.5)  # rtol, lam_mult, depth, detour
COLS = dict(lam_mult=20.0, p=3, detour=0.5)

SIZES = {
    "full": dict(columns=300, max_members=1000, point_n=1500, overhead_n=300, reps=3),
    "quick": dict(columns=120, max_members=500, point_n=400, overhead_n=100, reps=1),
}


def column_triples(n_columns, max_members, seed=899):
    rng = np.random.default_rng(seed)
    counts = np.clip(np.floor(np.exp(rng.uniform(0, math.log(max_members + 1), n_columns))),
                     1, max_members).astype(np.int64)
    rho = np.repeat(10 ** rng.uniform(-3, math.log10(30), n_columns), counts)
    z = rng.uniform(0, 1, rho.size)
    zp = -rng.uniform(0, 1, rho.size)
    perm = rng.permutation(rho.size)
    return rho[perm], z[perm], zp[perm]


def point_triples(n, seed=680):
    rng = np.random.default_rng(seed)
    return 10 ** rng.uniform(-3, math.log10(30), n), rng.uniform(0, 1, n), -rng.uniform(0, 1, n)


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    size = SIZES["quick" if args.quick else "full"]
    reps = size["reps"]

    from distributed import Client, LocalCluster

    import tovrane
    from tovrane import _near_interface_accel as accel
    from tovrane import distributed as td

    crho, cz, czp = column_triples(size["columns"], size["max_members"])
    prho, pz, pzp = point_triples(size["point_n"])
    orho, oz, ozp = point_triples(size["overhead_n"], seed=681)

    def direct_columns(nt):
        return tovrane.six_columns(K_P, K_M, crho, cz, czp, **COLS, n_threads=nt)

    def direct_points(nt, rho=prho, z=pz, zp=pzp):
        with td._task_threads(nt):  # the team size the tasks would use
            return accel.near_interface_six_batch(K_P, K_M, rho, z, zp, *POINT, GX, GW)

    load0 = os.getloadavg()[0]
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                      dashboard_address=":0", silence_logs=50) as cluster1, \
            Client(cluster1) as c1, \
            LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                         dashboard_address=":0", silence_logs=50) as cluster2, \
            Client(cluster2) as c2:
        # (path, setup, triples, run); the first run of a path is its reference
        cases = [
            ("columns", "direct, 1 thread", crho.size, lambda: direct_columns(1)),
            ("columns", "direct, 2 threads", crho.size, lambda: direct_columns(2)),
            ("columns", "dask 1 worker x 1 thread", crho.size,
             lambda: td.six_columns(c1, K_P, K_M, crho, cz, czp, **COLS)),
            ("columns", "dask 2 workers x 1 thread", crho.size,
             lambda: td.six_columns(c2, K_P, K_M, crho, cz, czp, **COLS)),
            ("columns", "dask 1 worker, 2 threads per task", crho.size,
             lambda: td.six_columns(c1, K_P, K_M, crho, cz, czp, **COLS, n_threads=2)),
            ("point", "direct, 1 thread", prho.size, lambda: direct_points(1)),
            ("point", "direct, 2 threads", prho.size, lambda: direct_points(2)),
            ("point", "dask 1 worker x 1 thread", prho.size,
             lambda: td.six_batch(c1, K_P, K_M, prho, pz, pzp, *POINT, GX, GW)),
            ("point", "dask 2 workers x 1 thread", prho.size,
             lambda: td.six_batch(c2, K_P, K_M, prho, pz, pzp, *POINT, GX, GW)),
            ("point", "dask 1 worker, 2 threads per task", prho.size,
             lambda: td.six_batch(c1, K_P, K_M, prho, pz, pzp, *POINT, GX, GW, n_threads=2)),
            ("overhead", "direct, 1 thread", orho.size,
             lambda: direct_points(1, orho, oz, ozp)),
            ("overhead", "dask 1 worker, 1 task", orho.size,
             lambda: td.six_batch(c1, K_P, K_M, orho, oz, ozp, *POINT, GX, GW, n_tasks=1)),
            ("overhead", f"dask 1 worker, {orho.size} tasks", orho.size,
             lambda: td.six_batch(c1, K_P, K_M, orho, oz, ozp, *POINT, GX, GW,
                                  n_tasks=orho.size)),
        ]
        # warm up: workers import tovrane on their first task
        for c in (c1, c2):
            td.six_batch(c, K_P, K_M, prho[:4], pz[:4], pzp[:4], *POINT, GX, GW)
        # Repetitions go round all cases, so that a burst of other work on
        # the machine hits every case alike; each keeps its best time.
        times = [math.inf] * len(cases)
        results = [None] * len(cases)
        for _ in range(reps):
            for i, (_, _, _, run) in enumerate(cases):
                t0 = time.perf_counter()
                out = run()
                times[i] = min(times[i], time.perf_counter() - t0)
                results[i] = out
    load1 = os.getloadavg()[0]

    rows, ref, two = [], {}, {}
    for (path, setup, n, _), t, out in zip(cases, times, results):
        if path not in ref:
            ref[path] = (t, out)
            equal = ""
        else:
            equal = "yes" if same_bits(out, ref[path][1]) else "NO"
        if setup == "direct, 2 threads":
            two[path] = t
        rows.append(dict(path=path, setup=setup, triples=n, seconds=round(t, 4),
                         per_s=round(n / t, 1), speedup=round(ref[path][0] / t, 3),
                         vs_direct_2=round(two[path] / t, 3) if path in two else "",
                         equal=equal))
    t_o, t_one, t_many = times[-3:]
    n_o = orho.size

    cols = ["path", "setup", "triples", "seconds", "per_s", "speedup", "vs_direct_2", "equal"]
    widths = [max(len(c), *(len(str(r[c])) for r in rows)) for c in cols]
    print(f"== tovrane.distributed ({'quick' if args.quick else 'full'}, best of {reps}, "
          f"{os.cpu_count()} cores, load average {load0:.2f} before, {load1:.2f} after)")
    print("  ".join(c.rjust(w) for c, w in zip(cols, widths)))
    for r in rows:
        print("  ".join(str(r[c]).rjust(w) for c, w in zip(cols, widths)))
    print(f"\nper-task overhead: {(t_many - t_one) / (n_o - 1) * 1e3:.2f} ms a task; "
          f"fixed cost of a call: {(t_one - t_o) * 1e3:.1f} ms; "
          f"one point triple takes {t_o / n_o * 1e3:.2f} ms")
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w", newline="") as fh:
        w = csv.DictWriter(fh, fieldnames=cols)
        w.writeheader()
        w.writerows(rows)
    print(f"wrote {os.path.relpath(OUT)}")


if __name__ == "__main__":
    main()
