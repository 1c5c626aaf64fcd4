#!/usr/bin/env python3
"""Obtain the header-only xsf special-function library for the build.

xsf (SciPy's special-function headers) is not published on its own in the
package registries this project uses, but every SciPy source distribution
carries it under ``subprojects/xsf``.  This script

1. asks pip which package index it is configured with (``PIP_INDEX_URL``,
   then ``pip config``, then pip's built-in default),
2. looks up the pinned SciPy sdist through that index's simple API
   (PEP 691 JSON, falling back to the PEP 503 HTML page),
3. downloads it and checks it against the sha256 the index publishes,
4. extracts only ``subprojects/xsf/include`` and the xsf licence files into a
   cache directory outside the source tree, and
5. prints the include directory (the one that contains ``xsf/``).

A second run finds the cache and does nothing but print the path.  The build
(CMakeLists.txt) runs this when ``TOVRANE_XSF_INCLUDE_DIR`` is not given.

``pip download`` is deliberately not used: to read an sdist's metadata pip
would try to build SciPy.

Usage::

    python tools/fetch_xsf.py [--cache-dir DIR]

Environment: ``TOVRANE_XSF_CACHE`` overrides the cache root (default
``$XDG_CACHE_HOME/tovrane`` or ``~/.cache/tovrane``).
"""

from __future__ import annotations

import argparse
import hashlib
import html.parser
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import urllib.parse
import urllib.request
from pathlib import Path

SCIPY_VERSION = "1.17.1"
SDIST_NAME = f"scipy-{SCIPY_VERSION}.tar.gz"
XSF_PREFIX = f"scipy-{SCIPY_VERSION}/subprojects/xsf/"
LICENCE_FILES = ("LICENSE", "LICENSES_bundled.txt")


def log(msg: str) -> None:
    print(f"fetch_xsf: {msg}", file=sys.stderr)


def _pip_config_value(key: str) -> str | None:
    try:
        out = subprocess.run(
            [sys.executable, "-m", "pip", "config", "get", key],
            capture_output=True, text=True, timeout=60,
        )
    except (OSError, subprocess.SubprocessError):
        return None
    value = out.stdout.strip()
    return value if out.returncode == 0 and value else None


def _pip_default_index() -> str | None:
    try:
        out = subprocess.run(
            [sys.executable, "-c",
             "from pip._internal.models.index import PyPI; print(PyPI.simple_url)"],
            capture_output=True, text=True, timeout=60,
        )
    except (OSError, subprocess.SubprocessError):
        return None
    value = out.stdout.strip()
    return value if out.returncode == 0 and value else None


def index_urls() -> list[str]:
    """The index URLs pip would use, primary first."""
    urls: list[str] = []
    primary = os.environ.get("PIP_INDEX_URL")
    if not primary:
        for key in ("global.index-url", "install.index-url", "download.index-url"):
            primary = _pip_config_value(key)
            if primary:
                break
    if not primary:
        primary = _pip_default_index()
    if primary:
        urls.append(primary)
    extra = os.environ.get("PIP_EXTRA_INDEX_URL") or _pip_config_value("global.extra-index-url")
    if extra:
        urls.extend(u for u in extra.split() if u not in urls)
    return urls


class _Anchors(html.parser.HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.links: list[tuple[str, str]] = []
        self._href: str | None = None
        self._text: list[str] = []

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self._href = dict(attrs).get("href")
            self._text = []

    def handle_data(self, data):
        if self._href is not None:
            self._text.append(data)

    def handle_endtag(self, tag):
        if tag == "a" and self._href is not None:
            self.links.append((self._href, "".join(self._text).strip()))
            self._href = None


def find_sdist(index: str) -> tuple[str, str] | None:
    """(download URL, sha256) of the pinned sdist on one index, or None."""
    page = index.rstrip("/") + "/scipy/"
    req = urllib.request.Request(page, headers={
        "Accept": "application/vnd.pypi.simple.v1+json, text/html;q=0.5"})
    try:
        with urllib.request.urlopen(req, timeout=120) as resp:
            body = resp.read()
            ctype = resp.headers.get("Content-Type", "") if hasattr(resp, "headers") else ""
    except Exception as exc:  # noqa: BLE001 - any failure means: try the next index
        log(f"no answer from {page}: {exc}")
        return None
    if "json" in ctype:
        data = json.loads(body)
        for f in data.get("files", []):
            if f.get("filename") == SDIST_NAME and "sha256" in f.get("hashes", {}):
                return urllib.parse.urljoin(page, f["url"]), f["hashes"]["sha256"]
        return None
    parser = _Anchors()
    parser.feed(body.decode("utf-8", "replace"))
    for href, text in parser.links:
        url, _, frag = href.partition("#")
        if (text == SDIST_NAME or url.rsplit("/", 1)[-1] == SDIST_NAME) and frag.startswith("sha256="):
            return urllib.parse.urljoin(page, url), frag[len("sha256="):]
    return None


def download(url: str, sha256: str, dest: Path) -> None:
    h = hashlib.sha256()
    with urllib.request.urlopen(url, timeout=600) as resp, open(dest, "wb") as fh:
        while chunk := resp.read(1 << 20):
            h.update(chunk)
            fh.write(chunk)
    if h.hexdigest() != sha256:
        dest.unlink(missing_ok=True)
        raise RuntimeError(f"sha256 mismatch for {url}: got {h.hexdigest()}, index says {sha256}")


def extract_xsf(sdist: Path, target: Path) -> None:
    wanted_inc = XSF_PREFIX + "include/"
    wanted_lic = {XSF_PREFIX + name for name in LICENCE_FILES}
    with tarfile.open(sdist, "r:gz") as tar:
        members = []
        for m in tar.getmembers():
            if not (m.name.startswith(wanted_inc) or m.name in wanted_lic):
                continue
            if not (m.isfile() or m.isdir()):
                continue  # no links or devices out of a download
            rel = Path(m.name[len(XSF_PREFIX):])
            if rel.is_absolute() or ".." in rel.parts:
                continue
            m.name = str(rel)
            members.append(m)
        tar.extractall(target, members=members, filter="data")


def cache_root(arg: str | None) -> Path:
    if arg:
        return Path(arg)
    env = os.environ.get("TOVRANE_XSF_CACHE")
    if env:
        return Path(env)
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "tovrane"


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cache-dir", help="cache root (default: ~/.cache/tovrane)")
    args = ap.parse_args(argv)

    final = cache_root(args.cache_dir) / f"xsf-scipy-{SCIPY_VERSION}"
    include = final / "include"
    if (include / "xsf" / "bessel.h").is_file():
        print(include)
        return 0

    found = None
    for idx in index_urls():
        found = find_sdist(idx)
        if found:
            break
    if not found:
        log(f"{SDIST_NAME} not found on any configured package index")
        return 1
    url, sha = found
    final.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=final.parent) as tmp:
        tmpdir = Path(tmp)
        sdist = tmpdir / SDIST_NAME
        log(f"downloading {SDIST_NAME} (sha256 {sha[:12]}...)")
        download(url, sha, sdist)
        staged = tmpdir / "xsf"
        extract_xsf(sdist, staged)
        if not (staged / "include" / "xsf" / "bessel.h").is_file():
            log("the sdist holds no xsf headers")
            return 1
        if final.exists():  # a half-finished earlier attempt
            shutil.rmtree(final)
        os.replace(staged, final)
    log(f"xsf headers in {include}")
    print(include)
    return 0


if __name__ == "__main__":
    sys.exit(main())
