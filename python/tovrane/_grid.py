"""Grid columns: every field height with every source height, per distance."""

from __future__ import annotations

import numpy as np

from tovrane import _checks, _core
from tovrane._progress import reporter
from tovrane._settings import COLUMN

__all__ = ["six_grid"]


def _axis(name: str, value, rule: str, ok) -> np.ndarray:
    arr = _checks._real_array(name, value)
    if arr.ndim > 1:
        raise ValueError(f"{name} must be a scalar or 1-D, got shape {arr.shape}")
    arr = np.atleast_1d(arr)
    _checks._first_bad(name, arr, ok(arr), rule)
    return np.ascontiguousarray(arr)


def six_grid(k_p, k_m, rho, z, zp, *, p=None, gauss=None, lam_mult=None, detour=None,
             n_threads=None, progress=False) -> np.ndarray:
    """The six integrals for every pair of field and source heights, per distance.

    For each ``rho[i]``, the members ``(z[j], zp[l])`` for all ``j`` and
    ``l`` form one column of the column path: one quadrature rule (the rule
    :func:`six_columns` builds for that column; it depends on the closest
    pair, ``min(z) - max(zp)``) summed for all ``len(z) * len(zp)`` members
    at once as a matrix product.  That takes ``len(z) + len(zp)``
    exponentials per node instead of one per member and node, and is several
    times faster than :func:`six_columns` on the same members.

    Parameters
    ----------
    k_p, k_m
        As in :func:`six_batch`.
    rho : float or array_like of float, 1-D
        Horizontal distances, in m: finite, >= 0.
    z : float or array_like of float, 1-D
        Field-point heights, in m: finite, >= 0.
    zp : float or array_like of float, 1-D
        Source heights, in m: finite, <= 0.  No pair may coincide
        (``rho = z = zp = 0``).
    p, gauss, lam_mult, detour : optional
        The column rule, as in :func:`six_columns`; each one not given (None)
        takes its recommended value (``tovrane._settings.COLUMN``).  The rule
        is fixed: unlike :func:`six_columns` there is no ``tol`` that picks
        ``p`` per column.
    n_threads : int or None, optional
        Threads to use (>= 1); None takes the OpenMP runtime's default.
        Results do not depend on it.
    progress : bool, optional
        Show progress, counted in members (see :func:`six_batch`).

    Returns
    -------
    ndarray of complex128, shape ``(len(rho), len(z), len(zp), 6)``
        ``out[i, j, l]`` holds ``I_0 .. I_5`` for ``(rho[i], z[j], zp[l])``;
        a scalar argument counts as an axis of length 1.

    Raises
    ------
    TypeError, ValueError
        As in :func:`six_batch`; also an argument of more than one dimension.
    MemoryError
        A column's rule cannot fit in memory (very large ``rho``, ``p`` or
        Gauss size).
    KeyboardInterrupt
        Ctrl-C: the computation stops within about 0.1 s.

    See Also
    --------
    six_columns : the same integrals for arbitrary triples.

    Notes
    -----
    Every value is within rounding of :func:`six_columns` on the same
    members (the two sum the same terms in different orders), and bitwise
    identical for every thread count.

    Examples
    --------
    >>> import numpy as np, tovrane
    >>> k_p, k_m = 1.0, np.sqrt(10 - 5j)
    >>> z = np.linspace(0.0, 1.0, 32)              # field heights
    >>> zp = -np.linspace(0.01, 1.0, 32)           # source heights
    >>> tovrane.six_grid(k_p, k_m, [0.5, 2.0], z, zp).shape
    (2, 32, 32, 6)
    """
    k_p = _checks.check_k_p(k_p)
    k_m = _checks.check_k_m(k_m, k_p)
    given = dict(p=p, gauss=gauss, lam_mult=lam_mult, detour=detour)
    s = dict(COLUMN, **{k: v for k, v in given.items() if v is not None})
    lam_mult, p, detour = _checks.check_column_settings(s["lam_mult"], s["p"], s["detour"])
    gx, gw = _checks.gauss_rule(s["gauss"])
    nt = _checks.check_n_threads(n_threads)
    progress = bool(progress)
    r = _axis("rho", rho, "finite and >= 0", lambda a: np.isfinite(a) & (a >= 0))
    h = _axis("z", z, "finite and >= 0 (the field point lies in the upper medium)",
              lambda a: np.isfinite(a) & (a >= 0))
    hp = _axis("zp", zp, "finite and <= 0 (the source point lies in the lower medium)",
               lambda a: np.isfinite(a) & (a <= 0))
    if h.size and hp.size:
        # The closest pair has the smallest R of every member (the extension's rule).
        s_min = h.min() - hp.max()
        bad = np.flatnonzero(s_min + r <= 0)
        if bad.size:
            i = int(bad[0])
            raise ValueError(
                f"field and source points coincide at rho[{i}] = {float(r[i])!r}, "
                f"z = {float(h.min())!r}, zp = {float(hp.max())!r}: the distance "
                f"R = sqrt(rho**2 + (z - zp)**2) must be > 0")
    with reporter(progress, r.size * h.size * hp.size, "tovrane.six_grid", "members") as report:
        return _core.six_grid(k_p, k_m, r, h, hp, lam_mult, p, detour, nt, gx, gw, report)
