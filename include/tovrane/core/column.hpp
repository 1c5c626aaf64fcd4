// The column path: one fixed rule per column of equal rho (nodes and
// weights), the per-node factors of the kernel, and the member sums of every
// member of the column, in blocks of nodes.
#pragma once

#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "contour.hpp"
#include "kernel.hpp"
#include "lanes.hpp"
#include "scheduler.hpp"
#include "special.hpp"

namespace vx899 {

using vx_branch::gamma_cut;
using vx_contour::cd;
using vx_contour::VX_PI;

inline constexpr std::size_t VX_BLOCK = 64;
inline constexpr double VX_EXP_ZERO = -746.0;  // exp() of anything lower is 0
// Below this a term is under 3e-308 of its factor, far beneath any result's
// last bit; libmvec's exp would take its slow path for the subnormal value.
inline constexpr double VX_EXP_TINY = -708.0;

// std::allocator-compatible allocator with 32-byte alignment, so that the
// per-node arrays start on a four-double boundary.
template <class T>
struct Aligned32 {
    using value_type = T;
    Aligned32() noexcept = default;
    template <class U>
    Aligned32(const Aligned32<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(32)));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t(32)); }
    template <class U>
    bool operator==(const Aligned32<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const Aligned32<U>&) const noexcept { return false; }
};
using dvec = std::vector<double, Aligned32<double>>;
using cvec = std::vector<cd, Aligned32<cd>>;

// A rule that cannot be held in memory; carries its own message.
struct RuleTooLarge : std::bad_alloc {
    const char* what() const noexcept override {
        return "column quadrature rule too large for memory (reduce p, the Gauss size or rho)";
    }
};

// Per-column work record: lists are cleared and reused, never shrunk.
struct Scratch {
    dvec edges, seeded, t, wt;
    cvec lam, w, hank;  // hank: the up ray's Hankel factors
    // A rule that knows lam - P exactly for its branch point P gives the
    // gammas itself (else empty): from lam alone, sqrt(lam - k) keeps only
    // eps k / |lam - k| of its digits next to the branch point.
    cvec g_p_at, g_m_at;
    dvec gpr, gpi, gmr, gmi;
    dvec fr, fi;
    // A huge rule takes seconds to build: a cancelled call stops building
    // (the unfinished rule is then never summed).
    const std::atomic<bool>* cancel = nullptr;
    bool stop(std::size_t k) const {
        return (k & 4095) == 0 && cancel != nullptr && cancel->load(std::memory_order_relaxed);
    }
};

// 2^p equal Gauss panels on every interval between consecutive edges.
inline void fixed_gauss(const dvec& edges, int p, const double* gx, const double* gw, int ng,
                        dvec& t, dvec& wt) {
    t.clear();
    wt.clear();
    const long npan = 1L << p;
    for (std::size_t i = 1; i < edges.size(); ++i) {
        const double e0 = edges[i - 1], e1 = edges[i];
        const double d = (e1 - e0) / static_cast<double>(npan);
        for (long j = 0; j < npan; ++j) {
            const double a = e0 + static_cast<double>(j) * d;
            const double b = (j == npan - 1) ? e1 : e0 + static_cast<double>(j + 1) * d;
            const double mid = (a + b) * 0.5;
            const double half = (b - a) * 0.5;
            for (int q = 0; q < ng; ++q) {
                t.push_back(mid + half * gx[q]);
                wt.push_back(half * gw[q]);
            }
        }
    }
}

// Pieces of at most one J0 period (2 pi / rho) and, from a positive start,
// at most as long as their start (geometric grading away from small edges).
// Stops subdividing an interval where the next point would not move in
// double precision (or is NaN): the caller has already rejected rules that
// would need such points (see sub_seed_count).
inline void sub_seed(const dvec& edges, double rho, dvec& out) {
    const double lat = rho > 0.0 ? (2.0 * VX_PI) / rho : std::numeric_limits<double>::infinity();
    out.clear();
    out.push_back(edges[0]);
    for (std::size_t i = 1; i < edges.size(); ++i) {
        const double e = edges[i];
        for (;;) {
            const double lo = out.back();
            double step = std::min(lat, e - lo);
            if (lo > 0.0) step = std::min(lo, step);
            if (lo + step >= e) break;
            if (!(lo + step > lo)) break;
            out.push_back(lo + step);
        }
        out.push_back(e);
    }
}

// Number of intervals sub_seed would produce, without building them; stops
// counting at `limit`.  Returns limit + 1 for an interval that cannot be
// subdivided in double precision (the rule would never end).
inline double sub_seed_count(const dvec& edges, double rho, double limit) {
    const double lat = rho > 0.0 ? (2.0 * VX_PI) / rho : std::numeric_limits<double>::infinity();
    double count = 0.0;
    double lo = edges[0];
    for (std::size_t i = 1; i < edges.size(); ++i) {
        const double e = edges[i];
        for (;;) {
            double step = std::min(lat, e - lo);
            if (lo > 0.0) step = std::min(lo, step);
            if (lo + step >= e) break;
            if (std::isnan(step)) break;
            if (!(lo + step > lo)) return limit + 1.0;
            // Pure period steps: jump straight to the end of the interval.
            if (lo > 0.0 && lat <= lo) {
                const double n = std::ceil((e - lo) / lat) - 1.0;
                count += std::max(n, 0.0);
                if (count > limit) return limit + 1.0;
                lo = e;
                break;
            }
            lo = lo + step;
            count += 1.0;
            if (count > limit) return limit + 1.0;
        }
        lo = e;
        count += 1.0;
        if (count > limit) return limit + 1.0;
    }
    return count;
}

// Largest node count one rule may have: its lists take about 190 bytes per
// node, and a rule that would not fit in physical memory is refused before
// anything is allocated, instead of being filled until the system kills us.
inline double max_rule_nodes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long psize = sysconf(_SC_PAGESIZE);
    double bytes = (pages > 0 && psize > 0) ? static_cast<double>(pages) * psize : 64e9;
    return 0.5 * bytes / 190.0;
}

// Doubling ray edges 0, step0, 3 step0, ... up to the first that reaches
// 60 scale: the panels the point path's ray walk would take.  Needs
// lam_top > 0 (checked at the entry).
inline void ray_edges(double lam_top, double scale, dvec& edges) {
    double step = vx_contour::ray_first_step(lam_top, scale);
    edges.clear();
    edges.push_back(0.0);
    while (edges.back() < vx_contour::VX_FAR_PAIR_KILL * scale) {
        edges.push_back(edges.back() + step);
        step = 2.0 * step;
    }
}

inline void head_edges(double a_head, double k_p, const cd& k_m, dvec& edges) {
    double marks[vx_contour::VX_NMARKS], e[vx_contour::VX_MAX_HEAD_EDGES];
    vx_contour::head_marks(k_p, k_m, marks);
    const int ne = vx_contour::head_edges(a_head, marks, vx_contour::VX_NMARKS, e);
    edges.assign(e, e + ne);
}

// Nodes of the rule of a column at rho whose members' smallest separation
// is s_min, counted without building it.  Counting stops once it passes
// `limit` (the result is then some value above the limit).
inline double rule_size(double rho, double k_p, const cd& k_m, double s_min, double lam_mult,
                        int p, int ng, double limit) {
    const vx_contour::Bounds bd = vx_contour::contour_bounds(k_p, k_m, s_min, lam_mult);
    const double per_interval = static_cast<double>(ng) * std::ldexp(1.0, p);
    const double lim = limit / per_interval;
    dvec edges;
    head_edges(bd.a_head, k_p, k_m, edges);
    const double n_head = sub_seed_count(edges, rho, lim);
    const dvec real_edges{bd.a_head, bd.lam_top};
    const double n_real = sub_seed_count(real_edges, rho, lim);
    if (n_head > lim || n_real > lim) return limit + 1.0;
    ray_edges(bd.lam_top, vx_contour::ray_scale(rho, s_min), edges);
    const double n_ray = static_cast<double>(edges.size() > 0 ? edges.size() - 1 : 0);
    return per_interval * (n_head + n_real + ((rho == 0.0) ? 1.0 : 2.0) * n_ray);
}

// The column's fixed rule: nodes lam_k and weights w_k (Gauss weight, path
// derivative and J0 or Hankel factor) such that sum_k w_k F_c(lam_k) is the
// column member's integral.  Throws RuleTooLarge before filling anything when
// the rule cannot fit in memory.
inline void column_rule(double rho, double k_p, const cd& k_m, double s_min, double lam_mult,
                        int p, double detour, const double* gx, const double* gw, int ng,
                        Scratch& s) {
    const vx_contour::Bounds bd = vx_contour::contour_bounds(k_p, k_m, s_min, lam_mult);
    const double a_head = bd.a_head, lam_top = bd.lam_top;
    s.lam.clear();
    s.w.clear();
    s.g_p_at.clear();
    s.g_m_at.clear();
    const double H = vx_contour::detour_height(a_head, rho, detour);
    const double scale = vx_contour::ray_scale(rho, s_min);

    // Size the rule first.
    const double K = rule_size(rho, k_p, k_m, s_min, lam_mult, p, ng, max_rule_nodes());
    if (K > max_rule_nodes()) throw RuleTooLarge();
    s.lam.reserve(static_cast<std::size_t>(K));
    s.w.reserve(static_cast<std::size_t>(K));
    head_edges(a_head, k_p, k_m, s.edges);

    // Head on the half-sine detour.
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt);
    for (std::size_t k = 0; k < s.t.size(); ++k) {
        if (s.stop(k)) return;
        cd lam, dl;
        vx_contour::head_point(s.t[k], a_head, H, lam, dl);
        s.lam.push_back(lam);
        s.w.push_back((s.wt[k] * dl) * vx_contour::bessel_j0(lam * rho));
    }

    // Real axis.
    s.edges.assign({a_head, lam_top});
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt);
    for (std::size_t k = 0; k < s.t.size(); ++k) {
        if (s.stop(k)) return;
        const double t = s.t[k];
        s.lam.push_back(cd(t, 0.0));
        s.w.push_back(s.wt[k] * vx_contour::bessel_j0(cd(t * rho, 0.0)));
    }

    // Rays on doubling edges, ending in the e^-60 dead range.
    ray_edges(lam_top, scale, s.edges);
    fixed_gauss(s.edges, p, gx, gw, ng, s.t, s.wt);
    const cd ray = vx_contour::VX_RAY_DIR;
    if (rho == 0.0) {
        for (std::size_t k = 0; k < s.t.size(); ++k) {
        if (s.stop(k)) return;
            s.lam.push_back(lam_top + s.t[k] * ray);
            s.w.push_back(s.wt[k] * ray);
        }
    } else {
        // The down ray's nodes are the conjugates of the up ray's, and for a
        // real order H2(conj x) = conj(H1(x)): one Hankel call serves both.
        s.hank.resize(s.t.size());
        for (std::size_t k = 0; k < s.t.size(); ++k) {
        if (s.stop(k)) return;
            const cd up = lam_top + s.t[k] * ray;
            s.hank[k] = 0.5 * vx_hankel::hankel1_0_of(up, rho);
            s.lam.push_back(up);
            s.w.push_back(s.wt[k] * ray * s.hank[k]);
        }
        const cd dray = std::conj(ray);
        for (std::size_t k = 0; k < s.t.size(); ++k) {
        if (s.stop(k)) return;
            const cd dn = lam_top + s.t[k] * dray;
            s.lam.push_back(dn);
            s.w.push_back(s.wt[k] * dray * std::conj(s.hank[k]));
        }
    }
}

template <class View>
inline double s_min_of(const View& zb, const View& pb, std::int64_t lo, std::int64_t hi) {
    double s_min = zb(lo) - pb(lo);
    for (std::int64_t i = lo + 1; i < hi; ++i) s_min = std::min(s_min, zb(i) - pb(i));
    return s_min;
}

// Everything of the kernel that does not depend on the member, once per node,
// with the node weight folded in: the point path's kernel with E = 1.  Real
// and imaginary parts are stored apart, component-major, for the four-wide
// member sums.
template <class Kern = vx680::SixKernel>
inline void column_factors(const cd& k_p, const cd& k_m, Scratch& s) {
    constexpr int NC = Kern::NC;
    const std::size_t K = s.lam.size();
    const vx680::Media md = vx680::media_of(k_p, k_m);
    s.gpr.resize(K);
    s.gpi.resize(K);
    s.gmr.resize(K);
    s.gmi.resize(K);
    s.fr.resize(NC * K);
    s.fi.resize(NC * K);
    const bool given = s.g_p_at.size() == K;
    for (std::size_t k = 0; k < K; ++k) {
        if (s.stop(k)) return;
        const cd l = s.lam[k];
        const cd wk = s.w[k];
        const cd g_p = given ? s.g_p_at[k] : gamma_cut(l, k_p);
        const cd g_m = given ? s.g_m_at[k] : gamma_cut(l, k_m);
        cd f[NC];
        Kern::factors(2.0 * l, g_p, g_m, md, f);
        for (int c = 0; c < NC; ++c) {
            const cd fc = wk * f[c];
            s.fr[c * K + k] = fc.real();
            s.fi[c * K + k] = fc.imag();
        }
        s.gpr[k] = g_p.real();
        s.gpi[k] = g_p.imag();
        s.gmr[k] = g_m.real();
        s.gmi[k] = g_m.imag();
    }
}

// The sums out[c] = sum_k exp(g_m,k zp - g_p,k z) f_c,k of M members over
// one block of nodes [k0, k0 + nb).  Partial sums are kept per lane (node j
// of the full groups of four goes to lane j mod 4, the leftover nodes to
// lane 0) and added in lane order, so the result depends only on K and the
// data, never on the thread.  The factors F are loaded once for all M
// members; each member's own sums take exactly the operations, in the
// order, of the one-member case, so pairing members never changes a bit.
template <int NC, int M>
inline void member_block(const Scratch& s, std::size_t K, std::size_t k0, std::size_t nb,
                         const double* const* ar, const double* z, const double* zp,
                         double (*accr)[NC], double (*acci)[NC]) {
    alignas(32) double er[M][VX_BLOCK], ei[M][VX_BLOCK];
    const double* gpi = s.gpi.data() + k0;
    const double* gmi = s.gmi.data() + k0;
    const std::size_t n4 = nb & ~std::size_t(3);
    const __m256d vlow = _mm256_set1_pd(VX_EXP_TINY);
    for (int m = 0; m < M; ++m) {
        const __m256d vz = _mm256_set1_pd(z[m]);
        const __m256d vzp = _mm256_set1_pd(zp[m]);
        for (std::size_t j = 0; j < n4; j += 4) {
            const __m256d im = _mm256_sub_pd(_mm256_mul_pd(vzp, _mm256_loadu_pd(gmi + j)),
                                             _mm256_mul_pd(vz, _mm256_loadu_pd(gpi + j)));
            // Lanes below VX_EXP_TINY count as zero (NaN lanes stay NaN).
            const __m256d a = _mm256_load_pd(ar[m] + j);
            const __m256d low = _mm256_cmp_pd(a, vlow, _CMP_LT_OQ);
            const __m256d ex = _mm256_andnot_pd(low, _ZGVdN4v_exp(_mm256_blendv_pd(a, vlow, low)));
            const __m256d co = _ZGVdN4v_cos(im);
            const __m256d si = _ZGVdN4v_sin(im);
            _mm256_store_pd(er[m] + j, _mm256_mul_pd(ex, co));
            _mm256_store_pd(ei[m] + j, _mm256_mul_pd(ex, si));
        }
        for (std::size_t j = n4; j < nb; ++j) {
            const double a_i = zp[m] * gmi[j] - z[m] * gpi[j];
            const double ex = ar[m][j] < VX_EXP_TINY ? 0.0 : std::exp(ar[m][j]);
            er[m][j] = ex * std::cos(a_i);
            ei[m][j] = ex * std::sin(a_i);
        }
    }
    for (int c = 0; c < NC; ++c) {
        const double* Fr = s.fr.data() + c * K + k0;
        const double* Fi = s.fi.data() + c * K + k0;
        __m256d vsr[M], vsi[M];
        for (int m = 0; m < M; ++m) vsr[m] = vsi[m] = _mm256_setzero_pd();
        for (std::size_t j = 0; j < n4; j += 4) {
            const __m256d fr4 = _mm256_loadu_pd(Fr + j);
            const __m256d fi4 = _mm256_loadu_pd(Fi + j);
            for (int m = 0; m < M; ++m) {
                const __m256d xr = _mm256_load_pd(er[m] + j);
                const __m256d xi = _mm256_load_pd(ei[m] + j);
                vsr[m] = _mm256_add_pd(vsr[m], _mm256_sub_pd(_mm256_mul_pd(xr, fr4), _mm256_mul_pd(xi, fi4)));
                vsi[m] = _mm256_add_pd(vsi[m], _mm256_add_pd(_mm256_mul_pd(xr, fi4), _mm256_mul_pd(xi, fr4)));
            }
        }
        for (int m = 0; m < M; ++m) {
            alignas(32) double psr[4], psi[4];
            _mm256_store_pd(psr, vsr[m]);
            _mm256_store_pd(psi, vsi[m]);
            for (std::size_t j = n4; j < nb; ++j) {
                psr[0] += er[m][j] * Fr[j] - ei[m][j] * Fi[j];
                psi[0] += er[m][j] * Fi[j] + ei[m][j] * Fr[j];
            }
            const double sr = ((((0.0 + psr[0]) + psr[1]) + psr[2]) + psr[3]);
            const double si = ((((0.0 + psi[0]) + psi[1]) + psi[2]) + psi[3]);
            accr[m][c] += sr;
            acci[m][c] += si;
        }
    }
}

// The NC sums of M (1 or 2) members of one column, in blocks of VX_BLOCK
// nodes.  Blocks whose exponents all lie below VX_EXP_ZERO contribute
// nothing and are skipped per member.
template <int NC, int M>
inline void column_members(const Scratch& s, std::size_t K, const double* z, const double* zp,
                           cd* const* out) {
    alignas(32) double ar[M][VX_BLOCK];
    double accr[M][NC] = {}, acci[M][NC] = {};
    const double* gpr = s.gpr.data();
    const double* gmr = s.gmr.data();
    for (std::size_t k0 = 0; k0 < K; k0 += VX_BLOCK) {
        const std::size_t nb = std::min(VX_BLOCK, K - k0);
        bool live[M];
        int n_live = 0;
        const std::size_t n4 = nb & ~std::size_t(3);
        for (int m = 0; m < M; ++m) {
            // Live: some exponent >= VX_EXP_ZERO, or NaN (a NaN exponent is
            // not a negligible one: such a block is summed so that the NaN
            // reaches the result instead of a silent zero).
            const __m256d vz = _mm256_set1_pd(z[m]);
            const __m256d vzp = _mm256_set1_pd(zp[m]);
            const __m256d floor = _mm256_set1_pd(VX_EXP_ZERO);
            __m256d any = _mm256_setzero_pd();
            for (std::size_t j = 0; j < n4; j += 4) {
                const __m256d a = _mm256_sub_pd(_mm256_mul_pd(vzp, _mm256_loadu_pd(gmr + k0 + j)),
                                                _mm256_mul_pd(vz, _mm256_loadu_pd(gpr + k0 + j)));
                _mm256_store_pd(ar[m] + j, a);
                any = _mm256_or_pd(any, _mm256_cmp_pd(a, floor, _CMP_NLT_UQ));
            }
            bool is_live = _mm256_movemask_pd(any) != 0;
            for (std::size_t j = n4; j < nb; ++j) {
                ar[m][j] = zp[m] * gmr[k0 + j] - z[m] * gpr[k0 + j];
                is_live |= !(ar[m][j] < VX_EXP_ZERO);
            }
            live[m] = is_live;
            n_live += is_live;
        }
        if (n_live == M) {
            const double* arp[M];
            for (int m = 0; m < M; ++m) arp[m] = ar[m];
            member_block<NC, M>(s, K, k0, nb, arp, z, zp, accr, acci);
        } else {
            for (int m = 0; m < M; ++m) {
                if (!live[m]) continue;
                const double* arp[1] = {ar[m]};
                member_block<NC, 1>(s, K, k0, nb, arp, z + m, zp + m, accr + m, acci + m);
            }
        }
    }
    for (int m = 0; m < M; ++m)
        for (int c = 0; c < NC; ++c) out[m][c] = cd(accr[m][c], acci[m][c]);
}

template <int NC = 6>
inline void column_member(const Scratch& s, std::size_t K, double z, double zp, cd* out) {
    cd* const o[1] = {out};
    column_members<NC, 1>(s, K, &z, &zp, o);
}

// Members i and i + 1 (only i when i + 1 == end) into rows of out (NC values
// per row).
template <int NC>
inline void member_pair(const Scratch& s, std::size_t K, const double* zb, const double* pb,
                        std::int64_t i, std::int64_t end, cd* out) {
    if (i + 1 < end) {
        const double z[2] = {zb[i], zb[i + 1]}, zp[2] = {pb[i], pb[i + 1]};
        cd* const o[2] = {out + NC * i, out + NC * (i + 1)};
        column_members<NC, 2>(s, K, z, zp, o);
    } else {
        column_member<NC>(s, K, zb[i], pb[i], out + NC * i);
    }
}

inline double s_min_of(const double* zb, const double* pb, std::int64_t lo, std::int64_t hi) {
    double s_min = zb[lo] - pb[lo];
    for (std::int64_t i = lo + 1; i < hi; ++i) s_min = std::min(s_min, zb[i] - pb[i]);
    return s_min;
}

struct ColumnSettings {
    double lam_mult;
    int p;
    double detour;
    const double* gx;
    const double* gw;
    int ng;
};

// One column's rule and factors for members [lo, hi).
template <class Kern>
inline void column_setup(double rho, double k_p, const cd& k_m, const double* zb,
                         const double* pb, std::int64_t lo, std::int64_t hi,
                         const ColumnSettings& cs, Scratch& s,
                         const std::atomic<bool>* cancel = nullptr) {
    s.cancel = cancel;
    column_rule(rho, k_p, k_m, s_min_of(zb, pb, lo, hi), cs.lam_mult, cs.p, cs.detour, cs.gx,
                cs.gw, cs.ng, s);
    column_factors<Kern>(cd(k_p, 0.0), k_m, s);
}

// Concatenated columns (column c owns members offsets[c] .. offsets[c+1])
// on nt threads, in two phases: columns no larger than an even share of the
// members are whole work units; larger ones are done one at a time with
// their members spread over the team.  Members' rows are written into out
// (NC values per row).  Throws RuleTooLarge (after the parallel region)
// when a rule cannot be held in memory; a cancelled call returns early with
// the unfinished rows unwritten.
//
// setup(c, lo, hi, s) builds column c's rule and factors into s; a column
// it refuses (returns false) gets NaN rows.
template <int NC, class Setup>
inline void columns_run_with(const Setup& setup, std::int64_t nc, const std::int64_t* off,
                             const double* zb, const double* pb, int nt, cd* out,
                             const vx_shared::Control& ctl) {
    const std::int64_t n = off[nc];
    const std::int64_t share = (n + nt - 1) / std::max(nt, 1);
    std::vector<std::int64_t> by_column, by_member;
    for (std::int64_t c = 0; c < nc; ++c) {
        const std::int64_t cnt = off[c + 1] - off[c];
        if (cnt == 0) continue;
        (cnt > share ? by_member : by_column).push_back(c);
    }
    auto refused = [&](std::int64_t lo, std::int64_t hi) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (std::int64_t i = NC * lo; i < NC * hi; ++i) out[i] = cd(nan, nan);
        ctl.add_done(hi - lo);
    };

    // An allocation failure inside a parallel loop cannot leave the region;
    // it is recorded here and raised once the region is over.
    std::atomic<bool> out_of_memory{false};
    vx_shared::parallel_for(nt, static_cast<std::int64_t>(by_column.size()), 1, [&](std::int64_t j) {
        if (out_of_memory.load(std::memory_order_relaxed) || ctl.cancelled()) return;
        const std::int64_t c = by_column[j];
        const std::int64_t lo = off[c], hi = off[c + 1];
        try {
            Scratch s;
            s.cancel = ctl.cancel;
            if (!setup(c, lo, hi, s)) {
                refused(lo, hi);
                return;
            }
            const std::size_t K = s.lam.size();
            for (std::int64_t i = lo; i < hi; i += 2) {
                if (ctl.cancelled()) return;
                member_pair<NC>(s, K, zb, pb, i, hi, out);
                ctl.add_done(std::min<std::int64_t>(2, hi - i));
            }
        } catch (const std::bad_alloc&) {
            out_of_memory.store(true, std::memory_order_relaxed);
        }
    });
    if (out_of_memory.load()) throw RuleTooLarge();
    for (const std::int64_t c : by_member) {
        if (ctl.cancelled()) return;
        const std::int64_t lo = off[c], hi = off[c + 1];
        Scratch s;
        s.cancel = ctl.cancel;
        bool built = false;
        try {
            built = setup(c, lo, hi, s);
        } catch (const std::bad_alloc&) {
            throw RuleTooLarge();
        }
        if (ctl.cancelled()) return;
        if (!built) {
            refused(lo, hi);
            continue;
        }
        const std::size_t K = s.lam.size();
        const std::int64_t pairs = (hi - lo + 1) / 2;
        vx_shared::parallel_for(nt, pairs, 16, [&](std::int64_t q) {
            if (ctl.cancelled()) return;
            member_pair<NC>(s, K, zb, pb, lo + 2 * q, hi, out);
            ctl.add_done(std::min<std::int64_t>(2, hi - lo - 2 * q));
        });
    }
}

template <class Kern = vx680::SixKernel>
inline void columns_run(double k_p, const cd& k_m, std::int64_t nc, const double* rho,
                        const std::int64_t* off, const double* zb, const double* pb,
                        const ColumnSettings& cs, int nt, cd* out,
                        const vx_shared::Control& ctl) {
    columns_run_with<Kern::NC>(
        [&](std::int64_t c, std::int64_t lo, std::int64_t hi, Scratch& s) {
            column_setup<Kern>(rho[c], k_p, k_m, zb, pb, lo, hi, cs, s, s.cancel);
            return true;
        },
        nc, off, zb, pb, nt, out, ctl);
}

}  // namespace vx899
