"""Where the time goes inside the extension: a sampling profile of an
unstripped -O3 -g build.

    python tools/profile.py                  # build once (a few minutes), profile both paths
    python tools/profile.py --path point     # or column
    python tools/profile.py --skip-build     # reuse the last build
    python tools/profile.py --sampler callgrind   # instruction counts instead of perf

The installed module is stripped, so its samples carry no names.  This tool
builds the extension again from this checkout with the package's own flags
plus debug info (TOVRANE_OPT_FLAGS="-O3;-g", link with -g, nothing
stripped) into a scratch folder, PROFILE_DIR (default
/tmp/tovrane-profile), never over the installed package.  GCC's -g does not
change the generated code: the report says whether the build's .text is
byte-identical to the installed module's (it is when both come from the
same source, compiler and flags).

Workloads (bench/common.py), lossy medium, recommended settings
(tovrane/_settings.py), one OpenMP thread, importing the scratch build:

* point: the first --n triples of the point workload (default 2000);
* column: the column fill of the throughput table, --reps times (default 3).

Sampler: perf.  `perf stat -e instructions true` is tried first: with the
CPU's counters the samples are `cycles`; where they are missing (virtual
machines report "<not supported>") the software timer `cpu-clock`, which
measures time just as well.  DWARF call chains charge calls into libm
(csqrt, sincos), libgcc (__divdc3) and libmvec to the extension frame above
them, and addr2line -i names the innermost inlined function at every
address.  Printed: `perf report`'s flat profile of the extension, the
shares per category (and per contour piece for the point path) and the
leaves where the samples landed; CSVs in --out (default bench/out).
Without perf, valgrind's callgrind counts instructions instead and only
its flat profile (callgrind_annotate) is printed; the tool says so.

Needs: g++ and the build requirements of the package (pip fetches them),
perf (Debian: linux-perf) or valgrind, addr2line and objcopy (binutils).
"""

from __future__ import annotations

import argparse
import glob
import importlib.util
import os
import re
import shutil
import subprocess
import sys
from collections import Counter

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(REPO, "bench")
PROFILE_DIR = os.environ.get("PROFILE_DIR", "/tmp/tovrane-profile")
SITE = os.path.join(PROFILE_DIR, "site")
PERF_FREQ = 1000  # samples per second
SO_GLOB = "_near_interface_accel*.so"


# ---------------------------------------------------------------------------
# The -O3 -g build


def build(python: str = sys.executable) -> str:
    """pip-install this checkout with -g and no stripping into SITE; the module's path."""
    shutil.rmtree(SITE, ignore_errors=True)
    cmd = [python, "-m", "pip", "install", "--no-deps", "--target", SITE,
           f"-Cbuild-dir={os.path.join(PROFILE_DIR, 'build')}",
           "-Cinstall.strip=false",
           "-Ccmake.define.TOVRANE_OPT_FLAGS=-O3;-g",
           # with LTO the code is generated at link time, which needs -g too
           "-Ccmake.define.CMAKE_MODULE_LINKER_FLAGS=-g",
           # pybind11 strips Release modules after the build
           f"-Ccmake.define.CMAKE_STRIP={shutil.which('true') or '/bin/true'}",
           REPO]
    print("building:", " ".join(cmd), flush=True)
    subprocess.run(cmd, check=True)
    return built_so()


def built_so() -> str:
    found = glob.glob(os.path.join(SITE, "tovrane", SO_GLOB))
    if not found:
        sys.exit(f"profile.py: no build in {SITE} (run without --skip-build)")
    return found[0]


def installed_so() -> str | None:
    """The installed module, located without importing tovrane."""
    spec = importlib.util.find_spec("tovrane")
    if spec is None or not spec.origin:
        return None
    found = glob.glob(os.path.join(os.path.dirname(spec.origin), SO_GLOB))
    return found[0] if found else None


def same_text(a: str, b: str) -> bool | None:
    """Whether two shared objects have byte-identical .text (None: cannot tell)."""
    if shutil.which("objcopy") is None:
        return None
    out = []
    for i, so in enumerate((a, b)):
        tmp = os.path.join(PROFILE_DIR, f"text{i}.bin")
        r = subprocess.run(["objcopy", "-O", "binary", "--only-section=.text", so, tmp], capture_output=True)
        if r.returncode != 0:
            return None
        with open(tmp, "rb") as fh:
            out.append(fh.read())
    return out[0] == out[1]


# ---------------------------------------------------------------------------
# Sampler


def perf_event() -> tuple[str | None, str]:
    """(perf event to sample, why) or (None, why) when perf cannot record here."""
    if shutil.which("perf") is None:
        return None, "perf not installed"
    r = subprocess.run(["perf", "stat", "-e", "instructions", "true"], capture_output=True, text=True)
    if r.returncode == 0 and "<not supported>" not in r.stderr and "instructions" in r.stderr:
        return "cycles", "hardware counters available: sampling cycles"
    why = "no hardware counters (perf stat -e instructions: not supported)"
    r = subprocess.run(["perf", "stat", "-e", "cpu-clock", "true"], capture_output=True, text=True)
    if r.returncode != 0:
        return None, f"{why}; perf stat -e cpu-clock failed: {r.stderr.strip()[:200]}"
    return "cpu-clock", f"{why}: sampling the software timer cpu-clock"


def _child(path: str, n: int) -> tuple[list[str], dict]:
    """The command and environment of one profiled workload run."""
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=SITE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    return [sys.executable, os.path.abspath(__file__), "--workload", path, "--n", str(n)], env


def perf_record(event: str, path: str, n: int, data: str) -> None:
    cmd, env = _child(path, n)
    r = subprocess.run(["perf", "record", "-q", "-e", event, "-F", str(PERF_FREQ), "--call-graph", "dwarf,16384",
                        "-o", data, "--", *cmd], env=env, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"perf record failed: {r.stderr[-800:]}")


def perf_flat(data: str, so: str, limit: float = 1.0) -> str:
    """perf report's flat profile (self time per symbol) of the extension's samples."""
    r = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "-g", "none",
                        "--dsos", os.path.basename(so), "--percentage", "relative", "--sort", "symbol",
                        "--percent-limit", str(limit)],
                       capture_output=True, text=True)
    lines = (re.sub(r"(\s+-)+\s*$", "", x) for x in r.stdout.splitlines())
    return "\n".join(x for x in lines if x.strip() and not x.startswith("#"))


def callgrind(path: str, n: int) -> str:
    """Flat instruction counts of one workload run under callgrind."""
    out = os.path.join(PROFILE_DIR, f"callgrind_{path}.out")
    cmd, env = _child(path, n)
    # Count only inside the extension's two entry functions (and what they call),
    # not the interpreter's start-up.
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                    "--toggle-collect=near_interface_six_*)", *cmd], env=env, check=True, capture_output=True)
    r = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=98", out], capture_output=True,
                       text=True, check=True)
    lines = r.stdout.splitlines()
    start = next((i for i, x in enumerate(lines) if "PROGRAM TOTALS" in x), 0)
    keep = [x for x in lines[start:] if x.strip() and not x.startswith("-")]
    # file paths of the build tree say little: keep file name and function
    return "\n".join(re.sub(r"\S*/([^/\s]+:)", r"\1", x) for x in keep[:40])


# ---------------------------------------------------------------------------
# Samples and their names


_FRAME = re.compile(r"^\s+([0-9a-f]+)\s+(.*?)\s+\((.*)\)\s*$")


def samples(data: str) -> list[list[tuple[int, str, str]]]:
    """Call chains (leaf first) of every sample: (address, symbol, dso)."""
    r = subprocess.run(["perf", "script", "-i", data, "-F", "tid,ip,sym,dso"], capture_output=True, text=True)
    out, cur = [], None
    for line in r.stdout.splitlines():
        if not line.strip():
            continue
        if not line[0].isspace():
            cur = []
            out.append(cur)
            continue
        m = _FRAME.match(line)
        if m and cur is not None:
            cur.append((int(m.group(1), 16), m.group(2), m.group(3)))
    return [s for s in out if s]


def short(name: str) -> str:
    """Function name without return type, template arguments and parameters."""
    name = name.replace("operator()", "operator@@")
    prev = None
    while prev != name:
        prev = name
        name = re.sub(r"<[^<>]*>", "", name)
    name = name.split("(")[0].strip()
    name = name.split(" ")[-1]
    return name.replace("operator@@", "operator()")


def inline_chains(so: str, addrs) -> dict[int, list[str]]:
    """addr -> inlined function names, innermost first (addr2line -i on the -g build)."""
    addrs = sorted(set(addrs))
    if not addrs:
        return {}
    r = subprocess.run(["addr2line", "-a", "-i", "-f", "-C", "-e", so],
                       input="\n".join(hex(a) for a in addrs), capture_output=True, text=True)
    out: dict[int, list[str]] = {}
    cur = None
    lines = r.stdout.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("0x") and re.fullmatch(r"0x[0-9a-f]+", line):
            cur = int(line, 16)
            out[cur] = []
            i += 1
            continue
        if cur is not None:
            out[cur].append(short(line))
        i += 2  # function line, then file:line
    return out


# Categories, tried in order on the inline chain of the first extension
# frame above the sample (innermost first); the first that matches wins.
POINT_CATEGORIES = (
    ("Hankel (vx_hankel, xsf/AMOS off its sector)", lambda f: f.startswith(("vx_hankel::", "xsf::"))),
    ("Bessel J0 (vx_bessel_*)", lambda f: "bessel" in f),
    ("kernel (CoreSix, gamma_cut, exp)", lambda f: "CoreSix" in f or "gamma_cut" in f),
)
COLUMN_CATEGORIES = (
    ("member loop (column_members)", lambda f: "column_member" in f or "member_block" in f
     or "member_pair" in f),
    ("kernel factors per node (column_factors)", lambda f: "column_factors" in f),
    ("rule: Hankel weights (vx_hankel)", lambda f: f.startswith(("vx_hankel::", "xsf::"))),
    ("rule: J0 weights (vx_bessel_*)", lambda f: "bessel" in f),
    ("rule: edges, panels, nodes (column_rule rest)", lambda f: "column_rule" in f or "fixed_gauss" in f
     or "sub_seed" in f or "ray_edges" in f or "head_edges" in f),
)
# The point path's contour pieces, by the adaptor each sample ran under.
POINT_PIECES = (
    ("rays (RayIntegrand, incl. Hankel)", lambda f: "RayIntegrand" in f or "ray_integral" in f),
    ("head detour (HeadWrap)", lambda f: "HeadWrap" in f or "head_contour" in f),
    ("real axis (TailWrap)", lambda f: "TailWrap" in f),
)
REST = {"point": "quadrature and path (adaptive_segment, HeadWrap, rays, sums)",
        "column": "rest of the extension (binding, s_min, scheduling)"}


_OWN = ("vx", "xsf::", "near_interface", "member_")


def _leaf_label(chain, fn: list[str], so_name: str) -> str:
    """'libm:__csqrt <- gamma_cut' or 'std::complex::operator*= in CoreSix::operator()'.

    perf lists a library's inlined frames first, marked (inlined), at the
    same address as the real one: the library function is the first frame
    that is not.  In the extension the innermost inlined function is often
    a std::complex operator; the innermost function of this project's own
    (or xsf's) says where it was called.
    """
    own = next((f for f in fn if f.startswith(_OWN)), fn[-1] if fn else "?")
    inner = fn[0] if fn else "?"
    real = next(((a, s, d) for a, s, d in chain if d != "inlined"), chain[0])
    if os.path.basename(real[2]) == so_name:
        return own if inner == own else f"{inner} in {own}"
    lib = os.path.basename(real[2]).split(".so")[0]
    sym = real[1] if real[1] and real[1] != "[unknown]" else "?"
    return f"{lib}:{sym} <- {own}"


def classify(chains, so_path: str, path: str) -> dict:
    """Shares of the samples that ran inside the extension, per category and per leaf function."""
    so_name = os.path.basename(so_path)
    cats = POINT_CATEGORIES if path == "point" else COLUMN_CATEGORIES
    inside = [c for c in chains if any(os.path.basename(d) == so_name for _, _, d in c)]
    # first extension frame of each sample, and whether it is the leaf (exact ip) or a return address
    firsts, alls = [], []
    for c in inside:
        # return addresses point after the call: look them up one byte earlier
        own = [a if j == 0 else a - 1 for j, (a, _s, d) in enumerate(c) if os.path.basename(d) == so_name]
        firsts.append(own[0])
        alls.append(own)
    names = inline_chains(so_path, [a for own in alls for a in own])
    by_cat, by_leaf, by_piece = Counter(), Counter(), Counter()
    for c, a, own in zip(inside, firsts, alls):
        fn = names.get(a, [])
        stack = [f for x in own for f in names.get(x, [])]  # every extension frame, innermost first
        cat = REST[path] if fn else "(unattributed: no symbols)"
        if path == "column":
            # the outermost matching stage decides (column_member calls exp, not the other way round)
            for name, pred in cats:
                if any(pred(f) for f in fn):
                    cat = name
                    break
        else:
            done = False
            for f in fn:  # innermost first
                for name, pred in cats:
                    if pred(f):
                        cat, done = name, True
                        break
                if done:
                    break
        by_cat[cat] += 1
        by_leaf[_leaf_label(c, fn, so_name)] += 1
        if path == "point":
            by_piece[next((name for name, pred in POINT_PIECES if any(pred(f) for f in stack)), "other")] += 1
    n = len(inside)
    return {"samples_total": len(chains), "samples_inside": n,
            "categories": [{"category": k, "samples": v, "share": v / n if n else float("nan")}
                           for k, v in by_cat.most_common()],
            "leaves": [{"function": k, "samples": v, "share": v / n if n else float("nan")}
                       for k, v in by_leaf.most_common(16)],
            "pieces": [{"piece": k, "samples": v, "share": v / n if n else float("nan")}
                       for k, v in by_piece.most_common()]}


def workload(path: str, n: int) -> None:
    """What the profiled process runs, on one thread, importing the scratch build."""
    sys.path.insert(0, BENCH)
    from common import (COLUMN_RECOMMENDED, FILL_COLUMNS, FILL_MAX_MEMBERS, MEDIA, POINT_RECOMMENDED,
                        column_fill, gauss, point_workload)

    from tovrane import _near_interface_accel as accel

    if not accel.__file__.startswith(SITE):
        sys.exit(f"profile.py: imported {accel.__file__}, not the build in {SITE}")
    k_m = MEDIA["lossy"]
    if path == "point":
        d = POINT_RECOMMENDED
        rho, z, zp = point_workload(n)
        accel.near_interface_six_batch(1.0, k_m, rho, z, zp, d["rtol"], d["lam_mult"], d["depth"], d["detour"],
                                       *gauss(d["ng"]))
    else:
        c = COLUMN_RECOMMENDED
        rho, off, z, zp, _ = column_fill(FILL_COLUMNS, FILL_MAX_MEMBERS)
        for _ in range(n):
            accel.near_interface_six_columns(1.0, k_m, rho, off, z, zp, c["lam_mult"], c["p"], c["detour"], 1,
                                             *gauss(c["ng"]))


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--path", choices=("point", "column", "both"), default="both")
    ap.add_argument("--n", type=int, default=2000, help="point path: workload triples (default 2000)")
    ap.add_argument("--reps", type=int, default=3, help="column path: repetitions of the fill (default 3)")
    ap.add_argument("--skip-build", action="store_true", help="reuse the last build in PROFILE_DIR")
    ap.add_argument("--sampler", choices=("auto", "perf", "callgrind"), default="auto",
                    help="auto: perf where it can record, else callgrind")
    ap.add_argument("--out", default=os.path.join(BENCH, "out"), help="CSV folder (default bench/out)")
    ap.add_argument("--workload", choices=("point", "column"), help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.workload:
        workload(args.workload, args.n)
        return 0

    os.makedirs(PROFILE_DIR, exist_ok=True)
    so = built_so() if args.skip_build else build()
    inst = installed_so()
    same = same_text(so, inst) if inst else None
    print(f"profiled build: {so}\ninstalled module: {inst or '(none)'}; same machine code: "
          f"{ {True: 'yes', False: 'no (source or flags differ)', None: 'unknown'}[same] }")
    sys.path.insert(0, BENCH)
    from common import print_table, write_csv

    event, why = perf_event()
    if args.sampler == "perf" and event is None:
        sys.exit(f"profile.py: perf cannot record here: {why}")
    if args.sampler == "callgrind":
        event, why = None, "callgrind asked for"
    print(f"sampler: {why}")
    paths = ("point", "column") if args.path == "both" else (args.path,)
    for path in paths:
        n = args.n if path == "point" else args.reps
        what = f"{n} workload triples" if path == "point" else f"the column fill x {n}"
        if event is None:
            if shutil.which("valgrind") is None:
                sys.exit("profile.py: neither perf nor valgrind can profile here")
            # callgrind runs some 50x slower: a tenth of the work
            n = max(1, n // 10)
            print(f"\n### {path} path under valgrind callgrind ({why}); "
                  f"instruction counts, not time; {n} {'triples' if path == 'point' else 'fills'}")
            print(callgrind(path, n))
            continue
        data = os.path.join(PROFILE_DIR, f"perf_{path}.data")
        perf_record(event, path, n, data)
        res = classify(samples(data), so, path)
        print(f"\n### {path} path ({what}, one thread): {res['samples_inside']} {event} samples inside the "
              f"extension of {res['samples_total']}")
        print(f"\nperf report, self time by symbol (% of the samples in {os.path.basename(so)}):")
        print(perf_flat(data, so))
        print_table(f"{path.capitalize()} path: share of the time inside the extension, by category",
                    res["categories"], ["category", "samples", "share"])
        rows = [dict(x, table="category") for x in res["categories"]]
        if res.get("pieces"):
            print_table("Point path: share by contour piece", res["pieces"], ["piece", "samples", "share"])
            rows += [dict(x, table="piece", category=x["piece"]) for x in res["pieces"]]
        print_table(f"{path.capitalize()} path: where the samples landed (library:function <- its caller in the "
                    "extension, innermost inlined function)", res["leaves"], ["function", "samples", "share"])
        rows += [dict(x, table="leaf") for x in res["leaves"]]
        write_csv(os.path.join(args.out, f"profile_{path}.csv"), rows,
                  ["table", "category", "function", "samples", "share"])
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
