// What the library's source files share and users do not see: Python's
// number formats (so that messages read as the Python package's) and the
// checks of triples.
#pragma once

#include <cstdint>
#include <string>

#include "tovrane/tovrane.hpp"

namespace tovrane::detail {

// Python's repr of a float (add_dot_0: "1.0"; complex parts omit it) and
// of a complex; c_format: one double through a printf format.
std::string py_float(double v, bool add_dot_0 = true);
std::string py_complex(const Complex& c);
std::string c_format(const char* fmt, double v);
std::string g_format(double v);

// The message of a tol outside [TOL_MIN, TOL_MAX) (the Python package's),
// or "".
std::string tol_problem(double tol);
// Triple i finite, or InvalidArgument.
void finite_triple(std::int64_t i, double rho, double z, double zp);
// Every rho below the distance limit (vx_check::VX_KRHO_MAX) for these
// media, with the Python package's message naming `name` (indexed unless
// scalar).
void rho_phase(const Media& media, std::int64_t n, const double* rho, const char* name,
               bool scalar);
// Finite, z >= 0 >= zp, R > 0 and the distance limit, first failure named.
void check_triples(const Media& media, std::int64_t n, const double* rho, const double* z,
                   const double* zp, bool scalar);

// n checked triples to tol as the Python package's exact path computes them
// (tovrane.six_batch(tol=...), the core's batch_to_tol_run): the same bits.
// A triple that does not converge is refused (IntegrationError), as there.
// Here, not in the table reader, so that one file compiles the core.
void exact(const Media& media, std::int64_t n, const double* rho, const double* z,
           const double* zp, double tol, int n_threads, Complex* out);

}  // namespace tovrane::detail
