"""How :func:`tovrane.fill` serves its triples: their structure, the routes, the table cache.

A fill's triples repeat: every pair of segments at the same offset gives
the same ``rho``, wires parallel to the interface give one ``(z, zp)``, and
vertical wires give every field height with every source height.  fill
therefore evaluates each distinct triple once and scatters the values back,
on the route the cost model (``route_seconds``, here) finds cheapest;
``tovrane._router.fill`` takes it:

``point``
    The exact path per triple (``six_batch(tol=...)``).
``columns``
    Distinct triples grouped by ``rho`` into columns (``six_columns(tol=...)``,
    which sums the grids inside a column as matrix products and sends a
    column to the point path where that is cheaper).
``grid``
    Distinct triples that are every ``(rho, z, zp)`` of three sets of values
    (``six_grid(tol=...)``).
``table``
    A :class:`~tovrane.FillTable` over the triples' bounding box: one passed
    in, one from the cache of tables fill built before, or a new one.

It calls no compiled code itself (``_checks``, which it imports, reads the
core's limits).
"""

from __future__ import annotations

import threading
from collections import OrderedDict
from dataclasses import dataclass

import numpy as np

from tovrane import _checks

__all__ = ["FillCache", "MIN_EXTENT", "Structure", "ROUTES", "fill_cache", "route_seconds",
           "structure"]

ROUTES = ("point", "columns", "grid", "table")
METHODS = ("auto",) + ROUTES


@dataclass(frozen=True)
class Structure:
    """The distinct triples of a fill and how they repeat.

    ``rho, z, zp`` hold the distinct triples in increasing (rho, z, zp)
    order; input triple ``j`` is distinct triple ``inverse[j]``.  ``values``
    holds the sorted distinct rho, z and zp values, and ``index`` each
    distinct triple's place in them.  ``n_heights`` counts the distinct
    (z, zp) pairs.  ``is_grid``: the distinct triples are every combination
    of the three value sets.
    """

    rho: np.ndarray
    z: np.ndarray
    zp: np.ndarray
    inverse: np.ndarray
    values: tuple
    index: tuple
    n_heights: int

    @property
    def n_distinct(self) -> int:
        return int(self.rho.size)

    @property
    def n_rho(self) -> int:
        return int(self.values[0].size)

    @property
    def grid_shape(self) -> tuple[int, int, int]:
        return tuple(int(v.size) for v in self.values)

    @property
    def is_grid(self) -> bool:
        a, b, c = self.grid_shape
        return self.n_distinct == a * b * c

    def scatter(self, vals: np.ndarray) -> np.ndarray:
        """Values of the distinct triples -> values of the input triples."""
        return vals[self.inverse]


def _codes(a: np.ndarray, span: int | None = None):
    """Sorted distinct values of ``a`` and each element's place among them.

    ``span``: ``a`` holds integers in [0, span), counted without a sort
    when span is not much larger than ``a``.
    """
    if span is not None and span <= 4 * a.size + 1024:
        seen = np.zeros(span, dtype=bool)
        seen[a] = True
        return np.flatnonzero(seen), (np.cumsum(seen) - 1)[a]
    lo, hi = a.min(), a.max()
    if lo == hi:  # a coordinate held fixed: no sort
        return a[:1].copy(), np.zeros(a.size, np.int64)
    # a sort and a search: several times faster than unique's inverse
    u = np.unique(a)
    return u, np.searchsorted(u, a).astype(np.int64, copy=False)


def structure(r: np.ndarray, h: np.ndarray, hp: np.ndarray) -> Structure:
    """The distinct triples among flat, checked, non-empty arrays.

    Equal values are equal as floats (0.0 and -0.0 are one value).  Codes
    are combined two at a time, so the keys stay below ``n**2``.
    """
    ur, ir = _codes(r)
    uz, iz = _codes(h)
    up, ip = _codes(hp)
    hu, ih = _codes(iz * up.size + ip, uz.size * up.size)
    if hu.size == 1:  # one pair of heights: the distances alone tell triples apart
        keys, inverse = np.arange(ur.size), ir
    else:
        keys, inverse = _codes(ir * hu.size + ih, ur.size * hu.size)
    d_r, d_h = np.divmod(keys, hu.size)
    d_z, d_p = np.divmod(hu[d_h], up.size)
    ur, uz, up = (u + 0.0 for u in (ur, uz, up))  # -0.0 -> 0.0: one representative
    return Structure(rho=ur[d_r], z=uz[d_z], zp=up[d_p], inverse=inverse,
                     values=(ur, uz, up), index=(d_r, d_z, d_p), n_heights=int(hu.size))


def check_method(method) -> str:
    if not (isinstance(method, str) and method in METHODS):
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}, "
                         f"got {method!r}")
    return method


# ---------------------------------------------------------------------------
# fill(): its cost model
#
# CPU seconds on one core of the 2-core x86-64 AVX2 machine of the
# benchmarks, per tol in MODEL_TOLS (log-log interpolation between them,
# the end rows beyond), measured by bench/fill_model.py, which prints them
# beside these and the model's error on workloads it did not fit:
#   point    POINT_SECONDS * distinct triples
#   columns  COLUMN_SECONDS[0] * distinct rho + COLUMN_SECONDS[1] * distinct triples
#   grid     GRID_SECONDS[0] * distinct rho + GRID_SECONDS[1] * distinct triples
#   table    (BUILD_SECONDS[0] + BUILD_SECONDS[1] * scaled box volume)
#              * sqrt(max(|k_m| / k_p, 1))  + LOOKUP_SECONDS * distinct triples
# (scaled volume: k_p rho_max * k_p z_max * max(k_p, |k_m|) |zp_min|, each
# side at least MIN_EXTENT).  The build grows with the contrast: the same
# small box took 2.7 s for |k_m| = 3.3 k_p and 9.6 s for 20 k_p; the square
# root fitted the training boxes and two held-out media best of the powers
# 0, 1/2 and 1.  The build and lookup rows were measured again after the
# table layout changed (top cells of width 4, 14 points per axis at tol >=
# 1e-8); the other rows are older.  Tables at 1e-12 were not built: that
# row is the 1e-10 row grown as from 1e-8 to 1e-10.  Finding the distinct
# triples costs the same on every route and is left out.
MODEL_TOLS = (1e-6, 1e-8, 1e-10, 1e-12)
POINT_SECONDS = (1.6e-4, 2.2e-4, 2.2e-4, 3.2e-4)
COLUMN_SECONDS = ((2.5e-4, 1.2e-5), (2.6e-4, 1.1e-5), (2.2e-4, 9.4e-6), (2.9e-4, 1.1e-5))
GRID_SECONDS = ((6.5e-4, 2.1e-6), (6.8e-4, 2.2e-6), (9.3e-4, 2.8e-6), (1.1e-3, 2.3e-6))
BUILD_SECONDS = ((1.5, 7.8e-4), (1.8, 3.7e-3), (2.5, 6.3e-3), (3.4, 1.1e-2))
LOOKUP_SECONDS = (7.6e-7, 9.0e-7, 9.6e-7, 1.0e-6)
# Boxes are at least this wide (scaled units), so that triples all on the
# interface or all on the axis still span a box.
MIN_EXTENT = 1e-3


def _at_tol(rows, tol):
    """A row of the model at tol: log-log interpolation over MODEL_TOLS."""
    rows = np.log(np.asarray(rows, dtype=float))
    x = np.log10(np.asarray(MODEL_TOLS))[::-1]  # increasing
    t = min(max(np.log10(tol), x[0]), x[-1])
    rows = rows[::-1]
    out = np.array([np.interp(t, x, col) for col in np.atleast_2d(rows.T)])
    return np.exp(out)


def _scaled_volume(k_p, k_m, rho_max, z_max, zp_min) -> float:
    kappa = max(abs(k_m), k_p)
    # in floats: the volume of a huge box in scaled units may be inf
    return (max(k_p * rho_max, MIN_EXTENT) * max(k_p * z_max, MIN_EXTENT)
            * max(kappa * -zp_min, MIN_EXTENT))


def _build_seconds(k_p, k_m, rho_max, z_max, zp_min, tol) -> float:
    b = _at_tol(BUILD_SECONDS, tol)
    grow = np.sqrt(max(abs(k_m) / k_p, 1.0))
    return float((b[0] + b[1] * _scaled_volume(k_p, k_m, rho_max, z_max, zp_min)) * grow)


def route_seconds(k_p, k_m, box, n_distinct, n_rho, is_grid, tol) -> dict:
    """The model's CPU seconds (one core) of each route :func:`fill` may take.

    ``n_distinct`` distinct triples over ``n_rho`` distinct distances in the
    box ``(rho_max, z_max, zp_min)``; ``is_grid``: they are every
    combination of their rho, z and zp values (else no "grid" entry).

    The model (constants above, from bench/fill_model.py, one core):
    ``point = P n``, ``columns = C0 n_rho + C1 n``, ``grid = G0 n_rho + G1 n``,
    ``table = (B0 + B1 V) sqrt(max(|k_m| / k_p, 1)) + L n`` for ``n``
    distinct triples and a box of scaled volume ``V``, each constant
    interpolated in tol.  Its error, measured on 21 route runs of held-out
    workloads (other media, shapes and sizes than the fit's): measured /
    predicted time median 0.90, from 0.03 to 1.31 (the point route on
    triples that share rho, which it serves as columns, costs far less than
    the per-triple constant says); in all 8 of them with a choice it picked
    the fastest measured route.  The build term is the weakest: 1.12 to
    1.25 on the held-out tables, up to 2.5x on the fit's own boxes
    (|k_m| = 20 k_p at 1e-10).
    """
    point = _at_tol(POINT_SECONDS, tol)[0] * n_distinct
    col = _at_tol(COLUMN_SECONDS, tol)
    out = {"point": float(point), "columns": float(col[0] * n_rho + col[1] * n_distinct)}
    if is_grid:
        grid = _at_tol(GRID_SECONDS, tol)
        out["grid"] = float(grid[0] * n_rho + grid[1] * n_distinct)
    out["table"] = (_build_seconds(k_p, k_m, *box, tol)
                    + float(_at_tol(LOOKUP_SECONDS, tol)[0]) * n_distinct)
    return out


# ---------------------------------------------------------------------------
# The cache of tables


class FillCache:
    """Fill tables that :func:`tovrane.fill` built, kept for its later calls.

    Keyed by media, box and tol; bounded in bytes (the tables' ``nbytes``),
    least recently used first out.  A table answers a later call when its
    media are the call's, its tol is at most the call's, and its box covers
    every triple of the call; among several, the one with the largest tol,
    then the smallest box, answers.  The module-level instance is
    ``tovrane.fill_cache``.

    Parameters
    ----------
    max_bytes : int
        Bound on the bytes of the tables kept (>= 0; 0 keeps none).

    Attributes
    ----------
    stats : dict
        ``hits`` (calls answered by a kept table), ``kept`` (tables added),
        ``evicted`` (tables dropped for the bound).
    """

    def __init__(self, max_bytes: int = 512 * 2**20):
        self._lock = threading.RLock()
        self._tables = OrderedDict()
        self._max = self._check_max(max_bytes)
        self.stats = {"hits": 0, "kept": 0, "evicted": 0}

    @staticmethod
    def _check_max(value) -> int:
        v = _checks.as_int("max_bytes", value)
        if v < 0:
            raise ValueError(f"max_bytes must be >= 0 (0: keep no table), got {v}")
        return v

    @property
    def max_bytes(self) -> int:
        """Bound on the bytes kept; setting it evicts down to the new bound (0: off)."""
        return self._max

    @max_bytes.setter
    def max_bytes(self, value) -> None:
        v = self._check_max(value)
        with self._lock:
            self._max = v
            self._evict()

    @property
    def nbytes(self) -> int:
        """Bytes of the tables kept."""
        with self._lock:
            return sum(t.nbytes for t in self._tables.values())

    def __len__(self) -> int:
        with self._lock:
            return len(self._tables)

    def tables(self) -> list:
        """The tables kept, least recently used first."""
        with self._lock:
            return list(self._tables.values())

    def clear(self) -> None:
        """Drop every table (the stats stay)."""
        with self._lock:
            self._tables.clear()

    @staticmethod
    def _key(table) -> tuple:
        return (table.k_p, table.k_m, table.rho_max, table.z_max, table.zp_min, table.tol)

    def find(self, k_p: float, k_m: complex, rho_max: float, z_max: float, zp_min: float,
             tol: float):
        """A kept table that answers triples in this box to tol (marked used), or None."""
        with self._lock:
            fits = [t for t in self._tables.values()
                    if t.k_p == k_p and t.k_m == k_m and t.tol <= tol and rho_max <= t.rho_max
                    and z_max <= t.z_max and zp_min >= t.zp_min]
            if not fits:
                return None
            best = min(fits, key=lambda t: (-t.tol, t.rho_max * t.z_max * -t.zp_min,
                                            self._key(t)[2:]))
            self._tables.move_to_end(self._key(best))
            self.stats["hits"] += 1
            return best

    def add(self, table) -> bool:
        """Keep ``table`` (most recently used); False when it alone exceeds the bound."""
        with self._lock:
            if table.nbytes > self._max:
                return False
            self._tables[self._key(table)] = table
            self._tables.move_to_end(self._key(table))
            self.stats["kept"] += 1
            self._evict()
            return True

    def _evict(self) -> None:
        total = sum(t.nbytes for t in self._tables.values())
        while self._tables and total > self._max:
            _, old = self._tables.popitem(last=False)
            total -= old.nbytes
            self.stats["evicted"] += 1

    def __repr__(self):
        return (f"FillCache(tables={len(self)}, nbytes={self.nbytes}, "
                f"max_bytes={self.max_bytes}, stats={self.stats})")


# The tables fill() keeps (tovrane.fill_cache).
fill_cache = FillCache()
