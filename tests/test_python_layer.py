"""The pure-Python layer: grouping into columns, the Gauss helper, the stub
and the main job."""

from __future__ import annotations

import ast
import importlib.util
import re
from pathlib import Path

import numpy as np
import pytest

import tovrane
from conftest import MSG_GAUSS, run_isolated
from tovrane import _near_interface_accel as accel

GX, GW = np.polynomial.legendre.leggauss(16)


@pytest.mark.parametrize(
    "rho",
    [
        pytest.param([3.0, 1.0, 3.0, 2.0, 1.0, 3.0], id="duplicates-shuffled"),
        pytest.param([5.0], id="single"),
        pytest.param([2.0, 2.0, 2.0], id="one-column"),
        pytest.param([4.0, 3.0, 2.0, 1.0], id="all-distinct-descending"),
    ],
)
def test_group_columns_restores_caller_order(rho):
    rho = np.asarray(rho)
    n = rho.size
    z = np.linspace(0.1, 0.9, n)
    zp = -np.linspace(0.05, 0.5, n)[::-1]
    cols = tovrane.group_columns(rho, z, zp)
    # one column per distinct rho, offsets spanning all members
    assert cols.rho.tolist() == sorted(set(rho.tolist()))
    assert cols.offsets[0] == 0 and cols.offsets[-1] == n
    assert np.all(np.diff(cols.offsets) > 0)
    for c in range(cols.n_columns):
        members = slice(cols.offsets[c], cols.offsets[c + 1])
        assert np.all(rho[cols.order[members]] == cols.rho[c])
    # members carry their own heights, and restore() inverts the permutation
    np.testing.assert_array_equal(cols.z, z[cols.order])
    rows = np.arange(n)[cols.order]
    np.testing.assert_array_equal(cols.restore(rows[:, None])[:, 0], np.arange(n))

    # the grouped column call gives, row for row, what the point path gives
    got = tovrane.six_columns(1.0, 1.5, rho, z, zp, p=4, gauss=16)
    ref = accel.near_interface_six_batch(1.0, 1.5, rho, z, zp, 1e-12, 20.0, 30, 0.5, GX, GW)
    scale = np.abs(ref).max(axis=1, keepdims=True)
    assert np.all(np.abs(got - ref) <= 1e-9 * scale)


def test_group_columns_empty():
    cols = tovrane.group_columns([], [], [])
    assert cols.n_columns == 0
    assert cols.offsets.tolist() == [0]
    out = tovrane.six_columns(1.0, 1.5, [], [], [])
    assert out.shape == (0, 6) and out.dtype == np.complex128


def test_group_columns_checks_lengths():
    with pytest.raises(ValueError, match="same length"):
        tovrane.group_columns([1.0, 2.0], [0.1], [-0.1, -0.2])


def test_gauss_legendre_integrates_polynomials_exactly():
    gx, gw = tovrane.gauss_legendre(5)
    for deg in range(10):  # exact up to degree 2n - 1
        exact = (1 - (-1) ** (deg + 1)) / (deg + 1)
        assert abs(np.dot(gw, gx**deg) - exact) < 1e-14
    assert not gx.flags.writeable
    with pytest.raises(ValueError, match=re.escape(MSG_GAUSS)):
        tovrane.gauss_legendre(0)


def _doc_params(fn) -> list[str]:
    sig = fn.__doc__.splitlines()[0]
    inner = sig[sig.index("(") + 1: sig.rindex(") ->")]
    return re.findall(r"(?:^|, )(\w+):", inner)


def test_stub_matches_runtime_signatures():
    stub = Path(tovrane.__file__).with_name("_near_interface_accel.pyi")
    tree = ast.parse(stub.read_text())
    stub_fns = {n.name: [a.arg for a in n.args.args] for n in tree.body if isinstance(n, ast.FunctionDef)}
    for name in ("near_interface_six_batch", "near_interface_six_columns"):
        assert stub_fns[name] == _doc_params(getattr(accel, name)), name
    assert (stub.parent / "py.typed").exists()


def test_main_job_writes_figure_and_paths_agree(tmp_path):
    out = tmp_path / "sweep.png"
    proc = run_isolated("tovrane", "--rho-min", "0.05", "--rho-max", "50", "--n-rho", "7",
                        "--out", out, module=True, timeout=300, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert out.exists() and out.stat().st_size > 10_000
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    rows = [ln.split() for ln in proc.stdout.splitlines() if re.match(r"^\s*\d", ln)]
    assert len(rows) == 7
    rel = np.array([float(r[-1]) for r in rows])
    assert np.all(rel < 1e-8), proc.stdout
    m = re.search(r"largest relative difference between the paths: (\S+)", proc.stdout)
    assert m and float(m.group(1)) < 1e-8


def test_main_job_help_explains_options():
    proc = run_isolated("tovrane", "--help", module=True)
    assert proc.returncode == 0
    for opt in ("--k-m", "--z", "--zp", "--rho-min", "--rtol", "--p", "--out"):
        assert opt in proc.stdout


def test_no_merge_conflict_markers_in_tracked_files():
    """A conflict left in a tracked file (docstrings, code, docs) fails here."""
    import subprocess

    root = Path(__file__).resolve().parents[1]
    try:
        files = subprocess.run(["git", "ls-files", "-z"], cwd=root, capture_output=True,
                               check=True).stdout.decode().split("\0")
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("not a git checkout")
    marker = re.compile(r"^(<{7}|>{7})( |$)|^={7}$", re.M)
    hits = []
    for name in filter(None, files):
        path = root / name
        try:
            text = path.read_text(encoding="utf-8")
        except (UnicodeDecodeError, OSError):
            continue
        hits += [f"{name}:{text.count(chr(10), 0, m.start()) + 1}" for m in marker.finditer(text)]
    assert not hits, f"merge conflict markers in {hits}"


# ---------------------------------------------------------------------------
# Import structure of the package
# ---------------------------------------------------------------------------
PACKAGE = Path(tovrane.__file__).parent
MODULES = sorted(p.stem for p in PACKAGE.glob("*.py") if p.stem != "__init__")


def _imported(path: Path) -> set[str]:
    """The package's modules that a source file imports, at its top or inside
    functions alike: ``tovrane.X`` for a module file X, ``tovrane`` for a
    name of the package itself.  Compiled modules have no source and import
    nothing, so they cannot close a circle and are left out."""
    out = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            targets = [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:  # relative: from the package itself
                base = "tovrane" + (f".{base}" if base else "")
            targets = ([f"{base}.{a.name}" for a in node.names] if base == "tovrane"
                       else [base])
        else:
            continue
        for t in targets:
            parts = t.split(".")
            if parts[0] != "tovrane":
                continue
            if len(parts) == 1:
                out.add("tovrane")
            elif (PACKAGE / f"{parts[1]}.py").exists():
                out.add(f"tovrane.{parts[1]}")
            elif importlib.util.find_spec(f"tovrane.{parts[1]}") is None:
                out.add("tovrane")  # a name the package's __init__ defines
    return out


def _import_cycle(graph: dict[str, set[str]]) -> list[str] | None:
    """One circle of the graph as a path [a, b, ..., a], or None."""
    state: dict[str, int] = {}  # 1: on the current path, 2: done
    path: list[str] = []

    def visit(m):
        state[m] = 1
        path.append(m)
        for n in sorted(graph.get(m, ())):
            if state.get(n) == 1:
                return path[path.index(n):] + [n]
            if n not in state and (found := visit(n)):
                return found
        path.pop()
        state[m] = 2
        return None

    for m in sorted(graph):
        if m not in state and (found := visit(m)):
            return found
    return None


def test_import_cycle_finder_sees_circles():
    # the finder itself: a circle through a package import and one within
    # a pair of modules, against a graph that only shares a dependency
    assert _import_cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}}) == ["a", "b", "c", "a"]
    assert _import_cycle({"tovrane": {"x"}, "x": {"tovrane"}}) == ["tovrane", "x", "tovrane"]
    assert _import_cycle({"a": {"b", "c"}, "b": {"c"}, "c": set()}) is None


def test_package_modules_import_each_other_without_a_circle():
    graph = {f"tovrane.{m}": _imported(PACKAGE / f"{m}.py") for m in MODULES}
    graph["tovrane"] = _imported(PACKAGE / "__init__.py")
    # the graph is read right: the public functions' module is seen to use
    # the checks, and the package to import it
    assert "tovrane._checks" in graph["tovrane._api"]
    assert "tovrane._api" in graph["tovrane"]
    cycle = _import_cycle(graph)
    assert cycle is None, "import circle: " + " -> ".join(cycle)


@pytest.mark.parametrize("module", MODULES)
def test_each_module_imports_first_in_a_fresh_interpreter(module):
    # Without the package's __init__ choosing the order: the module is the
    # first of the package to load, so a circle through its own imports
    # fails here as "partially initialized module".
    if module == "distributed":
        pytest.importorskip("distributed")
    code = (
        "import importlib, sys, types\n"
        "pkg = types.ModuleType('tovrane')\n"
        "pkg.__path__ = [sys.argv[1]]\n"
        "sys.modules['tovrane'] = pkg\n"
        "importlib.import_module('tovrane.' + sys.argv[2])\n"
        "print('ok')\n")
    proc = run_isolated(code, PACKAGE, module)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr
