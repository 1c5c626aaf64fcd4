# Public functions of tovrane (re-exported by the package).  Units: metres and
# 1/m; time convention e^{+i omega t}.  Full docs: help(tovrane.six_batch).
from collections.abc import Callable
from typing import Literal

import numpy as np
import numpy.typing as npt

_Gauss = int | tuple[npt.ArrayLike, npt.ArrayLike]
_Progress = bool | Callable[[int, int], object]

class IntegrationWarning(UserWarning):
    """Some integrals did not converge; their rows were set to NaN (on_failure="nan")."""

def six_batch(
    k_p: float,
    k_m: complex,
    rho: npt.ArrayLike,
    z: npt.ArrayLike,
    zp: npt.ArrayLike,
    *,
    tol: float | None = None,
    rtol: float | None = None,
    gauss: _Gauss | None = None,
    lam_mult: float | None = None,
    depth: int | None = None,
    detour: float | None = None,
    n_threads: int | None = None,
    progress: _Progress = False,
    on_failure: Literal["raise", "nan"] = "raise",
    info: bool = False,
) -> npt.NDArray[np.complex128] | tuple[npt.NDArray[np.complex128], dict]:
    """The six integrals I_0..I_5 by the adaptive point path.

    k_p real and |k_m| in [1e-100, 1e100], Im k_m <= 0 and Re k_m >= 0 (1/m);
    rho >= 0, z >= 0 >= zp (m), broadcast together; tol or rtol in (0, 1),
    not both; gauss 1..64 or (gx, gw); lam_mult, detour > 0; depth 1..64;
    n_threads None (runtime default) or 1..2**31-1; progress a bool or
    progress(done, total).  Returns shape broadcast(rho, z, zp) + (6,).  Raises TypeError /
    ValueError for bad arguments, RuntimeError for non-convergence (or NaN
    rows and an IntegrationWarning with on_failure="nan").
    """

def six_columns(
    k_p: float,
    k_m: complex,
    rho: npt.ArrayLike,
    z: npt.ArrayLike,
    zp: npt.ArrayLike,
    *,
    tol: float | None = None,
    p: int | None = None,
    gauss: _Gauss | None = None,
    lam_mult: float | None = None,
    detour: float | None = None,
    n_threads: int | None = None,
    progress: _Progress = False,
    info: bool = False,
) -> npt.NDArray[np.complex128] | tuple[npt.NDArray[np.complex128], dict]:
    """The six integrals by the fixed-rule column path (triples of equal rho share a rule).

    Arguments as six_batch; p in 0..20 (2**p Gauss panels per interval).
    Returns shape broadcast(rho, z, zp) + (6,).  Raises TypeError /
    ValueError for bad arguments, MemoryError for a rule too large.
    """

def six_grid(
    k_p: float,
    k_m: complex,
    rho: npt.ArrayLike,
    z: npt.ArrayLike,
    zp: npt.ArrayLike,
    *,
    tol: float | None = None,
    p: int | None = None,
    gauss: _Gauss | None = None,
    lam_mult: float | None = None,
    detour: float | None = None,
    n_threads: int | None = None,
    progress: _Progress = False,
    info: bool = False,
) -> npt.NDArray[np.complex128] | tuple[npt.NDArray[np.complex128], dict]:
    """The six integrals for every pair of field and source heights, per distance.

    Arguments as six_columns, rho, z and zp scalars or 1-D.  Returns shape
    (len(rho), len(z), len(zp), 6).
    """

def wavenumbers(
    freq: float,
    eps_r: complex,
    sigma: float,
    *,
    eps_r_upper: float = 1.0,
    sigma_upper: float = 0.0,
    convention: Literal["+iwt", "-iwt", "+jwt", "-jwt"] = "+iwt",
) -> tuple[float, complex]:
    """(k_p, k_m) in 1/m from frequency (Hz), relative permittivity and conductivity (S/m).

    Always in this package's e^{+i omega t} convention (Im k_m <= 0);
    `convention` says how a complex eps_r is written.  The upper medium must
    be lossless (sigma_upper = 0).
    """
