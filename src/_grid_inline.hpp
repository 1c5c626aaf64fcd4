// Grid columns as matrix products.
//
// When a column's members are every pair of field heights z_1..z_a and source
// heights zp_1..zp_b, the exponential of each term factorises,
//     exp(zp g_m - z g_p) = exp(-z g_p) exp(zp g_m),
// so component c of all a*b member sums is one complex product
//     out_c = A diag(F_c) B,   A (a x K) = exp(-z g_p),  B (K x b) = exp(zp g_m),
// which costs (a + b) K exponentials instead of a b K.
//
// The product runs on a register-tiled AVX2/FMA micro-kernel of our own (no
// BLAS: its threads would fight ours and its kernels, chosen per CPU, would
// change the bits from one machine to the next).  The complex product is
// done with three real multiplications (Gauss):
//     G = A_row F_c (folded once per row and node, shared by every column),
//     S1 = sum G_s Br,  S2 = sum G_r (Bi - Br),  S3 = sum G_i (Br + Bi),
//     G_s = G_r + G_i,  Re = S1 - S3,  Im = S1 + S2,
// so each node-member costs 3 FMAs per component, 18 for the six.
//
// Bits: every output's three sums run over the nodes in increasing order, in
// runs of SUB nodes added into chunk sums of KC nodes added into the total,
// whatever the blocking of rows and columns and whatever the thread; a
// node's factors depend only on that node and on the height ranges of the
// whole grid.  Contributions skipped as all-zero are exact zeros, which
// cannot change a sum.
//
// Range: the factors alone can over- or underflow where their product does
// not (a node with Re g < 0, huge heights).  Each node gets a shift s,
// A' = A e^{-s}, B' = B e^{s}, chosen from the grid's height ranges so that
// neither factor exceeds 1 when no term of that node does; a factor below
// e^-708 then marks a product that the member-wise sum counts as zero too.
// Nodes where no shift keeps both factors in range are summed member by member
// with the joint exponential (the fallback), separately and in node order.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

// glibc's libmvec, as in the member sums (declared again so that this header
// stands on its own).
extern "C" {
__m256d _ZGVdN4v_exp(__m256d);
__m256d _ZGVdN4v_sin(__m256d);
__m256d _ZGVdN4v_cos(__m256d);
}

namespace vx_grid {

using cd = std::complex<double>;

inline constexpr std::size_t KC = 256;       // nodes per chunk (a multiple of SUB)
inline constexpr std::size_t SUB = 32;       // nodes per register run of the micro-kernel
inline constexpr std::size_t NR = 8;         // columns per micro-tile: two vectors
inline constexpr int MR = 6;                 // component rows per micro-kernel call
// Below this a term is under 3e-308 of its factor; the member sums count it
// as zero (and libmvec's exp would take its slow path for the subnormal).
inline constexpr double EXP_TINY = -708.0;
// A node whose largest term exceeds its factor F by at most e^(2 HALF_SLACK)
// is still factorised with the threshold lowered by the excess: the
// products that are then lost were below e^-706 of F.
inline constexpr double HALF_SLACK = 1.0;
// Otherwise a node is factorised only if every factor stays within e^{+-700}.
inline constexpr double FACTOR_LIMIT = 700.0;

// 64-byte aligned, uninitialised array of doubles; grows, never shrinks.
class Buf {
public:
    Buf() = default;
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    ~Buf() { release(); }
    double* get(std::size_t n) {
        if (n > cap_) {
            release();
            if (n > std::numeric_limits<std::size_t>::max() / sizeof(double)) throw std::bad_alloc();
            p_ = static_cast<double*>(::operator new(n * sizeof(double), std::align_val_t(64)));
            cap_ = n;
        }
        return p_;
    }

private:
    void release() {
        if (p_) ::operator delete(p_, std::align_val_t(64));
        p_ = nullptr;
        cap_ = 0;
    }
    double* p_ = nullptr;
    std::size_t cap_ = 0;
};

// The column's rule, member-independent: g_p, g_m and the weighted kernel
// factors F (NC x K, component-major), real and imaginary parts apart.
struct Nodes {
    std::size_t K;
    const double *gpr, *gpi, *gmr, *gmi;
    const double *fr, *fi;
};

// One side of the grid: heights h (already signed: -z for field points, zp
// for sources) with their g, exponent h g.  lo/hi: the range of h over the
// whole grid, which fixes each node's shift.
struct Side {
    const double* h;
    std::size_t n;
    const double* gr;
    const double* gi;
    double lo, hi;
};

// Per-node shift s, flush threshold of the factors' exponents, and whether
// the node is factorised at all.
inline void plan_node(double gr_row, double gr_col, const Side& rows, const Side& cols,
                      double& s, double& thr, bool& fact) {
    const double a1 = rows.lo * gr_row, a2 = rows.hi * gr_row;
    const double b1 = cols.lo * gr_col, b2 = cols.hi * gr_col;
    s = 0.0;
    thr = EXP_TINY;
    fact = false;
    if (std::isnan(a1) || std::isnan(a2) || std::isnan(b1) || std::isnan(b2)) return;
    const double amax = std::max(a1, a2), amin = std::min(a1, a2);
    const double bmax = std::max(b1, b2), bmin = std::min(b1, b2);
    const double half = 0.5 * amax + 0.5 * bmax;  // half the node's largest exponent
    if (half <= 0.0) {
        // Any s in [amax, -bmax] keeps both factors <= 1; the one nearest 0
        // adds the least rounding (none in the usual case Re g >= 0).
        s = std::min(std::max(0.0, amax), -bmax);
        fact = true;
        return;
    }
    if (std::isnan(half)) return;
    s = 0.5 * amax - 0.5 * bmax;  // both factors then peak at e^half
    if (half <= HALF_SLACK) {
        thr = EXP_TINY - half;
        fact = true;
    } else if (half <= FACTOR_LIMIT && amin - s >= -FACTOR_LIMIT && bmin + s >= -FACTOR_LIMIT) {
        thr = -std::numeric_limits<double>::infinity();  // nothing near underflow
        fact = true;
    }
}

// acc (m x 8) += x (m rows, stride xs, broadcast per node) * b (n x 8), n <= KC.
// Summed in three levels so that rounding grows with the sub-block and chunk
// sizes, not with K: each run of SUB nodes in registers from zero, the runs
// of the chunk into a local sum, the chunk's sum into acc.  The runs start at
// fixed node positions (the chunk starts at a multiple of KC).
template <int M>
inline void micro_kernel(std::size_t n, const double* x, std::size_t xs, const double* b,
                         double* acc) {
    alignas(32) double part[M * NR] = {};
    for (std::size_t k0 = 0; k0 < n; k0 += SUB) {
        const std::size_t k1 = std::min(n, k0 + SUB);
        __m256d c0[M], c1[M];
        for (int m = 0; m < M; ++m) c0[m] = c1[m] = _mm256_setzero_pd();
        for (std::size_t k = k0; k < k1; ++k) {
            const __m256d b0 = _mm256_load_pd(b + k * NR);
            const __m256d b1 = _mm256_load_pd(b + k * NR + 4);
            for (int m = 0; m < M; ++m) {
                const __m256d xv = _mm256_broadcast_sd(x + m * xs + k);
                c0[m] = _mm256_fmadd_pd(xv, b0, c0[m]);
                c1[m] = _mm256_fmadd_pd(xv, b1, c1[m]);
            }
        }
        for (int m = 0; m < M; ++m) {
            _mm256_store_pd(part + m * NR, _mm256_add_pd(_mm256_load_pd(part + m * NR), c0[m]));
            _mm256_store_pd(part + m * NR + 4, _mm256_add_pd(_mm256_load_pd(part + m * NR + 4), c1[m]));
        }
    }
    for (int m = 0; m < M; ++m) {
        _mm256_store_pd(acc + m * NR, _mm256_add_pd(_mm256_load_pd(acc + m * NR), _mm256_load_pd(part + m * NR)));
        _mm256_store_pd(acc + m * NR + 4,
                        _mm256_add_pd(_mm256_load_pd(acc + m * NR + 4), _mm256_load_pd(part + m * NR + 4)));
    }
}

// exp(h g + sh) for four nodes, zero where the exponent is below thr or the
// node is not factorised (keep lane all-zero bits).
inline void factor4(__m256d h, const double* gr, const double* gi, const double* sh,
                    const double* thr, const double* keep, __m256d& er, __m256d& ei) {
    const __m256d a = _mm256_fmadd_pd(h, _mm256_load_pd(gr), _mm256_load_pd(sh));
    const __m256d im = _mm256_mul_pd(h, _mm256_load_pd(gi));
    // NaN never compares below: a NaN exponent (not possible on a factorised
    // node, see plan_node) would come through rather than vanish.
    const __m256d low = _mm256_cmp_pd(a, _mm256_load_pd(thr), _CMP_LT_OQ);
    const __m256d ex = _ZGVdN4v_exp(_mm256_blendv_pd(a, _mm256_setzero_pd(), low));
    const __m256d co = _ZGVdN4v_cos(im);
    const __m256d si = _ZGVdN4v_sin(im);
    const __m256d live = _mm256_andnot_pd(low, _mm256_load_pd(keep));
    er = _mm256_and_pd(live, _mm256_mul_pd(ex, co));
    ei = _mm256_and_pd(live, _mm256_mul_pd(ex, si));
}

// Workspace of one thread; reused across blocks.
struct Work {
    Buf plan;    // shift_r, shift_c, thr, keep: 4 x K4
    Buf chunk;   // the chunk's node data, padded to a multiple of 4
    Buf panel;   // column factors: tile, sum, node, 8 columns
    Buf xrow;    // one row's folded factors: sum, component, node
    Buf acc;     // accumulators: row, tile, sum, component, 8 columns
    Buf fb;      // fallback sums: row, column, component, re/im
    std::vector<std::size_t> fallback;
    std::vector<unsigned char> tile_live;
};

// The grid problem of one column: orientation, sides and node plan.  Rows
// carry F (folded into their factors); columns run along the vector lanes.
template <int NC>
struct Grid {
    Nodes nd;
    Side rows, cols;
    bool swapped;  // rows are the sources (zp), columns the field points (z)
    std::vector<double> neg_z;

    // z[a] >= 0, zp[b] <= 0.  The side with more heights goes along the lanes.
    Grid(const Nodes& nodes, const double* z, std::size_t a, const double* zp, std::size_t b)
        : nd(nodes), neg_z(a) {
        double zlo = 0.0, zhi = 0.0, plo = 0.0, phi = 0.0;
        for (std::size_t i = 0; i < a; ++i) {
            neg_z[i] = -z[i];
            if (i == 0 || neg_z[i] < zlo) zlo = neg_z[i];
            if (i == 0 || neg_z[i] > zhi) zhi = neg_z[i];
        }
        for (std::size_t i = 0; i < b; ++i) {
            if (i == 0 || zp[i] < plo) plo = zp[i];
            if (i == 0 || zp[i] > phi) phi = zp[i];
        }
        const Side zs{neg_z.data(), a, nd.gpr, nd.gpi, zlo, zhi};
        const Side ps{zp, b, nd.gmr, nd.gmi, plo, phi};
        swapped = a > b;
        rows = swapped ? ps : zs;
        cols = swapped ? zs : ps;
    }

    // Offset (in complex values) of out[(ia * b + ib) * NC] for row r, column c.
    std::size_t out_at(std::size_t r, std::size_t c) const {
        const std::size_t ia = swapped ? c : r, ib = swapped ? r : c;
        const std::size_t b = swapped ? rows.n : cols.n;
        return (ia * b + ib) * NC;
    }

    // Sums of rows [r0, r1) x columns [c0, c1) into out (the whole a x b x NC
    // array).  False when cancelled (those entries are then left untouched).
    bool block(std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1, cd* out,
               const std::atomic<bool>* cancel, Work& w) const;

private:
    std::size_t make_plan(Work& w) const;
    void fallback_sums(const Work& w, std::size_t r0, std::size_t r1, std::size_t c0,
                       std::size_t c1, double* fb) const;
};

// Shift and threshold of every node into w.plan; the fallback nodes into
// w.fallback (ascending).  Returns K rounded up to a multiple of 4.
template <int NC>
std::size_t Grid<NC>::make_plan(Work& w) const {
    const std::size_t K = nd.K;
    const std::size_t K4 = (K + 3) & ~std::size_t(3);
    double* p = w.plan.get(4 * K4);
    double* shr = p;            // added to a row's exponent
    double* shc = p + K4;       // added to a column's exponent
    double* thr = p + 2 * K4;
    double* keep = p + 3 * K4;
    const double ones = [] {
        const std::uint64_t u = ~std::uint64_t(0);
        double d;
        std::memcpy(&d, &u, sizeof d);
        return d;
    }();
    w.fallback.clear();
    for (std::size_t k = 0; k < K4; ++k) {
        double s = 0.0, t = 0.0;
        bool fact = false;
        if (k < K) plan_node(rows.gr[k], cols.gr[k], rows, cols, s, t, fact);
        shr[k] = -s;
        shc[k] = s;
        thr[k] = t;
        keep[k] = fact ? ones : 0.0;
        if (k < K && !fact) w.fallback.push_back(k);
    }
    return K4;
}

// Member-wise sums over the fallback nodes, joint exponential as in the
// member sums (exponent zp g_m - z g_p; below EXP_TINY the term is zero).
template <int NC>
void Grid<NC>::fallback_sums(const Work& w, std::size_t r0, std::size_t r1, std::size_t c0,
                             std::size_t c1, double* fb) const {
    const std::size_t nc = c1 - c0;
    const std::size_t K = nd.K;
    for (std::size_t k : w.fallback) {
        for (std::size_t r = r0; r < r1; ++r) {
            for (std::size_t c = c0; c < c1; ++c) {
                // The two exponent terms, added in either order: the same value.
                const double er = rows.h[r] * rows.gr[k] + cols.h[c] * cols.gr[k];
                if (er < EXP_TINY) continue;
                const double ei = rows.h[r] * rows.gi[k] + cols.h[c] * cols.gi[k];
                const double ex = std::exp(er);
                const double xr = ex * std::cos(ei), xi = ex * std::sin(ei);
                double* f = fb + ((r - r0) * nc + (c - c0)) * NC * 2;
                for (int q = 0; q < NC; ++q) {
                    const double Fr = nd.fr[q * K + k], Fi = nd.fi[q * K + k];
                    f[2 * q] += xr * Fr - xi * Fi;
                    f[2 * q + 1] += xr * Fi + xi * Fr;
                }
            }
        }
    }
}

template <int NC>
bool Grid<NC>::block(std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1, cd* out,
                     const std::atomic<bool>* cancel, Work& w) const {
    static_assert(NC >= 1, "need at least one component");
    if (r0 >= r1 || c0 >= c1) return true;
    const std::size_t K = nd.K;
    const std::size_t nr = r1 - r0, nc = c1 - c0;
    const std::size_t ntile = (nc + NR - 1) / NR;
    const std::size_t K4 = make_plan(w);
    const double* shr = w.plan.get(4 * K4);
    const double* shc = shr + K4;
    const double* thr = shr + 2 * K4;
    const double* keep = shr + 3 * K4;

    // Chunk copies of the node data (padded past K with zeros: keep = 0 there).
    double* ch = w.chunk.get((4 + 2 * NC) * KC);
    double *rgr = ch, *rgi = ch + KC, *cgr = ch + 2 * KC, *cgi = ch + 3 * KC;
    double *cfr = ch + 4 * KC, *cfi = ch + (4 + NC) * KC;

    const std::size_t panel_tile = 3 * KC * NR;
    double* panel = w.panel.get(ntile * panel_tile);
    double* xrow = w.xrow.get(3 * NC * KC);
    const std::size_t acc_tile = 3 * NC * NR;
    double* acc = w.acc.get(nr * ntile * acc_tile);
    std::fill(acc, acc + nr * ntile * acc_tile, 0.0);
    w.tile_live.assign(ntile, 0);

    for (std::size_t k0 = 0; k0 < K; k0 += KC) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return false;
        const std::size_t nk = std::min(KC, K - k0);
        const std::size_t nk4 = (nk + 3) & ~std::size_t(3);
        for (std::size_t j = 0; j < nk4; ++j) {
            const bool in = j < nk;
            rgr[j] = in ? rows.gr[k0 + j] : 0.0;
            rgi[j] = in ? rows.gi[k0 + j] : 0.0;
            cgr[j] = in ? cols.gr[k0 + j] : 0.0;
            cgi[j] = in ? cols.gi[k0 + j] : 0.0;
            for (int q = 0; q < NC; ++q) {
                cfr[q * KC + j] = in ? nd.fr[q * K + k0 + j] : 0.0;
                cfi[q * KC + j] = in ? nd.fi[q * K + k0 + j] : 0.0;
            }
        }

        // Column factors into the panel: Br, Bi - Br, Br + Bi per node and column.
        std::fill(w.tile_live.begin(), w.tile_live.end(), 0);
        for (std::size_t t = 0; t < ntile; ++t) {
            double* pt = panel + t * panel_tile;
            const std::size_t cend = std::min(nc, (t + 1) * NR);
            for (std::size_t l = cend - t * NR; l < NR; ++l)  // padding columns
                for (std::size_t j = 0; j < nk; ++j)
                    for (int s = 0; s < 3; ++s) pt[s * KC * NR + j * NR + l] = 0.0;
        }
        for (std::size_t c = 0; c < nc; ++c) {
            const std::size_t t = c / NR, l = c % NR;
            double* pt = panel + t * panel_tile;
            const __m256d h = _mm256_set1_pd(cols.h[c0 + c]);
            __m256d nz = _mm256_setzero_pd();
            for (std::size_t j = 0; j < nk4; j += 4) {
                __m256d br, bi;
                factor4(h, cgr + j, cgi + j, shc + k0 + j, thr + k0 + j, keep + k0 + j, br, bi);
                const __m256d q = _mm256_sub_pd(bi, br);
                const __m256d p = _mm256_add_pd(br, bi);
                nz = _mm256_or_pd(nz, _mm256_cmp_pd(br, _mm256_setzero_pd(), _CMP_NEQ_UQ));
                nz = _mm256_or_pd(nz, _mm256_cmp_pd(bi, _mm256_setzero_pd(), _CMP_NEQ_UQ));
                alignas(32) double v[3][4];
                _mm256_store_pd(v[0], br);
                _mm256_store_pd(v[1], q);
                _mm256_store_pd(v[2], p);
                const std::size_t jn = std::min<std::size_t>(4, nk - j);
                for (int s = 0; s < 3; ++s)
                    for (std::size_t i = 0; i < jn; ++i) pt[s * KC * NR + (j + i) * NR + l] = v[s][i];
            }
            if (_mm256_movemask_pd(nz) != 0) w.tile_live[t] = 1;
        }

        for (std::size_t r = 0; r < nr; ++r) {
            // The row's factors times F: xrow[s][q][j] = G_s, G_r, G_i.
            const __m256d h = _mm256_set1_pd(rows.h[r0 + r]);
            __m256d nz = _mm256_setzero_pd();
            __m256d bad = _mm256_setzero_pd();  // non-finite lanes
            const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
            for (std::size_t j = 0; j < nk4; j += 4) {
                __m256d ar, ai;
                factor4(h, rgr + j, rgi + j, shr + k0 + j, thr + k0 + j, keep + k0 + j, ar, ai);
                for (int q = 0; q < NC; ++q) {
                    const __m256d fr = _mm256_load_pd(cfr + q * KC + j);
                    const __m256d fi = _mm256_load_pd(cfi + q * KC + j);
                    const __m256d gr = _mm256_sub_pd(_mm256_mul_pd(ar, fr), _mm256_mul_pd(ai, fi));
                    const __m256d gi = _mm256_add_pd(_mm256_mul_pd(ar, fi), _mm256_mul_pd(ai, fr));
                    const __m256d gs = _mm256_add_pd(gr, gi);
                    _mm256_store_pd(xrow + (0 * NC + q) * KC + j, gs);
                    _mm256_store_pd(xrow + (1 * NC + q) * KC + j, gr);
                    _mm256_store_pd(xrow + (2 * NC + q) * KC + j, gi);
                    nz = _mm256_or_pd(nz, _mm256_cmp_pd(gr, _mm256_setzero_pd(), _CMP_NEQ_UQ));
                    nz = _mm256_or_pd(nz, _mm256_cmp_pd(gi, _mm256_setzero_pd(), _CMP_NEQ_UQ));
                    // |gs| < inf is false for inf and NaN; gs covers gr and gi.
                    bad = _mm256_or_pd(bad, _mm256_cmp_pd(
                        _mm256_andnot_pd(_mm256_set1_pd(-0.0), gs), inf, _CMP_NLT_UQ));
                }
            }
            // A row of exact zeros adds nothing; neither does a tile of zero
            // column factors against a finite row.
            if (_mm256_movemask_pd(nz) == 0) continue;
            const bool finite = _mm256_movemask_pd(bad) == 0;
            double* ar_acc = acc + r * ntile * acc_tile;
            for (std::size_t t = 0; t < ntile; ++t) {
                if (finite && !w.tile_live[t]) continue;
                const double* pt = panel + t * panel_tile;
                double* at = ar_acc + t * acc_tile;
                for (int s = 0; s < 3; ++s) {
                    const double* xs = xrow + s * NC * KC;
                    const double* bs = pt + s * KC * NR;
                    double* as = at + s * NC * NR;
                    int q = 0;
                    for (; q + MR <= NC; q += MR) micro_kernel<MR>(nk, xs + q * KC, KC, bs, as + q * NR);
                    if constexpr (NC % MR != 0)
                        micro_kernel<NC % MR>(nk, xs + q * KC, KC, bs, as + q * NR);
                }
            }
        }
    }
    if (cancel && cancel->load(std::memory_order_relaxed)) return false;

    double* fb = nullptr;
    if (!w.fallback.empty()) {
        fb = w.fb.get(nr * nc * NC * 2);
        std::fill(fb, fb + nr * nc * NC * 2, 0.0);
        fallback_sums(w, r0, r1, c0, c1, fb);
    }
    for (std::size_t r = 0; r < nr; ++r) {
        for (std::size_t c = 0; c < nc; ++c) {
            const std::size_t t = c / NR, l = c % NR;
            const double* at = acc + (r * ntile + t) * acc_tile;
            cd* o = out + out_at(r0 + r, c0 + c);
            for (int q = 0; q < NC; ++q) {
                const double s1 = at[(0 * NC + q) * NR + l];
                const double s2 = at[(1 * NC + q) * NR + l];
                const double s3 = at[(2 * NC + q) * NR + l];
                double re = s1 - s3, im = s1 + s2;
                if (fb) {
                    const double* f = fb + (r * nc + c) * NC * 2;
                    re += f[2 * q];
                    im += f[2 * q + 1];
                }
                o[q] = cd(re, im);
            }
        }
    }
    return true;
}

// All a*b member sums of one column: out[(ia * b + ib) * NC + c].  Serial;
// false when cancelled.
template <int NC>
inline bool grid_sums(std::size_t K, const double* gpr, const double* gpi, const double* gmr,
                      const double* gmi, const double* fr, const double* fi, const double* z,
                      std::size_t a, const double* zp, std::size_t b, cd* out,
                      const std::atomic<bool>* cancel = nullptr) {
    const Nodes nd{K, gpr, gpi, gmr, gmi, fr, fi};
    const Grid<NC> g(nd, z, a, zp, b);
    Work w;
    return g.block(0, g.rows.n, 0, g.cols.n, out, cancel, w);
}

}  // namespace vx_grid
