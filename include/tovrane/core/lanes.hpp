// Four-lane (AVX2) complex arithmetic for the point path's Gauss panels.
//
// Each operation repeats, lane by lane, the IEEE operations of the scalar
// code it stands for, so an ordinary lane gives the scalar result bit for
// bit.  Where the scalar code would take another route (libgcc's scaled
// division, libm's csqrt, __muldc3's NaN recovery, cexp's overflow
// scaling) the operation clears the lane's bit in `ok`; the caller then
// recomputes that lane with the scalar code.  The one deliberate difference
// is exp/sin/cos: exp4 and sincos4 (about half an ulp, not libm's rounding).
//
// exp4 and sincos4 come first; glibc's libmvec (four-wide AVX2 exp, sin and
// cos) is declared here for the member sums, which use it without
// -ffast-math (that would also give up full-range complex arithmetic and NaN
// propagation).
#pragma once

#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>

#include "branch_cut.hpp"

extern "C" {
__m256d _ZGVdN4v_exp(__m256d);
__m256d _ZGVdN4v_sin(__m256d);
__m256d _ZGVdN4v_cos(__m256d);
}

// Four-lane exp and sincos of our own (AVX2 + FMA), about half an ulp.
//
// libm is called once per lane on the point path's hot loops (the kernel's
// height factor, H0^(1)'s exp(iz)); these do the same work four at a time.
// Each routine handles its safe range on the lanes: there every
// intermediate is a normal number and the reduction is exact or carried in
// two parts.  Any lane outside (huge or tiny results, subnormals, NaN, inf,
// arguments too large for the reduction) is recomputed by libm, so such
// lanes get exactly the scalar code's value.
namespace vx_lanes {
namespace elem {

// Wide (quad where available) arithmetic for the tables, evaluated once at
// compile time.
#ifdef __SIZEOF_FLOAT128__
using Wide = __float128;
#else
using Wide = long double;
#endif

// ---------------------------------------------------------------------------
// exp(x) = 2^k 2^(j/N) exp(r),  x = (k N + j) ln2 / N + r,  |r| <= ln2 / 2N.
inline constexpr int kExpBits = 7;
inline constexpr int kExpN = 1 << kExpBits;
// ln2 / N in two parts (the second holds the bits the first cannot); with
// FMA the first product needs no trailing zeros (see exp4).
inline constexpr double kLn2N_hi = 0x1.62e42fefa39efp-1 / kExpN;
inline constexpr double kLn2N_lo = 0x1.abc9e3b39803fp-56 / kExpN;
inline constexpr double kInvLn2N = 0x1.71547652b82fep0 * kExpN;
// Lanes with |x| above this go to libm: beyond it exp overflows or its
// value (or the scale 2^k) is no longer a normal number.
inline constexpr double kExpMax = 708.0;

// 2^(j/N) = hi + lo, hi rounded to nearest and lo the rest to ~2^-110.
struct ExpTable {
    double hi[kExpN];
    double lo[kExpN];
};
constexpr ExpTable make_exp_table() {
    ExpTable t{};
    const Wide ln2 = Wide(0x1.62e42fefa39efp-1) + Wide(0x1.abc9e3b39803fp-56) +
                     Wide(0x1.7b57a079a1934p-111);
    for (int j = 0; j < kExpN; ++j) {
        const Wide a = ln2 * j / kExpN;  // in [0, ln2): the Taylor series converges fast
        Wide term = 1, sum = 1;
        for (int n = 1; n < 40; ++n) {
            term = term * a / n;
            sum += term;
        }
        const double hi = double(sum);
        t.hi[j] = hi;
        t.lo[j] = double(sum - Wide(hi));
    }
    return t;
}
inline constexpr ExpTable kExpTable = make_exp_table();

// ---------------------------------------------------------------------------
// sin and cos: x = n pi/2 + r, |r| <= pi/4 (plus a hair), r carried as
// rh + rl; the quadrant n mod 4 picks and signs the two kernels.
inline constexpr double kPio2_1 = 0x1.921fb54442d18p0;
inline constexpr double kPio2_2 = 0x1.1a62633145c07p-54;
inline constexpr double kPio2_3 = -0x1.f1976b7ed8fbcp-110;
inline constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
// Above this |x| goes to libm (whose reduction covers the whole range).
// Below it n < 2^28, x - n p1 is exact and n p3 holds the remaining bits.
inline constexpr double kSinCosMax = 0x1p28;
// Below this sin x = x and cos x = 1 after rounding (libm returns the same).
inline constexpr double kSinCosTiny = 0x1p-27;
// fdlibm's minimax kernels on [-pi/4, pi/4] (sin: x + x^3 S(x^2); cos: 1 - x^2/2 + x^4 C(x^2)).
inline constexpr double kS[6] = {-1.66666666666666324348e-01, 8.33333333332248946124e-03,
                                 -1.98412698298579493134e-04, 2.75573137070700676789e-06,
                                 -2.50507602534068634195e-08, 1.58969099521155010221e-10};
inline constexpr double kC[6] = {4.16666666666666019037e-02, -1.38888888888741095749e-03,
                                 2.48015872894767294178e-05, -2.75573143513906633035e-07,
                                 2.08757232129817482790e-09, -1.13596475577881948265e-11};

// Round to the nearest integer (ties to even) for |v| < 2^51: the result as
// a double, and its low 64 bits as a two's-complement integer.
inline __m256d round_shift(__m256d v, __m256i& ki) {
    const __m256d shift = _mm256_set1_pd(0x1.8p52);
    const __m256d s = _mm256_add_pd(v, shift);
    ki = _mm256_sub_epi64(_mm256_castpd_si256(s), _mm256_castpd_si256(shift));
    return _mm256_sub_pd(s, shift);
}

}  // namespace elem

// exp on four lanes.  Safe lanes: |x| <= 708, where the result and the
// scale 2^k are normal; the rest (and NaN) take std::exp.
__attribute__((always_inline)) inline __m256d exp4(__m256d x) {
    using namespace elem;
    const __m256d ax = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
    const __m256d safe = _mm256_cmp_pd(ax, _mm256_set1_pd(kExpMax), _CMP_LE_OQ);
    const __m256d xs = _mm256_blendv_pd(_mm256_setzero_pd(), x, safe);
    __m256i ki;
    const __m256d kd = round_shift(_mm256_mul_pd(xs, _mm256_set1_pd(kInvLn2N)), ki);
    // x - kd hi is exact: kd hi is a multiple of 2^-60, |x - kd hi| < 2^-8,
    // and x itself (|x| >= ln2 / 2N when kd != 0) has no bits below 2^-61.
    __m256d r = _mm256_fnmadd_pd(kd, _mm256_set1_pd(kLn2N_hi), xs);
    r = _mm256_fnmadd_pd(kd, _mm256_set1_pd(kLn2N_lo), r);
    // exp(r) - 1, Taylor to r^5 (|r| <= 2.8e-3: the next term is 6e-19 of the result)
    __m256d p = _mm256_fmadd_pd(r, _mm256_set1_pd(1.0 / 120), _mm256_set1_pd(1.0 / 24));
    p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 6));
    p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0.5));
    p = _mm256_fmadd_pd(_mm256_mul_pd(p, r), r, r);
    // table index j = ki mod N and biased exponent (k + 1023); ki + 1023 N
    // is positive for |x| <= 708, so the logical shift is a floor.
    const __m256i j = _mm256_and_si256(ki, _mm256_set1_epi64x(kExpN - 1));
    const __m256i e = _mm256_srli_epi64(_mm256_add_epi64(ki, _mm256_set1_epi64x(1023 * kExpN)), kExpBits);
    const __m256d th = _mm256_i64gather_pd(kExpTable.hi, j, 8);
    const __m256d tl = _mm256_i64gather_pd(kExpTable.lo, j, 8);
    // 2^(j/N) exp(r) = hi + (hi p + lo): one rounding at the end
    const __m256d m = _mm256_add_pd(th, _mm256_fmadd_pd(th, p, tl));
    __m256d y = _mm256_mul_pd(m, _mm256_castsi256_pd(_mm256_slli_epi64(e, 52)));
    const int bad = _mm256_movemask_pd(safe) ^ 0xF;
    if (bad) {
        alignas(32) double xa[4], ya[4];
        _mm256_store_pd(xa, x);
        _mm256_store_pd(ya, y);
        for (int l = 0; l < 4; ++l)
            if (bad & (1 << l)) ya[l] = std::exp(xa[l]);
        y = _mm256_load_pd(ya);
    }
    return y;
}

// sin and cos on four lanes.  Safe lanes: |x| <= 2^28 (tiny ones, zeros
// included, return x and 1); the rest (and NaN, inf) take libm's sincos.
__attribute__((always_inline)) inline void sincos4(__m256d x, __m256d& s_out, __m256d& c_out) {
    using namespace elem;
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d ax = _mm256_andnot_pd(sign, x);
    const __m256d safe = _mm256_cmp_pd(ax, _mm256_set1_pd(kSinCosMax), _CMP_LE_OQ);
    const __m256d tiny = _mm256_cmp_pd(ax, _mm256_set1_pd(kSinCosTiny), _CMP_LT_OQ);
    const __m256d xs = _mm256_blendv_pd(_mm256_setzero_pd(), x, safe);
    __m256i ki;
    const __m256d kd = round_shift(_mm256_mul_pd(xs, _mm256_set1_pd(kTwoOverPi)), ki);
    // x - n p1 is exact: n p1 is a multiple of 2^-52, |x - n p1| < 1 and
    // x (|x| >= pi/4 when n != 0) has no bits below 2^-53.
    const __m256d r1 = _mm256_fnmadd_pd(kd, _mm256_set1_pd(kPio2_1), xs);
    const __m256d p2 = _mm256_set1_pd(kPio2_2);
    const __m256d th = _mm256_mul_pd(kd, p2);
    const __m256d tl = _mm256_fmsub_pd(kd, p2, th);  // n p2 = th + tl exactly
    // rh + e = r1 - th exactly (two-sum: either term may be the larger)
    const __m256d rh = _mm256_sub_pd(r1, th);
    const __m256d bv = _mm256_sub_pd(r1, rh);
    const __m256d av = _mm256_add_pd(rh, bv);
    const __m256d e = _mm256_add_pd(_mm256_sub_pd(r1, av), _mm256_sub_pd(bv, th));
    const __m256d rl = _mm256_fnmadd_pd(kd, _mm256_set1_pd(kPio2_3), _mm256_sub_pd(e, tl));
    // one normalised pair (|rl| <= ulp(rh) afterwards)
    const __m256d r = _mm256_add_pd(rh, rl);
    const __m256d y = _mm256_sub_pd(rl, _mm256_sub_pd(r, rh));

    const __m256d z = _mm256_mul_pd(r, r);
    const __m256d half = _mm256_set1_pd(0.5);
    // sin(r + y) = r - ((z (y/2 - v S') - y) - v S1), v = r z  (fdlibm's __kernel_sin)
    __m256d ps = _mm256_fmadd_pd(z, _mm256_set1_pd(kS[5]), _mm256_set1_pd(kS[4]));
    ps = _mm256_fmadd_pd(z, ps, _mm256_set1_pd(kS[3]));
    ps = _mm256_fmadd_pd(z, ps, _mm256_set1_pd(kS[2]));
    ps = _mm256_fmadd_pd(z, ps, _mm256_set1_pd(kS[1]));
    const __m256d v = _mm256_mul_pd(z, r);
    const __m256d sr = _mm256_sub_pd(
        r, _mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(z, _mm256_sub_pd(_mm256_mul_pd(half, y), _mm256_mul_pd(v, ps))), y),
                         _mm256_mul_pd(v, _mm256_set1_pd(kS[0]))));
    // cos(r + y) = w + (((1 - w) - z/2) + (z q - r y)), w = 1 - z/2  (fdlibm's __kernel_cos)
    __m256d pc = _mm256_fmadd_pd(z, _mm256_set1_pd(kC[5]), _mm256_set1_pd(kC[4]));
    pc = _mm256_fmadd_pd(z, pc, _mm256_set1_pd(kC[3]));
    pc = _mm256_fmadd_pd(z, pc, _mm256_set1_pd(kC[2]));
    pc = _mm256_fmadd_pd(z, pc, _mm256_set1_pd(kC[1]));
    pc = _mm256_fmadd_pd(z, pc, _mm256_set1_pd(kC[0]));
    const __m256d q = _mm256_mul_pd(z, pc);
    const __m256d hz = _mm256_mul_pd(half, z);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d w = _mm256_sub_pd(one, hz);
    const __m256d cr = _mm256_add_pd(
        w, _mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(one, w), hz), _mm256_sub_pd(_mm256_mul_pd(z, q), _mm256_mul_pd(r, y))));
    // quadrant n mod 4: odd ones swap the kernels; sin negates for 2 and 3, cos for 1 and 2
    const __m256i qd = ki;
    const __m256d odd = _mm256_castsi256_pd(_mm256_sub_epi64(_mm256_setzero_si256(),
                                                             _mm256_and_si256(qd, _mm256_set1_epi64x(1))));
    const __m256d sneg = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_and_si256(qd, _mm256_set1_epi64x(2)), 62));
    const __m256d cneg = _mm256_castsi256_pd(_mm256_slli_epi64(
        _mm256_and_si256(_mm256_add_epi64(qd, _mm256_set1_epi64x(1)), _mm256_set1_epi64x(2)), 62));
    __m256d sv = _mm256_xor_pd(_mm256_blendv_pd(sr, cr, odd), sneg);
    __m256d cv = _mm256_xor_pd(_mm256_blendv_pd(cr, sr, odd), cneg);
    sv = _mm256_blendv_pd(sv, x, tiny);
    cv = _mm256_blendv_pd(cv, one, tiny);
    const int bad = _mm256_movemask_pd(safe) ^ 0xF;
    if (bad) {
        alignas(32) double xa[4], sa[4], ca[4];
        _mm256_store_pd(xa, x);
        _mm256_store_pd(sa, sv);
        _mm256_store_pd(ca, cv);
        for (int l = 0; l < 4; ++l)
            if (bad & (1 << l)) ::sincos(xa[l], &sa[l], &ca[l]);
        sv = _mm256_load_pd(sa);
        cv = _mm256_load_pd(ca);
    }
    s_out = sv;
    c_out = cv;
}

}  // namespace vx_lanes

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
