"""The public point path with and without the far-field V contour, in one run.

    python bench/far_field.py [--repeats 5] [--n 400]

Workloads: the standard point workload (common.point_workload, both media),
its far part (max(k_p, |k_m|) rho >= 5), a far seawater workload (300 kHz,
rho log-uniform 50 m .. 3 km, heights 0 .. 1 m, seed 300) and the records
of tests/reference/hard_regimes.json.  For tol 1e-8 and 1e-12 it times
tovrane._router.batch_to_tol (what six_batch(tol=...) runs) as routed now
("V route") and with the V contour switched off ("before": the real-axis
point path at tol >= 1e-8, one-member column rules below), interleaved
repeats, one thread, medians; and prints each one's worst per-component
error against the hard-regime references.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import K_P, MEDIA, point_workload  # noqa: E402

import tovrane  # noqa: E402
from tovrane import _accuracy, _router  # noqa: E402
from tovrane._metric import component_error  # noqa: E402

REF = os.path.join(HERE, "..", "tests", "reference", "hard_regimes.json")


def run(k_p, k_m, rho, z, zp, tol, v_on):
    saved = _accuracy.V_MIN_KRHO
    _accuracy.V_MIN_KRHO = saved if v_on else math.inf
    try:
        t0 = time.perf_counter()
        vals, info = _router.batch_to_tol(k_p, k_m, rho, z, zp, tol, n_threads=1)
        return time.perf_counter() - t0, vals, info
    finally:
        _accuracy.V_MIN_KRHO = saved


def workloads(n):
    rho, z, zp = point_workload(n)
    out = []
    for name, k_m in MEDIA.items():
        out.append((f"standard {name}", K_P, k_m, rho, z, zp))
        far = max(K_P, abs(k_m)) * rho >= _accuracy.V_MIN_KRHO
        out.append((f"standard {name}, far part", K_P, k_m, rho[far], z[far], zp[far]))
    k_p, k_m = tovrane.wavenumbers(3e5, eps_r=81.0, sigma=4.0)
    g = np.random.default_rng(300)
    m = 100
    out.append(("seawater 300 kHz, 50 m .. 3 km", k_p, complex(k_m),
                10 ** g.uniform(math.log10(50.0), math.log10(3000.0), m),
                g.uniform(0.0, 1.0, m), -g.uniform(0.0, 1.0, m)))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--n", type=int, default=400)
    args = ap.parse_args()
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    run(K_P, MEDIA["lossy"], *point_workload(16), 1e-8, True)  # warm-up
    print("%-34s %6s %5s  %12s %12s %7s  %s" % ("workload", "tol", "n", "before us", "V route us",
                                                 "ratio", "V share"))
    for name, k_p, k_m, rho, z, zp in workloads(args.n):
        for tol in (1e-8, 1e-12):
            t = {True: [], False: []}
            for _ in range(args.repeats):
                for v_on in (False, True):
                    dt, _, info = run(k_p, k_m, rho, z, zp, tol, v_on)
                    t[v_on].append(dt)
            share = float(np.mean(np.asarray(info["contour"]) == "V"))
            before, after = (np.median(t[k]) / rho.size * 1e6 for k in (False, True))
            print("%-34s %6.0e %5d  %12.0f %12.0f %7.2f  %.2f"
                  % (name, tol, rho.size, before, after, before / after, share), flush=True)
    recs = json.load(open(REF))["records"]
    for tol in (1e-8, 1e-10, 1e-12):
        worst = {True: 0.0, False: 0.0}
        for r in recs:
            for v_on in (False, True):
                _, v, _ = run(r["k_p"], complex(*r["k_m"]), np.array([r["rho"]]),
                              np.array([r["z"]]), np.array([r["zp"]]), tol, v_on)
                want = np.array([complex(*x) for x in r["I"]])
                worst[v_on] = max(worst[v_on], float(component_error(v[0], want, r["k_p"]).max()))
        print("hard_regimes.json, tol %.0e: worst per-component error before %.1e, V route %.1e"
              % (tol, worst[False], worst[True]))
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
