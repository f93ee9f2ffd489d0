#!/usr/bin/env python3
"""A bar driven at its left end that softens as it is damaged.

The bar occupies 0 <= x <= L and is at rest and undamaged at t = 0.  Its left
end is pushed at the constant velocity ``vd`` (imposed through the ghost rows
by ``riemann_solver.computefluxO2``); its right end is held fixed (zero
velocity).  The push launches a compressive wave of strain -vd / c0 into the
bar; the fixed end reflects it and doubles the strain behind the reflected
front.

Material law: the secant modulus softens with damage,

    damagedTangentModulus(D, eps) = E * (1 - D) ** 2,

so the stress is E (1 - D)^2 eps and the elastic wave speed c0 (1 - D) with
c0 = sqrt(E / rho).  With ``--law numba`` this same Python function is
compiled with ``numba.cfunc("float64(float64, float64)")`` and the module is
given the compiled function's ctypes pointer (``.ctypes``), which it calls
without going through the interpreter.  (The ``CFunc`` object itself would not
do: calling it runs the Python source.)  The compiled law may round in the last
bits differently from Python's ``**``, so the two laws give results that agree
to rounding, not bit for bit.

Damage evolution, applied by this script after every step, cell by cell:

    rate  = max(|eps| / eps_threshold - 1, 0) / damage_time
    D_new = min(max(1 - (1 - D) * exp(-rate * dt), D), damage_max)

Damage grows only where the strain magnitude exceeds ``eps_threshold``, never
decreases, and stays at or below ``damage_max`` < 1 (the wave speed therefore
stays positive).  With the defaults the incident strain is 0.75 times the
threshold, so the bar is undamaged until the wave comes back from the fixed
end with twice that strain.

The second wave system (columns 4 and 5, beta q and p) starts at rest and
is not driven: it stays at zero, but its wave speed sqrt(lc^2 / beta) enters
the time step.

Time loop: with the two flux arrays of ``computefluxO2`` (left-edge fluxes
first, right-edge fluxes second) the interior rows advance conservatively,

    U[2:-2] -= dt / dx * (fright[2:-2] - fleft[2:-2]),

with dt = cfl * dx / max(sqrt(E / rho), sqrt(lc^2 / beta)).

The script prints a summary (the law used, steps, time per step and wall time
of the time loop, peak damage and where it sits, momentum and energy balances)
and writes a figure with space-time diagrams of strain, stress and damage and
the final profiles of strain, stress, velocity and damage, on the scaled axes
x / L and t c0 / L (default ``out/damage_bar.png``).  The strain axis of the
profile is clipped at 2.5 times the damage threshold, like the colours of the
diagrams; the far larger strain of the softened zone is marked at the edge
with its value.
"""

from __future__ import annotations

import argparse
import importlib.util
import math
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.axes import Axes  # noqa: E402
from matplotlib.typing import ColorType  # noqa: E402
from numpy.typing import NDArray  # noqa: E402
from tqdm import tqdm  # noqa: E402

import riemann_solver  # noqa: E402

EXAMPLES = Path(__file__).resolve().parent
if str(EXAMPLES) not in sys.path:
    sys.path.insert(0, str(EXAMPLES))

from common import (  # noqa: E402
    LIMITER_NAMES,
    add_no_progress,
    add_output,
    add_run_options,
    argument_parser,
    check_cells_and_end_time,
    check_cfl_range,
    make_law,
)
from run_checks import check_cfl, warn_superbee  # noqa: E402

FloatArray = NDArray[np.float64]

DEFAULT_OUTPUT = Path("out") / "damage_bar.png"
LAW_KINDS = ("python", "numba")
NUMBA_MISSING = (
    "--law numba needs numba, which is not installed here; "
    'install it with: pip install ".[fast]"'
)
SNAPSHOTS = 200  # rows of the space-time diagrams, about


@dataclass(frozen=True)
class Bar:
    """Material, loading and damage parameters (consistent units)."""

    length: float = 1.0
    E: float = 1.0  # undamaged modulus
    rho: float = 1.0  # density
    lc: float = 0.05  # length scale of the second wave system
    beta: float = 0.01  # coefficient of the second wave system
    vd: float = 0.015  # velocity imposed at the left end
    eps_threshold: float = 0.02  # strain magnitude above which damage grows
    damage_time: float = 0.1  # time scale of damage growth
    damage_max: float = 0.9  # damage never exceeds this value

    @property
    def c0(self) -> float:
        """Elastic wave speed of the undamaged material."""
        return math.sqrt(self.E / self.rho)

    @property
    def cd(self) -> float:
        """Wave speed of the second wave system."""
        return math.sqrt(self.lc * self.lc / self.beta)


@dataclass(frozen=True)
class Law:
    """The material law as handed to the module, and what it took to make it."""

    kind: str  # "python" or "numba"
    function: Callable[[float, float], float]  # the damagedTangentModulus argument
    owner: object  # keeps the compiled code alive while `function` points into it
    compile_time: float  # seconds spent compiling (0 for the Python law)


def make_material_law(kind: str, E: float) -> Law:
    """The law of make_law(E), as the Python function or compiled with numba.

    Raises ImportError when kind is "numba" and numba is not installed.
    """
    source = make_law(E)
    if kind == "python":
        return Law(kind, source, source, 0.0)
    if kind != "numba":
        raise ValueError(f"unknown law {kind!r}: use one of {', '.join(LAW_KINDS)}")
    numba = importlib.import_module("numba")
    start = time.perf_counter()
    compiled = numba.cfunc("float64(float64, float64)")(source)
    # The ctypes pointer is what the module calls directly; it holds only the
    # address, so the CFunc object, which owns the machine code, is kept too.
    pointer: Callable[[float, float], float] = compiled.ctypes
    return Law(kind, pointer, compiled, time.perf_counter() - start)


def grow_damage(D: FloatArray, eps: FloatArray, dt: float, bar: Bar) -> FloatArray:
    """Damage after a step of length dt at strain eps (the rule in the docstring above)."""
    overstrain = np.maximum(np.abs(eps) / bar.eps_threshold - 1.0, 0.0)
    rate = overstrain / bar.damage_time
    grown = 1.0 - (1.0 - D) * np.exp(-rate * dt)
    result: FloatArray = np.minimum(np.maximum(grown, D), bar.damage_max)
    return result


def elastic_energy(U: FloatArray, dx: float, bar: Bar) -> float:
    """Kinetic plus stored elastic energy of the interior rows of U."""
    eps, momentum, D = U[2:-2, 0], U[2:-2, 1], U[2:-2, 2]
    kinetic = 0.5 * momentum * momentum / bar.rho
    stored = 0.5 * bar.E * (1.0 - D) ** 2 * eps * eps
    return float(np.sum(kinetic + stored) * dx)


@dataclass
class Result:
    """Everything a run produced."""

    bar: Bar
    n_cells: int
    limiter: int
    law: str  # "python" or "numba"
    compile_time: float  # seconds spent compiling the law, before the time loop
    dx: float
    dt: float
    steps: int
    elapsed: float  # seconds spent in the time loop
    x: FloatArray  # cell centres
    times: FloatArray  # times of the snapshots
    strain_history: FloatArray  # snapshots x cells
    damage_history: FloatArray  # snapshots x cells
    state: FloatArray  # final interior state, nCells x 6
    momentum_change: float  # total momentum at the end minus at the start
    boundary_impulse: float  # time integral of the forces at the two ends
    driver_work: float  # work done at the driven end
    energy: float  # kinetic plus elastic energy at the end

    @property
    def strain(self) -> FloatArray:
        return self.state[:, 0]

    @property
    def velocity(self) -> FloatArray:
        result: FloatArray = self.state[:, 1] / self.bar.rho
        return result

    @property
    def damage(self) -> FloatArray:
        return self.state[:, 2]


def simulate(
    n_cells: int = 400,
    end_time: float = 1.8,
    limiter: int = 1,
    cfl: float = 0.5,
    bar: Bar = Bar(),
    progress: bool = True,
    law: str = "python",
) -> Result:
    """Run the bar from rest up to end_time; law is "python" or "numba" (make_material_law)."""
    if n_cells < 2:
        raise ValueError(f"the bar needs at least 2 cells, got {n_cells}")
    dx = bar.length / n_cells
    n_steps = max(1, math.ceil(end_time * max(bar.c0, bar.cd) / (cfl * dx)))
    dt = end_time / n_steps
    material = make_material_law(law, bar.E)
    modulus = material.function

    # Rows 0, 1 and nCells + 2, nCells + 3 are ghost rows, refilled by
    # computefluxO2 at every call.
    U = np.zeros((n_cells + 4, 6))
    momentum_start = float(np.sum(U[2:-2, 1]) * dx)

    every = max(1, n_steps // SNAPSHOTS)
    times = [0.0]
    strains = [U[2:-2, 0].copy()]
    damages = [U[2:-2, 2].copy()]
    impulse = 0.0
    work = 0.0

    start = time.perf_counter()
    for step in tqdm(range(1, n_steps + 1), desc="time loop", unit="step", disable=not progress):
        fleft, fright = riemann_solver.computefluxO2(
            U, bar.rho, bar.beta, bar.lc, modulus, dt, dx, n_cells, bar.vd, limiter, None
        )
        U[2:-2] -= dt / dx * (fright[2:-2] - fleft[2:-2])
        # Flux column 1 is minus the stress: the net force on the bar is
        # sig(L) - sig(0) = fleft(first cell) - fright(last cell).
        impulse += dt * (fleft[2, 1] - fright[-3, 1])
        # Energy flux -sig v into the bar through the driven face; flux
        # column 0 is minus the velocity.
        work += dt * (-fleft[2, 0] * fleft[2, 1])
        U[2:-2, 2] = grow_damage(U[2:-2, 2], U[2:-2, 0], dt, bar)
        if step % every == 0 or step == n_steps:
            times.append(step * dt)
            strains.append(U[2:-2, 0].copy())
            damages.append(U[2:-2, 2].copy())
    elapsed = time.perf_counter() - start

    return Result(
        bar=bar,
        n_cells=n_cells,
        limiter=limiter,
        law=material.kind,
        compile_time=material.compile_time,
        dx=dx,
        dt=dt,
        steps=n_steps,
        elapsed=elapsed,
        x=(np.arange(n_cells) + 0.5) * dx,
        times=np.array(times),
        strain_history=np.array(strains),
        damage_history=np.array(damages),
        state=U[2:-2].copy(),
        momentum_change=float(np.sum(U[2:-2, 1]) * dx) - momentum_start,
        boundary_impulse=impulse,
        driver_work=work,
        energy=elastic_energy(U, dx, bar),
    )


def summary(result: Result) -> str:
    """The printed report of a run."""
    bar = result.bar
    peak_value = float(np.max(result.damage))
    at_peak = np.flatnonzero(result.damage == peak_value)
    first, last = int(at_peak[0]), int(at_peak[-1])
    where = (
        f"x = {result.x[first]:.4f} (cell {first})"
        if first == last
        else f"x = {result.x[first]:.4f} to {result.x[last]:.4f} (cells {first} to {last})"
    )
    damaged = float(np.count_nonzero(result.damage > 0.01) * result.dx)
    mismatch = abs(result.momentum_change - result.boundary_impulse)
    scale = max(abs(result.boundary_impulse), sys.float_info.min)
    dissipated = result.driver_work - result.energy
    share = dissipated / result.driver_work if result.driver_work > 0 else 0.0
    law = (
        f"numba (compiled with numba.cfunc in {result.compile_time:.2f} s, before the time "
        "loop; called through its ctypes pointer)"
        if result.law == "numba"
        else f"{result.law} (the Python function, called through the interpreter)"
    )
    lines = [
        f"bar of {result.n_cells} cells, dx = {result.dx:.4g}, dt = {result.dt:.4g}, "
        f"limiter {LIMITER_NAMES.get(result.limiter, str(result.limiter))}, "
        f"end time {result.steps * result.dt:.4g}",
        f"material law: {law}",
        f"steps: {result.steps}, time per step: {1e3 * result.elapsed / result.steps:.3f} ms "
        f"(time loop {result.elapsed:.2f} s)",
        f"peak damage: {peak_value:.4f} at {where}, "
        f"damaged length (D > 0.01): {damaged:.4g}",
        f"strain at the driven end: {result.strain[0]:.5g} (incident wave -vd/c0 = "
        f"{-bar.vd / bar.c0:.5g}), velocity {result.velocity[0]:.5g} (vd = {bar.vd:.5g})",
        f"momentum balance: change {result.momentum_change:.6e}, impulse of the end forces "
        f"{result.boundary_impulse:.6e}, relative mismatch {mismatch / scale:.2e}",
        f"energy balance: work of the driver {result.driver_work:.6e}, in the bar "
        f"{result.energy:.6e}, dissipated (damage and scheme) {dissipated:.3e} "
        f"({100.0 * share:.1f} %)",
    ]
    return "\n".join(lines)


def clipped_profiles(
    ax: Axes, x: FloatArray, profiles: Sequence[FloatArray], labels: Sequence[str],
    colours: Sequence[ColorType], low: float, high: float,
) -> None:
    """Profiles on an axis clipped to [low, high].

    A profile that leaves the range (the strain of a softened zone) is marked
    at the edge it crosses, where it goes furthest, and its extreme value is
    written next to the mark (one label under the other when there are several)."""
    written = 0
    for values, label, colour in zip(profiles, labels, colours):
        ax.plot(x, values, color=colour, label=label)
        for edge, index, marker, offset in (
            (high, int(np.argmax(values)), "^", -6), (low, int(np.argmin(values)), "v", 6)
        ):
            if low <= values[index] <= high:
                continue
            ax.plot([x[index]], [edge], marker=marker, markersize=8, color=colour, clip_on=False)
            ax.annotate(
                f"{label}: {'peak' if edge == high else 'lowest'} {values[index]:.3g}",
                xy=(x[index], edge), xytext=(-8, offset + (12 if offset > 0 else -12) * written),
                textcoords="offset points", ha="right", va="top" if offset < 0 else "bottom",
                color=colour, fontsize=8,
                bbox={"boxstyle": "square,pad=0.1", "facecolor": "white", "edgecolor": "none"},
            )
            written += 1
    ax.set_ylim(low, high)


def plot(result: Result, output: Path) -> None:
    """Space-time diagrams of strain, stress and damage, final profiles, on the
    scaled axes x / L and t c0 / L."""
    bar = result.bar
    L, t_unit = bar.length, bar.length / bar.c0
    xs = result.x / L
    fig = plt.figure(figsize=(15, 8.5), layout="constrained")
    rows = fig.add_gridspec(2, 1)
    top, bottom = fig.add_subfigure(rows[0]), fig.add_subfigure(rows[1])
    extent = (0.0, 1.0, 0.0, float(result.times[-1]) / t_unit)
    ax_strain, ax_stress, ax_damage = top.subplots(1, 3)

    # The colours saturate at 2.5 times the damage threshold (and the stress
    # it gives in the undamaged material), so that the elastic waves stay
    # visible next to the strain of the damaged zone.
    limit = 2.5 * bar.eps_threshold
    image = ax_strain.imshow(
        result.strain_history, origin="lower", aspect="auto", extent=extent,
        cmap="RdBu_r", vmin=-limit, vmax=limit, interpolation="nearest",
    )
    top.colorbar(image, ax=ax_strain, label="strain", extend="both")
    ax_strain.set(title="strain (colours clipped)", xlabel="x / L", ylabel="t c0 / L")

    # The stress stays bounded (the softened zone carries less of it): no clipping.
    stress_history = bar.E * (1.0 - result.damage_history) ** 2 * result.strain_history
    stress_range = max(float(np.abs(stress_history).max()), sys.float_info.min)
    image = ax_stress.imshow(
        stress_history, origin="lower", aspect="auto", extent=extent,
        cmap="RdBu_r", vmin=-stress_range, vmax=stress_range, interpolation="nearest",
    )
    top.colorbar(image, ax=ax_stress, label="stress")
    ax_stress.set(title="stress E (1 - D)^2 eps", xlabel="x / L", ylabel="t c0 / L")

    image = ax_damage.imshow(
        result.damage_history, origin="lower", aspect="auto", extent=extent,
        cmap="magma", vmin=0.0, vmax=bar.damage_max, interpolation="nearest",
    )
    top.colorbar(image, ax=ax_damage, label="damage")
    ax_damage.set(title="damage", xlabel="x / L", ylabel="t c0 / L")

    t_end = result.steps * result.dt
    bottom.suptitle(f"profiles at t c0/L = {t_end / t_unit:.3g}")
    ax_eps, ax_sig, ax_v, ax_d = bottom.subplots(1, 4)
    # The strain axis is clipped like the colours; the strain of the softened
    # zone is marked at the edge with its value.
    clipped_profiles(ax_eps, xs, [result.strain], ["off scale"], ["tab:blue"], -limit, limit)
    for level in (-bar.eps_threshold, bar.eps_threshold):
        ax_eps.axhline(level, color="gray", linestyle="--", linewidth=0.8)
    ax_eps.set(title="strain (axis clipped; dashed: threshold)", xlabel="x / L",
               ylabel="strain")

    ax_sig.plot(xs, bar.E * (1.0 - result.damage) ** 2 * result.strain, color="tab:purple")
    ax_sig.set(title="stress E (1 - D)^2 eps", xlabel="x / L", ylabel="stress")

    ax_v.plot(xs, result.velocity, color="tab:green")
    ax_v.axhline(bar.vd, color="gray", linestyle="--", linewidth=0.8)
    ax_v.set(title="velocity (dashed: vd)", xlabel="x / L", ylabel="velocity")

    ax_d.plot(xs, result.damage, color="tab:red")
    ax_d.set(title="damage", xlabel="x / L", ylabel="damage", ylim=(-0.02, 1.0))

    fig.suptitle(
        f"bar driven at x = 0 with vd = {bar.vd:g}, fixed at x = L = {bar.length:g}, "
        f"{result.n_cells} cells, {LIMITER_NAMES.get(result.limiter, str(result.limiter))}"
    )
    output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(output, dpi=100)
    plt.close(fig)


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argument_parser(__doc__)
    add_run_options(parser, cells=400, end_time=1.8)
    add_output(parser, DEFAULT_OUTPUT)
    parser.add_argument(
        "--law", choices=LAW_KINDS, default="python",
        help="material law: the Python function (python, the default) or the same function "
        'compiled with numba (numba; needs numba: pip install ".[fast]")',
    )
    add_no_progress(parser)
    args = parser.parse_args(argv)
    check_cells_and_end_time(parser, args)
    check_cfl_range(parser, args)
    return args


def main(argv: Sequence[str] | None = None) -> Result:
    args = parse_args(argv)
    check_cfl(args.cfl, args.unsafe_cfl)
    if args.law == "numba" and importlib.util.find_spec("numba") is None:
        sys.exit(NUMBA_MISSING)
    bar = Bar()
    warn_superbee(args.limiter, args.end_time * max(bar.c0, bar.cd) / bar.length)
    result = simulate(
        n_cells=args.cells, end_time=args.end_time, limiter=args.limiter, cfl=args.cfl,
        progress=not args.no_progress, law=args.law,
    )
    print(summary(result))
    output: Path = args.output
    plot(result, output)
    print(f"figure: {output}")
    return result


if __name__ == "__main__":
    main()
