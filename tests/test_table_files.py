"""Fill table files are input: a damaged or crafted file is refused.

Each crafted file has its checksum recomputed (anyone can), so the checks
behind the checksum are what refuses it: a ValueError naming the file and
the array.  Loads run in child interpreters, so a crash fails one test, not
the run.  The table is small and loose (a few seconds to build).
"""

from __future__ import annotations

import io
import json
import zipfile
from pathlib import Path

import numpy as np
import pytest
from conftest import K_M_LOSSY, K_P, run_isolated

from tovrane import FillTable, _fill_build, _tablefile

K_M = K_M_LOSSY
BOX = dict(rho_max=1.5, z_max=0.4, zp_min=-0.3)
TOL = 1e-3
# Written by FillTable.save of format version 1 (before the version entered
# the checksum), same media and box, tol 1e-3.
VERSION_1 = Path(__file__).parent / "reference" / "fill_table_v1.npz"
# Written by FillTable.save of format version 2 with the layout of 14 points
# per axis on top cells of width 4, same media, box and tol, and its lookups
# at lookups(n=300) as that build computed them.
VERSION_2 = Path(__file__).parent / "reference" / "fill_table_v2.npz"
VERSION_2_LOOKUPS = Path(__file__).parent / "reference" / "fill_table_v2_lookups.npy"
# Written by FillTable.save of format version 3 (lookup kernel 2: the axes
# stored as (zp, z, rho), the lower factor four lanes at a time), same media,
# box and tol, and its lookups at lookups(n=300) as that build computed them.
VERSION_3 = Path(__file__).parent / "reference" / "fill_table_v3.npz"
VERSION_3_LOOKUPS = Path(__file__).parent / "reference" / "fill_table_v3_lookups.npy"


@pytest.fixture(scope="module")
def table():
    return FillTable.build(K_P, K_M, tol=TOL, n_threads=2, **BOX)


@pytest.fixture(scope="module")
def saved(table, tmp_path_factory):
    path = tmp_path_factory.mktemp("tables") / "table.npz"
    table.save(path)
    return path


def members(path):
    with np.load(path, allow_pickle=False) as f:
        return {k: f[k].copy() for k in f.files}


def write(data, path, rehash=True):
    """Write members as a table file, the checksum recomputed over them."""
    data = dict(data)
    if rehash:
        arrays = {k: data[k] for k in _tablefile.ARRAY_KEYS}
        data["checksum"] = np.array(_tablefile.digest(arrays, str(data["certificate"]),
                                                      int(data["format_version"][0])))
    np.savez(path, **data)
    return path


def write_inflated(src, dst, key):
    """Copy of src whose member `key` has an npy header declaring 2**40 rows."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w") as zout:
        for info in zin.infolist():
            raw = zin.read(info)
            if info.filename == key + ".npy":
                with zin.open(info) as f:
                    np.lib.format.read_magic(f)
                    shape, _, dtype = np.lib.format.read_array_header_1_0(f)
                    body = raw[f.tell():]
                head = io.BytesIO()
                np.lib.format.write_array_header_2_0(
                    head, {"descr": np.lib.format.dtype_to_descr(dtype), "fortran_order": False,
                           "shape": (2 ** 40, *shape[1:])})
                raw = np.lib.format.magic(2, 0) + head.getvalue() + body
            zout.writestr(info.filename, raw)
    return dst


# Child interpreter: loads each file, one JSON line per file, started before
# the load so that a crash names its case.
LOADER = """
import json, sys
from tovrane import FillTable
for path in sys.argv[1:]:
    print(json.dumps(["start", path]), flush=True)
    try:
        FillTable.load(path)
        out = ["loaded", path, ""]
    except Exception as exc:
        out = [type(exc).__name__, path, str(exc)]
    print(json.dumps(out), flush=True)
"""


def load_in_child(paths):
    """{path: (exception type name or 'loaded', message)}; a crash fails the test."""
    done = run_isolated(LOADER, *paths, timeout=300)
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("[")]
    outcome = {line[1]: (line[0], line[2]) for line in lines if line[0] != "start"}
    assert done.returncode == 0, (f"child died ({done.returncode}) loading {lines[-1][1]}:\n"
                                  f"{done.stderr[-2000:]}")
    return outcome


def assert_refused(outcome, names):
    """Every file refused with a ValueError naming the file and `names[file]`."""
    for path, key in names.items():
        kind, msg = outcome[path]
        assert kind == "ValueError", (path, kind, msg)
        assert path in msg and repr(key) in msg, (path, key, msg)


# ---------------------------------------------------------------------------
# Every array: wrong dtype, wrong shape, emptied, a huge declared shape, NaN,
# infinite, out of range and overflowing values.

OTHER_DTYPE = {"f": np.float32, "c": np.complex64, "u": np.int16, "i": None}
# A value out of range for each array, put into its middle entry (or the
# entry given first); "-7": the entry moved down by 7.
OUT_OF_RANGE = {
    "media": (0, 0.0), "box": -1.0, "scale": 0.0, "top": 0, "cutoff": -1.0, "tol": 5.0,
    "degree": 11, "node_mask": 8, "node_next": -1, "leaf_box": -1.0, "leaf_flags": 8,
    "leaf_mi": 65, "leaf_mj": 65, "leaf_kofs": "-7", "leaf_cofs": -1, "kcount": 65,
    "coef": np.inf, "ver_u": -1.0, "ver_ref": np.inf,
}


def mutations(key, a):
    """name -> mutated copy of array `key` (a)."""
    kind = a.dtype.kind
    out = {"dtype": a.astype(OTHER_DTYPE[kind] or (np.int32 if a.dtype == np.int64 else np.int64)),
           "shape": a.reshape(a.shape + (1,)),
           "emptied": a[:0]}
    if kind in "fc":
        values = [np.nan, np.inf]
    else:
        info = np.iinfo(a.dtype)
        values = [info.max] + ([info.max - 1] if info.bits == 64 else [])
    v = OUT_OF_RANGE[key]
    for name, (i, value) in ([(f"value {v}", (a.size // 2, v)) for v in values]
                             + [("out of range", v if isinstance(v, tuple) else (a.size // 2, v))]):
        b = a.copy()
        b.flat[i] = b.flat[i] - 7 if isinstance(value, str) else value
        out[name] = b
    return out


@pytest.mark.parametrize("key", _tablefile.ARRAY_KEYS)
def test_every_array_is_checked(saved, tmp_path, key):
    data = members(saved)
    names = {str(write({**data, key: bad}, tmp_path / f"{name}.npz")): key
             for name, bad in mutations(key, data[key]).items()}
    names[str(write_inflated(saved, tmp_path / "inflated.npz", key))] = key
    assert_refused(load_in_child(list(names)), names)


def test_the_certificate_and_version_are_checked(saved, tmp_path):
    data = members(saved)
    cert = json.loads(str(data["certificate"]))
    corner = int(np.flatnonzero(~np.any(data["leaf_box"][:, :3] > 0, axis=1))[0])
    cases = {
        "certified-corner": ("leaf_flags", lambda d: d["leaf_flags"].__setitem__(
            corner, d["leaf_flags"][corner] | _fill_build.CERTIFIED)),
        "held-out-emptied": ("ver_u", lambda d: d.update(
            ver_u=d["ver_u"][:0], ver_ref=d["ver_ref"][:0], coef=2 * d["coef"])),
        "zero-max-error": ("certificate", lambda d: d.update(
            certificate=np.array(json.dumps({**cert, "max_error": 0.0}, sort_keys=True)))),
        "nan-max-error": ("certificate", lambda d: d.update(
            certificate=np.array(json.dumps({**cert, "max_error": float("nan")})))),
        "fewer-leaves": ("certificate", lambda d: d.update(
            certificate=np.array(json.dumps({**cert, "n_leaves": cert["n_leaves"] - 1})))),
        "extra-field": ("certificate", lambda d: d.update(
            certificate=np.array(json.dumps({**cert, "fresh_error": 0.0})))),
        "not-an-object": ("certificate", lambda d: d.update(certificate=np.array("[1, 2]"))),
        "deeply-nested": ("certificate", lambda d: d.update(
            certificate=np.array("[" * 100000 + "]" * 100000))),
        "version-text": ("format_version", lambda d: d.update(format_version=np.array("1"))),
        "version-float": ("format_version", lambda d: d.update(format_version=np.array([1.5]))),
        "version-bool": ("format_version", lambda d: d.update(format_version=np.array([True]))),
        "version-99": ("format_version", lambda d: d.update(
            format_version=np.array([99], dtype=np.int64))),
        "version-1-claimed": ("checksum", lambda d: d.update(
            format_version=np.array([1], dtype=np.int64))),
        # rehashed: the other kernel's lookups miss the stored certificate
        "version-2-claimed": ("certificate", lambda d: d.update(
            format_version=np.array([2], dtype=np.int64))),
        "extra-member": (None, lambda d: d.update(notes=np.zeros(3))),
    }
    names = {}
    for name, (key, change) in cases.items():
        d = {k: v.copy() for k, v in data.items()}
        change(d)
        rehash = name not in ("version-text", "version-float", "version-bool",
                              "version-1-claimed")
        path = write(d, tmp_path / f"{name}.npz", rehash=rehash)
        names[str(path)] = key
    outcome = load_in_child(list(names))
    assert_refused(outcome, {p: k for p, k in names.items() if k is not None})
    assert all(outcome[p][0] == "ValueError" for p in names)


def test_consistent_forgeries_fail_the_recheck(table, saved, tmp_path):
    """Coefficients changed with held-out references and certificate made to
    agree: only the loader's own re-check against the exact path can tell."""
    from tovrane import _core

    data = members(saved)
    flags = data["leaf_flags"]
    far = np.flatnonzero((flags & _fill_build.CERTIFIED != 0) & (flags & _fill_build.SUBTRACT == 0))
    names = {}
    for name, leaves in (("all-doubled", np.flatnonzero(flags)),
                         ("one-leaf", far[len(far) // 2:][:1])):
        assert leaves.size
        d = {k: v.copy() for k, v in data.items()}
        for l in leaves:
            a, b = d["leaf_cofs"][l], (d["leaf_cofs"][l + 1] if l + 1 < len(flags)
                                       else len(d["coef"]))
            d["coef"][a:b] *= 2.0
        core = _core.FillCore({k: d[k] for k in _tablefile.ARRAY_KEYS},
                              _tablefile.KERNEL_OF[int(d["format_version"][0])])
        geo = _fill_build.Geometry(K_P, K_M, **BOX)
        rho, z, zp = (np.ascontiguousarray(c) for c in geo.physical(d["ver_u"]))
        d["ver_ref"], _ = core.eval(rho, z, zp, 1)
        cert = json.loads(str(d["certificate"]))
        cert.update(max_error=0.0, max_error_per_component=[0.0] * 6)
        d["certificate"] = np.array(json.dumps(cert, sort_keys=True))
        names[str(write(d, tmp_path / f"{name}.npz"))] = "coef"
    outcome = load_in_child(list(names))
    assert_refused(outcome, names)
    assert all("re-check" in msg for _, msg in outcome.values())


RANDOM_CHILD = """
import json, sys
import numpy as np
from tovrane import FillTable
points = np.load(sys.argv[1])
for path in sys.argv[2:]:
    print(json.dumps(["start", path]), flush=True)
    try:
        table = FillTable.load(path)
    except ValueError:
        continue
    np.save(path + ".values.npy", table(*points))
    print(json.dumps(["loaded", path]), flush=True)
"""


def test_random_bit_flips_are_refused_or_harmless(table, saved, tmp_path):
    """One bit flipped anywhere in the arrays, checksum recomputed: the file
    is refused, or its table answers within tol of the original one."""
    from tovrane._metric import component_error

    data = members(saved)
    rng = np.random.default_rng(2024)
    paths = []
    for n in range(60):
        key = _tablefile.ARRAY_KEYS[rng.integers(len(_tablefile.ARRAY_KEYS))]
        a = data[key].copy()
        raw = a.reshape(-1).view(np.uint8)
        if raw.size == 0:
            continue
        raw[rng.integers(raw.size)] ^= np.uint8(1 << int(rng.integers(8)))
        paths.append(str(write({**data, key: a}, tmp_path / f"flip{n}-{key}.npz")))
    points = np.array([np.random.default_rng(5).uniform(0, BOX[k], 3000) if k != "zp_min"
                       else np.random.default_rng(6).uniform(BOX[k], 0, 3000)
                       for k in ("rho_max", "z_max", "zp_min")])
    np.save(tmp_path / "points.npy", points)
    done = run_isolated(RANDOM_CHILD, tmp_path / "points.npy", *paths, timeout=600)
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert done.returncode == 0, (lines[-1:], done.stderr[-2000:])
    want = table(*points)
    for _, path in (line for line in lines if line[0] == "loaded"):
        err = component_error(np.load(path + ".values.npy"), want, K_P)
        assert np.nanmax(err) <= 2 * TOL and not np.isnan(err).any(), path


@pytest.mark.parametrize("case", ["plain-npy", "directory", "zip-bomb-header"])
def test_files_that_are_not_tables(saved, tmp_path, case):
    if case == "plain-npy":
        path = tmp_path / "table.npy"
        np.save(path, np.zeros((4, 6)))
    elif case == "directory":
        path = tmp_path
    else:  # a compressed member: the loader reads stored members only
        path = tmp_path / "compressed.npz"
        np.savez_compressed(path, **members(saved))
    with pytest.raises((ValueError, IsADirectoryError)) as err:
        FillTable.load(path)
    assert str(path) in str(err.value)


def test_a_missing_file_is_file_not_found(tmp_path):
    with pytest.raises(FileNotFoundError):
        FillTable.load(tmp_path / "absent.npz")


# ---------------------------------------------------------------------------
# The compiled table check refuses on its own (the arrays never reach it
# unchecked through load; this is the second line).

CORE_CASES = {
    "kofs-overflow": ("leaf_kofs", 2 ** 63 - 1),
    "kofs-overflow-2": ("leaf_kofs", 2 ** 63 - 2),
    "cofs-overflow": ("leaf_cofs", 2 ** 63 - 1),
    "kofs-negative": ("leaf_kofs", -1),
    "next-beyond": ("node_next", 2 ** 31 - 1),
    "degree": ("kcount", 200),
    "media-nan": ("media", np.nan),
}

CORE_CHILD = """
import sys, numpy as np
from tovrane import _core, _tablefile
with np.load(sys.argv[1]) as f:
    d = {k: f[k].copy() for k in _tablefile.ARRAY_KEYS}
key, value = sys.argv[2], float(sys.argv[3]) if sys.argv[3] == "nan" else int(sys.argv[3])
d[key].flat[0 if key == "media" else len(d[key]) // 2] = value
try:
    _core.FillCore(d, _core.FILL_KERNEL_MAX)
    print("accepted")
except ValueError as exc:
    print("refused:", exc)
"""


@pytest.mark.parametrize("case", sorted(CORE_CASES))
def test_compiled_check_refuses_bad_offsets(saved, case):
    key, value = CORE_CASES[case]
    done = run_isolated(CORE_CHILD, saved, key, "nan" if value != value else value)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("refused: corrupt fill table"), done.stdout


# ---------------------------------------------------------------------------
# Valid files


def lookups(table_or_core, n=2000, seed=7):
    rng = np.random.default_rng(seed)
    rho = rng.uniform(0, BOX["rho_max"], n)
    z = rng.uniform(0, BOX["z_max"], n)
    zp = rng.uniform(BOX["zp_min"], 0, n)
    if isinstance(table_or_core, FillTable):
        return table_or_core(rho, z, zp)
    return table_or_core.eval(rho, z, zp, 1)[0]


def bitwise(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint8), b.view(np.uint8))


def test_round_trip_and_version_1_files_load_bitwise(table, saved, tmp_path):
    from tovrane import _core

    loaded = FillTable.load(saved, k_p=K_P, k_m=K_M)
    inside = lookups(table)
    assert bitwise(lookups(loaded), inside)
    assert loaded.certificate == table.certificate

    # A file of format version 1, written by that version's save: read with
    # the same checks; its lookups are those of its arrays, bit for bit.
    old = FillTable.load(VERSION_1, k_p=K_P, k_m=K_M)
    assert members(VERSION_1)["format_version"].tolist() == [1]
    with np.load(VERSION_1) as f:
        raw = _core.FillCore({k: f[k].copy() for k in _tablefile.ARRAY_KEYS}, 1)
    old_values = lookups(old)
    answered = ~np.isnan(lookups(raw)[:, 0])
    assert answered.mean() > 0.99
    assert bitwise(old_values[answered], lookups(raw)[answered])
    # ... and saved again it is a file of the newest version of its kernel
    # (2, not the current 3, whose kernel would give other bits), with the
    # same lookups.
    old.save(tmp_path / "again.npz")
    again = FillTable.load(tmp_path / "again.npz")
    assert members(tmp_path / "again.npz")["format_version"].tolist() == [2]
    assert members(saved)["format_version"].tolist() == [_tablefile.FORMAT_VERSION]
    assert bitwise(lookups(again), old_values) and again.certificate == old.certificate


@pytest.mark.parametrize("path, stored, kernel", [(VERSION_2, VERSION_2_LOOKUPS, 1),
                                                  (VERSION_3, VERSION_3_LOOKUPS, 2)])
def test_stored_tables_give_the_lookups_they_were_built_with(path, stored, kernel):
    # The load re-checks the certificate through the lookup bit for bit;
    # this compares every lookup with the values the building version
    # computed, so a changed lookup kernel cannot pass unnoticed.
    table = FillTable.load(path, k_p=K_P, k_m=K_M)
    assert table._arrays["degree"].tolist() == [14] and table._core.kernel == kernel
    assert bitwise(lookups(table, n=300), np.load(stored))


def test_lookup_kernel_out_of_range_is_refused(saved):
    from tovrane import _core

    with np.load(saved) as f:
        d = {k: f[k].copy() for k in _tablefile.ARRAY_KEYS}
    for kernel in (_core.FILL_KERNEL_MIN - 1, _core.FILL_KERNEL_MAX + 1):
        with pytest.raises(ValueError, match="lookup kernel"):
            _core.FillCore(d, kernel)


def test_earlier_layout_loads_and_mixed_layouts_are_refused(tmp_path, monkeypatch):
    # A table of the layout earlier builders used at this tol, over a box
    # whose top grid differs between that layout and the current one.
    box = dict(BOX, rho_max=5.0)
    current, legacy = _fill_build.layout_for(TOL), _fill_build._legacy_layout(TOL)
    tops = {w: _fill_build.Geometry(K_P, K_M, **box, top_width=w).top for _, w in (current, legacy)}
    assert current[0] != legacy[0] and not np.array_equal(tops[current[1]], tops[legacy[1]])
    with monkeypatch.context() as mp:
        mp.setattr(_fill_build, "layout_for", lambda tol: legacy)
        old = FillTable.build(K_P, K_M, tol=TOL, n_threads=2, **box)
    path = tmp_path / "legacy.npz"
    old.save(path)
    loaded = FillTable.load(path, k_p=K_P, k_m=K_M)
    assert bitwise(lookups(loaded), lookups(old)) and loaded.certificate == old.certificate

    # The degree of one layout with the top grid of the other.
    data = members(path)
    names = {
        str(write({**data, "top": tops[current[1]]}, tmp_path / "current-top.npz")): "top",
        str(write({**data, "degree": np.array([current[0]])}, tmp_path / "current-degree.npz")):
            "top",
    }
    assert_refused(load_in_child(list(names)), names)
