"""The public functions: checked arguments, broadcasting, progress, soft failures.

Both paths run in the private compiled module :mod:`tovrane._core`, which
computes the same numbers as the low-level functions of
:mod:`tovrane._near_interface_accel` (it compiles the same numerical core),
can be interrupted with Ctrl-C, reports progress, and returns a status per
triple instead of failing the whole call.  Each function checks its
arguments once (``_checks``) into a ``_checks.Request`` and hands it to
:mod:`tovrane._router`, which makes every route choice.
"""

from __future__ import annotations

import cmath
import math
import numbers

import numpy as np

from tovrane import _checks, _core, _router
from tovrane._failures import (
    IntegrationWarning,
    UnverifiedAccuracyWarning,
    settle_failures,
    warn_uncertified,
    warn_unverified,
)
from tovrane._settings import POINT

__all__ = ["IntegrationWarning", "UnverifiedAccuracyWarning", "six_batch", "six_columns",
           "six_grid", "wavenumbers"]

# Vacuum speed of light (exact) and permittivity (CODATA 2018), SI units.
C0 = 299_792_458.0
EPS0 = 8.8541878128e-12


def six_batch(k_p, k_m, rho, z, zp, *, tol=None, rtol=None, gauss=None, lam_mult=None,
              depth=None, detour=None, n_threads=None, progress=False, on_failure="raise",
              info=False):
    r"""The six integrals by the adaptive point path, for any (rho, z, zp) triples.

    Computes, for a field point at height ``z`` above and a source point at
    height ``zp`` below the plane interface between an upper medium
    (wavenumber ``k_p``) and a lower medium (``k_m``), at horizontal
    distance ``rho``,

    .. math:: I_c = \int_0^\infty F_c(\lambda) J_0(\lambda\rho)\,d\lambda,
              \quad c = 0, \dots, 5

    with the kernels listed in docs/integrals.md, in the :math:`e^{+i\omega t}`
    time convention.  Every triple is refined adaptively, independently of
    the others, to the relative tolerance ``rtol``.

    Parameters
    ----------
    tol : float, optional
        Accuracy requested, in [1e-12, 1) (default ``tovrane._settings.TOL``,
        1e-10): every component within ``tol * max(|I_c|, sigma_c)``,
        ``sigma_c = 1e-6 k_p**d_c`` (see docs/accuracy.md for the range
        where this is measured).  Far triples take the V contour; the
        others are grouped by ``rho`` and each group takes column rules
        (checked per component) or the adaptive path, whichever costs less
        in the work model of ``tovrane._accuracy``; the adaptive path only
        from 1e-8 up, since below its test cannot hold small components to
        tol.  A looser tol never takes a costlier route.  When any of the
        expert settings below is given, tol is ignored: the call is the
        plain point path at the recommended settings with the given ones;
        tol and rtol together are refused (ValueError naming both).
    k_p : float
        Wavenumber of the upper medium, in 1/m.  Real, in [1e-100, 1e100]
        (beyond that range the kernels over- or underflow: rescale lengths
        and wavenumbers together); a lossless upper medium, but a complex
        value with zero imaginary part is accepted.
    k_m : complex
        Wavenumber of the lower medium, in 1/m: ``|k_m|`` in [1e-100, 1e100],
        ``Im k_m <= 0`` and ``Re k_m >= 0`` (:math:`e^{+i\omega t}`; from an
        :math:`e^{-i\omega t}` formulation pass ``k_m.conjugate()`` and
        conjugate the results).  See :func:`wavenumbers`.
    rho : array_like of float
        Horizontal distance between the points, in m: finite, >= 0, and
        ``max(k_p, |k_m|) * rho < 2**52`` (``tovrane._settings.KRHO_MAX``;
        beyond it the phase ``lam * rho`` is lost to rounding).
    z : array_like of float
        Height of the field point above the interface, in m: finite, >= 0.
    zp : array_like of float
        Height of the source point, in m: finite, <= 0 (below the interface).
        ``rho``, ``z`` and ``zp`` are broadcast against each other (NumPy
        rules; scalars allowed).  The points must not coincide
        (``rho = z = zp = 0``).
    rtol : float, optional
        Relative tolerance of the adaptive refinement, in (0, 1) (expert).  The error
        achieved is usually far below it; below about 1e-12 the refinement
        chases rounding noise and may exhaust its work budget.
    gauss : int or (ndarray, ndarray), optional
        Gauss-Legendre points per panel (1 .. 64), or a rule ``(gx, gw)`` on
        [-1, 1] (increasing nodes inside (-1, 1), positive weights summing
        to 2), as from ``numpy.polynomial.legendre.leggauss``.
    lam_mult : float, optional
        End of the real-axis part of the contour, in units of
        ``max(k_p, |k_m|)``; finite, > 0.
    depth : int, optional
        Bisection depth per contour segment, 1 .. 64.
    detour : float, optional
        Height parameter of the detour over the branch points (finite, > 0).
    n_threads : int or None, optional
        Threads to use (1 .. 2**31 - 1; more than the runtime's count run
        as that count); None takes the OpenMP runtime's default
        (``OMP_NUM_THREADS``).  Results do not depend on it.
    progress : bool or callable, optional
        Show progress (a tqdm bar if tqdm is installed, else a line on
        stderr every few seconds); a callable is called as
        ``progress(done, total)`` about every 0.1 s instead (an exception
        it raises stops the call).
    on_failure : {'raise', 'nan'}, optional
        What to do when triples do not converge: raise a RuntimeError naming
        the first one, or set their rows to NaN and issue an
        :class:`IntegrationWarning`.
    info : bool, optional
        Also return a dict: ``path``, ``settings`` and per-triple ``evals``
        (integrand evaluations), ``status`` and ``contour`` ("V": the
        far-field contour, "real": the real-axis contour, "column": a column
        rule); with ``tol``, also per-triple ``work`` (the triple's share of
        the call's cost in node-member sums, deterministic) and, unless every
        triple took the V contour, per column of equal ``rho`` ``rho``,
        ``path``, ``p``, ``gauss``, ``nodes`` and ``est`` (estimated error,
        NaN: nothing promised) as :func:`six_columns` gives them.

    Returns
    -------
    ndarray of complex128, shape ``np.broadcast_shapes(rho, z, zp) + (6,)``
        ``I_0 .. I_5`` in the last axis, in 1/m units of the kernels;
        ``(values, info)`` when ``info``.

    Raises
    ------
    TypeError
        An argument of the wrong type (e.g. a float ``depth``).
    ValueError
        An argument out of its valid range; the message names it and, for
        arrays, the first offending index and value.
    RuntimeError
        A triple did not converge and ``on_failure="raise"``.
    KeyboardInterrupt
        Ctrl-C: the computation stops within about 0.1 s.

    See Also
    --------
    six_columns : the faster fixed-rule path for many triples sharing a ``rho``.
    wavenumbers : ``k_p`` and ``k_m`` from frequency, permittivity and conductivity.

    Examples
    --------
    >>> import numpy as np, tovrane
    >>> k_p, k_m = tovrane.wavenumbers(10e6, eps_r=10.0, sigma=0.01)
    >>> rho = np.geomspace(0.1, 100.0, 4)
    >>> I = tovrane.six_batch(k_p, k_m, rho, z=0.1, zp=-0.05)
    >>> I.shape
    (4, 6)
    """
    k_p, k_m, tol, given, (rtol, lam_mult, depth, detour), (gx, gw), nt, progress = \
        _checks.point_call(k_p, k_m, tol, rtol, gauss, lam_mult, depth, detour, n_threads,
                           on_failure, progress)
    info = _checks.check_flag("info", info)
    r, h, hp, shape = _checks.triples(rho, z, zp)
    _checks.check_rho_phase(r, k_p, k_m, shape)
    if not given:
        warn_unverified(k_p, k_m, r, h, hp, "six_batch")
    req = _checks.Request("six_batch", k_p, k_m, r, h, hp, shape, tol,
                          (rtol, lam_mult, depth, detour, gx, gw) if given else None, nt, progress)
    vals, inf = _router.six_batch(req)
    out = settle_failures(vals, inf["status"], r, h, hp, shape, on_failure, "six_batch")
    if not given:
        warn_uncertified(inf, "six_batch")
        if info:
            inf = dict(inf, **{k: inf[k].reshape(shape)
                               for k in ("evals", "status", "contour", "work")})
        return (out, inf) if info else out
    if info:
        return out, dict(path="point", tol=tol, settings=dict(POINT, **given),
                         evals=inf["evals"].reshape(shape),
                         status=inf["status"].reshape(shape))
    return out


def six_columns(k_p, k_m, rho, z, zp, *, tol=None, p=None, gauss=None, lam_mult=None,
                detour=None, n_threads=None, progress=False, info=False):
    """The six integrals by the fixed-rule column path, for any (rho, z, zp) triples.

    Triples with equal ``rho`` are grouped into columns; each column gets one
    quadrature rule (``2**p`` Gauss panels per interval of the contour),
    summed for all of its members with vector instructions, which is much
    faster than :func:`six_batch` when many triples share a distance (the
    rows of an interaction matrix).  A column's rule depends on its members'
    smallest separation ``z - zp``, so a member's result depends on the
    other members of its column (by rounding amounts).

    The largest grid inside each column (field heights that share one set
    of source heights, all pairs present: at least 3 of each and 24
    members) is summed as :func:`six_grid` sums it, on the column's own
    rule: the same terms as matrix products (1.2x at 4x6 to 6x at 32x32
    faster on one core).  Its values then differ from the member-wise sums
    of ``near_interface_six_columns`` by rounding only (at most 3.5e-16 of
    the sum of the terms' magnitudes, measured), so the grid path is taken
    wherever it is faster; the other members are summed member by member,
    bitwise as the low-level function.

    Parameters
    ----------
    k_p, k_m, rho, z, zp
        As in :func:`six_batch` (same units, ranges and broadcasting).
    tol : float, optional
        As in :func:`six_batch`.  Each column's ``p`` is raised until the
        difference between the rules ``p`` and ``p + 1`` on its hardest
        members (smallest and largest separation, extreme heights; a column
        of at most six members is probed whole and keeps the ``p + 1``
        values) is below tol / 4.  Far columns (every member far for its
        heights, as on :func:`six_batch`'s V contour) take rules on the V
        contour, where the real axis cancels; where the terms of a rule
        cancel so much that rounding alone could cost tol / 4, the rule is
        not accepted.  A column goes to the point path where that is cheaper
        or where no rule meets tol (up to p = 9 on the real axis).  Any
        expert setting below, when given, makes the call the plain
        fixed-rule path with the other settings at their recommended
        values.
    p : int, optional
        ``2**p`` Gauss panels per contour interval, 0 .. 20.  Each step
        lowers the error about 4x to 100x and doubles the cost.
    gauss : int or (ndarray, ndarray), optional
        As in :func:`six_batch`.
    lam_mult : float, optional
        End of the real-axis part of the contour, in units of
        ``max(k_p, |k_m|)``; finite, > 0.
    detour : float, optional
        The detour over the branch points rises ``detour / rho`` (finite,
        > 0); about 2 is needed at large ``rho``.
    n_threads : int or None, optional
        As in :func:`six_batch`.  Results do not depend on it.
    progress : bool or callable, optional
        Show progress, counted in members (see :func:`six_batch`).
    info : bool, optional
        Also return a dict: per column (in increasing ``rho``) ``rho``, ``p``
        (-1: point path), ``rule`` (``"real"``: the real-axis rule of
        ``near_interface_six_columns``, ``"V"``: a V-contour rule, ``""``:
        point path), ``gauss`` (the rule's points per panel, 0: point
        path), ``nodes``, ``est`` (estimated error in the metric;
        NaN: nothing promised), ``path`` and ``work`` (node-member sums);
        per triple ``evals`` (point-path integrand evaluations, 0 on the
        column path), ``status`` and ``contour``.

    Returns
    -------
    ndarray of complex128, shape ``np.broadcast_shapes(rho, z, zp) + (6,)``
        (and the info dict when ``info``)

    Raises
    ------
    TypeError, ValueError
        As in :func:`six_batch`.
    MemoryError
        A column's rule cannot fit in memory (very large ``rho``, ``p`` or
        Gauss size).
    KeyboardInterrupt
        Ctrl-C: the computation stops within about 0.1 s.

    Examples
    --------
    >>> import numpy as np, tovrane
    >>> k_p, k_m = 1.0, np.sqrt(10 - 5j)
    >>> rho = np.array([[0.5], [2.0]])             # two distances ...
    >>> z = np.linspace(0.0, 1.0, 50)              # ... times 50 field heights
    >>> tovrane.six_columns(k_p, k_m, rho, z, zp=-0.2).shape
    (2, 50, 6)
    """
    k_p, k_m, tol, given, (lam_mult, p, detour), (gx, gw), nt, progress = _checks.column_call(
        k_p, k_m, tol, p, gauss, lam_mult, detour, n_threads, progress)
    info = _checks.check_flag("info", info)
    r, h, hp, shape = _checks.triples(rho, z, zp)
    _checks.check_rho_phase(r, k_p, k_m, shape)
    if not given:
        warn_unverified(k_p, k_m, r, h, hp, "six_columns")
    req = _checks.Request("six_columns", k_p, k_m, r, h, hp, shape, tol,
                          (lam_mult, p, detour, gx, gw) if given else None, nt, progress)
    cols, vals, inf = _router.six_columns(req)
    if not given:
        out = settle_failures(cols.restore(vals), cols.restore(inf["status"]), r, h, hp, shape,
                              "raise", "six_columns", offers_nan=False)
        warn_uncertified(dict(inf, rho=cols.rho), "six_columns")
        if info:
            inf = dict(inf, rho=cols.rho, evals=cols.restore(inf["evals"]).reshape(shape),
                       status=cols.restore(inf["status"]).reshape(shape))
            return out, inf
        return out
    out = cols.restore(vals).reshape(shape + (6,))
    if info:
        sm = [float(np.min(cols.z[a:b] - cols.zp[a:b])) if b > a else 0.0
              for a, b in zip(cols.offsets[:-1], cols.offsets[1:])]
        nodes = np.array([_core.rule_size(k_p, k_m, float(rc), s_, lam_mult, p, gx.shape[0])
                          for rc, s_ in zip(cols.rho, sm)])
        return out, dict(path=np.full(cols.n_columns, "column"), rho=cols.rho,
                         p=np.full(cols.n_columns, p), gauss=np.full(cols.n_columns, gx.shape[0]),
                         nodes=nodes,
                         est=np.full(cols.n_columns, np.nan), tol=None,
                         evals=np.zeros(shape, dtype=np.int64))
    return out


def six_grid(k_p, k_m, rho, z, zp, *, tol=None, p=None, gauss=None, lam_mult=None, detour=None,
             n_threads=None, progress=False, info=False):
    """The six integrals for every pair of field and source heights, per distance.

    For each ``rho[i]``, the members ``(z[j], zp[l])`` for all ``j`` and
    ``l`` form one column of the column path: one quadrature rule (the rule
    :func:`six_columns` builds for that column; it depends on the closest
    pair, ``min(z) - max(zp)``) summed for all ``len(z) * len(zp)`` members
    at once as a matrix product.  That takes ``len(z) + len(zp)``
    exponentials per node instead of one per member and node, and is several
    times faster than :func:`six_columns` on the same members.

    Parameters
    ----------
    k_p, k_m
        As in :func:`six_batch`.
    rho : float or array_like of float, 1-D
        Horizontal distances, in m: finite, >= 0.
    z : float or array_like of float, 1-D
        Field-point heights, in m: finite, >= 0.
    zp : float or array_like of float, 1-D
        Source heights, in m: finite, <= 0.  No pair may coincide
        (``rho = z = zp = 0``).
    tol : float, optional
        As in :func:`six_columns`: each rho's ``p`` is raised until the rules
        ``p`` and ``p + 1`` differ by less than tol / 4 on the grid's four
        corners (closest and farthest pair, and the two mixed ones), with
        the same estimate and the same choice of contour (real axis, or the
        V for a far rho, its rule made for the grid's box of heights:
        ``_router.columns_to_tol``); a rho that the point path would
        serve more cheaply (weighed for all ``len(z) * len(zp)`` members),
        or that no rule meets, goes to the point path, member by member.  Any expert setting below,
        when given, makes the call the plain fixed-rule path.
    p, gauss, lam_mult, detour : optional
        The column rule, as in :func:`six_columns`; each one not given (None)
        takes its recommended value (``tovrane._settings.COLUMN``).
    n_threads : int or None, optional
        As in :func:`six_batch`.  Results do not depend on it.
    progress : bool or callable, optional
        Show progress, counted in members (see :func:`six_batch`).
    info : bool, optional
        Also return a dict as :func:`six_columns` does: per rho ``rho``,
        ``p`` (-1: point path), ``rule``, ``gauss``, ``nodes``, ``est`` (NaN: nothing
        promised), ``path``; per member ``evals`` and ``status``, shape
        ``(len(rho), len(z), len(zp))``.

    Returns
    -------
    ndarray of complex128, shape ``(len(rho), len(z), len(zp), 6)``
        ``out[i, j, l]`` holds ``I_0 .. I_5`` for ``(rho[i], z[j], zp[l])``;
        a scalar argument counts as an axis of length 1 (and the info dict
        when ``info``).

    Raises
    ------
    TypeError, ValueError
        As in :func:`six_batch`; also an argument of more than one dimension.
    RuntimeError
        A member sent to the point path did not converge (as in
        :func:`six_columns`).
    MemoryError
        A column's rule cannot fit in memory (very large ``rho``, ``p`` or
        Gauss size).
    KeyboardInterrupt
        Ctrl-C: the computation stops within about 0.1 s.

    See Also
    --------
    six_columns : the same integrals for arbitrary triples.

    Notes
    -----
    With the same rule (the same expert settings) every value is within
    rounding of the member-wise sums of :func:`six_columns` on the same
    members (the two sum the same terms in different orders; six_columns
    itself routes such columns here).  With ``tol`` the two may choose
    different ``p``: six_grid probes the grid's corners.  Results are
    bitwise identical for every thread count, and on CPUs with and without
    AVX-512.

    Examples
    --------
    >>> import numpy as np, tovrane
    >>> k_p, k_m = 1.0, np.sqrt(10 - 5j)
    >>> z = np.linspace(0.0, 1.0, 32)              # field heights
    >>> zp = -np.linspace(0.01, 1.0, 32)           # source heights
    >>> tovrane.six_grid(k_p, k_m, [0.5, 2.0], z, zp).shape
    (2, 32, 32, 6)
    """
    k_p, k_m, tol, given, (lam_mult, p, detour), (gx, gw), nt, progress = _checks.column_call(
        k_p, k_m, tol, p, gauss, lam_mult, detour, n_threads, progress)
    info = _checks.check_flag("info", info)
    r, h, hp = _checks.axis("rho", rho), _checks.axis("z", z), _checks.axis("zp", zp)
    _checks.check_rho_phase(r, k_p, k_m)
    if h.size and hp.size:
        # The closest pair has the smallest R of every member: the extension's
        # rule on it decides for the whole grid.
        j, l = int(np.argmin(h)), int(np.argmax(hp))
        i = int(_core.first_bad_triple(r, np.full(r.size, h[j]), np.full(r.size, hp[l])))
        if i >= 0:
            shape = (r.size, h.size, hp.size)
            raise _checks.coincide(shape, np.ravel_multi_index((i, j, l), shape), r[i], h[j],
                                   hp[l])
    shape = (r.size, h.size, hp.size)
    by_tol = not given and r.size * h.size * hp.size > 0
    if by_tol:
        warn_unverified(k_p, k_m, r, h, hp, "six_grid")
    req = _checks.Request("six_grid", k_p, k_m, r, h, hp, shape, tol,
                          None if by_tol else (lam_mult, p, detour, gx, gw), nt, progress)
    vals, inf = _router.six_grid(req)
    if by_tol:
        if (inf["status"] != _core.STATUS_OK).any():
            R, Z, ZP = np.meshgrid(r, h, hp, indexing="ij")
            settle_failures(vals.reshape(-1, 6), inf["status"].ravel(), R.ravel(), Z.ravel(),
                            ZP.ravel(), inf["status"].shape, "raise", "six_grid", offers_nan=False)
        warn_uncertified(inf, "six_grid")
        return (vals, inf) if info else vals
    if not info:
        return vals
    s_min = float(h.min() - hp.max()) if h.size and hp.size else 0.0
    nodes = np.array([_core.rule_size(k_p, k_m, float(x), s_min, lam_mult, p, gx.shape[0])
                      for x in r]) if h.size and hp.size else np.zeros(r.size)
    return vals, dict(rho=r, p=np.full(r.size, p), gauss=np.full(r.size, gx.shape[0]), nodes=nodes,
                      est=np.full(r.size, np.nan),
                      path=np.full(r.size, "column"), tol=None, evals=np.zeros(shape, np.int64),
                      status=np.zeros(shape, np.int8))


_CONVENTIONS = {"+iwt": +1, "+jwt": +1, "-iwt": -1, "-jwt": -1}


def wavenumbers(freq, eps_r, sigma, *, eps_r_upper=1.0, sigma_upper=0.0,
                convention="+iwt") -> tuple[float, complex]:
    r"""Wavenumbers ``(k_p, k_m)`` of the two media, as this package expects them.

    .. math:: k_p = \frac{\omega}{c}\sqrt{\varepsilon_{r,u}}, \qquad
              k_m = \frac{\omega}{c}\sqrt{\varepsilon_r - i\,\frac{\sigma}{\omega\varepsilon_0}}

    with :math:`\omega = 2\pi f`, non-magnetic media, and the root with
    ``Im k_m <= 0`` (and ``Re k_m >= 0``): the :math:`e^{+i\omega t}`
    convention of :func:`six_batch` and :func:`six_columns`, whatever
    ``convention`` says.

    Parameters
    ----------
    freq : float
        Frequency in Hz, > 0, such that the wavenumbers lie in [1e-100,
        1e100] 1/m (as :func:`six_batch` requires): about 4.8e-93 Hz to
        4.8e107 Hz for ``eps_r_upper = 1``.
    eps_r : float or complex
        Relative permittivity of the lower medium.  A complex value is read
        in ``convention`` (passive: ``Im eps_r <= 0`` for ``"+iwt"``,
        ``>= 0`` for ``"-iwt"``); its losses add to those of ``sigma``.
    sigma : float
        Conductivity of the lower medium in S/m, finite, >= 0.
    eps_r_upper : float, optional
        Relative permittivity of the upper medium (real, finite, > 0).
    sigma_upper : float, optional
        Conductivity of the upper medium; must be 0.  The contour of this
        package assumes a real ``k_p`` (its branch point lies on the real
        axis and is passed above), so a lossy upper medium is refused
        instead of being approximated.
    convention : {'+iwt', '-iwt'}, optional
        Time convention in which a complex ``eps_r`` is written (``j`` may be
        used for ``i``).  With ``"-iwt"`` it is conjugated first; the
        returned wavenumbers are always those of the :math:`e^{+i\omega t}`
        convention, and results for an :math:`e^{-i\omega t}` code are the
        complex conjugates of this package's.

    Returns
    -------
    k_p : float
        Upper wavenumber in 1/m.
    k_m : complex
        Lower wavenumber in 1/m, ``Im k_m <= 0``.

    Raises
    ------
    TypeError
        A non-numeric argument, or a complex one where a real is needed.
    ValueError
        An argument out of range, a lossy upper medium, an unknown
        ``convention``, or an active lower medium (``Im eps_r`` of the
        wrong sign for ``convention``).

    Examples
    --------
    >>> import tovrane
    >>> k_p, k_m = tovrane.wavenumbers(10e6, eps_r=10.0, sigma=0.01)
    >>> round(k_p, 6), complex(round(k_m.real, 6), round(k_m.imag, 6))
    (0.209585, (0.819386-0.481805j))
    """
    sign = _CONVENTIONS.get(convention) if isinstance(convention, str) else None
    if sign is None:
        raise ValueError(f"convention must be '+iwt' or '-iwt', got {convention!r}")
    f = _checks.as_real("freq", freq)
    if not (math.isfinite(f) and f > 0):
        raise ValueError(f"freq must be finite and > 0 (Hz), got {f!r}")
    s = _checks.as_real("sigma", sigma)
    if not (math.isfinite(s) and s >= 0):
        raise ValueError(f"sigma must be finite and >= 0 (S/m), got {s!r}")
    eu = _checks.as_real("eps_r_upper", eps_r_upper, allow_zero_imag=True)
    if not (math.isfinite(eu) and eu > 0):
        raise ValueError(f"eps_r_upper must be finite and > 0, got {eu!r}")
    su = _checks.as_real("sigma_upper", sigma_upper)
    if su != 0:
        raise ValueError(
            f"sigma_upper must be 0, got {su!r}: the upper medium must be lossless (k_p real); "
            f"a lossy upper medium is outside what this package computes")
    eps_r = _checks._unwrap("eps_r", eps_r)
    if isinstance(eps_r, (bool, np.bool_)) or not isinstance(eps_r, numbers.Complex):
        raise TypeError(f"eps_r must be a real or complex number, not {type(eps_r).__name__}")
    eps = complex(eps_r)
    if not (math.isfinite(eps.real) and math.isfinite(eps.imag)):
        raise ValueError(f"eps_r must be finite, got {eps!r}")
    if sign < 0:
        eps = eps.conjugate()
    if eps.imag > 0:
        other = "-iwt" if sign > 0 else "+iwt"
        raise ValueError(
            f"eps_r = {complex(eps_r)!r} describes an active medium in the {convention} "
            f"convention (a passive one has Im eps_r {'<=' if sign > 0 else '>='} 0); if it is "
            f"written for e^{{{other[0]}i omega t}}, pass convention={other!r}")
    omega = 2.0 * math.pi * f
    k0 = omega / C0
    k_p = k0 * math.sqrt(eu)
    lo, hi = _checks.K_MIN, _checks.K_MAX
    if not lo <= k_p <= hi:
        # (also keeps omega * EPS0 below from underflowing to 0)
        raise ValueError(
            f"freq = {f!r} Hz gives k_p = {k_p!r} 1/m (eps_r_upper = {eu!r}), outside "
            f"[{lo:g}, {hi:g}] 1/m, the range of wavenumbers the integrals are computed for")
    # Principal root of a value with Im <= 0: Re >= 0, Im <= 0.  abs() only
    # fixes the sign of zero parts (e.g. a lossless medium, eps_r real).
    root = cmath.sqrt(complex(eps.real, eps.imag - s / (omega * EPS0)))
    k_m = complex(k0 * abs(root.real), -k0 * abs(root.imag))
    if k_m != 0 and not lo <= abs(k_m) <= hi:
        raise ValueError(
            f"freq = {f!r} Hz, eps_r = {complex(eps_r)!r} and sigma = {s!r} S/m give "
            f"k_m = {k_m!r} 1/m, outside [{lo:g}, {hi:g}] 1/m, the range of wavenumbers the "
            f"integrals are computed for")
    return k_p, _checks.check_k_m(k_m, k_p)
