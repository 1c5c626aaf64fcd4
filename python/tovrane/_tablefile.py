"""Fill table files: writing them, and reading them back trusting nothing in them.

A table file is a zip archive of ``.npy`` members (``numpy.savez``: nothing
pickled, nothing compressed).  A file may be damaged or crafted, so
:func:`read` takes nothing in it on trust before the compiled lookup sees
it:

* the archive holds exactly the expected members; each member's npy header
  is parsed first and its dtype, shape and declared size are compared with
  the member's real size before anything is allocated;
* the format version is one this package reads, and names the lookup
  kernel the coefficients are for (``KERNEL_OF``);
* the checksum (SHA-256 over the version, every array and the certificate)
  matches.  Anyone can recompute it: it detects accidents, it does not
  prove where a file came from;
* media, box and tol are valid, and the scaling, top grid, cutoff and
  degree are the ones the builder derives from them;
* the tree is replayed with the builder's own splitting (``_fill_build.Tree``):
  every node has one parent, leaf ids run in node order, and every leaf's
  box is the replayed one, bit for bit;
* a leaf is certified only where the builder may certify one (never the
  patch holding R = 0; corner terms only near it); offsets into ``kcount``
  and ``coef`` are the running sums of what the leaves before use, counted
  in Python integers; every degree is within the table's degree; every
  coefficient, held-out point and reference value is finite, and every
  held-out point lies in its leaf;
* the certificate has the builder's fields with their types, and its counts
  and errors are the ones the arrays give (:func:`check_certificate`
  recomputes the worst held-out error through the compiled lookup).

Each failure is a ValueError that names the file and the array.
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import stat
import struct
import zipfile

import numpy as np

from tovrane import _fill_build as fb
from tovrane import _checks, _settings
from tovrane._metric import component_error

# Written by save; read: 1 (checksum without the version), 2 and 3.  The
# version names the lookup kernel the file's coefficients are for
# (include/tovrane/core/fill.hpp): 1 and 2 kernel 1, 3 kernel 2.  A table is
# saved in the newest version of its own kernel, so its lookups stay the
# same bits.
FORMAT_VERSION = 3
READ_VERSIONS = (1, 2, 3)
KERNEL_OF = {1: 1, 2: 1, 3: 2}
VERSION_OF = {1: 2, 2: 3}  # kernel -> the version save writes

# Arrays of a table in the order they are hashed and stored: dtype and shape
# (None: any length, fixed by the checks below).
LAYOUT = {
    "media": ("<f8", (3,)),
    "box": ("<f8", (3,)),
    "scale": ("<f8", (3,)),
    "top": ("<i8", (3,)),
    "cutoff": ("<f8", (1,)),
    "tol": ("<f8", (1,)),
    "degree": ("<i8", (1,)),
    "node_mask": ("|u1", (None,)),
    "node_next": ("<i4", (None,)),
    "leaf_box": ("<f8", (None, 6)),
    "leaf_flags": ("|u1", (None,)),
    "leaf_mi": ("|u1", (None,)),
    "leaf_mj": ("|u1", (None,)),
    "leaf_kofs": ("<i8", (None,)),
    "leaf_cofs": ("<i8", (None,)),
    "kcount": ("|u1", (None,)),
    "coef": ("<c16", (None, 6)),
    "ver_u": ("<f8", (None, 3)),
    "ver_ref": ("<c16", (None, 6)),
}
ARRAY_KEYS = tuple(LAYOUT)
# The other members: the version, the certificate (JSON text) and the checksum.
_SCALARS = ("format_version", "certificate", "checksum")

# The certificate written by FillTable._certify: field -> type.
_CERT_FIELDS = {
    "tol": float, "n_verified": int, "drawn": str, "max_error": float,
    "max_error_per_component": list, "metric": str, "reference": dict, "node_fill": dict,
    "degree": int, "build_seconds": float, "nbytes": int, "n_leaves": int,
    "n_uncertified": int, "uncertified_fraction": float, "generations": int,
    "patches_fitted": int, "held_out_note": str,
}
# Position of each certified leaf's re-check point inside the leaf: the
# additive recurrence with the plastic number's powers (R3, well spread
# over consecutive leaves), kept off the faces so that rounding between
# scaled and physical coordinates cannot move the point to a neighbour.
_R3 = 1.0 / np.array([1.3247179572447460, 1.3247179572447460 ** 2, 1.3247179572447460 ** 3])
_MARGIN = 0.05


def _raw(a):
    """The bytes of a contiguous array (as a.tobytes(), without the copy)."""
    return memoryview(a.reshape(-1).view(np.uint8))


def digest(arrays, certificate_json: str, version: int = FORMAT_VERSION) -> str:
    """SHA-256 of a table in the given format version (hex)."""
    h = hashlib.sha256()
    if version == 1:
        h.update(b"tovrane-fill-table")
        for key in ARRAY_KEYS:
            a = np.ascontiguousarray(arrays[key])
            h.update(key.encode())
            h.update(a.dtype.str.encode())
            h.update(repr(a.shape).encode())
            h.update(_raw(a))
        h.update(certificate_json.encode(errors="surrogatepass"))
        return h.hexdigest()

    def part(b):  # length-prefixed, so that no two files hash the same bytes
        h.update(len(b).to_bytes(8, "little"))
        h.update(b)

    part(b"tovrane-fill-table")
    part(str(int(version)).encode())
    for key in ARRAY_KEYS:
        a = np.ascontiguousarray(arrays[key])
        for b in (key.encode(), a.dtype.str.encode(), repr(a.shape).encode(), _raw(a)):
            part(b)
    part(certificate_json.encode(errors="surrogatepass"))
    return h.hexdigest()


def write(path, arrays, certificate, kernel) -> None:
    """Write a table (its arrays and certificate dict) in the newest version of its kernel."""
    version = VERSION_OF[kernel]
    cert = json.dumps(certificate, sort_keys=True)
    data = {k: arrays[k] for k in ARRAY_KEYS}
    np.savez(path, format_version=np.array([version], dtype=np.int64),
             certificate=np.array(cert), checksum=np.array(digest(data, cert, version)), **data)


# ---------------------------------------------------------------------------
# Reading


class _Bad(ValueError):
    """A failed check, before the file's name is put in front."""


def _fail(key, what):
    raise _Bad(f"array {key!r}: {what}" if key else what)


def _read_member(zf, info, key, archive_size):
    """One member's array, its header checked against its real size first."""
    if info.compress_type != zipfile.ZIP_STORED or info.flag_bits & 0x1:
        _fail(key, "compressed or encrypted member (tables are written uncompressed)")
    if info.compress_size != info.file_size or info.file_size > archive_size:
        _fail(key, f"member declares {info.file_size} bytes in a file of {archive_size}")
    with zf.open(info) as f:
        version = np.lib.format.read_magic(f)
        if version == (1, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_1_0(f)
        elif version == (2, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_2_0(f)
        else:
            _fail(key, f"npy format version {version} is not one numpy.savez writes")
        header = f.tell()
        if fortran:
            _fail(key, "Fortran-ordered array")
        if any(n < 0 for n in shape):
            _fail(key, f"negative shape {shape}")
        if key in LAYOUT:
            want = np.dtype(LAYOUT[key][0])
            if dtype != want:
                _fail(key, f"dtype {dtype.str}, expected {want.str}")
            fixed = LAYOUT[key][1]
            if len(shape) != len(fixed) or any(w is not None and n != w
                                               for n, w in zip(shape, fixed)):
                want = tuple("n" if w is None else w for w in fixed)
                _fail(key, f"shape {shape}, expected {want}")
        elif key == "format_version":
            if dtype != np.dtype("<i8") or shape != (1,):
                _fail(key, f"{dtype.str} of shape {shape}, expected one int64")
        elif dtype.kind != "U" or dtype.byteorder == ">" or shape != ():
            _fail(key, f"{dtype.str} of shape {shape}, expected one string")
        nbytes = dtype.itemsize * math.prod(shape)
        if header + nbytes != info.file_size:
            _fail(key, f"header declares shape {shape} ({nbytes} bytes), the member holds "
                       f"{info.file_size - header}")
        out = np.empty(shape, dtype=dtype)  # no larger than the member: checked above
        buf = memoryview(out.reshape(-1).view(np.uint8))
        done = 0
        while done < nbytes:
            n = f.readinto(buf[done:])
            if not n:
                break
            done += n
        if done != nbytes or f.read(1):
            _fail(key, "member shorter or longer than its header declares")
        if dtype.kind == "U":
            out = str(out[()])  # may raise on code points that are not characters
    return out


def _read_members(path):
    """All members of the file as arrays (structure checked, contents not)."""
    with open(path, "rb") as fh:  # FileNotFoundError and the like come through as they are
        st = os.fstat(fh.fileno())
        if not stat.S_ISREG(st.st_mode):
            _fail(None, "not a regular file")
        try:
            zf = zipfile.ZipFile(fh)
        except (zipfile.BadZipFile, zipfile.LargeZipFile, OSError, EOFError, ValueError,
                struct.error) as exc:
            _fail(None, f"not a fill table file (not a zip archive of arrays: {exc})")
        with zf:
            infos = zf.infolist()
            names = [i.filename for i in infos]
            expected = {k + ".npy" for k in (*ARRAY_KEYS, *_SCALARS)}
            if len(set(names)) != len(names):
                _fail(None, "an archive member appears twice")
            if sum(i.compress_size for i in infos) > st.st_size:
                _fail(None, "members declare more bytes than the file has")
            extra = sorted(set(names) - expected)
            if extra:
                _fail(None, f"not a fill table file (unexpected members {extra})")
            if "format_version.npy" not in names:
                _fail(None, "not a fill table file (no format version)")
            missing = [k for k in (*ARRAY_KEYS, *_SCALARS) if k + ".npy" not in names]
            if missing:
                _fail(missing[0], f"missing (the file lacks {missing})")
            data = {}
            for info in infos:
                key = info.filename[:-4]
                try:
                    data[key] = _read_member(zf, info, key, st.st_size)
                except _Bad:
                    raise
                except (zipfile.BadZipFile, zipfile.LargeZipFile, OSError, EOFError, ValueError,
                        struct.error, SyntaxError, UnicodeDecodeError, RuntimeError,
                        NotImplementedError, OverflowError) as exc:
                    _fail(key, f"unreadable member ({type(exc).__name__}: {exc})")
    return data


def read(path):
    """A table file's arrays and certificate, every check passed.

    Returns ``(arrays, certificate, version, info)``; ``info`` holds what the
    checks derived (the certified mask and the replayed tree's depth).
    ValueError names the file and the array of the first failed check.
    """
    path = os.fspath(path)
    try:
        data = _read_members(path)
        version = int(data["format_version"][0])
        if version not in READ_VERSIONS:
            _fail("format_version", f"format version {version} is not one this tovrane reads "
                                    f"{READ_VERSIONS}")
        cert_json = data["certificate"]
        checksum = data["checksum"]
        arrays = {k: data[k] for k in ARRAY_KEYS}
        if checksum != digest(arrays, cert_json, version):
            _fail("checksum", "checksum mismatch: the file was altered or damaged")
        info = _check_arrays(arrays)
        certificate = _check_certificate_fields(cert_json, arrays, info)
    except _Bad as exc:
        raise ValueError(f"{path}: corrupt fill table: {exc}") from None
    return arrays, certificate, version, info


def _check_arrays(a):
    """Contents of the arrays against each other and the builder's rules."""
    media = a["media"]
    if not np.all(np.isfinite(media)):
        _fail("media", "not finite")
    try:
        k_p = _checks.check_k_p(float(media[0]))
        k_m = _checks.check_k_m(complex(media[1], media[2]), k_p)
    except ValueError as exc:
        _fail("media", str(exc))
    box = a["box"]
    if not (np.all(np.isfinite(box)) and np.all(box > 0)):
        _fail("box", f"{box.tolist()}: need finite rho_max, z_max, -zp_min > 0")
    try:
        tol = _checks.check_tol(float(a["tol"][0]))
    except ValueError as exc:
        _fail("tol", str(exc))
    # The layout (degree, top width) is the builder's for this tol, or that
    # of an older builder (files written before the layout depended on tol).
    m = int(a["degree"][0])
    layouts = [w for w in fb.layouts_read(tol) if w[0] == m]
    if not layouts:
        _fail("degree", f"{m}, the builder uses {fb.degree_for(tol)} for tol {tol:g}")
    with np.errstate(over="ignore", invalid="ignore"):
        geos = [fb.Geometry(k_p, k_m, float(box[0]), float(box[1]), -float(box[2]), w)
                for _, w in layouts]
    geo = next((g for g in geos if np.array_equal(a["top"], g.top)), geos[0])
    if not (np.all(np.isfinite(geo.U)) and np.all(geo.U <= geo.top_width * 2 ** 20)):
        _fail("box", f"{box.tolist()}: too large for a table's top grid")
    for key, want in (("scale", geo.scale), ("top", geo.top), ("cutoff", [geo.cutoff])):
        if not np.array_equal(a[key], want):
            _fail(key, f"{a[key].tolist()}, the builder derives {np.asarray(want).tolist()} "
                       "from 'media' and 'box'")

    mask, nxt = a["node_mask"], a["node_next"]
    n_nodes = len(mask)
    if len(nxt) != n_nodes:
        _fail("node_next", f"{len(nxt)} entries, 'node_mask' has {n_nodes}")
    if np.any(mask > 7):
        _fail("node_mask", f"split mask {int(mask.max())} > 7")
    n_top = math.prod(int(t) for t in geo.top)
    if n_top > n_nodes:
        _fail("node_mask", f"{n_nodes} nodes, fewer than the {n_top} top cells")
    # Replay the builder's splits in node order (the order it made them).
    tree = fb.Tree(geo)
    for v in range(n_nodes):
        if v >= len(tree.mask):
            _fail("node_mask", f"node {v} has no parent")
        b = int(mask[v])
        if b:
            if len(tree.mask) + (1 << bin(b).count("1")) > n_nodes:
                _fail("node_mask", f"node {v} has children beyond the {n_nodes} nodes")
            tree.split(v, b)
    if len(tree.mask) != n_nodes:
        _fail("node_mask", f"{len(tree.mask)} nodes in the tree, {n_nodes} stored")
    is_leaf = mask == 0
    n_leaves = int(is_leaf.sum())
    want_next = np.array(tree.next, dtype=np.int64)
    want_next[is_leaf] = np.arange(n_leaves)
    if not np.array_equal(nxt, want_next):
        v = int(np.flatnonzero(nxt != want_next)[0])
        _fail("node_next", f"node {v} points to {int(nxt[v])}, the tree gives {int(want_next[v])}")
    leaf_nodes = np.flatnonzero(is_leaf)
    for key in ("leaf_box", "leaf_flags", "leaf_mi", "leaf_mj", "leaf_kofs", "leaf_cofs"):
        if len(a[key]) != n_leaves:
            _fail(key, f"{len(a[key])} entries, the tree in 'node_mask' has {n_leaves} leaves")
    want_box = np.array([np.concatenate(tree.box[v]) for v in leaf_nodes]).reshape(-1, 6)
    if not np.array_equal(a["leaf_box"], want_box):
        l = int(np.flatnonzero(np.any(a["leaf_box"] != want_box, axis=1))[0])
        _fail("leaf_box", f"leaf {l} is not the box the tree gives it")

    flags, mi, mj = a["leaf_flags"], a["leaf_mi"], a["leaf_mj"]
    for key, v in (("leaf_mi", mi), ("leaf_mj", mj), ("kcount", a["kcount"])):
        if v.size and int(v.max()) > m:
            _fail(key, f"degree {int(v.max())} beyond the table's {m} ('degree')")
    cert = (flags & fb.CERTIFIED) != 0
    lo, hi = want_box[:, :3], want_box[:, 3:]
    for l in range(n_leaves):
        f = int(flags[l])
        if not cert[l]:
            if f or mi[l] or mj[l]:
                _fail("leaf_flags", f"leaf {l} is not certified but has flags {f} or "
                                    "coefficients ('leaf_mi', 'leaf_mj')")
            if not float(np.max(hi[l] - lo[l])) < fb.H_MIN:
                _fail("leaf_flags", f"leaf {l} is left uncertified although the builder "
                                    "refines such a patch")
            continue
        if f & ~(fb.CERTIFIED | fb.SCALED | fb.SUBTRACT):
            _fail("leaf_flags", f"leaf {l} has unknown flags {f}")
        if fb.holds_corner(lo[l]):
            _fail("leaf_flags", f"leaf {l} holds R = 0, which the builder never certifies")
        if f & fb.SUBTRACT and not fb.near_corner(geo, lo[l]):
            _fail("leaf_flags", f"leaf {l} subtracts the corner terms far from the corner")

    # Offsets: each leaf's range starts where the previous one ends (Python
    # integers: no overflow, whatever the file holds).
    sizes = mi.astype(np.int64) * mj.astype(np.int64)
    kofs = np.concatenate([[0], np.cumsum(sizes)])
    if kofs[-1] != len(a["kcount"]):
        _fail("kcount", f"{len(a['kcount'])} entries, the leaves ('leaf_mi', 'leaf_mj') "
                        f"use {int(kofs[-1])}")
    _same_offsets("leaf_kofs", a["leaf_kofs"], kofs[:-1])
    kc = np.concatenate([[0], np.cumsum(a["kcount"], dtype=np.int64)])
    entries = kc[kofs[1:]] - kc[kofs[:-1]]
    cofs = np.concatenate([[0], np.cumsum(entries)])
    if cofs[-1] != len(a["coef"]):
        _fail("coef", f"{len(a['coef'])} rows, the leaves ('kcount') use {int(cofs[-1])}")
    _same_offsets("leaf_cofs", a["leaf_cofs"], cofs[:-1])
    for key in ("coef", "ver_u", "ver_ref"):
        if not np.all(np.isfinite(a[key])):
            _fail(key, "not finite")

    n_cert = int(cert.sum())
    ver_u = a["ver_u"]
    for key in ("ver_u", "ver_ref"):
        if len(a[key]) != fb.N_VERIFY * n_cert:
            _fail(key, f"{len(a[key])} held-out points, the builder draws {fb.N_VERIFY} in each "
                       f"of the {n_cert} certified leaves ('leaf_flags')")
    owner = np.repeat(np.flatnonzero(cert), fb.N_VERIFY)
    inside = np.all((ver_u >= lo[owner]) & (ver_u <= hi[owner]), axis=1)
    if not np.all(inside):
        i = int(np.flatnonzero(~inside)[0])
        _fail("ver_u", f"held-out point {i} lies outside its leaf {int(owner[i])}")
    depth = max(len(tree.key[v]) for v in range(n_nodes)) - 3
    return dict(geometry=geo, certified=cert, n_nodes=n_nodes, generations=depth + 1)


def _same_offsets(key, got, want):
    if not np.array_equal(got, want):
        l = int(np.flatnonzero(got != want)[0])
        _fail(key, f"leaf {l} starts at {int(got[l])}, the leaves before it end at {int(want[l])}")


def _check_certificate_fields(cert_json, a, info):
    """The certificate: the builder's fields, typed, and what the arrays give."""
    try:
        cert = json.loads(cert_json)
    except (ValueError, RecursionError) as exc:
        _fail("certificate", f"not JSON ({type(exc).__name__})")
    if not isinstance(cert, dict):
        _fail("certificate", "not a JSON object")
    if set(cert) != set(_CERT_FIELDS):
        _fail("certificate", f"fields {sorted(cert)}, expected {sorted(_CERT_FIELDS)}")
    for key, typ in _CERT_FIELDS.items():
        v = cert[key]
        ok = isinstance(v, typ) and not isinstance(v, bool)
        if typ is float:
            ok = isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)
        if not ok:
            _fail("certificate", f"field {key!r} is {v!r}, not a {typ.__name__}")
    per = cert["max_error_per_component"]
    if len(per) != 6 or not all(isinstance(e, (int, float)) and not isinstance(e, bool)
                                and math.isfinite(e) for e in per):
        _fail("certificate", "field 'max_error_per_component' is not six numbers")
    tol = float(a["tol"][0])
    cert_flags = info["certified"]
    box = a["leaf_box"]
    vol = np.prod(box[:, 3:] - box[:, :3], axis=1)
    ref_tol = max(_settings.TOL_MIN, fb.REF_FRACTION * tol)
    node_tol = max(_settings.TOL_MIN, fb.NODE_FRACTION * tol)
    want = {
        "tol": tol,
        "degree": int(a["degree"][0]),
        "n_verified": len(a["ver_u"]),
        "n_leaves": int(cert_flags.sum()),
        "n_uncertified": int((~cert_flags).sum()),
        "uncertified_fraction": float(vol[~cert_flags].sum() / vol.sum()),
        "patches_fitted": info["n_nodes"],
        "generations": info["generations"],
        "reference.ref_tol": ref_tol,
        "node_fill.node_tol": node_tol,
    }
    for outer, inner in (("reference", "ref_tol"), ("node_fill", "node_tol")):
        if set(cert[outer]) != {"path", inner} or not isinstance(cert[outer]["path"], str):
            _fail("certificate", f"field {outer!r} is not {{'path': text, {inner!r}: number}}")
    for name, value in want.items():
        got = cert[name.split(".")[0]][name.split(".")[1]] if "." in name else cert[name]
        if got != value or isinstance(got, bool):
            _fail("certificate", f"field {name!r} is {got!r}, the arrays give {value!r}")
    if not (cert["max_error"] <= tol and cert["build_seconds"] >= 0):
        _fail("certificate", f"max_error {cert['max_error']!r} above tol {tol:g}, or a "
                             "negative build time")
    return cert


def check_certificate(path, certificate, arrays, core, k_p):
    """The certificate's errors and size against the compiled lookup.

    The worst error over the stored held-out points is recomputed as the
    build computed it (lookup on one thread, per-component metric) and must
    be the certificate's, bit for bit.
    """
    try:
        if certificate["nbytes"] != int(core.nbytes):
            _fail("certificate", f"field 'nbytes' is {certificate['nbytes']}, the table has "
                                 f"{int(core.nbytes)}")
        geo = fb.Geometry(k_p, complex(arrays["media"][1], arrays["media"][2]),
                          float(arrays["box"][0]), float(arrays["box"][1]),
                          -float(arrays["box"][2]))
        rho, z, zp = geo.physical(arrays["ver_u"])
        vals, out = core.eval(np.ascontiguousarray(rho), np.ascontiguousarray(z),
                              np.ascontiguousarray(zp), 1)
        if out.size:
            _fail("ver_u", f"held-out point {int(out[0])} is not answered by a certified leaf")
        err = component_error(vals, arrays["ver_ref"], k_p)
        per = err.max(axis=0) if err.size else np.zeros(6)
        if (certificate["max_error"] != float(per.max())
                or certificate["max_error_per_component"] != [float(e) for e in per]):
            _fail("certificate", f"max_error {certificate['max_error']!r}, the stored held-out "
                                 f"points ('ver_ref') give {float(per.max())!r}")
    except _Bad as exc:
        raise ValueError(f"{os.fspath(path)}: corrupt fill table: {exc}") from None


def recheck_points(arrays, certified):
    """One point per certified leaf, chosen here (never read from the file):
    scaled coordinates (n, 3) and the leaf ids."""
    leaves = np.flatnonzero(certified)
    box = arrays["leaf_box"][leaves]
    t = np.modf(0.5 + np.outer(leaves + 1, _R3))[0]
    t = _MARGIN + (1.0 - 2.0 * _MARGIN) * t
    return box[:, :3] + (box[:, 3:] - box[:, :3]) * t, leaves


def refuse(path, key, what):
    """ValueError of a failed check of a table file."""
    return ValueError(f"{os.fspath(path)}: corrupt fill table: array {key!r}: {what}")


