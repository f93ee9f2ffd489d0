#!/usr/bin/env python3
"""A second-order time loop built from the module's kernels, advanced with Heun's method.

``computefluxO2`` advances with an explicit midpoint method (fluxes, a
half-step predictor, fluxes of the predictor).  This script builds the same
spatial scheme from the module's pieces and advances it with the two-stage
strong-stability-preserving Runge-Kutta method (Heun's method):

    U1      = U  - dt/dx (fright(U)  - fleft(U))
    U_new   = U/2 + (U1 - dt/dx (fright(U1) - fleft(U1)))/2

where every evaluation of the fluxes

1. fills the two ghost rows at each end from the module's one-cell boundary
   functions, as computefluxO2 fills them: ``imposedVelocity`` with vd on
   the left (rows 1 and 0 from rows 2 and 3), ``imposedVelocity`` with
   velocity 0 on the right (rows N + 2 and N + 3 from rows N + 1 and N), and
   the last column mirrored with a change of sign at both ends;
2. limits the slopes in NumPy, entry by entry from the backward difference a
   and the forward difference b of each row (plain differences, not divided
   by dx; the first and last rows get no slope):

   - minmod (0): if a*b > 0 the one of smaller magnitude (b on ties), else 0;
   - van Leer (1): if a*b > 0 and |a + b| > 0, 2ab / (a + b), else 0;
   - superbee (2): if a*b > 0, max(min(|a|, 2|b|), min(2|a|, |b|)), else 0,
     negated when a < 0; columns 0 to 4 only (column 5 gets no slope);

   these are the slopes of computefluxO2, bit for bit (``--slopes conserved``,
   the default).  With ``--slopes characteristic`` the same limiter is
   applied instead to the differences of the characteristic amplitudes of
   each wave pair, (eps -+ rho v / (rho c)) / 2 with the cell's own
   c = sqrt(A / rho) and (p -+ beta q / (beta cd)) / 2, and the limited
   amplitude slopes are turned back into slopes of the state (superbee then
   gives the second pair its slopes too);
3. calls ``computefluxpente`` with these slopes.

``--stepping midpoint`` advances the same pieces with computefluxO2's own
midpoint method instead; with conserved slopes this reproduces computefluxO2
to the bit, which tells the effect of the time stepping apart from that of
the slopes.

Without ``--study`` the script runs the README's driven bar (see
``examples/stability_map.py``) with this loop, prints the measures of the run
against the exact solution and writes a figure (default
``out/heun_loop.png``).  ``--study`` measures

- long runs of the README bar with superbee (default 12 transits, CFL 0.2 and
  0.5): computefluxO2 next to this loop with Heun's method and both kinds of
  slopes, and next to the midpoint method with characteristic slopes;
- grid convergence on the smooth pulse of ``examples/convergence.py``
  (relative L1 errors against the exact solution at t = 0.2, observed orders)
  of this loop with van Leer at CFL 0.5, next to computefluxO2.

The study takes ``--cells``, ``--end-time`` and ``--grids``; it chooses the
limiters, CFL numbers, slopes and stepping itself.
"""

from __future__ import annotations

import argparse
import math
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from numpy.typing import NDArray  # noqa: E402

import riemann_solver  # noqa: E402

EXAMPLES = Path(__file__).resolve().parent
if str(EXAMPLES) not in sys.path:
    sys.path.insert(0, str(EXAMPLES))

import convergence  # noqa: E402
from common import (  # noqa: E402
    LIMITER_NAMES,
    add_no_progress,
    add_output,
    add_unsafe_cfl,
    argument_parser,
    check_cells_and_end_time,
    check_cfl_range,
    check_grids,
    make_law,
)
import stability_map  # noqa: E402
from run_checks import check_cfl, warn_superbee  # noqa: E402
from stability_map import Bar, LongRun, Stepper  # noqa: E402

FloatArray = NDArray[np.float64]
Law = Callable[[float, float], float]

MINMOD, VAN_LEER, SUPERBEE = 0, 1, 2
SLOPES = ("conserved", "characteristic")
STEPPINGS = ("heun", "midpoint")
DEFAULT_OUTPUT = Path("out") / "heun_loop.png"
STUDY_CFLS = (0.2, 0.5)
STUDY_GRIDS = (50, 100, 200, 400, 800, 1600)


# ---------------------------------------------------------------------------
# Slopes


def limited(a: FloatArray, b: FloatArray, limiter: int) -> FloatArray:
    """The limited slope of every entry from its backward (a) and forward (b) differences."""
    prod = a * b
    if limiter == MINMOD:
        result: FloatArray = np.where(prod > 0.0, np.where(np.abs(b) > np.abs(a), a, b), 0.0)
        return result
    if limiter == VAN_LEER:
        somme = a + b
        with np.errstate(divide="ignore", invalid="ignore"):
            harmonic = (2.0 * prod) / somme
        result = np.where((prod > 0.0) & (np.abs(somme) > 0.0), harmonic, 0.0)
        return result
    if limiter == SUPERBEE:
        value = np.maximum(np.minimum(np.abs(a), 2.0 * np.abs(b)),
                           np.minimum(2.0 * np.abs(a), np.abs(b)))
        value = np.where(prod > 0.0, value, 0.0)
        result = np.where(a < 0.0, -value, value)
        return result
    return np.zeros_like(a)


def differences(U: FloatArray) -> tuple[FloatArray, FloatArray]:
    """Backward and forward differences of rows 0 to N - 2; row 0 has a backward
    difference of 0 (so no slope), row N - 1 gets none."""
    forward = U[1:] - U[:-1]
    backward = np.zeros_like(forward)
    backward[1:] = forward[:-1]
    return backward, forward


def conserved_slopes(U: FloatArray, limiter: int) -> FloatArray:
    """The slopes computefluxO2 uses: every column limited on its own."""
    slopes = np.zeros_like(U)
    if limiter not in (MINMOD, VAN_LEER, SUPERBEE):
        return slopes
    columns = 5 if limiter == SUPERBEE else U.shape[1]
    a, b = differences(U)
    slopes[:-1, :columns] = limited(a[:, :columns], b[:, :columns], limiter)
    return slopes


def characteristic_slopes(
    U: FloatArray, limiter: int, rho: float, beta: float, lc: float, law: Law
) -> FloatArray:
    """Slopes limited in the characteristic amplitudes of the two wave pairs.

    Row i projects its differences with its own elastic wave speed
    c_i = sqrt(A(D_i, eps_i) / rho); the law must give A > 0.  Columns 2 and
    3 are limited on their own."""
    slopes = np.zeros_like(U)
    if limiter not in (MINMOD, VAN_LEER, SUPERBEE):
        return slopes
    a, b = differences(U)
    rows = U.shape[0] - 1
    c = np.array([math.sqrt(law(float(U[i, 2]), float(U[i, 0])) / rho) for i in range(rows)])
    impedance = rho * c
    cd = math.sqrt(lc * lc / beta)

    def elastic(d: FloatArray) -> tuple[FloatArray, FloatArray]:
        scaled = d[:, 1] / impedance
        return 0.5 * (d[:, 0] - scaled), 0.5 * (d[:, 0] + scaled)

    def second(d: FloatArray) -> tuple[FloatArray, FloatArray]:
        scaled = d[:, 4] / (beta * cd)
        return 0.5 * (d[:, 5] - scaled), 0.5 * (d[:, 5] + scaled)

    (a_right, a_left), (b_right, b_left) = elastic(a), elastic(b)
    right, left = limited(a_right, b_right, limiter), limited(a_left, b_left, limiter)
    slopes[:-1, 0] = right + left
    slopes[:-1, 1] = impedance * (left - right)
    if U.shape[1] > 5:
        (a_right, a_left), (b_right, b_left) = second(a), second(b)
        right, left = limited(a_right, b_right, limiter), limited(a_left, b_left, limiter)
        slopes[:-1, 5] = right + left
        slopes[:-1, 4] = (beta * cd) * (left - right)
    slopes[:-1, 2:4] = limited(a[:, 2:4], b[:, 2:4], limiter)
    return slopes


# ---------------------------------------------------------------------------
# Ghost rows and the loop


def fill_ghost_rows(U: FloatArray, n_cells: int, rho: float, vd: float) -> None:
    """The ghost rows computefluxO2 writes, from the module's boundary functions."""
    n = n_cells
    pairs = ((1, 2, vd), (0, 3, vd), (n + 2, n + 1, 0.0), (n + 3, n, 0.0))
    for ghost, mirror, velocity in pairs:
        U[ghost] = np.asarray(riemann_solver.imposedVelocity(U[mirror], rho, velocity))
        U[ghost, -1] = -U[mirror, -1]


@dataclass(frozen=True)
class Loop:
    """The pieces of one time loop: medium, grid, limiter and the choices above."""

    rho: float
    beta: float
    lc: float
    law: Law
    n_cells: int
    dx: float
    vd: float
    limiter: int
    slopes: str = "conserved"
    stepping: str = "heun"

    def slopes_of(self, U: FloatArray) -> FloatArray:
        if self.slopes == "conserved":
            return conserved_slopes(U, self.limiter)
        if self.slopes == "characteristic":
            return characteristic_slopes(U, self.limiter, self.rho, self.beta, self.lc, self.law)
        raise ValueError(f"unknown slopes {self.slopes!r}: use one of {', '.join(SLOPES)}")

    def fluxes(self, U: FloatArray) -> tuple[FloatArray, FloatArray]:
        """(left-edge, right-edge) fluxes of U; fills the ghost rows of U first."""
        fill_ghost_rows(U, self.n_cells, self.rho, self.vd)
        fleft, fright = riemann_solver.computefluxpente(
            U, self.rho, self.beta, self.lc, self.law, self.slopes_of(U), self.dx
        )
        return fleft, fright

    def euler(self, U: FloatArray, dt: float) -> FloatArray:
        """U advanced by one forward Euler step (the ghost rows of U are refilled)."""
        fleft, fright = self.fluxes(U)
        result = U.copy()
        result[2:-2] -= dt / self.dx * (fright[2:-2] - fleft[2:-2])
        return result

    def step(self, U: FloatArray, dt: float) -> None:
        """Advance the interior of U in place by one step."""
        if self.stepping == "heun":
            stage = self.euler(U, dt)
            second = self.euler(stage, dt)
            U[2:-2] = 0.5 * U[2:-2] + 0.5 * second[2:-2]
        elif self.stepping == "midpoint":
            # computefluxO2's predictor (all rows) and corrector, written out.
            fleft, fright = self.fluxes(U)
            Utemp = U - ((dt / self.dx) * (fright - fleft)) * 0.5
            fleft, fright = self.fluxes(Utemp)
            U[2:-2] -= dt / self.dx * (fright[2:-2] - fleft[2:-2])
        else:
            raise ValueError(f"unknown stepping {self.stepping!r}: use one of "
                             f"{', '.join(STEPPINGS)}")


def bar_loop(bar: Bar, n_cells: int, limiter: int, slopes: str, stepping: str) -> Loop:
    """The loop for the README's driven bar."""
    return Loop(bar.rho, bar.beta, bar.lc, make_law(bar.E), n_cells,
                bar.length / n_cells, bar.vd, limiter, slopes, stepping)


def bar_stepper(bar: Bar, n_cells: int, limiter: int, slopes: str, stepping: str) -> Stepper:
    return bar_loop(bar, n_cells, limiter, slopes, stepping).step


# ---------------------------------------------------------------------------
# Study


@dataclass(frozen=True)
class Variant:
    """A loop of the study: a label and how to make its stepper."""

    label: str
    make: Callable[[Bar, int, int], Stepper]


def variants(names: Sequence[str]) -> list[Variant]:
    """computefluxO2 and stepping/slopes combinations of this loop, e.g. 'heun/conserved'."""
    result = []
    for name in names:
        if name == "computefluxO2":
            result.append(Variant(name, stability_map.o2_stepper))
            continue
        stepping, slopes = name.split("/")

        def make(bar: Bar, n: int, limiter: int, *, _stepping: str = stepping,
                 _slopes: str = slopes) -> Stepper:
            return bar_stepper(bar, n, limiter, _slopes, _stepping)

        result.append(Variant(name, make))
    return result


LONG_RUN_VARIANTS = ("computefluxO2", "heun/conserved", "heun/characteristic",
                     "midpoint/characteristic")


def long_runs(
    limiter: int, cfls: Sequence[float], n_cells: int, end_time: float,
    names: Sequence[str] = LONG_RUN_VARIANTS, bar: Bar = Bar(), progress: bool = False,
) -> list[LongRun]:
    """Long runs of the README bar for every loop and CFL number."""
    chosen = variants(names)
    total = sum(stability_map.planned_steps(bar, n_cells, cfl, end_time)
                for cfl in cfls) * len(chosen)
    runs = []
    with stability_map.progress_bar(total, progress, "long runs") as advance:
        for variant in chosen:
            for cfl in cfls:
                runs.append(stability_map.long_run(
                    variant.make(bar, n_cells, limiter), bar, n_cells, cfl, end_time,
                    variant.label, limiter, advance))
    return runs


def pulse_run(n_cells: int, limiter: int, slopes: str, stepping: str,
              setup: convergence.Setup) -> FloatArray:
    """Interior state at setup.end_time of the smooth pulse of examples/convergence.py."""
    dx = 1.0 / n_cells
    n_steps = max(1, math.ceil(setup.end_time * max(setup.c, setup.cd) / (setup.cfl * dx)))
    dt = setup.end_time / n_steps
    loop = Loop(setup.rho, setup.beta, setup.lc, convergence.constant_modulus(setup.E),
                n_cells, dx, 0.0, limiter, slopes, stepping)
    U = np.zeros((n_cells + 4, 6))
    U[2:-2] = convergence.amplitudes_to_state(
        convergence.exact_cell_averages(n_cells, 0.0, setup), setup)
    for _ in range(n_steps):
        loop.step(U, dt)
    result: FloatArray = U[2:-2].copy()
    return result


def pulse_errors(n_cells: int, limiter: int, slopes: str, stepping: str,
                 setup: convergence.Setup) -> convergence.Errors:
    """Relative L1 errors of the two pairs, as examples/convergence.py measures them."""
    numerical = convergence.state_to_amplitudes(
        pulse_run(n_cells, limiter, slopes, stepping, setup), setup)
    exact = convergence.exact_cell_averages(n_cells, setup.end_time, setup)
    difference, size = np.abs(numerical - exact), np.abs(exact)
    return convergence.Errors(
        n_cells=n_cells,
        elastic=float(difference[:, 0:2].sum() / size[:, 0:2].sum()),
        second=float(difference[:, 2:4].sum() / size[:, 2:4].sum()),
    )


def convergence_study(
    grids: Sequence[int], limiter: int = VAN_LEER, cfl: float = 0.5,
    names: Sequence[str] = ("computefluxO2", "heun/conserved", "heun/characteristic"),
) -> dict[str, list[convergence.Errors]]:
    """Errors on every grid of each loop on the smooth pulse."""
    setup = convergence.Setup(cfl=cfl)
    results: dict[str, list[convergence.Errors]] = {}
    for name in names:
        if name == "computefluxO2":
            results[name] = [convergence.errors(n, limiter, setup) for n in grids]
        else:
            stepping, slopes = name.split("/")
            results[name] = [pulse_errors(n, limiter, slopes, stepping, setup) for n in grids]
    return results


# ---------------------------------------------------------------------------
# A single run


def single_run(args: argparse.Namespace, bar: Bar) -> LongRun:
    loop = bar_stepper(bar, args.cells, args.limiter, args.slopes, args.stepping)
    total = stability_map.planned_steps(bar, args.cells, args.cfl, args.end_time)
    with stability_map.progress_bar(total, not args.no_progress, "time loop") as advance:
        return stability_map.long_run(loop, bar, args.cells, args.cfl, args.end_time,
                                      f"{args.stepping}/{args.slopes}", args.limiter, advance)


def plot_runs(runs: Sequence[LongRun], bar: Bar, output: Path, title: str) -> None:
    fig, ax = plt.subplots(figsize=(7, 4.2), layout="constrained")
    for run in runs:
        ax.semilogy([bar.transits(t) for t in run.times],
                    [min(r, stability_map.STOP_RATIO) for r in run.ratio],
                    label=f"{run.label}, {LIMITER_NAMES.get(run.limiter, run.limiter)}, "
                          f"CFL {run.cfl:g}")
    ax.axhline(stability_map.GROWING_RATIO, color="gray", linestyle="--", linewidth=0.8)
    ax.set(title=title, xlabel="wave transits", ylabel="max |eps| / exact max |eps|")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)
    output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(output, dpi=100)
    plt.close(fig)


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argument_parser(__doc__)
    parser.add_argument("--cells", type=int, default=Bar.n_cells,
                        help="cells of the bar (default %(default)s)")
    parser.add_argument("--end-time", type=float, default=12.0,
                        help="end time (default %(default)s, as many wave transits)")
    parser.add_argument("--cfl", type=float, default=0.5,
                        help="CFL number of the faster wave (default %(default)s)")
    add_unsafe_cfl(parser, help="allow a CFL number above 0.5")
    parser.add_argument("--limiter", type=stability_map.limiter_code, default=VAN_LEER,
                        help="minmod, vanleer, superbee or 0, 1, 2 (default vanleer)")
    parser.add_argument("--slopes", choices=SLOPES, default="conserved",
                        help="limit the state's columns (as computefluxO2) or the "
                             "characteristic amplitudes (default %(default)s)")
    parser.add_argument("--stepping", choices=STEPPINGS, default="heun",
                        help="time stepping (default %(default)s)")
    parser.add_argument("--study", action="store_true",
                        help="instead of one run: long superbee runs and a grid convergence study")
    parser.add_argument("--grids", type=int, nargs="+", default=list(STUDY_GRIDS),
                        help="cell counts of the convergence study (default %(default)s)")
    add_output(parser, DEFAULT_OUTPUT)
    add_no_progress(parser)
    args = parser.parse_args(argv)
    check_cells_and_end_time(parser, args)
    check_cfl_range(parser, args)
    check_grids(parser, args)
    return args


def convergence_table(results: dict[str, list[convergence.Errors]]) -> str:
    """Errors and observed orders, as examples/convergence.py prints them."""
    lines = [f"{'loop':<24} {'cells':>6} {'elastic L1':>11} {'order':>6} {'p-q L1':>11} "
             f"{'order':>6}"]
    for name, rows in results.items():
        grids = [row.n_cells for row in rows]
        elastic = convergence.observed_orders([row.elastic for row in rows], grids)
        second = convergence.observed_orders([row.second for row in rows], grids)
        for k, row in enumerate(rows):
            oe = f"{elastic[k - 1]:6.2f}" if k else f"{'':>6}"
            os_ = f"{second[k - 1]:6.2f}" if k else f"{'':>6}"
            lines.append(f"{name:<24} {row.n_cells:>6} {row.elastic:11.3e} {oe} "
                         f"{row.second:11.3e} {os_}".rstrip())
    return "\n".join(lines)


def main(argv: Sequence[str] | None = None) -> list[LongRun]:
    args = parse_args(argv)
    bar = Bar()
    output: Path = args.output
    if args.study:
        runs = long_runs(SUPERBEE, STUDY_CFLS, args.cells, args.end_time,
                         progress=not args.no_progress)
        print(f"superbee, README bar of {args.cells} cells, "
              f"{bar.transits(args.end_time):g} wave transits")
        print(stability_map.runs_table(runs, bar))
        print()
        results = convergence_study(args.grids, VAN_LEER, 0.5)
        print("van Leer, smooth pulse of examples/convergence.py, CFL 0.5, t = 0.2")
        print(convergence_table(results))
        plot_runs(runs, bar, output, f"superbee, {args.cells} cells")
        print(f"figure: {output}")
        return runs
    check_cfl(args.cfl, args.unsafe_cfl)
    if args.slopes == "conserved":
        warn_superbee(args.limiter, bar.transits(args.end_time))
    run = single_run(args, bar)
    print(f"{args.stepping} loop, {args.slopes} slopes, limiter "
          f"{LIMITER_NAMES.get(args.limiter, str(args.limiter))}, CFL {args.cfl:g}, "
          f"README bar of {args.cells} cells, {bar.transits(args.end_time):g} wave transits")
    print(stability_map.runs_table([run], bar))
    plot_runs([run], bar, output, f"{run.label}, {args.cells} cells")
    print(f"figure: {output}")
    return [run]


if __name__ == "__main__":
    main()
