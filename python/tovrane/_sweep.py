"""Frequency sweeps: the six integrals on one set of triples at many frequencies.

What carries over from one frequency to the next (measured in
bench/sweep.py):

* The structure of the triples: the distinct triples are found once, each
  frequency computes only those, and the values are copied back at the end.
* Media with one ratio ``k_m / k_p`` (a lower medium without conductivity,
  ``sigma = 0``) differ only in scale: with ``a = k_p(f) / k_p(f_ref)``,
  ``I_c(rho, z, zp; f) = a**DIM[c] I_c(a rho, a z, a zp; f_ref)``, and the
  per-component metric is invariant under it.  Such a sweep is one fill at
  the highest frequency's wavenumbers on the triples of every frequency,
  scaled to it; where a table pays, one table serves the whole sweep.

With a conducting lower medium every frequency has its own ratio and its
own integrals: each frequency is one :func:`tovrane.fill` of the distinct
triples.  Two other ways of sharing were measured and not taken.  Tables
started from the leaf sizes of the previous frequency's table (every leaf
still fitted and verified at its own frequency; the split_rule hook of
_fill_build.build) save only the fits of patches that would be split: 0.91
to 0.93 of the CPU time of independent builds at steps of 1.5 MHz over
1 .. 30 MHz, 0.99 at steps of 4.8 MHz, where the seed over-splits.
Interpolating the integrals in frequency (Chebyshev in f over the
band, checked at held-out frequencies) needs about 55 nodes in f (45 in
log f) over 1 .. 30 MHz at tol 1e-6 on the 51 x 51 wires: more fills than
the frequencies of a typical sweep, because the branch point of k_m at
f = 0 lies close to the band.
"""

from __future__ import annotations

import numpy as np

from tovrane import _checks

__all__ = ["sweep"]


def _media(freqs, eps_r, sigma, eps_r_upper):
    """(k_p, k_m) per frequency; a refused frequency is named by its index."""
    from tovrane._api import wavenumbers

    k_p = np.empty(freqs.size)
    k_m = np.empty(freqs.size, dtype=np.complex128)
    for i, f in enumerate(freqs):
        try:
            k_p[i], k_m[i] = wavenumbers(float(f), eps_r, sigma, eps_r_upper=eps_r_upper)
        except ValueError as exc:
            if freqs.size == 1 or "freq" not in str(exc):
                raise
            raise ValueError(f"freqs[{i}]: {exc}") from None
    return k_p, k_m


def _scales_exactly(a_min, s) -> bool:
    """Whether scaling by a_min (<= 1) keeps every nonzero coordinate of s nonzero.

    A subnormal rho, z or zp could round to 0 and make a valid triple
    coincide; such sweeps take one fill per frequency instead.
    """
    for c in (s.rho, np.abs(s.z), np.abs(s.zp)):
        pos = c[c > 0]
        if pos.size and not a_min * pos.min() > 0:
            return False
    return True


def sweep(freqs, eps_r, sigma, rho, z, zp, *, tol=None, eps_r_upper=1.0, method="auto",
          cache=True, info=False, n_threads=None, progress=False, client=None):
    """The six integrals at the triples of one geometry, at many frequencies.

    For each frequency the wavenumbers come from :func:`tovrane.wavenumbers`
    (``eps_r``, ``sigma`` of the lower medium, ``eps_r_upper`` of the upper
    one) and the integrals from :func:`tovrane.fill` on the distinct
    triples, found once for the whole sweep.  A lower medium without
    conductivity (``sigma = 0``) has one ratio ``k_m / k_p`` at every
    frequency, and then the whole sweep is a single fill: the triples of
    each frequency are scaled to the highest one (``I_c`` scales as
    ``k**DIM[c]``, see :mod:`tovrane._metric`) and computed together, so a
    table, where one pays, serves every frequency.

    Parameters
    ----------
    freqs : array_like
        Frequencies in Hz, 1-D, each finite and > 0 (in any order; repeats
        allowed).
    eps_r, sigma : float
        Relative permittivity (real or complex, as in
        :func:`tovrane.wavenumbers`) and conductivity in S/m of the lower
        medium, the same at every frequency.
    rho, z, zp : array_like
        Triples, broadcast together and checked as in
        :func:`tovrane.six_batch`.
    tol : float, optional
        Accuracy in the per-component metric at every frequency, in [1e-12,
        1); default ``tovrane._settings.TOL`` (1e-10).
    eps_r_upper : float, optional
        Relative permittivity of the (lossless) upper medium; default 1.
    method : {'auto', 'point', 'columns', 'grid', 'table'}, optional
        The route of every fill, as in :func:`tovrane.fill`.
    cache : bool, optional
        Let the fills read and keep tables in ``tovrane.fill_cache``.
    info : bool, optional
        Also return a dict (see Returns).
    n_threads : int or None, optional
        Threads (1 .. 2**31 - 1; None: the OpenMP runtime's count).  Results
        do not depend on it.
    progress : bool or callable, optional
        True shows the fills done out of all; a callable receives ``(done,
        total)`` after each fill.
    client : distributed.Client or None, optional
        Build tables on this Dask cluster (:meth:`FillTable.build`).

    Returns
    -------
    ndarray of complex128, shape ``(len(freqs),) + np.broadcast_shapes(rho, z, zp) + (6,)``
        ``I_0 .. I_5`` in the last axis, frequency first.  With ``info``,
        ``(values, info)``: ``k_p`` and ``k_m`` (arrays, per frequency),
        ``tol``, ``shared_ratio`` (one fill served every frequency),
        ``n_triples``, ``n_distinct``, ``routes`` (the route of each
        frequency) and ``fills`` (the info dict of each
        :func:`tovrane.fill` call: one per frequency, or one in all with
        ``shared_ratio``).

    Raises
    ------
    TypeError, ValueError
        An argument of the wrong type or out of range, named in the message
        (a frequency by its index in ``freqs``), as in :func:`tovrane.fill`
        and :func:`tovrane.wavenumbers`.
    RuntimeError
        A triple on an exact route did not converge.

    See Also
    --------
    fill, wavenumbers, FillTable

    Examples
    --------
    >>> import numpy as np, tovrane
    >>> i = np.arange(51)
    >>> rho = np.hypot(np.subtract.outer(i, i) * 0.4, 1.0)
    >>> I = tovrane.sweep([3e6, 7e6, 14e6], 15.0, 0.01, rho, 2.0, -0.5, tol=1e-6)
    >>> I.shape
    (3, 51, 51, 6)
    """
    from tovrane import _fill_plan as plan
    from tovrane import _router
    from tovrane._metric import DIM
    from tovrane._progress import reporter
    from tovrane.filltable import FillTable

    f = _checks.frequencies(freqs)
    tol = _checks.check_tol(tol)
    method = plan.check_method(method)
    cache = _checks.check_flag("cache", cache)
    want_info = _checks.check_flag("info", info)
    nt = _checks.check_n_threads(n_threads)
    progress = _checks.check_progress(progress)
    client = _checks.check_client(client, required=False)
    conductive = _checks.as_real("sigma", sigma) != 0
    k_p, k_m = _media(f, eps_r, sigma, eps_r_upper)
    r, zz, pp, shape = _checks.triples(rho, z, zp)
    ref = int(np.argmax(k_p))  # the largest wavenumbers: every kappa * rho checked at once
    _checks.check_rho_phase(r, float(k_p[ref]), complex(k_m[ref]), shape)
    out = np.empty((f.size, r.size, 6), dtype=np.complex128)
    summary = dict(k_p=k_p, k_m=k_m, tol=tol, shared_ratio=False, n_triples=int(r.size),
                   n_distinct=0, routes=[None] * f.size, fills=[])
    if r.size == 0:
        out = out.reshape((f.size,) + shape + (6,))
        return (out, summary) if want_info else out
    s = plan.structure(r, zz, pp)
    summary["n_distinct"] = s.n_distinct

    def fill(kp, km, rho, z, zp):
        """One frequency's fill of checked triples: the router's route of fill."""
        flat = [np.ascontiguousarray(a, dtype=np.float64).reshape(-1) for a in (rho, z, zp)]
        req = _checks.Request("sweep", kp, km, *flat, np.shape(rho), tol, None, nt, False)
        return _router.fill(req, method, None, None, cache, client, FillTable._build)

    a = k_p / k_p[ref]  # exactly 1 at the reference: its own triples, bit for bit
    shared = not conductive and f.size > 1 and _scales_exactly(a.min(), s)
    with reporter(progress, 1 if shared else f.size, "tovrane.sweep", "fills") as report:
        if shared:
            # One ratio k_m / k_p: every frequency's triples scaled to the reference media.
            vals, inf = fill(float(k_p[ref]), complex(k_m[ref]), np.multiply.outer(a, s.rho),
                             np.multiply.outer(a, s.z), np.multiply.outer(a, s.zp))
            scale = a[:, None] ** DIM[None, :].astype(float)
            for i in range(f.size):
                out[i] = s.scatter(vals[i] * scale[i])
            summary.update(shared_ratio=True, routes=[inf["route"]] * f.size, fills=[inf])
            if report is not None:
                report(1, 1)
        else:
            for i in range(f.size):
                vals, inf = fill(float(k_p[i]), complex(k_m[i]), s.rho, s.z, s.zp)
                out[i] = s.scatter(vals)
                summary["routes"][i] = inf["route"]
                summary["fills"].append(inf)
                if report is not None:
                    report(i + 1, f.size)
    out = out.reshape((f.size,) + shape + (6,))
    return (out, summary) if want_info else out
