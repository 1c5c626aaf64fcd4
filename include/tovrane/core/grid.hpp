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
// change the bits from one machine to the next).  F is folded into the row
// factors once per row and node (G = A_row F_c, shared by every column), and
// the complex product takes three real multiplications (Gauss):
//     S1 = sum G_s Br,  S2 = sum G_r (Bi - Br),  S3 = sum G_i (Br + Bi),
//     G_s = G_r + G_i,  Re = S1 - S3,  Im = S1 + S2,
// so a node-member costs 3 FMAs per component: 18 FMAs (36 flops) for six.
//
// Bits: every output's three sums run over the nodes in increasing order, in
// runs of SUB nodes (from zero, in registers) added into chunk sums of KC
// nodes added into the total, whatever the blocking of rows and columns and
// whatever the thread.  A node's factors depend only on that node and on the
// height ranges of the whole grid.  A run is skipped only when every product
// in it is below half the smallest subnormal: such products round to zero
// and cannot change a sum, so skipping never changes a bit.
//
// Range: the factors alone can over- or underflow where their product does
// not (a node with Re g < 0, huge heights).  Each node gets a shift s,
// A' = A e^{-s}, B' = B e^{s}, chosen from the grid's height ranges so that
// neither factor exceeds 1 when no term of that node does; a factor below
// e^-708 then marks a product that the member-wise sum counts as zero too.
// Nodes where no shift keeps both factors in range are summed member by
// member with the joint exponential (the fallback), separately, in node
// order, and added last.  (With Im k_m <= 0 and real k_p, Re g >= 0 on the
// contour: factors never exceed 1, no node is shifted or falls back.)  The
// one difference left: a product of two factors above e^-708 is kept even
// when it is below e^-708, where the member-wise sum counts zero; such a term
// is under 3e-308 |F_c,k|.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <vector>

#include "lanes.hpp"  // glibc's libmvec, as in the member sums

namespace vx_grid {

using cd = std::complex<double>;

inline constexpr std::size_t SUB = 32;       // nodes per register run of the micro-kernel
inline constexpr std::size_t KC = 8 * SUB;   // nodes per chunk: at most 8 runs (one mask byte)
inline constexpr std::size_t NR = 8;         // columns per micro-tile: two vectors
inline constexpr int MR = 6;                 // component rows per micro-kernel call
// Rows whose folded factors are made together, then summed tile by tile.
inline constexpr std::size_t ROW_GROUP = 8;
// Stride of one component's folded factors (x of the micro-kernel): a cache
// line past KC, so that the six streams one call broadcasts from do not fall
// into the same first-level cache sets (at KC they did, 2 KB apart, and the
// speed of the sums depended on where the buffers happened to lie).
inline constexpr std::size_t XS = KC + 8;
// Below this a term is under 3e-308 of its factor; the member sums count it
// as zero (and libmvec's exp would take its slow path for the subnormal).
inline constexpr double EXP_TINY = -708.0;
// A node whose largest term exceeds its factor F by at most e^(2 HALF_SLACK)
// is still factorised with the threshold lowered by the excess: the
// products that are then lost were below e^-706 of F.
inline constexpr double HALF_SLACK = 1.0;
// Otherwise a node is factorised only if every factor stays within e^{+-700}.
inline constexpr double FACTOR_LIMIT = 700.0;
// A run of a row and a tile is left out when ex + eb <= RUN_DEAD, where
// |G_r|, |G_i| < 2^(ex+1) and |B_r|, |B_i| < 2^(eb+1) over the run: G_s,
// Bi - Br and Br + Bi are at most twice as large, so every product the
// micro-kernel forms is at most 2^-1076 < 2^-1075, half the smallest
// subnormal, and rounds to zero.
inline constexpr int RUN_DEAD = -1080;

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
    const double* data() const { return p_; }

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

// Shift s and flush threshold of one node's factor exponents, and whether the
// node is factorised at all.  The row exponent h g_row ranges over
// rows_lo..rows_hi times g_row, likewise the column's.
inline void plan_node(double gr_row, double gr_col, double rows_lo, double rows_hi,
                      double cols_lo, double cols_hi, double& s, double& thr, bool& fact) {
    const double a1 = rows_lo * gr_row, a2 = rows_hi * gr_row;
    const double b1 = cols_lo * gr_col, b2 = cols_hi * gr_col;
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

// acc (m x 8) += x (m rows, stride xs, broadcast per node) * b (n x 8), n <= KC,
// over the runs set in `runs` (bit i: nodes i SUB .. (i+1) SUB - 1).
// Summed in three levels so that rounding grows with SUB and KC, not with K:
// each run in registers from zero, the runs of the chunk into a local sum, the
// chunk's sum into acc.
template <int M>
inline void micro_kernel(std::size_t n, unsigned runs, const double* x, std::size_t xs,
                         const double* b, double* acc) {
    alignas(32) double part[M * NR] = {};
    for (std::size_t k0 = 0, i = 0; k0 < n; k0 += SUB, ++i) {
        if (!((runs >> i) & 1u)) continue;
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
            _mm256_store_pd(part + m * NR + 4,
                            _mm256_add_pd(_mm256_load_pd(part + m * NR + 4), c1[m]));
        }
    }
    for (int m = 0; m < M; ++m) {
        _mm256_store_pd(acc + m * NR,
                        _mm256_add_pd(_mm256_load_pd(acc + m * NR), _mm256_load_pd(part + m * NR)));
        _mm256_store_pd(acc + m * NR + 4, _mm256_add_pd(_mm256_load_pd(acc + m * NR + 4),
                                                        _mm256_load_pd(part + m * NR + 4)));
    }
}

// The same sums with eight columns in one 512-bit vector, T tiles at once
// (two give twelve independent chains, as the AVX2 kernel's).  Every lane
// sees the AVX2 kernel's FMAs and additions in the same order, so the bits
// are the same.  The runs summed are the union over the T tiles: a run left
// out for one tile holds only products that round to zero, its sum is +-0,
// and adding +-0 to the run total (never -0: it starts at +0) changes no bit.
#define VX_GRID_WIDE __attribute__((target("avx512f")))

template <int M, int T>
VX_GRID_WIDE void micro_kernel_wide(std::size_t n, unsigned runs, const double* x, std::size_t xs,
                                    const double* const* b, double* const* acc) {
    __m512d part[T][M];
    for (int t = 0; t < T; ++t)
        for (int m = 0; m < M; ++m) part[t][m] = _mm512_setzero_pd();
    for (std::size_t k0 = 0, i = 0; k0 < n; k0 += SUB, ++i) {
        if (!((runs >> i) & 1u)) continue;
        const std::size_t k1 = std::min(n, k0 + SUB);
        __m512d c[T][M];
        for (int t = 0; t < T; ++t)
            for (int m = 0; m < M; ++m) c[t][m] = _mm512_setzero_pd();
        for (std::size_t k = k0; k < k1; ++k) {
            __m512d bv[T];
            for (int t = 0; t < T; ++t) bv[t] = _mm512_load_pd(b[t] + k * NR);
            for (int m = 0; m < M; ++m) {
                const __m512d xv = _mm512_set1_pd(x[m * xs + k]);
                for (int t = 0; t < T; ++t) c[t][m] = _mm512_fmadd_pd(xv, bv[t], c[t][m]);
            }
        }
        for (int t = 0; t < T; ++t)
            for (int m = 0; m < M; ++m) part[t][m] = _mm512_add_pd(part[t][m], c[t][m]);
    }
    for (int t = 0; t < T; ++t)
        for (int m = 0; m < M; ++m)
            _mm512_store_pd(acc[t] + m * NR, _mm512_add_pd(_mm512_load_pd(acc[t] + m * NR), part[t][m]));
}

// Whether this CPU (and its OS, which libgcc asks too) runs the 512-bit
// kernel; on by default where it does, since its results are the AVX2
// kernel's bit for bit.
inline bool wide_kernel_available() {
    static const bool ok = [] {
        __builtin_cpu_init();  // harmless when libgcc has run it already
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return ok;
}

// The products of a group of rows [0, nrow) with every tile: for row r and
// tile t with runs mask[r ntile + t], the three sums of all NC components
// (x: row, sum, component, node; panel: tile, sum, node, 8 columns; acc:
// row, tile, sum, component, 8 columns).  Tile by tile and sum by sum, so
// that one tile's factors of one sum (KC x 8, 16 KB) stay in the first-level
// cache while every row of the group takes them (one row at a time fetched
// them from the second level: 1.3x slower, 32 x 32 grid).  The loop order
// changes no sum: each output's runs and chunks are added as they always are.
template <int NC>
inline void group_products(std::size_t nk, std::size_t nrow, const unsigned* mask,
                           std::size_t ntile, const double* x, const double* panel, double* acc) {
    const std::size_t panel_tile = 3 * KC * NR, acc_tile = 3 * NC * NR, x_row = 3 * NC * XS;
    for (std::size_t t = 0; t < ntile; ++t) {
        for (int s = 0; s < 3; ++s) {
            const double* bs = panel + t * panel_tile + s * KC * NR;
            for (std::size_t r = 0; r < nrow; ++r) {
                const unsigned m = mask[r * ntile + t];
                if (m == 0) continue;
                const double* xs = x + r * x_row + s * NC * XS;
                double* as = acc + (r * ntile + t) * acc_tile + s * NC * NR;
                int q = 0;
                for (; q + MR <= NC; q += MR) micro_kernel<MR>(nk, m, xs + q * XS, XS, bs, as + q * NR);
                if constexpr (NC % MR != 0)
                    micro_kernel<NC % MR>(nk, m, xs + q * XS, XS, bs, as + q * NR);
            }
        }
    }
}

template <int NC, int T>
VX_GRID_WIDE void row_products_wide_tiles(std::size_t nk, unsigned mask, const std::size_t* tiles,
                                          const double* xrow, const double* panel, double* acc) {
    const std::size_t panel_tile = 3 * KC * NR, acc_tile = 3 * NC * NR;
    for (int s = 0; s < 3; ++s) {
        const double* xs = xrow + s * NC * XS;
        for (int q = 0; q < NC; q += MR) {
            const double* bs[T];
            double* as[T];
            for (int t = 0; t < T; ++t) {
                bs[t] = panel + tiles[t] * panel_tile + s * KC * NR;
                as[t] = acc + tiles[t] * acc_tile + (s * NC + q) * NR;
            }
            if (q + MR <= NC)
                micro_kernel_wide<MR, T>(nk, mask, xs + q * XS, XS, bs, as);
            else if constexpr (NC % MR != 0)
                micro_kernel_wide<NC % MR, T>(nk, mask, xs + q * XS, XS, bs, as);
        }
    }
}

// One row's products with every tile on the 512-bit kernel (x: sum,
// component, node; mask: tile; acc: tile, sum, component, 8 columns), live
// tiles in pairs; the same sums as group_products.
template <int NC>
VX_GRID_WIDE void row_products_wide(std::size_t nk, const unsigned* mask, std::size_t ntile,
                                    const double* xrow, const double* panel, double* acc) {
    std::size_t pending = SIZE_MAX;
    for (std::size_t t = 0; t < ntile; ++t) {
        if (mask[t] == 0) continue;
        if (pending == SIZE_MAX) {
            pending = t;
            continue;
        }
        const std::size_t tiles[2] = {pending, t};
        row_products_wide_tiles<NC, 2>(nk, mask[pending] | mask[t], tiles, xrow, panel, acc);
        pending = SIZE_MAX;
    }
    if (pending != SIZE_MAX)
        row_products_wide_tiles<NC, 1>(nk, mask[pending], &pending, xrow, panel, acc);
}

// exp(h g + sh) for four nodes, zero where the exponent is below thr or the
// node is not factorised (keep lane all-zero bits); mag gets exp(Re) of the
// lanes kept, which bounds |er| and |ei|.
inline void factor4(__m256d h, const double* gr, const double* gi, const double* sh,
                    const double* thr, const double* keep, __m256d& er, __m256d& ei,
                    __m256d& mag) {
    const __m256d a = _mm256_fmadd_pd(h, _mm256_loadu_pd(gr), _mm256_loadu_pd(sh));
    const __m256d im = _mm256_mul_pd(h, _mm256_loadu_pd(gi));
    // NaN never compares below: a NaN exponent (not possible on a factorised
    // node, see plan_node) would come through rather than vanish.
    const __m256d low = _mm256_cmp_pd(a, _mm256_loadu_pd(thr), _CMP_LT_OQ);
    const __m256d ex = _ZGVdN4v_exp(_mm256_blendv_pd(a, _mm256_setzero_pd(), low));
    const __m256d co = _ZGVdN4v_cos(im);
    const __m256d si = _ZGVdN4v_sin(im);
    const __m256d live = _mm256_andnot_pd(low, _mm256_loadu_pd(keep));
    mag = _mm256_and_pd(live, ex);
    er = _mm256_and_pd(live, _mm256_mul_pd(ex, co));
    ei = _mm256_and_pd(live, _mm256_mul_pd(ex, si));
}

inline __m256d abs4(__m256d v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }

// Largest lane; NaN lanes are tracked apart (see `bad` below).
inline double hmax4(__m256d v) {
    alignas(32) double t[4];
    _mm256_store_pd(t, v);
    return std::max(std::max(t[0], t[1]), std::max(t[2], t[3]));
}

// Binary exponent of a magnitude m >= 0; very negative for 0.
inline int mag_exp(double m) { return m > 0.0 ? std::ilogb(m) : INT_MIN / 8; }

// Workspace of one thread; reused across blocks and columns.
struct Work {
    Buf chunk;   // the chunk's row-side node data, padded to a multiple of 4
    Buf col_chunk;  // ... and column-side
    Buf panel;   // column factors: tile, sum, node, 8 columns
    Buf xrow;    // a row group's folded factors: row, sum, component, node
    Buf acc;     // sums: row, tile, sum, component, 8 columns
    Buf fb;      // fallback sums: row, column, component, re/im
    std::vector<double> tile_max;          // tile, run: the largest |Br|, |Bi|
    std::vector<int> tile_exp;             // ... and its binary exponent
    std::vector<unsigned char> tile_finite;
    std::vector<unsigned> masks;           // tile: the runs one row sums with it
    // (row, tile) runs summed and skipped, and the nodes of the summed runs:
    // for tests and benchmarks.
    std::size_t runs_summed = 0, runs_skipped = 0, nodes_summed = 0;
};

// One side of the grid: heights h (signed: -z for field points, zp for
// sources; exponent h g), sorted closest to the interface first so that
// neighbouring rows and columns die at similar nodes; idx maps back.
struct Side {
    std::vector<double> h;
    std::vector<std::size_t> idx;
    const double* gr = nullptr;
    const double* gi = nullptr;
    double lo = 0.0, hi = 0.0;

    void set(const double* heights, std::size_t n, bool negate, const double* g_re,
             const double* g_im) {
        idx.resize(n);
        std::iota(idx.begin(), idx.end(), std::size_t(0));
        auto at = [&](std::size_t i) { return negate ? -heights[i] : heights[i]; };
        std::stable_sort(idx.begin(), idx.end(),
                         [&](std::size_t i, std::size_t j) { return at(i) > at(j); });
        h.resize(n);
        for (std::size_t i = 0; i < n; ++i) h[i] = at(idx[i]);
        gr = g_re;
        gi = g_im;
        if (n > 0) {
            hi = h.front();
            lo = h.back();
        }
    }
    std::size_t n() const { return h.size(); }
};

// The grid problem of one column: orientation, sides and node plan.  Rows
// carry F (folded into their factors); columns run along the vector lanes.
// Immutable once built: blocks may run on any threads at once.
template <int NC>
struct Grid {
    Nodes nd;
    Side rows, cols;
    bool swapped = false;  // rows are the sources (zp), columns the field points (z)
    std::size_t b = 0;     // number of source heights (output stride)
    std::vector<double> plan;  // per node (padded to a multiple of 4): row shift,
                               // column shift, threshold, keep mask
    std::size_t K4 = 0;
    std::vector<std::size_t> fallback;  // nodes summed member by member, ascending
    bool skip_runs = true;              // off only to show that skipping changes no bit
    // The 512-bit kernel where the CPU has it (same bits); off to compare.
    bool wide = wide_kernel_available();
    // The column factors of every chunk, when share_columns made them: blocks
    // that split the rows then need not each compute them again.
    Buf col_panel;                           // chunk, tile, sum, node, 8 columns
    bool columns_shared = false;
    std::vector<int> col_exp;                // chunk, tile, run (see column_chunk)
    std::vector<unsigned char> col_finite;   // chunk, tile

    // z[a] >= 0, zp[b] <= 0.  The side with more heights goes along the lanes.
    Grid(const Nodes& nodes, const double* z, std::size_t a, const double* zp, std::size_t nb)
        : nd(nodes), b(nb) {
        swapped = a > nb;
        if (swapped) {
            rows.set(zp, nb, false, nd.gmr, nd.gmi);
            cols.set(z, a, true, nd.gpr, nd.gpi);
        } else {
            rows.set(z, a, true, nd.gpr, nd.gpi);
            cols.set(zp, nb, false, nd.gmr, nd.gmi);
        }
        make_plan();
    }

    // Offset (in complex values) of out[(ia * b + ib) * NC] for sorted row r,
    // sorted column c.
    std::size_t out_at(std::size_t r, std::size_t c) const {
        const std::size_t ir = rows.idx[r], ic = cols.idx[c];
        return ((swapped ? ic : ir) * b + (swapped ? ir : ic)) * NC;
    }

    // Sums of sorted rows [r0, r1) x sorted columns [c0, c1) into out (the
    // whole a x b x NC array).  False when cancelled (entries of the block
    // are then left untouched).
    bool block(std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1, cd* out,
               const std::atomic<bool>* cancel, Work& w) const;

    // Compute the column factors of all chunks once, for blocks to share,
    // unless they would take more than max_bytes.  Same values as a block's
    // own; false (nothing kept) when too large.
    bool share_columns(std::size_t max_bytes, Work& w);

private:
    // The column factors of chunk [k0, k0 + KC) for sorted columns [c0, c1)
    // into panel (tile, sum, node, 8 columns; padding columns zero), per tile
    // and run the binary exponent of the largest exp(Re) into tile_exp, and
    // per tile whether all are free of NaN into tile_finite.
    void column_chunk(std::size_t k0, std::size_t c0, std::size_t c1, double* panel,
                      int* tile_exp, unsigned char* tile_finite, Work& w) const;
    // One side's node data of chunk [k0, k0 + nk) into dst (g_r, g_i, shift,
    // threshold, keep; KC apart), padded with zeros to nk4 (keep = 0 there).
    void side_chunk(const Side& side, const double* shift, std::size_t k0, std::size_t nk,
                    std::size_t nk4, double* dst) const;
    void make_plan();
    void fallback_sums(std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1,
                       double* fb) const;
};

template <int NC>
void Grid<NC>::make_plan() {
    const std::size_t K = nd.K;
    K4 = (K + 3) & ~std::size_t(3);
    plan.assign(4 * K4, 0.0);
    double* shr = plan.data();  // added to a row's exponent
    double* shc = shr + K4;     // added to a column's exponent
    double* thr = shr + 2 * K4;
    double* keep = shr + 3 * K4;
    const std::uint64_t ones_bits = ~std::uint64_t(0);
    double ones;
    std::memcpy(&ones, &ones_bits, sizeof ones);
    fallback.clear();
    for (std::size_t k = 0; k < K; ++k) {
        double s, t;
        bool fact;
        plan_node(rows.gr[k], cols.gr[k], rows.lo, rows.hi, cols.lo, cols.hi, s, t, fact);
        shr[k] = -s;
        shc[k] = s;
        thr[k] = t;
        keep[k] = fact ? ones : 0.0;
        if (!fact) fallback.push_back(k);
    }
}

template <int NC>
void Grid<NC>::side_chunk(const Side& side, const double* shift, std::size_t k0, std::size_t nk,
                          std::size_t nk4, double* dst) const {
    const double* thr = plan.data() + 2 * K4;
    const double* keep = plan.data() + 3 * K4;
    for (std::size_t j = 0; j < nk4; ++j) {
        const bool in = j < nk;
        dst[j] = in ? side.gr[k0 + j] : 0.0;
        dst[KC + j] = in ? side.gi[k0 + j] : 0.0;
        dst[2 * KC + j] = in ? shift[k0 + j] : 0.0;
        dst[3 * KC + j] = in ? thr[k0 + j] : 0.0;
        dst[4 * KC + j] = in ? keep[k0 + j] : 0.0;
    }
}

// Member-wise sums over the fallback nodes, joint exponential as in the
// member sums (exponent zp g_m - z g_p; below EXP_TINY the term is zero).
template <int NC>
void Grid<NC>::fallback_sums(std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1,
                             double* fb) const {
    const std::size_t nc = c1 - c0;
    const std::size_t K = nd.K;
    for (std::size_t k : fallback) {
        for (std::size_t r = r0; r < r1; ++r) {
            for (std::size_t c = c0; c < c1; ++c) {
                // -z g_p and zp g_m, added in either order: the same value.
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
void Grid<NC>::column_chunk(std::size_t k0, std::size_t c0, std::size_t c1, double* panel,
                            int* tile_exp, unsigned char* tile_finite, Work& w) const {
    const std::size_t K = nd.K;
    const std::size_t nc = c1 - c0, ntile = (nc + NR - 1) / NR, n_runs = KC / SUB;
    const std::size_t nk = std::min(KC, K - k0);
    const std::size_t nk4 = (nk + 3) & ~std::size_t(3);
    const std::size_t runs = (nk + SUB - 1) / SUB;
    const std::size_t panel_tile = 3 * KC * NR;
    const double* shc = plan.data() + K4;
    double* ch = w.col_chunk.get(5 * KC);
    side_chunk(cols, shc, k0, nk, nk4, ch);
    const double *cgr = ch, *cgi = ch + KC, *pshc = ch + 2 * KC, *pthr = ch + 3 * KC,
                 *pkeep = ch + 4 * KC;
    w.tile_max.assign(ntile * n_runs, 0.0);
    double* tmax = w.tile_max.data();
    for (std::size_t t = 0; t < ntile; ++t) {
        tile_finite[t] = 1;
        double* pt = panel + t * panel_tile;
        for (std::size_t l = std::min(nc - t * NR, NR); l < NR; ++l)  // padding columns
            for (std::size_t j = 0; j < nk; ++j)
                for (int s = 0; s < 3; ++s) pt[s * KC * NR + j * NR + l] = 0.0;
    }
    // Br, Bi - Br, Br + Bi per node and column.
    for (std::size_t c = 0; c < nc; ++c) {
        const std::size_t t = c / NR, l = c % NR;
        double* pt = panel + t * panel_tile;
        const __m256d h = _mm256_set1_pd(cols.h[c0 + c]);
        __m256d bad = _mm256_setzero_pd();
        for (std::size_t i = 0; i < runs; ++i) {
            __m256d vm = _mm256_setzero_pd();
            for (std::size_t j = i * SUB; j < std::min(nk4, (i + 1) * SUB); j += 4) {
                __m256d br, bi, mag;
                factor4(h, cgr + j, cgi + j, pshc + j, pthr + j, pkeep + j, br, bi, mag);
                vm = _mm256_max_pd(vm, mag);
                // Factors are at most e^700 (plan_node): only NaN is not finite.
                bad = _mm256_or_pd(bad, _mm256_cmp_pd(br, bi, _CMP_UNORD_Q));
                alignas(32) double v[3][4];
                _mm256_store_pd(v[0], br);
                _mm256_store_pd(v[1], _mm256_sub_pd(bi, br));
                _mm256_store_pd(v[2], _mm256_add_pd(br, bi));
                const std::size_t jn = std::min<std::size_t>(4, nk - j);
                for (int s = 0; s < 3; ++s)
                    for (std::size_t u = 0; u < jn; ++u) pt[s * KC * NR + (j + u) * NR + l] = v[s][u];
            }
            double& tm = tmax[t * n_runs + i];
            tm = std::max(tm, hmax4(vm));
        }
        if (_mm256_movemask_pd(bad) != 0) tile_finite[t] = 0;
    }
    for (std::size_t i = 0; i < ntile * n_runs; ++i) tile_exp[i] = mag_exp(tmax[i]);
}

template <int NC>
bool Grid<NC>::share_columns(std::size_t max_bytes, Work& w) {
    const std::size_t n_chunks = (nd.K + KC - 1) / KC;
    const std::size_t ntile = (cols.n() + NR - 1) / NR, n_runs = KC / SUB;
    const std::size_t per_chunk = ntile * 3 * KC * NR;
    if (n_chunks == 0 || ntile == 0 ||
        static_cast<double>(n_chunks) * static_cast<double>(per_chunk) * sizeof(double) >
            static_cast<double>(max_bytes))
        return false;
    double* panel = col_panel.get(n_chunks * per_chunk);
    col_exp.resize(n_chunks * ntile * n_runs);
    col_finite.resize(n_chunks * ntile);
    for (std::size_t ch = 0; ch < n_chunks; ++ch)
        column_chunk(ch * KC, 0, cols.n(), panel + ch * per_chunk,
                     col_exp.data() + ch * ntile * n_runs, col_finite.data() + ch * ntile, w);
    columns_shared = true;
    return true;
}

template <int NC>
bool Grid<NC>::block(std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1, cd* out,
                     const std::atomic<bool>* cancel, Work& w) const {
    static_assert(NC >= 1, "need at least one component");
    r1 = std::min(r1, rows.n());
    c1 = std::min(c1, cols.n());
    if (r0 >= r1 || c0 >= c1) return true;
    const std::size_t K = nd.K;
    const std::size_t nr = r1 - r0, nc = c1 - c0;
    const std::size_t ntile = (nc + NR - 1) / NR;
    const double* shr = plan.data();
    const std::size_t n_runs = KC / SUB;

    // The chunk's row data and F, padded past K with zeros.
    double* ch = w.chunk.get((5 + 2 * NC) * KC);
    const double *rgr = ch, *rgi = ch + KC, *pshr = ch + 2 * KC, *pthr = ch + 3 * KC,
                 *pkeep = ch + 4 * KC;
    double *cfr = ch + 5 * KC, *cfi = ch + (5 + NC) * KC;
    const std::size_t x_row = 3 * NC * XS;
    double* xrow = w.xrow.get(ROW_GROUP * x_row);

    const std::size_t panel_tile = 3 * KC * NR;
    const std::size_t acc_tile = 3 * NC * NR;
    double* acc = w.acc.get(nr * ntile * acc_tile);
    std::fill(acc, acc + nr * ntile * acc_tile, 0.0);
    // Shared column factors serve blocks that start on a tile.
    const bool shared = columns_shared && c0 % NR == 0;
    const std::size_t ntile_all = (cols.n() + NR - 1) / NR;
    double* own_panel = shared ? nullptr : w.panel.get(ntile * panel_tile);
    w.tile_exp.resize(ntile * n_runs);
    w.tile_finite.resize(ntile);
    w.masks.resize(ROW_GROUP * ntile);
    const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());

    for (std::size_t k0 = 0; k0 < K; k0 += KC) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return false;
        const std::size_t nk = std::min(KC, K - k0);
        const std::size_t nk4 = (nk + 3) & ~std::size_t(3);
        const std::size_t runs = (nk + SUB - 1) / SUB;
        side_chunk(rows, shr, k0, nk, nk4, ch);
        for (std::size_t j = 0; j < nk4; ++j) {
            const bool in = j < nk;
            for (int q = 0; q < NC; ++q) {
                cfr[q * KC + j] = in ? nd.fr[q * K + k0 + j] : 0.0;
                cfi[q * KC + j] = in ? nd.fi[q * K + k0 + j] : 0.0;
            }
        }

        // Per run the exponent of the largest |F_r|, |F_i| (all components);
        // any non-finite F turns skipping off for the chunk.
        int f_exp[KC / SUB];
        bool f_finite = true;
        for (std::size_t i = 0; i < runs; ++i) {
            __m256d vm = _mm256_setzero_pd(), fin = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
            for (int q = 0; q < NC; ++q)
                for (std::size_t j = i * SUB; j < std::min(nk4, (i + 1) * SUB); j += 4) {
                    const __m256d fa = abs4(_mm256_load_pd(cfr + q * KC + j));
                    const __m256d fb = abs4(_mm256_load_pd(cfi + q * KC + j));
                    vm = _mm256_max_pd(vm, _mm256_max_pd(fa, fb));
                    fin = _mm256_and_pd(fin, _mm256_and_pd(_mm256_cmp_pd(fa, inf, _CMP_LT_OQ),
                                                           _mm256_cmp_pd(fb, inf, _CMP_LT_OQ)));
                }
            f_exp[i] = mag_exp(hmax4(vm));
            f_finite = f_finite && _mm256_movemask_pd(fin) == 0xF;
        }

        // The columns' factors: shared, or computed here.
        const double* panel;
        const int* tile_exp;
        const unsigned char* tile_finite;
        if (shared) {
            const std::size_t ch_i = k0 / KC, t0 = c0 / NR;
            panel = col_panel.data() + (ch_i * ntile_all + t0) * panel_tile;  // 64-byte aligned
            tile_exp = col_exp.data() + (ch_i * ntile_all + t0) * n_runs;
            tile_finite = col_finite.data() + ch_i * ntile_all + t0;
        } else {
            column_chunk(k0, c0, c1, own_panel, w.tile_exp.data(), w.tile_finite.data(), w);
            panel = own_panel;
            tile_exp = w.tile_exp.data();
            tile_finite = w.tile_finite.data();
        }

        for (std::size_t g0 = 0; g0 < nr; g0 += ROW_GROUP) {
            const std::size_t g1 = std::min(nr, g0 + ROW_GROUP);
            for (std::size_t r = g0; r < g1; ++r) {
                // The row's factors times F: xrow[s][q][j] = G_s, G_r, G_i.
                double* xr = xrow + (r - g0) * x_row;
                const __m256d h = _mm256_set1_pd(rows.h[r0 + r]);
                __m256d bad = _mm256_setzero_pd();  // NaN lanes of the factors
                int row_exp[KC / SUB];
                for (std::size_t i = 0; i < runs; ++i) {
                    __m256d vm = _mm256_setzero_pd();
                    for (std::size_t j = i * SUB; j < std::min(nk4, (i + 1) * SUB); j += 4) {
                        __m256d ar, ai, mag;
                        factor4(h, rgr + j, rgi + j, pshr + j, pthr + j, pkeep + j, ar, ai, mag);
                        vm = _mm256_max_pd(vm, mag);
                        bad = _mm256_or_pd(bad, _mm256_cmp_pd(ar, ai, _CMP_UNORD_Q));
                        for (int q = 0; q < NC; ++q) {
                            const __m256d fr = _mm256_load_pd(cfr + q * KC + j);
                            const __m256d fi = _mm256_load_pd(cfi + q * KC + j);
                            const __m256d gr =
                                _mm256_sub_pd(_mm256_mul_pd(ar, fr), _mm256_mul_pd(ai, fi));
                            const __m256d gi =
                                _mm256_add_pd(_mm256_mul_pd(ar, fi), _mm256_mul_pd(ai, fr));
                            _mm256_store_pd(xr + (0 * NC + q) * XS + j, _mm256_add_pd(gr, gi));
                            _mm256_store_pd(xr + (1 * NC + q) * XS + j, gr);
                            _mm256_store_pd(xr + (2 * NC + q) * XS + j, gi);
                        }
                    }
                    // |G_r|, |G_i| <= exp(Re) (|F_r| + |F_i|) < 2^(ea+1) 2^(ef+2),
                    // and one more for the roundings of the products.
                    row_exp[i] = mag_exp(hmax4(vm)) + f_exp[i] + 3;
                }
                const bool row_finite = f_finite && _mm256_movemask_pd(bad) == 0;
                unsigned* mask = w.masks.data() + (r - g0) * ntile;
                for (std::size_t t = 0; t < ntile; ++t) {
                    // Runs whose products all round to zero are left out; with a
                    // non-finite value around, nothing is (NaN must come through).
                    unsigned m = 0;
                    const bool finite = row_finite && tile_finite[t];
                    for (std::size_t i = 0; i < runs; ++i)
                        if (!skip_runs || !finite || row_exp[i] + tile_exp[t * n_runs + i] > RUN_DEAD)
                            m |= 1u << i;
                    mask[t] = m;
                    const std::size_t summed = static_cast<std::size_t>(__builtin_popcount(m));
                    w.runs_summed += summed;
                    w.runs_skipped += runs - summed;
                    for (std::size_t i = 0; i < runs; ++i)
                        if ((m >> i) & 1u) w.nodes_summed += std::min(SUB, nk - i * SUB);
                }
            }
            if (wide) {
                for (std::size_t r = g0; r < g1; ++r)
                    row_products_wide<NC>(nk, w.masks.data() + (r - g0) * ntile, ntile,
                                          xrow + (r - g0) * x_row, panel, acc + r * ntile * acc_tile);
            } else {
                // Tile by tile, so that a tile's column factors serve the
                // whole group of rows from the nearest cache.
                group_products<NC>(nk, g1 - g0, w.masks.data(), ntile, xrow, panel,
                                   acc + g0 * ntile * acc_tile);
            }
        }
    }
    if (cancel && cancel->load(std::memory_order_relaxed)) return false;

    double* fb = nullptr;
    if (!fallback.empty()) {
        fb = w.fb.get(nr * nc * NC * 2);
        std::fill(fb, fb + nr * nc * NC * 2, 0.0);
        fallback_sums(r0, r1, c0, c1, fb);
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
    return g.block(0, g.rows.n(), 0, g.cols.n(), out, cancel, w);
}

}  // namespace vx_grid
