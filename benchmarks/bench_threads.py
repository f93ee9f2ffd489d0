"""Speed-up of the native route on several threads (RIEMANN_SOLVER_NUM_THREADS).

For every state size and thread count, the script times computefluxO2
(van Leer), computeflux and computeLRFluxes with the realistic law compiled by
numba (its ctypes pointer), each thread count paired round by round with one
thread: the ratio is the median over the rounds of (time on 1 thread) /
(time on T threads).  The calls follow each other closely, so that the
threads are awake (a warm pool), as in a time loop.  It prints measurements
only.

`--routes` adds the other routes that share work out: computefluxpente (the
interface loop in blocks) and computefluxO2 on a state in Fortran order,
which the one pass does not take (the blocks, and the array loops of the
slopes and the predictor).

    python benchmarks/bench_threads.py                       # sizes 1024 16384 100000 1000000
    python benchmarks/bench_threads.py --sizes 1000000 --threads 1 2 4 8
    python benchmarks/bench_threads.py --markdown    # the report as Markdown

Calls below the sizes from which the module shares work out
(kThreadedInterfaces, kThreadedEntries in riemann_solver/route.hpp) run on
one thread whatever the switch says; to see what sharing would give there,
time a build with the two constants lowered (docs/threads.md says how).
"""

import argparse
import os
import sys
import types

from bench_common import (fmt_ratio, fmt_time, markdown_provenance, parse_sizes, print_lines,
                          print_table)
from bench_fluxes import environment, measure, paired_ratio
from workloads import (BETA, LC, RHO, compiled_laws, computefluxO2_call, make_cases, make_state,
                       np, riemann_solver)

SWITCH = "RIEMANN_SOLVER_NUM_THREADS"


def with_threads(threads, call):
    """The call made with the switch set to `threads`."""
    def run():
        os.environ[SWITCH] = threads
        return call()
    return run


def main(argv=None):
    p = argparse.ArgumentParser(description="Time the native route on several threads.")
    p.add_argument("--sizes", nargs="+", metavar="N", default=["1024", "16384", "100000", "1000000"],
                   help="state sizes in rows (default 1024 16384 100000 1000000)")
    p.add_argument("--threads", nargs="+", metavar="T", default=["1", "2", "4", "8", "auto"],
                   help="thread counts, 1 first (default 1 2 4 8 auto)")
    p.add_argument("--budget", type=float, default=1.0, metavar="SECONDS",
                   help="time aimed at for each size and function (default 1)")
    p.add_argument("--law", choices=["compiled", "ufunc"], default="compiled",
                   help="the law's kind: its numba.cfunc's ctypes pointer (default) or its "
                        "numba.vectorize ufunc")
    p.add_argument("--routes", action="store_true",
                   help="also computefluxpente and computefluxO2 on a state in Fortran order "
                        "(the blocks and the array loops)")
    p.add_argument("--markdown", action="store_true",
                   help="print the report as Markdown (the table, and the command and date it "
                        "was printed with), for docs/performance.md")
    args = p.parse_args(argv)
    laws = compiled_laws()
    if not laws:
        print("skipped: the compiled law needs numba (pip install numba)")
        return 0
    _, law = laws[args.law]
    counts = [t for t in args.threads if t != "1"]
    env = environment()
    md = args.markdown
    if md:
        print(markdown_provenance(argv))
        print()
    print_lines([
        f"native route on threads: Python {env['python']}, NumPy {env['numpy']}, {env['cpu']}, "
        f"{len(os.sched_getaffinity(0)) if hasattr(os, 'sched_getaffinity') else env['cpus']} "
        f"CPUs usable",
        {"compiled": "law: `E*(1-D)**2` compiled with `numba.cfunc`, passed as its ctypes pointer",
         "ufunc": "law: `E*(1-D)**2` compiled with `numba.vectorize`, passed as the ufunc"}[args.law]
        if md else
        {"compiled": "law: E*(1-D)**2 compiled with numba.cfunc, passed as its ctypes pointer",
         "ufunc": "law: E*(1-D)**2 compiled with numba.vectorize, passed as the ufunc"}[args.law],
    ], md)
    settings = types.SimpleNamespace(budget=args.budget, batch_time=0.02, max_repeats=41)
    rows = []
    for n_rows in parse_sizes(args.sizes):
        U = make_state(n_rows)
        cases = [("computefluxO2 L1", computefluxO2_call(U, law, 1))]
        cases += [(c.label, c.call) for c in make_cases(U, law) if c.name != "computefluxO2"]
        if args.routes:
            S = np.full_like(U, 1e-4)
            pente, dx = riemann_solver.computefluxpente, 1.0 / (n_rows - 4)
            cases.append(("computefluxpente",
                          lambda U=U, S=S, dx=dx: pente(U, RHO, BETA, LC, law, S, dx)))
            U7 = np.concatenate([U, U[:, :1]], axis=1)  # 7 columns: not the one pass
            cases.append(("computefluxO2 L1 7c", computefluxO2_call(U7, law, 1)))
        for label, call in cases:
            fns = [with_threads("1", call)] + [with_threads(t, call) for t in counts]
            timings = measure(fns, settings, 3 if n_rows > 100_000 else 5)
            one = timings[0]
            rows.append([label, n_rows, fmt_time(one["median_s"])] +
                        [f"{fmt_time(t['median_s'])} ({fmt_ratio(paired_ratio(one, t))}x)"
                         for t in timings[1:]])
            print(f"  {label:<18} N={n_rows:<8} done", file=sys.stderr, flush=True)
    os.environ.pop(SWITCH, None)
    print()
    print("Time per call (median), and in brackets the speed-up over 1 thread (paired rounds)")
    print()
    print_table(["function", "N", "1 thread"] + [f"{t} threads" for t in counts], rows,
                right_from=1, markdown=md)
    return 0


if __name__ == "__main__":
    sys.exit(main())
