"""The C++ core (include/tovrane/core) stands on its own.

Every header compiles alone, as the first and only include of its
translation unit, with the flags of the build's architecture and no Python
or pybind11 anywhere: a C++ solver can include any one of them.  A header
that compiled only thanks to what an earlier include brought in fails here.
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
CORE = ROOT / "include" / "tovrane" / "core"
HEADERS = sorted(CORE.glob("*.hpp"))
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)


def test_core_has_headers():
    assert HEADERS, f"no headers under {CORE}"


@pytest.fixture(scope="module")
def compile_alone():
    gxx = shutil.which("g++")
    if gxx is None:
        pytest.skip("g++ is not installed")
    # The build obtains xsf the same way; after a build the answer is cached.
    try:
        r = subprocess.run([sys.executable, str(ROOT / "tools" / "fetch_xsf.py")],
                           capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.skip("xsf headers unavailable: tools/fetch_xsf.py timed out")
    xsf = r.stdout.strip()
    if r.returncode != 0 or not (Path(xsf) / "xsf" / "bessel.h").is_file():
        pytest.skip(f"xsf headers unavailable: {r.stderr.strip()[-300:]}")

    def run(header: Path) -> subprocess.CompletedProcess:
        cmd = [gxx, "-std=c++17", "-fsyntax-only", "-x", "c++", f"-I{ROOT / 'include'}",
               "-isystem", xsf, "-mavx2", "-mfma", str(header)]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=300)

    return run


@pytest.mark.parametrize("header", HEADERS, ids=lambda h: h.name)
def test_header_compiles_alone_without_python(header, compile_alone):
    named = INCLUDE.findall(header.read_text())
    python = [n for n in named if n.startswith("pybind11") or n.startswith("Python")]
    assert not python, f"{header.name} includes {python}: Python belongs in the bindings (src/)"
    r = compile_alone(header)
    assert r.returncode == 0, f"{header.name} does not compile on its own:\n{r.stderr[-4000:]}"
