"""Writes the fill table the two-wire example looks up (Python package).

    python examples/cpp/make_table.py two_wires_table.npz [--tol 1e-6]

10 MHz over wet soil (relative permittivity 20, conductivity 0.01 S/m,
e^{+i omega t}); the box holds the wires of two_wires.cpp: horizontal
distances up to 3.7 m, the upper wire at 0.5 m, the buried one at -0.3 m.
"""

from __future__ import annotations

import argparse

import numpy as np

import tovrane

FREQ = 10e6
EPS_R, SIGMA = 20.0, 0.01
C0, EPS0 = 299792458.0, 8.8541878128e-12
BOX = dict(rho_max=3.7, z_max=0.5, zp_min=-0.3)


def media():
    """(k_p, k_m) in 1/m."""
    omega = 2 * np.pi * FREQ
    k_p = omega / C0
    return k_p, k_p * complex(np.sqrt(EPS_R - 1j * SIGMA / (omega * EPS0)))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("path", help="the table file to write (.npz)")
    ap.add_argument("--tol", type=float, default=1e-6, help="the table's tol")
    args = ap.parse_args(argv)
    k_p, k_m = media()
    table = tovrane.FillTable.build(k_p, k_m, tol=args.tol, **BOX)
    table.save(args.path)
    print(f"{args.path}: k_p = {k_p:.6g} 1/m, k_m = {k_m:.6g} 1/m, tol {args.tol:g}, "
          f"{table.certificate['n_leaves']} leaves")


if __name__ == "__main__":
    main()
