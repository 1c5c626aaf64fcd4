"""The CPU check that runs before the compiled modules are imported.

The extensions are built with ``-mavx2 -mfma`` (the column path calls glibc's
AVX2 vector exp/sin/cos), so on a CPU without those instructions the first
vector instruction kills the interpreter with SIGILL, possibly during the
import itself.  Reading /proc/cpuinfo first turns that into an ImportError
that says what is missing.  Imports nothing compiled.
"""

from __future__ import annotations

import os
import sys

__all__ = ["REQUIRED", "check_cpu", "missing_instructions"]

# /proc/cpuinfo names of the instruction sets the default build uses.
REQUIRED = ("avx2", "fma")

# Set to 1 to skip the check (e.g. where /proc/cpuinfo under-reports, as in
# some emulators); a CPU really without the instructions then crashes.
SKIP_ENV = "TOVRANE_SKIP_CPU_CHECK"


def missing_instructions(cpuinfo: str, required=REQUIRED) -> list[str]:
    """Instructions of ``required`` that some CPU in ``cpuinfo`` text lacks.

    Looks at every ``flags`` line (x86 Linux lists one per logical CPU) and
    reports what is absent from any of them.  Text without a ``flags`` line
    (another architecture, an unreadable format) gives ``[]``: the check
    cannot tell, so it does not refuse.
    """
    present = None
    for line in cpuinfo.splitlines():
        key, sep, value = line.partition(":")
        if sep and key.strip() == "flags":
            flags = set(value.split())
            present = flags if present is None else present & flags
    if present is None:
        return []
    return [name for name in required if name not in present]


def check_cpu(path: str = "/proc/cpuinfo", platform: str | None = None) -> None:
    """Raise ImportError when the CPU lacks an instruction the build needs.

    Only Linux is checked (elsewhere, and when ``path`` cannot be read, this
    returns without a verdict).
    """
    if os.environ.get(SKIP_ENV, "") == "1":
        return
    if not (platform or sys.platform).startswith("linux"):
        return
    try:
        with open(path, encoding="utf-8", errors="replace") as fh:
            text = fh.read()
    except OSError:
        return
    missing = missing_instructions(text)
    if missing:
        raise ImportError(
            f"tovrane's compiled modules need the {' and '.join(n.upper() for n in missing)} "
            f"instructions, which this CPU lacks ({path} has no "
            f"{', '.join(repr(n) for n in missing)} flag); importing them would stop the "
            f"interpreter with an illegal-instruction signal. Use a CPU with AVX2 and FMA "
            f"(x86-64 from 2013 on), or set {SKIP_ENV}=1 if {path} is known to under-report.")
