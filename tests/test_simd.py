"""Four-lane (AVX2) evaluation of the point path's Gauss nodes, against the
scalar code it replaces.

The lane code must give the scalar bits on ordinary lanes and hand every
other lane (huge, tiny, zero, NaN, infinite parts, branch-cut points) back
to the scalar code.  libmvec's exp/sin/cos (the FastExp kernel of the public path)
would be the one source of rounding differences.
"""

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


def kernel_points():
    rng = np.random.default_rng(3)
    lam = rng.uniform(0, 40, 37) + 1j * rng.uniform(-3, 3, 37)
    edge = [1.0, K_M, K_M.real, K_M.real - 1j, 0.0, 1e-300, 1e200 + 1e200j, 1e155, np.nan,
            complex(np.inf, 0.0), 700.0 + 700j, 5000.0]
    return np.concatenate([lam, edge])


@pytest.mark.parametrize("k_m", [K_M, 1.0 + 0j], ids=["lossy", "identical"])
@pytest.mark.parametrize("n", [1, 3, 4, 7, 16, 49])
def test_kernel_nodes_with_unit_height_factor_are_scalar_bits(k_m, n):
    """At z = zp = 0 the height factor is exactly 1 on both codes, so the
    whole kernel (roots, products, divisions, fallbacks) must agree bit for bit."""
    lam = kernel_points()[:n]
    assert_bitwise(P.core_six_nodes(1.0, k_m, 0.0, 0.0, lam), P.core_six(1.0, k_m, 0.0, 0.0, lam))


@pytest.mark.parametrize("k_m", [K_M, 1.0 + 0j], ids=["lossy", "identical"])
@pytest.mark.parametrize("z, zp", [(0.3, -0.2), (1.0, 0.0), (0.0, -2.5)])
def test_kernel_nodes_are_scalar_bits_at_any_height(k_m, z, zp):
    """The height factor is libm's cexp per lane (the low-level kernel, FastExp off)."""
    lam = kernel_points()
    assert_bitwise(P.core_six_nodes(1.0, k_m, z, zp, lam), P.core_six(1.0, k_m, z, zp, lam))


def test_libmvec_is_close_to_libm():
    """The one deliberate difference: libmvec's exp, sin and cos, a few ulps."""
    rng = np.random.default_rng(4)
    x = np.concatenate([rng.uniform(-700, 700, 400), rng.uniform(-60, 60, 400)])
    e, s, c = P.lanes_exp(x)
    for got, ref in ((e, np.exp(x)), (s, np.sin(x)), (c, np.cos(x))):
        got = np.array(got)
        assert np.all(np.abs(got - ref) <= 4 * np.spacing(np.abs(ref)) + 1e-300)


@pytest.mark.parametrize("rho", [0.0, 1e-3, 0.7, 30.0])
def test_j0_core_nodes_match_per_node(rho):
    lam = np.concatenate([np.linspace(0.01, 7.0, 9), 3.0 + 0.4j * np.linspace(0.1, 1, 4)])
    for z, zp in ((0.0, 0.0), (0.4, -0.3)):
        assert_bitwise(P.j0_core_nodes(1.0, K_M, z, zp, rho, lam), P.j0_core(1.0, K_M, z, zp, rho, lam))


@pytest.mark.parametrize("kind", [0, 1, 2])
@pytest.mark.parametrize("rho", [0.0, 0.05, 3.0])
def test_ray_nodes_match_per_node(kind, rho):
    d = np.exp(0.25j * np.pi)
    direction = d if kind != 2 else np.conj(d)
    t = np.array([0.0, 0.1, 0.7, 2.0, 9.0, 40.0, 123.0])
    for z, zp in ((0.0, 0.0), (0.2, -0.1)):
        args = (1.0, K_M, z, zp, 6.5 + 0j, direction, rho, kind, t)
        assert_bitwise(P.ray_integrand_nodes(*args), P.ray_integrand(*args))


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
    # J0's series region |x| < 8 in the whole plane, and its edges
    plane = rng.uniform(-8, 8, 2000) + 1j * rng.uniform(-8, 8, 2000)
    ring = np.array([8.0, 8.0 * (1 - 2 * EPS), 1e-6, 1e-6 * (1 - 2 * EPS)])[:, None] * np.exp(
        1j * np.linspace(0.1, 6.2, 9))[None, :]
    # the kernel's height-factor exponents: cexp's rescaling edge, tiny angles
    expo = np.array([709.0 + 1j, np.nextafter(709.0, 800) + 1j, -745.0 + 3j, -800.0 + 0.5j,
                     2.0 + 2.2250738585072014e-308j, 2.0 + 1e-310j, -3.0 + 1e-300j, 1.0 - 0.0j])
    w = np.concatenate([sector, rim.ravel(), plane, ring.ravel(), expo, SPECIAL,
                        np.conj(sector[:50]), -sector[:50]])
    return np.concatenate([w, np.ones((-len(w)) % 4)])


def test_hankel_j0_and_exp_lanes_are_scalar_bits():
    w = special_table()
    h, h_ok, h_s, j, j_ok, j_s, e, e_s = P.lanes_special(w)
    h_ok, j_ok = np.array(h_ok), np.array(j_ok)
    # the lanes carry the Taylor and asymptotic regions of the sector, the
    # power series of J0 off the real axis; everything else is deferred
    with np.errstate(over="ignore", invalid="ignore"):
        r2 = w.real ** 2 + w.imag ** 2
    in_sector = (w.real > 0) & (w.imag >= 0) & (w.imag <= w.real)
    np.testing.assert_array_equal(h_ok, in_sector & (r2 >= 1) & (r2 < 1.7e308))
    np.testing.assert_array_equal(j_ok, (w.imag != 0) & (r2 >= 1e-12) & (r2 < 64))
    assert h_ok.sum() > 2000 and j_ok.sum() > 1500
    assert_bitwise(np.array(h)[h_ok], np.array(h_s)[h_ok])
    assert_bitwise(np.array(j)[j_ok], np.array(j_s)[j_ok])
    assert_bitwise(e, e_s)


@pytest.mark.parametrize("kind", [1, 2])
@pytest.mark.parametrize("rho", [1e-3, 0.3, 4.0, 30.0])
def test_ray_nodes_far_out_match_per_node(kind, rho):
    """Long rays: Hankel arguments through all three regions, height factors
    down to underflow."""
    d = np.exp(0.25j * np.pi)
    direction = d if kind == 1 else np.conj(d)
    t = np.geomspace(1e-3, 3e3, 16)
    for z, zp in ((0.0, 0.0), (0.7, -0.9)):
        args = (1.0, K_M, z, zp, 3.7 + 0j, direction, rho, kind, t)
        assert_bitwise(P.ray_integrand_nodes(*args), P.ray_integrand(*args))
