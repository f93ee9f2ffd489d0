#!/usr/bin/env python3
"""A tension test: a bar pulled at one end softens and localises in a weakened section.

The bar occupies 0 <= x <= L, at rest and undamaged at t = 0.  Its right end
is held fixed; its left end is pulled away from the bar: the velocity imposed
there (through the ghost rows that ``riemann_solver.computefluxO2`` fills) is
negative, which stretches the bar.  The pull does not start at once: the
imposed velocity rises smoothly from 0 to ``vd`` over ``ramp_time``,

    v(t) = vd * s^2 * (3 - 2 s),   s = min(t / ramp_time, 1),

which leaves almost no ringing behind.  With a small ``vd`` the bar is then
loaded quasi-statically: the waves run back and forth many times while it is
stretched, and the strain stays close to uniform, equal to the nominal strain
u / L (u = -integral of v dt, the elongation imposed at the pulled end).

Material law, as in damage_bar.py: the secant modulus E (1 - D)^2, so the
stress is E (1 - D)^2 eps, and after every step the damage grows where the
strain magnitude exceeds the threshold,

    rate  = max(|eps| / eps_threshold - 1, 0) / damage_time
    D_new = min(max(1 - (1 - D) * exp(-rate * dt), D), damage_max).

The stress-strain curve of this law along a monotonic loading (the "law's
curve" of the figure) is E (1 - D)^2 eps with D integrated by the same rule
along the nominal strain history.  It rises linearly, peaks just past the
threshold and softens.  A homogeneous softening bar is unstable: a short
weakened section (threshold lower by ``weak_fraction``, centred at
``weak_centre`` L, as a notch would be) takes up the deformation once the
bar softens.  The rest of the bar then unloads elastically, and the damaged
section, its damage capped at ``damage_max``, takes a large strain.

The second wave system (columns 4 and 5) is not driven and stays at rest; its
wave speed enters the time step, dt = cfl dx / max(c0, sqrt(lc^2 / beta)).

The script prints a summary and writes a figure (default ``out/tension.png``):
the stress-strain curve at the middle of the bar next to the law's curve,
space-time diagrams of strain and damage, and profiles of strain, stress and
damage, on the scaled axes x / L and t c0 / L, the stress in units of the
peak of the law's curve.  The figure's PNG file records the version of
riemann_solver and the parameters of the run.  ``--save out/run.nc`` also
writes the run as a netCDF file, which ``examples/replot.py`` draws again;
``--animate out/tension.gif`` writes an animation of strain, stress and damage
against x (examples/results.py).

matplotlib is imported only to draw: the workers of the parameter sweep
(examples/sweep.py), which run ``simulate``, need NumPy, riemann_solver and
tqdm only.
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from collections.abc import Sequence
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
    now,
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

DEFAULT_OUTPUT = Path("out") / "tension.png"
SNAPSHOTS = 300  # rows of the space-time diagrams, about
# The bar counts as localised once its largest strain exceeds the nominal
# strain by this factor (and the threshold): the deformation is then no longer
# spread over the bar.
LOCALISATION_RATIO = 1.25


@dataclass(frozen=True)
class Specimen:
    """Material, loading and damage parameters (consistent units)."""

    length: float = 1.0
    E: float = 1.0  # undamaged modulus
    rho: float = 1.0  # density
    lc: float = 0.05  # length scale of the second wave system
    beta: float = 0.01  # coefficient of the second wave system
    vd: float = -0.002  # velocity imposed at the left end after the ramp (< 0 stretches)
    ramp_time: float = 4.0  # the imposed velocity rises from 0 to vd over this time
    eps_threshold: float = 0.02  # strain magnitude above which damage grows
    damage_time: float = 5.0  # time scale of damage growth
    damage_max: float = 0.9  # damage never exceeds this value
    weak_centre: float = 0.75  # centre of the weakened section, in units of L
    weak_width: float = 0.05  # its width, in units of L
    weak_fraction: float = 0.02  # its threshold is lower by this fraction

    @property
    def c0(self) -> float:
        """Elastic wave speed of the undamaged material."""
        return math.sqrt(self.E / self.rho)

    @property
    def cd(self) -> float:
        """Wave speed of the second wave system."""
        return math.sqrt(self.lc * self.lc / self.beta)

    def drive_velocity(self, t: float) -> float:
        """Velocity imposed at the left end at time t (the smooth ramp to vd)."""
        if self.ramp_time <= 0.0 or t >= self.ramp_time:
            return self.vd
        s = max(t, 0.0) / self.ramp_time
        return self.vd * s * s * (3.0 - 2.0 * s)


def grow_damage(
    D: FloatArray, eps: FloatArray, dt: float, threshold: FloatArray | float, specimen: Specimen
) -> FloatArray:
    """Damage after a step of length dt at strain eps (the rule of damage_bar.py)."""
    overstrain = np.maximum(np.abs(eps) / threshold - 1.0, 0.0)
    grown = 1.0 - (1.0 - D) * np.exp(-overstrain / specimen.damage_time * dt)
    result: FloatArray = np.minimum(np.maximum(grown, D), specimen.damage_max)
    return result


def thresholds(x: FloatArray, specimen: Specimen) -> FloatArray:
    """Damage threshold of every cell: lower in the weakened section (at least one cell)."""
    weak = np.abs(x / specimen.length - specimen.weak_centre) <= 0.5 * specimen.weak_width
    if not weak.any():
        weak[np.argmin(np.abs(x / specimen.length - specimen.weak_centre))] = True
    result: FloatArray = np.where(
        weak, specimen.eps_threshold * (1.0 - specimen.weak_fraction), specimen.eps_threshold
    )
    return result


@dataclass
class TensionResult:
    """Everything a run produced.  Per-step series have one entry per step
    and one for t = 0; snapshots are the fields every few steps."""

    specimen: Specimen
    n_cells: int
    limiter: int
    cfl: float
    created: str  # when the run was made (UTC, ISO 8601)
    dx: float
    dt: float
    steps: int
    elapsed: float  # seconds spent in the time loop
    x: FloatArray  # cell centres
    t: FloatArray  # per step: time
    nominal_strain: FloatArray  # per step: elongation imposed at the pulled end / L
    mid_strain: FloatArray  # per step: strain at x = L/2
    mid_stress: FloatArray  # per step: stress E (1 - D)^2 eps at x = L/2
    law_stress: FloatArray  # per step: the law's stress along the nominal strain history
    law_damage: FloatArray  # per step: the law's damage along the nominal strain history
    pulled_end_stress: FloatArray  # per step: stress in the flux through the pulled end
    fixed_end_stress: FloatArray  # per step: stress in the flux through the fixed end
    max_strain: FloatArray  # per step: the largest strain in the bar
    snapshot_times: FloatArray
    strain_history: FloatArray  # snapshots x cells
    damage_history: FloatArray  # snapshots x cells
    state: FloatArray  # final interior state, nCells x 6

    @property
    def stress_history(self) -> FloatArray:
        E = self.specimen.E
        result: FloatArray = E * (1.0 - self.damage_history) ** 2 * self.strain_history
        return result

    @property
    def localisation_step(self) -> int | None:
        """First step at which the largest strain exceeds both the threshold and
        LOCALISATION_RATIO times the nominal strain (None: never)."""
        over = (self.max_strain > LOCALISATION_RATIO * self.nominal_strain) & (
            self.max_strain > self.specimen.eps_threshold
        )
        hits = np.flatnonzero(over)
        return int(hits[0]) if hits.size else None

    @property
    def peak_step(self) -> int:
        """Step of the largest stress at the pulled end (the peak load)."""
        return int(np.argmax(self.pulled_end_stress))

    @property
    def stress_unit(self) -> float:
        """The peak of the law's curve: the unit of stress of the figure."""
        return max(float(self.law_stress.max()), sys.float_info.min)

    @property
    def parameters(self) -> dict[str, object]:
        """The specimen's parameters and the settings of the run, as the outputs record them."""
        return {
            **parameters_of(self.specimen), "cells": self.n_cells, "end_time": float(self.t[-1]),
            "cfl": self.cfl, "limiter": LIMITER_NAMES.get(self.limiter, str(self.limiter)),
        }

    @property
    def description(self) -> str:
        return provenance("tension.py", self.created, self.parameters)


def simulate(
    n_cells: int = 200,
    end_time: float = 24.0,
    limiter: int = 1,
    cfl: float = 0.5,
    specimen: Specimen = Specimen(),
    progress: bool = True,
) -> TensionResult:
    """Pull the bar from rest up to end_time."""
    if n_cells < 2:
        raise ValueError(f"the bar needs at least 2 cells, got {n_cells}")
    if not specimen.vd < 0.0:
        raise ValueError(f"vd must be negative (the pulled end moves away), got {specimen.vd}")
    dx = specimen.length / n_cells
    n_steps = max(1, math.ceil(end_time * max(specimen.c0, specimen.cd) / (cfl * dx)))
    dt = end_time / n_steps
    modulus = make_law(specimen.E)
    x = (np.arange(n_cells) + 0.5) * dx
    threshold = thresholds(x, specimen)
    # The middle of the bar: the two cells either side of x = L/2 (one cell,
    # centred on it, when n_cells is odd).
    mid = slice(2 + (n_cells - 1) // 2, 2 + n_cells // 2 + 1)

    # Rows 0, 1 and nCells + 2, nCells + 3 are ghost rows, refilled by
    # computefluxO2 at every call.
    U = np.zeros((n_cells + 4, 6))
    series = np.zeros((n_steps + 1, 9))  # the per-step series, in TensionResult's order
    every = max(1, n_steps // SNAPSHOTS)
    snapshot_times = [0.0]
    strains = [U[2:-2, 0].copy()]
    damages = [U[2:-2, 2].copy()]
    elongation = 0.0
    law_damage: FloatArray = np.zeros(1)

    start = time.perf_counter()
    for step in tqdm(range(1, n_steps + 1), desc="time loop", unit="step",
                     disable=tqdm_disable(progress)):
        vd = specimen.drive_velocity((step - 0.5) * dt)
        fleft, fright = riemann_solver.computefluxO2(
            U, specimen.rho, specimen.beta, specimen.lc, modulus, dt, dx, n_cells, vd, limiter,
            None,
        )
        U[2:-2] -= dt / dx * (fright[2:-2] - fleft[2:-2])
        U[2:-2, 2] = grow_damage(U[2:-2, 2], U[2:-2, 0], dt, threshold, specimen)

        elongation -= vd * dt
        nominal = elongation / specimen.length
        law_damage = grow_damage(law_damage, np.array([nominal]), dt, specimen.eps_threshold,
                                 specimen)
        eps_mid, D_mid = U[mid, 0], U[mid, 2]
        # Flux column 1 is minus the stress.
        series[step] = (
            step * dt,
            nominal,
            float(np.mean(eps_mid)),
            float(np.mean(specimen.E * (1.0 - D_mid) ** 2 * eps_mid)),
            specimen.E * (1.0 - float(law_damage[0])) ** 2 * nominal,
            float(law_damage[0]),
            -float(fleft[2, 1]),
            -float(fright[-3, 1]),
            float(np.max(U[2:-2, 0])),
        )
        if step % every == 0 or step == n_steps:
            snapshot_times.append(step * dt)
            strains.append(U[2:-2, 0].copy())
            damages.append(U[2:-2, 2].copy())
    elapsed = time.perf_counter() - start

    columns = [series[:, k].copy() for k in range(series.shape[1])]
    return TensionResult(
        specimen=specimen,
        n_cells=n_cells,
        limiter=limiter,
        cfl=cfl,
        created=now(),
        dx=dx,
        dt=dt,
        steps=n_steps,
        elapsed=elapsed,
        x=x,
        t=columns[0],
        nominal_strain=columns[1],
        mid_strain=columns[2],
        mid_stress=columns[3],
        law_stress=columns[4],
        law_damage=columns[5],
        pulled_end_stress=columns[6],
        fixed_end_stress=columns[7],
        max_strain=columns[8],
        snapshot_times=np.array(snapshot_times),
        strain_history=np.array(strains),
        damage_history=np.array(damages),
        state=U[2:-2].copy(),
    )


def summary(result: TensionResult) -> str:
    """The printed report of a run."""
    sp = result.specimen
    scale = sp.length / sp.c0  # time unit of the scaled axes
    peak = result.peak_step
    law_peak = int(np.argmax(result.law_stress))
    damage = result.state[:, 2]
    strain = result.state[:, 0]

    def length(level: float) -> float:
        return float(np.count_nonzero(damage > level) * result.dx / sp.length)

    lines = [
        f"bar of {result.n_cells} cells, dx = {result.dx:.4g}, dt = {result.dt:.4g}, "
        f"limiter {LIMITER_NAMES.get(result.limiter, str(result.limiter))}, "
        f"end time {result.t[-1]:.4g} (t c0/L = {result.t[-1] / scale:.4g})",
        f"pulled at vd = {sp.vd:g} (reached over {sp.ramp_time:g}), threshold "
        f"{sp.eps_threshold:g} ({100 * sp.weak_fraction:g} % lower over x/L = "
        f"{sp.weak_centre - sp.weak_width / 2:g} to {sp.weak_centre + sp.weak_width / 2:g})",
        f"steps: {result.steps}, time per step: {1e3 * result.elapsed / result.steps:.3f} ms "
        f"(time loop {result.elapsed:.2f} s)",
        f"peak stress at the pulled end: {result.pulled_end_stress[peak]:.5g} at nominal strain "
        f"{result.nominal_strain[peak]:.5g}; the law's peak: {result.law_stress[law_peak]:.5g} "
        f"at strain {result.nominal_strain[law_peak]:.5g}",
    ]
    localised = result.localisation_step
    if localised is None:
        lines.append("no localisation: the largest strain stayed within "
                     f"{LOCALISATION_RATIO:g} times the nominal strain")
    else:
        before = slice(0, localised)
        deviation = float(np.max(np.abs(result.mid_stress[before] - result.law_stress[before])))
        lines.append(
            f"localisation at t c0/L = {result.t[localised] / scale:.4g}, nominal strain "
            f"{result.nominal_strain[localised]:.5g}; before it the mid-bar stress stays within "
            f"{deviation:.3g} of the law's ({100 * deviation / result.law_stress[law_peak]:.2g} % "
            "of its peak)"
        )
    lines.append(
        f"final state: peak damage {damage.max():.4f} at x/L = "
        f"{result.x[np.argmax(damage)] / sp.length:.4g}, damaged length {length(0.01):.4g} L "
        f"(D > 0.01), {length(0.5):.4g} L (D > 0.5); largest strain "
        f"{strain.max():.4g} (nominal {result.nominal_strain[-1]:.4g}), strain at x = L/2 "
        f"{result.mid_strain[-1]:.4g}"
    )
    lines.append(result.description)
    return "\n".join(lines)


def plot(result: TensionResult, output: Path) -> None:
    """Stress-strain curves, space-time diagrams and profiles; stress in units
    of the peak of the law's curve."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.layout_engine import ConstrainedLayoutEngine

    sp = result.specimen
    L, t_unit = sp.length, sp.length / sp.c0
    xs = result.x / L
    unit = result.stress_unit
    # Room between the panels, so that a colour bar's label keeps clear of the
    # next panel.
    fig = plt.figure(figsize=(14, 9), layout=ConstrainedLayoutEngine(w_pad=0.1, wspace=0.03))
    (ax_curve, ax_strain_map, ax_damage_map), (ax_eps, ax_sig, ax_d) = fig.subplots(2, 3)

    # Stress-strain: the middle of the bar, the law's curve, the pulled end.
    localised = result.localisation_step
    ax_curve.plot(result.nominal_strain, result.law_stress / unit, color="black", linewidth=2.5,
                  alpha=0.35, label="law along the nominal loading")
    ax_curve.plot(result.nominal_strain, result.pulled_end_stress / unit, color="tab:gray",
                  linewidth=0.6, label="pulled end against nominal strain")
    ax_curve.plot(result.mid_strain, result.mid_stress / unit, color="tab:blue", linewidth=1.2,
                  label="middle of the bar (x = L/2)")
    if localised is not None:
        ax_curve.plot([result.mid_strain[localised]], [result.mid_stress[localised] / unit], "o",
                      color="tab:red", zorder=5, label="middle of the bar at localisation")
    ax_curve.axvline(sp.eps_threshold, color="gray", linestyle="--", linewidth=0.8)
    ax_curve.set(title="stress against strain (dashed: threshold)", xlabel="strain",
                 ylabel="stress / peak of the law's curve")
    # Room above the curves for the legend.
    ax_curve.set_ylim(top=1.5 * max(1.0, float(result.mid_stress.max()) / unit))
    ax_curve.legend(fontsize=8, loc="upper left")

    extent = (0.0, 1.0, 0.0, float(result.snapshot_times[-1]) / t_unit)
    # Colours centred on zero (red tension, blue compression, as in
    # damage_bar.py), saturating at twice the threshold, so that the uniform
    # stretching stays visible next to the strain of the damaged section.
    limit = 2.0 * sp.eps_threshold
    image = ax_strain_map.imshow(
        result.strain_history, origin="lower", aspect="auto", extent=extent, cmap="RdBu_r",
        vmin=-limit, vmax=limit, interpolation="nearest",
    )
    fig.colorbar(image, ax=ax_strain_map, label="strain", extend="both")
    ax_strain_map.set(title=f"strain (colours clipped at ±{limit:g})", xlabel="x / L",
                      ylabel="t c0 / L")
    image = ax_damage_map.imshow(
        result.damage_history, origin="lower", aspect="auto", extent=extent, cmap="magma",
        vmin=0.0, vmax=sp.damage_max, interpolation="nearest",
    )
    fig.colorbar(image, ax=ax_damage_map, label="damage D")
    ax_damage_map.set(title="damage", xlabel="x / L")

    # Profiles at a few moments: loading, peak stress, localisation, end.
    chosen = {0.5 * result.t[result.peak_step], result.t[result.peak_step], result.t[-1]}
    if localised is not None:
        chosen.add(result.t[localised])
        chosen.add(0.5 * (result.t[localised] + result.t[-1]))
    rows = sorted({int(np.argmin(np.abs(result.snapshot_times - t))) for t in chosen})
    colours = [plt.get_cmap("viridis")(float(v)) for v in np.linspace(0.0, 0.9, len(rows))]
    labels = [f"t c0/L = {result.snapshot_times[r] / t_unit:.3g}" for r in rows]
    # A localised zone is short: the strain axis ends a little above what
    # nine tenths of the bar take, so that the rest of the bar stays readable.
    top = 1.25 * max(float(np.percentile(result.strain_history[rows], 90, axis=1).max()),
                     sp.eps_threshold)
    profiles = list(result.strain_history[rows])
    low = min(0.0, float(result.strain_history[rows].min())) - 0.05 * top
    clipped_profiles(ax_eps, xs, profiles, labels, colours, low, top)
    ax_eps.axhline(sp.eps_threshold, color="gray", linestyle="--", linewidth=0.8)
    ax_eps.set(title="strain (axis clipped: off-scale peaks marked)", xlabel="x / L",
               ylabel="strain")
    for r, label, colour in zip(rows, labels, colours):
        ax_sig.plot(xs, result.stress_history[r] / unit, color=colour, label=label)
        ax_d.plot(xs, result.damage_history[r], color=colour, label=label)
    ax_sig.set(title="stress E (1 - D)^2 eps", xlabel="x / L",
               ylabel="stress / peak of the law's curve")
    ax_d.set(title="damage", xlabel="x / L", ylabel="damage D", ylim=(-0.02, 1.0))
    ax_d.axvspan(sp.weak_centre - sp.weak_width / 2, sp.weak_centre + sp.weak_width / 2,
                 color="gray", alpha=0.15, label="weakened section")
    ax_d.legend(fontsize=8, title="profiles at", title_fontsize=8)

    fig.suptitle(
        f"tension test: left end pulled at vd = {sp.vd:g}, right end fixed, "
        f"{result.n_cells} cells, {LIMITER_NAMES.get(result.limiter, str(result.limiter))}"
    )
    output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(output, dpi=100, metadata=png_metadata(result.description))
    plt.close(fig)


def animate(result: TensionResult, output: Path) -> int:
    """Strain, stress and damage against x, frame by frame."""
    sp = result.specimen
    stress = result.stress_history / result.stress_unit
    top = 2.5 * sp.eps_threshold
    panels = [
        results.Panel("strain", result.strain_history, -0.1 * top, top, "tab:blue",
                      (sp.eps_threshold,)),
        results.Panel("stress / peak of the law's curve", stress,
                      min(-0.05, 1.05 * float(stress.min())), 1.2, "tab:purple", (1.0,)),
        results.Panel("damage D", result.damage_history, -0.02, 1.0, "tab:red"),
    ]
    t_unit = sp.length / sp.c0
    title = (f"tension test, left end pulled at vd = {sp.vd:g}, {result.n_cells} cells, "
             f"{LIMITER_NAMES.get(result.limiter, str(result.limiter))}")
    return results.animate(
        output, result.x / sp.length, result.snapshot_times, panels,
        lambda t: f"{title}\nt c0 / L = {t / t_unit:.3f}", result.description,
    )


# ---------------------------------------------------------------------------
# Saved runs
# ---------------------------------------------------------------------------
#: The per-step series of TensionResult, with what they hold.
SERIES = {
    "nominal_strain": "elongation imposed at the pulled end / L",
    "mid_strain": "strain at x = L/2",
    "mid_stress": "stress E (1 - D)^2 eps at x = L/2",
    "law_stress": "the law's stress along the nominal strain history",
    "law_damage": "the law's damage along the nominal strain history",
    "pulled_end_stress": "stress in the flux through the pulled end",
    "fixed_end_stress": "stress in the flux through the fixed end",
    "max_strain": "largest strain in the bar",
}
SUMMARY = {
    "dx": "cell size",
    "dt": "time step",
    "steps": "number of time steps",
    "elapsed": "seconds spent in the time loop",
    "peak_step": "step of the largest stress at the pulled end",
    "localisation_step": "first step at which the bar counts as localised (-1: never)",
}


def to_dataset(result: TensionResult) -> xr.Dataset:
    """The run as an xarray Dataset: fields, series, final profiles, summary, parameters."""
    import xarray as xr

    snapshot = ("snapshot_time", "x")
    stress = result.stress_history
    variables: dict[str, tuple[tuple[str, ...], object, dict[str, str]]] = {
        "strain": (snapshot, result.strain_history, {"long_name": "strain eps"}),
        "stress": (snapshot, stress, {"long_name": "stress E (1 - D)^2 eps"}),
        "damage": (snapshot, result.damage_history, {"long_name": "damage D"}),
        "threshold": (("x",), thresholds(result.x, result.specimen),
                      {"long_name": "damage threshold of the cell"}),
        "final_state": (("x", "component"), result.state,
                        {"long_name": "state of the cells at the end"}),
        "final_strain": (("x",), result.state[:, 0], {"long_name": "strain at the end"}),
        "final_stress": (("x",), stress[-1], {"long_name": "stress at the end"}),
        "final_damage": (("x",), result.state[:, 2], {"long_name": "damage at the end"}),
    }
    for name, meaning in SERIES.items():
        variables[name] = (("t",), getattr(result, name), {"long_name": meaning})
    localised = result.localisation_step
    numbers = {"dx": result.dx, "dt": result.dt, "steps": result.steps,
               "elapsed": result.elapsed, "peak_step": result.peak_step,
               "localisation_step": -1 if localised is None else localised}
    for name, meaning in SUMMARY.items():
        variables[name] = ((), numbers[name], {"long_name": meaning})
    attributes: dict[str, object] = {
        "title": "tension test of a softening bar with a weakened section",
        "source": "examples/tension.py",
        "riemann_solver_version": package_version(),
        "created": result.created,
        "description": result.description,
        **{f"specimen_{name}": value for name, value in parameters_of(result.specimen).items()},
        "cells": result.n_cells,
        "end_time": float(result.t[-1]),
        "cfl": result.cfl,
        "limiter": LIMITER_NAMES.get(result.limiter, str(result.limiter)),
        "limiter_code": result.limiter,
        "law": "damagedTangentModulus(D, eps) = E * (1 - D) ** 2",
        "damage_rule": (
            "rate = max(|eps| / threshold - 1, 0) / damage_time; "
            "D_new = min(max(1 - (1 - D) * exp(-rate * dt), D), damage_max)"
        ),
    }
    return xr.Dataset(
        {name: xr.Variable(dims, values, attrs)
         for name, (dims, values, attrs) in variables.items()},
        coords={
            "x": ("x", result.x, {"long_name": "cell centre"}),
            "t": ("t", result.t, {"long_name": "time after the step (0: the start)"}),
            "snapshot_time": ("snapshot_time", result.snapshot_times,
                              {"long_name": "time of the snapshot"}),
            "component": ("component", list(results.COMPONENTS)),
        },
        attrs=attributes,
    )


def from_dataset(dataset: xr.Dataset) -> TensionResult:
    """The TensionResult of a run saved by to_dataset, to be drawn again."""
    attrs = dataset.attrs
    names = parameters_of(Specimen())
    specimen = Specimen(**{name: float(attrs[f"specimen_{name}"]) for name in names})
    series = {name: results.array(dataset, name) for name in SERIES}
    return TensionResult(
        specimen=specimen,
        n_cells=int(attrs["cells"]),
        limiter=int(attrs["limiter_code"]),
        cfl=float(attrs["cfl"]),
        created=str(attrs["created"]),
        dx=results.number(dataset, "dx"),
        dt=results.number(dataset, "dt"),
        steps=int(results.number(dataset, "steps")),
        elapsed=results.number(dataset, "elapsed"),
        x=results.array(dataset, "x"),
        t=results.array(dataset, "t"),
        snapshot_times=results.array(dataset, "snapshot_time"),
        strain_history=results.array(dataset, "strain"),
        damage_history=results.array(dataset, "damage"),
        state=results.array(dataset, "final_state"),
        **series,
    )


def is_saved_run(dataset: xr.Dataset) -> bool:
    return str(dataset.attrs.get("source", "")) == "examples/tension.py"


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argument_parser(__doc__)
    add_run_options(parser, cells=200, end_time=24.0)
    parser.add_argument(
        "--vd", type=float, default=Specimen.vd,
        help=f"velocity of the pulled end, negative (default {Specimen.vd:g})",
    )
    parser.add_argument(
        "--threshold", type=float, default=Specimen.eps_threshold,
        help=f"damage threshold strain (default {Specimen.eps_threshold:g})",
    )
    add_output(parser, DEFAULT_OUTPUT)
    results.add_keep_options(parser)
    add_no_progress(parser)
    args = parser.parse_args(argv)
    check_cells_and_end_time(parser, args)
    check_cfl_range(parser, args)
    if not args.vd < 0.0:
        parser.error("--vd must be negative: the left end moves away from the bar")
    if not args.threshold > 0.0:
        parser.error("--threshold must be positive")
    return args


def main(argv: Sequence[str] | None = None) -> TensionResult:
    args = parse_args(argv)
    check_cfl(args.cfl, args.unsafe_cfl)
    results.check_save(args.save)
    results.check_animation(args.animate)
    specimen = Specimen(vd=args.vd, eps_threshold=args.threshold)
    warn_superbee(args.limiter, args.end_time * max(specimen.c0, specimen.cd) / specimen.length)
    result = simulate(
        n_cells=args.cells, end_time=args.end_time, limiter=args.limiter, cfl=args.cfl,
        specimen=specimen, progress=not args.no_progress,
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
