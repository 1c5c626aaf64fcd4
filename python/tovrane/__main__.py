"""`python -m tovrane`: show what the compiled module offers."""

from __future__ import annotations

import inspect

import numpy as np


def main() -> int:
    from tovrane import _near_interface_accel as m

    print(f"module: {m.__name__} ({m.__file__})")
    print(f"doc: {m.__doc__}")
    print(f"near_interface_680 = {m.near_interface_680}, "
          f"near_interface_columns_899 = {m.near_interface_columns_899}")
    for name in ("near_interface_six_batch", "near_interface_six_columns"):
        fn = getattr(m, name, None)
        if fn is None:
            continue
        print(f"\n{name}:")
        print(inspect.getdoc(fn))
    if hasattr(m, "near_interface_six_batch"):
        gx, gw = np.polynomial.legendre.leggauss(16)
        k = 1.0
        rho, z, zp = 0.5, 0.3, -0.2
        out = m.near_interface_six_batch(k, k, [rho], [z], [zp], 1e-10, 20.0, 30, 0.5, gx, gw)[0]
        R = np.hypot(rho, z - zp)
        print(f"\nidentical media k = 1, rho = {rho}, z = {z}, zp = {zp}:")
        print(f"  I0 = {out[0]:.12g}   closed form e^(-ikR)/R = {np.exp(-1j * k * R) / R:.12g}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
