// Threads for the native route, on request only.
//
// RIEMANN_SOLVER_NUM_THREADS, read at every call, says how many threads a
// call may use, the caller's included: unset, "0" or "1" one (no thread is
// started, the interpreter lock is never released), a larger count up to
// that many, "auto" as many as the CPUs the process may run on.  Anything else
// gives a RuntimeWarning naming the value, and one thread.
//
// The pool is made on first use, grows up to the largest count asked for,
// and is never inherited: a child process after fork makes its own.  Its
// threads stop when the interpreter exits.  One call at a time has it; a call
// that finds it busy runs on its own thread.  The threads never touch Python
// objects or the interpreter.
#pragma once

#include "py_errors.hpp"

#include <functional>

namespace rs {

// The number of threads the switch allows a call now (1 or more), or
// kCpusThreads for "auto"; a value it cannot use is warned about (the
// warning may raise).
int requested_threads();
// "auto": as many threads as the CPUs the process may run on when a loop is
// shared out (the functions below find out; a call too small to share
// anything out does not ask).
inline constexpr int kCpusThreads = 1 << 30;

// Runs task(k) for k = 0 .. threads - 1 at once, task(0) on the calling
// thread, and returns when every one has returned; false, with nothing run,
// when the pool is busy or has no threads to give.  Called without the
// interpreter lock; the task must not throw.
bool run_on_threads(int threads, const std::function<void(int)>& task) noexcept;

// body(begin, end) over [0, count) cut into up to `threads` runs of
// consecutive indices (each a multiple of 8 long but the last) done at once,
// with the interpreter lock released meanwhile; false, with nothing done,
// when no thread could be had.  The body must not throw.
bool split_over_threads(Py_ssize_t count, int threads,
                        const std::function<void(Py_ssize_t, Py_ssize_t)>& body);

// Below this many entries an array loop (slopes, predictor) stays on one
// thread: the arrays of smaller states sit in the caches of the calling
// thread's core, and other cores would first have to fetch them (measured:
// threads made computefluxO2 slower up to about 30000 rows of 6 columns).
inline constexpr Py_ssize_t kThreadedEntries = 6 * 65536;

// Registered at start-up: makes forked children start without a pool, and
// stops the threads at exit.
void prepare_worker_pool();

}  // namespace rs
