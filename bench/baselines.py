"""What a user would write without the extension, timed against it in the same run.

* Column path: the same fixed rule built in NumPy / SciPy (edges, panels,
  J0 and Hankel weights from scipy.special), the kernel factors per node,
  and the member sums as one matrix product per chunk of members,
  exp(zp g_m - z g_p) @ F.  Every step is vectorised over nodes and
  members; only the few edges of a rule are walked in Python.  Its answer
  also cross-checks the extension: same nodes, independent special
  functions (AMOS / Cephes instead of the extension's own J0 series).
* Point path: scipy.integrate.quad_vec over the real axis, the six
  components F_c(lam) J0(lam rho) at once, breakpoints at the branch
  points.  For z - zp > 0 the integrand decays like exp(-lam (z - zp)),
  so the real axis alone converges; the integral is cut at 70 / (z - zp)
  (the factor is then below e^-70).
"""

from __future__ import annotations

import math
import time

import numpy as np
import scipy.special as sp

from common import K_P, gauss

# The contour's constants come from the compiled code.  The NumPy rule below
# is deliberately an independent implementation of the same contour (the
# baseline a user would write, and a cross-check of the compiled rule with
# scipy's special functions), so it lays out the path itself.
from tovrane import _core

RAY_DIR = complex(np.cos(np.radians(_core.RAY_ANGLE_DEG)), np.sin(np.radians(_core.RAY_ANGLE_DEG)))
FAR_PAIR_KILL = _core.FAR_PAIR_KILL


def ray_scale(rho: float, s: float) -> float:
    return 1.0 / (rho * RAY_DIR.imag + s * RAY_DIR.real)


def gamma_cut(lam, k):
    """sqrt(lam^2 - k^2) with the cuts running vertically from +-k (principal roots)."""
    lam = np.asarray(lam, dtype=complex)
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def contour_bounds(k_p: float, k_m: complex, s: float, lam_mult: float) -> tuple[float, float]:
    kk = max(abs(k_m), k_p)
    kr = max(k_p, abs(k_m.real))
    a_head, lam_top = 1.1 * kk, kk * lam_mult
    if s > 0.0:
        lam_kill = FAR_PAIR_KILL / s
        if lam_top > lam_kill:
            a_head = max(min(lam_kill, a_head), 2.2 * k_p, 1.1 * kr)
            lam_top = max(lam_kill, 1.5 * a_head)
    return a_head, max(lam_top, 1.1 * kr)


def head_edges(a_head: float, k_p: float, k_m: complex) -> list[float]:
    e = [0.0, a_head] + [(a_head * i) / 7.0 for i in range(1, 7)]
    for m in (k_p, abs(k_m.real)):
        e += [m * w for w in (1.0, 0.85, 1.15, 0.6, 1.4) if 0.0 < m * w < a_head]
    return sorted(set(e))


def sub_seed(edges, rho: float) -> list[float]:
    """Pieces of at most one J0 period, and from a positive start at most as long as their start."""
    lat = 2.0 * math.pi / rho if rho > 0.0 else math.inf
    out = [edges[0]]
    for e in edges[1:]:
        while True:
            lo = out[-1]
            step = min(lat, e - lo)
            if lo > 0.0:
                step = min(lo, step)
            if lo + step >= e or not lo + step > lo:
                break
            out.append(lo + step)
        out.append(e)
    return out


def ray_edges(lam_top: float, scale: float) -> list[float]:
    step = min(lam_top, 0.25 * scale)
    e = [0.0]
    while e[-1] < FAR_PAIR_KILL * scale:
        e.append(e[-1] + step)
        step *= 2.0
    return e


def fixed_gauss(edges, p: int, gx, gw) -> tuple[np.ndarray, np.ndarray]:
    """2^p equal Gauss panels on every interval between consecutive edges."""
    e = np.asarray(edges, dtype=float)
    npan = 1 << p
    e0, e1 = e[:-1, None], e[1:, None]
    d = (e1 - e0) / npan
    j = np.arange(npan)[None, :]
    a = e0 + j * d
    b = np.where(j == npan - 1, e1, e0 + (j + 1) * d)
    mid, half = ((a + b) * 0.5).ravel(), ((b - a) * 0.5).ravel()
    return (mid[:, None] + half[:, None] * gx[None, :]).ravel(), (half[:, None] * gw[None, :]).ravel()


def column_rule(rho, k_p, k_m, s_min, lam_mult, p, detour, gx, gw):
    """Nodes lam and weights w (Gauss weight, path derivative, J0 or Hankel half) of one column."""
    a_head, lam_top = contour_bounds(k_p, k_m, s_min, lam_mult)
    H = max(1e-6 * a_head, min(detour / max(1e-12, rho), 0.35 * a_head))
    scale = ray_scale(rho, s_min)

    t, wt = fixed_gauss(sub_seed(head_edges(a_head, k_p, k_m), rho), p, gx, gw)
    arg = (math.pi * t) / a_head
    lam_h = t + 1j * (H * np.sin(arg))
    dl = 1.0 + 1j * ((math.pi / a_head) * H * np.cos(arg))
    w_h = (wt * dl) * (sp.jv(0, lam_h * rho) if rho > 0.0 else 1.0)

    t, wt = fixed_gauss(sub_seed([a_head, lam_top], rho), p, gx, gw)
    lam_r = t.astype(complex)
    w_r = wt * (sp.j0(t * rho) if rho > 0.0 else 1.0)

    t, wt = fixed_gauss(ray_edges(lam_top, scale), p, gx, gw)
    up = lam_top + t * RAY_DIR
    if rho == 0.0:
        return np.concatenate([lam_h, lam_r, up]), np.concatenate([w_h, w_r, wt * RAY_DIR])
    dn_dir = RAY_DIR.conjugate()
    dn = lam_top + t * dn_dir
    w_up = wt * RAY_DIR * (0.5 * sp.hankel1(0, up * rho))
    w_dn = wt * dn_dir * (0.5 * sp.hankel2(0, dn * rho))
    return np.concatenate([lam_h, lam_r, up, dn]), np.concatenate([w_h, w_r, w_up, w_dn])


def column_factors(lam, w, k_p, k_m):
    """Member-independent part of the kernel per node, weight folded in: F (K, 6), g_p, g_m."""
    g_p, g_m = gamma_cut(lam, k_p), gamma_cut(lam, k_m)
    u = 2.0 * lam / (g_p + g_m)
    v = 2.0 * lam / (k_p**2 * g_m + k_m**2 * g_p)
    wv = (g_p - g_m) * v
    F = np.stack([u, v, wv, -g_p * wv, -(g_p * g_m) * v, g_m * wv], axis=1) * w[:, None]
    return F, g_p, g_m


# Members per chunk: the exponent matrix of a chunk is chunk x K complex
# (a K = 1000 rule at 256 members: 4 MB), small enough to stay in cache.
CHUNK = 256


def six_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, gx, gw, chunk=CHUNK,
                timing: dict | None = None):
    """The column path in NumPy: one rule per column, member sums as exp(...) @ F."""
    z = np.asarray(z, dtype=float)
    zp = np.asarray(zp, dtype=float)
    out = np.empty((z.size, 6), dtype=complex)
    t_rule = 0.0
    for c in range(len(rho)):
        lo, hi = int(offsets[c]), int(offsets[c + 1])
        if hi == lo:
            continue
        t0 = time.perf_counter()
        s_min = float(np.min(z[lo:hi] - zp[lo:hi]))
        lam, w = column_rule(float(rho[c]), k_p, k_m, s_min, lam_mult, p, detour, gx, gw)
        F, g_p, g_m = column_factors(lam, w, k_p, k_m)
        t_rule += time.perf_counter() - t0
        for m0 in range(lo, hi, chunk):
            m1 = min(hi, m0 + chunk)
            E = np.exp(zp[m0:m1, None] * g_m[None, :] - z[m0:m1, None] * g_p[None, :])
            out[m0:m1] = E @ F
    if timing is not None:
        timing["rules_seconds"] = t_rule
    return out


# ---------------------------------------------------------------------------
# Point path: quad_vec on the real axis


def real_axis_integrand(k_p, k_m, rho, z, zp):
    kp2, km2 = k_p * k_p, k_m * k_m
    poles = {k_p} | ({k_m.real} if k_m.imag == 0.0 else set())

    def f(lam):
        if lam in poles:
            # Deep bisection puts a node on a real branch point, where the
            # identical-media integrand is infinite (1/sqrt): step off it.
            lam = np.nextafter(lam, np.inf)
        g_p = np.sqrt(1j * (lam + k_p)) * np.sqrt(-1j * (lam - k_p))
        g_m = np.sqrt(1j * (lam + k_m)) * np.sqrt(-1j * (lam - k_m))
        e = 2.0 * np.exp(zp * g_m - z * g_p) * lam * sp.j0(lam * rho)
        u = e / (g_p + g_m)
        v = e / (km2 * g_p + kp2 * g_m)
        w = (g_p - g_m) * v
        return np.array([u, v, w, -g_p * w, -(g_p * g_m) * v, g_m * w])

    return f


def quad_vec_point(k_m, rho, z, zp, epsrel=1e-10, k_p=K_P, limit=200_000):
    """The six integrals of each triple by quad_vec on [0, 70 / (z - zp)]; needs z - zp > 0.

    Returns values (n, 6), thread CPU seconds per triple, evaluations per triple and
    quad_vec's success flags.
    """
    from scipy.integrate import quad_vec

    n = len(rho)
    vals = np.empty((n, 6), dtype=complex)
    secs, nevals, ok = np.empty(n), np.empty(n, dtype=np.int64), np.empty(n, dtype=bool)
    for i in range(n):
        s = z[i] - zp[i]
        if not s > 0.0:
            raise ValueError("quad_vec on the real axis needs z - zp > 0")
        top = 70.0 / s
        pts = sorted({b for b in (k_p, abs(k_m.real)) if 0.0 < b < top})
        f = real_axis_integrand(k_p, k_m, rho[i], z[i], zp[i])
        t0 = time.thread_time()
        res, _err, info = quad_vec(f, 0.0, top, epsrel=epsrel, epsabs=0.0, norm="max", points=pts,
                                   limit=limit, full_output=True)
        secs[i] = time.thread_time() - t0
        vals[i] = res
        nevals[i] = info.neval
        ok[i] = info.success
    return vals, secs, nevals, ok


def column_rule_check(k_m, rho, s_min, lam_mult, p, detour, ng):
    """Largest node and weight differences between this rule and the extension's (probe)."""
    from tovrane import _probe

    gx, gw = gauss(ng)
    lam, w = column_rule(rho, K_P, k_m, s_min, lam_mult, p, detour, gx, gw)
    lam_c, w_c, _ = _probe.column_rule(rho, K_P, k_m, s_min, lam_mult, p, detour, gx, gw)
    lam_c, w_c = np.asarray(lam_c), np.asarray(w_c)
    if lam.shape != lam_c.shape:
        return {"K": len(lam_c), "K_numpy": len(lam), "lam_diff": float("inf"), "w_diff": float("inf")}
    return {"K": len(lam_c), "K_numpy": len(lam),
            "lam_diff": float(np.max(np.abs(lam - lam_c) / np.maximum(np.abs(lam_c), 1e-300))),
            "w_diff": float(np.max(np.abs(w - w_c)) / np.max(np.abs(w_c)))}


# ---------------------------------------------------------------------------
# Workers: run in a process started with OMP_NUM_THREADS=1 (and one OpenBLAS
# thread), so both sides of every ratio run on one core; cost = CPU time of
# the calling thread.

# quad_vec's subinterval limit.  For identical media the real-axis integrand
# has a 1/sqrt singularity at lam = k that bisection cannot resolve below
# ~1e-8 in double precision; the error stalls there whatever the limit
# (measured: the same error at limit 2000, 10,000 and 200,000, at 1.1 s,
# 6.4 s and 140 s per triple), so a larger limit would only slow the
# baseline down.  The lossy triples need a few hundred subintervals.
QV_LIMIT = 2000
MIN_TIMED = 0.2


def _cpu_repeated(fn, reps: int) -> float:
    """Thread CPU seconds of fn(): best of reps, each repeating fn to MIN_TIMED."""
    c0 = time.thread_time()
    fn()
    one = time.thread_time() - c0
    inner = max(1, int(math.ceil(MIN_TIMED / max(one, 1e-6))))
    best = float("inf")
    for _ in range(reps):
        c0 = time.thread_time()
        for _ in range(inner):
            fn()
        best = min(best, (time.thread_time() - c0) / inner)
    return best


# quad_vec tolerances tried on the lossy triples.  At epsrel = rtol quad_vec
# ends about ten times less accurate than the point path (its GK21 error
# estimate is loose), so the tighter rungs find the setting at which its
# accuracy matches; the comparison at comparable accuracy uses the loosest
# rung whose error is within COMPARABLE of the point path's.
QV_LADDER = (1e-10, 1e-11, 1e-12)
COMPARABLE = 2.0


def point_worker(n_lossy: int, n_identical: int, reps: int, qv_reps: int = 2) -> dict:
    """quad_vec against the point path (recommended setting) on the first triples of the workload.

    quad_vec's time is per triple the best of qv_reps passes (lossy; one
    pass for the slow identical-media triples), the point path's the best
    of reps timings of the whole subset.  Lossy triples: one row per
    epsrel of QV_LADDER; identical media: epsrel = rtol only.
    """
    import warnings

    import point
    from common import MEDIA, POINT_RECOMMENDED, exact_identical, point_workload, rel_errors

    rho, z, zp = point_workload(max(n_lossy, n_identical))
    out = {}
    for name, n in (("lossy", n_lossy), ("identical", n_identical)):
        if n <= 0:
            continue
        k_m = MEDIA[name]
        r, zz, pp = rho[:n], z[:n], zp[:n]
        if name == "identical":
            ref = exact_identical(K_P, r, zz, pp)
        else:
            ref = point._batch(k_m, r, zz, pp, **point.REF_SETTING)
        pv = point._batch(k_m, r, zz, pp, **POINT_RECOMMENDED)
        t_pt = _cpu_repeated(lambda: point._batch(k_m, r, zz, pp, **POINT_RECOMMENDED), reps)
        e_pt = rel_errors(pv, ref)
        from tovrane import _probe

        gx, gw = gauss(POINT_RECOMMENDED["ng"])
        pr = POINT_RECOMMENDED
        ev = [_probe.six_point_counts(K_P, k_m, r[i], zz[i], pp[i], pr["rtol"], pr["lam_mult"], pr["depth"],
                                      pr["detour"], gx, gw) for i in range(n)]
        pt_evals = float(np.mean([e["head"] + e["real_axis"] + e["rays"] for e in ev]))
        ladder = QV_LADDER if name == "lossy" else (pr["rtol"],)
        passes = qv_reps if name == "lossy" else 1
        for epsrel in ladder:
            with warnings.catch_warnings():
                # lam lands on the branch point exactly once bisection is deep enough
                warnings.simplefilter("ignore", RuntimeWarning)
                secs = None
                for _ in range(passes):  # best of passes, per triple
                    qv, s, nev, ok = quad_vec_point(k_m, r, zz, pp, epsrel=epsrel, limit=QV_LIMIT)
                    secs = s if secs is None else np.minimum(secs, s)
                t_qv = float(secs.sum())
            e_qv = rel_errors(qv, ref)
            key = name if epsrel == pr["rtol"] else f"{name}, epsrel {epsrel:g}"
            out[key] = {"n": n, "epsrel": epsrel, "qv_passes": passes,
                        "reference": "closed form" if name == "identical" else "point path, tight setting",
                        "quad_vec_seconds": t_qv, "point_seconds": t_pt,
                        "quad_vec_ms_per_triple": 1e3 * t_qv / n, "point_ms_per_triple": 1e3 * t_pt / n,
                        "speedup": t_qv / t_pt,
                        "quad_vec_max_err": float(np.nanmax(e_qv)) if np.isfinite(e_qv).any() else float("nan"),
                        "quad_vec_nan": int((~np.isfinite(e_qv)).sum()),
                        "point_max_err": float(e_pt.max()), "quad_vec_evals_mean": float(nev.mean()),
                        "point_evals_mean": pt_evals, "quad_vec_converged": int(ok.sum())}
    return out


def comparable_row(rows: dict) -> tuple[str, dict] | None:
    """The loosest lossy quad_vec rung whose error is within COMPARABLE of the point path's."""
    lossy = sorted(((k, v) for k, v in rows.items() if k.startswith("lossy")), key=lambda kv: -kv[1]["epsrel"])
    for k, v in lossy:
        if v["quad_vec_max_err"] <= COMPARABLE * v["point_max_err"]:
            return k, v
    return None


def column_worker(n_columns: int, max_members: int, reps: int) -> dict:
    """The NumPy column path against the extension (n_threads=1) on one fill, and their difference."""
    from common import (COLUMN_RECOMMENDED, MEDIA, closest_member_fill, column_fill, exact_identical,
                        rel_errors)
    from tovrane._near_interface_accel import near_interface_six_columns

    rho, off, z, zp, counts = column_fill(n_columns, max_members)
    c = COLUMN_RECOMMENDED
    gx, gw = gauss(c["ng"])
    k_m = MEDIA["lossy"]

    def ext(km=k_m, fill=(rho, off, z, zp)):
        return near_interface_six_columns(K_P, km, *fill, c["lam_mult"], c["p"], c["detour"], 1, gx, gw)

    def nump(km=k_m, timing=None):
        return six_columns(K_P, km, rho, off, z, zp, c["lam_mult"], c["p"], c["detour"], gx, gw, timing=timing)

    one = closest_member_fill(rho, off, z, zp)
    ext()
    t_ext, t_ext_rules, t_np, t_np_rules = [], [], [], []
    for _ in range(reps):  # interleaved
        c0 = time.thread_time()
        a = ext()
        t_ext.append(time.thread_time() - c0)
        c0 = time.thread_time()
        ext(fill=one)
        t_ext_rules.append(time.thread_time() - c0)
        tm = {}
        c0 = time.thread_time()
        b = nump(timing=tm)
        t_np.append(time.thread_time() - c0)
        t_np_rules.append(tm["rules_seconds"])
    diff = rel_errors(b, a)
    # identical media: both against the closed forms
    R = np.repeat(rho, counts)
    exact = exact_identical(K_P, R, z, zp)
    e_ext = rel_errors(ext(km=MEDIA["identical"]), exact)
    e_np = rel_errors(nump(km=MEDIA["identical"]), exact)
    s_min = np.minimum.reduceat(z - zp, off[:-1])
    checks = [column_rule_check(k_m, float(rho[i]), float(s_min[i]), c["lam_mult"], c["p"], c["detour"], c["ng"])
              for i in (int(np.argmin(rho)), int(np.argsort(rho)[len(rho) // 2]), int(np.argmax(rho)))]
    n = int(off[-1])
    te, tn = min(t_ext), min(t_np)
    return {"columns": len(rho), "members": n, "ext_seconds": te, "numpy_seconds": tn,
            "ext_rules_seconds": min(t_ext_rules), "numpy_rules_seconds": min(t_np_rules),
            "speedup": tn / te,
            "rules_speedup": min(t_np_rules) / min(t_ext_rules),
            "loop_speedup": (tn - min(t_np_rules)) / max(te - min(t_ext_rules), 1e-12),
            "ext_members_per_s": n / te, "numpy_members_per_s": n / tn,
            "max_diff_lossy": float(diff.max()), "median_diff_lossy": float(np.median(diff)),
            "ext_max_err_identical": float(e_ext.max()), "numpy_max_err_identical": float(e_np.max()),
            "rule_check_max_lam_diff": max(x["lam_diff"] for x in checks),
            "rule_check_max_w_diff": max(x["w_diff"] for x in checks),
            "rule_check_same_K": all(x["K"] == x["K_numpy"] for x in checks)}
