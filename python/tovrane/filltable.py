"""Fill tables: the six integrals over a box of triples, interpolated with a certified error.

A method-of-moments fill needs the integrals at millions of (rho, z, zp)
triples; the exact paths cost tens of microseconds (column path) to a
millisecond (point path) each.  A :class:`FillTable` is built once per pair
of media and box and then answers a triple in well under a microsecond.

Accuracy is stated in the package's per-component metric
(:mod:`tovrane._metric`): component c of a looked-up value is within
``tol * max(|I_c|, 1e-6 k_p^d_c)`` of the exact value.  The build checks
every patch of the table on held-out quasi-random points against the exact
path (held to a tenth of tol) and refines until all of them pass; the table's
:attr:`~FillTable.certificate` reports the worst error seen.  This is an
honest measurement on points the fit never saw, not a proof.

Triples outside the box, and the few near the singular corner R = 0 that no
patch covers, are computed with the exact path held to the table's tol
(``tovrane.six_batch(..., tol=tol)``), so every triple gets an answer.
"""

from __future__ import annotations

import sys
import time

import numpy as np

from tovrane import _fill_build as fb
from tovrane import _settings, _tablefile
from tovrane import _accuracy, _checks
from tovrane._fill_plan import fill_cache
from tovrane._metric import DIM, SIGMA_REL, component_error

__all__ = ["FillTable", "break_even", "fill", "fill_cache", "route_seconds"]

# Format of the table files save writes (load also reads the versions in
# _tablefile.READ_VERSIONS), and the arrays of a table in the order they are
# hashed and stored.
FORMAT_VERSION = _tablefile.FORMAT_VERSION
_ARRAY_KEYS = _tablefile.ARRAY_KEYS


def _exact(k_p, k_m, rho, z, zp, n_threads, tol):
    """The package's exact path held to ``tol`` (tovrane.six_batch(tol=...))."""
    from tovrane import _accuracy

    _checks.check_rho_phase(rho, k_p, k_m)
    vals, info = _accuracy.batch_for_tol(float(k_p), complex(k_m), rho, z, zp, tol,
                                         n_threads=n_threads)
    bad = np.flatnonzero(info["status"] != 0)
    if bad.size:
        raise RuntimeError(f"the exact path did not converge for triple {int(bad[0])}")
    return vals


def _digest(arrays, certificate_json, version=FORMAT_VERSION):
    """Checksum of a table file (see _tablefile.digest)."""
    return _tablefile.digest(arrays, certificate_json, version)


class FillTable:
    """Interpolation table of the six integrals over a box of triples.

    Build one with :meth:`FillTable.build` or read one with
    :meth:`FillTable.load`; call it like a function of ``(rho, z, zp)``.

    Attributes
    ----------
    k_p : float
        Wavenumber of the upper medium.
    k_m : complex
        Wavenumber of the lower medium.
    rho_max, z_max, zp_min : float
        The box ``0 <= rho <= rho_max``, ``0 <= z <= z_max``, ``zp_min <= zp <= 0``.
    tol : float
        The accuracy the table was built and verified for (per-component metric).
    certificate : dict
        How the accuracy was checked: ``tol``, ``n_verified`` held-out points,
        ``drawn`` (how they were drawn), ``max_error`` (worst error over them,
        overall and per component, in the metric), ``reference`` (path and
        settings of the reference values), ``build_seconds``, ``nbytes``,
        ``n_leaves``, ``n_uncertified`` and ``uncertified_fraction`` (volume
        share of the box left to the exact path).
    stats : dict
        Triples answered since creation: ``{"table": n, "exact": n}``.
    """

    def __init__(self, arrays, certificate):
        from tovrane import _core

        for a in arrays.values():
            a.setflags(write=False)  # the compiled lookup reads them in place
        self._arrays = arrays
        self._core = _core.FillCore(arrays)
        media = arrays["media"]
        self.k_p = float(media[0])
        self.k_m = complex(media[1], media[2])
        box = arrays["box"]
        self.rho_max, self.z_max, self.zp_min = float(box[0]), float(box[1]), -float(box[2])
        self.tol = float(arrays["tol"][0])
        self.certificate = certificate
        self.stats = {"table": 0, "exact": 0}

    # ------------------------------------------------------------------ build
    @classmethod
    def build(cls, k_p, k_m, *, rho_max, z_max, zp_min, tol=_settings.TOL, n_threads=None,
              progress=False, client=None) -> FillTable:
        """Build and certify a table over a box.

        Parameters
        ----------
        k_p : float
            Wavenumber of the upper medium (real, > 0).
        k_m : complex
            Wavenumber of the lower medium (``Im k_m <= 0``).
        rho_max, z_max : float
            Upper ends of ``rho`` and ``z`` (> 0).
        zp_min : float
            Lower end of ``zp`` (< 0).
        tol : float
            Accuracy in the per-component metric, in [1e-12, 1) (default
            ``tovrane._settings.TOL``).  Node values are computed to 0.1 tol
            and the held-out reference values to 0.1 tol (never below 1e-12).
        n_threads : int or None
            Threads of the node fill and the reference values (1 .. 2**31 -
            1; None: the OpenMP runtime's count).  The table does not
            depend on it.
        progress : bool or callable
            True prints one line per refinement generation to stderr; a
            callable receives a dict (generation, fitted, refined, leaves,
            seconds) instead.
        client : distributed.Client or None
            Build the patches of each generation as Dask tasks on this
            running client's cluster (None: here).  The table is the same
            bits as a local build (given identical builds of tovrane on
            every worker).

        Raises
        ------
        TypeError, ValueError
            An argument of the wrong type or out of range, named in the
            message (as in :func:`tovrane.six_batch`); a closed client.

        Returns
        -------
        FillTable
        """
        k_p = _checks.check_k_p(k_p)
        k_m = _checks.check_k_m(k_m, k_p)
        tol = _checks.check_tol(tol)
        rho_max, z_max, zp_min = _checks.table_box(rho_max, z_max, zp_min)
        _checks.check_rho_phase(np.array(rho_max), k_p, k_m, name="rho_max")
        n_threads = _checks.check_n_threads(n_threads)
        progress = _checks.check_progress(progress)
        client = _checks.check_client(client, required=False)
        from tovrane._failures import warn_unverified

        warn_unverified(k_p, k_m, np.array([0.0, rho_max]), np.array([0.0, z_max]),
                        np.array([zp_min, 0.0]), "FillTable.build")
        return cls._build_checked(k_p, k_m, (rho_max, z_max, zp_min), tol, n_threads, progress,
                                  client)

    @classmethod
    def _build_checked(cls, k_p, k_m, box, tol, n_threads, progress, client, split_rule=None):
        """build on checked arguments; ``split_rule`` as in _fill_build.build."""
        t0 = time.perf_counter()
        arrays, ver, info = fb.build(k_p, k_m, *box, tol, n_threads, progress, client,
                                     split_rule=split_rule)
        arrays["ver_u"] = ver["u"]
        arrays["ver_ref"] = ver["ref"]
        table = cls(arrays, {})
        table.certificate = table._certify(info, time.perf_counter() - t0)
        return table

    def _certify(self, info, seconds):
        """Worst error of the compiled lookup over the held-out points."""
        a = self._arrays
        geo = fb.Geometry(self.k_p, self.k_m, self.rho_max, self.z_max, self.zp_min)
        rho, z, zp = geo.physical(a["ver_u"])
        vals, exact = self._core.eval(np.ascontiguousarray(rho), np.ascontiguousarray(z),
                                      np.ascontiguousarray(zp), 1)
        if exact.size:
            raise RuntimeError("held-out points outside the certified leaves")
        err = component_error(vals, a["ver_ref"], self.k_p)
        per = err.max(axis=0) if err.size else np.zeros(6)
        flags = a["leaf_flags"]
        box = a["leaf_box"]
        vol = np.prod(box[:, 3:] - box[:, :3], axis=1)
        unc = (flags & fb.CERTIFIED) == 0
        job = info["job"]
        return {
            "tol": self.tol,
            "n_verified": int(len(rho)),
            "drawn": (f"scrambled Sobol, {fb.N_VERIFY} points in every certified leaf, seeded by "
                      f"the leaf's place in the tree (base seed {fb.SEED:#x}); never nodes"),
            "max_error": float(per.max()),
            "max_error_per_component": [float(e) for e in per],
            "metric": (f"|dI_c| <= tol * max(|I_c|, {SIGMA_REL:g} * k_p**d_c), "
                       f"d_c = {list(int(d) for d in DIM)}"),
            "reference": {"path": "tovrane.six_batch(tol=ref_tol)", "ref_tol": job["ref_tol"]},
            "node_fill": {"path": "column rules refined per column to node_tol",
                          "node_tol": job["node_tol"]},
            "degree": int(job["m"]),
            "build_seconds": float(seconds),
            "nbytes": int(self.nbytes),
            "n_leaves": int((~unc).sum()),
            "n_uncertified": int(unc.sum()),
            "uncertified_fraction": float(vol[unc].sum() / vol.sum()),
            "generations": int(info["generations"]),
            "patches_fitted": int(info["fitted"]),
            "held_out_note": "worst error over held-out points, not a proof",
        }

    # ----------------------------------------------------------------- lookup
    @property
    def nbytes(self) -> int:
        """Bytes of the compiled table (tree, leaves and coefficients)."""
        return int(self._core.nbytes)

    def __call__(self, rho, z, zp, *, n_threads=None):
        """Values of the six integrals at triples.

        Parameters
        ----------
        rho, z, zp : array_like
            Broadcast together and checked as :func:`tovrane.six_batch`
            checks them (a ValueError naming the argument and the first bad
            index, e.g. for ``z < 0`` or a NaN).  Triples outside the box or
            in the uncertified corner are computed with the exact path held
            to the table's tol (``tovrane.six_batch(tol=table.tol)``).
        n_threads : int or None
            Lookup and exact-path threads (None: the OpenMP runtime's count).
            Results do not depend on it.

        Returns
        -------
        numpy.ndarray
            complex128, shape ``broadcast(rho, z, zp).shape + (6,)``.
        """
        nt = _checks.check_n_threads(n_threads)
        r, zz, pp, shape = _checks.triples(rho, z, zp)
        return self._lookup(r, zz, pp, nt)[0].reshape(shape + (6,))

    def _lookup(self, r, zz, pp, nt):
        """Checked flat triples -> (values (n, 6), how many took the exact path)."""
        vals, exact = self._core.eval(r, zz, pp, nt)
        if exact.size:
            vals[exact] = _exact(self.k_p, self.k_m, r[exact], zz[exact], pp[exact], nt, self.tol)
        self.stats["table"] += int(r.size - exact.size)
        self.stats["exact"] += int(exact.size)
        return vals, int(exact.size)

    # ------------------------------------------------------------- save/load
    def save(self, path) -> None:
        """Write the table to one ``.npz`` file (no pickled objects).

        The file holds the media, box, tolerance, format version, the
        patches, the held-out points with their reference values, the
        certificate and a SHA-256 checksum over all of them.
        """
        _tablefile.write(path, self._arrays, self.certificate)

    @classmethod
    def load(cls, path, *, k_p=None, k_m=None, n_threads=None) -> FillTable:
        """Read a table written by :meth:`save`, trusting nothing in the file.

        Before the compiled lookup sees the arrays, every one is checked:
        dtype, shape and size against the file's real size (nothing is
        allocated on a header's word), offsets and indices in range, the
        tree replayed with the builder's own splits, certified leaves only
        where the builder certifies them, every number finite, and the
        certificate against what the arrays give.  Then every certified
        leaf is re-checked at one point of its own (chosen by the loader,
        never one the file lists) against the exact path held to a tenth
        of the table's tol; each must be within tol.  This costs about one
        exact evaluation per certified leaf: a few tenths of a second of
        CPU for tables of several hundred leaves.

        The file's SHA-256 checksum detects accidents (truncation, bit
        rot, an edit that forgot to update it); anyone can recompute it,
        so it is not a signature and says nothing about who wrote the file.
        Files of the previous format version (1) are read too, with the
        same checks.

        Parameters
        ----------
        path : str or path-like
            The ``.npz`` file.
        k_p, k_m : optional
            The media the caller expects; a table for other media is refused.
        n_threads : int or None
            Threads of the re-check (None: the OpenMP runtime's count).

        Returns
        -------
        FillTable

        Raises
        ------
        FileNotFoundError
            If there is no file at ``path``.
        ValueError
            On a file that is not a fill table, truncated, altered or
            inconsistent (the message names the file and the array), of an
            unknown format version, for other media than given, or whose
            re-check against the exact path fails.
        """
        nt = _checks.check_n_threads(n_threads)
        arrays, certificate, _, info = _tablefile.read(path)
        media = arrays["media"]
        if k_p is not None and float(k_p) != float(media[0]):
            raise ValueError(f"fill table is for k_p = {float(media[0])!r}, not {float(k_p)!r}")
        if k_m is not None and complex(k_m) != complex(media[1], media[2]):
            raise ValueError(f"fill table is for k_m = {complex(media[1], media[2])!r}, "
                             f"not {complex(k_m)!r}")
        try:
            table = cls(arrays, certificate)
        except (ValueError, RuntimeError) as exc:  # the compiled table check
            raise ValueError(f"{path}: {exc}") from exc
        _tablefile.check_certificate(path, certificate, arrays, table._core, table.k_p)
        table._recheck(nt, path, info["certified"])
        return table

    def _recheck(self, n_threads, path, certified):
        """Every certified leaf at one point of its own against the exact path."""
        u, leaves = _tablefile.recheck_points(self._arrays, certified)
        if leaves.size == 0:
            return
        geo = fb.Geometry(self.k_p, self.k_m, self.rho_max, self.z_max, self.zp_min)
        rho, z, zp = (np.ascontiguousarray(c) for c in geo.physical(u))
        landed = self._core.leaf_of(rho, z, zp)
        if not np.array_equal(landed, leaves):
            i = int(np.flatnonzero(landed != leaves)[0])
            raise _tablefile.refuse(path, "leaf_box", f"the lookup does not find leaf "
                                    f"{int(leaves[i])} at a point inside its box")
        exact = _exact(self.k_p, self.k_m, rho, z, zp, n_threads,
                       max(_settings.TOL_MIN, fb.REF_FRACTION * self.tol))
        vals, _ = self._core.eval(rho, z, zp, n_threads)
        err = component_error(vals, exact, self.k_p).max(axis=1)
        bad = ~(err <= self.tol)  # NaN fails
        if bad.any():
            i = int(np.flatnonzero(bad)[0])
            raise _tablefile.refuse(path, "coef", f"leaf {int(leaves[i])} misses the exact path "
                                    f"by {float(err[i]):.3g} > tol {self.tol:g} (re-check)")

    def __repr__(self):
        c = self.certificate
        return (f"FillTable(k_p={self.k_p!r}, k_m={self.k_m!r}, rho_max={self.rho_max!r}, "
                f"z_max={self.z_max!r}, zp_min={self.zp_min!r}, tol={self.tol:g}, "
                f"leaves={c.get('n_leaves')}, max_error={c.get('max_error')})")


# ---------------------------------------------------------------------------
# fill(): its cost model and its routes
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
# row is the 1e-10 row grown as from 1e-8 to 1e-10.  Finding the distinct triples costs the same
# on every route and is left out.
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


def break_even(k_p, k_m, rho_max, z_max, zp_min, *, tol=_settings.TOL) -> int:
    """Distinct scattered triples above which a table over the box pays.

    Against the point path (distinct triples that share distances or form
    grids are cheaper on the exact paths, and need more).  Arguments as
    for :meth:`FillTable.build`.  A box too large in scaled units for any
    table to pay (the estimate overflows) gives ``sys.maxsize``: never build.
    """
    k_p = _checks.check_k_p(k_p)
    k_m = _checks.check_k_m(k_m, k_p)
    rho_max, z_max, zp_min = _checks.table_box(rho_max, z_max, zp_min)
    tol = _checks.check_tol(tol)
    saved = _at_tol(POINT_SECONDS, tol)[0] - _at_tol(LOOKUP_SECONDS, tol)[0]
    n = _build_seconds(k_p, k_m, rho_max, z_max, zp_min, tol) / saved
    return int(min(n, sys.maxsize))


def _given_table(table, k_p, k_m, tol):
    """fill's ``table`` argument checked against the call; returns (table, tol)."""
    if table is None:
        return None, _checks.check_tol(tol)
    if not isinstance(table, FillTable):
        raise TypeError(f"table must be a FillTable or None, not {type(table).__name__}")
    if (table.k_p, table.k_m) != (k_p, k_m):
        raise ValueError(f"table is for k_p = {table.k_p!r}, k_m = {table.k_m!r}, not "
                         f"k_p = {k_p!r}, k_m = {k_m!r}")
    if tol is None:
        return table, table.tol
    tol = _checks.check_tol(tol)
    if table.tol > tol:
        raise ValueError(f"table was built for tol = {table.tol:g}, looser than tol = {tol:g}; "
                         f"pass tol=None to take the table's")
    return table, tol


def _settle(vals, inf, r, h, hp, who="fill"):
    """Raise for a triple that did not converge; warn where tol is not certified."""
    from tovrane._failures import settle_failures, warn_uncertified

    status = np.asarray(inf["status"]).ravel()
    if (status != 0).any():  # raises, naming the first triple by its values
        settle_failures(vals, status, r, h, hp, (), "raise", who, offers_nan=False)
    warn_uncertified(inf, who)


def _exact_route(route, k_p, k_m, s, tol, nt, progress):
    """Values of the distinct triples of ``s`` on an exact route."""
    from tovrane import _grid
    from tovrane._failures import warn_unverified
    from tovrane._helpers import group_columns
    from tovrane._progress import reporter

    warn_unverified(k_p, k_m, s.rho, s.z, s.zp, "fill", stacklevel=4)
    unit = "triples" if route == "point" else "members"
    with reporter(progress, s.n_distinct, "tovrane.fill", unit) as report:
        if route == "point":
            vals, inf = _accuracy.batch_for_tol(k_p, k_m, s.rho, s.z, s.zp, tol, n_threads=nt,
                                                progress=report)
            _settle(vals, inf, s.rho, s.z, s.zp)
            return vals
        if route == "columns":
            cols = group_columns(s.rho, s.z, s.zp)
            v, inf = _grid.columns_route(k_p, k_m, cols.rho, cols.offsets, cols.z, cols.zp, tol,
                                         None, nt, report)
            inf = dict(inf, rho=cols.rho, status=cols.restore(inf["status"]))
            vals = cols.restore(v)
            _settle(vals, inf, s.rho, s.z, s.zp)
            return vals
        ur, uz, up = s.values
        g, inf = _grid._grid_for_tol(k_p, k_m, ur, uz, up, tol, nt, report)
        ir, iz, ip = s.index
        vals = g[ir, iz, ip]
        inf = dict(inf, status=inf["status"][ir, iz, ip])
        _settle(vals, inf, s.rho, s.z, s.zp)
        return vals


def fill(k_p, k_m, rho, z, zp, *, tol=None, method="auto", table=None, cache=True,
         info=False, n_threads=None, progress=False, client=None):
    """The six integrals at the triples of a fill, each distinct triple computed once.

    The triples of a method-of-moments fill repeat: segments at equal
    offsets share ``rho``, wires parallel to the interface share ``(z,
    zp)``, vertical wires give every field height with every source
    height.  fill finds the distinct triples (equal as floats: compute
    coordinates so that equal offsets give equal values, e.g. from integer
    segment indices), computes each once and copies the values back, on
    the cheapest of four routes by a cost model measured on one core
    (:func:`route_seconds`):

    * ``"point"``: the exact path per triple (:func:`tovrane.six_batch`);
    * ``"columns"``: triples grouped by ``rho`` (:func:`tovrane.six_columns`);
    * ``"grid"``: the distinct triples are every combination of their rho,
      z and zp values (:func:`tovrane.six_grid`);
    * ``"table"``: a :class:`FillTable` over the triples' bounding box
      (``0 <= rho <= max rho``, ``0 <= z <= max z``, ``min zp <= zp <= 0``),
      built when it pays.  Tables fill builds are kept in
      ``tovrane.fill_cache`` (:class:`tovrane._fill_plan.FillCache`); a kept
      table of the same media, a tol no looser than the call's and a box
      covering every triple answers the call with lookups alone.

    Every route meets its own promise at ``tol``, in the per-component
    metric (docs/accuracy.md): the exact routes as :func:`tovrane.six_batch`
    and :func:`tovrane.six_columns` do, a table by its certificate (triples
    outside its box or in its uncertified corner take the exact path held to
    the table's tol).  Results depend only on the triples and the route
    (not on thread counts or the order of the triples), so two calls agree
    bitwise when they take the same route with the same table; a kept
    table may answer a later call that would otherwise take an exact
    route (``cache=False`` avoids that).

    Parameters
    ----------
    k_p, k_m : float, complex
        Wavenumbers of the upper and lower medium, as in
        :func:`tovrane.six_batch`.
    rho, z, zp : array_like
        Triples, broadcast together and checked as in
        :func:`tovrane.six_batch` (finite, z >= 0 >= zp and R > 0), before
        anything else is done with them.
    tol : float, optional
        Accuracy in the per-component metric, in [1e-12, 1).  Default
        ``tovrane._settings.TOL`` (1e-10), or the tol of ``table`` when one
        is given.
    method : {'auto', 'point', 'columns', 'grid', 'table'}, optional
        The route; ``'auto'`` (default) takes a covering table from the cache
        or ``table`` when there is one, else the route the cost model finds
        cheapest.  ``'grid'`` needs distinct triples that form a grid;
        ``'table'`` builds a table unless one is given or kept.
    table : FillTable, optional
        A table to answer the triples with (its media must be ``k_p``,
        ``k_m``, its tol at most ``tol``); triples outside its box take the
        exact path held to its tol.
    cache : bool, optional
        Look for a covering table in ``tovrane.fill_cache`` and keep a table
        built here in it (default True).  With False the cache is neither
        read nor changed.
    info : bool, optional
        Also return a dict (see Returns).
    n_threads : int or None, optional
        Threads (1 .. 2**31 - 1; None: the OpenMP runtime's count).
        Results do not depend on it.
    progress : bool or callable, optional
        Progress of an exact route, as in :func:`tovrane.six_batch`, or of a
        table's build, as in :meth:`FillTable.build`.
    client : distributed.Client or None, optional
        Build a table on this Dask cluster (:meth:`FillTable.build`).

    Returns
    -------
    ndarray of complex128, shape ``np.broadcast_shapes(rho, z, zp) + (6,)``
        ``I_0 .. I_5`` in the last axis.  With ``info``, ``(values, info)``:
        ``route`` (one of the four above), ``tol``, ``table`` (the
        FillTable used, or None), ``table_source`` (``"built"``, ``"cache"``,
        ``"argument"`` or None), ``certificate`` (the table's, or None),
        ``box`` (``(rho_max, z_max, zp_min)`` of the triples), counts
        ``n_triples``, ``n_distinct``, ``n_rho`` (distinct distances),
        ``n_heights`` (distinct ``(z, zp)`` pairs), ``grid_shape`` (the
        distinct rho, z, zp values when the distinct triples are all their
        combinations, else None), ``n_table`` and ``n_exact`` (distinct
        triples looked up in the table / computed by an exact path), and
        ``predicted_seconds`` (the model's estimate of each route considered).

    Raises
    ------
    TypeError, ValueError
        An argument of the wrong type or out of range, named in the message
        (as in :func:`tovrane.six_batch`); an unknown ``method``; ``'grid'``
        for triples that are no grid; a ``table`` for other media or a
        looser tol, or with a ``method`` other than 'auto' and 'table'.
    RuntimeError
        A triple on an exact route did not converge.

    See Also
    --------
    FillTable.build, six_columns, six_grid

    Examples
    --------
    >>> import numpy as np, tovrane
    >>> k_p, k_m = tovrane.wavenumbers(7e6, eps_r=15.0, sigma=0.01)
    >>> i = np.arange(51)                            # two parallel wires of
    >>> along = np.subtract.outer(i, i) * 0.4        # 51 segments of 0.4 m,
    >>> rho = np.hypot(along, 1.0)                   # 1 m apart sideways
    >>> I, inf = tovrane.fill(k_p, k_m, rho, 2.0, -0.5, tol=1e-8, info=True)
    >>> I.shape, inf["n_distinct"], inf["route"]
    ((51, 51, 6), 51, 'point')
    """
    from tovrane import _fill_plan as plan

    k_p = _checks.check_k_p(k_p)
    k_m = _checks.check_k_m(k_m, k_p)
    table, tol = _given_table(table, k_p, k_m, tol)
    method = plan.check_method(method)
    if table is not None and method not in ("auto", "table"):
        raise ValueError(f"method={method!r} with a table: pass method='auto' or 'table'")
    cache = _checks.check_flag("cache", cache)
    want_info = _checks.check_flag("info", info)
    nt = _checks.check_n_threads(n_threads)
    progress = _checks.check_progress(progress)
    client = _checks.check_client(client, required=False)
    r, zz, pp, shape = _checks.triples(rho, z, zp)
    _checks.check_rho_phase(r, k_p, k_m, shape)
    out_shape = shape + (6,)
    if r.size == 0:
        empty = np.empty(out_shape, dtype=np.complex128)
        return (empty, dict(route=None, tol=tol, table=None, table_source=None,
                            certificate=None, box=None, n_triples=0, n_distinct=0, n_rho=0,
                            n_heights=0, grid_shape=None, n_table=0, n_exact=0,
                            predicted_seconds={})) if want_info else empty
    s = plan.structure(r, zz, pp)
    kappa = max(abs(k_m), k_p)
    box = (max(float(s.values[0][-1]), MIN_EXTENT / k_p), max(float(s.values[1][-1]),
                                                             MIN_EXTENT / k_p),
           min(float(s.values[2][0]), -MIN_EXTENT / kappa))
    if method == "grid" and not s.is_grid:
        a, b, c = s.grid_shape
        raise ValueError(f"method='grid' needs every combination of the distinct rho, z and zp "
                         f"values ({a} x {b} x {c}); the triples hold {s.n_distinct} of them")
    predicted = route_seconds(k_p, k_m, box, s.n_distinct, s.n_rho, s.is_grid, tol)
    source = "argument" if table is not None else None
    if table is None and cache and method in ("auto", "table"):
        table = plan.fill_cache.find(k_p, k_m, *box, tol)
        source = "cache" if table is not None else None
    if table is not None:
        route = "table"
    elif method == "auto":
        route = min(predicted, key=predicted.get)
    else:
        route = method
    n_exact = s.n_distinct
    if route == "table":
        if table is None:
            table = FillTable.build(k_p, k_m, rho_max=box[0], z_max=box[1], zp_min=box[2],
                                    tol=tol, n_threads=n_threads, progress=progress,
                                    client=client)
            source = "built"
            if cache:
                plan.fill_cache.add(table)
        vals, n_exact = table._lookup(s.rho, s.z, s.zp, nt)
    else:
        vals = _exact_route(route, k_p, k_m, s, tol, nt, progress)
    out = s.scatter(vals).reshape(out_shape)
    if not want_info:
        return out
    return out, dict(route=route, tol=tol, table=table, table_source=source,
                     certificate=None if table is None else table.certificate, box=box,
                     n_triples=int(r.size), n_distinct=s.n_distinct, n_rho=s.n_rho,
                     n_heights=s.n_heights, grid_shape=s.grid_shape if s.is_grid else None,
                     n_table=s.n_distinct - n_exact, n_exact=n_exact,
                     predicted_seconds=predicted)
