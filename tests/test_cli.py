"""`python -m tovrane`: option checks (one-line errors, exit 2, nothing
created) and what the timing lines say."""

from __future__ import annotations

import re

import pytest
from conftest import run_isolated


def run(*args, cwd=None):
    return run_isolated("tovrane", *args, module=True, timeout=300, cwd=cwd)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--rho-min", "0"], "argument --rho-min: must be > 0, got '0'"),
        (["--rho-max", "-1"], "argument --rho-max: must be > 0, got '-1'"),
        (["--rho-min", "5", "--rho-max", "1"], "--rho-min (5) must not exceed --rho-max (1)"),
        (["--freq", "0"], "argument --freq: must be > 0, got '0'"),
        (["--freq", "nan"], "argument --freq: must be finite, got 'nan'"),
        (["--n-rho", "0"], "argument --n-rho: must be in 1 .. 100000, got '0'"),
        (["--n-rho", "2.5"], "argument --n-rho: not an integer: '2.5'"),
        (["--k-m", "1+0.5j"], "k_m must have Im k_m <= 0, got (1+0.5j): tovrane uses the "
                              "e^{+i omega t} time convention"),
        (["--k-m", "0"], "k_m must be finite and nonzero, got 0j"),
        (["--k-m", "abc"], "argument --k-m: not a complex number: 'abc' (e.g. '0.6-0.4j')"),
        (["--k-m=-1.5"], "k_m must have Re k_m >= 0, got (-1.5+0j)"),
        (["--k-p", "-1"], "argument --k-p: must be > 0, got '-1'"),
        (["--sigma", "-0.1"], "argument --sigma: must be >= 0, got '-0.1'"),
        (["--z", "-0.1"], "argument --z: must be >= 0, got '-0.1'"),
        (["--zp", "0.1"], "argument --zp: must be <= 0, got '0.1'"),
        (["--depth", "0"], "argument --depth: must be in 1 .. 64, got '0'"),
        (["--rtol", "0"], "argument --rtol: must be in (0, 1), got '0'"),
        (["--p", "21"], "argument --p: must be in 0 .. 20, got '21'"),
        (["--gauss", "0"], "argument --gauss: must be in 1 .. 64, got '0'"),
        (["--lam-mult", "inf"], "argument --lam-mult: must be finite, got 'inf'"),
        (["--detour", "0"], "argument --detour: must be > 0, got '0'"),
        (["--threads", "-1"], "argument --threads: must be in 0 .. 4096, got '-1'"),
        (["--eps-r", "-4", "--sigma", "0"], "is purely imaginary with |k_m| >= k_p"),
        (["--out", "/nonexistent/dir/x.png"], "--out: directory '/nonexistent/dir' does not exist"),
        (["--out", "x.unknownformat"], "--out: unknown figure format '.unknownformat'"),
    ],
    ids=lambda v: v if isinstance(v, str) and v.startswith("-") else None,
)
def test_bad_option_exits_2_with_one_line(args, message, tmp_path):
    proc = run(*args, cwd=tmp_path)
    assert proc.returncode == 2, proc.stderr
    last = proc.stderr.strip().splitlines()[-1]
    assert last.startswith("python -m tovrane: error: ") and message in last, proc.stderr
    assert "Traceback" not in proc.stderr
    assert list(tmp_path.iterdir()) == []  # nothing written, no directory made


def test_timing_lines_say_what_they_measure(tmp_path):
    proc = run("--rho-min", "0.1", "--rho-max", "10", "--n-rho", "4", "--no-plot",
               "--threads", "1", "--no-fill", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert re.search(r"^point path : +\S+ s for 4 triples \(", proc.stdout, re.M), proc.stdout
    assert re.search(r"^column path: +\S+ s for 4 members in 4 one-member columns \(",
                     proc.stdout, re.M), proc.stdout
    assert list(tmp_path.iterdir()) == []  # --no-plot writes nothing


def test_fill_demo_checks_its_table(tmp_path):
    # A small two-wire fill through a table: the certificate, the lookup
    # rate, the exact path's cost and the table's error on a sample.
    proc = run("--n-rho", "2", "--fill-segments", "60", "--fill-tol", "1e-6", "--threads", "1",
               "--out", str(tmp_path / "s.png"), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "fill demo: 3,600 triples" in proc.stdout
    assert re.search(r"^lookup of the whole fill: \S+ s \(", proc.stdout, re.M)
    m = re.search(r"worst error (\S+) \(tol 1e-06\)", proc.stdout)
    assert m and float(m.group(1)) <= 1e-6, proc.stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.png", "s_fill.png"]


def test_fill_tol_outside_the_supported_range_exits_2(tmp_path):
    proc = run("--fill-tol", "1e-13", cwd=tmp_path)
    assert proc.returncode == 2 and "--fill-tol" in proc.stderr
