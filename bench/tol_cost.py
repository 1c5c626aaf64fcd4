"""Cost against tol on every tol-driven public path: a looser tol must not cost more.

    python bench/tol_cost.py [--reps 3] [--only point,wires,column,grid,hard,far] [--fine]

For each workload and path it calls the public function (``six_batch``,
``six_columns``, ``six_grid``) at tol = 1e-4, 1e-6, 1e-8, 1e-10 and 1e-12
(``--fine``: 25 tols, three per decade from 1e-4 to 1e-12) on one thread,
the tols interleaved in each of ``--reps`` rounds, and prints
per tol the work in the model of ``tovrane._accuracy`` (``info["work"]``
summed: node builds, node-member sums and point-path integrand evaluations,
in node-member sums; deterministic, the primary figure), the point-path
integrand evaluations (``info["evals"]`` summed), the CPU time (fastest
round; the machine is shared, so second to the work) and which routes
served.  ``inv`` flags an inversion: ``WORK x`` when some tighter tol's
work is smaller (x: this tol's work over the smallest tighter one's),
``cpu x`` when some tighter tol's CPU time is more than 15 % smaller
(timing noise below that), both against the tighter calls that certified
every column; ``uncert x`` when the cheaper tighter call left some column
uncertified (est NaN or above tol: the point path without a promise, for
columns whose terms cancel too much for tol; cheaper for not doing the
job), and ``(uncert)`` marks such a call.  With ``--fine`` only the
flagged rows are printed, then each workload's worst ratios.

Workloads (k_p = 1 unless said):

* ``point``: the standard point workload (common.point_workload, 200
  triples, lossy ground), ``six_batch``;
* ``wires``: a horizontal half-wave dipole of 51 segments 2 m over moist
  ground (eps_r 15, sigma 0.01 S/m) at 7 MHz and a buried wire of 51
  segments at 0.5 m depth, both along x with the same centre and length, the
  buried one 3 m aside in y: all 2,601 segment-midpoint pairs as triples
  (rho, z = 2, zp = -0.5), by ``six_batch`` and ``six_columns``;
* ``column``: the standard column fill, 40 columns of up to 200 members
  (common.column_fill), ``six_columns``;
* ``grid``: 8 rho log-spaced 0.01 .. 30, 16 field heights 0.01 .. 1 and
  16 source heights -0.01 .. -1, ``six_grid``;
* ``hard``: the seeded columns of tests/accuracy_cases.py (seed 101, up
  to six members each) for every tuning medium and the held-out one, as
  triples to ``six_batch`` and as columns to ``six_columns``;
* ``far``: far columns of every tuning medium and the held-out one (seed
  101's draw with rho 2 .. 100 / k_p, heights 1e-6 .. 0.3 / k_p and up to
  twelve members, the columns whose members are all ``v_eligible``), by
  ``six_columns``: the V rules' ladder, probed whole or not.

``--fine`` defaults to ``--only hard,far``; ``--seeds 101,102,103`` draws
those cases from each seed.  ``--per-column``: the same cases by
``six_columns`` at the 25 tols, each column's work (``info["work"]``)
against its work at the tighter tols where it was certified: the count of
column inversions and the worst ratio per route pair.

``--overhead [--old PATH]``: the Python overhead of two small calls at tol
1e-8 (``six_batch`` on 200 triples of the point workload, ``six_columns`` on
the same heights in 50 columns): per call the best wall time and the best
time outside the compiled calls, this package's and (``--old``: another
copy of ``python/``, on this checkout's compiled modules) the other's, in
one worker process per side and block, the sides in turn.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests"))
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from common import K_M_LOSSY, column_fill, point_workload, print_table, two_wires  # noqa: E402
from accuracy_cases import HELD_OUT_MEDIUM, TUNING_MEDIA, random_columns  # noqa: E402

TOLS = (1e-4, 1e-6, 1e-8, 1e-10, 1e-12)
FINE_TOLS = tuple(float(f"{t:.3g}") for t in np.geomspace(1e-4, 1e-12, 25))
CPU_NOISE = 1.15


def wires():
    """k_p, k_m and the (rho, z, zp) of the two-wire case (SI units)."""
    import tovrane

    k_p, k_m = tovrane.wavenumbers(7e6, eps_r=15.0, sigma=0.01)
    return (k_p, k_m) + two_wires(7e6)


def cases(only, seeds=(101,)):
    """(workload, path, callable(tol) -> (values, info)); ``seeds``: those of
    the hard cases and far columns."""
    import tovrane

    out = []

    def add(name, fn, *args):
        out.append((name, fn.__name__,
                    lambda tol: fn(*args, tol=tol, n_threads=1, info=True)))

    if "point" in only:
        add("point workload (200), lossy", tovrane.six_batch, 1.0, K_M_LOSSY, *point_workload(200))
    if "wires" in only:
        w = wires()
        add("wires 51 x 51, 7 MHz", tovrane.six_batch, *w)
        add("wires 51 x 51, 7 MHz", tovrane.six_columns, *w)
    if "column" in only:
        rho, off, z, zp, _ = column_fill(40, 200)
        add("column fill (40), lossy", tovrane.six_columns, 1.0, K_M_LOSSY,
            np.repeat(rho, np.diff(off)), z, zp)
    if "grid" in only:
        add("grid 8 rho x 16 x 16, lossy", tovrane.six_grid, 1.0, K_M_LOSSY,
            np.geomspace(0.01, 30.0, 8), np.linspace(0.01, 1.0, 16), -np.linspace(0.01, 1.0, 16))
    media = dict(TUNING_MEDIA, held_out=HELD_OUT_MEDIUM)
    tag = (lambda seed: f" {seed}") if len(seeds) > 1 else (lambda seed: "")
    for seed in seeds if "hard" in only else ():
        for name, k_m in media.items():
            rho, off, z, zp = random_columns(seed)
            r = np.repeat(rho, np.diff(off))
            add(f"hard {name}{tag(seed)}", tovrane.six_batch, 1.0, k_m, r, z, zp)
            add(f"hard {name}{tag(seed)}", tovrane.six_columns, 1.0, k_m, r, z, zp)
    for seed in seeds if "far" in only else ():
        from tovrane._accuracy import v_eligible

        for name, k_m in media.items():
            rho, off, z, zp = random_columns(seed, n_columns=16, max_members=12,
                                             rho_range=(2.0, 100.0), h_range=(1e-6, 0.3))
            r = np.repeat(rho, np.diff(off))
            far = v_eligible(1.0, k_m, r, z, zp)
            keep = np.repeat(np.logical_and.reduceat(far, off[:-1]), np.diff(off))
            add(f"far {name}{tag(seed)}", tovrane.six_columns, 1.0, k_m, r[keep], z[keep],
                zp[keep])
    return out


def call_work(info) -> float:
    """The call's work in node-member sums (info["work"] summed)."""
    return float(np.sum(info["work"]))


def routes(info) -> str:
    """Members per contour (V, real: point path; column: rules)."""
    names, counts = np.unique(np.asarray(info["contour"]).ravel(), return_counts=True)
    return " ".join(f"{n}:{c}" for n, c in zip(names, counts))


def measure(fn, reps, tols):
    import warnings

    res = {t: dict(cpu=math.inf) for t in tols}
    for _ in range(reps):
        for tol in tols:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                t0 = time.process_time()
                _, info = fn(tol)
                dt = time.process_time() - t0
            r = res[tol]
            r["cpu"] = min(r["cpu"], dt)
            r["work"] = call_work(info)
            r["evals"] = int(np.sum(info["evals"]))
            r["routes"] = routes(info) if "contour" in info else ""
            r["certified"] = bool(np.all(np.asarray(info["est"]) <= tol))
            if "rule" in info:  # six_columns: per column, in rho order at every tol
                r["col_work"] = np.asarray(info["work"], dtype=float)
                r["col_ok"] = np.asarray(info["est"]) <= tol
                r["col_kind"] = [("V" if k == "V" else "rules" if k else "point")
                                 for k in info["rule"]]
    return res


def column_inversions(res, tols):
    """Per column of a six_columns workload and tol: its work over the least
    of its work at tighter tols where it was certified, where that is more
    (a column's share: rules over every level it climbed, or its point
    path's evaluations).  Returns the ratios and, per ratio, the routes
    (this tol's -> the cheaper tighter one's)."""
    out = []
    for i, tol in enumerate(tols):
        r = res[tol]
        for c, w in enumerate(r["col_work"]):
            tighter = [(res[t]["col_work"][c], res[t]["col_kind"][c]) for t in tols[i + 1:]
                       if res[t]["col_ok"][c]]
            if tighter:
                w_min, kind = min(tighter)
                if w > w_min:
                    out.append((w / w_min, f"{r['col_kind'][c]} -> {kind}"))
    return out


def per_column(args, tols, seeds):
    """--per-column: column inversions of six_columns on the hard cases and
    far columns, per workload kind and route pair."""
    from collections import Counter

    only = set((args.only or "hard,far").split(","))
    count, worst, n_cells = Counter(), {}, Counter()
    for name, path, fn in cases(only, seeds):
        if path != "six_columns":
            continue
        res = measure(fn, 1, tols)
        kind = name.split()[0]
        n_cells[kind] += len(res[tols[0]]["col_work"]) * len(tols)
        for ratio, routes_ in column_inversions(res, tols):
            count[(kind, routes_)] += 1
            worst[(kind, routes_)] = max(worst.get((kind, routes_), 0.0), ratio)
    rows = [dict(workload=k, routes=r, inversions=n, worst=worst[(k, r)],
                 of=n_cells[k]) for (k, r), n in sorted(count.items())]
    print_table(f"column inversions of six_columns over {len(tols)} tols, seeds "
                f"{','.join(map(str, seeds))} (a column costlier than at some tighter tol "
                "where it was certified; routes: this tol's -> the tighter one's; of: "
                "columns x tols)", rows, ["workload", "routes", "inversions", "worst", "of"])


def inversions(res, tols):
    """Per tol: (work ratio, CPU ratio, uncertified work ratio) against the
    cheapest tighter tol whose call certified every column (None where
    there is no inversion; CPU within CPU_NOISE is none); the third against
    the cheapest tighter call that left some column uncertified (est above
    tol or NaN: the point path without a promise), which is cheaper for
    not doing the job."""
    out = []
    for i, tol in enumerate(tols):
        r = res[tol]
        tighter = [res[t] for t in tols[i + 1:] if res[t]["certified"]]
        w_min = min((t["work"] for t in tighter), default=math.inf)
        c_min = min((t["cpu"] for t in tighter), default=math.inf)
        u_min = min((res[t]["work"] for t in tols[i + 1:] if not res[t]["certified"]),
                    default=math.inf)
        out.append((r["work"] / w_min if r["work"] > w_min else None,
                    r["cpu"] / c_min if r["cpu"] > CPU_NOISE * c_min else None,
                    r["work"] / u_min if r["work"] > min(u_min, w_min) else None))
    return out


def overhead_calls():
    """The small calls whose Python overhead --overhead times: (name, callable)."""
    import tovrane

    rho, z, zp = point_workload(200)
    # the same heights in 50 columns: every fourth distinct rho, in turn
    r_col = np.unique(rho)[::4][:50]
    r_col = r_col[np.arange(rho.size) % r_col.size]
    return [("six_batch 200 triples", lambda: tovrane.six_batch(
                1.0, K_M_LOSSY, rho, z, zp, tol=1e-8, n_threads=1)),
            ("six_columns 200 in 50 columns", lambda: tovrane.six_columns(
                1.0, K_M_LOSSY, r_col, z, zp, tol=1e-8, n_threads=1))]


def overhead_worker(rounds):
    """Per call: the best wall time of ``rounds`` and the best of its time
    outside the compiled calls (every function of tovrane._core timed)."""
    import json

    from tovrane import _core

    inside = [0.0]

    def timed(fn):
        def call(*a, **k):
            t0 = time.perf_counter()
            try:
                return fn(*a, **k)
            finally:
                inside[0] += time.perf_counter() - t0
        return call

    for name in dir(_core):
        if callable(getattr(_core, name)) and not name.startswith("_") and not isinstance(
                getattr(_core, name), type):
            setattr(_core, name, timed(getattr(_core, name)))
    out = {}
    for name, fn in overhead_calls():
        fn()
        wall, py = math.inf, math.inf
        for _ in range(rounds):
            inside[0] = 0.0
            t0 = time.perf_counter()
            fn()
            t = time.perf_counter() - t0
            wall, py = min(wall, t), min(py, t - inside[0])
        out[name] = dict(wall=wall, python=py)
    print(json.dumps(out))


def overhead(old, blocks, rounds):
    """--overhead: the workers of this package and of ``old`` (another copy of
    the Python layer, run on this checkout's compiled modules) in turn."""
    import shutil
    import tempfile

    from common import run_worker

    here = os.path.join(HERE, os.pardir, "python")
    sides = {"new": here}
    tmp = None
    if old:
        tmp = tempfile.mkdtemp()
        shutil.copytree(os.path.join(old, "tovrane"), os.path.join(tmp, "tovrane"),
                        ignore=shutil.ignore_patterns("*.so", "__pycache__"))
        for so in os.listdir(os.path.join(here, "tovrane")):
            if so.endswith(".so"):
                shutil.copy(os.path.join(here, "tovrane", so), os.path.join(tmp, "tovrane"))
        sides["old"] = tmp
    best = {}
    for _ in range(blocks):
        for side, path in sides.items():
            for name, r in run_worker(__file__, path, ["--rounds", str(rounds)]).items():
                b = best.setdefault((name, side), dict(wall=math.inf, python=math.inf))
                b["wall"], b["python"] = min(b["wall"], r["wall"]), min(b["python"], r["python"])
    if tmp:
        shutil.rmtree(tmp)
    rows = [dict(call=name, side=side, wall_ms=1e3 * b["wall"], python_ms=1e3 * b["python"])
            for (name, side), b in sorted(best.items())]
    print_table(f"Python overhead per call (tol 1e-8, one thread; best of {blocks} x {rounds}, "
                "sides interleaved by block; python_ms: wall outside tovrane._core's calls)",
                rows, ["call", "side", "wall_ms", "python_ms"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--only", default=None)
    ap.add_argument("--fine", action="store_true", help="25 tols; print the inversions only")
    ap.add_argument("--overhead", action="store_true",
                    help="the Python overhead of small calls (against --old, when given)")
    ap.add_argument("--old", default=None, help="another copy of the python/ folder")
    ap.add_argument("--blocks", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--seeds", default="101", help="of the hard cases and far columns")
    ap.add_argument("--per-column", action="store_true",
                    help="column inversions of six_columns (the fine tols)")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    seeds = tuple(int(x) for x in args.seeds.split(","))
    if args.worker:
        return overhead_worker(args.rounds)
    if args.overhead:
        return overhead(args.old, args.blocks, args.rounds)
    if args.per_column:
        return per_column(args, FINE_TOLS, seeds)
    tols = FINE_TOLS if args.fine else TOLS
    only = set((args.only or ("hard,far" if args.fine else "point,wires,column,grid,hard"))
               .split(","))
    rows, worst = [], []
    n_work = n_cpu = n_unc = 0
    for name, path, fn in cases(only, seeds):
        res = measure(fn, args.reps, tols)
        inv = inversions(res, tols)
        n_work += sum(w is not None for w, _, _ in inv)
        n_cpu += sum(c is not None for _, c, _ in inv)
        n_unc += sum(u is not None for _, _, u in inv)
        worst.append(dict(workload=name, path=path,
                          work_inv=max((w for w, _, _ in inv if w), default=None),
                          n_work=sum(w is not None for w, _, _ in inv),
                          cpu_inv=max((c for _, c, _ in inv if c), default=None),
                          n_cpu=sum(c is not None for _, c, _ in inv),
                          uncert_inv=max((u for _, _, u in inv if u), default=None),
                          work_span=res[tols[-1]]["work"] / res[tols[0]]["work"]))
        for tol, (w, c, u) in zip(tols, inv):
            if args.fine and w is None and c is None and u is None:
                continue
            r = res[tol]
            flag = (([f"WORK {w:.3f}"] if w else []) + ([f"cpu {c:.2f}"] if c else [])
                    + ([f"uncert {u:.3f}"] if u else []) + ([] if r["certified"] else ["(uncert)"]))
            rows.append(dict(workload=name, path=path, tol=f"{tol:.3g}", work=r["work"],
                             work_rel=r["work"] / res[tols[-1]]["work"], evals=r["evals"],
                             cpu_s=r["cpu"], inv=" ".join(flag) or "-", routes=r["routes"]))
    print_table("cost against tol (one thread; work: node-member sums of the work model; "
                f"work_rel: against tol {tols[-1]:.0e})"
                + ("; inverted rows only" if args.fine else ""), rows,
                ["workload", "path", "tol", "work", "work_rel", "evals", "cpu_s", "inv", "routes"])
    if args.fine:
        print_table("worst inversion per workload (ratio to the cheapest tighter tol; "
                    "work_span: work at the tightest tol over the loosest)", worst,
                    ["workload", "path", "work_inv", "n_work", "cpu_inv", "n_cpu", "uncert_inv",
                     "work_span"])
    print(f"inversions over {len(tols)} tols: work {n_work}, "
          f"cpu time (beyond {CPU_NOISE:g}x) {n_cpu}; "
          f"against a tighter call that left columns uncertified {n_unc}")


if __name__ == "__main__":
    main()
