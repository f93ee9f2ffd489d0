"""Pieces shared by the example scripts: the softening law, the limiter names
and the command-line options several of the scripts take."""

from __future__ import annotations

import argparse
from collections.abc import Callable
from pathlib import Path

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
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")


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
