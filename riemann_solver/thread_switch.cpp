// The switch that asks for threads.
#include "thread_switch.hpp"

#include "worker_pool.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace rs {

namespace {

constexpr const char* kSwitch = "RIEMANN_SOLVER_NUM_THREADS";
constexpr const char* kPoolSwitch = "RIEMANN_SOLVER_THREAD_POOL";

// The count a value of the switch gives (at most the CPUs the process may
// run on), or 0 for a value it cannot use.
int parse_switch(const char* value) {
    if (std::strcmp(value, "auto") == 0) return usable_cpus();
    if (*value == '\0') return 0;
    long n = 0;
    for (const char* c = value; *c; ++c) {
        if (*c < '0' || *c > '9') return 0;
        n = n * 10 + (*c - '0');
        if (n > INT_MAX) n = INT_MAX;
    }
    return n == 0 ? 1 : std::min(static_cast<int>(n), usable_cpus());
}

void stop_pool_at_exit() { stop_pool(); }

}  // namespace

// Whether the threads of a loaded OpenMP runtime may be used: unset or
// "auto" yes, "own" no (the pool's threads only); anything else is warned
// about, and only the pool's are used.
bool openmp_threads_allowed() {
    const char* value = std::getenv(kPoolSwitch);
    if (value == nullptr || std::strcmp(value, "auto") == 0) return true;
    if (std::strcmp(value, "own") == 0) return false;
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "%s=%R is not a pool (\"auto\" or \"own\"): the module's own threads "
                         "are used",
                         kPoolSwitch, Ref::checked(PyUnicode_DecodeFSDefault(value)).get()) < 0)
        rethrow_python_error();
    return false;
}

int requested_threads() {
    const char* value = std::getenv(kSwitch);
    if (value == nullptr) return 1;
    int n = parse_switch(value);
    if (n == 0) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "%s=%R is not a thread count (a whole number or \"auto\"): one "
                             "thread is used",
                             kSwitch, Ref::checked(PyUnicode_DecodeFSDefault(value)).get()) < 0)
            rethrow_python_error();
        n = 1;
    }
    if (n > 1) use_openmp_threads(openmp_threads_allowed());
    return n;
}

void prepare_worker_pool() {
    static bool done = false;
    if (done) return;
    done = true;
    forget_pool_after_fork();
    Py_AtExit(stop_pool_at_exit);
}

}  // namespace rs
