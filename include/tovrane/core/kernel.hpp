// The media and the spectral kernel F_c shared by both paths, with its
// J0-weighted form for the head and real axis.
#pragma once

#include <immintrin.h>

#include <complex>
#include <type_traits>

#include "branch_cut.hpp"
#include "complex.hpp"
#include "counters.hpp"
#include "lanes.hpp"
#include "quadrature.hpp"
#include "special.hpp"
#include "special_lanes.hpp"

namespace vx680 {

using vx_branch::gamma_cut;
using vx_contour::cd;

// The media as the kernel needs them.
struct Media {
    cd k_p;
    cd k_m;
    cd kp2;
    cd km2;
    cd dk2;  // km2 - kp2 = g_p^2 - g_m^2
};
inline Media media_of(const cd& k_p, const cd& k_m) {
    const cd kp2 = k_p * k_p, km2 = k_m * k_m;
    return {k_p, k_m, kp2, km2, km2 - kp2};
}
inline Media media_of(double k_p, const cd& k_m) { return media_of(cd(k_p, 0.0), k_m); }

// The spectral kernel: the one statement of F_c, used by both paths.  NC is
// the number of components; `pre` is 2 lam times the height factor E =
// exp(zp g_m - z g_p) (the column path applies E per member and passes
// 2 lam).  Component order (u, v, w, -g_p w, -g_p g_m v, g_m w).
struct SixKernel {
    static constexpr int NC = 6;
    static constexpr bool has_factors4 = true;  // the four-lane twin below
    static void factors(const cd& pre, const cd& g_p, const cd& g_m, const Media& md, cd* out) {
        const cd sum = g_p + g_m;
        const cd u = pre / sum;
        const cd v = pre / (md.km2 * g_p + md.kp2 * g_m);
        // g_p - g_m written as (k_m^2 - k_p^2) / (g_p + g_m): the difference
        // cancels (by |lam|^2 / |k_m^2 - k_p^2| at large lam, 1e7 near the
        // corner R -> 0), the quotient does not.
        const cd w = (md.dk2 / sum) * v;
        out[0] = u;
        out[1] = v;
        out[2] = w;
        out[3] = (-g_p) * w;
        out[4] = (-(g_p * g_m)) * v;
        out[5] = g_m * w;
    }
    // factors() on four lanes: the same formulas, the two denominators
    // inverted once each (two real divisions instead of nine; the values
    // move by a few roundings).
    static void factors4(vx_lanes::C4 pre, vx_lanes::C4 g_p, vx_lanes::C4 g_m, const Media& md,
                         vx_lanes::C4* out, __m256d& ok) {
        using namespace vx_lanes;
        const C4 sum = add(g_p, g_m);
        const C4 inv_sum = recip(sum, ok);
        const C4 inv_den = recip(add(mul(splat(md.km2), g_p), mul(splat(md.kp2), g_m)), ok);
        const C4 u = mul(pre, inv_sum);
        const C4 v = mul(pre, inv_den);
        const C4 w = mul(mul(splat(md.dk2), inv_sum), v);
        ok = vand(ok, vand(normal_or_zero(u), vand(normal_or_zero(v), normal_or_zero(w))));
        out[0] = u;
        out[1] = v;
        out[2] = w;
        out[3] = mul(neg(g_p), w);
        out[4] = mul(neg(mul(g_p, g_m)), v);
        out[5] = mul(g_m, w);
    }
};

template <class K, class = void>
struct vx_has_factors4 : std::false_type {};
// Asked of a flag, not of &K::factors4: the pointer's __m256d parameter
// made g++ warn about ignored vector attributes.
template <class K>
struct vx_has_factors4<K, std::enable_if_t<K::has_factors4>> : std::true_type {};

// The kernel at one lam for one (z, zp), without Bessel factor.
// The batched kernel (eval_nodes, kernel4) takes its height factor from
// vx_lanes::exp (exp4, sincos4: about half an ulp) instead of libm's cexp.
template <class Kern>
struct Core {
    static constexpr int NC = Kern::NC;
    double z;
    double zp;
    Media md;

    void operator()(const cd& lam, cd* out) const {
        VX_COUNT(++vx_count::kernel[vx_count::piece]);
        const cd g_p = gamma_cut(lam, md.k_p);
        const cd g_m = gamma_cut(lam, md.k_m);
        const cd E = std::exp(zp * g_m - z * g_p);
        Kern::factors((2.0 * E) * lam, g_p, g_m, md, out);
    }

    // The kernel at four nodes L in lanes; lanes the four-wide code cannot
    // take as the scalar code would are cleared in ok.
    void kernel4(const vx_lanes::C4& L, vx_lanes::C4* f, __m256d& ok) const {
        using namespace vx_lanes;
        const C4 g_p = gamma_one_root(L, md.k_p, ok);
        const C4 g_m = gamma_one_root(L, md.k_m, ok);
        const C4 arg = sub(scale(splat(zp), g_m), scale(splat(z), g_p));
        const C4 E = vx_lanes::exp(arg, ok);
        Kern::factors4(mul(scale(splat(2.0), E), L), g_p, g_m, md, f, ok);
        for (int c = 0; c < NC; ++c) ok = vand(ok, finite(f[c]));
    }

    // n kernels at once (values of lam[j] at out + j NC), four lanes at a
    // time.  A lane the four-wide code cannot take is recomputed by operator().
    void eval_nodes(const cd* lam, int n, cd* out) const {
        const auto one = [](const vx_lanes::C4&, __m256d&) { return vx_lanes::C4{_mm256_set1_pd(1.0), _mm256_setzero_pd()}; };
        eval_nodes_times<false>(lam, n, out, one, [](const cd&) { return cd(1.0, 0.0); });
    }

    // n kernels times a factor per node (the J0 or Hankel factor of the
    // integrand): fac4(L, ok) on four lanes (lanes it cannot take cleared
    // in ok) or fac1(lam) for one node.  Every value is kernel * factor
    // with the scalar code's complex product; Times = false stores the
    // kernel alone.
    template <bool Times = true, class Fac4, class Fac1>
    void eval_nodes_times(const cd* lam, int n, cd* out, const Fac4& fac4, const Fac1& fac1) const {
        if constexpr (!vx_has_factors4<Kern>::value) {
            for (int j = 0; j < n; ++j) {
                cd* o = out + NC * j;
                (*this)(lam[j], o);
                if constexpr (Times) {
                    const cd fj = fac1(lam[j]);
                    for (int c = 0; c < NC; ++c) o[c] = o[c] * fj;
                }
            }
        } else {
            using namespace vx_lanes;
            for (int j0 = 0; j0 < n; j0 += 4) {
                const int m = std::min(4, n - j0);
                cd lv[4];
                for (int l = 0; l < 4; ++l) lv[l] = lam[j0 + std::min(l, m - 1)];
                const C4 L = load(lv);
                __m256d ok = all_lanes();
                C4 f[NC];
                kernel4(L, f, ok);
                C4 F{}, kf[NC];
                cd fs[4];
                __m256d okp = ok;
                if constexpr (Times) {
                    __m256d okf = all_lanes();
                    F = fac4(L, okf);
                    okf = vand(okf, finite(F));
                    const int goodf = lanes(okf);
                    alignas(32) double r[4], i[4];
                    lane_parts(F, r, i);
                    for (int l = 0; l < m; ++l) {
                        if (!((goodf >> l) & 1)) {
                            const cd v = fac1(lv[l]);
                            r[l] = v.real();
                            i[l] = v.imag();
                        }
                        fs[l] = cd(r[l], i[l]);
                    }
                    F = {_mm256_load_pd(r), _mm256_load_pd(i)};
                    // g++'s product: a lane with a non-finite part may need
                    // __muldc3's recovery, so it multiplies as a scalar
                    for (int c = 0; c < NC; ++c) {
                        kf[c] = f[c];
                        f[c] = mul(f[c], F);
                        okp = vand(okp, finite(f[c]));
                    }
                }
                const int good = lanes(ok), goodp = lanes(okp);
                if (m == 4 && goodp == 0xF) {
                    for (int c = 0; c < NC; ++c) {
                        const __m256d lo = _mm256_unpacklo_pd(f[c].re, f[c].im);  // lanes 0, 2
                        const __m256d hi = _mm256_unpackhi_pd(f[c].re, f[c].im);  // lanes 1, 3
                        const __m256d l01 = _mm256_permute2f128_pd(lo, hi, 0x20);
                        const __m256d l23 = _mm256_permute2f128_pd(lo, hi, 0x31);
                        double* o = reinterpret_cast<double*>(out + NC * j0 + c);
                        _mm_storeu_pd(o, _mm256_castpd256_pd128(l01));
                        _mm_storeu_pd(o + 2 * NC, _mm256_extractf128_pd(l01, 1));
                        _mm_storeu_pd(o + 4 * NC, _mm256_castpd256_pd128(l23));
                        _mm_storeu_pd(o + 6 * NC, _mm256_extractf128_pd(l23, 1));
                    }
                    continue;
                }
                alignas(32) double fr[NC][4], fi[NC][4];
                for (int c = 0; c < NC; ++c) lane_parts(f[c], fr[c], fi[c]);
                for (int l = 0; l < m; ++l) {
                    cd* o = out + NC * (j0 + l);
                    if ((goodp >> l) & 1) {
                        for (int c = 0; c < NC; ++c) o[c] = cd(fr[c][l], fi[c][l]);
                        continue;
                    }
                    if ((good >> l) & 1) {
                        // the lane's kernel, multiplied as a scalar below
                        alignas(32) double kr[4], ki[4];
                        for (int c = 0; c < NC; ++c) {
                            lane_parts(kf[c], kr, ki);
                            o[c] = cd(kr[l], ki[l]);
                        }
                    } else {
                        (*this)(lam[j0 + l], o);
                        VX_COUNT(--vx_count::kernel[vx_count::piece]);
                    }
                    if constexpr (Times)
                        for (int c = 0; c < NC; ++c) o[c] = o[c] * fs[l];
                }
            }
            VX_COUNT(vx_count::kernel[vx_count::piece] += n);
        }
    }
};
using CoreSix = Core<SixKernel>;

// The kernel weighted with J0(lam rho): the integrand of the head and real axis.
template <class C>
struct J0Core {
    const C& core;
    double rho;
    J0Core(const C& c, double r) : core(c), rho(r) {}
    void operator()(const cd& lam, cd* out) const {
        core(lam, out);
        VX_COUNT(++vx_count::bessel);
        const cd b0 = vx_contour::bessel_j0(lam * rho);
        for (int c = 0; c < C::NC; ++c) out[c] = out[c] * b0;
    }
    // J0 four lanes at a time, multiplied in lanes; lanes outside the
    // four-lane regimes take the scalar routine.
    void eval_nodes(const cd* lam, int n, cd* out) const {
        VX_COUNT(vx_count::bessel += n);
        core.eval_nodes_times(
            lam, n, out,
            [&](const vx_lanes::C4& L, __m256d& ok) {
                return vx_lanes::bessel_j0(vx_lanes::scale(L, _mm256_set1_pd(rho)), ok);
            },
            [&](const cd& l) { return vx_contour::bessel_j0(l * rho); });
    }
};

}  // namespace vx680
