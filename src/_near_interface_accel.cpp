// _near_interface_accel: C++ twins of tovrane's near-interface Sommerfeld
// integrals.  Two paths compute the same six integrals
//     I_c = int_0^inf F_c(lam) J0(lam rho) dlam,   c = 0 .. 5,
// on a contour deformed into the complex lam-plane:
//   * vx680: adaptive, one triple at a time (near_interface_six_batch);
//   * vx899: one fixed rule per column of equal rho, summed for every member
//     (near_interface_six_columns).
// The binding layer at the bottom only converts, checks, releases the
// interpreter lock and runs the OpenMP loops; all numerics are plain
// functions above it.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <immintrin.h>
#include <omp.h>
#include <pthread.h>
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
#include <stdexcept>
#include <vector>

#include <xsf/bessel.h>

#include "_branch_cut_inline.hpp"
#include "_contour_engine_inline.hpp"

// glibc's libmvec: four-wide AVX2 variants of exp, sin and cos.  Declared
// explicitly so the member sums use them without -ffast-math (which would
// also give up full-range complex arithmetic and NaN propagation).
extern "C" {
__m256d _ZGVdN4v_exp(__m256d);
__m256d _ZGVdN4v_sin(__m256d);
__m256d _ZGVdN4v_cos(__m256d);
}

#include "_lanes4_inline.hpp"
#include "_special4_inline.hpp"

namespace vx_shared {

// Set in a child process created by fork(): the OpenMP runtime's thread pool
// of the parent does not exist there, and a team larger than one would wait
// for it forever.  Calls in such a child run on the calling thread alone.
inline std::atomic<bool> vx_forked{false};
inline void vx_mark_forked() { vx_forked.store(true, std::memory_order_relaxed); }
inline const int vx_atfork_registered = pthread_atfork(nullptr, nullptr, vx_mark_forked);

// The stack size libgomp gives its threads: OMP_STACKSIZE (or GOMP_STACKSIZE),
// a number with an optional B/K/M/G suffix, K by default; 0 for the default.
inline std::size_t gomp_stack_size() {
    for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
        const char* v = std::getenv(name);
        if (!v) continue;
        char* end = nullptr;
        const unsigned long long num = std::strtoull(v, &end, 10);
        if (end == v) continue;
        while (*end == ' ' || *end == '\t') ++end;
        unsigned shift = 10;
        switch (*end) {
            case 'b': case 'B': shift = 0; ++end; break;
            case 'k': case 'K': shift = 10; ++end; break;
            case 'm': case 'M': shift = 20; ++end; break;
            case 'g': case 'G': shift = 30; ++end; break;
            default: break;
        }
        while (*end == ' ' || *end == '\t') ++end;
        if (*end != '\0' || num > (~0ULL >> shift)) continue;
        return static_cast<std::size_t>(num << shift);
    }
    return 0;
}

inline void* vx_idle(void*) { return nullptr; }

// libgomp ends the whole process ("Thread creation failed") when it cannot
// create a thread for a team, e.g. under a tight RLIMIT_AS.  Before a team
// grows past what the calling thread has already started, create the extra
// threads here: their stacks are then free in glibc's cache for libgomp, and
// a team that cannot be created shrinks to what could.  The results do not
// depend on the team size.  In a forked child the team is always one.
inline int usable_team(int wanted) {
    constexpr int kMaxProbe = 256;
    thread_local int started = 1;
    if (vx_forked.load(std::memory_order_relaxed)) return 1;
    wanted = std::max(1, std::min(wanted, kMaxProbe));
    if (wanted <= started) return wanted;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 1;
    const std::size_t stack = gomp_stack_size();
    if (stack > 0) pthread_attr_setstacksize(&attr, stack);
    pthread_t ids[kMaxProbe];
    int made = 0;
    while (made < wanted - 1 && pthread_create(&ids[made], &attr, vx_idle, nullptr) == 0) ++made;
    for (int i = 0; i < made; ++i) pthread_join(ids[i], nullptr);
    pthread_attr_destroy(&attr);
    if (made + 1 > started) started = made + 1;
    return made + 1;
}

// Team for a caller's thread request: n_threads <= 0 takes the runtime's
// count, larger requests are capped at it, and never more than `work` items.
inline int team_for(int n_threads, std::int64_t work) {
    const int mt = omp_get_max_threads();
    int nt = (n_threads > 0) ? std::min(n_threads, mt) : mt;
    nt = static_cast<int>(std::min<std::int64_t>(nt, std::max<std::int64_t>(work, 1)));
    return usable_team(std::max(nt, 1));
}

// body(i) for i in [0, n) on nt threads, dynamic chunks of `chunk`.  A team
// of one never enters the OpenMP runtime (see vx_forked).
template <class F>
inline void parallel_for(int nt, std::int64_t n, int chunk, const F& body) {
    if (nt <= 1) {
        for (std::int64_t i = 0; i < n; ++i) body(i);
        return;
    }
#pragma omp parallel for num_threads(nt) schedule(dynamic, chunk)
    for (std::int64_t i = 0; i < n; ++i) body(i);
}

// What a long call shares with its caller: a cancel request (checked per
// triple, per budget step and per member block) and a count of finished
// work items for progress reports.  Both may be absent.
struct Control {
    const std::atomic<bool>* cancel = nullptr;
    std::atomic<std::int64_t>* done = nullptr;
    bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }
    void add_done(std::int64_t k) const {
        if (done != nullptr) done->fetch_add(k, std::memory_order_relaxed);
    }
};

}  // namespace vx_shared

// Evaluation counters for the test probe's cost reports; empty in the module.
#ifdef VX_COUNT_EVALS
namespace vx_count {
inline thread_local long kernel[3] = {0, 0, 0};  // head, real axis, rays
inline thread_local long bessel = 0;
inline thread_local long hankel = 0;
inline thread_local int piece = 0;
}  // namespace vx_count
#define VX_COUNT(stmt) stmt
#else
#define VX_COUNT(stmt)
#endif

// ===========================================================================
// Point path
// ===========================================================================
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

enum RayKind : unsigned { RAY_ONE = 0, RAY_H1 = 1, RAY_H2 = 2 };

inline constexpr int VX_MAX_RAY_PANELS = 90;

// Integrand evaluations one triple may spend (about 5 s of work); a typical
// triple needs a few thousand, a far-field one at rho ~ 1e5 a few million.
inline constexpr long VX_MAX_EVALS = 1L << 25;

// Bisection levels actually used, whatever budget the caller asks for.  A
// panel halved 64 times is narrower than the spacing of doubles around it,
// so deeper levels cannot change a result; they could only exhaust the
// thread's stack (one frame per level, depth-first).
inline constexpr int VX_MAX_DEPTH = 64;

// F_c(lam(t)) * (Hankel half or 1) * dlam/dt on the ray lam(t) = lam0 + t dir.
template <class C>
struct RayIntegrand {
    const C& core;
    cd lam0;
    cd dir;
    double rho;
    int kind;

    void operator()(double t, cd* out) const {
        const cd lam(t * dir.real() + lam0.real(), t * dir.imag() + lam0.imag());
        core(lam, out);
        cd fac = dir;
        VX_COUNT(if (kind != RAY_ONE) ++vx_count::hankel);
        // The down ray mirrors the up ray: H2(x) = conj(H1(conj x)) for real order.
        if (kind == RAY_H1) {
            fac = fac * (0.5 * vx_hankel::hankel1_0_of(lam, rho));
        } else if (kind == RAY_H2) {
            fac = fac * (0.5 * std::conj(vx_hankel::hankel1_0_of(std::conj(lam), rho)));
        }
        for (int c = 0; c < C::NC; ++c) out[c] = out[c] * fac;
    }
    void eval_nodes(const double* t, int n, cd* out) const {
        cd lam[vx_contour::VX_NODE_CHUNK];
        for (int j = 0; j < n; ++j)
            lam[j] = cd(t[j] * dir.real() + lam0.real(), t[j] * dir.imag() + lam0.imag());
        VX_COUNT(if (kind != RAY_ONE) vx_count::hankel += n);
        if (kind == RAY_ONE) {
            core.eval_nodes_times(
                lam, n, out, [&](const vx_lanes::C4&, __m256d&) { return vx_lanes::splat(dir); },
                [&](const cd&) { return dir; });
            return;
        }
        // H0^(1) four lanes at a time (the down ray's argument mirrored);
        // lanes outside the four-lane regions take the scalar routine.
        const bool up = kind == RAY_H1;
        core.eval_nodes_times(
            lam, n, out,
            [&](const vx_lanes::C4& L, __m256d& ok) {
                using namespace vx_lanes;
                C4 x = scale(L, splat(rho));
                if (!up) x.im = _mm256_xor_pd(x.im, splat(-0.0));
                C4 h = scale(hankel1_0(x, ok), splat(0.5));
                if (!up) h.im = _mm256_xor_pd(h.im, splat(-0.0));
                return mul(splat(dir), h);
            },
            [&](const cd& l) {
                const cd hv = up ? vx_hankel::hankel1_0_of(l, rho)
                                 : std::conj(vx_hankel::hankel1_0_of(std::conj(l), rho));
                return dir * (0.5 * hv);
            });
    }
};

// Walks panels of doubling length along one ray until two panels in a row
// add less than rtol of the largest accumulated component.  False when the
// budget of VX_MAX_RAY_PANELS panels runs out (acc then holds the partial sum).
template <int NC, class G>  // RayIntegrand, or a Budgeted one
inline bool ray_integral(const G& g, double lam0, double scale, double rtol,
                         int depth, const double* gx, const double* gw, int ng, cd* acc) {
    for (int c = 0; c < NC; ++c) acc[c] = 0.0;
    double t_lo = 0.0;
    double step = vx_contour::ray_first_step(lam0, scale);
    int quiet = 0;
    bool was_finite = false;
    cd part[NC];
    for (int p = 0; p < VX_MAX_RAY_PANELS; ++p) {
        const double t_hi = t_lo + step;
        vx_contour::adaptive_segment<NC>(g, t_lo, t_hi, rtol, depth, gx, gw, ng, nullptr, 0.0,
                                         part);
        double ref = 0.0, pmax = 0.0;
        for (int c = 0; c < NC; ++c) {
            acc[c] += part[c];
            const double a = std::abs(acc[c]);
            const double q = std::abs(part[c]);
            if (a > ref) ref = a;
            if (q > pmax) pmax = q;
        }
        // A finite sum that turns non-finite means the walk ran past where
        // its factors can be evaluated (e.g. the Hankel function at huge
        // arguments) before going quiet: that is a failed walk, not a quiet
        // one.  Sums that are NaN from the first panel (NaN input) flow on.
        bool finite = true;
        for (int c = 0; c < NC; ++c) finite = finite && std::isfinite(acc[c].real()) && std::isfinite(acc[c].imag());
        if (!finite && was_finite) return false;
        was_finite = finite;
        if (ref == 0.0 || pmax < rtol * ref) {
            if (++quiet == 2) return true;
        } else {
            quiet = 0;
        }
        t_lo = t_hi;
        step = 2.0 * step;
    }
    return false;
}

// Outcome of one triple.  DEPTH: converged everywhere except panels accepted
// because their bisection depth was spent (the value is written).
enum Status : std::int8_t { VX_OK = 0, VX_RAY_BUDGET = 1, VX_WORK_BUDGET = 2, VX_DEPTH = 3, VX_CANCELLED = 4 };

struct PointSettings {
    double rtol;
    double lam_mult;
    int depth;
    double detour;
    const double* gx;
    const double* gw;
    int ng;
};

// The integrals of one triple: detoured head, real axis, rotated rays.
// Writes out only for VX_OK and VX_DEPTH; *evals (when given) receives the
// integrand evaluations spent.
template <class Kern = SixKernel>
inline Status six_point_one(double k_p, const cd& k_m, double rho, double z, double zp,
                            const PointSettings& ps, cd* out, long* evals = nullptr,
                            const std::atomic<bool>* cancel = nullptr) {
    constexpr int NC = Kern::NC;
    using C = Core<Kern>;
    vx_contour::Budget budget{VX_MAX_EVALS};
    budget.cancel = cancel;
    const int depth = std::min(ps.depth, VX_MAX_DEPTH);
    const double rtol = ps.rtol;
    const double* gx = ps.gx;
    const double* gw = ps.gw;
    const int ng = ps.ng;
    const double s = z - zp;
    const vx_contour::Bounds bd = vx_contour::contour_bounds(k_p, k_m, s, ps.lam_mult);
    const double a_head = bd.a_head, lam_top = bd.lam_top;

    const C core{z, zp, media_of(k_p, k_m)};
    const J0Core<C> f_core(core, rho);
    const vx_contour::Budgeted<J0Core<C>> f_j0{f_core, &budget};

    cd head[NC] = {}, mid[NC] = {}, tail[NC] = {};
    double marks[vx_contour::VX_NMARKS];
    vx_contour::head_marks(k_p, k_m, marks);

    VX_COUNT(vx_count::piece = 0);
    vx_contour::head_contour<NC>(f_j0, a_head, rho, marks, vx_contour::VX_NMARKS, rtol, depth,
                                 ps.detour, gx, gw, ng, head);

    VX_COUNT(vx_count::piece = 1);
    const vx_contour::TailWrap<NC, vx_contour::Budgeted<J0Core<C>>> f_mid(f_j0);
    vx_contour::adaptive_segment<NC>(f_mid, a_head, lam_top, rtol, depth, gx, gw, ng, nullptr,
                                     0.0, mid);

    VX_COUNT(vx_count::piece = 2);
    const double scale = vx_contour::ray_scale(rho, s);
    const cd ray_dir = vx_contour::VX_RAY_DIR;
    using Ray = RayIntegrand<C>;
    using BRay = vx_contour::Budgeted<Ray>;
    bool rays_ok;
    if (rho == 0.0) {
        const Ray g{core, cd(lam_top, 0.0), ray_dir, rho, RAY_ONE};
        rays_ok = ray_integral<NC>(BRay{g, &budget}, lam_top, scale, rtol, depth, gx, gw, ng, tail);
    } else {
        const Ray up{core, cd(lam_top, 0.0), ray_dir, rho, RAY_H1};
        const Ray dn{core, cd(lam_top, 0.0), std::conj(ray_dir), rho, RAY_H2};
        cd dn_acc[NC];
        // The down ray is walked only when the up ray went quiet.
        rays_ok = ray_integral<NC>(BRay{up, &budget}, lam_top, scale, rtol, depth, gx, gw, ng, tail) &&
                  ray_integral<NC>(BRay{dn, &budget}, lam_top, scale, rtol, depth, gx, gw, ng, dn_acc);
        if (rays_ok)
            for (int c = 0; c < NC; ++c) tail[c] += dn_acc[c];
    }
    if (evals != nullptr) *evals = VX_MAX_EVALS - budget.left;
    if (budget.cancelled()) return VX_CANCELLED;
    if (budget.left <= 0) return VX_WORK_BUDGET;
    if (!rays_ok) return VX_RAY_BUDGET;
    for (int c = 0; c < NC; ++c) out[c] = (head[c] + mid[c]) + tail[c];
    return budget.depth_hit ? VX_DEPTH : VX_OK;
}

// A batch of independent triples on nt threads.  Row i of out (NC values)
// is written for VX_OK and VX_DEPTH; status[i] and (when given) evals[i]
// always.  Each triple's result depends only on the triple.
template <class Kern = SixKernel>
inline void six_batch_run(double k_p, const cd& k_m, std::int64_t n, const double* rho,
                          const double* z, const double* zp, const PointSettings& ps, int nt,
                          cd* out, std::int8_t* status, std::int64_t* evals,
                          const vx_shared::Control& ctl) {
    constexpr int NC = Kern::NC;
    vx_shared::parallel_for(nt, n, 1, [&](std::int64_t i) {
        if (ctl.cancelled()) {
            status[i] = VX_CANCELLED;
            if (evals) evals[i] = 0;
            return;
        }
        long ev = 0;
        status[i] = six_point_one<Kern>(k_p, k_m, rho[i], z[i], zp[i], ps, out + NC * i, &ev,
                                        ctl.cancel);
        if (evals) evals[i] = ev;
        ctl.add_done(1);
    });
}

}  // namespace vx680

// ===========================================================================
// Column path
// ===========================================================================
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

// ===========================================================================
// Python entry points
// ===========================================================================
namespace py = pybind11;

// Aligned as well as contiguous: numpy copies a misaligned buffer (e.g. one
// deserialised at an odd offset) instead of handing out misaligned doubles.
constexpr int kInFlags = py::array::c_style | py::array::forcecast |
                         py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using darr = py::array_t<double, kInFlags>;
using larr = py::array_t<long, kInFlags>;
using carr = py::array_t<std::complex<double>>;

// Input checks shared by every entry (both modules): each throws
// std::invalid_argument with a fixed message on the first failure.
namespace vx_check {

inline constexpr const char* VX_MSG_HEIGHTS = "need z >= 0 >= zp";
inline constexpr const char* VX_MSG_R = "need R > 0";
inline constexpr const char* VX_MSG_GAUSS = "bad Gauss rule";

inline constexpr const char* VX_MSG_MEDIUM =
    "need Im k_m <= 0 and Re k_m >= 0 (e^{+i omega t} convention: a lossy lower medium has "
    "Im k_m < 0)";

enum Fault { FAULT_NONE = 0, FAULT_HEIGHTS = 1, FAULT_R = 2 };

// The contour and the branch cuts assume the fourth quadrant; other k_m
// (e.g. an e^{-i omega t} wavenumber, Im k_m > 0) gave plainly wrong values
// instead of an error.
inline void medium(const std::complex<double>& k_m) {
    if (k_m.imag() > 0.0 || k_m.real() < 0.0) throw std::invalid_argument(VX_MSG_MEDIUM);
}

// The field point must lie above and the source below the interface, and
// the two must not coincide (R = sqrt(rho^2 + (z - zp)^2) > 0).
inline Fault triple_fault(double rho, double z, double zp) {
    if (!(z >= 0.0 && zp <= 0.0)) return FAULT_HEIGHTS;
    if (rho < 0.0 || (z - zp) + rho <= 0.0) return FAULT_R;
    return FAULT_NONE;
}

inline const char* fault_message(Fault f) { return f == FAULT_HEIGHTS ? VX_MSG_HEIGHTS : VX_MSG_R; }

// First faulty triple of parallel arrays, or -1.
inline std::int64_t first_bad_triple(std::int64_t n, const double* rho, const double* z,
                                     const double* zp, Fault* fault) {
    for (std::int64_t i = 0; i < n; ++i) {
        const Fault f = triple_fault(rho[i], z[i], zp[i]);
        if (f != FAULT_NONE) {
            *fault = f;
            return i;
        }
    }
    return -1;
}

// First faulty member of concatenated columns, or -1.
inline std::int64_t first_bad_member(std::int64_t nc, const double* rho, const long* off,
                                     const double* z, const double* zp, Fault* fault) {
    for (std::int64_t c = 0; c < nc; ++c)
        for (long i = off[c]; i < off[c + 1]; ++i) {
            const Fault f = triple_fault(rho[c], z[i], zp[i]);
            if (f != FAULT_NONE) {
                *fault = f;
                return i;
            }
        }
    return -1;
}

inline void triples(std::int64_t n, const double* rho, const double* z, const double* zp) {
    Fault f = FAULT_NONE;
    if (first_bad_triple(n, rho, z, zp, &f) >= 0) throw std::invalid_argument(fault_message(f));
}

// Gauss rule shape: two 1-D arrays of one positive length that fits an int.
inline int gauss_size(const darr& gx, const darr& gw) {
    if (gx.ndim() != 1 || gw.ndim() != 1 || gx.shape(0) != gw.shape(0) || gx.shape(0) < 1 ||
        gx.shape(0) > std::numeric_limits<int>::max())
        throw std::invalid_argument(VX_MSG_GAUSS);
    return static_cast<int>(gx.shape(0));
}

// Concatenated columns: shapes and offsets.
inline void columns_shape(const darr& rho, const larr& offsets, const darr& z, const darr& zp) {
    if (rho.ndim() != 1 || offsets.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
        throw std::invalid_argument("rho, offsets, z and zp must be 1-D");
    const py::ssize_t nc = rho.shape(0), n = z.shape(0);
    const long* ob = offsets.data();
    if (offsets.shape(0) != nc + 1) throw std::invalid_argument("offsets must have len(rho) + 1 entries");
    if (zp.shape(0) != n) throw std::invalid_argument("z and zp must have the same length");
    if (ob[0] != 0 || ob[nc] != n) throw std::invalid_argument("offsets must span 0 .. len(z)");
    for (py::ssize_t c = 0; c < nc; ++c)
        if (ob[c + 1] < ob[c]) throw std::invalid_argument("offsets must be non-decreasing");
}

// The column rule's settings.  A real-axis end that is not finite and
// positive would make the ray edges and the subdivision of the rule run
// forever.
inline void column_settings(double k_p, const std::complex<double>& k_m, double lam_mult, int p) {
    if (p < 0 || p > 20) throw std::invalid_argument("column p out of range");
    const double kk = std::max(std::abs(k_m), k_p);
    const double lam_top = kk * lam_mult;
    if (!(std::isfinite(lam_top) && lam_top > 0.0))
        throw std::invalid_argument(
            "lam_mult must be finite and > 0 (lam_mult * max(k_p, |k_m|) is the real-axis end)");
}

inline void members(const darr& rho, const larr& offsets, const darr& z, const darr& zp) {
    Fault f = FAULT_NONE;
    if (first_bad_member(rho.shape(0), rho.data(), offsets.data(), z.data(), zp.data(), &f) >= 0)
        throw std::invalid_argument(fault_message(f));
}

// Everything a point batch checks before any work, in order; returns the
// Gauss size.
inline int batch_inputs(const std::complex<double>& k_m, const darr& rho, const darr& z,
                        const darr& zp, const darr& gx, const darr& gw) {
    const py::ssize_t n = rho.unchecked<1>().shape(0);
    if (z.unchecked<1>().shape(0) != n || zp.unchecked<1>().shape(0) != n)
        throw std::invalid_argument("rho, z and zp must have the same length");
    const int ng = gauss_size(gx, gw);
    medium(k_m);
    triples(n, rho.data(), z.data(), zp.data());
    return ng;
}

// Everything a column call checks before any work, in order; returns the
// Gauss size.
inline int column_inputs(double k_p, const std::complex<double>& k_m, double lam_mult, int p,
                         const darr& rho, const larr& offsets, const darr& z, const darr& zp,
                         const darr& gx, const darr& gw) {
    columns_shape(rho, offsets, z, zp);
    const int ng = gauss_size(gx, gw);
    column_settings(k_p, k_m, lam_mult, p);
    medium(k_m);
    members(rho, offsets, z, zp);
    return ng;
}

}  // namespace vx_check

static carr near_interface_six_batch(double k_p, std::complex<double> k_m, darr rho, darr z,
                                     darr zp, double rtol, double lam_mult, int depth,
                                     double detour, darr gx, darr gw) {
    const int ng = vx_check::batch_inputs(k_m, rho, z, zp, gx, gw);
    const py::ssize_t n = rho.shape(0);
    carr vals({n, static_cast<py::ssize_t>(vx680::SixKernel::NC)});
    std::vector<std::int8_t> status(static_cast<std::size_t>(n));
    const vx680::PointSettings ps{rtol, lam_mult, depth, detour, gx.data(), gw.data(), ng};
    {
        py::gil_scoped_release release;
        const int nt = vx_shared::team_for(0, n);
        vx680::six_batch_run(k_p, k_m, n, rho.data(), z.data(), zp.data(), ps, nt,
                             vals.mutable_data(), status.data(), nullptr, vx_shared::Control{});
    }
    bool work_failed = false, ray_failed = false;
    for (const std::int8_t st : status) {
        work_failed |= st == vx680::VX_WORK_BUDGET;
        ray_failed |= st == vx680::VX_RAY_BUDGET;
    }
    if (work_failed)
        throw std::runtime_error(
            "adaptive refinement exceeded its work budget (rtol too small for this triple, or "
            "depth too large)");
    if (ray_failed) throw std::runtime_error("rotated tail did not go quiet inside the panel budget");
    return vals;
}

static carr near_interface_six_columns(double k_p, std::complex<double> k_m, darr rho,
                                       larr offsets, darr z, darr zp, double lam_mult, int p,
                                       double detour, int n_threads, darr gx, darr gw) {
    const int ng = vx_check::column_inputs(k_p, k_m, lam_mult, p, rho, offsets, z, zp, gx, gw);
    const py::ssize_t n = z.shape(0);
    carr vals({n, static_cast<py::ssize_t>(vx680::SixKernel::NC)});
    const vx899::ColumnSettings cs{lam_mult, p, detour, gx.data(), gw.data(), ng};
    {
        py::gil_scoped_release release;
        const int nt = vx_shared::team_for(n_threads, std::numeric_limits<std::int64_t>::max());
        vx899::columns_run(k_p, k_m, rho.shape(0), rho.data(), offsets.data(), z.data(), zp.data(),
                           cs, nt, vals.mutable_data(), vx_shared::Control{});
    }
    return vals;
}

#ifndef VX_NO_MODULE_DEF
PYBIND11_MODULE(_near_interface_accel, m) {
    m.doc() =
        "tovrane#680 U2 and #899 item 1: the C++ twins of _near_interface.six_point and "
        "_near_interface.six_columns. Optional; _near_interface falls back to the numpy walks "
        "without it.";
    m.attr("near_interface_680") = true;
    m.attr("near_interface_columns_899") = true;
    m.def("near_interface_six_batch", &near_interface_six_batch, py::arg("k_p"), py::arg("k_m"),
          py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("rtol"), py::arg("lam_mult"),
          py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          "six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive "
          "derived (k_medium keeps the branch choice); the U1 memo layer in Python hands this "
          "UNIQUE triples only.");
    m.def("near_interface_six_columns", &near_interface_six_columns, py::arg("k_p"),
          py::arg("k_m"), py::arg("rho"), py::arg("offsets"), py::arg("z"), py::arg("zp"),
          py::arg("lam_mult"), py::arg("p"), py::arg("detour"), py::arg("n_threads"),
          py::arg("gx"), py::arg("gw"),
          "six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members "
          "offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. "
          "Parallel over columns, and over the MEMBERS of any column too big to be a unit, so a "
          "whole fill's grouping belongs in ONE call. `n_threads` <= 0 takes OpenMP's own count "
          "and is never raised above it. No rtol: the fixed rule's resolution is `p` and its "
          "extents the e^{-60} dead range.");
}
#endif
