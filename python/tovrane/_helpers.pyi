# Grouping helpers of tovrane (re-exported by the package).
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

def gauss_legendre(n: int = 16) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Nodes and weights of the n-point Gauss-Legendre rule on [-1, 1] (read-only, cached)."""

@dataclass(frozen=True)
class Columns:
    """Triples grouped into concatenated columns of equal rho (see group_columns)."""

    rho: npt.NDArray[np.float64]
    offsets: npt.NDArray[np.int64]
    z: npt.NDArray[np.float64]
    zp: npt.NDArray[np.float64]
    order: npt.NDArray[np.int64]
    @property
    def n_columns(self) -> int: ...
    @property
    def sizes(self) -> npt.NDArray[np.int64]: ...
    def restore(self, vals: npt.ArrayLike) -> npt.NDArray[np.complex128]:
        """Rows in column order -> rows in the caller's order."""

def group_columns(rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike) -> Columns:
    """Group 1-D (rho, z, zp) triples into columns of equal rho (increasing), members in input order."""
