"""The cost model of tovrane.fill, measured: its constants and its error on held-out workloads.

    python bench/fill_model.py            # about 5 minutes on one core
    python bench/fill_model.py --quick    # tol 1e-8 only
    python bench/fill_model.py --tols 1e-6  # the constants of some tols only
    python bench/fill_model.py --held-out # no fit: the library's constants on the held-out runs

Every time is process CPU seconds of one call on one thread (n_threads=1,
best of --reps), the machine being shared.  Fitted per tol, on k_p = 1 and
k_m = sqrt(10 - 5i), sqrt(80 - 400i):

* point: seconds per distinct triple (scattered triples, both media);
* columns and grid: least squares of seconds against (distinct rho,
  distinct triples) over columns of 1, 20 and 150 members and grids of
  3x3, 12x12 and 30x30 heights;
* table build: least squares of seconds against (1, scaled box volume)
  times sqrt(|k_m| / k_p) over four boxes (BUILD_BOXES)
  (1e-12 is not built: its row is the 1e-10 row scaled as 1e-8 -> 1e-10);
* lookup: seconds per triple of the built tables, random triples in the box.

Then each route of held-out workloads (moist ground at 7 MHz, eps_r 15,
sigma 0.01 S/m, in metres; the shapes of bench/fill_shapes.py, smaller) is
measured once and predicted with the library's constants and with the
fitted ones; the ratios are the model's error, before and after an update
from the same measurements.  Prints the constants as _fill_plan.py writes
them, beside the library's.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import tovrane
from tovrane import FillTable, _fill_plan

K_P = 1.0
MEDIA = (complex(np.sqrt(10 - 5j)), complex(np.sqrt(80 - 400j)))
TOLS = _fill_plan.MODEL_TOLS


# Boxes the build is fitted on: scaled volumes 1, 4, 65 and 940.
BUILD_BOXES = ((MEDIA[0], dict(rho_max=1.9, z_max=0.5, zp_min=-0.3)),
               (MEDIA[0], dict(rho_max=7.9, z_max=0.5, zp_min=-0.3)),
               (MEDIA[1], dict(rho_max=8.0, z_max=2.0, zp_min=-0.2)),
               (MEDIA[0], dict(rho_max=12.0, z_max=6.0, zp_min=-3.9)))


def cpu(reps, f):
    best = np.inf
    out = None
    for _ in range(reps):
        t = time.process_time()
        out = f()
        best = min(best, time.process_time() - t)
    return best, out


def scattered(n, seed, rho_max=8.0, z_max=1.0, zp_min=-0.5):
    rng = np.random.default_rng(seed)
    return (rng.uniform(0.05, rho_max, n), rng.uniform(0, z_max, n), rng.uniform(zp_min, 0, n))


def columns(nc, m, seed, rho_max=8.0):
    rng = np.random.default_rng(seed)
    rho = np.repeat(rng.uniform(0.05, rho_max, nc), m)
    return rho, rng.uniform(0, 1.0, nc * m), rng.uniform(-0.5, 0, nc * m)


def grid(nr, a, b, seed, rho_max=8.0):
    rng = np.random.default_rng(seed)
    r = rng.uniform(0.05, rho_max, nr)
    z = np.linspace(0.01, 1.0, a)
    zp = -np.linspace(0.01, 0.5, b)
    return r[:, None, None], z[None, :, None], zp[None, None, :]


def run(k_p, k_m, w, tol, method, reps):
    return cpu(reps, lambda: tovrane.fill(k_p, k_m, *w, tol=tol, method=method, cache=False,
                                          n_threads=1, info=True))


def fit_linear(rows):
    """Least squares (relative) of seconds against two counts, kept >= 0."""
    a = np.array([[r, n] for r, n, _ in rows], float)
    t = np.array([s for _, _, s in rows])
    w = 1 / t  # relative error
    c, *_ = np.linalg.lstsq(a * w[:, None], t * w, rcond=None)
    return np.maximum(c, 1e-9)


def fit(tols, reps):
    const = {k: [] for k in ("point", "columns", "grid", "build", "lookup")}
    for tol in tols:
        per = []
        for i, k_m in enumerate(MEDIA):
            w = scattered(150, seed=10 + i)
            t, _ = run(K_P, k_m, w, tol, "point", reps)
            per.append(t / 150)
        const["point"].append(float(np.mean(per)))
        rows = []
        for i, k_m in enumerate(MEDIA):
            for nc, m in ((60, 1), (30, 20), (8, 150)):
                t, (_, inf) = run(K_P, k_m, columns(nc, m, seed=20 + nc), tol, "columns", reps)
                rows.append((inf["n_rho"], inf["n_distinct"], t))
        const["columns"].append(tuple(fit_linear(rows)))
        rows = []
        for i, k_m in enumerate(MEDIA):
            for nr, a in ((30, 3), (10, 12), (4, 30)):
                t, (_, inf) = run(K_P, k_m, grid(nr, a, a, seed=30 + nr), tol, "grid", reps)
                rows.append((inf["n_rho"], inf["n_distinct"], t))
        const["grid"].append(tuple(fit_linear(rows)))
        print(f"tol {tol:g}: point {const['point'][-1]:.3g} s/triple, columns "
              f"{const['columns'][-1][0]:.3g} s/rho + {const['columns'][-1][1]:.3g} s/triple, grid "
              f"{const['grid'][-1][0]:.3g} s/rho + {const['grid'][-1][1]:.3g} s/triple", flush=True)
    for tol in tols:
        if tol < 1e-11:
            continue
        rows, look = [], []
        for k_m, b in BUILD_BOXES:
            t, table = cpu(1, lambda: FillTable.build(K_P, k_m, tol=tol, n_threads=1, **b))
            vol = _fill_plan._scaled_volume(K_P, k_m, b["rho_max"], b["z_max"], b["zp_min"])
            grow = np.sqrt(max(abs(k_m) / K_P, 1.0))
            rows.append((grow, grow * vol, t))
            w = scattered(200_000, seed=40, rho_max=b["rho_max"], z_max=b["z_max"],
                          zp_min=b["zp_min"])
            lt, _ = cpu(reps, lambda: table._lookup(*w, 1))
            look.append(lt / 200_000)
            print(f"tol {tol:g}: build volume {vol:.3g}: {t:.2f} s, lookup "
                  f"{look[-1] * 1e9:.0f} ns/triple", flush=True)
        const["build"].append(tuple(fit_linear(rows)))
        const["lookup"].append(float(np.mean(look)))
    if len(const["build"]) < len(tols):
        # 1e-12 tables are not built: the 1e-8 -> 1e-10 growth once more
        b8, b10 = np.array(const["build"][-2]), np.array(const["build"][-1])
        const["build"].append(tuple(b10 * b10 / b8))
        const["lookup"].append(const["lookup"][-1] ** 2 / const["lookup"][-2])
    return const


def held_out(reps):
    """(name, k_p, k_m, triples, tol, routes) of workloads the fit never saw."""
    k_p, k_m = tovrane.wavenumbers(7e6, eps_r=15.0, sigma=0.01)
    x = np.linspace(-10, 10, 51)
    cross = (np.hypot(x[:, None], x[None, :]), 2.0, -0.5)
    x90 = (np.arange(90) + 0.5) * 0.25
    parallel = (np.hypot(x90[:, None] - x90[None, :], 0.5), 1.0, -0.3)
    zv = np.linspace(0.1, 3.0, 24)
    vertical = (np.array([1.0, 2.5, 6.0])[:, None, None], zv[None, :, None],
                -np.linspace(0.05, 1.0, 24)[None, None, :])
    rng = np.random.default_rng(99)
    scat = (rng.uniform(0.1, 20, 400), rng.uniform(0, 2.0, 400), rng.uniform(-0.5, 0, 400))
    cols = (np.repeat(rng.uniform(0.1, 20, 25), 40), rng.uniform(0, 2.0, 1000),
            rng.uniform(-0.5, 0, 1000))
    out = [("51x51 crossing wires", cross, 1e-8, ("point", "columns", "grid")),
           ("90x90 parallel wires", parallel, 1e-8, ("point", "columns", "grid")),
           ("3 rho x 24 x 24 vertical", vertical, 1e-8, ("point", "columns", "grid")),
           ("400 scattered", scat, 1e-6, ("point", "columns")),
           ("400 scattered", scat, 1e-10, ("point", "columns")),
           ("25 columns x 40", cols, 1e-8, ("point", "columns")),
           ("25 columns x 40", cols, 1e-10, ("point", "columns")),
           ("400 scattered, table", scat, 1e-8, ("table",))]
    dry = tovrane.wavenumbers(7e6, eps_r=5.0, sigma=0.001)
    big = (rng.uniform(0.1, 30, 400), rng.uniform(0, 3.0, 400), rng.uniform(-1.0, 0, 400))
    extra = [("dry ground, 400 scattered", dry, big, 1e-8, ("point", "table")),
             ("dry ground, 400 scattered", dry, big, 1e-6, ("table",))]
    return k_p, k_m, out, extra


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reps", type=int, default=2)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--tols", help="fit only these tols (e.g. 1e-6, after a change that moves "
                                   "only their constants): their rows, no held-out report")
    ap.add_argument("--held-out", action="store_true",
                    help="skip the fit: the library's constants on the held-out runs")
    args = ap.parse_args()
    if args.held_out:
        report(args.reps)
        return
    tols = (1e-8,) if args.quick else TOLS
    if args.tols:
        tols = tuple(float(t) for t in args.tols.split(","))
    const = fit(tols, args.reps)
    names = {"point": "POINT_SECONDS", "columns": "COLUMN_SECONDS", "grid": "GRID_SECONDS",
             "build": "BUILD_SECONDS", "lookup": "LOOKUP_SECONDS"}
    print("\nfitted (MODEL_TOLS = %s):" % (tuple(tols),))
    for k, name in names.items():
        fmt = [tuple(float(f"{x:.2g}") for x in v) if isinstance(v, tuple) else float(f"{v:.2g}")
               for v in const[k]]
        print(f"  {name} = {tuple(fmt)}")
        print(f"  {'':{len(name)}}   library: {getattr(_fill_plan, name)}")
    if args.quick or args.tols:
        return
    fitted = {name: tuple(const[k]) for k, name in names.items()}
    report(args.reps, fitted)


NAMES = ("POINT_SECONDS", "COLUMN_SECONDS", "GRID_SECONDS", "BUILD_SECONDS", "LOOKUP_SECONDS")


def predicted(constants, inf, k_p, k_m, tol, route):
    """The model's seconds for a run's route with the given constants."""
    saved = {name: getattr(_fill_plan, name) for name in NAMES}
    try:
        for name, value in constants.items():
            setattr(_fill_plan, name, value)
        return _fill_plan.route_seconds(k_p, k_m, inf["box"], inf["n_distinct"], inf["n_rho"],
                                       inf["grid_shape"] is not None, tol)[route]
    finally:
        for name, value in saved.items():
            setattr(_fill_plan, name, value)


def report(reps, fitted=None):
    """Measured / predicted CPU time of each route of the held-out workloads.

    One measurement per run, predicted with the library's constants and,
    when given, with the fitted ones.
    """
    sets = {"library": {}}
    if fitted is not None:
        sets["fitted"] = fitted
    k_p, k_m, work, extra = held_out(reps)
    print(f"\nheld out: moist ground at 7 MHz (k_p = {k_p:.4g}, k_m = {k_m:.4g}); dry ground "
          f"(eps_r 5, sigma 0.001 S/m); ratio = measured / predicted")
    print(f"{'workload':28s} {'tol':>6s} {'route':>8s} {'distinct':>8s} {'measured':>9s} "
          + " ".join(f"{'pred ' + n:>13s} {'ratio':>6s}" for n in sets))
    ratios = {n: [] for n in sets}
    work = [(name, (k_p, k_m), w, tol, routes) for name, w, tol, routes in work] + extra
    for name, (k_p, k_m), w, tol, routes in work:
        best = {}
        for route in routes:
            t, (_, inf) = run(k_p, k_m, w, tol, route, 1 if route == "table" else reps)
            cells = []
            for n, constants in sets.items():
                pred = predicted(constants, inf, k_p, k_m, tol, route)
                ratios[n].append(t / pred)
                best.setdefault(n, {})[route] = (pred, t)
                cells.append(f"{pred:13.3g} {t / pred:6.2f}")
            print(f"{name:28s} {tol:6.0e} {route:>8s} {inf['n_distinct']:8d} {t:9.3g} "
                  + " ".join(cells), flush=True)
        for n, b in best.items():
            if len(b) > 1:
                chosen = min(b, key=lambda r: b[r][0])
                fastest = min(b, key=lambda r: b[r][1])
                print(f"{'':28s} {n}: model picks {chosen}, fastest measured {fastest} "
                      f"({b[chosen][1] / b[fastest][1]:.2f}x its time)")
    for n, r in ratios.items():
        r = np.array(r)
        print(f"\nmeasured / predicted ({n} constants) over {r.size} held-out runs: median "
              f"{np.median(r):.2f}, range {r.min():.2f} .. {r.max():.2f}")


if __name__ == "__main__":
    main()
