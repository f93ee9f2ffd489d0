// The threads of an OpenMP runtime that the process has loaded already: GNU
// OpenMP (libgomp), the runtime of numba's `omp` threading layer and of most
// compiled extensions that use OpenMP on Linux.  The module never loads it
// and never links to it; it looks it up among the libraries the process has.
//
// A time loop that alternates the module's call with a loop of its own on
// that runtime (a numba `prange` update) then has one set of threads taking
// turns, instead of two pools competing for the same CPUs, and the same
// thread on the same rows in every loop when both split the rows evenly
// (docs/threads.md: "Next to other thread pools").
#pragma once

#include <functional>

namespace rs {

// Runs task(k) for k = 0 .. team - 1, task(0) on the calling thread and the
// others on the runtime's threads (its thread numbers), and returns when all
// have returned.  The runtime may give fewer threads than asked for (a limit
// of its own, or a call from inside one of its parallel regions); the tasks
// of those it did not give are not run.  False, with nothing run, when the
// process has no such runtime loaded, when it is a forked child (the
// runtime's threads did not come with it), or when another call has the
// runtime's threads through this module now.  The task must not throw.
bool run_on_openmp_threads(int team, const std::function<void(int)>& task) noexcept;

// Makes a forked child leave the runtime alone (called once, at start-up).
void forget_openmp_after_fork();

}  // namespace rs
