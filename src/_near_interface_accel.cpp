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

namespace vx_shared {
// Beyond lam = 60 / s the factor exp(-lam s) is below e^-60: nothing there
// is worth integrating.  Shared by both paths.
inline constexpr double VX_FAR_PAIR_KILL = 60.0;
inline constexpr double VX_SQRT2 = 1.4142135623730951;
// exp(i pi / 4) rounded part by part; the two parts differ in the last bit.
inline const std::complex<double> VX_RAY_DIR(0.7071067811865476, 0.7071067811865475);

struct Bounds {
    double a_head;
    double lam_top;
};

// Head end and real-axis end, trimmed for far-apart pairs.
//
// Two floors keep the contour valid whatever the trim or lam_mult ask for:
// the trimmed head still passes over both branch points (not only k_p), and
// the rays never start left of them.  A down-going ray that starts left of
// Re k_m (or of k_p) crosses that branch cut and integrates the wrong sheet,
// where exp(zp g_m) grows: e.g. k_p = 1, k_m = 5 - 0.5i, z = 0, zp = -30
// would otherwise give 1e25 instead of 1e-8.
inline Bounds contour_bounds(double k_p, const std::complex<double>& k_m, double s, double lam_mult) {
    const double kk = std::max(std::abs(k_m), k_p);
    const double kr = std::max(k_p, std::fabs(k_m.real()));
    Bounds b{1.1 * kk, kk * lam_mult};
    if (s > 0.0) {
        const double lam_kill = VX_FAR_PAIR_KILL / s;
        if (b.lam_top > lam_kill) {
            b.a_head = std::max({std::min(lam_kill, b.a_head), 2.2 * k_p, 1.1 * kr});
            b.lam_top = std::max(lam_kill, 1.5 * b.a_head);
        }
    }
    if (b.lam_top < 1.1 * kr) b.lam_top = 1.1 * kr;
    return b;
}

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
// depend on the team size.
inline int usable_team(int wanted) {
    constexpr int kMaxProbe = 256;
    thread_local int started = 1;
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
using vx_shared::VX_FAR_PAIR_KILL;

// The six-component kernel without Bessel factor, component order
// (u, v, w, -g_p w, -g_p g_m v, g_m w).
struct CoreSix {
    double z;
    double zp;
    cd k_p;
    cd k_m;
    cd kp2;
    cd km2;

    void operator()(const cd& lam, cd* out) const {
        VX_COUNT(++vx_count::kernel[vx_count::piece]);
        const cd g_p = gamma_cut(lam, k_p);
        const cd g_m = gamma_cut(lam, k_m);
        const cd E = std::exp(zp * g_m - z * g_p);
        const cd e = (2.0 * E) * lam;
        const cd u = e / (g_p + g_m);
        const cd v = e / (km2 * g_p + kp2 * g_m);
        const cd w = (g_p - g_m) * v;
        out[0] = u;
        out[1] = v;
        out[2] = w;
        out[3] = (-g_p) * w;
        out[4] = (-(g_p * g_m)) * v;
        out[5] = g_m * w;
    }
};

// CoreSix weighted with J0(lam rho): the integrand of the head and real axis.
struct J0Core {
    const CoreSix& core;
    double rho;
    J0Core(const CoreSix& c, double r) : core(c), rho(r) {}
    void operator()(const cd& lam, cd* out) const {
        core(lam, out);
        VX_COUNT(++vx_count::bessel);
        cd b0, b1x;
        vx_contour::bessel_j0_j1x(lam * rho, b0, b1x);
        for (int c = 0; c < 6; ++c) out[c] = out[c] * b0;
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
struct RayIntegrand {
    const CoreSix& core;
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
            fac = fac * (0.5 * vx_hankel::hankel1_0(lam * rho));
        } else if (kind == RAY_H2) {
            fac = fac * (0.5 * std::conj(vx_hankel::hankel1_0(std::conj(lam * rho))));
        }
        for (int c = 0; c < 6; ++c) out[c] = out[c] * fac;
    }
};

// Walks panels of doubling length along one ray until two panels in a row
// add less than rtol of the largest accumulated component.  False when the
// budget of VX_MAX_RAY_PANELS panels runs out (acc then holds the partial sum).
template <class G>  // RayIntegrand, or a Budgeted one
inline bool ray_integral(const G& g, double lam0, double scale, double rtol,
                         int depth, const double* gx, const double* gw, int ng, cd* acc) {
    for (int c = 0; c < 6; ++c) acc[c] = 0.0;
    double t_lo = 0.0;
    double step = std::min(lam0, 0.25 * scale);
    int quiet = 0;
    bool was_finite = false;
    cd part[6];
    for (int p = 0; p < VX_MAX_RAY_PANELS; ++p) {
        const double t_hi = t_lo + step;
        vx_contour::adaptive_segment<6>(g, t_lo, t_hi, rtol, depth, gx, gw, ng, nullptr, 0.0,
                                        part);
        double ref = 0.0, pmax = 0.0;
        for (int c = 0; c < 6; ++c) {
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
        for (int c = 0; c < 6; ++c) finite = finite && std::isfinite(acc[c].real()) && std::isfinite(acc[c].imag());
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

// The six integrals of one triple: detoured head, real axis, rotated rays.
// False when a ray did not go quiet or the work budget ran out (then
// *over_budget, when given, is set); out is then left untouched.
inline bool six_point_one(double k_p, const cd& k_m, double rho, double z, double zp,
                          double rtol, double lam_mult, int depth, double detour,
                          const double* gx, const double* gw, int ng, cd* out,
                          bool* over_budget = nullptr) {
    long left = VX_MAX_EVALS;
    depth = std::min(depth, VX_MAX_DEPTH);
    const double s = z - zp;
    const vx_shared::Bounds bd = vx_shared::contour_bounds(k_p, k_m, s, lam_mult);
    const double a_head = bd.a_head, lam_top = bd.lam_top;

    CoreSix core;
    core.z = z;
    core.zp = zp;
    core.k_p = cd(k_p, 0.0);
    core.k_m = k_m;
    core.kp2 = cd(k_p, 0.0) * cd(k_p, 0.0);
    core.km2 = k_m * k_m;
    const J0Core f_core(core, rho);
    const vx_contour::Budgeted<J0Core> f_j0{f_core, &left};

    cd head[6] = {}, mid[6] = {}, tail[6] = {};
    const double marks[2] = {k_p, std::fabs(k_m.real())};

    VX_COUNT(vx_count::piece = 0);
    vx_contour::head_contour<6>(f_j0, a_head, rho, marks, 2, rtol, depth, detour, gx, gw, ng,
                                head);

    VX_COUNT(vx_count::piece = 1);
    const vx_contour::TailWrap<6, vx_contour::Budgeted<J0Core>> f_mid(f_j0);
    vx_contour::adaptive_segment<6>(f_mid, a_head, lam_top, rtol, depth, gx, gw, ng, nullptr,
                                    0.0, mid);

    VX_COUNT(vx_count::piece = 2);
    const double scale = vx_shared::VX_SQRT2 / (rho + s);
    const cd ray_dir = vx_shared::VX_RAY_DIR;
    bool rays_ok;
    if (rho == 0.0) {
        const RayIntegrand g{core, cd(lam_top, 0.0), ray_dir, rho, RAY_ONE};
        rays_ok = ray_integral(vx_contour::Budgeted<RayIntegrand>{g, &left}, lam_top, scale, rtol,
                               depth, gx, gw, ng, tail);
    } else {
        const RayIntegrand up{core, cd(lam_top, 0.0), ray_dir, rho, RAY_H1};
        const RayIntegrand dn{core, cd(lam_top, 0.0), std::conj(ray_dir), rho, RAY_H2};
        cd dn_acc[6];
        // The down ray is walked only when the up ray went quiet.
        rays_ok = ray_integral(vx_contour::Budgeted<RayIntegrand>{up, &left}, lam_top, scale, rtol,
                               depth, gx, gw, ng, tail) &&
                  ray_integral(vx_contour::Budgeted<RayIntegrand>{dn, &left}, lam_top, scale, rtol,
                               depth, gx, gw, ng, dn_acc);
        if (rays_ok)
            for (int c = 0; c < 6; ++c) tail[c] += dn_acc[c];
    }
    if (left <= 0) {
        if (over_budget) *over_budget = true;
        return false;
    }
    if (!rays_ok) return false;
    for (int c = 0; c < 6; ++c) out[c] = (head[c] + mid[c]) + tail[c];
    return true;
}

}  // namespace vx680

// ===========================================================================
// Column path
// ===========================================================================
namespace vx899 {

using vx_branch::gamma_cut;
using vx_contour::cd;
using vx_contour::VX_PI;
using vx_shared::VX_FAR_PAIR_KILL;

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
    dvec gpr, gpi, gmr, gmi;
    dvec fr, fi;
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
// 60 scale.  Needs lam_top > 0 (checked at the entry).
inline void ray_edges(double lam_top, double scale, dvec& edges) {
    double step = std::min(lam_top, 0.25 * scale);
    edges.clear();
    edges.push_back(0.0);
    while (edges.back() < VX_FAR_PAIR_KILL * scale) {
        edges.push_back(edges.back() + step);
        step = 2.0 * step;
    }
}

inline void head_edges(double a_head, double k_p, const cd& k_m, dvec& edges) {
    edges.clear();
    edges.push_back(0.0);
    edges.push_back(a_head);
    for (int i = 1; i <= 6; ++i) edges.push_back((a_head * i) / 7.0);
    const double marks[2] = {k_p, std::fabs(k_m.real())};
    for (double m : marks) {
        for (double mult : vx_contour::VX_MARK_MULTS) {
            const double v = m * mult;
            if (0.0 < v && v < a_head) edges.push_back(v);
        }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
}

// The column's fixed rule: nodes lam_k and weights w_k (Gauss weight, path
// derivative and J0 or Hankel factor) such that sum_k w_k F_c(lam_k) is the
// column member's integral.  Throws RuleTooLarge before filling anything when
// the rule cannot fit in memory.
inline void column_rule(double rho, double k_p, const cd& k_m, double s_min, double lam_mult,
                        int p, double detour, const double* gx, const double* gw, int ng,
                        Scratch& s) {
    const vx_shared::Bounds bd = vx_shared::contour_bounds(k_p, k_m, s_min, lam_mult);
    const double a_head = bd.a_head, lam_top = bd.lam_top;
    s.lam.clear();
    s.w.clear();
    const double H = std::max(1e-6 * a_head, std::min(detour / std::max(1e-12, rho), 0.35 * a_head));
    const double scale = vx_shared::VX_SQRT2 / (s_min + rho);

    // Size the rule first.
    const double per_interval = static_cast<double>(ng) * std::ldexp(1.0, p);
    const double limit = max_rule_nodes() / per_interval;
    head_edges(a_head, k_p, k_m, s.edges);
    const double n_head = sub_seed_count(s.edges, rho, limit);
    const dvec real_edges{a_head, lam_top};
    const double n_real = sub_seed_count(real_edges, rho, limit);
    ray_edges(lam_top, scale, s.seeded);
    const double n_ray = static_cast<double>(s.seeded.size() > 0 ? s.seeded.size() - 1 : 0);
    const double n_rays = (rho == 0.0) ? 1.0 : 2.0;
    const double K = per_interval * (n_head + n_real + n_rays * n_ray);
    if (n_head > limit || n_real > limit || K > max_rule_nodes()) throw RuleTooLarge();
    s.lam.reserve(static_cast<std::size_t>(K));
    s.w.reserve(static_cast<std::size_t>(K));

    // Head on the half-sine detour.
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt);
    for (std::size_t k = 0; k < s.t.size(); ++k) {
        const double t = s.t[k];
        const double arg = (VX_PI * t) / a_head;
        const cd lam(t, H * std::sin(arg));
        const cd dl(1.0, (VX_PI / a_head) * H * std::cos(arg));
        cd j0, j1x;
        vx_contour::bessel_j0_j1x(lam * rho, j0, j1x);
        s.lam.push_back(lam);
        s.w.push_back((s.wt[k] * dl) * j0);
    }

    // Real axis.
    s.edges.assign(real_edges.begin(), real_edges.end());
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt);
    for (std::size_t k = 0; k < s.t.size(); ++k) {
        const double t = s.t[k];
        cd j0, j1x;
        vx_contour::bessel_j0_j1x(cd(t * rho, 0.0), j0, j1x);
        s.lam.push_back(cd(t, 0.0));
        s.w.push_back(s.wt[k] * j0);
    }

    // Rays on doubling edges, ending in the e^-60 dead range.
    ray_edges(lam_top, scale, s.edges);
    fixed_gauss(s.edges, p, gx, gw, ng, s.t, s.wt);
    const cd ray = vx_shared::VX_RAY_DIR;
    if (rho == 0.0) {
        for (std::size_t k = 0; k < s.t.size(); ++k) {
            s.lam.push_back(lam_top + s.t[k] * ray);
            s.w.push_back(s.wt[k] * ray);
        }
    } else {
        // The down ray's nodes are the conjugates of the up ray's, and for a
        // real order H2(conj x) = conj(H1(x)): one Hankel call serves both.
        s.hank.resize(s.t.size());
        for (std::size_t k = 0; k < s.t.size(); ++k) {
            const cd up = lam_top + s.t[k] * ray;
            s.hank[k] = 0.5 * vx_hankel::hankel1_0(up * rho);
            s.lam.push_back(up);
            s.w.push_back(s.wt[k] * ray * s.hank[k]);
        }
        const cd dray = std::conj(ray);
        for (std::size_t k = 0; k < s.t.size(); ++k) {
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
// with the node weight folded in.  Real and imaginary parts are stored apart,
// component-major, for the four-wide member sums.
inline void column_factors(const cd& k_p, const cd& k_m, Scratch& s) {
    const std::size_t K = s.lam.size();
    const cd kp2 = k_p * k_p;
    const cd km2 = k_m * k_m;
    s.gpr.resize(K);
    s.gpi.resize(K);
    s.gmr.resize(K);
    s.gmi.resize(K);
    s.fr.resize(6 * K);
    s.fi.resize(6 * K);
    for (std::size_t k = 0; k < K; ++k) {
        const cd l = s.lam[k];
        const cd wk = s.w[k];
        const cd g_p = gamma_cut(l, k_p);
        const cd g_m = gamma_cut(l, k_m);
        const cd u = 2.0 * l / (g_p + g_m);
        const cd v = 2.0 * l / (kp2 * g_m + km2 * g_p);
        const cd wv = (g_p - g_m) * v;
        const cd f[6] = {wk * u,
                         wk * v,
                         wk * wv,
                         wk * ((-g_p) * wv),
                         wk * ((-(g_p * g_m)) * v),
                         wk * (g_m * wv)};
        for (int c = 0; c < 6; ++c) {
            s.fr[c * K + k] = f[c].real();
            s.fi[c * K + k] = f[c].imag();
        }
        s.gpr[k] = g_p.real();
        s.gpi[k] = g_p.imag();
        s.gmr[k] = g_m.real();
        s.gmi[k] = g_m.imag();
    }
}

// out[c] = sum_k exp(g_m,k zp - g_p,k z) f_c,k, in blocks of VX_BLOCK nodes;
// a block whose largest exponent is below VX_EXP_ZERO is skipped whole.
// Partial sums are kept per lane (node j of the full groups of four goes to
// lane j mod 4, the leftover nodes to lane 0) and added in lane order, so
// the result depends only on K and the data, never on the thread.
// The sums of M members over one block of nodes [k0, k0 + nb).  The
// factors F are loaded once for all M members; each member's own sums take
// exactly the operations, in the order, of the one-member case, so pairing
// members never changes a bit.
template <int M>
inline void member_block(const Scratch& s, std::size_t K, std::size_t k0, std::size_t nb,
                         const double* const* ar, const double* z, const double* zp,
                         double (*accr)[6], double (*acci)[6]) {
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
    for (int c = 0; c < 6; ++c) {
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

// The six sums of M (1 or 2) members of one column.  Blocks whose exponents
// all lie below VX_EXP_ZERO contribute nothing and are skipped per member.
template <int M>
inline void column_members(const Scratch& s, std::size_t K, const double* z, const double* zp,
                           cd* const* out) {
    alignas(32) double ar[M][VX_BLOCK];
    double accr[M][6] = {}, acci[M][6] = {};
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
            member_block<M>(s, K, k0, nb, arp, z, zp, accr, acci);
        } else {
            for (int m = 0; m < M; ++m) {
                if (!live[m]) continue;
                const double* arp[1] = {ar[m]};
                member_block<1>(s, K, k0, nb, arp, z + m, zp + m, accr + m, acci + m);
            }
        }
    }
    for (int m = 0; m < M; ++m)
        for (int c = 0; c < 6; ++c) out[m][c] = cd(accr[m][c], acci[m][c]);
}

inline void column_member(const Scratch& s, std::size_t K, double z, double zp, cd* out) {
    cd* const o[1] = {out};
    column_members<1>(s, K, &z, &zp, o);
}

// Members i and i + 1 (only i when i + 1 == end) into rows of `vals`.
template <class View, class Rows>
inline void member_pair(const Scratch& s, std::size_t K, const View& zb, const View& pb, long i,
                        long end, Rows& vals) {
    cd o0[6], o1[6];
    if (i + 1 < end) {
        const double z[2] = {zb(i), zb(i + 1)}, zp[2] = {pb(i), pb(i + 1)};
        cd* const o[2] = {o0, o1};
        column_members<2>(s, K, z, zp, o);
        for (int q = 0; q < 6; ++q) vals(i + 1, q) = o1[q];
    } else {
        column_member(s, K, zb(i), pb(i), o0);
    }
    for (int q = 0; q < 6; ++q) vals(i, q) = o0[q];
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

static carr near_interface_six_batch(double k_p, std::complex<double> k_m, darr rho, darr z,
                                     darr zp, double rtol, double lam_mult, int depth,
                                     double detour, darr gx, darr gw) {
    auto rb = rho.unchecked<1>();
    auto zb = z.unchecked<1>();
    auto pb = zp.unchecked<1>();
    const py::ssize_t n = rb.shape(0);
    if (zb.shape(0) != n || pb.shape(0) != n)
        throw std::invalid_argument("rho, z and zp must have the same length");
    if (gx.ndim() != 1 || gw.ndim() != 1 || gx.shape(0) != gw.shape(0) || gx.shape(0) < 1)
        throw std::invalid_argument("bad Gauss rule");
    if (gx.shape(0) > std::numeric_limits<int>::max())
        throw std::invalid_argument("bad Gauss rule");
    const int ng = static_cast<int>(gx.shape(0));
    const double* gxp = gx.data();
    const double* gwp = gw.data();
    for (py::ssize_t i = 0; i < n; ++i) {
        if (!(zb(i) >= 0.0 && pb(i) <= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
        if (rb(i) < 0.0 || (zb(i) - pb(i)) + rb(i) <= 0.0)
            throw std::invalid_argument("need R > 0");
    }

    carr vals({n, static_cast<py::ssize_t>(6)});
    auto vb = vals.mutable_unchecked<2>();
    const vx_contour::cd km = k_m;
    std::atomic<bool> ray_failed{false}, work_failed{false};
    {
        py::gil_scoped_release release;
        const int nt = vx_shared::usable_team(
            static_cast<int>(std::min<py::ssize_t>(omp_get_max_threads(), std::max<py::ssize_t>(n, 1))));
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
        for (py::ssize_t i = 0; i < n; ++i) {
            vx_contour::cd row[6];
            bool over_budget = false;
            if (vx680::six_point_one(k_p, km, rb(i), zb(i), pb(i), rtol, lam_mult, depth, detour,
                                     gxp, gwp, ng, row, &over_budget)) {
                for (int c = 0; c < 6; ++c) vb(i, c) = row[c];
            } else if (over_budget) {
                work_failed.store(true, std::memory_order_relaxed);
            } else {
                ray_failed.store(true, std::memory_order_relaxed);
            }
        }
    }
    if (work_failed.load())
        throw std::runtime_error(
            "adaptive refinement exceeded its work budget (rtol too small for this triple, or "
            "depth too large)");
    if (ray_failed.load()) throw std::runtime_error("rotated tail did not go quiet inside the panel budget");
    return vals;
}

static carr near_interface_six_columns(double k_p, std::complex<double> k_m, darr rho,
                                       larr offsets, darr z, darr zp, double lam_mult, int p,
                                       double detour, int n_threads, darr gx, darr gw) {
    if (rho.ndim() != 1 || offsets.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
        throw std::invalid_argument("rho, offsets, z and zp must be 1-D");
    auto rb = rho.unchecked<1>();
    auto ob = offsets.unchecked<1>();
    auto zb = z.unchecked<1>();
    auto pb = zp.unchecked<1>();
    const py::ssize_t nc = rb.shape(0);
    const py::ssize_t n = zb.shape(0);
    if (ob.shape(0) != nc + 1) throw std::invalid_argument("offsets must have len(rho) + 1 entries");
    if (pb.shape(0) != n) throw std::invalid_argument("z and zp must have the same length");
    if (ob(0) != 0 || ob(nc) != n) throw std::invalid_argument("offsets must span 0 .. len(z)");
    for (py::ssize_t c = 0; c < nc; ++c)
        if (ob(c + 1) < ob(c)) throw std::invalid_argument("offsets must be non-decreasing");
    if (gx.ndim() != 1 || gw.ndim() != 1 || gx.shape(0) != gw.shape(0) || gx.shape(0) < 1 ||
        gx.shape(0) > std::numeric_limits<int>::max())
        throw std::invalid_argument("bad Gauss rule");
    if (p < 0 || p > 20) throw std::invalid_argument("column p out of range");
    // A real-axis end that is not finite and positive would make the ray
    // edges and the subdivision of the rule run forever.
    {
        const double kk = std::max(std::abs(k_m), k_p);
        const double lam_top = kk * lam_mult;
        if (!(std::isfinite(lam_top) && lam_top > 0.0))
            throw std::invalid_argument(
                "lam_mult must be finite and > 0 (lam_mult * max(k_p, |k_m|) is the real-axis end)");
    }
    for (py::ssize_t c = 0; c < nc; ++c) {
        for (long i = ob(c); i < ob(c + 1); ++i) {
            if (!(zb(i) >= 0.0 && pb(i) <= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
            if (rb(c) < 0.0 || (zb(i) - pb(i)) + rb(c) <= 0.0)
                throw std::invalid_argument("need R > 0");
        }
    }
    const int ng = static_cast<int>(gx.shape(0));
    const double* gxp = gx.data();
    const double* gwp = gw.data();

    carr vals({n, static_cast<py::ssize_t>(6)});
    auto vb = vals.mutable_unchecked<2>();
    const vx_contour::cd kpc(k_p, 0.0);
    const vx_contour::cd km = k_m;

    const int mt = omp_get_max_threads();
    int nt = (n_threads > 0) ? std::min(n_threads, mt) : mt;
    nt = vx_shared::usable_team(std::max(nt, 1));
    const py::ssize_t share = (n + nt - 1) / nt;
    std::vector<std::int64_t> by_column, by_member;
    for (py::ssize_t c = 0; c < nc; ++c) {
        const long cnt = ob(c + 1) - ob(c);
        if (cnt == 0) continue;
        (cnt > share ? by_member : by_column).push_back(c);
    }
    const std::int64_t n_col = static_cast<std::int64_t>(by_column.size());
    const std::int64_t n_mem = static_cast<std::int64_t>(by_member.size());

    // An allocation failure inside a parallel loop cannot leave the region;
    // it is recorded here and raised once the lock is held again.
    std::atomic<bool> out_of_memory{false};
    {
        py::gil_scoped_release release;
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
        for (std::int64_t j = 0; j < n_col; ++j) {
            if (out_of_memory.load(std::memory_order_relaxed)) continue;
            const std::int64_t c = by_column[j];
            const long lo = ob(c), hi = ob(c + 1);
            try {
                vx899::Scratch s;
                const double s_min = vx899::s_min_of(zb, pb, lo, hi);
                vx899::column_rule(rb(c), k_p, km, s_min, lam_mult, p, detour, gxp, gwp, ng, s);
                vx899::column_factors(kpc, km, s);
                const std::size_t K = s.lam.size();
                for (long i = lo; i < hi; i += 2) vx899::member_pair(s, K, zb, pb, i, hi, vb);
            } catch (const std::bad_alloc&) {
                out_of_memory.store(true, std::memory_order_relaxed);
            }
        }
        if (!out_of_memory.load()) {
            for (std::int64_t j = 0; j < n_mem; ++j) {
                const std::int64_t c = by_member[j];
                const long lo = ob(c), hi = ob(c + 1);
                vx899::Scratch s;
                const double s_min = vx899::s_min_of(zb, pb, lo, hi);
                try {  // serial: a failure unwinds through `release`, one message for both phases
                    vx899::column_rule(rb(c), k_p, km, s_min, lam_mult, p, detour, gxp, gwp, ng, s);
                    vx899::column_factors(kpc, km, s);
                } catch (const std::bad_alloc&) {
                    throw vx899::RuleTooLarge();
                }
                const std::size_t K = s.lam.size();
                const long pairs = (hi - lo + 1) / 2;
#pragma omp parallel for num_threads(nt) schedule(dynamic, 16)
                for (long q = 0; q < pairs; ++q) vx899::member_pair(s, K, zb, pb, lo + 2 * q, hi, vb);
            }
        }
    }
    if (out_of_memory.load()) throw vx899::RuleTooLarge();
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
