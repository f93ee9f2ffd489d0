"""Time per call and per interface of the flux functions, next to two references.

For every state size N (rows, ghost rows included, M = 6 columns) and for two
material laws, the script times

* ``computefluxO2`` with the limiters 0, 1 and 2, ``computeflux`` and
  ``computeLRFluxes``, with ``riemann_solver.np`` bound to NumPy itself (the
  route a script normally takes);
* the floor: calling the same law the same number of times from C over
  prebuilt floats, ``collections.deque(map(law, Ds, epss), maxlen=0)``, with
  4 (N - 1) calls for ``computefluxO2`` (two flux evaluations) and 2 (N - 1)
  for the other two.  No flux function can be faster than the Python calls of
  the law that it must make;
* the literal route: the same call with ``riemann_solver.np`` bound to a plain
  namespace holding the same NumPy functions, so that every NumPy use inside
  the module is a Python call (measured up to ``--literal-max`` rows).

Every figure is the median of repeated runs.  The script also reports the
memory of one call of each function, the peak memory of the process and the
memory growth over many calls of ``computefluxO2`` on a small state.

Run ``python benchmarks/bench_fluxes.py --help`` for the options, and see
``benchmarks/README.md`` for what the columns mean.  Nothing here asserts a
speed: the numbers are printed (and saved with ``--json``) for a person to read.
"""

from __future__ import annotations

import argparse
import collections
import gc
import json
import os
import platform
import re
import resource
import statistics
import subprocess
import sys
import time
import tracemalloc
import types

# The module makes no linear-algebra calls; without this, NumPy's BLAS starts
# one worker thread per core at import, which only adds noise to the timings
# and to a profile.  An explicit setting in the environment is kept.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import riemann_solver  # noqa: E402

M = 6  # state columns
RHO = 1.0
BETA = 1.0
LC = 0.1
E_MODULUS = 1.0  # undamaged modulus of the realistic law
CFL = 0.5
VD = 0.0  # imposed velocity at the left end

DEFAULT_SIZES = (64, 1024, 16384, 1_000_000)
QUICK_SIZES = (64, 1024)
LIMITER_NAMES = {0: "minmod", 1: "van Leer", 2: "superbee"}


# ---------------------------------------------------------------------------
# Laws, states and the calls being timed
# ---------------------------------------------------------------------------

def make_realistic_law(E):
    """Damaged modulus E (1 - D)^2, a closure over the undamaged modulus."""

    def damagedTangentModulus(D, eps):
        return E * (1.0 - D) ** 2

    return damagedTangentModulus


LAWS = {
    "trivial": lambda D, eps: 1.0,
    "realistic": make_realistic_law(E_MODULUS),
}


def make_state(n_rows, seed=12345):
    """A state of nCells + 4 = n_rows rows: two ghost rows at each end.

    Strain around 1e-3 with a smooth bump and some noise, small damage, small
    random velocity, p and q.  The ghost rows mirror their neighbours, as the
    second-order driver would fill them.
    """
    if n_rows < 5:
        raise ValueError(f"a state needs at least 5 rows, got {n_rows}")
    rng = np.random.default_rng(seed)
    x = (np.arange(n_rows) - 1.5) / (n_rows - 4)
    U = np.zeros((n_rows, M))
    U[:, 0] = 1e-3 * (1.0 + 0.2 * np.sin(2.0 * np.pi * x)) + 1e-5 * rng.standard_normal(n_rows)
    U[:, 1] = RHO * 1e-4 * rng.standard_normal(n_rows)
    U[:, 2] = 0.05 * rng.random(n_rows)
    U[:, 3] = 0.0
    U[:, 4] = BETA * 1e-3 * rng.standard_normal(n_rows)
    U[:, 5] = 1e-3 * rng.standard_normal(n_rows)
    U[0], U[1] = U[3], U[2]
    U[-2], U[-1] = U[-3], U[-4]
    return U


def time_step(n_rows):
    """dx for a bar of length 1 and dt from the CFL number."""
    n_cells = n_rows - 4
    dx = 1.0 / n_cells
    c_max = max(np.sqrt(E_MODULUS / RHO), np.sqrt(LC * LC / BETA))
    return CFL * dx / c_max, dx


class Case:
    """One function with its arguments: `call()` runs it once."""

    def __init__(self, name, label, law_calls_per_interface, call):
        self.name = name  # the function's name
        self.label = label  # name shown in the table
        self.law_calls_per_interface = law_calls_per_interface
        self.call = call


def make_cases(U, law):
    n_rows = U.shape[0]
    dt, dx = time_step(n_rows)
    n_cells = n_rows - 4
    rs = riemann_solver
    cases = []
    for limiter in (0, 1, 2):
        cases.append(Case(
            "computefluxO2", f"computefluxO2 L{limiter}", 4,
            lambda limiter=limiter: rs.computefluxO2(
                U, RHO, BETA, LC, law, dt, dx, n_cells, VD, limiter, None)))
    cases.append(Case(
        "computeflux", "computeflux", 2,
        lambda: rs.computeflux(U, RHO, BETA, LC, law, dt, dx, n_cells, VD)))
    cases.append(Case(
        "computeLRFluxes", "computeLRFluxes", 2,
        lambda: rs.computeLRFluxes(U, RHO, BETA, LC, law)))
    return cases


def floor_call(U, law, calls_per_interface):
    """The floor: the law called calls_per_interface * (N - 1) times from C.

    The arguments are floats built beforehand from the damage and strain
    columns of the state, so that the law sees values of the same kind as
    inside the flux functions.
    """
    n_calls = calls_per_interface * (U.shape[0] - 1)
    Ds_row = U[:, 2].tolist()
    epss_row = U[:, 0].tolist()
    reps = -(-n_calls // len(Ds_row))
    Ds = (Ds_row * reps)[:n_calls]
    epss = (epss_row * reps)[:n_calls]
    sink = collections.deque

    def run():
        sink(map(law, Ds, epss), maxlen=0)

    return run


def literal_namespace():
    """A plain namespace holding the same NumPy functions."""
    return types.SimpleNamespace(
        sqrt=np.sqrt, zeros=np.zeros, shape=np.shape, asarray=np.asarray, copy=np.copy
    )


def literal_call(fn):
    """fn called with riemann_solver.np bound to a plain namespace.

    The binding is made and undone around every call, so that the calls of
    the two routes can alternate in one measurement.
    """
    namespace = literal_namespace()

    def run():
        saved = riemann_solver.np
        riemann_solver.np = namespace
        try:
            return fn()
        finally:
            riemann_solver.np = saved

    return run


class LiteralRoute:
    """Binds riemann_solver.np to a plain namespace; restores it on exit."""

    def __enter__(self):
        self.saved = riemann_solver.np
        riemann_solver.np = literal_namespace()
        return self

    def __exit__(self, *exc):
        riemann_solver.np = self.saved
        return False


# ---------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------

class Timing:
    def __init__(self, samples, number):
        self.samples = samples  # seconds per call, one per repeat
        self.number = number  # calls per repeat

    @property
    def median(self):
        return statistics.median(self.samples)

    def as_dict(self):
        return {
            "median_s": self.median,
            "min_s": min(self.samples),
            "max_s": max(self.samples),
            "repeats": len(self.samples),
            "calls_per_repeat": self.number,
            "samples_s": self.samples,
        }


def _run(fn, number):
    clock = time.perf_counter
    t0 = clock()
    for _ in range(number):
        fn()
    return clock() - t0


def _calibrate(fn, repeat_target):
    """Calls per repeat so that one repeat lasts about repeat_target seconds.

    The first call also warms up caches and the allocator.
    """
    estimate = _run(fn, 1)
    if estimate < repeat_target / 10:
        number = 1
        while True:
            number *= 4
            t = _run(fn, number)
            if t >= repeat_target / 5:
                break
        estimate = t / number
    number = max(1, int(repeat_target / max(estimate, 1e-9)))
    return number, estimate * number


def measure(fns, budget, min_repeats, max_repeats, repeat_target):
    """Median time of one call of each function of fns.

    Each repeat runs enough calls to last about repeat_target seconds; there
    are as many repeats as fit into budget seconds, between min_repeats and
    max_repeats.  The repeats of the functions alternate (f1, f2, f1, f2, ...)
    so that a slow drift of the machine affects them alike and their ratio
    stays meaningful.  The collector is off while timing, as timeit does.
    """
    enabled = gc.isenabled()
    gc.disable()
    try:
        plan = [_calibrate(fn, repeat_target) for fn in fns]
        round_time = sum(t for _, t in plan)
        repeats = int(budget / max(round_time, 1e-9))
        repeats = max(min_repeats, min(max_repeats, repeats))
        samples = [[] for _ in fns]
        for _ in range(repeats):
            for k, (fn, (number, _)) in enumerate(zip(fns, plan)):
                samples[k].append(_run(fn, number) / number)
    finally:
        if enabled:
            gc.enable()
    return [Timing(s, number) for s, (number, _) in zip(samples, plan)]


def paired_ratio(a, b):
    """Median over the rounds of a's time divided by b's time in the same round.

    The repeats of a round run back to back, so the machine's speed of the
    moment (frequency, other tenants) cancels out of each quotient; the
    median then discards the rounds that a disturbance hit.
    """
    return statistics.median(x / y for x, y in zip(a.samples, b.samples))


def traced_peak(fn):
    """Peak bytes traced by tracemalloc during one call of fn.

    NumPy reports its array buffers to tracemalloc, so this covers every array
    that the call creates (work arrays, slopes, fluxes, the returned pair).
    """
    gc.collect()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base, _ = tracemalloc.get_traced_memory()
        result = fn()
        _, peak = tracemalloc.get_traced_memory()
        del result
    finally:
        tracemalloc.stop()
    return peak - base


def bits_equal(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(
        a.view(np.uint64), b.view(np.uint64))


def same_result(r1, r2):
    return len(r1) == len(r2) and all(bits_equal(x, y) for x, y in zip(r1, r2))


def current_rss_kib():
    """Resident set size of this process now, in KiB."""
    try:
        with open("/proc/self/statm") as f:
            pages = int(f.read().split()[1])
        return pages * os.sysconf("SC_PAGE_SIZE") // 1024
    except (OSError, ValueError, IndexError):
        return None


def peak_rss_kib():
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    # Linux reports KiB, macOS bytes.
    return peak // 1024 if sys.platform == "darwin" else peak


# ---------------------------------------------------------------------------
# Formatting
# ---------------------------------------------------------------------------

def fmt_time(seconds):
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}" if seconds / scale < 1000 else f"{seconds / scale:.0f} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def fmt_ratio(x):
    return "-" if x is None else f"{x:.2f}"


def fmt_kib(kib):
    if kib is None:
        return "-"
    if abs(kib) >= 1024:
        return f"{kib / 1024:.1f} MiB"
    return f"{kib} KiB"


def fmt_bytes(n):
    if n >= 1 << 20:
        return f"{n / (1 << 20):.1f} MiB"
    if n >= 1 << 10:
        return f"{n / (1 << 10):.1f} KiB"
    return f"{n} B"


def print_table(headers, rows, right_from=0):
    widths = [max(len(str(h)), *(len(str(r[k])) for r in rows)) if rows else len(str(h))
              for k, h in enumerate(headers)]

    def line(cells):
        out = []
        for k, c in enumerate(cells):
            c = str(c)
            out.append(c.rjust(widths[k]) if k >= right_from else c.ljust(widths[k]))
        return "  ".join(out).rstrip()

    print(line(headers))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))


# ---------------------------------------------------------------------------
# The runs
# ---------------------------------------------------------------------------

def run_size(n_rows, settings, results, mismatches):
    U = make_state(n_rows)
    interfaces = n_rows - 1
    slow = n_rows > 100_000
    timing_args = dict(
        budget=settings.budget,
        min_repeats=3 if slow else settings.min_repeats,
        max_repeats=settings.max_repeats,
        repeat_target=settings.repeat_target,
    )
    for law_name, law in LAWS.items():
        cases = make_cases(U, law)
        floors = {n: floor_call(U, law, n) for n in {c.law_calls_per_interface for c in cases}}
        check_routes = n_rows <= settings.literal_max
        if check_routes:
            reference = {c.label: c.call() for c in cases}
            with LiteralRoute():
                for c in cases:
                    if not same_result(reference[c.label], c.call()):
                        mismatches.append((c.label, law_name, n_rows))
            del reference
        for c in cases:
            # The floor and the literal route are paired with the call in
            # separate runs: the literal route is many times slower and would
            # leave few repeats for the pairing with the floor.
            fast, floor = measure([c.call, floors[c.law_calls_per_interface]], **timing_args)
            fast_again, lit = (measure([c.call, literal_call(c.call)], **timing_args)
                               if check_routes else (None, None))
            results.append({
                "function": c.name,
                "label": c.label,
                "limiter": int(c.label[-1]) if c.name == "computefluxO2" else None,
                "law": law_name,
                "rows": n_rows,
                "interfaces": interfaces,
                "law_calls": c.law_calls_per_interface * interfaces,
                "fast": fast.as_dict(),
                "floor": floor.as_dict(),
                "literal": lit.as_dict() if lit else None,
                "per_interface_s": fast.median / interfaces,
                "ratio_to_floor": paired_ratio(fast, floor),
                "literal_over_fast": paired_ratio(lit, fast_again) if lit else None,
            })
            print(f"  {c.label:<18} {law_name:<9} N={n_rows:<8} {fmt_time(fast.median):>10}"
                  f"  x floor {results[-1]['ratio_to_floor']:5.2f}", file=sys.stderr, flush=True)
        del floors
    del U


def memory_of_one_call(sizes):
    """Traced peak of one call per function, trivial law, per size.

    The module hands arrays it made and nobody holds any more back out for
    later calls of the same shape, so a first call at a shape shows all the
    memory a call needs, and a repeated call only what it has to make anew.
    Each function gets a state of its own number of rows (N + 1, N + 2, ...),
    a shape no earlier call has used.
    """
    rows = []
    law = LAWS["trivial"]
    fresh = 0
    for n_rows in sizes:
        for name in ("computefluxO2", "computeflux", "computeLRFluxes"):
            fresh += 1
            U = make_state(n_rows + fresh)
            case = next(c for c in make_cases(U, law) if c.name == name)
            first = traced_peak(case.call)
            repeated = traced_peak(case.call)
            rows.append({
                "function": name,
                "rows": U.shape[0],
                "traced_peak_bytes": first,
                "repeated_call_peak_bytes": repeated,
                "state_bytes": U.nbytes,
                "peak_over_state": first / U.nbytes,
                "repeated_over_state": repeated / U.nbytes,
            })
            del U, case
    return rows


def growth_check(n_calls):
    """RSS and allocated blocks before and after many small computefluxO2 calls."""
    n_rows = 8
    U = make_state(n_rows)
    dt, dx = time_step(n_rows)
    law = LAWS["realistic"]
    f = riemann_solver.computefluxO2
    for i in range(1000):
        f(U, RHO, BETA, LC, law, dt, dx, n_rows - 4, VD, i % 3, None)
    gc.collect()
    rss_before = current_rss_kib()
    blocks_before = sys.getallocatedblocks()
    t0 = time.perf_counter()
    for i in range(n_calls):
        f(U, RHO, BETA, LC, law, dt, dx, n_rows - 4, VD, i % 3, None)
    elapsed = time.perf_counter() - t0
    gc.collect()
    rss_after = current_rss_kib()
    blocks_after = sys.getallocatedblocks()
    return {
        "calls": n_calls,
        "rows": n_rows,
        "rss_before_kib": rss_before,
        "rss_after_kib": rss_after,
        "rss_growth_kib": None if rss_before is None else rss_after - rss_before,
        "allocated_blocks_before": blocks_before,
        "allocated_blocks_after": blocks_after,
        "allocated_blocks_growth": blocks_after - blocks_before,
        "seconds": elapsed,
    }


def summarise_targets(results, memory, growth):
    """Measured values next to the values the implementation aims at."""
    by = {(r["label"], r["law"], r["rows"]): r for r in results}
    lines = []

    def ratio_line(label, law, rows, limit):
        r = by.get((label, law, rows))
        if r:
            ok = "met" if r["ratio_to_floor"] <= limit else "not met"
            lines.append((f"{label}, {law}, N={rows}", f"<= {limit:g} x floor",
                          f"{r['ratio_to_floor']:.2f} x floor", ok))

    labels = ["computefluxO2 L0", "computefluxO2 L1", "computefluxO2 L2",
              "computeflux", "computeLRFluxes"]
    for rows in (1024, 16384):
        for label in labels:
            ratio_line(label, "realistic", rows, 1.3)
            ratio_line(label, "trivial", rows, 2.0)
    for label in labels[:3]:
        r = by.get((label, "realistic", 1024))
        if r and r["literal_over_fast"] is not None:
            ok = "met" if r["literal_over_fast"] >= 25 else "not met"
            lines.append((f"{label}, realistic, N=1024", ">= 25 x faster than literal",
                          f"{r['literal_over_fast']:.1f} x faster", ok))
    big = sorted({r["rows"] for r in results if r["rows"] >= 1024})
    if len(big) >= 2:
        for label in labels:
            for law in LAWS:
                per = [by[(label, law, n)]["per_interface_s"] for n in big if (label, law, n) in by]
                if len(per) >= 2:
                    spread = max(per) / min(per)
                    ok = "met" if spread <= 1.2 else "not met"
                    lines.append((f"{label}, {law}, N={big[0]}..{big[-1]}",
                                  "per interface within 20 %",
                                  f"max/min {spread:.2f}", ok))
    if memory:
        for name in ("computefluxO2", "computeflux", "computeLRFluxes"):
            per = [m["peak_over_state"] for m in memory if m["function"] == name and m["rows"] >= 1024]
            if len(per) >= 2:
                spread = max(per) / min(per)
                ok = "met" if spread <= 1.2 else "not met"
                lines.append((f"{name}, memory of one call", "proportional to N*M",
                              f"{min(per):.2f}..{max(per):.2f} x state", ok))
    if growth:
        g = growth["allocated_blocks_growth"]
        ok = "met" if g <= 100 and (growth["rss_growth_kib"] or 0) <= 1024 else "not met"
        lines.append((f"computefluxO2 x {growth['calls']}, N={growth['rows']}", "no memory growth",
                      f"RSS {fmt_kib(growth['rss_growth_kib'])}, blocks {g:+d}", ok))
    return lines


def environment():
    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "python": sys.version.split()[0],
        "implementation": platform.python_implementation(),
        "numpy": np.__version__,
        "module": getattr(riemann_solver, "__file__", None),
        "platform": platform.platform(),
        "cpu": cpu,
        "cpus": os.cpu_count(),
    }


# ---------------------------------------------------------------------------
# Command line
# ---------------------------------------------------------------------------

def parse_sizes(values):
    sizes = []
    for v in values:
        for part in str(v).replace("_", "").split(","):
            if part:
                sizes.append(int(part))
    if any(n < 5 for n in sizes):
        raise SystemExit("--sizes: every size must be at least 5 rows (nCells + 4 with nCells >= 1)")
    return sorted(set(sizes))


def build_parser():
    p = argparse.ArgumentParser(
        description="Time the flux functions against the law-call floor and the literal route.")
    p.add_argument("--quick", action="store_true",
                   help="smoke test: sizes 64 and 1024, short budgets, fewer growth-check calls")
    p.add_argument("--sizes", nargs="+", metavar="N",
                   help="state sizes in rows, ghost rows included (space or comma separated); "
                        "default 64 1024 16384 1000000")
    p.add_argument("--json", metavar="FILE", help="save every number to FILE")
    p.add_argument("--literal-max", type=int, default=16384, metavar="N",
                   help="largest size at which the literal route is timed (default 16384)")
    p.add_argument("--budget", type=float, default=None, metavar="SECONDS",
                   help="time aimed at for each cell (default 1, 0.05 with --quick)")
    p.add_argument("--growth-calls", type=int, default=None, metavar="K",
                   help="calls of the memory-growth check (default 100000, 10000 with --quick)")
    p.add_argument("--no-memory", action="store_true",
                   help="skip the memory of one call and the growth check")
    p.add_argument("--loop", choices=["computefluxO2", "floor"],
                   help="no table: call computefluxO2 (limiter --limiter, realistic law), or its "
                        "floor, at the first of --sizes (default 1024) until --seconds or --calls "
                        "is reached; a workload for a profiler")
    p.add_argument("--limiter", type=int, default=0, help="limiter of --loop (default 0)")
    p.add_argument("--seconds", type=float, default=10.0, help="duration of --loop (default 10)")
    p.add_argument("--calls", type=int, default=None, help="number of calls of --loop")
    p.add_argument("--perf-control", metavar="CTL[,ACK]",
                   help="with --loop: perf's control fifos; 'enable' is written just before "
                        "the loop and 'disable' just after it")
    p.add_argument("--perf-diff", nargs=2, metavar="FILE:CALLS",
                   help="no table: compare two perf.data files recorded around --loop runs of "
                        "CALLS calls each (the workload, then the reference, e.g. the floor); "
                        "prints the self time per call of each library and symbol and the "
                        "difference")
    p.add_argument("--top", type=int, default=30, help="symbols shown by --perf-diff (default 30)")
    return p


class PerfControl:
    """Writes commands to perf's control fifo and waits for each ack.

    With `perf record -D -1 --control fifo:CTL,ACK` the events start disabled
    and only the loop itself is recorded, not the start-up of the interpreter.
    """

    def __init__(self, spec):
        ctl, _, ack = spec.partition(",")
        self.ctl = open(ctl, "w")
        self.ack = open(ack) if ack else None

    def send(self, command):
        self.ctl.write(command + "\n")
        self.ctl.flush()
        if self.ack:
            self.ack.readline()


def loop(args):
    n_rows = parse_sizes(args.sizes)[0] if args.sizes else 1024
    U = make_state(n_rows)
    law = LAWS["realistic"]
    if args.loop == "floor":
        fn = floor_call(U, law, 4)
    else:
        dt, dx = time_step(n_rows)

        def fn():
            riemann_solver.computefluxO2(U, RHO, BETA, LC, law, dt, dx, n_rows - 4, VD,
                                         args.limiter, None)
    fn()
    control = PerfControl(args.perf_control) if args.perf_control else None
    if control:
        control.send("enable")
    calls = 0
    t0 = time.perf_counter()
    if args.calls is not None:
        for _ in range(args.calls):
            fn()
        calls = args.calls
    else:
        while time.perf_counter() - t0 < args.seconds:
            fn()
            calls += 1
    elapsed = time.perf_counter() - t0
    if control:
        control.send("disable")
    print(f"{args.loop} N={n_rows}: {calls} calls in {elapsed:.2f} s, "
          f"{fmt_time(elapsed / calls)} per call")


def perf_profile(spec):
    """Self time per (library, symbol) in microseconds per call.

    spec is FILE:CALLS, a perf.data file recorded around a --loop run of
    CALLS calls, best with --perf-control so that only the loop is recorded.
    """
    path, _, calls = spec.rpartition(":")
    if not path:
        raise SystemExit(f"--perf-diff: expected FILE:CALLS, got {spec!r}")
    calls = int(calls)
    out = subprocess.run(
        ["perf", "report", "-i", path, "--no-children", "--sort", "dso,symbol", "--stdio",
         "-g", "none", "-F", "period,dso,symbol"],
        capture_output=True, text=True, check=True).stdout
    profile = collections.Counter()
    row = re.compile(r"^\s*(\d+)\s+(.*?)\s+\[[.k]\]\s+(.*?)(?:\s+-\s+-)?\s*$")
    for line in out.splitlines():
        m = row.match(line)
        if not m:
            continue
        period, dso, symbol = int(m.group(1)), m.group(2), m.group(3)
        if dso.startswith("[JIT]"):
            dso = "[JIT]"  # Python functions under -X perf, one entry per thread id
            symbol = symbol.rsplit(":", 1)[0]
        profile[dso, symbol] += period / 1e3 / calls  # period is in ns of cpu-clock
    return profile


def perf_diff(specs, top):
    """Prints where a workload spends its time above a reference workload."""
    work, reference = (perf_profile(s) for s in specs)
    print(f"time per call from the samples: {sum(work.values()):.0f} us, "
          f"reference {sum(reference.values()):.0f} us")
    libs = collections.defaultdict(lambda: [0.0, 0.0])
    for (dso, _), t in work.items():
        libs[dso][0] += t
    for (dso, _), t in reference.items():
        libs[dso][1] += t
    print()
    print_table(["library", "us/call", "reference", "difference"],
                [[d, f"{a:.1f}", f"{b:.1f}", f"{a - b:+.1f}"]
                 for d, (a, b) in sorted(libs.items(), key=lambda kv: kv[1][1] - kv[1][0])
                 if abs(a - b) >= 0.05], right_from=1)
    keys = sorted(set(work) | set(reference), key=lambda k: reference[k] - work[k])
    print()
    print_table(["library", "symbol", "us/call", "reference", "difference"],
                [[k[0][:40], k[1][:80], f"{work[k]:.1f}", f"{reference[k]:.1f}",
                  f"{work[k] - reference[k]:+.1f}"] for k in keys[:top]], right_from=2)


def main(argv=None):
    args = build_parser().parse_args(argv)
    if args.loop:
        loop(args)
        return 0
    if args.perf_diff:
        perf_diff(args.perf_diff, args.top)
        return 0

    if args.sizes:
        sizes = parse_sizes(args.sizes)
    else:
        sizes = list(QUICK_SIZES if args.quick else DEFAULT_SIZES)
    settings = types.SimpleNamespace(
        budget=args.budget if args.budget is not None else (0.05 if args.quick else 1.0),
        min_repeats=3 if args.quick else 5,
        max_repeats=61,
        repeat_target=0.01 if args.quick else 0.02,
        literal_max=args.literal_max,
    )
    growth_calls = args.growth_calls if args.growth_calls is not None else (
        10_000 if args.quick else 100_000)

    env = environment()
    started = time.perf_counter()
    print(f"riemann_solver flux benchmark: Python {env['python']}, NumPy {env['numpy']}, "
          f"{env['cpu']} ({env['cpus']} CPUs)")
    print(f"state: N rows (ghost rows included) x {M} columns, rho={RHO:g}, beta={BETA:g}, "
          f"lc={LC:g}, CFL {CFL:g}; laws: trivial 1.0, realistic E*(1-D)**2 with E={E_MODULUS:g}")
    print(f"sizes: {', '.join(str(n) for n in sizes)}; literal route up to N={settings.literal_max}; "
          f"budget {settings.budget:g} s per cell")
    print(file=sys.stderr)

    results, mismatches, peaks = [], [], {}
    for n_rows in sizes:
        print(f"N = {n_rows} ...", file=sys.stderr, flush=True)
        run_size(n_rows, settings, results, mismatches)
        gc.collect()
        peaks[n_rows] = peak_rss_kib()

    rows = []
    for label in ["computefluxO2 L0", "computefluxO2 L1", "computefluxO2 L2",
                  "computeflux", "computeLRFluxes"]:
        for law in LAWS:
            for r in results:
                if r["label"] != label or r["law"] != law:
                    continue
                lit = r["literal"]
                rows.append([
                    label, law, r["rows"],
                    fmt_time(r["fast"]["median_s"]),
                    fmt_time(r["per_interface_s"]),
                    fmt_time(r["floor"]["median_s"]),
                    fmt_ratio(r["ratio_to_floor"]),
                    fmt_time(lit["median_s"]) if lit else "-",
                    fmt_ratio(r["literal_over_fast"]),
                    r["fast"]["repeats"],
                ])
    print()
    print("Time per call (median); floor = the law called as often from C over prebuilt floats;")
    print("literal = riemann_solver.np bound to a plain namespace of the same NumPy functions.")
    print("L0/L1/L2 = limiter minmod/van Leer/superbee.")
    print()
    print_table(["function", "law", "N", "per call", "per iface", "floor", "x floor",
                 "literal", "literal/this", "reps"], rows, right_from=2)

    print()
    print("Peak RSS of the process (getrusage ru_maxrss) after each size:")
    print("  " + ", ".join(f"N={n}: {fmt_kib(k)}" for n, k in peaks.items()))

    memory, growth = [], None
    if not args.no_memory:
        memory = memory_of_one_call(sizes)
        print()
        print("Memory of one call (trivial law): peak bytes traced by tracemalloc, and that "
              "peak over the size of U (N x M doubles);")
        print("first call at a shape, then the same call repeated (which takes back the "
              "arrays of the first)")
        print()
        print_table(["function", "N", "first call", "/ U", "repeated", "/ U"],
                    [[m["function"], m["rows"], fmt_bytes(m["traced_peak_bytes"]),
                      f"{m['peak_over_state']:.2f}", fmt_bytes(m["repeated_call_peak_bytes"]),
                      f"{m['repeated_over_state']:.2f}"] for m in memory], right_from=1)
        growth = growth_check(growth_calls)
        print()
        print(f"Growth check: {growth['calls']} calls of computefluxO2 (realistic law, limiters "
              f"0/1/2 in turn) on N={growth['rows']} rows in {growth['seconds']:.2f} s")
        print(f"  RSS before {fmt_kib(growth['rss_before_kib'])}, after "
              f"{fmt_kib(growth['rss_after_kib'])}, growth {fmt_kib(growth['rss_growth_kib'])}; "
              f"allocated blocks {growth['allocated_blocks_before']} -> "
              f"{growth['allocated_blocks_after']} ({growth['allocated_blocks_growth']:+d})")

    final_peak = peak_rss_kib()
    print()
    print(f"Peak RSS of the process at the end: {fmt_kib(final_peak)}")
    if settings.literal_max >= min(sizes):
        if mismatches:
            print("WARNING: the two routes gave different results for: "
                  + "; ".join(f"{l}, {law}, N={n}" for l, law, n in mismatches))
        else:
            print("Both routes gave bit-identical results wherever the literal route was timed.")

    targets = summarise_targets(results, memory, growth)
    if targets:
        print()
        print("Against the targets (for information; nothing is asserted):")
        print()
        print_table(["case", "target", "measured", ""], targets, right_from=4)
    elapsed = time.perf_counter() - started
    print()
    print(f"Total time {elapsed:.0f} s")

    if args.json:
        data = {
            "environment": env,
            "settings": {
                "sizes": sizes, "columns": M, "rho": RHO, "beta": BETA, "lc": LC,
                "E": E_MODULUS, "cfl": CFL, "vd": VD, "budget_s": settings.budget,
                "min_repeats": settings.min_repeats, "max_repeats": settings.max_repeats,
                "repeat_target_s": settings.repeat_target, "literal_max": settings.literal_max,
                "quick": args.quick,
            },
            "results": results,
            "peak_rss_kib_after_size": {str(k): v for k, v in peaks.items()},
            "peak_rss_kib": final_peak,
            "memory_of_one_call": memory,
            "growth_check": growth,
            "route_mismatches": [list(m) for m in mismatches],
            "total_s": elapsed,
        }
        with open(args.json, "w") as f:
            json.dump(data, f, indent=1)
        print(f"Saved to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
