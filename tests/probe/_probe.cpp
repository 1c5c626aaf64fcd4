// Test-only window onto the numerical core.  Built only with
// -DTOVRANE_BUILD_PROBE=ON; it compiles the extension's own core headers
// (with the evaluation counters on) so the tests exercise exactly the
// shipped code.
#define VX_COUNT_EVALS 1
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "tovrane/core/column.hpp"
#include "tovrane/core/grid.hpp"
#include "tovrane/core/point_path.hpp"
#include "tovrane/core/scheduler.hpp"

#include "_bind_common.hpp"

#include <chrono>
#include <optional>
#include <tuple>

namespace {

using vx_contour::cd;
using cvec_py = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>;

// f applied to every element of a 1-D complex array.
template <class F>
py::array_t<std::complex<double>> map_complex(const cvec_py& a, F f) {
    // The unchecked access requires a one-dimensional input; the result has the same length and
    // holds f of each element in order.
    auto l = a.unchecked<1>();
    py::array_t<std::complex<double>> out(l.shape(0));
    auto o = out.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < l.shape(0); ++i) o(i) = f(l(i));
    return out;
}

// f_c(t) = coef_c * t^pw_c * exp(alpha_c * t), counting its calls.  Covers
// polynomials, exponentials, sqrt-type endpoint behaviour, zero and NaN.
struct TestIntegrand {
    // One factor per output component; each array has six entries because eval always writes six
    // outputs.
    cd coef[6];
    double pw[6];
    cd alpha[6];
    // Points at a counter owned by the calling binding, which reads it after the integration to
    // report how many times the integrand ran.
    long* calls;
    template <class X>
    void eval(const X& t, cd* out) const {
        // The count rises once per evaluation, not once per component.
        ++*calls;
        for (int c = 0; c < 6; ++c) {
            const cd tt(t);
            // A zero power gives exactly one without calling complex pow, so a component with pw 0
            // stays coef * exp(alpha t) even at t = 0.
            const cd pwr = (pw[c] == 0.0) ? cd(1.0, 0.0) : std::pow(tt, pw[c]);
            out[c] = coef[c] * pwr * std::exp(alpha[c] * tt);
        }
    }
    // The real and complex overloads let the same integrand serve both real-axis segments and the
    // complex points that a contour wrapper passes in.
    void operator()(double t, cd* out) const { eval(t, out); }
    void operator()(const cd& lam, cd* out) const { eval(lam, out); }
};

TestIntegrand make_integrand(const std::vector<cd>& coef, const std::vector<double>& pw,
                             const std::vector<cd>& alpha, long* calls) {
    // Each vector must hold exactly six entries, one per component; any other size raises
    // invalid_argument, which pybind11 turns into a Python ValueError.
    if (coef.size() != 6 || pw.size() != 6 || alpha.size() != 6)
        throw std::invalid_argument("need six coef, pw and alpha values");
    TestIntegrand f{};
    for (int c = 0; c < 6; ++c) {
        f.coef[c] = coef[c];
        f.pw[c] = pw[c];
        f.alpha[c] = alpha[c];
    }
    // The counter must outlive the integrand; every binding below keeps it as a local in its own
    // frame for the duration of the call.
    f.calls = calls;
    return f;
}

// Copies exactly six values, so v must hold at least six.
std::vector<cd> to_vec(const cd* v) { return std::vector<cd>(v, v + 6); }

vx680::CoreSix make_core(double k_p, cd k_m, double z, double zp) {
    return vx680::CoreSix{z, zp, vx680::media_of(k_p, k_m)};
}

vx680::PointSettings settings(double rtol, double lam_mult, int depth, double detour,
                              const darr& gx, const darr& gw) {
    // The fields are in PointSettings order. The node count is taken from gx, so gw must be at
    // least as long, and both arrays must stay alive for as long as the settings are used.
    return {rtol, lam_mult, depth, detour, gx.data(), gw.data(), static_cast<int>(gx.size())};
}

// column_factors of an arbitrary rule (lam, w).
void factors_of(double k_p, cd k_m, const cvec_py& lam, const cvec_py& w, vx899::Scratch& s) {
    auto l = lam.unchecked<1>();
    auto wv = w.unchecked<1>();
    if (wv.shape(0) != l.shape(0)) throw std::invalid_argument("lam and w differ in length");
    for (py::ssize_t k = 0; k < l.shape(0); ++k) {
        // Nodes are appended, so s must start empty for the factors to reflect lam and w alone.
        s.lam.push_back(l(k));
        s.w.push_back(wv(k));
    }
    // k_p enters as a complex number with a zero imaginary part.
    vx899::column_factors(cd(k_p, 0.0), k_m, s);
}

py::array_t<std::complex<double>> rows(const std::vector<cd>& flat, py::ssize_t n) {
    // Builds an n by 6 C-ordered array; flat must hold 6 * n values in row order.
    py::array_t<std::complex<double>> out({n, static_cast<py::ssize_t>(6)});
    std::copy(flat.begin(), flat.end(), out.mutable_data());
    return out;
}

// The six components and one more (2 lam E itself): the core's paths are
// generic in the component count.
struct SevenKernel {
    // A seventh component exercises the paths with a component count other than six.
    static constexpr int NC = 7;
    static void factors(const cd& pre, const cd& g_p, const cd& g_m, const vx680::Media& md,
                        cd* out) {
        vx680::SixKernel::factors(pre, g_p, g_m, md, out);
        // The extra component is the prefactor itself, exactly as passed in.
        out[6] = pre;
    }
};

}  // namespace

// The target attribute enables AVX-512 for this function alone, so it may only run on a CPU that
// has it; fma_peak_wide checks this before calling.
__attribute__((target("avx512f"))) static void fma_chains_wide(long iters, double& seconds,
                                                                 double& sum) {
    // With x just below one, each chain a = a * x + y settles near y / (1 - x) = 1e-9 / 1e-6 =
    // 1e-3, so the values stay finite for any iteration count.
    const __m512d x = _mm512_set1_pd(0.999999), y = _mm512_set1_pd(1e-9);
    __m512d a[12];
    for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_pd(1e-3 * i);
    const auto t0 = std::chrono::steady_clock::now();
    for (long k = 0; k < iters; ++k) {
        // Fully unrolled so that the chains live in registers.
        a[0] = _mm512_fmadd_pd(a[0], x, y); a[1] = _mm512_fmadd_pd(a[1], x, y);
        a[2] = _mm512_fmadd_pd(a[2], x, y); a[3] = _mm512_fmadd_pd(a[3], x, y);
        a[4] = _mm512_fmadd_pd(a[4], x, y); a[5] = _mm512_fmadd_pd(a[5], x, y);
        a[6] = _mm512_fmadd_pd(a[6], x, y); a[7] = _mm512_fmadd_pd(a[7], x, y);
        a[8] = _mm512_fmadd_pd(a[8], x, y); a[9] = _mm512_fmadd_pd(a[9], x, y);
        a[10] = _mm512_fmadd_pd(a[10], x, y); a[11] = _mm512_fmadd_pd(a[11], x, y);
    }
    // Only the loop is timed; the reduction after it is not.
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    __m512d t = a[0];
    for (int i = 1; i < 12; ++i) t = _mm512_add_pd(t, a[i]);
    // Every chain feeds the checksum, so all twelve stay live and none can be removed.
    sum = _mm512_reduce_add_pd(t);
}

PYBIND11_MODULE(_probe, m) {
    m.doc() = "Test-only access to the numerical core of _near_interface_accel.";

    // Copies the whole table into a Python list.
    m.def("inv_table", [] { return std::vector<double>(vx_contour::VX_INV.begin(), vx_contour::VX_INV.end()); });
    m.attr("VX_PI") = vx_contour::VX_PI;
    m.attr("VX_MAX_RAY_PANELS") = vx680::VX_MAX_RAY_PANELS;
    // The cast to long makes the attribute an ordinary Python int.
    m.attr("VX_BLOCK") = static_cast<long>(vx899::VX_BLOCK);
    m.attr("VX_EXP_ZERO") = vx899::VX_EXP_ZERO;
    m.attr("VX_FAR_PAIR_KILL") = vx_contour::VX_FAR_PAIR_KILL;

    m.def("hankel1_0", [](cvec_py z) { return map_complex(z, vx_hankel::hankel1_0); });
    m.def("principal_sqrt", [](cvec_py w) { return map_complex(w, vx_branch::principal_sqrt); });
    m.def("gamma_cut", [](cvec_py lam, cd k) {
        auto l = lam.unchecked<1>();
        py::array_t<std::complex<double>> out(l.shape(0));
        auto o = out.mutable_unchecked<1>();
        // k is fixed for the whole array, and each element is a separate lam.
        for (py::ssize_t i = 0; i < l.shape(0); ++i) o(i) = vx_branch::gamma_cut(l(i), k);
        return out;
    });
    // Separate names pick each overload explicitly, so a real argument never goes through the
    // complex version.
    m.def("vx_norm2_c", [](cd v) { return vx_contour::vx_norm2(v); });
    m.def("vx_norm2_r", [](double v) { return vx_contour::vx_norm2(v); });
    m.def("vx_mag_c", [](cd v) { return vx_contour::vx_mag(v); });
    m.def("vx_mag_r", [](double v) { return vx_contour::vx_mag(v); });

    m.def("bessel_j0", [](cvec_py x) { return map_complex(x, vx_contour::bessel_j0); });
    m.def("bessel_j0_j1x", [](cvec_py x) {
        auto xv = x.unchecked<1>();
        const py::ssize_t n = xv.shape(0);
        py::array_t<std::complex<double>> j0(n), j1x(n);
        auto a = j0.mutable_unchecked<1>();
        auto b = j1x.mutable_unchecked<1>();
        for (py::ssize_t i = 0; i < n; ++i) {
            cd p, q;
            // One call fills both outputs, which are returned as two arrays of the input's length.
            vx_contour::bessel_j0_j1x(xv(i), p, q);
            a(i) = p;
            b(i) = q;
        }
        return py::make_tuple(j0, j1x);
    });

    m.def("gauss_segment", [](std::vector<cd> coef, std::vector<double> pw, std::vector<cd> alpha,
                              double z0, double z1, darr gx, darr gw) {
        // The counter starts at zero in each call, so the returned count covers this integration
        // only.
        long calls = 0;
        const auto f = make_integrand(coef, pw, alpha, &calls);
        cd out[6];
        // The node count comes from gx, so gw must have at least that many weights.
        vx_contour::gauss_segment<6>(f, z0, z1, gx.data(), gw.data(), static_cast<int>(gx.size()), out);
        return py::make_tuple(to_vec(out), calls);
    });

    m.def("adaptive_segment", [](std::vector<cd> coef, std::vector<double> pw, std::vector<cd> alpha,
                                 double z0, double z1, double rtol, int depth, darr gx, darr gw,
                                 std::optional<std::vector<cd>> whole) {
        long calls = 0;
        const auto f = make_integrand(coef, pw, alpha, &calls);
        cd out[6];
        cd wh[6];
        const cd* whp = nullptr;
        // Without whole the core gets a null pointer; with it, exactly six values are required.
        if (whole) {
            if (whole->size() != 6) throw std::invalid_argument("whole needs six values");
            std::copy(whole->begin(), whole->end(), wh);
            whp = wh;
        }
        vx_contour::adaptive_segment<6>(f, z0, z1, rtol, depth, gx.data(), gw.data(),
                                        static_cast<int>(gx.size()), whp, 0.0, out);
        return py::make_tuple(to_vec(out), calls);
    }, py::arg("coef"), py::arg("pw"), py::arg("alpha"), py::arg("z0"), py::arg("z1"),
       py::arg("rtol"), py::arg("depth"), py::arg("gx"), py::arg("gw"), py::arg("whole") = py::none());

    m.def("adaptive_kronrod", [](std::vector<cd> coef, std::vector<double> pw, std::vector<cd> alpha,
                                 double z0, double z1, double rtol, int depth) {
        long calls = 0;
        const auto f = make_integrand(coef, pw, alpha, &calls);
        cd out[6];
        // This variant takes no rule arguments from the caller, only the interval, tolerance and
        // depth.
        vx_contour::adaptive_kronrod<6>(f, z0, z1, rtol, depth, out);
        return py::make_tuple(to_vec(out), calls);
    });

    m.def("head_contour", [](std::vector<cd> coef, std::vector<double> pw, std::vector<cd> alpha,
                             double a, double rho, std::vector<double> marks, double rtol, int depth,
                             double detour, darr gx, darr gw) {
        long calls = 0;
        const auto f = make_integrand(coef, pw, alpha, &calls);
        cd out[6];
        const int np = vx_contour::head_contour<6>(f, a, rho, marks.data(), static_cast<int>(marks.size()),
                                                   rtol, depth, detour, gx.data(), gw.data(),
                                                   static_cast<int>(gx.size()), out);
        // Returns the six sums, the int that head_contour returns, and the evaluation count.
        return py::make_tuple(to_vec(out), np, calls);
    });

    m.def("head_point", [](double t, double a, double H) {
        // lam(t) and dlam/dt of the head detour, through HeadWrap itself.
        struct Probe {
            // Component 0 carries lam and the others carry one. After HeadWrap applies its factor,
            // out[1] is that factor alone and out[0] / out[1] recovers lam.
            void operator()(const cd& lam, cd* out) const {
                out[0] = lam;
                for (int c = 1; c < 6; ++c) out[c] = 1.0;
            }
        } probe;
        const vx_contour::HeadWrap<6, Probe> g(probe, a, H);
        cd out[6];
        g(t, out);
        return py::make_tuple(out[0] / out[1], out[1]);
    });

    m.def("core_six", [](double k_p, cd k_m, double z, double zp, cvec_py lam) {
        const auto core = make_core(k_p, k_m, z, zp);
        auto l = lam.unchecked<1>();
        std::vector<cd> flat(6 * l.shape(0));
        // Row i of the result holds the kernel's six values at lam[i].
        for (py::ssize_t i = 0; i < l.shape(0); ++i) core(l(i), flat.data() + 6 * i);
        return rows(flat, l.shape(0));
    });
    // Four-lane counterparts, each with its scalar twin's values and the
    // lanes' ok bits (cleared where the lane code defers to the scalar one).
    m.def("lanes_div", [](cvec_py num, cvec_py den) {
        auto a = num.unchecked<1>();
        auto b = den.unchecked<1>();
        const py::ssize_t n = a.shape(0);
        // Lanes come in groups of four, so both inputs must have the same length and that length
        // must divide by four; for example, eight values run as two groups.
        if (b.shape(0) != n || n % 4 != 0) throw std::invalid_argument("equal lengths, multiple of 4");
        std::vector<cd> lane(n), scalar(n);
        std::vector<bool> ok(n);
        for (py::ssize_t i = 0; i < n; i += 4) {
            cd av[4], bv[4];
            for (int l = 0; l < 4; ++l) { av[l] = a(i + l); bv[l] = b(i + l); }
            // The mask starts with every lane set, and div clears the lanes it leaves to scalar
            // code.
            __m256d m = vx_lanes::all_lanes();
            const vx_lanes::C4 q = vx_lanes::div(vx_lanes::load(av), vx_lanes::load(bv), m);
            alignas(32) double re[4], im[4];
            vx_lanes::lane_parts(q, re, im);
            for (int l = 0; l < 4; ++l) {
                lane[i + l] = cd(re[l], im[l]);
                // Bit l of the mask is lane l's ok flag.
                ok[i + l] = (vx_lanes::lanes(m) >> l) & 1;
                // The scalar quotient is computed for every lane, ok or not, so the two can be
                // compared.
                scalar[i + l] = av[l] / bv[l];
            }
        }
        return py::make_tuple(lane, ok, scalar);
    });
    m.def("lanes_sqrt_gamma", [](cvec_py w, cd k) {
        // principal_sqrt(w) and gamma_cut(w, k), lane code and scalar code.
        auto a = w.unchecked<1>();
        const py::ssize_t n = a.shape(0);
        if (n % 4 != 0) throw std::invalid_argument("length must be a multiple of 4");
        std::vector<cd> sq(n), sq_s(n), ga(n), ga_s(n);
        std::vector<bool> sq_ok(n), ga_ok(n);
        for (py::ssize_t i = 0; i < n; i += 4) {
            cd av[4];
            for (int l = 0; l < 4; ++l) av[l] = a(i + l);
            // Each function gets its own mask, so its ok bits reflect only its own lanes.
            __m256d m1 = vx_lanes::all_lanes(), m2 = vx_lanes::all_lanes();
            const vx_lanes::C4 s4 = vx_lanes::principal_sqrt(vx_lanes::load(av), m1);
            const vx_lanes::C4 g4 = vx_lanes::gamma_cut(vx_lanes::load(av), k, m2);
            // gamma_cut's lanes also need a finite product (the kernel's final check)
            m2 = vx_lanes::vand(m2, vx_lanes::finite(g4));
            alignas(32) double sr[4], si[4], gr[4], gi[4];
            vx_lanes::lane_parts(s4, sr, si);
            vx_lanes::lane_parts(g4, gr, gi);
            for (int l = 0; l < 4; ++l) {
                sq[i + l] = cd(sr[l], si[l]);
                ga[i + l] = cd(gr[l], gi[l]);
                sq_ok[i + l] = (vx_lanes::lanes(m1) >> l) & 1;
                ga_ok[i + l] = (vx_lanes::lanes(m2) >> l) & 1;
                sq_s[i + l] = vx_branch::principal_sqrt(av[l]);
                ga_s[i + l] = vx_branch::gamma_cut(av[l], k);
            }
        }
        return py::make_tuple(sq, sq_ok, sq_s, ga, ga_ok, ga_s);
    });
    m.def("lanes_gamma_one_root", [](cvec_py w, cd k) {
        // the kernel's gamma (one root, gamma_cut where unsure): lanes, ok bits, scalar gamma_cut
        auto a = w.unchecked<1>();
        const py::ssize_t n = a.shape(0);
        if (n % 4 != 0) throw std::invalid_argument("length must be a multiple of 4");
        std::vector<cd> ga(n), ga_s(n);
        std::vector<bool> ga_ok(n);
        for (py::ssize_t i = 0; i < n; i += 4) {
            cd av[4];
            for (int l = 0; l < 4; ++l) av[l] = a(i + l);
            __m256d m = vx_lanes::all_lanes();
            const vx_lanes::C4 g4 = vx_lanes::gamma_one_root(vx_lanes::load(av), k, m);
            // As in lanes_sqrt_gamma, a lane counts as ok only if its value is also finite.
            m = vx_lanes::vand(m, vx_lanes::finite(g4));
            alignas(32) double gr[4], gi[4];
            vx_lanes::lane_parts(g4, gr, gi);
            for (int l = 0; l < 4; ++l) {
                ga[i + l] = cd(gr[l], gi[l]);
                ga_ok[i + l] = (vx_lanes::lanes(m) >> l) & 1;
                ga_s[i + l] = vx_branch::gamma_cut(av[l], k);
            }
        }
        return py::make_tuple(ga, ga_ok, ga_s);
    });
    // H0^(1), J0 and cexp: lane code (values, ok bits) and scalar code.
    m.def("lanes_special", [](cvec_py z) {
        auto a = z.unchecked<1>();
        const py::ssize_t n = a.shape(0);
        if (n % 4 != 0) throw std::invalid_argument("length must be a multiple of 4");
        std::vector<cd> h(n), h_s(n), j(n), j_s(n), e(n), e_s(n);
        std::vector<bool> h_ok(n), j_ok(n), e_ok(n);
        for (py::ssize_t i = 0; i < n; i += 4) {
            cd av[4];
            for (int l = 0; l < 4; ++l) av[l] = a(i + l);
            // One mask per function, each starting with all lanes set.
            __m256d m1 = vx_lanes::all_lanes(), m2 = vx_lanes::all_lanes(), m3 = vx_lanes::all_lanes();
            const vx_lanes::C4 h4 = vx_lanes::hankel1_0(vx_lanes::load(av), m1);
            const vx_lanes::C4 j4 = vx_lanes::bessel_j0(vx_lanes::load(av), m2);
            const vx_lanes::C4 e4 = vx_lanes::exp(vx_lanes::load(av), m3);
            alignas(32) double hr[4], hi[4], jr[4], ji[4], er[4], ei[4];
            vx_lanes::lane_parts(h4, hr, hi);
            vx_lanes::lane_parts(j4, jr, ji);
            vx_lanes::lane_parts(e4, er, ei);
            for (int l = 0; l < 4; ++l) {
                h[i + l] = cd(hr[l], hi[l]);
                j[i + l] = cd(jr[l], ji[l]);
                h_ok[i + l] = (vx_lanes::lanes(m1) >> l) & 1;
                j_ok[i + l] = (vx_lanes::lanes(m2) >> l) & 1;
                e_ok[i + l] = (vx_lanes::lanes(m3) >> l) & 1;
                h_s[i + l] = vx_hankel::hankel1_0(av[l]);
                j_s[i + l] = vx_contour::bessel_j0(av[l]);
                e[i + l] = cd(er[l], ei[l]);
                e_s[i + l] = std::exp(av[l]);
            }
        }
        return py::make_tuple(h, h_ok, h_s, j, j_ok, j_s, e, e_ok, e_s);
    });
    m.def("lanes_exp", [](darr x) {
        // libmvec's exp, sin and cos at x, four at a time.
        const py::ssize_t n = x.size();
        if (n % 4 != 0) throw std::invalid_argument("length must be a multiple of 4");
        std::vector<double> e(n), s(n), c(n);
        for (py::ssize_t i = 0; i < n; i += 4) {
            // Unaligned loads and stores are used because the input and the result vectors carry
            // no 32-byte alignment guarantee.
            const __m256d v = _mm256_loadu_pd(x.data() + i);
            // These are libmvec's four-double vector entry points, called directly.
            _mm256_storeu_pd(e.data() + i, _ZGVdN4v_exp(v));
            _mm256_storeu_pd(s.data() + i, _ZGVdN4v_sin(v));
            _mm256_storeu_pd(c.data() + i, _ZGVdN4v_cos(v));
        }
        return py::make_tuple(e, s, c);
    });
    m.def("lanes_exp4", [](darr x) {
        // The point path's own exp, sin and cos (vx_lanes::exp4, sincos4) at x, four at a time.
        const py::ssize_t n = x.size();
        if (n % 4 != 0) throw std::invalid_argument("length must be a multiple of 4");
        std::vector<double> e(n), s(n), c(n);
        for (py::ssize_t i = 0; i < n; i += 4) {
            const __m256d v = _mm256_loadu_pd(x.data() + i);
            __m256d sv, cv;
            // One call yields the sine and cosine together.
            vx_lanes::sincos4(v, sv, cv);
            _mm256_storeu_pd(e.data() + i, vx_lanes::exp4(v));
            _mm256_storeu_pd(s.data() + i, sv);
            _mm256_storeu_pd(c.data() + i, cv);
        }
        return py::make_tuple(e, s, c);
    });
    m.def("core_six_nodes", [](double k_p, cd k_m, double z, double zp, cvec_py lam) {
        // The batched kernel the Gauss panels call (any count, not only fours).
        const auto core = make_core(k_p, k_m, z, zp);
        auto l = lam.unchecked<1>();
        // The nodes are copied into a contiguous vector because eval_nodes takes a pointer and a
        // count.
        std::vector<cd> in(l.shape(0)), flat(6 * l.shape(0));
        for (py::ssize_t i = 0; i < l.shape(0); ++i) in[i] = l(i);
        // The whole array goes through a single eval_nodes call, whatever its length.
        core.eval_nodes(in.data(), static_cast<int>(in.size()), flat.data());
        return rows(flat, l.shape(0));
    });
    m.def("j0_core_nodes", [](double k_p, cd k_m, double z, double zp, double rho, cvec_py lam) {
        const auto core = make_core(k_p, k_m, z, zp);
        const vx680::J0Core<vx680::CoreSix> f(core, rho);
        auto l = lam.unchecked<1>();
        const py::ssize_t n = l.shape(0);
        // Inputs with more nodes than one VX_NODE_CHUNK are rejected before the call.
        if (n > vx_contour::VX_NODE_CHUNK) throw std::invalid_argument("at most one chunk of nodes");
        std::vector<cd> in(n), flat(6 * n);
        for (py::ssize_t i = 0; i < n; ++i) in[i] = l(i);
        f.eval_nodes(in.data(), static_cast<int>(n), flat.data());
        return rows(flat, n);
    });
    m.def("ray_integrand_nodes", [](double k_p, cd k_m, double z, double zp, cd lam0, cd dir,
                                    double rho, int kind, darr t) {
        const auto core = make_core(k_p, k_m, z, zp);
        // kind is passed through exactly as given.
        const vx680::RayIntegrand<vx680::CoreSix> g{core, lam0, dir, rho, kind};
        const py::ssize_t n = t.size();
        if (n > vx_contour::VX_NODE_CHUNK) throw std::invalid_argument("at most one chunk of nodes");
        std::vector<cd> flat(6 * n);
        g.eval_nodes(t.data(), static_cast<int>(n), flat.data());
        return rows(flat, n);
    });
    m.def("j0_core", [](double k_p, cd k_m, double z, double zp, double rho, cvec_py lam) {
        const auto core = make_core(k_p, k_m, z, zp);
        const vx680::J0Core<vx680::CoreSix> f(core, rho);
        auto l = lam.unchecked<1>();
        std::vector<cd> flat(6 * l.shape(0));
        for (py::ssize_t i = 0; i < l.shape(0); ++i) f(l(i), flat.data() + 6 * i);
        return rows(flat, l.shape(0));
    });
    m.def("ray_integrand", [](double k_p, cd k_m, double z, double zp, cd lam0, cd dir, double rho,
                              int kind, darr t) {
        const auto core = make_core(k_p, k_m, z, zp);
        const vx680::RayIntegrand<vx680::CoreSix> g{core, lam0, dir, rho, kind};
        auto tv = t.unchecked<1>();
        std::vector<cd> flat(6 * tv.shape(0));
        for (py::ssize_t i = 0; i < tv.shape(0); ++i) g(tv(i), flat.data() + 6 * i);
        return rows(flat, tv.shape(0));
    });
    m.def("ray_integral", [](double k_p, cd k_m, double z, double zp, cd lam0, cd dir, double rho,
                             int kind, double lam0_len, double scale, double rtol, int depth,
                             darr gx, darr gw) {
        const auto core = make_core(k_p, k_m, z, zp);
        const vx680::RayIntegrand<vx680::CoreSix> g{core, lam0, dir, rho, kind};
        cd acc[6];
        const bool ok = vx680::ray_integral<6>(g, lam0_len, scale, rtol, depth, gx.data(), gw.data(),
                                            static_cast<int>(gx.size()), acc);
        return py::make_tuple(ok, to_vec(acc));
    });
    m.def("six_point_one", [](double k_p, cd k_m, double rho, double z, double zp, double rtol,
                              double lam_mult, int depth, double detour, darr gx, darr gw) {
        // out starts at zero, so any components the call never writes read as zero.
        cd out[6] = {};
        const auto st = vx680::six_point_one(k_p, k_m, rho, z, zp,
                                             settings(rtol, lam_mult, depth, detour, gx, gw), out);
        // VX_DEPTH is reported as ok alongside VX_OK; every other status is reported as not ok.
        const bool ok = st == vx680::VX_OK || st == vx680::VX_DEPTH;
        return py::make_tuple(ok, to_vec(out));
    });

    m.def("seven_point", [](double k_p, cd k_m, double rho, double z, double zp, double rtol,
                            double lam_mult, int depth, double detour, darr gx, darr gw) {
        cd out[7] = {};
        // The same point routine with SevenKernel as its kernel; the raw status is returned as an
        // int instead of an ok flag.
        const auto st = vx680::six_point_one<SevenKernel>(
            k_p, k_m, rho, z, zp, settings(rtol, lam_mult, depth, detour, gx, gw), out);
        return py::make_tuple(static_cast<int>(st), std::vector<cd>(out, out + 7));
    });
    m.def("seven_columns", [](double k_p, cd k_m, darr rho, larr off, darr z, darr zp,
                              double lam_mult, int p, double detour, darr gx, darr gw) {
        // The member count is taken from z, so off must end at that count and zp must be at least
        // as long.
        const py::ssize_t n = z.shape(0);
        py::array_t<std::complex<double>> out({n, static_cast<py::ssize_t>(7)});
        // Built in ColumnSettings field order: lam_mult, p and detour, then the rule with its node
        // count taken from gx.
        const vx899::ColumnSettings cs{lam_mult, p, detour, gx.data(), gw.data(),
                                       static_cast<int>(gx.size())};
        // Runs on one thread with a default-constructed Control.
        vx899::columns_run<SevenKernel>(k_p, k_m, rho.shape(0), rho.data(), off.data(), z.data(),
                                        zp.data(), cs, 1, out.mutable_data(), vx_shared::Control{});
        return out;
    });

    // Integrand evaluations of one triple: kernel calls on head, real axis
    // and rays, Bessel and Hankel evaluations.
    m.def("six_point_counts", [](double k_p, cd k_m, double rho, double z, double zp, double rtol,
                                 double lam_mult, int depth, double detour, darr gx, darr gw,
                                 bool kronrod) {
        // The counters are globals compiled in by VX_COUNT_EVALS at the top; clearing them here
        // makes the returned counts belong to this call only.
        vx_count::kernel[0] = vx_count::kernel[1] = vx_count::kernel[2] = 0;
        vx_count::bessel = vx_count::hankel = 0;
        cd out[6] = {};
        vx680::PointSettings ps = settings(rtol, lam_mult, depth, detour, gx, gw);
        // kronrod is not among settings' arguments, so it is set afterwards.
        ps.kronrod = kronrod;
        const auto st = vx680::six_point_one(k_p, k_m, rho, z, zp, ps, out);
        const bool ok = st == vx680::VX_OK || st == vx680::VX_DEPTH;
        py::dict d;
        d["ok"] = ok;
        // The three kernel counters map to head, real axis and rays in that order.
        d["head"] = vx_count::kernel[0];
        d["real_axis"] = vx_count::kernel[1];
        d["rays"] = vx_count::kernel[2];
        d["bessel"] = vx_count::bessel;
        d["hankel"] = vx_count::hankel;
        return d;
    }, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("rtol"),
       py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
       py::arg("kronrod") = false);

    // The Gauss-Kronrod panel rule: (nodes, Kronrod weights, Gauss weights of the odd nodes).
    m.def("kronrod_rule", [] {
        using namespace vx_contour;
        // Seven odd-node Gauss weights are taken from VX_GK_WG.
        return py::make_tuple(std::vector<double>(VX_GK_X, VX_GK_X + VX_GK_N),
                              std::vector<double>(VX_GK_WK, VX_GK_WK + VX_GK_N),
                              std::vector<double>(VX_GK_WG, VX_GK_WG + 7));
    });

    // The ceiling of the member loop: `calls` four-wide exp, sin and cos
    // calls plus six complex multiply-adds each, on cache-resident data,
    // with nothing else (no block skip, no exponent assembly).  Returns the
    // elapsed seconds and a checksum so the work cannot be dropped.
    m.def("mvec_ceiling", [](long calls) {
        // The 32-byte alignment is required by the aligned _mm256_load_pd and _mm256_store_pd used
        // on these arrays.
        alignas(32) double xr[64], xi[64], fr[6][64], fi[6][64];
        for (int j = 0; j < 64; ++j) {
            // Small negative real parts (down to -0.063) keep exp close to one, so the
            // accumulators grow slowly and stay finite.
            xr[j] = -1e-3 * j;
            xi[j] = 1e-2 * j;
            for (int c = 0; c < 6; ++c) { fr[c][j] = 1.0 + c + j; fi[c][j] = 0.5 - c; }
        }
        __m256d accr[6], acci[6];
        for (int c = 0; c < 6; ++c) { accr[c] = _mm256_setzero_pd(); acci[c] = _mm256_setzero_pd(); }
        std::chrono::steady_clock::time_point t0, t1;
        {
        // The GIL is released for the timed loop only; nothing inside it touches Python objects.
        py::gil_scoped_release release;
        t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < calls; ++i) {
            // The offset cycles through the sixteen four-wide slots of the 64-entry arrays, so the
            // data stays in cache; for example, i = 17 gives 68 & 63 = 4.
            const int j = static_cast<int>((i * 4) & 63);
            const __m256d ex = _ZGVdN4v_exp(_mm256_load_pd(xr + j));
            const __m256d im = _mm256_load_pd(xi + j);
            const __m256d co = _ZGVdN4v_cos(im);
            const __m256d si = _ZGVdN4v_sin(im);
            // exp(xr) times cos and sin of xi gives the real and imaginary parts of the complex
            // exponential.
            const __m256d er = _mm256_mul_pd(ex, co), ei = _mm256_mul_pd(ex, si);
            for (int c = 0; c < 6; ++c) {
                const __m256d a = _mm256_load_pd(fr[c] + j), b = _mm256_load_pd(fi[c] + j);
                // This is a complex multiply-add: (er + i ei)(a + i b) has real part er a - ei b
                // and imaginary part er b + ei a.
                accr[c] = _mm256_add_pd(accr[c], _mm256_sub_pd(_mm256_mul_pd(er, a), _mm256_mul_pd(ei, b)));
                acci[c] = _mm256_add_pd(acci[c], _mm256_add_pd(_mm256_mul_pd(er, b), _mm256_mul_pd(ei, a)));
            }
        }
        t1 = std::chrono::steady_clock::now();
        }
        alignas(32) double tmp[4];
        double check = 0.0;
        // The real and imaginary accumulators of every component feed the checksum.
        for (int c = 0; c < 6; ++c) {
            _mm256_store_pd(tmp, _mm256_add_pd(accr[c], acci[c]));
            check += tmp[0] + tmp[1] + tmp[2] + tmp[3];
        }
        return py::make_tuple(std::chrono::duration<double>(t1 - t0).count(), check);
    });

    // Column path.
    m.def("fixed_gauss", [](std::vector<double> edges, int p, darr gx, darr gw) {
        vx899::dvec e(edges.begin(), edges.end()), t, wt;
        // Fills t and wt from the edges, p and the given rule, and returns them as plain lists.
        vx899::fixed_gauss(e, p, gx.data(), gw.data(), static_cast<int>(gx.size()), t, wt);
        return py::make_tuple(std::vector<double>(t.begin(), t.end()),
                              std::vector<double>(wt.begin(), wt.end()));
    });
    m.def("sub_seed", [](std::vector<double> edges, double rho) {
        vx899::dvec e(edges.begin(), edges.end()), out;
        vx899::sub_seed(e, rho, out);
        return std::vector<double>(out.begin(), out.end());
    });
    m.def("sub_seed_count", [](std::vector<double> edges, double rho, double limit) {
        vx899::dvec e(edges.begin(), edges.end());
        return vx899::sub_seed_count(e, rho, limit);
    });
    m.def("contour_bounds", [](double k_p, cd k_m, double s, double lam_mult) {
        // Only a_head and lam_top of the bounds are returned.
        const auto b = vx_contour::contour_bounds(k_p, k_m, s, lam_mult);
        return py::make_tuple(b.a_head, b.lam_top);
    });
    m.def("column_rule", [](double rho, double k_p, cd k_m, double s_min, double lam_mult, int p,
                            double detour, darr gx, darr gw) {
        vx899::Scratch s;
        // Fills lam, w and edges of a fresh scratch, and all three are returned.
        vx899::column_rule(rho, k_p, k_m, s_min, lam_mult, p, detour, gx.data(), gw.data(),
                           static_cast<int>(gx.size()), s);
        return py::make_tuple(std::vector<cd>(s.lam.begin(), s.lam.end()),
                              std::vector<cd>(s.w.begin(), s.w.end()),
                              std::vector<double>(s.edges.begin(), s.edges.end()));
    });
    // Nodes a column rule holds when its call was cancelled before it began
    // (the build stops at its first check) or not.
    m.def("column_rule_nodes", [](double rho, double k_p, cd k_m, double s_min, double lam_mult,
                                  int p, double detour, darr gx, darr gw, bool cancelled) {
        // With cancelled true, the flag is already set when column_rule starts.
        std::atomic<bool> flag{cancelled};
        vx899::Scratch s;
        s.cancel = &flag;
        vx899::column_rule(rho, k_p, k_m, s_min, lam_mult, p, detour, gx.data(), gw.data(),
                           static_cast<int>(gx.size()), s);
        // column_factors runs afterwards, so the second count shows how many factor entries were
        // built from the nodes the rule holds.
        vx899::column_factors(cd(k_p, 0.0), k_m, s);
        return py::make_tuple(s.lam.size(), s.fr.size());
    });
    m.def("s_min_of", [](darr z, darr zp, long lo, long hi) {
        return vx899::s_min_of(z.data(), zp.data(), lo, hi);
    });
    // Member sums over an arbitrary rule (lam, w): column_factors then
    // column_member for every (z, zp).
    m.def("column_members", [](double k_p, cd k_m, cvec_py lam, cvec_py w, darr z, darr zp) {
        vx899::Scratch s;
        auto l = lam.unchecked<1>();
        auto wv = w.unchecked<1>();
        // As in factors_of, nodes are appended to a fresh scratch; w must be at least as long as
        // lam.
        for (py::ssize_t k = 0; k < l.shape(0); ++k) {
            s.lam.push_back(l(k));
            s.w.push_back(wv(k));
        }
        vx899::column_factors(cd(k_p, 0.0), k_m, s);
        auto zb = z.unchecked<1>();
        auto pb = zp.unchecked<1>();
        std::vector<cd> flat(6 * zb.shape(0));
        for (py::ssize_t i = 0; i < zb.shape(0); ++i)
            vx899::column_member<6>(s, s.lam.size(), zb(i), pb(i), flat.data() + 6 * i);
        return rows(flat, zb.shape(0));
    });
    m.def("column_factors", [](double k_p, cd k_m, cvec_py lam, cvec_py w) {
        vx899::Scratch s;
        auto l = lam.unchecked<1>();
        auto wv = w.unchecked<1>();
        for (py::ssize_t k = 0; k < l.shape(0); ++k) {
            s.lam.push_back(l(k));
            s.w.push_back(wv(k));
        }
        vx899::column_factors(cd(k_p, 0.0), k_m, s);
        // The three factor pairs come back split into real and imaginary arrays, six in all.
        return py::make_tuple(std::vector<double>(s.fr.begin(), s.fr.end()),
                              std::vector<double>(s.fi.begin(), s.fi.end()),
                              std::vector<double>(s.gpr.begin(), s.gpr.end()),
                              std::vector<double>(s.gpi.begin(), s.gpi.end()),
                              std::vector<double>(s.gmr.begin(), s.gmr.end()),
                              std::vector<double>(s.gmi.begin(), s.gmi.end()));
    });

    // Grid sums over an arbitrary rule (lam, w): all pairs of z and zp.
    // Optional row/column block sizes split the grid into blocks summed one
    // by one (in the grid's own row/column orientation); `cancelled` sets
    // the cancel flag before the call; `skip` off sums every run; `share`
    // computes the column factors once for all blocks first.  Returns
    // (a, b, 6), whether the call completed, and the counts of (row, tile)
    // runs summed and skipped and of their nodes (all zero without blocks and
    // with skipping on: that case runs vx_grid::grid_sums itself).
    m.def("grid_sums", [](double k_p, cd k_m, cvec_py lam, cvec_py w, darr z, darr zp,
                          long row_block, long col_block, bool cancelled, bool skip, bool share,
                          bool wide) {
        vx899::Scratch s;
        factors_of(k_p, k_m, lam, w, s);
        // a counts the z heights, b the zp heights and K the rule's nodes.
        const std::size_t a = z.size(), b = zp.size(), K = s.lam.size();
        py::array_t<std::complex<double>> out({static_cast<py::ssize_t>(a),
                                               static_cast<py::ssize_t>(b), py::ssize_t(6)});
        // Every entry starts at -7 - 7i, so any entry the sums never write keeps that value.
        std::fill(out.mutable_data(), out.mutable_data() + a * b * 6, cd(-7.0, -7.0));
        auto* o = out.mutable_data();
        // The flag is set before any sums when cancelled is true.
        std::atomic<bool> cancel{cancelled};
        // Nodes points into the scratch's arrays, so s must outlive g and every sum over it.
        const vx_grid::Nodes nd{K, s.gpr.data(), s.gpi.data(), s.gmr.data(), s.gmi.data(),
                                s.fr.data(), s.fi.data()};
        vx_grid::Grid<6> g(nd, z.data(), a, zp.data(), b);
        g.skip_runs = skip;
        // Asking for the 512-bit kernel where it is missing raises RuntimeError before any sums
        // run.
        if (wide && !vx_grid::wide_kernel_available())
            throw std::runtime_error("no 512-bit kernel on this CPU");
        g.wide = wide;
        vx_grid::Work wk;
        // A false return from share_columns under the 1 << 30 limit raises instead of falling back
        // to unshared factors.
        if (share && !g.share_columns(std::size_t(1) << 30, wk))
            throw std::runtime_error("column factors too large to share");
        bool done = true;
        // Only with no blocks, skipping on and wide matching the CPU's availability does the call
        // go to grid_sums itself; wk is then never passed on, so its counts stay at their initial
        // values.
        if (row_block <= 0 && col_block <= 0 && skip && wide == vx_grid::wide_kernel_available()) {
            // The header's own entry (no run counts).
            done = vx_grid::grid_sums<6>(K, s.gpr.data(), s.gpi.data(), s.gmr.data(), s.gmi.data(),
                                         s.fr.data(), s.fi.data(), z.data(), a, zp.data(), b, o,
                                         &cancel);
        } else {
            // The extents come from the grid's own rows and cols, which follow the grid's
            // orientation rather than the order of z and zp.
            const std::size_t nr = g.rows.n(), nc = g.cols.n();
            // A block size of zero or less means one block over the whole extent, and at least 1,
            // so the rounding below never divides by zero.
            const std::size_t rs = row_block > 0 ? row_block : std::max<std::size_t>(nr, 1);
            const std::size_t cs = col_block > 0 ? col_block : std::max<std::size_t>(nc, 1);
            // Blocks in reverse order, one workspace: nothing may carry over.
            for (std::size_t r0 = ((nr + rs - 1) / rs) * rs; r0 > 0;) {
                r0 -= rs;
                for (std::size_t c0 = ((nc + cs - 1) / cs) * cs; c0 > 0;) {
                    c0 -= cs;
                    // block is called before the &&, so every block runs even after one returns
                    // false; done ends false if any block did.
                    done = g.block(r0, std::min(nr, r0 + rs), c0, std::min(nc, c0 + cs), o,
                                   &cancel, wk) && done;
                }
            }
        }
        py::dict stats;
        stats["runs_summed"] = wk.runs_summed;
        stats["runs_skipped"] = wk.runs_skipped;
        stats["nodes_summed"] = wk.nodes_summed;
        return py::make_tuple(out, done, stats);
    }, py::arg("k_p"), py::arg("k_m"), py::arg("lam"), py::arg("w"), py::arg("z"), py::arg("zp"),
       py::arg("row_block") = 0, py::arg("col_block") = 0, py::arg("cancelled") = false,
       py::arg("skip") = true, py::arg("share") = false,
       py::arg("wide") = vx_grid::wide_kernel_available());
    m.def("wide_kernel_available", &vx_grid::wide_kernel_available,
          "Whether the grid sums run on the 512-bit kernel on this CPU.");
    // The grid's node plan: which nodes are summed member by member, how
    // many factorised nodes are shifted, and whether the sources are the
    // rows (fewer source than field heights).
    m.def("grid_fallback_nodes", [](double k_p, cd k_m, cvec_py lam, darr z, darr zp) {
        vx899::Scratch s;
        auto l = lam.unchecked<1>();
        cvec_py w(l.shape(0));
        // Every weight is one, since the caller supplies only the nodes.
        std::fill(w.mutable_data(), w.mutable_data() + l.shape(0), cd(1.0, 0.0));
        factors_of(k_p, k_m, lam, w, s);
        const vx_grid::Nodes nd{s.lam.size(), s.gpr.data(), s.gpi.data(), s.gmr.data(),
                                s.gmi.data(), s.fr.data(), s.fi.data()};
        const vx_grid::Grid<6> g(nd, z.data(), z.size(), zp.data(), zp.size());
        long shifted = 0;  // factorised nodes with a nonzero shift
        // A node counts only when both plan[k] and plan[3 * K4 + k] are nonzero.
        for (std::size_t k = 0; k < g.nd.K; ++k) shifted += g.plan[k] != 0.0 && g.plan[3 * g.K4 + k] != 0.0;
        // Returns the fallback node list, that count, and whether the grid swapped its rows and
        // columns.
        return py::make_tuple(std::vector<long>(g.fallback.begin(), g.fallback.end()), shifted,
                              g.swapped);
    });
    // Single-core FMA throughput: `iters` rounds of 12 independent four-wide
    // FMAs (the micro-kernel's shape without its loads).  Returns seconds
    // and a checksum so the work cannot be dropped.
    m.def("fma_peak", [](long iters) {
        // This is the same recurrence as fma_chains_wide, so each chain settles near 1e-3 and
        // stays finite.
        const __m256d x = _mm256_set1_pd(0.999999), y = _mm256_set1_pd(1e-9);
        // Twelve named chains so that they live in registers.
        __m256d a0 = _mm256_set1_pd(0.0), a1 = _mm256_set1_pd(1e-3), a2 = _mm256_set1_pd(2e-3),
                a3 = _mm256_set1_pd(3e-3), a4 = _mm256_set1_pd(4e-3), a5 = _mm256_set1_pd(5e-3),
                a6 = _mm256_set1_pd(6e-3), a7 = _mm256_set1_pd(7e-3), a8 = _mm256_set1_pd(8e-3),
                a9 = _mm256_set1_pd(9e-3), a10 = _mm256_set1_pd(1e-2), a11 = _mm256_set1_pd(1.1e-2);
        std::chrono::steady_clock::time_point t0, t1;
        {
            // The GIL is released during the timed loop, which touches no Python objects.
            py::gil_scoped_release release;
            t0 = std::chrono::steady_clock::now();
            for (long k = 0; k < iters; ++k) {
                a0 = _mm256_fmadd_pd(a0, x, y); a1 = _mm256_fmadd_pd(a1, x, y);
                a2 = _mm256_fmadd_pd(a2, x, y); a3 = _mm256_fmadd_pd(a3, x, y);
                a4 = _mm256_fmadd_pd(a4, x, y); a5 = _mm256_fmadd_pd(a5, x, y);
                a6 = _mm256_fmadd_pd(a6, x, y); a7 = _mm256_fmadd_pd(a7, x, y);
                a8 = _mm256_fmadd_pd(a8, x, y); a9 = _mm256_fmadd_pd(a9, x, y);
                a10 = _mm256_fmadd_pd(a10, x, y); a11 = _mm256_fmadd_pd(a11, x, y);
            }
            t1 = std::chrono::steady_clock::now();
        }
        // The pairwise tree adds all twelve chains, so each one stays needed and none can be
        // removed.
        const __m256d sum = _mm256_add_pd(
            _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3)),
                          _mm256_add_pd(_mm256_add_pd(a4, a5), _mm256_add_pd(a6, a7))),
            _mm256_add_pd(_mm256_add_pd(a8, a9), _mm256_add_pd(a10, a11)));
        alignas(32) double tmp[4];
        _mm256_store_pd(tmp, sum);
        return py::make_tuple(std::chrono::duration<double>(t1 - t0).count(),
                              tmp[0] + tmp[1] + tmp[2] + tmp[3]);
    });
    // The same with 512-bit FMAs (twelve chains); requires wide_kernel_available().
    m.def("fma_peak_wide", [](long iters) {
        // Checked before fma_chains_wide runs, because that function executes AVX-512
        // instructions.
        if (!vx_grid::wide_kernel_available()) throw std::runtime_error("no AVX-512 on this CPU");
        double t = 0.0, sum = 0.0;
        {
            py::gil_scoped_release release;
            fma_chains_wide(iters, t, sum);
        }
        return py::make_tuple(t, sum);
    });
}
