"""The work model of tovrane._accuracy, measured: its constants in node-member sums.

    python bench/cost_model.py [--reps N]

_router.columns_to_tol weighs rules and the point path in units of one node-member
sum of the column path (one exponential and six complex multiply-adds).
This prints, on one core, the time of that unit and, in that unit, the cost
of building one rule node (real axis and V), of the probes' sums of moduli,
and of one integrand evaluation of the point path (real axis and V), beside
the constants the library uses.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from common import K_M_LOSSY, point_workload, print_table, timed_min  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    import tovrane._core as C
    from tovrane import _accuracy as A
    from tovrane._helpers import gauss_legendre

    k_p, k_m = 1.0, complex(K_M_LOSSY)
    gx, gw = gauss_legendre(A.COLUMN_GAUSS)
    rng = np.random.default_rng(5)
    rhos = np.array([3.0, 8.0, 20.0])  # far: both rule kinds apply
    big, one = 512, 1
    rows = []
    unit = {}
    for kind in ("real", "V"):
        per_nm, per_node = [], []
        for r in rhos:
            for m in (big, one):
                z = rng.uniform(0.0, 1.0, m)
                zp = -rng.uniform(0.01, 1.0, m)
                off = np.array([0, m])
                if kind == "real":
                    K = C.rule_size(k_p, k_m, float(r), float((z - zp).min()), A.COLUMN_LAM_MULT, 2,
                                    A.COLUMN_GAUSS)
                    run = lambda: C.six_columns(k_p, k_m, np.array([r]), off, z, zp,  # noqa: E731
                                                A.COLUMN_LAM_MULT, 2, A.COLUMN_DETOUR, 1, gx, gw)
                else:
                    box = np.array([[z.min(), z.max(), zp.min(), zp.max()]])
                    K = float(C.v_rule_nodes(k_p, k_m, np.array([r]), box, 2, A.COLUMN_GAUSS,
                                             1e-10)[0])
                    run = lambda: C.six_columns_v(k_p, k_m, np.array([r]), off, z, zp, 2,  # noqa: E731
                                                  1e-10, 1, gx, gw)
                t = timed_min(args.reps, run)[0]
                (per_nm if m == big else per_node).append(t / K / (m if m == big else 1))
        t_nm = float(np.median(per_nm))
        t_node = float(np.median(per_node)) - t_nm  # one member's sums taken off
        unit[kind] = (t_nm, t_node)
    t_unit = unit["real"][0]
    for kind, (t_nm, t_node) in unit.items():
        rows.append(dict(what=f"{kind} rule: node-member sum", ns=t_nm * 1e9, units=t_nm / t_unit,
                         library="1"))
        rows.append(dict(what=f"{kind} rule: building a node", ns=t_node * 1e9,
                         units=t_node / t_unit, library=f"{A.NODE_BUILD_COST:g}"))
    # the real-axis probes' sums of moduli (scalar, one node at a time)
    extra = []
    for r in rhos:
        z = rng.uniform(0.0, 1.0, 6)
        zp = -rng.uniform(0.01, 1.0, 6)
        off = np.array([0, 6])
        K = C.rule_size(k_p, k_m, float(r), float((z - zp).min()), A.COLUMN_LAM_MULT, 2,
                        A.COLUMN_GAUSS)
        args_ = (k_p, k_m, np.array([r]), off, z, zp, A.COLUMN_LAM_MULT, 2, A.COLUMN_DETOUR, 1,
                 gx, gw)
        t_plain = timed_min(args.reps, C.six_columns, *args_)[0]
        t_mod = timed_min(args.reps, C.six_columns, *args_, None, True)[0]
        extra.append((t_mod - t_plain) / K / 6)
    t_ex = float(np.median(extra))
    rows.append(dict(what="real probes with moduli: extra per node-member", ns=t_ex * 1e9,
                     units=t_ex / t_unit, library=f"{A.MODULI_COST:g}"))
    rho, z, zp = point_workload(200)
    far = A.v_eligible(k_p, k_m, rho, z, zp)
    s = A.point_settings_for(1e-8)
    gxp, gwp = gauss_legendre(s["gauss"])
    near = ~far
    res = {}

    def real_point():
        res["real"] = C.six_batch(k_p, k_m, rho[near], z[near], zp[near], s["rtol"], s["lam_mult"],
                                  s["depth"], s["detour"], gxp, gwp, 1)

    t = timed_min(args.reps, real_point)[0]
    ev = res["real"][2].sum()
    rows.append(dict(what="real-axis point path: one evaluation (tol 1e-8)", ns=t / ev * 1e9,
                     units=t / ev / t_unit, library=f"{A.POINT_EVAL_COST:g}"))
    rows.append(dict(what="real-axis point path: evaluations per triple", ns=float("nan"),
                     units=ev / near.sum(), library=f"{A._point_row(1e-8)[1]:g}"))
    gv, wv = gauss_legendre(A.V_GAUSS)
    for tol in (1e-8, 1e-12):
        def v_point():
            res["V"] = C.six_batch_v(k_p, k_m, rho[far], z[far], zp[far], tol, C.V_PHI_DEG,
                                     A.V_DEPTH, gv, wv, 1)

        t = timed_min(args.reps, v_point)[0]
        ev = res["V"][2].sum()
        rows.append(dict(what=f"V point path: one evaluation (tol {tol:g})", ns=t / ev * 1e9,
                         units=t / ev / t_unit, library=f"{A.V_EVAL_COST:g}"))
        rows.append(dict(what=f"V point path: evaluations per triple (tol {tol:g})",
                         ns=float("nan"), units=ev / far.sum(), library=f"{A.v_evals(tol):g}"))
    print_table("work model (one core; unit: a node-member sum of the real-axis rule)", rows,
                ["what", "ns", "units", "library"])


if __name__ == "__main__":
    main()
