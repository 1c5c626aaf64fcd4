"""High-precision reference values for the six Sommerfeld-type integrals.

Run as ``python tests/reference/make_reference.py`` from the repository root.
It rewrites ``tests/reference/distinct_media.json`` next to this file.

For wavenumbers k_p (real, upper medium) and k_m (Im k_m <= 0, lower medium)
and a triple (rho, z, zp) the integrals are

    I_c = int_0^inf F_c(lam) J0(lam rho) dlam,        c = 0..5,

with g = sqrt(-i(lam-k)) sqrt(i(lam+k)) (vertical branch cuts), E =
exp(zp g_m - z g_p), e = 2 E lam, u = e/(g_p+g_m), v = e/(k_m^2 g_p +
k_p^2 g_m), w = (g_p-g_m) v and F = (u, v, w, -g_p w, -g_p g_m v, g_m w).
The path runs above the branch points near the real axis.

Everything here is evaluated with mpmath (30 significant digits, tanh-sinh
quadrature) on a path deliberately unlike the one used by the library, so
that agreement between the two is real evidence rather than the same
arithmetic done twice:

* head: a trapezoid 0 -> c1 + i h -> a - c2 + i h -> a with a = 1.5 kmax
  (kmax = max(k_p, |k_m|)), c1 = 0.3 kmin, c2 = (a - max(k_p, Re k_m))/2.
  Its straight top edge sits at height h = min(0.45 kmin, 5/rho)
  (kmin = min(k_p, Re k_m)), so the growth of J0 off the real axis stays
  below e^5.  Nothing singular lies between it and the real axis: in the
  open first quadrant both g_p and g_m have arguments in (0, pi/2), so
  neither g_p + g_m nor k_m^2 g_p + k_p^2 g_m can vanish there;
* a real-axis stretch from a to L = 2.6 kmax with J0;
* beyond L, J0 = (H0^(1) + H0^(2))/2 and each half goes on its own ray,
  H0^(1) at +60 degrees and H0^(2) at -60 degrees.  L lies right of every
  branch point, so the lower ray never meets the downward cut from k_m;
* rho = 0: J0 = 1 and the tail simply stays on the real axis (needs z > zp).

The library uses a half-sine detour to 1.1 kmax, a different real-axis end
and +-45 degree rays, so the two paths share nothing but the end points.

Checks done before anything is written:

1. identical media (k_m = k_p = k real) against the closed forms from the
   Sommerfeld identity; there the head must truly avoid lam = k, where both
   denominators vanish;
2. every stored case is evaluated a second time on a different path
   (a = 1.9 kmax, lower top edge, L = 3.3 kmax, rays at +-30 degrees) with
   Gauss-Legendre instead of tanh-sinh; the two must agree to 1e-20;
3. the fixed-point Hankel routines are checked against mpmath.hankel1/2
   evaluated with enough guard digits.

Run time is about two minutes (it uses up to four worker processes).
"""

import json
import multiprocessing
import os
import sys
import time

import mpmath as mp

DPS = 30
mp.mp.dps = DPS

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "distinct_media.json")

# Path parameters: a and L in units of kmax, the head height is
# min(h_frac * kmin, h_rho / rho).  PRIMARY produces the stored numbers,
# CHECK only exists to cross-examine them.
PRIMARY = dict(a=1.5, L=2.6, theta_deg=60.0, h_frac=0.45, h_rho=5.0,
               rule="tanh-sinh")
CHECK = dict(a=1.9, L=3.3, theta_deg=30.0, h_frac=0.3, h_rho=3.5,
             rule="gauss-legendre")


# ---------------------------------------------------------------------------
# integrand
# ---------------------------------------------------------------------------

def gamma_cut(lam, k):
    # Product of two principal roots, not sqrt(lam^2 - k^2): this puts the
    # cuts on vertical half-lines through +-k instead of along the real axis.
    return mp.sqrt(-1j * (lam - k)) * mp.sqrt(1j * (lam + k))


def kernels(lam, kp, km, z, zp):
    return kernels_g(lam, gamma_cut(lam, kp), gamma_cut(lam, km), kp, km, z, zp)


def kernels_g(lam, gp, gm, kp, km, z, zp):
    """The six kernels from given g_p and g_m (a caller sitting on a branch
    point computes that g from lam - k without the subtraction)."""
    E = mp.exp(zp * gm - z * gp)
    e = 2 * E * lam
    s = gp + gm
    u = e / s
    v = e / (km**2 * gp + kp**2 * gm)
    # g_p - g_m written as (k_m^2 - k_p^2)/(g_p + g_m): exact because
    # gamma_cut^2 = lam^2 - k^2, and free of cancellation for large lam.
    w = (km**2 - kp**2) / s * v
    return (u, v, w, -gp * w, -gp * gm * v, gm * w)


# ---------------------------------------------------------------------------
# Hankel functions
# ---------------------------------------------------------------------------

# mpmath.hankel1/2 are J0 +- i Y0, which cancels badly once Im x is large
# (both parts grow like e^{|Im x|}, the Hankel function we want decays), and
# its Y0 is slow.  The two routines below sum the series in fixed point with
# enough guard bits instead; check_hankel() compares them with mpmath
# evaluated at a generous precision.

ASYMPTOTIC_MIN = 40  # from here Hankel's expansion reaches ~e^{-80}


def _fix(v, P):
    return int(mp.floor(mp.ldexp(v, P)))


def _hankel_series(x, kind):
    # Ascending series of J0 and Y0.  Terms grow to about e^{|x|} and the
    # result may be as small as e^{-|Im x|}: carry that many extra bits.
    ax = float(abs(x))
    P = mp.mp.prec + int(1.45 * (ax + float(abs(mp.im(x))))) + 40
    with mp.workprec(P):
        q = -(x / 2) ** 2
        qr, qi = _fix(mp.re(q), P), _fix(mp.im(q), P)
        tr, ti = 1 << P, 0
        jr, ji = tr, 0
        sr = si = 0
        harm = 0
        k = 0
        while True:
            k += 1
            kk = k * k
            tr, ti = (((tr * qr - ti * qi) >> P) // kk,
                      ((tr * qi + ti * qr) >> P) // kk)
            harm += (1 << P) // k
            jr += tr
            ji += ti
            sr += (harm * tr) >> P
            si += (harm * ti) >> P
            if k > ax and abs(tr) + abs(ti) < 16:
                break
        J = mp.mpc(mp.ldexp(jr, -P), mp.ldexp(ji, -P))
        S = mp.mpc(mp.ldexp(sr, -P), mp.ldexp(si, -P))
        Y = 2 / mp.pi * ((mp.log(x / 2) + mp.euler) * J - S)
        h = J + 1j * Y if kind == 1 else J - 1j * Y
    return +h


def _hankel_asym(x, kind):
    # Hankel's expansion, cut at its smallest term (about e^{-2|x|}) or once
    # the terms drop below the working precision.
    P = mp.mp.prec + 30
    with mp.workprec(P):
        y = (1j if kind == 1 else -1j) / x
        yr, yi = _fix(mp.re(y), P), _fix(mp.im(y), P)
        tr, ti = 1 << P, 0
        sr, si = tr, 0
        prev = tr
        k = 0
        while True:
            k += 1
            c = -(2 * k - 1) ** 2
            d = 8 * k
            nr = ((tr * yr - ti * yi) >> P) * c // d
            ni = ((tr * yi + ti * yr) >> P) * c // d
            size = abs(nr) + abs(ni)
            if size > prev:
                break
            tr, ti = nr, ni
            sr += tr
            si += ti
            prev = size
            if size < (1 << 20):
                break
        S = mp.mpc(mp.ldexp(sr, -P), mp.ldexp(si, -P))
        phase = (1j if kind == 1 else -1j) * (x - mp.pi / 4)
        h = mp.sqrt(2 / (mp.pi * x)) * mp.exp(phase) * S
    return +h


def hankel0(x, kind):
    """H0^(1) (kind 1, for Im x >= 0) or H0^(2) (kind 2, for Im x <= 0)."""
    if abs(x) > ASYMPTOTIC_MIN:
        return _hankel_asym(x, kind)
    return _hankel_series(x, kind)


# ---------------------------------------------------------------------------
# path and quadrature
# ---------------------------------------------------------------------------

class Segment:
    """lam(t) = A + t*D for t in [t0, t1] (t1 may be +inf)."""

    def __init__(self, A, D, breaks, bessel):
        self.A = mp.mpc(A)
        self.D = mp.mpc(D)
        self.breaks = [mp.mpf(b) for b in breaks]
        self.bessel = bessel  # 'j0', 'h1', 'h2' or 'one'


def _subdivide(t0, t1, maxlen, extra=()):
    pts = {mp.mpf(t0), mp.mpf(t1)}
    for p in extra:
        if t0 < p < t1:
            pts.add(mp.mpf(p))
    pts = sorted(pts)
    out = [pts[0]]
    for lo, hi in zip(pts[:-1], pts[1:]):
        n = max(1, int(mp.ceil((hi - lo) / maxlen)))
        out.extend(lo + (hi - lo) * j / n for j in range(1, n + 1))
    return out


def build_path(kp, km, rho, z, zp, p):
    kp = mp.mpf(kp)
    km = mp.mpc(km)
    kmax = max(kp, abs(km))
    kmin = min(kp, mp.re(km))
    s = mp.mpf(z) - mp.mpf(zp)
    rho = mp.mpf(rho)
    a = p["a"] * kmax
    L = p["L"] * kmax
    h = p["h_frac"] * kmin
    if rho > 0:
        h = min(h, p["h_rho"] / rho)
    # the top edge must cover every branch point's real part
    c1 = mp.mpf("0.3") * kmin
    c2 = mp.mpf("0.5") * (a - max(kp, mp.re(km)))
    assert c1 < kmin and a - c2 > max(kp, mp.re(km))
    # J0 oscillates with wavenumber rho along the path
    maxlen = kmax / 2
    if rho > 0:
        maxlen = min(maxlen, 4 / rho)

    inner = "one" if rho == 0 else "j0"
    segs = []
    P0, P1, P2, P3 = mp.mpc(0), mp.mpc(c1, h), mp.mpc(a - c2, h), mp.mpc(a)
    segs.append(Segment(P0, P1 - P0,
                        _subdivide(0, 1, maxlen / abs(P1 - P0)), inner))
    top = P2 - P1
    # split the top edge right above the branch points, where the integrand
    # changes fastest
    marks = [(mp.re(k) - mp.re(P1)) / mp.re(top) for k in (kp, km)]
    segs.append(Segment(P1, top,
                        _subdivide(0, 1, maxlen / abs(top), marks), inner))
    segs.append(Segment(P2, P3 - P2,
                        _subdivide(0, 1, maxlen / abs(P3 - P2)), inner))
    segs.append(Segment(0, 1, _subdivide(a, L, maxlen), inner))

    if rho == 0:
        if not s > 0:
            raise ValueError("rho = 0 needs z > zp for the integral to exist")
        T = 1 / s
        segs.append(Segment(L, 1, _tail_breaks(T, kmax), "one"))
    else:
        th = mp.radians(p["theta_deg"])
        # decay rate along either ray: Hankel factor plus the exponential
        T = 1 / (rho * mp.sin(th) + s * mp.cos(th))
        br = _tail_breaks(T, kmax)
        segs.append(Segment(L, mp.expjpi(th / mp.pi), br, "h1"))
        segs.append(Segment(L, mp.expjpi(-th / mp.pi), br, "h2"))
    return segs


def _tail_breaks(T, kmax):
    # Geometric pieces out to 100 decay lengths (e^-100 ~ 4e-44), then the
    # remainder to infinity for completeness.
    first = min(T, kmax)
    br = [mp.mpf(0)]
    t = first
    while t < 100 * T:
        br.append(t)
        t *= 2
    br.append(100 * T)
    br.append(mp.inf)
    return br


def integrate(kp, km, rho, z, zp, params):
    kp_ = mp.mpf(kp)
    km_ = mp.mpc(km)
    z_ = mp.mpf(z)
    zp_ = mp.mpf(zp)
    rho_ = mp.mpf(rho)
    segs = build_path(kp, km, rho, z, zp, params)
    totals = [mp.mpc(0)] * 6
    errs = [mp.mpf(0)] * 6
    for seg in segs:
        cache = {}

        def vec(t, seg=seg, cache=cache):
            r = cache.get(t)
            if r is None:
                lam = seg.A + t * seg.D
                F = kernels(lam, kp_, km_, z_, zp_)
                if seg.bessel == "one":
                    B = 1
                elif seg.bessel == "j0":
                    B = mp.besselj(0, lam * rho_)
                elif seg.bessel == "h1":
                    B = hankel0(lam * rho_, 1) / 2
                else:
                    B = hankel0(lam * rho_, 2) / 2
                r = [f * B * seg.D for f in F]
                cache[t] = r
            return r

        for lo, hi in zip(seg.breaks[:-1], seg.breaks[1:]):
            for c in range(6):
                val, err = mp.quad(lambda t: vec(t)[c], [lo, hi],
                                   method=params["rule"], error=True)
                totals[c] += val
                errs[c] += err
    return totals, errs


# ---------------------------------------------------------------------------
# closed forms for identical media
# ---------------------------------------------------------------------------

def closed_form(k, rho, z, zp):
    k = mp.mpf(k)
    s = mp.mpf(z) - mp.mpf(zp)
    rho = mp.mpf(rho)
    R = mp.sqrt(rho**2 + s**2)
    ex = mp.exp(-1j * k * R)
    f = ex / R
    f1 = -ex * (1j * k * R + 1) / R**2
    f2 = ex * (-k**2 / R + 2j * k / R**2 + 2 / R**3)
    I4 = -(f2 * s**2 / R**2 + f1 * rho**2 / R**3) / k**2
    return [f, f / k**2, mp.mpc(0), mp.mpc(0), I4, mp.mpc(0)]


def rel_err(a, b):
    scale = max(abs(x) for x in b)
    return max(abs(x - y) for x, y in zip(a, b)) / scale


# ---------------------------------------------------------------------------
# cases
# ---------------------------------------------------------------------------

MEDIA = [
    (1.0, complex(mp.sqrt(mp.mpc(10, -5)))),  # lossy, denser ground
    (1.0, 1.5 + 0j),                          # lossless, denser
    (2.0, 3.0 - 0.7j),
    (1.0, 0.6 - 0.05j),                       # lower medium less dense
]

GEOMETRIES = [
    (0.0, 0.3, -0.2),
    (0.0, 0.05, -0.02),
    (1e-3, 0.05, -0.02),
    (1e-3, 0.5, -1.0),
    (0.5, 0.05, -0.02),
    (0.5, 0.5, -1.0),
    (2.0, 0.1, -0.3),
    (2.0, 0.0, 0.0),
    (10.0, 0.5, -1.0),
    (10.0, 0.0, 0.0),
    (30.0, 0.05, -0.02),
    (30.0, 0.5, -1.0),
]

IDENTICAL = [
    (1.0, 0.5, 0.3, -0.2),
    (1.0, 0.0, 0.3, -0.2),
    (1.0, 2.0, 0.0, 0.0),
    (1.0, 10.0, 0.5, -1.0),
    (2.0, 1e-3, 0.05, -0.02),
    (2.0, 30.0, 0.05, -0.02),
]


def check_hankel():
    worst = mp.mpf(0)
    pts = (mp.mpc(1e-3, 2e-3), mp.mpc(0.7, 0.3), mp.mpc(3, 5), mp.mpc(20, 20),
           mp.mpc(39.9, 0.1), mp.mpc(40.1, 0.1), mp.mpc(25, 31), mp.mpc(60, 2),
           mp.mpc(120, 90), mp.mpc(3e3, 40))
    for x in pts:
        for kind, xx in ((1, x), (2, mp.conj(x))):
            with mp.workdps(DPS + int(2 * abs(mp.im(xx)) / 2.3) + 30):
                ref = mp.hankel1(0, xx) if kind == 1 else mp.hankel2(0, xx)
            worst = max(worst, abs(hankel0(xx, kind) / ref - 1))
    return worst


def _job(args):
    kp, km, rho, z, zp, which = args
    t0 = time.time()
    params = PRIMARY if which == "primary" else CHECK
    val, err = integrate(kp, km, rho, z, zp, params)
    return val, err, time.time() - t0


def _run_all(jobs, workers):
    if workers > 1:
        with multiprocessing.Pool(workers) as pool:
            return pool.map(_job, jobs, chunksize=1)
    return [_job(j) for j in jobs]


def main():
    t_start = time.time()
    workers = min(4, os.cpu_count() or 1)
    hk = check_hankel()
    print("Hankel expansion vs mpmath, max rel err: %.2e" % hk)
    if hk > 1e-28:
        sys.exit("Hankel expansion check failed")

    print("Identical media against closed forms:")
    jobs = [(k, complex(k), rho, z, zp, which)
            for k, rho, z, zp in IDENTICAL for which in ("primary", "check")]
    worst_cf = 0.0
    for job, (val, _, dt) in zip(jobs, _run_all(jobs, workers)):
        k, _, rho, z, zp, which = job
        err = float(rel_err(val, closed_form(k, rho, z, zp)))
        worst_cf = max(worst_cf, err)
        print("  k=%g rho=%g z=%g zp=%g  %-7s rel err %.2e  (%.1fs)"
              % (k, rho, z, zp, which, err, dt))
    if worst_cf > 1e-20:
        sys.exit("closed-form check failed: %.2e" % worst_cf)

    print("Distinct media (primary vs check path):")
    cases = [(kp, km, rho, z, zp) for kp, km in MEDIA
             for rho, z, zp in GEOMETRIES]
    for kp, km, *_ in cases:
        if km.imag > 0:
            raise ValueError("need Im k_m <= 0")
    jobs = [c + (which,) for c in cases for which in ("primary", "check")]
    results = _run_all(jobs, workers)
    records = []
    worst_path = 0.0
    worst_quad = 0.0
    for n, (kp, km, rho, z, zp) in enumerate(cases):
        val, err, dt = results[2 * n]
        val2, _, dt2 = results[2 * n + 1]
        d = float(rel_err(val2, val))
        q = float(max(err) / max(abs(x) for x in val))
        worst_path = max(worst_path, d)
        worst_quad = max(worst_quad, q)
        print("  kp=%g km=%.4g%+.4gj rho=%g z=%g zp=%g  paths differ %.1e  "
              "quad est %.1e  (%.1fs + %.1fs)"
              % (kp, km.real, km.imag, rho, z, zp, d, q, dt, dt2))
        records.append({
            "k_p": kp,
            "k_m": [km.real, km.imag],
            "rho": rho,
            "z": z,
            "zp": zp,
            "I": [[float(mp.re(x)), float(mp.im(x))] for x in val],
        })
    if worst_path > 1e-20:
        sys.exit("path cross-check failed: %.2e" % worst_path)

    out = {
        "meta": {
            "generator": "tests/reference/make_reference.py",
            "mpmath_dps": DPS,
            "quadrature": "mpmath.quad, %s, path split into pieces"
                          % PRIMARY["rule"],
            "path": {
                "head": "trapezoid 0 -> c1+ih -> a-c2+ih -> a, a=%g*kmax, "
                        "h=min(%g*kmin, %g/rho), c1=0.3*kmin, "
                        "c2=(a-max(k_p, Re k_m))/2"
                        % (PRIMARY["a"], PRIMARY["h_frac"], PRIMARY["h_rho"]),
                "real_axis_end": "L=%g*kmax" % PRIMARY["L"],
                "ray_angle_deg": PRIMARY["theta_deg"],
                "rho_zero": "real axis to infinity with J0=1",
                "kmax": "max(k_p, |k_m|)",
                "kmin": "min(k_p, Re k_m)",
            },
            "cross_check_path": CHECK,
            "max_closed_form_rel_err": worst_cf,
            "max_path_disagreement_rel": worst_path,
            "max_quad_error_estimate_rel": worst_quad,
            "error_measure": "max_c |dI_c| / max_c |I_c| per case",
        },
        "records": records,
    }
    with open(OUT, "w") as fh:
        json.dump(out, fh, indent=1)
        fh.write("\n")
    print("closed forms worst %.2e, paths worst %.2e; wrote %d records "
          "in %.0fs" % (worst_cf, worst_path, len(records),
                        time.time() - t_start))


if __name__ == "__main__":
    main()
