// Four-lane (AVX2) complex arithmetic for the point path's Gauss panels.
//
// Each operation repeats, lane by lane, the IEEE operations of the scalar
// code it stands for, so an ordinary lane gives the scalar result bit for
// bit.  Where the scalar code would take another route (libgcc's scaled
// division, libm's csqrt, __muldc3's NaN recovery, cexp's overflow
// scaling) the operation clears the lane's bit in `ok`; the caller then
// recomputes that lane with the scalar code.  The one deliberate difference
// is exp/sin/cos: exp4 and sincos4 (about half an ulp, not libm's rounding).
#pragma once

#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <complex>

#include "_expsincos4_inline.hpp"

namespace vx_lanes {

using cd = std::complex<double>;
using V = __m256d;

struct C4 {
    V re, im;
};

inline V splat(double x) { return _mm256_set1_pd(x); }
inline V vabs(V x) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x); }
inline V vand(V a, V b) { return _mm256_and_pd(a, b); }
inline V vor(V a, V b) { return _mm256_or_pd(a, b); }
inline V sel(V mask, V if_true, V if_false) { return _mm256_blendv_pd(if_false, if_true, mask); }
inline V lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
inline V le(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
inline V ge(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
inline V eq(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
inline int lanes(V mask) { return _mm256_movemask_pd(mask); }
inline V all_lanes() { return _mm256_castsi256_pd(_mm256_set1_epi64x(-1)); }

inline C4 splat(const cd& z) { return {splat(z.real()), splat(z.imag())}; }
inline C4 add(C4 a, C4 b) { return {_mm256_add_pd(a.re, b.re), _mm256_add_pd(a.im, b.im)}; }
inline C4 sub(C4 a, C4 b) { return {_mm256_sub_pd(a.re, b.re), _mm256_sub_pd(a.im, b.im)}; }
inline C4 neg(C4 a) {
    const V s = splat(-0.0);
    return {_mm256_xor_pd(a.re, s), _mm256_xor_pd(a.im, s)};
}
// double * complex: both parts scaled, no cross terms.
inline C4 scale(V x, C4 a) { return {_mm256_mul_pd(a.re, x), _mm256_mul_pd(a.im, x)}; }

// g++'s inline complex product (a c - b d, a d + b c).  It calls __muldc3
// only when both parts come out NaN; such a lane is non-finite here too and
// the callers' final finiteness check sends it to the scalar code.
inline C4 mul(C4 x, C4 y) {
    return {_mm256_sub_pd(_mm256_mul_pd(x.re, y.re), _mm256_mul_pd(x.im, y.im)),
            _mm256_add_pd(_mm256_mul_pd(x.re, y.im), _mm256_mul_pd(x.im, y.re))};
}

inline V finite(V x) { return lt(vabs(x), splat(DBL_MAX * 2.0)); }  // false for inf and NaN
inline V finite(C4 z) { return vand(finite(z.re), finite(z.im)); }

// |x| is 0 or within [lo, hi].
inline V zero_or_within(V ax, double lo, double hi) {
    return vand(vor(eq(ax, _mm256_setzero_pd()), ge(ax, splat(lo))), le(ax, splat(hi)));
}

// libgcc's __divdc3 (Smith's method) on lanes where none of its scalings or
// its subnormal-ratio variant can change a bit: all parts 0 or within
// [2^-500, 2^300], the larger denominator part at least 2^-100, the ratio 0
// or at least 2^-400.  Then every product and sum below is normal or an
// exact zero, so the power-of-two scalings __divdc3 may apply first cancel
// exactly, and with ratio = 0 its variant form gives the same bits.
inline C4 div(C4 n, C4 d, V& ok) {
    const V a = n.re, b = n.im, c = d.re, e = d.im;
    const V ac = vabs(c), ae = vabs(e);
    const V first = lt(ac, ae);  // |c| < |d|: ratio = c / d
    const V p = sel(first, c, e), q = sel(first, e, c);
    const V ratio = _mm256_div_pd(p, q);
    const V denom = _mm256_add_pd(_mm256_mul_pd(p, ratio), q);
    const V s = sel(first, a, b), t = sel(first, b, a);
    const V tr = _mm256_mul_pd(t, ratio);
    // first: x = (a r + b), y = (b r - a); else x = (b r + a), y = (b - a r)
    const V xn = _mm256_add_pd(_mm256_mul_pd(s, ratio), t);
    const V yn = sel(first, _mm256_sub_pd(tr, s), _mm256_sub_pd(s, tr));
    V good = vand(zero_or_within(vabs(a), 0x1p-500, 0x1p300), zero_or_within(vabs(b), 0x1p-500, 0x1p300));
    good = vand(good, vand(zero_or_within(ac, 0x1p-500, 0x1p300), zero_or_within(ae, 0x1p-500, 0x1p300)));
    good = vand(good, ge(_mm256_max_pd(ac, ae), splat(0x1p-100)));
    good = vand(good, zero_or_within(vabs(ratio), 0x1p-400, 2.0));
    ok = vand(ok, good);
    return {_mm256_div_pd(xn, denom), _mm256_div_pd(yn, denom)};
}

// 1 / d as conj(d) / |d|^2: one real division where Smith's method takes
// three, a few roundings instead of one or two.  Lanes where |d|^2 or a
// part of the result could leave the normal range (parts not 0 or within
// [2^-500, 2^300], the larger part below 2^-100) are cleared in ok.
inline C4 recip(C4 d, V& ok) {
    const V ac = vabs(d.re), ae = vabs(d.im);
    V good = vand(zero_or_within(ac, 0x1p-500, 0x1p300), zero_or_within(ae, 0x1p-500, 0x1p300));
    good = vand(good, ge(_mm256_max_pd(ac, ae), splat(0x1p-100)));
    ok = vand(ok, good);
    const V s = _mm256_div_pd(splat(1.0), _mm256_fmadd_pd(d.re, d.re, _mm256_mul_pd(d.im, d.im)));
    return {_mm256_mul_pd(d.re, s), _mm256_mul_pd(_mm256_xor_pd(d.im, splat(-0.0)), s)};
}

// Products of values within [2^-500, 2^300] and reciprocals of such values
// stay far inside the normal range, except a product of two tiny parts: a
// result part that is neither 0 nor at least 2^-900 clears the lane.
inline V normal_or_zero(C4 z) {
    return vand(zero_or_within(vabs(z.re), 0x1p-900, DBL_MAX), zero_or_within(vabs(z.im), 0x1p-900, DBL_MAX));
}

// vx_branch::principal_sqrt's short form; lanes it would hand to std::sqrt
// (zeros, tiny, huge, non-finite parts) are cleared in ok.
inline C4 principal_sqrt(C4 w, V& ok) {
    const V x = w.re, y = w.im;
    const V ax = vabs(x), ay = vabs(y);
    const V big = splat(1e150), tiny = splat(1e-150);
    const V inside = vand(vand(lt(ax, big), lt(ay, big)), vor(ge(ax, tiny), ge(ay, tiny)));
    ok = vand(ok, inside);
    const V r = _mm256_sqrt_pd(_mm256_fmadd_pd(x, x, _mm256_mul_pd(y, y)));
    const V pos = ge(x, _mm256_setzero_pd());
    // x >= 0: u = sqrt((r + x) / 2), (u, y / 2u); else v = sqrt((r - x) / 2), (|y| / 2v, v with y's sign)
    const V u = _mm256_sqrt_pd(_mm256_mul_pd(splat(0.5), sel(pos, _mm256_add_pd(r, x), _mm256_sub_pd(r, x))));
    const V other = _mm256_div_pd(sel(pos, y, ay), _mm256_mul_pd(splat(2.0), u));
    const V sign = splat(-0.0);
    const V u_signed = _mm256_or_pd(_mm256_andnot_pd(sign, u), _mm256_and_pd(sign, y));
    return {sel(pos, u, other), sel(pos, other, u_signed)};
}

// vx_branch::gamma_cut, four lanes.
inline C4 gamma_cut(C4 lam, const cd& k, V& ok) {
    const C4 kk = splat(k);
    const C4 mj = {splat(-0.0), splat(-1.0)};  // -i as the scalar code forms it
    const C4 pj = {splat(0.0), splat(1.0)};
    const C4 b = principal_sqrt(mul(mj, sub(lam, kk)), ok);
    const C4 a = principal_sqrt(mul(pj, add(lam, kk)), ok);
    return mul(a, b);
}

// vx_branch::gamma_cut from one square root: gamma^2 = A B with
// A = -i(lam - k), B = i(lam + k), so gamma = +-sqrt((lam - k)(lam + k)),
// the sign that of sqrt(A) sqrt(B).  That product leaves the principal
// branch exactly when arg A + arg B leaves (-pi, pi]: A and B in the
// same half-plane with Im(A B) of the other sign.  Im A = -Re(lam - k) and
// Im B = Re(lam + k) have exact signs; Im(A B) is trusted only when it
// clears the rounding of its two terms.  Lanes where a sign is 0 or not
// certain (the real axis against a real k, for one) take gamma_cut; the
// value differs from it by rounding only.
inline C4 gamma_one_root(C4 lam, const cd& k, V& ok) {
    const C4 kk = splat(k);
    const C4 dm = sub(lam, kk), dp = add(lam, kk);
    const V t1 = _mm256_mul_pd(dm.re, dp.im), t2 = _mm256_mul_pd(dm.im, dp.re);
    const C4 ab = {_mm256_sub_pd(_mm256_mul_pd(dm.re, dp.re), _mm256_mul_pd(dm.im, dp.im)), _mm256_add_pd(t1, t2)};
    const V zero = _mm256_setzero_pd();
    const V ima = _mm256_xor_pd(dm.re, splat(-0.0)), imb = dp.re;
    const V sure = vand(vand(lt(_mm256_mul_pd(splat(8.0 * DBL_EPSILON), _mm256_add_pd(vabs(t1), vabs(t2))), vabs(ab.im)),
                             _mm256_cmp_pd(ima, zero, _CMP_NEQ_OQ)),
                        _mm256_cmp_pd(imb, zero, _CMP_NEQ_OQ));
    V ok_root = ok;
    C4 g = principal_sqrt(ab, ok_root);
    const V upper = vand(lt(zero, ima), lt(zero, imb)), lower = vand(lt(ima, zero), lt(imb, zero));
    const V flip = vor(vand(upper, lt(ab.im, zero)), vand(lower, lt(zero, ab.im)));
    g = {_mm256_xor_pd(g.re, vand(flip, splat(-0.0))), _mm256_xor_pd(g.im, vand(flip, splat(-0.0)))};
    const V fast = vand(sure, ok_root);
    if (lanes(fast) == 0xF) return g;
    V ok_slow = ok;
    const C4 slow = gamma_cut(lam, k, ok_slow);
    ok = vor(vand(ok, fast), ok_slow);
    return {sel(fast, g.re, slow.re), sel(fast, g.im, slow.im)};
}

// cexp's finite branch, exp(re) (cos im, sin im), with exp4 and sincos4
// (sincos4 keeps a tiny imaginary part as sine and 1 as cosine, as cexp
// does).  Lanes where cexp scales (re > 709) or meets non-finite parts are
// cleared in ok; they get harmless arguments here.
inline C4 exp(C4 z, V& ok) {
    ok = vand(ok, vand(vand(le(z.re, splat(709.0)), finite(z.re)), finite(z.im)));
    V s, c;
    sincos4(sel(ok, z.im, _mm256_setzero_pd()), s, c);
    const V ex = exp4(sel(ok, z.re, _mm256_setzero_pd()));
    return {_mm256_mul_pd(ex, c), _mm256_mul_pd(ex, s)};
}

// Four complex values from / to interleaved storage (re, im, re, im, ...).
inline C4 load(const cd* p) {
    const V lo = _mm256_loadu_pd(reinterpret_cast<const double*>(p));      // r0 i0 r1 i1
    const V hi = _mm256_loadu_pd(reinterpret_cast<const double*>(p + 2));  // r2 i2 r3 i3
    const V re = _mm256_unpacklo_pd(lo, hi);                                // r0 r2 r1 r3
    const V im = _mm256_unpackhi_pd(lo, hi);                                // i0 i2 i1 i3
    return {_mm256_permute4x64_pd(re, 0xD8), _mm256_permute4x64_pd(im, 0xD8)};
}

inline void lane_parts(C4 z, double* re, double* im) {
    _mm256_storeu_pd(re, z.re);
    _mm256_storeu_pd(im, z.im);
}

}  // namespace vx_lanes
