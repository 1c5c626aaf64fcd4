"""Column path cost against the number of members and against column size.

Both on one thread (n_threads=1), cost = CPU time of the calling thread,
best of reps; small calls are repeated inside one timing so that every
timing covers at least MIN_TIMED seconds.  The cost model is
rules (one per column, independent of its member count) + members x K
node products: at a fixed set of columns the time should grow like the
member count once the rules are paid for, and at a fixed total the rules'
share grows as the columns get smaller.
"""

from __future__ import annotations

import math
import time

import numpy as np

from common import COLUMN_SEED, MEDIA, _rho_log, gauss

MIN_TIMED = 0.2
GROWTH_COLUMNS = 20
GROWTH_SEED = COLUMN_SEED + 2
SIZE_SEED = COLUMN_SEED + 3
FIT_RANGE = (1e3, 1e5)


def _call(rho, off, z, zp, p, ng, lam_mult, detour):
    from tovrane._near_interface_accel import near_interface_six_columns

    gx, gw = gauss(ng)
    return near_interface_six_columns(1.0, MEDIA["lossy"], rho, off, z, zp, lam_mult, p, detour, 1, gx, gw)


def _cpu_interleaved(cases, reps: int) -> list[float]:
    """Thread CPU seconds of one call per case: best of reps.

    Every timing repeats its call to at least MIN_TIMED seconds, and the
    repetitions go round all cases, so that a burst of other work on the
    shared machine hits them alike instead of spoiling one size.
    """
    inner = []
    for args in cases:
        c0 = time.thread_time()
        _call(*args)
        one = time.thread_time() - c0
        inner.append(max(1, int(math.ceil(MIN_TIMED / max(one, 1e-6)))))
    best = [float("inf")] * len(cases)
    for _ in range(reps):
        for i, args in enumerate(cases):
            c0 = time.thread_time()
            for _ in range(inner[i]):
                _call(*args)
            best[i] = min(best[i], (time.thread_time() - c0) / inner[i])
    return best


def scaled_fill(total: float, n_columns: int = GROWTH_COLUMNS, max_total: float = 1e5):
    """A fixed set of columns whose member counts are scaled to about `total`.

    Column c gets about total * w_c / sum(w) members (w log-uniform over
    three decades, so the columns have mixed sizes), at least one.  Its
    members are a prefix of one seeded sequence, and the sequence starts with
    its closest pair (smallest z - zp): every prefix has the same s_min, so
    every size uses the same rules and only the member count changes.
    """
    rng = np.random.default_rng(GROWTH_SEED)
    rho = _rho_log(rng, n_columns)
    wts = 10.0 ** rng.uniform(0.0, 3.0, n_columns)
    counts = np.maximum(1, np.round(total * wts / wts.sum())).astype(np.int64)
    cap = np.maximum(1, np.round(max_total * wts / wts.sum())).astype(np.int64)
    zs, zps = [], []
    for c in range(n_columns):
        g = np.random.default_rng([GROWTH_SEED, c])
        m = max(int(cap[c]), int(counts[c]))
        z = g.uniform(0.0, 1.0, m)
        zp = -g.uniform(0.0, 1.0, m)
        j = int(np.argmin(z - zp))
        z[[0, j]] = z[[j, 0]]
        zp[[0, j]] = zp[[j, 0]]
        zs.append(z[:counts[c]])
        zps.append(zp[:counts[c]])
    off = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    return rho, off, np.concatenate(zs), np.concatenate(zps), counts


def sum_k(rho, off, z, zp, p, ng, lam_mult, detour) -> tuple[float, float]:
    """Sum of K over the columns and sum of members * K (products)."""
    from tovrane._core import rule_size

    nodes = prods = 0.0
    s_min = np.minimum.reduceat(z - zp, off[:-1])
    for c in range(len(rho)):
        lo, hi = off[c], off[c + 1]
        K = rule_size(1.0, MEDIA["lossy"], float(rho[c]), float(s_min[c]), lam_mult, p, ng)
        nodes += K
        prods += K * (hi - lo)
    return nodes, prods


def members(sizes, reps, p, ng, lam_mult, detour) -> tuple[list[dict], dict]:
    fills = [scaled_fill(total) for total in sizes]
    secs = _cpu_interleaved([(rho, off, z, zp, p, ng, lam_mult, detour) for rho, off, z, zp, _ in fills], reps)
    rows = []
    for total, (rho, off, z, zp, counts), sec in zip(sizes, fills, secs):
        nodes, prods = sum_k(rho, off, z, zp, p, ng, lam_mult, detour)
        n = int(off[-1])
        rows.append({"target_members": total, "members": n, "columns": len(rho), "sum_K": nodes,
                     "seconds": sec, "us_per_member": 1e6 * sec / n, "ns_per_product": 1e9 * sec / prods,
                     "members_per_s": n / sec})
    fit = [r for r in rows if FIT_RANGE[0] <= r["target_members"] <= FIT_RANGE[1]]
    info = {"fit_range": f"{FIT_RANGE[0]:g}..{FIT_RANGE[1]:g}", "fit_points": len(fit)}
    if len(fit) >= 2:
        x = np.log([r["members"] for r in fit])
        y = np.log([r["seconds"] for r in fit])
        slope, icpt = np.polyfit(x, y, 1)
        info["exponent"] = float(slope)
        info["intercept"] = float(icpt)
    tail = [r for r in rows if r["target_members"] >= FIT_RANGE[1] / 10]
    if len(tail) >= 2:
        # the last decade alone: the rules are paid for, what is left is the member loop
        info["exponent_last_decade"] = float(np.polyfit(np.log([r["members"] for r in tail]),
                                                        np.log([r["seconds"] for r in tail]), 1)[0])
    return rows, info


def size_fill(n_columns: int, per_column: int):
    """n_columns columns of per_column members each; rho and heights seeded."""
    rng = np.random.default_rng([SIZE_SEED, n_columns])
    rho = _rho_log(rng, n_columns)
    n = n_columns * per_column
    z = rng.uniform(0.0, 1.0, n)
    zp = -rng.uniform(0.0, 1.0, n)
    off = np.arange(0, n + 1, per_column, dtype=np.int64)
    return rho, off, z, zp


def column_size(total: int, n_columns_list, reps, p, ng, lam_mult, detour) -> list[dict]:
    fills = [size_fill(nc, total // nc) for nc in n_columns_list]
    secs = _cpu_interleaved([(*f, p, ng, lam_mult, detour) for f in fills], reps)
    rows = []
    for nc, (rho, off, z, zp), sec in zip(n_columns_list, fills, secs):
        nodes, prods = sum_k(rho, off, z, zp, p, ng, lam_mult, detour)
        n = int(off[-1])
        rows.append({"columns": nc, "members_per_column": total // nc, "members": n, "mean_K": nodes / nc,
                     "seconds": sec, "us_per_member": 1e6 * sec / n, "ns_per_product": 1e9 * sec / prods,
                     "members_per_s": n / sec})
    base = rows[0]["ns_per_product"]
    for r in rows:
        r["cost_rel"] = r["ns_per_product"] / base
    return rows
