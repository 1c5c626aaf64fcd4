"""Point path (near_interface_six_batch): throughput, evaluation counts and
the accuracy / time sweep."""

from __future__ import annotations

import time

import numpy as np

from common import (
    K_P,
    MEDIA,
    POINT_DEFAULTS,
    POINT_RECOMMENDED,
    exact_identical,
    gauss,
    load_reference,
    point_workload,
    rel_errors,
    timed,
)


def _batch(k_m, rho, z, zp, rtol, ng, lam_mult, depth, detour, k_p=K_P):
    from tovrane._near_interface_accel import near_interface_six_batch

    gx, gw = gauss(ng)
    return near_interface_six_batch(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw)


def ref_error(prm: dict) -> float:
    """Max error over the mpmath reference cases (NaN without the file)."""
    recs = load_reference()
    if not recs:
        return float("nan")
    err = 0.0
    for r in recs:
        v = _batch(r["k_m"], [r["rho"]], [r["z"]], [r["zp"]], k_p=r["k_p"], **prm)[0]
        err = max(err, float(np.abs(v - r["I"]).max() / np.abs(r["I"]).max()))
    return err


def throughput_worker(n: int) -> dict:
    """One timing per medium of the standard workload, in this process's team.

    Runs in a subprocess started with OMP_NUM_THREADS set, since the point
    batch always takes the runtime's default team.
    """
    rho, z, zp = point_workload(n)
    d = POINT_RECOMMENDED
    # Warm-up: thread creation, page faults, first-touch of the code.
    _batch(MEDIA["lossy"], rho[:64], z[:64], zp[:64], **d)
    out = {}
    for name, k_m in MEDIA.items():
        c0 = time.process_time()
        sec, vals = timed(_batch, k_m, rho, z, zp, **d)
        # Process CPU over wall: how many threads really ran (a shared
        # machine may leave the second one waiting).
        out[name] = {"seconds": sec, "busy_threads": (time.process_time() - c0) / sec}
        if name == "identical":
            err = rel_errors(vals, exact_identical(K_P, rho, z, zp))
            out[name]["max_err"] = float(err.max())
            out[name]["median_err"] = float(np.median(err))
    return out


PIECES = ("head", "real_axis", "rays", "bessel", "hankel")


def counts(n_sample: int, n_workload: int) -> list[dict]:
    """Kernel evaluations per piece for the first n_sample triples, both media, recommended setting."""
    from tovrane import _probe

    rho, z, zp = point_workload(n_workload)
    d = POINT_RECOMMENDED
    gx, gw = gauss(d["ng"])
    rows = []
    for name, k_m in MEDIA.items():
        for i in range(min(n_sample, n_workload)):
            c = _probe.six_point_counts(K_P, k_m, rho[i], z[i], zp[i], d["rtol"], d["lam_mult"],
                                        d["depth"], d["detour"], gx, gw)
            row = {"medium": name, "rho": rho[i], "z": z[i], "zp": zp[i], "ok": bool(c["ok"])}
            row.update({p: int(c[p]) for p in PIECES})
            row["kernel_total"] = row["head"] + row["real_axis"] + row["rays"]
            rows.append(row)
    return rows


def counts_summary(rows: list[dict]) -> list[dict]:
    out = []
    for name in MEDIA:
        sel = [r for r in rows if r["medium"] == name]
        for stat, fn in (("mean", np.mean), ("median", np.median), ("max", np.max)):
            r = {"medium": name, "stat": stat, "n": len(sel)}
            for p in (*PIECES, "kernel_total"):
                r[p] = float(fn([x[p] for x in sel]))
            out.append(r)
    return out


def counts_by_decade(rows: list[dict]) -> list[dict]:
    """Mean evaluations per rho decade: where the cost of a triple comes from."""
    out = []
    edges = [1e-3, 1e-2, 1e-1, 1.0, 10.0, 30.0 + 1e-9]
    for name in MEDIA:
        for lo, hi in zip(edges[:-1], edges[1:]):
            sel = [r for r in rows if r["medium"] == name and lo <= r["rho"] < hi]
            if not sel:
                continue
            r = {"medium": name, "rho_range": f"[{lo:g},{min(hi, 30):g})", "n": len(sel)}
            for p in ("head", "real_axis", "rays", "kernel_total"):
                r[p] = float(np.mean([x[p] for x in sel]))
            out.append(r)
    return out


# The second rtol x ng grid runs at this real-axis end: the short real axis
# was the most accurate (and cheapest) one in the lam_mult family.
SMALL_LAM_MULT = 2.0
# Candidate settings measured as a whole (the families move one parameter).
COMBINED = (
    dict(rtol=1e-10, ng=16, lam_mult=2.0, depth=20, detour=2.0),
    dict(rtol=1e-10, ng=12, lam_mult=2.0, depth=20, detour=2.0),
    dict(rtol=1e-8, ng=12, lam_mult=2.0, depth=20, detour=2.0),
)


def sweep_configs() -> list[dict]:
    d = POINT_DEFAULTS
    cfgs = []
    for lm in (d["lam_mult"], SMALL_LAM_MULT):
        for rtol in (1e-6, 1e-8, 1e-10, 1e-12):
            for ng in (8, 12, 16, 24):
                cfgs.append(dict(d, rtol=rtol, ng=ng, lam_mult=lm, family=f"rtol x ng, lam_mult={lm:g}"))
    for lm in (3.0, 5.0, 10.0, 15.0, 30.0, 40.0):
        cfgs.append(dict(d, lam_mult=lm, family="lam_mult"))
    for dp in (10, 20, 40):
        cfgs.append(dict(d, depth=dp, family="depth"))
    for dt in (0.1, 1.0, 2.0):
        cfgs.append(dict(d, detour=dt, family="detour"))
    for c in COMBINED:
        cfgs.append(dict(c, family="combined"))
    return cfgs


KEYS = ("rtol", "ng", "lam_mult", "depth", "detour")


def _params(cfg):
    return {k: cfg[k] for k in KEYS}


def sweep_one(cfg: dict, n: int, reps: int, n_count: int, lossy_ref: str | None) -> dict:
    """One setting: identical-media error against the closed forms, and cost.

    Runs in a subprocess with OMP_NUM_THREADS=1, so the batch runs on the
    calling thread and its thread CPU time is the cost, little disturbed by
    other load on a shared machine.  The mean kernel evaluations per triple
    (first n_count triples, through the probe) is a noise-free second measure.
    With lossy_ref (an .npy of the tight lossy run of the first triples, see
    lossy_reference) the lossy medium is compared too, untimed: the separated
    branch points and the longer real axis (lam_mult * |k_m|) are where depth
    and lam_mult matter, and identical media cannot show that.
    """
    from tovrane import _probe

    rho, z, zp = point_workload(n)
    ref = exact_identical(K_P, rho, z, zp)
    k_m = MEDIA["identical"]
    prm = _params(cfg)
    _batch(k_m, rho[:16], z[:16], zp[:16], **prm)
    cpu, wall = [], []
    for _ in range(reps):
        c0, w0 = time.thread_time(), time.perf_counter()
        vals = _batch(k_m, rho, z, zp, **prm)
        cpu.append(time.thread_time() - c0)
        wall.append(time.perf_counter() - w0)
    err = rel_errors(vals, ref)
    gx, gw = gauss(prm["ng"])
    evals = []
    for i in range(min(n_count, n)):
        c = _probe.six_point_counts(K_P, k_m, rho[i], z[i], zp[i], prm["rtol"], prm["lam_mult"],
                                    prm["depth"], prm["detour"], gx, gw)
        evals.append(c["head"] + c["real_axis"] + c["rays"])
    out = {"cpu_seconds": min(cpu), "wall_seconds": min(wall), "max_err": float(err.max()),
           "median_err": float(np.median(err)), "worst_rho": float(rho[err.argmax()]),
           "mean_evals": float(np.mean(evals)), "max_evals": int(np.max(evals))}
    if lossy_ref:
        lref = np.load(lossy_ref)
        m = len(lref)
        got = _batch(MEDIA["lossy"], rho[:m], z[:m], zp[:m], **prm)
        out["lossy_diff"] = float(rel_errors(got, lref).max())
    out["ref_err"] = ref_error(prm)
    return out


def lossy_reference(n: int, path: str) -> None:
    """Tight lossy run of the first n workload triples, for the sweep's lossy column."""
    rho, z, zp = point_workload(n)
    np.save(path, _batch(MEDIA["lossy"], rho, z, zp, **REF_SETTING))


def finish_sweep(rows: list[dict], n: int) -> list[dict]:
    """Costs relative to the default setting (failed settings keep NaN)."""
    base = next(r for r in rows if all(r[k] == POINT_DEFAULTS[k] for k in KEYS))
    for r in rows:
        r["t_rel"] = r["cpu_seconds"] / base["cpu_seconds"]
        r["evals_rel"] = r["mean_evals"] / base["mean_evals"]
        r["us_per_triple"] = 1e6 * r["cpu_seconds"] / n
    return rows


def recommend(rows: list[dict], targets) -> list[dict]:
    """Fastest swept setting meeting each target in both measured errors.

    All three: the identical-media error against the closed forms, the
    lossy difference from the tight run, and the error on the mpmath cases
    (a missing measure, NaN, is not held against a setting).
    """
    def within(v, tgt):
        return v is None or np.isnan(v) or v <= tgt

    out = []
    for tgt in targets:
        ok = [r for r in rows if not r["failed"] and r["max_err"] <= tgt
              and within(r.get("lossy_diff"), tgt) and within(r.get("ref_err"), tgt)]
        if not ok:
            out.append({"target": tgt, **{k: None for k in KEYS}, "max_err": None, "t_rel": None})
            continue
        best = min(ok, key=lambda r: r["cpu_seconds"])
        out.append({"target": tgt, **_params(best), "max_err": best["max_err"],
                    "median_err": best["median_err"], "lossy_diff": best.get("lossy_diff"),
                    "ref_err": best.get("ref_err"),
                    "t_rel": best["t_rel"], "us_per_triple": best["us_per_triple"],
                    "mean_evals": best["mean_evals"]})
    return out


# Tight reference of the lossy self-checks.  Not tighter: at rtol = 1e-13 the
# real-axis bisection no longer meets its own test where J0 cancels a segment
# and runs down to the depth limit (see depth_guard).  Short real axis: with
# z = zp = 0 component 4 (-g_p g_m v, growing like lam^2) has real-axis and ray
# parts that grow with lam_mult and cancel, so a long real axis loses digits
# (3e-10 against mpmath at lam_mult = 40 for k_p = 2, k_m = 3 - 0.7i,
# rho = 10, z = zp = 0, whatever rtol).
REF_SETTING = dict(rtol=1e-12, ng=24, lam_mult=3.0, depth=30, detour=0.5)


def depth_guard(n_workload: int, rtol: float, depths) -> list[dict]:
    """Cost of one triple when rtol is below what a segment can reach.

    The bisection test is relative to each segment's own value; where the
    J0 oscillation cancels a segment to near zero its rounding noise never
    passes a too-small rtol, and the segment is split down to the depth
    limit (up to 2^(depth+1) segments) or until the triple's evaluation
    budget runs out (ok = False: the batch would raise).  Measured on the lossy triple with
    the most evaluations at (rtol, smallest depth) among the first
    n_workload triples.
    """
    from tovrane import _probe

    rho, z, zp = point_workload(n_workload)
    d = POINT_DEFAULTS
    gx, gw = gauss(d["ng"])
    k_m = MEDIA["lossy"]

    def run(i, rt, dp):
        t0 = time.perf_counter()
        c = _probe.six_point_counts(K_P, k_m, rho[i], z[i], zp[i], rt, d["lam_mult"], dp,
                                    d["detour"], gx, gw)
        return c, time.perf_counter() - t0

    work = [run(j, rtol, min(depths))[0]["real_axis"] for j in range(n_workload)]
    i = int(np.argmax(work))
    rows = []
    for rt, dp in [(d["rtol"], d["depth"])] + [(rtol, x) for x in depths]:
        c, sec = run(i, rt, dp)
        rows.append({"rho": rho[i], "z": z[i], "zp": zp[i], "rtol": rt, "depth": dp, "ok": bool(c["ok"]),
                     "real_axis": c["real_axis"], "kernel_total": c["head"] + c["real_axis"] + c["rays"],
                     "seconds": sec})
    return rows
