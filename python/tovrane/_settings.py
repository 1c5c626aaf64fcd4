"""The package's recommended settings: the one place every caller reads them from.

Measured on the benchmark workloads (see bench/README.md).  This module
imports nothing of the compiled code, so scripts may read it before the
OpenMP runtime is loaded (e.g. to set OMP_NUM_THREADS first).
"""

from __future__ import annotations

from types import MappingProxyType

# Default accuracy request of the public functions (per-component error metric).
TOL = 1e-10
TOL_MIN, TOL_MAX = 1e-12, 1.0

# Largest max(k_p, |k_m|) * rho accepted.  The integrals' phase is lam * rho
# with lam of the order of the wavenumbers, and from 2**52 on the spacing of
# doubles there is a whole radian: the phase, and with it every digit of the
# result, is lost to rounding (and the adaptive path would spend minutes
# before giving up).
KRHO_MAX = 2.0**52

# Fixed settings of the point path (adaptive bisection to a relative tolerance).
POINT = MappingProxyType(dict(rtol=1e-10, gauss=16, lam_mult=2.0, depth=20, detour=2.0))
# Fixed settings of the column path (2**p Gauss panels per interval).
COLUMN = MappingProxyType(dict(p=1, gauss=16, lam_mult=2.0, detour=2.0))
