"""Soft failures of the public functions: their warning classes and messages.

Rows that did not converge (``settle_failures``), tol-driven results that
carry no estimate within tol (``warn_uncertified``) and calls outside the
verified ranges (``warn_unverified``) are reported here for every public
function, local or distributed, so that each message is written once.
"""

from __future__ import annotations

import warnings

import numpy as np

from tovrane import _accuracy, _checks, _core

__all__ = ["IntegrationWarning", "UnverifiedAccuracyWarning", "settle_failures",
           "warn_uncertified", "warn_unverified"]


class IntegrationWarning(UserWarning):
    """Some integrals did not converge; their rows were set to NaN.

    Issued by :func:`six_batch` with ``on_failure="nan"``.  Like SciPy's
    ``scipy.integrate.IntegrationWarning``, it can be turned into an error
    with ``warnings.simplefilter("error", tovrane.IntegrationWarning)``.
    """


class UnverifiedAccuracyWarning(IntegrationWarning):
    """A tol-driven call outside the ranges where the tol promise was verified.

    The results and their error estimates (``info["est"]``) are computed as
    everywhere else, but no reference has confirmed that the estimates hold
    for such media, distances or heights (for example a contrast
    ``|k_m| / k_p`` of 5,000, as from a frequency given in MHz where Hz is
    meant).  The message names each quantity out of range, its value and
    the verified range (``tovrane._accuracy.VERIFIED_RANGES``).
    """


def warn_unverified(k_p, k_m, rho, z, zp, who: str, stacklevel: int = 3) -> None:
    """UnverifiedAccuracyWarning when some triple lies outside VERIFIED_RANGES."""
    out = _accuracy.unverified_ranges(k_p, k_m, rho, z, zp)
    if out:
        warnings.warn(
            f"{who}: the error estimate behind tol is unverified here: {'; '.join(out)}",
            UnverifiedAccuracyWarning, stacklevel=stacklevel)


# Why a triple failed, by the status code the compiled module returns.
_WHY = {
    _core.STATUS_RAY_BUDGET: "a tail ray did not go quiet inside its panel budget (ray budget "
                             "exhausted: rtol too small for this triple?)",
    _core.STATUS_WORK_BUDGET: f"adaptive refinement exceeded its work budget of "
                              f"{_checks.power_text(_core.MAX_EVALS)} integrand evaluations "
                              f"(rtol too small for this triple, or depth too large)",
    _core.STATUS_DEPTH: "the bisection depth ran out before rtol was met (raise depth, or "
                        "rtol)",
    _core.STATUS_CANCELLED: "the call was cancelled",
}


def settle_failures(vals, status, rho, z, zp, shape, on_failure: str, who: str,
                    offers_nan: bool = True) -> np.ndarray:
    """Apply ``on_failure`` to the rows whose status is not OK; reshape the result.

    ``vals`` (n, 6) and ``status`` (n,) come from the compiled point path
    for the flat triples ``rho, z, zp`` of a call whose broadcast shape is
    ``shape``.  ``who`` names the public function in the messages;
    ``offers_nan``: it has an ``on_failure`` argument to point to.
    """
    failed = np.flatnonzero(np.asarray(status) != _core.STATUS_OK)
    if failed.size:
        i = int(failed[0])
        where = f"at index {_checks.index_text(shape, i)} " if shape else ""
        first = (f"{where}(rho = {float(rho[i])!r}, z = {float(z[i])!r}, "
                 f"zp = {float(zp[i])!r}): {_WHY.get(int(status[i]), f'status {int(status[i])}')}")
        n = int(rho.size)
        if on_failure == "raise":
            hint = " Pass on_failure='nan' to get the other rows." if offers_nan else ""
            raise RuntimeError(
                f"{who}: {failed.size} of {n} triples did not converge; the first {first}.{hint}")
        shown = ", ".join(_checks.index_text(shape, int(j)) for j in failed[:5])
        more = ", ..." if failed.size > 5 else ""
        listed = f" (indices {shown}{more})" if shape else ""
        warnings.warn(
            f"{who}: {failed.size} of {n} triples did not converge and are NaN{listed}; the "
            f"first {first}", IntegrationWarning, stacklevel=3)
        vals[failed] = complex(np.nan, np.nan)
    return vals.reshape(shape + (6,))


def warn_uncertified(info, who: str) -> None:
    """IntegrationWarning when some columns (or, on the point path, triples)
    of a tol-driven call carry no estimate within tol (info["est"] NaN:
    outside the measured range, or no rule could meet tol)."""
    est = np.asarray(info.get("est", ()), dtype=float)
    point = isinstance(info.get("path"), str)
    live = (np.ones(est.shape, bool) if point
            else np.asarray(info.get("path", ()), dtype=str) != "empty")
    bad = ~(est <= info["tol"]) & live
    if bad.any():
        rho = np.asarray(info["rho"])[bad] if "rho" in info else None
        where = (f" (rho = {float(rho.min())!r} .. {float(rho.max())!r})"
                 if rho is not None else "")
        warnings.warn(
            f"{who}: tol = {info['tol']:g} is not certified for {int(bad.sum())} of "
            f"{int(live.sum())} {'triples' if point else 'columns'}{where}; their "
            f"info['est'] is NaN or above tol",
            IntegrationWarning, stacklevel=3)
