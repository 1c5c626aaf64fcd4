"""Numerical core of _near_interface_accel, through the test-only probe.

Every expected value here comes from an independent computation: closed
forms, exactly rounded rationals, numpy sums written out from the
definitions, or mpmath at 30 significant digits.  Nothing is copied from the
probe's output.
"""

from fractions import Fraction

import mpmath as mp
import numpy as np
import pytest

import tovrane._probe as P  # built by CI with TOVRANE_BUILD_PROBE=ON

EPS = np.finfo(float).eps
# mpmath references at 30 digits, set per function so the global
# precision other test files see is left alone.
DPS30 = mp.workdps(30)


def gauss(n):
    return np.polynomial.legendre.leggauss(n)


def six(coef, pw, alpha):
    """Probe integrand arguments: scalars are repeated over the six components."""
    as6 = lambda v: list(v) if np.ndim(v) else [v] * 6  # noqa: E731
    return as6(coef), [float(p) for p in as6(pw)], as6(alpha)


def f_numpy(coef, pw, alpha, t):
    """coef_c t^pw_c exp(alpha_c t) at points t, shape (len(t), 6)."""
    coef, pw, alpha = six(coef, pw, alpha)
    t = np.asarray(t, dtype=complex)[:, None]
    pw = np.array(pw)
    powered = np.where(pw == 0.0, 1.0, t ** pw)
    return np.array(coef) * powered * np.exp(np.array(alpha) * t)


# ---------------------------------------------------------------------------
# Branch-cut square root and the small helpers


def gamma(lam, k):
    return P.gamma_cut(np.atleast_1d(np.asarray(lam, dtype=complex)), complex(k))


@pytest.mark.parametrize(
    "lam, k, expected",
    [
        (2.0, 1.0, np.sqrt(3.0)),
        (-2.0, 1.0, np.sqrt(3.0)),
        (0.5, 1.0, 1j * np.sqrt(0.75)),
        (-0.5, 1.0, 1j * np.sqrt(0.75)),
        (1.0, 1.0, 0.0),
        (-1.0, 1.0, 0.0),
        (0.0, 1.0, 1j),
        # lossy k: on the real axis the principal root of lam^2 - k^2
        (0.0, 1 - 0.1j, np.sqrt(-(1 - 0.1j) ** 2)),
        (5.0, 1 - 0.1j, np.sqrt(25 - (1 - 0.1j) ** 2)),
        # Im k > 0: the vertical cut from -k now crosses lam = 0 on the
        # other side, so the value there is minus the principal root
        (0.0, 1 + 0.1j, -np.sqrt(-(1 + 0.1j) ** 2)),
    ],
    ids=["2_k1", "-2_k1", "0.5_k1", "-0.5_k1", "at_k", "at_-k", "0_k1",
         "0_lossy", "5_lossy", "0_gain"],
)
def test_gamma_cut_values(lam, k, expected):
    got = gamma(lam, k)[0]
    assert abs(got - expected) <= 4 * EPS * max(1.0, abs(expected))


def test_gamma_cut_quoted_lossy_values():
    # Rounded values worked out by hand for k = 1 - 0.1i and k = 1 + 0.1i.
    got = gamma([0.0, 5.0], 1 - 0.1j)
    np.testing.assert_allclose(got, [0.1 + 1.0j, 4.9 + 0.02j], atol=1e-3)
    np.testing.assert_allclose(gamma(0.0, 1 + 0.1j), [-0.1 + 1.0j], atol=1e-3)


@pytest.fixture(scope="module")
def complex_grid():
    rng = np.random.default_rng(11)
    lam = rng.uniform(-6, 6, 400) + 1j * rng.uniform(-3, 3, 400)
    return lam


@pytest.mark.parametrize("k", [1.0, 1 - 0.1j, 2.5 - 1.2j, 0.7 + 0.3j, 3j - 0.5],
                         ids=["real", "lossy", "very_lossy", "gain", "mostly_imag"])
def test_gamma_cut_square_and_evenness(complex_grid, k):
    g = gamma(complex_grid, k)
    target = complex_grid ** 2 - k ** 2
    np.testing.assert_allclose(g * g, target, rtol=8 * EPS, atol=8 * EPS * abs(k) ** 2)
    # -lam swaps the two principal factors; their product may round
    # differently in the last bit (contracted multiply-adds), nothing more.
    np.testing.assert_allclose(gamma(-complex_grid, k), g, rtol=2 * EPS, atol=0)


# The square root behind gamma_cut squares the parts where that is safe and
# leaves the rest to libm: it must agree with libm's csqrt (numpy's sqrt)
# everywhere, to the ulp in the interior and exactly, signed zeros included,
# on the cut and at the extremes.
_SQRT_EDGES = [
    -4.0 + 0.0j, complex(-4.0, -0.0), 0.0j, complex(-0.0, -0.0), complex(0.0, -0.0),
    complex(-0.0, 2.0), 1e-200 + 1e-200j, 1e200 - 1e200j, -1e-160 + 3e-161j, 2.0 - 0.0j,
    1e-320 + 0.0j, complex(-1e-320, -0.0), 1e150 + 1.0j, -1e149 - 1e149j, 1e-150 + 1e-151j,
    complex(np.inf, 1.0), complex(-np.inf, 1.0), complex(1.0, np.inf), complex(np.nan, 1.0),
    complex(1.0, np.nan), 1.7e308 + 1.7e308j, 5e-324 + 5e-324j,
]


def test_principal_sqrt_matches_libm():
    rng = np.random.default_rng(3)
    scale = 10.0 ** rng.uniform(-160, 160, 20000)
    w = scale * (rng.normal(size=20000) + 1j * rng.normal(size=20000))
    want, got = np.sqrt(w), P.principal_sqrt(w)
    assert np.max(np.abs(got - want) / np.abs(want)) <= 2 * EPS
    edges = np.array(_SQRT_EDGES)
    want, got = np.sqrt(edges), P.principal_sqrt(edges)
    same = lambda a, b: np.array_equal(a, b, equal_nan=True) and \
        np.array_equal(np.signbit(a), np.signbit(b))
    assert same(got.real, want.real) and same(got.imag, want.imag), (edges, got, want)


@DPS30
def principal_sqrt_ref(lam, k):
    """Principal sqrt(lam^2 - k^2) at 30 digits: lam^2 - k^2 cancels near the
    branch points, so a double-precision reference would be the weaker side."""
    km = mp.mpc(k.real, k.imag)
    return np.array([complex(mp.sqrt(mp.mpc(l.real, l.imag) ** 2 - km ** 2)) for l in lam])


@pytest.mark.parametrize("k", [1.0, 2.3], ids=["k1", "k2.3"])
def test_gamma_cut_real_axis_real_k(k):
    lam = np.linspace(-3 * k, 3 * k, 601)
    lam = lam[np.abs(np.abs(lam) - k) > 1e-9]
    g = gamma(lam, k)
    ref = principal_sqrt_ref(lam + 0j, complex(k))  # sqrt of a negative: +i
    outside = np.abs(lam) > k
    # decaying (positive real) outside, outgoing (positive imaginary) inside
    assert np.all(ref[outside].imag == 0) and np.all(ref[~outside].real == 0)
    np.testing.assert_allclose(g, ref, rtol=4 * EPS, atol=0)


@pytest.mark.parametrize("k", [1 - 0.1j, 2.0 - 0.5j, 0.3 - 1e-6j],
                         ids=["lossy", "very_lossy", "barely_lossy"])
def test_gamma_cut_real_axis_lossy_is_principal(k):
    lam = np.linspace(-8, 8, 801)
    g = gamma(lam, k)
    np.testing.assert_allclose(g, principal_sqrt_ref(lam + 0j, k), rtol=4 * EPS, atol=0)
    assert np.all(g.real > 0) and np.all(g.imag > 0)


def test_gamma_cut_cuts_are_vertical():
    """The jump sits on the half-lines straight down from +k and up from -k."""
    k = 1 - 0.1j
    d = 1e-3
    down_l, down_r = gamma([1 - d - 0.5j, 1 + d - 0.5j], k)
    over_l, over_r = gamma([1 - d + 0.5j, 1 + d + 0.5j], k)
    up_l, up_r = gamma([-1 - d + 0.5j, -1 + d + 0.5j], k)
    step = 4 * d  # |dg/dlam| is below 2 along these points
    # across the downward cut: sign flip
    assert abs(down_l + down_r) < step and abs(down_l - down_r) > 1.5
    np.testing.assert_allclose([down_l, down_r], [-0.54 + 0.73j, 0.55 - 0.73j], atol=1e-2)
    # above +k there is no cut: continuous
    assert abs(over_l - over_r) < step
    np.testing.assert_allclose([over_l, over_r], [0.70 + 0.86j] * 2, atol=1e-2)
    # across the upward cut from -k: the mirror image of the downward jump
    assert abs(up_l + up_r) < step and abs(up_l - up_r) > 1.5
    np.testing.assert_allclose([up_l, up_r], [down_r, down_l], atol=step)
    # and below -k there is no cut
    below = gamma([-1 - d - 0.5j, -1 + d - 0.5j], k)
    assert abs(below[0] - below[1]) < step


@pytest.mark.parametrize(
    "fn, arg, expected",
    [
        (P.vx_norm2_c, 3 - 4j, 25.0),
        (P.vx_norm2_r, -3.0, 9.0),
        (P.vx_mag_c, 3 - 4j, 4.0),  # largest component, not the modulus 5
        (P.vx_mag_c, -7 + 2j, 7.0),
        (P.vx_mag_r, -2.5, 2.5),
    ],
    ids=["norm2_c", "norm2_r", "mag_c", "mag_c_neg_real", "mag_r"],
)
def test_norm_and_mag(fn, arg, expected):
    assert fn(arg) == expected


def test_inverse_table_correctly_rounded():
    t = P.inv_table()
    assert len(t) == 82
    assert t[0] == 0.0
    for n in range(1, 82):
        assert t[n] == float(Fraction(1, n)), n


# ---------------------------------------------------------------------------
# Bessel J0 and J1(x)/x


@DPS30
def bessel_ref(xs):
    out = np.empty((len(xs), 2), dtype=complex)
    for i, x in enumerate(xs):
        xm = mp.mpc(x.real, x.imag)
        out[i, 0] = complex(mp.besselj(0, xm))
        out[i, 1] = complex(mp.besselj(1, xm) / xm) if xm != 0 else 0.5
    return out


def bessel_points(rng, r_lo, r_hi, n, max_imag=10.0):
    """Points with r_lo <= |x| < r_hi, |Im x| <= max_imag, both half-planes."""
    r = rng.uniform(r_lo, r_hi, n)
    im = rng.uniform(-1, 1, n) * np.minimum(r, max_imag)
    re = np.sqrt(r ** 2 - im ** 2) * rng.choice([-1.0, 1.0], n)
    return re + 1j * im


def bessel_scaled_error(x, got0, got1, ref):
    """Error relative to max(|J|, its envelope).

    |J0(x)| <~ e^{|Im x|}/sqrt(|x|) and |J1(x)/x| <~ e^{|Im x|}/|x|^1.5 for
    large |x|; using the envelope as a floor keeps the zeros of J0 and J1
    (where a relative error means nothing) from dominating.
    """
    env0 = np.exp(np.abs(x.imag)) / np.sqrt(1 + np.abs(x))
    env1 = env0 / (1 + np.abs(x))
    e0 = np.abs(got0 - ref[:, 0]) / np.maximum(np.abs(ref[:, 0]), env0)
    e1 = np.abs(got1 - ref[:, 1]) / np.maximum(np.abs(ref[:, 1]), env1)
    return np.maximum(e0, e1)


def _regime_points():
    rng = np.random.default_rng(5)

    def ring(r):
        # points of modulus r with |Im x| <= 10, both half-planes, plus +-r
        th = np.arcsin(min(1.0, 10.0 / r)) * np.linspace(-1, 1, 5)
        x = r * np.exp(1j * th)
        return np.concatenate([x, -x, [r + 0j, -r + 0j]])

    series = np.concatenate([bessel_points(rng, 1e-5, 8, 60), ring(7.999), ring(0.5),
                             rng.uniform(-8, 8, 20) + 0j])
    miller = np.concatenate([bessel_points(rng, 8, 25, 80), ring(8.0), ring(8.001),
                             ring(24.999), rng.uniform(8, 25, 20) * rng.choice([-1, 1], 20) + 0j])
    hankel = np.concatenate([bessel_points(rng, 25, 45, 60), ring(25.0), ring(25.001),
                             ring(44.9), rng.uniform(25, 45, 20) + 0j])
    return {"series": series, "miller": miller, "hankel": hankel}


REGIME_POINTS = _regime_points()


def bessel_tolerance(x):
    # The regime follows |x|^2 as rounded, so points on a switch may land on
    # either side: widen the Miller band by a few ulps.
    nx = x.real ** 2 + x.imag ** 2
    miller = (nx >= 64.0 * (1 - 1e-14)) & (nx < 625.0 * (1 + 1e-14))
    # The Neumann normaliser J0 + 2 sum J_2k = 1 is a sum of terms of size
    # ~e^{|Im x|}, so its cancellation costs about eps e^{|Im x|} (measured
    # factor 0.005 .. 0.08 of that over 8 <= |Im x| <= 24.5).
    return np.where(miller, 1e-13 + 0.25 * EPS * np.exp(np.abs(x.imag)), 1e-13)


@pytest.mark.parametrize("regime", ["series", "miller", "hankel"])
def test_bessel_matches_mpmath(regime):
    # |x| < 8 series, 8 <= |x| < 25 Miller, |x| >= 25 Hankel; rings just
    # either side of both switches, |Im x| <= 10.  Measured worst scaled
    # errors: series 3.5e-14, Miller 1.5e-13 (|Im x| near 10), Hankel set
    # 2.3e-14 (its worst point is on the 25 ring, rounded into Miller).
    x = REGIME_POINTS[regime]
    j0, j1x = P.bessel_j0_j1x(x)
    err = bessel_scaled_error(x, j0, j1x, bessel_ref(x))
    tol = bessel_tolerance(x)
    bad = err > tol
    assert not bad.any(), list(zip(x[bad], err[bad]))


def test_bessel_tiny_argument_taylor():
    x = np.array([1e-7, -3e-7j, 2e-7 + 5e-7j, 1e-300, 5e-7 - 1e-300j])
    j0, j1x = P.bessel_j0_j1x(x)
    ref = bessel_ref(x)
    np.testing.assert_allclose(j0, ref[:, 0], rtol=2 * EPS)
    np.testing.assert_allclose(j1x, ref[:, 1], rtol=2 * EPS)


def test_bessel_at_zero_is_exact():
    j0, j1x = P.bessel_j0_j1x(np.array([0j]))
    assert j0[0] == 1.0 and j1x[0] == 0.5


def test_bessel_real_argument_stays_real():
    x = np.array([0.3, -0.3, 5.0, -7.9, 8.0, -12.0, 24.99, 25.0, -40.0]) + 0j
    j0, j1x = P.bessel_j0_j1x(x)
    for part in (j0.imag, j1x.imag):
        assert np.all(part == 0.0) and not np.any(np.signbit(part))


@pytest.mark.parametrize(
    "x, mirror",
    [(-3.0 + 0j, 3.0 + 0j), (-3 + 2j, 3 - 2j), (-3 - 2j, 3 + 2j),
     (-15 + 4j, 15 - 4j), (-30 - 6j, 30 + 6j), (-0.2 + 1e-3j, 0.2 - 1e-3j)],
    ids=["real", "upper", "lower", "miller", "hankel", "small"],
)
def test_bessel_even_reflection_is_bitwise(x, mirror):
    a = np.concatenate(P.bessel_j0_j1x(np.array([x])))
    b = np.concatenate(P.bessel_j0_j1x(np.array([mirror])))
    assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("x", [complex(np.nan, 0), complex(np.nan, 1), complex(1, np.nan),
                               complex(np.nan, np.nan), complex(-30, np.nan)],
                         ids=["nan", "nan+1i", "1+nani", "nan+nani", "-30+nani"])
def test_bessel_nan_propagates(x):
    j0, j1x = P.bessel_j0_j1x(np.array([x]))
    assert np.isnan(j0[0]) and np.isnan(j1x[0])


def test_bessel_near_imaginary_axis_miller_bound():
    # Known limitation: for small Re x and large Im x inside the Miller range
    # the Neumann sum cancels (see bessel_tolerance).  Characterised, not
    # exact: measured 5.3e-9 relative at 0.3 + 20i.
    x = np.array([0.3 + 20j])
    j0, j1x = P.bessel_j0_j1x(x)
    ref = bessel_ref(x)
    e0 = abs(j0[0] - ref[0, 0]) / abs(ref[0, 0])
    e1 = abs(j1x[0] - ref[0, 1]) / abs(ref[0, 1])
    assert max(e0, e1) < 0.25 * EPS * np.exp(20.0)  # 2.7e-8


# ---------------------------------------------------------------------------
# Hankel H0^(1) on the rays' sector 0 <= arg z <= pi/4


def hankel1_ref(z):
    """H0^(1)(z) to well beyond double precision.  mpmath forms it as
    J0 + i Y0, which cancel by about e^(2 Im z): near the origin the working
    precision grows with Im z; from |z| = 80 on, 2/(i pi) K0(-iz) is used,
    which does not cancel."""
    z = complex(z)
    if z.imag > 750:  # |H0| < e^-750: below the smallest subnormal
        return 0j
    if abs(z) >= 80:
        with mp.workdps(40):
            return complex(2 / (1j * mp.pi) * mp.besselk(0, mp.mpc(-1j * z)))
    with mp.workdps(30 + int(0.87 * z.imag)):
        return complex(mp.hankel1(0, mp.mpc(z.real, z.imag)))


def _sector_points():
    rng = np.random.default_rng(17)
    r = 10.0 ** rng.uniform(-3, 4, 300)
    th = rng.uniform(0, np.pi / 4, 300)
    pts = list(r * np.exp(1j * th))
    # the sector's edges, and both sides of every region and cell boundary:
    # |z|^2 = 2^e and 1.5 * 2^e, slope y/x = 1/4, 1/2, 3/4
    for r2 in [2.0 ** e * m for e in range(0, 14) for m in (1.0, 1.5)]:
        for r2x in (np.nextafter(r2, 0), r2, np.nextafter(r2, np.inf)):
            for slope in (0.0, 0.25, 0.5, 0.75, 1.0, 0.3):
                x = np.sqrt(r2x / (1 + slope * slope))
                pts.append(complex(x, slope * x))
    pts += [complex(x, x) for x in (1e-3, 0.7, 5.0, 300.0)]
    return np.array(pts)


@pytest.fixture(scope="module")
def sector_points():
    z = _sector_points()
    return z, np.array([hankel1_ref(v) for v in z])


def test_hankel1_matches_mpmath_on_the_sector(sector_points):
    z, ref = sector_points
    got = P.hankel1_0(z)
    normal = np.abs(ref) > np.finfo(float).tiny
    err = np.abs(got[normal] - ref[normal]) / np.abs(ref[normal])
    # measured: 5.9e-16 at worst on 27,000 points (AMOS: 9.4e-16)
    assert err.max() < 1.5e-15, (z[normal][np.argmax(err)], err.max())
    # where H0 underflows, only the last subnormal bits may differ
    assert np.all(np.abs(got[~normal] - ref[~normal]) <= 1e-323)


# Outside the sector, and where it has no sensible value (including an
# argument lam * rho that underflowed), the extension defers to xsf's AMOS
# code, which is also SciPy's.
OFF_SECTOR = [0.0, -0.0, complex(0, 0.5), 1 + 2j, -2 + 0.1j, 3 - 1j, complex(np.inf, 0),
              complex(np.nan, 1.0), complex(1.0, np.nan), complex(1e200, 1e199),
              5e-324 + 0j, 1e-305 + 1e-306j]   # underflowed arguments: NaN


def test_hankel1_defers_to_amos_off_the_sector():
    from scipy import special

    z = np.array(OFF_SECTOR)
    got, want = P.hankel1_0(z), special.hankel1(0, z)
    np.testing.assert_allclose(got, want, rtol=4 * EPS, atol=0, equal_nan=True)


# ---------------------------------------------------------------------------
# Gauss panels and adaptive bisection

# Six components with different behaviour, for the panel sums.
MIXED = ([1.0, 2 - 1j, 0.5j, -3.0, 1.0, 1e-3],
         [0.0, 1.0, 2.5, 0.0, 0.5, 3.0],
         [0.0, 0.3j, -1.0, 4 + 2j, 0.0, -2j])


@pytest.mark.parametrize("ng", [1, 5, 16])
@pytest.mark.parametrize("z0, z1", [(0.0, 1.0), (0.2, 3.7), (2.0, -1.0)],
                         ids=["unit", "shifted", "reversed"])
def test_gauss_segment_is_weighted_sum(ng, z0, z1):
    gx, gw = gauss(ng)
    out, calls = P.gauss_segment(*MIXED, z0, z1, gx, gw)
    mid, half = 0.5 * (z0 + z1), 0.5 * (z1 - z0)
    ref = (half * gw[:, None] * f_numpy(*MIXED, mid + half * gx)).sum(axis=0)
    np.testing.assert_allclose(out, ref, rtol=1e-14, atol=1e-15)
    assert calls == ng


def test_gauss_segment_reversed_negates():
    gx, gw = gauss(9)
    fwd, _ = P.gauss_segment(*MIXED, 0.3, 2.1, gx, gw)
    bwd, _ = P.gauss_segment(*MIXED, 2.1, 0.3, gx, gw)
    np.testing.assert_allclose(bwd, -np.array(fwd), rtol=1e-14)


def test_gauss_segment_empty_rule():
    out, calls = P.gauss_segment(*MIXED, 0.0, 1.0, np.empty(0), np.empty(0))
    assert calls == 0 and out == [0j] * 6


def test_gauss_segment_exact_for_polynomials():
    # n points integrate degree 2n - 1 exactly: t^7 with n = 4 on [0, 2].
    gx, gw = gauss(4)
    out, _ = P.gauss_segment(*six(3.0, 7.0, 0.0), 0.0, 2.0, gx, gw)
    np.testing.assert_allclose(out, [3 * 2.0 ** 8 / 8] * 6, rtol=1e-14)


def adaptive(integrand, z0, z1, rtol, depth, ng, whole=None):
    gx, gw = gauss(ng)
    out, calls = P.adaptive_segment(*integrand, z0, z1, rtol, depth, gx, gw, whole)
    return np.array(out), calls


def halves(integrand, z0, z1, ng):
    gx, gw = gauss(ng)
    mid = 0.5 * (z0 + z1)
    left, _ = P.gauss_segment(*integrand, z0, mid, gx, gw)
    right, _ = P.gauss_segment(*integrand, mid, z1, gx, gw)
    return np.array(left) + np.array(right)


OSC = six(1.0, 0.0, 50j)  # exp(50 i t): far from resolved by one panel
NG = 6


@pytest.mark.parametrize(
    "integrand, rtol, depth, calls",
    [
        (OSC, 1e-10, 0, 3 * NG),               # depth spent at the top
        (six(2.0, 11.0, 0.0), 1e-10, 30, 3 * NG),  # degree 11 < 2 NG: exact
        (six(0.0, 0.0, 0.0), 0.0, 30, 3 * NG),     # nothing to refine
        (six(np.nan, 0.0, 0.0), 0.0, 30, 3 * NG),  # NaN never enters err
        (six(1e-305, 0.0, 50j), 1e-4, 30, 3 * NG),  # below the 1e-300 floor
        (OSC, -1.0, 0, NG + 2 * NG * 1),
        (OSC, -1.0, 1, NG + 2 * NG * 3),
        (OSC, -1.0, 4, NG + 2 * NG * 31),
        (six(0.0, 0.0, 0.0), -1.0, 2, NG + 2 * NG * 7),  # rtol < 0 never accepts
    ],
    ids=["depth0", "polynomial", "zero", "all_nan", "tiny_floor",
         "neg_rtol_d0", "neg_rtol_d1", "neg_rtol_d4", "neg_rtol_zero"],
)
def test_adaptive_call_budget(integrand, rtol, depth, calls):
    out, got_calls = adaptive(integrand, 0.0, 1.0, rtol, depth, NG)
    assert got_calls == calls
    if calls == 3 * NG:
        # accepted at the top: the two-half value, never the one-panel one
        np.testing.assert_array_equal(out, halves(integrand, 0.0, 1.0, NG))


def test_adaptive_floor_is_what_accepts_tiny_values():
    # The same shape at unit size is far from accepted at the top: the
    # tiny_floor case above passes only because of the 1e-300 floor.
    _, calls = adaptive(six(1.0, 0.0, 50j), 0.0, 1.0, 1e-4, 30, NG)
    assert calls > 3 * NG


def test_adaptive_all_nan_result_is_nan():
    out, _ = adaptive(six(np.nan, 0.0, 0.0), 0.0, 1.0, 0.0, 30, NG)
    assert np.all(np.isnan(out))


def test_adaptive_nan_component_does_not_block_acceptance():
    coef = [1.0, 1.0, 1.0, 1.0, 1.0, np.nan]
    integrand = six(coef, [0, 1, 2, 3, 4, 0], 0.0)
    out, calls = adaptive(integrand, 0.0, 1.0, 1e-12, 30, NG)
    assert calls == 3 * NG
    np.testing.assert_allclose(out[:5], [1, 1 / 2, 1 / 3, 1 / 4, 1 / 5], rtol=1e-14)
    assert np.isnan(out[5])


def test_adaptive_acceptance_scale_is_the_largest_component():
    # Component 0 is badly resolved on its own scale but tiny next to the
    # others, so the segment is accepted at the top.
    coef = [1e-12, 1.0, 1.0, 1.0, 1.0, 1.0]
    alpha = [50j, 0, 0, 0, 0, 0]
    out, calls = adaptive(six(coef, 0.0, alpha), 0.0, 1.0, 1e-10, 30, NG)
    assert calls == 3 * NG
    exact0 = 1e-12 * (np.exp(50j) - 1) / 50j
    assert abs(out[0] - exact0) > 1e-3 * abs(exact0)  # really unresolved


# ---------------------------------------------------------------------------
# Gauss-Kronrod panels


def test_kronrod_rule_extends_the_seven_point_gauss_rule():
    x, wk, wg = (np.array(a) for a in P.kronrod_rule())
    gx, gw = gauss(7)
    np.testing.assert_allclose(x[1::2], gx, rtol=0, atol=2e-16)
    np.testing.assert_allclose(wg, gw, rtol=0, atol=3e-16)
    assert np.array_equal(x, -x[::-1]) and np.array_equal(wk, wk[::-1])
    # exact up to degree 22 = 3 * 7 + 1, not at 24 (x^odd vanish by symmetry)
    for k in range(0, 23, 2):
        assert abs((wk * x ** k).sum() - 2 / (k + 1)) < 4e-16, k
    assert abs((wk * x ** 24).sum() - 2 / 25) > 1e-10


def kronrod(integrand, z0, z1, rtol, depth):
    out, calls = P.adaptive_kronrod(*integrand, z0, z1, rtol, depth)
    return np.array(out), calls


K15 = 15


@pytest.mark.parametrize(
    "integrand, rtol, depth, calls",
    [
        (OSC, 1e-10, 0, K15),                  # depth spent at the top
        (six(2.0, 13.0, 0.0), 1e-12, 30, K15),  # degree 13: the Gauss part is exact too
        (six(0.0, 0.0, 0.0), 0.0, 30, K15),     # nothing to refine
        (six(np.nan, 0.0, 0.0), 0.0, 30, K15),  # NaN never enters err
        (OSC, -1.0, 1, 3 * K15),                # rtol < 0 never accepts: 2^(d+1) - 1 panels
        (OSC, -1.0, 3, 15 * K15),
    ],
    ids=["depth0", "polynomial", "zero", "all_nan", "neg_rtol_d1", "neg_rtol_d3"],
)
def test_kronrod_call_budget(integrand, rtol, depth, calls):
    out, got_calls = kronrod(integrand, 0.0, 1.0, rtol, depth)
    assert got_calls == calls
    if integrand[0][0] == 2.0:
        np.testing.assert_allclose(out, 2.0 / 14.0, rtol=1e-14)
    if np.isnan(integrand[0][0]):
        assert np.isnan(out).all()


@pytest.mark.parametrize("alpha, rtol", [(50j, 1e-6), (50j, 1e-10), (-30.0, 1e-8), (3 + 20j, 1e-9)])
def test_kronrod_refines_until_its_estimate_holds(alpha, rtol):
    # exp(alpha t) on [0, 1]: unresolved by one panel; the result is far
    # better than rtol (the estimate is the 7-point rule's error)
    out, calls = kronrod(six(1.0, 0.0, alpha), 0.0, 1.0, rtol, 30)
    exact = (np.exp(alpha) - 1) / alpha
    assert calls > K15
    assert np.abs(out - exact).max() <= rtol * abs(exact)
    # and a tighter rtol never costs fewer calls
    assert kronrod(six(1.0, 0.0, alpha), 0.0, 1.0, rtol / 100, 30)[1] >= calls


def test_adaptive_whole_is_trusted():
    integrand = six(2.0, 11.0, 0.0)
    # a supplied `whole` saves exactly its ng calls
    _, calls = adaptive(integrand, 0.0, 1.0, -1.0, 2, NG, whole=[0j] * 6)
    assert calls == 2 * NG * 7
    # a wrong `whole` is believed: the exact polynomial now looks unresolved
    # and gets bisected, although its halves agree to rounding
    out, calls = adaptive(integrand, 0.0, 1.0, 1e-10, 30, NG, whole=[5.0] * 6)
    assert calls == 2 * NG + 2 * (2 * NG)
    np.testing.assert_allclose(out, [2 / 12] * 6, rtol=1e-14)
    # depth 0: the result is left + right whatever `whole` says
    out, calls = adaptive(OSC, 0.0, 1.0, 1e-10, 0, NG, whole=[1e9] * 6)
    assert calls == 2 * NG
    np.testing.assert_array_equal(out, halves(OSC, 0.0, 1.0, NG))


@pytest.mark.parametrize(
    "integrand, z0, z1, exact, rtol, depth, ng, tol",
    [
        (six(1.0, 0.5, 0.0), 0.0, 1.0, 2 / 3, 1e-12, 30, 8, 1e-12),
        (six(1.0, 0.0, 50j), 0.0, 1.0, (np.exp(50j) - 1) / 50j, 1e-10, 30, 8, 1e-10),
        (six(1.0, 0.0, 50j), 0.0, 1.0, (np.exp(50j) - 1) / 50j, 1e-10, 30, 3, 1e-10),
        (six(1.0, 1.5, -3.0), 0.0, 4.0,
         DPS30(lambda: complex(mp.quad(lambda t: t ** 1.5 * mp.exp(-3 * t), [0, 4])))(),
         1e-12, 30, 8, 1e-12),
        (six(1.0, 0.0, 50j), 1.0, 0.0, -(np.exp(50j) - 1) / 50j, 1e-10, 30, 8, 1e-10),
    ],
    ids=["sqrt", "osc_ng8", "osc_ng3", "t1.5_exp", "osc_reversed"],
)
def test_adaptive_reaches_closed_form(integrand, z0, z1, exact, rtol, depth, ng, tol):
    # measured: sqrt 5.6e-14, oscillatory 4e-15 (ng 8), t^1.5 e^{-3t} ~1e-16
    out, calls = adaptive(integrand, z0, z1, rtol, depth, ng)
    assert calls > 3 * ng  # refinement was needed and happened
    np.testing.assert_allclose(out, [exact] * 6, rtol=tol)


# ---------------------------------------------------------------------------
# Head detour


def head(integrand, a, rho, marks, rtol=1e-12, depth=30, detour=0.5, ng=8):
    gx, gw = gauss(ng)
    out, npan, calls = P.head_contour(*integrand, a, rho, list(marks), rtol, depth, detour, gx, gw)
    return np.array(out), npan, calls


@pytest.mark.parametrize("t, a, H", [(0.0, 2.0, 0.5), (0.3, 2.0, 0.5), (1.0, 2.0, 0.7),
                                     (1.9, 2.0, 1e-6), (3.3, 4.4, 0.1)],
                         ids=["start", "rising", "top", "flat", "falling"])
def test_head_point_path_and_derivative(t, a, H):
    lam, dl = P.head_point(t, a, H)
    assert abs(lam - complex(t, H * np.sin(np.pi * t / a))) < 4 * EPS * a
    assert abs(dl - complex(1.0, np.pi / a * H * np.cos(np.pi * t / a))) < 4 * EPS
    # dl really is d lam / dt (central difference of the path itself)
    h = 1e-5 * a
    fd = (P.head_point(t + h, a, H)[0] - P.head_point(t - h, a, H)[0]) / (2 * h)
    assert abs(fd - dl) < 1e-8


ENTIRE = [
    (six(1.0, 0.0, 1j), lambda a: (np.exp(1j * a) - 1) / 1j),
    (six([1, 2, 1j, 1, 1, -1], 0.0, [1j, -2, 3 - 1j, 0.5j, 0.0, -4j]), None),
    (six(1.0, 2.0, -1.0), lambda a: 2 - np.exp(-a) * (a * a + 2 * a + 2)),
    (six(1.0, 0.5, 0.0), lambda a: 2 / 3 * a ** 1.5),  # analytic off the negative axis
]


@DPS30
def entire_exact(integrand, a):
    """Straight-line integral from 0 to a along the real axis (mpmath)."""
    coef, pw, alpha = integrand
    return np.array([complex(mp.quad(lambda t: c * t ** p * mp.exp(al * t), [0, a]))
                     for c, p, al in zip(coef, pw, alpha)])


@pytest.mark.parametrize("case", range(len(ENTIRE)), ids=["exp_i", "mixed_exp", "t2_exp", "sqrt"])
@pytest.mark.parametrize(
    "a, rho, marks",
    [(2.0, 1.0, [0.8, 1.5]), (2.0, 0.0, [1.0]), (3.3, 1e9, [1.0, 2.0]),
     (1.1, 2.0, []), (7.0, 0.3, [0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0])],
    ids=["mid_H", "rho0_max_H", "huge_rho_min_H", "no_marks", "ten_marks"],
)
def test_head_cauchy(case, a, rho, marks):
    # The arch and the real segment bound no singularity: same integral,
    # whatever the height.  rtol 1e-12 is asked of the largest component;
    # measured per component: 4.4e-13 at worst (mixed_exp, ten marks, where
    # e^{3 lam} dwarfs the rest), below 4e-15 elsewhere.
    integrand, closed = ENTIRE[case]
    exact = np.full(6, closed(a)) if closed else entire_exact(integrand, a)
    out, npan, _ = head(integrand, a, rho, marks)
    np.testing.assert_allclose(out, exact, rtol=1e-11, atol=1e-13)
    assert 7 <= npan <= 27  # never past the 28-edge buffer


A7 = 7.0


@pytest.mark.parametrize(
    "marks, panels",
    [
        ([], 7),
        ([-1.0, 0.0, 10.0 * A7], 7),          # no candidate strictly inside
        ([0.8 * A7], 11),                      # 1.12 a falls outside
        ([0.8 * A7, 0.8 * A7], 11),            # identical marks collapse
        ([2.0], 11),                           # 2 = 2a/7 exactly: deduplicated
        ([0.3 * A7, 0.8 * A7], 16),
        ([A7], 9),                             # m = a itself is not inside
    ],
    ids=["none", "outside", "one", "twice", "on_seventh", "two", "mark_at_a"],
)
def test_head_panel_count(marks, panels):
    # With an exactly integrated polynomial every panel is accepted at its
    # first bisection, so the call count is 3 ng per panel.
    ng = 8
    out, npan, calls = head(six(1.0, 3.0, 0.0), A7, 1.0, marks, rtol=1e-10, ng=ng)
    assert npan == panels
    assert calls == 3 * ng * npan
    np.testing.assert_allclose(out, [A7 ** 4 / 4] * 6, rtol=1e-13)


def test_head_many_marks_fit_buffer():
    # Ten marks, all with five candidates inside: only the first 20
    # candidates fit next to the eight fixed edges.
    a = 10.0
    marks = [1.0, 2.0, 3.0, 4.0, 5.0, 5.5, 6.0, 6.5, 7.0, 7.2]
    out, npan, calls = head(six(1.0, 3.0, 0.0), a, 1.0, marks, rtol=1e-10)
    assert npan == 27 and calls == 3 * 8 * 27
    np.testing.assert_allclose(out, [a ** 4 / 4] * 6, rtol=1e-13)


def test_head_zero_length():
    out, npan, calls = head(six(1.0, 0.0, 1j), 0.0, 1.0, [0.5])
    assert npan == 0 and calls == 0 and np.all(out == 0)


def _coarse_head_numpy(integrand, a, H, marks, ng):
    """depth-0 head sum rebuilt from the path's definition: every panel is
    the sum of its two Gauss halves on lam(t) = t + i H sin(pi t / a)."""
    edges = [0.0, a] + [(i * a) / 7.0 for i in range(1, 7)]
    edges += [m * w for m in marks for w in (1.0, 0.85, 1.15, 0.6, 1.4) if 0 < m * w < a]
    edges = sorted(set(edges))
    gx, gw = gauss(ng)
    total = np.zeros(6, complex)
    for e0, e1 in zip(edges[:-1], edges[1:]):
        mid = 0.5 * (e0 + e1)
        for lo, hi in ((e0, mid), (mid, e1)):
            t = 0.5 * (lo + hi) + 0.5 * (hi - lo) * gx
            lam = t + 1j * H * np.sin(np.pi * t / a)
            dl = 1 + 1j * (np.pi / a) * H * np.cos(np.pi * t / a)
            total += (0.5 * (hi - lo) * gw * dl) @ f_numpy(*integrand, lam)
    return total


@pytest.mark.parametrize(
    "rho, detour, H_over_a",
    [(1.0, 0.5, 0.5 / 3.0), (0.0, 0.5, 0.35), (1e9, 0.5, 1e-6), (0.5, 10.0, 0.35),
     (4.0, 1e-9, 1e-6), (10.0, 0.5, 0.05 / 3.0)],
    ids=["between_clamps", "rho0_top_clamp", "far_bottom_clamp", "big_detour",
         "tiny_detour", "small_between"],
)
def test_head_detour_height(rho, detour, H_over_a):
    # H = max(1e-6 a, min(0.35 a, detour / max(rho, 1e-12))), a = 3.  The
    # height only shows through the quadrature error of a coarse rule: with
    # 2 points per half panel the sum moves by far more than rounding when H
    # changes by 10 %, so a wrong clamp cannot hide.
    integrand = six(1.0, 0.0, 6j)
    a, marks, ng = 3.0, [1.0, 1.3], 2
    H = H_over_a * a
    ref = _coarse_head_numpy(integrand, a, H, marks, ng)
    out, npan, _ = head(integrand, a, rho, marks, rtol=1.0, depth=0, detour=detour, ng=ng)
    np.testing.assert_allclose(out, ref, rtol=1e-13)
    # measured agreement 2e-15; a 10 % change of H moves the sum by 2.6e-9
    # (H = 3e-6) to 2.4e-3 (H = 1.05) of its size
    moved = _coarse_head_numpy(integrand, a, 1.1 * H, marks, ng)
    assert np.max(np.abs(moved - ref)) > 1e-11 * np.max(np.abs(ref))


# ---------------------------------------------------------------------------
# The six-component kernel


@DPS30
def kernel_ref(k_p, k_m, z, zp, lam, rho=None):
    """(u, v, w, -g_p w, -g_p g_m v, g_m w) at 30 digits."""
    kp, km = mp.mpc(k_p), mp.mpc(k_m.real, k_m.imag)
    rows = []
    for l in lam:
        lm = mp.mpc(l.real, l.imag)
        gp = mp.sqrt(-1j * (lm - kp)) * mp.sqrt(1j * (lm + kp))
        gm = mp.sqrt(-1j * (lm - km)) * mp.sqrt(1j * (lm + km))
        e = 2 * mp.exp(zp * gm - z * gp) * lm
        u = e / (gp + gm)
        v = e / (km ** 2 * gp + kp ** 2 * gm)
        w = (gp - gm) * v
        F = [u, v, w, -gp * w, -gp * gm * v, gm * w]
        if rho is not None:
            j0 = mp.besselj(0, lm * rho)
            F = [f * j0 for f in F]
        rows.append([complex(f) for f in F])
    return np.array(rows)


def kernel_lams(k_p, k_m):
    kmax = max(k_p, abs(k_m))
    a = 1.1 * kmax
    t = np.linspace(0.05, a - 0.05, 9)
    arch = t + 1j * 0.3 * np.sin(np.pi * t / a)
    real = np.linspace(a, 6 * kmax, 7) + 0j
    ray = 6 * kmax + np.linspace(0.1, 5, 5) * np.exp(1j * np.pi / 4)
    rayd = 6 * kmax + np.linspace(0.1, 5, 5) * np.exp(-1j * np.pi / 4)
    return np.concatenate([arch, real, ray, rayd])


MEDIA = [(1.0, 1.5 - 0.2j, 0.3, -0.2), (2.0, 0.7 - 0.05j, 0.0, -1.0),
         (1.0, 3.0 - 1.0j, 1.2, 0.0), (0.5, 0.5 - 1e-3j, 0.05, -0.05)]
MEDIA_IDS = ["denser_below", "lighter_below", "lossy_zp0", "nearly_same"]


# measured, relative to the row's largest component: core_six 4.8e-15,
# j0_core 2.6e-14 (per component up to 2e-11 for nearly equal media, where
# g_p - g_m cancels).
def assert_rows_close(got, ref, rtol):
    # per row, relative to the row's largest component: the small components
    # come from differences (g_p - g_m) and carry the row's absolute error
    scale = np.max(np.abs(ref), axis=1, keepdims=True)
    err = np.abs(got - ref) / scale
    assert err.max() < rtol, err.max()


@pytest.mark.parametrize("media", MEDIA, ids=MEDIA_IDS)
def test_core_six_matches_mpmath(media):
    k_p, k_m, z, zp = media
    lam = kernel_lams(k_p, k_m)
    got = P.core_six(k_p, k_m, z, zp, lam)
    assert got.shape == (len(lam), 6)
    assert_rows_close(got, kernel_ref(k_p, k_m, z, zp, lam), 1e-13)


@pytest.mark.parametrize("rho", [0.7, 3.0], ids=["rho0.7", "rho3"])
@pytest.mark.parametrize("media", MEDIA[:2], ids=MEDIA_IDS[:2])
def test_j0_core_matches_mpmath(media, rho):
    k_p, k_m, z, zp = media
    lam = kernel_lams(k_p, k_m)[:16]  # head and real axis, where J0 is used
    got = P.j0_core(k_p, k_m, z, zp, rho, lam)
    assert_rows_close(got, kernel_ref(k_p, k_m, z, zp, lam, rho=rho), 1e-13)


def test_kernel_edges():
    lam = kernel_lams(1.0, 1.5 - 0.2j)
    # lam = 0: e = 0 and every component vanishes
    zero = P.core_six(1.0, 1.5 - 0.2j, 0.3, -0.2, np.array([0j]))
    assert np.all(zero == 0)
    # identical media: g_p = g_m, so w and everything built on it is 0
    same = P.core_six(1.3, 1.3 + 0j, 0.3, -0.2, lam)
    assert np.all(same[:, [2, 3, 5]] == 0)
    assert np.all(same[:, [0, 1, 4]] != 0)
    # rho = 0: J0 = 1 exactly (test_bessel_tiny_argument_taylor), so the
    # J0-weighted kernel is the kernel.  Not compared bit for bit: the two
    # probe functions inline the kernel separately, and the compiler may
    # fuse its multiply-adds differently in each copy.
    assert_rows_close(P.j0_core(1.0, 1.5 - 0.2j, 0.3, -0.2, 0.0, lam),
                      P.core_six(1.0, 1.5 - 0.2j, 0.3, -0.2, lam), 2 * EPS)
