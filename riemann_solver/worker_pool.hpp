// The pool of threads of the native route.  Plain C++: its threads never
// touch Python objects or the interpreter, and the caller releases the
// interpreter lock around a run (thread_switch.hpp says how many threads a
// call may ask for).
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
#include <optional>

namespace rs {

// The CPUs the process may run on.
int usable_cpus();

// Runs task(0) on the calling thread and, meanwhile, task(k) for k = 1 ..
// threads - 1 on the pool's threads, each at most once; returns when task(0)
// and every task(k) that started have returned.  A thread that comes after
// task(0) has returned (asleep, or kept from its CPU by other programs)
// skips its task: the caller never waits for a thread that has not started.
// False, with nothing run, when the pool is busy or has no threads to give.
// The task must not throw.
bool run_on_threads(int threads, const std::function<void(int)>& task) noexcept;

// What a share of share_out gives back when it is done; anything else is
// where in it the work stopped.
inline constexpr Py_ssize_t kNoStop = std::numeric_limits<Py_ssize_t>::max();

// Shares 0 .. shares - 1, taken in turns by up to `threads` threads:
// share(thread, s) does share s on thread `thread` (0 .. threads - 1) and
// returns kNoStop or the position at which it stopped.  Once a share has
// stopped, no later share is taken; every earlier one is done.  What comes
// back is the first stop in index order (positions must grow with the
// shares), kNoStop when none stopped, or nothing, with nothing done, when no
// thread could be had (or there are fewer than two shares).
template <class Share>
std::optional<Py_ssize_t> share_out(Py_ssize_t shares, int threads, Share&& share) {
    std::atomic<Py_ssize_t> next{0}, stopped_share{shares}, first_stop{kNoStop};
    const auto lower = [](std::atomic<Py_ssize_t>& a, Py_ssize_t value) {
        Py_ssize_t seen = a.load(std::memory_order_relaxed);
        while (value < seen && !a.compare_exchange_weak(seen, value)) {
        }
    };
    const std::function<void(int)> task = [&](int thread) {
        for (;;) {
            const Py_ssize_t s = next.fetch_add(1, std::memory_order_relaxed);
            if (s >= shares || s > stopped_share.load(std::memory_order_relaxed)) return;
            const Py_ssize_t at = share(thread, s);
            if (at != kNoStop) {
                lower(first_stop, at);
                lower(stopped_share, s);
                return;
            }
        }
    };
    // No more threads than shares: one that could get none is not woken.
    if (!run_on_threads(static_cast<int>(std::min<Py_ssize_t>(threads, shares)), task))
        return std::nullopt;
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
