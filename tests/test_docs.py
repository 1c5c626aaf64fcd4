"""The documentation against the repository: links, the CI command, the quick start.

Every relative link of README.md, docs/*.md and bench/README.md must name a
file of the repository and, with a ``#fragment`` into a Markdown file, one of
its headings (as GitHub derives anchors from headings).  Links inside code
are not links; links with a scheme (https:, mailto:) are not followed, so
nothing here needs the network.  The README's Python quick start must run
and print what its comments say.
"""

from __future__ import annotations

import math
import re
from pathlib import Path

import pytest
from conftest import run_isolated

ROOT = Path(__file__).resolve().parent.parent

_FENCE = re.compile(r"^\s*(```|~~~)")
_CODE_SPAN = re.compile(r"(`+).*?\1")
_LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
_HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
_SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def _prose_lines(text: str):
    """Lines outside fenced code blocks, with inline code removed."""
    fenced = False
    for line in text.splitlines():
        if _FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield _CODE_SPAN.sub("", line)


def anchors(text: str) -> set[str]:
    """GitHub's heading anchors: lower case, punctuation dropped, spaces to '-'."""
    seen: dict[str, int] = {}
    out = set()
    fenced = False
    for line in text.splitlines():
        if _FENCE.match(line):
            fenced = not fenced
            continue
        m = None if fenced else _HEADING.match(line)
        if not m:
            continue
        title = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", m.group(2))  # a link's text
        title = title.replace("`", "").lower()
        slug = re.sub(r"[^\w\- ]", "", title).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else f"{slug}-{n}")
    return out


def broken_links(md: Path, root: Path = ROOT) -> list[str]:
    """The relative links of one Markdown file that lead nowhere."""
    text = md.read_text(encoding="utf-8")
    bad = []
    for line in _prose_lines(text):
        for target in _LINK.findall(line):
            if _SCHEME.match(target):
                continue
            path, _, fragment = target.partition("#")
            dest = (md.parent / path).resolve() if path else md
            if not dest.is_relative_to(root):
                bad.append(f"{target} (outside the repository)")
            elif not dest.exists():
                bad.append(f"{target} (no such file)")
            elif fragment and dest.suffix == ".md" and fragment not in anchors(
                    dest.read_text(encoding="utf-8")):
                bad.append(f"{target} (no such heading)")
    return bad


def _documents():
    return [ROOT / "README.md", ROOT / "bench" / "README.md",
            *sorted((ROOT / "docs").glob("*.md"))]


@pytest.mark.parametrize("md", _documents(), ids=lambda p: str(p.relative_to(ROOT)))
def test_relative_links_resolve(md):
    assert broken_links(md) == []


def test_every_manual_page_is_in_the_contents():
    index = ROOT / "docs" / "index.md"
    linked = set()
    for line in _prose_lines(index.read_text(encoding="utf-8")):
        for target in _LINK.findall(line):
            linked.add((index.parent / target.partition("#")[0]).resolve())
    pages = {p.resolve() for p in (ROOT / "docs").glob("*.md")} - {index.resolve()}
    assert sorted(p.name for p in pages - linked) == []


def test_readme_test_command_is_what_ci_runs():
    ci = [line for line in (ROOT / ".ci" / "run").read_text().splitlines()
          if line.startswith("python ")]
    assert ci, ".ci/run runs no python command"
    readme = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    for command in ci:
        assert command in readme


def _shown(comment: str) -> str:
    """A print's comment starts with what it prints, up to ': '; '...' stands for digits."""
    return re.escape(comment.split(": ")[0]).replace(re.escape("..."), r"\d*")


def test_readme_quick_start_prints_what_it_says():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    code = re.search(r"^```python\n(.*?)^```", text, re.S | re.M).group(1)
    expected = [_shown(line.split("# ", 1)[1]) for line in code.splitlines()
                if line.startswith("print(") and "# " in line]
    assert expected, "the quick start shows no output"
    done = run_isolated(code, cwd=ROOT)
    assert done.returncode == 0, done.stderr
    printed = done.stdout.splitlines()
    assert len(printed) == len(expected), printed
    for line, pattern in zip(printed, expected):
        assert re.fullmatch(pattern, line), (line, pattern)


@pytest.mark.parametrize("source, files, expected", [
    # a file that exists, with and without a heading of it
    ("[a](b.md) [c](b.md#two-words)", {"b.md": "# Two words\n"}, []),
    ("[a](missing.md)", {}, ["missing.md (no such file)"]),
    ("[a](b.md#nowhere)", {"b.md": "# Two words\n"}, ["b.md#nowhere (no such heading)"]),
    # anchors as GitHub makes them: code and punctuation dropped, repeats numbered
    ("[a](b.md#the-job-python--m-x) [c](b.md#same-1)",
     {"b.md": "## The job (`python -m x`)\n# Same\n# Same\n"}, []),
    ("[a](#here) [b](#elsewhere)", {}, ["#elsewhere (no such heading)"]),
    # code is not a link; a scheme is not followed; images are links too
    ("`[a](missing.md)`\n```\n[b](missing.md)\n```\n[c](https://example.org/x.md)", {}, []),
    ("![fig](missing.png)", {}, ["missing.png (no such file)"]),
    # a file that exists, but outside the repository
    ("[a](../../outside.md)", {}, ["../../outside.md (outside the repository)"]),
])
def test_checker_finds_what_is_broken(tmp_path, source, files, expected):
    root = tmp_path / "repo"
    (root / "docs").mkdir(parents=True)
    (tmp_path / "outside.md").write_text("# Outside\n")
    for name, text in files.items():
        (root / "docs" / name).write_text(text)
    md = root / "docs" / "page.md"
    md.write_text("# Here\n" + source + "\n")
    assert broken_links(md, root) == expected


# ---------------------------------------------------------------------------
# Limits stated in prose: each has one home in the code, the text must agree
# ---------------------------------------------------------------------------
def _prose_number(x: float) -> str:
    """A number as the prose writes it: 1e-8, 1e100, 1."""
    return re.sub(r"e([+-])0*(\d)", lambda m: "e" + m[1].replace("+", "") + m[2], f"{x:g}")


def _limits_in_prose():
    from tovrane import _accuracy, _checks, _settings

    g = _prose_number
    P, G, D = _checks.P_MAX, _checks.GAUSS_MAX, _checks.DEPTH_MAX
    tol_range = f"[{g(_settings.TOL_MIN)}, {g(_settings.TOL_MAX)})"
    k_range = f"[{g(_checks.K_MIN)}, {g(_checks.K_MAX)}]"
    krho = f"2**{math.log2(_settings.KRHO_MAX):.0f}"
    threads = f"1 .. 2**{math.log2(_checks.N_THREADS_MAX + 1):.0f} - 1"
    stub = "python/tovrane/_api.pyi"
    return [
        ("six_columns", f"panels per contour interval, 0 .. {P}."),
        ("six_columns", f"(up to p = {_accuracy.REAL_P_MAX} on the real axis)"),
        ("six_batch", f"Gauss-Legendre points per panel (1 .. {G})"),
        ("six_batch", f"Bisection depth per contour segment, 1 .. {D}."),
        ("six_batch", f"Accuracy requested, in {tol_range}"),
        ("six_batch", f"the adaptive path only from {g(_accuracy.POINT_MIN_TOL)} up"),
        ("six_batch", f"Real, in {k_range}"),
        ("six_batch", f"``|k_m|`` in {k_range}"),
        ("six_batch", f"``max(k_p, |k_m|) * rho < {krho}``"),
        ("six_batch", f"Threads to use ({threads};"),
        (stub, f"p in 0..{P} "),
        (stub, f"gauss 1..{G} or (gx, gw)"),
        (stub, f"depth 1..{D};"),
        ("docs/usage.md", f"`p` 0 … {P};"),
        ("docs/usage.md", f"`depth` 1 … {D};"),
        ("docs/usage.md", f"a size (1 … {G})"),
        ("docs/usage.md", f"`tol` in {tol_range}."),
        ("docs/accuracy.md", f"up to `p = {_accuracy.REAL_P_MAX}` meets `tol`"),
        ("docs/accuracy.md", f"`{tol_range}` (outside: `ValueError`)"),
    ]


@pytest.mark.parametrize("where, text", _limits_in_prose())
def test_prose_states_the_limits_the_checks_apply(where, text):
    import tovrane

    source = (getattr(tovrane, where).__doc__ if "/" not in where
              else (ROOT / where).read_text(encoding="utf-8"))
    assert text in " ".join(source.split()), f"{where} no longer says {text!r}"
