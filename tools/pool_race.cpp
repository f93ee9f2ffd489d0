// The thread pool under ThreadSanitizer: runs that alternate between few and
// many threads, each checking that every share was done exactly once.  Built
// and run by tools/pool_race.sh; the interpreter is linked for the error
// helpers the pool's sources use, but not started.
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
    std::printf("pool_race: %d runs, %d shares not done exactly once\n", runs, wrong);
    return wrong != 0;
}
