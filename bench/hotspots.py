"""Where the time goes inside the installed extension: a sampling profile.

The installed module is stripped (-O3, no -g), so on its own a profiler
sees only addresses.  The names come from a twin: the same source compiled
here with the same compiler, flags and link line plus -g.  -g does not
change the generated code, and that is checked, not assumed: the twin's
.text must be byte-identical to the installed module's, or its names are
not used.  With DWARF, addr2line -i gives for every address the chain of
inlined functions (CoreSix::operator() inlined into gauss_segment ...), so
a sample is attributed to the innermost function of interest, not to the
frame the inliner left behind.

Sampling: `perf record -e cpu-clock --call-graph dwarf` (the software timer:
this VM has no hardware counters, so `perf stat -e instructions` is not
supported, but timer sampling is, and it measures time, which is what the
shares are about).  Calls into libm (csqrt, cexp, hypot, sincos), libgcc
(__divdc3) and libmvec are charged to the first frame of the extension
above them, through the DWARF call chain.

Samples outside the extension (Python start-up, NumPy set-up) are left
out: shares are of the time inside the extension's call.
"""

from __future__ import annotations

import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

PERF_FREQ = 1000  # samples per second (cpu-clock)


def _installed_so() -> str:
    import importlib.util

    spec = importlib.util.find_spec("tovrane._near_interface_accel")
    return spec.origin


def _ninja_block(text: str, head: str) -> dict:
    """KEY = value lines of the build.ninja statement whose first line starts with head."""
    out = {}
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(head):
            for nxt in lines[i + 1:]:
                m = re.match(r"^\s+(\w+) = (.*)$", nxt)
                if not m:
                    break
                out[m.group(1)] = m.group(2)
            break
    return out


def _build_commands(twin_dir: str) -> tuple[list[str], list[str]] | None:
    """Compile and link commands of the extension as the package build ran them, plus -g."""
    src = os.path.join(REPO, "src", "_near_interface_accel.cpp")
    for ninja in sorted(glob.glob(os.path.join(REPO, "build", "*", "build.ninja"))):
        with open(ninja) as fh:
            text = fh.read()
        comp = _ninja_block(text, "build CMakeFiles/_near_interface_accel.dir/src/_near_interface_accel.cpp.o:")
        link = _ninja_block(text, "build _near_interface_accel.cpython")
        if not comp or not link:
            continue
        cxx = "g++"
        cache = os.path.join(os.path.dirname(ninja), "CMakeCache.txt")
        if os.path.exists(cache):
            with open(cache) as fh:
                m = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.+)$", fh.read(), re.M)
                if m and os.path.exists(m.group(1).strip()):
                    cxx = m.group(1).strip()
        obj = os.path.join(twin_dir, "twin.o")
        so = os.path.join(twin_dir, "twin.so")
        cc = [cxx, *comp.get("DEFINES", "").split(), *comp.get("INCLUDES", "").split(),
              *comp["FLAGS"].split(), "-g", "-c", src, "-o", obj]
        ld = [cxx, *link.get("LANGUAGE_COMPILE_FLAGS", "").split(), "-g", *link.get("LINK_FLAGS", "").split(),
              obj, "-o", so, *link.get("LINK_LIBRARIES", "").split()]
        return cc, ld
    return None


def _text_bytes(path: str, tmp: str) -> bytes:
    subprocess.run(["objcopy", "-O", "binary", "--only-section=.text", path, tmp], check=True,
                   capture_output=True)
    with open(tmp, "rb") as fh:
        return fh.read()


def twin(out_dir: str) -> dict:
    """Build (or reuse) the -g twin of the installed module; say whether its code is identical."""
    so = _installed_so()
    twin_dir = os.path.join(out_dir, "profile_twin")
    os.makedirs(twin_dir, exist_ok=True)
    info = {"installed": so, "twin": None, "identical_text": False, "note": ""}
    for tool in ("objcopy", "addr2line"):
        if shutil.which(tool) is None:
            info["note"] = f"{tool} missing"
            return info
    cmds = _build_commands(twin_dir)
    if cmds is None:
        info["note"] = "no build.ninja of the package build found: cannot reproduce its flags"
        return info
    cc, ld = cmds
    with open(so, "rb") as fh:
        key = hashlib.sha256(fh.read() + " ".join(cc + ld).encode()).hexdigest()
    stamp = os.path.join(twin_dir, "stamp")
    path = os.path.join(twin_dir, "twin.so")
    fresh = os.path.exists(path) and os.path.exists(stamp) and open(stamp).read() == key
    if not fresh:
        for cmd in (cc, ld):
            r = subprocess.run(cmd, capture_output=True, text=True)
            if r.returncode != 0:
                info["note"] = f"twin build failed: {r.stderr.strip()[:300]}"
                return info
        with open(stamp, "w") as fh:
            fh.write(key)
    same = _text_bytes(so, os.path.join(twin_dir, "a.text")) == _text_bytes(path, os.path.join(twin_dir, "b.text"))
    info.update(twin=path, identical_text=same, rebuilt=not fresh)
    if not same:
        info["note"] = "twin .text differs from the installed module (source or flags changed since the install)"
    return info


# ---------------------------------------------------------------------------
# Sampling


def perf_available() -> str | None:
    """None when `perf record -e cpu-clock` works here, else the reason."""
    if shutil.which("perf") is None:
        return "perf not installed"
    r = subprocess.run(["perf", "stat", "-e", "cpu-clock", "true"], capture_output=True, text=True)
    if r.returncode != 0:
        return f"perf stat failed: {r.stderr.strip()[:200]}"
    return None


def record(worker_args: list[str], data: str, threads: int = 1) -> None:
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    cmd = ["perf", "record", "-q", "-e", "cpu-clock", "-F", str(PERF_FREQ), "--call-graph", "dwarf,16384",
           "-o", data, "--", sys.executable, os.path.join(HERE, "run.py"), "--worker", *worker_args]
    r = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"perf record failed: {r.stderr[-500:]}")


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


def inline_chains(twin_so: str, addrs) -> dict[int, list[str]]:
    """addr -> inlined function names, innermost first (addr2line -i on the twin)."""
    addrs = sorted(set(addrs))
    if not addrs:
        return {}
    r = subprocess.run(["addr2line", "-a", "-i", "-f", "-C", "-e", twin_so],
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


def classify(chains, so_path: str, twin_so: str | None, path: str) -> dict:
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
    names = inline_chains(twin_so, [a for own in alls for a in own]) if twin_so else {}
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


def profile(path: str, n: int, out_dir: str) -> dict:
    """Profile the point path (n triples) or the column path (the fill, n repetitions) on one thread."""
    why = perf_available()
    if why:
        return {"error": why}
    tw = twin(out_dir)
    data = os.path.join(out_dir, f"perf_{path}.data")
    record([f"profile-{path}", "--n", str(n)], data)
    chains = samples(data)
    res = classify(chains, _installed_so(), tw["twin"] if tw["identical_text"] else None, path)
    res["twin"] = tw
    try:
        os.remove(data)
    except OSError:
        pass
    return res


def workload(path: str, n: int) -> None:
    """What the profiled process runs: the point workload (n triples) or the fill (n times), one thread."""
    from common import COLUMN_RECOMMENDED, MEDIA, POINT_RECOMMENDED, column_fill, point_workload

    if path == "point":
        import point

        rho, z, zp = point_workload(n)
        point._batch(MEDIA["lossy"], rho, z, zp, **POINT_RECOMMENDED)
    else:
        import column

        from run import SIZES  # the fill of the throughput table

        sz = SIZES["full"]
        rho, off, z, zp, _ = column_fill(sz["fill_columns"], sz["fill_max"])
        c = COLUMN_RECOMMENDED
        for _ in range(n):
            column._columns(MEDIA["lossy"], rho, off, z, zp, c["p"], c["ng"], 1, c["lam_mult"], c["detour"])
