"""The module's threads next to another thread pool in one time loop.

A time step of a user's loop on threads: computefluxO2 (van Leer) with the
realistic law compiled by numba (its ctypes pointer) on T threads
(RIEMANN_SOLVER_NUM_THREADS=T), then the update of U by a numba `prange`
loop on T threads (numba.set_num_threads(T)).  For every state size the
script times, round by round in one process:

* call:   the module's call alone, one after the other;
* update: the prange update alone, one after the other;
* step:   the call, then the update, one after the other, as a time loop does;

and prints the ratio step / (call + update) (median over the rounds of the
ratio within a round): 1.00 means that the two pools cost together what they
cost apart.  The same ratio with the module's call on one thread (its pool
idle, the update still on T threads) is printed beside it: what is left of
the excess there is not the module's pool (the other pool's threads, the
state and fluxes moving between the cores' caches).  The update gives the
bits of the one-line NumPy update `U[2:-2] -= dt / dx * (fright[2:-2] -
fleft[2:-2])` (checked before timing).
With --wake it also prints what waking the module's threads costs a call:
the call right after another (its threads are awake) against the call after
a pause longer than they wait actively (they sleep), and the same two on one
thread, round by round: a pause also costs one thread (caches, the clock of
an idle core), so the pool's own wake-up is the difference of the two
differences.
It prints measurements only.

    python benchmarks/bench_neighbours.py                  # 1e4 1e5 1e6 cells, T = all CPUs
    python benchmarks/bench_neighbours.py --threads 4 8    # other thread counts
    python benchmarks/bench_neighbours.py --quick          # 1e4 and 1e5 cells, a few seconds
    python benchmarks/bench_neighbours.py --wake           # and the cost of waking the pool
    python benchmarks/bench_neighbours.py --markdown       # the report as Markdown
"""

import argparse
import gc
import os
import statistics
import sys
import time

from bench_common import fmt_ratio, fmt_time, markdown_provenance, parse_sizes, print_lines, \
    print_table
from bench_fluxes import environment
from workloads import BETA, LC, RHO, VD, compiled_laws, make_state, np, riemann_solver, time_step

SWITCH = "RIEMANN_SOLVER_NUM_THREADS"


def usable_cpus():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def prange_update():
    """U[2:-2] -= r * (fright[2:-2] - fleft[2:-2]) as a numba prange loop over rows."""
    import numba

    @numba.njit(parallel=True, cache=False)
    def update(U, fleft, fright, r):
        for i in numba.prange(2, U.shape[0] - 2):
            for j in range(U.shape[1]):
                U[i, j] -= r * (fright[i, j] - fleft[i, j])

    return update


def step_functions(n_cells, law, update):
    """(call, update, step) for a state of n_cells cells, each doing one step's part."""
    U = make_state(n_cells + 4)
    dt, dx = time_step(U.shape[0])
    r = dt / dx
    f = riemann_solver.computefluxO2
    fluxes = f(U, RHO, BETA, LC, law, dt, dx, n_cells, VD, 1, None)

    # The prange update gives the one-line update's bits.
    expected, got = U.copy(), U.copy()
    expected[2:-2] -= dt / dx * (fluxes[1][2:-2] - fluxes[0][2:-2])
    update(got, fluxes[0], fluxes[1], r)
    if not np.array_equal(expected, got):
        raise SystemExit("the prange update does not give the one-line update's bits")

    def call():
        f(U, RHO, BETA, LC, law, dt, dx, n_cells, VD, 1, None)

    def update_alone():
        update(U, fluxes[0], fluxes[1], r)

    def step():
        fleft, fright = f(U, RHO, BETA, LC, law, dt, dx, n_cells, VD, 1, None)
        update(U, fleft, fright, r)

    return call, update_alone, step


def with_switch(threads, fn):
    """fn with the module's switch set to `threads` first."""
    value = str(threads)

    def run():
        os.environ[SWITCH] = value
        fn()

    return run


def batch(fn, number):
    clock = time.perf_counter
    t0 = clock()
    for _ in range(number):
        fn()
    return (clock() - t0) / number


def measure(fns, budget, batch_time=0.01, min_rounds=5, max_rounds=101):
    """Seconds per call of each of fns, one sample per round; a round runs one
    batch of each, back to back."""
    numbers = []
    for fn in fns:
        fn()
        per_call = max(batch(fn, 3), 1e-7)
        numbers.append(max(1, int(batch_time / per_call)))
    per_round = sum(n * batch(fn, n) for fn, n in zip(fns, numbers))
    rounds = max(min_rounds, min(max_rounds, int(budget / max(per_round, 1e-9))))
    samples = [[] for _ in fns]
    enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(rounds):
            for s, fn, n in zip(samples, fns, numbers):
                s.append(batch(fn, n))
    finally:
        if enabled:
            gc.enable()
    return samples


PAUSE = 0.005  # seconds: longer than the module's threads wait actively (0.3 ms)


def wake_cost(call, threads, rounds):
    """Median seconds per call on `threads` threads and on one, right after
    another call and after a pause: {count: (awake, after the pause)}."""
    times = {count: ([], []) for count in (threads, 1)}
    clock = time.perf_counter
    for _ in range(rounds):
        for count, (warm, cold) in times.items():
            os.environ[SWITCH] = str(count)
            call()
            t0 = clock()
            call()
            warm.append(clock() - t0)
            time.sleep(PAUSE)
            t0 = clock()
            call()
            cold.append(clock() - t0)
    os.environ[SWITCH] = str(threads)
    return {count: (statistics.median(warm), statistics.median(cold))
            for count, (warm, cold) in times.items()}


def main(argv=None):
    p = argparse.ArgumentParser(description="The module's threads next to numba's prange.")
    p.add_argument("--sizes", nargs="+", metavar="N", default=["10000", "100000", "1000000"],
                   help="cells (default 10000 100000 1000000)")
    p.add_argument("--threads", nargs="+", metavar="T", default=["auto"],
                   help="thread counts for both pools (default auto: the CPUs usable)")
    p.add_argument("--budget", type=float, default=2.0, metavar="SECONDS",
                   help="time aimed at for each size and thread count (default 2)")
    p.add_argument("--quick", action="store_true", help="1e4 and 1e5 cells, short budgets")
    p.add_argument("--wake", action="store_true",
                   help="also the cost of a call whose threads have gone to sleep")
    p.add_argument("--markdown", action="store_true",
                   help="print the report as Markdown, headed by the command and the date")
    args = p.parse_args(argv)
    laws = compiled_laws()
    if not laws:
        print("skipped: the compiled law and the prange update need numba (pip install numba)")
        return 0
    import numba

    _, law = laws["compiled"]
    update = prange_update()
    sizes = [10_000, 100_000] if args.quick else parse_sizes(args.sizes)
    budget = 0.3 if args.quick else args.budget
    counts = [usable_cpus() if t == "auto" else min(int(t), numba.config.NUMBA_NUM_THREADS)
              for t in args.threads]
    env = environment()
    md = args.markdown
    if md:
        print(markdown_provenance(argv))
        print()
    update(np.zeros((8, 6)), np.zeros((8, 6)), np.zeros((8, 6)), 0.0)  # compiled, pool started
    print_lines([
        f"Python {env['python']}, NumPy {env['numpy']}, numba {numba.__version__} "
        f"(threading layer {numba.threading_layer()}), {env['cpu']}, {usable_cpus()} CPUs "
        f"usable, load average {os.getloadavg()[0]:.1f} at the start",
        "call: computefluxO2 (van Leer), law E*(1-D)**2 compiled with numba.cfunc (its ctypes "
        "pointer); update: numba prange loop over the rows",
    ], md)
    rows, wakes = [], []
    saved = os.environ.get(SWITCH)
    try:
        for threads in counts:
            os.environ[SWITCH] = str(threads)
            numba.set_num_threads(threads)
            for n_cells in sizes:
                call, update_alone, step = step_functions(n_cells, law, update)
                fns = [with_switch(threads, call), update_alone, with_switch(threads, step),
                       with_switch(1, call), with_switch(1, step)]
                t_call, t_update, t_step, t_call1, t_step1 = measure(fns, budget)
                ratio = statistics.median(s / (c + u)
                                          for c, u, s in zip(t_call, t_update, t_step))
                ratio1 = statistics.median(s / (c + u)
                                           for c, u, s in zip(t_call1, t_update, t_step1))
                med = [statistics.median(t) for t in (t_call, t_update, t_step)]
                rows.append([threads, n_cells] + [fmt_time(t) for t in med] +
                            [fmt_ratio(ratio), fmt_time(statistics.median(t_call1)),
                             fmt_time(statistics.median(t_step1)), fmt_ratio(ratio1)])
                if args.wake:
                    w = wake_cost(call, threads, 20 if args.quick else 100)
                    (warm, cold), (warm1, cold1) = w[threads], w[1]
                    wakes.append([threads, n_cells, fmt_time(warm), fmt_time(cold),
                                  fmt_time(cold - warm), fmt_time(warm1), fmt_time(cold1),
                                  fmt_time(cold1 - warm1),
                                  fmt_time((cold - warm) - (cold1 - warm1))])
                print(f"  T={threads:<3} N={n_cells:<8} done", file=sys.stderr, flush=True)
    finally:
        if saved is None:
            os.environ.pop(SWITCH, None)
        else:
            os.environ[SWITCH] = saved
    print()
    print("Time per step (median over the rounds); step / (call + update): median of the "
          "ratio within each round; the last three columns with the module's call on one thread")
    print()
    print_table(["threads", "cells", "call", "update", "step", "step / (call + update)",
                 "call, 1 thread", "step", "step / (call + update)"], rows,
                right_from=0, markdown=md)
    if wakes:
        print()
        print(f"One call right after another (awake), and after a pause of {PAUSE * 1e3:g} ms "
              "(median); wake-up: what the pause costs the call on threads beyond what it "
              "costs it on one")
        print()
        print_table(["threads", "cells", "awake", "after the pause", "difference",
                     "1 thread: awake", "after the pause", "difference", "wake-up"],
                    wakes, right_from=0, markdown=md)
    return 0


if __name__ == "__main__":
    sys.exit(main())
