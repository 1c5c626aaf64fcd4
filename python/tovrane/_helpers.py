"""Small helpers every caller of the two extension functions would otherwise rewrite.

These helpers only reshape data; the checks of the public functions live in
tovrane._checks.  Imports nothing compiled.
"""

from __future__ import annotations

from dataclasses import dataclass
from functools import lru_cache

import numpy as np

__all__ = ["Columns", "gauss_legendre", "group_columns"]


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
