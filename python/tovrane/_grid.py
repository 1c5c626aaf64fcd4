"""Grid columns: every field height with every source height, per distance.

The whole-column evaluator of six_columns at expert settings
(``grid_columns``, the core's ``grid_columns_run``, which the core's router
also uses): the grids inside columns summed by the grid kernel, the other
members member-wise.
It takes checked arguments and a rule, and chooses no route (that is
``tovrane._router``'s).
"""

from __future__ import annotations

import numpy as np

from tovrane import _core

__all__ = ["GRID_MIN_MEMBERS", "GRID_MIN_SIDE", "grid_columns"]

# A column of six_columns goes to the grid kernel when its members include
# every pair of at least GRID_MIN_SIDE field heights and GRID_MIN_SIDE source
# heights, and at least GRID_MIN_MEMBERS such pairs (the core's, measured in
# include/tovrane/core/grid_columns.hpp).
GRID_MIN_SIDE = _core.GRID_MIN_SIDE
GRID_MIN_MEMBERS = _core.GRID_MIN_MEMBERS


def grid_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads, gx, gw,
                 progress=None, v_tol=None):
    """``_core.six_columns`` with the grids in its columns summed by the grid kernel.

    Same arguments and result.  In each column the largest grid of members
    (field heights sharing one set of source heights; see GRID_MIN_SIDE,
    GRID_MIN_MEMBERS) is summed as a grid, with the rule the column path
    builds for the whole column (its closest pair fixes it); the other
    members are summed member-wise on that rule too.  Every value is thus
    the member-wise sum up to rounding (the core's ``grid_columns_run``).

    With ``v_tol`` the rules are V rules (``_core.six_columns_v`` at level
    ``p``; lam_mult and detour unused), each for the box of its whole
    column's heights, in the grid kernel as in the member-wise sums.
    """
    return _core.grid_columns(k_p, k_m, np.ascontiguousarray(rho, np.float64),
                              np.ascontiguousarray(offsets, np.int64),
                              np.ascontiguousarray(z, np.float64),
                              np.ascontiguousarray(zp, np.float64), lam_mult, p, detour, n_threads,
                              gx, gw, progress, float("nan") if v_tol is None else float(v_tol))
