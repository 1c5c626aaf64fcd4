"""What-if for the point path's rotated rays: an acceptance scale with a floor.

    python bench/ray_floor.py            # a few seconds

Not part of run.py: it estimates a proposed change of the extension
without building anything.  The ray walk of vx680::ray_integral (panels
of doubling length, each refined by adaptive_segment, two quiet panels in a
row) is re-enacted here in Python on the extension's own ray integrand
(_probe.ray_integrand), once as the extension does it (acceptance relative
to the ray's own sum: the evaluation counts must match
_probe.six_point_counts exactly, which validates the re-enactment) and once
with the acceptance scale floored at max_c |head + real axis| (the part of
the same integral already computed).  Reports ray evaluations per triple
and the error of both totals against the references of run.py.
"""

from __future__ import annotations

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from common import K_P, MEDIA, POINT_RECOMMENDED, exact_identical, gauss, load_reference, point_workload  # noqa: E402

RAY = complex(0.7071067811865476, 0.7071067811865475)


class Walk:
    def __init__(self, g, rtol, depth, floor, gx, gw):
        self.g, self.rtol, self.depth, self.floor, self.gx, self.gw = g, rtol, depth, floor, gx, gw
        self.evals = 0

    def seg(self, a, b):
        mid, half = 0.5 * (a + b), 0.5 * (b - a)
        self.evals += len(self.gx)
        return (half * self.gw) @ self.g(mid + half * self.gx)

    def adaptive(self, a, b, depth, whole=None):
        if whole is None:
            whole = self.seg(a, b)
        m = 0.5 * (a + b)
        left, right = self.seg(a, m), self.seg(m, b)
        better = left + right
        err, bmax = np.abs(better - whole).max(), np.abs(better).max()
        if depth <= 0 or err <= self.rtol * max(bmax, self.floor, 1e-300):
            return better
        return self.adaptive(a, m, depth - 1, left) + self.adaptive(m, b, depth - 1, right)

    def ray(self, lam0: float, scale: float):
        acc = np.zeros(6, dtype=complex)
        t, step, quiet = 0.0, min(lam0, 0.25 * scale), 0
        for _ in range(90):  # VX_MAX_RAY_PANELS
            part = self.adaptive(t, t + step, self.depth)
            acc += part
            ref, pmax = np.abs(acc).max(), np.abs(part).max()
            if ref == 0.0 or pmax < self.rtol * max(ref, self.floor):
                quiet += 1
                if quiet == 2:
                    return acc
            else:
                quiet = 0
            t, step = t + step, 2.0 * step
        raise RuntimeError("ray did not go quiet")


def tails(k_p, k_m, rho, z, zp, prm, floor):
    """Both rays of one triple (up: H1, down: H2); returns (sum, evaluations)."""
    from tovrane import _probe

    gx, gw = gauss(prm["ng"])
    s = z - zp
    lam_top = _probe.contour_bounds(k_p, k_m, s, prm["lam_mult"])[1]
    scale = np.sqrt(2.0) / (rho + s)
    total, ev = np.zeros(6, dtype=complex), 0
    for d, kind in ((RAY, 1), (RAY.conjugate(), 2)):
        def g(t, d=d, kind=kind):
            return np.asarray(_probe.ray_integrand(k_p, k_m, z, zp, complex(lam_top), d, rho, kind,
                                                   np.ascontiguousarray(t)))

        w = Walk(g, prm["rtol"], min(prm["depth"], 64), floor, gx, gw)
        total += w.ray(lam_top, scale)
        ev += w.evals
    return total, ev


def compare(cases, prm):
    """cases: (k_p, k_m, rho, z, zp, reference).  Returns evaluation counts and errors, now and floored."""
    from tovrane import _probe
    from tovrane._near_interface_accel import near_interface_six_batch

    gx, gw = gauss(prm["ng"])
    ev_now = ev_floor = mismatch = 0
    err_now = err_floor = 0.0
    for k_p, k_m, rho, z, zp, ref in cases:
        full = near_interface_six_batch(k_p, k_m, [rho], [z], [zp], prm["rtol"], prm["lam_mult"], prm["depth"],
                                        prm["detour"], gx, gw)[0]
        tail0, e0 = tails(k_p, k_m, rho, z, zp, prm, 0.0)
        c = _probe.six_point_counts(k_p, k_m, rho, z, zp, prm["rtol"], prm["lam_mult"], prm["depth"], prm["detour"],
                                    gx, gw)
        mismatch += int(c["rays"] != e0)
        head_mid = full - tail0
        tail1, e1 = tails(k_p, k_m, rho, z, zp, prm, float(np.abs(head_mid).max()))
        r = np.abs(ref).max()
        err_now = max(err_now, float(np.abs(full - ref).max() / r))
        err_floor = max(err_floor, float(np.abs(head_mid + tail1 - ref).max() / r))
        ev_now += e0
        ev_floor += e1
    n = len(cases)
    return {"n": n, "count_mismatches": mismatch, "ray_evals_now": ev_now / n, "ray_evals_floor": ev_floor / n,
            "max_err_now": err_now, "max_err_floor": err_floor}


def main() -> None:
    import point

    prm = dict(POINT_RECOMMENDED)
    rho, z, zp = point_workload(100)
    rows = []
    for name in ("lossy", "identical"):
        k_m = MEDIA[name]
        ref = (exact_identical(K_P, rho, z, zp) if name == "identical"
               else point._batch(k_m, rho, z, zp, **point.REF_SETTING))
        rows.append(dict(compare([(K_P, k_m, rho[i], z[i], zp[i], ref[i]) for i in range(len(rho))], prm),
                         cases=f"workload, first 100, {name}"))
    recs = [r for r in (load_reference() or []) if r["rho"] > 0.0]
    if recs:
        rows.append(dict(compare([(r["k_p"], r["k_m"], r["rho"], r["z"], r["zp"], r["I"]) for r in recs], prm),
                         cases="mpmath cases with rho > 0"))
    from common import print_table

    print_table(f"Ray evaluations per triple, as now and with the acceptance scale floored at |head + real axis| "
                f"({' '.join(f'{k}={v:g}' for k, v in prm.items())})", rows,
                ["cases", "n", "count_mismatches", "ray_evals_now", "ray_evals_floor", "max_err_now", "max_err_floor"])


if __name__ == "__main__":
    main()
