"""Reference values for the regimes users hit that distinct_media.json leaves out.

Run as ``python tests/reference/make_hard_regimes.py`` from the repository
root (about four CPU minutes, three on two cores; ``--workers N``, 2 by
default).
It rewrites ``hard_regimes.json`` and ``held_out.json`` next to this file.
The integrand, the Hankel routines, the real-axis path and the closed forms
are those of ``make_reference.py`` (imported, not copied); nothing here calls
the library.

Why another method
------------------
A 30-digit quadrature along the real axis costs one piece per few periods of
J0(lam rho), and up to 2.6 kmax that is kmax*rho pieces: 1e4 and more for
seawater at kilometres.  Here J0 = (H0^(1) + H0^(2))/2 is split from lam = 0
on instead:

* the H0^(1) half goes up the positive imaginary axis: nothing in the open
  first quadrant is singular (g_p and g_m both have arguments in (0, pi/2)
  there, the cuts hang down from +k and up from -k);
* the H0^(2) half goes down: first the negative imaginary axis, then around
  the cuts hanging down from k_p and k_m;
* with the vertical cuts g(-lam) = g(lam), so every F_c is odd and the two
  imaginary-axis integrals cancel exactly (H0^(1)(iy) and H0^(2)(-iy) are
  both multiples of K0(y)).

What is left is (1/2) int F_c H0^(2)(lam rho) dlam on a "V" around each cut:

    -(left ray from k_p)  + (right ray from k_p to X)
    -(left ray from k_m to X) + (right ray from k_m)

with the rays at angle phi on either side of the downward vertical, X where
the right ray of k_p meets the left ray of k_m (it exists while tan(phi) <
(Re k_m - k_p)/|Im k_m|), every branch principal, so no side of a cut is
chosen by hand.  The region swept from the real axis holds no pole: the only
zeros of k_m^2 g_p + k_p^2 g_m on any sheet are lam^2 = k_p^2 k_m^2/(k_p^2 +
k_m^2), and at both the principal branches give |D| = 2 |k_m^2 g_p| (checked
per medium below); g_p + g_m never vanishes for k_m != k_p.  The weight
decays like exp(-rho r cos(phi)) along every ray, so the work no longer grows
with rho.  lam - k = sigma^2 d makes the square-root branch point smooth;
near k_p the principal branch of the v-type kernels has a near pole (the other
branch's zero of D, |lam_0 - k_p| ~ k_p^3/|k_m|^2, 7e-7 k_p for seawater at
100 kHz), resolved by pieces shrinking geometrically towards the branch point.

The proof obligations of the contour (no pole, no stray arc, the cancelling
imaginary axes) are tested, not assumed: identical media against the closed
forms at 1000 wavelengths, and every case with kmax*rho <= RA_MAX against the
real-axis path of make_reference.py, which shares nothing with the V paths.

Records
-------
* primary: V path, phi = 30 degrees, tanh-sinh (closed forms for identical
  media);
* cross-check: the real-axis path (make_reference.PRIMARY) where kmax*rho <=
  RA_MAX, otherwise a second V path, phi = 20 degrees, Gauss-Legendre,
  different pieces; for identical media the V path against the closed form.
Each record stores the method of both, the per-component disagreement
|dI_c| / max(|I_c|, sigma_c) and the quadrature's own error estimate.

Error metric: sigma_c = 1e-6 k_p^{d_c} with d = (1, -1, 0, 1, 1, 1), the
powers of 1/length of I_c (lam, g and k are 1/length, F_0 = u is
dimensionless, v is length^2, w = (g_p - g_m) v length, -g_p w, -g_p g_m v and
g_m w dimensionless; the integral adds one 1/length).
"""

import argparse
import json
import math
import multiprocessing
import os
import random
import sys
import time

import mpmath as mp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_reference as mr  # noqa: E402  (sets mp.mp.dps = 30)

DPS = mr.DPS
mp.mp.dps = DPS

OUT = os.path.join(HERE, "hard_regimes.json")
OUT_HELD = os.path.join(HERE, "held_out.json")

D_EXP = (1, -1, 0, 1, 1, 1)
SIGMA_REL = 1e-6

V_PRIMARY = dict(phi_deg=30.0, rule="tanh-sinh", tail=100, step=4.0, fine=64, ratio=4)
V_CHECK = dict(phi_deg=20.0, rule="gauss-legendre", tail=110, step=3.0, fine=128, ratio=2)
# The real-axis path costs about 0.65 * kmax*rho pieces; above this it is too slow.
RA_MAX = 300.0
# Every stored number must agree with its cross-check to this, per component.
CROSS_TOL = 1e-20

# ---------------------------------------------------------------------------
# media
# ---------------------------------------------------------------------------

EPS0 = 8.8541878128e-12
C0 = 299792458.0


def medium(freq, eps_r, sigma):
    """k_p = omega/c, k_m = k_p sqrt(eps_r - i sigma/(omega eps0)) (e^{+i omega t})."""
    with mp.workdps(40):
        w = 2 * mp.pi * freq
        kp = w / C0
        km = kp * mp.sqrt(mp.mpc(eps_r, -sigma / (w * EPS0)))
        return float(kp), complex(km)


def sigma_floor(kp):
    return [SIGMA_REL * kp ** d for d in D_EXP]


# ---------------------------------------------------------------------------
# the V path
# ---------------------------------------------------------------------------

def lam_pole(kp, km):
    """The zero of k_m^2 g_p + k_p^2 g_m on some sheet, the root with Re > 0."""
    l0 = kp * km / mp.sqrt(kp**2 + km**2)
    return l0 if mp.re(l0) > 0 else -l0


def pole_off_sheet(kp, km):
    """|D(lam_0)| / |k_m^2 g_p(lam_0)| with principal branches: 2 means no pole."""
    out = []
    for l0 in (lam_pole(kp, km), -lam_pole(kp, km)):
        gp, gm = mr.gamma_cut(l0, kp), mr.gamma_cut(l0, km)
        out.append(abs(km**2 * gp + kp**2 * gm) / abs(km**2 * gp))
    return min(out)


def _leg_breaks(r_end, T, r_fine, p):
    """Breaks in r along one leg (r_end may be inf): geometric towards the
    branch point below the finest feature, pieces of at most step*T up to
    tail*T, doubling after that (the weight is below e^-tail there)."""
    r_end = mp.mpf(r_end)
    br = {mp.mpf(0)}
    top = min(T, r_end)
    r = min(r_fine, T) / p["fine"]
    while r < top:
        br.add(r)
        r *= p["ratio"]
    r, tail = top, p["tail"] * T
    while r < min(tail, r_end):
        br.add(r)
        r += p["step"] * T
    if r_end == mp.inf:
        br.add(tail)
    else:
        while r < r_end:
            br.add(r)
            r *= 2
    br.add(r_end)
    return sorted(br)


def v_legs(kp, km, rho, z, zp, p):
    """(origin, direction, sign, breaks in r) of every leg of the V path."""
    kp, km = mp.mpf(kp), mp.mpc(km)
    rho, s = mp.mpf(rho), mp.mpf(z) - mp.mpf(zp)
    phi = mp.radians(p["phi_deg"])
    dL = mp.expjpi(-(mp.mpf(1) / 2 + phi / mp.pi))
    dR = mp.expjpi(-(mp.mpf(1) / 2 - phi / mp.pi))
    T = 1 / (rho * mp.cos(phi) + s * mp.sin(phi))
    if km == kp:
        fine = T
        return [(kp, dL, -1, _leg_breaks(mp.inf, T, fine, p)),
                (kp, dR, +1, _leg_breaks(mp.inf, T, fine, p))]
    delta = mp.re(km) - kp
    if not (delta > 0 and mp.tan(phi) * abs(mp.im(km)) < delta):
        raise ValueError("the V path needs Re k_m > k_p and tan(phi) < "
                         "(Re k_m - k_p)/|Im k_m|")
    # X = k_p + r1 dR = k_m + r2 dL
    r1 = (delta / mp.sin(phi) + abs(mp.im(km)) / mp.cos(phi)) / 2
    r2 = r1 - abs(mp.im(km)) / mp.cos(phi)
    l0 = lam_pole(kp, km)
    fine_p = min(abs(l0 - kp), abs(km - kp))
    fine_m = min(abs(l0 - km), abs(km - kp))
    return [(kp, dL, -1, _leg_breaks(mp.inf, T, fine_p, p)),
            (kp, dR, +1, _leg_breaks(r1, T, fine_p, p)),
            (km, dL, -1, _leg_breaks(r2, T, fine_m, p)),
            (km, dR, +1, _leg_breaks(mp.inf, T, fine_m, p))]


def _gamma_at(lam, k, dl):
    """mr.gamma_cut(lam, k) given dl = lam - k."""
    return mp.sqrt(-1j * dl) * mp.sqrt(1j * (lam + k))


def v_integrate(kp, km, rho, z, zp, p):
    kp_, km_ = mp.mpf(kp), mp.mpc(km)
    z_, zp_, rho_ = mp.mpf(z), mp.mpf(zp), mp.mpf(rho)
    totals = [mp.mpc(0)] * 6
    errs = [mp.mpf(0)] * 6
    npieces = 0
    for P, d, sign, rbreaks in v_legs(kp, km, rho, z, zp, p):
        cache = {}

        def vec(sg, P=P, d=d, sign=sign, cache=cache):
            r = cache.get(sg)
            if r is None:
                dl = sg * sg * d
                lam = P + dl
                # the g of the medium whose branch point P is, from lam - P = dl
                # itself: lam - P by subtraction keeps no digits once sg^2 is
                # below 1e-30, and for identical media u = lam E / g there
                gp = _gamma_at(lam, kp_, dl) if P == kp_ else mr.gamma_cut(lam, kp_)
                gm = _gamma_at(lam, km_, dl) if P == km_ else mr.gamma_cut(lam, km_)
                F = mr.kernels_g(lam, gp, gm, kp_, km_, z_, zp_)
                B = mr.hankel0(lam * rho_, 2) / 2
                jac = sign * 2 * sg * d
                r = [f * B * jac for f in F]
                cache[sg] = r
            return r

        sb = [mp.sqrt(r) for r in rbreaks]
        for lo, hi in zip(sb[:-1], sb[1:]):
            npieces += 1
            for c in range(6):
                val, err = mp.quad(lambda t: vec(t)[c], [lo, hi],
                                   method=p["rule"], error=True)
                totals[c] += val
                errs[c] += err
    return totals, errs, npieces


# ---------------------------------------------------------------------------
# cases
# ---------------------------------------------------------------------------

def _rng(seed):
    # random.Random: its stream for a given seed is fixed across Python versions
    return random.Random(seed)


def _r4(x):
    return float("%.4g" % x)


def _loguni(g, lo, hi):
    return 10 ** g.uniform(lo, hi)


def _strata(g, lo, hi, n):
    """One log-uniform draw in each of n equal slices of [10^lo, 10^hi]."""
    w = (hi - lo) / n
    return [10 ** g.uniform(lo + j * w, lo + (j + 1) * w) for j in range(n)]


KM_LOSSY = complex(mp.sqrt(mp.mpc(10, -5)))
KM_CONTRAST = complex(mp.sqrt(mp.mpc(80, -400)))   # |k_m|/k_p = 20.2
KM_HELD_OUT = complex(mp.sqrt(mp.mpc(30, -60)))


def cases():
    """Every triple by a stated rule: (regime, k_p, k_m, rho, z, zp)."""
    out = []
    # seawater: eps_r 81, 4 S/m; rho one log-uniform draw in each quarter of
    # [1 m, 6 km] (k_p rho up to 126 at 1 MHz), heights 1 mm .. 1 m
    for n, f in enumerate((1e5, 3e5, 1e6)):
        kp, km = medium(f, 81.0, 4.0)
        g = _rng(1000 + n)
        for rho in _strata(g, 0.0, math.log10(6000.0), 4):
            out.append(("seawater", kp, km, _r4(rho), _r4(_loguni(g, -3, 0)),
                        -_r4(_loguni(g, -3, 0))))
    # dry ground at 1 GHz: eps_r 4, 1e-3 S/m; k_p rho one draw in each fifth
    # of [1, 400]; heights 1 mm .. 30 cm
    kp, km = medium(1e9, 4.0, 1e-3)
    g = _rng(2000)
    for krho in _strata(g, 0.0, math.log10(400.0), 5):
        out.append(("dry_ground_1GHz", kp, km, _r4(krho / kp),
                    _r4(_loguni(g, -3, -0.5)), -_r4(_loguni(g, -3, -0.5))))
    # tiny heights over the benchmark ground: k_p rho in [1, 100], k_p z and
    # k_p |zp| in [1e-6, 3e-3]; the first draw puts the field point on the
    # interface (z = 0)
    g = _rng(3000)
    for j, rho in enumerate(_strata(g, 0.0, 2.0, 5)):
        z = 0.0 if j == 0 else _r4(_loguni(g, -6, -2.5))
        out.append(("tiny_heights", 1.0, KM_LOSSY, _r4(rho), z, -_r4(_loguni(g, -6, -2.5))))
    # near-singular corner: rho, z, |zp| each in [10^-4.5, 10^-3.5] / k_p
    g = _rng(4000)
    for _ in range(5):
        out.append(("near_singular", 1.0, KM_LOSSY, _r4(_loguni(g, -4.5, -3.5)),
                    _r4(_loguni(g, -4.5, -3.5)), -_r4(_loguni(g, -4.5, -3.5))))
    # high contrast k_m = sqrt(80 - 400i) k_p: k_p rho one draw in each fifth
    # of [0.01, 30], heights in [1e-3, 1] / k_p
    g = _rng(5000)
    for rho in _strata(g, -2.0, math.log10(30.0), 5):
        out.append(("high_contrast", 1.0, KM_CONTRAST, _r4(rho), _r4(_loguni(g, -3, 0)),
                    -_r4(_loguni(g, -3, 0))))
    # identical media at about 1000 wavelengths, k = 1 and k = 2 pi:
    # rho = 1000 lambda * 10^U(-0.05, 0.05), heights in [1e-3, 3] lambda
    for n, k in enumerate((1.0, 2 * math.pi)):
        g = _rng(6000 + n)
        wl = 2 * math.pi / k
        for _ in range(3):
            out.append(("identical_1000_wavelengths", k, complex(k),
                        _r4(1000 * wl * _loguni(g, -0.05, 0.05)),
                        _r4(wl * _loguni(g, -3, 0.5)), -_r4(wl * _loguni(g, -3, 0.5))))
    return out


def held_out_cases():
    """k_m = sqrt(30 - 60i) k_p, never used to choose any setting: two far
    (k_p rho in [30, 300], heights [1e-3, 1]), two tiny-height (rules of
    tiny_heights, z > 0) and two near-singular triples."""
    g = _rng(9000)
    out = []
    for _ in range(2):
        out.append(("held_out_far", 1.0, KM_HELD_OUT, _r4(_loguni(g, 1.5, 2.5)),
                    _r4(_loguni(g, -3, 0)), -_r4(_loguni(g, -3, 0))))
    for _ in range(2):
        out.append(("held_out_tiny_heights", 1.0, KM_HELD_OUT, _r4(_loguni(g, 0, 2)),
                    _r4(_loguni(g, -6, -2.5)), -_r4(_loguni(g, -6, -2.5))))
    for _ in range(2):
        out.append(("held_out_near_singular", 1.0, KM_HELD_OUT, _r4(_loguni(g, -4.5, -3.5)),
                    _r4(_loguni(g, -4.5, -3.5)), -_r4(_loguni(g, -4.5, -3.5))))
    return out


# ---------------------------------------------------------------------------
# jobs
# ---------------------------------------------------------------------------

def plan(case):
    """(primary method, check method) for one case."""
    _, kp, km, rho, z, zp = case
    if km == complex(kp):
        return "closed_form", "v_primary"
    kmax = max(kp, abs(km))
    return "v_primary", ("real_axis" if kmax * rho <= RA_MAX else "v_check")


METHODS = {
    "v_primary": "V path, phi=%g deg, mpmath.quad %s, %d digits"
                 % (V_PRIMARY["phi_deg"], V_PRIMARY["rule"], DPS),
    "v_check": "V path, phi=%g deg, mpmath.quad %s, %d digits"
               % (V_CHECK["phi_deg"], V_CHECK["rule"], DPS),
    "real_axis": "make_reference.py real-axis path (trapezoid head, real axis "
                 "to 2.6 kmax, +-60 degree Hankel rays), tanh-sinh, %d digits" % DPS,
    "closed_form": "closed form for identical media (Sommerfeld identity), %d digits" % DPS,
}


def _job(args):
    case, method = args
    _, kp, km, rho, z, zp = case
    t0 = time.process_time()
    err = [mp.mpf(0)] * 6
    pieces = 0
    if method == "closed_form":
        val = mr.closed_form(kp, rho, z, zp)
    elif method == "real_axis":
        val, err = mr.integrate(kp, km, rho, z, zp, mr.PRIMARY)
    else:
        p = V_PRIMARY if method == "v_primary" else V_CHECK
        val, err, pieces = v_integrate(kp, km, rho, z, zp, p)
    return val, err, pieces, time.process_time() - t0


def _cost(job):
    case, method = job
    _, kp, km, rho, *_ = case
    return max(kp, abs(km)) * rho if method == "real_axis" else 100.0


def run(jobs, workers):
    order = sorted(range(len(jobs)), key=lambda i: -_cost(jobs[i]))
    ordered = [jobs[i] for i in order]
    if workers > 1:
        with multiprocessing.Pool(workers) as pool:
            res = pool.map(_job, ordered, chunksize=1)
    else:
        res = [_job(j) for j in ordered]
    out = [None] * len(jobs)
    for i, r in zip(order, res):
        out[i] = r
    return out


def comp_err(a, b, kp):
    """Per component |a_c - b_c| / max(|b_c|, sigma_c)."""
    return [float(abs(x - y) / max(abs(y), s))
            for x, y, s in zip(a, b, sigma_floor(kp))]


def check_hankel_lower():
    """hankel0(x, 2) where the V rays take it: lower half-plane, arguments
    from -15 to -130 degrees, small and large."""
    worst = mp.mpf(0)
    # (the mpmath reference needs about |Im x|/1.15 extra digits: keep |Im x|
    # moderate, the far arguments close to the real axis)
    pts = [mp.mpf(m) * mp.expjpi(-mp.mpf(a) / 180)
           for m in ("1e-3", "0.5", "7", "39", "41", "150")
           for a in (15, 70, 100, 130)]
    pts += [mp.mpc(2500, -30), mp.mpc(-900, -40)]
    for x in pts:
        with mp.workdps(DPS + int(2 * abs(mp.im(x)) / 2.3) + 30):
            ref = mp.hankel2(0, x)
        worst = max(worst, abs(mr.hankel0(x, 2) / ref - 1))
    return worst


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--workers", type=int, default=min(2, os.cpu_count() or 1))
    args = ap.parse_args()
    t_start = time.time()
    cpu_start = time.process_time()

    hk = max(mr.check_hankel(), check_hankel_lower())
    print("Hankel routines vs mpmath, max rel err: %.2e" % hk)
    if hk > 1e-28:
        sys.exit("Hankel check failed")

    all_cases = [("main", c) for c in cases()] + [("held", c) for c in held_out_cases()]
    media = sorted({(c[1], c[2]) for _, c in all_cases if c[2] != complex(c[1])},
                   key=lambda m: (m[0], abs(m[1])))
    pole = {}
    for kp, km in media:
        pole[(kp, km)] = float(pole_off_sheet(mp.mpf(kp), mp.mpc(km)))
        print("k_p=%.6g k_m=%.6g%+.6gj: |D(+-lam_0)|/|k_m^2 g_p| = %.12f"
              % (kp, km.real, km.imag, pole[(kp, km)]))
        if abs(pole[(kp, km)] - 2) > 1e-6:
            sys.exit("a pole of v lies on the principal sheet")

    jobs = []
    for _, c in all_cases:
        prim, chk = plan(c)
        jobs += [(c, prim), (c, chk)]
    print("%d cases, %d jobs on %d workers" % (len(all_cases), len(jobs), args.workers),
          flush=True)
    results = run(jobs, args.workers)

    recs = {"main": [], "held": []}
    worst = {"main": 0.0, "held": 0.0}
    by_method = {"main": {}, "held": {}}
    for n, (which, c) in enumerate(all_cases):
        regime, kp, km, rho, z, zp = c
        prim, chk = plan(c)
        val, err, pieces, dt = results[2 * n]
        val2, _, pieces2, dt2 = results[2 * n + 1]
        d = comp_err(val2, val, kp)
        q = comp_err([v + e for v, e in zip(val, err)], val, kp)
        dmax = max(d)
        worst[which] = max(worst[which], dmax)
        key = (prim, chk)
        by_method[which][key] = max(by_method[which].get(key, 0.0), dmax)
        print("  %-26s kp=%.4g km=%.4g%+.4gj rho=%.4g z=%.4g zp=%.4g  %s vs %s: "
              "%.1e (quad est %.1e)  %.0f+%.0f s CPU"
              % (regime, kp, km.real, km.imag, rho, z, zp, prim, chk, dmax, max(q),
                 dt, dt2))
        recs[which].append({
            "regime": regime,
            "k_p": kp,
            "k_m": [km.real, km.imag],
            "rho": rho,
            "z": z,
            "zp": zp,
            "I": [[float(mp.re(x)), float(mp.im(x))] for x in val],
            "method": prim,
            "check_method": chk,
            "check_disagreement": d,
            "quad_error_estimate": q,
            "cpu_seconds": round(dt + dt2, 1),
        })
    bad = {k: v for k, v in worst.items() if v > CROSS_TOL}
    if bad:
        sys.exit("cross-check failed: %s" % bad)

    elapsed = time.time() - t_start
    cpu = time.process_time() - cpu_start + sum(r[3] for r in results)

    def meta(which, note):
        return {
            "generator": "tests/reference/make_hard_regimes.py",
            "note": note,
            "mpmath_dps": DPS,
            "methods": METHODS,
            "v_primary": V_PRIMARY,
            "v_check": V_CHECK,
            "real_axis_check_when": "max(k_p, |k_m|) * rho <= %g" % RA_MAX,
            "error_metric": "|dI_c| / max(|I_c|, sigma_c), sigma_c = %g * k_p**d_c"
                            % SIGMA_REL,
            "d_c": list(D_EXP),
            "d_c_meaning": "I_c has dimension length**(-d_c): I_0 1/length, "
                           "I_1 length, I_2 dimensionless, I_3..I_5 1/length",
            "media": {
                "seawater": "eps_r 81, sigma 4 S/m at 100 kHz, 300 kHz, 1 MHz",
                "dry_ground_1GHz": "eps_r 4, sigma 1e-3 S/m at 1 GHz",
                "tiny_heights, near_singular": "k_p = 1, k_m = sqrt(10 - 5i)",
                "high_contrast": "k_p = 1, k_m = sqrt(80 - 400i), |k_m|/k_p = %.3f"
                                 % abs(KM_CONTRAST),
                "identical_1000_wavelengths": "k_m = k_p = 1 and 2 pi",
                "held_out": "k_p = 1, k_m = sqrt(30 - 60i)",
                "convention": "e^{+i omega t}: k_p = omega/c, k_m = k_p sqrt(eps_r "
                              "- i sigma/(omega eps0)), eps0 = %r, c = %r" % (EPS0, C0),
            },
            "rules": {
                "seawater": "per frequency, rho one log-uniform draw in each "
                            "quarter of [1 m, 6 km]; z, |zp| log-uniform in "
                            "[1e-3, 1] m; random.Random(1000 + n), n = 0, 1, 2",
                "dry_ground_1GHz": "k_p rho one log-uniform draw in each fifth of "
                                   "[1, 400]; z, |zp| in [1e-3, 10^-0.5] m; seed 2000",
                "tiny_heights": "k_p rho one draw in each fifth of [1, 100]; "
                                "k_p z, k_p |zp| log-uniform in [1e-6, 10^-2.5], "
                                "first z = 0; seed 3000",
                "near_singular": "k_p rho, k_p z, k_p |zp| log-uniform in "
                                 "[10^-4.5, 10^-3.5]; seed 4000",
                "high_contrast": "k_p rho one draw in each fifth of [0.01, 30]; "
                                 "k_p z, k_p |zp| in [1e-3, 1]; seed 5000",
                "identical_1000_wavelengths": "rho = 1000 wavelengths * "
                                              "10^U(-0.05, 0.05), heights "
                                              "[1e-3, 10^0.5] wavelengths; seeds 6000, 6001",
                "held_out": "seed 9000; see held_out_cases()",
                "rounding": "every drawn value rounded to 4 significant digits",
            },
            "pole_check_|D(lam0)|/|km^2 gp(lam0)|": {
                "%r, %r" % (kp, km): v for (kp, km), v in pole.items()},
            "cross_check_tolerance": CROSS_TOL,
            "max_check_disagreement": worst[which],
            "max_check_disagreement_by_method_pair": {
                "%s vs %s" % k: v for k, v in by_method[which].items()},
            "generation_both_files": {"wall_seconds": round(elapsed),
                                      "cpu_seconds": round(cpu),
                                      "workers": args.workers},
        }

    for which, path, note in (
            ("main", OUT, "regimes beyond distinct_media.json: far seawater and "
                          "dry ground, tiny heights, near-singular corner, high "
                          "contrast, identical media at 1000 wavelengths"),
            ("held", OUT_HELD, "HELD-OUT medium k_m = sqrt(30 - 60i) k_p: judge "
                               "with it, never tune on it")):
        with open(path, "w") as fh:
            json.dump({"meta": meta(which, note), "records": recs[which]}, fh, indent=1)
            fh.write("\n")
    print("worst cross-check %.2e (main), %.2e (held-out); %d + %d records in %.0fs "
          "(%.0f s CPU)" % (worst["main"], worst["held"], len(recs["main"]),
                            len(recs["held"]), elapsed, cpu))


if __name__ == "__main__":
    main()
