// The thread pool under ThreadSanitizer: runs that alternate between few and
// many threads, each checking that every share was done exactly once, and
// runs of the share-out helper whose shares stop at random places, each
// checking that the first stop in index order comes back and that every
// share before it was done.  Built and run by tools/pool_race.sh.
#include "worker_pool.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int many = argc > 2 ? std::atoi(argv[2]) : 24;
    int wrong = 0;
    for (int r = 0; r < runs; ++r) {
        const int threads = r % 2 ? 2 : many;
        std::vector<std::atomic<int>> done(threads);
        for (auto& d : done) d.store(0);
        const std::function<void(int)> task = [&](int k) { done[k].fetch_add(1); };
        if (!rs::run_on_threads(threads, task)) {
            std::printf("pool_race: no threads could be had\n");
            return 2;
        }
        for (int k = 0; k < threads; ++k) wrong += done[k].load() != 1;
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
    std::printf("pool_race: %d runs, %d shares not done exactly once, %d runs of share_out "
                "wrong\n", runs, wrong, wrong_stops);
    return wrong != 0 || wrong_stops != 0;
}
