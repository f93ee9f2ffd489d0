#!/usr/bin/env python3
"""Draw a run saved by damage_bar.py or tension.py (--save) again, without running it.

    python examples/replot.py out/run.nc [--output out/run.png] [--animate out/run.gif]

The file says which script wrote it; the figure is the one that script drew
(bit for bit, on the same versions of matplotlib and its fonts), and
``--animate`` writes the animation the script's own --animate would have.
Reading needs the optional extra ``save`` (``pip install ".[save]"``).
"""

from __future__ import annotations

import sys
from collections.abc import Sequence
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parent
if str(EXAMPLES) not in sys.path:
    sys.path.insert(0, str(EXAMPLES))

import damage_bar  # noqa: E402
import results  # noqa: E402
import tension  # noqa: E402
from common import argument_parser  # noqa: E402


def main(argv: Sequence[str] | None = None) -> Path:
    parser = argument_parser(__doc__)
    parser.add_argument("run", type=Path, help="netCDF file written with --save")
    parser.add_argument("--output", type=Path, default=None,
                        help="figure file (default: the run's file name with .png)")
    results.add_animate_option(parser)
    args = parser.parse_args(argv)
    run: Path = args.run
    if not run.is_file():
        parser.error(f"{run} does not exist")
    results.check_animation(args.animate)
    dataset = results.read_dataset(run)
    output: Path = args.output if args.output is not None else run.with_suffix(".png")
    if damage_bar.is_saved_run(dataset):
        bar = damage_bar.from_dataset(dataset)
        damage_bar.plot(bar, output)
        frames = None if args.animate is None else damage_bar.animate(bar, args.animate)
        description = bar.description
    elif tension.is_saved_run(dataset):
        test = tension.from_dataset(dataset)
        tension.plot(test, output)
        frames = None if args.animate is None else tension.animate(test, args.animate)
        description = test.description
    else:
        raise SystemExit(f"{run} was not written by damage_bar.py or tension.py (--save)")
    print(f"saved run: {description}")
    print(f"figure: {output}")
    if frames is not None:
        print(f"animation: {args.animate} ({frames} frames)")
    return output


if __name__ == "__main__":
    main()
