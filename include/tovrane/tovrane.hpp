// tovrane's C++ API: the six near-interface Sommerfeld integrals
//     I_c = int_0^inf F_c(lam) J0(lam rho) dlam,   c = 0 .. 5,
// for a field point above (z >= 0) and a source point below (zp <= 0) the
// plane interface between an upper medium of real wavenumber k_p > 0 and a
// lower medium of complex wavenumber k_m (e^{+i omega t}: Im k_m <= 0).
//
// Two paths, each with the results of the Python package's low-level
// functions bit for bit at the same settings and Gauss rule:
//   * six_point / six_batch: the adaptive point path
//     (tovrane.near_interface_six_batch);
//   * six_columns: one fixed rule per column of equal rho
//     (tovrane.near_interface_six_columns).
// Accuracy on request: six_point, six_batch, six_columns and six_grid with
// a `tol` run the Python package's router to tol (far triples on the V
// contour, the others in columns certified by their rules' own estimates,
// or on the real-axis point path where it meets tol and costs less), bit
// for bit as tovrane.six_batch / six_columns / six_grid(tol=...).
//
// Errors: InvalidArgument (a std::invalid_argument) for bad input, checked
// before any work; IntegrationError (a std::runtime_error) when the point
// path gives up on a triple; Cancelled (a std::runtime_error) when a
// progress callback or cancel flag asked to stop; AccuracyError (a
// std::runtime_error) when tol could not be certified for some triples.
// Link tovrane::tovrane
// (docs/cpp.md).
#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrane {

using Complex = std::complex<double>;

// Number of integrals per triple; results are stored triple by triple,
// out[6 * i + c].
inline constexpr int NC = 6;

// Range of k_p and |k_m| (1/m): beyond it the kernels over- or underflow.
inline constexpr double K_MIN = 1e-100;
inline constexpr double K_MAX = 1e100;
// Largest Gauss size, bisection depth and column resolution p accepted.
inline constexpr int GAUSS_MAX = 64;
inline constexpr int DEPTH_MAX = 64;
inline constexpr int P_MAX = 20;
// Range of tol: [TOL_MIN, TOL_MAX).  Off the V contour the real-axis point
// path meets tol only from POINT_MIN_TOL up and for |k_m| <=
// POINT_MAX_CONTRAST k_p; elsewhere columns are certified by their rules.
// (The core's values; tovrane.cpp asserts them.)
inline constexpr double TOL_MIN = 1e-12;
inline constexpr double TOL_MAX = 1.0;
inline constexpr double POINT_MIN_TOL = 1e-8;
inline constexpr double POINT_MAX_CONTRAST = 25.0;

struct InvalidArgument : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
struct IntegrationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct Cancelled : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// tol could not be certified for some columns or triples (see TolOptions).
struct AccuracyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A file that cannot be opened (the text of Python's OSError: "[Errno N] ...").
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The two media, checked on construction with the Python package's rules
// and messages: k_p real, finite, in [K_MIN, K_MAX]; k_m finite, nonzero,
// |k_m| in [K_MIN, K_MAX], Im k_m <= 0, Re k_m >= 0, and not purely
// imaginary with |k_m| >= k_p (a surface-wave pole on the real axis).
struct Media {
    double k_p;
    Complex k_m;
    Media(double k_p, Complex k_m);
};

// A Gauss rule on [-1, 1]: nodes increasing, weights positive.
struct GaussRule {
    std::vector<double> x, w;
};

// The n-point Gauss-Legendre rule (1 <= n <= GAUSS_MAX), nodes and weights
// correctly rounded or within an ulp.  The Python package uses numpy's
// leggauss, whose weights are off by up to about 1e-12 (relative, 64
// points): the results then differ from the package's slightly (measured
// up to 5.5e-13 relative at the recommended settings, docs/cpp.md).
// To reproduce the package's high-level results bit for bit, pass numpy's
// rule as the settings' `rule`.
GaussRule gauss_legendre(int n);

// The point path's settings; the defaults are the package's recommended
// ones.  An empty `rule` means gauss_legendre(gauss); a non-empty one is
// used as given (and `gauss` is ignored).
struct PointSettings {
    double rtol = 1e-10;
    int gauss = 16;
    double lam_mult = 2.0;
    int depth = 20;
    double detour = 2.0;
    GaussRule rule;
};

// The column path's settings (2**p Gauss panels per interval), defaults
// recommended as above.
struct ColumnSettings {
    int p = 1;
    int gauss = 16;
    double lam_mult = 2.0;
    double detour = 2.0;
    GaussRule rule;
};

// Progress report of a long call: progress(done, total) is called with
// done = 0 before any work, then about every 50 ms from the calling thread
// while the work runs on a work thread, and with done = total at the end.
// Returning false cancels the call (Cancelled is thrown, the output is
// incomplete).  An exception from the callback cancels the call too and is
// re-thrown.  An empty function: no reports, the work runs on the calling
// thread's team directly.
using Progress = std::function<bool(std::int64_t done, std::int64_t total)>;

// The six integrals at one triple (point path).
std::array<Complex, NC> six_point(const Media& media, double rho, double z, double zp,
                                  const PointSettings& settings = {});

// The point path over n triples (rho[i], z[i], zp[i]); out holds 6 * n
// values.  n_threads <= 0 takes OpenMP's count; results do not depend on it.
void six_batch(const Media& media, std::int64_t n, const double* rho, const double* z,
               const double* zp, Complex* out, const PointSettings& settings = {},
               int n_threads = 0, const Progress& progress = {});

// Accuracy on request: every component within tol * max(|I_c|, sigma_c)
// (the Python package's metric, docs/accuracy.md), tol in [TOL_MIN,
// TOL_MAX) with the package's message.  The calls below run the package's
// router to tol (the core's column_tol.hpp), so their results are
// tovrane.six_batch / six_columns / six_grid(tol=...)'s bit for bit.
//
// The contour or rule that served a triple: the V contour or the real axis
// of the point path, or a column rule (none: not computed).
enum class Contour : std::int8_t { none = 0, v = 1, real = 2, column = 3 };
// The rule a column took: the point path for its members (p = -1), a
// real-axis or a V column rule.
enum class Rule : std::int8_t { point = 0, real = 1, v = 2 };

struct TolOptions {
    int n_threads = 0;  // <= 0: OpenMP's count; results do not depend on it
    // As for six_batch; done and total count triples (six_batch) or members.
    Progress progress;
    // Set (from any thread) to stop the call: Cancelled is thrown.
    const std::atomic<bool>* cancel = nullptr;
    // false: AccuracyError (after the work; out then holds the values) when
    // tol could not be certified for some column or triple (no rule up to
    // the last one met it and the point path has no estimate within tol
    // there: the Python package warns); true: such results are returned and
    // reported (promised 0, est NaN or above tol).
    bool allow_unpromised = false;
    // false: IntegrationError when some triple did not converge; true: its
    // row is NaN and its status says why (Python's on_failure="nan").
    bool nan_on_failure = false;
};

// A column of a tol call and the rule that served it: p (-1: the point
// path), Gauss points per panel (0: the point path), the rule's nodes, the
// estimated error est in the metric (tol for the point path where it meets
// tol; NaN or above tol: not certified).
struct ColumnReport {
    double rho;
    int p;
    int gauss;
    double nodes;
    double est;
    Rule rule;
};

// Per triple (six_batch) or member (six_columns, six_grid in out's order):
// status (0: converged; else the point path's code), contour, promised (tol
// met: the V's own estimate, or its column certified) and the point path's
// integrand evaluations (0 on a column rule); column_of: its column in
// `columns` (-1: served by the V point path before any column was formed).
// columns: six_batch: the columns of equal rho of the triples the V point
// path did not serve, in increasing rho; six_columns: the caller's columns;
// six_grid: one per rho.  n_unpromised counts triples (or members) not
// promised, n_failed those that did not converge.
struct TolReport {
    std::vector<std::int8_t> status;
    std::vector<Contour> contour;
    std::vector<std::uint8_t> promised;
    std::vector<std::int64_t> evals;
    std::vector<std::int64_t> column_of;
    std::vector<ColumnReport> columns;
    std::int64_t n_unpromised = 0;
    std::int64_t n_failed = 0;
};

// The six integrals at one triple to tol (AccuracyError where tol could not
// be certified, IntegrationError where the path did not converge).
std::array<Complex, NC> six_point(const Media& media, double rho, double z, double zp,
                                  double tol);

// Independent triples to tol, as tovrane.six_batch(tol=...): far triples
// near the interface on the V point path, the rest grouped into columns of
// equal rho, each certified by its rules or served by the point path where
// that meets tol and costs less.  out holds 6 * n values.
TolReport six_batch(const Media& media, std::int64_t n, const double* rho, const double* z,
                    const double* zp, double tol, Complex* out, const TolOptions& options = {});

// Concatenated columns (as six_columns below) to tol, each certified on its
// own as tovrane.six_columns(tol=...) certifies the columns it forms (the
// grids inside them summed by the grid kernel).  out holds 6 * n values.
TolReport six_columns(const Media& media, std::int64_t n_columns, const double* rho,
                      const std::int64_t* offsets, const double* z, const double* zp, double tol,
                      Complex* out, const TolOptions& options = {});

// A grid (as six_grid below) to tol, as tovrane.six_grid(tol=...): each
// rho's rule certified on the grid's four corners, or the point path.
TolReport six_grid(const Media& media, std::int64_t n_rho, const double* rho, std::int64_t n_z,
                   const double* z, std::int64_t n_zp, const double* zp, double tol, Complex* out,
                   const TolOptions& options = {});

// The column path over concatenated columns: column c has distance rho[c]
// and owns members offsets[c] .. offsets[c+1] - 1 of z and zp (offsets has
// n_columns + 1 entries, from 0 to the number of members n); out holds
// 6 * n values in the members' order.
void six_columns(const Media& media, std::int64_t n_columns, const double* rho,
                 const std::int64_t* offsets, const double* z, const double* zp, Complex* out,
                 const ColumnSettings& settings = {}, int n_threads = 0,
                 const Progress& progress = {});

// Grid columns (tovrane.six_grid at explicit settings): for every rho[i]
// all pairs of field heights z[j] and source heights zp[l] as one column of
// the column path, its rule made for the closest pair, summed as matrix
// products.  out holds n_rho * n_z * n_zp * 6 values,
// out[((i * n_z + j) * n_zp + l) * 6 + c].  Refused as six_grid refuses:
// rho finite and >= 0, z finite and >= 0, zp finite and <= 0, the distance
// limit, no coinciding pair.  A rule too large for memory throws
// std::bad_alloc (its message says which).
void six_grid(const Media& media, std::int64_t n_rho, const double* rho, std::int64_t n_z,
              const double* z, std::int64_t n_zp, const double* zp, Complex* out,
              const ColumnSettings& settings = {}, int n_threads = 0,
              const Progress& progress = {});

// A fill table written by the Python package (tovrane.FillTable.save),
// read trusting nothing in the file, with the checks and messages of
// FillTable.load: every member's npy header against its real size before
// anything is allocated, the SHA-256 checksum, every array against the
// builder's rules (the tree replayed, offsets as running sums, certified
// leaves only where the builder certifies them), the certificate's fields
// and its held-out errors recomputed bit for bit.  Then every certified
// leaf is re-checked at one point of its own against six_batch held to a
// tenth of the table's tol, as FillTable.load re-checks it.
//
// Errors of load: FileError (cannot open), InvalidArgument (not a valid
// table; the message is FillTable.load's ValueError text),
// IntegrationError (the exact path did not converge).
class FillTable {
public:
    static FillTable load(const std::string& path, int n_threads = 0);

    double k_p() const;
    Complex k_m() const;
    double rho_max() const;
    double z_max() const;
    double zp_min() const;
    double tol() const;
    std::int64_t nbytes() const;           // the compiled table, as FillTable.nbytes
    const std::string& certificate() const;  // JSON text

    // The six integrals at n triples into out (6 n values): FillTable.__call__'s
    // bits.  Triples in the table's certified leaves are looked up; the
    // others (outside the box, or in the uncertified corner) are computed
    // by six_batch to the table's tol.  Returns how many were computed so.
    // Triples are checked as six_batch checks them.
    std::int64_t eval(std::int64_t n, const double* rho, const double* z, const double* zp,
                      Complex* out, int n_threads = 0) const;

    struct Impl;

private:
    std::shared_ptr<const Impl> impl_;
};

// The library's version, "major.minor.patch".
const char* version();

}  // namespace tovrane
