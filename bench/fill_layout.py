"""Fill tables: build cost, size, lookup rate and error against the layout.

    python bench/fill_layout.py --tols 1e-4,1e-6 --degrees 4,6,8 --widths 2,4

Builds a table for every (medium, tol, degree, top-grid width) over the box
of bench/fill.py (k_p = 1, rho <= 4 pi, z <= 2 pi, zp >= -3/|Im k_m|) with
the builder's layout_for replaced, on one thread, and prints:
build CPU seconds (process time, best of --reps builds), leaves, bytes,
lookups per second of 10^6 random triples on 1 thread (CPU time) and 2
threads (wall time; x2: wall time of 1 thread over 2), best of --lookup-reps, the certificate's error and the worst error on --fresh uniformly
random triples of --seed against the exact path held to tol / 100, both
in units of tol.  The machine is shared: CPU time, not wall time, for the
build; compare figures within one run.  The layout the builder uses
(_fill_build.layout_for) was chosen from this sweep with --seed 7; check a
choice on other seeds.

    python bench/fill_layout.py --issue --layouts current,12:2

prints instead the targets' table (lookups on 1 thread, build, size, worst
error on 10,000 fresh triples, and 2 threads over 1) for each layout named
(``current``: layout_for's; ``m:w``: m points per axis on top cells of width
w at every tol), target beside measured, the tables of one medium and tol
looked up interleaved in one run.

    python bench/fill_layout.py --issue --before /path/to/other/python --tols 1e-4,1e-6

prints instead build CPU seconds of the package under that directory
(before) and of this one (after), each the first build of a fresh process
(so it pays the imports a build makes) and the second, before and after
interleaved --reps times (ranges over the reps; ratios of the best), with the worst fresh error of each and whether the two
tables are the same bits; then the lookups of each package's second table
(10^6 random triples, one thread, process CPU time, best of --lookup-reps
per process; ranges over the reps, ratio of the best) with its lookup kernel.

    python bench/fill_layout.py --node-gauss 8,12,16 --tols 1e-4,1e-6

builds each table with the node columns' panels of that many Gauss points
(16: the builder's) and prints, over all node columns, the levels at which
they passed, the largest estimate and the largest true error (against the
16-point rule at p = 2) in units of the ladder's bound, node_tol / SAFETY.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from fill import K_P, MEDIA, box, random_triples  # noqa: E402


def reference(k_m, b, tol, n, seed, out):
    import tovrane

    path = os.path.join(out, f"fill_layout_ref_{abs(k_m):.6f}_{tol:g}_{n}_{seed}.npz")
    if os.path.exists(path):
        with np.load(path) as f:
            return f["rho"], f["z"], f["zp"], f["ref"]
    rho, z, zp = random_triples(b, n, seed)
    ref = tovrane.six_batch(K_P, k_m, rho, z, zp, tol=max(1e-12, tol / 100), n_threads=2)
    os.makedirs(out, exist_ok=True)
    np.savez(path, rho=rho, z=z, zp=zp, ref=ref)
    return rho, z, zp, ref


# The targets: tol -> (lookups M triples/s on one core, build s, MB); on
# 10,000 fresh random triples within tol per component, and two threads at
# least 1.8 times one.
TARGETS = {1e-4: (10.0, 1.0, 5.0), 1e-6: (4.0, 3.0, 20.0), 1e-8: (2.0, 10.0, 60.0)}
TARGET_X2 = 1.8


def cases(args):
    """Per medium and tol of args: the medium's name, k_m, box, a million
    lookup triples and the fresh triples with their reference values."""
    for mname in args.media.split(","):
        k_m = MEDIA[mname]
        b = box(k_m)
        lk = random_triples(b, 1_000_000, seed=1)
        for tol in (float(t) for t in args.tols.split(",")):
            yield mname, k_m, b, lk, tol, reference(k_m, b, tol, args.fresh, args.seed, args.out)


def issue_table(args):
    """The targets' table for each layout of --layouts, target beside measured."""
    from tovrane import FillTable
    from tovrane import _fill_build as fb
    from tovrane._metric import component_error

    current = fb.layout_for
    layouts = []
    for name in args.layouts.split(","):
        if name == "current":
            layouts.append(("current", current))
        else:
            m, w = name.split(":")
            layouts.append((f"{m}:{w}", lambda t, m=int(m), w=float(w): (m, w)))
    print(f"load average at start: {os.getloadavg()}")
    rows = []
    for mname, k_m, b, lk, tol, (rho, z, zp, ref) in cases(args):
        built = []
        for lname, rule in layouts:
            fb.layout_for = rule
            try:
                c0 = time.process_time()
                table = FillTable.build(K_P, k_m, tol=tol, n_threads=1, **b)
                cpu = time.process_time() - c0
            finally:
                fb.layout_for = current
            err = component_error(table(rho, z, zp), ref, K_P).max()
            built.append(dict(layout=f"{lname} ({rule(tol)[0]}:{rule(tol)[1]:g})",
                              table=table, cpu=cpu, err=err, one=np.inf, wall1=np.inf,
                              wall2=np.inf))
        for _ in range(args.lookup_reps):  # interleaved: the same load for every layout
            for r in built:
                c0, t0 = time.process_time(), time.perf_counter()
                r["table"](*lk, n_threads=1)
                r["one"] = min(r["one"], time.process_time() - c0)
                r["wall1"] = min(r["wall1"], time.perf_counter() - t0)
                t0 = time.perf_counter()
                r["table"](*lk, n_threads=2)
                r["wall2"] = min(r["wall2"], time.perf_counter() - t0)
        for r in built:
            r.update(medium=mname, tol=tol)
            rows.append(r)
    n = 1_000_000
    lo, bu, sz = "lookup", "build", "size"
    print(f"\n| k_m | tol | layout | {lo} (target) | {bu} CPU (target) | {sz} (target) "
          f"| fresh error / tol | 2 threads / 1 (target) |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        t_l, t_b, t_s = TARGETS.get(r["tol"], (np.nan, np.nan, np.nan))
        c = r["table"].certificate
        print(f"| {r['medium']} | {r['tol']:.0e} | {r['layout']} | {n / r['one'] / 1e6:.2f} M/s "
              f"(>= {t_l:g}) | {r['cpu']:.1f} s (<= {t_b:g}) | {c['nbytes'] / 1e6:.1f} MB "
              f"(<= {t_s:g}) | {r['err'] / r['tol']:.3f} (<= 1) | "
              f"{r['wall1'] / r['wall2']:.2f} (>= {TARGET_X2:g}) |", flush=True)
    print(f"load average at end: {os.getloadavg()}")


def child_build(args):
    """Two builds in this (fresh) process: CPU seconds, fresh error, table digest as JSON."""
    import hashlib
    import json

    import tovrane
    from tovrane import FillTable
    from tovrane._metric import component_error

    mname, tol = args.child.split("@")
    k_m, tol = MEDIA[mname], float(tol)
    b = box(k_m)
    rho, z, zp, ref = reference(k_m, b, tol, args.fresh, args.seed, args.out)
    cpu = []
    for _ in range(2):  # first and second build of the process
        c0 = time.process_time()
        table = FillTable.build(K_P, k_m, tol=tol, n_threads=1, **b)
        cpu.append(time.process_time() - c0)
    digest = hashlib.sha256()
    for key in sorted(table._arrays):
        digest.update(key.encode())
        digest.update(np.ascontiguousarray(table._arrays[key]).tobytes())
    err = float(component_error(table(rho, z, zp), ref, K_P).max())
    lk = random_triples(b, 1_000_000, seed=1)
    one = np.inf
    for _ in range(args.lookup_reps):
        c0 = time.process_time()
        table(*lk, n_threads=1)
        one = min(one, time.process_time() - c0)
    kernel = getattr(table._core, "kernel", 1)  # packages before lookup kernel 2 had kernel 1 only
    print(json.dumps(dict(cpu=cpu, err=err, digest=digest.hexdigest(), lookups=lk[0].size / one,
                          kernel=kernel, where=os.path.dirname(tovrane.__file__))))


def before_after(args):
    """Build CPU of --before's package against this one, interleaved in fresh processes."""
    import json
    import subprocess

    after = os.path.join(os.path.dirname(HERE), "python")
    print(f"load average at start: {os.getloadavg()}")
    print(f"before: {args.before}\nafter: {after}")
    rows = []
    for mname in args.media.split(","):
        for tol in args.tols.split(","):
            runs = {"before": [], "after": []}
            for _ in range(args.reps):
                for label, path in (("before", args.before), ("after", after)):
                    env = dict(os.environ, PYTHONPATH=os.path.abspath(path))
                    out = subprocess.run(
                        [sys.executable, os.path.abspath(__file__), "--child", f"{mname}@{tol}",
                         "--fresh", str(args.fresh), "--seed", str(args.seed), "--out", args.out,
                         "--lookup-reps", str(args.lookup_reps)],
                        env=env, capture_output=True, text=True, check=True)
                    runs[label].append(json.loads(out.stdout.strip().splitlines()[-1]))
            rows.append((mname, float(tol), runs))
    print("\n| k_m | tol | first build CPU before | after | after / before | second build "
          "before | after | after / before | fresh error / tol before, after | same bits |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for mname, tol, runs in rows:
        same = len({r["digest"] for r in runs["before"] + runs["after"]}) == 1
        cells = []
        for n in (0, 1):
            cb = [r["cpu"][n] for r in runs["before"]]
            ca = [r["cpu"][n] for r in runs["after"]]
            cells.append(f"{min(cb):.2f}-{max(cb):.2f} s | {min(ca):.2f}-{max(ca):.2f} s "
                         f"| {min(ca) / min(cb):.2f}")
        print(f"| {mname} | {tol:.0e} | {cells[0]} | {cells[1]} "
              f"| {max(r['err'] for r in runs['before']) / tol:.3f}, "
              f"{max(r['err'] for r in runs['after']) / tol:.3f} | {'yes' if same else 'no'} |",
              flush=True)
    print("\n| k_m | tol | lookups before (kernel) | after (kernel) | after / before |")
    print("|---|---|---|---|---|")
    for mname, tol, runs in rows:
        lb = [r["lookups"] / 1e6 for r in runs["before"]]
        la = [r["lookups"] / 1e6 for r in runs["after"]]
        print(f"| {mname} | {tol:.0e} | {min(lb):.2f}-{max(lb):.2f} M/s ({runs['before'][0]['kernel']}) "
              f"| {min(la):.2f}-{max(la):.2f} M/s ({runs['after'][0]['kernel']}) "
              f"| {max(la) / max(lb):.2f} |", flush=True)
    print(f"load average at end: {os.getloadavg()}")


def node_gauss(args):
    """The node columns' ladder with other Gauss panels: levels, estimates, true errors."""
    import collections

    from tovrane import FillTable, _core
    from tovrane import _fill_build as fb
    from tovrane._helpers import gauss_legendre
    from tovrane._metric import component_error

    init, climb = fb._NodeRules.__init__, fb.climb
    levels, rows = collections.Counter(), []

    def counted(rules, cols, *a):
        accepted, stopped = climb(rules, cols, *a)
        gx, gw = gauss_legendre(16)
        cs = sorted(accepted)
        ref = _core.six_grid(rules.geo.k_p, rules.geo.k_m, rules.r[cs], rules.z, rules.zp,
                             rules.acc.COLUMN_LAM_MULT, 2, rules.acc.COLUMN_DETOUR, 1, gx, gw)
        ref = ref.reshape(len(cs), -1, 6)
        for j, c in enumerate(cs):
            levels[accepted[c].index] += 1
            true = component_error(accepted[c].values, ref[j], rules.geo.k_p).max()
            rows.append((accepted[c].est / rules.bound, true / rules.bound))
        return accepted, stopped

    print(f"{'k_m':14s} {'tol':>6s} {'gauss':>5s} {'cpu s':>6s} {'leaves':>6s} "
          f"{'est/bound':>9s} {'true/bound':>10s}  columns passed per level")
    for mname in args.media.split(","):
        k_m = MEDIA[mname]
        for tol in (float(t) for t in args.tols.split(",")):
            for ng in (int(g) for g in args.node_gauss.split(",")):
                def with_gauss(self, *a, ng=ng):
                    init(self, *a)
                    self.gx, self.gw = gauss_legendre(ng)
                levels.clear()
                rows.clear()
                fb._NodeRules.__init__, fb.climb = with_gauss, counted
                try:
                    c0 = time.process_time()
                    table = FillTable.build(K_P, k_m, tol=tol, n_threads=1, **box(k_m))
                    cpu = time.process_time() - c0  # includes the reference columns
                finally:
                    fb._NodeRules.__init__, fb.climb = init, climb
                r = np.array(rows)
                print(f"{mname:14s} {tol:6.0e} {ng:5d} {cpu:6.2f} "
                      f"{table.certificate['n_leaves']:6d} {r[:, 0].max():9.2e} "
                      f"{r[:, 1].max():10.2e}  {dict(sorted(levels.items()))}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--issue", action="store_true",
                    help="print the targets' table for --layouts instead of the sweep")
    ap.add_argument("--layouts", default="current",
                    help="with --issue: 'current' and/or m:w, comma-separated")
    ap.add_argument("--tols", default="1e-4,1e-6,1e-8")
    ap.add_argument("--degrees", default="4,6,8,10,12")
    ap.add_argument("--widths", default="2")
    ap.add_argument("--media", default=",".join(MEDIA))
    ap.add_argument("--reps", type=int, default=1, help="builds per layout (best CPU time)")
    ap.add_argument("--lookup-reps", type=int, default=3)
    ap.add_argument("--fresh", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--out", default=os.path.join(HERE, "out"))
    ap.add_argument("--before", default=None,
                    help="with --issue: compare builds with the package under this directory")
    ap.add_argument("--node-gauss", default=None,
                    help="Gauss points per panel of the node columns to compare, e.g. 8,12,16")
    ap.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child_build(args)
        return
    if args.node_gauss:
        node_gauss(args)
        return
    if args.issue and args.before:
        before_after(args)
        return
    if args.issue:
        issue_table(args)
        return

    from tovrane import FillTable
    from tovrane import _fill_build as fb
    from tovrane._metric import component_error

    print(f"load average at start: {os.getloadavg()}")
    print(f"{'k_m':14s} {'tol':>6s} {'m':>3s} {'w':>4s} {'cpu s':>7s} {'leaves':>6s} {'MB':>6s} "
          f"{'M/s 1t':>7s} {'M/s 2t':>7s} {'x2':>5s} {'cert/tol':>8s} {'fresh/tol':>9s}")
    for mname, k_m, b, lk, tol, (rho, z, zp, ref) in cases(args):
        for w in (float(x) for x in args.widths.split(",")):
            for m in (int(x) for x in args.degrees.split(",")):
                fb.layout_for = lambda t, m=m, w=w: (m, w)
                cpu = np.inf
                for _ in range(args.reps):
                    c0 = time.process_time()
                    table = FillTable.build(K_P, k_m, tol=tol, n_threads=1, **b)
                    cpu = min(cpu, time.process_time() - c0)
                best = {1: np.inf, 2: np.inf, "cpu": np.inf}
                for _ in range(args.lookup_reps):
                    for nt in (1, 2):
                        c0, t0 = time.process_time(), time.perf_counter()
                        table(*lk, n_threads=nt)
                        best[nt] = min(best[nt], time.perf_counter() - t0)
                        if nt == 1:
                            best["cpu"] = min(best["cpu"], time.process_time() - c0)
                err = component_error(table(rho, z, zp), ref, K_P).max()
                cert = table.certificate
                n = len(lk[0])
                print(f"{mname:14s} {tol:6.0e} {m:3d} {w:4g} {cpu:7.2f} {cert['n_leaves']:6d} "
                      f"{cert['nbytes'] / 1e6:6.2f} {n / best['cpu'] / 1e6:7.2f} "
                      f"{n / best[2] / 1e6:7.2f} {best[1] / best[2]:5.2f} "
                      f"{cert['max_error'] / tol:8.3f} {err / tol:9.3f}", flush=True)
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
