"""tovrane: near-interface Sommerfeld integrals for two-media interaction matrices.

For a field point at height ``z >= 0`` above and a source point at height
``zp <= 0`` below the plane interface between an upper medium (real
wavenumber ``k_p``) and a lower medium (complex ``k_m``, ``Im k_m <= 0``,
e^{+i omega t} convention), at horizontal distance ``rho``, the package
evaluates the six integrals ``I_c = int_0^inf F_c(lam) J0(lam rho) dlam`` on
a contour deformed into the complex plane.

Public functions (checked arguments, NumPy broadcasting, progress, Ctrl-C):

* :func:`six_batch`: adaptive point path, any (rho, z, zp) triples;
* :func:`six_columns`: fixed-rule column path, fast when triples share rho;
* :func:`six_grid`: the column path for every pair of field and source
  heights per rho, summed as matrix products;
* :func:`wavenumbers`: ``(k_p, k_m)`` from frequency, permittivity, conductivity;
* :class:`FillTable` and :func:`fill`: interpolation tables over a box of
  triples with a certified error, for fills of millions of triples;
  ``fill_cache`` keeps the tables fill builds;
* :func:`sweep`: the integrals of one geometry at many frequencies.

The low-level layer, :func:`near_interface_six_batch` and
:func:`near_interface_six_columns` of the compiled module
:mod:`tovrane._near_interface_accel`, takes positional arguments, 1-D
arrays and its Gauss rule from the caller, and checks only what keeps it safe.
"""

# Before anything compiled is loaded: a CPU without AVX2/FMA would otherwise
# stop the interpreter with SIGILL instead of raising.
from tovrane._cpu import check_cpu as _check_cpu

_check_cpu()
del _check_cpu

from tovrane._api import (  # noqa: E402
    IntegrationWarning,
    UnverifiedAccuracyWarning,
    six_batch,
    six_columns,
    six_grid,
    wavenumbers,
)
from tovrane._helpers import Columns, gauss_legendre, group_columns  # noqa: E402
from tovrane.filltable import FillTable, fill, fill_cache  # noqa: E402
from tovrane._sweep import sweep  # noqa: E402
from tovrane._near_interface_accel import (  # noqa: E402
    near_interface_six_batch,
    near_interface_six_columns,
)

__all__ = [
    "Columns",
    "FillTable",
    "IntegrationWarning",
    "UnverifiedAccuracyWarning",
    "fill",
    "fill_cache",
    "gauss_legendre",
    "group_columns",
    "near_interface_six_batch",
    "near_interface_six_columns",
    "six_batch",
    "six_columns",
    "six_grid",
    "sweep",
    "wavenumbers",
]
# The version lives in pyproject.toml alone; the installed metadata carries it.
from importlib import metadata as _metadata  # noqa: E402

__version__ = _metadata.version("tovrane")
