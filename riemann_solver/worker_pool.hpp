// The pool of threads of the native route.  Plain C++: its threads never
// touch Python objects or the interpreter, and the caller releases the
// interpreter lock around a run (thread_switch.hpp says how many threads a
// call may ask for).
//
// When the process has an OpenMP runtime loaded, the runs go to its
// threads instead (openmp_threads.hpp), unless the switch says otherwise.
//
// The pool is made on first use, grows up to the largest count asked for,
// and is never inherited: a child process after fork makes its own.  One
// run at a time has it; a run that finds it busy is refused, and the caller
// does the work on its own thread.  Between runs its threads wait actively
// for a short while, giving way to any other thread that wants their CPU,
// then sleep (worker_pool.cpp says how long, docs/threads.md why).
#pragma once

#include "index.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>

namespace rs {

// The CPUs the process may run on.
int usable_cpus();

// Runs task(0) on the calling thread and, meanwhile, task(k) for k = 1 ..
// threads - 1 on other threads, each at most once, with the calling thread's
// floating-point environment (rounding, exceptions that trap); returns when
// task(0) and every task(k) that started have returned.  The threads are
// those of the OpenMP runtime when the process has one loaded
// (openmp_threads.hpp) and use_openmp_threads allows it, else the pool's.
// `team` (threads or more) is what the call may use: the runtime's team is
// made that large at every run, so that it keeps its threads from run to
// run, and its threads beyond `threads` return at once.  On the pool, a
// thread that comes after task(0) has returned (asleep, or kept from its CPU
// by other programs) skips its task: the caller never waits for a thread that
// has not started.  False, with nothing run, when no thread could be had (the
// pool busy with another call, or no threads to give).  The task must not
// throw.
bool run_on_threads(int threads, int team, const std::function<void(int)>& task) noexcept;

// Whether runs may use the threads of a loaded OpenMP runtime (the switch of
// thread_switch.hpp, read by the call that shares work out).
void use_openmp_threads(bool allowed);

// What a share of share_out gives back when it is done; anything else is
// where in it the work stopped.
inline constexpr Py_ssize_t kNoStop = std::numeric_limits<Py_ssize_t>::max();

// Shares 0 .. shares - 1 done by up to `threads` threads: share(thread, s)
// does share s on thread `thread` (0 .. threads - 1) and returns kNoStop or
// the position at which it stopped.  The shares are cut into as many runs of
// consecutive shares as there are threads; thread t does those of run t in
// order, then takes what is left of the others' (a late thread's), so that
// every call gives the same thread the same rows when nothing is late.  Once
// a share has stopped, no later share is taken; every earlier one is done.
// What comes back is the first stop in index order (positions must grow with
// the shares), kNoStop when none stopped, or nothing, with nothing done, when
// no thread could be had (or there are fewer than two shares).
template <class Share>
std::optional<Py_ssize_t> share_out(Py_ssize_t shares, int threads, Share&& share) {
    // No more threads than shares: one that could get none is not woken.
    const int runs = static_cast<int>(std::min<Py_ssize_t>(threads, shares));
    if (runs < 2) return std::nullopt;
    struct alignas(64) Next {
        std::atomic<Py_ssize_t> share;
    };
    const std::unique_ptr<Next[]> next(new (std::nothrow) Next[runs]);
    if (!next) return std::nullopt;
    const auto run_end = [&](int r) { return shares * (r + 1) / runs; };
    for (int r = 0; r < runs; ++r)
        next[r].share.store(shares * r / runs, std::memory_order_relaxed);
    std::atomic<Py_ssize_t> stopped_share{shares}, first_stop{kNoStop};
    const auto lower = [](std::atomic<Py_ssize_t>& a, Py_ssize_t value) {
        Py_ssize_t seen = a.load(std::memory_order_relaxed);
        while (value < seen && !a.compare_exchange_weak(seen, value)) {
        }
    };
    const std::function<void(int)> task = [&](int thread) {
        for (int k = 0; k < runs; ++k) {
            const int r = (thread + k) % runs;
            for (const Py_ssize_t end = run_end(r);;) {
                const Py_ssize_t s = next[r].share.fetch_add(1, std::memory_order_relaxed);
                // The rest of this run comes after s: after the stop too.
                if (s >= end || s > stopped_share.load(std::memory_order_relaxed)) break;
                const Py_ssize_t at = share(thread, s);
                if (at != kNoStop) {
                    lower(first_stop, at);
                    lower(stopped_share, s);
                    break;
                }
            }
        }
    };
    if (!run_on_threads(runs, threads, task)) return std::nullopt;
    return first_stop.load();
}

// body(begin, end) over [0, count) cut into up to `threads` runs of
// consecutive indices (each a multiple of 8 long but the last) done at once;
// false, with nothing done, when no thread could be had.
template <class Body>
bool split_over_threads(Py_ssize_t count, int threads, Body&& body) {
    const Py_ssize_t share = ((count + threads - 1) / threads + 7) / 8 * 8;
    const Py_ssize_t shares = (count + share - 1) / share;
    return share_out(shares, threads, [&](int, Py_ssize_t s) {
               const Py_ssize_t begin = s * share;
               body(begin, std::min(count, begin + share));
               return kNoStop;
           }).has_value();
}

// Makes forked children start without a pool (called once, at start-up).
void forget_pool_after_fork();
// The threads finish what they are doing and end (at exit).
void stop_pool();

}  // namespace rs
