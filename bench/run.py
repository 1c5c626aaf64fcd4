"""Benchmarks of tovrane._near_interface_accel.

    python bench/run.py            # everything (run times: bench/README.md)
    python bench/run.py --quick    # smaller workloads
    python bench/run.py --only point|column|baselines|growth|heap
    python bench/run.py --skip sweeps,heap

Prints the tables, writes one CSV per table and the PNG figures to
bench/out/.  Workloads and the meaning of every column: bench/README.md.
Where the time goes inside the extension: tools/profile.py.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import json
import os
import platform
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from common import (  # noqa: E402
    COLUMN_RECOMMENDED,
    FILL_COLUMNS,
    FILL_MAX_MEMBERS,
    K_M_LOSSY,
    POINT_RECOMMENDED,
    column_fill,
    print_table,
    write_csv,
)

SIZES = {
    # point_*: throughput workload and its repeats; count_n: triples whose
    # evaluations are counted; psweep_*: point sweep triples, repeats, counted
    # triples, time limit per setting; fill_*: column fill (columns, largest
    # member count, repeats); csweep_*: column sweep members and repeats;
    # guard_depths: depths of the rtol=1e-13 runaway measurement.
    # qv_*: quad_vec triples per medium; np_*: NumPy baseline fill and
    # repeats; grow_*: member counts of the growth run, size_*: fixed total
    # and column counts.
    "full": dict(point_n=2000, point_reps=3, count_n=300, psweep_n=400, psweep_reps=3,
                 psweep_count_n=100, psweep_lossy_n=300, psweep_timeout=120.0,
                 guard_depths=(15, 20, 25, 30),
                 fill_columns=FILL_COLUMNS, fill_max=FILL_MAX_MEMBERS, fill_reps=5, csweep_members=6000,
                 csweep_reps=2, qv_lossy_n=40, qv_identical_n=3, qv_reps=2,
                 np_columns=FILL_COLUMNS, np_max=FILL_MAX_MEMBERS, np_reps=2,
                 grow_sizes=(100, 300, 1000, 3000, 10000, 30000, 100000), grow_reps=3,
                 size_total=100000, size_columns=(10, 100, 1000, 10000), size_reps=1),
    "quick": dict(point_n=600, point_reps=1, count_n=60, psweep_n=200, psweep_reps=1,
                  psweep_count_n=40, psweep_lossy_n=100, psweep_timeout=60.0,
                  guard_depths=(15, 20),
                  fill_columns=80, fill_max=400, fill_reps=3, csweep_members=1500, csweep_reps=1,
                  qv_lossy_n=10, qv_identical_n=1, qv_reps=1,
                  np_columns=80, np_max=400, np_reps=1,
                  grow_sizes=(100, 1000, 10000, 100000), grow_reps=1,
                  size_total=20000, size_columns=(10, 100, 1000, 10000), size_reps=1),
}

# What the run is measured against (ratios on a 2-core machine, one run).
TARGETS = {
    "loop_over_ceiling": 0.65,
    "scaling": 1.85,
    "numpy_speedup": 5.0,
    "quad_vec_speedup": 100.0,
    "exponent": 1.05,
    "allocs_per_triple": 0.0,
}

SECTIONS = ("point", "column", "baselines", "growth", "heap")

POINT_TARGETS = (1e-6, 1e-8, 1e-10, 1e-12)
COLUMN_TARGETS = (1e-6, 1e-8, 1e-10, 1e-12)


def _import_accel() -> None:
    """Load the extension and the probe (built with TOVRANE_BUILD_PROBE=ON)."""
    import tovrane._near_interface_accel  # noqa: F401
    import tovrane._probe  # noqa: F401


def _setting(d: dict) -> str:
    return " ".join(f"{k}={v:g}" for k, v in d.items())


def _machine() -> dict:
    model = platform.processor() or ""
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    la = os.getloadavg()
    try:
        head = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=False).stdout.strip()
    except OSError:
        head = ""
    return {"date": _dt.datetime.now().isoformat(timespec="seconds"), "cpu": model,
            "cpus": os.cpu_count(), "python": platform.python_version(),
            "loadavg_1m": round(la[0], 2), "OMP_NUM_THREADS": os.environ.get("OMP_NUM_THREADS"),
            "git_head": head}


# ---------------------------------------------------------------------------
# Point path


def _load() -> dict:
    """Load average and the busiest other processes now (the machine is shared)."""
    la = os.getloadavg()
    mine = {os.getpid()}
    top = []
    try:
        out = subprocess.run(["ps", "-eo", "pid,ppid,pcpu,etime,comm", "--sort=-pcpu"], capture_output=True,
                             text=True, check=False).stdout.splitlines()[1:]
        for line in out:
            pid, ppid, pcpu, etime, comm = line.split(None, 4)
            if int(pid) in mine or int(ppid) in mine or comm.strip() == "ps":
                continue
            if float(pcpu) >= 5.0:
                top.append(f"{comm.strip()}({pid}) {pcpu}% for {etime}")
            if len(top) == 3:
                break
    except (OSError, ValueError):
        pass
    return {"loadavg": " ".join(f"{x:.2f}" for x in la), "busy_others": "; ".join(top) or "none >= 5% CPU"}


def _worker(args: list[str], threads: int, timeout: float | None = None) -> dict | None:
    """Run `run.py --worker ...` with OMP_NUM_THREADS=threads; its last stdout line is JSON.

    None when it ran past the timeout (the worker is then killed).  OpenBLAS
    gets the same thread count (the NumPy baseline's matrix products).
    """
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads))
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", *args]
    try:
        res = subprocess.run(cmd, env=env, capture_output=True, text=True, check=False, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if res.returncode != 0:
        raise RuntimeError(f"worker {args} ({threads} threads) failed:\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def _machine_scaling(threads, calls: int = 4_000_000) -> dict:
    """Aggregate rate of the bare vector loop on t threads over 1 thread, now, per t.

    On a quiet machine about t; lower when other jobs hold cores.  Measured
    next to the timings it qualifies.
    """
    import column

    one = column.ceiling(4.0 * calls, 1)["products_per_s"]
    return {t: (column.ceiling(4.0 * calls, t)["products_per_s"] / one if t > 1 else 1.0) for t in threads}


def point_section(sz, threads, out_dir, summary, sweeps=True):
    import plots  # noqa: F401  (fail early if matplotlib is missing)
    import point

    n = sz["point_n"]
    print(f"\n### Point path: {n} triples, rho log-uniform [1e-3, 30], z in [0,1), zp in (-1,0]; "
          f"recommended setting {_setting(POINT_RECOMMENDED)}; load {_load()}")
    best: dict = {}
    errs = {}
    scaling = {t: 0.0 for t in threads}
    for _ in range(sz["point_reps"]):  # interleaved settings, best of reps
        for t in threads:
            r = _worker(["point", "--n", str(n)], t)
            for med, v in r.items():
                key = (med, t)
                if v["seconds"] < best.get(key, (float("inf"),))[0]:
                    best[key] = (v["seconds"], v["busy_threads"])
                if "max_err" in v:
                    errs[key] = v
        for t, v in _machine_scaling(threads).items():
            scaling[t] = max(scaling[t], v)
    rows = []
    for med in ("lossy", "identical"):
        t1 = best[(med, threads[0])][0]
        for t in threads:
            sec, busy = best[(med, t)]
            row = {"medium": med, "threads": t, "n": n, "seconds": sec, "busy_threads": busy,
                   "triples_per_s": n / sec,
                   "us_per_triple": 1e6 * sec / n, "speedup": t1 / sec,
                   "machine_scaling": scaling[t]}
            if (med, t) in errs:
                row["max_err"] = errs[(med, t)]["max_err"]
                row["median_err"] = errs[(med, t)]["median_err"]
            rows.append(row)
    cols = ["medium", "threads", "n", "seconds", "busy_threads", "triples_per_s", "us_per_triple",
            "speedup", "machine_scaling", "max_err", "median_err"]
    print_table("Point path throughput (wall time, best of reps; speedup = t(1 thread) / t; "
                "busy_threads = process CPU / wall; machine_scaling = bare vector loop tT/1T measured "
                "alongside; errors vs closed form)",
                rows, cols)
    write_csv(os.path.join(out_dir, "point_throughput.csv"), rows, cols)
    summary["point_throughput"] = rows

    crow = point.counts(sz["count_n"], n)
    csum = point.counts_summary(crow)
    ccols = ["medium", "stat", "n", "head", "real_axis", "rays", "kernel_total", "bessel", "hankel"]
    print_table(f"Point path: evaluations per triple (first {sz['count_n']} triples, recommended setting)",
                csum, ccols)
    write_csv(os.path.join(out_dir, "point_counts.csv"), csum, ccols)
    write_csv(os.path.join(out_dir, "point_counts_per_triple.csv"), crow)
    dec = point.counts_by_decade(crow)
    dcols = ["medium", "rho_range", "n", "head", "real_axis", "rays", "kernel_total"]
    print_table("Point path: mean kernel evaluations per triple by rho decade", dec, dcols)
    write_csv(os.path.join(out_dir, "point_counts_by_rho.csv"), dec, dcols)
    if not all(r["ok"] for r in crow):
        print("WARNING: some triples reported a ray that did not go quiet")
    summary["point_counts"] = csum
    if not sweeps:
        return rows

    ns = sz["psweep_n"]
    print(f"\n### Point path sweep: identical media k=1, first {ns} triples of the workload; "
          f"cost = thread CPU time on 1 thread (best of {sz['psweep_reps']}) and mean kernel "
          f"evaluations (first {sz['psweep_count_n']} triples)")
    lref = os.path.join(out_dir, "point_lossy_reference.npy")
    point.lossy_reference(min(ns, sz["psweep_lossy_n"]), lref)
    summary["lossy_reference_ref_err"] = point.ref_error(point.REF_SETTING)
    print(f"lossy reference setting {_setting(point.REF_SETTING)}: max error on the mpmath cases "
          f"{summary['lossy_reference_ref_err']:.2e}")
    sw = []
    for cfg in point.sweep_configs():
        r = _worker(["point-sweep", "--n", str(ns), "--reps", str(sz["psweep_reps"]),
                     "--count-n", str(sz["psweep_count_n"]), "--lossy-ref", lref,
                     "--config", json.dumps(cfg)], 1, timeout=sz["psweep_timeout"])
        row = dict(cfg, n=ns, failed="", lossy_diff=float("nan"), ref_err=float("nan"))
        if r is None:
            row.update(cpu_seconds=float("nan"), max_err=float("nan"), median_err=float("nan"),
                       mean_evals=float("nan"), failed=f"timeout {sz['psweep_timeout']:g} s")
        elif "error" in r:
            row.update(cpu_seconds=float("nan"), max_err=float("nan"), median_err=float("nan"),
                       mean_evals=float("nan"), failed=r["error"])
        else:
            row.update(r)
        sw.append(row)
    point.finish_sweep(sw, ns)
    scols = ["family", "rtol", "ng", "lam_mult", "depth", "detour", "us_per_triple", "t_rel",
             "mean_evals", "evals_rel", "max_err", "median_err", "worst_rho", "lossy_diff", "ref_err", "failed"]
    print_table("Point path sweep (t_rel, evals_rel: relative to the defaults; max_err: identical media vs "
                f"closed form; lossy_diff: lossy medium, first {min(ns, sz['psweep_lossy_n'])} triples, vs "
                f"{_setting(point.REF_SETTING)}; ref_err: the mpmath cases)", sw, scols)
    write_csv(os.path.join(out_dir, "point_sweep.csv"), sw, scols + ["cpu_seconds", "wall_seconds", "max_evals"])
    rec = point.recommend(sw, POINT_TARGETS)
    rcols = ["target", "rtol", "ng", "lam_mult", "depth", "detour", "max_err", "median_err",
             "lossy_diff", "ref_err", "t_rel", "us_per_triple", "mean_evals"]
    print_table("Point path: fastest swept setting meeting each target in max_err, lossy_diff and ref_err",
                rec, rcols)
    write_csv(os.path.join(out_dir, "point_recommend.csv"), rec, rcols)
    summary["point_sweep"] = sw
    summary["point_recommend"] = rec

    dg = point.depth_guard(sz["count_n"], 1e-13, sz["guard_depths"])
    gcols = ["rho", "z", "zp", "rtol", "depth", "ok", "real_axis", "kernel_total", "seconds"]
    print_table("Point path: one lossy triple (most real-axis work among the counted ones) at the "
                "defaults, then with rtol=1e-13 at several depths", dg, gcols)
    write_csv(os.path.join(out_dir, "point_depth_guard.csv"), dg, gcols)
    summary["point_depth_guard"] = dg

    import plots

    plots.point_sweep(sw, os.path.join(out_dir, "point_sweep.png"))
    return rows


# ---------------------------------------------------------------------------
# Column path


def column_section(sz, threads, out_dir, summary, col_p, col_ng, col_lm, col_detour, sweeps=True):
    import column
    import point

    fill = column_fill(sz["fill_columns"], sz["fill_max"])
    print(f"\n### Column path fill: {len(fill[0])} columns, {int(fill[1][-1])} members "
          f"(counts log-uniform [1, {sz['fill_max']}]), lossy k_m={K_M_LOSSY:.4f}, "
          f"p={col_p} ng={col_ng} lam_mult={col_lm:g} detour={col_detour:g}; load {_load()}")
    rows, info = column.throughput(fill, col_p, col_ng, col_lm, col_detour, threads, sz["fill_reps"])
    for r in rows:
        r["rules_us_per_column"] = 1e6 * r["rules_seconds"] / info["columns"]
        # the ceiling runs interleaved with the timings: its tT/1T is the machine's scaling then
        r["machine_scaling"] = r["ceiling_products_per_s"] / rows[0]["ceiling_products_per_s"]
    print("fill: " + ", ".join(f"{k}={v:.4g}" if isinstance(v, float) else f"{k}={v}" for k, v in info.items()))
    cols = ["n_threads", "seconds", "busy_threads", "rules_seconds", "rules_us_per_column", "speedup",
            "machine_scaling", "members_per_s", "products_per_s",
            "loop_products_per_s", "ceiling_products_per_s", "fill_over_ceiling", "loop_over_ceiling",
            "live_loop_over_ceiling"]
    print_table("Column path throughput (wall, best of reps; busy_threads = process CPU / wall; products = "
                "sum members*K; loop = fill minus its rules-only fill; ceiling = bare vector loop on as many threads, "
                "interleaved with the timings; machine_scaling = its tT/1T)",
                rows, cols)
    write_csv(os.path.join(out_dir, "column_throughput.csv"), [dict(r, **info) for r in rows],
              cols + list(info.keys()))
    summary["column_throughput"] = {"rows": rows, "fill": info}
    if not sweeps:
        return rows

    sf = column.sweep_fill(fill, sz["csweep_members"])
    print(f"\n### Column path sweep: identical media k=1, {len(sf[0])} columns / {int(sf[1][-1])} members "
          f"of the fill; cost = thread CPU time with n_threads=1 (best of {sz['csweep_reps']})")
    sw = column.sweep(sf, sz["csweep_reps"])
    scols = ["family", "p", "ng", "lam_mult", "detour", "sum_K", "us_per_member", "t_rel", "max_err",
             "median_err", "worst_rho", "lossy_diff", "ref_err"]
    print_table("Column path sweep (t_rel = time / time at p=2 ng=16 lam_mult=20 detour=0.5; max_err: identical media vs "
                f"closed form; lossy_diff: lossy medium vs the point path at {_setting(point.REF_SETTING)}; "
                "ref_err: the mpmath cases)", sw, scols)
    write_csv(os.path.join(out_dir, "column_sweep.csv"), sw, scols + ["cpu_seconds", "products"])
    rec = []
    for tgt in COLUMN_TARGETS:
        rr = column.reach(sw, tgt)
        f = rr["fastest"]
        row = {"target": tgt}
        if f:
            row.update(lam_mult=f["lam_mult"], detour=f["detour"], p=f["p"], ng=f["ng"], max_err=f["max_err"],
                       lossy_diff=f["lossy_diff"], ref_err=f["ref_err"], t_rel=f["t_rel"],
                       us_per_member=f["us_per_member"])
        row["min_p_per_grid_ng"] = " ".join(
            f"{lm:g}/{dt:g}/{ng}:" + (f"p{r['p']}" if r else "-") for (lm, dt, ng), r in rr["per_ng"].items())
        rec.append(row)
    rcols = ["target", "p", "ng", "lam_mult", "detour", "max_err", "lossy_diff", "ref_err", "t_rel",
             "us_per_member", "min_p_per_grid_ng"]
    print_table("Column path: fastest setting meeting each target in max_err, lossy_diff and ref_err; "
                "smallest such p per grid (lam_mult/detour/ng)", rec, rcols)
    write_csv(os.path.join(out_dir, "column_recommend.csv"), rec, rcols)
    summary["column_sweep"] = sw
    summary["column_recommend"] = rec

    import plots

    plots.column_sweep(sw, os.path.join(out_dir, "column_sweep.png"))
    return rows


# ---------------------------------------------------------------------------
# Other methods, cost growth, heap


def baselines_section(sz, out_dir, summary):
    print(f"\n### Against what a user would write otherwise, one thread each (worker with OMP_NUM_THREADS=1, "
          f"one OpenBLAS thread; thread CPU time); load {_load()}")
    cfg = {"columns": sz["np_columns"], "max": sz["np_max"], "reps": sz["np_reps"]}
    col = _worker(["baseline-column", "--config", json.dumps(cfg)], 1)
    c = COLUMN_RECOMMENDED
    crow = dict(col, setting=f"p={c['p']} ng={c['ng']} lam_mult={c['lam_mult']:g} detour={c['detour']:g}")
    ccols = ["columns", "members", "ext_seconds", "numpy_seconds", "speedup", "ext_rules_seconds",
             "numpy_rules_seconds", "rules_speedup", "loop_speedup", "max_diff_lossy", "ext_max_err_identical",
             "numpy_max_err_identical", "rule_check_max_w_diff"]
    print_table("Column path vs NumPy/SciPy (same fill, same rule; speedup = NumPy time / extension time; "
                "rules = building rules and factors only; max_diff_lossy = max over members of "
                "max_c|ext - numpy| / max_c|numpy|; identical media: both vs the closed forms)", [crow], ccols)
    write_csv(os.path.join(out_dir, "baseline_numpy_columns.csv"), [crow])

    cfg = {"lossy": sz["qv_lossy_n"], "identical": sz["qv_identical_n"], "reps": 3, "qv_reps": sz["qv_reps"]}
    pt = _worker(["baseline-point", "--config", json.dumps(cfg)], 1)
    prow = [dict(v, medium=k) for k, v in pt.items()]
    pcols = ["medium", "n", "epsrel", "quad_vec_ms_per_triple", "point_ms_per_triple", "speedup", "quad_vec_max_err",
             "point_max_err", "reference", "quad_vec_evals_mean", "point_evals_mean", "quad_vec_converged"]
    print_table("Point path vs scipy.integrate.quad_vec on the real axis (first triples of the workload; "
                f"point path at rtol = {POINT_RECOMMENDED['rtol']:g}, quad_vec at that epsrel and, lossy, at "
                "tighter ones to match accuracies; errors: max over the triples of "
                "max_c|I - ref| / max_c|ref|; evals: integrand evaluations per triple (point: kernel "
                "evaluations, probe); quad_vec_converged: triples where quad_vec reported success)",
                prow, pcols)
    write_csv(os.path.join(out_dir, "baseline_quad_vec.csv"), prow, pcols + ["quad_vec_nan", "qv_passes"])
    summary["baseline_numpy_columns"] = crow
    summary["baseline_quad_vec"] = pt
    return crow, pt


def growth_section(sz, out_dir, summary):
    import growth

    c = COLUMN_RECOMMENDED
    st = (c["p"], c["ng"], c["lam_mult"], c["detour"])
    print(f"\n### Column path cost growth, n_threads=1, thread CPU time (best of {sz['grow_reps']}), "
          f"lossy medium, {_setting(c)}; load {_load()}")
    rows, info = growth.members(sz["grow_sizes"], sz["grow_reps"], *st)
    mcols = ["target_members", "members", "columns", "sum_K", "seconds", "us_per_member", "ns_per_product",
             "members_per_s"]
    print_table(f"Cost against the number of members ({growth.GROWTH_COLUMNS} fixed columns, counts scaled, "
                "same rules at every size)", rows, mcols)
    if "exponent" in info:
        print(f"fitted exponent (log-log least squares, {info['fit_range']} members, {info['fit_points']} sizes): "
              f"{info['exponent']:.3f}; last decade alone: {info.get('exponent_last_decade', float('nan')):.3f}")
    write_csv(os.path.join(out_dir, "growth_members.csv"), [dict(r, **info) for r in rows], mcols + list(info))
    srows = growth.column_size(sz["size_total"], sz["size_columns"], sz["size_reps"], *st)
    scols = ["columns", "members_per_column", "members", "mean_K", "seconds", "us_per_member", "ns_per_product",
             "cost_rel", "members_per_s"]
    print_table(f"Cost against column size at {sz['size_total']} members in all (cost_rel = time per "
                "member-node product / that of the largest columns)", srows, scols)
    write_csv(os.path.join(out_dir, "growth_column_size.csv"), srows, scols)
    summary["growth_members"] = {"rows": rows, "fit": info}
    summary["growth_column_size"] = srows
    import plots

    plots.growth(rows, info, srows, os.path.join(out_dir, "growth.png"))
    return rows, info, srows


def heap_section(out_dir, summary):
    import heap

    print("\n### Heap allocations (valgrind memcheck 'total heap usage', PYTHONMALLOC=malloc, one thread; "
          "two runs per call that differ only in its size)")
    rows = heap.measure()
    if isinstance(rows, str):
        print(f"skipped: {rows}")
        summary["heap"] = rows
        return None
    cols = ["call", "per", "n_small", "n_big", "allocs_small", "allocs_big", "allocs_per_unit", "bytes_per_unit"]
    print_table("Allocations per unit of work = (allocs(n_big) - allocs(n_small)) / (n_big - n_small)", rows, cols)
    write_csv(os.path.join(out_dir, "heap.csv"), rows, cols)
    summary["heap"] = rows
    return rows


def targets_section(summary, out_dir):
    """Measured against target, met or missed, from the figures of this run."""
    rows = []

    def add(what, measured, target, ok, note=""):
        status = "-" if ok is None else ("met" if ok else "MISSED")
        rows.append({"target": what, "measured": measured, "goal": target, "status": status, "note": note})

    def add_scaling(what, r):
        # A scaling below target while the bare vector loop did not scale
        # either says more about the other jobs than about the code.
        ok = r["speedup"] >= TARGETS["scaling"]
        add(what, r["speedup"], f">= {TARGETS['scaling']:g}", ok,
            f"machine_scaling {r['machine_scaling']:.2f} (ratio {r['speedup'] / r['machine_scaling']:.2f}), "
            f"busy_threads {r['busy_threads']:.2f}")
        if not ok and r["machine_scaling"] < TARGETS["scaling"]:
            rows[-1]["status"] = "inconclusive"
            rows[-1]["note"] += "; the machine itself scaled below target"

    ct = summary.get("column_throughput")
    if ct:
        r1 = next(r for r in ct["rows"] if r["n_threads"] == 1)
        v = r1["loop_over_ceiling"]
        add("column member loop / bare vector-exp loop, per node (1 thread)", v,
            f">= {TARGETS['loop_over_ceiling']:g}", v >= TARGETS["loop_over_ceiling"],
            f"whole fill incl. rules: {r1['fill_over_ceiling']:.2f}")
        r2 = next((r for r in ct["rows"] if r["n_threads"] == 2), None)
        if r2:
            add_scaling(f"column 1 -> 2 threads ({ct['fill']['members']} members)", r2)
    pt = summary.get("point_throughput")
    if pt:
        r2 = next((r for r in pt if r["medium"] == "lossy" and r["threads"] == 2), None)
        if r2:
            add_scaling(f"point 1 -> 2 threads ({r2['n']} triples, lossy)", r2)
    nb = summary.get("baseline_numpy_columns")
    if nb:
        add("column vs NumPy, 1 thread", nb["speedup"], f">= {TARGETS['numpy_speedup']:g}",
            nb["speedup"] >= TARGETS["numpy_speedup"],
            f"rules {nb['rules_speedup']:.1f}x, member sums {nb['loop_speedup']:.1f}x; max diff {nb['max_diff_lossy']:.1e}")
    qv = summary.get("baseline_quad_vec")
    if qv and "lossy" in qv:
        q = qv["lossy"]
        add(f"point vs quad_vec, same tolerance, lossy ({q['n']} triples)", q["speedup"], "(information)", None,
            f"epsrel = rtol = {q['epsrel']:g}; errors {q['point_max_err']:.1e} (point) / "
            f"{q['quad_vec_max_err']:.1e} (quad_vec)")
        import baselines

        match = baselines.comparable_row(qv)
        if match is None:
            add("point vs quad_vec, comparable accuracy, lossy", float("nan"), f">= {TARGETS['quad_vec_speedup']:g}",
                None, f"no quad_vec tolerance tried came within {baselines.COMPARABLE:g}x of the point path's error")
        else:
            key, q = match
            add(f"point vs quad_vec, comparable accuracy, lossy ({q['n']} triples)", q["speedup"],
                f">= {TARGETS['quad_vec_speedup']:g}", q["speedup"] >= TARGETS["quad_vec_speedup"],
                f"quad_vec epsrel {q['epsrel']:g}: errors {q['point_max_err']:.1e} (point) / "
                f"{q['quad_vec_max_err']:.1e} (quad_vec)")
        if "identical" in qv:
            q = qv["identical"]
            add(f"point vs quad_vec, identical media ({q['n']} triples)", q["speedup"], "(not comparable)", None,
                f"quad_vec stalls at {q['quad_vec_max_err']:.1e}, point {q['point_max_err']:.1e}")
    gm = summary.get("growth_members")
    if gm and "exponent" in gm["fit"]:
        e = gm["fit"]["exponent"]
        add(f"column cost exponent ({gm['fit']['fit_range']} members)", e, f"<= {TARGETS['exponent']:g}",
            e <= TARGETS["exponent"], f"last decade alone {gm['fit'].get('exponent_last_decade', float('nan')):.3f}")
    hp = summary.get("heap")
    if isinstance(hp, list):
        h = next(r for r in hp if r["call"] == "point")
        add("heap allocations per point triple", h["allocs_per_unit"], "0", h["allocs_per_unit"] == 0.0,
            f"valgrind: {h['allocs_small']} allocs at n={h['n_small']}, {h['allocs_big']} at n={h['n_big']}")
    if not rows:
        return rows
    print_table("Targets (ratios measured in this run)", rows, ["target", "measured", "goal", "status", "note"])
    write_csv(os.path.join(out_dir, "targets.csv"), rows)
    summary["targets"] = rows
    return rows


# ---------------------------------------------------------------------------


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smaller workloads")
    ap.add_argument("--only", choices=SECTIONS, help="run one section only")
    ap.add_argument("--skip", default="", help=f"comma-separated sections to leave out: {', '.join(SECTIONS)}, "
                    "or sweeps (the point and column sweeps)")
    ap.add_argument("--threads", default="1,2", help="thread counts to compare (default 1,2)")
    ap.add_argument("--col-p", type=int, default=1, help="column throughput: p (default 1)")
    ap.add_argument("--col-ng", type=int, default=16, help="column throughput: Gauss size (default 16)")
    ap.add_argument("--col-lam-mult", type=float, default=2.0, help="column throughput: lam_mult (default 2)")
    ap.add_argument("--col-detour", type=float, default=2.0, help="column throughput: detour (default 2)")
    ap.add_argument("--out", default=os.path.join(HERE, "out"), help="output folder (default bench/out)")
    ap.add_argument("--worker", choices=("point", "point-sweep", "baseline-point", "baseline-column"),
                    help=argparse.SUPPRESS)
    ap.add_argument("--n", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--reps", type=int, default=1, help=argparse.SUPPRESS)
    ap.add_argument("--count-n", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--config", help=argparse.SUPPRESS)
    ap.add_argument("--lossy-ref", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    if args.worker == "point":
        _import_accel()
        import point

        print(json.dumps(point.throughput_worker(args.n)))
        return 0
    if args.worker == "baseline-point":
        _import_accel()
        import baselines

        c = json.loads(args.config)
        print(json.dumps(baselines.point_worker(c["lossy"], c["identical"], c["reps"], c["qv_reps"])))
        return 0
    if args.worker == "baseline-column":
        _import_accel()
        import baselines

        c = json.loads(args.config)
        print(json.dumps(baselines.column_worker(c["columns"], c["max"], c["reps"])))
        return 0
    if args.worker == "point-sweep":
        _import_accel()
        import point

        try:
            res = point.sweep_one(json.loads(args.config), args.n, args.reps, args.count_n, args.lossy_ref)
        except RuntimeError as exc:  # a ray that never went quiet, or the work budget ran out
            res = {"error": str(exc)}
        print(json.dumps(res))
        return 0

    threads = sorted({int(t) for t in args.threads.split(",")})
    # The OpenMP runtime reads this once, when the extension is loaded: the
    # column path's n_threads is capped by it, and the in-process point calls
    # (the references of the checks) run on it.
    os.environ["OMP_NUM_THREADS"] = str(max(threads))
    _import_accel()
    sz = SIZES["quick" if args.quick else "full"]
    os.makedirs(args.out, exist_ok=True)

    summary = {"machine": _machine(), "command": " ".join([os.path.relpath(__file__)] + (argv or sys.argv[1:])),
               "sizes": sz}
    skip = {x.strip() for x in args.skip.split(",") if x.strip()}
    bad = skip - set(SECTIONS) - {"sweeps"}
    if bad:
        ap.error(f"--skip: unknown {', '.join(sorted(bad))}")

    def want(name):
        return (args.only is None or args.only == name) and name not in skip

    summary["load_start"] = _load()
    print("machine: " + ", ".join(f"{k}={v}" for k, v in summary["machine"].items()))
    print(f"load at start: {summary['load_start']}")
    t0 = time.perf_counter()
    prow = crow = None
    sweeps = "sweeps" not in skip
    if want("point"):
        prow = point_section(sz, threads, args.out, summary, sweeps)
    if want("column"):
        crow = column_section(sz, threads, args.out, summary, args.col_p, args.col_ng, args.col_lam_mult,
                              args.col_detour, sweeps)
    if prow and crow:
        import plots

        plots.throughput(prow, crow, os.path.join(args.out, "throughput.png"))
    if want("baselines"):
        baselines_section(sz, args.out, summary)
    if want("growth"):
        growth_section(sz, args.out, summary)
    if want("heap"):  # last: valgrind runs two at a time, nothing is timed meanwhile
        heap_section(args.out, summary)
    targets_section(summary, args.out)
    summary["load_end"] = _load()
    print(f"\nload at end: {summary['load_end']}")
    summary["wall_seconds"] = time.perf_counter() - t0
    with open(os.path.join(args.out, "summary.json"), "w") as fh:
        json.dump(summary, fh, indent=1, default=str)
    print(f"\nwrote CSV, PNG and summary.json to {os.path.relpath(args.out)} "
          f"({summary['wall_seconds']:.0f} s)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
