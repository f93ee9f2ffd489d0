"""Pieces shared by the example scripts: the softening law, the limiter names,
the update of the state on threads, the command-line options several of the
scripts take, where a run came from (package version, date, parameters) and
the clipped profiles of the figures.

Nothing here imports matplotlib: the workers of the parameter sweep run
code that uses this module and need not have it."""

from __future__ import annotations

import argparse
import dataclasses
import importlib
import importlib.metadata
import os
import time
from collections.abc import Callable, Mapping, Sequence
from datetime import datetime, timezone
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.typing import ColorType

#: The package whose version the outputs record.
PACKAGE = "riemann_solver"

#: Limiter codes of computefluxO2 by the names the command lines take ...
LIMITERS = {"minmod": 0, "vanleer": 1, "superbee": 2}
#: ... and the names the scripts print.
LIMITER_NAMES = {0: "minmod", 1: "van Leer", 2: "superbee"}

UNSAFE_CFL_HELP = "allow a CFL number above 0.5 (up to 1)"


def make_law(E: float) -> Callable[[float, float], float]:
    """The softening law: modulus E (1 - D)^2, independent of the strain."""

    def damagedTangentModulus(D: float, eps: float) -> float:
        return E * (1.0 - D) ** 2

    return damagedTangentModulus


# ---------------------------------------------------------------------------
# The conservative update of the state
# ---------------------------------------------------------------------------
#: update(U, fleft, fright, ratio): U[2:-2] -= ratio * (fright[2:-2] - fleft[2:-2]).
Update = Callable[[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], float], None]

#: States of fewer rows are updated on the calling thread alone, as the
#: module's calls keep them there.  From this size on the calls share their
#: work out, and the update runs on as many of numba's threads: those of the
#: OpenMP team the calls use too once numba has loaded it, each thread on the
#: rows it had in the call (docs/performance.md).
THREADED_UPDATE_ROWS = 2049

THREADS_SWITCH = "RIEMANN_SOLVER_NUM_THREADS"


def one_line_update(U: NDArray[np.float64], fleft: NDArray[np.float64],
                    fright: NDArray[np.float64], ratio: float) -> None:
    """The plain update of the README's loop."""
    U[2:-2] -= ratio * (fright[2:-2] - fleft[2:-2])


def module_threads() -> int:
    """The threads RIEMANN_SOLVER_NUM_THREADS lets the module's calls use: 1
    when it is unset or not a whole number above 1, the CPUs this process may
    run on for "auto", never more than those."""
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    usable = usable or 1
    value = os.environ.get(THREADS_SWITCH, "").strip()
    if value == "auto":
        return usable
    try:
        count = int(value)
    except ValueError:
        return 1
    return max(1, min(count, usable))


@dataclasses.dataclass(frozen=True)
class StateUpdate:
    """The update of the state after each call, and what it is."""

    update: Update
    threads: int  # threads it runs on for states of THREADED_UPDATE_ROWS rows or more
    compile_time: float  # seconds spent compiling it (0 for the NumPy update)
    description: str


def make_update(threads: int | None = None) -> StateUpdate:
    """The conservative update with the bits of one_line_update, on threads.

    With numba, one compiled loop over the rows that makes every value with
    the same three operations in the same order, ``U - ratio * (fright -
    fleft)``: on ``threads`` of numba's threads (default: as many as the
    module's calls may use, module_threads()) from THREADED_UPDATE_ROWS rows
    on, on the calling thread below, and on the calling thread alone when
    threads is 1.  It sets numba's thread count (numba.set_num_threads) and is
    compiled here, before it is used.  Without numba it is one_line_update.
    """
    count = module_threads() if threads is None else max(1, threads)
    try:
        numba = importlib.import_module("numba")
    except ImportError:
        return StateUpdate(one_line_update, 1, 0.0,
                           "the one-line NumPy update (numba is not installed)")
    start = time.perf_counter()
    prange = numba.prange

    def loop(U: NDArray[np.float64], fleft: NDArray[np.float64],
             fright: NDArray[np.float64], ratio: float) -> None:
        for i in prange(2, U.shape[0] - 2):
            for j in range(U.shape[1]):
                U[i, j] = U[i, j] - ratio * (fright[i, j] - fleft[i, j])

    serial: Update = numba.njit(loop)
    parallel: Update = serial
    count = min(count, int(numba.config.NUMBA_NUM_THREADS))
    if count > 1:
        parallel = numba.njit(parallel=True)(loop)
        numba.set_num_threads(count)
    sample = np.zeros((5, 6))
    for compiled in (serial,) if parallel is serial else (serial, parallel):
        compiled(sample, sample, sample, 1.0)  # compiled now, for C-ordered float64 arrays

    def update(U: NDArray[np.float64], fleft: NDArray[np.float64],
               fright: NDArray[np.float64], ratio: float) -> None:
        (parallel if U.shape[0] >= THREADED_UPDATE_ROWS else serial)(U, fleft, fright, ratio)

    where = (f"on {count} of numba's threads from {THREADED_UPDATE_ROWS} rows on"
             if count > 1 else "on one thread")
    elapsed = time.perf_counter() - start
    return StateUpdate(update, count, elapsed,
                       f"a numba loop over the rows, {where} (compiled in {elapsed:.2f} s, "
                       "before the time loop); the bits of the one-line update")


def limiter_code(text: str) -> int:
    """A limiter given by name (minmod, vanleer, superbee) or by code 0, 1, 2."""
    key = text.strip().lower().replace(" ", "").replace("-", "")
    if key in LIMITERS:
        return LIMITERS[key]
    if key in {"0", "1", "2"}:
        return int(key)
    raise argparse.ArgumentTypeError(
        f"unknown limiter {text!r}: use minmod, vanleer, superbee or 0, 1, 2"
    )


# ---------------------------------------------------------------------------
# Command-line options
# ---------------------------------------------------------------------------
def argument_parser(doc: str | None) -> argparse.ArgumentParser:
    """A parser described by the first paragraph of a script's docstring `doc`."""
    return argparse.ArgumentParser(description=doc.split("\n\n")[0] if doc else None)


def add_run_options(parser: argparse.ArgumentParser, cells: int, end_time: float) -> None:
    """--cells, --end-time, --limiter (default van Leer), --cfl (default 0.5) and --unsafe-cfl."""
    parser.add_argument(
        "--cells", type=int, default=cells, help=f"number of cells (default {cells})"
    )
    parser.add_argument(
        "--end-time", type=float, default=end_time, help=f"end time (default {end_time:g})"
    )
    parser.add_argument(
        "--limiter", type=limiter_code, default=1,
        help="slope limiter: minmod, vanleer or superbee (or 0, 1, 2; default vanleer)",
    )
    parser.add_argument("--cfl", type=float, default=0.5, help="CFL number (default 0.5)")
    add_unsafe_cfl(parser)


def add_unsafe_cfl(parser: argparse.ArgumentParser, help: str = UNSAFE_CFL_HELP) -> None:
    parser.add_argument("--unsafe-cfl", action="store_true", help=help)


def add_output(parser: argparse.ArgumentParser, default: Path, what: str = "figure file") -> None:
    """--output: where `what` is written, `default` unless given."""
    parser.add_argument("--output", type=Path, default=default, help=f"{what} (default {default})")


def add_no_progress(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--no-progress", action="store_true",
        help="no progress bar (there is none either when the output is not a terminal)",
    )


def tqdm_disable(progress: bool) -> bool | None:
    """tqdm's `disable` for a bar shown only if `progress` is asked for and
    the output is a terminal (None: tqdm leaves it out when it is not, rather
    than writing carriage-return updates into a log)."""
    return None if progress else True


# ---------------------------------------------------------------------------
# Where a run came from
# ---------------------------------------------------------------------------
def package_version() -> str:
    """The installed version of riemann_solver ("unknown" without its metadata)."""
    try:
        return importlib.metadata.version(PACKAGE)
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def now() -> str:
    """The present moment in UTC, ISO 8601 to the second."""
    return datetime.now(timezone.utc).isoformat(timespec="seconds")


def parameters_of(instance: object) -> dict[str, float]:
    """The fields of a dataclass instance of numbers (a bar, a specimen), by name."""
    assert dataclasses.is_dataclass(instance) and not isinstance(instance, type)
    return {f.name: float(getattr(instance, f.name)) for f in dataclasses.fields(instance)}


def provenance(script: str, created: str, parameters: Mapping[str, object]) -> str:
    """One line naming the package version, the script, the date of the run and
    its parameters, as the figures and result files record it."""
    listed = ", ".join(
        f"{name} = {value:g}" if isinstance(value, float) else f"{name} = {value}"
        for name, value in parameters.items()
    )
    return f"{PACKAGE} {package_version()}, {script}, run of {created}: {listed}"


def png_metadata(description: str) -> dict[str, str]:
    """Text written into a PNG file by savefig (matplotlib adds its own Software entry)."""
    return {"Description": description}


def check_cells_and_end_time(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Stop (through parser.error) unless --cells is at least 2 and --end-time positive."""
    if args.cells < 2:
        parser.error("--cells must be at least 2")
    if not args.end_time > 0.0:
        parser.error("--end-time must be positive")


def check_cfl_range(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Stop (through parser.error) unless --cfl lies in (0, 1]."""
    if not 0.0 < args.cfl <= 1.0:
        parser.error("--cfl must lie in (0, 1]")


def check_grids(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Stop (through parser.error) unless --grids are increasing cell counts of at least 2."""
    if any(n < 2 for n in args.grids) or sorted(set(args.grids)) != args.grids:
        parser.error("--grids must be increasing cell counts of at least 2")


# ---------------------------------------------------------------------------
# Figures
# ---------------------------------------------------------------------------
def clipped_profiles(
    ax: Axes, x: NDArray[np.float64], profiles: Sequence[NDArray[np.float64]],
    labels: Sequence[str], colours: Sequence[ColorType], low: float, high: float,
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
