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
import os
import sys
import time
from pathlib import Path

import numpy as np

import tovrane
from tovrane._checks import DEPTH_MAX, GAUSS_MAX, P_MAX, check_k_m, check_k_p
from tovrane._settings import COLUMN, POINT, TOL_MAX, TOL_MIN


# ---------------------------------------------------------------------------
# Option types: each refuses a bad value with a one-line argparse error
# ---------------------------------------------------------------------------
def _number(text: str, conv=float):
    try:
        v = conv(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if isinstance(v, float) and not math.isfinite(v):
        raise argparse.ArgumentTypeError(f"must be finite, got {text!r}")
    return v


def positive(text: str) -> float:
    v = _number(text)
    if not v > 0:
        raise argparse.ArgumentTypeError(f"must be > 0, got {text!r}")
    return v


def non_negative(text: str) -> float:
    v = _number(text)
    if not v >= 0:
        raise argparse.ArgumentTypeError(f"must be >= 0, got {text!r}")
    return v


def non_positive(text: str) -> float:
    v = _number(text)
    if not v <= 0:
        raise argparse.ArgumentTypeError(f"must be <= 0, got {text!r}")
    return v


def unit_interval(text: str) -> float:
    v = _number(text)
    if not 0 < v < 1:
        raise argparse.ArgumentTypeError(f"must be in (0, 1), got {text!r}")
    return v


def int_in(lo: int, hi: int):
    def conv(text: str) -> int:
        try:
            v = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not lo <= v <= hi:
            raise argparse.ArgumentTypeError(f"must be in {lo} .. {hi}, got {text!r}")
        return v
    conv.__name__ = "integer"
    return conv


def wavenumber_m(text: str) -> complex:
    """A complex number; what k_m must be is checked with the media (check_k_m)."""
    try:
        return complex(text.replace(" ", ""))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a complex number: {text!r} (e.g. '0.6-0.4j')") from None


def parse_args(argv=None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(
        prog="python -m tovrane",
        description="Evaluate the six near-interface Sommerfeld integrals over a sweep of "
                    "horizontal distances with both paths (adaptive point path and fixed-rule "
                    "column path), print a table and write a figure.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    med = ap.add_argument_group("media")
    med.add_argument("--freq", type=positive, default=10e6, help="frequency in Hz")
    med.add_argument("--eps-r", type=_number, default=10.0, help="relative permittivity of the ground")
    med.add_argument("--sigma", type=non_negative, default=0.01,
                     help="conductivity of the ground in S/m")
    med.add_argument("--k-p", type=positive, default=None,
                     help="upper wavenumber in 1/m (overrides --freq)")
    med.add_argument("--k-m", type=wavenumber_m, default=None,
                     help="lower wavenumber in 1/m, e.g. '0.6-0.4j' (overrides --eps-r/--sigma; "
                          "e^{+iwt}: Im k_m <= 0)")
    geo = ap.add_argument_group("geometry (metres)")
    geo.add_argument("--z", type=non_negative, default=0.10,
                     help="field height above the interface (>= 0)")
    geo.add_argument("--zp", type=non_positive, default=-0.05,
                     help="source height (<= 0, below the interface)")
    geo.add_argument("--rho-min", type=positive, default=0.01, help="smallest horizontal distance")
    geo.add_argument("--rho-max", type=positive, default=1000.0, help="largest horizontal distance")
    geo.add_argument("--n-rho", type=int_in(1, 100_000), default=31,
                     help="number of distances (log-spaced)")
    num = ap.add_argument_group("numerics")
    num.add_argument("--rtol", type=unit_interval, default=POINT["rtol"],
                     help="point path: relative tolerance")
    num.add_argument("--depth", type=int_in(1, DEPTH_MAX), default=POINT["depth"],
                     help="point path: bisection depth per segment")
    num.add_argument("--lam-mult", type=positive, default=POINT["lam_mult"],
                     help="real-axis end in units of max(k_p, |k_m|)")
    num.add_argument("--detour", type=positive, default=POINT["detour"],
                     help="head detour height parameter")
    num.add_argument("--p", type=int_in(0, P_MAX), default=COLUMN["p"],
                     help="column path: 2^p Gauss panels per interval")
    num.add_argument("--gauss", type=int_in(1, GAUSS_MAX), default=POINT["gauss"],
                     help="Gauss-Legendre points per panel")
    num.add_argument("--threads", type=int_in(0, 4096), default=0,
                     help="threads of both paths (0: the OpenMP runtime's default)")
    fil = ap.add_argument_group("fill demo (a table for a two-wire fill)")
    fil.add_argument("--no-fill", action="store_true", help="skip the fill demo")
    fil.add_argument("--fill-segments", type=int_in(2, 100_000), default=1000,
                     help="segments per wire (the fill has their square of triples)")
    fil.add_argument("--fill-tol", type=unit_interval, default=1e-8,
                     help=f"the table's tolerance (per-component metric; {TOL_MIN:g} .. "
                          f"{TOL_MAX:g})")
    ap.add_argument("--out", type=Path, default=Path("near_interface_sweep.png"),
                    help="where to write the figure (its directory must exist); the fill "
                         "demo's error plot goes next to it with the suffix _fill")
    ap.add_argument("--no-plot", action="store_true", help="skip the figures")
    ap.add_argument("--progress", action="store_true", help="show progress of both paths")
    args = ap.parse_args(argv)

    if not TOL_MIN <= args.fill_tol < TOL_MAX:
        ap.error(f"--fill-tol: must be in [{TOL_MIN:g}, {TOL_MAX:g}), got {args.fill_tol:g}")
    if args.rho_min > args.rho_max:
        ap.error(f"--rho-min ({args.rho_min:g}) must not exceed --rho-max ({args.rho_max:g})")
    try:
        args.k_p_value, args.k_m_value = media(args)
    except (TypeError, ValueError) as exc:
        ap.error(str(exc))
    if not args.no_plot:
        problem = figure_problem(args.out)
        if problem:
            ap.error(problem)
    return args


def media(args) -> tuple[float, complex]:
    """(k_p, k_m) of the options, checked as the public functions check them."""
    k_p, k_m = tovrane.wavenumbers(args.freq, args.eps_r, args.sigma)
    if args.k_p is not None:
        k_p = args.k_p
    if args.k_m is not None:
        k_m = args.k_m
    return check_k_p(k_p), check_k_m(k_m, k_p)


def figure_problem(out: Path) -> str | None:
    """Why the figure could not be written to ``out`` (checked before computing), or None."""
    parent = out.parent if str(out.parent) else Path(".")
    if not parent.is_dir():
        return f"--out: directory {str(parent)!r} does not exist"
    if not os.access(parent, os.W_OK):
        return f"--out: directory {str(parent)!r} is not writable"
    try:
        from matplotlib.figure import Figure
    except ImportError:
        return 'the figure needs matplotlib: pip install "tovrane[demo]", or pass --no-plot'
    kinds = Figure().canvas.get_supported_filetypes()
    suffix = out.suffix.lower().lstrip(".")
    if suffix not in kinds:
        return f"--out: unknown figure format {out.suffix!r} (use one of {', '.join(sorted(kinds))})"
    return None


def run(args: argparse.Namespace, stream=sys.stdout) -> dict:
    k_p, k_m = args.k_p_value, args.k_m_value
    rho = np.geomspace(args.rho_min, args.rho_max, args.n_rho)
    n_threads = args.threads or None

    print(f"k_p = {k_p:.6g} 1/m, k_m = {k_m.real:.6g}{k_m.imag:+.6g}j 1/m "
          f"(f = {args.freq:.4g} Hz, eps_r = {args.eps_r:g}, sigma = {args.sigma:g} S/m)", file=stream)
    print(f"z = {args.z:g} m, zp = {args.zp:g} m, rho = {args.rho_min:g} .. {args.rho_max:g} m "
          f"({args.n_rho} points)", file=stream)

    t0 = time.perf_counter()
    point = tovrane.six_batch(k_p, k_m, rho, args.z, args.zp, rtol=args.rtol, gauss=args.gauss,
                              lam_mult=args.lam_mult, depth=args.depth, detour=args.detour,
                              n_threads=n_threads, progress=args.progress)
    t_point = time.perf_counter() - t0

    t0 = time.perf_counter()
    cols = tovrane.six_columns(k_p, k_m, rho, args.z, args.zp, p=args.p, gauss=args.gauss,
                               lam_mult=args.lam_mult, detour=args.detour, n_threads=n_threads,
                               progress=args.progress)
    t_cols = time.perf_counter() - t0
    n_columns = np.unique(rho).size

    scale = np.maximum(np.abs(point).max(axis=1), np.finfo(float).tiny)
    rel = np.abs(point - cols).max(axis=1) / scale

    head = f"{'rho [m]':>10} " + " ".join(f"{'|I' + str(c) + '|':>10}" for c in range(6)) + f" {'rel diff':>9}"
    print(head, file=stream)
    for i in range(rho.size):
        print(f"{rho[i]:10.4g} " + " ".join(f"{abs(point[i, c]):10.4g}" for c in range(6))
              + f" {rel[i]:9.1e}", file=stream)
    print(f"point path : {t_point:8.3f} s for {rho.size} triples "
          f"({rho.size / t_point:,.0f} triples/s, each refined on its own)", file=stream)
    layout = (f"{n_columns} one-member columns" if n_columns == rho.size
              else f"{n_columns} columns")
    print(f"column path: {t_cols:8.3f} s for {rho.size} members in {layout} "
          f"({rho.size / t_cols:,.0f} members/s; one rule per column, so full columns run "
          f"far faster per member)", file=stream)
    print(f"largest relative difference between the paths: {rel.max():.2e}", file=stream)

    if not args.no_plot:
        write_figure(args.out, rho, point, cols, rel, k_p, k_m)
        print(f"figure: {args.out}", file=stream)
    out = {"rho": rho, "point": point, "columns": cols, "rel": rel,
           "t_point": t_point, "t_columns": t_cols, "k_p": k_p, "k_m": k_m}
    if not args.no_fill:
        out["fill"] = run_fill(args, k_p, k_m, stream)
    return out


def two_wires(k_p: float, n: int):
    """Segment midpoints of a wire above and a buried one, in metres.

    Both run two wavelengths along x, 0.1 wavelength apart sideways; the
    upper one climbs from 0.02 to 0.3 wavelengths, the buried one sinks
    from 0.01 to 0.2 wavelengths.  Every (field, source) pair is a triple.
    """
    lam = 2 * math.pi / k_p
    t = (np.arange(n) + 0.5) / n
    xa, za = 2 * lam * t, lam * (0.02 + 0.28 * t)
    xb, zb = 2 * lam * t, -lam * (0.01 + 0.19 * t)
    rho = np.hypot(xa[:, None] - xb[None, :], 0.1 * lam)
    return rho, np.broadcast_to(za[:, None], rho.shape), np.broadcast_to(zb[None, :], rho.shape)


def run_fill(args, k_p, k_m, stream=sys.stdout) -> dict:
    """A two-wire fill through a FillTable: build, look up, check against the exact path."""
    from tovrane._metric import component_error

    n_threads = args.threads or None
    rho, z, zp = two_wires(k_p, args.fill_segments)
    print(f"\nfill demo: {rho.size:,} triples (two wires of {args.fill_segments} segments, one "
          f"above, one buried), table tol {args.fill_tol:g}", file=stream)
    t0 = time.perf_counter()
    table = tovrane.FillTable.build(k_p, k_m, rho_max=float(rho.max()), z_max=float(z.max()),
                                    zp_min=float(zp.min()), tol=args.fill_tol,
                                    n_threads=n_threads, progress=args.progress)
    t_build = time.perf_counter() - t0
    t0 = time.perf_counter()
    vals = table(rho, z, zp, n_threads=n_threads)
    t_lookup = time.perf_counter() - t0
    cert = table.certificate
    print(f"table: built in {t_build:.1f} s, {cert['nbytes'] / 1e6:.1f} MB; certificate: worst "
          f"error {cert['max_error']:.2e} over {cert['n_verified']} held-out points", file=stream)
    print(f"lookup of the whole fill: {t_lookup:.3f} s ({rho.size / t_lookup:,.0f} triples/s)",
          file=stream)
    # The exact path on a random sample of the fill, held to a tenth of tol.
    rng = np.random.default_rng(2026)
    pick = rng.choice(rho.size, size=min(200, rho.size), replace=False)
    r, h, hp = rho.ravel()[pick], z.ravel()[pick], zp.ravel()[pick]
    t0 = time.perf_counter()
    exact = tovrane.six_batch(k_p, k_m, r, h, hp, tol=max(args.fill_tol / 10, TOL_MIN),
                              n_threads=n_threads)
    t_exact = time.perf_counter() - t0
    err = component_error(vals.reshape(-1, 6)[pick], exact, k_p).max(axis=1)
    per = t_exact / pick.size
    print(f"exact path on {pick.size} sampled triples: {t_exact:.2f} s ({per * 1e6:,.0f} us per "
          f"triple; the whole fill would take {per * rho.size / 60:,.1f} min)", file=stream)
    print(f"table against the exact path on the sample: worst error {err.max():.2e} "
          f"(tol {args.fill_tol:g})", file=stream)
    if not args.no_plot:
        path = args.out.with_name(args.out.stem + "_fill" + args.out.suffix)
        write_fill_figure(path, r, h, hp, err, args.fill_tol)
        print(f"figure: {path}", file=stream)
    return {"t_build": t_build, "t_lookup": t_lookup, "t_exact_per_triple": per,
            "sample_error": err, "certificate": cert, "n": rho.size}


def write_fill_figure(path: Path, rho, z, zp, err, tol) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 4.5))
    sc = ax.scatter(rho, np.maximum(err, 1e-17), c=z - zp, s=12, cmap="viridis")
    ax.axhline(tol, color="r", lw=1, label=f"tol = {tol:g}")
    ax.set_yscale("log")
    ax.set_xlabel("rho [m]")
    ax.set_ylabel("table error (per-component metric)")
    ax.set_title("fill table against the exact path on a sample of the two-wire fill")
    fig.colorbar(sc, ax=ax, label="z - zp [m]")
    ax.legend()
    ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(Path(path), dpi=110)
    plt.close(fig)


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
    fig.savefig(Path(path), dpi=110)
    plt.close(fig)


def main(argv=None) -> int:
    args = parse_args(argv)
    try:
        run(args)
    except KeyboardInterrupt:
        print("python -m tovrane: interrupted", file=sys.stderr)
        return 130
    except (RuntimeError, MemoryError, OSError) as exc:
        print(f"python -m tovrane: error: {exc}", file=sys.stderr)
        return 1
    return 0
