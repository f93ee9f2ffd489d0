// Threads as a call from Python meets them: the switch that asks for them,
// and the interpreter lock let go while the pool works.
//
// RIEMANN_SOLVER_NUM_THREADS says how many threads a call may use, the
// caller's included: unset, "0" or "1" one (no thread is started, the
// interpreter lock is never released), a larger count up to that many but
// never more than the CPUs the process may run on, "auto" as many as those.
// Anything else gives a RuntimeWarning naming the value, and one thread.
// Only a call that could share work out reads it (route.hpp).
//
// RIEMANN_SOLVER_THREAD_POOL, read with it when it allows more than one,
// says whose threads those are: unset or "auto" those of the OpenMP runtime
// when the process has one loaded (openmp_threads.hpp), the module's own
// otherwise; "own" always the module's own.  Anything else gives a
// RuntimeWarning naming the value, and the module's own.
#pragma once

#include "py_errors.hpp"
#include "worker_pool.hpp"

namespace rs {

// The number of threads the switch allows a call now (1 or more); a value
// it cannot use is warned about (the warning may raise).
int requested_threads();

// The interpreter lock released for the lifetime of the object.
class WithoutInterpreterLock {
public:
    WithoutInterpreterLock() : saved_(PyEval_SaveThread()) {}
    ~WithoutInterpreterLock() { PyEval_RestoreThread(saved_); }
    WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
    WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

private:
    PyThreadState* const saved_;
};

// split_over_threads (worker_pool.hpp) with the interpreter lock released
// meanwhile.
template <class Body>
bool shared_over_threads(Py_ssize_t count, int threads, Body&& body) {
    const WithoutInterpreterLock unlocked;
    return split_over_threads(count, threads, body);
}

// Registered at start-up: forked children start without a pool, and its
// threads stop when the interpreter exits.
void prepare_worker_pool();

}  // namespace rs
