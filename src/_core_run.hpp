// The frame of every long call of tovrane._core: the work runs on a thread
// of its own while the caller watches for Ctrl-C and reports progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace vx_core {

// Runs work(ctl) on a thread of its own while the calling thread, between
// short waits, checks the interpreter's signals (Ctrl-C) and reports
// progress(done, total).  A raised signal or an exception from progress sets
// the cancel flag, waits for the work to stop and is re-raised.  Must be
// called with the interpreter lock held; the work itself never touches
// Python.  The work's own exceptions are re-thrown here.
template <class Work>
inline void run_interruptible(const Work& work, std::int64_t total, const py::object& progress) {
    std::atomic<bool> cancel{false};
    std::atomic<std::int64_t> done{0};
    const vx_shared::Control ctl{&cancel, &done};
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::exception_ptr work_error;
    const bool report = !progress.is_none();
    // The work thread starts with the runtime's initial thread count; it
    // takes the caller's instead (e.g. omp_set_num_threads in a Dask task).
    const int caller_threads = omp_get_max_threads();

    auto body = [&] {
        try {
            omp_set_num_threads(caller_threads);
            work(ctl);
        } catch (...) {
            work_error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lk(mu);
            finished = true;
        }
        cv.notify_all();
    };

    std::thread th;
    {
        py::gil_scoped_release release;
        try {
            th = std::thread(body);
        } catch (const std::system_error&) {
            body();  // no thread to spare: run here, uninterruptible
        }
    }
    std::exception_ptr py_error;
    for (;;) {
        bool fin;
        {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lk(mu);
            fin = cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return finished; });
        }
        if (fin) break;
        try {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (report) progress(done.load(std::memory_order_relaxed), total);
        } catch (...) {
            py_error = std::current_exception();
            cancel.store(true, std::memory_order_relaxed);
            break;
        }
    }
    if (th.joinable()) {
        py::gil_scoped_release release;
        th.join();
    }
    if (py_error) std::rethrow_exception(py_error);
    if (work_error) std::rethrow_exception(work_error);
    if (report) progress(done.load(), total);
}

}  // namespace vx_core
