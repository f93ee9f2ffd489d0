"""One second-order time step at N cells: this module next to pyclaw's classic
Fortran solver, timed in one run.

    python benchmarks/bench_clawpack.py                 # N = 100000 cells
    python benchmarks/bench_clawpack.py --cells 10000 --quick

This module's step, on the benchmark state of workloads.py with N cells (its
damage set to zero, so that the law gives the undamaged modulus E and the
problem is the linear one pyclaw solves):

    fleft, fright = computefluxO2(U, rho, beta, lc, law, dt, dx, N, 0.0, 1, None)
    U[2:-2] -= dt / dx * (fright[2:-2] - fleft[2:-2])

that is vd = 0 (VD of workloads.py) and limiter 1 (van Leer), once (a) with
the Python law E * (1 - D)**2 and once (b) with the same function compiled by
numba.cfunc("float64(float64, float64)") and passed as its ctypes pointer,
which the module calls without Python, and once (c) with the same function
compiled by numba.vectorize(["float64(float64, float64)"]), a ufunc whose loop
the module calls over many pairs at once ((b) and (c) are left out, with a
note, when numba is not installed).  (b) and (c) are timed a second time with
the same update written into a work array made once, instead of into two
temporary arrays of N rows:

    np.subtract(fright[2:-2], fleft[2:-2], out=work)
    np.multiply(dt / dx, work, out=work)
    np.subtract(U[2:-2], work, out=U[2:-2])

The same operations on the same values, so the same state to the last bit
(the script checks after the first step that every law and update gave the
same state); but no fresh memory per step.
Where the process's allocator hands the memory of large temporaries back to
the system when they are freed (glibc does so once the free space at the top
of its heap grows beyond its trim threshold), each step of (b) takes new
pages and the kernel clears them, which can cost as much as computefluxO2
itself.

pyclaw's step: ClawSolver1D with the Fortran Riemann solver
riemann.acoustics_1D, kernel_language "Fortran" (the classic wave-propagation
step, compiled), order 2, limiter pyclaw.limiters.tvd.vanleer, wall
boundaries at both ends, a fixed dt (dt_variable False), one
`solver.evolve_to_time(solution)` per step (without an end time it takes a
single step).  Same grid (N cells on [0, 1]), same dt (CFL 0.5 of the fastest
wave speed), one thread (this module's compiled-law step may use more when
RIEMANN_SOLVER_NUM_THREADS asks for them; the first line says so).

Why two acoustics solutions: with the damage fixed the six columns are two
decoupled linear 2 x 2 systems, each one-dimensional acoustics.  pyclaw has no
compiled Riemann solver of a four-equation system made of two such pairs, so
each pair is a Solution with a ClawSolver1D of its own; each is stepped and
timed, and pyclaw's time per step is the sum of the two (paired round by
round, see below).  acoustics_1D keeps its parameters (rho, bulk, cc, zz) in
a Fortran common block that all its solvers share and that pyclaw fills at
setup, so the pair's own values are written into it before each of its steps
(four assignments, inside the timed step).  The constant-coefficient solver
is the one that fits: with no damage both pairs have constant coefficients
(riemann.acoustics_variable_1D would read an impedance and a speed per cell
from aux arrays, work that this problem does not need).

The pairs as pyclaw's (pressure, velocity), with q = U[:, 4] / beta and
p = U[:, 5]:

* elastic pair: pressure -E * eps, velocity v = U[:, 1] / rho; rho = rho,
  bulk = E, speed c = sqrt(E / rho);
* second pair: pressure q, velocity -p; rho = 1, bulk = lc**2 / beta, speed
  sqrt(lc**2 / beta).

With these signs pyclaw's wall boundary (pressure mirrored, velocity negated)
is what computefluxO2 puts in the ghost rows with vd = 0 (strain and beta*q
mirrored, momentum and p negated).

Before the timing, both take one step from the same smooth state (Gaussian
pulses away from the ends), and the script prints by how much their new
states differ, relative to the change of the state in that step: the two are
different second-order schemes (limited slopes and a half-step predictor
here, limited waves there), so this is not zero; it shows that both advance
the same problem on the same grid with the same dt.

Timing as in bench_fluxes.py: the steps are timed in batches that alternate,
one batch of each per round, for as many rounds as fit into the budget; times
are medians over the rounds, and every ratio is the median over the rounds of
the quotient of two batches of the same round.  Measurements only.
"""

import argparse
import contextlib
import importlib.metadata
import json
import logging
import os
import statistics
import sys
import tempfile
import types

os.environ.setdefault("OMP_NUM_THREADS", "1")  # before NumPy and pyclaw are imported

from bench_common import (fmt_ratio, fmt_time, markdown_provenance, print_lines,  # noqa: E402
                          print_table)
from bench_fluxes import environment, measure, paired_ratio  # noqa: E402
from workloads import (BETA, CFL, E_MODULUS, LAWS, LC, RHO, VD, compiled_laws,  # noqa: E402
                       computefluxO2_call, make_state, np, time_step)

VAN_LEER = 1
COMPILED_NAMES = {"compiled": "compiled law", "ufunc": "ufunc law"}


def import_pyclaw():
    """(pyclaw, riemann), or None when clawpack is not installed.

    pyclaw configures logging at import, with a file pyclaw.log in the current
    directory: the import runs in a temporary directory, the file handlers are
    closed and pyclaw's messages below warnings are dropped.
    """
    with tempfile.TemporaryDirectory() as scratch:
        cwd = os.getcwd()
        os.chdir(scratch)
        try:
            from clawpack import pyclaw, riemann
        except ImportError:
            return None
        finally:
            os.chdir(cwd)
            for logger in (logging.getLogger(), logging.getLogger("pyclaw")):
                for handler in list(logger.handlers):
                    if isinstance(handler, logging.FileHandler):
                        logger.removeHandler(handler)
                        handler.close()
    logging.getLogger("pyclaw").setLevel(logging.WARNING)
    return pyclaw, riemann


# ---------------------------------------------------------------------------
# The two steps

def module_step(U, law, in_place=False):
    """One step of this module on U (in place): computefluxO2, van Leer, and
    the conservative update of the interior, as one line or, with in_place,
    through a work array made here once."""
    dt, dx = time_step(U.shape[0])
    fluxes = computefluxO2_call(U, law, VAN_LEER)
    ratio = dt / dx

    if not in_place:
        def step():
            fleft, fright = fluxes()
            U[2:-2] -= ratio * (fright[2:-2] - fleft[2:-2])

        return step

    work = np.empty_like(U[2:-2])
    interior = U[2:-2]

    def step_in_place():
        fleft, fright = fluxes()
        np.subtract(fright[2:-2], fleft[2:-2], out=work)
        np.multiply(ratio, work, out=work)
        np.subtract(interior, work, out=interior)

    return step_in_place


def pyclaw_pairs(U):
    """The interior of U as pyclaw's two acoustics pairs: name -> (rho, bulk,
    pressure, velocity)."""
    n = slice(2, -2)
    return {
        "elastic": (RHO, E_MODULUS, -E_MODULUS * U[n, 0], U[n, 1] / RHO),
        "second": (1.0, LC * LC / BETA, U[n, 4] / BETA, -U[n, 5]),
    }


def state_of_pairs(q_elastic, q_second, U):
    """The columns 0, 1, 4, 5 of the interior of U from pyclaw's two pairs."""
    out = U[2:-2].copy()
    out[:, 0] = -q_elastic[0] / E_MODULUS
    out[:, 1] = RHO * q_elastic[1]
    out[:, 4] = BETA * q_second[0]
    out[:, 5] = -q_second[1]
    return out


def pyclaw_step(pyclaw, riemann, rho, bulk, pressure, velocity, dt):
    """A ClawSolver1D (Fortran acoustics_1D, order 2, van Leer, walls, fixed
    dt) and its Solution for one pair; returns (step, solution)."""
    cells = pressure.shape[0]
    solver = pyclaw.ClawSolver1D(riemann.acoustics_1D)
    if solver.kernel_language != "Fortran":
        raise SystemExit(f"pyclaw picked the {solver.kernel_language} kernels, not Fortran")
    solver.order = 2
    solver.limiters = pyclaw.limiters.tvd.vanleer
    solver.bc_lower[0] = pyclaw.BC.wall
    solver.bc_upper[0] = pyclaw.BC.wall
    solver.dt_variable = False
    solver.dt_initial = solver.dt = dt
    domain = pyclaw.Domain(pyclaw.Dimension(0.0, 1.0, cells, name="x"))
    state = pyclaw.State(domain, solver.num_eqn)
    parameters = {"rho": rho, "bulk": bulk, "cc": np.sqrt(bulk / rho), "zz": np.sqrt(rho * bulk)}
    state.problem_data.update(parameters)
    state.q[0, :] = pressure
    state.q[1, :] = velocity
    solution = pyclaw.Solution(state, domain)
    solver.setup(solution)
    common = riemann.acoustics_1D.cparam

    def step():
        for name, value in parameters.items():
            setattr(common, name, value)
        solver.evolve_to_time(solution)

    return step, solution


def smooth_state(n_rows):
    """Gaussian pulses in the strain, momentum, beta*q and p, away from the
    ends, no damage."""
    x = (np.arange(n_rows) - 1.5) / (n_rows - 4)
    U = np.zeros((n_rows, 6))
    for column, centre in ((0, 0.3), (1, 0.6), (4, 0.4), (5, 0.7)):
        U[:, column] = 1e-3 * np.exp(-((x - centre) / 0.05) ** 2)
    return U


def make_steps(U0, pyclaw, riemann):
    """The steps from U0, each on a state of its own: ({name: step},
    {law name: this module's state}, {pair name: pyclaw's solution})."""
    dt, _ = time_step(U0.shape[0])
    laws = {"Python law": (LAWS["realistic"], False)}
    for kind, (_, law) in compiled_laws().items():
        name = COMPILED_NAMES[kind]
        laws[name] = (law, False)
        laws[f"{name}, update in place"] = (law, True)
    steps, states = {}, {}
    for name, (law, in_place) in laws.items():
        states[name] = U0.copy()
        steps[f"this module, {name}"] = module_step(states[name], law, in_place)
    solutions = {}
    for name, pair in pyclaw_pairs(U0).items():
        steps[f"pyclaw, {name} pair"], solutions[name] = pyclaw_step(pyclaw, riemann, *pair, dt)
    return steps, states, solutions


def one_step_differences(n_cells, claw):
    """max |this module - pyclaw| / max |pyclaw's change| after one step from
    the smooth state, per law and pair; and whether this module's steps all
    gave the same state, to the last bit (with no damage every law gives E
    exactly)."""
    U0 = smooth_state(n_cells + 4)
    steps, states, solutions = make_steps(U0, *claw)
    for step in steps.values():
        step()
    reference = states["Python law"].view(np.int64)
    same = all(np.array_equal(U.view(np.int64), reference) for U in states.values())
    theirs = state_of_pairs(solutions["elastic"].state.q, solutions["second"].state.q, U0)
    change = theirs - U0[2:-2]
    differences = {name: {pair: float(np.abs(U[2:-2, cols] - theirs[:, cols]).max()
                                      / np.abs(change[:, cols]).max())
                          for pair, cols in (("elastic", [0, 1]), ("second", [4, 5]))}
                   for name, U in states.items()}
    return differences, same


# ---------------------------------------------------------------------------
# Report

def summed(a, b):
    """The per-round sum of two measurements, in the form measure() gives."""
    s = [x + y for x, y in zip(a["samples_s"], b["samples_s"])]
    return {"median_s": statistics.median(s), "repeats": len(s), "samples_s": s}


def threads_in_use():
    """The threads of the run: one, unless RIEMANN_SOLVER_NUM_THREADS lets
    this module's compiled-law calls use more (pyclaw uses one either way)."""
    value = os.environ.get("RIEMANN_SOLVER_NUM_THREADS", "")
    if value in ("", "0", "1"):
        return "one thread"
    return f"pyclaw one thread, this module RIEMANN_SOLVER_NUM_THREADS={value}"


def version_of(distribution):
    with contextlib.suppress(importlib.metadata.PackageNotFoundError):
        return importlib.metadata.version(distribution)
    return None


def main(argv=None):
    p = argparse.ArgumentParser(
        description="Time one second-order step of this module next to pyclaw's classic solver.")
    p.add_argument("--cells", type=int, default=100_000, metavar="N",
                   help="number of cells (default 100000)")
    p.add_argument("--budget", type=float, default=None, metavar="SECONDS",
                   help="time aimed at for the timing (default 10, 1 with --quick)")
    p.add_argument("--quick", action="store_true", help="smoke test: short budget")
    p.add_argument("--json", metavar="FILE", help="save every number to FILE")
    p.add_argument("--markdown", action="store_true",
                   help="print the report as Markdown (the table, and the command and date it "
                        "was printed with), for docs/performance.md")
    args = p.parse_args(argv)
    if args.cells < 1:
        p.error("--cells: at least 1")

    claw = import_pyclaw()
    if claw is None:
        print("skipped: clawpack is not installed (pip install clawpack)")
        return 0
    settings = types.SimpleNamespace(
        budget=args.budget if args.budget is not None else (1.0 if args.quick else 10.0),
        max_repeats=61, batch_time=0.01 if args.quick else 0.02)
    min_repeats = 3 if args.quick else 5

    env = environment()
    env.update(clawpack=version_of("clawpack"), numba=version_of("numba"))
    n = args.cells
    U0 = make_state(n + 4)
    U0[:, 2] = 0.0
    dt, _ = time_step(U0.shape[0])
    differences, same_states = one_step_differences(n, claw)
    steps = make_steps(U0, *claw)[0]
    md = args.markdown
    code = (lambda text: f"`{text}`") if md else (lambda text: text)
    if md:
        print(markdown_provenance(argv))
        print()
    print_lines([
        f"one time step, this module against pyclaw: Python {env['python']}, "
        f"NumPy {env['numpy']}, clawpack {env['clawpack']}, numba {env['numba'] or '-'}, "
        f"{env['cpu']}, {threads_in_use()}",
        f"N = {n} cells, dx = {1.0 / n:g}, dt = {dt:g} (CFL {CFL:g}); rho={RHO:g}, "
        f"beta={BETA:g}, lc={LC:g}, E={E_MODULUS:g}; wave speeds "
        f"{np.sqrt(E_MODULUS / RHO):g} and {np.sqrt(LC * LC / BETA):g}",
        "this module: computefluxO2 limiter 1 (van Leer) + "
        f"{code('U[2:-2] -= dt/dx*(fright-fleft)[2:-2]')}; law {code('E*(1-D)**2')}",
        "pyclaw: ClawSolver1D, Fortran kernels, riemann.acoustics_1D, order 2, van Leer, "
        "walls; one Solution per pair",
    ] + ([] if any("compiled" in name for name in steps) else
         ["compiled law skipped: numba is not installed (pip install numba)"]), md)
    print()
    print("One step from the same smooth state (pulses away from the ends),")
    print("max |this module - pyclaw| / max |change of pyclaw's state in the step|:")
    if md:
        print()
    print_lines([f"{'' if md else '  '}{name}: elastic pair {d['elastic']:.2e}, "
                 f"second pair {d['second']:.2e}" for name, d in differences.items()], md)

    names = list(steps)
    timed = dict(zip(names, measure([steps[k] for k in names], settings, min_repeats)))
    pyclaw_total = summed(timed["pyclaw, elastic pair"], timed["pyclaw, second pair"])
    timed["pyclaw, both pairs"] = pyclaw_total
    module_rows = [k for k in names if k.startswith("this module")]
    print()
    print("Time per step (median over the rounds); / pyclaw: median over the rounds of "
          "(this step) / (pyclaw, both pairs)")
    print()
    rows = [[k, fmt_time(m["median_s"]), fmt_time(m["median_s"] / n),
             fmt_ratio(paired_ratio(m, pyclaw_total)) if k in module_rows else "-", m["repeats"]]
            for k, m in timed.items()]
    print_table(["step", "per step", "per cell", "/ pyclaw", "reps"], rows, right_from=1,
                markdown=md)
    if "this module, compiled law" in timed:
        print()
        python, compiled = (timed[f"this module, {k}"] for k in ("Python law", "compiled law"))
        print(f"Python law / compiled law (paired): {fmt_ratio(paired_ratio(python, compiled))}")
    print()
    print("after the first step, this module's steps gave "
          + ("the same state, to the last bit" if same_states else "DIFFERENT states"))

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"environment": env,
                       "settings": {"cells": n, "dt": dt, "cfl": CFL, "rho": RHO, "beta": BETA,
                                    "lc": LC, "E": E_MODULUS, "vd": VD,
                                    "budget_s": settings.budget},
                       "one_step_differences": differences, "same_states": same_states,
                       "steps": timed}, f, indent=1)
        print(f"Saved to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
