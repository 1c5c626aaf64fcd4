"""Building fill tables: adaptive tensor-Chebyshev patches over a box of triples.

The box 0 <= rho <= rho_max, 0 <= z <= z_max, zp_min <= zp <= 0 is mapped to
scaled coordinates u = (k_p rho, k_p z, kappa |zp|), kappa = max(|k_m|, k_p),
cut into a uniform grid of top cells, and every cell is refined as a tree:

1. fit: the six integrals at the m^3 Chebyshev points (first kind) of a
   patch come from grid columns (each rho node a column of all pairs of the
   patch's z and zp nodes), every column's rule refined to NODE_FRACTION *
   tol; the tensor Chebyshev coefficients follow from one transform per axis.
2. judge: the patch is resolved when, for every component c and along every
   axis, the coefficients of the last two degrees are small against the
   error the metric allows anywhere in the patch,
   tol * min over the patch of max(|I_c|, sigma_c) (estimated on a grid of
   the expansion that includes the patch's faces).  Up to four variants
   compete: the plain integrals; I - S near R = 0, where S holds the
   closed-form corner terms (include/tovrane/core/fill.hpp) and I - S stays
   continuous; and either of these times exp(-i k_m zp), which takes out
   the lower medium's decay and phase.  An unresolved patch is halved along
   the axes that need it; a patch narrower than H_MIN is left to the exact
   path.  The patch that holds the corner R = 0 is never accepted (nor
   fitted): it is halved until it is narrower than H_MIN and then left to
   the exact path.
3. truncate: the smallest coefficients are dropped while their sum stays
   below DROP of the allowed error, keeping for each (i, j) a prefix in k.
4. verify: N_VERIFY points per accepted patch, drawn by scrambled Sobol
   sequences seeded from the patch's place in the tree (never nodes), are
   computed with the exact path held to REF_FRACTION * tol (per component,
   see tovrane._router.batch_to_tol) and compared in the metric; a patch
   with any miss is split in all three axes and fitted again.

Every patch's outcome depends only on the patch itself, never on which
other patches share a call, the thread count or the machine that ran it, so
a table built over a Dask cluster is the same bits as a local one.
"""

from __future__ import annotations

import time

import numpy as np

from tovrane import _settings
from tovrane._certify import Rules, climb
from tovrane._helpers import gauss_legendre
from tovrane._metric import component_error, floors
from tovrane._progress import Meter

# Top cells are at most this wide in scaled coordinates (the default of
# Geometry; a build takes its width from layout_for).
TOP_WIDTH = 2.0
# Patches narrower than this (scaled, widest axis) are not refined further.
H_MIN = 1e-3
# Accept a fit when the sum over axes of the last two degrees' largest
# coefficient, in units of the allowed error, is below this.  The estimate
# is pessimistic: on held-out points the error was 10 to 100 times smaller.
ACCEPT = 1.0
# Share of the allowed error that dropped coefficients may take.
DROP = 0.25
# Held-out points per accepted patch (a power of two for Sobol balance).
N_VERIFY = 4
# The corner terms compete in patches closer to R = 0 than this many
# wavelengths / (2 pi) of the faster medium.
R_SUBTRACT = 2.0
# Fine grid (per axis) on which the smallest |I_c| of a patch is estimated.
FINE = 2
# Seed of the held-out draws.
SEED = 0x5EED
# Node values and reference values are computed to these fractions of tol
# (not below the package's TOL_MIN): their errors must be negligible next to
# the interpolation error the build controls.
NODE_FRACTION = 0.1
REF_FRACTION = 0.1


# The lookup kernel whose coefficient layout the builder writes
# (include/tovrane/core/fill.hpp): kernel 2 stores the axes as (zp, z, rho),
# the long sums innermost, which took 0.70 (sqrt(80-400i)) and 0.93
# (sqrt(10-5i)) of kernel 1's multiply-adds per lookup at tol 1e-4.
KERNEL = 2


def kernel_axes(C, kernel=KERNEL):
    """Dense coefficients (m, m, m, 6) from the (rho, z, zp) axes to the kernel's, or back."""
    return C if kernel == 1 else C.transpose(2, 1, 0, 3)


def layout_for(tol: float) -> tuple[int, float]:
    """Chebyshev points per axis of a patch and width of the top cells for a tolerance."""
    # From bench/fill_layout.py --issue (the media and box of bench/fill.py;
    # docs/tables.md#layout).  A lookup costs about twelve real multiply-adds
    # per kept coefficient, so fewer points per axis look up faster, but the
    # judge holds every component to tol against its smallest value in the
    # patch, so patches shrink and builds grow (m = 8 at 1e-4 made 3 times
    # the leaves of m = 12, m = 6 35 times).  On an idle machine, 10 points on
    # top cells of width 4 looked up 1.06 to 1.29 times faster than 14 on
    # width 4 at 1e-4 for 1.16 to 1.43 times the build, paying only from
    # some 12 to 38 million lookups on one thread; at 1e-6, 12 on width 2
    # looked up 1.1 to 1.65 times faster for 1.3 to 1.9 times the build; at
    # 1e-8 it took the build past 10 s.  So 14 on width 4 from 1e-4 to 1e-8.
    # Below 1e-8 the layout is the earlier one (not swept).
    return _layout_in(LAYOUTS, tol)


def _layout_in(table, tol):
    return next(layout for smallest, layout in table if tol >= smallest)


# (smallest tol, (points per axis, top width)) of layout_for, loosest first.
LAYOUTS = ((1e-8, (14, 4.0)), (1e-10, (14, 2.0)), (0.0, (16, 2.0)))
# layout_for of earlier builders, newest first: tables they wrote still load.
EARLIER_LAYOUTS = (
    ((1e-8, (12, 2.0)), (1e-10, (14, 2.0)), (0.0, (16, 2.0))),  # before the width depended on tol
)


def _legacy_layout(tol: float) -> tuple[int, float]:
    """The layout of tables built before layout_for chose the top width."""
    return _layout_in(EARLIER_LAYOUTS[-1], tol)


def layouts_read(tol: float) -> list[tuple[int, float]]:
    """Layouts a table file of this tol may have: layout_for's, then older builders'."""
    out = [layout_for(tol)]
    for table in EARLIER_LAYOUTS:
        if _layout_in(table, tol) not in out:
            out.append(_layout_in(table, tol))
    return out


def degree_for(tol: float) -> int:
    """Chebyshev points per axis of a patch for a tolerance."""
    return layout_for(tol)[0]


class Geometry:
    """Box, scaled coordinates and the closed-form parts shared by all patches."""

    def __init__(self, k_p, k_m, rho_max, z_max, zp_min, top_width=TOP_WIDTH):
        self.k_p = float(k_p)
        self.k_m = complex(k_m)
        self.box = np.array([rho_max, z_max, -zp_min], dtype=np.float64)
        kappa = max(abs(self.k_m), self.k_p)
        self.scale = np.array([self.k_p, self.k_p, kappa])
        self.U = self.scale * self.box
        self.top_width = float(top_width)
        self.top = np.maximum(1, np.ceil(self.U / self.top_width)).astype(np.int64)
        # Cutoff length of the regularised 1/lam corner term.
        self.cutoff = 1.0 / kappa
        self.kmax = kappa

    def top_box(self, idx):
        lo = np.array([self.U[d] * idx[d] / self.top[d] for d in range(3)])
        hi = np.array([self.U[d] * (idx[d] + 1) / self.top[d] for d in range(3)])
        return lo, hi

    def physical(self, u):
        """Scaled points (..., 3) -> rho, z, zp."""
        u = np.asarray(u)
        return u[..., 0] / self.scale[0], u[..., 1] / self.scale[1], -(u[..., 2] / self.scale[2])

    def lower_factor(self, zp):
        """exp(i k_m zp): what the scaled variants take out."""
        return np.exp(1j * self.k_m * zp)

    def singular(self, rho, z, zp):
        from tovrane import _core

        rho, z, zp = (np.ascontiguousarray(np.broadcast_to(a, np.broadcast_shapes(
            np.shape(rho), np.shape(z), np.shape(zp))), dtype=np.float64).ravel()
            for a in (rho, z, zp))
        return _core.fill_singular(self.k_p, self.k_m, self.cutoff, rho, z, zp)


def cheb_points(m):
    return np.cos(np.pi * (np.arange(m) + 0.5) / m)


def cheb_transform(m):
    """A with c_k = sum_j A[k, j] f(x_j) at the Chebyshev points x_j."""
    k = np.arange(m)[:, None]
    j = np.arange(m)[None, :]
    A = (2.0 / m) * np.cos(np.pi * k * (j + 0.5) / m)
    A[0] *= 0.5
    return A


def cheb_values(t, m):
    """T_0..T_{m-1} at points t: (len(t), m)."""
    t = np.asarray(t, dtype=np.float64)
    T = np.empty(t.shape + (m,))
    T[..., 0] = 1.0
    if m > 1:
        T[..., 1] = t
    for k in range(2, m):
        T[..., k] = 2.0 * t * T[..., k - 1] - T[..., k - 2]
    return T


class _NodeRules(Rules):
    """The certificate ladder of a patch's node columns (``_certify.climb``):
    each rho node's column of all m x m (z, zp) node pairs on real-axis
    rules ``p`` from P_START, summed as grids (tovrane._core.six_grid),
    probed at its four corners (lowest and highest z and zp node)."""

    def __init__(self, geo, job, r, z, zp):
        from tovrane import _accuracy as acc

        self.acc = acc
        self.geo, self.r, self.z, self.zp = geo, r, z, zp
        self.m = z.size
        self.nt = job["n_threads"]
        self.bound = job["node_tol"] / acc.SAFETY
        self.gx, self.gw = gauss_legendre(acc.COLUMN_GAUSS)
        self.s_min = float(z.min() - zp.max())
        self.jz = np.array([np.argmin(z), np.argmax(z)])
        self.jp = np.array([np.argmin(zp), np.argmax(zp)])
        corners = (self.jz[:, None] * self.m + self.jp[None, :]).ravel()
        self.probes = dict.fromkeys(range(r.size), corners)
        self.covered = dict.fromkeys(range(r.size), False)

    def _grid(self, cs, z, zp, p):
        from tovrane import _core

        v = _core.six_grid(self.geo.k_p, self.geo.k_m, self.r[cs], z, zp,
                           self.acc.COLUMN_LAM_MULT, int(p), self.acc.COLUMN_DETOUR, self.nt,
                           self.gx, self.gw)
        return list(v.reshape(len(cs), -1, 6))

    def too_large(self, cs, p):
        """No rule p for some of the columns cs: beyond REAL_P_MAX or MAX_RULE_NODES."""
        from tovrane import _core

        acc = self.acc
        return p > acc.REAL_P_MAX or max(
            _core.rule_size(self.geo.k_p, self.geo.k_m, float(self.r[i]), self.s_min,
                            acc.COLUMN_LAM_MULT, p, acc.COLUMN_GAUSS) for i in cs) > acc.MAX_RULE_NODES

    def rule(self, c, i):
        return self.acc.P_START + i

    def whole(self, cs, p, meter):
        return self._grid(cs, self.z, self.zp, p)

    def at_probes(self, cs, p, first, meter):
        return [(v, None, None) for v in self._grid(cs, self.z[self.jz], self.zp[self.jp], p)]

    def work_whole(self, c, i):
        return 0.0

    def work_probes(self, c, i, first):
        return 0.0

    def spent(self, c, i, first, nodes):
        return []

    def nodes_pair(self, c, i, nodes):
        return 0, 0

    def whole_cost(self, c, nodes):
        return 0.0

    def left_extra(self):
        return 0.0

    def verdict(self, c, i, est, bound, nodes):
        if est <= self.bound:  # NaN never passes
            return "pass"
        return "no rule" if self.too_large([c], self.rule(c, i + 1)) else "rise"


def _fill_nodes(geo, job, lohi):
    """The six integrals at the Chebyshev points of each patch: (P, m, m, m, 6).

    A patch's nodes are a grid: for each of its m rho nodes, all m x m
    pairs of its z and zp nodes form one column of the column path, summed
    as matrix products (tovrane._core.six_grid).  Each column's rule is
    certified as tovrane._router.columns_to_tol certifies a column, by the
    same ladder (``_certify.climb``): the column's extreme members (lowest
    and highest z and zp node) are computed with rules p and p + 1 until
    the two agree to node_tol / SAFETY in the metric, and the whole column
    is then taken at that p.  A patch with a column that no rule up to
    REAL_P_MAX (or within MAX_RULE_NODES) settles gets NaN nodes.  Every
    column depends on its own patch only.
    """
    m = job["m"]
    x = cheb_points(m)
    out = np.full((len(lohi), m, m, m, 6), complex(np.nan, np.nan))
    for q, (lo, hi) in enumerate(lohi):
        u = [0.5 * (lo[d] + hi[d]) + 0.5 * (hi[d] - lo[d]) * x for d in range(3)]
        r = np.ascontiguousarray(u[0] / geo.scale[0])
        z = np.ascontiguousarray(u[1] / geo.scale[1])
        zp = np.ascontiguousarray(-(u[2] / geo.scale[2]))
        rules = _NodeRules(geo, job, r, z, zp)
        if rules.too_large(range(m), rules.rule(0, 1)):
            continue
        accepted, stopped = climb(rules, list(range(m)), geo.k_p, Meter(None, 1),
                                  dict.fromkeys(range(m), 0.0))
        if not stopped:
            for c, a in accepted.items():
                out[q, c] = a.values.reshape(m, m, 6)
    return out


def reference(geo, job, rho, z, zp):
    """Reference values: the package's exact path at REF_FRACTION * tol."""
    from tovrane import _router

    vals, info = _router.batch_to_tol(geo.k_p, geo.k_m, rho, z, zp, job["ref_tol"],
                                      n_threads=job["n_threads"])
    est = info.get("est")
    bad = info["status"] != 0
    if np.any(bad) or (est is not None and not np.all(np.isfinite(est))):
        raise RuntimeError("the exact path could not compute reference values for the check")
    return vals


def _truncate(C, allowed):
    """Triangular coefficient set: kcount (m, m) and kept mask."""
    m = C.shape[0]
    mag = (np.abs(C) / allowed).max(axis=3)
    flat = np.sort(mag.ravel())
    cum = np.cumsum(flat)
    n_drop = int(np.searchsorted(cum, DROP, side="right"))
    theta = flat[n_drop] if n_drop < flat.size else np.inf
    keep = mag >= theta
    any_k = keep.any(axis=2)
    last = m - np.argmax(keep[:, :, ::-1], axis=2)
    kcount = np.where(any_k, last, 0)
    rows = np.flatnonzero(kcount.any(axis=1))
    cols = np.flatnonzero(kcount.any(axis=0))
    mi = int(rows[-1]) + 1 if rows.size else 0
    mj = int(cols[-1]) + 1 if cols.size else 0
    return kcount[:mi, :mj].astype(np.uint8)


def _dense(kcount, coef, m):
    """Zero-padded (m, m, m, 6) coefficients of a triangular set."""
    C = np.zeros((m, m, m, 6), dtype=np.complex128)
    e = 0
    for i in range(kcount.shape[0]):
        for j in range(kcount.shape[1]):
            K = int(kcount[i, j])
            C[i, j, :K] = coef[e:e + K]
            e += K
    return C


def _expansion_at(C, lo, hi, u):
    """Dense expansion C at scaled points u (n, 3)."""
    m = C.shape[0]
    t = ((u - lo) - (hi - u)) / (hi - lo)
    T = [cheb_values(t[:, d], m) for d in range(3)]
    return np.einsum("na,nb,nc,abcq->nq", T[0], T[1], T[2], C)


def leaf_value(geo, flags, C, lo, hi, u):
    """Table value of a leaf (dense coefficients) at scaled points u (n, 3)."""
    G = _expansion_at(C, lo, hi, u)
    rho, z, zp = geo.physical(u)
    if flags & SCALED:
        G = G * geo.lower_factor(zp)[:, None]
    if flags & SUBTRACT:
        G = G + geo.singular(rho, z, zp)
    return G


SUBTRACT, SCALED, CERTIFIED = 1, 2, 4


def holds_corner(lo) -> bool:
    """Whether a patch with scaled lower corner lo holds R = 0.

    There I_4 grows like 1/R^3 and the point path's error, relative to the
    largest component, swamps the others: neither fit nor check can be
    trusted, so such a patch is never certified.  The file loader
    (tovrane._tablefile) holds every leaf to this rule and near_corner's.
    """
    return not np.any(np.asarray(lo) > 0.0)


def near_corner(geo, lo) -> bool:
    """Whether the corner terms compete in a patch with scaled lower corner lo."""
    return bool(np.linalg.norm(lo / geo.scale) * geo.kmax < R_SUBTRACT)


# Scrambled Sobol' points in 3 dimensions, drawn as scipy.stats.qmc.Sobol
# (scramble=True, 30 bits, seeded with a Generator) draws them, bit for bit,
# without importing scipy.stats (about 0.9 s of CPU, a third of a loose build).
# The first three dimensions' primitive polynomials and initial direction
# numbers (Joe and Kuo's table, as scipy reads it).
SOBOL_BITS = 30
_SOBOL_POLY = (1, 3, 7)
_SOBOL_VINIT = ((), (1,), (1, 3))


def _sobol_directions():
    """Unscrambled direction numbers as bit matrices (3, BITS, BITS), bit i MSB first."""
    v = [[1] * SOBOL_BITS]
    for p, vinit in zip(_SOBOL_POLY[1:], _SOBOL_VINIT[1:]):
        deg = p.bit_length() - 1
        row = list(vinit[:deg])
        for j in range(deg, SOBOL_BITS):
            new = row[j - deg]
            for k in range(deg):
                if (p >> (deg - 1 - k)) & 1:
                    new ^= row[j - k - 1] << (k + 1)
            row.append(new)
        v.append(row)
    v = np.array(v, dtype=np.int64) << np.arange(SOBOL_BITS - 1, -1, -1)
    return (v[:, :, None] >> np.arange(SOBOL_BITS - 1, -1, -1)) & 1


_SOBOL_V = _sobol_directions()


def sobol_points(seed, n, lo, hi):
    """n scrambled Sobol' points (linear matrix scramble and digital shift) in [lo, hi]."""
    # the engine's own generator: the first child of the seed's sequence, as qmc spawns it
    rng = np.random.Generator(np.random.PCG64(np.random.SeedSequence(seed).spawn(1)[0]))
    bits = SOBOL_BITS
    shift = rng.integers(0, 2, size=(3, bits), dtype=np.uint32).astype(np.int64)
    ltm = np.tril(rng.integers(0, 2, size=(3, bits, bits), dtype=np.uint32)).astype(np.int64)
    ltm[:, np.arange(bits), np.arange(bits)] = 1
    weights = np.int64(1) << np.arange(bits - 1, -1, -1)
    # scrambled direction j of dimension d: bit p is <row p of ltm, v_j> mod 2
    sv = (np.einsum("dji,dpi->djp", _SOBOL_V, ltm) & 1) @ weights
    q = shift @ (np.int64(1) << np.arange(bits))
    out = [q]
    for i in range(n - 1):  # Gray-code order: flip the direction of i's lowest zero bit
        q = q ^ sv[:, (~i & (i + 1)).bit_length() - 1]
        out.append(q)
    s = np.array(out, dtype=np.float64) / 2.0 ** bits
    return lo + (hi - lo) * s


# Patches processed together: bounds the memory of the fit (values and
# coefficients of up to four variants, about 1 MB per patch at m = 14).
CHUNK = 8


def process_patches(geo_args, job, patches):
    """Fit, judge, truncate and verify a list of patches (see _process_chunk)."""
    out = []
    for a in range(0, len(patches), CHUNK):
        out.extend(_process_chunk(geo_args, job, patches[a:a + CHUNK]))
    return out


def _corner_result(lo, hi):
    """A patch that holds the corner: halved in all axes down to H_MIN, then left to the exact path."""
    return ("uncertified",) if float(np.max(np.asarray(hi) - np.asarray(lo))) < H_MIN else ("split", 7)


def _process_chunk(geo_args, job, patches):
    """Fit, judge, truncate and verify a list of patches.

    ``patches`` holds ``(lo, hi, key)`` with ``key`` a tuple of ints naming
    the patch's place in the tree (it seeds the held-out draw).  Returns one
    result per patch: ``("leaf", flags, kcount, coef, points, ref)``,
    ``("split", mask)`` or ``("uncertified",)``.  A module-level function of
    plain data, so that Dask workers can run it.
    """
    if not patches:
        return []
    # A patch that holds the corner is never accepted, whatever its fit:
    # its outcome needs no node columns (the largest near z = zp = 0).
    corner = {q for q, (lo, _, _) in enumerate(patches) if holds_corner(lo)}
    if corner:
        fitted = iter(_process_chunk(geo_args, job, [pt for q, pt in enumerate(patches)
                                                     if q not in corner]))
        return [_corner_result(lo, hi) if q in corner else next(fitted)
                for q, (lo, hi, _) in enumerate(patches)]
    geo = Geometry(*geo_args)
    m = job["m"]
    tol = job["tol"]
    lohi = [(np.asarray(lo), np.asarray(hi)) for lo, hi, _ in patches]
    I = _fill_nodes(geo, job, lohi)
    x = cheb_points(m)
    A = cheb_transform(m)
    tf = np.linspace(-1.0, 1.0, FINE * m)
    Tf = cheb_values(tf, m)
    sig = floors(geo.k_p)

    # Variants of every patch, transformed together.
    variants = []
    G_all = []
    for q, (lo, hi) in enumerate(lohi):
        u_n = [0.5 * (lo[d] + hi[d]) + 0.5 * (hi[d] - lo[d]) * x for d in range(3)]
        r_n, z_n, zp_n = u_n[0] / geo.scale[0], u_n[1] / geo.scale[1], -(u_n[2] / geo.scale[2])
        near = near_corner(geo, lo)
        S_n = None
        if near:
            R, Z, ZP = np.meshgrid(r_n, z_n, zp_n, indexing="ij")
            S_n = geo.singular(R, Z, ZP).reshape(m, m, m, 6)
        M_n = geo.lower_factor(zp_n)[None, None, :, None]
        for flags in ((0, SCALED, SUBTRACT, SUBTRACT | SCALED) if near else (0, SCALED)):
            G = I[q] - S_n if flags & SUBTRACT else I[q]
            if flags & SCALED:
                G = G / M_n
            variants.append((q, flags))
            G_all.append(G)
    from tovrane import _core

    C_all = _core.fill_tensor_apply(A, np.ascontiguousarray(G_all), 1)

    def ratios(C, allowed):
        # only the last two degrees along each axis are judged
        r = np.array([(np.abs(C[tuple(np.s_[:] if a != d else np.s_[m - 2:] for a in range(3))])
                       / allowed).max() for d in range(3)])
        return r, (float(r.sum()) if np.all(np.isfinite(r)) else np.inf)

    # First judged against the smallest |I_c| at the nodes; the best variant
    # of a patch that passes is judged again against the smallest |I_c| on
    # a finer grid that includes the faces (never larger, so a patch that
    # fails at the nodes fails there too).
    best = {}
    floor_n = np.maximum(np.abs(I), sig)  # (P, m, m, m, 6), shared by a patch's variants
    for v, (q, flags) in enumerate(variants):
        lo, hi = lohi[q]
        if flags & SCALED:
            zp_n = -((0.5 * (lo[2] + hi[2]) + 0.5 * (hi[2] - lo[2]) * x) / geo.scale[2])
            Mn = np.abs(geo.lower_factor(zp_n))
            allowed = tol * np.min(floor_n[q] / Mn[None, None, :, None], axis=(0, 1, 2))
        else:
            allowed = tol * np.min(floor_n[q], axis=(0, 1, 2))
        ratio, score = ratios(C_all[v], allowed)
        if q not in best or score < best[q][0]:
            best[q] = (score, ratio, flags, v, allowed)
    for q, (score, ratio, flags, v, allowed) in list(best.items()):
        if score > ACCEPT:
            continue
        lo, hi = lohi[q]
        u_f = [0.5 * (lo[d] + hi[d]) + 0.5 * (hi[d] - lo[d]) * tf for d in range(3)]
        r_f, z_f, zp_f = u_f[0] / geo.scale[0], u_f[1] / geo.scale[1], -(u_f[2] / geo.scale[2])
        If = _core.fill_tensor_apply(Tf, C_all[v:v + 1], 1)[0]
        f = geo.lower_factor(zp_f) if flags & SCALED else None
        if flags & SCALED:
            If = If * f[None, None, :, None]
        if flags & SUBTRACT:
            R, Z, ZP = np.meshgrid(r_f, z_f, zp_f, indexing="ij")
            with np.errstate(invalid="ignore", over="ignore"):
                If = If + geo.singular(R, Z, ZP).reshape(If.shape)
        floor_f = np.maximum(np.abs(If), sig)
        if flags & SCALED:
            floor_f /= np.abs(f)[None, None, :, None]
        # NaN (R = 0 on a face) sets no constraint there: fmin skips it
        low = np.fmin.reduce(floor_f.reshape(-1, 6), axis=0)
        allowed = np.minimum(allowed, tol * np.where(np.isnan(low), np.inf, low))
        ratio, score = ratios(C_all[v], allowed)
        best[q] = (score, ratio, flags, v, allowed)

    results = [None] * len(patches)
    pending = []
    for q, (lo, hi, key) in enumerate(patches):
        score, ratio, flags, v, allowed = best[q]
        width = float(np.max(hi - lo))
        if score <= ACCEPT:
            C = kernel_axes(C_all[v])
            kcount = _truncate(C, allowed)
            mi, mj = kcount.shape
            coef = np.concatenate([C[i, j, :kcount[i, j]] for i in range(mi) for j in range(mj)]
                                  or [np.zeros((0, 6), complex)])
            pending.append((q, flags, kcount, coef))
        elif width < H_MIN:
            results[q] = ("uncertified",)
        else:
            split = ratio > ACCEPT / 3.0
            if not split.any():
                split[np.argmax(ratio)] = True
            mask = int(sum(1 << d for d in range(3) if split[d]))
            results[q] = ("split", mask)

    if pending:
        pts = []
        for q, flags, kcount, coef in pending:
            lo, hi, key = patches[q]
            pts.append(sobol_points([SEED, *key], N_VERIFY, np.asarray(lo), np.asarray(hi)))
        u = np.concatenate(pts)
        rho, z, zp = geo.physical(u)
        ref = reference(geo, job, rho, z, zp)
        for n, (q, flags, kcount, coef) in enumerate(pending):
            lo, hi, key = patches[q]
            sl = slice(n * N_VERIFY, (n + 1) * N_VERIFY)
            C = kernel_axes(_dense(kcount, coef, m))
            val = leaf_value(geo, flags, C, np.asarray(lo), np.asarray(hi), u[sl])
            err = np.abs(val - ref[sl]) / np.maximum(np.abs(ref[sl]), sig)
            if np.all(err <= tol):
                results[q] = ("leaf", flags | CERTIFIED, kcount, coef, u[sl], ref[sl])
            elif float(np.max(hi - lo)) < H_MIN:
                results[q] = ("uncertified",)
            else:
                results[q] = ("split", 7)
    return results


class Tree:
    """The growing tree: nodes in creation order, leaves attached at the end."""

    def __init__(self, geo):
        self.geo = geo
        n0, n1, n2 = (int(v) for v in geo.top)
        self.mask = []
        self.next = []
        self.box = []
        self.key = []
        for i in range(n0):
            for j in range(n1):
                for k in range(n2):
                    lo, hi = geo.top_box((i, j, k))
                    self._add(lo, hi, (i, j, k))

    def _add(self, lo, hi, key):
        self.mask.append(0)
        self.next.append(-1)
        self.box.append((lo, hi))
        self.key.append(key)
        return len(self.mask) - 1

    def split(self, node, mask):
        """Children of node halved along the axes in mask (the lookup's bit order)."""
        lo, hi = self.box[node]
        dims = [d for d in range(3) if mask >> d & 1]
        first = len(self.mask)
        for child in range(1 << len(dims)):
            clo, chi = lo.copy(), hi.copy()
            for bit, d in enumerate(dims):
                mid = 0.5 * (lo[d] + hi[d])
                if child >> bit & 1:
                    clo[d] = mid
                else:
                    chi[d] = mid
            self._add(clo, chi, self.key[node] + (child,))
        self.mask[node] = mask
        self.next[node] = first
        return list(range(first, first + (1 << len(dims))))


def _map(client, job, geo_args, batches):
    """process_patches over batches, locally or as Dask tasks, results in order."""
    if client is None:
        return [process_patches(geo_args, job, b) for b in batches]
    futures = [client.submit(process_patches, geo_args, job, b, pure=False) for b in batches]
    return client.gather(futures)


def presplit(tree, nodes, rule):
    """Split nodes before any fit, as ``rule(lo, hi) -> axis mask`` says; returns the new leaves.

    Patches that hold the corner are halved in all axes down to H_MIN, as a
    fit would decide for them anyway.  Every leaf is still fitted, judged
    and verified like any other patch, so the rule only saves the fits of
    patches it knows will be split; it cannot certify anything.
    """
    out = []
    while nodes:
        nxt = []
        for v in nodes:
            lo, hi = tree.box[v]
            if holds_corner(lo):
                mask = 7 if float(np.max(hi - lo)) >= H_MIN else 0
            else:
                mask = int(rule(lo, hi))
            if mask:
                nxt.extend(tree.split(v, mask))
            else:
                out.append(v)
        nodes = nxt
    return out


def build(k_p, k_m, rho_max, z_max, zp_min, tol, n_threads, progress, client, split_rule=None):
    """Build the arrays of a table; returns (arrays, certificate, verification set).

    ``split_rule``: optional ``rule(lo, hi) -> axis mask`` that splits patches
    before their first fit (see presplit), e.g. from a table of nearby media.
    """
    t0 = time.perf_counter()
    m, width = layout_for(tol)
    geo_args = (float(k_p), complex(k_m), float(rho_max), float(z_max), float(zp_min), width)
    geo = Geometry(*geo_args)
    job = dict(m=m, tol=float(tol), n_threads=int(n_threads),
               node_tol=max(_settings.TOL_MIN, NODE_FRACTION * tol),
               ref_tol=max(_settings.TOL_MIN, REF_FRACTION * tol))
    tree = Tree(geo)
    pending = list(range(len(tree.mask)))
    if split_rule is not None:
        pending = presplit(tree, pending, split_rule)
    leaves = {}  # node -> result
    generation = 0
    n_fitted = 0
    while pending:
        patches = [(tree.box[v][0], tree.box[v][1], tree.key[v]) for v in pending]
        if client is None:
            batches = [patches]
        else:
            n_tasks = max(1, min(len(patches), 4 * sum(client.nthreads().values())))
            bounds = np.linspace(0, len(patches), n_tasks + 1).astype(int)
            batches = [patches[a:b] for a, b in zip(bounds[:-1], bounds[1:]) if b > a]
        results = [r for batch in _map(client, job, geo_args, batches) for r in batch]
        n_fitted += len(pending)
        nxt = []
        for v, res in zip(pending, results):
            if res[0] == "split":
                nxt.extend(tree.split(v, res[1]))
            else:
                leaves[v] = res
        if progress:
            info = dict(generation=generation, fitted=len(pending), refined=len(nxt),
                        leaves=len(leaves), seconds=time.perf_counter() - t0)
            if callable(progress):
                progress(info)
            else:
                import sys

                print("fill table: generation {generation}: {fitted} patches fitted, "
                      "{refined} to refine, {leaves} leaves, {seconds:.1f} s".format(**info),
                      file=sys.stderr, flush=True)
        pending = nxt
        generation += 1

    # Leaves in node order.
    order = sorted(leaves)
    node_next = np.array(tree.next, dtype=np.int32)
    leaf_box = np.empty((len(order), 6))
    leaf_flags = np.zeros(len(order), dtype=np.uint8)
    leaf_mi = np.zeros(len(order), dtype=np.uint8)
    leaf_mj = np.zeros(len(order), dtype=np.uint8)
    leaf_kofs = np.zeros(len(order), dtype=np.int64)
    leaf_cofs = np.zeros(len(order), dtype=np.int64)
    # Final arrays allocated once and filled leaf by leaf, each leaf's own
    # arrays dropped as soon as they are copied (peak memory: one table).
    fits = [leaves[v] for v in order if leaves[v][0] == "leaf"]
    n_k = sum(r[2].size for r in fits)
    n_c = sum(r[3].shape[0] for r in fits)
    n_v = sum(len(r[4]) for r in fits)
    kcount_all = np.zeros(n_k, dtype=np.uint8)
    coef_all = np.zeros((n_c, 6), dtype=np.complex128)
    ver_u = np.zeros((n_v, 3))
    ver_ref = np.zeros((n_v, 6), dtype=np.complex128)
    del fits
    nk = nc = nv = 0
    for l, v in enumerate(order):
        node_next[v] = l
        lo, hi = tree.box[v]
        leaf_box[l, :3], leaf_box[l, 3:] = lo, hi
        res = leaves.pop(v)
        leaf_kofs[l], leaf_cofs[l] = nk, nc
        if res[0] == "leaf":
            _, flags, kcount, coef, u, ref = res
            leaf_flags[l] = flags
            leaf_mi[l], leaf_mj[l] = kcount.shape
            kcount_all[nk:nk + kcount.size] = kcount.ravel()
            coef_all[nc:nc + len(coef)] = coef
            ver_u[nv:nv + len(u)] = u
            ver_ref[nv:nv + len(u)] = ref
            nk += kcount.size
            nc += len(coef)
            nv += len(u)
        del res
    arrays = dict(
        media=np.array([geo.k_p, geo.k_m.real, geo.k_m.imag]),
        box=geo.box.copy(),
        scale=geo.scale.copy(),
        top=geo.top.copy(),
        cutoff=np.array([geo.cutoff]),
        tol=np.array([float(tol)]),
        degree=np.array([m], dtype=np.int64),
        node_mask=np.array(tree.mask, dtype=np.uint8),
        node_next=node_next,
        leaf_box=leaf_box,
        leaf_flags=leaf_flags,
        leaf_mi=leaf_mi,
        leaf_mj=leaf_mj,
        leaf_kofs=leaf_kofs,
        leaf_cofs=leaf_cofs,
        kcount=kcount_all,
        coef=coef_all,
    )
    verification = dict(u=ver_u, ref=ver_ref)
    info = dict(job=job, generations=generation, fitted=n_fitted,
                seconds=time.perf_counter() - t0)
    return arrays, verification, info
