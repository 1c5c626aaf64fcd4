"""Grid columns: every field height with every source height, per distance."""

from __future__ import annotations

import numpy as np

from tovrane import _settings
from tovrane._helpers import gauss_legendre

__all__ = ["six_grid"]


def six_grid(k_p, k_m, rho, z, zp, *, p=None, lam_mult=None, detour=None, gauss=None,
             n_threads=None) -> np.ndarray:
    """The six integrals for all pairs of field and source heights, per distance.

    For every ``rho[i]``, the members ``(z[j], zp[l])`` for all ``j`` and
    ``l`` form one column of the column path: one fixed rule (the rule
    ``near_interface_six_columns`` builds for that column, whose closest
    pair is ``min(z) - max(zp)``) summed for all ``len(z) * len(zp)``
    members at once as a matrix product, with ``len(z) + len(zp)``
    exponentials per node instead of one per member and node.

    Parameters
    ----------
    k_p : float
        Wavenumber of the upper medium (real).
    k_m : complex
        Wavenumber of the lower medium (``Im k_m <= 0``).
    rho : array_like of float, shape (n_rho,)
        Horizontal distances, ``>= 0``.
    z : array_like of float, shape (n_z,)
        Field-point heights, ``>= 0``.
    zp : array_like of float, shape (n_zp,)
        Source heights, ``<= 0``.
    p : int, optional
        The column rule has ``2**p`` Gauss panels per interval.
    lam_mult : float, optional
        Real-axis end in units of ``max(k_p, |k_m|)``.
    detour : float, optional
        Head detour height times ``rho``.
    gauss : int or tuple of ndarray, optional
        Gauss-Legendre size, or a ``(gx, gw)`` rule on [-1, 1].
    n_threads : int, optional
        OpenMP threads; ``None`` or ``<= 0`` takes the runtime's count.

    ``None`` for ``p``, ``lam_mult``, ``detour`` or ``gauss`` takes the
    recommended column setting (``tovrane._settings.COLUMN``).

    Returns
    -------
    ndarray of complex128, shape (n_rho, n_z, n_zp, 6)
        ``out[i, j, l, c]`` is integral ``c`` for ``(rho[i], z[j], zp[l])``.

    Raises
    ------
    ValueError
        On the column path's input checks (``"need z >= 0 >= zp"``,
        ``"need R > 0"``, ``"bad Gauss rule"``, ``"column p out of range"``,
        a ``lam_mult`` that gives no finite positive real-axis end) or arrays
        that are not 1-D.
    MemoryError
        A column rule that cannot fit in memory.
    KeyboardInterrupt
        Ctrl-C during the call (it stops within a fraction of a second).

    Notes
    -----
    Each result is within rounding of the member-wise sums of
    ``near_interface_six_columns`` on the same members, and bitwise identical
    for every thread count.
    """
    from tovrane._core import six_grid as _six_grid

    col = _settings.COLUMN
    p = col["p"] if p is None else p
    lam_mult = col["lam_mult"] if lam_mult is None else lam_mult
    detour = col["detour"] if detour is None else detour
    gauss = col["gauss"] if gauss is None else gauss
    gx, gw = gauss_legendre(gauss) if np.isscalar(gauss) else gauss
    arrays = [np.ascontiguousarray(v, dtype=np.float64) for v in (rho, z, zp)]
    return _six_grid(k_p, k_m, *arrays, lam_mult, p, detour,
                     0 if n_threads is None else n_threads,
                     np.ascontiguousarray(gx, dtype=np.float64),
                     np.ascontiguousarray(gw, dtype=np.float64))
