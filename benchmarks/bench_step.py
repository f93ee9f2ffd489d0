"""The whole time step (the module's call and the update of the state) on one
thread and on all cores, against what users would write instead.

    python benchmarks/bench_step.py                  # 10^3 to 10^6 cells, 1 thread and all
    python benchmarks/bench_step.py --quick          # smoke test, a few seconds after compiling
    python benchmarks/bench_step.py --cells 100000 --threads 1 4 all --markdown

The step is the one of the README's time loop, computefluxO2 with van Leer
slopes and the conservative update of the interior,

    fleft, fright = computefluxO2(U, rho, beta, lc, law, dt, dx, N, vd, 1, None)
    U[2:-2] -= dt / dx * (fright[2:-2] - fleft[2:-2])

on the benchmark state of workloads.py (N cells, two ghost rows at each end),
with the law E * (1 - D)**2 compiled by numba in the two kinds the module
calls without Python: a numba.cfunc passed as its ctypes pointer ("pointer")
and a numba.vectorize ufunc ("ufunc").

First table, the update alone, after one call: the one-line update above
(two temporary arrays of the state's size per step); the same three NumPy
operations written with out= into a work array made once ("in place");
those operations on T blocks of rows, T - 1 of them on a pool of Python
threads made once and one on the calling thread (NumPy releases the
interpreter lock inside them; "NumPy blocks"); and one numba loop over the
rows (step_numba.py), @njit ("numba serial") or @njit(parallel=True) with
prange ("numba prange").  Each gives the one-line update's bits, which the
script checks first.

Second table, the whole step, each on a state of its own:

- the module with either law and the one-line update, or the update the
  examples make with a compiled law ("numba update": make_update of
  examples/common.py, the numba loop on T threads from 2049 rows on and
  serial below, docs/performance.md), or, on more than one thread, the
  numba loop on T threads at every size ("numba prange"), and with the
  pointer law also the NumPy blocks; on more than one thread also the
  numba update with the module kept to its own threads
  (RIEMANN_SOLVER_THREAD_POOL=own, "own threads"; by default a process
  in which numba's omp layer has loaded GNU OpenMP runs the module's calls
  on OpenMP's threads, docs/threads.md);
- the same scheme written by hand with numba loops (step_numba.py), serial
  (@njit) and on numba's threads (@njit(parallel=True), prange);
- pyclaw's classic Fortran step of the same grid and time step, as
  bench_clawpack.py makes it (its two acoustics pairs, one Solution each, the
  two times added round by round), when clawpack is installed; pyclaw runs on
  one thread whatever T is.

Before anything is timed at a size, every variant of this module's step and
both hand-written steps take one step from the same state on T threads, and
the script checks that they leave the same state, ghost rows included, to the
last bit, as the module's step on one thread does; if one differs it says so
and exits with 1.

Threads are counted the same way on both sides: T threads means
RIEMANN_SOLVER_NUM_THREADS=T for the module's calls, numba.set_num_threads(T)
for the numba loops and T blocks of rows for the NumPy blocks; "all" is the
number of CPUs the process may run on (its affinity).

Timing as in bench_fluxes.py: batches of every variant alternate, one batch of
each per round (on threads each batch of steps 50 ms after the one before,
untimed, so that one variant's threads waiting busily take no cores from the
next), for as many rounds as fit into the budget; times are medians
over the rounds, and every ratio is the median over the rounds of the
quotient of two batches of the same round.  Measurements only, nothing is
asserted.
"""

import argparse
import json
import os
import sys
import types
from concurrent.futures import ThreadPoolExecutor

# bench_clawpack sets OMP_NUM_THREADS=1 (unless set) for pyclaw and BLAS;
# numba's threads follow numba.set_num_threads whatever it says.
from bench_clawpack import import_pyclaw, pyclaw_pairs, pyclaw_step, smooth_state, summed
from bench_common import (fmt_ratio, fmt_time, markdown_provenance, parse_sizes, print_lines,
                          print_table)
from bench_fluxes import environment, measure, paired_ratio
from step_numba import make_scheme, make_update, numba
from workloads import (BETA, LAWS, LC, RHO, VD, compiled_laws, make_state, np, riemann_solver,
                       time_step)

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples")
sys.path.insert(0, EXAMPLES)
import common as examples_common  # noqa: E402  (the update the examples use)

SWITCH = "RIEMANN_SOLVER_NUM_THREADS"
SETTLE_S = 0.05  # pause before each batch of steps on threads (untimed)
LIMITER = 1  # van Leer, as in the README's loop
DEFAULT_CELLS = ("1000", "10000", "100000", "1000000")
QUICK_CELLS = ("1000", "100000")
KINDS = {"compiled": "pointer", "ufunc": "ufunc"}


def cpus():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def set_threads(count):
    """T threads for both sides: the module's switch and numba's threads."""
    os.environ[SWITCH] = str(count)
    numba.set_num_threads(min(count, numba.config.NUMBA_NUM_THREADS))


# ---------------------------------------------------------------------------
# The updates of U after a call: each is update(fleft, fright) on one U

def one_line_update(U, ratio):
    def update(fleft, fright):
        U[2:-2] -= ratio * (fright[2:-2] - fleft[2:-2])

    return update


def in_place_update(U, ratio):
    work = np.empty_like(U[2:-2])
    interior = U[2:-2]

    def update(fleft, fright):
        np.subtract(fright[2:-2], fleft[2:-2], out=work)
        np.multiply(ratio, work, out=work)
        np.subtract(interior, work, out=interior)

    return update


def blocks_update(U, ratio, pool, count):
    """The in-place update on `count` blocks of rows: count - 1 on the pool's
    threads, the last on the calling thread."""
    work = np.empty_like(U)
    bounds = np.linspace(2, U.shape[0] - 2, count + 1).astype(int).tolist()
    blocks = list(zip(bounds[:-1], bounds[1:]))

    def part(fleft, fright, first, last):
        w, u = work[first:last], U[first:last]
        np.subtract(fright[first:last], fleft[first:last], out=w)
        np.multiply(ratio, w, out=w)
        np.subtract(u, w, out=u)

    def update(fleft, fright):
        futures = [pool.submit(part, fleft, fright, *b) for b in blocks[:-1]]
        part(fleft, fright, *blocks[-1])
        for f in futures:
            f.result()

    return update


_LOOPS = {}
_EXAMPLES_UPDATE = {}


def numba_update(U, ratio, parallel):
    if parallel not in _LOOPS:
        _LOOPS[parallel] = make_update(parallel=parallel)
    loop = _LOOPS[parallel]

    def update(fleft, fright):
        loop(U, fleft, fright, ratio)

    return update


def examples_update(U, ratio, count):
    """The update examples/common.py makes for `count` threads."""
    if count not in _EXAMPLES_UPDATE:
        _EXAMPLES_UPDATE[count] = examples_common.make_update(count).update
    loop = _EXAMPLES_UPDATE[count]

    def update(fleft, fright):
        loop(U, fleft, fright, ratio)

    return update


POOL_SWITCH = "RIEMANN_SOLVER_THREAD_POOL"
OWN = "own threads"
SUMMARY_UPDATES = ("numba update", f"numba update, {OWN}", "one line")

UPDATES = {
    "one line": lambda U, ratio, pool, count: one_line_update(U, ratio),
    "in place": lambda U, ratio, pool, count: in_place_update(U, ratio),
    "NumPy blocks": blocks_update,
    "numba serial": lambda U, ratio, pool, count: numba_update(U, ratio, False),
    "numba prange": lambda U, ratio, pool, count: numba_update(U, ratio, True),
}
STEP_UPDATES = {
    "one line": UPDATES["one line"],
    "NumPy blocks": blocks_update,
    "numba update": lambda U, ratio, pool, count: examples_update(U, ratio, count),
    "numba prange": UPDATES["numba prange"],
}


# ---------------------------------------------------------------------------
# The steps

class Setup:
    """What one size needs: the state, the grid, the laws, the schemes."""

    def __init__(self, n_cells, laws, schemes, pool, count, claw):
        self.n = n_cells
        self.U0 = make_state(n_cells + 4)
        self.dt, self.dx = time_step(n_cells + 4)
        self.ratio = self.dt / self.dx
        self.laws, self.schemes, self.pool, self.count, self.claw = (laws, schemes, pool,
                                                                     count, claw)

    def module_step(self, U, law, update_name, own_threads=False):
        update = STEP_UPDATES[update_name](U, self.ratio, self.pool, self.count)
        f = riemann_solver.computefluxO2
        args = (RHO, BETA, LC, law, self.dt, self.dx, self.n, VD, LIMITER, None)

        def step():
            fleft, fright = f(U, *args)
            update(fleft, fright)

        def step_on_own_threads():
            os.environ[POOL_SWITCH] = "own"
            try:
                fleft, fright = f(U, *args)
            finally:
                del os.environ[POOL_SWITCH]
            update(fleft, fright)

        return step_on_own_threads if own_threads else step

    def hand_step(self, U, scheme):
        args = (RHO, BETA, LC, self.dt, self.dx, self.n, VD)

        def step():
            scheme(U, *args)

        return step

    def steps(self):
        """{name: (step, its state)}, each on a copy of U0."""
        out = {}
        for kind, law in self.laws.items():
            updates = ["one line", "numba update"]
            if self.count > 1:  # the same as the numba update on one thread
                updates.append("numba prange")
            if kind == "pointer":
                updates.append("NumPy blocks")
            for u in updates:
                U = self.U0.copy()
                out[f"module, {kind} law + {u}"] = (self.module_step(U, law, u), U)
            if self.count > 1:
                U = self.U0.copy()
                out[f"module, {kind} law + numba update, {OWN}"] = (
                    self.module_step(U, law, "numba update", own_threads=True), U)
        for name, scheme in self.schemes.items():
            U = self.U0.copy()
            out[f"hand-written numba, {name}"] = (self.hand_step(U, scheme), U)
        return out

    def pyclaw_steps(self):
        if self.claw is None:
            return {}
        U = smooth_state(self.n + 4)
        return {f"pyclaw, {pair} pair": pyclaw_step(*self.claw, *values, self.dt)[0]
                for pair, values in pyclaw_pairs(U).items()}


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.int64), b.view(np.int64))


def check_updates(setup):
    """Each update after one call gives the one-line update's bits; returns
    the names of those that do not."""
    fleft, fright = riemann_solver.computefluxO2(
        setup.U0.copy(), RHO, BETA, LC, next(iter(setup.laws.values())), setup.dt, setup.dx,
        setup.n, VD, LIMITER, None)
    states = {}
    for name, make in UPDATES.items():
        U = setup.U0.copy()
        make(U, setup.ratio, setup.pool, setup.count)(fleft, fright)
        states[name] = U
    return [n for n, U in states.items() if not same_bits(U, states["one line"])], fleft, fright


def check_steps(setup, steps):
    """One step of each from U0; returns the names whose state differs from
    the module's step with the one-line update on one thread."""
    reference = setup.U0.copy()
    law = next(iter(setup.laws.values()))
    saved = os.environ.get(SWITCH)
    os.environ[SWITCH] = "1"
    setup.module_step(reference, law, "one line")()
    if saved is None:
        os.environ.pop(SWITCH)
    else:
        os.environ[SWITCH] = saved
    wrong = []
    for name, (step, U) in steps.items():
        step()
        if not same_bits(U, reference):
            wrong.append(name)
        U[...] = setup.U0  # the timing starts from U0 again
    return wrong


# ---------------------------------------------------------------------------
# Report

def main(argv=None):
    p = argparse.ArgumentParser(
        description="Time the whole step (call and update) against hand-written numba steps "
                    "and pyclaw's.")
    p.add_argument("--cells", nargs="+", metavar="N", default=None,
                   help="numbers of cells (default 1000 10000 100000 1000000; "
                        "1000 100000 with --quick)")
    p.add_argument("--threads", nargs="+", metavar="T", default=["1", "all"],
                   help="thread counts, numbers or 'all' (default 1 all); at most "
                        "NUMBA_NUM_THREADS, for both sides")
    p.add_argument("--budget", type=float, default=None, metavar="SECONDS",
                   help="time aimed at for each size, thread count and table "
                        "(default 2, 0.3 with --quick)")
    p.add_argument("--quick", action="store_true", help="smoke test: two sizes, short budget")
    p.add_argument("--no-pyclaw", action="store_true", help="leave pyclaw out even if installed")
    p.add_argument("--json", metavar="FILE", help="save every number to FILE")
    p.add_argument("--markdown", action="store_true",
                   help="print the report as Markdown (the tables, and the command and date "
                        "they were printed with), for docs/performance.md")
    args = p.parse_args(argv)
    if numba is None or not compiled_laws():
        print("skipped: the compiled laws and the numba loops need numba (pip install numba)")
        return 0
    cells = [n - 4 for n in parse_sizes(
        [str(int(c) + 4) for c in (args.cells or (QUICK_CELLS if args.quick else DEFAULT_CELLS))],
        "--cells")]
    counts = []
    for t in args.threads:
        count = cpus() if t == "all" else int(t)
        if count < 1:
            p.error("--threads: at least 1")
        # numba runs at most NUMBA_NUM_THREADS threads: the module gets no more
        count = min(count, numba.config.NUMBA_NUM_THREADS)
        if count not in counts:
            counts.append(count)
    budget = args.budget if args.budget is not None else (0.3 if args.quick else 2.0)
    settings = types.SimpleNamespace(budget=budget, max_repeats=61,
                                     batch_time=0.01 if args.quick else 0.02)
    min_repeats = 3 if args.quick else 5
    claw = None if args.no_pyclaw else import_pyclaw()
    laws = {KINDS[k]: law for k, (_, law) in compiled_laws().items()}
    source = LAWS["realistic"]
    schemes = {"serial": make_scheme(source, parallel=False),
               "prange": make_scheme(source, parallel=True)}

    env = environment()
    env.update(numba=numba.__version__, threading_layer=None,
               load=os.getloadavg() if hasattr(os, "getloadavg") else None)
    md = args.markdown
    code = (lambda text: f"`{text}`") if md else (lambda text: text)
    if md:
        print(markdown_provenance(argv))
        print()
    results = {"environment": env, "budget_s": budget, "updates": [], "steps": []}
    update_rows, step_rows, summary = [], [], []
    for count in counts:
        set_threads(count)
        with ThreadPoolExecutor(max(count - 1, 1)) as pool:
            for n in cells:
                setup = Setup(n, laws, schemes, pool, count, claw)
                wrong, fleft, fright = check_updates(setup)
                steps = setup.steps()
                wrong += check_steps(setup, steps)
                if wrong:
                    print(f"N={n}, {count} threads: DIFFERENT state after one step: "
                          + ", ".join(wrong))
                    return 1
                env["threading_layer"] = numba.threading_layer()
                # the update alone, after one call, on a state of its own
                fns = {}
                for name, make in UPDATES.items():
                    update = make(setup.U0.copy(), setup.ratio, pool, count)
                    fns[name] = (lambda u: lambda: u(fleft, fright))(update)
                timed = dict(zip(fns, measure(list(fns.values()), settings, min_repeats)))
                base = timed["one line"]
                update_rows.append([n, count] + [
                    f"{fmt_time(t['median_s'])} ({fmt_ratio(paired_ratio(t, base))})"
                    for t in timed.values()])
                results["updates"].append({"cells": n, "threads": count, "times": timed})
                # the whole step
                fns = {name: step for name, (step, _) in steps.items()}
                fns.update(setup.pyclaw_steps())
                # On threads, each batch after a pause: the threads of the step
                # before (numba's wait busily for milliseconds after a loop)
                # would otherwise take cores from this one, which no time loop
                # running one kind of step meets.
                timed = dict(zip(fns, measure(list(fns.values()), settings, min_repeats,
                                              settle=SETTLE_S if count > 1 else 0.0)))
                if claw is not None:
                    timed["pyclaw (Fortran), both pairs, one thread"] = summed(
                        timed.pop("pyclaw, elastic pair"), timed.pop("pyclaw, second pair"))
                hand = timed["hand-written numba, prange"]
                for name, t in timed.items():
                    step_rows.append([n, count, name, fmt_time(t["median_s"]),
                                      fmt_time(t["median_s"] / n),
                                      fmt_ratio(paired_ratio(t, hand)), t["repeats"]])
                summary.append([n, count] + [
                    fmt_ratio(paired_ratio(timed[name], hand)) if name in timed else "-"
                    for name in (f"module, {kind} law + {u}" for kind in laws
                                 for u in SUMMARY_UPDATES)])
                results["steps"].append({"cells": n, "threads": count, "times": timed})
                print(f"  N={n:<8} {count:>2} threads done", file=sys.stderr, flush=True)
    os.environ.pop(SWITCH, None)

    print_lines([
        f"the whole step: Python {env['python']}, NumPy {env['numpy']}, numba {env['numba']} "
        f"(threading layer {env['threading_layer']}), {env['cpu']}, {cpus()} CPUs usable"
        + (f", load average {env['load'][0]:.1f} at the start" if env["load"] else ""),
        f"step: computefluxO2 limiter 1 (van Leer) + update; law {code('E*(1-D)**2')} as a "
        f"{code('numba.cfunc')} ctypes pointer or a {code('numba.vectorize')} ufunc; "
        f"rho={RHO:g}, beta={BETA:g}, lc={LC:g}, vd={VD:g}, CFL 0.5",
        f"T threads: {SWITCH}=T, numba.set_num_threads(T), T blocks of rows for the NumPy "
        f"blocks; the module on the threads of GNU OpenMP where numba's layer has loaded it, "
        f"on its own with {POOL_SWITCH}=own (\"{OWN}\", the switch set and unset around "
        "each call); pyclaw " + ("(clawpack) on one thread" if claw is not None else
                             "skipped: clawpack is not installed (pip install clawpack)"),
        "every update and step checked first: the same state after one step, to the last bit",
    ], md)
    print()
    print("The update alone, after one call: time (median) and, in brackets, "
          "time / one-line update (paired rounds)")
    print()
    print_table(["cells", "threads"] + list(UPDATES), update_rows, right_from=0, markdown=md)
    print()
    print("The whole step: time per step (median), per cell, and / hand-written prange "
          "(median over the rounds of the two steps' ratio)")
    print()
    print_table(["cells", "threads", "step", "per step", "per cell", "/ prange", "reps"],
                step_rows, right_from=3, markdown=md)
    print()
    print("Module step / hand-written numba prange step, same threads, same rounds")
    print()
    print_table(["cells", "threads"] + [f"{kind} + {u}" for kind in laws
                                        for u in SUMMARY_UPDATES],
                summary, right_from=0, markdown=md)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1, default=str)
        print(f"Saved to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
