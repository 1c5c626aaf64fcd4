"""Fresh far-field references, made after the V contour's settings were fixed.

    python tests/reference/make_far_field_fresh.py

Writes far_field_fresh.json next to this file: seawater at 300 kHz from
50 m to 3 km and a medium none of the other files use (fresh water, eps_r
80, 0.01 S/m at 10 MHz), each by make_hard_regimes.py's V path at 30 digits
(phi = 30 degrees, tanh-sinh) and cross-checked by its second V path (phi =
20 degrees, Gauss-Legendre, other pieces).  One process, a few CPU minutes.
"""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_hard_regimes as hr  # noqa: E402
import mpmath as mp  # noqa: E402

OUT = os.path.join(HERE, "far_field_fresh.json")


def cases():
    out = []
    kp, km = hr.medium(3e5, 81.0, 4.0)
    for rho, z, zp in ((50.0, 0.3, -0.02), (400.0, 1.0, -0.005), (3000.0, 0.05, -0.5)):
        out.append(("seawater_300kHz", kp, km, rho, z, zp))
    kp, km = hr.medium(1e7, 80.0, 0.01)
    for rho, z, zp in ((20.0, 0.5, -0.1), (200.0, 1.0, -0.3)):
        out.append(("fresh_water_10MHz", kp, km, rho, z, zp))
    return out


def main():
    recs = []
    worst = 0.0
    for regime, kp, km, rho, z, zp in cases():
        t0 = time.process_time()
        val, err, _ = hr.v_integrate(kp, km, rho, z, zp, hr.V_PRIMARY)
        chk, _, _ = hr.v_integrate(kp, km, rho, z, zp, hr.V_CHECK)
        d = hr.comp_err(chk, val, kp)
        q = hr.comp_err([v + e for v, e in zip(val, err)], val, kp)
        worst = max(worst, max(d))
        print("%-18s rho=%g z=%g zp=%g: check %.1e, quad est %.1e, %.0f s CPU"
              % (regime, rho, z, zp, max(d), max(q), time.process_time() - t0), flush=True)
        recs.append({"regime": regime, "k_p": kp, "k_m": [km.real, km.imag], "rho": rho, "z": z,
                     "zp": zp, "I": [[float(mp.re(x)), float(mp.im(x))] for x in val],
                     "method": "v_primary", "check_method": "v_check",
                     "check_disagreement": d, "quad_error_estimate": q})
    if worst > hr.CROSS_TOL:
        sys.exit("cross-check failed: %g" % worst)
    meta = {"generator": "tests/reference/make_far_field_fresh.py", "mpmath_dps": hr.DPS,
            "methods": {k: hr.METHODS[k] for k in ("v_primary", "v_check")},
            "d_c": list(hr.D_EXP), "max_check_disagreement": worst,
            "note": "made after the library's V contour settings were fixed; never tuned on"}
    with open(OUT, "w") as fh:
        json.dump({"meta": meta, "records": recs}, fh, indent=1)
        fh.write("\n")


if __name__ == "__main__":
    main()
