"""The main job: one realistic near-interface sweep with both evaluation paths.

Default scenario: a 10 MHz source 5 cm below the surface of lossy ground
(relative permittivity 10, conductivity 0.01 S/m) and field points 10 cm above
it in air, at horizontal distances from 1 cm to 1 km.  With the e^{+i omega t}
time convention the wavenumbers are

    k_p = omega / c                                     (air, real)
    k_m = k_p * sqrt(eps_r - i sigma / (omega eps_0))   (ground, Im k_m < 0)

Both paths evaluate the six integrals at every distance; the table shows
|I_c| from the point path, the largest relative difference between the two
paths and the time each path took; the figure plots |I_c| against rho for
both paths and their relative difference.
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from pathlib import Path

import numpy as np

from tovrane._helpers import gauss_legendre, six_columns
from tovrane._near_interface_accel import near_interface_six_batch

C0 = 299_792_458.0
EPS0 = 8.8541878128e-12


def wavenumbers(freq_hz: float, eps_r: float, sigma: float) -> tuple[float, complex]:
    """(k_p, k_m) of air over a lossy medium; the root with Im k_m < 0."""
    omega = 2.0 * math.pi * freq_hz
    k_p = omega / C0
    k_m = k_p * np.sqrt(complex(eps_r, -sigma / (omega * EPS0)))
    if k_m.imag > 0:  # the principal root already has Im <= 0; keep the choice explicit
        k_m = -k_m
    return k_p, complex(k_m)


def parse_args(argv=None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(
        prog="python -m tovrane",
        description="Evaluate the six near-interface Sommerfeld integrals over a sweep of "
                    "horizontal distances with both paths (adaptive point path and fixed-rule "
                    "column path), print a table and write a figure.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    med = ap.add_argument_group("media")
    med.add_argument("--freq", type=float, default=10e6, help="frequency in Hz")
    med.add_argument("--eps-r", type=float, default=10.0, help="relative permittivity of the ground")
    med.add_argument("--sigma", type=float, default=0.01, help="conductivity of the ground in S/m")
    med.add_argument("--k-p", type=float, default=None,
                     help="upper wavenumber in 1/m (overrides --freq)")
    med.add_argument("--k-m", type=complex, default=None,
                     help="lower wavenumber in 1/m, e.g. '0.6-0.4j' (overrides --eps-r/--sigma; "
                          "give the root with Im k_m <= 0)")
    geo = ap.add_argument_group("geometry (metres)")
    geo.add_argument("--z", type=float, default=0.10, help="field height above the interface (>= 0)")
    geo.add_argument("--zp", type=float, default=-0.05, help="source height (<= 0, below the interface)")
    geo.add_argument("--rho-min", type=float, default=0.01, help="smallest horizontal distance")
    geo.add_argument("--rho-max", type=float, default=1000.0, help="largest horizontal distance")
    geo.add_argument("--n-rho", type=int, default=31, help="number of distances (log-spaced)")
    num = ap.add_argument_group("numerics")
    num.add_argument("--rtol", type=float, default=1e-10, help="point path: relative tolerance")
    num.add_argument("--depth", type=int, default=20, help="point path: bisection budget per segment")
    num.add_argument("--lam-mult", type=float, default=2.0,
                     help="real-axis end in units of max(k_p, |k_m|)")
    num.add_argument("--detour", type=float, default=2.0, help="head detour height parameter")
    num.add_argument("--p", type=int, default=1, help="column path: 2^p Gauss panels per interval")
    num.add_argument("--gauss", type=int, default=16, help="Gauss-Legendre points per panel")
    num.add_argument("--threads", type=int, default=0,
                     help="column path threads (0: OpenMP's count; the point path follows OMP_NUM_THREADS)")
    ap.add_argument("--out", type=Path, default=Path("near_interface_sweep.png"),
                    help="where to write the figure")
    ap.add_argument("--no-plot", action="store_true", help="skip the figure")
    return ap.parse_args(argv)


def run(args: argparse.Namespace, stream=sys.stdout) -> dict:
    k_p, k_m = wavenumbers(args.freq, args.eps_r, args.sigma)
    if args.k_p is not None:
        k_p = args.k_p
    if args.k_m is not None:
        k_m = complex(args.k_m)
    rho = np.geomspace(args.rho_min, args.rho_max, args.n_rho)
    z = np.full_like(rho, args.z)
    zp = np.full_like(rho, args.zp)
    gx, gw = gauss_legendre(args.gauss)

    print(f"k_p = {k_p:.6g} 1/m, k_m = {k_m.real:.6g}{k_m.imag:+.6g}j 1/m "
          f"(f = {args.freq:.4g} Hz, eps_r = {args.eps_r:g}, sigma = {args.sigma:g} S/m)", file=stream)
    print(f"z = {args.z:g} m, zp = {args.zp:g} m, rho = {args.rho_min:g} .. {args.rho_max:g} m "
          f"({args.n_rho} points)", file=stream)

    # The point path in chunks, so that a long sweep shows progress.
    t0 = time.perf_counter()
    chunks = []
    step = max(1, args.n_rho // 10)
    for lo in range(0, args.n_rho, step):
        hi = min(args.n_rho, lo + step)
        chunks.append(near_interface_six_batch(k_p, k_m, rho[lo:hi], z[lo:hi], zp[lo:hi],
                                               args.rtol, args.lam_mult, args.depth,
                                               args.detour, gx, gw))
        if time.perf_counter() - t0 > 3.0 and hi < args.n_rho:
            print(f"  point path: {hi}/{args.n_rho} distances", file=stream, flush=True)
    point = np.concatenate(chunks) if chunks else np.zeros((0, 6), complex)
    t_point = time.perf_counter() - t0

    t0 = time.perf_counter()
    cols = six_columns(k_p, k_m, rho, z, zp, lam_mult=args.lam_mult, p=args.p,
                       detour=args.detour, n_threads=args.threads, gauss=(gx, gw))
    t_cols = time.perf_counter() - t0

    scale = np.maximum(np.abs(point).max(axis=1), np.finfo(float).tiny)
    rel = np.abs(point - cols).max(axis=1) / scale

    head = f"{'rho [m]':>10} " + " ".join(f"{'|I' + str(c) + '|':>10}" for c in range(6)) + f" {'rel diff':>9}"
    print(head, file=stream)
    for i in range(rho.size):
        print(f"{rho[i]:10.4g} " + " ".join(f"{abs(point[i, c]):10.4g}" for c in range(6))
              + f" {rel[i]:9.1e}", file=stream)
    print(f"point path : {t_point:8.3f} s  ({rho.size / t_point:,.0f} triples/s)", file=stream)
    print(f"column path: {t_cols:8.3f} s  ({rho.size / t_cols:,.0f} members/s)", file=stream)
    print(f"largest relative difference between the paths: {rel.max():.2e}", file=stream)

    if not args.no_plot:
        write_figure(args.out, rho, point, cols, rel, k_p, k_m)
        print(f"figure: {args.out}", file=stream)
    return {"rho": rho, "point": point, "columns": cols, "rel": rel,
            "t_point": t_point, "t_columns": t_cols, "k_p": k_p, "k_m": k_m}


def write_figure(path: Path, rho, point, cols, rel, k_p, k_m) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax, ax2) = plt.subplots(2, 1, figsize=(8, 8), sharex=True,
                                  gridspec_kw={"height_ratios": [3, 1]})
    for c in range(6):
        line, = ax.loglog(rho, np.abs(point[:, c]), label=f"|I{c}| point")
        ax.loglog(rho, np.abs(cols[:, c]), "o", ms=3, color=line.get_color(), mfc="none")
    ax.set_ylabel("|I_c|")
    ax.set_title(f"k_p = {k_p:.4g}, k_m = {k_m.real:.4g}{k_m.imag:+.4g}j   "
                 "(lines: point path, circles: column path)")
    ax.legend(ncol=3, fontsize=8)
    ax.grid(True, which="both", alpha=0.3)
    ax2.loglog(rho, np.maximum(rel, 1e-17), "k.-")
    ax2.set_xlabel("rho [m]")
    ax2.set_ylabel("max rel. difference")
    ax2.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    path = Path(path)
    if path.parent and not path.parent.exists():
        path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv=None) -> int:
    run(parse_args(argv))
    return 0
