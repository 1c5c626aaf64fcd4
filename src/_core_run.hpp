// The frame of every long call of tovrane._core: the work runs on the core's
// watched work thread while the caller watches for Ctrl-C and reports
// progress; and the per-triple results of the point-path calls.
#pragma once

#include <complex>
#include <cstdint>
#include <exception>
#include <limits>

#include "tovrane/core/scheduler.hpp"

#include "_bind_common.hpp"

namespace vx_core {

// The per-triple results of a point-path call: values (n, NC), status and
// evaluation counts, allocated with the lock held.
template <int NC>
struct PointRows {
    py::array_t<std::complex<double>> vals;
    py::array_t<std::int8_t> status;
    py::array_t<std::int64_t> evals;
    explicit PointRows(py::ssize_t n)
        : vals({n, static_cast<py::ssize_t>(NC)}), status(n), evals(n) {}
    std::complex<double>* out() { return vals.mutable_data(); }
    std::int8_t* st() { return status.mutable_data(); }
    std::int64_t* ev() { return evals.mutable_data(); }
    // Rows whose status `keeps` rejects were not computed: NaN, never stale memory.
    template <class Keeps>
    void nan_unless(Keeps keeps) {
        const double q = std::numeric_limits<double>::quiet_NaN();
        std::complex<double>* o = out();
        const std::int8_t* s = st();
        for (py::ssize_t i = 0; i < status.shape(0); ++i)
            if (!keeps(s[i]))
                for (int c = 0; c < NC; ++c) o[NC * i + c] = std::complex<double>(q, q);
    }
};

// Runs work(ctl) on the calling thread's persistent work thread (the
// core's run_watched) while the calling thread, between short waits, checks
// the interpreter's signals (Ctrl-C) and reports progress(done, total).  A
// raised signal or an exception from progress cancels the work, which is
// waited for, and is re-raised.  Must be called with the interpreter lock
// held; the lock is released for the call and taken back only to poll.  The
// work's own exceptions are re-thrown here.
template <class Work>
inline void run_interruptible(const Work& work, std::int64_t total, const py::object& progress) {
    const bool report = !progress.is_none();
    std::exception_ptr py_error;
    auto poll = [&](std::int64_t done) {
        py::gil_scoped_acquire acquire;
        try {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (report) progress(done, total);
            return true;
        } catch (...) {
            py_error = std::current_exception();
            return false;
        }
    };
    std::int64_t done;
    {
        py::gil_scoped_release release;
        done = run_watched(work, poll);
    }
    if (py_error) std::rethrow_exception(py_error);
    if (report) progress(done, total);
}

}  // namespace vx_core
