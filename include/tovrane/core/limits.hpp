// Limits and messages: the input rules every entry applies before any work
// (each throws std::invalid_argument with a fixed message on the first
// failure), the detailed wording of a refused triple, and the point path's
// budgets.  Bindings and C++ callers check through these, never a copy.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace vx_check {

inline constexpr const char* VX_MSG_HEIGHTS = "need z >= 0 >= zp";
inline constexpr const char* VX_MSG_R = "need R > 0";
inline constexpr const char* VX_MSG_GAUSS = "bad Gauss rule";
inline constexpr const char* VX_MSG_SAME_LENGTH = "rho, z and zp must have the same length";

// The point path's refusals of a batch (a triple past its budgets).
inline constexpr const char* VX_MSG_WORK_BUDGET =
    "adaptive refinement exceeded its work budget (rtol too small for this triple, or depth too "
    "large)";
inline constexpr const char* VX_MSG_RAY_BUDGET =
    "rotated tail did not go quiet inside the panel budget";

inline constexpr const char* VX_MSG_MEDIUM =
    "need Im k_m <= 0 and Re k_m >= 0 (e^{+i omega t} convention: a lossy lower medium has "
    "Im k_m < 0)";

enum Fault { FAULT_NONE = 0, FAULT_HEIGHTS = 1, FAULT_R = 2 };

// max(k_p, |k_m|) rho must stay below 2**52: from there on the spacing of
// doubles near rho exceeds 1 / max(k_p, |k_m|), the phase lam rho of the
// integrand is not resolved to one radian and no digit is meaningful.  The
// Python package's _settings.KRHO_MAX is this value (tests compare them).
inline constexpr double VX_KRHO_MAX = 4503599627370496.0;  // 2**52

// The range of tol, the per-component accuracy asked of the tol-driven
// calls (point path, tables): [VX_TOL_MIN, VX_TOL_MAX).  The Python
// package's _settings.TOL_MIN and TOL_MAX are these values (tests compare
// them; that module imports nothing compiled).
inline constexpr double VX_TOL_MIN = 1e-12;
inline constexpr double VX_TOL_MAX = 1.0;
// The compiled entries' own check of it (the public functions word theirs).
inline void tol_range(double tol) {
    if (!(VX_TOL_MIN <= tol && tol < VX_TOL_MAX))
        throw std::invalid_argument("need TOL_MIN <= tol < TOL_MAX");
}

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

inline void members(std::int64_t nc, const double* rho, const long* off, const double* z,
                    const double* zp) {
    Fault f = FAULT_NONE;
    if (first_bad_member(nc, rho, off, z, zp, &f) >= 0) throw std::invalid_argument(fault_message(f));
}

// Concatenated columns: nc columns, offsets (n_offsets entries) into n
// members with n_zp source heights.  Checked before any offset is used.
inline void column_offsets(std::int64_t nc, std::int64_t n_offsets, std::int64_t n,
                           std::int64_t n_zp, const long* ob) {
    if (n_offsets != nc + 1) throw std::invalid_argument("offsets must have len(rho) + 1 entries");
    if (n_zp != n) throw std::invalid_argument("z and zp must have the same length");
    if (ob[0] != 0 || ob[nc] != n) throw std::invalid_argument("offsets must span 0 .. len(z)");
    for (std::int64_t c = 0; c < nc; ++c)
        if (ob[c + 1] < ob[c]) throw std::invalid_argument("offsets must be non-decreasing");
}

// Largest p of a column rule (2**p panels per contour interval), for the
// real-axis and the V rules alike; the private module exports it as P_MAX.
inline constexpr int VX_P_MAX = 20;

// The column rule's settings.  A real-axis end that is not finite and
// positive would make the ray edges and the subdivision of the rule run
// forever.
inline void column_settings(double k_p, const std::complex<double>& k_m, double lam_mult, int p) {
    if (p < 0 || p > VX_P_MAX) throw std::invalid_argument("column p out of range");
    const double kk = std::max(std::abs(k_m), k_p);
    const double lam_top = kk * lam_mult;
    if (!(std::isfinite(lam_top) && lam_top > 0.0))
        throw std::invalid_argument(
            "lam_mult must be finite and > 0 (lam_mult * max(k_p, |k_m|) is the real-axis end)");
}

}  // namespace vx_check

namespace vx_core {

// The refusal of triple i in full: which rule it breaks and its values.
inline std::string fault_detail(std::int64_t i, double rho, double z, double zp, vx_check::Fault f) {
    char buf[256];
    if (f == vx_check::FAULT_HEIGHTS)
        std::snprintf(buf, sizeof buf,
                      "need z >= 0 >= zp (field point above, source below the interface): "
                      "triple %lld has z = %.17g, zp = %.17g",
                      static_cast<long long>(i), z, zp);
    else
        std::snprintf(buf, sizeof buf,
                      "need R > 0 (R = sqrt(rho^2 + (z - zp)^2), the distance between field and "
                      "source point, and rho >= 0): triple %lld has rho = %.17g, z = %.17g, zp = %.17g",
                      static_cast<long long>(i), rho, z, zp);
    return buf;
}

}  // namespace vx_core

namespace vx680 {

inline constexpr int VX_MAX_RAY_PANELS = 90;

// Integrand evaluations one triple may spend (about 5 s of work); a typical
// triple needs a few thousand, a far-field one at rho ~ 1e5 a few million.
inline constexpr long VX_MAX_EVALS = 1L << 25;

// Bisection levels actually used, whatever budget the caller asks for.  A
// panel halved 64 times is narrower than the spacing of doubles around it,
// so deeper levels cannot change a result; they could only exhaust the
// thread's stack (one frame per level, depth-first).
inline constexpr int VX_MAX_DEPTH = 64;

}  // namespace vx680
