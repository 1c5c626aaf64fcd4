"""Error versus time of both paths driven by tol, beside the fixed settings.

    python bench/accuracy.py [--full] [--threads N]

Error is the per-component measure of tovrane._metric (worst over the rows).
References (``reference``): the closed forms for identical media; elsewhere
the column path at p = 7 with 20-point panels (agrees with mpmath to 6e-13 on
the |k_m| = 20 k_p cases checked, where the point path at rtol 1e-12 is 6e-11
off), and in the far field the V contour at another angle.
Standard workload: bench/common.py column_fill (quick: 80 columns of up to
400 members; --full: 300 of up to 1000) on the lossy ground, and
point_workload triples.  Hard cases: tests/accuracy_cases.py, tuning media
and, reported apart, the held-out medium.

Cost against the cheapest fixed p that meets tol on each column: ``ratio``
in time (one call per p, whole fill; interleaved with the tol call, the fastest of --reps rounds), ``work_ratio`` and per column
``col_ratio_max`` / ``cols_over_3`` in the work model of columns_to_tol
(node-member sums, info["work"]), which does not depend on the load.  On
the hard cases the same work figures, over the columns on which some fixed
p <= 5 meets tol (references there are themselves good to about 1e-13, so
at 1e-12 "the cheapest p" is partly chance).
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests"))

from common import (K_M_LOSSY, column_fill, exact_identical, point_workload, print_table,  # noqa: E402
                    timed, timed_min)
from accuracy_cases import (HELD_OUT_MEDIUM, HELD_OUT_SEEDS, TUNING_MEDIA, TUNING_SEEDS,  # noqa: E402
                            random_columns)

TOLS = (1e-4, 1e-6, 1e-8, 1e-10, 1e-12)
# Far references: the two V angles must agree to this.  It is their rounding
# floor for seawater at heights of 1e-6 / k_p (each 1e-13 to 4e-13 from
# mpmath there); errors below it at tol 1e-12 are within the reference's own.
REF_AGREE = 5e-13


def reference(C, gauss_legendre, k_p, k_m, rho, off, z, zp, nt):
    """Closed forms for identical media; elsewhere the column path at p = 7
    with 20 points, except in the far field, where the real axis cancels
    (seawater: 3e-8 off; at heights of 1e-6..1e-5 / k_p 1.6e-10, checked
    against mpmath): there the V contour at 20 and at 35 degrees (the
    library's runs at 30), each at the tightest tol it takes of 1e-12,
    3e-13 and 1e-13 (the tighter ones can exceed its work budget), where the
    two agree to REF_AGREE in the metric.
    The V keeps its values where its own cancellation check refuses them,
    and the second angle then vouches for them.  A far row where the two
    angles disagree keeps the column path.
    """
    from tovrane._metric import component_error

    r = np.repeat(rho, np.diff(off))
    if k_m == k_p:
        return exact_identical(k_p, r, z, zp)
    ref = C.six_columns(k_p, k_m, rho, off, z, zp, 2.0, 7, 2.0, nt, *gauss_legendre(20))
    from tovrane._accuracy import v_eligible

    far = np.flatnonzero(v_eligible(k_p, k_m, r, z, zp))
    if not far.size:
        return ref
    gx, gw = gauss_legendre(16)
    # the angles the V takes when asked for 20 and 35 degrees (it narrows
    # where the media need it): two distinct contours, or no far reference
    angles = sorted({float(C.v_angle(float(k_p), complex(k_m), a)) for a in (20.0, 35.0)})
    if len(angles) < 2 or not angles[1] - angles[0] >= 5.0:
        return ref
    best = []
    for phi in angles:
        v = np.full((far.size, 6), np.nan + 0j)
        for t in (1e-12, 3e-13, 1e-13):
            w, st, _, _ = C.six_batch_v(float(k_p), complex(k_m), r[far], z[far], zp[far], t,
                                        phi, 40, gx, gw, nt)
            ok = (st == C.STATUS_OK) | (st == C.STATUS_V_CANCELS)
            v[ok] = w[ok]
        best.append(v)
    agree = component_error(best[0], best[1], k_p).max(axis=1) <= REF_AGREE
    ref[far[agree]] = best[0][agree]
    return ref


def column_errors(err, off):
    return np.maximum.reduceat(err.max(axis=1), off[:-1])


def standard_columns(args, C, A, M, gauss_legendre):
    nc, mx = (300, 1000) if args.full else (80, 400)
    rho, off, z, zp, counts = column_fill(nc, mx)
    k_p, k_m = 1.0, K_M_LOSSY
    ref = reference(C, gauss_legendre, k_p, k_m, rho, off, z, zp, args.threads)
    gx, gw = gauss_legendre(16)
    fixed_err, fixed_t = {}, {}
    rows = []
    for p in range(0, 6):
        fixed_t[p], v = timed_min(args.reps, C.six_columns, k_p, k_m, rho, off, z, zp, 2.0, p, 2.0,
                                  args.threads, gx, gw)
        fixed_err[p] = column_errors(M.component_error(v, ref, k_p), off)
        rows.append(dict(setting=f"fixed p={p}", err=fixed_err[p].max(), seconds=fixed_t[p],
                         us_per_member=1e6 * fixed_t[p] / counts.sum()))
    for tol in TOLS:
        v, info = R.columns_to_tol(k_p, k_m, rho, off, z, zp, tol, n_threads=args.threads)
        err = column_errors(M.component_error(v, ref, k_p), off)
        # The cheapest fixed p meeting tol on each column, timed as one call per p.
        best = cheapest_p(fixed_err, tol)
        oracle = []
        for p in range(6):
            cs = np.flatnonzero(best == p)
            if cs.size:
                sub = [np.arange(off[c], off[c + 1]) for c in cs]
                so = np.concatenate([[0], np.cumsum([len(s) for s in sub])]).astype(np.int64)
                fl = np.concatenate(sub)
                oracle.append((rho[cs], so, z[fl], zp[fl], p))
        # The tol call and the oracle's calls interleaved, the fastest of
        # --reps rounds each (the machine's speed drifts over seconds).
        dt = t_oracle = float("inf")
        for _ in range(max(1, args.reps)):
            dt = min(dt, timed(R.columns_to_tol, k_p, k_m, rho, off, z, zp, tol,
                               n_threads=args.threads)[0])
            t_oracle = min(t_oracle, sum(timed(C.six_columns, k_p, k_m, r_, so, z_, zp_, 2.0, p, 2.0,
                                               args.threads, gx, gw)[0]
                                         for r_, so, z_, zp_, p in oracle))
        ok = np.isfinite(info["est"])
        # Per column, in the work model of columns_to_tol (node-member sums,
        # load-independent): its work over the cheapest fixed p's.
        fw = fixed_work(C, A, k_p, k_m, rho, off, z, zp, fixed_err, tol)
        per_col = info["work"] / fw
        rows.append(dict(setting=f"tol={tol:.0e}", err=err.max(), promised_err=err[ok].max(initial=0),
                         seconds=dt, us_per_member=1e6 * dt / counts.sum(),
                         cheapest_fixed_s=t_oracle if (best >= 0).all() else float("nan"),
                         ratio=dt / t_oracle if (best >= 0).all() else float("nan"),
                         work_ratio=info["work"].sum() / np.nansum(fw),
                         col_ratio_max=np.nanmax(per_col), cols_over_3=int((per_col > 3).sum()),
                         p_hist=" ".join(f"{q}:{n}" for q, n in zip(*np.unique(info["p"], return_counts=True))),
                         n_point=int((info["path"] == "point").sum()), n_nan=int((~ok).sum())))
    print_table(f"column path, standard fill ({len(rho)} columns, {counts.sum()} members, lossy)",
                rows, ["setting", "err", "promised_err", "seconds", "us_per_member", "cheapest_fixed_s",
                       "ratio", "work_ratio", "col_ratio_max", "cols_over_3", "p_hist", "n_point",
                       "n_nan"])


def standard_points(args, C, A, M, gauss_legendre):
    rho, z, zp = point_workload(120 if not args.full else 400)
    k_p, k_m = 1.0, K_M_LOSSY
    off = np.arange(rho.size + 1)
    ref = reference(C, gauss_legendre, k_p, k_m, rho, off, z, zp, args.threads)
    rows = []
    for rtol, ng in ((1e-4, 8), (1e-10, 16)):
        t0 = time.perf_counter()
        v, st, ev = C.six_batch(k_p, k_m, rho, z, zp, rtol, 2.0, 20, 2.0, *gauss_legendre(ng), args.threads)
        dt = time.perf_counter() - t0
        rows.append(dict(setting=f"fixed rtol={rtol:g} ng={ng}", err=M.component_error(v, ref, k_p).max(),
                         row_err=M.row_error(v, ref).max(), us_per_triple=1e6 * dt / rho.size,
                         evals=ev.mean()))
    for tol in TOLS:
        t0 = time.perf_counter()
        v, info = R.batch_to_tol(k_p, k_m, rho, z, zp, tol, n_threads=args.threads)
        dt = time.perf_counter() - t0
        rows.append(dict(setting=f"tol={tol:.0e}", err=M.component_error(v, ref, k_p).max(),
                         row_err=M.row_error(v, ref).max(), us_per_triple=1e6 * dt / rho.size,
                         evals=np.mean(info["evals"]), path=info["path"] if isinstance(info["path"], str)
                         else "columns"))
    print_table(f"point path ({rho.size} triples of point_workload, lossy)", rows,
                ["setting", "err", "row_err", "us_per_triple", "evals", "path"])


def cheapest_p(errs, tol):
    """Per column: the smallest p of errs ({p: column errors}) that meets tol, -1 where none."""
    best = np.full(len(next(iter(errs.values()))), -1)
    for p in sorted(errs, reverse=True):
        best[errs[p] <= tol] = p
    return best


def fixed_work(C, A, k_p, k_m, rho, off, z, zp, errs, tol):
    """Per column: the work of the cheapest fixed real-axis p (of errs) that
    meets tol, NaN where none does."""
    smin = np.minimum.reduceat(z - zp, off[:-1])
    m = np.diff(off)
    best = cheapest_p(errs, tol)
    return np.array([C.rule_size(k_p, k_m, float(r), float(s_), 2.0, int(b), A.COLUMN_GAUSS)
                     * (mc + A.NODE_BUILD_COST) if b >= 0 else np.nan
                     for r, s_, b, mc in zip(rho, smin, best, m)])


def hard(args, C, A, M, gauss_legendre, media, seeds, title):
    rows = []
    gx, gw = gauss_legendre(16)
    cases = {}
    for name, k_m in media.items():
        for seed in seeds:
            rho, off, z, zp = random_columns(seed)
            ref = reference(C, gauss_legendre, 1.0, k_m, rho, off, z, zp, args.threads)
            errs = {p: column_errors(M.component_error(
                C.six_columns(1.0, k_m, rho, off, z, zp, 2.0, p, 2.0, args.threads, gx, gw), ref,
                1.0), off) for p in range(6)}
            cases[name, seed] = (rho, off, z, zp, ref, errs)
    for name, k_m in media.items():
        for tol in TOLS:
            worst_c = worst_p = worst_promised = 0.0
            tc = tp = 0.0
            n = 0
            ratios, work, work_fixed = [], 0.0, 0.0
            for seed in seeds:
                rho, off, z, zp, ref, errs = cases[name, seed]
                t0 = time.perf_counter()
                v, info = R.columns_to_tol(1.0, k_m, rho, off, z, zp, tol, n_threads=args.threads)
                tc += time.perf_counter() - t0
                e = column_errors(M.component_error(v, ref, 1.0), off)
                worst_c = max(worst_c, e.max())
                ok = np.isfinite(info["est"])
                worst_promised = max(worst_promised, e[ok].max(initial=0.0))
                fw = fixed_work(C, A, 1.0, k_m, rho, off, z, zp, errs, tol)
                has = np.isfinite(fw)
                ratios.extend(info["work"][has] / fw[has])
                work += info["work"][has].sum()
                work_fixed += fw[has].sum()
                r = np.repeat(rho, np.diff(off))
                t0 = time.perf_counter()
                w, _ = R.batch_to_tol(1.0, k_m, r, z, zp, tol, n_threads=args.threads)
                tp += time.perf_counter() - t0
                worst_p = max(worst_p, M.component_error(w, ref, 1.0).max())
                n += z.size
            ratios = np.array(ratios)
            rows.append(dict(medium=name, tol=f"{tol:.0e}", columns_err=worst_c,
                             columns_promised_err=worst_promised, point_err=worst_p,
                             columns_us=1e6 * tc / n, point_us=1e6 * tp / n,
                             work_ratio=work / work_fixed if work_fixed else float("nan"),
                             col_ratio_max=ratios.max() if ratios.size else float("nan"),
                             cols_over_3=f"{int((ratios > 3).sum())}/{ratios.size}"))
    print_table(title, rows, ["medium", "tol", "columns_err", "columns_promised_err", "point_err",
                              "columns_us", "point_us", "work_ratio", "col_ratio_max",
                              "cols_over_3"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--reps", type=int, default=5, help="timings: the fastest of this many calls")
    ap.add_argument("--only", choices=["columns", "points", "hard", "held"], default=None)
    args = ap.parse_args()
    os.environ.setdefault("OMP_NUM_THREADS", str(args.threads))
    import tovrane._core as C
    global R  # the sections call the router by this name
    from tovrane import _accuracy as A, _metric as M, _router as R
    from tovrane._helpers import gauss_legendre

    if args.only in (None, "columns"):
        standard_columns(args, C, A, M, gauss_legendre)
    if args.only in (None, "points"):
        standard_points(args, C, A, M, gauss_legendre)
    if args.only in (None, "hard"):
        hard(args, C, A, M, gauss_legendre, TUNING_MEDIA, TUNING_SEEDS[:1 if not args.full else 3],
             "hard cases, tuning media (columns_to_tol / batch_to_tol)")
    if args.only in (None, "held"):
        hard(args, C, A, M, gauss_legendre, {"held_out sqrt(30-60i)": HELD_OUT_MEDIUM},
             HELD_OUT_SEEDS, "HELD-OUT medium and seeds (never tuned on)")


if __name__ == "__main__":
    main()
