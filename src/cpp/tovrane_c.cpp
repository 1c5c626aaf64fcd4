// The C API of tovrane/tovrane.h: the C++ API's calls with every exception
// turned into an error code and the calling thread's last message.

#include "tovrane/tovrane.h"

#include <atomic>
#include <complex>
#include <exception>
#include <new>
#include <string>
#include <typeinfo>

#include "tovrane/tovrane.hpp"

// Opaque handle that C callers hold. tovrane_table_load creates it with new and tovrane_table_free
// deletes it, so the FillTable inside lives exactly as long as the handle.
struct tovrane_table {
    tovrane::FillTable table;
};

namespace {

// There is one message per thread, so calls on different threads never overwrite each other's
// text. guarded clears it on entry, so after a successful call tovrane_last_error returns an empty
// string.
thread_local std::string last_error;

// Stores what and returns code unchanged. If copying the text throws, the message is left empty
// instead, so no exception ever escapes a catch handler of guarded.
int fail(int code, const char* what) {
    try {
        last_error = what;
    } catch (...) {
        last_error.clear();
    }
    return code;
}

// Runs call() and maps what it throws to a code.
template <class Call>
int guarded(const Call& call) {
    // Cleared before the call so a message from an earlier failure is never reported for this one.
    last_error.clear();
    try {
        // The library's own exception types are caught before std::bad_alloc and std::exception,
        // so each keeps its own code even if it derives from std::exception. Moving the
        // std::exception handler above them would turn them all into TOVRANE_ERR_INTERNAL.
        call();
        return TOVRANE_OK;
    } catch (const tovrane::InvalidArgument& e) {
        return fail(TOVRANE_ERR_INVALID, e.what());
    } catch (const tovrane::IntegrationError& e) {
        return fail(TOVRANE_ERR_INTEGRATION, e.what());
    } catch (const tovrane::Cancelled& e) {
        return fail(TOVRANE_ERR_CANCELLED, e.what());
    } catch (const tovrane::FileError& e) {
        return fail(TOVRANE_ERR_FILE, e.what());
    } catch (const tovrane::AccuracyError& e) {
        return fail(TOVRANE_ERR_ACCURACY, e.what());
    } catch (const std::bad_alloc& e) {
        // A rule too large for memory is refused before it is allocated and
        // says what to reduce; a failed allocation itself says only its type.
        const bool plain = typeid(e) == typeid(std::bad_alloc);
        // typeid compares the exact dynamic type, so only a plain std::bad_alloc gets the fixed
        // text; any derived type passes its own what() through.
        return fail(TOVRANE_ERR_MEMORY, plain ? "out of memory" : e.what());
    } catch (const std::exception& e) {
        return fail(TOVRANE_ERR_INTERNAL, e.what());
    } catch (...) {
        // Anything not derived from std::exception still yields a code, so no exception crosses
        // into C.
        return fail(TOVRANE_ERR_INTERNAL, "unknown error");
    }
}

// Builds a caller-supplied Gauss rule. Both pointers NULL means an empty rule and one NULL is an
// error. gauss is range-checked before gx and gw are read, each for exactly gauss values: gauss 5
// copies gx[0..4] and gw[0..4].
tovrane::GaussRule given_rule(int gauss, const double* gx, const double* gw) {
    tovrane::GaussRule r;
    if (gx == nullptr && gw == nullptr) return r;
    if (gx == nullptr || gw == nullptr)
        throw tovrane::InvalidArgument("gx and gw must both be given or both be NULL");
    if (gauss < 1 || gauss > tovrane::GAUSS_MAX)
        throw tovrane::InvalidArgument("gauss must be in 1 .. " +
                                       std::to_string(tovrane::GAUSS_MAX) + " points, got " +
                                       std::to_string(gauss));
    r.x.assign(gx, gx + gauss);
    r.w.assign(gw, gw + gauss);
    return r;
}

// NULL settings give the defaults of tovrane::PointSettings; otherwise every field is copied.
// given_rule may throw, so this runs only inside guarded.
tovrane::PointSettings point_settings_of(const tovrane_point_settings* settings) {
    tovrane::PointSettings s;
    if (settings != nullptr) {
        s.rtol = settings->rtol;
        s.gauss = settings->gauss;
        s.lam_mult = settings->lam_mult;
        s.depth = settings->depth;
        s.detour = settings->detour;
        s.rule = given_rule(settings->gauss, settings->gx, settings->gw);
    }
    return s;
}

tovrane::ColumnSettings column_settings_of(const tovrane_column_settings* settings) {
    tovrane::ColumnSettings s;
    if (settings != nullptr) {
        s.p = settings->p;
        s.gauss = settings->gauss;
        s.lam_mult = settings->lam_mult;
        s.detour = settings->detour;
        s.rule = given_rule(settings->gauss, settings->gx, settings->gw);
    }
    return s;
}

// Returns an empty Progress when fn is NULL. Otherwise it returns a callable that passes user
// through and treats any nonzero return as "go on".
tovrane::Progress progress_of(tovrane_progress_fn fn, void* user) {
    if (fn == nullptr) return {};
    return [fn, user](std::int64_t done, std::int64_t total) { return fn(done, total, user) != 0; };
}

// The C options as tovrane::TolOptions.  The caller's cancel int is read
// at every report and passed on to `flag`, which the next check sees.
tovrane::TolOptions tol_options(const tovrane_tol_options* options, std::atomic<bool>& flag) {
    tovrane::TolOptions o;
    if (options == nullptr) return o;
    o.n_threads = options->n_threads;
    o.allow_unpromised = options->allow_unpromised != 0;
    o.nan_on_failure = options->nan_on_failure != 0;
    const tovrane_progress_fn fn = options->progress;
    void* user = options->user;
    const int* cancel = options->cancel;
    if (cancel != nullptr) {
        // Read once up front so a cancel already set before the call is honoured at the first
        // check, not only after the first report. Relaxed loads suffice because only the flag's
        // value is used.
        flag = __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0;
        // o.cancel and the progress lambda both refer to flag, which tol_call keeps alive for the
        // whole call; the returned options must not outlive it.
        o.cancel = &flag;
    }
    if (fn != nullptr || cancel != nullptr)
        o.progress = [fn, user, cancel, &flag](std::int64_t done, std::int64_t total) {
            if (cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0) flag = true;
            // With no callback the report always says "go on", so only the cancel int can stop the
            // work.
            return fn == nullptr || fn(done, total, user) != 0;
        };
    return o;
}

// A tol call's report into the caller's arrays (each may be NULL).
void copy_report(const tovrane::TolReport& rep, int8_t* status, int8_t* contour,
                 int8_t* promised, int64_t* evals, double* est, int* p) {
    // status fixes the count, and contour, promised and evals are read at the same index. Each
    // caller array that is given must hold that many entries.
    for (std::size_t i = 0; i < rep.status.size(); ++i) {
        if (status != nullptr) status[i] = rep.status[i];
        if (contour != nullptr) contour[i] = static_cast<int8_t>(rep.contour[i]);
        if (promised != nullptr) promised[i] = static_cast<int8_t>(rep.promised[i]);
        if (evals != nullptr) evals[i] = rep.evals[i];
    }
    // est and p get one value per column.
    for (std::size_t c = 0; c < rep.columns.size(); ++c) {
        if (est != nullptr) est[c] = rep.columns[c].est;
        if (p != nullptr) p[c] = rep.columns[c].p;
    }
}

// Reads the caller's doubles as complex values, real part then imaginary part.
// std::complex<double> arrays have that layout by the language rule, so out holds two doubles per
// value.
std::complex<double>* as_complex(double* out) { return reinterpret_cast<std::complex<double>*>(out); }

// A call to tol: call(media, options) under guarded, its report copied out.
template <class Call>
int tol_call(double k_p, double k_m_re, double k_m_im, const tovrane_tol_options* options,
             const Call& call) {
    // Media is built inside guarded so invalid wave numbers become an error code. flag is declared
    // before the options so the pointers into it stay valid for the call.
    return guarded([&] {
        const tovrane::Media media(k_p, {k_m_re, k_m_im});
        std::atomic<bool> flag{false};
        call(media, tol_options(options, flag));
    });
}

}  // namespace

extern "C" {

// Fills only the defaults of tovrane::TolOptions plus NULL progress, user and cancel. The braces
// fill tovrane_tol_options in its declared field order.
void tovrane_tol_options_default(tovrane_tol_options* options) {
    if (options == nullptr) return;
    const tovrane::TolOptions d;
    *options = {d.n_threads, nullptr, nullptr, nullptr, d.allow_unpromised, d.nan_on_failure};
}

int tovrane_six_batch_tol(double k_p, double k_m_re, double k_m_im, int64_t n, const double* rho,
                          const double* z, const double* zp, double tol,
                          const tovrane_tol_options* options, double* out, int8_t* status,
                          int8_t* contour, int8_t* promised, int64_t* evals) {
    // The batch form reports per-point contour and evaluation counts; est and p are left
    // untouched.
    return tol_call(k_p, k_m_re, k_m_im, options, [&](const auto& media, const auto& o) {
        copy_report(tovrane::six_batch(media, n, rho, z, zp, tol, as_complex(out), o), status,
                    contour, promised, evals, nullptr, nullptr);
    });
}

int tovrane_six_columns_tol(double k_p, double k_m_re, double k_m_im, int64_t n_columns,
                            const double* rho, const int64_t* offsets, const double* z,
                            const double* zp, double tol, const tovrane_tol_options* options,
                            double* out, int8_t* status, int8_t* promised, double* est, int* p) {
    // Columns and grid report per-column est and p instead of contour and evals.
    return tol_call(k_p, k_m_re, k_m_im, options, [&](const auto& media, const auto& o) {
        copy_report(tovrane::six_columns(media, n_columns, rho, offsets, z, zp, tol,
                                         as_complex(out), o),
                    status, nullptr, promised, nullptr, est, p);
    });
}

int tovrane_six_grid_tol(double k_p, double k_m_re, double k_m_im, int64_t n_rho,
                         const double* rho, int64_t n_z, const double* z, int64_t n_zp,
                         const double* zp, double tol, const tovrane_tol_options* options,
                         double* out, int8_t* status, int8_t* promised, double* est, int* p) {
    return tol_call(k_p, k_m_re, k_m_im, options, [&](const auto& media, const auto& o) {
        copy_report(tovrane::six_grid(media, n_rho, rho, n_z, z, n_zp, zp, tol, as_complex(out), o),
                    status, nullptr, promised, nullptr, est, p);
    });
}

// The braces follow tovrane_point_settings' field order; gx and gw set to NULL select no given
// rule.
void tovrane_point_settings_default(tovrane_point_settings* s) {
    if (s == nullptr) return;
    const tovrane::PointSettings d;
    *s = {d.rtol, d.gauss, d.lam_mult, d.depth, d.detour, nullptr, nullptr};
}

// Same for column settings: gx and gw are NULL.
void tovrane_column_settings_default(tovrane_column_settings* s) {
    if (s == nullptr) return;
    const tovrane::ColumnSettings d;
    *s = {d.p, d.gauss, d.lam_mult, d.detour, nullptr, nullptr};
}

int tovrane_six_batch(double k_p, double k_m_re, double k_m_im, int64_t n, const double* rho,
                      const double* z, const double* zp, const tovrane_point_settings* settings,
                      int n_threads, tovrane_progress_fn progress, void* user, double* out) {
    // The settings conversion and the progress wrapper run inside guarded, so a bad rule is
    // reported as a code like any other argument error.
    return guarded([&] {
        const tovrane::Media media(k_p, {k_m_re, k_m_im});
        tovrane::six_batch(media, n, rho, z, zp, reinterpret_cast<std::complex<double>*>(out),
                           point_settings_of(settings), n_threads, progress_of(progress, user));
    });
}

int tovrane_six_columns(double k_p, double k_m_re, double k_m_im, int64_t n_columns,
                        const double* rho, const int64_t* offsets, const double* z,
                        const double* zp, const tovrane_column_settings* settings, int n_threads,
                        tovrane_progress_fn progress, void* user, double* out) {
    return guarded([&] {
        const tovrane::Media media(k_p, {k_m_re, k_m_im});
        tovrane::six_columns(media, n_columns, rho, offsets, z, zp,
                             reinterpret_cast<std::complex<double>*>(out),
                             column_settings_of(settings), n_threads, progress_of(progress, user));
    });
}

int tovrane_six_grid(double k_p, double k_m_re, double k_m_im, int64_t n_rho, const double* rho,
                     int64_t n_z, const double* z, int64_t n_zp, const double* zp,
                     const tovrane_column_settings* settings, int n_threads,
                     tovrane_progress_fn progress, void* user, double* out) {
    return guarded([&] {
        const tovrane::Media media(k_p, {k_m_re, k_m_im});
        tovrane::six_grid(media, n_rho, rho, n_z, z, n_zp, zp,
                          reinterpret_cast<std::complex<double>*>(out), column_settings_of(settings),
                          n_threads, progress_of(progress, user));
    });
}

int tovrane_table_load(const char* path, int n_threads, tovrane_table** table) {
    // Cleared first so that on any failure the caller's pointer is NULL rather than left stale.
    if (table != nullptr) *table = nullptr;
    return guarded([&] {
        if (path == nullptr || table == nullptr)
            throw tovrane::InvalidArgument("path and table must not be NULL");
        *table = new tovrane_table{tovrane::FillTable::load(path, n_threads)};
    });
}

int tovrane_table_eval(const tovrane_table* table, int64_t n, const double* rho, const double* z,
                       const double* zp, int n_threads, double* out, int64_t* n_reference) {
    return guarded([&] {
        if (table == nullptr) throw tovrane::InvalidArgument("table must not be NULL");
        // m is the number of points that FillTable::eval computed by the exact path instead of the
        // table.
        const std::int64_t m = table->table.eval(
            n, rho, z, zp, reinterpret_cast<std::complex<double>*>(out), n_threads);
        if (n_reference != nullptr) *n_reference = m;
    });
}

int tovrane_table_info(const tovrane_table* table, double* k_p, double* k_m_re, double* k_m_im,
                       double* rho_max, double* z_max, double* zp_min, double* tol) {
    return guarded([&] {
        if (table == nullptr) throw tovrane::InvalidArgument("table must not be NULL");
        const tovrane::FillTable& t = table->table;
        // values and dest are in the same order, so each non-NULL pointer gets its own quantity;
        // NULL pointers are skipped.
        const double values[] = {t.k_p(), t.k_m().real(), t.k_m().imag(), t.rho_max(),
                                 t.z_max(), t.zp_min(), t.tol()};
        double* const dest[] = {k_p, k_m_re, k_m_im, rho_max, z_max, zp_min, tol};
        for (int i = 0; i < 7; ++i)
            if (dest[i] != nullptr) *dest[i] = values[i];
    });
}

// delete of NULL does nothing, so freeing a NULL handle is allowed.
void tovrane_table_free(tovrane_table* table) { delete table; }

// The pointer stays valid until the next call on this thread changes last_error.
const char* tovrane_last_error(void) { return last_error.c_str(); }

const char* tovrane_version(void) { return tovrane::version(); }

}  // extern "C"
