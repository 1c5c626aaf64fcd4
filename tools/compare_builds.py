"""Compare two builds of tovrane on the benchmark workloads, in one run.

    python tools/compare_builds.py --old /path/to/old/venv/bin/python [--new python]

Each interpreter evaluates the seeded point workload (recommended settings,
lossy and identical media) and the seeded column fill; the point path is
timed in alternating rounds so that both builds see the same machine load.
Printed per path and medium: the largest change of any component relative
to that component's magnitude; the triples whose adaptive decisions flipped
(their integrand-evaluation count changed; needs the test probe, built with
-Ccmake.define.TOVRANE_BUILD_PROBE=ON) and, for identical media, both
builds' errors on them against the closed form; the point path's time per
triple and the old/new ratio.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
import common as C  # noqa: E402

_WORKER = r"""
import sys, time, json, numpy as np
sys.path.insert(0, sys.argv[1])
import common as C
from tovrane import near_interface_six_batch as B, near_interface_six_columns as Col
out, mode, n_pt, reps = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
P, Q = C.POINT_RECOMMENDED, C.COLUMN_RECOMMENDED
gx, gw = C.gauss(P["ng"])
rho, z, zp = C.point_workload(n_pt)
args = (P["rtol"], P["lam_mult"], P["depth"], P["detour"], gx, gw)
if mode == "values":
    res = {}
    for name, k_m in C.MEDIA.items():
        res["point_" + name] = B(C.K_P, k_m, rho, z, zp, *args)
        try:
            from tovrane import _probe
        except ImportError:
            _probe = None
        if _probe is not None:
            cnt = [_probe.six_point_counts(C.K_P, k_m, rho[i], z[i], zp[i], *args) for i in range(n_pt)]
            res["evals_" + name] = np.array([c["head"] + c["real_axis"] + c["rays"] for c in cnt])
        r, off, zc, zpc, _ = C.column_fill(200, 64)
        gxc, gwc = C.gauss(Q["ng"])
        res["column_" + name] = Col(C.K_P, k_m, r, off, zc, zpc, Q["lam_mult"], Q["p"], Q["detour"], 0, gxc, gwc)
    np.savez(out, **res)
else:
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        B(C.K_P, C.MEDIA["lossy"], rho, z, zp, *args)
        times.append(time.perf_counter() - t0)
    with open(out, "w") as f:
        json.dump(times, f)
"""


def _run(python: str, threads: int, *args) -> None:
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    subprocess.run([python, "-c", _WORKER, str(ROOT / "bench"), *map(str, args)], check=True, env=env)


def _component_change(a: np.ndarray, b: np.ndarray) -> float:
    # Components that vanish exactly (I_2, I_3, I_5 for identical media) are
    # rounding noise; they are measured against 1e-12 of their row's largest.
    scale = np.maximum(np.abs(a), 1e-12 * np.abs(a).max(axis=1, keepdims=True))
    return float(np.max(np.abs(a - b) / np.maximum(scale, np.finfo(float).tiny)))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--old", required=True, help="python of the venv holding the old build")
    ap.add_argument("--new", default=sys.executable, help="python of the new build (default: this one)")
    ap.add_argument("--n", type=int, default=300, help="point-workload triples")
    ap.add_argument("--rounds", type=int, default=3, help="alternating timing rounds")
    ap.add_argument("--threads", type=int, default=1)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        vals = {}
        for tag, py in (("old", a.old), ("new", a.new)):
            path = Path(tmp) / f"{tag}.npz"
            _run(py, a.threads, path, "values", a.n, 0)
            with np.load(path) as f:
                vals[tag] = {k: f[k] for k in f.files}
        times = {"old": [], "new": []}
        for _ in range(a.rounds):
            for tag, py in (("old", a.old), ("new", a.new)):
                path = Path(tmp) / f"{tag}.json"
                _run(py, a.threads, path, "time", a.n, 1)
                times[tag] += json.loads(path.read_text())
    rho, z, zp = C.point_workload(a.n)
    old, new = vals["old"], vals["new"]
    print(f"{a.n} point triples, 200-column fill; OMP_NUM_THREADS={a.threads}")
    for name in C.MEDIA:
        for path in ("point", "column"):
            key = f"{path}_{name}"
            print(f"{key:18s} largest change / max(|I_c|, 1e-12 row max): {_component_change(old[key], new[key]):.2e}")
        ek = f"evals_{name}"
        if ek in old and ek in new:
            flip = np.flatnonzero(old[ek] != new[ek])
            line = f"{'point_' + name:18s} flipped decisions: {flip.size} of {a.n} triples"
            if flip.size and name == "identical":
                ref = C.exact_identical(C.K_P, rho[flip], z[flip], zp[flip])
                eo = C.rel_errors(old["point_" + name][flip], ref).max()
                en = C.rel_errors(new["point_" + name][flip], ref).max()
                line += f"; error on them vs closed form: old {eo:.2e}, new {en:.2e}"
            print(line)
    to, tn = np.median(times["old"]) / a.n * 1e6, np.median(times["new"]) / a.n * 1e6
    print(f"point path (lossy), median of {a.rounds} alternating rounds: old {to:.1f} us/triple, "
          f"new {tn:.1f} us/triple, speed-up {to / tn:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
