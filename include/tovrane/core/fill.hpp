// Fill tables: piecewise tensor-Chebyshev interpolants of the six integrals
// over a box of (rho, z, zp), looked up many times per second.
//
// The Python layer builds a table (python/tovrane/_fill_build.py); this file
// holds the numerics both sides must share (the closed-form singular part
// subtracted near R = 0, the tensor transforms of the fit) and the lookup.
//
// Layout of a table, in scaled coordinates u = (a0 rho, a1 z, -a2 zp):
//   * a uniform top grid of n0 x n1 x n2 cells over [0, U0] x [0, U1] x [0, U2];
//     cell (i, j, k) is tree node (i n1 + j) n2 + k;
//   * a tree node with split mask b (bit d: halved along u_d) has
//     2^popcount(b) children starting at next[node]; child index bit q is set
//     for the upper half along the q-th split dimension (increasing d);
//     a node with mask 0 is a leaf, next[node] is its leaf id;
//   * a leaf has its box, flags, and a triangular set of Chebyshev
//     coefficients: for i < mi, j < mj, the entries k < kc[i mj + j], each
//     six complex numbers, stored one after another.  The axes of i, j, k
//     are the table's kernel's (Table::axis): (rho, z, zp) in kernel 1,
//     (zp, z, rho) in kernel 2, whose innermost sums are the long ones (in
//     the scaled variants the zp degree is the lowest), so the same
//     accuracy takes fewer (i, j) sums.  Kernel 2 also computes the lower
//     medium's factor four triples at a time (vx_lanes::exp4, sincos4).
// Every lookup result depends only on its own triple and the table, so it is
// the same bits for any thread count, order or batch.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

#include "lanes.hpp"
#endif

namespace vx_fill {

using cd = std::complex<double>;

inline constexpr int NC = 6;
inline constexpr int MAX_DEG = 64;  // Chebyshev terms per dimension a leaf may use
// Lookup kernels: the order of the coefficient axes and how the lower
// medium's factor is computed (see the layout above).  A table file's format
// version names its kernel; the lookups of a file are fixed bit for bit.
inline constexpr int KERNEL_MIN = 1, KERNEL_MAX = 2;

enum LeafFlag : std::uint8_t {
    LEAF_SUBTRACT = 1,   // the table holds I - S (S: closed-form corner terms)
    LEAF_SCALED = 2,     // the table holds (I - S) exp(-i k_m zp)
    LEAF_CERTIFIED = 4,  // looked up; otherwise the exact path answers
};

// Closed-form integrals of the large-lambda behaviour of the six kernels,
// which carry the whole singularity of the integrals at R = 0.  With
// s = z - zp, R = sqrt(rho^2 + s^2), K = k_p^2 + k_m^2, c = (k_m^2 - k_p^2)/K,
// b = (k_p^2 z - k_m^2 zp)/2, Q = (k_p^4 + k_m^4)/(2K):
//   F0 ~ e^{-lam s} (1 + b/lam),       F1 ~ (2/K) F0,
//   F2 ~ c e^{-lam s}/lam,             F3 ~ -c F0,  F5 ~ c F0,
//   F4 ~ -(2/K) e^{-lam s} (lam^2 + b lam + b^2/2 - Q + g4/lam),
//   g4 = b^3/6 - Q b + (k_p^4 z - k_m^4 zp)/8,
// and the lambda integrals with J0(lam rho) are 1/R, s/R^3, (2 s^2 - rho^2)/R^5
// for lam^0, lam^1, lam^2, and for 1/lam, regularised at lam -> 0 by the
// cutoff length h, ln((s + h + R_h)/(s + R)) with R_h = sqrt(rho^2 + (s + h)^2).
// The remainder I - S is continuous at R = 0.
struct Singular {
    double kp2 = 0.0, kp4 = 0.0, h = 1.0;
    cd km2, km4, two_over_K, c, Q;

    Singular() = default;
    Singular(double k_p, cd k_m, double h_) : h(h_) {
        kp2 = k_p * k_p;
        kp4 = kp2 * kp2;
        km2 = k_m * k_m;
        km4 = km2 * km2;
        const cd K = kp2 + km2;
        two_over_K = 2.0 / K;
        c = (km2 - kp2) / K;
        Q = (kp4 + km4) / (2.0 * K);
    }

    void operator()(double rho, double z, double zp, cd* out) const {
        const double s = z - zp;
        const double R = std::hypot(rho, s);
        const double Rh = std::hypot(rho, s + h);
        const double L = std::log((s + h + Rh) / (s + R));
        const double iR = 1.0 / R;
        const double iR3 = iR * iR * iR;
        const cd b = 0.5 * (kp2 * z - km2 * zp);
        const cd b2 = b * b;
        const cd g4 = b2 * b / 6.0 - Q * b + (kp4 * z - km4 * zp) / 8.0;
        const cd A = iR + b * L;
        out[0] = A;
        out[1] = two_over_K * A;
        out[2] = c * L;
        out[3] = -(c * A);
        out[4] = -(two_over_K * (((2.0 * s * s - rho * rho) * iR3 * iR * iR + (s * iR3) * b) +
                                 (0.5 * b2 - Q) * iR + g4 * L));
        out[5] = c * A;
    }
};

// out[p] = (A x A x A) V[p] for P tensors V[p] of shape (m, m, m, 6): the
// matrix A (na x m) applied along each of the three axes, sums in index
// order.  Used for Chebyshev coefficients from node values and for values
// of an expansion on a grid.
inline void tensor_apply(const double* A, int na, int m, const cd* V, std::int64_t P, cd* out,
                         int nt) {
    const std::int64_t in_sz = static_cast<std::int64_t>(m) * m * m * NC;
    const std::int64_t out_sz = static_cast<std::int64_t>(na) * na * na * NC;
    auto one = [&](std::int64_t p) {
        const cd* v = V + p * in_sz;
        cd* o = out + p * out_sz;
        std::vector<cd> t1(static_cast<std::size_t>(na) * m * m * NC, cd(0.0));
        std::vector<cd> t2(static_cast<std::size_t>(na) * na * m * NC, cd(0.0));
        // axis 0: t1[a, j, k, c] = sum_i A[a, i] v[i, j, k, c]
        for (int a = 0; a < na; ++a)
            for (int i = 0; i < m; ++i) {
                const double w = A[a * m + i];
                const cd* src = v + static_cast<std::int64_t>(i) * m * m * NC;
                cd* dst = t1.data() + static_cast<std::int64_t>(a) * m * m * NC;
                for (int q = 0; q < m * m * NC; ++q) dst[q] += w * src[q];
            }
        // axis 1: t2[a, b, k, c] = sum_j A[b, j] t1[a, j, k, c]
        for (int a = 0; a < na; ++a)
            for (int b = 0; b < na; ++b)
                for (int j = 0; j < m; ++j) {
                    const double w = A[b * m + j];
                    const cd* src = t1.data() + (static_cast<std::int64_t>(a) * m + j) * m * NC;
                    cd* dst = t2.data() + (static_cast<std::int64_t>(a) * na + b) * m * NC;
                    for (int q = 0; q < m * NC; ++q) dst[q] += w * src[q];
                }
        // axis 2: o[a, b, g, c] = sum_k A[g, k] t2[a, b, k, c]
        for (std::int64_t ab = 0; ab < static_cast<std::int64_t>(na) * na; ++ab)
            for (int g = 0; g < na; ++g) {
                cd acc[NC] = {};
                for (int k = 0; k < m; ++k) {
                    const double w = A[g * m + k];
                    const cd* src = t2.data() + (ab * m + k) * NC;
                    for (int c = 0; c < NC; ++c) acc[c] += w * src[c];
                }
                for (int c = 0; c < NC; ++c) o[(ab * na + g) * NC + c] = acc[c];
            }
    };
    if (nt <= 1) {
        for (std::int64_t p = 0; p < P; ++p) one(p);
        return;
    }
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
    for (std::int64_t p = 0; p < P; ++p) one(p);
}

// Read-only view of an array owned elsewhere (the Python layer's arrays:
// a table is not copied into the lookup).
template <class T>
struct View {
    const T* p = nullptr;
    std::size_t n = 0;
    std::size_t size() const { return n; }
    const T* data() const { return p; }
    const T& operator[](std::size_t i) const { return p[i]; }
};

// A table ready for lookups.  The caller points the views at the table's
// arrays (and keeps those alive) and then calls check(), which rejects any
// structure a lookup could walk out of (the arrays may come from a file).
struct Table {
    double k_p = 1.0;
    cd k_m;
    double box[3] = {0.0, 0.0, 0.0};  // rho_max, z_max, -zp_min
    double scale[3] = {1.0, 1.0, 1.0};  // u = scale * (rho, z, -zp)
    int top[3] = {1, 1, 1};
    Singular sing;
    int kernel = KERNEL_MAX;

    View<std::uint8_t> node_mask;
    View<std::int32_t> node_next;
    View<double> leaf_box;  // per leaf lo0 lo1 lo2 hi0 hi1 hi2 (scaled)
    View<std::uint8_t> leaf_flags;
    View<std::uint8_t> leaf_mi, leaf_mj;
    View<std::int64_t> leaf_kofs;  // into kcount
    View<std::int64_t> leaf_cofs;  // into coef (entries of six complex numbers)
    View<std::uint8_t> kcount;
    View<cd> coef;
    // Triples per chunk of a lookup (at least): larger chunks read each
    // leaf's coefficients fewer times, smaller ones balance threads better.
    std::int64_t min_chunk = 16384;
    // Points of one leaf expanded together (expansion_block) per kernel:
    // enough independent chains of multiply-adds for the k sums, whose
    // lengths average 1.5-5 terms in kernel 1 and 6-8 in kernel 2.  The
    // results do not depend on it.
    static constexpr int LOOKUP_BLOCK_1 = 2, LOOKUP_BLOCK_2 = 4;

    double U(int d) const { return scale[d] * box[d]; }

    // The scaled axis (0: rho, 1: z, 2: zp) of coefficient index i, j, k.
    int axis(int d) const { return kernel == 1 ? d : 2 - d; }

    void check() const {
        auto bad = [](const char* what) { throw std::invalid_argument(std::string("corrupt fill table: ") + what); };
        if (kernel < KERNEL_MIN || kernel > KERNEL_MAX) bad("lookup kernel");
        // Leaf ids and chunk positions of a lookup are 32-bit (node_next,
        // the per-chunk order), and a chunk holds up to 4 n_leaves triples.
        constexpr std::size_t max_items = std::numeric_limits<std::int32_t>::max() / 4;
        if (node_mask.size() > max_items || leaf_flags.size() > max_items) bad("too many nodes");
        const std::int64_t n_nodes = static_cast<std::int64_t>(node_mask.size());
        const std::int64_t n_leaves = static_cast<std::int64_t>(leaf_flags.size());
        for (int d = 0; d < 3; ++d) {
            if (!(top[d] >= 1 && top[d] <= (1 << 20))) bad("top grid");
            if (!(std::isfinite(box[d]) && box[d] >= 0.0)) bad("box");
            if (!(std::isfinite(scale[d]) && scale[d] > 0.0)) bad("scale");
            if (!std::isfinite(U(d))) bad("box");
        }
        const std::int64_t n_top = static_cast<std::int64_t>(top[0]) * top[1] * top[2];
        if (static_cast<std::int64_t>(node_next.size()) != n_nodes || n_nodes < n_top) bad("nodes");
        if (leaf_box.size() / 6 != leaf_flags.size() || leaf_box.size() % 6 != 0 ||
            leaf_mi.size() != leaf_flags.size() || leaf_mj.size() != leaf_flags.size() ||
            leaf_kofs.size() != leaf_flags.size() || leaf_cofs.size() != leaf_flags.size())
            bad("leaves");
        // Children always follow their parent, so every walk ends.
        for (std::int64_t v = 0; v < n_nodes; ++v) {
            const unsigned mask = node_mask[v];
            const std::int64_t nx = node_next[v];
            if (mask > 7) bad("split mask");
            if (mask == 0) {
                if (nx < 0 || nx >= n_leaves) bad("leaf index");
            } else {
                const int nch = 1 << __builtin_popcount(mask);
                if (nx <= v || nx > n_nodes - nch) bad("child index");
            }
        }
        // Offsets are file data: compared as unsigned ranges, never added to
        // a count first (ko + mi mj could overflow).
        const std::uint64_t n_k = kcount.size();
        if (coef.size() % NC != 0) bad("coefficients");
        const std::uint64_t n_c = coef.size() / NC;
        for (std::int64_t l = 0; l < n_leaves; ++l) {
            const std::uint64_t mi = leaf_mi[l], mj = leaf_mj[l];
            if (mi > MAX_DEG || mj > MAX_DEG) bad("degree");
            const std::int64_t ko = leaf_kofs[l], co = leaf_cofs[l];
            if (ko < 0 || co < 0) bad("negative offset");
            const std::uint64_t uk = static_cast<std::uint64_t>(ko), uc = static_cast<std::uint64_t>(co);
            const std::uint64_t nk = mi * mj;  // <= MAX_DEG^2
            if (nk > n_k || uk > n_k - nk) bad("kcount offset");
            std::uint64_t entries = 0;  // <= MAX_DEG^3
            for (std::uint64_t q = 0; q < nk; ++q) {
                if (kcount[uk + q] > MAX_DEG) bad("degree");
                entries += kcount[uk + q];
            }
            if (entries > n_c || uc > n_c - entries) bad("coefficient offset");
            for (int d = 0; d < 3; ++d) {
                const double lo = leaf_box[6 * l + d], hi = leaf_box[6 * l + 3 + d];
                if (!(std::isfinite(lo) && std::isfinite(hi) && hi > lo)) bad("leaf box");
            }
            if (leaf_flags[l] > 7) bad("leaf flags");
        }
    }

    // Leaf holding the triple, or -1 when it lies outside the box (NaN
    // included) or in a leaf without a certified interpolant.  `edges`, if
    // given: top_edges(), the top cells' bounds computed once per lookup.
    std::int64_t leaf_of(double rho, double z, double zp, double* u,
                         const std::vector<double>* edges = nullptr) const {
        if (!(rho >= 0.0 && rho <= box[0] && z >= 0.0 && z <= box[1] && zp <= 0.0 && -zp <= box[2]))
            return -1;
        u[0] = scale[0] * rho;
        u[1] = scale[1] * z;
        u[2] = scale[2] * (-zp);
        double lo[3], hi[3];
        std::int64_t node = 0;
        for (int d = 0; d < 3; ++d) {
            const double Ud = U(d);
            const int n = top[d];
            int i = Ud > 0.0 ? static_cast<int>(u[d] / Ud * n) : 0;
            i = std::min(std::max(i, 0), n - 1);
            lo[d] = edges ? edges[d][i] : Ud * i / n;
            hi[d] = edges ? edges[d][i + 1] : Ud * (i + 1) / n;
            node = node * n + i;
        }
        for (;;) {
            const unsigned mask = node_mask[node];
            if (mask == 0) break;
            int child = 0, bit = 0;
            for (int d = 0; d < 3; ++d) {
                if (!(mask & (1u << d))) continue;
                const double mid = 0.5 * (lo[d] + hi[d]);
                if (u[d] >= mid) {
                    child |= 1 << bit;
                    lo[d] = mid;
                } else {
                    hi[d] = mid;
                }
                ++bit;
            }
            node = node_next[node] + child;
        }
        const std::int64_t leaf = node_next[node];
        if (!(leaf_flags[leaf] & LEAF_CERTIFIED)) return -1;
        return leaf;
    }

    // Bounds U_d i / n_d of the top cells along each axis, i = 0 .. n_d
    // (leaf_of's values, without its two divisions per axis and triple).
    void top_edges(std::vector<double>* edges) const {
        for (int d = 0; d < 3; ++d) {
            const double Ud = U(d);
            const int n = top[d];
            edges[d].resize(static_cast<std::size_t>(n) + 1);
            for (int i = 0; i <= n; ++i) edges[d][i] = Ud * i / n;
        }
    }

    // What a lookup needs of one leaf, gathered once per leaf and chunk
    // rather than per triple (mk is a scan of all mi mj counts).
    struct LeafRef {
        const double* box;  // lo0 lo1 lo2 hi0 hi1 hi2 (scaled)
        const std::uint8_t* kc;
        const double* coef;  // interleaved re, im
        int mi, mj, mk;
        unsigned flags;
    };

    LeafRef leaf_ref(std::int64_t leaf) const {
        LeafRef r;
        r.box = leaf_box.data() + 6 * leaf;
        r.mi = leaf_mi[leaf];
        r.mj = leaf_mj[leaf];
        r.kc = kcount.data() + leaf_kofs[leaf];
        r.mk = 0;
        for (int q = 0; q < r.mi * r.mj; ++q) r.mk = std::max<int>(r.mk, r.kc[q]);
        r.coef = reinterpret_cast<const double*>(coef.data() + NC * leaf_cofs[leaf]);
        r.flags = leaf_flags[leaf];
        return r;
    }

    // The expansion of one leaf at scaled point u (without the corner terms
    // and the lower medium's factor).
    void expansion(std::int64_t leaf, const double* u, cd* out) const { expansion(leaf_ref(leaf), u, out); }

    void expansion(const LeafRef& L, const double* u, cd* out) const {
        const double* b = L.box;
        double T[3][MAX_DEG];
        const int mi = L.mi, mj = L.mj;
        const std::uint8_t* kc = L.kc;
        const int need[3] = {mi, mj, L.mk};
        for (int d = 0; d < 3; ++d) {
            const int x = axis(d);
            const double lo = b[x], hi = b[3 + x];
            const double t = ((u[x] - lo) - (hi - u[x])) / (hi - lo);
            if (need[d] > 0) T[d][0] = 1.0;
            if (need[d] > 1) T[d][1] = t;
            for (int k = 2; k < need[d]; ++k) T[d][k] = 2.0 * t * T[d][k - 1] - T[d][k - 2];
        }
        const double* c = L.coef;
#if defined(__AVX2__) && defined(__FMA__)
        __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), a2 = _mm256_setzero_pd();
        for (int i = 0; i < mi; ++i) {
            __m256d r0 = _mm256_setzero_pd(), r1 = _mm256_setzero_pd(), r2 = _mm256_setzero_pd();
            for (int j = 0; j < mj; ++j) {
                const int K = kc[i * mj + j];
                if (K == 0) continue;
                __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd(), s2 = _mm256_setzero_pd();
                for (int k = 0; k < K; ++k) {
                    const __m256d w = _mm256_set1_pd(T[2][k]);
                    s0 = _mm256_fmadd_pd(w, _mm256_loadu_pd(c), s0);
                    s1 = _mm256_fmadd_pd(w, _mm256_loadu_pd(c + 4), s1);
                    s2 = _mm256_fmadd_pd(w, _mm256_loadu_pd(c + 8), s2);
                    c += 2 * NC;
                }
                const __m256d wj = _mm256_set1_pd(T[1][j]);
                r0 = _mm256_fmadd_pd(wj, s0, r0);
                r1 = _mm256_fmadd_pd(wj, s1, r1);
                r2 = _mm256_fmadd_pd(wj, s2, r2);
            }
            const __m256d wi = _mm256_set1_pd(T[0][i]);
            a0 = _mm256_fmadd_pd(wi, r0, a0);
            a1 = _mm256_fmadd_pd(wi, r1, a1);
            a2 = _mm256_fmadd_pd(wi, r2, a2);
        }
        alignas(32) double acc[2 * NC];
        _mm256_store_pd(acc, a0);
        _mm256_store_pd(acc + 4, a1);
        _mm256_store_pd(acc + 8, a2);
#else
        double acc[2 * NC] = {};
        for (int i = 0; i < mi; ++i) {
            double r[2 * NC] = {};
            for (int j = 0; j < mj; ++j) {
                const int K = kc[i * mj + j];
                if (K == 0) continue;
                double s[2 * NC] = {};
                for (int k = 0; k < K; ++k) {
                    for (int q = 0; q < 2 * NC; ++q) s[q] = std::fma(T[2][k], c[q], s[q]);
                    c += 2 * NC;
                }
                for (int q = 0; q < 2 * NC; ++q) r[q] = std::fma(T[1][j], s[q], r[q]);
            }
            for (int q = 0; q < 2 * NC; ++q) acc[q] = std::fma(T[0][i], r[q], acc[q]);
        }
#endif
        for (int q = 0; q < NC; ++q) out[q] = cd(acc[2 * q], acc[2 * q + 1]);
    }

    // The table's value at a triple of leaf `leaf` (scaled point u).
    void value(std::int64_t leaf, double rho, double z, double zp, const double* u, cd* out) const {
        value(leaf_ref(leaf), rho, z, zp, u, out);
    }

    void value(const LeafRef& L, double rho, double z, double zp, const double* u, cd* out) const {
        expansion(L, u, out);
        cd f = 1.0;
        if (L.flags & LEAF_SCALED) lower_factors(&zp, 1, &f);
        finish(L, rho, z, zp, f, out);
    }

    // exp(i k_m zp) of n triples: the lower medium's decay and phase that
    // scaled leaves put back.  Kernel 1: libm's cexp; kernel 2: four lanes
    // at a time, each lane on its own (the same bits alone or in a group).
    void lower_factors(const double* zp, std::int64_t n, cd* f) const {
        const double a = -k_m.imag(), w = k_m.real();
        if (kernel == 1) {
            for (std::int64_t i = 0; i < n; ++i) f[i] = std::exp(cd(a * zp[i], w * zp[i]));
            return;
        }
#if defined(__AVX2__) && defined(__FMA__)
        for (std::int64_t i0 = 0; i0 < n; i0 += 4) {
            alignas(32) double z4[4] = {0.0, 0.0, 0.0, 0.0}, e[4], c[4], sn[4];
            const int len = static_cast<int>(std::min<std::int64_t>(4, n - i0));
            for (int l = 0; l < len; ++l) z4[l] = zp[i0 + l];
            const __m256d zv = _mm256_load_pd(z4);
            __m256d sv, cv;
            vx_lanes::sincos4(_mm256_mul_pd(_mm256_set1_pd(w), zv), sv, cv);
            _mm256_store_pd(e, vx_lanes::exp4(_mm256_mul_pd(_mm256_set1_pd(a), zv)));
            _mm256_store_pd(c, cv);
            _mm256_store_pd(sn, sv);
            for (int l = 0; l < len; ++l) f[i0 + l] = cd(e[l] * c[l], e[l] * sn[l]);
        }
#else
        // (builds without AVX2 only: the package and the library need it)
        for (std::int64_t i = 0; i < n; ++i) {
            const double e = std::exp(a * zp[i]);
            f[i] = cd(e * std::cos(w * zp[i]), e * std::sin(w * zp[i]));
        }
#endif
    }

#if defined(__AVX2__) && defined(__FMA__)
    // expansion() at B points of one leaf at once: per point the same
    // operations in the same order (the same bits), but B independent
    // chains of fused multiply-adds share each coefficient load, where one
    // chain alone waits on its own latency.
    template <int B>
    void expansion_block(const LeafRef& L, const double (*u)[3], cd* const* out) const {
        static_assert(B <= 4, "the Chebyshev values of a block are one vector per degree");
        const double* b = L.box;
        // T[d][k][p]: expansion()'s recurrence on the B points' lanes
        alignas(32) double T[3][MAX_DEG][4];
        const int mi = L.mi, mj = L.mj;
        const std::uint8_t* kc = L.kc;
        const int need[3] = {mi, mj, L.mk};
        for (int d = 0; d < 3; ++d) {
            const int x = axis(d);
            if constexpr (B < 4) {  // expansion()'s scalar loop: fewer lanes than a vector
                for (int p = 0; p < B; ++p) {
                    const double lo = b[x], hi = b[3 + x];
                    const double t = ((u[p][x] - lo) - (hi - u[p][x])) / (hi - lo);
                    if (need[d] > 0) T[d][0][p] = 1.0;
                    if (need[d] > 1) T[d][1][p] = t;
                    for (int k = 2; k < need[d]; ++k) T[d][k][p] = 2.0 * t * T[d][k - 1][p] - T[d][k - 2][p];
                }
            } else {  // one vector operation per step for the four lanes
                alignas(32) double ux[4] = {b[x], b[x], b[x], b[x]};
                for (int p = 0; p < B; ++p) ux[p] = u[p][x];
                const __m256d lo = _mm256_set1_pd(b[x]), hi = _mm256_set1_pd(b[3 + x]);
                const __m256d uv = _mm256_load_pd(ux);
                const __m256d t = _mm256_div_pd(_mm256_sub_pd(_mm256_sub_pd(uv, lo), _mm256_sub_pd(hi, uv)),
                                                _mm256_sub_pd(hi, lo));
                const __m256d t2 = _mm256_mul_pd(_mm256_set1_pd(2.0), t);
                if (need[d] > 0) _mm256_store_pd(T[d][0], _mm256_set1_pd(1.0));
                if (need[d] > 1) _mm256_store_pd(T[d][1], t);
                __m256d tm2 = _mm256_set1_pd(1.0), tm1 = t;
                for (int k = 2; k < need[d]; ++k) {
                    const __m256d tk = _mm256_sub_pd(_mm256_mul_pd(t2, tm1), tm2);
                    _mm256_store_pd(T[d][k], tk);
                    tm2 = tm1;
                    tm1 = tk;
                }
            }
        }
        const double* c = L.coef;
        __m256d a[B][3], r[B][3], s[B][3];
        for (int p = 0; p < B; ++p)
            for (int q = 0; q < 3; ++q) a[p][q] = _mm256_setzero_pd();
        for (int i = 0; i < mi; ++i) {
            for (int p = 0; p < B; ++p)
                for (int q = 0; q < 3; ++q) r[p][q] = _mm256_setzero_pd();
            for (int j = 0; j < mj; ++j) {
                const int K = kc[i * mj + j];
                if (K == 0) continue;
                for (int p = 0; p < B; ++p)
                    for (int q = 0; q < 3; ++q) s[p][q] = _mm256_setzero_pd();
                for (int k = 0; k < K; ++k) {
                    const __m256d c0 = _mm256_loadu_pd(c), c1 = _mm256_loadu_pd(c + 4),
                                  c2 = _mm256_loadu_pd(c + 8);
                    for (int p = 0; p < B; ++p) {
                        const __m256d w = _mm256_set1_pd(T[2][k][p]);
                        s[p][0] = _mm256_fmadd_pd(w, c0, s[p][0]);
                        s[p][1] = _mm256_fmadd_pd(w, c1, s[p][1]);
                        s[p][2] = _mm256_fmadd_pd(w, c2, s[p][2]);
                    }
                    c += 2 * NC;
                }
                for (int p = 0; p < B; ++p) {
                    const __m256d wj = _mm256_set1_pd(T[1][j][p]);
                    for (int q = 0; q < 3; ++q) r[p][q] = _mm256_fmadd_pd(wj, s[p][q], r[p][q]);
                }
            }
            for (int p = 0; p < B; ++p) {
                const __m256d wi = _mm256_set1_pd(T[0][i][p]);
                for (int q = 0; q < 3; ++q) a[p][q] = _mm256_fmadd_pd(wi, r[p][q], a[p][q]);
            }
        }
        for (int p = 0; p < B; ++p) {
            alignas(32) double acc[2 * NC];
            for (int q = 0; q < 3; ++q) _mm256_store_pd(acc + 4 * q, a[p][q]);
            for (int q = 0; q < NC; ++q) out[p][q] = cd(acc[2 * q], acc[2 * q + 1]);
        }
    }
#endif

    // The lower medium's factor f (lower_factors) and the corner terms put
    // back on an expansion.
    void finish(const LeafRef& L, double rho, double z, double zp, cd f, cd* out) const {
        const unsigned flags = L.flags;
        if (flags & LEAF_SCALED) {
            for (int q = 0; q < NC; ++q) out[q] *= f;
        }
        if (flags & LEAF_SUBTRACT) {
            cd S[NC];
            sing(rho, z, zp, S);
            for (int q = 0; q < NC; ++q) out[q] += S[q];
        }
    }

    // Lookup of n triples.  Triples the table does not answer get NaN rows
    // and are listed in `exact` (ascending).  Work goes in chunks of
    // consecutive triples; inside a chunk the triples are grouped by leaf
    // (counting sort), so each leaf's coefficients are read from cache once
    // per chunk, and no step is serial but the final list of exact triples.
    void eval(std::int64_t n, const double* rho, const double* z, const double* zp, cd* out,
              std::vector<std::int64_t>& exact, int nt) const {
        const std::int64_t n_leaves = static_cast<std::int64_t>(leaf_flags.size());
        const std::int64_t chunk = std::max<std::int64_t>(min_chunk, 4 * n_leaves);
        const std::int64_t n_chunks = (n + chunk - 1) / chunk;
        std::vector<std::vector<std::int64_t>> missed(static_cast<std::size_t>(n_chunks));
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::vector<double> edges[3];
        top_edges(edges);
        struct Scratch {
            std::vector<std::int32_t> leaf, order;
            std::vector<std::int64_t> start;
            std::vector<double> zp;  // of one leaf's triples
            std::vector<cd> f;       // their lower factors
        };
        auto body = [&](std::int64_t q, Scratch& w) {
            std::vector<std::int32_t>& leaf = w.leaf;
            std::vector<std::int32_t>& order = w.order;
            std::vector<std::int64_t>& start = w.start;
            const std::int64_t i0 = q * chunk;
            const std::int64_t len = std::min(n, i0 + chunk) - i0;
            leaf.resize(static_cast<std::size_t>(len));
            order.resize(static_cast<std::size_t>(len));
            start.assign(static_cast<std::size_t>(n_leaves + 2), 0);
            for (std::int64_t j = 0; j < len; ++j) {
                double u[3];
                leaf[j] = static_cast<std::int32_t>(leaf_of(rho[i0 + j], z[i0 + j], zp[i0 + j], u, edges));
                ++start[leaf[j] + 2];
            }
            for (std::int64_t l = 1; l < n_leaves + 2; ++l) start[l] += start[l - 1];
            for (std::int64_t j = 0; j < len; ++j) order[start[leaf[j] + 1]++] = static_cast<std::int32_t>(j);
            const std::int64_t n_out = start[0];
            std::vector<std::int64_t>& mine = missed[q];
            mine.resize(static_cast<std::size_t>(n_out));
            for (std::int64_t k = 0; k < n_out; ++k) {
                const std::int64_t i = i0 + order[k];
                mine[k] = i;
                for (int c = 0; c < NC; ++c) out[NC * i + c] = cd(nan, nan);
            }
            std::sort(mine.begin(), mine.end());
            // Triples of one leaf are consecutive in `order`; they are
            // expanded a block of points at a time.
            std::int64_t k = n_out;
            while (k < len) {
                const std::int32_t l = leaf[order[k]];
                std::int64_t e = k + 1;
                while (e < len && leaf[order[e]] == l) ++e;
                const LeafRef L = leaf_ref(l);
                // kernel 2: the lower factors of the leaf's triples in one pass
                const std::int64_t k0 = k;
                const bool scaled = L.flags & LEAF_SCALED;
                if (scaled && kernel != 1) {
                    w.zp.resize(static_cast<std::size_t>(e - k));
                    w.f.resize(static_cast<std::size_t>(e - k));
                    for (std::int64_t t = k; t < e; ++t) w.zp[t - k] = zp[i0 + order[t]];
                    lower_factors(w.zp.data(), e - k, w.f.data());
                }
                auto factor = [&](std::int64_t t, std::int64_t i) {
                    cd f = 1.0;
                    if (scaled) {
                        if (kernel == 1)
                            lower_factors(zp + i, 1, &f);
                        else
                            f = w.f[t - k0];
                    }
                    return f;
                };
#if defined(__AVX2__) && defined(__FMA__)
                auto blocks = [&](auto block) {
                    constexpr int B = decltype(block)::value;
                    for (; k + B <= e; k += B) {
                        double u[B][3];
                        cd* o[B];
                        for (int p = 0; p < B; ++p) {
                            const std::int64_t i = i0 + order[k + p];
                            u[p][0] = scale[0] * rho[i];
                            u[p][1] = scale[1] * z[i];
                            u[p][2] = scale[2] * (-zp[i]);
                            o[p] = out + NC * i;
                        }
                        expansion_block<B>(L, u, o);
                        for (int p = 0; p < B; ++p) {
                            const std::int64_t i = i0 + order[k + p];
                            finish(L, rho[i], z[i], zp[i], factor(k + p, i), o[p]);
                        }
                    }
                };
                if (kernel == 1)
                    blocks(std::integral_constant<int, LOOKUP_BLOCK_1>{});
                else
                    blocks(std::integral_constant<int, LOOKUP_BLOCK_2>{});
#endif
                for (; k < e; ++k) {
                    const std::int64_t i = i0 + order[k];
                    const double u[3] = {scale[0] * rho[i], scale[1] * z[i], scale[2] * (-zp[i])};
                    expansion(L, u, out + NC * i);
                    finish(L, rho[i], z[i], zp[i], factor(k, i), out + NC * i);
                }
            }
        };
        if (nt <= 1 || n_chunks <= 1) {
            Scratch w;
            for (std::int64_t q = 0; q < n_chunks; ++q) body(q, w);
        } else {
#pragma omp parallel num_threads(nt)
            {
                Scratch w;
#pragma omp for schedule(dynamic, 1)
                for (std::int64_t q = 0; q < n_chunks; ++q) body(q, w);
            }
        }
        exact.clear();
        for (const auto& v : missed) exact.insert(exact.end(), v.begin(), v.end());
    }

    std::int64_t nbytes() const {
        return static_cast<std::int64_t>(node_mask.size() * (1 + 4) + leaf_box.size() * 8 +
                                         leaf_flags.size() * (1 + 1 + 1 + 8 + 8) + kcount.size() +
                                         coef.size() * sizeof(cd));
    }
};

}  // namespace vx_fill
