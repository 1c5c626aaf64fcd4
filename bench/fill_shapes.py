"""tovrane.fill on three fill shapes: CPU time of a first and a second call, before and after.

    python bench/fill_shapes.py                           # this checkout
    python bench/fill_shapes.py --before ../main/python   # and an older tovrane beside it

``--before DIR`` runs the same calls with ``PYTHONPATH=DIR`` (a checkout's
``python/`` directory with its compiled modules copied in), so the old
``fill`` can be timed against the new one.  Each version runs in its own
process with OMP_NUM_THREADS=1 (n_threads=1); times are process CPU
seconds; the second call repeats the first in the same process (a table
the first one kept answers it).  Also prints the route, the distinct
triples, and the worst error of the first call against
``six_batch(tol=tol / 10)`` on 300 of the triples (drawn with a fixed seed),
in the per-component metric.

The three fills, all over moist ground at 7 MHz (eps_r 15, sigma 0.01 S/m;
``tovrane.wavenumbers``), segment midpoints as the points:

``51x51``
    a horizontal half-wave dipole (21.4 m, 51 segments) along x at 2 m
    height, over a buried wire (20 m, 51 segments) along y at 0.5 m depth
    crossing under its centre: rho = hypot(x_i, y_j), z = 2, zp = -0.5.
``90x90``
    two parallel wires of 90 segments of 0.25 m, one at 1 m height, one
    buried at 0.3 m, 0.5 m apart sideways: rho = hypot((i - j) 0.25, 0.5).
``2000x2000``
    two parallel wires, 2,000 segments of 10 mm at 1 m height and 2,000 of
    12.5 mm buried at 0.3 m, 0.5 m apart sideways: the offsets along the
    wires are multiples of 2.5 mm, rho = hypot(2.5 mm (4 i - 5 j), 0.5)
    (computed from the integers, so equal offsets give equal rho).
``300x300 slanted``
    a wire of 300 segments climbing from (0, 0, 0.5) to (20, 5, 3) over a
    buried one of 300 segments sinking from (2, 1, -0.1) to (22, -3, -0.8):
    every triple distinct, where a table pays and the second call is
    answered by the table the first one kept.
"""

from __future__ import annotations

import argparse
import json
import os
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
AFTER = os.path.join(os.path.dirname(HERE), "python")


def shapes():
    x = (np.arange(51) - 25) * (21.4 / 51)
    y = (np.arange(51) - 25) * (20.0 / 51)
    i90 = np.arange(90)
    i, j = np.arange(2000)[:, None], np.arange(2000)[None, :]
    return {
        "51x51": (np.hypot(x[:, None], y[None, :]), 2.0, -0.5),
        "90x90": (np.hypot((i90[:, None] - i90[None, :]) * 0.25, 0.5), 1.0, -0.3),
        "2000x2000": (np.hypot(0.0025 * (4 * i - 5 * j), 0.5), 1.0, -0.3),
        "300x300 slanted": slanted(300),
    }


def slanted(n):
    t = (np.arange(n) + 0.5) / n
    a = np.array([0, 0, 0.5]) + t[:, None] * np.array([20, 5, 2.5])
    b = np.array([2, 1, -0.1]) + t[:, None] * np.array([20, -4, -0.7])
    rho = np.hypot(a[:, None, 0] - b[None, :, 0], a[:, None, 1] - b[None, :, 1])
    return rho, a[:, 2, None], b[None, :, 2]


def worker(tol, names):
    import tovrane
    from tovrane._metric import component_error

    k_p, k_m = tovrane.wavenumbers(7e6, eps_r=15.0, sigma=0.01)
    new = "info" in tovrane.fill.__doc__
    out = {}
    for name, (rho, z, zp) in shapes().items():
        if name not in names:
            continue
        row = {}
        for call in ("first", "second"):
            t = time.process_time()
            if new:
                vals, inf = tovrane.fill(k_p, k_m, rho, z, zp, tol=tol, n_threads=1, info=True)
                row["route"] = inf["route"]
                row["distinct"] = inf["n_distinct"]
                row[call + "_source"] = inf["table_source"]
            else:
                vals = tovrane.fill(k_p, k_m, rho, z, zp, tol=tol, n_threads=1)
            row[call] = time.process_time() - t
            if call == "first":
                rng = np.random.default_rng(3)
                r, zz, pp = (np.broadcast_to(a, rho.shape).ravel() for a in (rho, z, zp))
                pick = rng.choice(r.size, 300, replace=False)
                ref = tovrane.six_batch(k_p, k_m, r[pick], zz[pick], pp[pick], tol=tol / 10,
                                        n_threads=1)
                row["max_error"] = float(component_error(vals.reshape(-1, 6)[pick], ref,
                                                         k_p).max())
        row["triples"] = int(rho.size)
        out[name] = row
    print(json.dumps(out))


def run(path, tol, names):
    from common import run_worker

    return run_worker(__file__, path, ["--tol", repr(tol), "--only", ",".join(names)])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--before", help="PYTHONPATH of the older tovrane to time beside this one")
    ap.add_argument("--tol", type=float, default=1e-8)
    ap.add_argument("--only", default="51x51,90x90,2000x2000,300x300 slanted")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    names = args.only.split(",")
    if args.worker:
        worker(args.tol, names)
        return
    after = run(AFTER, args.tol, names)
    before = run(args.before, args.tol, names) if args.before else {}
    print(f"tovrane.fill, tol {args.tol:g}, one thread, process CPU seconds")
    print(f"{'fill':16s} {'triples':>9s} {'distinct':>8s} {'route':>8s} "
          f"{'before 1st':>10s} {'2nd':>6s} {'after 1st':>9s} {'2nd':>6s} {'2nd from':>8s} "
          f"{'err before':>10s} {'err after':>9s}")
    for name in names:
        a, b = after[name], before.get(name, {})
        fb = (f"{b['first']:10.2f} {b['second']:6.2f}" if b else f"{'-':>10s} {'-':>6s}")
        eb = f"{b['max_error']:10.1e}" if b else f"{'-':>10s}"
        print(f"{name:16s} {a['triples']:9,d} {a['distinct']:8,d} {a['route']:>8s} {fb} "
              f"{a['first']:9.2f} {a['second']:6.2f} {str(a['second_source'] or '-'):>8s} "
              f"{eb} {a['max_error']:9.1e}")


if __name__ == "__main__":
    main()
