"""Compare two copies of the Python package on one compiled build, bit for bit.

    python tools/compare_python.py --old /path/to/old/python [--new python] [--no-dask]

Each side runs the same seeded calls of every public function (six_batch,
six_columns, six_grid to tol and with expert settings, fill, FillTable
build and lookup, and tovrane.distributed on a local cluster), with the
compiled modules of ``--new`` copied next to the old package, and records
every result, info dict, warning and error message.  Printed: each call
whose record differs, and the count of calls that agree.  For refactoring
the Python layer: its results must not move by a bit.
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
import inspect, pickle, sys, warnings
import numpy as np
sys.path.insert(0, sys.argv[1])
import tovrane
from tovrane import FillTable, distributed as td

K_P = 1.0
MEDIA = {"lossy": complex(np.sqrt(10 - 5j)), "seawater": complex(np.sqrt(80 - 8000j)),
         "same": 1.0 + 0j}
rng = np.random.default_rng(7)
RHO = np.r_[0.0, 10 ** rng.uniform(-2, 1.5, 23)]
Z = rng.uniform(0, 0.5, RHO.size) ** 2
ZP = -rng.uniform(0.01, 0.5, RHO.size) ** 2
GR, GZ, GZP = np.array([0.3, 1.5, 12.0]), np.linspace(0, 0.4, 5), -np.linspace(0.02, 0.3, 4)
CR, CZ, CZP = np.repeat([0.7, 3.0], 30), np.tile(np.repeat(GZ[:5], 6)[:30], 2), \
    np.tile(np.r_[GZP, -0.5, -0.6][np.arange(30) % 6], 2)


def record(fn):
    with warnings.catch_warnings(record=True) as ws:
        warnings.simplefilter("always")
        try:
            out = ("ok", fn())
        except Exception as exc:
            out = ("error", type(exc).__name__, str(exc))
    return out + (tuple(sorted((w.category.__name__, str(w.message)) for w in ws)),)


calls = {}
for name, km in MEDIA.items():
    for tol in (None, 1e-6, 1e-12):
        calls[f"batch-{name}-{tol}"] = lambda km=km, tol=tol: tovrane.six_batch(
            K_P, km, RHO, Z, ZP, tol=tol, info=True)
        calls[f"columns-{name}-{tol}"] = lambda km=km, tol=tol: tovrane.six_columns(
            K_P, km, CR, CZ, CZP, tol=tol, info=True)
        calls[f"grid-{name}-{tol}"] = lambda km=km, tol=tol: tovrane.six_grid(
            K_P, km, GR, GZ, GZP, tol=tol, info=True)
    calls[f"batch-expert-{name}"] = lambda km=km: tovrane.six_batch(
        K_P, km, RHO, Z, ZP, rtol=1e-8, gauss=12, info=True)
    calls[f"batch-nan-{name}"] = lambda km=km: tovrane.six_batch(
        K_P, km, RHO, 0.0, 0.0 * ZP - 1e-3, depth=2, on_failure="nan", info=True)
    calls[f"columns-expert-{name}"] = lambda km=km: tovrane.six_columns(
        K_P, km, CR, CZ, CZP, p=2, gauss=12, lam_mult=3.0, detour=1.0, info=True)
    calls[f"grid-expert-{name}"] = lambda km=km: tovrane.six_grid(
        K_P, km, GR, GZ, GZP, p=3, info=True)


def _v_refused():
    # V_MAX_HEIGHT lifted: the V point path takes and refuses the deep source
    # (9, 0, -39); the others are far triples it serves and a near one
    from tovrane import _accuracy
    saved = _accuracy.V_MAX_HEIGHT
    _accuracy.V_MAX_HEIGHT = float("inf")
    try:
        return tovrane.six_batch(K_P, MEDIA["lossy"], [9.0, 30.0, 0.3], [0.0, 0.05, 0.1],
                                 [-39.0, -0.02, -0.1], tol=1e-8, info=True)
    finally:
        _accuracy.V_MAX_HEIGHT = saved


calls["batch-v-refused"] = _v_refused
# far columns climbing the V rules (whole later, and probed whole), and real-axis
# columns of a medium the V does not fit, one of them stopped as too costly
FR, FZ, FZP = np.repeat([6.0, 25.0, 120.0], 12), np.tile(np.linspace(0, 0.6, 12), 3), \
    np.tile(-np.linspace(0.001, 0.05, 12), 3)
for tol in (1e-8, 1e-12):
    calls[f"columns-far-sea-{tol}"] = lambda tol=tol: tovrane.six_columns(
        K_P, MEDIA["seawater"], FR, FZ, FZP, tol=tol, info=True)
calls["columns-far-sea-few"] = lambda: tovrane.six_columns(
    K_P, MEDIA["seawater"], FR[::4], FZ[::4], FZP[::4], tol=1e-8, info=True)
for tol in (1e-8, 1e-12):
    calls[f"columns-low-{tol}"] = lambda tol=tol: tovrane.six_columns(
        K_P, 0.6 - 0.1j, np.repeat([20.0, 60.0, 150.0, 400.0], 10),
        np.tile(np.linspace(0, 0.5, 10), 4), np.tile(-np.linspace(0.01, 0.4, 10), 4), tol=tol,
        info=True)
calls["fill-exact"] = lambda: tovrane.fill(K_P, MEDIA["lossy"], RHO[1:9], 0.3, [[-0.1], [-0.2]],
                                           tol=1e-6)
calls["table"] = lambda: (lambda t: (t(RHO[RHO < 2], Z[RHO < 2], ZP[RHO < 2]),
                                     {k: v for k, v in t.certificate.items()
                                      if k != "build_seconds"}))(
    FillTable.build(K_P, MEDIA["lossy"], rho_max=2.0, z_max=0.3, zp_min=-0.3, tol=1e-4,
                    n_threads=1))
BAD = [dict(rho=[1.0, 0.0], z=0.0, zp=[[0.0], [-1.0]]), dict(tol=0.0), dict(tol=1e-6, rtol=1e-6),
       dict(p=21), dict(gauss=65), dict(depth=0), dict(z=-1.0), dict(rho=np.inf),
       dict(k_m=1j * 2), dict(k_p=0.0), dict(n_threads=0), dict(rho=1e40)]
for i, over in enumerate(BAD):
    for fn in ("six_batch", "six_columns", "six_grid"):
        def bad(fn=getattr(tovrane, fn), over=over):
            a = dict(dict(k_p=K_P, k_m=MEDIA["lossy"], rho=1.0, z=0.1, zp=-0.1), **over)
            if fn is tovrane.six_grid:
                a.update((k, np.ravel(a[k])) for k in ("rho", "z", "zp"))
            kw = {k: v for k, v in a.items() if k in inspect.signature(fn).parameters}
            pos = [kw.pop(k) for k in ("k_p", "k_m", "rho", "z", "zp")]
            return fn(*pos, **kw)
        calls[f"bad-{fn}-{i}"] = bad
if sys.argv[3] == "dask":
    from distributed import Client, LocalCluster
    with LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                      dashboard_address=":0", silence_logs=50) as cluster, \
            Client(cluster, set_as_default=False) as client:
        for tol in (None, 1e-8):
            calls[f"dask-batch-{tol}"] = lambda tol=tol: td.six_batch(
                client, K_P, MEDIA["lossy"], RHO, Z, ZP, tol=tol, n_tasks=3)
            calls[f"dask-columns-{tol}"] = lambda tol=tol: td.six_columns(
                client, K_P, MEDIA["lossy"], CR, CZ, CZP, tol=tol, n_tasks=3)
        calls["dask-batch-expert"] = lambda: td.six_batch(
            client, K_P, MEDIA["lossy"], RHO, Z, ZP, rtol=1e-8, n_tasks=3)
        calls["dask-columns-expert"] = lambda: td.six_columns(
            client, K_P, MEDIA["lossy"], CR, CZ, CZP, p=2, n_tasks=3)
        calls["dask-costs"] = lambda: td.column_costs(tovrane.group_columns(CR, CZ, CZP), K_P,
                                                     MEDIA["lossy"], 2.0, 1, 16)
        out = {k: record(f) for k, f in calls.items()}
else:
    out = {k: record(f) for k, f in calls.items()}
with open(sys.argv[2], "wb") as fh:
    pickle.dump(out, fh)
"""


def _same(a, b) -> bool:
    """Equal bit for bit (arrays), key for key (dicts), item for item."""
    if isinstance(a, dict) or isinstance(b, dict):
        return (isinstance(a, dict) and isinstance(b, dict) and a.keys() == b.keys()
                and all(_same(a[k], b[k]) for k in a))
    if isinstance(a, (tuple, list)) or isinstance(b, (tuple, list)):
        return (type(a) is type(b) and len(a) == len(b)
                and all(_same(x, y) for x, y in zip(a, b)))
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        if a.dtype != b.dtype or a.shape != b.shape:
            return False
        if a.dtype.kind in "OUS":
            return a.tolist() == b.tolist()
        return np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes()
    if isinstance(a, float) and isinstance(b, float):
        return np.float64(a).tobytes() == np.float64(b).tobytes()
    return a == b


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--old", type=Path, required=True, help="the old package's python/ folder")
    ap.add_argument("--new", type=Path, default=ROOT / "python", help="the new one (built)")
    ap.add_argument("--no-dask", action="store_true", help="skip tovrane.distributed")
    args = ap.parse_args(argv)
    with tempfile.TemporaryDirectory() as tmp:
        old = Path(tmp) / "old"
        shutil.copytree(args.old, old)
        for so in (args.new / "tovrane").glob("*.so"):
            shutil.copy2(so, old / "tovrane" / so.name)
        env = dict(os.environ, PYTHONPATH="", OMP_NUM_THREADS="2")
        recs = {}
        for side, path in (("old", old), ("new", args.new)):
            out = Path(tmp) / f"{side}.pkl"
            subprocess.run([sys.executable, "-c", _WORKER, str(path), str(out),
                            "none" if args.no_dask else "dask"], env=env, check=True,
                           cwd=tmp)
            recs[side] = pickle.loads(out.read_bytes())
    old, new = recs["old"], recs["new"]
    differ = sorted(k for k in old.keys() | new.keys() if not _same(old.get(k), new.get(k)))
    for k in differ:
        print(f"differs: {k}")
        a, b = old.get(k), new.get(k)
        if a and b and a[0] == b[0] == "ok" and isinstance(a[1], tuple) and len(a[1]) == 2 \
                and isinstance(a[1][1], dict) and isinstance(b[1][1], dict):
            keys = sorted(x for x in a[1][1].keys() | b[1][1].keys()
                          if not _same(a[1][1].get(x), b[1][1].get(x)))
            print(f"  values {'same' if _same(a[1][0], b[1][0]) else 'DIFFER'}; "
                  f"info keys that differ: {keys}")
        for side, rec in (("old", old.get(k)), ("new", new.get(k))):
            if rec is not None and rec[0] == "error":
                print(f"  {side}: {rec[1]}: {rec[2]}")
            elif rec is not None and rec[-1]:
                print(f"  {side} warnings: {rec[-1]}")
    print(f"{len(old.keys() & new.keys()) - len(differ)} of {len(old.keys() | new.keys())} "
          f"calls bitwise identical (results, info, warnings, messages)")
    return 1 if differ else 0


if __name__ == "__main__":
    raise SystemExit(main())
