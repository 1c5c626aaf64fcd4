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
from tovrane import _checks, _fill_plan, _router, _settings, _tablefile
from tovrane._failures import warn_unverified
from tovrane._fill_plan import (
    LOOKUP_SECONDS,
    POINT_SECONDS,
    _at_tol,
    _build_seconds,
    fill_cache,
    route_seconds,
)
from tovrane._metric import DIM, SIGMA_REL, component_error

__all__ = ["FillTable", "break_even", "fill", "fill_cache", "route_seconds"]

# Format of the table files save writes for a table built now (load also
# reads the versions in _tablefile.READ_VERSIONS), and the arrays of a table
# in the order they are hashed and stored.
FORMAT_VERSION = _tablefile.FORMAT_VERSION
_ARRAY_KEYS = _tablefile.ARRAY_KEYS


def _exact(k_p, k_m, rho, z, zp, n_threads, tol):
    """The package's exact path held to ``tol`` (tovrane.six_batch(tol=...)) on
    checked triples."""
    return _router.exact(k_p, k_m, rho, z, zp, n_threads, tol)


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

    def __init__(self, arrays, certificate, kernel):
        from tovrane import _core

        for a in arrays.values():
            a.setflags(write=False)  # the compiled lookup reads them in place
        self._arrays = arrays
        self._core = _core.FillCore(arrays, kernel)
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
        return cls._build(k_p, k_m, rho_max, z_max, zp_min, tol, n_threads, progress, client)

    @classmethod
    def _build(cls, k_p, k_m, rho_max, z_max, zp_min, tol, n_threads, progress, client):
        """:meth:`build` on checked arguments (fill's table route)."""
        warn_unverified(k_p, k_m, np.array([0.0, rho_max]), np.array([0.0, z_max]),
                        np.array([zp_min, 0.0]), "FillTable.build", stacklevel=4)
        return cls._build_checked(k_p, k_m, (rho_max, z_max, zp_min), tol, n_threads, progress,
                                  client)

    @classmethod
    def _build_checked(cls, k_p, k_m, box, tol, n_threads, progress, client, split_rule=None):
        """_build after its warning; ``split_rule`` as in _fill_build.build."""
        t0 = time.perf_counter()
        arrays, ver, info = fb.build(k_p, k_m, *box, tol, n_threads, progress, client,
                                     split_rule=split_rule)
        arrays["ver_u"] = ver["u"]
        arrays["ver_ref"] = ver["ref"]
        table = cls(arrays, {}, fb.KERNEL)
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
        _checks.check_rho_phase(r, self.k_p, self.k_m, shape)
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
        _tablefile.write(path, self._arrays, self.certificate, self._core.kernel)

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
        Files of the earlier format versions (1 and 2) are read too, with
        the same checks; their coefficients are for the earlier lookup
        kernel, which they keep (same lookups, bit for bit), and ``save``
        writes such a table as version 2.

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
        arrays, certificate, version, info = _tablefile.read(path)
        media = arrays["media"]
        if k_p is not None and float(k_p) != float(media[0]):
            raise ValueError(f"fill table is for k_p = {float(media[0])!r}, not {float(k_p)!r}")
        if k_m is not None and complex(k_m) != complex(media[1], media[2]):
            raise ValueError(f"fill table is for k_m = {complex(media[1], media[2])!r}, "
                             f"not {complex(k_m)!r}")
        try:
            table = cls(arrays, certificate, _tablefile.KERNEL_OF[version])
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
# fill(): the face (its cost model and routes: _fill_plan, tovrane._router)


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
    k_p = _checks.check_k_p(k_p)
    k_m = _checks.check_k_m(k_m, k_p)
    table, tol = _given_table(table, k_p, k_m, tol)
    method = _fill_plan.check_method(method)
    if table is not None and method not in ("auto", "table"):
        raise ValueError(f"method={method!r} with a table: pass method='auto' or 'table'")
    cache = _checks.check_flag("cache", cache)
    want_info = _checks.check_flag("info", info)
    nt = _checks.check_n_threads(n_threads)
    progress = _checks.check_progress(progress)
    client = _checks.check_client(client, required=False)
    r, zz, pp, shape = _checks.triples(rho, z, zp)
    _checks.check_rho_phase(r, k_p, k_m, shape)
    req = _checks.Request("fill", k_p, k_m, r, zz, pp, shape, tol, None, nt, progress)
    out, inf = _router.fill(req, method, table, "argument" if table is not None else None, cache,
                            client, FillTable._build)
    return (out, inf) if want_info else out
