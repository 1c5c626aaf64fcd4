"""Measure the library against the stored references, per regime.

    python tests/reference/library_errors.py [--json OUT] [--max-p 4]

For every record of hard_regimes.json and held_out.json it runs the point
path (16-point Gauss, lam_mult 2, depth 20, detour 2) at rtol 1e-12 and
1e-10, the column path (tovrane.six_columns, p = 1..4, its defaults
lam_mult 2, detour 2, 16 points) and the public six_batch at tol 1e-10 and
1e-12, and prints, per regime, the largest
per-component error max_c |dI_c| / max(|I_c|, sigma_c) and the row error
max_c |dI_c| / max_c |I_c|.  A call that raises is reported with its message.
One thread, one case at a time: the machine is shared.
"""

import argparse
import json
import os
import time

import numpy as np

import tovrane

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = ("hard_regimes.json", "held_out.json")
GX, GW = np.polynomial.legendre.leggauss(16)


def load():
    out = []
    for name in FILES:
        data = json.load(open(os.path.join(HERE, name)))
        d = data["meta"]["d_c"]
        for rec in data["records"]:
            rec = dict(rec, file=name, d_c=d)
            out.append(rec)
    return out


def errors(got, rec):
    want = np.array([complex(*x) for x in rec["I"]])
    sigma = 1e-6 * rec["k_p"] ** np.array(rec["d_c"], float)
    diff = np.abs(np.asarray(got) - want)
    comp = float((diff / np.maximum(np.abs(want), sigma)).max())
    row = float(diff.max() / np.abs(want).max())
    return comp, row


def point(rec, rtol):
    return tovrane.near_interface_six_batch(
        rec["k_p"], complex(*rec["k_m"]), [rec["rho"]], [rec["z"]], [rec["zp"]],
        rtol, 2.0, 20, 2.0, GX, GW)[0]


def public(rec, tol):
    # what users get: far triples on the V contour, the others as routed
    return tovrane.six_batch(rec["k_p"], complex(*rec["k_m"]), rec["rho"], rec["z"], rec["zp"],
                             tol=tol, n_threads=1)


def column(rec, p):
    return tovrane.six_columns(rec["k_p"], complex(*rec["k_m"]), [rec["rho"]], [rec["z"]],
                               [rec["zp"]], p=p, n_threads=1)[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--json", help="also write every measurement here")
    ap.add_argument("--max-p", type=int, default=4)
    args = ap.parse_args()
    runs = [("point 1e-12", lambda r: point(r, 1e-12)),
            ("point 1e-10", lambda r: point(r, 1e-10))]
    runs += [("column p=%d" % p, lambda r, p=p: column(r, p))
             for p in range(1, args.max_p + 1)]
    runs += [("six_batch tol=%g" % t, lambda r, t=t: public(r, t)) for t in (1e-10, 1e-12)]
    rows = []
    for rec in load():
        for name, fn in runs:
            t0 = time.time()
            try:
                comp, row = errors(fn(rec), rec)
                msg = ""
            except (RuntimeError, MemoryError) as exc:
                comp = row = float("nan")
                msg = "%s: %s" % (type(exc).__name__, exc)
            rows.append(dict(regime=rec["regime"], file=rec["file"], run=name,
                             k_p=rec["k_p"], k_m=rec["k_m"], rho=rec["rho"], z=rec["z"],
                             zp=rec["zp"], comp=comp, row=row, error=msg,
                             seconds=time.time() - t0))
            print("%-26s rho=%-9.4g %-12s comp %.1e  row %.1e  %.2fs %s"
                  % (rec["regime"], rec["rho"], name, comp, row, rows[-1]["seconds"], msg),
                  flush=True)
    print("\nper regime: worst per-component error / worst row error (failures)")
    regimes = list(dict.fromkeys(r["regime"] for r in rows))
    print("%-26s" % "regime" + "".join("%-22s" % n for n, _ in runs))
    for reg in regimes:
        line = "%-26s" % reg
        for name, _ in runs:
            sel = [r for r in rows if r["regime"] == reg and r["run"] == name]
            fails = sum(1 for r in sel if r["error"])
            ok = [r for r in sel if not r["error"]]
            c = max((r["comp"] for r in ok), default=float("nan"))
            w = max((r["row"] for r in ok), default=float("nan"))
            line += "%-22s" % ("%.1e/%.1e%s" % (c, w, " (%dF)" % fails if fails else ""))
        print(line)
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(rows, fh, indent=1)


if __name__ == "__main__":
    main()
