// The frame of every long call of tovrane._core: the work runs on a thread
// of its own while the caller watches for Ctrl-C and reports progress; and
// the per-triple results of the point-path calls.
#pragma once

#include <pthread.h>

#include <chrono>
#include <complex>
#include <cstdint>
#include <limits>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace vx_core {

namespace run_detail {

// Bumped in a child created by fork(): the work threads of the parent do not
// exist there, so a child starts its own on first use.
inline std::atomic<unsigned> fork_generation{0};
inline void on_fork_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }
inline const int fork_handler_registered = pthread_atfork(nullptr, nullptr, on_fork_child);

// One persistent work thread per calling thread.  Reusing it keeps its
// OpenMP team alive between calls: a new thread per call got a new team each
// time, whose threads often started milliseconds late on small calls.  One
// per calling thread (rather than one per process) keeps calls from several
// Python threads concurrent, as they were (Dask's threaded workers, pools);
// it ends with its calling thread.
class WorkThread {
public:
    WorkThread() = default;
    WorkThread(const WorkThread&) = delete;
    WorkThread& operator=(const WorkThread&) = delete;
    ~WorkThread() { stop(); }

    // True between submit and the end of the job seen by wait_for.
    bool busy() const { return busy_; }

    // Starts job(arg) on the thread; false when no thread could be started.
    bool submit(void (*job)(void*), void* arg) {
        if (!ensure()) return false;
        busy_ = true;
        {
            std::lock_guard<std::mutex> lk(st_->mu);
            st_->job = job;
            st_->arg = arg;
            st_->done = false;
        }
        st_->cv.notify_all();
        return true;
    }

    // Waits up to `timeout` for the submitted job; true when it has finished.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lk(st_->mu);
        const bool fin = st_->cv.wait_for(lk, timeout, [&] { return st_->done; });
        if (fin) busy_ = false;
        return fin;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        void (*job)(void*) = nullptr;
        void* arg = nullptr;
        bool done = false, quit = false;
    };

    // The state is shared with the thread, which may outlive this object
    // (it is detached when its calling thread ends).
    static void loop(std::shared_ptr<State> st) {
        std::unique_lock<std::mutex> lk(st->mu);
        for (;;) {
            st->cv.wait(lk, [&] { return st->quit || st->job != nullptr; });
            if (st->job == nullptr) return;
            void (*job)(void*) = st->job;
            void* arg = st->arg;
            lk.unlock();
            job(arg);  // never throws: the job keeps its own exceptions
            lk.lock();
            st->job = nullptr;
            st->done = true;
            st->cv.notify_all();
        }
    }

    bool ensure() {
        const unsigned gen = fork_generation.load(std::memory_order_relaxed);
        if (th_ && gen_ != gen) {
            // Inherited through fork(): the thread is gone and the state's
            // mutex may have been held by it.  Leave both untouched.
            (void)th_.release();
            (void)new std::shared_ptr<State>(std::move(st_));
        }
        if (th_) return true;
        try {
            auto st = std::make_shared<State>();
            th_ = std::make_unique<std::thread>(loop, st);
            st_ = std::move(st);
            gen_ = gen;
            return true;
        } catch (const std::system_error&) {
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    void stop() {
        if (!th_) return;
        if (gen_ != fork_generation.load(std::memory_order_relaxed)) {
            (void)th_.release();
            (void)new std::shared_ptr<State>(std::move(st_));
            return;
        }
        {
            std::lock_guard<std::mutex> lk(st_->mu);
            st_->quit = true;
        }
        st_->cv.notify_all();
        // Not joined: this may run at process exit, where waiting for a
        // thread (and its OpenMP team) to wind down is not safe.
        th_->detach();
        th_.reset();
        st_.reset();
    }

    std::shared_ptr<State> st_;
    std::unique_ptr<std::thread> th_;
    unsigned gen_ = 0;
    bool busy_ = false;
};

inline WorkThread& work_thread() {
    thread_local WorkThread t;
    return t;
}

}  // namespace run_detail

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

// Runs work(ctl) on the calling thread's persistent work thread while the
// calling thread, between short waits, checks the interpreter's signals
// (Ctrl-C) and reports progress(done, total).  A raised signal or an
// exception from progress sets the cancel flag, waits for the work to stop
// and is re-raised.  Must be called with the interpreter lock held; the work
// itself never touches Python.  The work's own exceptions are re-thrown here.
template <class Work>
inline void run_interruptible(const Work& work, std::int64_t total, const py::object& progress) {
    std::atomic<bool> cancel{false};
    std::atomic<std::int64_t> done{0};
    const vx_shared::Control ctl{&cancel, &done};
    std::exception_ptr work_error;
    const bool report = !progress.is_none();
    // The work thread keeps the thread count it was last given; it takes the
    // caller's (e.g. omp_set_num_threads in a Dask task).
    const int caller_threads = omp_get_max_threads();

    struct Job {
        const Work* work;
        const vx_shared::Control* ctl;
        std::exception_ptr* error;
        int threads;
        static void run(void* p) {
            Job* j = static_cast<Job*>(p);
            try {
                omp_set_num_threads(j->threads);
                (*j->work)(*j->ctl);
            } catch (...) {
                *j->error = std::current_exception();
            }
        }
    } job{&work, &ctl, &work_error, caller_threads};

    // A call made while this thread's work thread is busy (from a progress
    // callback) gets a thread of its own for the time of the call.
    std::unique_ptr<run_detail::WorkThread> extra;
    if (run_detail::work_thread().busy()) extra = std::make_unique<run_detail::WorkThread>();
    run_detail::WorkThread& wt = extra ? *extra : run_detail::work_thread();
    bool started;
    {
        py::gil_scoped_release release;
        started = wt.submit(&Job::run, &job);
        if (!started) Job::run(&job);  // no thread to spare: run here, uninterruptible
    }
    std::exception_ptr py_error;
    bool finished = !started;
    while (!finished) {
        {
            py::gil_scoped_release release;
            finished = wt.wait_for(std::chrono::milliseconds(50));
        }
        if (finished) break;
        try {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (report) progress(done.load(std::memory_order_relaxed), total);
        } catch (...) {
            py_error = std::current_exception();
            cancel.store(true, std::memory_order_relaxed);
            break;
        }
    }
    if (!finished) {
        py::gil_scoped_release release;
        while (!wt.wait_for(std::chrono::milliseconds(50))) {
        }
    }
    if (py_error) std::rethrow_exception(py_error);
    if (work_error) std::rethrow_exception(work_error);
    if (report) progress(done.load(), total);
}

}  // namespace vx_core
