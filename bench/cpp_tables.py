"""Fill tables in the C++ library: load time, and the error outside the box.

    python bench/cpp_tables.py            # tol 1e-8 and 1e-10: about two minutes
    python bench/cpp_tables.py --tols 1e-10 --reps 5

Builds and installs the C++/C library into a temporary prefix (as
tests/test_cpp_library.py does) with its test program tests/cpp/check_api,
builds a table with the Python package for k_p = 1, k_m = sqrt(20 - 18i)
(a medium the library's tests do not use) over rho <= 2, z <= 0.5,
zp >= -0.4, and prints per tol:

* leaves, and the load time of the saved table by FillTable.load (Python)
  and tovrane::FillTable::load (C++: file checks and the re-check of every
  certified leaf against six_batch to a tenth of the table's tol), wall
  seconds, best of --reps, interleaved;
* the error of 60 seeded triples outside the box, which the C++ table
  answers by six_batch at the table's tol, against
  tovrane.six_batch(tol=1e-12) in the package's per-component metric.

Only ratios within one run should be compared (the machine is shared).
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
K_P = 1.0
K_M = complex(np.sqrt(20 - 18j))
BOX = dict(rho_max=2.0, z_max=0.5, zp_min=-0.4)


def cmake(*args):
    subprocess.run(["cmake", *args], check=True, capture_output=True, text=True)


def build_check(tmp):
    gen = ["-G", "Ninja"] if shutil.which("ninja") else []
    cmake("-S", ROOT, "-B", f"{tmp}/lib", *gen, "-DCMAKE_BUILD_TYPE=Release")
    cmake("--build", f"{tmp}/lib", "-j2")
    cmake("--install", f"{tmp}/lib", "--prefix", f"{tmp}/prefix")
    cmake("-S", f"{ROOT}/tests/cpp", "-B", f"{tmp}/check", *gen, "-DCMAKE_BUILD_TYPE=Release",
          f"-DCMAKE_PREFIX_PATH={tmp}/prefix")
    cmake("--build", f"{tmp}/check", "-j2")
    return f"{tmp}/check/check_api"


def table_line(path, rho, z, zp):
    return " ".join(["table", str(path), "2", str(len(rho)),
                     *(float(x).hex() for a in (rho, z, zp) for x in a)])


def run_check(exe, line):
    t0 = time.perf_counter()
    r = subprocess.run([exe], input=line + "\n", capture_output=True, text=True, check=True)
    return time.perf_counter() - t0, r.stdout.split()


def main():
    sys.path.insert(0, os.path.join(ROOT, "python"))
    import tovrane
    from tovrane._metric import component_error

    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tols", default="1e-8,1e-10")
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        exe = build_check(tmp)
        rng = np.random.default_rng(17)
        n = 60
        rho = np.r_[rng.uniform(2.1, 8.0, n // 2), rng.uniform(0.0, 2.0, n // 2)]
        z = np.r_[rng.uniform(0.0, 1.0, n // 2), rng.uniform(0.55, 1.5, n // 2)]
        zp = -rng.uniform(0.0, 0.8, n)
        exact = tovrane.six_batch(K_P, K_M, rho, z, zp, tol=1e-12)
        print(f"k_m = sqrt(20 - 18i), box {BOX}; load: best of {args.reps} (wall s)")
        print(f"{'tol':>7} {'leaves':>7} {'load py':>8} {'load C++':>9} {'ref err':>9}")
        for tol in (float(t) for t in args.tols.split(",")):
            table = tovrane.FillTable.build(K_P, K_M, tol=tol, n_threads=2, **BOX)
            path = os.path.join(tmp, f"table-{tol:g}.npz")
            table.save(path)
            py, cpp = [], []
            for _ in range(args.reps):
                t0 = time.perf_counter()
                tovrane.FillTable.load(path, n_threads=2)
                py.append(time.perf_counter() - t0)
                # the empty lookup: the program's start is part of the figure
                cpp.append(run_check(exe, table_line(path, [], [], []))[0])
            _, tok = run_check(exe, table_line(path, rho, z, zp))
            assert tok[0] == "ok" and tok[1] == str(n), tok[:3]
            v = np.array([float.fromhex(t) for t in tok[2:]])
            vals = (v[0::2] + 1j * v[1::2]).reshape(-1, 6)
            err = float(np.max(component_error(vals, exact, K_P)))
            print(f"{tol:7.0e} {table.certificate['n_leaves']:7d} {min(py):8.3f} "
                  f"{min(cpp):9.3f} {err:9.2e}")


if __name__ == "__main__":
    main()
