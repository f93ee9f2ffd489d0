// The thread pool under ThreadSanitizer: runs that alternate between few and
// many threads, each checking that the caller's task was done once, every
// helper's at most once, and none is still running when the run has
// returned (a helper that comes late skips the run; one that joined is
// waited for); runs of the share-out helper whose shares stop at random
// places, each checking that the first stop in index order comes back and
// that every share before it was done; and runs separated by pauses longer
// than the threads wait actively, so that they are woken from their sleep.
// Built and run by tools/pool_race.sh.
#include "worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

std::atomic<int> sink{0};
void relax_a_little() { sink.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int many = argc > 2 ? std::atoi(argv[2]) : 24;
    int wrong = 0;
#ifdef _OPENMP
    // Built with OpenMP, which the process has loaded: the runs are on its threads.
    std::atomic<int> outside{0};
    rs::run_on_threads(4, 4, [&](int) { outside += !omp_in_parallel(); });
    if (outside.load() != 0) {
        std::printf("pool_race: a run was not on OpenMP's threads\n");
        return 3;
    }
#endif
    for (int r = 0; r < runs; ++r) {
        const int threads = r % 2 ? 2 : many;
        // 1 on entering task(k), 2 on leaving it.
        std::vector<std::atomic<int>> done(threads);
        for (auto& d : done) d.store(0);
        const std::function<void(int)> task = [&](int k) {
            done[k].fetch_add(1);
            for (int spin = 0; spin < 50 * (k % 4); ++spin) relax_a_little();
            done[k].fetch_add(1);
        };
        if (!rs::run_on_threads(threads, threads, task)) {
            std::printf("pool_race: no threads could be had\n");
            return 2;
        }
        wrong += done[0].load() != 2;
        for (int k = 1; k < threads; ++k) wrong += done[k].load() % 2 != 0 || done[k].load() > 2;
    }
    // share_out: 64 shares, each stopping (at its own index times 10) with
    // probability 1/8; shares after the first stop may be skipped, earlier
    // ones never.
    unsigned seed = 12345;
    int wrong_stops = 0;
    for (int r = 0; r < runs; ++r) {
        const int threads = r % 2 ? 2 : many;
        constexpr Py_ssize_t kShares = 64;
        bool stops[kShares];
        Py_ssize_t first = rs::kNoStop;
        for (Py_ssize_t s = 0; s < kShares; ++s) {
            seed = seed * 1103515245u + 12345u;
            stops[s] = (seed >> 16) % 8 == 0;
            if (stops[s] && first == rs::kNoStop) first = 10 * s;
        }
        std::vector<std::atomic<int>> done(kShares);
        for (auto& d : done) d.store(0);
        const auto got = rs::share_out(kShares, threads, [&](int, Py_ssize_t s) {
            done[s].fetch_add(1);
            return stops[s] ? 10 * s : rs::kNoStop;
        });
        if (!got) {
            std::printf("pool_race: no threads could be had\n");
            return 2;
        }
        bool ok = *got == first;
        for (Py_ssize_t s = 0; s < kShares; ++s)
            ok = ok && done[s].load() <= 1 && (10 * s > first || done[s].load() == 1);
        wrong_stops += !ok;
    }
    // Runs after a pause: the threads have gone to sleep and are woken, each
    // by the one before it; every share done exactly once.
    int wrong_after_sleep = 0;
    const int sleepy_runs = runs / 100 + 1;
    for (int r = 0; r < sleepy_runs; ++r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const int threads = r % 3 == 0 ? 3 : many;
        constexpr Py_ssize_t kShares = 256;
        std::vector<std::atomic<int>> done(kShares);
        for (auto& d : done) d.store(0);
        const auto got = rs::share_out(kShares, threads, [&](int, Py_ssize_t s) {
            done[s].fetch_add(1);
            for (int spin = 0; spin < 200; ++spin) relax_a_little();
            return rs::kNoStop;
        });
        bool ok = got && *got == rs::kNoStop;
        for (Py_ssize_t s = 0; s < kShares; ++s) ok = ok && done[s].load() == 1;
        wrong_after_sleep += !ok;
    }
    rs::stop_pool();  // as at exit: every thread ends
    std::printf("pool_race: %d runs, %d not done as they should be, %d runs of share_out "
                "wrong, %d of %d runs after a pause wrong\n", runs, wrong, wrong_stops,
                wrong_after_sleep, sleepy_runs);
    return wrong != 0 || wrong_stops != 0 || wrong_after_sleep != 0;
}
