/* Runs "point", "column", "grid", "table", "tol" and "coltol" commands on
 * stdin (the format of check_api.cpp) through tovrane's C API; prints "ok
 * VALUES" or "err CODE MESSAGE" (table: "ok NREF VALUES"; tol: "ok" and per
 * triple status, contour, promised, evals, then the values; coltol: "ok",
 * per member status and promised, per column est and p, then the values;
 * gridtol: the same for a grid).
 * "tolcancel KP KMR KMI TOL N rho.. z.. zp..": the cancel flag set before
 * the call. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tovrane/tovrane.h"

/* Reads whitespace-separated commands from stdin and runs each one through the tovrane C API,
   printing one line per command with every double as a hex float. Each branch first parses all its
   numbers through num, integer and nums into malloc'd arrays. It then makes a single API call and
   prints either the values or the return code with the library's error text, then frees its arrays
   and flushes. The table command is handled before the shared wave-number prefix because it starts
   with a path instead. */
static double num(void) {
    char t[128];
    /* Running out of input partway through a command ends the process with status 2 instead of
       printing an err line, so a truncated command is never half-run. */
    if (scanf("%127s", t) != 1) exit(2);
    return strtod(t, NULL);
}

static long long integer(void) {
    char t[128];
    if (scanf("%127s", t) != 1) exit(2);
    return strtoll(t, NULL, 10);
}

static double* nums(long long n) {
    /* At least one element is always allocated, so a zero or negative count still yields a pointer
       the caller can free; for n <= 0 nothing is read. */
    double* v = malloc(sizeof(double) * (size_t)(n > 0 ? n : 1));
    /* If allocation fails, the process ends with status 3. */
    if (v == NULL) exit(3);
    for (long long i = 0; i < n; ++i) v[i] = num();
    return v;
}

/* The defaults, then "NT FLAGS" (FLAGS 1: allow_unpromised, 2: nan_on_failure). */
static void read_tol_options(tovrane_tol_options* o) {
    /* The defaults are set first, so every option not read here keeps the library's value. */
    tovrane_tol_options_default(o);
    o->n_threads = (int)integer();
    const long long flags = integer();
    o->allow_unpromised = (flags & 1) != 0;
    o->nan_on_failure = (flags & 2) != 0;
}

/* A nonzero code prints the code and the tovrane_last_error text. On success out holds six complex
   values per triple as interleaved real and imaginary parts, hence 12 * n doubles. */
static void report(int rc, long long n, const double* out) {
    if (rc != TOVRANE_OK) {
        printf("err %d %s\n", rc, tovrane_last_error());
        return;
    }
    printf("ok");
    for (long long i = 0; i < 12 * n; ++i) printf(" %a", out[i]);
    printf("\n");
}

/* Column settings as given (a Gauss rule of its own where ng > 0) and the
 * thread count; the caller frees *gx and *gw. */
static int column_settings(tovrane_column_settings* s, double** gx, double** gw) {
    tovrane_column_settings_default(s);
    s->p = (int)integer();
    s->gauss = (int)integer();
    s->lam_mult = num();
    s->detour = num();
    const int nt = (int)integer();
    const long long ng = integer();
    *gx = nums(ng);
    *gw = nums(ng);
    /* Only a positive ng replaces the settings' rule, and gauss then becomes that node count. Both
       buffers exist either way, so the caller frees them unconditionally. */
    if (ng > 0) {
        s->gx = *gx;
        s->gw = *gw;
        s->gauss = (int)ng;
    }
    return nt;
}

int main(void) {
    char cmd[32];
    while (scanf("%31s", cmd) == 1) {
        if (strcmp(cmd, "table") == 0) {
            char path[4096];
            if (scanf("%4095s", path) != 1) exit(2);
            const int nt = (int)integer();
            const long long n = integer();
            double *rho = nums(n), *z = nums(n), *zp = nums(n);
            /* The extra element keeps the allocation nonzero when n is 0. */
            double* out = malloc(sizeof(double) * (size_t)(12 * n + 1));
            tovrane_table* table = NULL;
            int64_t n_ref = -1;
            int rc = tovrane_table_load(path, nt, &table);
            /* The evaluation runs only when the load succeeded; either failure code falls through
               to report, which prints it. */
            if (rc == TOVRANE_OK) rc = tovrane_table_eval(table, n, rho, z, zp, nt, out, &n_ref);
            if (rc == TOVRANE_OK) {
                printf("ok %lld", (long long)n_ref);
                for (long long i = 0; i < 12 * n; ++i) printf(" %a", out[i]);
                printf("\n");
            } else {
                report(rc, n, out);
            }
            tovrane_table_free(table);
            free(rho), free(z), free(zp), free(out);
            fflush(stdout);
            continue;
        }
        /* Every command other than table starts with KP and the real and imaginary parts of KM. */
        const double k_p = num(), kr = num(), ki = num();
        if (strcmp(cmd, "coltol") == 0 || strcmp(cmd, "gridtol") == 0) {
            /* coltol and gridtol differ at the first character, so 'g' marks the grid form. */
            const int grid = cmd[0] == 'g';
            tovrane_tol_options o;
            const double tol = num();
            read_tol_options(&o);
            const long long nc = integer(); /* columns, or the grid's rho */
            double* rho = nums(nc);
            int64_t* off = NULL;
            long long nz = 0, nzp = 0, n;
            double *z, *zp;
            if (grid) {
                nz = integer();
                z = nums(nz);
                nzp = integer();
                zp = nums(nzp);
                /* A grid has one triple per (rho, z, zp) combination; for example, 2 rho, 3 z and
                   4 zp values give 24 triples. */
                n = nc * nz * nzp;
            } else {
                off = malloc(sizeof(int64_t) * (size_t)(nc + 1));
                for (long long c = 0; c <= nc; ++c) off[c] = integer();
                /* The last of the nc + 1 offsets is the total number of members across all
                   columns. */
                n = off[nc];
                z = nums(n);
                zp = nums(n);
            }
            double* out = malloc(sizeof(double) * (size_t)(12 * n + 1));
            /* Two byte planes of n entries each: status at st and promised at st + n, printed as
               pairs below. */
            int8_t* st = malloc((size_t)(2 * n + 1));
            double* est = malloc(sizeof(double) * (size_t)(nc + 1));
            int* p = malloc(sizeof(int) * (size_t)(nc + 1));
            const int rc = grid ? tovrane_six_grid_tol(k_p, kr, ki, nc, rho, nz, z, nzp, zp, tol,
                                                       &o, out, st, st + n, est, p)
                                : tovrane_six_columns_tol(k_p, kr, ki, nc, rho, off, z, zp, tol,
                                                          &o, out, st, st + n, est, p);
            if (rc == TOVRANE_OK) {
                printf("ok");
                for (long long i = 0; i < n; ++i) printf(" %d %d", st[i], st[n + i]);
                for (long long c = 0; c < nc; ++c) printf(" %a %d", est[c], p[c]);
                for (long long i = 0; i < 12 * n; ++i) printf(" %a", out[i]);
                printf("\n");
            } else {
                report(rc, n, out);
            }
            free(rho), free(off), free(z), free(zp), free(out), free(st), free(est), free(p);
        } else if (strcmp(cmd, "tol") == 0 || strcmp(cmd, "tolcancel") == 0) {
            /* The flag is already set, so tolcancel tests a call that is cancelled before it
               starts. */
            const int cancelled = 1;
            tovrane_tol_options o;
            const double tol = num();
            /* "tol" ends at index 3, while "tolcancel" has a letter there. */
            if (cmd[3] == 0) {
                read_tol_options(&o);
            } else {
                tovrane_tol_options_default(&o);
                o.cancel = &cancelled;
            }
            const long long n = integer();
            double *rho = nums(n), *z = nums(n), *zp = nums(n);
            double* out = malloc(sizeof(double) * (size_t)(12 * n + 1));
            /* Three byte planes of n entries each: status, contour and promised, at st, st + n and
               st + 2 * n. */
            int8_t* st = malloc((size_t)(3 * n + 1));
            int64_t* ev = malloc(sizeof(int64_t) * (size_t)(n + 1));
            const int rc = tovrane_six_batch_tol(k_p, kr, ki, n, rho, z, zp, tol, &o, out, st,
                                                 st + n, st + 2 * n, ev);
            if (rc == TOVRANE_OK) {
                printf("ok");
                for (long long i = 0; i < n; ++i)
                    printf(" %d %d %d %lld", st[i], st[n + i], st[2 * n + i], (long long)ev[i]);
                for (long long i = 0; i < 12 * n; ++i) printf(" %a", out[i]);
                printf("\n");
            } else {
                report(rc, n, out);
            }
            free(rho), free(z), free(zp), free(out), free(st), free(ev);
        } else if (cmd[0] == 'p') {
            tovrane_point_settings s;
            tovrane_point_settings_default(&s);
            s.rtol = num();
            s.gauss = (int)integer();
            s.lam_mult = num();
            s.depth = (int)integer();
            s.detour = num();
            const int nt = (int)integer();
            const long long ng = integer();
            double* gx = nums(ng);
            double* gw = nums(ng);
            if (ng > 0) {
                s.gx = gx;
                s.gw = gw;
                s.gauss = (int)ng;
            }
            const long long n = integer();
            double *rho = nums(n), *z = nums(n), *zp = nums(n);
            double* out = malloc(sizeof(double) * (size_t)(12 * n + 1));
            report(tovrane_six_batch(k_p, kr, ki, n, rho, z, zp, &s, nt, NULL, NULL, out), n, out);
            free(gx), free(gw), free(rho), free(z), free(zp), free(out);
        } else if (cmd[0] == 'g') {
            tovrane_column_settings s;
            double *gx, *gw;
            const int nt = column_settings(&s, &gx, &gw);
            const long long nr = integer();
            double* rho = nums(nr);
            const long long nz = integer();
            double* z = nums(nz);
            const long long nzp = integer();
            double* zp = nums(nzp);
            const long long n = nr * nz * nzp;
            double* out = malloc(sizeof(double) * (size_t)(12 * n + 1));
            report(tovrane_six_grid(k_p, kr, ki, nr, rho, nz, z, nzp, zp, &s, nt, NULL, NULL, out),
                   n, out);
            free(gx), free(gw), free(rho), free(z), free(zp), free(out);
        } else {
            tovrane_column_settings s;
            double *gx, *gw;
            const int nt = column_settings(&s, &gx, &gw);
            const long long nc = integer();
            double* rho = nums(nc);
            int64_t* off = malloc(sizeof(int64_t) * (size_t)(nc + 1));
            for (long long c = 0; c <= nc; ++c) off[c] = integer();
            const long long n = off[nc];
            double *z = nums(n), *zp = nums(n);
            double* out = malloc(sizeof(double) * (size_t)(12 * n + 1));
            report(tovrane_six_columns(k_p, kr, ki, nc, rho, off, z, zp, &s, nt, NULL, NULL, out),
                   n, out);
            free(gx), free(gw), free(rho), free(off), free(z), free(zp), free(out);
        }
        /* Flushing after each command lets a reader on the pipe see each line as soon as it is
           written. */
        fflush(stdout);
    }
    return 0;
}
