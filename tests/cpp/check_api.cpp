// Runs the commands on stdin through tovrane's C++ API, one output line per
// command (values as hex floats); tests/test_cpp_library.py compares them
// with the Python package.
//   media KP KMR KMI
//   rule G
//   point KP KMR KMI RTOL G LAM DEPTH DETOUR NT NG [gx gw] N rho.. z.. zp..
//   point1 KP KMR KMI RHO Z ZP                (six_point at the defaults)
//   column KP KMR KMI P G LAM DETOUR NT NG [gx gw] NC rho.. offsets.. z.. zp..
//   progress KP KMR KMI MODE N rho.. z.. zp.. (MODE 1: cancel at the first report,
//                                              2: throw at the second)
//   defaults
//   grid KP KMR KMI P G LAM DETOUR NT NG [gx gw] NR rho.. NZ z.. NZP zp..
//   constants                                 (the loader's rules, the distance limit)
//   table PATH NT N rho.. z.. zp..            (FillTable::load, then eval: "ok NREF values")
//   tol KP KMR KMI TOL NT FLAGS N rho.. z.. zp..
//                                             (six_batch to tol; FLAGS 1: allow_unpromised,
//                                              2: nan_on_failure; "ok N NC", per triple status,
//                                              contour, promised, evals, column_of, per column
//                                              rho p gauss nodes est rule, then values)
//   coltol KP KMR KMI TOL NT FLAGS NC rho.. offsets.. z.. zp..   (six_columns to tol, as tol)
//   gridtol KP KMR KMI TOL NT FLAGS NR rho.. NZ z.. NZP zp..      (six_grid to tol, as tol)
//   tol1 KP KMR KMI RHO Z ZP TOL              (six_point to tol)
//   tolcancel KP KMR KMI TOL MODE N rho.. z.. zp..
//                                             (MODE 0: flag set before the call, 1: set
//                                              by the first report, 2: by the second,
//                                              3: no flag: "ok FIRST LAST MONOTONE values")
// Output: "ok ..." or "err KIND MESSAGE" (KIND: invalid, integration,
// cancelled, file, accuracy).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "tovrane/core/limits.hpp"
#include "tovrane/core/table_rules.hpp"
#include "tovrane/tovrane.hpp"

namespace {

double num() {
    std::string t;
    if (!(std::cin >> t)) throw std::logic_error("input ended early");
    return std::strtod(t.c_str(), nullptr);
}
long long integer() {
    std::string t;
    if (!(std::cin >> t)) throw std::logic_error("input ended early");
    return std::strtoll(t.c_str(), nullptr, 10);
}
std::vector<double> nums(long long n) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (auto& x : v) x = num();
    return v;
}
tovrane::Complex complex_k() {
    const double re = num();
    return {re, num()};
}
tovrane::GaussRule rule_in() {
    const long long ng = integer();
    tovrane::GaussRule r;
    r.x = nums(ng);
    r.w = nums(ng);
    return r;
}
// Column settings as given, then the thread count (into nt), then the rule.
tovrane::ColumnSettings column_settings_in(int& nt) {
    tovrane::ColumnSettings s;
    s.p = static_cast<int>(integer());
    s.gauss = static_cast<int>(integer());
    s.lam_mult = num();
    s.detour = num();
    nt = static_cast<int>(integer());
    s.rule = rule_in();
    return s;
}
void print_values(const std::vector<tovrane::Complex>& v) {
    std::printf("ok");
    for (const auto& c : v) std::printf(" %a %a", c.real(), c.imag());
    std::printf("\n");
}

// A tol call's report and values (see the tol command).
void print_tol(const tovrane::TolReport& rep, const std::vector<tovrane::Complex>& out) {
    std::printf("ok %zu %zu", rep.status.size(), rep.columns.size());
    for (std::size_t i = 0; i < rep.status.size(); ++i)
        std::printf(" %d %d %d %lld %lld", rep.status[i], static_cast<int>(rep.contour[i]),
                    rep.promised[i], static_cast<long long>(rep.evals[i]),
                    static_cast<long long>(rep.column_of[i]));
    for (const auto& c : rep.columns)
        std::printf(" %a %d %d %a %a %d", c.rho, c.p, c.gauss, c.nodes, c.est,
                    static_cast<int>(c.rule));
    for (const auto& c : out) std::printf(" %a %a", c.real(), c.imag());
    std::printf("\n");
}

// The first and last progress reports and whether done never decreased
// with total n throughout, then the values.
void print_reports(const std::vector<std::pair<std::int64_t, std::int64_t>>& calls, long long n,
                   const std::vector<tovrane::Complex>& out) {
    bool monotone = true;
    for (std::size_t i = 0; i < calls.size(); ++i)
        monotone &= calls[i].second == n && (i == 0 || calls[i].first >= calls[i - 1].first);
    std::printf("ok %lld %lld %d", static_cast<long long>(calls.front().first),
                static_cast<long long>(calls.back().first), monotone ? 1 : 0);
    for (const auto& c : out) std::printf(" %a %a", c.real(), c.imag());
    std::printf("\n");
}

void command(const std::string& cmd) {
    if (cmd == "media") {
        const double k_p = num();
        tovrane::Media(k_p, complex_k());
        std::printf("ok\n");
    } else if (cmd == "rule") {
        const auto r = tovrane::gauss_legendre(static_cast<int>(integer()));
        std::printf("ok");
        for (const auto* v : {&r.x, &r.w})
            for (const double x : *v) std::printf(" %a", x);
        std::printf("\n");
    } else if (cmd == "point") {
        const double k_p = num();
        const auto k_m = complex_k();
        tovrane::PointSettings s;
        s.rtol = num();
        s.gauss = static_cast<int>(integer());
        s.lam_mult = num();
        s.depth = static_cast<int>(integer());
        s.detour = num();
        const int nt = static_cast<int>(integer());
        s.rule = rule_in();
        const long long n = integer();
        const auto rho = nums(n), z = nums(n), zp = nums(n);
        const tovrane::Media media(k_p, k_m);
        std::vector<tovrane::Complex> out(static_cast<std::size_t>(6 * n));
        tovrane::six_batch(media, n, rho.data(), z.data(), zp.data(), out.data(), s, nt);
        print_values(out);
    } else if (cmd == "point1") {
        const double k_p = num();
        const auto k_m = complex_k();
        const double rho = num(), z = num(), zp = num();
        const auto r = tovrane::six_point(tovrane::Media(k_p, k_m), rho, z, zp);
        print_values({r.begin(), r.end()});
    } else if (cmd == "column") {
        const double k_p = num();
        const auto k_m = complex_k();
        int nt = 0;
        const auto s = column_settings_in(nt);
        const long long nc = integer();
        const auto rho = nums(nc);
        std::vector<std::int64_t> off(static_cast<std::size_t>(nc + 1));
        for (auto& o : off) o = integer();
        const long long n = off.back();
        const auto z = nums(n), zp = nums(n);
        const tovrane::Media media(k_p, k_m);
        std::vector<tovrane::Complex> out(static_cast<std::size_t>(6 * n));
        tovrane::six_columns(media, nc, rho.data(), off.data(), z.data(), zp.data(), out.data(), s,
                             nt);
        print_values(out);
    } else if (cmd == "progress") {
        const double k_p = num();
        const auto k_m = complex_k();
        const long long mode = integer();  // 0: go on, 1: return false, 2: throw
        const bool stop = mode == 1;
        const long long n = integer();
        const auto rho = nums(n), z = nums(n), zp = nums(n);
        std::vector<std::pair<std::int64_t, std::int64_t>> calls;
        std::vector<tovrane::Complex> out(static_cast<std::size_t>(6 * n));
        const tovrane::Progress report = [&](std::int64_t done, std::int64_t total) {
            calls.emplace_back(done, total);
            if (mode == 2 && calls.size() == 2) throw std::domain_error("stopped by the caller");
            return !stop;
        };
        try {
            tovrane::six_batch(tovrane::Media(k_p, k_m), n, rho.data(), z.data(), zp.data(),
                               out.data(), {}, 0, report);
        } catch (const tovrane::Cancelled& e) {
            std::printf("err cancelled %zu %s\n", calls.size(), e.what());
            return;
        } catch (const std::domain_error& e) {
            std::printf("err callback %zu %s\n", calls.size(), e.what());
            return;
        }
        print_reports(calls, n, out);
    } else if (cmd == "defaults") {
        const tovrane::PointSettings p;
        const tovrane::ColumnSettings c;
        std::printf("ok %a %d %a %d %a %d %d %a %a %a %a %d %d %d\n", p.rtol, p.gauss, p.lam_mult,
                    p.depth, p.detour, c.p, c.gauss, c.lam_mult, c.detour, tovrane::K_MIN,
                    tovrane::K_MAX, tovrane::GAUSS_MAX, tovrane::DEPTH_MAX, tovrane::P_MAX);
    } else if (cmd == "grid") {
        const double k_p = num();
        const auto k_m = complex_k();
        int nt = 0;
        const auto s = column_settings_in(nt);
        const long long nr = integer();
        const auto rho = nums(nr);
        const long long nz = integer();
        const auto z = nums(nz);
        const long long nzp = integer();
        const auto zp = nums(nzp);
        const tovrane::Media media(k_p, k_m);
        std::vector<tovrane::Complex> out(static_cast<std::size_t>(6 * nr * nz * nzp));
        tovrane::six_grid(media, nr, rho.data(), nz, z.data(), nzp, zp.data(), out.data(), s, nt);
        print_values(out);
    } else if (cmd == "constants") {
        using namespace vx_table;
        std::printf("ok %a %a %a %a %d %a %a %a %a %a %a %d %d", vx_check::VX_KRHO_MAX,
                    TOL_MIN, TOL_MAX, H_MIN, N_VERIFY, R_SUBTRACT, REF_FRACTION, NODE_FRACTION,
                    SIGMA_REL, PLASTIC, MARGIN, FORMAT_MIN, FORMAT_MAX);
        for (const int d : DIM) std::printf(" %d", d);
        for (const Layout& l : LAYOUTS) std::printf(" %a %d %a", l.smallest, l.m, l.width);
        for (const auto& table : EARLIER_LAYOUTS)
            for (const Layout& l : table) std::printf(" %a %d %a", l.smallest, l.m, l.width);
        for (const double t : {1e-3, 1e-8, 1e-9, 1e-10, 1e-11})
            std::printf(" %d %a", legacy_layout(t).m, legacy_layout(t).width);
        std::printf("\n");
    } else if (cmd == "table") {
        std::string path;
        std::cin >> path;
        const int nt = static_cast<int>(integer());
        const long long n = integer();
        const auto rho = nums(n), z = nums(n), zp = nums(n);
        const auto table = tovrane::FillTable::load(path, nt);
        std::vector<tovrane::Complex> out(static_cast<std::size_t>(6 * n));
        const auto n_ref = table.eval(n, rho.data(), z.data(), zp.data(), out.data(), nt);
        std::printf("ok %lld", static_cast<long long>(n_ref));
        for (const auto& c : out) std::printf(" %a %a", c.real(), c.imag());
        std::printf("\n");
    } else if (cmd == "tol" || cmd == "coltol" || cmd == "gridtol") {
        const double k_p = num();
        const auto k_m = complex_k();
        const tovrane::Media media(k_p, k_m);
        const double tol = num();
        tovrane::TolOptions o;
        o.n_threads = static_cast<int>(integer());
        const long long flags = integer();
        o.allow_unpromised = (flags & 1) != 0;
        o.nan_on_failure = (flags & 2) != 0;
        const long long n = integer();
        const auto rho = nums(n);
        std::vector<tovrane::Complex> out;
        tovrane::TolReport rep;
        if (cmd == "tol") {
            const auto z = nums(n), zp = nums(n);
            out.resize(static_cast<std::size_t>(6 * n));
            rep = tovrane::six_batch(media, n, rho.data(), z.data(), zp.data(), tol, out.data(), o);
        } else if (cmd == "coltol") {
            std::vector<std::int64_t> off(static_cast<std::size_t>(n + 1));
            for (auto& v : off) v = integer();
            const auto z = nums(off.back()), zp = nums(off.back());
            out.resize(static_cast<std::size_t>(6 * off.back()));
            rep = tovrane::six_columns(media, n, rho.data(), off.data(), z.data(), zp.data(), tol,
                                       out.data(), o);
        } else {
            const long long nz = integer();
            const auto z = nums(nz);
            const long long nzp = integer();
            const auto zp = nums(nzp);
            out.resize(static_cast<std::size_t>(6 * n * nz * nzp));
            rep = tovrane::six_grid(media, n, rho.data(), nz, z.data(), nzp, zp.data(), tol,
                                    out.data(), o);
        }
        print_tol(rep, out);
    } else if (cmd == "tol1") {
        const double k_p = num();
        const auto k_m = complex_k();
        const double rho = num(), z = num(), zp = num(), tol = num();
        const auto r = tovrane::six_point(tovrane::Media(k_p, k_m), rho, z, zp, tol);
        print_values({r.begin(), r.end()});
    } else if (cmd == "tolcancel") {
        const double k_p = num();
        const auto k_m = complex_k();
        const double tol = num();
        const long long mode = integer();
        const long long n = integer();
        const auto rho = nums(n), z = nums(n), zp = nums(n);
        std::atomic<bool> flag{mode == 0};
        std::vector<std::pair<std::int64_t, std::int64_t>> calls;
        tovrane::TolOptions o;
        if (mode != 3) o.cancel = &flag;
        o.progress = [&](std::int64_t done, std::int64_t total) {
            calls.emplace_back(done, total);
            if (static_cast<long long>(calls.size()) == mode) flag = true;
            return true;
        };
        std::vector<tovrane::Complex> out(static_cast<std::size_t>(6 * n));
        try {
            tovrane::six_batch(tovrane::Media(k_p, k_m), n, rho.data(), z.data(), zp.data(), tol,
                               out.data(), o);
        } catch (const tovrane::Cancelled& e) {
            std::printf("err cancelled %zu %s\n", calls.size(), e.what());
            return;
        }
        print_reports(calls, n, out);
    } else {
        throw std::logic_error("unknown command " + cmd);
    }
}

}  // namespace

int main() {
    static_assert(std::is_base_of_v<std::invalid_argument, tovrane::InvalidArgument>);
    static_assert(std::is_base_of_v<std::runtime_error, tovrane::IntegrationError>);
    static_assert(std::is_base_of_v<std::runtime_error, tovrane::Cancelled>);
    static_assert(std::is_base_of_v<std::runtime_error, tovrane::AccuracyError>);
    std::string cmd;
    while (std::cin >> cmd) {
        // Read the whole command before reporting, so an error leaves the
        // input at the next command: errors come from the library only after
        // parsing (every command parses all its tokens first).
        try {
            command(cmd);
        } catch (const tovrane::InvalidArgument& e) {
            std::printf("err invalid %s\n", e.what());
        } catch (const tovrane::IntegrationError& e) {
            std::printf("err integration %s\n", e.what());
        } catch (const tovrane::FileError& e) {
            std::printf("err file %s\n", e.what());
        } catch (const tovrane::AccuracyError& e) {
            std::printf("err accuracy %s\n", e.what());
        } catch (const tovrane::Cancelled& e) {
            std::printf("err cancelled %s\n", e.what());
        } catch (const std::bad_alloc& e) {
            std::printf("err memory %s\n", e.what());
        }
        std::fflush(stdout);
    }
    return 0;
}
