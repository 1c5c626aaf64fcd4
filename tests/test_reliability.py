"""Reliability of tovrane._near_interface_accel: hostile arguments, threads,
repeated calls and a capped address space.

Random argument sets (hypothesis) go to a long-lived worker process, one call
each, so that a crash or a hang shows up as exactly that, with the arguments
that caused it, instead of killing or stalling the test run.  Every call must
end in one of the documented outcomes: a ValueError carrying one of the
messages of the checks, pybind11's TypeError for arguments it cannot convert,
the point path's two RuntimeErrors, the column path's MemoryError, or an
(n, 6) complex128 array.  Nothing else: no other exception, no signal, no
call that outlives its time bound.

Sizes stay small (at most 6 triples or members, rules of 2^4 panels of at
most 9 nodes) and the value pools are chosen so that every generated call is
cheap (see _batch_case and _columns_case); the time bound still covers the
worst legitimate call, so a slow call is never mistaken for a hang.
"""

import json
import math
import os
import pickle
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pytest
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st

from conftest import (
    K_M_LOSSY as KM_LOSSY,
    MSG_1D,
    MSG_BATCH_LENGTHS,
    MSG_GAUSS,
    MSG_LAM_MULT,
    MSG_MEDIUM,
    MSG_MONO,
    MSG_OFF_LEN,
    MSG_P,
    MSG_R,
    MSG_RAY_BUDGET,
    MSG_RULE_TOO_LARGE,
    MSG_SIDES,
    MSG_SPAN,
    MSG_WORK_BUDGET,
    MSG_ZP_LEN,
    SLOWDOWN,
    run_isolated,
    start_isolated,
)
from tovrane import _near_interface_accel as accel

BATCH = "near_interface_six_batch"
COLUMNS = "near_interface_six_columns"

# Under a sanitizer every time bound is stretched by SLOWDOWN (conftest.py).
FUZZ_EXAMPLES = int(os.environ.get("TOVRANE_FUZZ_EXAMPLES", "1000"))


def _under_asan():
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


UNDER_ASAN = _under_asan()

# ---------------------------------------------------------------------------
# Documented outcomes

VALUE_MESSAGES = {
    BATCH: {MSG_BATCH_LENGTHS, MSG_GAUSS, MSG_MEDIUM, MSG_SIDES, MSG_R},
    COLUMNS: {MSG_1D, MSG_OFF_LEN, MSG_ZP_LEN, MSG_SPAN, MSG_MONO, MSG_GAUSS, MSG_P, MSG_LAM_MULT,
              MSG_MEDIUM, MSG_SIDES, MSG_R},
}
# pybind11's own check of a 1-D view, raised by the point path's unchecked<1>.
DIMS = re.compile(r"array has incorrect number of dimensions: \d+; expected 1")
RUNTIME_MESSAGES = {BATCH: {MSG_RAY_BUDGET, MSG_WORK_BUDGET}, COLUMNS: set()}
MEMORY_MESSAGES = {BATCH: set(), COLUMNS: {MSG_RULE_TOO_LARGE}}


def undocumented(which, args, answer):
    """Why `answer` is not a documented outcome of which(*args); None if it is."""
    kind = answer["kind"]
    if kind in ("crashed", "hung"):
        return "%s: %s" % (kind, answer["detail"])
    if not answer["inputs_intact"]:
        return "the call changed its arguments"
    if kind == "returned":
        n = len(args[3] if which == BATCH else args[4])  # z
        got = (answer["type"], answer["dtype"], answer["shape"], answer["contiguous"])
        if got != ("ndarray", "complex128", (n, 6), True):
            return "returned %r, want a C-contiguous (%d, 6) complex128 array" % (got, n)
        return None
    name, msg = answer["type"], answer["message"]
    if name == "ValueError":
        ok = msg in VALUE_MESSAGES[which] or (which == BATCH and DIMS.fullmatch(msg))
    elif name == "TypeError":
        ok = msg.startswith(which + "(): incompatible function arguments")
    elif name == "RuntimeError":
        ok = msg in RUNTIME_MESSAGES[which]
    elif name == "MemoryError":
        ok = msg in MEMORY_MESSAGES[which]
    else:
        ok = False
    return None if ok else "undocumented %s: %r" % (name, msg)


# ---------------------------------------------------------------------------
# The worker process

_WORKER = r"""
import os, pickle, struct, sys
import numpy as np
from tovrane import _near_interface_accel as accel

# Answers go over the original stdout; anything printed by the library,
# numpy or a sanitizer goes to stderr, which the parent keeps for reports.
answers = os.fdopen(os.dup(1), "wb")
os.dup2(2, 1)
requests = sys.stdin.buffer

def read(n):
    buf = b""
    while len(buf) < n:
        chunk = requests.read(n - len(buf))
        if not chunk:
            sys.exit(0)
        buf += chunk
    return buf

while True:
    which, args = pickle.loads(read(struct.unpack("<I", read(4))[0]))
    before = pickle.dumps(args)
    try:
        out = getattr(accel, which)(*args)
        ans = dict(kind="returned", type=type(out).__name__,
                   dtype=str(getattr(out, "dtype", "")), shape=getattr(out, "shape", None),
                   contiguous=bool(getattr(getattr(out, "flags", None), "c_contiguous", False)))
    except Exception as exc:
        ans = dict(kind="raised", type=type(exc).__name__, message=str(exc))
    ans["inputs_intact"] = pickle.dumps(args) == before
    blob = pickle.dumps(ans)
    answers.write(struct.pack("<I", len(blob)) + blob)
    answers.flush()
"""


class Worker:
    """One child interpreter answering calls; replaced after a crash or hang."""

    def __init__(self):
        self.proc = None
        self.log = None
        self.restarts = 0

    def _start(self):
        self.log = tempfile.TemporaryFile()
        # Two OpenMP threads whatever the machine, so every run splits the
        # same way (the column path's member split depends on the count).
        self.proc = start_isolated(_WORKER, threads=2, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=self.log, bufsize=0)

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc = None
        self.log.close()

    def _log_tail(self):
        """The worker's stderr: from the first sanitizer or fatal report on,
        else its end."""
        self.log.seek(0)
        text = self.log.read().decode(errors="replace")
        starts = [text.find(m) for m in ("runtime error:", "ERROR: AddressSanitizer",
                                         "Fatal Python error", "libgomp:")]
        starts = [i for i in starts if i >= 0]
        if starts:
            first = text.rfind("\n", 0, min(starts)) + 1
            return text[first:first + 3000]
        return text[-3000:]

    def _read(self, n, deadline):
        fd = self.proc.stdout.fileno()
        buf = b""
        while len(buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                return None, "hung"
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, n - len(buf))
                if not chunk:
                    return None, "crashed"
                buf += chunk
        return buf, None

    def call(self, which, args, bound):
        if self.proc is None:
            self._start()
        blob = pickle.dumps((which, args))
        deadline = time.monotonic() + bound
        try:
            self.proc.stdin.write(struct.pack("<I", len(blob)) + blob)
            head, failure = self._read(4, deadline)
            if head is not None:
                body, failure = self._read(struct.unpack("<I", head)[0], deadline)
        except BrokenPipeError:
            failure = "crashed"
        if failure is None:
            return pickle.loads(body)
        if failure == "hung":
            detail = "no answer within %.0f s" % bound
            self.proc.kill()
        else:
            detail = "worker died"
        code = self.proc.wait()
        detail += " (exit status %s)\n%s" % (code, self._log_tail())
        self.stop()
        self.restarts += 1
        return dict(kind=failure, detail=detail)


@pytest.fixture(scope="module")
def worker():
    w = Worker()
    yield w
    w.stop()


def time_bound(which, args):
    """Seconds the worst legitimate call with these arguments may take.

    A point-path triple that never converges stops at its work budget of 2^25
    integrand calls: about 5 s alone, measured up to 13 s on this two-core
    machine under load; the worker's two threads share the triples.  A column
    rule small enough to be built takes a few seconds at most."""
    if which == BATCH:
        try:
            n = max(len(args[2]), 1)
        except TypeError:
            n = 1
        return SLOWDOWN * (20.0 + 15.0 * math.ceil(n / 2))
    return SLOWDOWN * 60.0


PARAMS = {
    BATCH: ["k_p", "k_m", "rho", "z", "zp", "rtol", "lam_mult", "depth", "detour", "gx", "gw"],
    COLUMNS: ["k_p", "k_m", "rho", "offsets", "z", "zp", "lam_mult", "p", "detour", "n_threads",
              "gx", "gw"],
}


def reproducer(which, args):
    with np.printoptions(precision=17, threshold=100):
        lines = ["%s = %r" % (k, v) for k, v in zip(PARAMS[which], args)]
    return "\n".join(lines + ["%s(%s)" % (which, ", ".join(PARAMS[which]))])


_IMPORTS = ("import numpy as np\n"
            "from numpy import array, float32, int32, int64, uint64, nan, inf\n"
            "from tovrane._near_interface_accel import %s\n")


def run_case(worker, which, args):
    answer = worker.call(which, args, time_bound(which, args))
    why = undocumented(which, args, answer)
    assert why is None, "%s\nreproducer:\n%s%s" % (why, _IMPORTS % which,
                                                    reproducer(which, args))
    return answer


# A call that runs for seconds: its triple never converges (rtol < 0), so it
# spends the whole work budget.  With rtol = 1e-6 the same call is quick,
# with no triples it returns at once.
_GL8 = tuple(np.polynomial.legendre.leggauss(8))
_LONG_CALL = (1.0, 1.5 - 0.1j, [0.5], [0.3], [-0.2], -1.0, 20.0, 10 ** 6, 0.5) + _GL8
_QUICK_CALL = _LONG_CALL[:5] + (1e-6, 20.0, 20, 0.5) + _GL8
_EMPTY_CALL = _LONG_CALL[:2] + ([], [], []) + _LONG_CALL[5:]


@pytest.mark.parametrize("failure", ["crashed", "hung"])
def test_worker_sees_crashes_and_hangs(failure):
    # The hostile-argument tests are only as good as this: a dying or stuck
    # worker must come back as such, and the next call must get a new one.
    w = Worker()
    try:
        assert w.call(BATCH, _QUICK_CALL, 60 * SLOWDOWN)["kind"] == "returned"
        if failure == "crashed":
            timer = threading.Timer(0.3, os.kill, (w.proc.pid, signal.SIGSEGV))
            timer.start()
            answer = w.call(BATCH, _LONG_CALL, 60 * SLOWDOWN)
            timer.join()
        else:
            answer = w.call(BATCH, _LONG_CALL, 0.3)
        assert answer["kind"] == failure, answer
        assert undocumented(BATCH, _LONG_CALL, answer) is not None
        assert w.proc is None and w.restarts == 1
        assert w.call(BATCH, _EMPTY_CALL, 60 * SLOWDOWN)["shape"] == (0, 6)
    finally:
        w.stop()


# ---------------------------------------------------------------------------
# Argument sets

INF, NAN = math.inf, math.nan
MAXF = sys.float_info.max
# Values that pass or fail the checks at their edges.  The column path gets
# no pair whose product lands in the millions (1e300 with 1e-300, say):
# rules there are legitimate but take seconds and gigabytes.  Every product
# here is either tiny or far beyond any machine's memory guard.
SPECIAL_COLUMNS = [0.0, -0.0, 5e-324, -1.0, 1e300, -1e300, INF, -INF, NAN]
SPECIAL_BATCH = SPECIAL_COLUMNS + [2.2250738585072014e-308, 1e-300, -1e-300, MAXF]


def _number(lo, hi, special):
    plain = st.floats(lo, hi)
    if special is None:
        return plain
    # one in four values from the edge pool
    return st.one_of(plain, plain, plain, st.sampled_from(special))


class Misaligned:
    """Stands for a float64 array whose data starts one byte past an aligned
    address (as in a buffer received over the network).  Pickling would
    align a plain array, so this one is rebuilt by numpy.frombuffer when the
    worker unpickles it (bytearray data is at least 8-byte aligned)."""

    def __init__(self, values):
        self.values = np.array(values, dtype=float)

    def __len__(self):
        return len(self.values)

    def __reduce__(self):
        return (np.frombuffer, (bytearray(1) + self.values.tobytes(), np.float64,
                                len(self.values), 1))

    def array(self):
        build, args = self.__reduce__()
        return build(*args)

    def __repr__(self):
        return "np.frombuffer(bytearray(1) + np.array(%r).tobytes(), float, %d, 1)" % (
            self.values.tolist(), len(self.values))


# Forms of an array argument that convert to a float64 array...
FLOAT_FORMS = ["float64"] * 6 + ["list", "float32", "int64", "complex", "object", "strided",
                                 "bool", "text", "fortran_2d_column"]
FLOAT_FORMS.append("misaligned")
# ...and forms that are not a plain 1-D sequence of numbers: wrong shapes,
# scalars, None, ragged lists (refused: ValueError or TypeError), and None
# among objects (which numpy reads as NaN).
BAD_FORMS = ["object_none", "numpy_scalar", "python_float", "2d", "none", "nested_ragged"]


def as_form(values, form):
    a = np.array(values, dtype=float)
    if form == "float64":
        return a
    if form == "list":
        return list(values)
    if form == "float32":
        with np.errstate(over="ignore"):
            return a.astype(np.float32)
    if form == "int64":
        return np.array([int(v) if math.isfinite(v) and abs(v) < 2.0 ** 62 else 0
                         for v in values], dtype=np.int64)
    if form == "complex":
        return a + 0.5j  # the forced cast keeps the real part
    if form == "object":
        return np.array(values, dtype=object)
    if form == "strided":
        wide = np.zeros((len(a), 3))
        wide[:, 1] = a
        return wide[:, 1]
    if form == "bool":
        return a != 0.0
    if form == "text":
        return np.array([repr(v) for v in values], dtype=str)
    if form == "misaligned":
        return Misaligned(a)
    if form == "fortran_2d_column":
        return np.asfortranarray(np.tile(a, (2, 1)).T)[:, 0]
    if form == "object_none":
        return np.array([None] + list(values[1:]), dtype=object)
    if form == "numpy_scalar":
        return np.float64(values[0] if len(values) else 0.5)
    if form == "python_float":
        return float(values[0] if len(values) else 0.5)
    if form == "2d":
        return a.reshape(-1, 1) if len(a) % 2 else a.reshape(2, -1)
    if form == "none":
        return None
    if form == "nested_ragged":
        return [list(values), [1.0]]
    raise AssertionError(form)


def _offsets_form(values, form):
    if form == "int64":
        return np.array(values, dtype=np.int64)
    if form == "list":
        return [int(v) for v in values]
    if form == "int32":
        return np.array(values, dtype=np.int64).astype(np.int32)  # 2^62 wraps
    if form == "uint64":
        return np.array([v % 2 ** 64 for v in values], dtype=np.uint64)
    if form == "float64":
        return np.array(values, dtype=float) + 0.25  # truncated toward zero
    if form == "object":
        return np.array([int(v) for v in values], dtype=object)
    return as_form([float(v) for v in values], form)


OFFSET_FORMS = ["int64"] * 6 + ["list", "int32", "uint64", "float64", "object", "strided"]


@st.composite
def _rule(draw, wild, smallest=1):
    """Gauss-Legendre of 1..9 nodes, odd sizes included, sometimes spoiled."""
    gx, gw = np.polynomial.legendre.leggauss(draw(st.integers(smallest, 9)))
    spoil = draw(st.sampled_from(["none"] * 8 + ["nan_node", "nodes_outside", "zero_weights",
                                                 "negative_weights", "inf_weight",
                                                 "lengths_differ", "empty", "2d", "list",
                                                 "misaligned"]))
    if not wild and spoil not in ("list", "misaligned") or spoil == "misaligned" and UNDER_ASAN:
        spoil = "none"
    gx, gw = gx.copy(), gw.copy()
    if spoil == "nan_node":
        gx[-1] = NAN
    elif spoil == "nodes_outside":
        gx = 3.0 * gx
    elif spoil == "zero_weights":
        gw[:] = 0.0
    elif spoil == "negative_weights":
        gw = -gw
    elif spoil == "inf_weight":
        gw[0] = INF
    elif spoil == "lengths_differ":
        gw = np.append(gw, 0.5)
    elif spoil == "empty":
        gx, gw = gx[:0], gw[:0]
    elif spoil == "2d":
        gx = gx.reshape(1, -1)
    elif spoil == "list":
        gx, gw = list(gx), list(gw)
    elif spoil == "misaligned":
        gx, gw = Misaligned(gx), Misaligned(gw)
    return gx, gw


ODD_SCALARS = ["int", "np_float32", "np_float64", "complex", "text", "none"]


def _float_scalar(draw, lo, hi, special, odd):
    """A float argument: a Python float, or when `odd` another type."""
    v = draw(_number(lo, hi, special))
    kind = draw(st.sampled_from(ODD_SCALARS)) if odd else "float"
    if kind == "int":
        return int(v) if math.isfinite(v) and abs(v) < 2.0 ** 62 else 3
    if kind == "np_float32":
        with np.errstate(over="ignore"):
            return np.float32(v)
    if kind == "np_float64":
        return np.float64(v)
    if kind == "complex":
        return complex(v, 0.0)
    if kind == "text":
        return repr(v)
    if kind == "none":
        return None
    return v


def _k_m(draw, special):
    re_ = draw(_number(0.1, 10.0, special))
    im = draw(_number(-3.0, 0.0, special))
    odd = ["float", "int", "np_complex64"] + (["text"] if special else [])
    kind = draw(st.sampled_from(["complex"] * 12 + odd))
    if kind == "float":
        return re_
    if kind == "int":
        return int(re_) if math.isfinite(re_) and abs(re_) < 2.0 ** 62 else 2
    if kind == "np_complex64":
        with np.errstate(over="ignore", invalid="ignore"):
            return np.complex64(complex(re_, im))
    if kind == "text":
        return "1.5-0.1j"
    return complex(re_, im)


def _int_arg(draw, small, large):
    kind = draw(st.sampled_from(["small"] * 30 + ["large"] * 3 + ["np_int32", "float",
                                                                   "too_big"]))
    if kind == "large":
        return draw(st.sampled_from(large))
    if kind == "np_int32":
        return np.int32(draw(small))
    if kind == "float":
        return float(draw(small))
    if kind == "too_big":
        return draw(st.sampled_from([2 ** 31, -2 ** 31 - 1, 2 ** 64]))
    return draw(small)


def _lengths(draw, n, count):
    """count lengths equal to n, or once in six one of them off by one."""
    lens = [n] * count
    if draw(st.integers(0, 5)) == 0:
        i = draw(st.integers(0, count - 1))
        lens[i] = max(0, n + draw(st.sampled_from([-1, 1])))
    return lens


@st.composite
def _batch_case(draw):
    # Work per triple is bounded by the bisection depth: at depth <= 6 every
    # adaptive piece spends at most 3 * 9 * 2^7 integrand calls, some 0.7
    # million for the whole triple however hostile the values.  Deep
    # bisection only comes with tame values, which converge in a few
    # thousand calls.
    deep = draw(st.integers(0, 7)) == 0
    wild = not deep and draw(st.booleans())
    special = SPECIAL_BATCH if wild else None
    n = draw(st.integers(0, 6))
    lens = _lengths(draw, n, 3)
    rho = draw(st.lists(_number(0.0, 10.0, special), min_size=lens[0], max_size=lens[0]))
    z = draw(st.lists(_number(0.0, 3.0, special), min_size=lens[1], max_size=lens[1]))
    zp = draw(st.lists(_number(-3.0, 0.0, special), min_size=lens[2], max_size=lens[2]))
    arrays = [rho, z, zp]
    bad = draw(st.sampled_from([None] * 9 + [0, 1, 2]))
    forms = [draw(st.sampled_from(FLOAT_FORMS)) for _ in arrays]
    if bad is not None:
        forms[bad] = draw(st.sampled_from(BAD_FORMS))
    rho, z, zp = (as_form(v, f) for v, f in zip(arrays, forms))
    # At most one float argument of another type per call, in wild calls.
    odd = draw(st.sampled_from([None] * 3 + ["k_p", "rtol", "lam_mult", "detour"])) \
        if wild else None
    k_p = _float_scalar(draw, 0.1, 10.0, special, odd == "k_p")
    k_m = _k_m(draw, special)
    if deep:
        rtol = draw(st.floats(1e-7, 1e-2))
        depth = draw(st.sampled_from([20, 30, 64, 65, 1000, 10 ** 6, 2 ** 31 - 1]))
    else:
        rtol = _float_scalar(draw, 1e-10, 1e-2, special, odd == "rtol")
        depth = _int_arg(draw, st.integers(-3, 6), [-2 ** 31, -1000] if wild else [0])
    lam_mult = _float_scalar(draw, 0.5, 40.0, special, odd == "lam_mult")
    detour = _float_scalar(draw, 0.0, 2.0, special, odd == "detour")
    # Deep bisection with a one- or two-node rule can legitimately take
    # seconds to reach rtol (its error falls only as h^2 or h^4).
    gx, gw = draw(_rule(wild, smallest=5 if deep else 1))
    return (k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw)


def _height(hi, special):
    plain = st.one_of(st.just(0.0), st.floats(0.05, hi))
    return st.one_of(plain, plain, plain, st.sampled_from(special)) if special else plain


# Column radii so large that no machine can hold their rule: the head alone
# spans more than 1e10 J0 periods for k >= 0.1.
HUGE_RHO = [1e12, 1e300, INF]


def _perturb_offsets(draw, off):
    how = draw(st.sampled_from(["none"] * 10 + ["decreasing", "past_end", "start_at_1",
                                                "negative", "drop_one", "add_one", "huge"]))
    off = list(off)
    if how == "decreasing" and len(off) >= 3:
        off[1] = off[-1] + 1
    elif how == "past_end":
        off[-1] += 1
    elif how == "start_at_1":
        off[0] = 1
    elif how == "negative" and len(off) >= 3:
        off[1] = -1
    elif how == "drop_one":
        off = off[:-1]
    elif how == "add_one":
        off = off + [off[-1]]
    elif how == "huge" and len(off) >= 2:
        off[-2] = 2 ** 62
    return off


@st.composite
def _columns_case(draw):
    # Rule sizes: at most 9 nodes times 2^4 panels per interval, and the
    # value pools keep the interval count in the thousands, so a rule has
    # well under a million nodes; a big p only comes with a radius whose
    # rule is refused before anything is built.
    big_p = draw(st.integers(0, 5)) == 0
    wild = not big_p and draw(st.booleans())
    special = SPECIAL_COLUMNS if wild else None
    nc = draw(st.integers(0, 3))
    sizes = [draw(st.integers(0, 2)) for _ in range(nc)]
    n = sum(sizes)
    if big_p:
        rho = [draw(st.sampled_from(HUGE_RHO)) for _ in range(nc)]
    else:
        rho = [draw(st.one_of(_number(0.0, 10.0, special), st.sampled_from(HUGE_RHO)))
               if wild else draw(_number(0.0, 10.0, None)) for _ in range(nc)]
    offsets = _perturb_offsets(draw, [0] + [int(c) for c in np.cumsum(sizes)])
    lens = _lengths(draw, n, 2)
    # Heights are 0 or at least 0.05 apart from the edge pool: the far-pair
    # trim sets the real-axis end to 60 / s_min when |k_m| or lam_mult is
    # huge, and s_min = 1e-5 would legitimately ask for a rule of a million
    # J0 periods (seconds and gigabytes).
    z = draw(st.lists(_height(3.0, special), min_size=lens[0], max_size=lens[0]))
    zp = [-v for v in draw(st.lists(_height(3.0, special), min_size=lens[1],
                                    max_size=lens[1]))]
    arrays = [rho, z, zp]
    bad = draw(st.sampled_from([None] * 9 + [0, 1, 2, 3]))
    forms = [draw(st.sampled_from(FLOAT_FORMS)) for _ in arrays]
    if big_p and forms[0] in ("int64", "bool"):
        forms[0] = "float64"  # those would turn the huge radii into 0 or 1
    off_form = draw(st.sampled_from(OFFSET_FORMS))
    if bad == 3:
        off_form = draw(st.sampled_from(BAD_FORMS))
    elif bad is not None:
        forms[bad] = draw(st.sampled_from(BAD_FORMS))
    rho, z, zp = (as_form(v, f) for v, f in zip(arrays, forms))
    offsets = _offsets_form(offsets, off_form)
    odd = draw(st.sampled_from([None] * 3 + ["k_p", "lam_mult", "detour"])) if wild else None
    if big_p:
        k_p = draw(st.floats(0.1, 10.0))
        k_m = complex(draw(st.floats(0.1, 10.0)), draw(st.floats(-3.0, 0.0)))
        p = draw(st.integers(5, 20))
    else:
        k_p = _float_scalar(draw, 0.1, 10.0, special, odd == "k_p")
        k_m = _k_m(draw, special)
        p = _int_arg(draw, st.integers(0, 4), [-1, 21, -2 ** 31, 2 ** 31 - 1])
    lam_mult = _float_scalar(draw, 0.5, 40.0, special, odd == "lam_mult")
    detour = _float_scalar(draw, 0.0, 2.0, special, odd == "detour")
    n_threads = _int_arg(draw, st.integers(-2, 4), [1000, -2 ** 31, 2 ** 31 - 1])
    gx, gw = draw(_rule(wild))
    return (k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads, gx, gw)


FUZZ = settings(max_examples=FUZZ_EXAMPLES, deadline=None, derandomize=True, database=None,
                # No shrinking: one failing call is reported as generated,
                # and a hang would cost its whole time bound per attempt.
                phases=[Phase.explicit, Phase.generate],
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
                print_blob=False)


@FUZZ
@given(args=_batch_case())
def test_batch_any_arguments(worker, args):
    run_case(worker, BATCH, args)


@FUZZ
@given(args=_columns_case())
def test_columns_any_arguments(worker, args):
    run_case(worker, COLUMNS, args)


# Edges the generator reaches rarely or not at all, each with the outcome
# the checks promise.  Calls that crashed or hung would be added here as
# regressions (none found so far).
_G4 = tuple(np.polynomial.legendre.leggauss(4))
_ONE_COL = (np.array([0.5]), np.array([0, 2]), np.array([0.1, 0.2]), np.array([-0.1, -0.2]))
EDGE_CASES = {
    # unsigned 2^64 - 1 arrives as -1 once forced to a signed offset
    "columns_offsets_uint64_max": (COLUMNS, (
        1.0, 1.5, np.array([0.5, 0.5]), np.array([0, 2 ** 64 - 1, 2], dtype=np.uint64),
        np.array([0.1, 0.2]), np.array([-0.1, -0.2]), 20.0, 2, 0.5, 0, *_G4), "ValueError"),
    "columns_offsets_float_1e300": (COLUMNS, (
        1.0, 1.5, np.array([0.5, 0.5]), np.array([0.0, 1e300, 2.0]), np.array([0.1, 0.2]),
        np.array([-0.1, -0.2]), 20.0, 2, 0.5, 0, *_G4), "ValueError"),
    "columns_n_threads_int_min": (COLUMNS, (1.0, 1.5, *_ONE_COL, 20.0, 2, 0.5, -2 ** 31, *_G4),
                                  "returned"),
    "columns_n_threads_int_max": (COLUMNS, (1.0, 1.5, *_ONE_COL, 20.0, 2, 0.5, 2 ** 31 - 1, *_G4),
                                  "returned"),
    # |k_m| = DBL_MAX: the real-axis end passes its check, the head end is inf
    "columns_k_m_dbl_max": (COLUMNS, (
        1.0, MAXF, np.array([0.0, 1e-300]), np.array([0, 1, 2]), np.array([0.1, 0.0]),
        np.array([-0.1, 0.0]), 1e-300, 2, 0.5, 0, *_G4), "MemoryError"),
    "batch_k_m_dbl_max": (BATCH, (1.0, MAXF, [0.0, 1e-300], [0.1, 0.0], [-0.1, 0.0], 1e-6,
                                  1e-300, 20, 0.5, *_G4), "returned"),
    # s = 5e-324: 60 / s overflows, so no far-pair trim
    "columns_subnormal_height": (COLUMNS, (
        1.0, 1.5, np.array([5e-324, 0.0]), np.array([0, 1, 2]), np.array([5e-324, 5e-324]),
        np.array([0.0, -0.0]), 20.0, 2, 0.5, 0, *_G4), "returned"),
    "batch_depth_int_min": (BATCH, (1.0, 1.5 - 0.1j, [0.5, 0.0], [0.1, 0.3], [-0.1, 0.0], 1e-6,
                                    20.0, -2 ** 31, 0.5, *_G4), "returned"),
    "batch_depth_int_max": (BATCH, (1.0, 1.5 - 0.1j, [0.5, 0.0], [0.1, 0.3], [-0.1, 0.0], 1e-6,
                                    20.0, 2 ** 31 - 1, 0.5, *_G4), "returned"),
    "batch_gauss_101": (BATCH, (1.0, 1.5 - 0.1j, [0.5], [0.1], [-0.1], 1e-6, 20.0, 20, 0.5,
                                *np.polynomial.legendre.leggauss(101)), "returned"),
    "columns_gauss_101": (COLUMNS, (1.0, 1.5 - 0.1j, *_ONE_COL, 20.0, 0, 0.5, 0,
                                    *np.polynomial.legendre.leggauss(101)), "returned"),
    "columns_gauss_nodes_inf": (COLUMNS, (1.0, 1.5, *_ONE_COL, 20.0, 2, 0.5, 0,
                                          np.array([INF, -INF]), np.array([1.0, 1.0])),
                                "returned"),
}

# Misaligned float64 buffers (as Dask hands over deserialised messages) are
# copied by numpy before the extension reads them, instead of being read
# through misaligned doubles (which UBSan reports).
UNALIGNED_CASES = {
    "batch_unaligned_arrays": (BATCH, (
        1.0, 1.5 - 0.1j, Misaligned([0.5, 1.0, 0.0]), Misaligned([0.1, 0.2, 0.3]),
        Misaligned([-0.1, -0.2, 0.0]), 1e-8, 20.0, 20, 0.5, Misaligned(_G4[0]),
        Misaligned(_G4[1])), "returned"),
    "columns_unaligned_arrays": (COLUMNS, (
        1.0, 1.5 - 0.1j, Misaligned([0.5]), np.array([0, 2]), Misaligned([0.1, 0.2]),
        Misaligned([-0.1, -0.2]), 20.0, 2, 0.5, 0, Misaligned(_G4[0]), Misaligned(_G4[1])),
        "returned"),
}


@pytest.mark.parametrize("which, args, kind",
                         list(EDGE_CASES.values()) + list(UNALIGNED_CASES.values()),
                         ids=list(EDGE_CASES) + list(UNALIGNED_CASES))
def test_edge_cases(worker, which, args, kind):
    answer = run_case(worker, which, args)
    assert (answer["type"] if answer["kind"] == "raised" else "returned") == kind, answer


@pytest.mark.parametrize("which", [BATCH, COLUMNS], ids=["batch", "columns"])
def test_misaligned_input_reads_the_same_values(which):
    """The copy numpy makes of a misaligned buffer must carry the values."""
    gx, gw = np.polynomial.legendre.leggauss(6)
    if which == BATCH:
        data = ([0.5, 1.0, 0.0], [0.1, 0.2, 0.3], [-0.1, -0.2, 0.0], gx, gw)
        call = lambda r, z, zp, x, w: accel.near_interface_six_batch(
            1.0, 1.5 - 0.1j, r, z, zp, 1e-8, 20.0, 20, 0.5, x, w)
    else:
        data = ([0.5], [0.1, 0.2], [-0.1, -0.2], gx, gw)
        call = lambda r, z, zp, x, w: accel.near_interface_six_columns(
            1.0, 1.5 - 0.1j, r, np.array([0, 2]), z, zp, 20.0, 2, 0.5, 0, x, w)
    aligned = call(*(np.array(a, dtype=float) for a in data))
    moved_args = [Misaligned(a).array() for a in data]
    assert not any(a.flags.aligned for a in moved_args)
    moved = call(*moved_args)
    assert aligned.tobytes() == moved.tobytes()


# ---------------------------------------------------------------------------
# NaN in, NaN out

def _one_row(which, k_p=1.0, gx=_G4[0], gw=_G4[1]):
    if which == BATCH:
        return accel.near_interface_six_batch(k_p, 1.5 - 0.1j, [1.0], [0.1], [-0.1], 1e-8,
                                              20.0, 20, 0.5, gx, gw)[0]
    return accel.near_interface_six_columns(k_p, 1.5 - 0.1j, np.array([1.0]), np.array([0, 1]),
                                            np.array([0.1]), np.array([-0.1]), 20.0, 2, 0.5,
                                            1, gx, gw)[0]


# Regression: the column path skipped a block of nodes whose exponents were
# all below -746, and a NaN exponent never raised the block's maximum, so a
# block of NaN nodes counted as dead and the rows came back as exact zeros.
# Such a block is now summed and the NaN reaches the row.
NAN_CASES = [
    pytest.param(which, over,
                 id="%s-%s" % ("batch" if which == BATCH else "columns", name))
    for which in (BATCH, COLUMNS)
    for name, over in [("k_p_nan", dict(k_p=NAN)),
                       ("gauss_nodes_nan", dict(gx=np.array([NAN]), gw=np.array([1.0])))]
]


@pytest.mark.parametrize("which, over", NAN_CASES)
def test_nan_input_gives_nan_rows(which, over):
    # Neither path refuses these values; a row of plausible numbers (zeros)
    # would pass for a result, a NaN row cannot.
    assert np.isnan(_one_row(which, **over)).all()


# ---------------------------------------------------------------------------
# Threads: calls from several Python threads at once

GL16 = np.polynomial.legendre.leggauss(16)


def _thread_calls():
    """Two calls of each function on different inputs, each a few tenths of
    a second of work, so that all four are in flight together."""
    rng = np.random.default_rng(2024)
    calls = []
    for k_m in (KM_LOSSY, 1.5 - 0.01j):
        n = 300
        rho = rng.uniform(0.0, 30.0, n)
        z = rng.uniform(0.0, 1.0, n)
        zp = -rng.uniform(0.0, 1.0, n)
        rho[::7] = 0.0
        calls.append((accel.near_interface_six_batch,
                      (1.0, k_m, rho, z, zp, 1e-11, 20.0, 30, 0.5, *GL16)))
        nc, per = 24, 30
        crho = rng.uniform(0.0, 30.0, nc)
        off = np.arange(nc + 1, dtype=np.int64) * per
        off[5] = off[4]  # one empty column
        cz = rng.uniform(0.0, 1.0, nc * per)
        czp = -rng.uniform(0.0, 1.0, nc * per)
        calls.append((accel.near_interface_six_columns,
                      (1.0, k_m, crho, off, cz, czp, 20.0, 4, 0.5, 0, *GL16)))
    return calls


LOOP = 300_000


def test_threads_get_serial_bits_and_leave_the_interpreter_free():
    calls = _thread_calls()
    serial = [fn(*args) for fn, args in calls]
    for out in serial:
        assert np.isfinite(out).all()

    results = [None] * len(calls)
    entered = [threading.Event() for _ in calls]
    returned = [threading.Event() for _ in calls]
    start = threading.Barrier(len(calls))

    def run(i):
        fn, args = calls[i]

        # The profile hook sees the C function being entered and left, so
        # "inside the call" is known exactly, not guessed from the clock.
        def hook(frame, event, arg):
            if arg is fn:
                (entered if event == "c_call" else returned)[i].set()

        start.wait()
        sys.setprofile(hook)
        try:
            results[i] = fn(*args)
        finally:
            sys.setprofile(None)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for e in entered:
        assert e.wait(60 * SLOWDOWN)
    # Pure-Python work while every call is under way.  A call that kept the
    # interpreter lock would stop this loop until it returned, and the
    # others would finish their work meanwhile.  Measured on two cores: the
    # loop takes 0.04 s beside the calls' eight OpenMP threads, the first
    # call returns after about 0.5 s.
    count = 0
    for _ in range(LOOP):
        count += 1
    still_running = [not r.is_set() for r in returned]
    for t in threads:
        t.join()

    for i, (out, want) in enumerate(zip(results, serial)):
        assert out.tobytes() == want.tobytes(), "call %d differs from its serial result" % i
    assert count == LOOP
    assert all(still_running), "calls that returned before the Python loop ended: %s" % [
        i for i, r in enumerate(still_running) if not r]


# ---------------------------------------------------------------------------
# Memory: repeated calls, including failing ones, hold no memory

PAGE = os.sysconf("SC_PAGE_SIZE")


def _rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def _raises(exc, fn, *args):
    try:
        fn(*args)
    except exc:
        return
    raise AssertionError("%s not raised" % exc.__name__)


def _leak_kinds():
    """(name, calls, one call) for every way a call can end.  Each is sized
    so that keeping the one big object the binding makes per call (its
    result array, or its float64 copy of float32 inputs) would add well over
    RSS_BOUND in `calls` calls: 15 to 48 MB."""
    batch, columns = accel.near_interface_six_batch, accel.near_interface_six_columns
    g1 = np.polynomial.legendre.leggauss(1)
    # Cheapest triples there are (rho = 0, a one-node rule, no bisection):
    # a few microseconds each.
    n = 200
    rho, z, zp = np.zeros(n), np.full(n, 0.3), np.full(n, -0.2)
    # One triple whose tail never settles: the batch raises after all rows.
    rho_q, z_q, zp_q = rho.copy(), z.copy(), zp.copy()
    z_q[-1], zp_q[-1] = 1e-300, 0.0
    big = 20_000
    f32 = np.linspace(0.1, 1.0, big, dtype=np.float32)
    z_bad = np.full(big, 0.3, np.float32)
    z_bad[-1] = -1.0  # checked after all of it was converted
    m = 2000
    cz, czp = np.linspace(0.0, 1.0, m), -np.linspace(0.1, 1.0, m)
    one = np.array([0, m])
    return [
        ("batch_rows", 1000, lambda: batch(1.0, 1.5 - 0.1j, rho, z, zp, 0.5, 20.0, 0, 0.5, *g1)),
        ("batch_runtime_error", 800, lambda: _raises(
            RuntimeError, batch, 1.0, 1.5 - 0.1j, rho_q, z_q, zp_q, 0.5, 20.0, 0, 0.5, *g1)),
        ("batch_value_error", 100, lambda: _raises(
            ValueError, batch, 1.0, 1.5 - 0.1j, f32, z_bad, -f32, 1.0, 20.0, 0, 0.5, *g1)),
        ("batch_type_error", 100, lambda: _raises(
            TypeError, batch, 1.0, 1.5 - 0.1j, f32, f32, -f32, 1.0, 20.0, 0.0, 0.5, *g1)),
        ("columns_rows", 200, lambda: columns(
            1.0, 1.5 - 0.1j, np.array([0.5]), one, cz, czp, 20.0, 0, 0.5, 0, *g1)),
        ("columns_memory_error", 200, lambda: _raises(
            MemoryError, columns, 1.0, 1.5 - 0.1j, np.array([1e12]), one, cz, czp, 20.0, 0,
            0.5, 0, *g1)),
        ("columns_value_error", 100, lambda: _raises(
            ValueError, columns, 1.0, 1.5 - 0.1j, np.array([0.5]), np.array([0, big]), z_bad,
            -f32, 20.0, 0, 0.5, 0, *g1)),
    ]


# Allowed growth over all kinds together.  Without a leak the loops below
# moved RSS by 0.0 MB in every run here (the warm-up fills the allocator and
# interpreter caches); each kind would leak 15 MB or more if it kept its
# per-call object, and one that kept the result rows of "batch_rows" was
# measured at 17.8 MB.
RSS_BOUND = 8 << 20


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's quarantine holds freed memory")
def test_repeated_calls_do_not_grow_memory():
    kinds = _leak_kinds()
    for _, calls, fn in kinds:  # warm-up: thread pools, allocator arenas, caches
        for _ in range(max(calls // 10, 20)):
            fn()
    start = _rss()
    growth = {}
    for name, calls, fn in kinds:
        before = _rss()
        for _ in range(calls):
            fn()
        growth[name] = (_rss() - before) / 2 ** 20
    total = _rss() - start
    assert total < RSS_BOUND, "RSS grew by %.1f MB; per kind (MB): %s" % (
        total / 2 ** 20, {k: round(v, 2) for k, v in growth.items()})


# ---------------------------------------------------------------------------
# A capped address space (RLIMIT_AS)
#
# tests/test_column_path.py already checks that column rules too large for
# the cap raise MemoryError and leave the process usable.  Here: the result
# rows of either path cannot be allocated, and a first call made after the
# cap, when OpenMP has not created its threads yet.

_CAP_SCRIPT = r"""
import json, resource, sys
import numpy as np
from tovrane._near_interface_accel import near_interface_six_batch as batch
from tovrane._near_interface_accel import near_interface_six_columns as columns

which, warm, headroom = sys.argv[1], sys.argv[2] == "warm", int(sys.argv[3]) << 20
gx, gw = np.polynomial.legendre.leggauss(8)

def call(rho, z, zp):
    if which == "batch":
        return batch(1.0, 1.5 - 0.1j, rho, z, zp, 1e-8, 20.0, 20, 0.5, gx, gw)
    off = np.array([0, len(z)])
    return columns(1.0, 1.5 - 0.1j, np.array([0.5]), off, z, zp, 20.0, 2, 0.5, 0, gx, gw)

def small():
    return call(np.array([0.5, 0.5]), np.array([0.3, 0.0]), np.array([-0.2, 0.0]))

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

def report(step, fn):
    try:
        out = fn()
        res = dict(step=step, kind="returned", bits=out.tobytes().hex())
    except Exception as exc:
        res = dict(step=step, kind=type(exc).__name__, message=str(exc))
    print(json.dumps(res), flush=True)

# Two million rows need 192 MB of result: more than any headroom used here.
n = 2_000_000
big = (np.full(n, 0.5), np.full(n, 0.3), np.full(n, -0.2))
if warm:
    report("before_cap", small)   # OpenMP's threads exist from here on
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + headroom, hard))
report("small", small)
report("rows_too_large", lambda: call(*big))
report("small_again", small)
"""

CAP_CASES = [
    pytest.param(which, "warm", 64, id="%s-threads_started-64MB" % which)
    for which in ("batch", "columns")
] + [
    # libgomp ends the process ("Thread creation failed") if a team's thread
    # stacks (8 MB each) cannot be mapped; the extension shrinks the team.
    pytest.param(which, "cold", 4, id="%s-first_call_after_cap-4MB" % which)
    for which in ("batch", "columns")
]


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves terabytes of address space")
@pytest.mark.parametrize("which, start, headroom_mb", CAP_CASES)
def test_capped_address_space(which, start, headroom_mb):
    proc = run_isolated(_CAP_SCRIPT, which, start, headroom_mb, threads=2)
    steps = {}
    for line in proc.stdout.splitlines():
        if line.startswith("{"):
            d = json.loads(line)
            steps[d["step"]] = d
    assert proc.returncode == 0 and set(steps) >= {"small", "rows_too_large", "small_again"}, \
        "status %s, steps %s\n%s" % (proc.returncode, sorted(steps), proc.stderr[-2000:])
    small, big, again = steps["small"], steps["rows_too_large"], steps["small_again"]
    assert small["kind"] in ("returned", "MemoryError"), small
    assert big["kind"] == "MemoryError", big
    assert again["kind"] == "returned", again
    if small["kind"] == "returned":
        assert again["bits"] == small["bits"]
    if "before_cap" in steps:
        assert again["bits"] == steps["before_cap"]["bits"]


# The check that keeps libgomp from ending the process must not shrink a team
# that can be created: after one call the process holds the whole team.
_TEAM_SCRIPT = r"""
import os, sys
import numpy as np
from tovrane import _near_interface_accel as accel
gx, gw = np.polynomial.legendre.leggauss(8)
r = np.full(8, 0.5); z = np.full(8, 0.3); zp = np.full(8, -0.2)
before = len(os.listdir("/proc/self/task"))   # numpy's BLAS may hold threads too
if sys.argv[1] == "batch":
    accel.near_interface_six_batch(1.0, 1.5 - 0.1j, r, z, zp, 1e-8, 20.0, 20, 0.5, gx, gw)
else:
    accel.near_interface_six_columns(1.0, 1.5 - 0.1j, r[:1], np.array([0, 8]), z, zp,
                                     20.0, 2, 0.5, 0, gx, gw)
print(len(os.listdir("/proc/self/task")) - before)
"""


@pytest.mark.parametrize("which", ["batch", "columns"])
@pytest.mark.parametrize("threads", ["1", "3"])
def test_team_is_not_shrunk(which, threads):
    out = run_isolated(_TEAM_SCRIPT, which, threads=threads, timeout=60)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout.split()[-1]) == int(threads) - 1   # the caller is one of the team
