"""Four-lane (AVX2) evaluation of the point path's Gauss nodes, against the
scalar code it replaces.

The lane code must give the scalar bits on ordinary lanes and hand every
other lane (huge, tiny, zero, NaN, infinite parts, branch-cut points) back
to the scalar code.  The one source of rounding differences is exp, sin and
cos: the lanes' own exp4 / sincos4 (or libmvec's in the FastExp kernel)
instead of libm's.
"""

import ctypes
import math

import numpy as np
import pytest

import tovrane._probe as P

EPS = np.finfo(float).eps
K_M = complex(np.sqrt(10 - 5j))


def bits(a):
    """Real and imaginary bit patterns; every NaN maps to one pattern."""
    a = np.asarray(a, dtype=complex)
    re, im = a.real.copy(), a.imag.copy()
    re[np.isnan(re)] = np.nan
    im[np.isnan(im)] = np.nan
    return np.stack([re.view(np.int64), im.view(np.int64)], axis=-1)


def assert_bitwise(a, b):
    np.testing.assert_array_equal(bits(a), bits(b))


def assert_rounding_close(a, b, ulps=8, cond=1.0):
    """Equal up to a few roundings of each complex value (times `cond`, the
    condition number of what the roundings pass through); non-finite values
    (fallback lanes) bit for bit, zeros (underflow) up to their sign."""
    a, b = np.asarray(a, dtype=complex), np.asarray(b, dtype=complex)
    cond = np.broadcast_to(cond, b.shape)
    exact = ~np.isfinite(b)
    assert_bitwise(a[exact], b[exact])
    zero = b == 0
    np.testing.assert_array_equal(a[zero], b[zero])
    exact |= zero
    err = np.abs(a[~exact] - b[~exact])
    bound = ulps * EPS * cond[~exact] * np.abs(b[~exact])
    assert np.all(err <= bound), f"worst {np.max(err / bound) * ulps:.1f} ulps"


def random_complex(rng, n, lo=-6, hi=6):
    mag = 10.0 ** rng.uniform(lo, hi, (n, 2)) * rng.choice([-1.0, 1.0], (n, 2))
    return mag[:, 0] + 1j * mag[:, 1]


SPECIAL = np.array([
    0.0, -0.0, 1e-310, -1e-310 + 1e-310j, 1e-200 + 1e-200j, 1e305 + 1j, 1j * 1e305,
    np.inf, -np.inf + 1j, 1j * np.inf, np.nan, complex(1.0, np.nan), 1e-160 + 0j, 2.0 ** -60,
    -1 + 0j, complex(-1.0, -0.0), complex(-0.0, 1.0), 3.0 + 0j,
], dtype=complex)


def special_pairs():
    """Every special value against ordinary and special partners, length a multiple of 4."""
    s = SPECIAL
    ordinary = np.array([1.5 - 0.25j, -3.0 + 7.0j, 0.5j, 2.0])
    num = np.concatenate([np.repeat(s, 4), np.tile(ordinary, len(s)), np.repeat(s, len(s))])
    den = np.concatenate([np.tile(ordinary, len(s)), np.repeat(s, 4), np.tile(s, len(s))])
    pad = (-len(num)) % 4
    return np.concatenate([num, np.ones(pad)]), np.concatenate([den, np.ones(pad)])


def test_division_lanes_are_libgcc_bits():
    rng = np.random.default_rng(1)
    num = random_complex(rng, 4000)
    den = random_complex(rng, 4000)
    num[::7] = num[::7].real  # zero imaginary parts, as on the real axis
    den[::11] = 1j * den[::11].imag
    lane, ok, scalar = P.lanes_div(num, den)
    ok = np.array(ok)
    assert ok.all(), "ordinary quotients must stay on the lanes"
    assert_bitwise(lane, scalar)

    num, den = special_pairs()
    lane, ok, scalar = P.lanes_div(num, den)
    ok = np.array(ok)
    assert not ok.all()
    assert_bitwise(np.array(lane)[ok], np.array(scalar)[ok])
    # anything non-finite or out of range is deferred
    for i in np.flatnonzero(ok):
        for v in (num[i], den[i]):
            assert np.isfinite(v) and (abs(v.real) == 0 or abs(v.real) > 1e-300)


@pytest.mark.parametrize("k", [1.0 + 0j, K_M, 0.3 - 1e-9j])
def test_sqrt_and_gamma_cut_lanes_are_scalar_bits(k):
    rng = np.random.default_rng(2)
    pts = random_complex(rng, 2000, -4, 4)
    # on and next to both cuts (down from +k, up from -k), at k and -k, signed zeros
    y = np.array([-1.0, -1e-3, -0.0, 0.0, 1e-3, 1.0])
    cut = np.concatenate([k.real + 1j * (k.imag + y), -k.real + 1j * (-k.imag + y),
                          [k, -k, complex(k.real, -0.0), complex(0.0, -0.0)]])
    w = np.concatenate([pts, cut, SPECIAL])
    w = np.concatenate([w, np.ones((-len(w)) % 4)])
    sq, sq_ok, sq_s, ga, ga_ok, ga_s = P.lanes_sqrt_gamma(w, k)
    sq_ok, ga_ok = np.array(sq_ok), np.array(ga_ok)
    assert sq_ok[:len(pts)].all() and ga_ok[:len(pts)].all()
    assert not sq_ok[len(pts) + len(cut):len(w) - 1].all()
    assert_bitwise(np.array(sq)[sq_ok], np.array(sq_s)[sq_ok])
    assert_bitwise(np.array(ga)[ga_ok], np.array(ga_s)[ga_ok])


@pytest.mark.parametrize("k", [1.0 + 0j, K_M, 0.3 - 1e-9j, 2.0 - 2.0j])
def test_gamma_from_one_root_has_gamma_cuts_branch(k):
    """The kernel's gamma = +-sqrt((lam - k)(lam + k)) must pick gamma_cut's
    sign everywhere: both cuts and their sides, the real axis and the lines
    Re lam = +-Re k, the quadrants around both branch points."""
    rng = np.random.default_rng(9)
    pts = random_complex(rng, 3000, -4, 4)
    near = np.concatenate([k + random_complex(rng, 1000, -12, 0), -k + random_complex(rng, 1000, -12, 0)])
    y = np.concatenate([[-1.0, -1e-3, -1e-9, -1e-15, -0.0, 0.0, 1e-15, 1e-9, 1e-3, 1.0], np.geomspace(1e-300, 1e2, 40)])
    x = np.concatenate([np.linspace(-3, 3, 61), [k.real, -k.real, np.nextafter(k.real, 9), np.nextafter(k.real, -9)]])
    grid = (x[:, None] + 1j * np.concatenate([y, -y])[None, :]).ravel()
    cut = np.concatenate([k.real + 1j * (k.imag + y), -k.real + 1j * (-k.imag + y)])
    w = np.concatenate([pts, near, grid, cut, SPECIAL])
    w = np.concatenate([w, np.ones((-len(w)) % 4)])
    g, ok, g_s = P.lanes_gamma_one_root(w, k)
    ok = np.array(ok)
    assert ok[:len(pts)].mean() > 0.99
    assert_rounding_close(np.array(g)[ok], np.array(g_s)[ok], ulps=16)


def height_cond(lam, k_p, k_m, z, zp):
    """1 + |zp g_m - z g_p| (bounded): how much exp amplifies the gammas' rounding."""
    with np.errstate(all="ignore"):
        size = abs(zp) * np.abs(np.sqrt(lam ** 2 - k_m ** 2)) + z * np.abs(np.sqrt(lam ** 2 - k_p ** 2))
    return (1.0 + size)[:, None]


def kernel_points():
    rng = np.random.default_rng(3)
    lam = rng.uniform(0, 40, 37) + 1j * rng.uniform(-3, 3, 37)
    edge = [1.0, K_M, K_M.real, K_M.real - 1j, 0.0, 1e-300, 1e200 + 1e200j, 1e155, np.nan,
            complex(np.inf, 0.0), 700.0 + 700j, 5000.0]
    return np.concatenate([lam, edge])


@pytest.mark.parametrize("k_m", [K_M, 1.0 + 0j], ids=["lossy", "identical"])
@pytest.mark.parametrize("n", [1, 3, 4, 7, 16, 49])
def test_kernel_nodes_with_unit_height_factor_match_scalar(k_m, n):
    """At z = zp = 0 the height factor is exactly 1 on both codes: what
    differs is the lanes' division by reciprocals (a few roundings), and the
    fallbacks (huge, tiny, non-finite nodes) must give the scalar bits."""
    lam = kernel_points()[:n]
    assert_rounding_close(P.core_six_nodes(1.0, k_m, 0.0, 0.0, lam), P.core_six(1.0, k_m, 0.0, 0.0, lam))


@pytest.mark.parametrize("k_m", [K_M, 1.0 + 0j], ids=["lossy", "identical"])
@pytest.mark.parametrize("z, zp", [(0.3, -0.2), (1.0, 0.0), (0.0, -2.5)])
def test_kernel_nodes_match_scalar_at_any_height(k_m, z, zp):
    """The height factor is vx_lanes::exp (exp4, sincos4) instead of libm's cexp, of
    an exponent whose gammas moved by rounding: exp passes their error on
    multiplied by the exponent's size."""
    lam = kernel_points()
    assert_rounding_close(P.core_six_nodes(1.0, k_m, z, zp, lam), P.core_six(1.0, k_m, z, zp, lam),
                          cond=height_cond(lam, 1.0, k_m, z, zp))


def test_libmvec_is_close_to_libm():
    """The one deliberate difference: libmvec's exp, sin and cos, a few ulps."""
    rng = np.random.default_rng(4)
    x = np.concatenate([rng.uniform(-700, 700, 400), rng.uniform(-60, 60, 400)])
    e, s, c = P.lanes_exp(x)
    for got, ref in ((e, np.exp(x)), (s, np.sin(x)), (c, np.cos(x))):
        got = np.array(got)
        assert np.all(np.abs(got - ref) <= 4 * np.spacing(np.abs(ref)) + 1e-300)


_LIBM = ctypes.CDLL("libm.so.6")
for _name in ("exp", "sin", "cos"):
    getattr(_LIBM, _name).restype = ctypes.c_double
    getattr(_LIBM, _name).argtypes = [ctypes.c_double]


def libm(name, x):
    """glibc's scalar function, the fallback lanes' reference."""
    f = getattr(_LIBM, name)
    return np.array([f(float(v)) for v in x])


def padded(x):
    x = np.asarray(x, dtype=float)
    return np.concatenate([x, np.full((-len(x)) % 4, 0.5)])


def ulp_distance(a, b):
    """Number of doubles between a and b (finite, same sign or zero)."""
    return np.abs(np.asarray(a).view(np.int64) - np.asarray(b).view(np.int64))


def near_half_pi_multiples(rng):
    k = np.concatenate([np.arange(1, 300), rng.integers(300, 2 ** 27, 300)])
    x = k * (np.pi / 2)
    return np.concatenate([x, np.nextafter(x, 0), np.nextafter(x, np.inf)])


_UNIT = np.random.default_rng(11)
EXP_CASES = {
    "moderate": _UNIT.uniform(-708, 708, 3000),
    "unit": _UNIT.uniform(-1, 1, 1000),
    "tiny": 10.0 ** _UNIT.uniform(-320, -3, 1000) * _UNIT.choice([-1, 1], 1000),
    # the safe range's edges, overflow, subnormal results and underflow to 0
    "edges": [708.0, np.nextafter(708.0, 800), -708.0, np.nextafter(-708.0, -800), 709.0,
              709.782712893384, 709.79, 1e308, -708.39, -720.0, -745.13, -746.0, -1e308,
              0.0, -0.0, 5e-324, np.inf, -np.inf, np.nan],
}
SINCOS_CASES = {
    "quarter": _UNIT.uniform(-np.pi / 4, np.pi / 4, 1000),
    "moderate": _UNIT.uniform(-40, 40, 2000),
    "large": _UNIT.uniform(-1e4, 1e4, 1000),
    "huge": _UNIT.uniform(2 ** 20, 2 ** 28, 1000) * _UNIT.choice([-1, 1], 1000),
    "near n pi/2": near_half_pi_multiples(_UNIT),
    # sin x = x, cos x = 1 below 2^-27: signed zeros, subnormals, the edge
    "tiny": [0.0, -0.0, 5e-324, -1e-310, 1e-20, 2.0 ** -27, np.nextafter(2.0 ** -27, 0), 2.0 ** -26],
    # the safe range's edge and what lies beyond it
    "edges": [2.0 ** 28, -(2.0 ** 28), np.nextafter(2.0 ** 28, np.inf), 1e22, -1e300, np.inf,
              -np.inf, np.nan],
}


@pytest.mark.parametrize("case", EXP_CASES)
def test_exp4_within_an_ulp_of_libm_and_libm_outside(case):
    x = padded(EXP_CASES[case])
    got = np.array(P.lanes_exp4(x)[0])
    ref = libm("exp", x)
    safe = np.abs(x) <= 708.0
    assert_bitwise(got[~safe], ref[~safe])  # NaN, inf, overflow, subnormal: libm itself
    assert np.all(ulp_distance(got[safe], ref[safe]) <= 1)


@pytest.mark.parametrize("case", SINCOS_CASES)
def test_sincos4_within_an_ulp_of_libm_and_libm_outside(case):
    x = padded(SINCOS_CASES[case])
    _, s, c = (np.array(v) for v in P.lanes_exp4(x))
    rs, rc = libm("sin", x), libm("cos", x)
    exact = ~(np.abs(x) <= 2.0 ** 28) | (np.abs(x) < 2.0 ** -27)
    assert_bitwise(s[exact], rs[exact])
    assert_bitwise(c[exact], rc[exact])
    for got, ref in ((s[~exact], rs[~exact]), (c[~exact], rc[~exact])):
        close_to_zero = np.abs(ref) < 1e-300  # none expected; guards the ulp count
        assert not close_to_zero.any()
        same_sign = np.signbit(got) == np.signbit(ref)
        assert same_sign.all() and np.all(ulp_distance(got, ref) <= 1)


@pytest.mark.parametrize("fn, lo, hi, bound", [
    ("exp", -708, 708, 0.51), ("exp", -0.01, 0.01, 0.51),
    ("sin", -20, 20, 0.9), ("cos", -20, 20, 0.9), ("sin", -3e5, 3e5, 0.9), ("cos", -3e5, 3e5, 0.9),
])
def test_exp4_sincos4_error_against_mpmath(fn, lo, hi, bound):
    """The true error in ulps of the exact value: exp4 rounds once at the end
    (0.5 ulp and a hair), sincos4 carries its reduced argument in two parts and
    uses fdlibm's kernels (0.77 ulp the largest seen; under 0.9 promised)."""
    mp = pytest.importorskip("mpmath")
    x = padded(np.random.default_rng(12).uniform(lo, hi, 600))
    e, s, c = (np.array(v) for v in P.lanes_exp4(x))
    got = {"exp": e, "sin": s, "cos": c}[fn]
    with mp.workprec(120):
        f = getattr(mp, fn)
        worst = 0.0
        for xi, gi in zip(x, got):
            exact = f(mp.mpf(float(xi)))
            worst = max(worst, float(abs(mp.mpf(float(gi)) - exact) / math.ulp(float(exact))))
    assert worst <= bound


@pytest.mark.parametrize("rho", [0.0, 1e-3, 0.7, 30.0])
def test_j0_core_nodes_match_per_node(rho):
    lam = np.concatenate([np.linspace(0.01, 7.0, 9), 3.0 + 0.4j * np.linspace(0.1, 1, 4)])
    for z, zp in ((0.0, 0.0), (0.4, -0.3)):
        assert_rounding_close(P.j0_core_nodes(1.0, K_M, z, zp, rho, lam),
                              P.j0_core(1.0, K_M, z, zp, rho, lam), cond=height_cond(lam, 1.0, K_M, z, zp))


@pytest.mark.parametrize("kind", [0, 1, 2])
@pytest.mark.parametrize("rho", [0.0, 0.05, 3.0])
def test_ray_nodes_match_per_node(kind, rho):
    d = np.exp(0.25j * np.pi)
    direction = d if kind != 2 else np.conj(d)
    t = np.array([0.0, 0.1, 0.7, 2.0, 9.0, 40.0, 123.0])
    for z, zp in ((0.0, 0.0), (0.2, -0.1)):
        args = (1.0, K_M, z, zp, 6.5 + 0j, direction, rho, kind, t)
        assert_rounding_close(P.ray_integrand_nodes(*args), P.ray_integrand(*args),
                              cond=height_cond(6.5 + t * direction, 1.0, K_M, z, zp))


def special_table():
    """Arguments of J0, H0^(1) and exp: every regime and its edges, the rays'
    sector and its rim, values the scalar routines treat specially."""
    rng = np.random.default_rng(7)
    r = 10.0 ** rng.uniform(-1.5, 3.5, 3000)
    th = rng.uniform(0.0, np.pi / 4, 3000)
    sector = r * np.exp(1j * th)
    # region edges of H0 (r^2 = 1, 2^10, 64^2), cell edges of its table
    # (octaves of r^2, slopes y/x = 1/4 .. 3/4), the sector's rim
    edges_r = np.sqrt(np.array([1.0, 2.0 ** 10, 64.0 ** 2] + [2.0 ** k for k in range(11)]))
    edges_r = np.concatenate([edges_r * (1 - 2 * EPS), edges_r, edges_r * (1 + 2 * EPS)])
    slopes = np.array([0.0, 0.25, 0.5, 0.75, 1.0])
    rim = (edges_r[:, None] * (1 + 1j * slopes[None, :]) / np.sqrt(1 + slopes ** 2)).ravel()
    # J0's series (|x| < 8) and Miller (< 25) regions in the whole plane, and their edges
    plane = rng.uniform(-8, 8, 2000) + 1j * rng.uniform(-8, 8, 2000)
    plane = np.concatenate([plane, rng.uniform(-25, 25, 1500) + 1j * rng.uniform(-25, 25, 1500)])
    ring = np.array([25.0, 25.0 * (1 - 2 * EPS), 8.0, 8.0 * (1 - 2 * EPS), 1e-6,
                     1e-6 * (1 - 2 * EPS)])[:, None] * np.exp(
        1j * np.linspace(0.1, 6.2, 9))[None, :]
    # the kernel's height-factor exponents: cexp's rescaling edge, tiny angles
    expo = np.array([709.0 + 1j, np.nextafter(709.0, 800) + 1j, -745.0 + 3j, -800.0 + 0.5j,
                     2.0 + 2.2250738585072014e-308j, 2.0 + 1e-310j, -3.0 + 1e-300j, 1.0 - 0.0j])
    # J0 on the real axis: its three regimes (|x| < 8, < 25, beyond) and their edges
    axis = np.concatenate([10.0 ** rng.uniform(-7, 7, 1500) * rng.choice([-1.0, 1.0], 1500),
                           np.outer([8.0, 25.0, 1e-6, 1e150], [1 - 2 * EPS, 1, 1 + 2 * EPS]).ravel()])
    w = np.concatenate([sector, rim.ravel(), plane, ring.ravel(), expo, SPECIAL,
                        np.conj(sector[:50]), -sector[:50], axis + 0j])
    return np.concatenate([w, np.ones((-len(w)) % 4)])


def test_hankel_j0_and_exp_lanes_match_scalar():
    w = special_table()
    h, h_ok, h_s, j, j_ok, j_s, e, e_ok, e_s = P.lanes_special(w)
    h_ok, j_ok, e_ok = np.array(h_ok), np.array(j_ok), np.array(e_ok)
    # the lanes carry the power-series, Taylor and asymptotic regions of
    # the sector, J0's regimes; everything else is deferred
    with np.errstate(over="ignore", invalid="ignore"):
        r2 = w.real ** 2 + w.imag ** 2
    in_sector = (w.real > 0) & (w.imag >= 0) & (w.imag <= w.real)
    np.testing.assert_array_equal(h_ok, in_sector & (w.real > 1e-300) & (r2 > 1e-300) & (r2 < 1.7e308))
    axis = (w.imag == 0) & (np.abs(w.real) < 1e150)
    np.testing.assert_array_equal(j_ok, (r2 >= 1e-12) & (((w.imag != 0) & (r2 < 625)) | axis))
    assert h_ok.sum() > 2000 and j_ok.sum() > 3000
    assert_rounding_close(np.array(h)[h_ok], np.array(h_s)[h_ok])
    # the power series (|z| < 1) is the scalar operations, log and atan2 libm's
    series = h_ok & (r2 < 1)
    assert series.sum() > 300
    assert_bitwise(np.array(h)[series], np.array(h_s)[series])
    # J0's power series and Miller's recurrence (real and complex) are the scalar operations;
    # the asymptotic form (|x| >= 25 on the axis) takes sincos4
    series = j_ok & ~(axis & (r2 >= 625))
    assert_bitwise(np.array(j)[series], np.array(j_s)[series])
    asym = j_ok & axis & (r2 >= 625)
    assert asym.sum() > 500
    j, j_s = np.array(j)[asym], np.array(j_s)[asym]
    # near J0's zeros the value is a difference: measure against its envelope
    envelope = np.sqrt(2 / (np.pi * np.abs(w[asym].real)))
    assert np.all(np.abs(j - j_s) <= 8 * EPS * envelope)
    assert_bitwise(j.imag, j_s.imag)
    # vx_lanes::exp keeps the finite lanes up to cexp's rescaling edge
    with np.errstate(invalid="ignore"):
        np.testing.assert_array_equal(e_ok, np.isfinite(w) & (w.real <= 709.0))
    assert_rounding_close(np.array(e)[e_ok], np.array(e_s)[e_ok], ulps=4)


def test_real_axis_j0_lanes_against_scipy():
    """J0 on the real axis through all three regimes, against an independent
    implementation (errors relative to the envelope, which near the zeros
    is what either code can promise; the series near |x| = 8 cancels to
    about 5e-14 in both)."""
    special = pytest.importorskip("scipy.special")
    x = np.concatenate([np.linspace(1e-5, 8.5, 600), np.linspace(7.5, 26.0, 600),
                        np.geomspace(24.0, 1e6, 800)])
    x = np.concatenate([x, -x[::7]])
    w = np.concatenate([x, np.ones((-len(x)) % 4)]) + 0j
    _, _, _, j, j_ok, _, _, _, _ = P.lanes_special(w)
    assert np.array(j_ok).all()
    j = np.array(j)[:len(x)]
    ref = special.j0(x)
    envelope = np.minimum(1.0, np.sqrt(2 / (np.pi * np.abs(x))))
    # the phase x - pi/4 carries x's own rounding: an error of ~eps |x| in either code
    assert np.all(np.abs(j.real - ref) <= (1e-13 + 4 * EPS * np.abs(x)) * envelope)
    assert np.all(j.imag == 0)


@pytest.mark.parametrize("kind", [1, 2])
@pytest.mark.parametrize("rho", [1e-3, 0.3, 4.0, 30.0])
def test_ray_nodes_far_out_match_per_node(kind, rho):
    """Long rays: Hankel arguments through all three regions, height factors
    down to underflow (where exp4 hands its lanes to libm)."""
    d = np.exp(0.25j * np.pi)
    direction = d if kind == 1 else np.conj(d)
    t = np.geomspace(1e-3, 3e3, 16)
    for z, zp in ((0.0, 0.0), (0.7, -0.9)):
        args = (1.0, K_M, z, zp, 3.7 + 0j, direction, rho, kind, t)
        assert_rounding_close(P.ray_integrand_nodes(*args), P.ray_integrand(*args),
                              cond=height_cond(3.7 + t * direction, 1.0, K_M, z, zp))
