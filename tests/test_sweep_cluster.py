"""The parameter sweep (examples/sweep.py) on a cluster started by hand, as a
user who outgrows one machine starts it: a `dask scheduler` and `dask worker`
processes, here on 127.0.0.1 with ports they choose themselves.

The scheduler and the workers run in a directory without the examples and
cannot import matplotlib (a stand-in package refuses it), so they see only
what the sweep sends with its tasks and what the extra "sweep" installs.  The
sweep itself runs as the command a user types, from another directory."""

import csv
import importlib
import importlib.metadata
import importlib.util
import json
import math
import os
import shlex
import signal
import subprocess
import sys
import time

import pytest

from helpers import EXAMPLES, load

pytest.importorskip("matplotlib")
pytest.importorskip("tqdm")
distributed = pytest.importorskip("distributed")

SWEEP = EXAMPLES / "sweep.py"
START_TIMEOUT = 60.0  # seconds for the scheduler's file and the workers to appear
RUN_TIMEOUT = 300.0  # seconds for one sweep command, at most
STOP_TIMEOUT = 15.0  # seconds for a process to end after SIGTERM

# A tiny grid for the whole sweep, and a slower one (runs of about half a
# second) for the lost workers, so that runs are still in progress when the
# test kills a worker.
GRID = ["--vd", "-0.004", "-0.008", "--threshold", "0.015", "0.02", "--cells", "20",
        "--final-strain-ratio", "3"]
SLOW_GRID = ["--vd", "-0.002", "-0.003", "--threshold", "0.015", "0.02", "0.025",
             "--cells", "80", "--final-strain-ratio", "3"]


def pairs_of(grid):
    vds = grid[grid.index("--vd") + 1:grid.index("--threshold")]
    thresholds = grid[grid.index("--threshold") + 1:grid.index("--cells")]
    return [(float(vd), float(t)) for vd in vds for t in thresholds]


def settings_of(grid):
    return int(grid[grid.index("--cells") + 1]), float(grid[grid.index("--final-strain-ratio") + 1])


class Cluster:
    """A scheduler and workers in processes of their own, stopped by their
    process ids (SIGTERM, then SIGKILL) by stop()."""

    def __init__(self, root):
        self.root = root
        self.home = root / "cluster"  # their working directory: no examples here
        self.home.mkdir()
        blocked = root / "blocked"
        (blocked / "matplotlib").mkdir(parents=True)
        (blocked / "matplotlib" / "__init__.py").write_text(
            'raise ImportError("matplotlib is not installed on this cluster")\n')
        self.env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        self.env["PYTHONPATH"] = str(blocked)
        self.scheduler_file = root / "scheduler.json"
        self.processes = []
        self.workers = []
        self.address = None
        self.observer = None  # a client of the test's own, to look at the cluster
        self.pids = {}  # worker address -> process id

    def _start(self, name, arguments):
        log = (self.root / f"{name}.log").open("w")
        process = subprocess.Popen(
            [sys.executable, "-m", "dask", *arguments], cwd=self.home, env=self.env,
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.processes.append(process)
        return process

    def start(self, workers):
        # The idle and death timeouts end the processes should the test
        # itself die before it stops them.
        self._start("scheduler", ["scheduler", "--host", "127.0.0.1", "--port", "0",
                                  "--no-dashboard", "--scheduler-file", str(self.scheduler_file),
                                  "--idle-timeout", "600"])
        deadline = time.monotonic() + START_TIMEOUT
        while self.address is None:
            assert time.monotonic() < deadline, self.logs()
            assert self.processes[0].poll() is None, self.logs()
            try:
                self.address = json.loads(self.scheduler_file.read_text())["address"]
            except (OSError, ValueError, KeyError):
                time.sleep(0.1)
        self.observer = distributed.Client(self.address, timeout=START_TIMEOUT)
        for _ in range(workers):
            self.add_worker()

    def add_worker(self):
        name = f"worker-{len(self.workers)}"
        worker = self._start(name, [
            "worker", "--scheduler-file", str(self.scheduler_file), "--nthreads", "1",
            "--no-nanny", "--host", "127.0.0.1", "--no-dashboard", "--name", name,
            "--local-directory", str(self.root / name), "--death-timeout", "60"])
        self.workers.append(worker)
        alive = [w for w in self.workers if w.poll() is None]
        self.observer.wait_for_workers(len(alive), timeout=START_TIMEOUT)
        self.pids = self.observer.run(os.getpid)
        assert worker.pid in self.pids.values()
        return worker

    def kill(self, worker):
        os.kill(worker.pid, signal.SIGKILL)
        worker.wait(timeout=STOP_TIMEOUT)

    def busy_worker(self):
        """A worker process computing (or holding) a run now, or None."""
        for address, keys in self.observer.processing().items():
            if keys and address in self.pids:
                return next(w for w in self.workers if w.pid == self.pids[address])
        return None

    def sweep(self, grid, csv_path, *options):
        """The sweep command, started in a directory of its own (not the cluster's)."""
        folder = self.root / "client"
        folder.mkdir(exist_ok=True)
        command = [sys.executable, str(SWEEP), *grid, "--scheduler", self.address,
                   "--csv", str(csv_path), "--output", str(csv_path.with_suffix(".png")),
                   *options]
        process = subprocess.Popen(
            command, cwd=folder, env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"},
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.processes.append(process)
        return process

    def finish(self, process):
        out, err = process.communicate(timeout=RUN_TIMEOUT)
        return process.returncode, out, err

    def logs(self):
        return "\n".join(f"--- {path.name}\n{path.read_text()[-3000:]}"
                         for path in sorted(self.root.glob("*.log")))

    def stop(self):
        if self.observer is not None:
            self.observer.close()
        for process in reversed(self.processes):
            if process.poll() is None:
                os.kill(process.pid, signal.SIGTERM)
        for process in self.processes:
            try:
                process.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.kill(process.pid, signal.SIGKILL)
                process.wait(timeout=STOP_TIMEOUT)


@pytest.fixture
def cluster(tmp_path):
    """A scheduler and two workers started by hand, stopped afterwards (also on failure)."""
    started = Cluster(tmp_path)
    try:
        started.start(workers=2)
        # The test shows something only if the cluster cannot import the
        # examples nor matplotlib by itself.
        assert set(started.observer.run(importlib.util.find_spec, "tension").values()) == {None}
        with pytest.raises(ImportError, match="not installed on this cluster"):
            started.observer.run(importlib.import_module, "matplotlib")
        yield started
    finally:
        started.stop()


@pytest.fixture(scope="module")
def sweep():
    return load("sweep")


@pytest.fixture(scope="module")
def reference(sweep):
    """The rows of the slow grid computed here, in this process."""
    cells, ratio = settings_of(SLOW_GRID)
    return {pair: sweep.run_case(*pair, cells, ratio) for pair in pairs_of(SLOW_GRID)}


def rows_of(path):
    """The rows of the CSV file by pair, their cells as written (the seconds left out)."""
    with path.open(newline="") as handle:
        return {(float(row["vd"]), float(row["threshold"])):
                {k: v for k, v in row.items() if k != "seconds"} for row in csv.DictReader(handle)}


def as_written(sweep, rows):
    return {pair: {k: sweep.format_value(v) for k, v in row.items() if k != "seconds"}
            for pair, row in rows.items()}


def complete_rows(path):
    try:
        return len(rows_of(path))
    except OSError:
        return 0


def test_sweep_on_a_cluster_started_by_hand(cluster, sweep, tmp_path):
    """The code of the examples reaches the workers with the tasks: every row is
    computed there, exactly as here; run again, the sweep computes nothing."""
    table = tmp_path / "sweep.csv"
    status, out, err = cluster.finish(cluster.sweep(GRID, table))
    assert status == 0, err + cluster.logs()
    cells, ratio = settings_of(GRID)
    expected = {pair: sweep.run_case(*pair, cells, ratio) for pair in pairs_of(GRID)}
    assert rows_of(table) == as_written(sweep, expected)

    # Output to a pipe: a line per finished run, no progress bar.
    finished = [line for line in out.splitlines() if " finished: vd " in line]
    assert len(finished) == len(expected)
    assert finished[-1].startswith(f"run {len(expected)}/{len(expected)} finished")
    assert "\r" not in err

    # The settings, the specimen and the version are recorded next to the file.
    record = json.loads(table.with_suffix(".json").read_text())
    assert record["settings"] == {"cells": cells, "final_strain_ratio": ratio}
    assert record["specimen"]["damage_time"] == load("tension").Specimen().damage_time
    version = importlib.metadata.version("riemann_solver")
    assert [s["riemann_solver_version"] for s in record["sweeps"]] == [version]
    assert record["sweeps"][0]["runs"] == len(expected)

    before = table.read_bytes()
    status, out, err = cluster.finish(cluster.sweep(GRID, table))
    assert status == 0, err
    assert f"{len(expected)} already in {table}, 0 to compute" in out
    assert table.read_bytes() == before
    assert len(json.loads(table.with_suffix(".json").read_text())["sweeps"]) == 1


def test_a_worker_killed_mid_sweep(cluster, sweep, reference, tmp_path):
    """The runs of a worker killed while it computes go to the other worker:
    the sweep finishes with every row, the same as computed here."""
    table = tmp_path / "sweep.csv"
    process = cluster.sweep(SLOW_GRID, table)
    deadline = time.monotonic() + RUN_TIMEOUT
    victim = None
    while victim is None:
        assert process.poll() is None, "the sweep ended before a worker was killed"
        assert time.monotonic() < deadline
        if complete_rows(table) >= 1:
            victim = cluster.busy_worker()
        time.sleep(0.02)
    left = len(reference) - complete_rows(table)
    cluster.kill(victim)
    assert left > 0
    status, out, err = cluster.finish(process)
    assert status == 0, err + cluster.logs()
    assert rows_of(table) == as_written(sweep, reference)


def test_every_worker_lost(cluster, sweep, reference, tmp_path, capsys):
    """With no worker left the sweep stops after --worker-timeout seconds, keeps
    the finished rows, and says how to go on; the command it gives, once a
    worker is back, computes the other rows."""
    table = tmp_path / "sweep.csv"
    timeout = 2.0
    process = cluster.sweep(SLOW_GRID, table, "--worker-timeout", f"{timeout:g}")
    deadline = time.monotonic() + RUN_TIMEOUT
    while complete_rows(table) < 1:
        assert process.poll() is None, "the sweep ended before the workers were killed"
        assert time.monotonic() < deadline
        time.sleep(0.02)
    for worker in cluster.workers:
        cluster.kill(worker)
    lost = time.monotonic()
    status, out, err = cluster.finish(process)
    assert time.monotonic() - lost >= timeout
    assert status == 1, out + err
    assert f"has had no worker for {timeout:g} s" in err
    kept = rows_of(table)
    assert 1 <= len(kept) < len(reference)
    assert f"The {len(kept)} finished runs are in {table}" in err
    assert f"dask worker {cluster.address}" in err
    expected = as_written(sweep, reference)
    assert kept == {pair: expected[pair] for pair in kept}

    # The command of the message, run in this process once a worker is back.
    # (distributed may log more once the message is out, as the client closes.)
    command = shlex.split(next(line for line in reversed(err.splitlines())
                               if line.strip().startswith("python ")))
    assert command[:2] == ["python", str(SWEEP)]
    cluster.add_worker()
    capsys.readouterr()
    rows, computed = sweep.main([*command[2:], "--no-progress"])
    assert sorted(computed) == sorted(set(reference) - set(kept))
    assert f"{len(kept)} already in {table}" in capsys.readouterr().out
    assert rows_of(table) == expected
    assert not any(math.isnan(row["peak_stress"]) for row in rows)
