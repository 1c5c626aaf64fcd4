// Special functions of complex argument: Bessel J0 and J1(x)/x (scalar and
// complex, one template per regime) and H0^(1) on the rays' sector.
//
// Everything here is inline, allocation-free and never throws: non-finite
// values flow through to the caller, every loop has a fixed bound.
#pragma once

#include <xsf/bessel.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>

#include "complex.hpp"
#include "counters.hpp"

namespace vx_contour {

// ---------------------------------------------------------------------------
// Bessel J0 and J1.  Each regime is one template over double / cd so that
// real arguments (the whole real-axis stretch) never pay for complex
// arithmetic.  The templates return J0(z) and J1(z).

// Power series, |z| < 8.
// Power series, |z| < 8.  Both series stop at the same term (each
// negligible against its own largest), also when only J0 is wanted
// (WithJ1 false), so J0 comes out the same bits either way.
template <class T, bool WithJ1 = true>
inline void vx_bessel_series(const T& z, T& j0, T& j1) {
    const T w = -0.25 * (z * z);
    T t0 = 1.0, s0 = 1.0;
    T t1 = 0.5, s1 = 0.5;  // terms and sum of J1(z)/z
    double p0 = 1.0, p1 = 0.25;
    for (int m = 1; m <= 79; ++m) {
        const double rm = VX_INV[m];
        t0 = t0 * (w * (rm * rm));
        t1 = t1 * (w * rm * VX_INV[m + 1]);
        s0 += t0;
        if constexpr (WithJ1) s1 += t1;
        const double a0 = vx_norm2(t0);
        const double a1 = vx_norm2(t1);
        p0 = std::max(p0, a0);
        p1 = std::max(p1, a1);
        if (a0 <= 1e-38 * p0 && a1 <= 1e-38 * p1) break;
    }
    j0 = s0;
    if constexpr (WithJ1) j1 = z * s1;
}

// Miller's backward recurrence normalised by the Neumann sum
// J0 + 2 sum J_2k = 1, for 8 <= |z| < 25.
template <class T>
inline void vx_bessel_miller(const T& z, double az, T& j0, T& j1) {
    const int M = 2 * static_cast<int>(16.0 + 0.75 * az);
    const T inv2z = 2.0 / z;
    T fp1 = 0.0;    // f_{n+1}
    T fn = 1e-280;  // f_n, seeded at n = M
    T s = 0.0;
    T j0v = 0.0, j1v = 0.0;
    const double sc = 1e-250;
    for (int n = M; n >= 1; --n) {
        if ((n & 1) == 0) s += 2.0 * fn;
        const T fm1 = (static_cast<double>(n) * inv2z) * fn - fp1;
        fp1 = fn;
        fn = fm1;
        if (n == 2) j1v = fm1;
        if (n == 1) j0v = fm1;
        if (vx_mag(fm1) > 1e250) {
            fn *= sc;
            fp1 *= sc;
            s *= sc;
            j1v *= sc;
            j0v *= sc;
        }
    }
    s += j0v;
    const T inv_s = 1.0 / s;
    j0 = j0v * inv_s;
    j1 = j1v * inv_s;
}

// Hankel's P and Q sums for order nu, mu = 4 nu^2; stops when the
// (divergent) series starts to grow or the terms fall below 1e-40.
template <class T>
inline void vx_bessel_pq(const T& z, double mu, T& P, T& Q) {
    P = 1.0;
    Q = 0.0;
    T c = 1.0;
    const T iz = 1.0 / z;
    double prev = std::numeric_limits<double>::infinity();
    for (int k = 1; k < VX_TAIL_KEEP; ++k) {
        const int kk = 2 * k - 1;
        c = c * (((mu - static_cast<double>(kk * kk)) * 0.125 * VX_INV[k]) * iz);
        const double m = vx_norm2(c);
        if (m >= prev) break;
        if (k & 1) {
            if ((((k - 1) / 2) & 1) == 0) Q += c; else Q -= c;
        } else {
            if (((k / 2) & 1) == 0) P += c; else P -= c;
        }
        prev = m;
        if (m < 1e-40) break;
    }
}

// Hankel's asymptotic form, |z| >= 25, with cos(z -+ pi/4) etc. expanded into
// cos z and sin z.
template <class T, bool WithJ1 = true>
inline void vx_bessel_asymptotic(const T& z, T& j0, T& j1) {
    T P0, Q0;
    vx_bessel_pq(z, 0.0, P0, Q0);
    using std::cos;
    using std::sin;
    using std::sqrt;
    const T cz = cos(z);
    const T sz = sin(z);
    const T pref = sqrt(1.0 / (VX_PI * z));
    j0 = pref * ((P0 + Q0) * cz + (P0 - Q0) * sz);
    if constexpr (WithJ1) {
        T P1, Q1;
        vx_bessel_pq(z, 4.0, P1, Q1);
        j1 = pref * ((P1 + Q1) * sz + (Q1 - P1) * cz);
    }
}

// Regime choice on nz = |z|^2; for T = cd the caller guarantees Re z >= 0.
// Without J1 (WithJ1 false) b1 is left untouched where J0 does not need it.
template <class T, bool WithJ1 = true>
inline void vx_bessel_j0_j1(const T& z, double nz, T& b0, T& b1) {
    if (nz < 64.0) {
        vx_bessel_series<T, WithJ1>(z, b0, b1);
    } else if (nz < 625.0) {
        vx_bessel_miller(z, std::sqrt(nz), b0, b1);
    } else {
        vx_bessel_asymptotic<T, WithJ1>(z, b0, b1);
    }
}

// J0 alone, bit for bit the J0 of vx_bessel_j0_j1.
template <class T>
inline T vx_bessel_j0_only(const T& z, double nz) {
    T j0, unused{};
    vx_bessel_j0_j1<T, false>(z, nz, j0, unused);
    return j0;
}

// J0(x) of a complex argument: what both paths' head and real axis need.
inline cd bessel_j0(const cd& x) {
    const double nx = vx_norm2(x);
    if (nx < 1e-12) return 1.0 - 0.25 * (x * x);
    if (x.imag() == 0.0) return cd(vx_bessel_j0_only<double>(std::fabs(x.real()), nx), 0.0);
    const cd z = (x.real() < 0.0) ? -x : x;
    return vx_bessel_j0_only<cd>(z, nx);
}

// J0(x) and J1(x)/x of a complex argument.
static inline void bessel_j0_j1x(const cd& x, cd& j0, cd& j1x) {
    const double nx = vx_norm2(x);
    if (nx < 1e-12) {
        const cd xx = x * x;
        j0 = 1.0 - 0.25 * xx;
        j1x = 0.5 - xx / 16.0;
        return;
    }
    if (x.imag() == 0.0) {
        const double ax = std::fabs(x.real());
        double b0, b1;
        vx_bessel_j0_j1<double>(ax, nx, b0, b1);
        j0 = cd(b0, 0.0);
        j1x = cd(b1 / ax, 0.0);
        return;
    }
    // J0 and J1(x)/x are even: work in the right half-plane.
    const cd z = (x.real() < 0.0) ? -x : x;
    cd b0, b1;
    vx_bessel_j0_j1<cd>(z, nx, b0, b1);
    j0 = b0;
    j1x = b1 / z;
}

}  // namespace vx_contour

// ===========================================================================
// H0^(1)(z) on the rays' sector 0 <= arg z <= pi/4
//
// Replaces xsf::cyl_hankel_1(0, z) (AMOS, 230-700 ns a call) on the rays;
// other arguments (outside the sector, zero, inf, NaN, |z| >~ 1.3e154) are
// handed to xsf.  Regions, by r = |z| (thresholds are powers of two in r^2):
//   r < 1    power series J0 + i Y0 (log term and harmonic numbers); the
//            worst cancellation there is about 2x
//   r < 32   Taylor expansion, 20 terms, of g(z) = exp(-iz) H0(z) about the
//            node of its log-polar cell (80 nodes), H0 = g exp(iz)
//   r >= 32  Hankel's asymptotic expansion, 16 terms (11 from r >= 64); the
//            first omitted term is below 1e-17
// g has neither the oscillation nor the exponential of H0 and its only
// singularity is z = 0, so its Taylor series about z0 converges like
// (|z - z0| / |z0|)^k: cells of fixed relative size work at every scale.
// Node values g(z0), g'(z0) come from mpmath (tools/make_hankel_table.py);
// the Taylor coefficients follow from z g'' + (2iz + 1) g' + i g = 0 and are
// built at compile time.
// ===========================================================================

namespace vx_hankel {
namespace detail {

// r^2 octaves [2^kE0, 2^kE1) are tabulated; each octave split into kMR pieces
// (the top mantissa bits of r^2), the slope y/x into kNA pieces.
constexpr int kE0 = 0, kE1 = 10, kMBits = 1, kMR = 1 << kMBits, kNA = 4;
constexpr int kNT = 20;   // Taylor terms: worst |z - z0| / |z0| is about 0.17
constexpr int kNS = 10;   // power-series terms, |z|^2 < 2^kE0
constexpr int kNL = 16, kNL2 = 11;  // asymptotic terms for |z| >= 2^(kE1/2), >= 64

struct Node { double zr, zi, g0r, g0rl, g0i, g0il, g1r, g1rl, g1i, g1il; };
inline constexpr Node kNodes[] = {
// BEGIN GENERATED by tools/make_hankel_table.py (E0=0 E1=10 MR=2 NA=4): z0, then g(z0), g'(z0)
// as hi, lo pairs (re, im); g = exp(-iz) H0^(1)
    {0x1.1930191a705d4p+0, 0x1.14ed2dedc42abp-3, 0x1.bc81dc98afa32p-2, -0x1.a498e22bc2571p-57, -0x1.2c4568c3ffb24p-1, 0x1.15e3cb767e8ecp-55, -0x1.c3e2d1486560ep-4, -0x1.ac0d02f629214p-58, 0x1.1f3c5fc206eaep-2, -0x1.06647f76fcd28p-58},
    {0x1.09b67618e40fdp+0, 0x1.892c95ac33747p-2, 0x1.768487243dc26p-2, 0x1.464631ae058c2p-60, -0x1.3d720e7725a67p-1, 0x1.adb95f7cfa61ep-55, -0x1.2353ee2ff6a2dp-6, -0x1.15815a085efc6p-60, 0x1.2b16ccf94ec4cp-2, -0x1.890be8361a408p-57},
    {0x1.e1ff29e89fb40p-1, 0x1.29e3eede6f698p-1, 0x1.39d52047c603ap-2, 0x1.9fea8b075a3fep-57, -0x1.4994812b0a5f2p-1, 0x1.5adccb5947dfep-56, 0x1.e49b9a2e6ed28p-5, 0x1.7b35a4e987338p-61, 0x1.1f262c17c1ee3p-2, -0x1.d469a8261548dp-60},
    {0x1.ac0e6208aa699p-1, 0x1.73404bfd5cb92p-1, 0x1.088fe174cf8c6p-2, 0x1.c4f267ebc77f1p-59, -0x1.51b023f2d3124p-1, 0x1.0e10a91cf6e9cp-55, 0x1.dc91593d3351fp-4, 0x1.6c0b18aad2861p-62, 0x1.07c51d8763850p-2, -0x1.6980ceea3ee74p-57},
    {0x1.4e64006785a12p+0, 0x1.4952ac613beebp-3, 0x1.a08c7f9d0e5c2p-2, -0x1.d6065362f3f08p-56, -0x1.133a75bc7ea3fp-1, 0x1.0d5a126e0115cp-57, -0x1.7a19d166ffbaap-4, -0x1.39eb611428133p-60, 0x1.c0de0ce03318cp-3, 0x1.0d22ec443cd83p-60},
    {0x1.3bfccb83b69c8p+0, 0x1.d390c512e7444p-2, 0x1.5f8cfb98036acp-2, -0x1.9474e24ee9d38p-57, -0x1.240fc63f3f223p-1, 0x1.50b5a236acacdp-55, -0x1.2fdf2a6701b82p-6, -0x1.8e313384a27f7p-61, 0x1.d7ed9cf2ba75fp-3, 0x1.095f67bfd2b8bp-57},
    {0x1.1e98d32ce3a8cp+0, 0x1.6240dae1f3d23p-1, 0x1.26ecd205f7ccdp-2, 0x1.3a9c8983bbf41p-56, -0x1.2ff89ca68d004p-1, -0x1.b04a0011fc5c9p-55, 0x1.62173e59407bfp-5, 0x1.6164dd9b1e94bp-59, 0x1.c7964e31274f5p-3, 0x1.36d8bbcafc280p-57},
    {0x1.fd0c26441cf25p-1, 0x1.b97e98e29d313p-1, 0x1.f19e609e51a2ap-3, -0x1.6ded33a50ae3bp-57, -0x1.37ef8ec6b3389p-1, 0x1.b0917ac102e4ap-55, 0x1.6debfd43127b3p-4, 0x1.e137a59326657p-58, 0x1.a3d8846ca259fp-3, -0x1.ff9947d2fd736p-57},
    {0x1.8da8e343a971bp+0, 0x1.87a218865f1acp-3, 0x1.8545db4b0b813p-2, 0x1.e1f845c542d40p-58, -0x1.f829cf3287da9p-2, 0x1.c227926e756bbp-56, -0x1.3944b1c6f6cc9p-4, -0x1.ece195e8a135bp-58, 0x1.5d85343988532p-3, -0x1.933b4b3f3f78cp-58},
    {0x1.77c6498f2cde6p+0, 0x1.1604200a3cc85p-1, 0x1.491a3e1ffd25ep-2, 0x1.0201c713bd93ap-58, -0x1.0c75899c2298fp-1, 0x1.42966dc35d18dp-55, -0x1.268134591a86ap-6, 0x1.92d29ef532c8ap-60, 0x1.731443ac668a3p-3, -0x1.437004b81ff4cp-57},
    {0x1.54d2ba85319ddp+0, 0x1.a547d4e5ae4d1p-1, 0x1.146bf18e7b903p-2, 0x1.31145fc85bd22p-56, -0x1.1811085001dd9p-1, -0x1.c4cdcefdf3d16p-56, 0x1.013bd066e0b5fp-5, 0x1.9bed659df74b1p-60, 0x1.683a0f92f7bb8p-3, 0x1.2305e88ebdd60p-57},
    {0x1.2eae72323858fp+0, 0x1.0683a36cbad10p+0, 0x1.d2c3036547318p-3, 0x1.3a6d97ec798c4p-57, -0x1.1fd68c84461cep-1, -0x1.7ea0579c1c961p-56, 0x1.1845ca7284465p-4, -0x1.65407ca468c88p-63, 0x1.4d0d5f3c2d77ep-3, 0x1.660d155ad8553p-57},
    {0x1.d8e6570c07924p+0, 0x1.d1bba40f8ed9ap-3, 0x1.6adc23d4c5f17p-2, -0x1.6801259210e95p-56, -0x1.cd81f9c91d8d5p-2, -0x1.bd03d1dd4e548p-56, -0x1.0131070170d25p-4, -0x1.0384e3d6e6838p-58, 0x1.0f5813e8e1eccp-3, 0x1.7e46bd9309fa3p-58},
    {0x1.bedfb010d642fp+0, 0x1.4a9e65cacb151p-1, 0x1.335057d0a9c4dp-2, 0x1.983faf008c231p-56, -0x1.ed27346bb4c3ep-2, -0x1.5c0f60ea11364p-56, -0x1.1000898a5a47cp-6, 0x1.f821bb8306a88p-60, 0x1.22e2979e6b7b3p-3, -0x1.df25645aca38ap-57},
    {0x1.954f2fee94966p+0, 0x1.f4fd68a152c0bp-1, 0x1.026f159efc841p-2, -0x1.323a7d027e050p-56, -0x1.01d080af3c151p-1, 0x1.e894a801eea3bp-55, 0x1.73dea9bb950eep-6, -0x1.6490fea074679p-60, 0x1.1bf2085d64881p-3, -0x1.81ef7c4d854b0p-57},
    {0x1.67f36ed8a4211p+0, 0x1.382f0b7f6af18p+0, 0x1.b4bc22eb6784dp-3, -0x1.6535f0456ded0p-58, -0x1.09595bdce7a60p-1, 0x1.1bf9882306321p-55, 0x1.ac7c53857abf1p-5, 0x1.37d6db16abb14p-59, 0x1.0762079f5af98p-3, 0x1.dbf0144a62693p-57},
    {0x1.1930191a705d4p+1, 0x1.14ed2dedc42abp-2, 0x1.5175ea17d1296p-2, -0x1.0b0759156dd3ap-58, -0x1.a64e8d886e72bp-2, 0x1.4db4ffaa36fe2p-56, -0x1.a2c5e6a4774bcp-5, -0x1.e1794f35842f1p-60, 0x1.a43cad4530664p-4, 0x1.4bc3afd0a0c7fp-58},
    {0x1.09b67618e40fdp+1, 0x1.892c95ac33747p-1, 0x1.1e4dee084f32bp-2, -0x1.6d56559587ca6p-56, -0x1.c4ae338b55fa1p-2, 0x1.5e51637e33147p-56, -0x1.e55d25fa5c75bp-7, 0x1.8f51f50413476p-61, 0x1.c6c8555ad93cep-4, 0x1.409e36e53f633p-59},
    {0x1.e1ff29e89fb40p+0, 0x1.29e3eede6f698p+0, 0x1.e21db5d0e64ddp-3, -0x1.f24fc724b6184p-58, -0x1.da4dfd1f43edep-2, -0x1.5143bdfe925cap-61, 0x1.0bb093e66d9d4p-6, -0x1.3a72a43424f4ap-60, 0x1.be599df2e2dcep-4, 0x1.bc770edce6912p-58},
    {0x1.ac0e6208aa699p+0, 0x1.73404bfd5cb92p+0, 0x1.97b20fcecf23ep-3, 0x1.43b905d2dbd2cp-60, -0x1.e8d363db999ecp-2, -0x1.5cff1f33bd109p-59, 0x1.470ac769b04cbp-5, 0x1.655f6dd5b3226p-59, 0x1.9f5bec2174ceep-4, -0x1.32c9ee8b0845dp-60},
    {0x1.4e64006785a12p+1, 0x1.4952ac613beebp-2, 0x1.39316f5f68052p-2, -0x1.75d0d68187179p-56, -0x1.825b63730d95cp-2, 0x1.ecb5aac7616c7p-56, -0x1.52580ffbf80d5p-5, 0x1.d3995b3d8954ap-61, 0x1.44be51608e0c9p-4, -0x1.b2f560001d5c7p-60},
    {0x1.3bfccb83b69c8p+1, 0x1.d390c512e7444p-1, 0x1.0a2bba03db732p-2, 0x1.ded5e335bc5adp-59, -0x1.9f558ba100916p-2, 0x1.2b11c1245ea14p-62, -0x1.a5d1b71882e7ep-7, 0x1.923759ca4e54fp-62, 0x1.62a53ba16e3c8p-4, -0x1.5aeb2e8603fefp-59},
    {0x1.1e98d32ce3a8cp+1, 0x1.6240dae1f3d23p+0, 0x1.c0beef00af829p-3, 0x1.d54ed5c54515dp-57, -0x1.b4048d66f67fdp-2, 0x1.b0a6dbab337c8p-57, 0x1.803067a0c7ce2p-7, 0x1.bb19d50cb4ff8p-63, 0x1.5de6b96034dd6p-4, 0x1.59dca7ce8d24bp-58},
    {0x1.fd0c26441cf25p+0, 0x1.b97e98e29d313p+0, 0x1.7bc643635900dp-3, -0x1.37baa818f019ap-59, -0x1.c1ee61458811bp-2, 0x1.e7d351f4a36ecp-58, 0x1.f2b55c5f0a59cp-6, -0x1.fd33097222effp-61, 0x1.469ffb87b6241p-4, 0x1.093c64b10328cp-62},
    {0x1.8da8e343a971bp+1, 0x1.87a218865f1acp-2, 0x1.2224857e17c04p-2, -0x1.3d99d280c80afp-57, -0x1.6171213ac98a1p-2, 0x1.3979f1dbbd071p-56, -0x1.0f7fe7416c92ep-5, -0x1.40503b81a8d92p-59, 0x1.f5176e596a48ep-5, 0x1.e78fc3219c93ap-61},
    {0x1.77c6498f2cde6p+1, 0x1.1604200a3cc85p+0, 0x1.edf8b72df77c4p-3, -0x1.395f2e8df2258p-58, -0x1.7cef718811d05p-2, -0x1.fdb33cbe227f1p-57, -0x1.67156f1f4d904p-7, -0x1.6eb497f63747bp-65, 0x1.13f8fab6d8426p-4, 0x1.2ee85ed5c240dp-59},
    {0x1.54d2ba85319ddp+1, 0x1.a547d4e5ae4d1p+0, 0x1.a0e11b1881f37p-3, -0x1.a5cf3eee5f9d5p-57, -0x1.909cffde6ae67p-2, 0x1.16d86a3459964p-57, 0x1.13215b5359bbap-7, -0x1.34df056ad1ba7p-61, 0x1.11a52059e2cfdp-4, -0x1.3dc6afdc722dap-61},
    {0x1.2eae72323858fp+1, 0x1.0683a36cbad10p+1, 0x1.61130d2f8b9d7p-3, -0x1.4844ee2b2c095p-57, -0x1.9ddfc78bbb3bdp-2, 0x1.1f974fe0aa392p-56, 0x1.7c02e5ebb333dp-6, 0x1.6939716a49f53p-60, 0x1.0034ee8925d63p-4, 0x1.aacffe426e5e3p-59},
    {0x1.d8e6570c07924p+1, 0x1.d1bba40f8ed9ap-2, 0x1.0c5cec5c12b03p-2, -0x1.5cea6dd87ffa9p-56, -0x1.435729181385fp-2, -0x1.f3a8f9f5df68fp-59, -0x1.b1184d962ae63p-6, -0x1.123c3c8ddc303p-60, 0x1.8224365c9208ap-5, 0x1.03c51b9e9b434p-59},
    {0x1.bedfb010d642fp+1, 0x1.4a9e65cacb151p+0, 0x1.c998ff77a51ebp-3, -0x1.332d89159eba3p-58, -0x1.5d4c4591e300dp-2, 0x1.a9419cd443c77p-57, -0x1.2c9d5850f4f4ap-7, -0x1.e9d78f251d742p-61, 0x1.acbba9265142ap-5, -0x1.9dbf835a8b427p-61},
    {0x1.954f2fee94966p+1, 0x1.f4fd68a152c0bp+0, 0x1.829a72874b614p-3, -0x1.a0fab88b5581dp-63, -0x1.6fed8c177e8dep-2, -0x1.c6d5c7e9db451p-56, 0x1.89b0fbe9b7869p-8, -0x1.45d18e92a1fc5p-63, 0x1.ab1dbc080fc9cp-5, -0x1.fea268e623b53p-59},
    {0x1.67f36ed8a4211p+1, 0x1.382f0b7f6af18p+1, 0x1.47ab998813389p-3, -0x1.086cfcb7e01f2p-57, -0x1.7c817a9fcb86cp-2, 0x1.057f53ec84365p-57, 0x1.21810166baeb3p-6, 0x1.d7cdf0b309637p-62, 0x1.9107d4d962dbep-5, 0x1.35648cbfdf0a7p-61},
    {0x1.1930191a705d4p+2, 0x1.14ed2dedc42abp-1, 0x1.efc223bc88c92p-3, 0x1.571f8b55359dfp-57, -0x1.27d5434df8da6p-2, -0x1.ffbcb159bb330p-56, -0x1.579d5d58898acp-6, 0x1.939d23b021cbep-63, 0x1.2950bbda45219p-5, 0x1.26fba9c3295b3p-59},
    {0x1.09b67618e40fdp+2, 0x1.892c95ac33747p+0, 0x1.a746986b92c84p-3, 0x1.77b3d82a48b80p-57, -0x1.403bde9d8f3d5p-2, -0x1.3e950fdfa4cc6p-56, -0x1.f07d84dd1e03ap-8, 0x1.e569e4c22dabbp-63, 0x1.4c86f27d3747bp-5, -0x1.2b6bd894fff08p-59},
    {0x1.e1ff29e89fb40p+1, 0x1.29e3eede6f698p+1, 0x1.65f8a2e3a7848p-3, -0x1.f558947abd241p-57, -0x1.51cb62ba33bbdp-2, 0x1.cd5615270e1aap-56, 0x1.19b87763c3b26p-8, 0x1.083906c02ca0fp-62, 0x1.4cb715cd51b56p-5, 0x1.6cc2b437c26f5p-60},
    {0x1.ac0e6208aa699p+1, 0x1.73404bfd5cb92p+1, 0x1.2f9c459b796fep-3, 0x1.b0ef1b2d48d40p-57, -0x1.5dac151de9f59p-2, 0x1.3ac930302e473p-56, 0x1.b9292cc9c0d68p-7, 0x1.8c3f5686f99d9p-61, 0x1.3938904973533p-5, -0x1.6d29f011744eep-60},
    {0x1.4e64006785a12p+2, 0x1.4952ac613beebp-1, 0x1.c962255c46c9fp-3, 0x1.f87485ee89fb6p-57, -0x1.0eb4eeacab3b4p-2, -0x1.33a80c29f6406p-56, -0x1.0f61508264718p-6, 0x1.63c08c0d1f830p-61, 0x1.c99b2e6c9b2dfp-6, 0x1.2414e1f8ee6eep-65},
    {0x1.3bfccb83b69c8p+2, 0x1.d390c512e7444p+0, 0x1.8705fa148a119p-3, 0x1.e8f57934d9eebp-58, -0x1.258ea00d4e7f1p-2, 0x1.54996f6106e08p-56, -0x1.9562711388f94p-8, -0x1.6ec7b83127bafp-62, 0x1.0197b81e4f0e4p-5, -0x1.bfa23445d77d1p-59},
    {0x1.1e98d32ce3a8cp+2, 0x1.6240dae1f3d23p+1, 0x1.4b019cd2cdccap-3, 0x1.60ca690e6b408p-57, -0x1.360b9a6fdae3ap-2, -0x1.0a21817acde50p-58, 0x1.93b016e0d91e5p-9, -0x1.bfd5cd44cd28cp-63, 0x1.02c3894aff7a5p-5, 0x1.725f419b72bf7p-59},
    {0x1.fd0c26441cf25p+1, 0x1.b97e98e29d313p+1, 0x1.18eb306344f81p-3, 0x1.70de529898c4cp-57, -0x1.4137ba7c0f7ecp-2, 0x1.7639d94658c59p-56, 0x1.504409b8c16d2p-7, 0x1.334f09f54b6a0p-62, 0x1.e8648061f6cccp-6, 0x1.1bd67cd2d090ap-60},
    {0x1.8da8e343a971bp+2, 0x1.87a218865f1acp-1, 0x1.a58fb4513c97fp-3, -0x1.f22927a0a4683p-58, -0x1.ef84a5fc67a91p-3, -0x1.e7653917f2529p-57, -0x1.aafdf896f6ee3p-7, 0x1.e2b905021814cp-61, 0x1.600ee4b5d800ap-6, -0x1.1e2cd472c8fdep-62},
    {0x1.77c6498f2cde6p+2, 0x1.1604200a3cc85p+1, 0x1.68d33ebd3d142p-3, 0x1.ed55711249dacp-57, -0x1.0d1653dd3ce2fp-2, 0x1.d75f83476fbaep-56, -0x1.47e5e92348c28p-8, -0x1.39ba70d4e1953p-66, 0x1.8eb1724d91c17p-6, 0x1.f7ccc42e58c64p-60},
    {0x1.54d2ba85319ddp+2, 0x1.a547d4e5ae4d1p+1, 0x1.31b49427ea01fp-3, -0x1.98d7c942deadep-57, -0x1.1c83f3df982c6p-2, 0x1.86331fcfb87b4p-57, 0x1.21dd899f3adbap-9, 0x1.8643da4dc0c83p-63, 0x1.91f1ff6162621p-6, 0x1.d1652a0acbb68p-63},
    {0x1.2eae72323858fp+2, 0x1.0683a36cbad10p+2, 0x1.0398f5a6537c3p-3, 0x1.6b5ad201f3152p-57, -0x1.26fccad5fb3fcp-2, -0x1.2eafd75608aedp-57, 0x1.007794b0b3944p-7, -0x1.6f8c7ef352d38p-61, 0x1.7c28f1a89ec06p-6, -0x1.5b9106a9cf3b4p-62},
    {0x1.d8e6570c07924p+2, 0x1.d1bba40f8ed9ap-1, 0x1.843888bfcc930p-3, 0x1.370b568dfc2d4p-58, -0x1.c599b6e864ee5p-3, 0x1.4c01889b17961p-57, -0x1.4ececd4880bffp-7, 0x1.632ebbd3bb11cp-64, 0x1.0ed3f3dcf8059p-6, -0x1.f921d3550abbep-60},
    {0x1.bedfb010d642fp+2, 0x1.4a9e65cacb151p+1, 0x1.4ca3adda44184p-3, 0x1.c6677ff111d7bp-59, -0x1.ed4d922f82324p-3, 0x1.ef06afa84ba4fp-64, -0x1.0726c5856c857p-8, 0x1.cd4f3dad7b01dp-62, 0x1.344c4174dd0fap-6, 0x1.15fb3104a030ap-63},
    {0x1.954f2fee94966p+2, 0x1.f4fd68a152c0bp+1, 0x1.1a0b1892aab25p-3, -0x1.991467ef75ebbp-58, -0x1.050b72c09ad38p-2, -0x1.9d8c9408039e6p-56, 0x1.a1895a7c7cf22p-10, 0x1.bbcf7242a85c8p-66, 0x1.37cfa60f07d3dp-6, -0x1.d614f638fbc73p-62},
    {0x1.67f36ed8a4211p+2, 0x1.382f0b7f6af18p+2, 0x1.df4300be85510p-4, 0x1.79efa7dd8ac5bp-60, -0x1.0ed47583b9c50p-2, -0x1.6f420be49f068p-56, 0x1.87812a2a267a7p-8, 0x1.f1770597faed4p-63, 0x1.278085d36bdedp-6, 0x1.3731ccaa5f0aap-61},
    {0x1.1930191a705d4p+3, 0x1.14ed2dedc42abp+0, 0x1.6544593ba147fp-3, -0x1.cea0d5f0a3280p-57, -0x1.9f4f0d04ef934p-3, 0x1.5111350a9da7dp-57, -0x1.05cbc5e8bfe51p-7, 0x1.27792aa8fa964p-61, 0x1.a0b105713ca53p-7, 0x1.7fefd895a3776p-61},
    {0x1.09b67618e40fdp+3, 0x1.892c95ac33747p+1, 0x1.32673da597c6fp-3, -0x1.5f4536fec9ee7p-57, -0x1.c42c782f00bafp-3, -0x1.37a1b00ae0f66p-59, -0x1.a39fd5540e63bp-9, 0x1.a8891687f5834p-63, 0x1.dc7f9c1d68a48p-7, 0x1.9f5cf63868b90p-62},
    {0x1.e1ff29e89fb40p+2, 0x1.29e3eede6f698p+2, 0x1.03fa30db9fbb3p-3, -0x1.5dfa70235dd09p-57, -0x1.def59ba74076ap-3, 0x1.734d28fe4ec1fp-59, 0x1.2dd735a86d44cp-10, -0x1.8017e4d0913eep-65, 0x1.e34c9d13d2ddbp-7, 0x1.055f1d8f7cc27p-61},
    {0x1.ac0e6208aa699p+2, 0x1.73404bfd5cb92p+2, 0x1.b9f9c7d9b6118p-4, -0x1.bbe890a3f55bbp-60, -0x1.f1325539743d5p-3, -0x1.b28472b56c76ep-57, 0x1.2b128a3745c70p-8, -0x1.a2d024fcd53f5p-62, 0x1.cad737a54137fp-7, 0x1.6a604b0fc26b9p-63},
    {0x1.4e64006785a12p+3, 0x1.4952ac613beebp+0, 0x1.4896b6227651bp-3, -0x1.1802ce5bc1c16p-57, -0x1.7c51f7c29e43fp-3, 0x1.76bb2e1d13d43p-57, -0x1.98759c03062cbp-8, -0x1.40bc175f16517p-63, 0x1.4097f5ba2507ap-7, -0x1.447f6226b31aep-63},
    {0x1.3bfccb83b69c8p+3, 0x1.d390c512e7444p+1, 0x1.1a09f5cd0ed3ap-3, -0x1.fce1368aa5410p-60, -0x1.9e7b22467df77p-3, -0x1.9e93f6c940f62p-57, -0x1.4cbed5719a3d3p-9, -0x1.03c225e3d1395p-63, 0x1.700db4f0b3ef9p-7, -0x1.2d0f3917cdfc7p-63},
    {0x1.1e98d32ce3a8cp+3, 0x1.6240dae1f3d23p+2, 0x1.dee6cfa43c35fp-4, 0x1.f8bb433fd50d3p-58, -0x1.b759746730297p-3, 0x1.27ae71f979162p-57, 0x1.b6426ca38f67ep-11, -0x1.a74ca1964cd48p-65, 0x1.763d32b1b3c9dp-7, 0x1.68fbc31b4c3f8p-61},
    {0x1.fd0c26441cf25p+2, 0x1.b97e98e29d313p+2, 0x1.97405d74d2116p-4, -0x1.1aa59c1fddbf5p-62, -0x1.c84ddb7eff5cdp-3, 0x1.91247b65dd75bp-58, 0x1.c953fc42b278cp-9, -0x1.05763a5e950e3p-63, 0x1.63dd003d8dbf5p-7, 0x1.f4f0b5cfd67e5p-61},
    {0x1.8da8e343a971bp+3, 0x1.87a218865f1acp+0, 0x1.2e109749f76abp-3, 0x1.b0c8325d0c637p-61, -0x1.5c56f2ef42e35p-3, -0x1.921d0bbbb7e4cp-59, -0x1.3e066ad9c36d7p-8, -0x1.09747b35ddca2p-63, 0x1.ed6595fbfbdebp-8, 0x1.e8fd36d74ad2ap-62},
    {0x1.77c6498f2cde6p+3, 0x1.1604200a3cc85p+2, 0x1.03752659a466dp-3, -0x1.57cc26f679465p-57, -0x1.7bf0d63e8b031p-3, -0x1.aef16dfe6b9ddp-58, -0x1.06a6f42f08a8dp-9, -0x1.2656183a556f2p-65, 0x1.1c2e8f374bc97p-7, -0x1.8fabb579b78f0p-63},
    {0x1.54d2ba85319ddp+3, 0x1.a547d4e5ae4d1p+2, 0x1.b8cb7f2c84446p-4, 0x1.77660bbe7d058p-60, -0x1.92fc2fb1e94c8p-3, 0x1.0df2a1c5ab1ebp-57, 0x1.3fa11c9817c79p-11, 0x1.ed0603abf635bp-67, 0x1.219655a3e5bf5p-7, -0x1.117f028508fe4p-63},
    {0x1.2eae72323858fp+3, 0x1.0683a36cbad10p+3, 0x1.76fc59a0ee8b1p-4, 0x1.dd0f880c52d32p-59, -0x1.a2b71bb89f72ap-3, -0x1.016c6db8041dbp-57, 0x1.5df899d7f4b61p-9, 0x1.4448b7220fd28p-64, 0x1.13c084008e18bp-7, -0x1.ffc7c520b4875p-61},
    {0x1.d8e6570c07924p+3, 0x1.d1bba40f8ed9ap+0, 0x1.15919b0e7f4cfp-3, 0x1.520a4fdf2b733p-57, -0x1.3f194ba66d7cdp-3, -0x1.350e6c70dacd1p-59, -0x1.ee6d4957fa201p-9, -0x1.a793318216a66p-64, 0x1.7bbe6284ee79dp-8, 0x1.bb67f365fa348p-62},
    {0x1.bedfb010d642fp+3, 0x1.4a9e65cacb151p+2, 0x1.dd20dac400aa1p-4, -0x1.a1ef3705276f9p-59, -0x1.5c4a4f9179ee2p-3, -0x1.aa6185a109768p-57, -0x1.9d11ecafc117fp-10, -0x1.698486dc3a97dp-69, 0x1.b6b7ae9562879p-8, 0x1.cda1b511e8c7fp-65},
    {0x1.954f2fee94966p+3, 0x1.f4fd68a152c0bp+2, 0x1.957d09f4cd876p-4, 0x1.200cf64c510e5p-59, -0x1.719c0b28b51f6p-3, 0x1.49c9902b9fde4p-59, 0x1.d4739b0558589p-12, 0x1.2084a789b033bp-66, 0x1.bfe8046b99da1p-8, -0x1.50bf98459b2fcp-63},
    {0x1.67f36ed8a4211p+3, 0x1.382f0b7f6af18p+3, 0x1.591028c481d18p-4, 0x1.9f4c7563025e0p-59, -0x1.802d8cd5680e9p-3, 0x1.e0bc9021ba6efp-57, 0x1.0c0b849e1a7a4p-9, 0x1.abaec1930759ep-65, 0x1.ab06d81841c5ep-8, -0x1.07273a2f6d677p-62},
    {0x1.1930191a705d4p+4, 0x1.14ed2dedc42abp+1, 0x1.fdf1f9cde7528p-4, -0x1.f4de1f1581b58p-59, -0x1.245aa78516f26p-3, -0x1.451de1ce0cc39p-58, -0x1.7fd26c4aea3c9p-9, 0x1.1f7ff432da262p-64, 0x1.24541cc598b95p-8, 0x1.cc3bb0feb49c9p-62},
    {0x1.09b67618e40fdp+4, 0x1.892c95ac33747p+2, 0x1.b685173aa516fp-4, -0x1.b07cbfa1f5962p-58, -0x1.3f49938255e1fp-3, 0x1.cf59225360ab7p-59, -0x1.43c832571b83dp-10, -0x1.34c2fa35bfb8cp-64, 0x1.5291671659ab6p-8, 0x1.42ab53c7bd134p-62},
    {0x1.e1ff29e89fb40p+3, 0x1.29e3eede6f698p+3, 0x1.74d401a5b43dap-4, 0x1.abecf3080d498p-58, -0x1.52fbc4ea6f174p-3, 0x1.1ab34166ad627p-59, 0x1.58f082f93b6f5p-12, 0x1.8115c577bfd9cp-66, 0x1.5a38d27220f90p-8, -0x1.c675e29cae247p-62},
    {0x1.ac0e6208aa699p+3, 0x1.73404bfd5cb92p+3, 0x1.3d5c33173474fp-4, -0x1.6f6c3608325f7p-60, -0x1.60749d0d9b87dp-3, -0x1.c5d1dd0997d91p-58, 0x1.9aed25f929e13p-10, -0x1.a45bcda3bdc87p-66, 0x1.4a6e7d2cb8e23p-8, -0x1.4836d313c5b57p-66},
    {0x1.4e64006785a12p+4, 0x1.4952ac613beebp+1, 0x1.d44c9a8e90e0dp-4, -0x1.4a68d7ea57b55p-58, -0x1.0be27eeb275b9p-3, -0x1.c8cd77efcfbb7p-60, -0x1.29a0b258f3535p-9, 0x1.a58161f0e36bfp-64, 0x1.c228ff999eea3p-9, -0x1.c77f350ea9140p-63},
    {0x1.3bfccb83b69c8p+4, 0x1.d390c512e7444p+2, 0x1.92e416f78a876p-4, -0x1.35ef134a59fdfp-59, -0x1.24b5ae35ef661p-3, -0x1.f54d503ee087ep-58, -0x1.fa3d2e5aa5c45p-11, 0x1.fa82461b41e6ap-67, 0x1.053c316c5c5c6p-8, -0x1.f04bb1738c464p-62},
    {0x1.1e98d32ce3a8cp+4, 0x1.6240dae1f3d23p+3, 0x1.56a81007a0a2ep-4, 0x1.ac9a91620a226p-59, -0x1.36e283a5994a9p-3, 0x1.5495542be95c6p-57, 0x1.fe648d02a11dep-13, -0x1.0625740f4b1b8p-72, 0x1.0b83ab174bc3ap-8, -0x1.2bd4b729302bdp-63},
    {0x1.fd0c26441cf25p+3, 0x1.b97e98e29d313p+3, 0x1.23bfd1b977bb2p-4, -0x1.c48d130caab56p-58, -0x1.4353b447bd8e5p-3, 0x1.51e3b3ed02281p-57, 0x1.3b38928da98aap-10, 0x1.83a0bec7fd541p-66, 0x1.ff180c3b012e3p-9, -0x1.963770e487a49p-64},
    {0x1.8da8e343a971bp+4, 0x1.87a218865f1acp+1, 0x1.adf3eb7d52aaep-4, 0x1.2e16f50bfd344p-60, -0x1.eafb2b0d15fa6p-4, 0x1.bc5c2f36a094ap-58, -0x1.cd271794402b0p-10, 0x1.5ef7c2fbb72dep-65, 0x1.5aaaf0689a224p-9, 0x1.c6dc9052dbab6p-63},
    {0x1.77c6498f2cde6p+4, 0x1.1604200a3cc85p+3, 0x1.720b80a79aaa6p-4, 0x1.d7f97b69af51dp-61, -0x1.0c5a62f1b9f0bp-3, -0x1.6acc4e83b2216p-61, -0x1.8ae0901c85cc3p-11, -0x1.e7109537b369ep-65, 0x1.931403cc99e44p-9, -0x1.d2cb9644149e4p-65},
    {0x1.54d2ba85319ddp+4, 0x1.a547d4e5ae4d1p+3, 0x1.3ad0da06d2b26p-4, -0x1.40c2619bbc7b9p-59, -0x1.1d1bac82e66d1p-3, 0x1.714619b43a97dp-63, 0x1.7b52b9d706394p-13, -0x1.276a0cb6fd9ffp-67, 0x1.9d42b4bb99c3ep-9, -0x1.4a7b24cd53f18p-64},
    {0x1.2eae72323858fp+4, 0x1.0683a36cbad10p+4, 0x1.0c1a13fd1eb63p-4, 0x1.119dd9b4bd730p-58, -0x1.289621f268a46p-3, -0x1.96944c4457744p-57, 0x1.e3f0cd88001fap-11, 0x1.a923ffdbfcdbdp-65, 0x1.8b15693ccfd2bp-9, -0x1.d3f29bcc88bdep-63},
    {0x1.d8e6570c07924p+4, 0x1.d1bba40f8ed9ap+1, 0x1.8aab27a446810p-4, -0x1.cd1c7c60c4e60p-58, -0x1.c1faf0146fc44p-4, -0x1.f60bb57f01607p-58, -0x1.64fc909dc93e0p-10, -0x1.44eda12fcdea0p-66, 0x1.0b039535313ebp-9, 0x1.2421eb0e2043ep-64},
    {0x1.bedfb010d642fp+4, 0x1.4a9e65cacb151p+3, 0x1.53ca47cadc9a5p-4, 0x1.2d2793e065156p-62, -0x1.ec0fad8126445p-4, 0x1.64a0109481c92p-58, -0x1.3370a76502104p-11, 0x1.22da1be3b1216p-65, 0x1.36efd697d023dp-9, -0x1.68c4553f017c4p-63},
    {0x1.954f2fee94966p+4, 0x1.f4fd68a152c0bp+3, 0x1.2126ad1091003p-4, -0x1.be1daf7ff7643p-59, -0x1.0576ad9d7df38p-3, 0x1.60ca3c4b6aa2ap-57, 0x1.1b1f726b546d3p-13, -0x1.68e044f28ff5ep-67, 0x1.3f1df0e1fcd74p-9, -0x1.58f83e262ec24p-63},
    {0x1.67f36ed8a4211p+4, 0x1.382f0b7f6af18p+4, 0x1.ec94b2fede8c9p-5, -0x1.1ad8295237c5cp-60, -0x1.100afc60cda87p-3, 0x1.90daad6e373d1p-58, 0x1.73b5e9552f485p-11, 0x1.53b1ef5c2406dp-65, 0x1.31495b280be70p-9, -0x1.706c46f7743b1p-63},
// END GENERATED
};
constexpr int kNN = sizeof(kNodes) / sizeof(Node);
static_assert(kNN == (kE1 - kE0) * kMR * kNA, "node table does not match the grid");

// The recurrence below is unstable in the forward direction (the other solution,
// exp(-iz) H0^(2), has coefficients ~ 2^k / k!), so it runs at quad precision from
// hi+lo node data; only the final coefficients are rounded to double.
#ifdef __SIZEOF_FLOAT128__
using Wide = __float128;
#else
using Wide = long double;  // loses up to ~1e-16 at the largest cells
#endif
struct Taylor { double c[kNN][kNT][2]; };
// c_{k+2} = -[(k+1)(k+1 + 2i z0) c_{k+1} + i(2k+1) c_k] / (z0 (k+1)(k+2))
constexpr Taylor make_taylor() {
    Taylor t{};
    for (int n = 0; n < kNN; ++n) {
        const Node& d = kNodes[n];
        const Wide zr = d.zr, zi = d.zi, iz2 = Wide(1) / (zr * zr + zi * zi);
        Wide ar = Wide(d.g0r) + d.g0rl, ai = Wide(d.g0i) + d.g0il;  // c_k
        Wide br = Wide(d.g1r) + d.g1rl, bi = Wide(d.g1i) + d.g1il;  // c_{k+1}
        t.c[n][0][0] = double(ar); t.c[n][0][1] = double(ai);
        t.c[n][1][0] = double(br); t.c[n][1][1] = double(bi);
        for (int k = 0; k + 2 < kNT; ++k) {
            const Wide k1 = k + 1, k2 = 2 * k + 1;
            // (k+1)(k+1 + 2i z0) = (k+1)(k+1 - 2 zi) + i (k+1) 2 zr
            const Wide pr = k1 * (k1 - 2 * zi), pi = k1 * 2 * zr;
            const Wide nr = pr * br - pi * bi - k2 * ai, ni = pr * bi + pi * br + k2 * ar;
            // times -conj(z0) / (|z0|^2 (k+1)(k+2))
            const Wide s = -iz2 / (k1 * (k + 2));
            const Wide cr = (nr * zr + ni * zi) * s, ci = (ni * zr - nr * zi) * s;
            t.c[n][k + 2][0] = double(cr); t.c[n][k + 2][1] = double(ci);
            ar = br; ai = bi; br = cr; bi = ci;
        }
    }
    return t;
}
inline constexpr Taylor kTaylor = make_taylor();

// Power series: J0 = sum (-q)^k / k!^2, S = sum_{k>=1} (-1)^(k+1) H_k q^k / k!^2, q = z^2/4.
struct Series { double j[kNS], s[kNS]; };
constexpr Series make_series() {
    Series c{};
    long double f = 1, h = 0;
    for (int k = 0; k < kNS; ++k) {
        if (k > 0) { f /= (long double)k * k; h += 1.0L / k; }
        long double sg = (k % 2) ? -1 : 1;
        c.j[k] = double(sg * f);
        c.s[k] = double(-sg * h * f);
    }
    return c;
}
inline constexpr Series kSeries = make_series();

// |a_k(0)| = prod_{j<=k} (2j-1)^2 / (k! 8^k); H0 ~ sqrt(2/(pi z)) e^{i(z - pi/4)} sum |a_k| (-i/z)^k.
struct Asym { double a[kNL]; };
constexpr Asym make_asym() {
    Asym c{};
    long double a = 1;
    for (int k = 0; k < kNL; ++k) {
        if (k > 0) a *= (long double)(2 * k - 1) * (2 * k - 1) / (8.0L * k);
        c.a[k] = double(a);
    }
    return c;
}
inline constexpr Asym kAsym = make_asym();

// Complex polynomial with real coefficients in w, as even + w * odd parts so the two
// Horner chains run in parallel.
template <int N>
inline void poly_real(const double* c, double wr, double wi, double& pr, double& pi) {
    const double vr = wr * wr - wi * wi, vi = 2 * wr * wi;  // w^2
    constexpr int ne = (N + 1) / 2, no = N / 2;
    double er = c[2 * (ne - 1)], ei = 0, orr = no ? c[2 * no - 1] : 0, oi = 0;
    for (int k = ne - 2; k >= 0; --k) {
        double t = er * vr - ei * vi + c[2 * k];
        ei = er * vi + ei * vr; er = t;
    }
    for (int k = no - 2; k >= 0; --k) {
        double t = orr * vr - oi * vi + c[2 * k + 1];
        oi = orr * vi + oi * vr; orr = t;
    }
    pr = er + (orr * wr - oi * wi);
    pi = ei + (orr * wi + oi * wr);
}

// the series' constants: gamma - log 2 (log(z/2) + gamma = log z + this) and 2/pi
inline constexpr double kSeriesLogShift = 0.57721566490153286061 - 0.69314718055994530942;
inline constexpr double kTwoOverPi = 0.63661977236758134308;

inline std::complex<double> series(double x, double y, double r2) {
    const double qr = 0.25 * (x - y) * (x + y), qi = 0.5 * x * y;
    double jr, ji, sr, si;
    poly_real<kNS>(kSeries.j, qr, qi, jr, ji);
    // S = q * (sum starting at k = 1)
    poly_real<kNS - 1>(kSeries.s + 1, qr, qi, sr, si);
    { double t = sr * qr - si * qi; si = sr * qi + si * qr; sr = t; }
    // L = log(z/2) + gamma; below ~1e-154 r^2 underflows, use hypot there
    constexpr double c = kSeriesLogShift;
    const double lr = (r2 > 1e-300 ? 0.5 * std::log(r2) : std::log(std::hypot(x, y))) + c;
    const double li = std::atan2(y, x);
    constexpr double tp = kTwoOverPi;
    // H0 = J0 (1 + (2i/pi) L) + (2i/pi) S
    const double ar = 1 - tp * li, ai = tp * lr;
    return {jr * ar - ji * ai - tp * si, jr * ai + ji * ar + tp * sr};
}

inline std::complex<double> taylor(double x, double y, double r2) {
    std::uint64_t b;
    std::memcpy(&b, &r2, sizeof b);
    int n = int(b >> (52 - kMBits)) - ((1023 + kE0) << kMBits);
    int ia = 0;
    for (int i = 1; i < kNA; ++i) ia += y > x * (double(i) / kNA);
    n = n * kNA + ia;
    const Node& d = kNodes[n];
    const double (*c)[2] = kTaylor.c[n];
    const double tr = x - d.zr, ti = y - d.zi;
    // four independent Horner chains in t^4 (latency, not flops, is the limit here)
    const double t2r = tr * tr - ti * ti, t2i = 2 * tr * ti;
    const double vr = t2r * t2r - t2i * t2i, vi = 2 * t2r * t2i;
    static_assert(kNT % 4 == 0, "chains of equal length");
    double pr[4], pi[4];
    for (int m = 0; m < 4; ++m) { pr[m] = c[kNT - 4 + m][0]; pi[m] = c[kNT - 4 + m][1]; }
    for (int j = kNT / 4 - 2; j >= 0; --j)
        for (int m = 0; m < 4; ++m) {
            const double t = pr[m] * vr - pi[m] * vi + c[4 * j + m][0];
            pi[m] = pr[m] * vi + pi[m] * vr + c[4 * j + m][1]; pr[m] = t;
        }
    // g = ((p3 t + p2) t + p1) t + p0
    double gr = pr[3], gi = pi[3];
    for (int m = 2; m >= 0; --m) {
        double t = gr * tr - gi * ti + pr[m];
        gi = gr * ti + gi * tr + pi[m]; gr = t;
    }
    // H0 = g exp(iz)
    const double e = std::exp(-y), cr = e * std::cos(x), ci = e * std::sin(x);
    return {gr * cr - gi * ci, gr * ci + gi * cr};
}

inline std::complex<double> asymptotic(double x, double y, double r2) {
    const double r = std::sqrt(r2), ir2 = 1 / r2;
    const double wr = -y * ir2, wi = -x * ir2;  // w = -i/z
    double sr, si;
    if (r2 >= 64.0 * 64.0) poly_real<kNL2>(kAsym.a, wr, wi, sr, si);
    else                   poly_real<kNL>(kAsym.a, wr, wi, sr, si);
    // sqrt(z) = a + ib; sqrt(2/(pi z)) e^{-i pi/4} = ((a - b) - i(a + b)) / (r sqrt(pi))
    const double a = std::sqrt(0.5 * (r + x)), b = 0.5 * y / a;
    const double s = 1 / (r * 1.7724538509055160273);
    const double amb = (r + (x - y)) * 0.5 / a * s, apb = (a + b) * s;
    const double cr = std::cos(x), ci = std::sin(x);
    // (amb - i apb) (cr + i ci) (sr + i si) exp(-y); exp(-y) last, so that only a
    // subnormal final result loses bits
    const double pr = amb * cr + apb * ci, pi = amb * ci - apb * cr;
    const double e = std::exp(-y);
    return {(pr * sr - pi * si) * e, (pr * si + pi * sr) * e};
}

}  // namespace detail

// H0^(1)(z), accurate to a few ulps, for 0 <= arg z <= pi/4 (Re z > 0, Im z >= 0); falls back to xsf elsewhere.
inline std::complex<double> hankel1_0(std::complex<double> z) {
    const double x = z.real(), y = z.imag();
    const double r2 = x * x + y * y;
    // Also hands over NaN, inf, r2 overflow (|z| >~ 1.3e154) and |z| below
    // 1e-300: an argument lam * rho that small has lost its digits to
    // underflow, and xsf reports it as NaN instead of a confident value.
    if (!(x > 1e-300 && y >= 0 && y <= x && r2 < 1.7e308)) return xsf::cyl_hankel_1(0.0, z);
    if (r2 < 0x1p0) return detail::series(x, y, r2);
    if (r2 < 0x1p10) return detail::taylor(x, y, r2);
    return detail::asymptotic(x, y, r2);
}

// H0^(1)(lam rho) for rho > 0, as hankel1_0(lam * rho), except where that
// is NaN because the argument is tiny: xsf (AMOS) gives up below |z| of about
// 2.2e-305, and a product lam * rho that small has lost digits to underflow
// anyway (rho a few ulps above zero).  There H0 is its two leading terms,
// 1 + (2i/pi) (log(z / 2) + gamma): the rest is of order |z|^2, far below
// rounding.  The logarithm is taken of |lam| and rho apart and the angle of
// lam alone, so no digit of the product is needed.
inline std::complex<double> hankel1_0_of(const std::complex<double>& lam, double rho) {
    const std::complex<double> z = lam * rho;
    const std::complex<double> h = hankel1_0(z);
    if (!std::isnan(h.real()) || !(rho > 0.0) || !(std::abs(z) < 1e-300) ||
        !(std::isfinite(lam.real()) && std::isfinite(lam.imag())) || lam == 0.0)
        return h;
    const double lr = (std::log(std::abs(lam)) + std::log(rho)) + detail::kSeriesLogShift;
    const double li = std::arg(lam);
    return {1.0 - detail::kTwoOverPi * li, detail::kTwoOverPi * lr};
}

}  // namespace vx_hankel
