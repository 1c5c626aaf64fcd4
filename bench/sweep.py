"""Frequency sweeps: CPU time per frequency of tovrane.sweep against one independent call per frequency.

    python bench/sweep.py                              # fills and tables, about 8 minutes
    python bench/sweep.py --only fills --reps 3
    python bench/sweep.py --only tables --seeded       # and tables seeded by the previous frequency
    python bench/sweep.py --only tables --box issue --seeded

Frequencies: ``--n-freq`` (20) equally spaced over 1 .. 30 MHz; tol 1e-6
(``--tol``); one thread; process CPU seconds, the machine being shared.
Two grounds: moist (eps_r 15, sigma 0.01 S/m: every frequency has its own
ratio k_m / k_p) and lossless (eps_r 15, sigma 0: one ratio, so the sweep
is one fill).

``fills``: the two wires of common.two_wires (a half-wave dipole at 7 MHz,
51 segments, 2 m high, over a buried wire of 51 segments, 0.5 m deep, 3 m
aside): ``tovrane.sweep`` against ``tovrane.fill`` at each frequency
(``cache=False`` for both), alternating in each of ``--reps`` rounds,
fastest round each.  Also the largest difference between the two in the
per-component metric, in units of tol, and whether they are bitwise equal.

``interp``: how many Chebyshev nodes in f, and in log f, over the band
interpolating the integrals of those wires in frequency would need at tol
(moist ground).

``tables``: ``--box wires`` (default): the box of those triples, the same
at every frequency; one ``FillTable.build`` per frequency against
``tovrane.sweep(..., method="table", cache=False)`` (its table builds and
the 2,601 lookups per frequency).  ``--box issue``: per frequency the box
``k_p rho <= 4 pi``, ``k_p z <= 2 pi``, ``|zp| <= 3 / |Im k_m|`` (moist
ground only; no sweep call, the box moves with the frequency).
``--seeded``: also chained builds, each table's patches split before
their first fit down to the leaf sizes of the previous frequency's table
(``TreeSeed`` below, through the ``split_rule`` hook of
tovrane._fill_build.build); every leaf is still fitted and verified at its
own frequency.  Prints leaves, patches fitted and the certificate's worst
error of each kind of build.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from common import print_table, two_wires  # noqa: E402

GROUNDS = {"moist": (15.0, 0.01), "lossless": (15.0, 0.0)}


class TreeSeed:
    """The certified leaves of a table as a split rule for a table of nearby media.

    A patch (scaled coordinates, the same axes in both tables) is halved
    along an axis before its first fit when it lies inside the seed's box
    and is at least twice as wide along that axis as every seed leaf it
    overlaps: never finer than the seed's coarsest leaf there.
    """

    def __init__(self, table):
        from tovrane import _fill_build as fb

        a = table._arrays
        box = a["leaf_box"][(a["leaf_flags"] & fb.CERTIFIED) != 0]
        self.lo, self.hi = box[:, :3], box[:, 3:]
        self.width = self.hi - self.lo
        self.extent = a["scale"] * a["box"]

    def __call__(self, lo, hi):
        if self.lo.shape[0] == 0 or np.any(hi > self.extent):
            return 0
        over = np.all((self.lo < hi) & (self.hi > lo), axis=1)
        if not over.any():
            return 0
        split = (hi - lo) >= 2.0 * self.width[over].max(axis=0)
        return int(sum(1 << d for d in range(3) if split[d]))


def cpu(fn):
    t = time.process_time()
    out = fn()
    return time.process_time() - t, out


def fills(freqs, tol, reps):
    import tovrane
    from tovrane._metric import component_error

    rho, z, zp = two_wires()
    rows = []
    for ground, (eps, sig) in GROUNDS.items():
        media = [tovrane.wavenumbers(f, eps, sig) for f in freqs]
        best = {"sweep": np.inf, "fill": np.inf}
        for _ in range(reps):
            t, (swept, inf) = cpu(lambda: tovrane.sweep(freqs, eps, sig, rho, z, zp, tol=tol,
                                                        cache=False, n_threads=1, info=True))
            best["sweep"] = min(best["sweep"], t)
            t, single = cpu(lambda: np.array([tovrane.fill(k_p, k_m, rho, z, zp, tol=tol,
                                                           cache=False, n_threads=1)
                                              for k_p, k_m in media]))
            best["fill"] = min(best["fill"], t)
        diff = max(float(component_error(swept[i], single[i], k_p).max())
                   for i, (k_p, _) in enumerate(media))
        rows.append(dict(ground=ground, triples=rho.size, distinct=inf["n_distinct"],
                         routes="/".join(sorted(set(inf["routes"]))),
                         shared=inf["shared_ratio"], fill_s=best["fill"] / len(freqs),
                         sweep_s=best["sweep"] / len(freqs),
                         ratio=best["sweep"] / best["fill"], diff_tol=diff / tol,
                         bitwise=bool(np.array_equal(swept, single))))
    print_table(f"fills, 51 x 51 wires, {len(freqs)} frequencies {freqs[0] / 1e6:g} .. "
                f"{freqs[-1] / 1e6:g} MHz, tol {tol:g}: CPU s per frequency (fastest of {reps} "
                f"rounds); diff_tol: sweep against fill per frequency, in tol", rows,
                ["ground", "triples", "distinct", "routes", "shared", "fill_s", "sweep_s", "ratio",
                 "diff_tol", "bitwise"])


def tables(freqs, tol, box_kind, seeded):
    import tovrane
    from tovrane import FillTable

    from scipy.stats import qmc  # noqa: F401 - imported before the first timed build

    rho, z, zp = two_wires()
    wires_box = (float(rho.max()), float(z.max()), float(zp.min()))
    grounds = GROUNDS if box_kind == "wires" else {"moist": GROUNDS["moist"]}
    rows = []
    for ground, (eps, sig) in grounds.items():
        tot = {"build": 0.0, "seeded": 0.0}
        count = {k: [0, 0, 0.0] for k in tot}  # leaves, fitted, worst certificate error
        seed = None
        for f in freqs:
            k_p, k_m = tovrane.wavenumbers(f, eps, sig)
            box = (wires_box if box_kind == "wires" else
                   (4 * np.pi / k_p, 2 * np.pi / k_p, -3.0 / abs(k_m.imag)))
            kinds = ("build", "seeded") if seeded else ("build",)
            for kind in kinds:
                t, table = cpu(lambda: FillTable._build_checked(
                    k_p, k_m, box, tol, 1, False, None,
                    split_rule=seed if kind == "seeded" else None))
                tot[kind] += t
                c = table.certificate
                count[kind][0] += c["n_leaves"]
                count[kind][1] += c["patches_fitted"]
                count[kind][2] = max(count[kind][2], c["max_error"] / tol)
                if kind == "seeded":
                    seed = TreeSeed(table)
        row = dict(ground=ground, box=box_kind, build_s=tot["build"] / len(freqs),
                   leaves=count["build"][0], fitted=count["build"][1],
                   cert_tol=count["build"][2])
        if seeded:
            row.update(seeded_s=tot["seeded"] / len(freqs), seeded_leaves=count["seeded"][0],
                       seeded_fitted=count["seeded"][1], seeded_cert_tol=count["seeded"][2],
                       seeded_ratio=tot["seeded"] / tot["build"])
        if box_kind == "wires":
            t, (_, inf) = cpu(lambda: tovrane.sweep(freqs, eps, sig, rho, z, zp, tol=tol,
                                                    method="table", cache=False, n_threads=1,
                                                    info=True))
            row.update(sweep_s=t / len(freqs), sweep_ratio=t / tot["build"],
                       sweep_tables=sum(i["table_source"] == "built" for i in inf["fills"]))
        rows.append(row)
    cols = ["ground", "box", "build_s", "leaves", "fitted", "cert_tol"]
    if seeded:
        cols += ["seeded_s", "seeded_leaves", "seeded_fitted", "seeded_cert_tol", "seeded_ratio"]
    if box_kind == "wires":
        cols += ["sweep_s", "sweep_tables", "sweep_ratio"]
    print_table(f"tables, {len(freqs)} frequencies {freqs[0] / 1e6:g} .. {freqs[-1] / 1e6:g} MHz, "
                f"tol {tol:g}: CPU s per frequency; leaves, fitted: summed over the frequencies; "
                f"cert_tol: worst certificate error, in tol; ratios: against one build per "
                f"frequency", rows, cols)


def interpolation(tol, n_nodes=64):
    """Chebyshev nodes in f (and in log f) over 1 .. 30 MHz that the 51 x 51 wires need at tol.

    The integrals at n_nodes Chebyshev points of the band (moist ground,
    fill at tol / 1000); the expansion's tail from degree n on, per triple
    and component against the metric's allowed error (its smallest over
    the nodes), must stay below tol: the smallest such n is printed.
    """
    import tovrane
    from tovrane._metric import floors

    rho, z, zp = two_wires()
    t = np.cos(np.pi * (np.arange(n_nodes) + 0.5) / n_nodes)
    k = np.arange(n_nodes)[:, None]
    transform = (2.0 / n_nodes) * np.cos(np.pi * k * (np.arange(n_nodes)[None, :] + 0.5)
                                         / n_nodes)
    transform[0] *= 0.5
    rows = []
    for axis, freqs in (("f", 15.5e6 + 14.5e6 * t), ("log f", np.exp(np.log(30.0) * (1 + t) / 2)
                                                      * 1e6)):
        vals, allowed = [], np.inf
        for f in freqs:
            k_p, k_m = tovrane.wavenumbers(f, *GROUNDS["moist"])
            v = tovrane.fill(k_p, k_m, rho, z, zp, tol=tol / 1000, cache=False, n_threads=1)
            vals.append(v)
            allowed = np.minimum(allowed, np.maximum(np.abs(v), floors(k_p)))
        coef = np.einsum("kj,jnc->knc", transform, np.array(vals))
        rel = (np.abs(coef) / allowed).max(axis=(1, 2))
        tail = np.cumsum(rel[::-1])[::-1]
        need = int(np.argmax(tail < tol)) if (tail < tol).any() else None
        rows.append(dict(axis=axis, nodes_tried=n_nodes, nodes_needed=need,
                         tail_at_20=tail[20]))
    print_table(f"interpolation in frequency, 51 x 51 wires, moist ground, 1 .. 30 MHz, tol "
                f"{tol:g}: Chebyshev nodes needed (tail_at_20: the tail from degree 20, in "
                f"allowed errors)", rows, ["axis", "nodes_tried", "nodes_needed", "tail_at_20"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--only", default="fills,interp,tables")
    ap.add_argument("--tol", type=float, default=1e-6)
    ap.add_argument("--n-freq", type=int, default=20)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--box", choices=("wires", "issue"), default="wires")
    ap.add_argument("--seeded", action="store_true")
    args = ap.parse_args()
    freqs = np.linspace(1e6, 30e6, args.n_freq)
    only = args.only.split(",")
    if "fills" in only:
        fills(freqs, args.tol, args.reps)
    if "interp" in only:
        interpolation(args.tol)
    if "tables" in only:
        tables(freqs, args.tol, args.box, args.seeded)


if __name__ == "__main__":
    main()
