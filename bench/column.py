"""Column path (near_interface_six_columns): fill throughput against the
vector-math ceiling, and the accuracy / time sweep over p, the Gauss size
and the real-axis end."""

from __future__ import annotations

import threading

import numpy as np

from common import (
    COLUMN_DEFAULTS,
    COLUMN_SEED,
    K_P,
    MEDIA,
    closest_member_fill,
    exact_identical,
    gauss,
    load_reference,
    rel_errors,
    sub_fill,
    timed,
    timed_busy,
)


def _columns(k_m, rho, off, z, zp, p, ng, n_threads, lam_mult, detour, k_p=K_P):
    from tovrane._near_interface_accel import near_interface_six_columns

    gx, gw = gauss(ng)
    return near_interface_six_columns(k_p, k_m, rho, off, z, zp, lam_mult, p, detour, n_threads, gx, gw)


def ref_error(p: int, ng: int, lam_mult: float, detour: float) -> float:
    """Max error over the mpmath reference cases, each a one-member column (NaN without the file)."""
    recs = load_reference()
    if not recs:
        return float("nan")
    one = np.array([0, 1], dtype=np.int64)
    err = 0.0
    for r in recs:
        v = _columns(r["k_m"], [r["rho"]], one, [r["z"]], [r["zp"]], p, ng, 1, lam_mult, detour,
                     k_p=r["k_p"])[0]
        err = max(err, float(np.abs(v - r["I"]).max() / np.abs(r["I"]).max()))
    return err


def rule_sizes(k_m, rho, off, z, zp, p, ng, lam_mult, detour, live=False):
    """K (node count of the column's rule) per column, from the compiled contour.

    With live=True also the member-node products the member loop really
    evaluates: it skips every block of VX_BLOCK nodes whose largest exponent
    Re(zp g_m - z g_p) is below VX_EXP_ZERO (far out on the rays, for members
    higher above the interface than the column's closest one).
    """
    from tovrane import _core, _probe

    gx, gw = gauss(ng)
    K = np.zeros(len(rho), dtype=np.int64)
    kept = 0
    blk = int(_probe.VX_BLOCK)
    for c in range(len(rho)):
        lo, hi = off[c], off[c + 1]
        if hi == lo:
            continue
        s_min = float(np.min(z[lo:hi] - zp[lo:hi]))
        if not live:
            K[c] = _core.rule_size(K_P, k_m, float(rho[c]), s_min, lam_mult, p, ng)
            continue
        lam, _ = _core.column_rule(K_P, k_m, float(rho[c]), s_min, lam_mult, p, detour, gx, gw)
        K[c] = len(lam)
        gpr = np.asarray(_probe.gamma_cut(lam, complex(K_P))).real
        gmr = np.asarray(_probe.gamma_cut(lam, complex(k_m))).real
        nb = -(-len(lam) // blk)
        pad = nb * blk - len(lam)
        sizes = np.full(nb, blk)
        sizes[-1] = blk - pad
        for m0 in range(lo, hi, 64):
            m1 = min(hi, m0 + 64)
            ex = zp[m0:m1, None] * gmr[None, :] - z[m0:m1, None] * gpr[None, :]
            ex = np.pad(ex, ((0, 0), (0, pad)), constant_values=-np.inf)
            live_blocks = ex.reshape(m1 - m0, nb, blk).max(axis=2) >= _probe.VX_EXP_ZERO
            kept += int((live_blocks * sizes).sum())
    return (K, kept) if live else K


def ceiling(products: float, n_threads: int) -> dict:
    """Node-products per second of the bare vector loop, on n_threads threads at once.

    A member of a K-node column costs about K/4 four-wide calls; each thread
    gets its share of products/4 calls (mvec_ceiling releases the lock, so
    Python threads run them concurrently).
    """
    from tovrane import _probe

    calls = max(1, int(round(products / 4.0 / n_threads)))
    res = [None] * n_threads

    def run(i):
        res[i] = _probe.mvec_ceiling(calls)

    _probe.mvec_ceiling(1000)  # warm-up
    ths = [threading.Thread(target=run, args=(i,)) for i in range(n_threads)]
    for t in ths:
        t.start()
    for t in ths:
        t.join()
    sec = max(r[0] for r in res)
    return {"seconds": sec, "products_per_s": 4.0 * calls * n_threads / sec}


def throughput(fill, p: int, ng: int, lam_mult: float, detour: float, thread_list,
               reps: int) -> tuple[list[dict], dict]:
    rho, off, z, zp, counts = fill
    k_m = MEDIA["lossy"]
    K, kept = rule_sizes(k_m, rho, off, z, zp, p, ng, lam_mult, detour, live=True)
    products = float(np.sum(K * counts))
    nodes = float(np.sum(K))
    n = int(off[-1])
    one = closest_member_fill(rho, off, z, zp)

    st = (p, ng)
    _columns(k_m, rho[:8], off[:9], z[:off[8]], zp[:off[8]], *st, max(thread_list), lam_mult, detour)  # warm-up
    full = {t: [] for t in thread_list}
    rules = {t: [] for t in thread_list}
    ceil = {t: [] for t in thread_list}
    # Settings interleaved, best of reps: the machine is shared.
    for _ in range(reps):
        for t in thread_list:
            full[t].append(timed_busy(_columns, k_m, rho, off, z, zp, *st, t, lam_mult, detour))
            rules[t].append(timed(_columns, k_m, *one, *st, t, lam_mult, detour)[0])
            ceil[t].append(ceiling(products, t))

    # Accuracy of the same fill and setting with identical media.
    vals = _columns(MEDIA["identical"], rho, off, z, zp, *st, max(thread_list), lam_mult, detour)
    err = rel_errors(vals, exact_identical(K_P, np.repeat(rho, counts), z, zp))

    rows = []
    for t in thread_list:
        tf, busy = min(full[t])
        tr = min(rules[t])
        cl = max(ceil[t], key=lambda c: c["products_per_s"])
        t_loop = max(tf - tr, 1e-12)
        loop_rate = (products - nodes) / t_loop
        rows.append({
            "n_threads": t, "seconds": tf, "busy_threads": busy, "rules_seconds": tr,
            "members_per_s": n / tf, "products_per_s": products / tf,
            "loop_products_per_s": loop_rate,
            "ceiling_seconds": cl["seconds"], "ceiling_products_per_s": cl["products_per_s"],
            "fill_over_ceiling": (products / tf) / cl["products_per_s"],
            "loop_over_ceiling": loop_rate / cl["products_per_s"],
            # the same against the products the loop evaluates (skipped blocks left out)
            "live_loop_over_ceiling": (kept - nodes) / t_loop / cl["products_per_s"],
        })
    base = rows[0]
    for r in rows:
        r["speedup"] = base["seconds"] / r["seconds"]
    info = {"columns": len(rho), "members": n, "p": p, "ng": ng, "lam_mult": lam_mult, "detour": detour, "sum_K": nodes,
            "mean_K": nodes / len(rho), "max_K": int(K.max()), "products": products,
            "live_products": float(kept), "live_share": kept / products,
            "max_members": int(counts.max()), "median_members": float(np.median(counts)),
            "identical_max_err": float(err.max()), "identical_median_err": float(np.median(err))}
    return rows, info


def sweep_fill(fill, target_members: int):
    """Columns of the fill in seeded random order until target_members is reached."""
    rho, off, z, zp, counts = fill
    order = np.random.default_rng(COLUMN_SEED + 1).permutation(len(rho))
    total = np.cumsum(counts[order])
    m = int(np.searchsorted(total, target_members)) + 1
    return sub_fill(rho, off, z, zp, order[:m])


SWEEP_P = (0, 1, 2, 3, 4, 5)
SWEEP_NG = (4, 8, 12, 16)
# The short real axis of the point path (point.SMALL_LAM_MULT) with a higher
# detour: over a real branch point at large rho the fixed panels see a
# near-singularity only detour / rho away, and J0 on the arch grows no more
# than e^detour.
TUNED = dict(lam_mult=2.0, detour=2.0)


def sweep_settings() -> list[dict]:
    """(family, p, ng, lam_mult, detour) of every column sweep run."""
    d = COLUMN_DEFAULTS
    out = [dict(family=f"p x ng, lam_mult={d['lam_mult']:g} detour={d['detour']:g}", p=p, ng=ng, **d)
           for ng in SWEEP_NG for p in SWEEP_P]
    t = TUNED
    out += [dict(family=f"p x ng, lam_mult={t['lam_mult']:g} detour={t['detour']:g}", p=p, ng=ng, **t)
            for ng in (8, 12, 16) for p in (0, 1, 2, 3, 4)]
    out += [dict(family="detour", p=p, ng=16, lam_mult=t["lam_mult"], detour=dt)
            for dt in (0.25, 0.5, 1.0, 4.0) for p in (1, 2)]
    out += [dict(family="lam_mult", p=p, ng=16, lam_mult=lm, detour=t["detour"])
            for lm in (3.0, 5.0, 10.0, 20.0) for p in (1, 2)]
    return out


SWEEP_BASE = dict(p=2, ng=16, **COLUMN_DEFAULTS)
KEYS = ("p", "ng", "lam_mult", "detour")


def sweep(fill, reps: int) -> list[dict]:
    """Identical media, n_threads=1: error against the closed forms and thread CPU time.

    With one thread the fill runs on the calling thread, so its CPU time is
    the cost, little disturbed by other load on a shared machine.  Every
    setting is also run (untimed) with the lossy medium and compared with the
    point path at its tight setting (the two paths share the contour's shape
    but not its quadrature: fixed panels here, adaptive bisection there), and
    on the mpmath cases.
    """
    import time

    from point import REF_SETTING, _batch

    rho, off, z, zp, counts = fill
    k_m = MEDIA["identical"]
    R = np.repeat(rho, counts)
    ref = exact_identical(K_P, R, z, zp)
    lref = _batch(MEDIA["lossy"], R, z, zp, **REF_SETTING)
    _columns(k_m, rho, off, z, zp, 0, 4, 1, 20.0, 0.5)  # warm-up
    rows = []
    K0 = {}
    for cfg in sweep_settings():
        p, ng, lm, dt = (cfg[k] for k in KEYS)
        if (ng, lm, dt) not in K0:  # K doubles with every step of p
            K0[(ng, lm, dt)] = rule_sizes(k_m, rho, off, z, zp, 0, ng, lm, dt)
        cpu = []
        for _ in range(reps):
            c0 = time.thread_time()
            vals = _columns(k_m, rho, off, z, zp, p, ng, 1, lm, dt)
            cpu.append(time.thread_time() - c0)
        err = rel_errors(vals, ref)
        lossy = rel_errors(_columns(MEDIA["lossy"], rho, off, z, zp, p, ng, 0, lm, dt), lref)
        K = K0[(ng, lm, dt)] * (1 << p)
        rows.append(dict(cfg, cpu_seconds=min(cpu), sum_K=int(K.sum()), products=int(np.sum(K * counts)),
                         max_err=float(err.max()), median_err=float(np.median(err)),
                         worst_rho=float(R[err.argmax()]), lossy_diff=float(lossy.max()),
                         ref_err=ref_error(p, ng, lm, dt)))
    b = next(r for r in rows if all(r[k] == SWEEP_BASE[k] for k in KEYS))
    n = int(off[-1])
    for r in rows:
        r["t_rel"] = r["cpu_seconds"] / b["cpu_seconds"]
        r["us_per_member"] = 1e6 * r["cpu_seconds"] / n
    return rows


def reach(rows: list[dict], target: float) -> dict:
    """Per grid and Gauss size the smallest p reaching target, and the fastest overall.

    Reaching means all three: identical-media error, lossy difference and
    the error on the mpmath cases (NaN when the file is missing: not held
    against a setting).
    """
    def meets(r):
        ref_ok = np.isnan(r["ref_err"]) or r["ref_err"] <= target
        return r["max_err"] <= target and r["lossy_diff"] <= target and ref_ok

    per_ng = {}
    grids = [r for r in rows if r["family"].startswith("p x ng")]
    for key in sorted({(r["lam_mult"], r["detour"], r["ng"]) for r in grids}, key=lambda k: (-k[0], k[1], k[2])):
        ok = [r for r in grids if (r["lam_mult"], r["detour"], r["ng"]) == key and meets(r)]
        per_ng[key] = min(ok, key=lambda r: r["p"]) if ok else None
    ok = [r for r in rows if meets(r)]
    return {"per_ng": per_ng, "fastest": min(ok, key=lambda r: r["cpu_seconds"]) if ok else None}
