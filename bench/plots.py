"""Error-versus-time figures (matplotlib, Agg)."""

from __future__ import annotations

import math
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def _floor(v, lo=1e-17):
    return max(v, lo) if not math.isnan(v) else float("nan")


def point_sweep(rows, path):
    fig, ax = plt.subplots(figsize=(8, 6))
    grids = sorted({r["family"] for r in rows if r["family"].startswith("rtol x ng")})
    styles = ["-", "--"]
    for gi, fam in enumerate(grids):
        grid = [r for r in rows if r["family"] == fam and not r["failed"]]
        for ng in sorted({r["ng"] for r in grid}):
            sel = sorted((r for r in grid if r["ng"] == ng), key=lambda r: -r["rtol"])
            ax.plot([r["us_per_triple"] for r in sel], [_floor(r["max_err"]) for r in sel], "o" + styles[gi % 2],
                    label=f"{fam.split(', ')[1]}, ng={ng}", ms=4)
            for r in sel:
                ax.annotate(f"{r['rtol']:.0e}", (r["us_per_triple"], _floor(r["max_err"])),
                            fontsize=5, xytext=(3, 3), textcoords="offset points")
    markers = {"lam_mult": "s", "depth": "^", "detour": "D", "combined": "*"}
    for fam, mk in markers.items():
        sel = [r for r in rows if r["family"] == fam and not r["failed"]]
        if not sel:
            continue
        label = "combined candidates" if fam == "combined" else f"{fam} (others default)"
        ax.scatter([r["us_per_triple"] for r in sel], [_floor(r["max_err"]) for r in sel],
                   marker=mk, s=40 if fam != "combined" else 90,
                   facecolors="none" if fam != "combined" else "gold", edgecolors="k", label=label)
        for r in sel:
            txt = (f"rtol={r['rtol']:.0e} ng={r['ng']} lm={r['lam_mult']:g}" if fam == "combined"
                   else f"{fam}={r[fam]:g}")
            ax.annotate(txt, (r["us_per_triple"], _floor(r["max_err"])), fontsize=5,
                        xytext=(3, -8), textcoords="offset points")
    _finish_sweep(fig, ax, path, "CPU time per triple [us], 1 thread",
                  "Point path: error vs time (labels: rtol)")


def _finish_sweep(fig, ax, path, xlabel, title):
    """Log-log error-versus-time axes, legend, and the PNG."""
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel(xlabel)
    ax.set_ylabel("max relative error vs closed form (identical media)")
    ax.set_title(title)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=6, ncol=2)
    fig.tight_layout()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fig.savefig(path, dpi=120)
    plt.close(fig)


def column_sweep(rows, path):
    fig, ax = plt.subplots(figsize=(8, 6))
    grids = [f for f in dict.fromkeys(r["family"] for r in rows) if f.startswith("p x ng")]
    styles = ["-", "--"]
    for gi, fam in enumerate(grids):
        grid = [r for r in rows if r["family"] == fam]
        for ng in sorted({r["ng"] for r in grid}):
            sel = sorted((r for r in grid if r["ng"] == ng), key=lambda r: r["p"])
            ax.plot([r["us_per_member"] for r in sel], [_floor(r["max_err"]) for r in sel], "o" + styles[gi % 2],
                    label=f"{fam.split(', ')[1]}, ng={ng}", ms=4)
            for r in sel:
                ax.annotate(f"p={r['p']}", (r["us_per_member"], _floor(r["max_err"])), fontsize=5,
                            xytext=(3, 3), textcoords="offset points")
    markers = {"detour": "D", "lam_mult": "s"}
    for fam, mk in markers.items():
        sel = [r for r in rows if r["family"] == fam]
        if sel:
            ax.scatter([r["us_per_member"] for r in sel], [_floor(r["max_err"]) for r in sel], marker=mk, s=36,
                       facecolors="none", edgecolors="k", label=f"{fam} family (ng=16)")
            for r in sel:
                ax.annotate(f"{fam}={r[fam]:g},p={r['p']}", (r["us_per_member"], _floor(r["max_err"])),
                            fontsize=5, xytext=(3, -8), textcoords="offset points")
    ax.axhline(1e-10, color="gray", ls="--", lw=0.8)
    _finish_sweep(fig, ax, path, "CPU time per member [us], n_threads=1",
                  "Column path: error vs time (labels: p)")


def throughput(point_rows, column_rows, path):
    """Scaling 1 -> 2 threads of both paths, and the column loop against its ceiling."""
    fig, (a, b) = plt.subplots(1, 2, figsize=(10, 4))
    for med in sorted({r["medium"] for r in point_rows}):
        sel = sorted((r for r in point_rows if r["medium"] == med), key=lambda r: r["threads"])
        a.plot([r["threads"] for r in sel], [r["triples_per_s"] for r in sel], "o-", label=f"point, {med}")
    a.set_xlabel("threads")
    a.set_ylabel("triples / s")
    a.set_title("Point path throughput")
    a.grid(True, alpha=0.3)
    a.legend(fontsize=8)
    t = [r["n_threads"] for r in column_rows]
    w = 0.25
    b.bar([x - w for x in t], [r["products_per_s"] / 1e6 for r in column_rows], w, label="whole fill")
    b.bar(t, [r["loop_products_per_s"] / 1e6 for r in column_rows], w, label="member loop (fill - rules)")
    b.bar([x + w for x in t], [r["ceiling_products_per_s"] / 1e6 for r in column_rows], w, label="mvec ceiling")
    b.set_xticks(t)
    b.set_xlabel("n_threads")
    b.set_ylabel("member-node products / s [1e6]")
    b.set_title("Column path against the ceiling")
    b.grid(True, axis="y", alpha=0.3)
    b.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def growth(rows, info, size_rows, path):
    """Column path time against the member count (with the fitted power law) and against column size."""
    fig, (a, b) = plt.subplots(1, 2, figsize=(10, 4))
    n = [r["members"] for r in rows]
    a.loglog(n, [r["seconds"] for r in rows], "o-", label="measured (n_threads=1)")
    if "exponent" in info:
        lo, hi = (float(x) for x in info["fit_range"].split(".."))
        xs = [x for x in n if lo * 0.9 <= x <= hi * 1.1]
        a.loglog(xs, [math.exp(info["intercept"]) * x ** info["exponent"] for x in xs], "--",
                 label=f"fit: exponent {info['exponent']:.3f}")
    a.set_xlabel("members")
    a.set_ylabel("CPU seconds")
    a.set_title("Column path: cost against members (fixed columns)")
    a.grid(True, which="both", alpha=0.3)
    a.legend(fontsize=8)
    b.semilogx([r["members_per_column"] for r in size_rows], [r["ns_per_product"] for r in size_rows], "o-")
    for r in size_rows:
        b.annotate(f"{r['columns']} columns", (r["members_per_column"], r["ns_per_product"]), fontsize=7,
                   xytext=(3, 3), textcoords="offset points")
    b.set_xlabel("members per column")
    b.set_ylabel("ns per member-node product")
    b.set_title(f"Column size at {size_rows[0]['members']} members")
    b.set_ylim(bottom=0)
    b.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)

