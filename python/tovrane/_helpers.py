"""Small helpers every caller of the two extension functions would otherwise rewrite.

Input checks stay in the extension: these helpers only reshape data and add
no validation rules of their own.
"""

from __future__ import annotations

from dataclasses import dataclass
from functools import lru_cache

import numpy as np

__all__ = ["Columns", "gauss_legendre", "group_columns", "six_columns"]


@lru_cache(maxsize=32)
def _gauss_legendre_cached(n: int) -> tuple[np.ndarray, np.ndarray]:
    gx, gw = np.polynomial.legendre.leggauss(n)
    gx.setflags(write=False)
    gw.setflags(write=False)
    return gx, gw


def gauss_legendre(n: int = 16) -> tuple[np.ndarray, np.ndarray]:
    """Nodes and weights of the n-point Gauss–Legendre rule on [-1, 1].

    Returns read-only float64 arrays (cached per n), ready to pass as ``gx``
    and ``gw`` to both extension functions.
    """
    n = int(n)
    if n < 1:
        raise ValueError("bad Gauss rule")
    return _gauss_legendre_cached(n)


@dataclass(frozen=True)
class Columns:
    """Triples grouped into the concatenated columns of ``near_interface_six_columns``.

    Column ``c`` has distance ``rho[c]`` and owns members
    ``offsets[c] .. offsets[c+1] - 1`` of ``z`` and ``zp``.  Member ``j`` of
    the columns is row ``order[j]`` of the caller's input.
    """

    rho: np.ndarray
    offsets: np.ndarray
    z: np.ndarray
    zp: np.ndarray
    order: np.ndarray

    @property
    def n_columns(self) -> int:
        return int(self.rho.shape[0])

    @property
    def sizes(self) -> np.ndarray:
        return np.diff(self.offsets)

    def restore(self, vals: np.ndarray) -> np.ndarray:
        """Rows in column order -> rows in the caller's order."""
        vals = np.asarray(vals)
        out = np.empty_like(vals)
        out[self.order] = vals
        return out


def group_columns(rho, z, zp) -> Columns:
    """Group arbitrary (rho, z, zp) triples into columns of equal rho.

    Triples with exactly equal ``rho`` share a column (so the column path
    builds one rule for all of them); columns are in increasing ``rho``,
    members of a column keep their input order.  Use
    :meth:`Columns.restore` to bring the result rows back to input order.
    """
    rho = np.ascontiguousarray(rho, dtype=np.float64)
    z = np.ascontiguousarray(z, dtype=np.float64)
    zp = np.ascontiguousarray(zp, dtype=np.float64)
    if rho.ndim != 1 or z.ndim != 1 or zp.ndim != 1:
        raise ValueError("rho, offsets, z and zp must be 1-D")
    if not (rho.shape == z.shape == zp.shape):
        raise ValueError("rho, z and zp must have the same length")
    order = np.argsort(rho, kind="stable")
    r_sorted = rho[order]
    if r_sorted.size:
        # NaN never equals itself: every NaN rho gets a column of its own.
        starts = np.flatnonzero(np.r_[True, r_sorted[1:] != r_sorted[:-1]])
    else:
        starts = np.zeros(0, dtype=np.int64)
    offsets = np.append(starts, r_sorted.size).astype(np.int64)
    return Columns(
        rho=np.ascontiguousarray(r_sorted[starts]),
        offsets=offsets,
        z=np.ascontiguousarray(z[order]),
        zp=np.ascontiguousarray(zp[order]),
        order=order.astype(np.int64),
    )


def six_columns(k_p, k_m, rho, z, zp, *, lam_mult=2.0, p=1, detour=2.0, n_threads=0,
                gauss=16) -> np.ndarray:
    """Column path for arbitrary triples: group, evaluate in one call, restore order.

    ``gauss`` is the Gauss–Legendre size or a ``(gx, gw)`` pair.  Returns the
    (n, 6) complex128 array in the order of the input triples.
    """
    from tovrane._near_interface_accel import near_interface_six_columns

    gx, gw = gauss_legendre(gauss) if np.isscalar(gauss) else gauss
    cols = group_columns(rho, z, zp)
    vals = near_interface_six_columns(k_p, k_m, cols.rho, cols.offsets, cols.z, cols.zp,
                                      lam_mult, p, detour, n_threads, gx, gw)
    return cols.restore(vals)
