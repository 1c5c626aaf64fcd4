"""The C++ and C library, used as a C++ solver would use it.

One plain CMake build of the library (no Python involved), installed into a
prefix of its own; the test programs (tests/cpp) and the examples are then
built against the INSTALLED package through find_package, as one project.
The build is kept in build/cpp-tests/ for the next run (see ``built``).  Their results, written as hex floats, must equal the Python
low-level functions' bit for bit at the same settings and Gauss rule, and
their error messages the Python package's.  Skipped without cmake or a C/C++
compiler.
"""

from __future__ import annotations

import fcntl
import json
import math
import os
import re
import shutil
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import tovrane
from conftest import MSG_RULE_TOO_LARGE
from tovrane import _accuracy, _checks, _core, _router, _settings
from tovrane._metric import component_error

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

def _missing():
    """What the library's build needs and this machine lacks (.ci/run installs it)."""
    tools = [t for t in ("cmake", "g++", "gcc", "pkg-config") if not shutil.which(t)]
    headers = {"zip.h": "libzip-dev", "openssl/evp.h": "libssl-dev",
               "nlohmann/json.hpp": "nlohmann-json3-dev"}
    dirs = ("/usr/include", "/usr/local/include")
    return tools + [pkg for hdr, pkg in headers.items()
                    if not any(os.path.isfile(os.path.join(d, hdr)) for d in dirs)]


pytestmark = pytest.mark.skipif(bool(_missing()),
                                reason=f"the C++ library's build needs {', '.join(_missing())}")


def _cmake(*args, cwd=None):
    r = subprocess.run(["cmake", *args], capture_output=True, text=True, cwd=cwd, timeout=900)
    assert r.returncode == 0, f"cmake {' '.join(args)} failed:\n{r.stdout[-4000:]}\n{r.stderr[-4000:]}"
    return r.stdout


# The consumers of the installed package, configured as one project (one
# compiler detection for all of them).
_CONSUMERS = """cmake_minimum_required(VERSION 3.18...3.31)
project(tovrane_consumers LANGUAGES C CXX)
{subdirs}
"""


@pytest.fixture(scope="module")
def built():
    """The library built and installed, the test programs and example built against it.

    The build directory is kept (build/cpp-tests/ of this checkout, locked
    while in use): a later run rebuilds only what changed, as ninja or make
    decide from their dependencies.  Delete it for a build from scratch.
    """
    top = os.path.join(ROOT, "build", "cpp-tests")
    os.makedirs(top, exist_ok=True)
    gen = ["-G", "Ninja"] if shutil.which("ninja") else []
    prefix = os.path.join(top, "prefix")
    lib, cons = os.path.join(top, "lib"), os.path.join(top, "consumers")
    consumers = [("check", "tests/cpp"), ("example", "examples/cpp")]
    if shutil.which("gfortran"):
        consumers.append(("fortran", "examples/fortran"))
    with open(os.path.join(top, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # Release: the library's own -O3 and flags, as the pip build's modules.
        if not os.path.isfile(os.path.join(lib, "CMakeCache.txt")):
            _cmake("-S", ROOT, "-B", lib, *gen, "-DCMAKE_BUILD_TYPE=Release")
        _cmake("--build", lib, "-j2")
        _cmake("--install", lib, "--prefix", prefix)
        src = os.path.join(top, "consumers-src")
        os.makedirs(src, exist_ok=True)
        text = _CONSUMERS.format(subdirs="\n".join(
            f'add_subdirectory("{os.path.join(ROOT, d)}" {name})' for name, d in consumers))
        listfile = os.path.join(src, "CMakeLists.txt")
        if not os.path.isfile(listfile) or open(listfile).read() != text:
            with open(listfile, "w") as fh:
                fh.write(text)
        # The consumers build at -O0: the numerics are compiled in the library, so
        # the bits do not depend on how the consumer is built.
        if not os.path.isfile(os.path.join(cons, "CMakeCache.txt")):
            _cmake("-S", src, "-B", cons, *gen, "-DCMAKE_BUILD_TYPE=Debug",
                   f"-DCMAKE_PREFIX_PATH={prefix}")
        _cmake("--build", cons, "-j2")
    out = {"prefix": Path(prefix)}
    out.update((name, Path(cons) / name) for name, _ in consumers)
    return out


def _run(program, lines):
    r = subprocess.run([str(program)], input="\n".join(lines) + "\n", capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    got = r.stdout.splitlines()
    assert len(got) == len(lines), r.stdout + r.stderr
    return got


def api(built, *lines):
    return _run(built["check"] / "check_api", lines)


def capi(built, *lines):
    return _run(built["check"] / "check_c", lines)


def h(x):
    return float(x).hex()


def values(line):
    """An "ok v0 v1 ..." line -> complex (n, 6)."""
    assert line.startswith("ok"), line
    v = np.array([float.fromhex(t) for t in line.split()[1:]])
    return (v[0::2] + 1j * v[1::2]).reshape(-1, 6)


def assert_bitwise(a, b):
    a, b = np.ascontiguousarray(a), np.ascontiguousarray(b)
    assert a.shape == b.shape
    np.testing.assert_array_equal(a.view(np.uint64), b.view(np.uint64))


def rule(built, n):
    line = api(built, f"rule {n}")[0].split()
    v = np.array([float.fromhex(t) for t in line[1:]])
    return v[:n], v[n:]


def rule_tokens(gx=None, gw=None):
    return "0" if gx is None else " ".join([str(len(gx)), *map(h, gx), *map(h, gw)])


# ---------------------------------------------------------------------------
# The shared case table
# ---------------------------------------------------------------------------
MEDIA = [
    (1.0, complex(np.sqrt(10 - 5j))),     # lossy ground
    (0.21, 0.21 * complex(np.sqrt(20 - 18j))),
    (2.0, 1.0 - 0.5j),                    # |k_m| < k_p
    (1.0, 3.0 + 0j),                      # lossless
    (1.0, -0.5j),                         # purely imaginary below k_p
]
RHO = np.array([0.5, 3.0, 0.0, 12.0, 0.8])
Z = np.array([0.3, 0.0, 0.5, 1.5, 0.0])
ZP = np.array([-0.2, -1.0, 0.0, -0.7, -0.05])

POINT_SETTINGS = [
    dict(_settings.POINT),
    dict(rtol=1e-6, gauss=8, lam_mult=3.0, depth=12, detour=1.5),
]
COLUMN_SETTINGS = [
    dict(_settings.COLUMN),
    dict(p=3, gauss=12, lam_mult=2.5, detour=1.0),
]


def point_line(k_p, k_m, s, n_threads, rho, z, zp, gx=None, gw=None):
    return " ".join(["point", h(k_p), h(k_m.real), h(k_m.imag), h(s["rtol"]), str(s["gauss"]),
                     h(s["lam_mult"]), str(s["depth"]), h(s["detour"]), str(n_threads),
                     rule_tokens(gx, gw), str(len(rho)), *map(h, rho), *map(h, z), *map(h, zp)])


def column_line(k_p, k_m, s, n_threads, rho, offsets, z, zp, gx=None, gw=None):
    return " ".join(["column", h(k_p), h(k_m.real), h(k_m.imag), str(s["p"]), str(s["gauss"]),
                     h(s["lam_mult"]), h(s["detour"]), str(n_threads), rule_tokens(gx, gw),
                     str(len(rho)), *map(h, rho), *map(str, offsets), *map(h, z), *map(h, zp)])


# Columns of the case table: rho 0.5 (3 members), 4.0 (2), 0.0 (1).
COL_RHO = np.array([0.5, 4.0, 0.0])
COL_OFF = np.array([0, 3, 5, 6])
COL_Z = np.array([0.3, 0.0, 1.0, 0.2, 0.0, 0.5])
COL_ZP = np.array([-0.2, -1.0, 0.0, -0.4, -0.3, -0.1])


@pytest.mark.parametrize("k_p, k_m", MEDIA)
def test_point_path_bitwise(built, k_p, k_m):
    """six_batch (C++ and C API) at several settings and thread counts equals
    near_interface_six_batch with the same rule bit for bit."""
    lines, expected = [], []
    for s in POINT_SETTINGS:
        gx, gw = rule(built, s["gauss"])
        want = tovrane.near_interface_six_batch(k_p, k_m, RHO, Z, ZP, s["rtol"], s["lam_mult"],
                                                s["depth"], s["detour"], gx, gw)
        for nt in (1, 2):
            lines.append(point_line(k_p, k_m, s, nt, RHO, Z, ZP))
            expected.append(want)
    for got_cpp, got_c, want in zip(api(built, *lines), capi(built, *lines), expected):
        assert_bitwise(values(got_cpp), want)
        assert_bitwise(values(got_c), want)


@pytest.mark.parametrize("k_p, k_m", MEDIA)
def test_column_path_bitwise(built, k_p, k_m):
    """six_columns (C++ and C API) equals near_interface_six_columns bit for bit."""
    lines, expected = [], []
    for s in COLUMN_SETTINGS:
        gx, gw = rule(built, s["gauss"])
        for nt in (1, 2):
            expected.append(tovrane.near_interface_six_columns(
                k_p, k_m, COL_RHO, COL_OFF, COL_Z, COL_ZP, s["lam_mult"], s["p"], s["detour"],
                nt, gx, gw))
            lines.append(column_line(k_p, k_m, s, nt, COL_RHO, COL_OFF, COL_Z, COL_ZP))
    for got_cpp, got_c, want in zip(api(built, *lines), capi(built, *lines), expected):
        assert_bitwise(values(got_cpp), want)
        assert_bitwise(values(got_c), want)


def grid_line(k_p, k_m, s, n_threads, rho, z, zp, gx=None, gw=None):
    return " ".join(["grid", h(k_p), h(k_m.real), h(k_m.imag), str(s["p"]), str(s["gauss"]),
                     h(s["lam_mult"]), h(s["detour"]), str(n_threads), rule_tokens(gx, gw),
                     *(t for a in (rho, z, zp) for t in (str(len(a)), *map(h, a)))])


GRID_RHO = np.array([0.0, 0.5, 4.0])
GRID_Z = np.array([0.3, 0.0, 1.0, 0.2])
GRID_ZP = np.array([-0.2, -1.0, -0.05])
# more rows than one work item and tile takes (the blocking must not show)
_g = np.random.default_rng(8)
GRID_LARGE = (np.array([0.7, 2.5]), _g.uniform(0, 1.5, 70), -_g.uniform(0.01, 1.0, 9))


@pytest.mark.parametrize("k_p, k_m, grid", [(*m, (GRID_RHO, GRID_Z, GRID_ZP)) for m in MEDIA[:3]]
                         + [(*MEDIA[0], GRID_LARGE)])
def test_grid_bitwise(built, k_p, k_m, grid):
    """six_grid (C++ and C API) equals tovrane.six_grid at the same explicit
    settings and Gauss rule bit for bit, at any thread count."""
    lines, expected = [], []
    for s in COLUMN_SETTINGS:
        gx, gw = rule(built, s["gauss"])
        want = tovrane.six_grid(k_p, k_m, *grid, p=s["p"], gauss=(gx, gw),
                                lam_mult=s["lam_mult"], detour=s["detour"])
        for nt in (1, 2):
            lines.append(grid_line(k_p, k_m, s, nt, *grid))
            expected.append(want.reshape(-1, 6))
    for got_cpp, got_c, want in zip(api(built, *lines), capi(built, *lines), expected):
        assert_bitwise(values(got_cpp), want)
        assert_bitwise(values(got_c), want)


@pytest.mark.parametrize("rho, z, zp", [
    ([0.5, -1.0], GRID_Z, GRID_ZP),
    ([0.5, math.nan], GRID_Z, GRID_ZP),
    (GRID_RHO, [0.3, -0.1], GRID_ZP),
    (GRID_RHO, GRID_Z, [-0.2, 0.1]),
    ([0.5, 0.0], [0.0, 0.4], [-0.3, 0.0]),          # (0, 0, 0) is in the grid
    ([0.5, 2.0 ** 52], GRID_Z, GRID_ZP),
])
def test_grid_refusals(built, rho, z, zp):
    """Bad grids are refused with tovrane.six_grid's messages (C API: code 1)."""
    k_p, k_m = MEDIA[0]
    want = _python_message(lambda: tovrane.six_grid(k_p, k_m, rho, z, zp, p=1))
    line = grid_line(k_p, k_m, _settings.COLUMN, 1, rho, z, zp)
    assert api(built, line) == [f"err invalid {want}"]
    assert capi(built, line) == [f"err 1 {want}"]


def test_given_rule_reproduces_the_package(built):
    """With numpy's Gauss rule passed in, the C++ point and column paths give
    the public functions' bits (six_batch / six_columns at explicit settings)."""
    k_p, k_m = MEDIA[0]
    gx, gw = np.polynomial.legendre.leggauss(16)
    s = dict(_settings.POINT)
    sc = dict(_settings.COLUMN)
    got = api(built, point_line(k_p, k_m, s, 0, RHO, Z, ZP, gx, gw),
              f"point1 {h(k_p)} {h(k_m.real)} {h(k_m.imag)} {h(RHO[0])} {h(Z[0])} {h(ZP[0])}",
              column_line(k_p, k_m, sc, 0, COL_RHO, COL_OFF, COL_Z, COL_ZP, gx, gw))
    assert_bitwise(values(got[0]), tovrane.six_batch(k_p, k_m, RHO, Z, ZP, rtol=s["rtol"]))
    # six_point at the defaults uses the library's own rule.
    lib = rule(built, 16)
    assert_bitwise(values(got[1])[0], tovrane.near_interface_six_batch(
        k_p, k_m, RHO[:1], Z[:1], ZP[:1], s["rtol"], s["lam_mult"], s["depth"], s["detour"],
        *lib)[0])
    rho_members = np.repeat(COL_RHO, np.diff(COL_OFF))
    assert_bitwise(values(got[2]), tovrane.six_columns(k_p, k_m, rho_members, COL_Z, COL_ZP,
                                                       p=sc["p"]))


def _legendre_reference(n):
    """Nodes and weights of the n-point rule to 40 digits (Newton from numpy's nodes)."""
    mpmath = pytest.importorskip("mpmath")
    with mpmath.workdps(40):
        xs, ws = [], []
        for x0 in np.polynomial.legendre.leggauss(n)[0]:
            x = mpmath.mpf(float(x0))
            for _ in range(6):
                p = mpmath.legendre(n, x)
                d = n * (x * p - mpmath.legendre(n - 1, x)) / (x * x - 1)
                x -= p / d
            p = mpmath.legendre(n, x)
            d = n * (x * p - mpmath.legendre(n - 1, x)) / (x * x - 1)
            xs.append(x)
            ws.append(2 / ((1 - x * x) * d * d))
        return xs, ws


@pytest.mark.parametrize("n", [1, 2, 3, 8, 16, 24, 33, 64])
def test_gauss_rule_is_correctly_rounded(built, n):
    """The library's Gauss-Legendre rules: symmetric, nodes and weights within
    an ulp of a 40-digit reference."""
    gx, gw = rule(built, n)
    assert np.all(np.diff(gx) > 0) and np.all(gw > 0)
    assert_bitwise(gx, 0.0 - gx[::-1])
    xs, ws = _legendre_reference(n)
    for x, w, rx, rw in zip(gx, gw, xs, ws):
        assert abs(float(x - rx)) <= np.spacing(abs(x))
        assert abs(float(w - rw)) <= np.spacing(w)


def test_defaults_agree_with_python(built):
    """The C++ defaults and limits are the Python package's."""
    tok = api(built, "defaults")[0].split()[1:]
    f = float.fromhex
    p, c = _settings.POINT, _settings.COLUMN
    assert (f(tok[0]), int(tok[1]), f(tok[2]), int(tok[3]), f(tok[4])) == (
        p["rtol"], p["gauss"], p["lam_mult"], p["depth"], p["detour"])
    assert (int(tok[5]), int(tok[6]), f(tok[7]), f(tok[8])) == (
        c["p"], c["gauss"], c["lam_mult"], c["detour"])
    assert (f(tok[9]), f(tok[10]), int(tok[11]), int(tok[12]), int(tok[13])) == (
        _checks.K_MIN, _checks.K_MAX, _checks.GAUSS_MAX, _checks.DEPTH_MAX, _checks.P_MAX)


# ---------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------
BAD_MEDIA = [
    (0.0, 1 - 1j), (-0.5, 1 - 1j), (math.nan, 1 - 1j), (math.inf, 1 - 1j), (1e-101, 1 - 1j),
    (-1.2345678901234567e16, 1 - 1j), (1.0, 0j), (1.0, complex(math.inf, 0)),
    (1.0, complex(1, math.nan)), (1.0, 1e101 + 0j), (1.0, 1e-5 + 1e-3j), (1.0, complex(-0.0, 1.0)),
    (1.0, 2.5j), (1.0, -1 - 1j), (1.0, -2j), (1.0, -1j), (3.0, 123456.75 + 1j),
]


def _python_message(call):
    with pytest.raises(ValueError) as e:
        call()
    return f"{e.value}"


def test_media_messages(built):
    """Bad media are refused with the Python package's messages, by the C++
    API (InvalidArgument) and the C API (code 1 and the thread's message)."""
    lines = [f"media {h(k_p)} {h(k_m.real)} {h(k_m.imag)}" for k_p, k_m in BAD_MEDIA]
    s = dict(_settings.POINT)
    c_lines = [point_line(k_p, k_m, s, 1, RHO[:1], Z[:1], ZP[:1]) for k_p, k_m in BAD_MEDIA]
    for (k_p, k_m), got, got_c in zip(BAD_MEDIA, api(built, *lines), capi(built, *c_lines)):
        want = _python_message(lambda: tovrane.six_batch(k_p, k_m, 1.0, 0.5, -0.5))
        assert got == f"err invalid {want}"
        assert got_c == f"err 1 {want}"
    assert api(built, "media 0x1p+0 0x1.8p+0 -0x1p-1")[0] == "ok"


POINT_BAD = [dict(rtol=0.0), dict(rtol=1.0), dict(rtol=math.nan), dict(lam_mult=-1.0),
             dict(lam_mult=math.inf), dict(depth=0), dict(depth=65), dict(detour=0.0),
             dict(gauss=0), dict(gauss=65)]
COLUMN_BAD = [dict(p=-1), dict(p=21), dict(lam_mult=0.0), dict(detour=math.nan), dict(gauss=65)]


def test_settings_messages(built):
    """Bad expert settings get the public functions' messages."""
    k_p, k_m = MEDIA[0]
    lines, want = [], []
    for bad in POINT_BAD:
        lines.append(point_line(k_p, k_m, {**_settings.POINT, **bad}, 1, RHO, Z, ZP))
        want.append(_python_message(lambda: tovrane.six_batch(k_p, k_m, RHO, Z, ZP, **bad)))
    for bad in COLUMN_BAD:
        lines.append(column_line(k_p, k_m, {**_settings.COLUMN, **bad}, 1, COL_RHO, COL_OFF,
                                 COL_Z, COL_ZP))
        want.append(_python_message(lambda: tovrane.six_columns(k_p, k_m, RHO, Z, ZP, **bad)))
    # A rule given as (gw, gx), and one with a repeated node.
    gx, gw = np.polynomial.legendre.leggauss(6)
    sx = {**_settings.POINT, "gauss": 6}
    for rx, rw in ((gw, gx), (np.r_[gx[:3], gx[2:5]], gw)):
        lines.append(point_line(k_p, k_m, sx, 1, RHO, Z, ZP, rx, rw))
        want.append(_python_message(lambda: tovrane.six_batch(k_p, k_m, RHO, Z, ZP,
                                                              gauss=(rx, rw))))
    for got, got_c, w in zip(api(built, *lines), capi(built, *lines), want):
        assert got == f"err invalid {w}"
        assert got_c == f"err 1 {w}"


@pytest.mark.parametrize("rho, z, zp, rule_text", [
    (0.5, -0.1, -0.2, "need z >= 0 >= zp"),
    (0.5, 0.3, 0.1, "need z >= 0 >= zp"),
    (0.0, 0.0, 0.0, "need R > 0"),
    (-1.0, 0.3, -0.2, "need R > 0"),
    (math.nan, 0.3, -0.2, "need finite rho, z and zp"),
    (0.5, math.inf, -0.2, "need finite rho, z and zp"),
])
def test_bad_triples_refused(built, rho, z, zp, rule_text):
    """A bad triple is refused before any work, naming the rule and its index,
    by both paths and both APIs."""
    k_p, k_m = MEDIA[0]
    r = np.r_[RHO[:2], rho]
    zz, zzp = np.r_[Z[:2], z], np.r_[ZP[:2], zp]
    lines = [point_line(k_p, k_m, _settings.POINT, 1, r, zz, zzp),
             column_line(k_p, k_m, _settings.COLUMN, 1, [0.5, rho], [0, 2, 3],
                         np.r_[Z[:2], z], np.r_[ZP[:2], zp])]
    for got in api(built, *lines) + capi(built, *lines):
        assert got.startswith(("err invalid " + rule_text, "err 1 " + rule_text)), got
        assert "triple 2 " in got


def test_c_api_column_offsets_refused(built):
    k_p, k_m = MEDIA[0]
    line = column_line(k_p, k_m, _settings.COLUMN, 1, COL_RHO, [0, 4, 3, 6], COL_Z, COL_ZP)
    assert capi(built, line) == ["err 1 offsets must be non-decreasing"]
    assert api(built, line) == ["err invalid offsets must be non-decreasing"]


def test_rule_too_large_says_so(built):
    """A column rule too large for memory is refused before it is allocated,
    with the message Python's MemoryError carries, in both APIs (the C API's
    memory code, not a bare "out of memory")."""
    k_p, k_m = MEDIA[0]
    s = dict(_settings.COLUMN, p=2, lam_mult=20.0)
    line = column_line(k_p, k_m, s, 1, [1e12], [0, 2], [0.0, 0.5], [0.0, -0.5])
    assert capi(built, line) == [f"err 4 {MSG_RULE_TOO_LARGE}"]
    assert api(built, line) == [f"err memory {MSG_RULE_TOO_LARGE}"]


# ---------------------------------------------------------------------------
# tol: the router to tol
# ---------------------------------------------------------------------------
LOSSY = MEDIA[0]
SEAWATER = (1.0, complex(np.sqrt(80 - 8000j)))  # |k_m| = 89 k_p
SAME = (1.0, 1.0 + 0j)
# far triples near the interface (the V contour), near ones and rho = 0
TOL_RHO = np.array([30.0, 8.0, 0.5, 0.0, 2.0])
TOL_Z = np.array([0.05, 0.0, 0.3, 0.5, 1.2])
TOL_ZP = np.array([-0.02, -0.1, -0.2, 0.0, -0.4])
FAR = slice(0, 2)
# far and near the interface, but at 1e-12 the V cancels too much and refuses
# it, and no column rule is certified there either
REFUSED = ([1000.0], [float.fromhex("0x1.7b792b72cb59dp+6")], [-float.fromhex("0x1.7b792b72cb59dp+6")])
CONTOUR_CODES = {"V": 1, "real": 2, "column": 3}
RULE_CODES = {"": 0, "real": 1, "V": 2}


def tol_line(k_p, k_m, tol, nt, flags, rho, z, zp, cmd="tol"):
    """A tol command: six_batch (cmd "tol": triples), six_columns ("coltol": rho
    per column, z and zp as offsets, z, zp) or six_grid ("gridtol": the axes)."""
    head = ["tol" if cmd == "tol" else cmd, h(k_p), h(k_m.real), h(k_m.imag), h(tol), str(nt),
            str(flags), str(len(rho)), *map(h, rho)]
    if cmd == "coltol":
        (off, z), zp = z, zp
        return " ".join(head + [*map(str, off), *map(h, z), *map(h, zp)])
    if cmd == "gridtol":
        return " ".join(head + [str(len(z)), *map(h, z), str(len(zp)), *map(h, zp)])
    return " ".join(head + [*map(h, z), *map(h, zp)])


def tol_result(line):
    """An "ok" line of a tol command -> (per triple: status, contour, promised,
    evals, column_of; per column: rho, p, gauss, nodes, est, rule; values)."""
    tok = line.split()
    assert tok[0] == "ok", line
    n, nc = int(tok[1]), int(tok[2])
    head = np.array(tok[3:3 + 5 * n], dtype=np.int64).reshape(n, 5)
    col = np.array(tok[3 + 5 * n:3 + 5 * n + 6 * nc]).reshape(nc, 6)
    cols = dict(rho=[float.fromhex(t) for t in col[:, 0]], p=col[:, 1].astype(int),
                gauss=col[:, 2].astype(int), nodes=[float.fromhex(t) for t in col[:, 3]],
                est=[float.fromhex(t) for t in col[:, 4]], rule=col[:, 5].astype(int))
    v = np.array([float.fromhex(t) for t in tok[3 + 5 * n + 6 * nc:]])
    return head.T, cols, (v[0::2] + 1j * v[1::2]).reshape(n, 6)


def assert_same_columns(cols, info, tol, live=None):
    """The library's per-column report against the package's info (bit for bit)."""
    np.testing.assert_array_equal(cols["p"], info["p"])
    np.testing.assert_array_equal(cols["gauss"], info["gauss"])
    assert_bitwise(np.array(cols["nodes"]), np.asarray(info["nodes"], float))
    assert_bitwise(np.array(cols["est"]), np.asarray(info["est"], float))
    np.testing.assert_array_equal(cols["rule"], [RULE_CODES[r] for r in info["rule"]])


# (media, tol, triples, allow_unpromised): V-served, near and rho = 0 at
# every row of the point path's settings and below them (column rules), a
# medium no V fits, a contrast past the real-axis point path's range, and a
# far triple neither the V nor a column rule certifies.
TOL_CASES = [
    (LOSSY, 1e-4, (TOL_RHO, TOL_Z, TOL_ZP), False),
    (LOSSY, 1e-6, (TOL_RHO, TOL_Z, TOL_ZP), False),
    (LOSSY, 1e-8, (TOL_RHO, TOL_Z, TOL_ZP), False),
    (LOSSY, 1e-10, (TOL_RHO, TOL_Z, TOL_ZP), False),
    (MEDIA[2], 1e-6, (TOL_RHO, TOL_Z, TOL_ZP), False),
    (SEAWATER, 1e-8, (TOL_RHO[FAR], TOL_Z[FAR], TOL_ZP[FAR]), False),
    (SEAWATER, 1e-6, (TOL_RHO, TOL_Z, TOL_ZP), False),
    (SAME, 1e-12, REFUSED, True),
]


@pytest.mark.parametrize("media, tol, triples, allow", TOL_CASES)
def test_tol_batch_bitwise(built, media, tol, triples, allow):
    """six_batch(tol) of both APIs is tovrane.six_batch(tol=...) bit for bit
    (values, status, contour, promise, evaluations, the columns' rules and
    estimates) at 1 and 2 threads."""
    (k_p, k_m), (rho, z, zp) = media, map(np.asarray, triples)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        vals, info = tovrane.six_batch(k_p, k_m, rho, z, zp, tol=tol, info=True, n_threads=1)
    contour = [CONTOUR_CODES[c] for c in info["contour"]]
    lines = [tol_line(k_p, k_m, tol, nt, int(allow), rho, z, zp) for nt in (1, 2)]
    for got in api(built, *lines):
        (st, cn, ok, ev, col_of), cols, v = tol_result(got)
        assert_bitwise(v, vals)
        np.testing.assert_array_equal(st, info["status"])
        np.testing.assert_array_equal(ev, info["evals"])
        np.testing.assert_array_equal(cn, contour)
        if "order" in info:  # some triples went to columns
            assert_bitwise(np.array(cols["rho"]), info["rho"])
            assert_same_columns(cols, info, tol)
            np.testing.assert_array_equal(np.sort(np.flatnonzero(col_of >= 0)),
                                          np.sort(info["order"]))
            assert_bitwise(np.array(cols["rho"])[col_of[col_of >= 0]], rho[col_of >= 0])
            want_ok = np.where(col_of >= 0, np.array(cols["est"] + [0.0])[col_of] <= tol, True)
        else:
            assert (col_of == -1).all() and not cols["p"].size
            want_ok = np.ones(rho.size, bool)
        np.testing.assert_array_equal(ok, want_ok)
        assert ok.all() != allow  # each case shows what it is meant to
    (got_c,) = capi(built, lines[1])
    tok = got_c.split()
    assert tok[0] == "ok", got_c
    head = np.array(tok[1:1 + 4 * rho.size], dtype=np.int64).reshape(-1, 4)
    np.testing.assert_array_equal(head[:, [0, 1, 3]].T, [info["status"], contour, info["evals"]])
    assert_bitwise(values("ok " + " ".join(tok[1 + 4 * rho.size:])), vals)


def _tol_columns():
    """Columns of every kind: near ones, one-member ones, a far one (V rules),
    a column holding a grid and a member off it, an empty one."""
    zg, pg = np.meshgrid(np.linspace(0.05, 0.6, 5), -np.linspace(0.02, 0.5, 5), indexing="ij")
    cols = [(0.5, [0.3, 0.0, 1.0], [-0.2, -1.0, 0.0]), (0.0, [0.5], [-0.1]),
            (40.0, [0.01, 0.02, 0.0], [-0.01, 0.0, -0.02]), (3.0, [], []),
            (0.8, np.r_[zg.ravel(), 0.01], np.r_[pg.ravel(), -0.005])]
    rho = np.array([c[0] for c in cols])
    off = np.r_[0, np.cumsum([len(c[1]) for c in cols])].astype(np.int64)
    return (rho, off, np.concatenate([np.asarray(c[1], float) for c in cols]),
            np.concatenate([np.asarray(c[2], float) for c in cols]))


@pytest.mark.parametrize("media, tol", [(LOSSY, 1e-6), (LOSSY, 1e-10), (SEAWATER, 1e-8),
                                        (SAME, 1e-12)])
def test_tol_columns_and_grid_bitwise(built, media, tol):
    """six_columns(tol) and six_grid(tol) of the library are the package's
    column router's bits (values, status, the columns' rules and estimates),
    at 1 and 2 threads, through the C API too."""
    k_p, k_m = media
    rho, off, z, zp = _tol_columns()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        vals, info = _router.columns_to_tol(k_p, k_m, rho, off, z, zp, tol, n_threads=1,
                                            whole="grid")
    lines = [tol_line(k_p, k_m, tol, nt, 1, rho, (off, z), zp, "coltol") for nt in (1, 2)]
    for got in api(built, *lines):
        (st, cn, ok, ev, col_of), cols, v = tol_result(got)
        assert_bitwise(v, vals)
        np.testing.assert_array_equal(st, info["status"])
        np.testing.assert_array_equal(ev, info["evals"])
        np.testing.assert_array_equal(cn, [CONTOUR_CODES[c] for c in info["contour"]])
        assert_same_columns(cols, info, tol)
        np.testing.assert_array_equal(col_of, np.repeat(np.arange(rho.size), np.diff(off)))
        np.testing.assert_array_equal(ok, (np.asarray(info["est"]) <= tol)[col_of])
    assert_c_report(capi(built, lines[1])[0], info, vals)

    r, gz, gzp = np.array([0.3, 2.0, 60.0]), np.array([0.0, 0.2, 0.05]), np.array([-0.1, -0.01])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gvals, ginfo = _router.grid_to_tol(k_p, k_m, r, gz, gzp, tol, 1, None)
    glines = [tol_line(k_p, k_m, tol, nt, 1, r, gz, gzp, "gridtol") for nt in (1, 2)]
    for got in api(built, *glines):
        (st, cn, ok, ev, col_of), cols, v = tol_result(got)
        assert_bitwise(v.reshape(gvals.shape), gvals)
        np.testing.assert_array_equal(st, ginfo["status"].ravel())
        np.testing.assert_array_equal(ev, ginfo["evals"].ravel())
        assert_same_columns(cols, ginfo, tol)
        np.testing.assert_array_equal(col_of, np.repeat(np.arange(r.size), gz.size * gzp.size))
    assert_c_report(capi(built, glines[1])[0], ginfo, gvals.reshape(-1, 6))


def assert_c_report(line, info, vals):
    """A C coltol / gridtol line: per member status and promised, per column
    est and p, then the values, against the package's."""
    tok = line.split()
    assert tok[0] == "ok", line
    n, nc = len(vals), len(info["p"])
    head = np.array(tok[1:1 + 2 * n], int).reshape(n, 2)
    np.testing.assert_array_equal(head[:, 0], np.ravel(info["status"]))
    est = np.array([float.fromhex(t) for t in tok[1 + 2 * n:1 + 2 * n + 2 * nc:2]])
    assert_bitwise(est, np.asarray(info["est"], float))
    np.testing.assert_array_equal(np.array(tok[2 + 2 * n:1 + 2 * n + 2 * nc:2], int), info["p"])
    assert_bitwise(values("ok " + " ".join(tok[1 + 2 * n + 2 * nc:])), vals)


def test_tol_six_point_is_the_batch(built):
    (k_p, k_m), tol = LOSSY, 1e-10
    (line,) = api(built, " ".join(["tol1", h(k_p), h(k_m.real), h(k_m.imag),
                                   *map(h, [TOL_RHO[2], TOL_Z[2], TOL_ZP[2], tol])]))
    want = tovrane.six_batch(k_p, k_m, TOL_RHO[2:3], TOL_Z[2:3], TOL_ZP[2:3], tol=tol)
    assert_bitwise(values(line), want)


def test_tol_uncertified_refused(built):
    """Where no rule and no estimate of the point path meets tol the call is
    refused after its work (AccuracyError; C: code 7), with the text of the
    package's warning."""
    (k_p, k_m), tol, (rho, z, zp) = SAME, 1e-12, REFUSED
    with pytest.warns(tovrane.IntegrationWarning) as caught:
        tovrane.six_batch(k_p, k_m, rho, z, zp, tol=tol)
    (python,) = [str(w.message).split("; their")[0] for w in caught
                  if "not certified" in str(w.message)]
    assert "not certified for 1 of 1 columns (rho = 1000.0 .. 1000.0)" in python
    for cmd, args in (("tol", (rho, z, zp)), ("coltol", (rho, ([0, 1], z), zp))):
        line = tol_line(k_p, k_m, tol, 2, 0, *args, cmd)
        (got,), (got_c,) = api(built, line), capi(built, line)
        who = "six_batch" if cmd == "tol" else "six_columns"
        assert got.startswith(f"err accuracy {python.replace('six_batch', who)}; their est is NaN")
        assert got_c == got.replace("err accuracy", "err 7", 1)


@pytest.mark.parametrize("tol", [0.0, -1e-6, 1e-13, 1.0, 2.0, math.nan, math.inf])
def test_tol_messages(built, tol):
    """A tol outside [TOL_MIN, TOL_MAX) gets the public functions' message."""
    k_p, k_m = LOSSY
    want = _python_message(lambda: tovrane.six_batch(k_p, k_m, 1.0, 0.5, -0.5, tol=tol))
    line = tol_line(k_p, k_m, tol, 1, 0, [1.0], [0.5], [-0.5])
    assert api(built, line, f"tol1 {h(k_p)} {h(k_m.real)} {h(k_m.imag)} {h(1.0)} {h(0.5)} "
                            f"{h(-0.5)} {h(tol)}") == [f"err invalid {want}"] * 2
    assert capi(built, line) == [f"err 1 {want}"]


def test_tol_progress_and_cancel_flag(built):
    """The cancel flag stops a call set before it, by the first report, or
    while the work runs (stopped at the next report);
    without it the reports run from 0 to n and the bits are the package's."""
    k_p, k_m = LOSSY
    # Near triples (the real axis, some 0.2 ms each at 1e-8): the work must
    # outlast a few of the 50 ms report periods even on a fast idle machine,
    # or the flag set at the second report is first seen after the work.
    n = 4000
    rng = np.random.default_rng(11)
    rho, z, zp = rng.uniform(0, 1.2, n), rng.uniform(0, 1, n), -rng.uniform(0, 1, n)
    assert not _accuracy.v_eligible(k_p, k_m, rho, z, zp).any()
    head = f"tolcancel {h(k_p)} {h(k_m.real)} {h(k_m.imag)} {h(1e-8)}"
    tail = f"{n} {' '.join(map(h, rho))} {' '.join(map(h, z))} {' '.join(map(h, zp))}"
    before, first, running, go = api(built, *(f"{head} {mode} {tail}" for mode in range(4)))
    assert before == "err cancelled 0 cancelled by the cancel flag"
    assert first == "err cancelled 1 cancelled by the cancel flag"
    assert running == "err cancelled 2 cancelled by the cancel flag"
    tok = go.split()
    assert tok[1:4] == ["0", str(n), "1"]
    assert_bitwise(values("ok " + " ".join(tok[4:])), tovrane.six_batch(k_p, k_m, rho, z, zp, tol=1e-8))
    head_c = f"tolcancel {h(k_p)} {h(k_m.real)} {h(k_m.imag)} {h(1e-8)}"
    assert capi(built, f"{head_c} 3 {' '.join(map(h, rho[:3]))} {' '.join(map(h, z[:3]))} "
                       f"{' '.join(map(h, zp[:3]))}") == ["err 3 cancelled by the cancel flag"]


# ---------------------------------------------------------------------------
# Progress, cancel
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("n", [5, 400])
def test_progress_and_cancel(built, n):
    """Reports run from 0 to n without going back (a large batch also reports
    while it runs); the results are unchanged.  A callback that says stop
    cancels the call (Cancelled); one that throws passes its exception on."""
    k_p, k_m = MEDIA[0]
    rng = np.random.default_rng(n)
    rho, z, zp = rng.uniform(0, 20, n), rng.uniform(0, 2, n), -rng.uniform(0, 2, n)
    head = f"progress {h(k_p)} {h(k_m.real)} {h(k_m.imag)}"
    tail = f"{n} {' '.join(map(h, rho))} {' '.join(map(h, z))} {' '.join(map(h, zp))}"
    go, stop, thrown = api(built, f"{head} 0 {tail}", f"{head} 1 {tail}", f"{head} 2 {tail}")
    tok = go.split()
    assert tok[1:4] == ["0", str(n), "1"]
    s = _settings.POINT
    want = tovrane.near_interface_six_batch(k_p, k_m, rho, z, zp, s["rtol"], s["lam_mult"],
                                            s["depth"], s["detour"], *rule(built, s["gauss"]))
    assert_bitwise(values("ok " + " ".join(tok[4:])), want)
    assert stop == "err cancelled 1 cancelled by the progress callback"
    # The callback's own exception reaches the caller, whether it was thrown
    # while the work ran or at the final report.
    assert thrown == "err callback 2 stopped by the caller"


# ---------------------------------------------------------------------------
# The installed package and the example
# ---------------------------------------------------------------------------
def test_installed_package_carries_the_result_flags(built):
    """Consumers that include the core headers get the flags results depend on."""
    cmake_dir = built["prefix"] / "lib" / "cmake" / "tovrane"
    assert (cmake_dir / "tovrane-config-version.cmake").is_file()
    targets = (cmake_dir / "tovrane-targets.cmake").read_text()
    opts = re.search(r'INTERFACE_COMPILE_OPTIONS "([^"]*)"', targets).group(1).split(";")
    for flag in ("-mavx2", "-mfma", "-ffp-contract=off", "-fno-tree-slp-vectorize",
                 "-fno-math-errno"):
        assert flag in opts
    assert not any("fast-math" in o or "limited-range" in o for o in opts)
    inc = built["prefix"] / "include" / "tovrane"
    assert (inc / "third_party" / "xsf" / "bessel.h").is_file()
    assert (inc / "core" / "point_path.hpp").is_file()


def test_example_two_wires(built, tmp_path):
    """The example fills the wires through a table Python wrote and through
    the exact path: the table's bits, six_batch(tol)'s bits, and the two
    within the table's tol."""
    sys.path.insert(0, os.path.join(ROOT, "examples", "cpp"))
    try:
        import make_table
    finally:
        sys.path.pop(0)
    path, dump = tmp_path / "wires.npz", tmp_path / "wires.txt"
    make_table.main([str(path), "--tol", "1e-6"])
    r = subprocess.run([str(built["example"] / "two_wires"), str(path), "--dump", str(dump)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "answered 144, its exact path 0" in r.stdout
    worst = float.fromhex(re.search(r"^worst (\S+) ", r.stdout, re.MULTILINE).group(1))
    data = np.array([[float.fromhex(t) for t in line.split()]
                     for line in dump.read_text().splitlines()])
    rho, z, zp = data[:, 0], data[:, 1], data[:, 2]
    fills = data[:, 3::2] + 1j * data[:, 4::2]
    k_p, k_m = make_table.media()
    assert_bitwise(fills[:, :6], tovrane.FillTable.load(path)(rho, z, zp))
    exact = tovrane.six_batch(k_p, k_m, rho, z, zp, tol=1e-6)
    assert_bitwise(fills[:, 6:], exact)
    assert worst == np.max(component_error(fills[:, :6], exact, k_p))
    assert 0 < worst <= 1e-6
    bad = subprocess.run([str(built["example"] / "two_wires"), str(tmp_path / "none.npz")],
                         capture_output=True, text=True, timeout=120)
    assert bad.returncode == 1 and "No such file" in bad.stderr


# ---------------------------------------------------------------------------
# The distance limit
# ---------------------------------------------------------------------------
def test_distance_limit_refused_with_python_message(built):
    """max(k_p, |k_m|) rho >= 2**52 is refused by every entry with the
    package's message, naming the index (or "rho" for one point)."""
    k_p, k_m = MEDIA[0]
    far = 2.0 ** 52 / abs(k_m)  # exactly at the limit
    rho = np.r_[RHO[:2], far]
    s, sc = _settings.POINT, _settings.COLUMN
    lines = [point_line(k_p, k_m, s, 1, rho, Z[:3], ZP[:3]),
             f"point1 {h(k_p)} {h(k_m.real)} {h(k_m.imag)} {h(far)} {h(0.5)} {h(-0.5)}",
             column_line(k_p, k_m, sc, 1, [0.5, far], [0, 1, 2], Z[:2], ZP[:2])]
    want = [_python_message(lambda: tovrane.six_batch(k_p, k_m, rho, Z[:3], ZP[:3])),
            _python_message(lambda: tovrane.six_batch(k_p, k_m, far, 0.5, -0.5)),
            _python_message(lambda: tovrane.six_columns(k_p, k_m, [0.5, far], Z[:2], ZP[:2]))]
    assert "rho[2] = " in want[0] and "; rho = " in want[1] and "rho[1] = " in want[2]
    for got, w in zip(api(built, *lines), want):
        assert got == f"err invalid {w}"
    assert capi(built, lines[0], lines[2]) == [f"err 1 {want[0]}", f"err 1 {want[2]}"]


def test_loader_rules_agree_with_python(built):
    """The distance limit and the table loader's rules are the Python package's."""
    from tovrane import _fill_build, _metric, _tablefile

    f = float.fromhex
    tok = api(built, "constants")[0].split()[1:]
    assert f(tok[0]) == _settings.KRHO_MAX
    assert [f(tok[1]), f(tok[2]), f(tok[3])] == [_settings.TOL_MIN, _settings.TOL_MAX,
                                                 _fill_build.H_MIN]
    assert int(tok[4]) == _fill_build.N_VERIFY
    assert [f(t) for t in tok[5:9]] == [_fill_build.R_SUBTRACT, _fill_build.REF_FRACTION,
                                        _fill_build.NODE_FRACTION, _metric.SIGMA_REL]
    plastic, margin = f(tok[9]), f(tok[10])
    assert_bitwise(1.0 / np.array([plastic, plastic ** 2, plastic ** 3]), _tablefile._R3)
    assert margin == _tablefile._MARGIN
    assert (int(tok[11]), int(tok[12])) == (min(_tablefile.READ_VERSIONS),
                                            max(_tablefile.READ_VERSIONS))
    assert [int(t) for t in tok[13:19]] == _metric.DIM.tolist()
    def layouts(rows):
        return tuple((f(rows[3 * i]), (int(rows[3 * i + 1]), f(rows[3 * i + 2])))
                     for i in range(len(rows) // 3))

    rest = tok[19:]
    for table in (_fill_build.LAYOUTS, *_fill_build.EARLIER_LAYOUTS):
        assert layouts(rest[:3 * len(table)]) == table
        rest = rest[3 * len(table):]
    legacy = rest
    assert len(legacy) == 10
    for i, t in enumerate((1e-3, 1e-8, 1e-9, 1e-10, 1e-11)):
        assert (int(legacy[2 * i]), f(legacy[2 * i + 1])) == _fill_build._legacy_layout(t)


# ---------------------------------------------------------------------------
# Fill tables written by Python, loaded and looked up by the library
# ---------------------------------------------------------------------------
TABLE_MEDIA = (1.0, complex(np.sqrt(10 - 5j)))
TABLE_BOX = dict(rho_max=1.5, z_max=0.4, zp_min=-0.3)
TABLE_TOL = 1e-3
VERSION_1 = os.path.join(ROOT, "tests", "reference", "fill_table_v1.npz")
# Format version 2, 14 points per axis on top cells of width 4.
VERSION_2 = os.path.join(ROOT, "tests", "reference", "fill_table_v2.npz")
# Format version 3 (lookup kernel 2).
VERSION_3 = os.path.join(ROOT, "tests", "reference", "fill_table_v3.npz")


@pytest.fixture(scope="module")
def table_file(tmp_path_factory):
    table = tovrane.FillTable.build(*TABLE_MEDIA, tol=TABLE_TOL, n_threads=2, **TABLE_BOX)
    path = tmp_path_factory.mktemp("tables") / "table.npz"
    table.save(path)
    return table, path


def table_line(path, n_threads, rho, z, zp):
    return " ".join(["table", str(path), str(n_threads), str(len(rho)),
                     *map(h, rho), *map(h, z), *map(h, zp)])


def _table_points(n, seed):
    rng = np.random.default_rng(seed)
    rho = rng.uniform(0, TABLE_BOX["rho_max"], n)
    z = rng.uniform(0, TABLE_BOX["z_max"], n)
    zp = rng.uniform(TABLE_BOX["zp_min"], 0, n)
    # outside the box (rho, z, zp in turn) and in the uncertified corner
    out = np.array([[2.0, 0.1, -0.1], [0.5, 0.9, -0.1], [0.5, 0.1, -0.6], [1e-5, 1e-5, 0.0]])
    return np.r_[rho, out[:, 0]], np.r_[z, out[:, 1]], np.r_[zp, out[:, 2]], out.shape[0]


def test_table_lookup_bitwise(built, table_file):
    """A table Python wrote, loaded by the C++ and the C API: lookups are
    FillTable.__call__'s bits at any thread count, inside the certified
    leaves and (through the exact path to tol) outside them.  Stored files
    of earlier format versions (kernel 1), of an earlier layout and of
    version 3 (kernel 2) load the same way."""
    table, path = table_file
    rho, z, zp, n_out = _table_points(300, 3)
    want = table(rho, z, zp)
    lines = [table_line(path, nt, rho, z, zp) for nt in (1, 2)]
    for got in api(built, *lines) + capi(built, *lines):
        assert got.split()[1] == str(n_out)
        vals = values("ok " + got.split(maxsplit=2)[2])
        assert_bitwise(vals, want)
    for stored in (VERSION_1, VERSION_2, VERSION_3):
        old = tovrane.FillTable.load(stored)
        got = api(built, table_line(stored, 0, rho[:-n_out], z[:-n_out], zp[:-n_out]))[0]
        assert got.split()[1] == "0"
        assert_bitwise(values("ok " + got.split(maxsplit=2)[2]), old(rho[:-n_out], z[:-n_out],
                                                                   zp[:-n_out]))


def test_table_reference_meets_the_recheck_tolerance(built, table_file):
    """The reference path (the re-check and the triples a table does not
    answer) is six_batch(tol)'s, and holds the table's tol against a much
    tighter six_batch on triples far from the ones the table was tried on."""
    table, path = table_file
    rng = np.random.default_rng(11)
    n = 40
    # all outside the box: every one takes the reference path at the table's tol
    rho = rng.uniform(1.6, 6.0, n)
    z, zp = rng.uniform(0, 1.0, n), -rng.uniform(0, 1.0, n)
    got = api(built, table_line(path, 2, rho, z, zp))[0]
    assert got.split()[1] == str(n)
    vals = values("ok " + got.split(maxsplit=2)[2])
    assert_bitwise(vals, tovrane.six_batch(*TABLE_MEDIA, rho, z, zp, tol=TABLE_TOL))
    tight = tovrane.six_batch(*TABLE_MEDIA, rho, z, zp, tol=1e-10)
    assert np.max(component_error(vals, tight, TABLE_MEDIA[0])) <= TABLE_TOL


def _crafted_tables(table, path, tmp_path):
    """name -> crafted copy of the table file (crafting of test_table_files)."""
    from test_table_files import members, write, write_inflated

    from tovrane import _fill_build, _tablefile

    data = members(path)
    cert = json.loads(str(data["certificate"]))
    flags = data["leaf_flags"]
    corner = int(np.flatnonzero(~np.any(data["leaf_box"][:, :3] > 0, axis=1))[0])
    out = {}

    def craft(name, rehash=True, **changes):
        d = {k: v.copy() for k, v in data.items()}
        d.update(changes)
        out[name] = write(d, tmp_path / f"{name}.npz", rehash=rehash)

    coef = data["coef"].copy()
    coef[0, 0] += 1e-3
    craft("checksum", rehash=False, coef=coef)
    craft("dtype", leaf_mi=data["leaf_mi"].astype(np.int16))
    kofs = data["leaf_kofs"].copy()
    kofs[len(kofs) // 2] -= 7
    craft("offsets", leaf_kofs=kofs)
    f2 = flags.copy()
    f2[corner] |= _fill_build.CERTIFIED
    craft("corner", leaf_flags=f2)
    craft("version", format_version=np.array([99], dtype=np.int64))
    craft("other-kernel", format_version=np.array([2], dtype=np.int64))
    craft("certificate", certificate=np.array(json.dumps({**cert, "n_leaves": cert["n_leaves"] - 1})))
    craft("not-json", certificate=np.array("{tol: 1"))
    craft("extra-member", notes=np.zeros(3))
    # coefficients of one leaf doubled, held-out references and certificate
    # made to agree: only the re-check against the exact path can tell
    far = np.flatnonzero((flags & _fill_build.CERTIFIED != 0) & (flags & _fill_build.SUBTRACT == 0))
    leaf = int(far[len(far) // 2])
    d = {k: v.copy() for k, v in data.items()}
    a, b = d["leaf_cofs"][leaf], d["leaf_cofs"][leaf + 1]
    d["coef"][a:b] *= 2.0
    core = __import__("tovrane._core", fromlist=["FillCore"]).FillCore(
        {k: d[k] for k in _tablefile.ARRAY_KEYS}, _tablefile.KERNEL_OF[int(d["format_version"][0])])
    geo = _fill_build.Geometry(*TABLE_MEDIA, **TABLE_BOX)
    d["ver_ref"], _ = core.eval(*(np.ascontiguousarray(c) for c in geo.physical(d["ver_u"])), 1)
    d["certificate"] = np.array(json.dumps(
        {**cert, "max_error": 0.0, "max_error_per_component": [0.0] * 6}, sort_keys=True))
    out["forged"] = write(d, tmp_path / "forged.npz")
    out["inflated"] = write_inflated(path, tmp_path / "inflated.npz", "coef")
    np.savez_compressed(tmp_path / "compressed.npz", **data)
    out["compressed"] = tmp_path / "compressed.npz"
    (tmp_path / "truncated.npz").write_bytes(path.read_bytes()[:5000])
    out["truncated"] = tmp_path / "truncated.npz"
    return out


def test_damaged_tables_refused_with_python_message(built, table_file, tmp_path):
    """Crafted and damaged files are refused by the library with the text of
    FillTable.load's ValueError (InvalidArgument; C: code 1), a missing file
    with the text of Python's FileNotFoundError (FileError; C: code 6)."""
    table, path = table_file
    crafted = _crafted_tables(table, path, tmp_path)
    names = list(crafted)
    want = [_python_message(lambda p=crafted[n]: tovrane.FillTable.load(p)) for n in names]
    assert "re-check" in want[names.index("forged")]
    rho, z, zp = [0.5], [0.1], [-0.1]
    lines = [table_line(crafted[n], 1, rho, z, zp) for n in names]
    for name, got, got_c, w in zip(names, api(built, *lines), capi(built, *lines), want):
        assert got == f"err invalid {w}", name
        assert got_c == f"err 1 {w}", name
    missing = tmp_path / "absent.npz"
    with pytest.raises(FileNotFoundError) as e:
        tovrane.FillTable.load(missing)
    line = table_line(missing, 1, rho, z, zp)
    assert api(built, line) == [f"err file {e.value}"]
    assert capi(built, line) == [f"err 6 {e.value}"]


def test_table_eval_checks_triples(built, table_file):
    """Bad triples given to a table are refused as six_batch refuses them;
    beyond the distance limit with the package's message."""
    table, path = table_file
    k_p, k_m = TABLE_MEDIA
    far = 2.0 ** 52 / abs(k_m)
    got = api(built, table_line(path, 1, [0.5, 0.5], [0.1, -0.1], [-0.1, -0.1]),
              table_line(path, 1, [far, 0.5], [0.1, 0.1], [-0.1, -0.1]))
    assert got[0].startswith("err invalid need z >= 0 >= zp") and "triple 1 " in got[0]
    assert got[1] == "err invalid " + _python_message(
        lambda: table(np.array([far, 0.5]), [0.1, 0.1], [-0.1, -0.1]))


@pytest.mark.skipif(not shutil.which("gfortran"), reason="needs gfortran for the Fortran example")
def test_fortran_example(built, table_file, tmp_path):
    """The Fortran example (C API through iso_c_binding): its point is the
    library's point path, its table lookup FillTable.__call__'s, to the bit
    (printed with 17 digits); a missing table file gets the library's message."""
    table, path = table_file
    exe = str(built["fortran"] / "fill_lookup")
    r = subprocess.run([exe, str(path)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    rows = {}
    for line in r.stdout.splitlines():
        name, *nums = line.split()
        v = np.array([float(t) for t in nums])
        rows[name] = v[0::2] + 1j * v[1::2] if len(v) > 1 else v
    k_p, k_m = TABLE_MEDIA
    rho, z, zp = np.array([0.5, 2.0]), np.array([0.3, 0.1]), np.array([-0.2, -0.1])
    s = _settings.POINT
    point = tovrane.near_interface_six_batch(k_p, k_m, rho[:1], z[:1], zp[:1], s["rtol"],
                                             s["lam_mult"], s["depth"], s["detour"],
                                             *rule(built, s["gauss"]))
    assert_bitwise(rows["point"], point[0])
    want = table(rho, z, zp)
    assert_bitwise(rows["table"], want[0])
    assert np.all(component_error(rows["outside"], want[1], k_p) <= TABLE_TOL)
    assert rows["reference"].tolist() == [1.0]
    r = subprocess.run([exe, str(tmp_path / "absent.npz")], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 1
    assert f"error 6: [Errno 2] No such file or directory: '{tmp_path / 'absent.npz'}'" in r.stdout
