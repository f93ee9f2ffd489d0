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

with dt = cfl * dx / max(sqrt(E / rho), sqrt(lc^2 / beta)).  With ``--law
numba`` the same update is a numba loop over the rows (common.make_update),
with the same bits, on as many threads as RIEMANN_SOLVER_NUM_THREADS gives the
module's calls (one when it is unset) from 2049 rows on.

Energy balance: the energy in the bar is the kinetic energy plus the stored
energy psi = E (1 - D)^2 eps^2 / 2.  The work done on the bar through its two
ends goes into that energy or is dissipated, in two ways that the script
measures apart at every step:

- by the damage: the rate Y dD/dt, with Y = -dpsi/dD = E (1 - D) eps^2 the
  energy released per unit of damage.  The damage update at the strain of the
  step releases exactly Y dD with Y taken at the mean of the damage before and
  after the update (Y is linear in D);
- by the scheme: the work of the step minus the change of the energy over the
  flux update of that step (the numerical dissipation of the upwind scheme).

The energy in the bar at the end is measured on the final state, apart from
both, and the summary checks that work = energy + damage + scheme to rounding.

The script prints a summary (the law used, steps, time per step and wall time
of the time loop, peak damage and where it sits, momentum and energy balances)
and writes a figure with space-time diagrams of strain, stress and damage and
the final profiles of strain, stress, velocity and damage, on the scaled axes
x / L and t c0 / L (default ``out/damage_bar.png``).  Stress is shown in units
of E eps_threshold, the stress at which the undamaged material starts to
damage.  The strain axis of the profile is clipped at 2.5 times the damage
threshold, like the colours of the diagrams; the far larger strain of the
softened zone is marked at the edge with its value.  The figure's PNG file
records the version of riemann_solver and the parameters of the run.

``--save out/run.nc`` also writes the run as a netCDF file, which
``examples/replot.py`` draws again; ``--animate out/bar.gif`` writes an
animation of strain, stress and damage against x (examples/results.py).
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
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray
from tqdm import tqdm

import riemann_solver

EXAMPLES = Path(__file__).resolve().parent
if str(EXAMPLES) not in sys.path:
    sys.path.insert(0, str(EXAMPLES))

import results  # noqa: E402
from common import (  # noqa: E402
    LIMITER_NAMES,
    add_no_progress,
    add_output,
    add_run_options,
    argument_parser,
    check_cells_and_end_time,
    check_cfl_range,
    clipped_profiles,
    make_law,
    make_update,
    now,
    one_line_update,
    package_version,
    parameters_of,
    png_metadata,
    provenance,
    tqdm_disable,
)
from run_checks import check_cfl, warn_superbee  # noqa: E402

if TYPE_CHECKING:
    import xarray as xr

FloatArray = NDArray[np.float64]

DEFAULT_OUTPUT = Path("out") / "damage_bar.png"
LAW_KINDS = ("python", "numba")
NUMBA_MISSING = (
    "--law numba needs numba, which is not installed here; "
    'install it with: pip install ".[fast]"'
)
SNAPSHOTS = 200  # rows of the space-time diagrams, about
LAW_FORMULA = "damagedTangentModulus(D, eps) = E * (1 - D) ** 2"
DAMAGE_RULE = (
    "rate = max(|eps| / eps_threshold - 1, 0) / damage_time; "
    "D_new = min(max(1 - (1 - D) * exp(-rate * dt), D), damage_max)"
)
#: The running totals of the energy balance, as the snapshots record them.
ENERGY_TERMS = ("work", "energy", "damage_dissipated", "scheme_dissipated")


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


def energy_release_rate(D: FloatArray, eps: FloatArray, E: float) -> FloatArray:
    """Y = -dpsi/dD for psi = E (1 - D)^2 eps^2 / 2: the energy released per unit of damage."""
    result: FloatArray = E * (1.0 - D) * eps * eps
    return result


def damage_dissipation(
    D_old: FloatArray, D_new: FloatArray, eps: FloatArray, dx: float, E: float
) -> float:
    """Energy the damage update D_old -> D_new at strain eps dissipates: the sum
    over the cells of Y dD dx, Y at the mean damage (which makes it the exact
    drop of psi, Y being linear in D)."""
    Y = energy_release_rate(0.5 * (D_old + D_new), eps, E)
    return float(np.sum(Y * (D_new - D_old)) * dx)


@dataclass
class Result:
    """Everything a run produced."""

    bar: Bar
    n_cells: int
    limiter: int
    law: str  # "python" or "numba"
    compile_time: float  # seconds spent compiling the law, before the time loop
    cfl: float
    created: str  # when the run was made (UTC, ISO 8601)
    dx: float
    dt: float
    steps: int
    elapsed: float  # seconds spent in the time loop
    x: FloatArray  # cell centres
    times: FloatArray  # times of the snapshots
    strain_history: FloatArray  # snapshots x cells
    damage_history: FloatArray  # snapshots x cells
    energy_history: FloatArray  # snapshots x ENERGY_TERMS: running totals
    state: FloatArray  # final interior state, nCells x 6
    momentum_change: float  # total momentum at the end minus at the start
    boundary_impulse: float  # time integral of the forces at the two ends
    driver_work: float  # work done at the driven end
    fixed_end_work: float  # work done at the fixed end (its velocity is 0 to rounding)
    energy: float  # kinetic plus elastic energy at the end
    damage_dissipated: float  # time integral of Y dD/dt over the bar
    scheme_dissipated: float  # work minus energy change, summed over the flux updates
    update: str = "the one-line NumPy update"  # how the state was updated after each call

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

    @property
    def stress_unit(self) -> float:
        """E eps_threshold: the stress at which the undamaged material starts to damage."""
        return self.bar.E * self.bar.eps_threshold

    @property
    def stress_history(self) -> FloatArray:
        result: FloatArray = self.bar.E * (1.0 - self.damage_history) ** 2 * self.strain_history
        return result

    @property
    def stress(self) -> FloatArray:
        result: FloatArray = self.bar.E * (1.0 - self.damage) ** 2 * self.strain
        return result

    @property
    def work(self) -> float:
        """Work done on the bar through its two ends."""
        return self.driver_work + self.fixed_end_work

    @property
    def energy_imbalance(self) -> float:
        """Work minus (energy at the end + damage + scheme dissipation): 0 to rounding."""
        return self.work - (self.energy + self.damage_dissipated + self.scheme_dissipated)

    @property
    def parameters(self) -> dict[str, object]:
        """The bar's parameters and the settings of the run, as the outputs record them."""
        return {
            **parameters_of(self.bar), "cells": self.n_cells, "end_time": self.steps * self.dt,
            "cfl": self.cfl, "limiter": LIMITER_NAMES.get(self.limiter, str(self.limiter)),
            "law": self.law,
        }

    @property
    def description(self) -> str:
        return provenance("damage_bar.py", self.created, self.parameters)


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
    # With a compiled law the update is the larger part of a step on threads:
    # a numba loop over the rows, the one-line update's bits.
    if material.kind == "numba":
        state_update = make_update()
        update, update_description = state_update.update, state_update.description
    else:
        update, update_description = one_line_update, "the one-line NumPy update"
    ratio = dt / dx

    # Rows 0, 1 and nCells + 2, nCells + 3 are ghost rows, refilled by
    # computefluxO2 at every call.
    U = np.zeros((n_cells + 4, 6))
    momentum_start = float(np.sum(U[2:-2, 1]) * dx)

    every = max(1, n_steps // SNAPSHOTS)
    times = [0.0]
    strains = [U[2:-2, 0].copy()]
    damages = [U[2:-2, 2].copy()]
    energies: list[FloatArray] = [np.zeros(len(ENERGY_TERMS))]
    impulse = 0.0
    work = fixed_work = damage_loss = scheme_loss = 0.0
    energy = elastic_energy(U, dx, bar)

    start = time.perf_counter()
    for step in tqdm(range(1, n_steps + 1), desc="time loop", unit="step",
                     disable=tqdm_disable(progress)):
        fleft, fright = riemann_solver.computefluxO2(
            U, bar.rho, bar.beta, bar.lc, modulus, dt, dx, n_cells, bar.vd, limiter, None
        )
        update(U, fleft, fright, ratio)  # U[2:-2] -= dt / dx * (fright[2:-2] - fleft[2:-2])
        # Flux column 1 is minus the stress: the net force on the bar is
        # sig(L) - sig(0) = fleft(first cell) - fright(last cell).
        impulse += dt * (fleft[2, 1] - fright[-3, 1])
        # Energy flux -sig v into the bar through the driven face and out of it
        # through the fixed face; flux column 0 is minus the velocity.
        step_work = dt * (-fleft[2, 0] * fleft[2, 1])
        step_fixed_work = dt * (fright[-3, 0] * fright[-3, 1])
        work += step_work
        fixed_work += step_fixed_work
        after_flux = elastic_energy(U, dx, bar)
        scheme_loss += step_work + step_fixed_work - (after_flux - energy)
        D_old = U[2:-2, 2].copy()
        U[2:-2, 2] = grow_damage(D_old, U[2:-2, 0], dt, bar)
        damage_loss += damage_dissipation(D_old, U[2:-2, 2], U[2:-2, 0], dx, bar.E)
        energy = elastic_energy(U, dx, bar)
        if step % every == 0 or step == n_steps:
            times.append(step * dt)
            strains.append(U[2:-2, 0].copy())
            damages.append(U[2:-2, 2].copy())
            energies.append(np.array([work + fixed_work, energy, damage_loss, scheme_loss]))
    elapsed = time.perf_counter() - start

    return Result(
        bar=bar,
        n_cells=n_cells,
        limiter=limiter,
        law=material.kind,
        compile_time=material.compile_time,
        cfl=cfl,
        created=now(),
        dx=dx,
        dt=dt,
        steps=n_steps,
        elapsed=elapsed,
        x=(np.arange(n_cells) + 0.5) * dx,
        times=np.array(times),
        strain_history=np.array(strains),
        damage_history=np.array(damages),
        energy_history=np.array(energies),
        state=U[2:-2].copy(),
        momentum_change=float(np.sum(U[2:-2, 1]) * dx) - momentum_start,
        boundary_impulse=impulse,
        driver_work=work,
        fixed_end_work=fixed_work,
        energy=energy,
        damage_dissipated=damage_loss,
        scheme_dissipated=scheme_loss,
        update=update_description,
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
        f"update of the state: {result.update}",
        f"steps: {result.steps}, time per step: {1e3 * result.elapsed / result.steps:.3f} ms "
        f"(time loop {result.elapsed:.2f} s)",
        f"peak damage: {peak_value:.4f} at {where}, "
        f"damaged length (D > 0.01): {damaged:.4g}",
        f"strain at the driven end: {result.strain[0]:.5g} (incident wave -vd/c0 = "
        f"{-bar.vd / bar.c0:.5g}), velocity {result.velocity[0]:.5g} (vd = {bar.vd:.5g})",
        f"momentum balance: change {result.momentum_change:.6e}, impulse of the end forces "
        f"{result.boundary_impulse:.6e}, relative mismatch {mismatch / scale:.2e}",
        *energy_table(result),
        result.description,
    ]
    return "\n".join(lines)


def energy_table(result: Result) -> list[str]:
    """The lines of the energy balance: where the work done on the bar went."""
    work = result.work
    scale = work if work > 0 else 1.0
    entries = [
        ("work of the driver", result.driver_work),
        ("work at the fixed end", result.fixed_end_work),
        ("energy in the bar at the end (kinetic + stored)", result.energy),
        ("dissipated by the damage, integral of Y dD/dt", result.damage_dissipated),
        ("dissipated by the scheme", result.scheme_dissipated),
    ]
    lines = ["energy balance (stored energy psi = E (1 - D)^2 eps^2 / 2, "
             "Y = -dpsi/dD = E (1 - D) eps^2):"]
    lines += [f"  {name:<50} {value:13.6e} {100.0 * value / scale:7.2f} %"
              for name, value in entries]
    lines.append(
        f"  {'work - (energy + damage + scheme)':<50} {result.energy_imbalance:13.3e} "
        f"(relative {abs(result.energy_imbalance) / scale:.1e}: the three add up)"
    )
    return lines


def plot(result: Result, output: Path) -> None:
    """Space-time diagrams of strain, stress and damage, final profiles, on the
    scaled axes x / L and t c0 / L; stress in units of E eps_threshold."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.layout_engine import ConstrainedLayoutEngine

    bar = result.bar
    L, t_unit = bar.length, bar.length / bar.c0
    xs = result.x / L
    # Room between the panels, so that a colour bar's label keeps clear of the
    # next panel.
    fig = plt.figure(figsize=(15, 8.5), layout=ConstrainedLayoutEngine(w_pad=0.1, wspace=0.03))
    rows = fig.add_gridspec(2, 1)
    top, bottom = fig.add_subfigure(rows[0]), fig.add_subfigure(rows[1])
    extent = (0.0, 1.0, 0.0, float(result.times[-1]) / t_unit)
    ax_strain, ax_stress, ax_damage = top.subplots(1, 3)
    unit = result.stress_unit

    # The strain colours saturate at 2.5 times the damage threshold, so that
    # the elastic waves stay visible next to the strain of the damaged zone;
    # both maps are centred on zero (blue compression, red tension).
    limit = 2.5 * bar.eps_threshold
    image = ax_strain.imshow(
        result.strain_history, origin="lower", aspect="auto", extent=extent,
        cmap="RdBu_r", vmin=-limit, vmax=limit, interpolation="nearest",
    )
    top.colorbar(image, ax=ax_strain, label="strain", extend="both")
    ax_strain.set(title=f"strain (colours clipped at ±{limit:g})", xlabel="x / L",
                  ylabel="t c0 / L")

    # The stress stays bounded (the softened zone carries less of it): no clipping.
    stress_history = result.stress_history / unit
    stress_range = max(float(np.abs(stress_history).max()), sys.float_info.min)
    image = ax_stress.imshow(
        stress_history, origin="lower", aspect="auto", extent=extent,
        cmap="RdBu_r", vmin=-stress_range, vmax=stress_range, interpolation="nearest",
    )
    top.colorbar(image, ax=ax_stress, label="stress / (E eps_threshold)")
    ax_stress.set(title="stress E (1 - D)^2 eps, in units of E eps_threshold", xlabel="x / L")

    image = ax_damage.imshow(
        result.damage_history, origin="lower", aspect="auto", extent=extent,
        cmap="magma", vmin=0.0, vmax=bar.damage_max, interpolation="nearest",
    )
    top.colorbar(image, ax=ax_damage, label="damage D")
    ax_damage.set(title="damage", xlabel="x / L")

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

    ax_sig.plot(xs, result.stress / unit, color="tab:purple")
    ax_sig.set(title="stress E (1 - D)^2 eps", xlabel="x / L",
               ylabel="stress / (E eps_threshold)")

    ax_v.plot(xs, result.velocity, color="tab:green")
    ax_v.axhline(bar.vd, color="gray", linestyle="--", linewidth=0.8)
    ax_v.set(title="velocity (dashed: vd)", xlabel="x / L", ylabel="velocity")

    ax_d.plot(xs, result.damage, color="tab:red")
    ax_d.set(title="damage", xlabel="x / L", ylabel="damage D", ylim=(-0.02, 1.0))

    fig.suptitle(
        f"bar driven at x = 0 with vd = {bar.vd:g}, fixed at x = L = {bar.length:g}, "
        f"{result.n_cells} cells, {LIMITER_NAMES.get(result.limiter, str(result.limiter))}"
    )
    output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(output, dpi=100, metadata=png_metadata(result.description))
    plt.close(fig)


def animate(result: Result, output: Path) -> int:
    """The wave in the bar: strain, stress and damage against x, frame by frame."""
    bar = result.bar
    limit = 2.5 * bar.eps_threshold
    stress = result.stress_history / result.stress_unit
    stress_range = 1.05 * max(float(np.abs(stress).max()), sys.float_info.min)
    panels = [
        results.Panel("strain", result.strain_history, -limit, limit, "tab:blue",
                      (-bar.eps_threshold, bar.eps_threshold)),
        results.Panel("stress / (E eps_threshold)", stress, -stress_range, stress_range,
                      "tab:purple", (-1.0, 1.0)),
        results.Panel("damage D", result.damage_history, -0.02, 1.0, "tab:red"),
    ]
    t_unit = bar.length / bar.c0
    title = (f"bar driven at x = 0 with vd = {bar.vd:g}, {result.n_cells} cells, "
             f"{LIMITER_NAMES.get(result.limiter, str(result.limiter))}")
    return results.animate(
        output, result.x / bar.length, result.times, panels,
        lambda t: f"{title}\nt c0 / L = {t / t_unit:.3f}", result.description,
    )


# ---------------------------------------------------------------------------
# Saved runs
# ---------------------------------------------------------------------------
SUMMARY = {  # numbers of the summary, saved as variables of no dimension
    "dx": "cell size",
    "dt": "time step",
    "steps": "number of time steps",
    "elapsed": "seconds spent in the time loop",
    "compile_time": "seconds spent compiling the law (0 for the Python law)",
    "momentum_change": "total momentum at the end minus at the start",
    "boundary_impulse": "time integral of the forces at the two ends",
    "driver_work": "work done on the bar at the driven end",
    "fixed_end_work": "work done on the bar at the fixed end",
    "energy": "kinetic plus stored energy at the end",
    "damage_dissipated":
        "energy dissipated by the damage: integral of Y dD/dt, Y = E (1 - D) eps^2",
    "scheme_dissipated": "energy dissipated by the scheme",
}


def to_dataset(result: Result) -> xr.Dataset:
    """The run as an xarray Dataset: fields, final profiles, summary, parameters."""
    import xarray as xr

    bar = result.bar
    snapshot = ("t", "x")
    variables: dict[str, tuple[tuple[str, ...], object, dict[str, str]]] = {
        "strain": (snapshot, result.strain_history, {"long_name": "strain eps"}),
        "stress": (snapshot, result.stress_history, {"long_name": "stress E (1 - D)^2 eps"}),
        "damage": (snapshot, result.damage_history, {"long_name": "damage D"}),
        "energy_balance": (("t", "term"), result.energy_history,
                           {"long_name": "running totals of the energy balance"}),
        "final_state": (("x", "component"), result.state,
                        {"long_name": "state of the cells at the end"}),
        "final_strain": (("x",), result.strain, {"long_name": "strain at the end"}),
        "final_stress": (("x",), result.stress, {"long_name": "stress at the end"}),
        "final_velocity": (("x",), result.velocity, {"long_name": "velocity at the end"}),
        "final_damage": (("x",), result.damage, {"long_name": "damage at the end"}),
    }
    for name, meaning in SUMMARY.items():
        variables[name] = ((), getattr(result, name), {"long_name": meaning})
    attributes: dict[str, object] = {
        "title": "bar driven at one end, softening as it is damaged",
        "source": "examples/damage_bar.py",
        "riemann_solver_version": package_version(),
        "created": result.created,
        "description": result.description,
        **{f"bar_{name}": value for name, value in parameters_of(bar).items()},
        "cells": result.n_cells,
        "end_time": result.steps * result.dt,
        "cfl": result.cfl,
        "limiter": LIMITER_NAMES.get(result.limiter, str(result.limiter)),
        "limiter_code": result.limiter,
        "law": LAW_FORMULA,
        "law_kind": result.law,
        "update": result.update,
        "damage_rule": DAMAGE_RULE,
    }
    return xr.Dataset(
        {name: xr.Variable(dims, values, attrs)
         for name, (dims, values, attrs) in variables.items()},
        coords={
            "x": ("x", result.x, {"long_name": "cell centre"}),
            "t": ("t", result.times, {"long_name": "time of the snapshot"}),
            "term": ("term", list(ENERGY_TERMS)),
            "component": ("component", list(results.COMPONENTS)),
        },
        attrs=attributes,
    )


def from_dataset(dataset: xr.Dataset) -> Result:
    """The Result of a run saved by to_dataset, to be drawn again."""
    attrs = dataset.attrs
    fields = parameters_of(Bar())
    bar = Bar(**{name: float(attrs[f"bar_{name}"]) for name in fields})
    summary_values = {name: results.number(dataset, name) for name in SUMMARY}
    steps = int(summary_values.pop("steps"))
    return Result(
        bar=bar,
        n_cells=int(attrs["cells"]),
        limiter=int(attrs["limiter_code"]),
        law=str(attrs["law_kind"]),
        cfl=float(attrs["cfl"]),
        created=str(attrs["created"]),
        steps=steps,
        x=results.array(dataset, "x"),
        times=results.array(dataset, "t"),
        strain_history=results.array(dataset, "strain"),
        damage_history=results.array(dataset, "damage"),
        energy_history=results.array(dataset, "energy_balance"),
        state=results.array(dataset, "final_state"),
        update=str(attrs.get("update", Result.update)),
        **summary_values,
    )


def is_saved_run(dataset: xr.Dataset) -> bool:
    return str(dataset.attrs.get("source", "")) == "examples/damage_bar.py"


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argument_parser(__doc__)
    add_run_options(parser, cells=400, end_time=1.8)
    add_output(parser, DEFAULT_OUTPUT)
    parser.add_argument(
        "--law", choices=LAW_KINDS, default="python",
        help="material law: the Python function (python, the default) or the same function "
        'compiled with numba (numba; needs numba: pip install ".[fast]")',
    )
    results.add_keep_options(parser)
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
    results.check_save(args.save)
    results.check_animation(args.animate)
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
    if args.save is not None:
        results.write_dataset(to_dataset(result), args.save)
        print(f"run saved: {args.save} (draw it again: python examples/replot.py {args.save})")
    if args.animate is not None:
        frames = animate(result, args.animate)
        print(f"animation: {args.animate} ({frames} frames)")
    return result


if __name__ == "__main__":
    main()
