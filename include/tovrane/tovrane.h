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
    TOVRANE_ERR_MEMORY = 4,      /* out of memory */
    TOVRANE_ERR_INTERNAL = 5     /* anything else (a bug: please report) */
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

/* The column path over concatenated columns (offsets: n_columns + 1
 * entries from 0 to the number of members). */
int tovrane_six_columns(double k_p, double k_m_re, double k_m_im, int64_t n_columns,
                        const double* rho, const int64_t* offsets, const double* z,
                        const double* zp, const tovrane_column_settings* settings, int n_threads,
                        tovrane_progress_fn progress, void* user, double* out);

/* The calling thread's last error message ("" when none); valid until the
 * thread's next call into this API. */
const char* tovrane_last_error(void);

/* The library's version, "major.minor.patch". */
const char* tovrane_version(void);

#ifdef __cplusplus
}
#endif

#endif
