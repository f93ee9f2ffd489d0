#!/usr/bin/env python3
"""Stability map of computefluxO2: limiter x CFL number, bounded or growing.

The problem is the minimal time loop of the README with its parameters: a bar
of length 1 (E = rho = 1, so c = 1; lc = 0.05, beta = 0.01, so cd = 0.5) at
rest, its left end driven at vd = 0.015, its right end fixed, the law
E (1 - D)^2 with the damage left at 0, and per step

    fleft, fright = computefluxO2(U, rho, beta, lc, law, dt, dx, nCells, vd, limiter, None)
    U[2:-2] -= dt / dx * (fright[2:-2] - fleft[2:-2])

with dt = cfl * dx / max(c, cd), rounded down so that the steps end exactly at
the end time.

The material is linear, so the exact solution is known: a strain front runs
back and forth between the ends, and after j passes the bar behind it holds

    eps = -j vd / c,   v = vd (j odd) or 0 (j even),

so the exact largest strain grows by vd / c per transit, and the second wave
system stays exactly at rest.  Each run is sampled a few times per transit:

- ratio: largest |eps| of the numerical solution over the largest |eps| of
  the exact cell averages;
- error: L1 error of (eps, rho v / (rho c)) against the exact cell averages,
  relative to the L1 norm of the exact ones;
- growth per transit: the factor by which the error grows per wave transit
  over the second half of the run (about 1 for a scheme that stays bounded:
  a smeared front only widens slowly).

A run is "growing" when the ratio ever exceeds 2 (or the state stops being
finite), "bounded" otherwise.  A growing run is stopped once the ratio
passes 1e8.  The script prints the map, a table of every run and, with
``--output``, writes a figure of the ratio over time (one panel per limiter).

This script runs CFL numbers above 0.5 and long superbee runs on purpose: it
makes none of the checks of ``run_checks``.
"""

from __future__ import annotations

import argparse
import math
import sys
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from numpy.typing import NDArray  # noqa: E402
from tqdm import tqdm  # noqa: E402

import riemann_solver  # noqa: E402

EXAMPLES = Path(__file__).resolve().parent
if str(EXAMPLES) not in sys.path:
    sys.path.insert(0, str(EXAMPLES))

from common import (  # noqa: E402
    LIMITER_NAMES,
    LIMITERS,
    add_no_progress,
    argument_parser,
    check_cells_and_end_time,
    make_law,
    tqdm_disable,
)

FloatArray = NDArray[np.float64]
#: Advances the state array in place by one step of the given length.
Stepper = Callable[[FloatArray, float], None]
#: Called with the number of steps just done.
Progress = Callable[[int], None]

DEFAULT_CFLS = (0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.9)
GROWING_RATIO = 2.0  # a run whose ratio ever exceeds this is "growing"
STOP_RATIO = 1e8  # a run is stopped once its ratio exceeds this
SAMPLES_PER_TRANSIT = 4


@dataclass(frozen=True)
class Bar:
    """The parameters of the README's minimal time loop."""

    E: float = 1.0
    rho: float = 1.0
    lc: float = 0.05
    beta: float = 0.01
    length: float = 1.0
    vd: float = 0.015
    n_cells: int = 400

    @property
    def c(self) -> float:
        return math.sqrt(self.E / self.rho)

    @property
    def cd(self) -> float:
        return math.sqrt(self.lc * self.lc / self.beta)

    @property
    def fastest(self) -> float:
        return max(self.c, self.cd)

    def transits(self, t: float) -> float:
        """Transits of the faster wave over the bar up to time t."""
        return t * self.fastest / self.length


def o2_stepper(bar: Bar, n_cells: int, limiter: int) -> Stepper:
    """One step of the README's loop: computefluxO2 and the conservative update."""
    dx = bar.length / n_cells
    law = make_law(bar.E)

    def step(U: FloatArray, dt: float) -> None:
        fleft, fright = riemann_solver.computefluxO2(
            U, bar.rho, bar.beta, bar.lc, law, dt, dx, n_cells, bar.vd, limiter, None
        )
        U[2:-2] -= dt / dx * (fright[2:-2] - fleft[2:-2])

    return step


def exact_state(n_cells: int, t: float, bar: Bar) -> tuple[FloatArray, FloatArray]:
    """Exact cell averages of (eps, rho v) at time t on n_cells cells."""
    transit = bar.length / bar.c
    passes = math.floor(t / transit)
    s = t - passes * transit
    # The front moves right on even passes, left on odd ones; the side it has
    # swept holds level passes + 1, the other side level passes.
    if passes % 2 == 0:
        front, left_level, right_level = bar.c * s, passes + 1, passes
    else:
        front, left_level, right_level = bar.length - bar.c * s, passes, passes + 1
    dx = bar.length / n_cells
    edges = np.arange(n_cells) * dx
    left_share = np.clip((front - edges) / dx, 0.0, 1.0)

    def average(values: tuple[float, float]) -> FloatArray:
        result: FloatArray = left_share * values[0] + (1.0 - left_share) * values[1]
        return result

    def eps(level: int) -> float:
        return -level * bar.vd / bar.c

    def momentum(level: int) -> float:
        return bar.rho * bar.vd if level % 2 else 0.0

    return (
        average((eps(left_level), eps(right_level))),
        average((momentum(left_level), momentum(right_level))),
    )


@dataclass
class LongRun:
    """The samples of one long run."""

    label: str
    limiter: int
    cfl: float
    n_cells: int
    end_time: float  # the end time asked for
    steps: int = 0  # steps done (fewer than planned when stopped)
    times: list[float] = field(default_factory=list)
    ratio: list[float] = field(default_factory=list)  # max |eps| / exact max |eps|
    error: list[float] = field(default_factory=list)  # relative L1 error
    max_strain: list[float] = field(default_factory=list)  # max |eps|
    second_pair: float = 0.0  # largest |beta q|, |p| seen (exactly 0 in the exact solution)
    stopped: bool = False

    @property
    def peak_ratio(self) -> float:
        return max(self.ratio) if self.ratio else math.nan

    @property
    def growing(self) -> bool:
        finite = all(math.isfinite(r) for r in self.ratio)
        return not finite or self.peak_ratio > GROWING_RATIO

    @property
    def verdict(self) -> str:
        return "growing" if self.growing else "bounded"

    def growth_per_transit(self, bar: Bar) -> float:
        """Growth factor of the error per transit over the second half of the run."""
        if len(self.times) < 2:
            return math.nan
        t_end = self.times[-1]
        half = min(range(len(self.times)), key=lambda k: abs(self.times[k] - 0.5 * t_end))
        span = bar.transits(t_end - self.times[half])
        if span <= 0.0 or not (self.error[half] > 0.0) or not math.isfinite(self.error[-1]):
            return math.nan
        return float((self.error[-1] / self.error[half]) ** (1.0 / span))

    def first_growing_time(self) -> float | None:
        for t, r in zip(self.times, self.ratio):
            if not math.isfinite(r) or r > GROWING_RATIO:
                return t
        return None


def planned_steps(bar: Bar, n_cells: int, cfl: float, end_time: float) -> int:
    dx = bar.length / n_cells
    return max(1, math.ceil(end_time * bar.fastest / (cfl * dx)))


def long_run(
    stepper: Stepper,
    bar: Bar,
    n_cells: int,
    cfl: float,
    end_time: float,
    label: str = "computefluxO2",
    limiter: int = 1,
    progress: Progress | None = None,
) -> LongRun:
    """Run from rest to end_time with the given stepper, sampling as described above."""
    n_steps = planned_steps(bar, n_cells, cfl, end_time)
    dt = end_time / n_steps
    samples = max(1, math.ceil(bar.transits(end_time) * SAMPLES_PER_TRANSIT))
    every = max(1, n_steps // samples)
    run = LongRun(label, limiter, cfl, n_cells, end_time)
    U = np.zeros((n_cells + 4, 6))
    done = 0
    for step in range(1, n_steps + 1):
        stepper(U, dt)
        if step % every and step != n_steps:
            continue
        t = step * dt
        eps, momentum = exact_state(n_cells, t, bar)
        interior = U[2:-2]
        with np.errstate(all="ignore"):
            largest = float(np.max(np.abs(interior[:, 0])))
            scale = bar.rho * bar.c
            error = float(
                (np.sum(np.abs(interior[:, 0] - eps))
                 + np.sum(np.abs(interior[:, 1] - momentum)) / scale)
                / (np.sum(np.abs(eps)) + np.sum(np.abs(momentum)) / scale)
            )
            second = float(np.max(np.abs(interior[:, 4:6])))
        exact_largest = float(np.max(np.abs(eps)))
        run.times.append(t)
        run.max_strain.append(largest)
        run.ratio.append(largest / exact_largest if math.isfinite(largest) else math.inf)
        run.error.append(error)
        run.second_pair = max(run.second_pair, second) if math.isfinite(second) else math.inf
        run.steps = step
        if progress is not None:
            progress(step - done)
        done = step
        if not math.isfinite(largest) or run.ratio[-1] > STOP_RATIO:
            run.stopped = True
            break
    if progress is not None:
        progress(n_steps - done)  # the steps skipped after a stop
    return run


@contextmanager
def progress_bar(total: int, enabled: bool, desc: str) -> Iterator[Progress]:
    bar = tqdm(total=total, desc=desc, unit="step", disable=tqdm_disable(enabled))

    def advance(steps: int) -> None:
        bar.update(steps)

    try:
        yield advance
    finally:
        bar.close()


def stability_map(
    limiters: Sequence[int],
    cfls: Sequence[float],
    n_cells: int,
    end_time: float,
    bar: Bar = Bar(),
    progress: bool = False,
) -> list[LongRun]:
    """A long run of computefluxO2 for every limiter and CFL number."""
    total = sum(planned_steps(bar, n_cells, cfl, end_time) for cfl in cfls) * len(limiters)
    runs = []
    with progress_bar(total, progress, "stability map") as advance:
        for limiter in limiters:
            for cfl in cfls:
                runs.append(long_run(o2_stepper(bar, n_cells, limiter), bar, n_cells, cfl,
                                     end_time, "computefluxO2", limiter, advance))
    return runs


def map_table(runs: Sequence[LongRun]) -> str:
    """Limiter x CFL: the verdict and the largest ratio of each run."""
    cfls = sorted({run.cfl for run in runs})
    limiters = list(dict.fromkeys(run.limiter for run in runs))
    lines = [f"{'limiter':<10}" + "".join(f"{f'CFL {c:g}':>18}" for c in cfls)]
    for limiter in limiters:
        cells = []
        for cfl in cfls:
            run = next(r for r in runs if r.limiter == limiter and r.cfl == cfl)
            cells.append(f"{run.verdict} {run.peak_ratio:8.3g}")
        lines.append(f"{LIMITER_NAMES.get(limiter, str(limiter)):<10}"
                     + "".join(f"{cell:>18}" for cell in cells))
    return "\n".join(lines)


def runs_table(runs: Sequence[LongRun], bar: Bar) -> str:
    """One line per run: the measures at the last sample and over the run."""
    lines = [
        f"{'loop':<28} {'limiter':<9} {'CFL':>4} {'cells':>5} {'t end':>6} {'max|eps|':>10} "
        f"{'exact':>8} {'peak ratio':>10} {'L1 error':>9} {'growth/tr':>9} {'grows at':>8}  verdict"
    ]
    for run in runs:
        exact = float(np.max(np.abs(exact_state(run.n_cells, run.times[-1], bar)[0])))
        start = run.first_growing_time()
        lines.append(
            f"{run.label:<28} {LIMITER_NAMES.get(run.limiter, str(run.limiter)):<9} "
            f"{run.cfl:>4g} {run.n_cells:>5} {run.times[-1]:>6.3g} {run.max_strain[-1]:>10.3e} "
            f"{exact:>8.3g} {run.peak_ratio:>10.3g} {run.error[-1]:>9.3g} "
            f"{run.growth_per_transit(bar):>9.3g} "
            f"{'-' if start is None else f'{start:.3g}':>8}  {run.verdict}"
            + (" (stopped)" if run.stopped else "")
        )
    return "\n".join(lines)


def plot(runs: Sequence[LongRun], bar: Bar, output: Path, title: str) -> None:
    limiters = list(dict.fromkeys(run.limiter for run in runs))
    fig, axes = plt.subplots(1, len(limiters), figsize=(5 * len(limiters), 4.2),
                             layout="constrained", sharey=True, squeeze=False)
    colours = plt.get_cmap("viridis")
    cfls = sorted({run.cfl for run in runs})
    for ax, limiter in zip(axes[0], limiters):
        for run in (r for r in runs if r.limiter == limiter):
            shade = colours(cfls.index(run.cfl) / max(1, len(cfls) - 1))
            transits = [bar.transits(t) for t in run.times]
            ratio = [min(r, STOP_RATIO) for r in run.ratio]
            ax.semilogy(transits, ratio, color=shade, label=f"CFL {run.cfl:g}")
        ax.axhline(GROWING_RATIO, color="gray", linestyle="--", linewidth=0.8)
        ax.set(title=f"{LIMITER_NAMES.get(limiter, str(limiter))}", xlabel="wave transits")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    axes[0][0].set_ylabel("max |eps| / exact max |eps|")
    fig.suptitle(title)
    output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(output, dpi=100)
    plt.close(fig)


def limiter_code(text: str) -> int:
    if text in LIMITERS:
        return LIMITERS[text]
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"unknown limiter {text!r}: use {', '.join(LIMITERS)} or 0, 1, 2") from None


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argument_parser(__doc__)
    parser.add_argument("--cells", type=int, default=Bar.n_cells,
                        help="cells of the bar (default %(default)s)")
    parser.add_argument("--end-time", type=float, default=12.0,
                        help="end time (default %(default)s: as many transits of the faster wave, "
                        "c = 1 over a bar of length 1)")
    parser.add_argument("--cfl", type=float, nargs="+", default=list(DEFAULT_CFLS),
                        help="CFL numbers of the faster wave (default %(default)s)")
    parser.add_argument("--limiter", type=limiter_code, nargs="+",
                        default=list(LIMITERS.values()),
                        help="limiters: minmod, vanleer, superbee or 0, 1, 2 (default all)")
    parser.add_argument("--output", type=Path, default=None,
                        help="write the figure to this file (for example out/stability_map.png)")
    add_no_progress(parser)
    args = parser.parse_args(argv)
    check_cells_and_end_time(parser, args)
    if any(not 0.0 < c <= 1.0 for c in args.cfl):
        parser.error("--cfl values must lie in (0, 1]")
    return args


def main(argv: Sequence[str] | None = None) -> list[LongRun]:
    args = parse_args(argv)
    bar = Bar()
    end_time: float = args.end_time
    runs = stability_map(args.limiter, args.cfl, args.cells, end_time, bar,
                         progress=not args.no_progress)
    print(f"computefluxO2, README loop: {args.cells} cells, vd = {bar.vd:g}, "
          f"{bar.transits(end_time):g} transits of the faster wave (c = {bar.c:g}, "
          f"cd = {bar.cd:g}); growing: max |eps| over the exact largest strain above "
          f"{GROWING_RATIO:g}")
    print(map_table(runs))
    print()
    print(runs_table(runs, bar))
    if args.output is not None:
        output: Path = args.output
        plot(runs, bar, output, f"computefluxO2, {args.cells} cells")
        print(f"figure: {output}")
    return runs


if __name__ == "__main__":
    main()
