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
from tovrane._metric import DIM, SIGMA_REL, component_error

__all__ = ["FillTable", "break_even", "fill"]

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
            ``tovrane._settings.TOL``).  Node values are computed to 0.05 tol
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
        tol = _accuracy.check_tol(tol)
        rho_max, z_max, zp_min = _checks.table_box(rho_max, z_max, zp_min)
        n_threads = _checks.check_n_threads(n_threads)
        progress = _checks.check_progress(progress)
        client = _checks.check_client(client, required=False)
        from tovrane._api import warn_unverified

        warn_unverified(k_p, k_m, np.array([0.0, rho_max]), np.array([0.0, z_max]),
                        np.array([zp_min, 0.0]), "FillTable.build")
        t0 = time.perf_counter()
        arrays, ver, info = fb.build(k_p, k_m, rho_max, z_max, zp_min, tol,
                                     n_threads, progress, client)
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
        vals, exact = self._core.eval(r, zz, pp, nt)
        if exact.size:
            vals[exact] = _exact(self.k_p, self.k_m, r[exact], zz[exact], pp[exact], nt, self.tol)
        self.stats["table"] += int(r.size - exact.size)
        self.stats["exact"] += int(exact.size)
        return vals.reshape(shape + (6,))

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


# Break-even of fill(): a table pays when building it costs less than the
# exact path for every triple.  Build CPU time is about
# BUILD_SECONDS[0] + BUILD_SECONDS[1] * (volume of the box in scaled units,
# k_p rho x k_p z x kappa |zp|): measured 1.6 s for a volume of 2, 9 to 12 s
# for 1030 (k_m^2 = 10 - 5i) and 12 s for 373 (80 - 400i) at tol 1e-8
# (bench/fill.py; 1e-6 costs about half, 1e-10 1.3x to 3x).  The exact path
# takes about POINT_SECONDS of CPU per triple at tol 1e-8 (0.25 to 0.4 ms).
BUILD_SECONDS = (2.0, 0.02)
POINT_SECONDS = 3e-4
# Boxes are at least this wide (scaled units), so that triples all on the
# interface or all on the axis still span a box.
MIN_EXTENT = 1e-3


def break_even(k_p, k_m, rho_max, z_max, zp_min) -> int:
    """Number of triples above which :func:`fill` builds a table over the box.

    Arguments as for :meth:`FillTable.build`.  A box too large in scaled
    units for any table to pay (the estimate overflows) gives
    ``sys.maxsize``: never build.
    """
    k_p = _checks.check_k_p(k_p)
    k_m = _checks.check_k_m(k_m, k_p)
    rho_max, z_max, zp_min = _checks.table_box(rho_max, z_max, zp_min)
    kappa = max(abs(k_m), k_p)
    # in floats: the volume of a huge box in scaled units may be inf
    vol = (max(k_p * rho_max, MIN_EXTENT) * max(k_p * z_max, MIN_EXTENT)
           * max(kappa * -zp_min, MIN_EXTENT))
    return int(min((BUILD_SECONDS[0] + BUILD_SECONDS[1] * vol) / POINT_SECONDS, sys.maxsize))


def fill(k_p, k_m, rho, z, zp, *, tol=_settings.TOL, n_threads=None, progress=False, client=None):
    """The six integrals at many triples, through a table when that pays.

    With more triples than :func:`break_even` gives for their bounding box,
    a :class:`FillTable` is built over that box (``0 <= rho <= max rho``,
    ``0 <= z <= max z``, ``min zp <= zp <= 0``) and looked up; otherwise every
    triple is computed with the exact path held to tol
    (``tovrane.six_batch(..., tol=tol)``).

    Parameters
    ----------
    k_p, k_m : float, complex
        Wavenumbers of the upper and lower medium, as in
        :func:`tovrane.six_batch`.
    rho, z, zp : array_like
        Triples, broadcast together and checked as in
        :func:`tovrane.six_batch` (finite, z >= 0 >= zp and R > 0), before
        anything else is done with them.
    tol : float
        Accuracy of a table, in the per-component metric (the exact path is
        more accurate).
    n_threads, progress, client
        As for :meth:`FillTable.build`.

    Returns
    -------
    numpy.ndarray
        complex128, shape ``broadcast(rho, z, zp).shape + (6,)``.
    """
    k_p = _checks.check_k_p(k_p)
    k_m = _checks.check_k_m(k_m, k_p)
    tol = _accuracy.check_tol(tol)
    nt = _checks.check_n_threads(n_threads)
    progress = _checks.check_progress(progress)
    client = _checks.check_client(client, required=False)
    r, zz, pp, shape = _checks.triples(rho, z, zp)
    _checks.check_rho_phase(r, k_p, k_m, shape)
    if r.size == 0:
        return np.empty(shape + (6,), dtype=np.complex128)
    kappa = max(abs(complex(k_m)), float(k_p))
    rho_max = max(float(r.max()), MIN_EXTENT / float(k_p))
    z_max = max(float(zz.max()), MIN_EXTENT / float(k_p))
    zp_min = min(float(pp.min()), -MIN_EXTENT / kappa)
    if r.size <= break_even(k_p, k_m, rho_max, z_max, zp_min):
        from tovrane._api import warn_unverified

        warn_unverified(k_p, k_m, r, zz, pp, "fill")
        return _exact(k_p, k_m, r, zz, pp, nt, tol).reshape(shape + (6,))
    table = FillTable.build(k_p, k_m, rho_max=rho_max, z_max=z_max, zp_min=zp_min, tol=tol,
                            n_threads=n_threads, progress=progress, client=client)
    return table(r, zz, pp, n_threads=n_threads).reshape(shape + (6,))
