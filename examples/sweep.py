#!/usr/bin/env python3
"""A parameter study of the tension test: pull velocity against damage threshold.

Every pair (vd, threshold) of the grid is one run of ``tension.simulate`` (the
bar of tension.py, pulled at vd, with that damage threshold), and every run is
one task on a Dask ``distributed`` cluster: by default a ``LocalCluster`` of
one single-threaded worker process per core of this machine, started for the
sweep and shut down after it; with ``--scheduler ADDRESS`` the tasks go to a
cluster that is already running, which is used as it is (nothing is started,
scaled, uploaded or shut down there; only this client disconnects).  The
workers need the same Python packages (NumPy, riemann_solver, tqdm); the code
of tension.py and of this script travels with the tasks.

Each run is stretched until the nominal strain (elongation over L) reaches
``--final-strain-ratio`` times its threshold.  Every finished run adds one row
to the CSV file (default ``out/sweep.csv``) at once, so an interrupted sweep
loses only the runs that were in progress: started again with the same
settings, the sweep skips the pairs already in the file and computes the rest.
A file written with other settings (cells, final strain ratio) is refused
rather than mixed with new rows.  At the end the rows are sorted and a heat map
of the results is written (default ``out/sweep.png``).

Columns: the pair and the settings, then the peak stress at the pulled end and
the nominal strain at which it occurs, the peak of the law's own curve along
the same loading, the nominal strain at localisation (empty when the bar did
not localise) and where the largest strain sits at the end, the peak damage,
the length with damage above 0.5, the largest strain, the steps and the
seconds the run took.
"""

from __future__ import annotations

import argparse
import csv
import logging
import math
import os
import sys
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path

import cloudpickle  # type: ignore[import-untyped]
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from numpy.typing import NDArray  # noqa: E402
from distributed import Client, LocalCluster, as_completed  # noqa: E402
from tqdm import tqdm  # noqa: E402

EXAMPLES = Path(__file__).resolve().parent
if str(EXAMPLES) not in sys.path:
    sys.path.insert(0, str(EXAMPLES))

import tension  # noqa: E402
from common import add_no_progress, add_output, argument_parser  # noqa: E402

# The workers, on another machine or in a fresh process, cannot import these
# two files: their code is sent by value with every task.
cloudpickle.register_pickle_by_value(tension)
if __name__ != "__main__":
    cloudpickle.register_pickle_by_value(sys.modules[__name__])

DEFAULT_CSV = Path("out") / "sweep.csv"
DEFAULT_FIGURE = Path("out") / "sweep.png"
DEFAULT_VD = (-0.001, -0.002, -0.004, -0.008, -0.016)
DEFAULT_THRESHOLDS = (0.01, 0.015, 0.02, 0.025, 0.03)
KEY = ("vd", "threshold")
SETTINGS = ("cells", "final_strain_ratio")
RESULTS = (
    "end_time", "peak_stress", "peak_strain", "law_peak_stress", "localisation_strain",
    "localisation_x", "peak_damage", "damaged_length", "max_strain", "steps", "seconds",
)
FIELDS = (*KEY, *SETTINGS, *RESULTS)

Row = dict[str, float]
Pair = tuple[float, float]


def end_time_for(specimen: tension.Specimen, nominal_strain: float) -> float:
    """Time at which the pulled end has stretched the bar to nominal_strain.

    After the ramp the elongation is |vd| (t - ramp_time / 2): the smooth ramp
    of tension.Specimen.drive_velocity loses half the ramp time."""
    after_ramp = 0.5 * specimen.ramp_time + nominal_strain * specimen.length / abs(specimen.vd)
    return max(specimen.ramp_time, after_ramp)


def run_case(vd: float, threshold: float, cells: int, final_strain_ratio: float) -> Row:
    """One tension test of the grid, reduced to its row of the CSV file."""
    specimen = tension.Specimen(vd=vd, eps_threshold=threshold)
    end_time = end_time_for(specimen, final_strain_ratio * threshold)
    result = tension.simulate(n_cells=cells, end_time=end_time, specimen=specimen,
                              progress=False)
    peak = result.peak_step
    localised = result.localisation_step
    strain, damage = result.state[:, 0], result.state[:, 2]
    return {
        "vd": vd,
        "threshold": threshold,
        "cells": float(cells),
        "final_strain_ratio": final_strain_ratio,
        "end_time": float(result.t[-1]),
        "peak_stress": float(result.pulled_end_stress[peak]),
        "peak_strain": float(result.nominal_strain[peak]),
        "law_peak_stress": float(result.law_stress.max()),
        "localisation_strain": (
            math.nan if localised is None else float(result.nominal_strain[localised])
        ),
        "localisation_x": float(result.x[np.argmax(strain)] / specimen.length),
        "peak_damage": float(damage.max()),
        "damaged_length": float(np.count_nonzero(damage > 0.5) * result.dx / specimen.length),
        "max_strain": float(strain.max()),
        "steps": float(result.steps),
        "seconds": float(result.elapsed),
    }


def read_rows(path: Path) -> list[Row]:
    """The complete rows of a CSV file written by this script (none if it does
    not exist).  A row cut short by an interruption is dropped and the file
    rewritten without it."""
    if not path.exists():
        return []
    rows: list[Row] = []
    damaged = False
    with path.open(newline="") as handle:
        reader = csv.DictReader(handle)
        if reader.fieldnames is None or tuple(reader.fieldnames) != FIELDS:
            raise SystemExit(f"{path} is not a CSV file of this sweep (its columns differ); "
                             "use another --csv or delete it")
        for record in reader:
            # A cut row lacks cells (None); an empty cell is a NaN result.
            cells = [record.get(name) for name in FIELDS]
            try:
                if None in cells or None in record:
                    raise ValueError("incomplete row")
                row = {name: float(cell or "nan") for name, cell in zip(FIELDS, cells)}
                if not all(math.isfinite(row[name]) for name in (*KEY, *SETTINGS)):
                    raise ValueError("no pair or settings")
            except ValueError:
                damaged = True
                continue
            rows.append(row)
    if damaged:
        write_rows(path, rows)
    return rows


def format_value(value: float) -> str:
    """A CSV cell: integers as such, NaN as an empty cell, floats exactly (repr)."""
    if math.isnan(value):
        return ""
    if value == int(value) and abs(value) < 2**53:
        return str(int(value))
    return repr(float(value))


def write_rows(path: Path, rows: Sequence[Row]) -> None:
    """Replace the CSV file by these rows (through a temporary file)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(path.name + ".tmp")
    with temporary.open("w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(FIELDS)
        for row in rows:
            writer.writerow([format_value(row[name]) for name in FIELDS])
    temporary.replace(path)


def append_row(path: Path, row: Row) -> None:
    """Add one row at the end of the CSV file (with the header if the file is new)."""
    new = not path.exists()
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("a", newline="") as handle:
        writer = csv.writer(handle)
        if new:
            writer.writerow(FIELDS)
        writer.writerow([format_value(row[name]) for name in FIELDS])


@contextmanager
def connect(scheduler: str | None, workers: int | None) -> Iterator[Client]:
    """A client of the cluster at `scheduler`, or of a LocalCluster started here
    (`workers` single-threaded worker processes, default one per core, all
    listening on the loopback interface only, the scheduler's web page on a
    free port) and shut down on leaving."""
    if scheduler is not None:
        with Client(scheduler) as client:  # type: ignore[no-untyped-call]
            yield client
        return
    n_workers = workers if workers is not None else os.cpu_count() or 1
    with LocalCluster(  # type: ignore[no-untyped-call]
        n_workers=n_workers, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address="127.0.0.1:0", silence_logs=logging.CRITICAL,
    ) as cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
        yield client


def run_sweep(
    client: Client, pairs: Sequence[Pair], cells: int, final_strain_ratio: float, csv_path: Path,
    progress: bool = True,
) -> tuple[list[Row], list[Pair]]:
    """Compute the pairs missing from the CSV file on the client's cluster.

    Returns all rows of the file after the sweep, sorted, and the pairs that
    were computed this time (in the order they finished)."""
    rows = read_rows(csv_path)
    for row in rows:
        if (row["cells"], row["final_strain_ratio"]) != (cells, final_strain_ratio):
            raise SystemExit(
                f"{csv_path} holds runs with other settings (cells {row['cells']:g}, final "
                f"strain ratio {row['final_strain_ratio']:g}, here {cells}, "
                f"{final_strain_ratio:g}); use another --csv or delete it"
            )
    done = {(row["vd"], row["threshold"]) for row in rows}
    missing = [pair for pair in pairs if pair not in done]
    print(f"{len(pairs)} runs in the grid, {len(pairs) - len(missing)} already in {csv_path}, "
          f"{len(missing)} to compute")
    computed: list[Pair] = []
    futures = [client.submit(run_case, vd, threshold, cells, final_strain_ratio)
               for vd, threshold in missing]
    finished = as_completed(futures)  # type: ignore[no-untyped-call]
    for future in tqdm(finished, total=len(futures), desc="runs", unit="run",
                       disable=not progress):
        result: Row = future.result()
        append_row(csv_path, result)
        rows.append(result)
        computed.append((result["vd"], result["threshold"]))
    rows.sort(key=lambda row: (row["vd"], row["threshold"]))
    if rows:
        write_rows(csv_path, rows)
    return rows, computed


def plot(rows: Sequence[Row], vds: Sequence[float], thresholds: Sequence[float],
         output: Path) -> None:
    """Heat maps over the grid: strength, strain at localisation, and the peak
    stress against the law's own peak (1 where the test is quasi-static)."""
    by_pair = {(row["vd"], row["threshold"]): row for row in rows}
    speeds = sorted(set(vds), key=abs)
    levels = sorted(set(thresholds))

    def grid(value: str, scale: str | None = None) -> NDArray[np.float64]:
        table = np.full((len(levels), len(speeds)), np.nan)
        for i, threshold in enumerate(levels):
            for j, vd in enumerate(speeds):
                row = by_pair.get((vd, threshold))
                if row is not None:
                    table[i, j] = row[value] / (row[scale] if scale else 1.0)
        return table

    # (title, values, colour map, format, value the colours centre on)
    panels: list[tuple[str, NDArray[np.float64], str, str, float | None]] = [
        ("peak stress / (E threshold)", grid("peak_stress", "threshold"), "viridis", "{:.3g}",
         None),
        ("nominal strain at localisation / threshold",
         grid("localisation_strain", "threshold"), "cividis", "{:.3g}", None),
        ("peak stress / peak of the law's curve", grid("peak_stress", "law_peak_stress"),
         "RdBu_r", "{:.3f}", 1.0),
    ]
    fig, axes = plt.subplots(1, len(panels), figsize=(5.2 * len(panels), 4.6),
                             layout="constrained")
    for ax, (title, table, cmap, fmt, centre) in zip(np.atleast_1d(axes), panels):
        finite = table[np.isfinite(table)]
        low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
        if centre is not None:
            half = max(abs(low - centre), abs(high - centre), 1e-3)
            low, high = centre - half, centre + half
        image = ax.imshow(table, origin="lower", aspect="auto", cmap=cmap, vmin=low, vmax=high)
        fig.colorbar(image, ax=ax, label=title)
        for i in range(len(levels)):
            for j in range(len(speeds)):
                value = table[i, j]
                text = "none" if np.isnan(value) else fmt.format(value)
                ax.text(j, i, text, ha="center", va="center", fontsize=8, color="white",
                        bbox={"boxstyle": "round,pad=0.15",
                                                 "facecolor": "black", "alpha": 0.35,
                                                 "edgecolor": "none"})
        ax.set_xticks(range(len(speeds)), [f"{abs(v):g}" for v in speeds])
        ax.set_yticks(range(len(levels)), [f"{t:g}" for t in levels])
        ax.set(title=title, xlabel="pull speed |vd| / c0", ylabel="damage threshold")
    cells = {int(row["cells"]) for row in rows}
    ratio = {row["final_strain_ratio"] for row in rows}
    fig.suptitle(
        "tension tests over the grid (right: 1 where the test is quasi-static): "
        f"{', '.join(str(c) for c in sorted(cells))} cells, stretched to "
        f"{', '.join(f'{r:g}' for r in sorted(ratio))} times the threshold "
        "('none': no localisation)"
    )
    output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(output, dpi=100)
    plt.close(fig)


def table(rows: Sequence[Row]) -> str:
    """The printed results, one line per run."""
    lines = ["       vd  threshold  peak stress  at strain  localised at  peak damage  "
             "D>0.5 length"]
    for row in rows:
        localised = row["localisation_strain"]
        lines.append(
            f"{row['vd']:9.4g}  {row['threshold']:9.4g}  {row['peak_stress']:11.5g}  "
            f"{row['peak_strain']:9.4g}  "
            f"{'-' if math.isnan(localised) else f'{localised:.4g}':>12}  "
            f"{row['peak_damage']:11.4f}  {row['damaged_length']:12.4g}"
        )
    return "\n".join(lines)


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argument_parser(__doc__)
    parser.add_argument(
        "--vd", type=float, nargs="+", default=list(DEFAULT_VD),
        help="velocities of the pulled end, negative "
        f"(default {' '.join(f'{v:g}' for v in DEFAULT_VD)})",
    )
    parser.add_argument(
        "--threshold", type=float, nargs="+", default=list(DEFAULT_THRESHOLDS),
        help=f"damage thresholds (default {' '.join(f'{t:g}' for t in DEFAULT_THRESHOLDS)})",
    )
    parser.add_argument("--cells", type=int, default=100, help="cells per run (default 100)")
    parser.add_argument(
        "--final-strain-ratio", type=float, default=6.0,
        help="each run ends when the nominal strain is this multiple of its threshold "
        "(default 6)",
    )
    parser.add_argument(
        "--workers", type=int, default=None,
        help="worker processes of the local cluster (default: one per core)",
    )
    parser.add_argument(
        "--scheduler", default=None, metavar="ADDRESS",
        help="address of the scheduler of a running Dask cluster, used as it is "
        "(default: start a local cluster)",
    )
    parser.add_argument("--csv", type=Path, default=DEFAULT_CSV,
                        help=f"results, read to resume and written (default {DEFAULT_CSV})")
    add_output(parser, DEFAULT_FIGURE, what="heat-map figure")
    add_no_progress(parser)
    args = parser.parse_args(argv)
    if args.cells < 2:
        parser.error("--cells must be at least 2")
    if any(not vd < 0.0 for vd in args.vd):
        parser.error("--vd values must be negative: the left end moves away from the bar")
    if any(not threshold > 0.0 for threshold in args.threshold):
        parser.error("--threshold values must be positive")
    if not args.final_strain_ratio > 0.0:
        parser.error("--final-strain-ratio must be positive")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.workers is not None and args.scheduler is not None:
        parser.error("--workers applies to the local cluster, not to one given by --scheduler")
    return args


def main(argv: Sequence[str] | None = None) -> tuple[list[Row], list[Pair]]:
    args = parse_args(argv)
    vds = list(dict.fromkeys(args.vd))
    thresholds = list(dict.fromkeys(args.threshold))
    pairs = [(vd, threshold) for vd in vds for threshold in thresholds]
    try:
        with connect(args.scheduler, args.workers) as client:
            rows, computed = run_sweep(client, pairs, args.cells, args.final_strain_ratio,
                                       args.csv, progress=not args.no_progress)
    except KeyboardInterrupt:
        raise SystemExit(f"interrupted: the finished runs are in {args.csv}; the same command "
                         "computes the others") from None
    in_grid = [row for row in rows if (row["vd"], row["threshold"]) in set(pairs)]
    print(table(in_grid))
    print(f"results: {args.csv}")
    output: Path = args.output
    plot(in_grid, vds, thresholds, output)
    print(f"figure: {output}")
    return rows, computed


if __name__ == "__main__":
    main()
