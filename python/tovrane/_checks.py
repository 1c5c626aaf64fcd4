"""Argument checks shared by every public entry point (local and distributed).

Each check runs before any work and raises a TypeError (wrong kind of value)
or a ValueError (a value outside its valid range) that names the argument
and, for arrays, the first offending index and value.  The compiled modules
check again; these checks exist so that a user sees a sentence about their
own argument instead of a converter's signature dump or a bare rule.
"""

from __future__ import annotations

import math
import numbers
import operator
from dataclasses import dataclass

import numpy as np

from tovrane import _core
from tovrane._helpers import gauss_legendre
from tovrane._settings import COLUMN, KRHO_MAX, POINT, TOL, TOL_MAX, TOL_MIN

__all__ = [
    "GAUSS_MAX",
    "K_MAX",
    "K_MIN",
    "N_THREADS_MAX",
    "P_MAX",
    "Request",
    "as_int",
    "as_real",
    "at_least",
    "axis",
    "check_client",
    "check_flag",
    "check_k_m",
    "check_k_p",
    "check_n_threads",
    "check_on_failure",
    "check_progress",
    "check_rho_phase",
    "check_tol",
    "coincide",
    "coordinate",
    "point_settings",
    "column_settings",
    "point_call",
    "column_call",
    "table_box",
    "gauss_rule",
    "index_text",
    "triples",
]

# Largest Gauss size accepted: 16 is recommended; beyond 64 points per panel
# nothing is gained and the column rules grow past what memory holds.
GAUSS_MAX = 64
# The column path's 2**p panels per interval: the compiled core's own range
# (its modules refuse p above it with messages of their own).
P_MAX = _core.P_MAX
# Bisection depth of the point path: 20 is recommended; beyond this the work
# budget stops a triple long before the depth is used.
DEPTH_MAX = 64
# How far the weights of a Gauss rule on [-1, 1] may sum from 2.
_GAUSS_SUM_TOL = 1e-10
# The compiled functions take n_threads as a C int (their team is capped at
# the runtime's count anyway).
N_THREADS_MAX = 2**31 - 1
# Range of k_p and |k_m| (1/m).  The integrals scale with the media (k -> s k,
# lengths -> lengths / s, I_c -> s**d_c I_c); measured so against s = 1 on
# five media (|k_m| / k_p from 0.55 to 38) over eight triples, for s = 1e-100,
# 1e-95, 1e-90, 1e90, 1e95, 1e100: the point path (rtol 1e-8) within 3e-11
# and tol = 1e-8 within 2e-10 (metric of _metric).  From about s = 1e101 up
# and 1e-105 down the kernels' powers of k over- or underflow: I_1 .. I_5
# come out NaN or the point path stops converging.  (Fixed-p column rules
# lose digits from about k = 1e15 up, 3e-5 at p = 2; six_columns with tol
# held 1e-8 at s = 1e20 and 1e50.)
K_MIN, K_MAX = 1e-100, 1e100


# ---------------------------------------------------------------------------
# Scalars
# ---------------------------------------------------------------------------
def _unwrap(name, value):
    if isinstance(value, np.ndarray):
        if value.ndim:
            raise TypeError(f"{name} must be a scalar, not an array of shape {value.shape}")
        value = value[()]
    return value


def as_real(name: str, value, *, allow_zero_imag: bool = False) -> float:
    """``value`` as a float; complex refused unless its imaginary part is 0 and that is allowed."""
    value = _unwrap(name, value)
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a real number, not bool")
    if isinstance(value, numbers.Real):
        return float(value)
    if isinstance(value, numbers.Complex):
        c = complex(value)
        if allow_zero_imag and c.imag == 0:
            return c.real
        if allow_zero_imag:
            raise ValueError(f"{name} must be real, got {c!r} (its imaginary part is not 0)")
        raise TypeError(f"{name} must be a real number, not complex")
    raise TypeError(f"{name} must be a real number, not {type(value).__name__}")


def as_int(name: str, value) -> int:
    value = _unwrap(name, value)
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def _positive_finite(name: str, value) -> float:
    v = as_real(name, value)
    if not (math.isfinite(v) and v > 0):
        raise ValueError(f"{name} must be finite and > 0, got {v!r}")
    return v


def _int_in(name: str, value, lo: int, hi: int) -> int:
    v = as_int(name, value)
    if not lo <= v <= hi:
        raise ValueError(f"{name} must be in {lo} .. {hi}, got {v}")
    return v


def check_k_p(k_p) -> float:
    """The upper medium's wavenumber (1/m): real, finite, > 0."""
    v = as_real("k_p", k_p, allow_zero_imag=True)
    if not (math.isfinite(v) and v > 0):
        raise ValueError(f"k_p must be finite and > 0, got {v!r}")
    _k_in_range("k_p", v)
    return v


def _k_in_range(name: str, size: float) -> None:
    if not K_MIN <= size <= K_MAX:
        raise ValueError(
            f"{name} must be in [{K_MIN:g}, {K_MAX:g}] 1/m, got {size!r}: beyond that range the "
            f"kernels over- or underflow (rescale lengths and wavenumbers together)")


def check_k_m(k_m, k_p: float) -> complex:
    """The lower medium's wavenumber (1/m), in the e^{+i omega t} convention.

    ``k_p`` is the checked upper wavenumber: a purely imaginary ``k_m`` (a
    lossless medium with negative permittivity) is accepted only below it.
    """
    k_m = _unwrap("k_m", k_m)
    if isinstance(k_m, (bool, np.bool_)) or not isinstance(k_m, numbers.Complex):
        raise TypeError(f"k_m must be a complex number, not {type(k_m).__name__}")
    c = complex(k_m)
    if not (math.isfinite(c.real) and math.isfinite(c.imag)) or c == 0:
        raise ValueError(f"k_m must be finite and nonzero, got {c!r}")
    _k_in_range("|k_m|", abs(c))
    if c.imag > 0:
        raise ValueError(
            f"k_m must have Im k_m <= 0, got {c!r}: tovrane uses the e^{{+i omega t}} time "
            f"convention, where a lossy medium has Im k_m < 0; for a wavenumber from an "
            f"e^{{-i omega t}} formulation pass its conjugate (k_m.conjugate()) and conjugate "
            f"the results")
    if c.real < 0:
        raise ValueError(
            f"k_m must have Re k_m >= 0, got {c!r}: with Im k_m <= 0 a negative real part "
            f"describes an active (gain) medium, or is the other root of k_m**2 (then pass "
            f"-k_m)")
    if c.real == 0 and -c.imag >= k_p:
        # A lossless medium with eps_r <= -1 (relative to the upper medium)
        # bounds a surface wave: the kernel has a pole on the real axis,
        # which the contour passes only by chance (measured: wrong results
        # for |k_m| just above k_p).
        raise ValueError(
            f"k_m = {c!r} is purely imaginary with |k_m| >= k_p = {k_p!r} (a lossless medium "
            f"with relative permittivity <= -1): the kernels then have a surface-wave pole on "
            f"the real axis, which this package does not handle")
    return c


def check_n_threads(n_threads) -> int:
    """None -> 0 (the runtime's default team); otherwise an integer >= 1."""
    if n_threads is None:
        return 0
    v = as_int("n_threads", n_threads)
    if v < 1:
        raise ValueError(f"n_threads must be None (the runtime's default) or >= 1, got {v}")
    if v > N_THREADS_MAX:
        raise ValueError(f"n_threads must be <= {N_THREADS_MAX} (a C int), got {v}")
    return v


def at_least(name: str, value, minimum: int) -> int:
    """An integer count >= minimum (e.g. retries, n_tasks)."""
    v = as_int(name, value)
    if v < minimum:
        raise ValueError(f"{name} must be >= {minimum}, got {v}")
    return v


def check_flag(name: str, value) -> bool:
    """A yes/no argument: True, False (numpy's too) or None for False.

    Anything else is refused rather than tested for truth, which for an array
    raises NumPy's "truth value is ambiguous" and for a string is always True.
    """
    if value is None:
        return False
    value = _unwrap(name, value)
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    raise TypeError(f"{name} must be True or False, not {type(value).__name__}")


def check_progress(progress):
    """progress: True, False, None (no progress) or a callable -> a bool or the callable."""
    if callable(progress):
        return progress
    try:
        return check_flag("progress", progress)
    except TypeError:
        raise TypeError(f"progress must be True, False or a callable, not "
                        f"{type(progress).__name__}") from None


def check_client(client, *, required: bool):
    """A running ``distributed.Client`` (or None where the client is optional).

    Anything with the Client's ``submit`` and ``nthreads`` is taken for one,
    so that a wrapper around a Client (e.g. one counting submissions) works.
    A closed client is refused here: work submitted to it would otherwise
    fail deep inside Dask with an AttributeError.
    """
    if client is None:
        if required:
            raise TypeError("client must be a distributed.Client, not None")
        return None
    if not (callable(getattr(client, "submit", None))
            and callable(getattr(client, "nthreads", None))):
        what = "a distributed.Client" + ("" if required else " or None")
        raise TypeError(f"client must be {what}, not {type(client).__name__}")
    status = getattr(client, "status", None)
    if status != "running":
        raise ValueError(f"client must be a running distributed.Client; its status is "
                         f"{status!r} (closed, or not connected yet)")
    return client


def table_box(rho_max, z_max, zp_min) -> tuple[float, float, float]:
    """The box of a fill table: finite rho_max > 0, z_max > 0, zp_min < 0."""
    out = []
    for name, v, ok in (("rho_max", rho_max, lambda x: x > 0), ("z_max", z_max, lambda x: x > 0),
                        ("zp_min", zp_min, lambda x: x < 0)):
        v = as_real(name, v)
        if not (math.isfinite(v) and ok(v)):
            raise ValueError(f"bad {name} = {v!r}: need rho_max > 0, z_max > 0, zp_min < 0 "
                             "(finite)")
        out.append(v)
    return tuple(out)


def check_tol(tol, rtol=None) -> float:
    """tol as a float (None: TOL), or ValueError naming tol when outside [TOL_MIN, TOL_MAX).

    ``rtol`` is the point path's expert tolerance: it sets what tol would
    choose, so the two together are refused rather than one ignored.
    """
    if tol is not None and rtol is not None:
        raise ValueError("tol and rtol cannot both be given: tol chooses the point path's "
                         "settings, rtol among them; pass tol (the accuracy wanted) or rtol "
                         "(expert)")
    if tol is None:
        return TOL
    t = as_real("tol", tol)
    if not (TOL_MIN <= t < TOL_MAX):
        raise ValueError(f"tol must be in [{TOL_MIN:g}, {TOL_MAX:g}), got tol = {tol!r}")
    return t


def check_on_failure(on_failure) -> str:
    if on_failure not in ("raise", "nan"):
        raise ValueError(f"on_failure must be 'raise' or 'nan', got {on_failure!r}")
    return on_failure


def _given(**settings) -> dict:
    return {k: v for k, v in settings.items() if v is not None}


def point_settings(rtol, gauss, lam_mult, depth, detour):
    """The point path's expert settings: those given (not None) over the
    recommended ones (``_settings.POINT``), checked.

    Returns ``(given, (rtol, lam_mult, depth, detour), (gx, gw))``; ``given``
    holds the settings given: when it is not empty the call is the plain
    path and ``tol`` is ignored.
    """
    given = _given(rtol=rtol, gauss=gauss, lam_mult=lam_mult, depth=depth, detour=detour)
    s = dict(POINT, **given)
    r = as_real("rtol", s["rtol"])
    if not 0 < r < 1:
        raise ValueError(f"rtol must be in (0, 1), got {r!r}")
    checked = (r, _positive_finite("lam_mult", s["lam_mult"]),
               _int_in("depth", s["depth"], 1, DEPTH_MAX), _positive_finite("detour", s["detour"]))
    return given, checked, gauss_rule(s["gauss"])


def column_settings(p, gauss, lam_mult, detour):
    """The column path's expert settings over ``_settings.COLUMN``, checked:
    ``(given, (lam_mult, p, detour), (gx, gw))`` as in :func:`point_settings`."""
    given = _given(p=p, gauss=gauss, lam_mult=lam_mult, detour=detour)
    s = dict(COLUMN, **given)
    checked = (_positive_finite("lam_mult", s["lam_mult"]), _int_in("p", s["p"], 0, P_MAX),
               _positive_finite("detour", s["detour"]))
    return given, checked, gauss_rule(s["gauss"])


def point_call(k_p, k_m, tol, rtol, gauss, lam_mult, depth, detour, n_threads, on_failure,
               progress):
    """What every point-path face checks first, in this order: ``(k_p, k_m,
    tol, given, (rtol, lam_mult, depth, detour), (gx, gw), n_threads,
    progress)`` (see :func:`point_settings`)."""
    k_p = check_k_p(k_p)
    k_m = check_k_m(k_m, k_p)
    tol = check_tol(tol, rtol)
    given, settings, rule = point_settings(rtol, gauss, lam_mult, depth, detour)
    nt = check_n_threads(n_threads)
    check_on_failure(on_failure)
    return k_p, k_m, tol, given, settings, rule, nt, check_progress(progress)


def column_call(k_p, k_m, tol, p, gauss, lam_mult, detour, n_threads, progress):
    """What every column-path face checks first, in this order: ``(k_p, k_m,
    tol, given, (lam_mult, p, detour), (gx, gw), n_threads, progress)``."""
    k_p = check_k_p(k_p)
    k_m = check_k_m(k_m, k_p)
    tol = check_tol(tol)
    given, settings, rule = column_settings(p, gauss, lam_mult, detour)
    nt = check_n_threads(n_threads)
    return k_p, k_m, tol, given, settings, rule, nt, check_progress(progress)


# ---------------------------------------------------------------------------
# Gauss rule
# ---------------------------------------------------------------------------
def _rule_problem(gx: np.ndarray, gw: np.ndarray) -> str | None:
    """What is wrong with (gx, gw) as a Gauss rule on [-1, 1], or None."""
    if gx.ndim != 1 or gw.ndim != 1 or gx.shape != gw.shape:
        return f"gx and gw must be 1-D of equal length, got shapes {gx.shape} and {gw.shape}"
    if not 1 <= gx.size <= GAUSS_MAX:
        return f"the rule must have 1 .. {GAUSS_MAX} points, got {gx.size}"
    for name, a in (("gx", gx), ("gw", gw)):
        bad = np.flatnonzero(~np.isfinite(a))
        if bad.size:
            return f"{name}[{bad[0]}] = {float(a[bad[0]])!r} is not finite"
    bad = np.flatnonzero(~((gx > -1) & (gx < 1)))
    if bad.size:
        return f"nodes must lie in (-1, 1): gx[{bad[0]}] = {float(gx[bad[0]])!r}"
    bad = np.flatnonzero(np.diff(gx) <= 0)
    if bad.size:
        return (f"nodes must be increasing: gx[{bad[0]}] = {float(gx[bad[0]])!r}, "
                f"gx[{bad[0] + 1}] = {float(gx[bad[0] + 1])!r}")
    bad = np.flatnonzero(~(gw > 0))
    if bad.size:
        return f"weights must be > 0: gw[{bad[0]}] = {float(gw[bad[0]])!r}"
    total = float(np.sum(gw))
    if abs(total - 2.0) > _GAUSS_SUM_TOL:
        return f"weights must sum to 2 (the length of [-1, 1]), they sum to {total!r}"
    return None


def gauss_rule(gauss) -> tuple[np.ndarray, np.ndarray]:
    """A Gauss size (1 .. GAUSS_MAX) or an (gx, gw) pair -> checked float64 (gx, gw)."""
    if isinstance(gauss, (tuple, list)) or (isinstance(gauss, np.ndarray) and gauss.ndim == 2):
        if len(gauss) != 2:
            raise ValueError(f"gauss must be a size or a (gx, gw) pair, got {len(gauss)} items")
        try:
            gx, gw = (np.asarray(a, dtype=np.float64) for a in gauss)
        except (TypeError, ValueError):
            raise TypeError("gauss: gx and gw must be arrays of real numbers") from None
        problem = _rule_problem(gx, gw)
        if problem is not None:
            if _rule_problem(gw, gx) is None:
                problem += ("; (gw, gx) would be a valid rule: pass the nodes first, as "
                            "numpy.polynomial.legendre.leggauss returns them")
            raise ValueError(f"gauss: bad Gauss rule: {problem}")
        return np.ascontiguousarray(gx), np.ascontiguousarray(gw)
    try:
        n = as_int("gauss", gauss)
    except TypeError:
        raise TypeError(f"gauss must be an integer size or a (gx, gw) pair, not "
                        f"{type(gauss).__name__}") from None
    if not 1 <= n <= GAUSS_MAX:
        raise ValueError(f"gauss must be in 1 .. {GAUSS_MAX} points, got {n}")
    return gauss_legendre(n)


# ---------------------------------------------------------------------------
# Triples
# ---------------------------------------------------------------------------
def _real_array(name: str, value) -> np.ndarray:
    try:
        arr = np.asarray(value)
    except Exception as exc:  # noqa: BLE001 - ragged lists and the like
        raise TypeError(f"{name} must be an array of real numbers: {exc}") from None
    if arr.dtype.kind in "biuf":
        return arr.astype(np.float64, copy=False)
    if arr.dtype.kind == "c":
        raise TypeError(f"{name} must be real, not complex")
    if arr.dtype.kind == "O":
        # (NumPy would turn None into NaN)
        flat = arr.ravel()
        for i, v in enumerate(flat):
            if v is None:
                raise TypeError(f"{name} must be an array of real numbers; "
                                f"{_at(name, arr.shape, i)} is None")
    try:
        return arr.astype(np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be an array of real numbers, not of {arr.dtype}") from None


def frequencies(freqs) -> np.ndarray:
    """A sweep's frequencies: a non-empty 1-D float64 array, each finite and > 0 (Hz)."""
    arr = _real_array("freqs", freqs)
    if arr.ndim != 1 or arr.size == 0:
        raise ValueError(f"freqs must be a non-empty 1-D array of frequencies in Hz, "
                         f"got shape {arr.shape}")
    _first_bad("freqs", arr, np.isfinite(arr) & (arr > 0), "finite and > 0 (Hz)")
    return np.ascontiguousarray(arr)


def power_text(n) -> str:
    """A limit as messages write it: ``2**k`` for a power of two, else the number."""
    k = math.frexp(n)[1] - 1
    return f"2**{k}" if n == 2.0**k else f"{n:g}"


def index_text(shape: tuple, flat: int) -> str:
    """Flat index -> the index into an array of ``shape``, as a user would write it."""
    idx = [int(i) for i in np.unravel_index(flat, shape)] if shape else []
    return ", ".join(map(str, idx)) if len(idx) == 1 else f"({', '.join(map(str, idx))})"


def _at(name: str, shape, flat: int) -> str:
    if not shape:
        return name
    idx = np.unravel_index(flat, shape)
    return f"{name}[{', '.join(str(int(i)) for i in idx)}]"


def _first_bad(name: str, arr: np.ndarray, ok: np.ndarray, rule: str) -> None:
    bad = np.flatnonzero(~ok.ravel())
    if bad.size:
        i = int(bad[0])
        raise ValueError(f"{name} must be {rule}; {_at(name, arr.shape, i)} = "
                         f"{float(arr.ravel()[i])!r}")


# What each coordinate must be: (rule in words, test).
_COORDINATES = {
    "rho": ("finite and >= 0", lambda a: np.isfinite(a) & (a >= 0)),
    "z": ("finite and >= 0 (the field point lies in the upper medium)",
          lambda a: np.isfinite(a) & (a >= 0)),
    "zp": ("finite and <= 0 (the source point lies in the lower medium)",
           lambda a: np.isfinite(a) & (a <= 0)),
}


def coordinate(name: str, value) -> np.ndarray:
    """rho, z or zp as a float64 array, checked against its rule."""
    arr = _real_array(name, value)
    rule, test = _COORDINATES[name]
    _first_bad(name, arr, test(arr), rule)
    return arr


def axis(name: str, value) -> np.ndarray:
    """A scalar or 1-D coordinate (six_grid's rho, z, zp), checked as triples are."""
    arr = _real_array(name, value)
    if arr.ndim > 1:
        raise ValueError(f"{name} must be a scalar or 1-D, got shape {arr.shape}")
    return np.ascontiguousarray(coordinate(name, np.atleast_1d(arr)))


def triples(rho, z, zp) -> tuple[np.ndarray, np.ndarray, np.ndarray, tuple]:
    """Broadcast rho, z, zp; check them; return flat contiguous float64 copies and the shape."""
    rho, z, zp = (coordinate(n, v) for n, v in (("rho", rho), ("z", z), ("zp", zp)))
    try:
        shape = np.broadcast_shapes(rho.shape, z.shape, zp.shape)
    except ValueError:
        raise ValueError(f"rho, z and zp must broadcast to one shape, got {rho.shape}, "
                         f"{z.shape} and {zp.shape}") from None
    flat = [np.ascontiguousarray(np.broadcast_to(a, shape).ravel()) for a in (rho, z, zp)]
    r, h, hp = flat
    # The extension's own statement of the rule (the heights passed above, so
    # what it can still refuse is R = 0: rho = 0 and z = zp = 0).
    from tovrane import _core

    i = int(_core.first_bad_triple(r, h, hp))
    if i >= 0:
        raise coincide(shape, i, r[i], h[i], hp[i])
    return r, h, hp, shape


def coincide(shape: tuple, flat: int, rho, z, zp) -> ValueError:
    """The error for a triple whose points coincide: flat index ``flat`` of a
    result of broadcast ``shape`` (``()``: a scalar call), and its values."""
    where = f" at index {index_text(shape, flat)}" if shape else ""
    return ValueError(
        f"field and source points coincide{where} (rho = {float(rho)!r}, z = {float(z)!r}, "
        f"zp = {float(zp)!r}): the distance R = sqrt(rho**2 + (z - zp)**2) must be > 0")


def check_rho_phase(rho: np.ndarray, k_p: float, k_m: complex, shape=None, name="rho") -> None:
    """ValueError naming ``name`` when max(k_p, |k_m|) * rho reaches KRHO_MAX.

    ``rho`` is checked already (finite, >= 0); ``shape``, when given, is the
    broadcast shape its flat index is reported in (``()``: a scalar).
    """
    kmax = max(float(k_p), abs(complex(k_m)))
    limit = KRHO_MAX / kmax
    rho = np.asarray(rho)
    bad = np.flatnonzero(~(rho.ravel() < limit))
    if bad.size:
        i = int(bad[0])
        where = _at(name, rho.shape if shape is None else shape, i)
        raise ValueError(
            f"{name} must be below {power_text(KRHO_MAX)} / max(k_p, |k_m|) = {limit:.6g} for "
            f"these media; {where} = {float(rho.ravel()[i])!r}: at such distances the phase "
            f"lam*rho of the integrand is not resolved to one radian in double precision, so "
            f"no digit of the integrals is meaningful")


@dataclass(frozen=True)
class Request:
    """One public call, its arguments checked: what ``tovrane._router`` routes.

    ``face`` names the public function (its progress label and messages);
    ``rho``, ``z``, ``zp`` are the flat checked triples (six_grid: its three
    checked axes) and ``shape`` the broadcast shape.  ``rule`` holds the
    checked expert settings when any was given (six_batch: ``(rtol,
    lam_mult, depth, detour, gx, gw)``; the column paths: ``(lam_mult, p,
    detour, gx, gw)``), else None and ``tol`` drives the call.
    """

    face: str
    k_p: float
    k_m: complex
    rho: np.ndarray
    z: np.ndarray
    zp: np.ndarray
    shape: tuple
    tol: float
    rule: tuple | None = None
    n_threads: int = 0
    progress: object = False
