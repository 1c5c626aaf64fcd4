"""Check that two builds of the compiled modules give the same bits.

    python tools/compare_bits.py OLD_SO_DIR NEW_SO_DIR [--threads 1 2]

Each directory holds the .so files of one build (_near_interface_accel,
_core and, optionally, _probe).  A fresh interpreter per build and thread
count imports the package of this checkout with that build's modules and
makes a fixed, seeded set of calls: both functions of
_near_interface_accel, the _core entry points (point, column, grid and V
paths, rules, fill-table numerics), the package's six_batch / six_columns /
six_grid with tol, a fill table's build and lookups, and the surface of
_near_interface_accel (docstrings, attributes, the messages of refused
calls).  Arrays are compared byte for byte (NaN payloads and signed zeros
included), everything else with ==.  Prints one line per item that differs
and a summary; exit status 1 when anything differs.
"""

from __future__ import annotations

import argparse
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]

_WORKER = r"""
import pickle, sys, warnings
import numpy as np
sys.path.insert(0, sys.argv[1])
warnings.simplefilter("ignore")
import tovrane
from tovrane import _core, _near_interface_accel as A

out = {}

def rec(key, fn):
    try:
        out[key] = fn()
    except Exception as e:  # the refusal itself is part of the surface
        out[key] = ("raised", type(e).__name__, str(e))

K_P = 1.0
MEDIA = {
    "lossy": complex(np.sqrt(10 - 5j)),
    "identical": 1.0 + 0j,
    "sea": complex(np.sqrt(81 - 4000j)),
    "denser": 3.0 + 0j,
    "thin": complex(np.sqrt(1.0001 - 1e-5j)),
}
rng = np.random.default_rng(1234)
n = 40
rho = np.concatenate([10 ** rng.uniform(-3, 1.5, n - 4), [0.0, 0.0, 50.0, 1e-6]])
z = np.concatenate([rng.uniform(0, 2, n - 4), [0.3, 0.0, 0.1, 0.0]])
zp = np.concatenate([-rng.uniform(0, 2, n - 4), [0.0, -0.2, -0.1, -1e-6]])
gx, gw = np.polynomial.legendre.leggauss(16)
gx8, gw8 = np.polynomial.legendre.leggauss(8)

# Columns: 12 rho values, members at random heights (one empty column).
nc = 12
crho = np.sort(10 ** rng.uniform(-2, 1.3, nc))
counts = rng.integers(1, 30, nc)
counts[5] = 0
off = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
cz = rng.uniform(0.01, 1.5, off[-1])
czp = -rng.uniform(0.0, 1.5, off[-1])

gz = np.sort(rng.uniform(0.0, 1.0, 9))
gzp = -np.sort(rng.uniform(0.05, 1.0, 7))
grho = np.array([0.0, 0.03, 0.7, 2.5, 11.0])

for name, k_m in MEDIA.items():
    for rtol, depth in ((1e-6, 20), (1e-10, 30)):
        rec(f"A.batch.{name}.{rtol}", lambda: A.near_interface_six_batch(
            K_P, k_m, rho, z, zp, rtol, 20.0, depth, 0.5, gx, gw))
    for p in (0, 2, 4):
        rec(f"A.columns.{name}.{p}", lambda: A.near_interface_six_columns(
            K_P, k_m, crho, off, cz, czp, 20.0, p, 0.5, 0, gx, gw))
    rec(f"core.six_batch.{name}", lambda: _core.six_batch(
        K_P, k_m, rho, z, zp, 1e-9, 20.0, 30, 0.5, gx, gw, 0))
    rec(f"core.six_batch.budget.{name}", lambda: _core.six_batch(
        K_P, k_m, rho, z, zp, 1e-15, 20.0, 4, 0.5, gx8, gw8, 0))
    for moduli in (False, True):
        rec(f"core.six_columns.{name}.{moduli}", lambda: _core.six_columns(
            K_P, k_m, crho, off, cz, czp, 20.0, 3, 0.5, 0, gx, gw, None, moduli))
    rec(f"core.six_grid.{name}", lambda: _core.six_grid(
        K_P, k_m, grho, gz, gzp, 20.0, 3, 0.5, 0, gx, gw))
    rec(f"core.six_grid.s_min.{name}", lambda: _core.six_grid(
        K_P, k_m, grho[1:], gz, gzp, 20.0, 3, 0.5, 0, gx, gw, None, 0.01))
    rec(f"core.rule.{name}", lambda: _core.column_rule(K_P, k_m, 0.7, 0.05, 20.0, 3, 0.5, gx, gw))
    rec(f"core.rule_size.{name}", lambda: _core.rule_size(K_P, k_m, 0.7, 0.05, 20.0, 3, 16))
    rec(f"core.v_angle.{name}", lambda: _core.v_angle(K_P, k_m))
    far = rho * 30 + 20
    rec(f"core.six_batch_v.{name}", lambda: _core.six_batch_v(
        K_P, k_m, far, z, zp, 1e-8, _core.V_PHI_DEG, 20, gx, gw, 0))
    for moduli in (False, True):
        rec(f"core.six_columns_v.{name}.{moduli}", lambda: _core.six_columns_v(
            K_P, k_m, crho * 30 + 20, off, cz, czp, 2, 1e-8, 0, gx, gw, None, None, moduli))
    boxes = np.tile([0.0, 1.5, -1.5, 0.0], (nc, 1))
    rec(f"core.six_columns_v.boxes.{name}", lambda: _core.six_columns_v(
        K_P, k_m, crho * 30 + 20, off, cz, czp, 2, 1e-8, 0, gx, gw, None, boxes))
    rec(f"core.v_rule_nodes.{name}", lambda: _core.v_rule_nodes(
        K_P, k_m, crho * 30 + 20, boxes, 2, 16, 1e-8))
    rec(f"core.six_grid_v.{name}", lambda: _core.six_grid(
        K_P, k_m, grho + 40.0, gz, gzp, 20.0, 2, 0.5, 0, gx, gw, None, float("nan"),
        np.array([0.0, 1.0, -1.0, 0.0]), 1e-8))
    rec(f"core.fill_singular.{name}", lambda: _core.fill_singular(K_P, k_m, 0.2, rho, z, zp))
    # The package's entry points with tol.
    for tol in (1e-4, 1e-8):
        rec(f"pkg.six_batch.{name}.{tol}", lambda: tovrane.six_batch(K_P, k_m, rho[:-4], z[:-4], zp[:-4], tol=tol))
        rec(f"pkg.six_columns.{name}.{tol}", lambda: tovrane.six_columns(K_P, k_m, rho[:-4], z[:-4], zp[:-4], tol=tol))
        rec(f"pkg.six_grid.{name}.{tol}", lambda: tovrane.six_grid(K_P, k_m, grho[1:], gz, gzp, tol=tol))

rec("core.checks", lambda: [_core.first_bad_triple(rho, z, zp), _core.first_bad_triple(rho, -z - 1, zp)])
rec("core.tensor_apply", lambda: _core.fill_tensor_apply(
    rng.standard_normal((5, 4)), rng.standard_normal((3, 4, 4, 4, 6)) + 1j * rng.standard_normal((3, 4, 4, 4, 6)), 2))

# A fill table: its arrays and its lookups (in and outside the box).
def table():
    t = tovrane.FillTable.build(K_P, MEDIA["lossy"], rho_max=2.5, z_max=0.6, zp_min=-0.4, tol=1e-6, n_threads=1)
    q = np.random.default_rng(7)
    m = 500
    r, h, hp = q.uniform(0, 2.7, m), q.uniform(0, 0.65, m), -q.uniform(0, 0.45, m)
    return {"arrays": {k: np.asarray(v) for k, v in t._arrays.items()} if hasattr(t, "_arrays") else None,
            "values": t(r, h, hp)}
rec("pkg.fill_table", table)

# The public module's surface.
surface = {"doc": A.__doc__,
           "attrs": {k: getattr(A, k) for k in dir(A) if not k.startswith("__")
                     and not callable(getattr(A, k))}}
for f in (A.near_interface_six_batch, A.near_interface_six_columns):
    surface[f.__name__] = f.__doc__
out["A.surface"] = surface
bad = [
    ("heights", lambda: A.near_interface_six_batch(K_P, MEDIA["lossy"], rho, -z - 1, zp, 1e-6, 20.0, 20, 0.5, gx, gw)),
    ("R", lambda: A.near_interface_six_batch(K_P, MEDIA["lossy"], [0.0], [0.0], [0.0], 1e-6, 20.0, 20, 0.5, gx, gw)),
    ("medium", lambda: A.near_interface_six_batch(K_P, 1 + 1j, rho, z, zp, 1e-6, 20.0, 20, 0.5, gx, gw)),
    ("gauss", lambda: A.near_interface_six_batch(K_P, 2.0, rho, z, zp, 1e-6, 20.0, 20, 0.5, gx, gw[:-1])),
    ("lengths", lambda: A.near_interface_six_batch(K_P, 2.0, rho, z[:-1], zp, 1e-6, 20.0, 20, 0.5, gx, gw)),
    ("ndim", lambda: A.near_interface_six_batch(K_P, 2.0, rho[None], z, zp, 1e-6, 20.0, 20, 0.5, gx, gw)),
    ("budget", lambda: A.near_interface_six_batch(K_P, 2.0, rho, z, zp, 1e-16, 20.0, 60, 0.5, gx8, gw8)),
    ("offsets", lambda: A.near_interface_six_columns(K_P, 2.0, crho, off[:-1], cz, czp, 20.0, 2, 0.5, 0, gx, gw)),
    ("span", lambda: A.near_interface_six_columns(K_P, 2.0, crho, off + 1, cz, czp, 20.0, 2, 0.5, 0, gx, gw)),
    ("order", lambda: A.near_interface_six_columns(K_P, 2.0, crho, off[::-1].copy(), cz, czp, 20.0, 2, 0.5, 0, gx, gw)),
    ("p", lambda: A.near_interface_six_columns(K_P, 2.0, crho, off, cz, czp, 20.0, 21, 0.5, 0, gx, gw)),
    ("lam_mult", lambda: A.near_interface_six_columns(K_P, 2.0, crho, off, cz, czp, float("inf"), 2, 0.5, 0, gx, gw)),
    ("zp length", lambda: A.near_interface_six_columns(K_P, 2.0, crho, off, cz, czp[:-1], 20.0, 2, 0.5, 0, gx, gw)),
    ("member", lambda: A.near_interface_six_columns(K_P, 2.0, crho, off, -cz, czp, 20.0, 2, 0.5, 0, gx, gw)),
    ("args", lambda: A.near_interface_six_columns(K_P, 2.0, crho)),
    ("core.check_columns", lambda: _core.check_columns(crho, off, -cz, czp)),
    ("core.check_triples", lambda: _core.check_triples(rho, z, -zp - 1)),
    ("core.grid.heights", lambda: _core.six_grid(K_P, 2.0, grho, -gz - 1, gzp, 20.0, 3, 0.5, 0, gx, gw)),
    ("core.grid.s_min", lambda: _core.six_grid(K_P, 2.0, grho, gz, gzp, 20.0, 3, 0.5, 0, gx, gw, None, 5.0)),
    ("core.grid.box", lambda: _core.six_grid(K_P, 2.0, grho + 40, gz, gzp, 20.0, 2, 0.5, 0, gx, gw, None,
                                             float("nan"), np.array([0.5, 1.0, -1.0, 0.0]), 1e-8)),
    ("core.v.tol", lambda: _core.six_columns_v(K_P, 2.0, crho, off, cz, czp, 2, 2.0, 0, gx, gw)),
    ("core.v.media", lambda: _core.six_columns_v(K_P, 0.5 + 0j, crho, off, cz, czp, 2, 1e-8, 0, gx, gw)),
]
for key, fn in bad:
    rec("refused." + key, fn)

with open(sys.argv[2], "wb") as f:
    pickle.dump(out, f)
"""


def _collect(so_dir: Path, threads: int, tmp: Path) -> dict:
    pkg_root = tmp / f"pkg-{so_dir.name}-{threads}"
    shutil.copytree(ROOT / "python" / "tovrane", pkg_root / "tovrane",
                    ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    for so in so_dir.glob("*.so"):
        shutil.copy2(so, pkg_root / "tovrane" / so.name)
    res = tmp / f"res-{so_dir.name}-{threads}.pkl"
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    subprocess.run([sys.executable, "-c", _WORKER, str(pkg_root), str(res)], check=True, env=env)
    with open(res, "rb") as f:
        return pickle.load(f)  # written just now by our own worker


def _same(a, b) -> bool:
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        if not (isinstance(a, np.ndarray) and isinstance(b, np.ndarray)):
            return False
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float):
        return np.float64(a).tobytes() == np.float64(b).tobytes()
    if hasattr(a, "__dict__") and hasattr(b, "__dict__") and type(a) is type(b):
        return _same(vars(a), vars(b))
    return a == b


def _arrays(v) -> int:
    if isinstance(v, np.ndarray):
        return 1
    if isinstance(v, dict):
        return sum(_arrays(x) for x in v.values())
    if isinstance(v, (tuple, list)):
        return sum(_arrays(x) for x in v)
    if hasattr(v, "__dict__"):
        return _arrays(vars(v))
    return 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("old", type=Path, help="directory of the old build's .so files")
    ap.add_argument("new", type=Path, help="directory of the new build's .so files")
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    a = ap.parse_args()
    bad = 0
    with tempfile.TemporaryDirectory() as tmp:
        for threads in a.threads:
            old = _collect(a.old.resolve(), threads, Path(tmp))
            new = _collect(a.new.resolve(), threads, Path(tmp))
            keys = sorted(set(old) | set(new))
            n_arrays = 0
            for k in keys:
                if k not in old or k not in new or not _same(old[k], new[k]):
                    bad += 1
                    print(f"DIFFERS (OMP_NUM_THREADS={threads}): {k}")
                else:
                    n_arrays += _arrays(old[k])
            raised = sum(1 for k in keys if isinstance(old.get(k), tuple) and len(old[k]) == 3
                         and isinstance(old[k][0], str) and old[k][0] == "raised")
            print(f"OMP_NUM_THREADS={threads}: {len(keys)} items ({n_arrays} arrays, {raised} refusals "
                  f"compared by type and message), {bad} differ so far")
    print("identical" if bad == 0 else f"{bad} items differ")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
