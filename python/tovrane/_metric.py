"""The one error measure of the package: per component, relative with a floor.

A result row meets ``tol`` when for every component ``c``

    |dI_c| <= tol * max(|I_c|, sigma_c),    sigma_c = SIGMA_REL * k_p**DIM[c],

so a component far below its neighbours is held to its own size (the old
row measure, max_c |dI_c| / max_c |I_c|, let such a component be wrong in
every digit), and a component that vanishes (identical media: I_2, I_3, I_5)
is held to an absolute floor that scales with the units like the integral.

DIM[c] is the dimension of I_c in 1/length: lambda, gamma and k are
1/length and d(lambda) adds one, so u ~ 1, v ~ length^2, w ~ length,
g w ~ 1, g g v ~ 1, giving (1, -1, 0, 1, 1, 1); rescaling every length by a
multiplies I_c by a**DIM[c] (checked in tests/test_accuracy.py).

Imports nothing of the compiled code.
"""

from __future__ import annotations

import numpy as np

__all__ = ["DIM", "SIGMA_REL", "component_error", "floors", "max_error", "row_error"]

DIM = np.array([1, -1, 0, 1, 1, 1])
SIGMA_REL = 1e-6


def floors(k_p) -> np.ndarray:
    """sigma_c for the upper wavenumber k_p: shape (6,)."""
    return SIGMA_REL * float(k_p) ** DIM.astype(float)


def component_error(approx, exact, k_p) -> np.ndarray:
    """|approx_c - exact_c| / max(|exact_c|, sigma_c), shape (..., 6).

    A row meets ``tol`` when every entry is <= tol.  NaN in either input
    gives NaN (never a silent pass).
    """
    approx = np.asarray(approx)
    exact = np.asarray(exact)
    scale = np.maximum(np.abs(exact), floors(k_p))
    return np.abs(approx - exact) / scale


def max_error(approx, exact, k_p) -> float:
    """Largest component_error over all entries (NaN if any entry is NaN)."""
    err = component_error(approx, exact, k_p)
    return float(np.max(err)) if err.size else 0.0


def row_error(approx, exact) -> np.ndarray:
    """The former measure, kept for continuity: max_c |dI_c| / max_c |I_c|, shape (...)."""
    approx = np.asarray(approx)
    exact = np.asarray(exact)
    return np.abs(approx - exact).max(axis=-1) / np.abs(exact).max(axis=-1)
