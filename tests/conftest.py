"""What the test files share: media, references, the extension's messages and
isolated child interpreters.

Test files import these names (``from conftest import ...``).  Nothing here
imports pytest or tovrane, so bench/common.py loads this file too (by path)
for the closed form and the mpmath records instead of keeping copies.
"""

from __future__ import annotations

import importlib.util
import json
import os
import pathlib
import subprocess
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent

# ---------------------------------------------------------------------------
# Media

K_P = 1.0
# Lossy ground under air: principal root, Im k_m < 0 (3.2543 - 0.7682i).
K_M_LOSSY = complex(np.sqrt(10 - 5j))
# Identical media k_m = k_p = k: the wavenumbers the closed-form tests use.
IDENTICAL_K = (1.0, 2.5)


# ---------------------------------------------------------------------------
# References


def closed_form(k, rho, z, zp):
    """The six integrals for identical media k_m = k_p = k (real), from the
    Sommerfeld identity.

    With s = z - zp, R = sqrt(rho^2 + s^2) and f(R) = exp(-ikR)/R:
    I0 = f, I1 = f/k^2, I4 = -(f'' s^2/R^2 + f' rho^2/R^3)/k^2 (= -f_ss/k^2),
    I2 = I3 = I5 = 0.  rho, z and zp broadcast; the result has one more
    axis of length 6 (shape (6,) for scalars, (n, 6) for arrays of n).
    """
    rho = np.asarray(rho, dtype=float)
    s = np.asarray(z, dtype=float) - np.asarray(zp, dtype=float)
    R = np.hypot(rho, s)
    E = np.exp(-1j * k * R)
    f = E / R
    f1 = -E * (1j * k * R + 1) / R**2
    f2 = E * (-k**2 / R + 2j * k / R**2 + 2 / R**3)
    out = np.zeros(R.shape + (6,), dtype=complex)
    out[..., 0] = f
    out[..., 1] = f / k**2
    out[..., 4] = -(f2 * s**2 / R**2 + f1 * rho**2 / R**3) / k**2
    return out


def gamma_np(lam, k):
    """gamma(lam, k) = sqrt(-i(lam - k)) sqrt(i(lam + k)), principal roots:
    the branch cuts run vertically from +k down and from -k up."""
    return np.sqrt(-1j * (lam - k)) * np.sqrt(1j * (lam + k))


def row_error(got, ref):
    """Largest component error of each row relative to the row's largest |I|
    (a scalar for one row).  Components that vanish in the reference are
    thereby judged absolutely on that scale."""
    got, ref = np.asarray(got), np.asarray(ref)
    return np.abs(got - ref).max(axis=-1) / np.abs(ref).max(axis=-1)


# The 48 mpmath cases made by tests/reference/make_reference.py.
REFERENCE_JSON = HERE / "reference" / "distinct_media.json"


def reference_records():
    """The stored mpmath cases as dicts (k_p float, k_m complex, rho, z, zp,
    I: the six values); None when the file is missing."""
    try:
        recs = json.loads(REFERENCE_JSON.read_text())["records"]
    except OSError:
        return None
    return [dict(k_p=float(r["k_p"]), k_m=complex(*r["k_m"]), rho=float(r["rho"]),
                 z=float(r["z"]), zp=float(r["zp"]), I=np.array([complex(*c) for c in r["I"]]))
            for r in recs]


# ---------------------------------------------------------------------------
# Messages of _near_interface_accel (exact texts; include/tovrane/core/limits.hpp,
# src/_bind_common.hpp and src/_near_interface_accel.cpp)

# ValueError, both paths
MSG_SIDES = "need z >= 0 >= zp"
MSG_R = "need R > 0"
MSG_GAUSS = "bad Gauss rule"
MSG_MEDIUM = ("need Im k_m <= 0 and Re k_m >= 0 (e^{+i omega t} convention: a lossy lower "
              "medium has Im k_m < 0)")
# ValueError, point path (near_interface_six_batch)
MSG_BATCH_LENGTHS = "rho, z and zp must have the same length"
# ValueError, column path (near_interface_six_columns), in the order checked
MSG_1D = "rho, offsets, z and zp must be 1-D"
MSG_OFF_LEN = "offsets must have len(rho) + 1 entries"
MSG_ZP_LEN = "z and zp must have the same length"
MSG_SPAN = "offsets must span 0 .. len(z)"
MSG_MONO = "offsets must be non-decreasing"
MSG_P = "column p out of range"
MSG_LAM_MULT = ("lam_mult must be finite and > 0 (lam_mult * max(k_p, |k_m|) is the "
                "real-axis end)")
# RuntimeError, point path
MSG_RAY_BUDGET = "rotated tail did not go quiet inside the panel budget"
MSG_WORK_BUDGET = ("adaptive refinement exceeded its work budget (rtol too small for this "
                   "triple, or depth too large)")
# MemoryError, column path
MSG_RULE_TOO_LARGE = ("column quadrature rule too large for memory (reduce p, the Gauss size "
                      "or rho)")
# pybind11's own ValueError for a point-path array that is not 1-D
MSG_DIMS = "array has incorrect number of dimensions: {}; expected 1"


# ---------------------------------------------------------------------------
# Child interpreters
#
# Tests that need their own OpenMP runtime (a thread count, an address-space
# cap), a fresh sys.modules, or a process that may crash run Python code in a
# child interpreter.  Every child is started here.

# Under a sanitizer everything runs several times slower; tools/sanitize.sh
# sets this factor and every time bound of the suite is stretched by it.
SLOWDOWN = float(os.environ.get("TOVRANE_TEST_SLOWDOWN", "1"))


def _child(code, args, module, threads, env):
    cmd = [sys.executable, "-m" if module else "-c", code, *map(str, args)]
    full = dict(os.environ)
    # The child imports the package this run tests, from any cwd: a relative
    # PYTHONPATH (PYTHONPATH=python) would otherwise miss it there and fall
    # back on an installed copy.
    spec = importlib.util.find_spec("tovrane")
    if spec is not None and spec.submodule_search_locations:
        home = str(pathlib.Path(spec.submodule_search_locations[0]).resolve().parent)
        full["PYTHONPATH"] = os.pathsep.join([home] + [p for p in [full.get("PYTHONPATH")] if p])
    if threads is not None:
        full["OMP_NUM_THREADS"] = str(threads)
    full.update(env or {})
    return cmd, full


def run_isolated(code, *args, threads=None, timeout=120.0, module=False, env=None, cwd=None):
    """Run `python -c code args...` (or `python -m code args...` with
    module=True) to its end in a child interpreter and return the
    CompletedProcess (text output captured).

    threads sets the child's OMP_NUM_THREADS (None: inherited); env adds
    variables.  The time bound is timeout * SLOWDOWN seconds; a child that
    outlives it is killed and comes back with returncode None, the output it
    had printed, and stderr saying so, so callers assert on returncode alone.
    """
    cmd, full = _child(code, args, module, threads, env)
    bound = timeout * SLOWDOWN
    try:
        return subprocess.run(cmd, env=full, cwd=cwd, capture_output=True, text=True,
                              timeout=bound)
    except subprocess.TimeoutExpired as exc:
        def text(b):
            return b.decode(errors="replace") if isinstance(b, bytes) else (b or "")
        return subprocess.CompletedProcess(cmd, None, text(exc.stdout),
                                           text(exc.stderr) + f"\n[timed out after {bound:g} s]")


def start_isolated(code, *args, threads=None, env=None, **popen):
    """Start `python -c code args...` in a child interpreter and leave it
    running (a long-lived worker); popen goes to subprocess.Popen."""
    cmd, full = _child(code, args, False, threads, env)
    return subprocess.Popen(cmd, env=full, **popen)


def polls_during(call, every=0.0005):
    """Run call() on a thread while this one keeps waking up.

    Returns (call's result, wall time of the call, wake-ups in the middle
    half of it).  A call that held the interpreter lock through its compiled
    part would leave this thread no chance to run there.
    """
    import threading
    import time

    span = {}

    def work():
        span["enter"] = time.perf_counter()
        span["out"] = call()
        span["exit"] = time.perf_counter()

    worker = threading.Thread(target=work)
    stamps = []
    worker.start()
    while worker.is_alive():
        stamps.append(time.perf_counter())
        time.sleep(every)
    worker.join()
    length = span["exit"] - span["enter"]
    q = 0.25 * length
    inside = [t for t in stamps if span["enter"] + q < t < span["exit"] - q]
    return span["out"], length, len(inside)


def interrupt_after(script, wait, timeout):
    """Run ``script`` in a child Python that prints "start" before its long
    call, and send it SIGINT ``wait`` seconds after that line.

    Returns (its first line, whether it was still running at the signal, the
    rest of its stdout, its stderr).  The child takes Python's own SIGINT
    handler first: a test runner started as a background job hands its
    children SIGINT ignored, and Python then leaves it ignored.
    """
    import signal
    import time

    code = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n" + script
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline().strip()
        time.sleep(wait)
        running = proc.poll() is None
        if running:
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
    return first, running, out, err
