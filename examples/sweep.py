#!/usr/bin/env python3
"""A parameter study of the tension test: pull velocity against damage threshold.

Every pair (vd, threshold) of the grid is one run of ``tension.simulate`` (the
bar of tension.py, pulled at vd, with that damage threshold), and every run is
one task on a Dask ``distributed`` cluster: by default a ``LocalCluster`` of
one single-threaded worker process per core of this machine, started for the
sweep and shut down after it; with ``--scheduler ADDRESS`` the tasks go to a
cluster that is already running, which is used as it is (nothing is started,
scaled, installed or shut down there; only this client disconnects).

The code of the examples travels with the tasks: every module of the
examples directory that the client has imported (tension.py, common.py,
results.py, this script) is pickled by value, so the scheduler and the
workers need neither the examples nor a shared file system, only the
packages: NumPy, riemann_solver, tqdm and dask[distributed] (the extra
``sweep``: ``pip install ".[sweep]"``).  matplotlib is needed by the client
alone, to draw the heat map.

Each run is stretched until the nominal strain (elongation over L) reaches
``--final-strain-ratio`` times its threshold.  Every finished run adds one row
to the CSV file (default ``out/sweep.csv``) at once, so an interrupted sweep
loses only the runs that were in progress: started again with the same
settings, the sweep skips the pairs already in the file and computes the rest.
A file written with other settings (cells, final strain ratio) is refused
rather than mixed with new rows.  A JSON file next to it (``out/sweep.json``)
records the settings, the parameters of the specimen, and the version of
riemann_solver and the date of every sweep that added rows.  At the end the
rows are sorted and a heat map of the results is written (default
``out/sweep.png``).

A worker lost during the sweep (its machine gone, the process killed) costs
only the runs it was computing: the scheduler gives them to the other
workers.  When the cluster has had no worker at all for ``--worker-timeout``
seconds (default 60), the sweep stops with a message; the finished runs stay
in the CSV file and the same command, once workers are back, computes the
others.  Progress is a bar on a terminal, and a line per finished run when
the output goes to a file or a pipe.

Columns: the pair and the settings, then the peak stress at the pulled end and
the nominal strain at which it occurs, the peak of the law's own curve along
the same loading, the nominal strain at localisation (empty when the bar did
not localise) and where the largest strain sits at the end, the peak damage,
the length with damage above 0.5, the largest strain, the steps and the
seconds the run took.
"""

from __future__ import annotations

import argparse
import asyncio
import csv
import json
import logging
import math
import os
import pickle
import queue
import shlex
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import cloudpickle  # type: ignore[import-untyped]
import numpy as np
from distributed import Client, Future, LocalCluster
from numpy.typing import NDArray
from tqdm import tqdm

EXAMPLES = Path(__file__).resolve().parent
if str(EXAMPLES) not in sys.path:
    sys.path.insert(0, str(EXAMPLES))

from common import (  # noqa: E402
    add_no_progress,
    add_output,
    argument_parser,
    now,
    package_version,
    parameters_of,
    png_metadata,
    provenance,
    tqdm_disable,
)
from tension import Specimen, simulate  # noqa: E402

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

DEFAULT_WORKER_TIMEOUT = 60.0

Row = dict[str, float]
Pair = tuple[float, float]


class WorkersLost(Exception):
    """The cluster has had no worker for longer than the sweep waits."""


def send_code_by_value() -> None:
    """Have cloudpickle send every module of the examples directory that is
    imported here by value, with the tasks, rather than by name: the scheduler
    and the workers cannot import them (``__main__`` goes by value anyway)."""
    for module in list(sys.modules.values()):
        origin = getattr(module, "__file__", None)
        if origin and Path(origin).resolve().parent == EXAMPLES and module.__name__ != "__main__":
            cloudpickle.register_pickle_by_value(module)


send_code_by_value()


class SentByValue:
    """A function that travels by value (cloudpickle) inside any pickle.

    dask pickles a task with the standard pickle first, which sends the
    function of an imported module by name, registered or not; only what it
    finds under ``__main__`` goes to cloudpickle.  Unpickled, this is the
    function itself again."""

    def __init__(self, function: Callable[..., Any]) -> None:
        self.function = function

    def __call__(self, *args: Any) -> Any:
        return self.function(*args)

    def __reduce__(self) -> tuple[Callable[[bytes], Any], tuple[bytes]]:
        return pickle.loads, (cloudpickle.dumps(self.function),)


def end_time_for(specimen: Specimen, nominal_strain: float) -> float:
    """Time at which the pulled end has stretched the bar to nominal_strain.

    After the ramp the elongation is |vd| (t - ramp_time / 2): the smooth ramp
    of tension.Specimen.drive_velocity loses half the ramp time."""
    after_ramp = 0.5 * specimen.ramp_time + nominal_strain * specimen.length / abs(specimen.vd)
    return max(specimen.ramp_time, after_ramp)


def run_case(vd: float, threshold: float, cells: int, final_strain_ratio: float) -> Row:
    """One tension test of the grid, reduced to its row of the CSV file."""
    specimen = Specimen(vd=vd, eps_threshold=threshold)
    end_time = end_time_for(specimen, final_strain_ratio * threshold)
    result = simulate(n_cells=cells, end_time=end_time, specimen=specimen, progress=False)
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


def sidecar_path(csv_path: Path) -> Path:
    """The JSON file next to the CSV file: settings, parameters, versions."""
    return csv_path.with_suffix(".json")


def record_sweep(csv_path: Path, cells: int, final_strain_ratio: float, runs: int) -> None:
    """Note in the JSON file next to the CSV file that a sweep of this version of
    riemann_solver, started now, computes `runs` rows with these settings."""
    path = sidecar_path(csv_path)
    try:
        record = json.loads(path.read_text())
        sweeps = list(record["sweeps"])
    except (OSError, ValueError, KeyError, TypeError):
        sweeps = []
    specimen = parameters_of(Specimen())
    for varied in ("vd", "eps_threshold"):
        del specimen[varied]
    record = {
        "script": "sweep.py",
        "columns": list(FIELDS),
        "settings": {"cells": cells, "final_strain_ratio": final_strain_ratio},
        "specimen": specimen,
        "sweeps": [*sweeps, {"riemann_solver_version": package_version(), "started": now(),
                             "runs": runs}],
    }
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(record, indent=2) + "\n")


@contextmanager
def connect(scheduler: str | None, workers: int | None) -> Iterator[Client]:
    """A client of the cluster at `scheduler`, or of a LocalCluster started here
    (`workers` single-threaded worker processes, default one per core, all
    listening on the loopback interface only, the scheduler's web page on a
    free port) and shut down on leaving."""
    if scheduler is not None:
        try:
            client = Client(scheduler)  # type: ignore[no-untyped-call]
        except OSError as error:
            raise SystemExit(f"cannot reach the scheduler at {scheduler}: {error}") from None
        with client:
            yield client
        return
    n_workers = workers if workers is not None else os.cpu_count() or 1
    with LocalCluster(  # type: ignore[no-untyped-call]
        n_workers=n_workers, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address="127.0.0.1:0", silence_logs=logging.CRITICAL,
    ) as cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
        yield client


class WorkerWatch:
    """Notices a cluster left without workers for longer than `timeout` seconds."""

    def __init__(self, client: Client, timeout: float) -> None:
        self.client = client
        self.timeout = timeout
        self.alone_since: float | None = None

    def check(self) -> None:
        """Raise WorkersLost once no worker has been connected for `timeout` seconds."""
        if self.client.nthreads():  # type: ignore[no-untyped-call]
            self.alone_since = None
            return
        moment = time.monotonic()
        if self.alone_since is None:
            self.alone_since = moment
        elif moment - self.alone_since >= self.timeout:
            raise WorkersLost


def finished_result(future: Future[Row], watch: WorkerWatch, poll: float) -> Row:
    """The result of a finished run.  It lives on the worker that made it: a
    worker lost meanwhile has the run made again elsewhere, so the wait is
    watched as the others are."""
    while True:
        try:
            return future.result(timeout=poll)
        except (TimeoutError, asyncio.TimeoutError):
            watch.check()


def run_sweep(
    client: Client, pairs: Sequence[Pair], cells: int, final_strain_ratio: float, csv_path: Path,
    progress: bool = True, worker_timeout: float = DEFAULT_WORKER_TIMEOUT,
) -> tuple[list[Row], list[Pair]]:
    """Compute the pairs missing from the CSV file on the client's cluster.

    Returns all rows of the file after the sweep, sorted, and the pairs that
    were computed this time (in the order they finished).  Raises WorkersLost
    when the cluster has had no worker for `worker_timeout` seconds; the rows
    finished until then are in the file."""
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
          f"{len(missing)} to compute", flush=True)
    computed: list[Pair] = []
    if missing:
        record_sweep(csv_path, cells, final_strain_ratio, len(missing))
    send_code_by_value()
    # Finished futures arrive here, from the client's callback thread.
    finished: queue.Queue[Future[Row]] = queue.Queue()
    task = SentByValue(run_case)
    futures = [client.submit(task, vd, threshold, cells, final_strain_ratio, pure=False)
               for vd, threshold in missing]
    for future in futures:
        future.add_done_callback(finished.put)  # type: ignore[no-untyped-call]
    watch = WorkerWatch(client, worker_timeout)
    poll = min(1.0, max(worker_timeout / 4.0, 0.05))
    bar = tqdm(total=len(futures), desc="runs", unit="run", disable=tqdm_disable(progress))
    lines = progress and bar.disable  # no bar (not a terminal): a line per run instead
    try:
        while len(computed) < len(futures):
            try:
                future = finished.get(timeout=poll)
            except queue.Empty:
                watch.check()
                continue
            result: Row = finished_result(future, watch, poll)
            append_row(csv_path, result)
            rows.append(result)
            computed.append((result["vd"], result["threshold"]))
            bar.update()
            if lines:
                print(f"run {len(computed)}/{len(futures)} finished: vd {result['vd']:g}, "
                      f"threshold {result['threshold']:g}, {result['steps']:g} steps in "
                      f"{result['seconds']:.2f} s", flush=True)
    finally:
        bar.close()
    rows.sort(key=lambda row: (row["vd"], row["threshold"]))
    if rows:
        write_rows(csv_path, rows)
    return rows, computed


def plot(rows: Sequence[Row], vds: Sequence[float], thresholds: Sequence[float],
         output: Path, description: str = "") -> None:
    """Heat maps over the grid: strength, strain at localisation, and the peak
    stress against the law's own peak (1 where the test is quasi-static)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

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
    fig, axes = plt.subplots(1, len(panels), figsize=(5.2 * len(panels), 5.0),
                             layout="constrained")
    for k, (ax, (title, table, cmap, fmt, centre)) in enumerate(zip(np.atleast_1d(axes), panels)):
        finite = table[np.isfinite(table)]
        low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
        if centre is not None:
            half = max(abs(low - centre), abs(high - centre), 1e-3)
            low, high = centre - half, centre + half
        image = ax.imshow(table, origin="lower", aspect="auto", cmap=cmap, vmin=low, vmax=high)
        # The panel's title says what the colours are: the colour bar needs no
        # label of its own (which ran into the next panel).
        fig.colorbar(image, ax=ax)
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
        ax.set(title=title, xlabel="pull speed |vd| / c0")
        if k == 0:
            ax.set_ylabel("damage threshold")
    cells = {int(row["cells"]) for row in rows}
    ratio = {row["final_strain_ratio"] for row in rows}
    fig.suptitle(
        "Tension tests of a softening bar over a grid of pull speeds |vd| / c0 (across) and "
        "damage thresholds (up), "
        f"{', '.join(str(c) for c in sorted(cells))} cells, each stretched to "
        f"{', '.join(f'{r:g}' for r in sorted(ratio))} times its threshold.\n"
        "Left: the strength, the peak stress at the pulled end in units of E times the "
        "threshold.  Middle: how far the bar stretches before the deformation localises "
        "('none': it did not).\nRight: the strength over the peak of the law's own "
        "stress-strain curve: 1 where the test is quasi-static, away from 1 where the waves "
        "in the bar matter."
    )
    output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(output, dpi=100, metadata=png_metadata(description))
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
    parser.add_argument(
        "--worker-timeout", type=float, default=DEFAULT_WORKER_TIMEOUT, metavar="SECONDS",
        help="stop when the cluster has had no worker for this long; the finished runs stay "
        f"in the CSV file (default {DEFAULT_WORKER_TIMEOUT:g})",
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
    if not args.worker_timeout > 0.0:
        parser.error("--worker-timeout must be positive")
    return args


def same_command(argv: Sequence[str] | None) -> str:
    """The command line that runs this sweep again."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    return shlex.join(["python", str(Path(__file__)), *arguments])


def main(argv: Sequence[str] | None = None) -> tuple[list[Row], list[Pair]]:
    args = parse_args(argv)
    vds = list(dict.fromkeys(args.vd))
    thresholds = list(dict.fromkeys(args.threshold))
    pairs = [(vd, threshold) for vd in vds for threshold in thresholds]
    try:
        with connect(args.scheduler, args.workers) as client:
            rows, computed = run_sweep(client, pairs, args.cells, args.final_strain_ratio,
                                       args.csv, progress=not args.no_progress,
                                       worker_timeout=args.worker_timeout)
    except KeyboardInterrupt:
        raise SystemExit(f"interrupted: the finished runs are in {args.csv}; the same command "
                         "computes the others") from None
    except WorkersLost:
        kept = len(read_rows(args.csv))
        where = f"the cluster at {args.scheduler}" if args.scheduler else "the local cluster"
        restart = (f"start workers again (dask worker {args.scheduler})" if args.scheduler
                   else "once the machine has room again")
        raise SystemExit(
            f"stopped: {where} has had no worker for {args.worker_timeout:g} s.  The {kept} "
            f"finished runs are in {args.csv}; {restart} and run the same command, which "
            f"computes only the others:\n  {same_command(argv)}"
        ) from None
    in_grid = [row for row in rows if (row["vd"], row["threshold"]) in set(pairs)]
    print(table(in_grid))
    print(f"results: {args.csv} (settings and versions: {sidecar_path(args.csv)})")
    output: Path = args.output
    description = provenance("sweep.py", now(), {
        "cells": args.cells, "final_strain_ratio": args.final_strain_ratio,
        "vd": " ".join(f"{vd:g}" for vd in vds),
        "threshold": " ".join(f"{t:g}" for t in thresholds),
    })
    plot(in_grid, vds, thresholds, output, description)
    print(f"figure: {output}")
    return rows, computed


if __name__ == "__main__":
    main()
