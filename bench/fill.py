"""Fill tables: build cost, size, accuracy and lookup rate.

    python bench/fill.py             # both media, tol 1e-6 / 1e-8 / 1e-10: a few minutes
    python bench/fill.py --quick     # tol 1e-8 only, fewer fresh points

For k_p = 1 and k_m = sqrt(10 - 5i), sqrt(80 - 400i), over the box
rho <= 4 pi, z <= 2 pi, zp >= -3 / |Im k_m| (three decay lengths of the lower
medium), prints per tolerance:

* build (in a fresh process, two threads): wall and process CPU seconds,
  peak resident memory of that process, generations, patches fitted,
  certified leaves, bytes of the table, kept coefficients per leaf;
* errors in the per-component metric: the certificate's (held-out Sobol
  points of the build) and a second look on ``--fresh`` uniformly random
  points of another seed, against the exact path held to tol / 10
  (``tovrane.six_batch(tol=...)``);
* load time of the saved table (``FillTable.load``: the file checks and
  the re-check of every certified leaf against the exact path), wall and
  process CPU seconds, best of ``--reps``;
* break-even of ``tovrane.fill``: build CPU time over the exact path's CPU
  time per triple at the same tol, next to the estimate fill() uses;
* lookups per second on 1 and 2 threads (best of ``--reps``, interleaved),
  with ``busy`` = process CPU time / wall time (about 2 when both threads
  really ran; the machine is shared) for two workloads of 10^6 triples:
  ``random`` (uniform over the box) and ``two-wire`` (all pairs of 1,000
  quadrature points on a wire in the upper medium and 1,000 on a slanted
  wire in the lower one, see two_wire()).

Writes bench/out/fill.json.  Only ratios within one run should be compared.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
MEDIA = {"sqrt(10-5i)": complex(np.sqrt(10 - 5j)), "sqrt(80-400i)": complex(np.sqrt(80 - 400j))}
K_P = 1.0


def box(k_m):
    return dict(rho_max=4 * np.pi, z_max=2 * np.pi, zp_min=-3.0 / abs(k_m.imag))


def two_wire(b, n_seg=250, n_gauss=4):
    """All pairs of quadrature points on two wires, one in each medium.

    Wire A runs from (0, 0, 0.1 z_max) to (8, 3, 0.4 z_max) in the upper
    medium, wire B from (1, 1, 0.05 zp_min) to (9, 0, 0.6 zp_min) in the
    lower one; each has n_seg segments with n_gauss Gauss points.  Triples:
    rho = horizontal distance, z = height on A, zp = height on B.
    """
    g, _ = np.polynomial.legendre.leggauss(n_gauss)
    t = ((np.arange(n_seg)[:, None] + 0.5 * (g + 1)) / n_seg).ravel()
    a0, a1 = np.array([0, 0, 0.1 * b["z_max"]]), np.array([8, 3, 0.4 * b["z_max"]])
    b0, b1 = np.array([1, 1, 0.05 * b["zp_min"]]), np.array([9, 0, 0.6 * b["zp_min"]])
    A = a0 + t[:, None] * (a1 - a0)
    B = b0 + t[:, None] * (b1 - b0)
    rho = np.hypot(A[:, None, 0] - B[None, :, 0], A[:, None, 1] - B[None, :, 1]).ravel()
    z = np.repeat(A[:, 2], len(B))
    zp = np.tile(B[:, 2], len(A))
    return rho, z, zp


def random_triples(b, n, seed):
    rng = np.random.default_rng(seed)
    return (rng.uniform(0, b["rho_max"], n), rng.uniform(0, b["z_max"], n),
            rng.uniform(b["zp_min"], 0, n))


def lookup_rates(table, workloads, reps):
    best = {}
    for _ in range(reps):
        for name, (rho, z, zp) in workloads.items():
            for nt in (1, 2):
                c0, t0 = time.process_time(), time.perf_counter()
                table(rho, z, zp, n_threads=nt)
                wall = time.perf_counter() - t0
                cpu = time.process_time() - c0
                key = (name, nt)
                if key not in best or wall < best[key][0]:
                    best[key] = (wall, cpu / wall)
    rows = []
    for name, (rho, z, zp) in workloads.items():
        w1, b1 = best[(name, 1)]
        w2, b2 = best[(name, 2)]
        rows.append(dict(workload=name, n=len(rho), per_s_1=len(rho) / w1, per_s_2=len(rho) / w2,
                         speedup=w1 / w2, busy_1=b1, busy_2=b2))
    return rows


def build_worker(mname, tol, path):
    """Build one table in this (fresh) process; print its build figures as JSON."""
    from tovrane import FillTable

    def hwm_kb():
        # VmHWM, not getrusage: ru_maxrss survives exec, so a worker started
        # by a big parent would report the parent's peak.
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

    k_m = MEDIA[mname]
    rss0 = hwm_kb()
    c0, t0 = time.process_time(), time.perf_counter()
    table = FillTable.build(K_P, k_m, tol=tol, n_threads=2, **box(k_m))
    wall = time.perf_counter() - t0
    cpu = time.process_time() - c0
    rss = hwm_kb()
    table.save(path)
    print(json.dumps(dict(build_wall=wall, build_cpu=cpu, rss_before_mb=rss0 / 1024,
                          rss_peak_mb=rss / 1024)))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        build_worker(sys.argv[2], float(sys.argv[3]), sys.argv[4])
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--tols", default=None, help="comma-separated tolerances")
    ap.add_argument("--fresh", type=int, default=None, help="fresh random points per table")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--out", default=os.path.join(HERE, "out"))
    args = ap.parse_args()
    tols = [float(t) for t in args.tols.split(",")] if args.tols else (
        [1e-8] if args.quick else [1e-6, 1e-8, 1e-10])
    n_fresh = args.fresh or (2000 if args.quick else 10000)

    import tovrane
    from tovrane import FillTable, filltable
    from tovrane._metric import component_error

    print(f"load average at start: {os.getloadavg()}")
    results = []
    for mname, k_m in MEDIA.items():
        b = box(k_m)
        rho_f, z_f, zp_f = random_triples(b, n_fresh, seed=99)
        workloads = {"random": random_triples(b, 1_000_000, seed=1), "two-wire": two_wire(b)}
        for tol in tols:
            # Each build in a fresh process, so that its peak memory is its own.
            path = os.path.join(args.out, f"fill_{len(results)}.npz")
            os.makedirs(args.out, exist_ok=True)
            done = subprocess.run([sys.executable, __file__, "--worker", mname, repr(tol), path],
                                  check=True, capture_output=True, text=True)
            built = json.loads(done.stdout.strip().splitlines()[-1])
            wall, cpu = built["build_wall"], built["build_cpu"]
            # Load: every check of the file and the re-check of every certified
            # leaf against the exact path (best of --reps; wall and CPU).
            load_wall = load_cpu = np.inf
            for _ in range(args.reps):
                c0, t0 = time.process_time(), time.perf_counter()
                table = FillTable.load(path, n_threads=2)
                load_wall = min(load_wall, time.perf_counter() - t0)
                load_cpu = min(load_cpu, time.process_time() - c0)
            cert = table.certificate
            ref = tovrane.six_batch(K_P, k_m, rho_f, z_f, zp_f, tol=max(1e-12, tol / 10),
                                    n_threads=2)
            fresh = component_error(table(rho_f, z_f, zp_f), ref, K_P)
            # Break-even of fill(): build CPU time over the exact path's CPU
            # time per triple at the same tol (on 2,000 of the fresh points).
            c1 = time.process_time()
            tovrane.six_batch(K_P, k_m, rho_f[:2000], z_f[:2000], zp_f[:2000], tol=tol, n_threads=1)
            exact_cpu = (time.process_time() - c1) / 2000
            row = dict(k_m=mname, tol=tol, build_wall=wall, build_cpu=cpu,
                       rss_before_mb=built["rss_before_mb"], rss_peak_mb=built["rss_peak_mb"],
                       generations=cert["generations"], fitted=cert["patches_fitted"],
                       leaves=cert["n_leaves"], uncertified=cert["n_uncertified"],
                       nbytes=cert["nbytes"],
                       kept=len(table._arrays["coef"]) / max(1, cert["n_leaves"]),
                       n_verified=cert["n_verified"], cert_error=cert["max_error"],
                       load_wall=load_wall, load_cpu=load_cpu,
                       n_fresh=n_fresh, fresh_error=float(fresh.max()),
                       fresh_per_component=[float(e) for e in fresh.max(axis=0)],
                       exact_cpu_per_triple=exact_cpu, break_even=cpu / exact_cpu,
                       model_break_even=filltable.break_even(K_P, k_m, **b, tol=tol),
                       lookups=lookup_rates(table, workloads, args.reps))
            results.append(row)
            print(f"\nk_m = {mname}, tol = {tol:g}")
            print(f"  build {wall:6.1f} s wall, {cpu:6.1f} s CPU; {row['generations']} generations, "
                  f"{row['fitted']} patches fitted, {row['leaves']} leaves "
                  f"(+{row['uncertified']} left to the exact path), {row['nbytes'] / 1e6:.1f} MB, "
                  f"{row['kept']:.0f} coefficients per leaf; peak RSS {row['rss_peak_mb']:.0f} MB "
                  f"({row['rss_before_mb']:.0f} MB before the build)")
            print(f"  load (checks and re-check of {row['leaves']} leaves): {load_wall:.2f} s "
                  f"wall, {load_cpu:.2f} s CPU")
            print(f"  error: certificate {row['cert_error']:.2e} on {row['n_verified']} held-out "
                  f"points, fresh {row['fresh_error']:.2e} on {n_fresh} random points "
                  f"({row['fresh_error'] / tol:.3f} tol)")
            print(f"  break-even: {row['break_even']:,.0f} triples (exact path {exact_cpu * 1e3:.2f} "
                  f"ms CPU per triple; fill() switches at {row['model_break_even']:,})")
            for lk in row["lookups"]:
                print(f"  lookups {lk['workload']:9s}: {lk['per_s_1'] / 1e6:5.2f} M/s on 1 thread, "
                      f"{lk['per_s_2'] / 1e6:5.2f} M/s on 2 (x{lk['speedup']:.2f}, "
                      f"busy {lk['busy_1']:.2f} / {lk['busy_2']:.2f})")
            sys.stdout.flush()
    print(f"\nload average at end: {os.getloadavg()}")
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "fill.json"), "w") as f:
        json.dump(dict(load=os.getloadavg(), results=results), f, indent=1)


if __name__ == "__main__":
    main()
