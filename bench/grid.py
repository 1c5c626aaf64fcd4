"""Grid columns (six_grid) against the member-wise column path.

    python bench/grid.py [--n 32] [--rho 1e-3,0.1,1,10,30] [--reps 5]

For every rho, one column whose members are all pairs of n field heights
(0.01 .. 1) and n source heights (0 .. -1), lossy ground k_m = sqrt(10 - 5i),
the recommended column settings.  Both paths build the same rule for it.
Prints:

* one core: members/s of six_grid and of near_interface_six_columns, one
  column per call and all the rho in one call (CPU time, best of --reps
  samples of at least 0.1 s of calls each, the two paths interleaved),
  their ratio
  (target >= 5x), and the largest difference between the two relative to
  the sum of the terms' magnitudes, sum_k |E_k F_c,k|;
* the flop rate of the grid sums against the single-core FMA peak of the
  kernel in use (probe.fma_peak / fma_peak_wide: 12 independent four- or
  eight-wide FMA chains; the 512-bit kernel runs where the CPU has
  AVX-512F, with the AVX2 kernel's bits).  Flops counted per
  node-member: 36 (3 FMAs per component, 6 components: the three-
  multiplication complex product on F folded into the row factors), the
  peak from CPU time like the one-thread figures;
  "counted" divides 36 K n^2 by the call's time, "executed" the products
  the micro-kernel really ran (runs that round to zero are skipped,
  padding lanes of partial tiles are included);
* 2-thread scaling of one call over all the rho, and over 16 rho spread
  over the same range (target >= 1.85x; median of single calls), with the
  bare vector loop's own 2-thread scaling next to it (machine_scaling: about
  2 on a quiet machine, lower when other jobs hold a core) and the CPU time
  of 2 threads over 1 (about 1 when the second thread adds no work; the
  OpenMP runtime's spinning while threads wait counts, which on a machine
  whose cores other jobs hold can make it far larger: OMP_WAIT_POLICY=passive
  shows the work alone).

Needs the probe module (TOVRANE_BUILD_PROBE=ON).
"""

from __future__ import annotations

import argparse
import os
import time

os.environ.setdefault("OMP_NUM_THREADS", "2")

import numpy as np  # noqa: E402

from common import COLUMN_RECOMMENDED, K_M_LOSSY, K_P, gauss, one_two_threads  # noqa: E402

FLOPS_PER_NODE_MEMBER = 36
TARGET_RATIO = 5.0
TARGET_SCALING = 1.85


def heights(n: int) -> tuple[np.ndarray, np.ndarray]:
    return np.linspace(0.01, 1.0, n), -np.linspace(0.0, 1.0, n)


def per_call(fn, min_seconds: float = 0.1, clock=time.process_time) -> float:
    """Seconds per call of fn, from a loop of calls lasting at least min_seconds.

    One-thread figures use the process's CPU time (the compiled calls run on
    a worker thread while the caller sleeps): less disturbed by other jobs
    than wall time on a shared machine.  Thread scaling needs wall time.
    """
    t0 = clock()
    fn()
    once = max(clock() - t0, 1e-6)
    calls = max(1, int(min_seconds / once))
    t0 = clock()
    for _ in range(calls):
        fn()
    return (clock() - t0) / calls


def load() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def fma_peak(reps: int, wide: bool = False) -> float:
    """Single-core FMA peak in flop/s (4 or 8 lanes x 2 flops per FMA), CPU time."""
    from tovrane import _probe

    fn = _probe.fma_peak_wide if wide else _probe.fma_peak
    iters = 50_000_000
    fn(1000)
    best = float("inf")
    for _ in range(reps):
        t0 = time.process_time()
        fn(iters)
        best = min(best, time.process_time() - t0)
    return 12 * (8 if wide else 4) * 2 * iters / best


def single_core(rhos, n: int, reps: int) -> list[dict]:
    from tovrane import _core, _probe
    from tovrane._near_interface_accel import near_interface_six_columns

    s = COLUMN_RECOMMENDED
    gx, gw = gauss(s["ng"])
    z, zp = heights(n)
    Z, ZP = (a.ravel() for a in np.meshgrid(z, zp, indexing="ij"))
    off = np.array([0, Z.size], dtype=np.int64)
    rows = []
    for rho in rhos:
        r = np.array([rho])
        lam, w = _core.column_rule(K_P, K_M_LOSSY, rho, z.min() - zp.max(), s["lam_mult"], s["p"],
                                   s["detour"], gx, gw)
        K = lam.size

        def grid():
            return _core.six_grid(K_P, K_M_LOSSY, r, z, zp, s["lam_mult"], s["p"], s["detour"],
                                  1, gx, gw)

        def members():
            return near_interface_six_columns(K_P, K_M_LOSSY, r, off, Z, ZP, s["lam_mult"], s["p"],
                                              s["detour"], 1, gx, gw)

        G, M = grid()[0], members().reshape(n, n, 6)
        tg, tm = [], []
        for _ in range(reps):  # interleaved: both see the same machine
            tg.append(per_call(grid))
            tm.append(per_call(members))
        tg, tm = min(tg), min(tm)
        # sum_k |E_k F_c,k| per member, from the column's own rule and factors.
        fr, fi, gpr, gpi, gmr, gmi = map(np.asarray, _probe.column_factors(K_P, K_M_LOSSY, lam, w))
        F = np.abs(fr + 1j * fi).reshape(6, K)
        E = np.exp(ZP[:, None] * gmr[None] - Z[:, None] * gpr[None])
        scale = (E @ F.T).reshape(n, n, 6)
        _, _, st = _probe.grid_sums(K_P, K_M_LOSSY, lam, w, z, zp, 1 << 30, 1 << 30)
        rows.append(dict(rho=rho, K=K, grid_members_per_s=n * n / tg,
                         member_wise_members_per_s=n * n / tm, ratio=tm / tg,
                         ns_per_node_member=tg / (K * n * n) * 1e9,
                         counted_flops=FLOPS_PER_NODE_MEMBER * K * n * n / tg,
                         executed_flops=FLOPS_PER_NODE_MEMBER * 8 * st["nodes_summed"] / tg,
                         skipped=st["runs_skipped"] / max(1, st["runs_skipped"] + st["runs_summed"]),
                         diff_over_terms=float((np.abs(G - M) / scale).max()),
                         diff_over_value=float((np.abs(G - M) / np.abs(M)).max())))
    # All the rho in one call each: per-call costs (the worker thread that
    # makes a call interruptible, rule set-up) spread over the columns.
    ra = np.asarray(rhos, float)
    offs = np.arange(len(rhos) + 1, dtype=np.int64) * Z.size
    Zs, ZPs = np.tile(Z, len(rhos)), np.tile(ZP, len(rhos))
    K = sum(r["K"] for r in rows)
    tg, tm = [], []
    for _ in range(reps):
        tg.append(per_call(lambda: _core.six_grid(K_P, K_M_LOSSY, ra, z, zp, s["lam_mult"], s["p"],
                                                  s["detour"], 1, gx, gw), 0.3))
        tm.append(per_call(lambda: near_interface_six_columns(
            K_P, K_M_LOSSY, ra, offs, Zs, ZPs, s["lam_mult"], s["p"], s["detour"], 1, gx, gw), 0.3))
    tg, tm = min(tg), min(tm)
    rows.append(dict(rho="all", K=K, grid_members_per_s=len(rhos) * n * n / tg,
                     member_wise_members_per_s=len(rhos) * n * n / tm, ratio=tm / tg,
                     ns_per_node_member=tg / (K * n * n) * 1e9,
                     counted_flops=FLOPS_PER_NODE_MEMBER * K * n * n / tg,
                     executed_flops=sum(r["executed_flops"] / r["counted_flops"] * r["K"]
                                        for r in rows) / K * FLOPS_PER_NODE_MEMBER * K * n * n / tg,
                     skipped=float("nan"), diff_over_terms=max(r["diff_over_terms"] for r in rows),
                     diff_over_value=max(r["diff_over_value"] for r in rows)))
    return rows


def scaling(rhos, n: int, reps: int) -> dict:
    """Wall time of one call over all rhos on 1 and 2 threads.

    Median of single calls, in interleaved blocks of calls per thread count
    (the first call of a block discarded): a call now and then waits a few
    milliseconds for its second thread to start, and a median is not moved
    by that.  Also the mean, which is.
    """
    from tovrane import _core

    import column

    s = COLUMN_RECOMMENDED
    gx, gw = gauss(s["ng"])
    z, zp = heights(n)
    r = np.asarray(rhos, float)

    def run(nt):
        return _core.six_grid(K_P, K_M_LOSSY, r, z, zp, s["lam_mult"], s["p"], s["detour"], nt,
                              gx, gw)

    same = np.array_equal(run(1).view(np.uint64), run(2).view(np.uint64))
    calls = max(3, int(0.15 / per_call(lambda: run(1), 0.05, time.perf_counter)))
    times, cpu = one_two_threads(run, reps, calls)
    med = {nt: float(np.median(v)) for nt, v in times.items()}
    mean = {nt: float(np.mean(v)) for nt, v in times.items()}
    one = column.ceiling(4.0e7, 1)["products_per_s"]
    two = column.ceiling(4.0e7, 2)["products_per_s"]
    return dict(t1=med[1], t2=med[2], speedup=med[1] / med[2], mean_speedup=mean[1] / mean[2],
                machine_scaling=two / one, cpu_ratio=min(cpu[2]) / min(cpu[1]),
                bitwise_equal=same, members=r.size * n * n, n_rho=r.size)


def shapes(wanted: str, reps: int) -> None:
    """Per-member ratio against the member-wise path for grids of other shapes.

    One column per call at rho = 0.1, 1, 10 (one core, CPU time, best of
    reps, interleaved); the ratio of the summed times.  This is what
    tovrane._grid.GRID_MIN_SIDE, the smallest grid six_columns routes to the
    grid kernel, rests on.
    """
    from tovrane import _core
    from tovrane._near_interface_accel import near_interface_six_columns

    s = COLUMN_RECOMMENDED
    gx, gw = gauss(s["ng"])
    print(f"\nGrid shapes, one column per call, rho 0.1, 1, 10, one core (best of {reps}):")
    for item in wanted.split(","):
        a, b = (int(x) for x in item.split("x"))
        z, zp = np.linspace(0.01, 1.0, a), -np.linspace(0.0, 1.0, b)
        Z, ZP = (v.ravel() for v in np.meshgrid(z, zp, indexing="ij"))
        off = np.array([0, Z.size], dtype=np.int64)
        tg = tm = 0.0
        for rho in (0.1, 1.0, 10.0):
            r = np.array([rho])
            g = lambda: _core.six_grid(K_P, K_M_LOSSY, r, z, zp, s["lam_mult"], s["p"],  # noqa: E731
                                       s["detour"], 1, gx, gw)
            m = lambda: near_interface_six_columns(K_P, K_M_LOSSY, r, off, Z, ZP,  # noqa: E731
                                                   s["lam_mult"], s["p"], s["detour"], 1, gx, gw)
            bg, bm = [], []
            for _ in range(reps):
                bg.append(per_call(g, 0.05))
                bm.append(per_call(m, 0.05))
            tg += min(bg)
            tm += min(bm)
        print(f"  {a:>4} x {b:<4} grid {tg / 3 * 1e6:9.1f} us, member-wise {tm / 3 * 1e6:9.1f} us "
              f"per column: ratio {tm / tg:5.2f}")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=32, help="field and source heights per column")
    ap.add_argument("--rho", default="1e-3,0.1,1,10,30", help="comma-separated distances")
    ap.add_argument("--reps", type=int, default=5, help="repetitions (best is kept)")
    ap.add_argument("--shapes", default=None,
                    help="only the per-shape ratios, e.g. 3x3,4x4,8x8,2x64 (see shapes())")
    a = ap.parse_args(argv)
    if a.shapes:
        print(f"load average at start: {load()}")
        shapes(a.shapes, a.reps)
        print(f"load average at end: {load()}")
        return 0
    rhos = [float(x) for x in a.rho.split(",")]
    n = a.n
    import tovrane  # noqa: F401  (after OMP_NUM_THREADS)

    s = COLUMN_RECOMMENDED
    print(f"grid columns {n}x{n}, k_p = {K_P}, k_m = {K_M_LOSSY:.6g}, p = {s['p']}, "
          f"{s['ng']}-point Gauss, lam_mult = {s['lam_mult']}, detour = {s['detour']}")
    print(f"load average at start: {load()}")
    from tovrane import _probe

    wide = _probe.wide_kernel_available()
    peak2 = fma_peak(a.reps)
    peak = fma_peak(a.reps, wide) if wide else peak2
    rows = single_core(rhos, n, a.reps)
    peak2 = max(peak2, fma_peak(a.reps))
    peak = max(peak, fma_peak(a.reps, wide)) if wide else peak2
    print(f"\nOne core, CPU time, one column per call and all in one call (best of {a.reps}); "
          f"kernel {'512-bit' if wide else 'AVX2'}; FMA peak {peak / 1e9:.1f} GFLOP/s "
          f"(AVX2 {peak2 / 1e9:.1f}; % peak against the kernel's own); "
          f"{FLOPS_PER_NODE_MEMBER} flops counted per node-member")
    hdr = (f"{'rho':>7} {'K':>6} {'grid memb/s':>12} {'member-wise':>12} {'ratio':>6} "
           f"{'ns/node-memb':>12} {'counted GF/s':>12} {'% peak':>6} {'executed GF/s':>13} "
           f"{'% peak':>6} {'runs skipped':>12} {'|diff|/sum|terms|':>17} {'|diff|/|I_c|':>12}")
    print(hdr)
    for r in rows:
        print(f"{r['rho']!s:>7} {r['K']:>6d} {r['grid_members_per_s']:>12.4g} "
              f"{r['member_wise_members_per_s']:>12.4g} {r['ratio']:>6.2f} "
              f"{r['ns_per_node_member']:>12.3f} {r['counted_flops'] / 1e9:>12.2f} "
              f"{100 * r['counted_flops'] / peak:>6.0f} {r['executed_flops'] / 1e9:>13.2f} "
              f"{100 * r['executed_flops'] / peak:>6.0f} {100 * r['skipped']:>11.0f}% "
              f"{r['diff_over_terms']:>17.2e} {r['diff_over_value']:>12.2e}")
    per_rho = rows[:-1]
    gm = float(np.exp(np.mean([np.log(r["ratio"]) for r in per_rho])))
    worst = min(r["ratio"] for r in per_rho)
    print(f"speed ratio per column: geometric mean {gm:.2f}, lowest {worst:.2f}; all rho in one "
          f"call: {rows[-1]['ratio']:.2f} (target >= {TARGET_RATIO:g}: "
          f"{'met' if worst >= TARGET_RATIO else 'MISSED'})")

    many = list(np.geomspace(min(rhos), max(rhos), 16))
    for rs in (rhos, many):
        sc = scaling(rs, n, a.reps)
        print(f"\nTwo threads, one call over {sc['n_rho']} rho ({sc['members']} members): median "
              f"call 1 thread {sc['t1'] * 1e3:.2f} ms, 2 threads {sc['t2'] * 1e3:.2f} ms, speedup "
              f"{sc['speedup']:.2f} (mean of the calls: {sc['mean_speedup']:.2f}; target >= "
              f"{TARGET_SCALING:g}: {'met' if sc['speedup'] >= TARGET_SCALING else 'MISSED'}); "
              f"machine_scaling {sc['machine_scaling']:.2f}; CPU time 2 threads / 1 thread "
              f"{sc['cpu_ratio']:.2f}; bits equal: {sc['bitwise_equal']}")
    within = max(r["diff_over_terms"] for r in rows)
    print(f"\nLargest difference from the member-wise sums: {within:.2e} of sum_k |E_k F_c,k| "
          f"(the member-wise sums' own rounding is of the same order), "
          f"{max(r['diff_over_value'] for r in rows):.2e} of |I_c|.")
    ok = within < 64 * np.finfo(float).eps
    print(f"six_columns on members that form a grid: {'use' if ok else 'do NOT use'} the grid path "
          f"({'within' if ok else 'beyond'} rounding of the member-wise sums, "
          f"{gm:.1f}x faster per column on one core).")
    print(f"load average at end: {load()}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
