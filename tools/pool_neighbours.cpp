// The thread pool next to an OpenMP loop, without the interpreter: rounds of
//   A  a run of the pool alone (W microseconds of work on each of T threads,
//      in 8 T shares taken in turns),
//   B  an OpenMP loop alone (a static schedule, G microseconds on each of T
//      threads), as a numba prange update is,
//   C  A then B, as a time loop does them,
// each K times in a row, and the median over the rounds of C / (A + B): 1.00
// when the two pools cost together what they cost apart.
//
//   g++ -std=c++20 -O2 -fopenmp -Iriemann_solver -pthread -o build/pool_neighbours
//       tools/pool_neighbours.cpp riemann_solver/worker_pool.cpp
//       riemann_solver/openmp_threads.cpp                             (one line)
//   build/pool_neighbours T W G [ROUNDS [K [own]]]                    e.g. 8 300 200
//
// The harness has OpenMP loaded, so the pool's runs go to OpenMP's threads
// as the module's do in such a process; with "own" they stay on the pool's
// own threads (RIEMANN_SOLVER_THREAD_POOL=own).
//
// The work is a busy wait on the clock, so that a thread kept from its CPU
// delays the run as it would a real share.
#include "worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <omp.h>

namespace {

using Clock = std::chrono::steady_clock;

void busy(double us) {
    const auto until = Clock::now() + std::chrono::nanoseconds(static_cast<long>(us * 1000));
    while (Clock::now() < until) {
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s THREADS WORK_US GAP_US [ROUNDS [K]]\n", argv[0]);
        return 2;
    }
    const int T = std::atoi(argv[1]);
    const double W = std::atof(argv[2]), G = std::atof(argv[3]);
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 15;
    const int K = argc > 5 ? std::atoi(argv[5]) : 40;
    omp_set_num_threads(T);
    const bool own = argc > 6 && std::string(argv[6]) == "own";
    rs::use_openmp_threads(!own);
    const auto pool_run = [&] {
        rs::share_out(8 * T, T, [&](int, Py_ssize_t) {
            busy(W / 8);
            return rs::kNoStop;
        });
    };
    const auto omp_loop = [&] {
#pragma omp parallel for schedule(static)
        for (int k = 0; k < T; ++k) busy(G);
    };
    const auto step = [&] {
        pool_run();
        omp_loop();
    };
    const auto per_call = [&](auto&& f) {
        const auto t0 = Clock::now();
        for (int k = 0; k < K; ++k) f();
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / K;
    };
    std::vector<double> a, b, c, ratio;
    for (int r = 0; r < rounds; ++r) {
        a.push_back(per_call(pool_run));
        b.push_back(per_call(omp_loop));
        c.push_back(per_call(step));
        ratio.push_back(c.back() / (a.back() + b.back()));
    }
    std::printf("%s, T=%d W=%g us G=%g us: pool alone %.0f us, OpenMP alone %.0f us, "
                "step %.0f us, step / (pool + OpenMP) %.2f\n",
                own ? "own threads" : "OpenMP's threads", T, W, G, median(a), median(b),
                median(c), median(ratio));
    return 0;
}
