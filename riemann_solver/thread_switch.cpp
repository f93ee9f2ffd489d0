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

int requested_threads() {
    const char* value = std::getenv(kSwitch);
    if (value == nullptr) return 1;
    const int n = parse_switch(value);
    if (n > 0) return n;
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "%s=%R is not a thread count (a whole number or \"auto\"): one thread "
                         "is used",
                         kSwitch, Ref::checked(PyUnicode_DecodeFSDefault(value)).get()) < 0)
        rethrow_python_error();
    return 1;
}

void prepare_worker_pool() {
    static bool done = false;
    if (done) return;
    done = true;
    forget_pool_after_fork();
    Py_AtExit(stop_pool_at_exit);
}

}  // namespace rs
