"""The per-component error metric every accuracy claim of the package is stated in.

A value ``approx`` of component ``c`` meets a tolerance ``tol`` when

    |approx_c - exact_c| <= tol * max(|exact_c|, sigma_c),
    sigma_c = FLOOR * k_p ** DIM[c],

so each component is judged relative to its own size, and a component that
passes through zero is judged against a floor instead of its vanishing value.
``DIM[c]`` is component c's dimension in 1/length (lambda, gamma and the
wavenumbers are 1/length, the integral over lambda adds one): u is
dimensionless, v = 2 lam E / (k_m^2 g_p + k_p^2 g_m) is length^2, w = (g_p -
g_m) v is length, and the last three carry one more gamma each.  Rescaling
all lengths by a, I_c(k_p a, k_m a, rho/a, z/a, zp/a) = a^DIM[c] I_c(k_p, k_m,
rho, z, zp), so the floor scales with the integrals and the metric does not
depend on the unit of length.
"""

from __future__ import annotations

import numpy as np

__all__ = ["DIM", "FLOOR", "component_error", "max_error", "sigma"]

# Dimension of I_c in 1/length, components (u, v, w, -g_p w, -g_p g_m v, g_m w).
DIM = np.array([1, -1, 0, 1, 1, 1])
# Relative size of the floor: components below FLOOR * k_p**DIM[c] are judged
# on an absolute scale.
FLOOR = 1e-6


def sigma(k_p: float) -> np.ndarray:
    """The six floors ``FLOOR * k_p**DIM`` (a (6,) float array)."""
    k_p = float(k_p)
    if not (np.isfinite(k_p) and k_p > 0.0):
        raise ValueError("k_p must be finite and > 0")
    return FLOOR * k_p ** DIM.astype(np.float64)


def component_error(approx, exact, k_p) -> np.ndarray:
    """Error of each component in units of its own scale.

    Parameters
    ----------
    approx, exact : array_like, complex, shape (..., 6)
        Values to judge and the reference values, broadcast together.
    k_p : float
        Wavenumber of the upper medium (sets the floors).

    Returns
    -------
    numpy.ndarray
        ``|approx - exact| / max(|exact|, sigma_c)``, float64, shape (..., 6).
        A value meets ``tol`` where this is ``<= tol``.  NaN anywhere in a
        component gives NaN there (never a silent pass).
    """
    approx = np.asarray(approx)
    exact = np.asarray(exact)
    if approx.shape[-1:] != (6,) or exact.shape[-1:] != (6,):
        raise ValueError("approx and exact need a last axis of length 6")
    return np.abs(approx - exact) / np.maximum(np.abs(exact), sigma(k_p))


def max_error(approx, exact, k_p) -> float:
    """Largest :func:`component_error` over all entries (NaN if any is NaN)."""
    err = component_error(approx, exact, k_p)
    if err.size == 0:
        return 0.0
    return float(np.max(err))
