// The C++ API of tovrane/tovrane.hpp over the numerical core: the checks
// (with the Python package's rules and messages), then one core call, as
// the Python bindings do.

#include "tovrane/tovrane.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tovrane/core/column.hpp"
#include "tovrane/core/column_tol.hpp"
#include "tovrane/core/grid_columns.hpp"
#include "tovrane/core/limits.hpp"
#include "tovrane/core/point_path.hpp"
#include "tovrane/core/point_tol.hpp"
#include "tovrane/core/scheduler.hpp"
#include "detail.hpp"

// Each public entry point checks its arguments in a fixed order and raises InvalidArgument with
// messages shaped like the Python package's. It then makes one core call inside run, which
// connects the caller's progress callback and cancel flag to a watched worker and turns a stop
// into Cancelled. The tol overloads copy the core's per-triple and per-column outputs into a
// TolReport and pass it to settle. settle sets the promise flags and chooses between
// AccuracyError, IntegrationError and NaN rows. The static_asserts tie the public header's limits
// and the offsets' integer type to the core's, so the checks made here agree with the core's own.
static_assert(sizeof(long) == sizeof(std::int64_t), "the core's offsets are long");
static_assert(tovrane::NC == vx680::SixKernel::NC, "six integrals per triple");
static_assert(tovrane::P_MAX == vx_check::VX_P_MAX, "the public header's p limit is the core's");
static_assert(tovrane::TOL_MIN == vx_check::VX_TOL_MIN && tovrane::TOL_MAX == vx_check::VX_TOL_MAX,
              "the public header's tol range is the core's");
static_assert(tovrane::POINT_MIN_TOL == vx_tol::VX_POINT_MIN_TOL &&
                  tovrane::POINT_MAX_CONTRAST == vx_tol::VX_POINT_MAX_CONTRAST,
              "the public header's point-path limits are the core's");

namespace tovrane {

namespace detail {

// Python's repr of a float (shortest round trip; fixed notation for decimal
// exponents -4 .. 15, else d.ddde+XX), so that messages read as the Python
// package's.  add_dot_0: "1.0" as float repr writes it; complex parts omit it.
std::string py_float(double v, bool add_dot_0) {
    // NaN and the infinities are handled before to_chars, so the parsing below only ever sees a
    // mantissa and an exponent.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // Scientific format with no precision gives the shortest digits that round-trip, e.g. 1234.5
    // gives "1.2345e+03". The code below only rearranges those digits.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto epos = sci.find('e');
    std::string digits = sci.substr(0, epos);
    // For 1234.5, digits becomes "12345".
    if (digits.size() > 1) digits.erase(1, 1);  // drop the '.'
    const int exp10 = std::atoi(sci.c_str() + epos + 1);
    // decpt is the position of the decimal point within digits: for 1234.5, exp10 = 3 and decpt =
    // 4.
    const int decpt = exp10 + 1;
    // Zero is tested after the sign has been split off, so -0.0 gives "-0.0", or "-0" for a
    // complex part.
    if (v == 0.0) return sign + (add_dot_0 ? "0.0" : "0");
    std::string out;
    // Fixed notation covers decpt -3 .. 16: 0.0001 has decpt -3 and prints "0.0001", while 1e-05
    // has decpt -4 and goes to the exponent form.
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            // Leading zeros: for 0.0001, digits is "1" and decpt is -3, giving "0." + "000" + "1".
            out = "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
        } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
            // A whole number: for 100.0, digits is "1" and decpt is 3, giving "100", then ".0"
            // when a float repr is wanted.
            out = digits + std::string(static_cast<std::size_t>(decpt) - digits.size(), '0');
            if (add_dot_0) out += ".0";
        } else {
            // The point falls inside the digits: "12345" split after 4 characters gives "1234.5".
            out = digits.substr(0, static_cast<std::size_t>(decpt)) + "." +
                  digits.substr(static_cast<std::size_t>(decpt));
        }
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char e[16];
        // The exponent always has at least two digits, as in 1e-05 or 1e+16.
        std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        out += e;
    }
    return sign + out;
}

// Python's repr of a complex: "(re+imj)", or "imj" when re is +0.
std::string py_complex(const Complex& c) {
    std::string im = py_float(c.imag(), false);
    // Only a +0 real part is dropped; a -0.0 real part keeps the parenthesised form. Examples: (0,
    // 3) gives "3j" and (1, -2) gives "(1-2j)".
    if (c.real() == 0.0 && !std::signbit(c.real())) return im + "j";
    // A negative imaginary part already carries its '-'; otherwise a '+' joins the two parts.
    if (im[0] != '-') im = "+" + im;
    return "(" + py_float(c.real(), false) + im + "j)";
}

// Formats one double with a printf format into a 64-byte buffer; snprintf truncates anything
// longer.
std::string c_format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string g_format(double v) { return c_format("%g", v); }

// The core's triple rules let a NaN rho through (it compares false with
// every bound) and return NaN for it; the library refuses non-finite
// coordinates outright.
void finite_triple(std::int64_t i, double rho, double z, double zp) {
    // The negated conjunction also refuses NaN, which fails every comparison. i is used only in
    // the message.
    if (!(std::isfinite(rho) && std::isfinite(z) && std::isfinite(zp)))
        throw InvalidArgument("need finite rho, z and zp: triple " + std::to_string(i) +
                              " has rho = " + py_float(rho) + ", z = " + py_float(z) +
                              ", zp = " + py_float(zp));
}

// Refuses the first rho at or above VX_KRHO_MAX divided by the larger of k_p and |k_m|, so a
// larger wavenumber lowers the limit. scalar chooses whether the message names "rho" or "rho[i]".
void rho_phase(const Media& media, std::int64_t n, const double* rho, const char* name,
               bool scalar) {
    const double k_m_abs = std::abs(media.k_m);
    const double kmax = k_m_abs > media.k_p ? k_m_abs : media.k_p;
    const double limit = vx_check::VX_KRHO_MAX / kmax;
    for (std::int64_t i = 0; i < n; ++i) {
        // A NaN rho fails this test and gets the phase message. check_triples, check_columns and
        // check_grid run their finiteness checks earlier, so they report a NaN as non-finite
        // instead.
        if (rho[i] < limit) continue;
        const std::string where =
            scalar ? std::string(name) : std::string(name) + "[" + std::to_string(i) + "]";
        throw InvalidArgument(
            std::string(name) + " must be below 2**" +
            std::to_string(std::ilogb(vx_check::VX_KRHO_MAX)) + " / max(k_p, |k_m|) = " +
            c_format("%.6g", limit) + " for these media; " + where + " = " + py_float(rho[i]) +
            ": at such distances the phase lam*rho of the integrand is not resolved to one "
            "radian in double precision, so no digit of the integrals is meaningful");
    }
}

std::string tol_problem(double tol) {
    // The range is half-open: TOL_MIN is accepted and TOL_MAX is not. NaN fails both comparisons
    // and is refused. An empty string means the value is acceptable.
    if (TOL_MIN <= tol && tol < TOL_MAX) return "";
    return "tol must be in [" + g_format(TOL_MIN) + ", " + g_format(TOL_MAX) + "), got tol = " +
           py_float(tol);
}

void check_triples(const Media& media, std::int64_t n, const double* rho, const double* z,
                   const double* zp, bool scalar) {
    // Every triple is checked for finiteness before any core rule, so a NaN at index 5 is reported
    // ahead of a geometric problem at index 2.
    for (std::int64_t i = 0; i < n; ++i) finite_triple(i, rho[i], z[i], zp[i]);
    vx_check::Fault fault = vx_check::FAULT_NONE;
    // first_bad_triple returns the index of the first triple that breaks the core's rules, or a
    // negative value. It fills fault with the reason, which fault_detail turns into text.
    const std::int64_t bad = vx_check::first_bad_triple(n, rho, z, zp, &fault);
    if (bad >= 0) throw InvalidArgument(vx_core::fault_detail(bad, rho[bad], z[bad], zp[bad], fault));
    // The phase limit is checked last, with indexed naming; six_point runs its own scalar check
    // before reaching here.
    rho_phase(media, n, rho, "rho", scalar);
}

// batch_to_tol_run's outputs for n triples (values excepted), owned.
struct BatchRun {
    // The per-triple outputs have n entries. The column outputs (col_rho, p, gauss, nodes, est,
    // rule) and order are sized n as well, and n_columns and n_order say how many entries the core
    // filled.
    std::vector<std::int8_t> status, contour, rule;
    std::vector<std::int64_t> evals, p, gauss, order;
    std::vector<double> work, col_rho, nodes, est;
    std::int64_t n_columns = 0, n_order = 0;
    explicit BatchRun(std::size_t n)
        : status(n), contour(n), rule(n), evals(n), p(n), gauss(n), order(n), work(n),
          col_rho(n), nodes(n), est(n) {}
    // Returns pointers into this object's vectors, so the BatchRun must stay alive and unresized
    // until the core call returns. out receives NC values per triple.
    vx_route::BatchOut outputs(Complex* out) {
        return {out,      status.data(), evals.data(), contour.data(), work.data(),
                &n_columns, &n_order,    col_rho.data(), p.data(),     gauss.data(),
                nodes.data(), est.data(), rule.data(),  order.data()};
    }
};

// Runs the tol route on a single call with no progress or cancel. It makes no input checks and
// raises IntegrationError naming the first triple whose status is not VX_OK.
void exact(const Media& media, std::int64_t n, const double* rho, const double* z,
           const double* zp, double tol, int n_threads, Complex* out) {
    BatchRun b(static_cast<std::size_t>(n));
    vx_route::batch_to_tol_run(media.k_p, media.k_m, n, rho, z, zp, tol, {}, n_threads,
                               b.outputs(out), vx_shared::Control{});
    for (std::size_t i = 0; i < b.status.size(); ++i)
        if (b.status[i] != vx680::VX_OK)
            throw IntegrationError("the exact path did not converge for triple " + std::to_string(i));
}

}  // namespace detail

namespace {

using detail::c_format;
using detail::g_format;
using detail::py_complex;
using detail::py_float;

void k_in_range(const char* name, double size) {
    // Written as a negated inclusive range, so NaN is refused too.
    if (!(K_MIN <= size && size <= K_MAX))
        throw InvalidArgument(std::string(name) + " must be in [" + g_format(K_MIN) + ", " +
                              g_format(K_MAX) + "] 1/m, got " + py_float(size) +
                              ": beyond that range the kernels over- or underflow (rescale "
                              "lengths and wavenumbers together)");
}

double positive_finite(const char* name, double v) {
    if (!(std::isfinite(v) && v > 0))
        throw InvalidArgument(std::string(name) + " must be finite and > 0, got " + py_float(v));
    return v;
}

// Both bounds are inclusive; the value is returned unchanged when it passes.
int int_in(const char* name, int v, int lo, int hi) {
    if (!(lo <= v && v <= hi))
        throw InvalidArgument(std::string(name) + " must be in " + std::to_string(lo) + " .. " +
                              std::to_string(hi) + ", got " + std::to_string(v));
    return v;
}

// What is wrong with (x, w) as a Gauss rule on [-1, 1], or "".
std::string rule_problem(const std::vector<double>& x, const std::vector<double>& w) {
    // Checks run in a fixed order and the first failure is returned: lengths, point count,
    // finiteness of gx then gw, the node range, strict increase, positive weights, and finally the
    // sum.
    if (x.size() != w.size())
        return "gx and gw must be 1-D of equal length, got shapes (" + std::to_string(x.size()) +
               ",) and (" + std::to_string(w.size()) + ",)";
    if (x.empty() || x.size() > static_cast<std::size_t>(GAUSS_MAX))
        return "the rule must have 1 .. " + std::to_string(GAUSS_MAX) + " points, got " +
               std::to_string(x.size());
    // gx is scanned before gw; pointer identity tells which array an entry came from, for the
    // message.
    for (const auto* a : {&x, &w})
        for (std::size_t i = 0; i < a->size(); ++i)
            if (!std::isfinite((*a)[i]))
                return std::string(a == &x ? "gx" : "gw") + "[" + std::to_string(i) +
                       "] = " + py_float((*a)[i]) + " is not finite";
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i] > -1 && x[i] < 1))
            return "nodes must lie in (-1, 1): gx[" + std::to_string(i) + "] = " + py_float(x[i]);
    // Strict increase also rules out duplicate nodes.
    for (std::size_t i = 0; i + 1 < x.size(); ++i)
        if (x[i + 1] - x[i] <= 0)
            return "nodes must be increasing: gx[" + std::to_string(i) + "] = " + py_float(x[i]) +
                   ", gx[" + std::to_string(i + 1) + "] = " + py_float(x[i + 1]);
    for (std::size_t i = 0; i < w.size(); ++i)
        if (!(w[i] > 0))
            return "weights must be > 0: gw[" + std::to_string(i) + "] = " + py_float(w[i]);
    double total = 0.0;
    for (const double v : w) total += v;
    // The sum is held to an absolute tolerance of 1e-10; two weights of 1 sum to exactly 2.
    if (std::abs(total - 2.0) > 1e-10)
        return "weights must sum to 2 (the length of [-1, 1]), they sum to " + py_float(total);
    return "";
}

GaussRule checked_rule(int gauss, const GaussRule& given) {
    // When both vectors are empty, no custom rule was given, so a Gauss–Legendre rule of gauss
    // points is built, which also checks gauss. If only one vector is empty, the length check
    // fails.
    if (given.x.empty() && given.w.empty()) return gauss_legendre(gauss);
    std::string problem = rule_problem(given.x, given.w);
    if (!problem.empty()) {
        // Retrying with the arrays swapped detects a reversed pair. For example, weights [1, 1]
        // given as nodes fail the (-1, 1) test, but they pass as weights, so the hint is added.
        if (rule_problem(given.w, given.x).empty())
            problem += "; (gw, gx) would be a valid rule: pass the nodes first, as "
                       "numpy.polynomial.legendre.leggauss returns them";
        throw InvalidArgument("gauss: bad Gauss rule: " + problem);
    }
    return given;
}

// The point path's settings as the core takes them, checked in the Python
// package's order; `rule` keeps the nodes alive.
vx680::PointSettings point_settings(const PointSettings& s, GaussRule& rule) {
    // Written as a negated open interval, so NaN and the endpoints 0 and 1 are refused.
    if (!(0 < s.rtol && s.rtol < 1))
        throw InvalidArgument("rtol must be in (0, 1), got " + py_float(s.rtol));
    positive_finite("lam_mult", s.lam_mult);
    int_in("depth", s.depth, 1, DEPTH_MAX);
    positive_finite("detour", s.detour);
    // The returned struct points into rule.x and rule.w. Callers therefore declare the GaussRule
    // before the settings and leave it untouched until the core call is done.
    rule = checked_rule(s.gauss, s.rule);
    return {s.rtol, s.lam_mult, s.depth, s.detour, rule.x.data(), rule.w.data(),
            static_cast<int>(rule.x.size())};
}

vx899::ColumnSettings column_settings(const ColumnSettings& s, GaussRule& rule) {
    positive_finite("lam_mult", s.lam_mult);
    // p may be 0, and P_MAX itself is accepted.
    int_in("p", s.p, 0, P_MAX);
    positive_finite("detour", s.detour);
    rule = checked_rule(s.gauss, s.rule);
    return {s.lam_mult, s.p, s.detour, rule.x.data(), rule.w.data(),
            static_cast<int>(rule.x.size())};
}

void not_null(std::int64_t n, std::initializer_list<const void*> ptrs, const char* names) {
    // Empty inputs may pass null pointers. The message names every listed array, not just the null
    // one.
    if (n <= 0) return;
    for (const void* p : ptrs)
        if (p == nullptr) throw InvalidArgument(std::string(names) + " must not be null");
}

// Runs work(ctl) with the caller's progress callback (see Progress) and
// cancel flag.  The work counts `unit` per item of `total`.
template <class Work>
void run(const Work& work, std::int64_t total, const Progress& progress,
         const std::atomic<bool>* cancel = nullptr, std::int64_t unit = 1) {
    constexpr const char* kCancelled = "cancelled by the progress callback";
    constexpr const char* kFlagged = "cancelled by the cancel flag";
    // A flag that is already set stops the call before any work or callback runs.
    if (cancel != nullptr && cancel->load()) throw Cancelled(kFlagged);
    // With neither a callback nor a flag there is nothing to watch, so the work runs directly on
    // this thread with a default Control.
    if (!progress && cancel == nullptr) {
        work(vx_shared::Control{});
        return;
    }
    // The callback first sees (0, total); returning false cancels before the work starts. The flag
    // is then read again in case the callback set it.
    if (progress && !progress(0, total)) throw Cancelled(kCancelled);
    if (cancel != nullptr && cancel->load()) throw Cancelled(kFlagged);
    std::exception_ptr cb_error;
    bool stopped = false, flagged = false;
    // The callback runs on this thread while the work runs on the work
    // thread; nothing may leave poll by an exception, or run_watched would
    // return before the work has stopped.
    auto poll = [&](std::int64_t done) {
        // The flag takes precedence over the callback: once it is set, poll returns false without
        // calling progress.
        if (cancel != nullptr && cancel->load()) {
            flagged = true;
            return false;
        }
        if (!progress) return true;
        try {
            // done is counted in work units, and dividing by unit reports items. For example, with
            // unit = 4 and done = 40, the callback sees 10 of total.
            if (progress(done / unit, total)) return true;
            stopped = true;
        } catch (...) {
            // The exception is stored and rethrown only after run_watched has returned.
            cb_error = std::current_exception();
        }
        return false;
    };
    const std::int64_t done = vx_core::run_watched(work, poll);
    // A callback's own exception is raised first, then a refusal by the callback, then the flag.
    if (cb_error) std::rethrow_exception(cb_error);
    if (stopped) throw Cancelled(kCancelled);
    if (flagged) throw Cancelled(kFlagged);
    // A last report with the final count. Its return value is ignored because the work has already
    // finished.
    if (progress) progress(done / unit, total);
}

// Why a triple of the point path failed, by its status.
std::string failure_text(std::int8_t status) {
    // The budget statuses use the core's shared messages; an unknown status is shown by its
    // number.
    switch (status) {
        case vx680::VX_WORK_BUDGET: return vx_check::VX_MSG_WORK_BUDGET;
        case vx680::VX_RAY_BUDGET: return vx_check::VX_MSG_RAY_BUDGET;
        case vx680::VX_DEPTH: return "the bisection depth ran out before the tolerance was met";
        case vx680::VX_CANCELLED: return "the call was cancelled";
        default: return "status " + std::to_string(status);
    }
}

std::string triple_text(std::int64_t i, const double* rho, const double* z, const double* zp) {
    return "triple " + std::to_string(i) + ": rho = " + py_float(rho[i]) + ", z = " +
           py_float(z[i]) + ", zp = " + py_float(zp[i]);
}

// The report of a tol call from the core's per-column outputs.
void add_columns(TolReport& rep, std::int64_t nc, const double* rho,
                 const std::int64_t* p, const std::int64_t* gauss, const double* nodes,
                 const double* est, const std::int8_t* rule) {
    // Column c of the report takes its fields from entry c of each array; nc is the number of
    // columns the core produced.
    rep.columns.resize(static_cast<std::size_t>(nc));
    for (std::int64_t c = 0; c < nc; ++c)
        rep.columns[c] = {rho[c], static_cast<int>(p[c]), static_cast<int>(gauss[c]),
                          nodes[c], est[c], static_cast<Rule>(rule[c])};
}

// The core's per-triple contour: a column rule where no point path ran.
Contour contour_of(std::int8_t core) {
    // Any code other than VX_CONTOUR_V and VX_CONTOUR_REAL maps to Contour::column.
    return core == vx_tol::VX_CONTOUR_V      ? Contour::v
           : core == vx_tol::VX_CONTOUR_REAL ? Contour::real
                                             : Contour::column;
}

// After a tol call's work: the per-triple promise and counts, then the
// refusals the options ask for (uncertified columns, as the Python package
// warns of them; triples that did not converge, as it raises), and NaN rows
// for triples that did not converge.  live[c]: column c has members.
template <class Describe>
void settle(const char* who, TolReport& rep, double tol, const TolOptions& options,
            const std::vector<std::uint8_t>& live, Complex* out, const Describe& describe) {
    // The status vector sets n; promised is rebuilt from zero for each call.
    const std::size_t n = rep.status.size();
    rep.promised.assign(n, 0);
    std::int64_t first_failed = -1;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = rep.column_of[i];
        // A triple in no column (column_of -1) is promised only on the V contour. A column member
        // is promised when its column's est is at most tol, so a NaN est leaves the triple
        // unpromised.
        rep.promised[i] = c < 0 ? rep.contour[i] == Contour::v : rep.columns[c].est <= tol;
        rep.n_unpromised += !rep.promised[i];
        // Because of the post-increment, only the first failing triple sets first_failed, while
        // n_failed counts all of them.
        if (rep.status[i] != vx680::VX_OK && rep.n_failed++ == 0)
            first_failed = static_cast<std::int64_t>(i);
    }
    // Unpromised columns are refused before failures are looked at, so when both occur the
    // AccuracyError is raised.
    if (rep.n_unpromised > 0 && !options.allow_unpromised) {
        std::int64_t bad = 0, n_live = 0;
        double lo = 0.0, hi = 0.0;
        // Only live columns count toward n_live. lo and hi span the rho of the uncertified ones;
        // for example, bad columns at rho 2, 0.5 and 3 give 0.5 .. 3.
        for (std::size_t c = 0; c < rep.columns.size(); ++c) {
            if (!live[c]) continue;
            ++n_live;
            if (rep.columns[c].est <= tol) continue;
            const double r = rep.columns[c].rho;
            lo = bad == 0 ? r : std::min(lo, r);
            hi = bad == 0 ? r : std::max(hi, r);
            ++bad;
        }
        throw AccuracyError(std::string(who) + ": tol = " + g_format(tol) +
                            " is not certified for " + std::to_string(bad) + " of " +
                            std::to_string(n_live) + " columns (rho = " + py_float(lo) + " .. " +
                            py_float(hi) + "); their est is NaN or above tol (pass "
                            "allow_unpromised to get them, flagged per triple)");
    }
    // Failures raise unless nan_on_failure is set. The first failing triple is described by the
    // caller's describe, so each entry point names it in its own terms.
    if (rep.n_failed > 0 && !options.nan_on_failure)
        throw IntegrationError(std::string(who) + ": " + std::to_string(rep.n_failed) + " of " +
                               std::to_string(n) + " triples did not converge; the first (" +
                               describe(first_failed) + "): " +
                               failure_text(rep.status[first_failed]) +
                               ". Set nan_on_failure to get the other rows.");
    const double q = std::numeric_limits<double>::quiet_NaN();
    // This is reached only when no exception was raised. Each row of a non-OK triple is
    // overwritten with NC complex NaNs.
    for (std::size_t i = 0; i < n; ++i)
        if (rep.status[i] != vx680::VX_OK)
            for (int c = 0; c < NC; ++c) out[NC * i + c] = Complex(q, q);
}

// The checks of concatenated columns (six_columns), with the package's messages.
void check_columns(const Media& media, std::int64_t n_columns, const double* rho,
                   const std::int64_t* offsets, const double* z, const double* zp,
                   const Complex* out) {
    if (n_columns < 0) throw InvalidArgument("n_columns must be >= 0, got " + std::to_string(n_columns));
    if (offsets == nullptr) throw InvalidArgument("offsets must not be null");
    // The offsets are viewed as long for the core's checker, which the static_assert on long's
    // size allows.
    const long* off = reinterpret_cast<const long*>(offsets);
    // The total member count is read from the last offset before the offsets are validated. It
    // sizes the null checks of z, zp and out.
    const std::int64_t n = offsets[n_columns];
    not_null(n_columns, {rho}, "rho");
    not_null(n, {z, zp, out}, "z, zp and out");
    try {
        // The core's offset checker reports through std::invalid_argument; its text is rethrown as
        // the library's InvalidArgument.
        vx_check::column_offsets(n_columns, n_columns + 1, n, n, off);
    } catch (const std::invalid_argument& e) {
        throw InvalidArgument(e.what());
    }
    // Each member is checked with its column's rho, so a non-finite rho is reported at the first
    // member of its column.
    for (std::int64_t c = 0; c < n_columns; ++c)
        for (std::int64_t i = offsets[c]; i < offsets[c + 1]; ++i)
            detail::finite_triple(i, rho[c], z[i], zp[i]);
    vx_check::Fault fault = vx_check::FAULT_NONE;
    const std::int64_t bad = vx_check::first_bad_member(n_columns, rho, off, z, zp, &fault);
    if (bad >= 0) {
        // A linear search finds the column holding member bad: with offsets {0, 2, 5} and bad = 3,
        // c stops at 1.
        std::int64_t c = 0;
        while (offsets[c + 1] <= bad) ++c;
        throw InvalidArgument(vx_core::fault_detail(bad, rho[c], z[bad], zp[bad], fault));
    }
    // The phase limit is applied to each column's rho, with indexed naming.
    detail::rho_phase(media, n_columns, rho, "rho", false);
}

// The checks of a grid's axes (six_grid), with the package's messages.
void check_grid(const Media& media, std::int64_t n_rho, const double* rho, std::int64_t n_z,
                const double* z, std::int64_t n_zp, const double* zp, const Complex* out) {
    // Negative counts are refused before any pointer is read.
    for (const auto& [name, n] : {std::pair<const char*, std::int64_t>{"n_rho", n_rho}, {"n_z", n_z}, {"n_zp", n_zp}})
        if (n < 0) throw InvalidArgument(std::string(name) + " must be >= 0, got " + std::to_string(n));
    not_null(n_rho, {rho}, "rho");
    not_null(n_z, {z}, "z");
    not_null(n_zp, {zp}, "zp");
    // The axes' rules and messages of tovrane.six_grid.
    struct Axis {
        const char* name;
        std::int64_t n;
        const double* v;
        const char* rule;
        bool upper;
    };
    // The axes are scanned in the order rho, z, zp. The first entry that fails its finiteness or
    // sign rule is reported with its index.
    for (const Axis& ax : {Axis{"rho", n_rho, rho, "finite and >= 0", true},
                           Axis{"z", n_z, z, "finite and >= 0 (the field point lies in the upper medium)", true},
                           Axis{"zp", n_zp, zp, "finite and <= 0 (the source point lies in the lower medium)", false}})
        for (std::int64_t i = 0; i < ax.n; ++i)
            if (!(std::isfinite(ax.v[i]) && (ax.upper ? ax.v[i] >= 0 : ax.v[i] <= 0)))
                throw InvalidArgument(std::string(ax.name) + " must be " + ax.rule + "; " + ax.name + "[" +
                                      std::to_string(i) + "] = " + py_float(ax.v[i]));
    detail::rho_phase(media, n_rho, rho, "rho", false);
    if (n_z > 0 && n_zp > 0) {
        // The closest pair has the smallest R of every member.
        const std::int64_t j = std::min_element(z, z + n_z) - z, l = std::max_element(zp, zp + n_zp) - zp;
        for (std::int64_t i = 0; i < n_rho; ++i)
            if (vx_check::triple_fault(rho[i], z[j], zp[l]) != vx_check::FAULT_NONE)
                throw InvalidArgument("field and source points coincide at index (" + std::to_string(i) + ", " +
                                      std::to_string(j) + ", " + std::to_string(l) + ") (rho = " + py_float(rho[i]) +
                                      ", z = " + py_float(z[j]) + ", zp = " + py_float(zp[l]) +
                                      "): the distance R = sqrt(rho**2 + (z - zp)**2) must be > 0");
    }
    // out may be null when any axis is empty, since nothing is then written.
    if (n_rho * n_z * n_zp > 0 && out == nullptr) throw InvalidArgument("out must not be null");
}

}  // namespace

// Checks run in this order: k_p, finiteness and nonzero k_m, range of |k_m|, sign of Im, sign of
// Re, then the surface-wave case. With k_p = 1, k_m = -2i passes both sign checks, but Re is 0 and
// -Im = 2 >= 1, so it is refused.
Media::Media(double k_p_, Complex k_m_) : k_p(k_p_), k_m(k_m_) {
    // Finiteness is tested before k_in_range, so NaN and infinity get their own message.
    if (!(std::isfinite(k_p) && k_p > 0))
        throw InvalidArgument("k_p must be finite and > 0, got " + py_float(k_p));
    k_in_range("k_p", k_p);
    if (!(std::isfinite(k_m.real()) && std::isfinite(k_m.imag())) || k_m == Complex(0.0, 0.0))
        throw InvalidArgument("k_m must be finite and nonzero, got " + py_complex(k_m));
    k_in_range("|k_m|", std::abs(k_m));
    if (k_m.imag() > 0)
        throw InvalidArgument(
            "k_m must have Im k_m <= 0, got " + py_complex(k_m) +
            ": tovrane uses the e^{+i omega t} time convention, where a lossy medium has Im k_m "
            "< 0; for a wavenumber from an e^{-i omega t} formulation pass its conjugate "
            "(k_m.conjugate()) and conjugate the results");
    if (k_m.real() < 0)
        throw InvalidArgument(
            "k_m must have Re k_m >= 0, got " + py_complex(k_m) +
            ": with Im k_m <= 0 a negative real part describes an active (gain) medium, or is "
            "the other root of k_m**2 (then pass -k_m)");
    if (k_m.real() == 0 && -k_m.imag() >= k_p)
        throw InvalidArgument(
            "k_m = " + py_complex(k_m) + " is purely imaginary with |k_m| >= k_p = " +
            py_float(k_p) +
            " (a lossless medium with relative permittivity <= -1): the kernels then have a "
            "surface-wave pole on the real axis, which this package does not handle");
}

GaussRule gauss_legendre(int n) {
    if (!(1 <= n && n <= GAUSS_MAX))
        throw InvalidArgument("gauss must be in 1 .. " + std::to_string(GAUSS_MAX) +
                              " points, got " + std::to_string(n));
    // Newton's method on P_n in long double from the usual cosine guesses;
    // nodes and weights mirrored, so the rule is exactly symmetric.
    GaussRule r;
    r.x.assign(static_cast<std::size_t>(n), 0.0);
    r.w.assign(static_cast<std::size_t>(n), 0.0);
    const long double pi = 3.141592653589793238462643383279502884L;
    // P_n(x) by the three-term recurrence, and P_n'(x).
    auto legendre = [n](long double x, long double& dp) {
        long double p0 = 1.0L, p1 = x;
        for (int k = 2; k <= n; ++k) {
            // k P_k = (2k - 1) x P_{k-1} - (k - 1) P_{k-2}. For n = 1 the loop is skipped and P_1
            // = x.
            const long double p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k;
            p0 = p1;
            p1 = p2;
        }
        // P_n'(x) = n (x P_n - P_{n-1}) / (x^2 - 1), using p1 = P_n and p0 = P_{n-1}.
        dp = n * (x * p1 - p0) / (x * x - 1.0L);
        return p1;
    };
    // Only the roots for i < (n + 1) / 2 are computed, starting from the largest. For i = 0 the
    // guess cos(pi * 0.75 / (n + 0.5)) lies just below 1.
    for (int i = 0; i < (n + 1) / 2; ++i) {
        long double x = std::cos(pi * (i + 0.75L) / (n + 0.5L));
        long double dp = 1.0L;
        // At most 100 Newton steps are taken. A small step ends the loop only after the first
        // step, so at least two steps always run.
        for (int it = 0; it < 100; ++it) {
            const long double p = legendre(x, dp);
            const long double dx = p / dp;
            x -= dx;
            if (std::abs(dx) <= 4 * std::numeric_limits<long double>::epsilon()) {
                if (it > 0) break;
            }
        }
        // For odd n the middle root is exactly 0, so it is set directly rather than left to
        // rounding.
        if (2 * i + 1 == n) x = 0.0L;
        legendre(x, dp);  // the derivative at the converged node, for the weight
        // The Gauss weight is 2 / ((1 - x^2) P_n'(x)^2). For n = 1, x = 0 and P_1' = 1 give w = 2,
        // the length of [-1, 1].
        const long double w = 2.0L / ((1.0L - x * x) * dp * dp);
        // hi and lo mirror each other; for the middle node of odd n they are equal.
        const std::size_t hi = static_cast<std::size_t>(n - 1 - i), lo = static_cast<std::size_t>(i);
        // The guesses give the non-negative root, so it goes at the high index and its negation at
        // the low one, which keeps gx increasing.
        r.x[lo] = -static_cast<double>(x);
        r.x[hi] = static_cast<double>(x);  // last: the middle node of odd n is +0
        r.w[hi] = r.w[lo] = static_cast<double>(w);
    }
    return r;
}

std::array<Complex, NC> six_point(const Media& media, double rho, double z, double zp,
                                  const PointSettings& settings) {
    std::array<Complex, NC> out;
    // Checked here with scalar naming, so a rho that is too large is reported as "rho" rather than
    // "rho[0]", and before the settings are validated.
    detail::rho_phase(media, 1, &rho, "rho", true);
    // The batch, run on one thread, makes every other check and raises on a budget failure.
    six_batch(media, 1, &rho, &z, &zp, out.data(), settings, 1);
    return out;
}

void six_batch(const Media& media, std::int64_t n, const double* rho, const double* z,
               const double* zp, Complex* out, const PointSettings& settings, int n_threads,
               const Progress& progress) {
    GaussRule rule;
    const vx680::PointSettings ps = point_settings(settings, rule);
    // Settings are validated before n and the arrays, so a bad setting is reported even for an
    // empty batch.
    if (n < 0) throw InvalidArgument("n must be >= 0, got " + std::to_string(n));
    not_null(n, {rho, z, zp, out}, "rho, z, zp and out");
    detail::check_triples(media, n, rho, z, zp, false);
    std::vector<std::int8_t> status(static_cast<std::size_t>(n));
    run(
        [&](const vx_shared::Control& ctl) {
            // The thread team is sized inside the worker from n_threads and the batch size.
            const int nt = vx_shared::team_for(n_threads, n);
            vx680::six_batch_run(media.k_p, media.k_m, n, rho, z, zp, ps, nt, out, status.data(),
                                 nullptr, ctl);
        },
        n, progress);
    // Only the two budget statuses raise here, the work budget ahead of the ray budget.
    bool work_failed = false, ray_failed = false;
    for (const std::int8_t st : status) {
        work_failed |= st == vx680::VX_WORK_BUDGET;
        ray_failed |= st == vx680::VX_RAY_BUDGET;
    }
    if (work_failed) throw IntegrationError(vx_check::VX_MSG_WORK_BUDGET);
    if (ray_failed) throw IntegrationError(vx_check::VX_MSG_RAY_BUDGET);
}

std::array<Complex, NC> six_point(const Media& media, double rho, double z, double zp,
                                  double tol) {
    std::array<Complex, NC> out;
    detail::rho_phase(media, 1, &rho, "rho", true);
    // Default options apart from one thread. The returned TolReport is discarded, so problems
    // reach the caller only through the exceptions six_batch and settle raise.
    TolOptions options;
    options.n_threads = 1;
    six_batch(media, 1, &rho, &z, &zp, tol, out.data(), options);
    return out;
}

TolReport six_batch(const Media& media, std::int64_t n, const double* rho, const double* z,
                    const double* zp, double tol, Complex* out, const TolOptions& options) {
    // tol is checked first, then n, the pointers and the triples.
    const std::string bad_tol = detail::tol_problem(tol);
    if (!bad_tol.empty()) throw InvalidArgument(bad_tol);
    if (n < 0) throw InvalidArgument("n must be >= 0, got " + std::to_string(n));
    not_null(n, {rho, z, zp, out}, "rho, z, zp and out");
    detail::check_triples(media, n, rho, z, zp, false);
    const auto size = static_cast<std::size_t>(n);
    detail::BatchRun b(size);
    // o holds pointers into b and into out; b lives until the end of this call.
    const vx_route::BatchOut o = b.outputs(out);
    run(
        [&](const vx_shared::Control& ctl) {
            vx_route::batch_to_tol_run(media.k_p, media.k_m, n, rho, z, zp, tol, {},
                                       options.n_threads, o, ctl);
        },
        n, options.progress, options.cancel, vx_route::VX_ROUTE_UNITS);
    TolReport rep;
    // status and evals are moved out of b; the other vectors of b stay in place for add_columns.
    rep.status = std::move(b.status);
    rep.evals = std::move(b.evals);
    rep.contour.resize(size);
    for (std::size_t i = 0; i < size; ++i) rep.contour[i] = contour_of(b.contour[i]);
    add_columns(rep, b.n_columns, b.col_rho.data(), b.p.data(), b.gauss.data(),
                b.nodes.data(), b.est.data(), b.rule.data());
    // the columns' triples are listed column by column, columns in increasing rho
    rep.column_of.assign(size, -1);
    // A new column index starts whenever rho changes between consecutive entries of order.
    // Example: order [3, 0, 5] with rho 1, 1, 2 gives column_of[3] = column_of[0] = 0 and
    // column_of[5] = 1. Triples absent from order keep -1.
    for (std::int64_t j = 0, c = -1; j < b.n_order; ++j) {
        if (j == 0 || rho[b.order[j]] != rho[b.order[j - 1]]) ++c;
        rep.column_of[b.order[j]] = c;
    }
    // Every column the batch forms has members, so all of them are live.
    const std::vector<std::uint8_t> live(static_cast<std::size_t>(b.n_columns), 1);
    settle("six_batch", rep, tol, options, live, out,
           [&](std::int64_t i) { return triple_text(i, rho, z, zp); });
    return rep;
}

TolReport six_columns(const Media& media, std::int64_t n_columns, const double* rho,
                      const std::int64_t* offsets, const double* z, const double* zp, double tol,
                      Complex* out, const TolOptions& options) {
    const std::string bad_tol = detail::tol_problem(tol);
    if (!bad_tol.empty()) throw InvalidArgument(bad_tol);
    // check_columns validates the offsets before offsets[n_columns] is read below.
    check_columns(media, n_columns, rho, offsets, z, zp, out);
    const std::int64_t n = offsets[n_columns];
    const auto size = static_cast<std::size_t>(n), nc = static_cast<std::size_t>(n_columns);
    TolReport rep;
    rep.status.resize(size);
    rep.evals.resize(size);
    // Per-member arrays have n entries; per-column arrays have n_columns entries.
    std::vector<std::int8_t> contour(size), rule(nc);
    std::vector<double> nodes(nc), est(nc), work(nc);
    std::vector<std::int64_t> p(nc), gauss(nc);
    const vx_route::ColumnsOut o{out,        p.data(),   gauss.data(),      nodes.data(),
                                 est.data(), rule.data(), work.data(),      rep.evals.data(),
                                 rep.status.data(), contour.data()};
    run(
        [&](const vx_shared::Control& ctl) {
            vx_route::columns_to_tol_run(media.k_p, media.k_m, n_columns, rho, offsets, z, zp, tol,
                                         {}, options.n_threads, o, ctl);
        },
        n, options.progress, options.cancel, vx_route::VX_ROUTE_UNITS);
    rep.contour.resize(size);
    for (std::size_t i = 0; i < size; ++i) rep.contour[i] = contour_of(contour[i]);
    add_columns(rep, n_columns, rho, p.data(), gauss.data(), nodes.data(), est.data(),
                rule.data());
    rep.column_of.resize(size);
    std::vector<std::uint8_t> live(nc);
    for (std::int64_t c = 0; c < n_columns; ++c) {
        // A column with equal offsets is empty and not live, so it is neither counted nor named in
        // an AccuracyError.
        live[c] = offsets[c + 1] > offsets[c];
        for (std::int64_t i = offsets[c]; i < offsets[c + 1]; ++i) rep.column_of[i] = c;
    }
    // A member is described with its column's rho and its own z and zp.
    settle("six_columns", rep, tol, options, live, out, [&](std::int64_t i) {
        return "member " + std::to_string(i) + ": rho = " + py_float(rho[rep.column_of[i]]) +
               ", z = " + py_float(z[i]) + ", zp = " + py_float(zp[i]);
    });
    return rep;
}

TolReport six_grid(const Media& media, std::int64_t n_rho, const double* rho, std::int64_t n_z,
                   const double* z, std::int64_t n_zp, const double* zp, double tol, Complex* out,
                   const TolOptions& options) {
    const std::string bad_tol = detail::tol_problem(tol);
    if (!bad_tol.empty()) throw InvalidArgument(bad_tol);
    check_grid(media, n_rho, rho, n_z, z, n_zp, zp, out);
    TolReport rep;
    const std::int64_t total = n_rho * n_z * n_zp;
    // An empty grid returns an empty report without calling the core or the progress callback.
    if (total == 0) return rep;
    const auto size = static_cast<std::size_t>(total), nr = static_cast<std::size_t>(n_rho);
    rep.status.resize(size);
    rep.evals.resize(size);
    std::vector<std::int8_t> contour(size), rule(nr);
    std::vector<double> nodes(nr), est(nr), work(nr);
    std::vector<std::int64_t> p(nr), gauss(nr);
    vx_route::GridOut o{out,        rep.status.data(), rep.evals.data(), p.data(), gauss.data(),
                        nodes.data(), est.data(),      rule.data(),      work.data()};
    o.contour = contour.data();
    run(
        [&](const vx_shared::Control& ctl) {
            vx_route::grid_to_tol_run(media.k_p, media.k_m, n_rho, rho, n_z, z, n_zp, zp, tol, {},
                                      options.n_threads, o, ctl);
        },
        total, options.progress, options.cancel, vx_route::VX_ROUTE_UNITS);
    rep.contour.resize(size);
    for (std::size_t i = 0; i < size; ++i) rep.contour[i] = contour_of(contour[i]);
    add_columns(rep, n_rho, rho, p.data(), gauss.data(), nodes.data(), est.data(), rule.data());
    // The flat index is i = (r * n_z + j) * n_zp + l, so every member in rho row r belongs to
    // column r.
    const std::int64_t ab = n_z * n_zp;
    rep.column_of.resize(size);
    for (std::int64_t i = 0; i < total; ++i) rep.column_of[i] = i / ab;
    const std::vector<std::uint8_t> live(nr, 1);
    settle("six_grid", rep, tol, options, live, out, [&](std::int64_t i) {
        // This inverts the flat index: with n_z = 2, n_zp = 3 and i = 10, ab is 6, giving r = 1, j
        // = 4 / 3 = 1 and l = 1.
        const std::int64_t r = i / ab, j = i % ab / n_zp, l = i % n_zp;
        return "index (" + std::to_string(r) + ", " + std::to_string(j) + ", " +
               std::to_string(l) + "): rho = " + py_float(rho[r]) + ", z = " + py_float(z[j]) +
               ", zp = " + py_float(zp[l]);
    });
    return rep;
}

void six_columns(const Media& media, std::int64_t n_columns, const double* rho,
                 const std::int64_t* offsets, const double* z, const double* zp, Complex* out,
                 const ColumnSettings& settings, int n_threads, const Progress& progress) {
    GaussRule rule;
    // The settings are validated, then checked against the media by the core, before any column
    // input is read.
    const vx899::ColumnSettings cs = column_settings(settings, rule);
    try {
        vx_check::column_settings(media.k_p, media.k_m, cs.lam_mult, cs.p);
    } catch (const std::invalid_argument& e) {
        throw InvalidArgument(e.what());
    }
    check_columns(media, n_columns, rho, offsets, z, zp, out);
    // Progress counts members, offsets[n_columns], which is read only after check_columns has
    // validated the offsets.
    run(
        [&](const vx_shared::Control& ctl) {
            const int nt = vx_shared::team_for(n_threads, std::numeric_limits<std::int64_t>::max());
            vx899::columns_run(media.k_p, media.k_m, n_columns, rho, offsets, z, zp, cs, nt, out,
                               ctl);
        },
        offsets[n_columns], progress);
}

void six_grid(const Media& media, std::int64_t n_rho, const double* rho, std::int64_t n_z,
              const double* z, std::int64_t n_zp, const double* zp, Complex* out,
              const ColumnSettings& settings, int n_threads, const Progress& progress) {
    GaussRule rule;
    const vx899::ColumnSettings cs = column_settings(settings, rule);
    // The counts are refused before the core's settings check; check_grid repeats that test later.
    for (const auto& [name, n] : {std::pair<const char*, std::int64_t>{"n_rho", n_rho}, {"n_z", n_z}, {"n_zp", n_zp}})
        if (n < 0) throw InvalidArgument(std::string(name) + " must be >= 0, got " + std::to_string(n));
    try {
        vx_check::column_settings(media.k_p, media.k_m, cs.lam_mult, cs.p);
    } catch (const std::invalid_argument& e) {
        throw InvalidArgument(e.what());
    }
    check_grid(media, n_rho, rho, n_z, z, n_zp, zp, out);
    const std::int64_t total = n_rho * n_z * n_zp;
    // There is nothing to compute for an empty grid, and the callback is not called.
    if (total == 0) return;
    const auto nr = static_cast<std::size_t>(n_rho), a = static_cast<std::size_t>(n_z),
               b = static_cast<std::size_t>(n_zp);
    double s_min = 0.0;
    try {
        // grid_s_min is computed once over the whole grid, before the run, and passed to
        // six_grid_run; its std::invalid_argument becomes InvalidArgument.
        s_min = vx_core::grid_s_min(rho, nr, z, a, zp, b, std::numeric_limits<double>::quiet_NaN());
    } catch (const std::invalid_argument& e) {
        throw InvalidArgument(e.what());
    }
    run(
        [&](const vx_shared::Control& ctl) {
            // n_threads goes to the core as given, without going through team_for.
            vx_core::six_grid_run(media.k_p, media.k_m, rho, nr, z, a, zp, b, s_min, cs, n_threads, out, ctl);
        },
        total, progress);
}

const char* version() { return TOVRANE_VERSION; }

}  // namespace tovrane
