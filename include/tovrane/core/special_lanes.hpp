// Four-lane J0 and H0^(1) for the point path's batched integrands.
//
// Each function repeats, lane by lane, the IEEE operations of the scalar
// routine it stands for (vx_contour::bessel_j0, vx_hankel::hankel1_0), so an
// ordinary lane gives the scalar value; exp, sin and cos are exp4 and
// sincos4, which differ from libm's in the last bit.  Lanes in another
// regime, or with arguments the scalar code treats specially, are cleared in
// `ok` and the caller recomputes them with the scalar routine.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <complex>
#include <cstdint>

#include "complex.hpp"
#include "lanes.hpp"
#include "special.hpp"

namespace vx_lanes {

inline V vmul(V a, V b) { return _mm256_mul_pd(a, b); }
inline V vadd(V a, V b) { return _mm256_add_pd(a, b); }
inline V vsub(V a, V b) { return _mm256_sub_pd(a, b); }
inline V vdiv(V a, V b) { return _mm256_div_pd(a, b); }
inline V vnot(V m) { return _mm256_xor_pd(m, all_lanes()); }
inline C4 sel(V mask, C4 a, C4 b) { return {sel(mask, a.re, b.re), sel(mask, a.im, b.im)}; }
// z * x for a real x, as std::complex<double> * double (both parts scaled).
inline C4 scale(C4 a, V x) { return {vmul(a.re, x), vmul(a.im, x)}; }

// exp(-y), cos x and sin x, four lanes at a time.
inline void exp_cos_sin(V x, V mexp_arg, V& e, V& c, V& s) {
    e = exp4(mexp_arg);
    sincos4(x, s, c);
}

// ---------------------------------------------------------------------------
// H0^(1), vx_hankel::hankel1_0's Taylor (1 <= r^2 < 2^10) and asymptotic
// (r^2 >= 2^10) regions; the power series (r < 1) and every argument the
// scalar code hands to xsf are left to the caller.

// vx_hankel::detail::poly_real<N> on four lanes.
template <int N>
inline void hankel_poly_real(const double* c, V wr, V wi, V& pr, V& pi) {
    const V vr = vsub(vmul(wr, wr), vmul(wi, wi)), vi = vmul(vmul(splat(2.0), wr), wi);
    constexpr int ne = (N + 1) / 2, no = N / 2;
    V er = splat(c[2 * (ne - 1)]), ei = splat(0.0);
    V orr = splat(no ? c[2 * no - 1] : 0.0), oi = splat(0.0);
    for (int k = ne - 2; k >= 0; --k) {
        const V t = vadd(vsub(vmul(er, vr), vmul(ei, vi)), splat(c[2 * k]));
        ei = vadd(vmul(er, vi), vmul(ei, vr));
        er = t;
    }
    for (int k = no - 2; k >= 0; --k) {
        const V t = vadd(vsub(vmul(orr, vr), vmul(oi, vi)), splat(c[2 * k + 1]));
        oi = vadd(vmul(orr, vi), vmul(oi, vr));
        orr = t;
    }
    pr = vadd(er, vsub(vmul(orr, wr), vmul(oi, wi)));
    pi = vadd(ei, vadd(vmul(orr, wi), vmul(oi, wr)));
}

inline C4 hankel_taylor(V x, V y, V r2) {
    namespace d = vx_hankel::detail;
    // cell index from the top bits of r^2 and the slope y / x, as the scalar code
    const __m256i bits = _mm256_castpd_si256(r2);
    __m256i n = _mm256_sub_epi64(_mm256_srli_epi64(bits, 52 - d::kMBits),
                                 _mm256_set1_epi64x((1023 + d::kE0) << d::kMBits));
    __m256i ia = _mm256_setzero_si256();
    for (int i = 1; i < d::kNA; ++i) {
        const V gt = _mm256_cmp_pd(y, vmul(x, splat(double(i) / d::kNA)), _CMP_GT_OQ);
        ia = _mm256_sub_epi64(ia, _mm256_castpd_si256(gt));  // true lanes are -1
    }
    n = _mm256_add_epi64(_mm256_slli_epi64(n, 2), ia);
    static_assert(d::kNA == 4, "the shift above multiplies by kNA");
    constexpr int node_stride = sizeof(d::Node) / sizeof(double);
    const __m256i nn = _mm256_mul_epu32(n, _mm256_set1_epi64x(node_stride));
    const double* nodes = &d::kNodes[0].zr;
    const V zr = _mm256_i64gather_pd(nodes, nn, 8);
    const V zi = _mm256_i64gather_pd(nodes + 1, nn, 8);
    // The coefficient rows of the four cells, transposed into one vector per
    // (term, part); lanes of one cell (the common case along a ray) take
    // broadcasts instead.
    static_assert(d::kNT % 2 == 0, "rows are read two terms at a time");
    alignas(32) std::int64_t cell[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(cell), n);
    const double* row[4];
    for (int l = 0; l < 4; ++l) row[l] = &d::kTaylor.c[cell[l]][0][0];
    const bool one_cell = cell[0] == cell[1] && cell[0] == cell[2] && cell[0] == cell[3];
    V cre[d::kNT], cim[d::kNT];
    for (int k = 0; k < d::kNT; k += 2) {
        if (one_cell) {
            cre[k] = _mm256_broadcast_sd(row[0] + 2 * k);
            cim[k] = _mm256_broadcast_sd(row[0] + 2 * k + 1);
            cre[k + 1] = _mm256_broadcast_sd(row[0] + 2 * k + 2);
            cim[k + 1] = _mm256_broadcast_sd(row[0] + 2 * k + 3);
        } else {
            // lane l: (re_k, im_k, re_k+1, im_k+1)
            const V a0 = _mm256_loadu_pd(row[0] + 2 * k), a1 = _mm256_loadu_pd(row[1] + 2 * k);
            const V a2 = _mm256_loadu_pd(row[2] + 2 * k), a3 = _mm256_loadu_pd(row[3] + 2 * k);
            const V t0 = _mm256_unpacklo_pd(a0, a1), t1 = _mm256_unpackhi_pd(a0, a1);
            const V t2 = _mm256_unpacklo_pd(a2, a3), t3 = _mm256_unpackhi_pd(a2, a3);
            cre[k] = _mm256_permute2f128_pd(t0, t2, 0x20);
            cre[k + 1] = _mm256_permute2f128_pd(t0, t2, 0x31);
            cim[k] = _mm256_permute2f128_pd(t1, t3, 0x20);
            cim[k + 1] = _mm256_permute2f128_pd(t1, t3, 0x31);
        }
    }
    auto coef = [&](int k, int part) { return part ? cim[k] : cre[k]; };

    const V tr = vsub(x, zr), ti = vsub(y, zi);
    const V t2r = vsub(vmul(tr, tr), vmul(ti, ti)), t2i = vmul(vmul(splat(2.0), tr), ti);
    const V vr = vsub(vmul(t2r, t2r), vmul(t2i, t2i)), vi = vmul(vmul(splat(2.0), t2r), t2i);
    V pr[4], pi[4];
    for (int m = 0; m < 4; ++m) {
        pr[m] = coef(d::kNT - 4 + m, 0);
        pi[m] = coef(d::kNT - 4 + m, 1);
    }
    for (int j = d::kNT / 4 - 2; j >= 0; --j)
        for (int m = 0; m < 4; ++m) {
            const V t = vadd(vsub(vmul(pr[m], vr), vmul(pi[m], vi)), coef(4 * j + m, 0));
            pi[m] = vadd(vadd(vmul(pr[m], vi), vmul(pi[m], vr)), coef(4 * j + m, 1));
            pr[m] = t;
        }
    V gr = pr[3], gi = pi[3];
    for (int m = 2; m >= 0; --m) {
        const V t = vadd(vsub(vmul(gr, tr), vmul(gi, ti)), pr[m]);
        gi = vadd(vadd(vmul(gr, ti), vmul(gi, tr)), pi[m]);
        gr = t;
    }
    V e, c, s;
    exp_cos_sin(x, _mm256_xor_pd(y, splat(-0.0)), e, c, s);
    const V cr = vmul(e, c), ci = vmul(e, s);
    return {vsub(vmul(gr, cr), vmul(gi, ci)), vadd(vmul(gr, ci), vmul(gi, cr))};
}

// vx_hankel::detail::series for r2 > 1e-300: the polynomials on the lanes,
// log and atan2 from libm lane by lane (the scalar code's calls).
inline C4 hankel_series(V x, V y, V r2) {
    namespace d = vx_hankel::detail;
    const V qr = vmul(vmul(splat(0.25), vsub(x, y)), vadd(x, y)), qi = vmul(vmul(splat(0.5), x), y);
    V jr, ji, sr, si;
    hankel_poly_real<d::kNS>(d::kSeries.j, qr, qi, jr, ji);
    hankel_poly_real<d::kNS - 1>(d::kSeries.s + 1, qr, qi, sr, si);
    {
        const V t = vsub(vmul(sr, qr), vmul(si, qi));
        si = vadd(vmul(sr, qi), vmul(si, qr));
        sr = t;
    }
    alignas(32) double xa[4], ya[4], ra[4], la[4], aa[4];
    _mm256_store_pd(xa, x);
    _mm256_store_pd(ya, y);
    _mm256_store_pd(ra, r2);
    for (int l = 0; l < 4; ++l) {
        la[l] = std::log(ra[l]);
        aa[l] = std::atan2(ya[l], xa[l]);
    }
    const V lr = vadd(vmul(splat(0.5), _mm256_load_pd(la)), splat(d::kSeriesLogShift));
    const V li = _mm256_load_pd(aa);
    const V tp = splat(d::kTwoOverPi);
    const V ar = vsub(splat(1.0), vmul(tp, li)), ai = vmul(tp, lr);
    return {vsub(vsub(vmul(jr, ar), vmul(ji, ai)), vmul(tp, si)),
            vadd(vadd(vmul(jr, ai), vmul(ji, ar)), vmul(tp, sr))};
}

inline C4 hankel_asymptotic(V x, V y, V r2) {
    namespace d = vx_hankel::detail;
    const V r = _mm256_sqrt_pd(r2), ir2 = vdiv(splat(1.0), r2);
    const V neg0 = splat(-0.0);
    const V wr = vmul(_mm256_xor_pd(y, neg0), ir2), wi = vmul(_mm256_xor_pd(x, neg0), ir2);
    const V far = ge(r2, splat(64.0 * 64.0));
    const int nfar = lanes(far);
    V sr, si;
    if (nfar == 0xF) {
        hankel_poly_real<d::kNL2>(d::kAsym.a, wr, wi, sr, si);
    } else if (nfar == 0) {
        hankel_poly_real<d::kNL>(d::kAsym.a, wr, wi, sr, si);
    } else {
        V fr, fi;
        hankel_poly_real<d::kNL2>(d::kAsym.a, wr, wi, fr, fi);
        hankel_poly_real<d::kNL>(d::kAsym.a, wr, wi, sr, si);
        sr = sel(far, fr, sr);
        si = sel(far, fi, si);
    }
    const V half = splat(0.5);
    const V a = _mm256_sqrt_pd(vmul(half, vadd(r, x))), b = vdiv(vmul(half, y), a);
    const V s = vdiv(splat(1.0), vmul(r, splat(1.7724538509055160273)));
    const V amb = vmul(vdiv(vmul(vadd(r, vsub(x, y)), half), a), s), apb = vmul(vadd(a, b), s);
    V e, cr, ci;
    exp_cos_sin(x, _mm256_xor_pd(y, splat(-0.0)), e, cr, ci);
    const V pr = vadd(vmul(amb, cr), vmul(apb, ci)), pi = vsub(vmul(amb, ci), vmul(apb, cr));
    return {vmul(vsub(vmul(pr, sr), vmul(pi, si)), e), vmul(vadd(vmul(pr, si), vmul(pi, sr)), e)};
}

// H0^(1)(z) on four lanes; lanes outside 1e-300 < |z|^2 < 1.7e308 within
// the sector 0 <= arg z <= pi/4 (and NaN) are cleared in ok.
inline C4 hankel1_0(C4 z, V& ok) {
    const V x = z.re, y = z.im;
    const V r2 = vadd(vmul(x, x), vmul(y, y));
    // the scalar code's test for its own regions, and r^2 > 1e-300 (no hypot)
    V mine = vand(vand(_mm256_cmp_pd(x, splat(1e-300), _CMP_GT_OQ), ge(y, splat(0.0))), le(y, x));
    mine = vand(mine, vand(lt(r2, splat(1.7e308)), _mm256_cmp_pd(r2, splat(1e-300), _CMP_GT_OQ)));
    ok = vand(ok, mine);
    const V ser = vand(mine, lt(r2, splat(0x1p0)));
    C4 hs{};
    if (lanes(ser)) {
        hs = hankel_series(sel(ser, x, splat(0.5)), sel(ser, y, splat(0.0)), sel(ser, r2, splat(0.25)));
        if (lanes(ser) == lanes(mine)) return hs;
        mine = _mm256_andnot_pd(ser, mine);
    }
    const V taylor = lt(r2, splat(0x1p10));
    const int nt = lanes(vand(taylor, mine)), na = lanes(vand(vnot(taylor), mine));
    // Lanes outside every region get harmless arguments (their values are
    // discarded) so no gather index leaves the table.
    const V xs = sel(mine, x, splat(2.0)), ys = sel(mine, y, splat(0.0));
    const V r2s = vadd(vmul(xs, xs), vmul(ys, ys));
    C4 h;
    if (na == 0) {
        h = hankel_taylor(xs, ys, sel(taylor, r2s, splat(2.0)));
    } else if (nt == 0) {
        h = hankel_asymptotic(xs, ys, r2s);
    } else {
        const V inT = vand(taylor, mine);
        const C4 ht = hankel_taylor(sel(inT, xs, splat(2.0)), sel(inT, ys, splat(0.0)), sel(inT, r2s, splat(4.0)));
        const C4 ha = hankel_asymptotic(xs, ys, r2s);
        h = sel(inT, ht, ha);
    }
    return sel(ser, hs, h);
}

// ---------------------------------------------------------------------------
// J0 of a real argument z >= 0 (the real axis): vx_bessel_j0_only<double>'s
// three regimes, each on the lanes of `in` (others get harmless values).

// the power series, nz = z^2 < 64
inline V bessel_j0_real_series(V z, V in) {
    const V w = vmul(splat(-0.25), vmul(z, z));
    V t0 = splat(1.0), s0 = t0, t1 = splat(0.5);
    V p0 = splat(1.0), p1 = splat(0.25);
    V active = in;
    const V tiny = splat(1e-38);
    for (int m = 1; m <= 79; ++m) {
        const double rm = vx_contour::VX_INV[m];
        t0 = vmul(t0, vmul(w, splat(rm * rm)));
        t1 = vmul(t1, vmul(vmul(w, splat(rm)), splat(vx_contour::VX_INV[m + 1])));
        s0 = sel(active, vadd(s0, t0), s0);
        const V a0 = vmul(t0, t0), a1 = vmul(t1, t1);
        p0 = _mm256_max_pd(a0, p0);  // std::max(p0, a0)
        p1 = _mm256_max_pd(a1, p1);
        active = _mm256_andnot_pd(vand(le(a0, vmul(tiny, p0)), le(a1, vmul(tiny, p1))), active);
        if (lanes(active) == 0) break;
    }
    return s0;
}

// Real and complex lanes under the same names, so that Miller's recurrence
// below is written once for both (as vx_bessel_miller<T>).
inline V add(V a, V b) { return vadd(a, b); }
inline V sub(V a, V b) { return vsub(a, b); }
inline V mul(V a, V b) { return vmul(a, b); }
inline V scale(V x, V a) { return vmul(a, x); }
inline V mag(V a) { return vabs(a); }                                   // vx_mag(double)
inline V mag(C4 a) { return _mm256_max_pd(vabs(a.re), vabs(a.im)); }  // vx_mag(cd), up to NaN
template <class T> T lane_const(double v);
template <> inline V lane_const<V>(double v) { return splat(v); }
template <> inline C4 lane_const<C4>(double v) { return {splat(v), splat(0.0)}; }
// 2^(1023 - e) for the biased exponent e of m >= 0: m times it lies in [1, 2)
// for normal m (0 for m >= 2^1023, which no caller passes).
inline V pow2_toward_one(V m) {
    const __m256i e = _mm256_srli_epi64(_mm256_castpd_si256(m), 52);
    return _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_sub_epi64(_mm256_set1_epi64x(2046), e), 52));
}
// a / d for a double a, as the scalar code divides (complex: __divdc3)
inline V quotient(double a, V d, V&) { return vdiv(splat(a), d); }
inline C4 quotient(double a, C4 d, V& ok) { return div(lane_const<C4>(a), d, ok); }

// vx_bessel_miller's J0, 64 <= nz < 625 on the lanes of `in`: each lane
// starts at its own n = M and keeps its seed until then.
template <class T>
inline T bessel_j0_miller(T z, V nz, V in, V& ok) {
    alignas(32) double azs[4], ms[4];
    _mm256_store_pd(azs, _mm256_sqrt_pd(nz));
    int mmax = 0;
    for (int l = 0; l < 4; ++l) {
        const int M = 2 * static_cast<int>(16.0 + 0.75 * azs[l]);
        ms[l] = M;
        if (M > mmax) mmax = M;
    }
    const V mv = _mm256_load_pd(ms);
    const T inv2z = quotient(2.0, z, ok);
    T fp1 = lane_const<T>(0.0), fn = lane_const<T>(1e-280), s = lane_const<T>(0.0), j0v = lane_const<T>(0.0);
    const V sc = splat(1e-250), big = splat(1e250);
    for (int n = mmax; n >= 1; --n) {
        const V act = vand(le(splat(double(n)), mv), in);
        if ((n & 1) == 0) s = sel(act, add(s, scale(splat(2.0), fn)), s);
        const T fm1 = sub(mul(scale(splat(double(n)), inv2z), fn), fp1);
        fp1 = sel(act, fn, fp1);
        fn = sel(act, fm1, fn);
        if (n == 1) j0v = fm1;
        const V grow = vand(act, _mm256_cmp_pd(mag(fm1), big, _CMP_GT_OQ));
        if (lanes(grow)) {
            fn = sel(grow, scale(sc, fn), fn);
            fp1 = sel(grow, scale(sc, fp1), fp1);
            s = sel(grow, scale(sc, s), s);
            j0v = sel(grow, scale(sc, j0v), j0v);
        }
    }
    s = add(s, j0v);
    // s ends far from 1 (the seed 1e-280 grows by ~J0 / J_M); the lanes'
    // division wants it near 1.  Scaling by a power of two k and back
    // again gives the unscaled quotient's bits.
    const V k = pow2_toward_one(mag(s));
    return scale(k, mul(j0v, quotient(1.0, scale(k, s), ok)));
}

// Hankel's asymptotic form, nz >= 625 (vx_bessel_pq with mu = 0, then the
// cos z / sin z combination), with sincos4.
inline V bessel_j0_real_asymptotic(V z, V in) {
    V P = splat(1.0), Q = splat(0.0), c = splat(1.0);
    const V iz = vdiv(splat(1.0), z);
    V prev = splat(HUGE_VAL);
    V active = in;
    for (int k = 1; k < vx_contour::VX_TAIL_KEEP; ++k) {
        const int kk = 2 * k - 1;
        c = vmul(c, vmul(splat((0.0 - static_cast<double>(kk * kk)) * 0.125 * vx_contour::VX_INV[k]), iz));
        const V m = vmul(c, c);
        active = _mm256_andnot_pd(ge(m, prev), active);  // the series starts to grow: stop before adding
        if (k & 1) {
            Q = sel(active, ((((k - 1) / 2) & 1) == 0) ? vadd(Q, c) : vsub(Q, c), Q);
        } else {
            P = sel(active, (((k / 2) & 1) == 0) ? vadd(P, c) : vsub(P, c), P);
        }
        prev = sel(active, m, prev);
        active = _mm256_andnot_pd(lt(m, splat(1e-40)), active);
        if (lanes(active) == 0) break;
    }
    V sz, cz;
    sincos4(z, sz, cz);
    const V pref = _mm256_sqrt_pd(vdiv(splat(1.0), vmul(splat(vx_contour::VX_PI), z)));
    return vmul(pref, vadd(vmul(vadd(P, Q), cz), vmul(vsub(P, Q), sz)));
}

inline V bessel_j0_real(V z, V nz, V in) {
    const V ser = vand(in, lt(nz, splat(64.0)));
    const V asy = vand(in, ge(nz, splat(625.0)));
    const V mil = _mm256_andnot_pd(vor(ser, asy), in);
    const V one = splat(1.0), ten = splat(10.0), thirty = splat(30.0);
    V out = one;
    // each regime gets its own lanes and a harmless argument elsewhere
    if (lanes(ser)) out = sel(ser, bessel_j0_real_series(sel(ser, z, one), ser), out);
    V unused = all_lanes();
    if (lanes(mil)) out = sel(mil, bessel_j0_miller<V>(sel(mil, z, ten), sel(mil, nz, splat(100.0)), mil, unused), out);
    if (lanes(asy)) out = sel(asy, bessel_j0_real_asymptotic(sel(asy, z, thirty), asy), out);
    return out;
}

// ---------------------------------------------------------------------------
// J0 of a complex argument: vx_contour::bessel_j0 for 1e-12 <= |x|^2 and
// either Im x != 0 and |x|^2 < 625 (the power series and Miller's
// recurrence of vx_bessel_j0_only<cd>) or Im x = 0 and |x| < 1e150
// (bessel_j0_real).

inline C4 bessel_j0(C4 x, V& ok) {
    const V nx = vadd(vmul(x.re, x.re), vmul(x.im, x.im));
    const V axis = eq(x.im, splat(0.0));
    const V above = ge(nx, splat(1e-12));
    const V on_axis = vand(vand(above, axis), lt(vabs(x.re), splat(1e150)));
    const V off_axis = vand(above, vnot(axis));
    const V mine = vand(off_axis, lt(nx, splat(64.0)));
    const V mil = vand(vand(off_axis, ge(nx, splat(64.0))), lt(nx, splat(625.0)));
    V ok_mil = all_lanes();
    C4 out = x;
    if (lanes(on_axis)) {
        const V j = bessel_j0_real(sel(on_axis, vabs(x.re), splat(1.0)), sel(on_axis, nx, splat(1.0)), on_axis);
        out = {sel(on_axis, j, x.re), sel(on_axis, splat(0.0), x.im)};
    }
    // J0 is even: the right half-plane, as the scalar code (-x is exact)
    const C4 z = sel(lt(x.re, splat(0.0)), neg(x), x);
    if (lanes(mil)) {
        const C4 zm = sel(mil, z, C4{splat(10.0), splat(1.0)});
        out = sel(mil, bessel_j0_miller<C4>(zm, sel(mil, nx, splat(101.0)), mil, ok_mil), out);
    }
    ok = vand(ok, vor(vor(mine, on_axis), vand(mil, ok_mil)));
    if (lanes(mine) == 0) return out;
    const C4 w = scale(mul(z, z), splat(-0.25));
    C4 t0 = {splat(1.0), splat(0.0)}, s0 = t0;
    C4 t1 = {splat(0.5), splat(0.0)};
    V p0 = splat(1.0), p1 = splat(0.25);
    V active = mine;
    const V tiny = splat(1e-38);
    for (int m = 1; m <= 79; ++m) {
        const double rm = vx_contour::VX_INV[m];
        t0 = mul(t0, scale(w, splat(rm * rm)));
        t1 = mul(t1, scale(scale(w, splat(rm)), splat(vx_contour::VX_INV[m + 1])));
        s0 = sel(active, add(s0, t0), s0);
        const V a0 = vadd(vmul(t0.re, t0.re), vmul(t0.im, t0.im));
        const V a1 = vadd(vmul(t1.re, t1.re), vmul(t1.im, t1.im));
        p0 = _mm256_max_pd(a0, p0);  // std::max(p0, a0): p0 unless p0 < a0
        p1 = _mm256_max_pd(a1, p1);
        const V stop = vand(le(a0, vmul(tiny, p0)), le(a1, vmul(tiny, p1)));
        active = _mm256_andnot_pd(stop, active);
        if (lanes(active) == 0) break;
    }
    return sel(mine, s0, out);
}

}  // namespace vx_lanes
