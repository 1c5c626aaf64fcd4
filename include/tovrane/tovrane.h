/* tovrane's C API: the batch functions of tovrane/tovrane.hpp for C and
 * Fortran callers (link tovrane::tovrane_c; docs/cpp.md).
 *
 * Every function returns TOVRANE_OK or an error code; the message of the
 * calling thread's last error is tovrane_last_error().  Nothing is thrown
 * across this boundary.  Complex values are stored as (re, im) pairs of
 * doubles, the layout of C99 double _Complex and Fortran complex(c_double):
 * out holds 12 * n doubles, triple by triple, integral by integral. */
#ifndef TOVRANE_TOVRANE_H
#define TOVRANE_TOVRANE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TOVRANE_OK = 0,
    TOVRANE_ERR_INVALID = 1,     /* bad input; nothing was computed */
    TOVRANE_ERR_INTEGRATION = 2, /* the point path gave up on a triple */
    TOVRANE_ERR_CANCELLED = 3,   /* the progress callback returned 0 */
    TOVRANE_ERR_MEMORY = 4,      /* out of memory, or a column rule too large for it */
    TOVRANE_ERR_INTERNAL = 5,    /* anything else (a bug: please report) */
    TOVRANE_ERR_FILE = 6,        /* a file could not be opened */
    TOVRANE_ERR_ACCURACY = 7     /* tol could not be certified for some columns */
};

/* What served a triple of a tol call: the point path's V contour or real
 * axis, or a column rule (NONE: not computed). */
enum {
    TOVRANE_CONTOUR_NONE = 0,
    TOVRANE_CONTOUR_V = 1,
    TOVRANE_CONTOUR_REAL = 2,
    TOVRANE_CONTOUR_COLUMN = 3
};

/* The point path's settings.  gx and gw: NULL for the gauss-point
 * Gauss-Legendre rule, or a rule of gauss points given by the caller. */
typedef struct {
    double rtol;
    int gauss;
    double lam_mult;
    int depth;
    double detour;
    const double* gx;
    const double* gw;
} tovrane_point_settings;

/* The column path's settings, gx/gw as above. */
typedef struct {
    int p;
    int gauss;
    double lam_mult;
    double detour;
    const double* gx;
    const double* gw;
} tovrane_column_settings;

/* Progress callback: called with done = 0 first, then periodically, then
 * with done = total; return nonzero to go on, 0 to cancel. */
typedef int (*tovrane_progress_fn)(int64_t done, int64_t total, void* user);

/* The recommended settings. */
void tovrane_point_settings_default(tovrane_point_settings* s);
void tovrane_column_settings_default(tovrane_column_settings* s);

/* The point path over n triples.  settings NULL: the recommended ones;
 * n_threads <= 0: OpenMP's count; progress may be NULL. */
int tovrane_six_batch(double k_p, double k_m_re, double k_m_im, int64_t n, const double* rho,
                      const double* z, const double* zp, const tovrane_point_settings* settings,
                      int n_threads, tovrane_progress_fn progress, void* user, double* out);

/* Options of tovrane_six_batch_tol (tovrane::TolOptions).  cancel: NULL, or
 * an int another thread sets to nonzero (with an atomic store) to stop the
 * call; allow_unpromised, nan_on_failure: 0 or 1. */
typedef struct {
    int n_threads;
    tovrane_progress_fn progress;
    void* user;
    const int* cancel;
    int allow_unpromised;
    int nan_on_failure;
} tovrane_tol_options;

/* The defaults: OpenMP's thread count, no progress, no cancel flag, strict. */
void tovrane_tol_options_default(tovrane_tol_options* options);

/* Triples to tol (tovrane::six_batch with tol, as tovrane.six_batch(tol=...)):
 * tol in [1e-12, 1).  options NULL: the defaults.  Per triple (each array
 * may be NULL): status (0: converged), contour (TOVRANE_CONTOUR_*), promised
 * (1: tol met, by the V's estimate or a certified column) and integrand
 * evaluations.  TOVRANE_ERR_ACCURACY when tol could not be certified for
 * some triples and allow_unpromised is 0 (out holds the values, the
 * per-triple arrays are not filled). */
int tovrane_six_batch_tol(double k_p, double k_m_re, double k_m_im, int64_t n, const double* rho,
                          const double* z, const double* zp, double tol,
                          const tovrane_tol_options* options, double* out, int8_t* status,
                          int8_t* contour, int8_t* promised, int64_t* evals);

/* Concatenated columns to tol (tovrane::six_columns with tol), as
 * tovrane_six_batch_tol per member; per column (each may be NULL): est,
 * the estimated error in the metric (NaN or above tol: not certified), and
 * p, the rule's resolution (-1: the point path served the column). */
int tovrane_six_columns_tol(double k_p, double k_m_re, double k_m_im, int64_t n_columns,
                            const double* rho, const int64_t* offsets, const double* z,
                            const double* zp, double tol, const tovrane_tol_options* options,
                            double* out, int8_t* status, int8_t* promised, double* est, int* p);

/* A grid to tol (tovrane::six_grid with tol): out as tovrane_six_grid's,
 * per member status and promised, per rho est and p (each may be NULL). */
int tovrane_six_grid_tol(double k_p, double k_m_re, double k_m_im, int64_t n_rho,
                         const double* rho, int64_t n_z, const double* z, int64_t n_zp,
                         const double* zp, double tol, const tovrane_tol_options* options,
                         double* out, int8_t* status, int8_t* promised, double* est, int* p);

/* The column path over concatenated columns (offsets: n_columns + 1
 * entries from 0 to the number of members). */
int tovrane_six_columns(double k_p, double k_m_re, double k_m_im, int64_t n_columns,
                        const double* rho, const int64_t* offsets, const double* z,
                        const double* zp, const tovrane_column_settings* settings, int n_threads,
                        tovrane_progress_fn progress, void* user, double* out);

/* Grid columns (tovrane.six_grid at explicit settings): for every rho[i]
 * all pairs (z[j], zp[l]); out holds 12 * n_rho * n_z * n_zp doubles,
 * member (i, j, l) at 12 * ((i * n_z + j) * n_zp + l). */
int tovrane_six_grid(double k_p, double k_m_re, double k_m_im, int64_t n_rho, const double* rho,
                     int64_t n_z, const double* z, int64_t n_zp, const double* zp,
                     const tovrane_column_settings* settings, int n_threads,
                     tovrane_progress_fn progress, void* user, double* out);

/* A fill table written by the Python package (FillTable.save); see
 * tovrane::FillTable in tovrane/tovrane.hpp for the checks of a load. */
typedef struct tovrane_table tovrane_table;

/* Reads, checks and re-checks the table at path into *table (NULL on
 * error); free it with tovrane_table_free.  n_threads: of the re-check. */
int tovrane_table_load(const char* path, int n_threads, tovrane_table** table);

/* The six integrals at n triples into out (12 * n doubles): looked up in
 * the table, or computed to its tol where it does not answer (their count
 * into *n_reference unless NULL). */
int tovrane_table_eval(const tovrane_table* table, int64_t n, const double* rho, const double* z,
                       const double* zp, int n_threads, double* out, int64_t* n_reference);

/* The table's media, box and tol (any pointer may be NULL). */
int tovrane_table_info(const tovrane_table* table, double* k_p, double* k_m_re, double* k_m_im,
                       double* rho_max, double* z_max, double* zp_min, double* tol);

/* Frees a table (NULL: nothing). */
void tovrane_table_free(tovrane_table* table);

/* The calling thread's last error message ("" when none); valid until the
 * thread's next call into this API. */
const char* tovrane_last_error(void);

/* The library's version, "major.minor.patch". */
const char* tovrane_version(void);

#ifdef __cplusplus
}
#endif

#endif
