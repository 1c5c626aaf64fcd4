"""Point path speed, before and after, in one run.

Times near_interface_six_batch on the standard point workload at
(8-point Gauss, rtol 1e-6) and (16-point Gauss, rtol 1e-10), both media,
on 1 and 2 threads, for two installed builds (each in a subprocess of its
own interpreter, so each loads its own extension).  Then it compares their
results: the largest change of any component relative to that component's
magnitude, the triples whose adaptive decisions flipped (evaluation count
changed, from the probe's six_point_counts) and what the flips do to the
error against a tight reference run of the first build.

    python bench/point_speed.py --before /work/venv-old/bin/python \\
        --after /work/venv-simd/bin/python --n 400 --repeats 3 \\
        [--same-as /path/to/branch-point-build/bin/python]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SETTINGS = [(8, 1e-6), (16, 1e-10)]
LAM_MULT, DEPTH, DETOUR = 2.0, 20, 2.0  # tovrane._settings.POINT
TIGHT = (16, 1e-13)


def worker(args) -> None:
    sys.path.insert(0, HERE)
    from common import K_P, MEDIA, gauss, point_workload

    from tovrane._near_interface_accel import near_interface_six_batch

    evals = {}
    if args.public:
        # The public six_batch's compiled call, through the private module
        # (its evaluation counts come with the values).
        from tovrane import _core

        def near_interface_six_batch(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw):
            v, _, ev = _core.six_batch(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw,
                                       0, None)
            evals[(rtol, k_m)] = ev
            return v

    rho, z, zp = point_workload(args.n)
    res = {"times": {}}
    arrays = {}
    near_interface_six_batch(K_P, MEDIA["lossy"], rho[:32], z[:32], zp[:32], 1e-6, LAM_MULT, DEPTH,
                             DETOUR, *gauss(8))  # warm-up
    for ng, rtol in SETTINGS + ([TIGHT] if args.tight else []):
        gx, gw = gauss(ng)
        for name, k_m in MEDIA.items():
            ts = []
            for _ in range(args.repeats if (ng, rtol) != TIGHT else 1):
                t0 = time.perf_counter()
                v = near_interface_six_batch(K_P, k_m, rho, z, zp, rtol, LAM_MULT, DEPTH, DETOUR, gx, gw)
                ts.append(time.perf_counter() - t0)
            res["times"][f"{ng}/{rtol:g}/{name}"] = ts
            arrays[f"v_{ng}_{rtol:g}_{name}"] = v
            if args.counts and (ng, rtol) != TIGHT and args.public:
                arrays[f"n_{ng}_{rtol:g}_{name}"] = evals[(rtol, k_m)]
            elif args.counts and (ng, rtol) != TIGHT:
                from tovrane import _probe

                arrays[f"n_{ng}_{rtol:g}_{name}"] = np.array([
                    sum(_probe.six_point_counts(K_P, k_m, rho[i], z[i], zp[i], rtol, LAM_MULT, DEPTH,
                                                DETOUR, gx, gw)[p] for p in ("head", "real_axis", "rays"))
                    for i in range(args.n)])
    np.savez(args.out, **arrays)
    print(json.dumps(res))


def run(python: str, threads: int, n: int, repeats: int, counts: bool, tight: bool, out: str,
        public: bool = False) -> dict:
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    env.pop("PYTHONPATH", None)
    cmd = [python, os.path.abspath(__file__), "--worker", "--n", str(n), "--repeats", str(repeats),
           "--out", out] + (["--counts"] if counts else []) + (["--tight"] if tight else []) + \
          (["--public"] if public else [])
    return json.loads(subprocess.run(cmd, env=env, check=True, capture_output=True, text=True,
                                     cwd=tempfile.gettempdir()).stdout)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--before", help="interpreter with the earlier build (required)")
    ap.add_argument("--after", default=sys.executable, help="interpreter with the build measured")
    ap.add_argument("--n", type=int, default=400, help="triples of the point workload")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--same-as", metavar="PYTHON",
                    help="interpreter with a build whose results the after build should keep bit for bit "
                         "(e.g. the branch point of a change that must not move them)")
    ap.add_argument("--public", action="store_true",
                    help="time the after build's public point path (tovrane.six_batch's numerics) "
                         "instead of its low-level function")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--counts", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--tight", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--out", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return
    if not args.before:
        ap.error("--before is required")

    os.system("uptime")
    tmp = tempfile.mkdtemp(prefix="point_speed_")
    timings = {}
    for th in [int(t) for t in args.threads.split(",")]:
        for label, py in (("before", args.before), ("after", args.after)):
            first = th == 1
            out = os.path.join(tmp, f"{label}_{th}.npz")
            timings[(label, th)] = run(py, th, args.n, args.repeats, first, first and label == "before", out,
                                       public=args.public and label == "after")["times"]

    print(f"\nus per triple, {args.n} triples, {args.repeats} repeats (min / median / max)")
    print(f"{'setting':>22} {'threads':>7} {'before':>24} {'after':>24} {'speed-up':>9}")
    for key in timings[("before", 1)]:
        if key.startswith(f"{TIGHT[0]}/{TIGHT[1]:g}"):
            continue
        for th in sorted({t for _, t in timings}):
            b = np.array(timings[("before", th)][key]) / args.n * 1e6
            a = np.array(timings[("after", th)][key]) / args.n * 1e6
            f = lambda x: f"{x.min():7.1f} {np.median(x):7.1f} {x.max():7.1f}"  # noqa: E731
            print(f"{key:>22} {th:>7} {f(b):>24} {f(a):>24} {np.median(b) / np.median(a):8.2f}x")

    if args.same_as:
        out = os.path.join(tmp, "same_1.npz")
        run(args.same_as, 1, args.n, 1, True, False, out)
        same, after1 = np.load(out), np.load(os.path.join(tmp, "after_1.npz"))
        print(f"\nafter vs --same-as build ({args.same_as}), 1 thread:")
        for ng, rtol in SETTINGS:
            for name in ("lossy", "identical"):
                k = f"{ng}_{rtol:g}_{name}"
                vs, va = same[f"v_{k}"], after1[f"v_{k}"]
                rel = np.abs(va - vs) / np.maximum(np.abs(vs), 1e-300)
                flips = int(np.sum(same[f"n_{k}"] != after1[f"n_{k}"]))
                print(f"  ng={ng:2d} rtol={rtol:g} {name:9s}: bitwise equal {np.array_equal(va.view(np.int64), vs.view(np.int64))}, "
                      f"max change {rel.max():.2e}, flips {flips}/{len(vs)}")

    before = np.load(os.path.join(tmp, "before_1.npz"))
    after = np.load(os.path.join(tmp, "after_1.npz"))
    after2 = np.load(os.path.join(tmp, "after_2.npz")) if os.path.exists(os.path.join(tmp, "after_2.npz")) else None
    print("\nresult changes (after vs before), per component |d I_c| / |I_c|; flips = triples whose evaluation count changed")
    for ng, rtol in SETTINGS:
        for name in ("lossy", "identical"):
            k = f"{ng}_{rtol:g}_{name}"
            vb, va = before[f"v_{k}"], after[f"v_{k}"]
            ref = before[f"v_{TIGHT[0]}_{TIGHT[1]:g}_{name}"]
            rel = np.abs(va - vb) / np.maximum(np.abs(vb), 1e-300)
            nb, na = before[f"n_{k}"], after[f"n_{k}"]
            flips = np.flatnonzero(nb != na)
            scale = np.abs(ref).max(axis=1)
            eb = np.abs(vb - ref).max(axis=1) / scale
            ea = np.abs(va - ref).max(axis=1) / scale
            noflip = np.setdiff1d(np.arange(len(vb)), flips)
            same_threads = "" if after2 is None else f", 2 threads bitwise = {np.array_equal(va, after2[f'v_{k}'])}"
            print(f"  ng={ng:2d} rtol={rtol:g} {name:9s}: max change {rel.max():.2e} "
                  f"(without flipped triples {rel[noflip].max() if len(noflip) else 0:.2e}), "
                  f"bitwise equal {np.mean(va == vb) * 100:.0f}% of values, flips {len(flips)}/{len(vb)}{same_threads}")
            print(f"      error vs rtol-1e-13 reference: before max {eb.max():.2e}, after max {ea.max():.2e}")
            for i in flips[:8]:
                print(f"      flip triple {i}: evals {nb[i]} -> {na[i]}, error {eb[i]:.2e} -> {ea[i]:.2e}, "
                      f"change {rel[i].max():.2e}")


if __name__ == "__main__":
    main()
