// The one scheduler of the core: team sizing and the OpenMP loop, the
// cancel/progress record a long call shares with its caller, and the
// persistent work thread a watched call runs on.  Python never appears here:
// whoever waits on a call (the bindings, a C++ solver) supplies a plain
// callback that is polled between waits.
#pragma once

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace vx_shared {

// Set in a child process created by fork(): the OpenMP runtime's thread pool
// of the parent does not exist there, and a team larger than one would wait
// for it forever.  Calls in such a child run on the calling thread alone.
inline std::atomic<bool> vx_forked{false};
inline void vx_mark_forked() { vx_forked.store(true, std::memory_order_relaxed); }
inline const int vx_atfork_registered = pthread_atfork(nullptr, nullptr, vx_mark_forked);

// The stack size libgomp gives its threads: OMP_STACKSIZE (or GOMP_STACKSIZE),
// a number with an optional B/K/M/G suffix, K by default; 0 for the default.
inline std::size_t gomp_stack_size() {
    for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
        const char* v = std::getenv(name);
        if (!v) continue;
        char* end = nullptr;
        const unsigned long long num = std::strtoull(v, &end, 10);
        if (end == v) continue;
        while (*end == ' ' || *end == '\t') ++end;
        unsigned shift = 10;
        switch (*end) {
            case 'b': case 'B': shift = 0; ++end; break;
            case 'k': case 'K': shift = 10; ++end; break;
            case 'm': case 'M': shift = 20; ++end; break;
            case 'g': case 'G': shift = 30; ++end; break;
            default: break;
        }
        while (*end == ' ' || *end == '\t') ++end;
        if (*end != '\0' || num > (~0ULL >> shift)) continue;
        return static_cast<std::size_t>(num << shift);
    }
    return 0;
}

inline void* vx_idle(void*) { return nullptr; }

// libgomp ends the whole process ("Thread creation failed") when it cannot
// create a thread for a team, e.g. under a tight RLIMIT_AS.  Before a team
// grows past what the calling thread has already started, create the extra
// threads here: their stacks are then free in glibc's cache for libgomp, and
// a team that cannot be created shrinks to what could.  The results do not
// depend on the team size.  In a forked child the team is always one.
inline int usable_team(int wanted) {
    constexpr int kMaxProbe = 256;
    thread_local int started = 1;
    if (vx_forked.load(std::memory_order_relaxed)) return 1;
    wanted = std::max(1, std::min(wanted, kMaxProbe));
    if (wanted <= started) return wanted;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 1;
    const std::size_t stack = gomp_stack_size();
    if (stack > 0) pthread_attr_setstacksize(&attr, stack);
    pthread_t ids[kMaxProbe];
    int made = 0;
    while (made < wanted - 1 && pthread_create(&ids[made], &attr, vx_idle, nullptr) == 0) ++made;
    for (int i = 0; i < made; ++i) pthread_join(ids[i], nullptr);
    pthread_attr_destroy(&attr);
    if (made + 1 > started) started = made + 1;
    return made + 1;
}

// Team for a caller's thread request: n_threads <= 0 takes the runtime's
// count, larger requests are capped at it, and never more than `work` items.
inline int team_for(int n_threads, std::int64_t work) {
    const int mt = omp_get_max_threads();
    int nt = (n_threads > 0) ? std::min(n_threads, mt) : mt;
    nt = static_cast<int>(std::min<std::int64_t>(nt, std::max<std::int64_t>(work, 1)));
    return usable_team(std::max(nt, 1));
}

// body(i) for i in [0, n) on nt threads, dynamic chunks of `chunk`.  A team
// of one never enters the OpenMP runtime (see vx_forked).
template <class F>
inline void parallel_for(int nt, std::int64_t n, int chunk, const F& body) {
    if (nt <= 1) {
        for (std::int64_t i = 0; i < n; ++i) body(i);
        return;
    }
#pragma omp parallel for num_threads(nt) schedule(dynamic, chunk)
    for (std::int64_t i = 0; i < n; ++i) body(i);
}

// What a long call shares with its caller: a cancel request (checked per
// triple, per budget step and per member block) and a count of finished
// work for progress reports.  Both may be absent.  A call made of several
// runs counts each run's items in units of its own (`unit` per item), so
// that the runs share one total.  A call of several runs asks for a report
// at the end of each (report_now: the watching caller reports the count
// before the work goes on), so that every stage shows however fast it was.
struct Control {
    const std::atomic<bool>* cancel = nullptr;
    std::atomic<std::int64_t>* done = nullptr;
    std::int64_t unit = 1;
    void (*ask)(void*) = nullptr;
    void* ask_arg = nullptr;
    bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }
    void report_now() const {
        if (ask != nullptr) ask(ask_arg);
    }
    void add_done(std::int64_t k) const { add_done_units(k * unit); }
    void add_done_units(std::int64_t u) const {
        if (done != nullptr) done->fetch_add(u, std::memory_order_relaxed);
    }
};

// One run's share of a call's progress: `share` units spread over its
// `items` items (ctl.unit each), the rounding remainder counted at its end.
struct Share {
    Control ctl;
    std::int64_t share, items;
    Share(const Control& outer, std::int64_t share_, std::int64_t items_)
        : ctl(outer), share(share_), items(items_) {
        ctl.unit = items > 0 ? share / items : 0;
    }
    void finish() const { ctl.add_done_units(share - ctl.unit * items); }
};

}  // namespace vx_shared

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

    enum Wait { TIMEOUT, FINISHED, ASKED };

    // Waits up to `timeout` for the submitted job to finish or to ask for a
    // report (ask_report); after ASKED the caller reports, then answers.
    Wait wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lk(st_->mu);
        st_->cv.wait_for(lk, timeout, [&] { return st_->done || st_->asked; });
        if (st_->done) {
            busy_ = false;
            return FINISHED;
        }
        return st_->asked ? ASKED : TIMEOUT;
    }

    // Lets a job that asked for a report go on.
    void answer() {
        {
            std::lock_guard<std::mutex> lk(st_->mu);
            st_->asked = false;
        }
        st_->cv.notify_all();
    }

    // Called by the job (on the work thread): waits until the watching
    // caller has reported and answered.
    static void ask_report(void* self) {
        State& st = *static_cast<WorkThread*>(self)->st_;
        std::unique_lock<std::mutex> lk(st.mu);
        st.asked = true;
        st.cv.notify_all();
        st.cv.wait(lk, [&] { return !st.asked; });
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        void (*job)(void*) = nullptr;
        void* arg = nullptr;
        bool done = false, quit = false, asked = false;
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

// Runs work(ctl) on the calling thread's persistent work thread while the
// calling thread waits in steps of `period` and, between them, calls
// poll(done): the work items finished so far.  poll returning false sets
// the cancel flag; the call then waits for the work to stop and returns
// without the work's own exception (the caller has its reason to stop).
// Otherwise the work's exception, if any, is re-thrown here.  Returns the
// final count of finished items.  The work runs with the calling thread's
// OpenMP thread count.  Without a thread to spare the work runs on the
// calling thread, unwatched.  Neither the work nor this function needs any
// lock of the caller's: a binding releases the interpreter before the call
// and takes it back inside poll.
template <class Work, class Poll>
inline std::int64_t run_watched(const Work& work, const Poll& poll,
                                std::chrono::milliseconds period = std::chrono::milliseconds(50)) {
    std::atomic<bool> cancel{false};
    std::atomic<std::int64_t> done{0};
    vx_shared::Control ctl{&cancel, &done};
    std::exception_ptr work_error;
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

    // A call made while this thread's work thread is busy (from a poll
    // callback) gets a thread of its own for the time of the call.
    std::unique_ptr<run_detail::WorkThread> extra;
    if (run_detail::work_thread().busy()) extra = std::make_unique<run_detail::WorkThread>();
    run_detail::WorkThread& wt = extra ? *extra : run_detail::work_thread();
    using W = run_detail::WorkThread;
    ctl.ask = &W::ask_report;
    ctl.ask_arg = &wt;
    const bool started = wt.submit(&Job::run, &job);
    if (!started) {  // no thread to spare: run here, unwatched
        ctl.ask = nullptr;
        Job::run(&job);
    }
    bool stopped = false;
    bool finished = !started;
    while (!finished) {
        const W::Wait w = wt.wait_for(period);
        finished = w == W::FINISHED;
        if (finished) break;
        const bool go_on = poll(done.load(std::memory_order_relaxed));
        if (w == W::ASKED) wt.answer();
        if (!go_on) {
            stopped = true;
            cancel.store(true, std::memory_order_relaxed);
            break;
        }
    }
    if (!finished)
        for (W::Wait w; (w = wt.wait_for(period)) != W::FINISHED;)
            if (w == W::ASKED) wt.answer();
    if (!stopped && work_error) std::rethrow_exception(work_error);
    return done.load();
}

}  // namespace vx_core
