#!/usr/bin/env python3
"""Grid convergence of the first- and second-order fluxes on smooth waves.

With a constant modulus E (damage 0) both wave systems of the state are
linear and have exact solutions.  With F(U) = (-v, -sig, 0, 0, -lc^2 p, -q):

Elastic pair (eps, m = rho v), sig = E eps, c = sqrt(E / rho):

    eps_t - m_x / rho = 0,   m_t - E eps_x = 0.

The characteristic amplitudes

    a = (eps - m / (rho c)) / 2   (moves right: a_t + c a_x = 0)
    b = (eps + m / (rho c)) / 2   (moves left:  b_t - c b_x = 0)

give eps = a + b and m = rho c (b - a), so that

    eps(x, t) = a0(x - c t) + b0(x + c t),
    m(x, t)   = rho c (b0(x + c t) - a0(x - c t)).

Second pair (y = beta q, p), cd = sqrt(lc^2 / beta):

    y_t - lc^2 p_x = 0,   p_t - y_x / beta = 0.

Its amplitudes

    f = (p - y / (beta cd)) / 2   (moves right at cd)
    g = (p + y / (beta cd)) / 2   (moves left at cd)

give p = f + g and y = beta cd (g - f).

The initial state is a smooth Gaussian pulse in each of the four amplitudes
(with different weights), centred in the domain [0, 1]; the end time is
chosen so that no wave comes near a boundary.  Each scheme advances the cell
averages with U[2:-2] -= dt / dx * (fright - fleft) on a sequence of grids
and is compared with the exact cell averages (Gauss quadrature of the exact
solution).  The error of a pair is the L1 norm of the error in its two
characteristic amplitudes, relative to the L1 norm of the exact amplitudes.

The time step is dt = cfl * dx / max(c, cd) with cfl = 0.5 unless ``--cfl``
says otherwise.  Above 0.5 the script stops unless ``--unsafe-cfl`` is given:
``computefluxO2`` is stable and converges only up to CFL 0.5.

Schemes: ``computeflux`` (first order; the ghost rows are filled by the
script with ``transmissiveBoundary``) and ``computefluxO2`` with the limiters
minmod, van Leer and superbee (which fills the ghost rows itself).  The
script prints the table of errors and observed orders and writes a log-log
plot (default ``out/convergence.png``).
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

from common import (  # noqa: E402
    add_no_progress,
    add_output,
    add_unsafe_cfl,
    argument_parser,
    check_cfl_range,
    check_grids,
    tqdm_disable,
)
from run_checks import check_cfl, warn_superbee  # noqa: E402

FloatArray = NDArray[np.float64]

# name -> limiter code of computefluxO2, None for the first-order driver
SCHEMES: dict[str, int | None] = {
    "first order": None,
    "minmod": 0,
    "van Leer": 1,
    "superbee": 2,
}
DEFAULT_GRIDS = (50, 100, 200, 400, 800, 1600)
DEFAULT_OUTPUT = Path("out") / "convergence.png"
GAUSS_POINTS = 4  # quadrature points per cell for the exact cell averages


@dataclass(frozen=True)
class Setup:
    """Material, pulse and run parameters."""

    E: float = 1.0
    rho: float = 1.0
    lc: float = 0.1
    beta: float = 0.04
    centre: float = 0.5
    width: float = 0.05  # Gaussian exp(-((x - centre) / width)^2)
    amplitude: float = 1e-3
    end_time: float = 0.2
    cfl: float = 0.5
    # weights of the four characteristic amplitudes a, b, f, g
    weights: tuple[float, float, float, float] = (1.0, 0.5, 0.8, -0.6)

    @property
    def c(self) -> float:
        return math.sqrt(self.E / self.rho)

    @property
    def cd(self) -> float:
        return math.sqrt(self.lc * self.lc / self.beta)


def pulse(x: FloatArray, setup: Setup) -> FloatArray:
    result: FloatArray = setup.amplitude * np.exp(-(((x - setup.centre) / setup.width) ** 2))
    return result


def exact_amplitudes(x: FloatArray, t: float, setup: Setup) -> FloatArray:
    """The four characteristic amplitudes (a, b, f, g) at the points x, time t."""
    wa, wb, wf, wg = setup.weights
    return np.stack(
        [
            wa * pulse(x - setup.c * t, setup),
            wb * pulse(x + setup.c * t, setup),
            wf * pulse(x - setup.cd * t, setup),
            wg * pulse(x + setup.cd * t, setup),
        ],
        axis=-1,
    )


def amplitudes_to_state(w: FloatArray, setup: Setup) -> FloatArray:
    """State columns (eps, rho v, D, -, beta q, p) from the amplitudes (a, b, f, g)."""
    a, b, f, g = w[..., 0], w[..., 1], w[..., 2], w[..., 3]
    U = np.zeros(w.shape[:-1] + (6,))
    U[..., 0] = a + b
    U[..., 1] = setup.rho * setup.c * (b - a)
    U[..., 4] = setup.beta * setup.cd * (g - f)
    U[..., 5] = f + g
    return U


def state_to_amplitudes(U: FloatArray, setup: Setup) -> FloatArray:
    """Inverse of amplitudes_to_state on columns 0, 1, 4 and 5."""
    eps, m, y, p = U[..., 0], U[..., 1], U[..., 4], U[..., 5]
    return np.stack(
        [
            0.5 * (eps - m / (setup.rho * setup.c)),
            0.5 * (eps + m / (setup.rho * setup.c)),
            0.5 * (p - y / (setup.beta * setup.cd)),
            0.5 * (p + y / (setup.beta * setup.cd)),
        ],
        axis=-1,
    )


def exact_cell_averages(n_cells: int, t: float, setup: Setup) -> FloatArray:
    """Cell averages of the exact amplitudes on n_cells cells of [0, 1]."""
    dx = 1.0 / n_cells
    nodes, weights = np.polynomial.legendre.leggauss(GAUSS_POINTS)
    left = np.arange(n_cells) * dx
    x = left[:, None] + 0.5 * dx * (nodes[None, :] + 1.0)
    values = exact_amplitudes(x, t, setup)  # cells x points x 4
    result: FloatArray = 0.5 * np.einsum("j,ijk->ik", weights, values)
    return result


def constant_modulus(E: float) -> Callable[[float, float], float]:
    def damagedTangentModulus(D: float, eps: float) -> float:
        return E

    return damagedTangentModulus


def fill_ghost_rows(U: FloatArray) -> None:
    """Ghost rows of the first-order run: copies of their mirror cells."""
    U[1] = np.asarray(riemann_solver.transmissiveBoundary(U[2]))
    U[0] = np.asarray(riemann_solver.transmissiveBoundary(U[3]))
    U[-2] = np.asarray(riemann_solver.transmissiveBoundary(U[-3]))
    U[-1] = np.asarray(riemann_solver.transmissiveBoundary(U[-4]))


def run(n_cells: int, limiter: int | None, setup: Setup) -> FloatArray:
    """Interior state at the end time on n_cells cells; limiter None is first order."""
    dx = 1.0 / n_cells
    n_steps = max(1, math.ceil(setup.end_time * max(setup.c, setup.cd) / (setup.cfl * dx)))
    dt = setup.end_time / n_steps
    law = constant_modulus(setup.E)
    U = np.zeros((n_cells + 4, 6))
    U[2:-2] = amplitudes_to_state(exact_cell_averages(n_cells, 0.0, setup), setup)
    for _ in range(n_steps):
        if limiter is None:
            fill_ghost_rows(U)
            fleft, fright = riemann_solver.computeflux(
                U, setup.rho, setup.beta, setup.lc, law, dt, dx, n_cells, 0.0
            )
        else:
            fleft, fright = riemann_solver.computefluxO2(
                U, setup.rho, setup.beta, setup.lc, law, dt, dx, n_cells, 0.0, limiter, None
            )
        U[2:-2] -= dt / dx * (fright[2:-2] - fleft[2:-2])
    result: FloatArray = U[2:-2].copy()
    return result


@dataclass(frozen=True)
class Errors:
    """Relative L1 errors of one run."""

    n_cells: int
    elastic: float
    second: float


def errors(n_cells: int, limiter: int | None, setup: Setup) -> Errors:
    numerical = state_to_amplitudes(run(n_cells, limiter, setup), setup)
    exact = exact_cell_averages(n_cells, setup.end_time, setup)
    difference = np.abs(numerical - exact)
    size = np.abs(exact)
    return Errors(
        n_cells=n_cells,
        elastic=float(difference[:, 0:2].sum() / size[:, 0:2].sum()),
        second=float(difference[:, 2:4].sum() / size[:, 2:4].sum()),
    )


def observed_orders(values: Sequence[float], grids: Sequence[int]) -> list[float]:
    """log(e_coarse / e_fine) / log(N_fine / N_coarse) for consecutive grids."""
    return [
        math.log(values[k] / values[k + 1]) / math.log(grids[k + 1] / grids[k])
        for k in range(len(values) - 1)
    ]


def study(
    grids: Sequence[int] = DEFAULT_GRIDS,
    schemes: Sequence[str] = tuple(SCHEMES),
    setup: Setup = Setup(),
    progress: bool = False,
) -> dict[str, list[Errors]]:
    """Errors of every scheme on every grid (a progress bar over the runs
    when `progress`)."""
    from tqdm import tqdm

    results: dict[str, list[Errors]] = {name: [] for name in schemes}
    with tqdm(total=len(schemes) * len(grids), desc="runs",
              disable=tqdm_disable(progress)) as bar:
        for name in schemes:
            for n in grids:
                results[name].append(errors(n, SCHEMES[name], setup))
                bar.update()
    return results


def table(results: dict[str, list[Errors]]) -> str:
    lines = [
        f"{'scheme':<12} {'cells':>6} {'elastic L1':>11} {'order':>6} {'p-q L1':>11} {'order':>6}",
    ]
    for name, rows in results.items():
        grids = [row.n_cells for row in rows]
        elastic = observed_orders([row.elastic for row in rows], grids)
        second = observed_orders([row.second for row in rows], grids)
        for k, row in enumerate(rows):
            oe = f"{elastic[k - 1]:6.2f}" if k else f"{'':>6}"
            os_ = f"{second[k - 1]:6.2f}" if k else f"{'':>6}"
            lines.append(
                f"{name:<12} {row.n_cells:>6} {row.elastic:11.3e} {oe} {row.second:11.3e} {os_}"
                .rstrip()
            )
    return "\n".join(lines)


def plot(results: dict[str, list[Errors]], setup: Setup, output: Path) -> None:
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.5), layout="constrained", sharey=True)
    titles = (
        f"elastic pair (eps, rho v), c = {setup.c:g}",
        f"second pair (beta q, p), cd = {setup.cd:g}",
    )
    for ax, title, pick in zip(axes, titles, ("elastic", "second")):
        grids = np.array([0.0])
        for name, rows in results.items():
            grids = np.array([row.n_cells for row in rows], dtype=float)
            values = np.array([getattr(row, pick) for row in rows])
            ax.loglog(grids, values, "o-", label=name)
        if grids.size > 1:
            # Reference slopes just below the largest and the smallest error
            # on the finest grid.
            finest = [getattr(rows[-1], pick) for rows in results.values()]
            for order, anchor, style in ((1, max(finest), ":"), (2, min(finest), "--")):
                ref = 0.6 * anchor * (grids / grids[-1]) ** (-order)
                ax.loglog(grids, ref, color="gray", linestyle=style, label=f"order {order}")
        ax.set(title=title, xlabel="cells")
        ax.set_xticks(grids, [str(int(n)) for n in grids])
        ax.minorticks_off()
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("relative L1 error at t = %g" % setup.end_time)
    axes[1].legend()
    output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(output, dpi=100)
    plt.close(fig)


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argument_parser(__doc__)
    parser.add_argument(
        "--grids", type=int, nargs="+", default=list(DEFAULT_GRIDS),
        help="cell counts, coarse to fine (default %(default)s)",
    )
    add_output(parser, DEFAULT_OUTPUT)
    parser.add_argument(
        "--cfl", type=float, default=Setup.cfl,
        help="CFL number of the faster wave (default %(default)s)",
    )
    add_unsafe_cfl(parser)
    add_no_progress(parser)
    args = parser.parse_args(argv)
    check_cfl_range(parser, args)
    check_grids(parser, args)
    return args


def main(argv: Sequence[str] | None = None) -> dict[str, list[Errors]]:
    args = parse_args(argv)
    check_cfl(args.cfl, args.unsafe_cfl)
    setup = Setup(cfl=args.cfl)
    transits = setup.end_time * max(setup.c, setup.cd)  # over the domain [0, 1]
    for limiter in SCHEMES.values():
        if limiter is not None:
            warn_superbee(limiter, transits)
    results = study(args.grids, setup=setup, progress=not args.no_progress)
    if setup.cfl != Setup.cfl:
        print(f"CFL {setup.cfl:g}")
    print(table(results))
    output: Path = args.output
    plot(results, setup, output)
    print(f"figure: {output}")
    return results


if __name__ == "__main__":
    main()
