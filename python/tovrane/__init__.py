"""tovrane: near-interface Sommerfeld integrals for two-media interaction matrices.

The compiled module :mod:`tovrane._near_interface_accel` evaluates, for a
field point above and a source point below the plane interface between two
media, the six integrals ``I_c = int_0^inf F_c(lam) J0(lam rho) dlam`` on a
contour deformed into the complex plane, by two paths:

* ``near_interface_six_batch``: adaptive, independent (rho, z, zp) triples;
* ``near_interface_six_columns``: one fixed rule per column of equal rho.
"""

from tovrane._helpers import Columns, gauss_legendre, group_columns, six_columns
from tovrane.filltable import FillTable, fill
from tovrane._near_interface_accel import (
    near_interface_six_batch,
    near_interface_six_columns,
)

__all__ = [
    "Columns",
    "FillTable",
    "fill",
    "gauss_legendre",
    "group_columns",
    "near_interface_six_batch",
    "near_interface_six_columns",
    "six_columns",
]
__version__ = "0.1.0"
