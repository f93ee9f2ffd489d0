// The OpenMP runtime's threads, found among the process's libraries.
//
// GOMP_parallel(fn, data, num_threads, flags) is the entry of libgomp that
// every `#pragma omp parallel` compiled by GCC calls: it runs fn(data) on the
// calling thread and on num_threads - 1 threads of the runtime's team for
// that thread, and returns after all of them.  The team's threads are kept
// from one region to the next as long as each region asks for as many; they
// wait for the next region as the runtime's settings say (OMP_WAIT_POLICY,
// GOMP_SPINCOUNT).
#include "openmp_threads.hpp"

#include <atomic>
#include <mutex>

#if defined(__linux__)
#include <dlfcn.h>
#include <pthread.h>
#endif

namespace rs {

namespace {

using Parallel = void (*)(void (*)(void*), void*, unsigned, unsigned);
using ThreadNumber = int (*)();

struct Runtime {
    Parallel parallel = nullptr;
    ThreadNumber thread_number = nullptr;
};

std::atomic<bool> in_forked_child{false};
std::atomic<bool> busy{false};

// The runtime, once found; the library stays loaded from then on (the
// handle is never closed).  Until it is found every run looks again: the
// caller may import what loads it at any time.
std::atomic<const Runtime*> found{nullptr};
std::mutex looking;

const Runtime* runtime() {
    if (const Runtime* r = found.load(std::memory_order_acquire)) return r;
#if defined(__linux__)
    const std::lock_guard<std::mutex> lock(looking);
    if (const Runtime* r = found.load(std::memory_order_acquire)) return r;
    void* library = dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) return nullptr;
    static Runtime gomp;
    gomp.parallel = reinterpret_cast<Parallel>(dlsym(library, "GOMP_parallel"));
    gomp.thread_number = reinterpret_cast<ThreadNumber>(dlsym(library, "omp_get_thread_num"));
    if (gomp.parallel == nullptr || gomp.thread_number == nullptr) {
        dlclose(library);
        return nullptr;
    }
    found.store(&gomp, std::memory_order_release);
    return &gomp;
#else
    return nullptr;
#endif
}

struct Region {
    const std::function<void(int)>* task;
    ThreadNumber thread_number;
};

void region(void* data) {
    const Region& r = *static_cast<const Region*>(data);
    (*r.task)(r.thread_number());
}

void forget_in_child() { in_forked_child.store(true, std::memory_order_relaxed); }

}  // namespace

bool run_on_openmp_threads(int team, const std::function<void(int)>& task) noexcept {
    if (team < 2 || in_forked_child.load(std::memory_order_relaxed)) return false;
    const Runtime* r = runtime();
    if (r == nullptr || busy.exchange(true, std::memory_order_acquire)) return false;
    Region data{&task, r->thread_number};
    r->parallel(region, &data, static_cast<unsigned>(team), 0);
    busy.store(false, std::memory_order_release);
    return true;
}

void forget_openmp_after_fork() {
#if defined(__linux__)
    static bool done = false;
    if (done) return;
    done = true;
    pthread_atfork(nullptr, nullptr, forget_in_child);
#endif
}

}  // namespace rs
