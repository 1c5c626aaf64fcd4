"""The point path beside NEC-2's Sommerfeld ground code, per point, one thread.

    python bench/peer.py                                  # this checkout and the peer
    python bench/peer.py --before /tmp/old/python         # and an older tovrane beside them
    python bench/peer.py --reps 30 --rounds 3 --cache DIR

The peer is the ground-grid code of the ``necpp`` source distribution
(NEC-2's SOMNEC as ``c_ggrid``).  The script fetches the sdist with
``pip download --no-deps --no-binary :all: necpp`` into ``--cache``
(default ``~/.cache/tovrane-bench/necpp``), compiles the four sources the
ground grid needs (``c_ggrid``, ``c_evlcom``, ``electromag``,
``nec_exception``) with ``g++ -O2`` beside a small driver, and times
``c_ggrid::initialize()`` + ``c_ggrid::sommerfeld(eps_r, sigma,
wavelength)``: one fill of its 267-point interpolation grid (257 points by
numerical integration of its six Sommerfeld integrals, to its relative
criterion of 1e-4, and 10 in closed form at R = 0), so "per point" is the
fill over 267.  Nothing of it is kept in this repository or needed at run
time by tovrane.

The media: the standard point workload's (bench/common.py: k_p = 1 over
k_m = sqrt(10 - 5i)) as NEC's inputs.  NEC normalises lengths to the
wavelength and takes the lower medium's relative permittivity
``eps_r - i sigma lambda eta0 / (2 pi)`` (e^{+i omega t}, as here): with
k_p = 1 the wavelength is 2 pi (metres), (k_m / k_p)^2 = 10 - 5i gives
eps_r = 10 and sigma = 5 / eta0 S/m; the driver prints the complex
permittivity it formed (checked against 10 - 5i).  The geometry is not
the same problem: NEC's grid has source and field point both above the
ground (R up to 1 wavelength), ours a field point above and a source
below; both are six Sommerfeld integrals a point.

Ours: the public ``tovrane.six_batch(k_p, k_m, rho, z, zp, tol=...)`` on
the standard point workload (``common.point_workload(--n)``, lossy
medium) at tol 1e-4, 1e-6 and 1e-10, per triple; ``--before DIR`` runs
the same calls with ``PYTHONPATH=DIR`` (a checkout's ``python/`` with its
compiled modules copied in).  Every side runs in a process of its own with
OMP_NUM_THREADS=1 (``n_threads=1``); times are process CPU seconds, the
best of ``--reps`` calls, and the sides take turns for ``--rounds`` rounds
(the best over all rounds is kept), so the machine's drift hits all of
them.  Also printed: each side's worst per-component error on the
workload against this checkout's ``six_batch(tol=1e-12)``.
"""

from __future__ import annotations

import argparse
import glob
import json
import math
import os
import subprocess
import sys
import tarfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
AFTER = os.path.join(os.path.dirname(HERE), "python")
TOLS = (1e-4, 1e-6, 1e-10)
GRID_POINTS = 267  # NEC's ground grid: 11 x 10 + 17 x 5 + 9 x 8
ETA0 = 4e-7 * math.pi * 299_792_458.0  # free-space impedance (ohm)
SOURCES = ("c_ggrid.cpp", "c_evlcom.cpp", "electromag.cpp", "nec_exception.cpp")

DRIVER = r"""
#include <time.h>
#include <cstdio>
#include <cstdlib>
#include "c_ggrid.h"

static double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const double eps_r = atof(argv[1]), sigma = atof(argv[2]), wavelength = atof(argv[3]);
    const int reps = atoi(argv[4]);
    c_ggrid g;
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const double t0 = cpu_seconds();
        g.initialize();
        g.sommerfeld(eps_r, sigma, wavelength);
        const double t = cpu_seconds() - t0;
        if (t < best) best = t;
    }
    // a checksum of the grid, so the fill cannot be dropped
    double sum = 0.0;
    for (int i = 0; i < 440; ++i) sum += std::abs(g.m_ar1[i]);
    printf("%.9e %.17g %.17g %.17g\n", best, real(g.m_epscf), imag(g.m_epscf), sum);
    return 0;
}
"""


def peer_binary(cache: str) -> tuple[str, str]:
    """The peer's driver, built once into cache (the sdist fetched with pip), and the sdist."""
    exe = os.path.join(cache, "somnec_driver")
    if os.path.exists(exe):
        return exe, sorted(glob.glob(os.path.join(cache, "necpp-*.tar.gz")))[-1]
    os.makedirs(cache, exist_ok=True)
    sdists = glob.glob(os.path.join(cache, "necpp-*.tar.gz"))
    if not sdists:
        subprocess.run([sys.executable, "-m", "pip", "download", "--no-deps", "--no-binary", ":all:",
                        "necpp", "-d", cache], check=True, stdout=subprocess.DEVNULL)
        sdists = glob.glob(os.path.join(cache, "necpp-*.tar.gz"))
    sdist = sorted(sdists)[-1]
    top = os.path.join(cache, os.path.basename(sdist)[:-len(".tar.gz")])
    if not os.path.isdir(top):
        with tarfile.open(sdist) as tf:
            tf.extractall(cache, filter="data")
    src = os.path.join(top, "necpp_src", "src")
    build = os.path.join(cache, "build")
    os.makedirs(build, exist_ok=True)
    # config.h is generated by necpp's CMake; the ground code needs only its guard
    with open(os.path.join(build, "config.h"), "w") as fh:
        fh.write('#pragma once\n#define NECPP_VERSION "bench"\n#define NECPP_BUILD_DATE "bench"\n')
    with open(os.path.join(build, "driver.cpp"), "w") as fh:
        fh.write(DRIVER)
    cmd = ["g++", "-O2", "-std=c++17", "-I", build, "-I", src, "-I", os.path.join(src, "eigen"),
           os.path.join(build, "driver.cpp"), *(os.path.join(src, s) for s in SOURCES),
           "-o", exe + ".tmp"]
    subprocess.run(cmd, check=True)
    os.replace(exe + ".tmp", exe)
    return exe, sdist


def nec_media(k_m: complex, k_p: float = 1.0):
    """(eps_r, sigma S/m, wavelength m) of NEC for k_p over k_m (e^{+i omega t})."""
    eps = (k_m / k_p) ** 2
    wavelength = 2 * math.pi / k_p
    return eps.real, -eps.imag * 2 * math.pi / (wavelength * ETA0), wavelength


def peer_time(exe: str, media, reps: int):
    out = subprocess.run([exe, *(repr(float(x)) for x in media), str(reps)], check=True,
                         capture_output=True, text=True, env=dict(os.environ, OMP_NUM_THREADS="1"))
    best, er, ei, _ = (float(x) for x in out.stdout.split())
    return best, complex(er, ei)


def worker(n: int, reps: int) -> None:
    sys.path.insert(0, HERE)
    from common import K_M_LOSSY, K_P, point_workload

    import tovrane

    rho, z, zp = point_workload(n)
    tovrane.six_batch(K_P, K_M_LOSSY, rho[:8], z[:8], zp[:8], tol=1e-6, n_threads=1)  # warm-up
    out = {}
    for tol in TOLS:
        best = math.inf
        for _ in range(reps):
            t0 = time.process_time()
            vals = tovrane.six_batch(K_P, K_M_LOSSY, rho, z, zp, tol=tol, n_threads=1)
            best = min(best, time.process_time() - t0)
        out[repr(tol)] = {"seconds": best, "values": [[v.real, v.imag] for v in vals.ravel()]}
    print(json.dumps(out))


def run_side(path: str, n: int, reps: int) -> dict:
    from common import run_worker

    return run_worker(__file__, path, ["--n", str(n), "--reps", str(reps)])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--before", help="PYTHONPATH of an older tovrane to time beside this one")
    ap.add_argument("--n", type=int, default=200, help="triples of the point workload")
    ap.add_argument("--reps", type=int, default=30, help="calls per side and round (best kept)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cache", default=os.path.join(os.path.expanduser("~"), ".cache",
                                                   "tovrane-bench", "necpp"))
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.n, args.reps)
        return

    sys.path.insert(0, HERE)
    from common import K_M_LOSSY, K_P, point_workload

    exe, sdist = peer_binary(args.cache)
    media = nec_media(K_M_LOSSY, K_P)
    sides = {"after": AFTER, **({"before": args.before} if args.before else {})}
    peer_best = math.inf
    best = {s: {} for s in sides}
    values = {}
    for _ in range(args.rounds):
        t, eps = peer_time(exe, media, args.reps)
        peer_best = min(peer_best, t)
        for name, path in sides.items():
            res = run_side(path, args.n, args.reps)
            for tol, r in res.items():
                best[name][tol] = min(best[name].get(tol, math.inf), r["seconds"])
                values[name, tol] = np.array(r["values"]).view(complex).reshape(-1, 6)
    if abs(eps - (K_M_LOSSY / K_P) ** 2) > 1e-3:
        sys.exit(f"NEC formed eps {eps}, not {(K_M_LOSSY / K_P) ** 2}")

    # reference: this checkout's tightest tol, in this process
    os.environ["OMP_NUM_THREADS"] = "1"
    sys.path.insert(0, AFTER)
    import tovrane
    from tovrane._metric import component_error

    rho, z, zp = point_workload(args.n)
    ref = tovrane.six_batch(K_P, K_M_LOSSY, rho, z, zp, tol=1e-12, n_threads=1)

    peer_us = 1e6 * peer_best / GRID_POINTS
    print(f"NEC-2 ground grid ({os.path.basename(sdist)[:-len('.tar.gz')]}): eps_r {media[0]:g}, "
          f"sigma {media[1]:.6g} S/m, wavelength {media[2]:.6g} m -> eps {eps:.6g}")
    print(f"one thread, process CPU time, best of {args.reps} calls x {args.rounds} rounds; "
          f"ours: six_batch on {args.n} triples of the point workload")
    print(f"{'what':28s} {'us/point':>9s} {'peer/ours':>9s} {'before/after':>12s} {'max err':>9s}")
    print(f"{'NEC-2 sommerfeld (267 pts)':28s} {peer_us:9.1f} {1.0:9.2f} {'':>12s} {'(1e-4 rel)':>9s}")
    for tol in TOLS:
        key = repr(tol)
        for name in sides:
            us = 1e6 * best[name][key] / args.n
            err = component_error(values[name, key], ref, K_P).max()
            ratio = (f"{best['before'][key] / best['after'][key]:12.2f}"
                     if name == "after" and "before" in best else f"{'':>12s}")
            label = f"six_batch tol={tol:g} {name}"
            print(f"{label:28s} {us:9.1f} {peer_us / us:9.2f} {ratio} {err:9.1e}")


if __name__ == "__main__":
    main()
