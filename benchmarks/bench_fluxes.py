"""Time per call of the flux functions, next to the least they could cost.

For every state size N (rows, ghost rows included) and two material laws, the
script times computefluxO2 (limiters 0, 1, 2), computeflux and
computeLRFluxes, each paired with

* its floor: the same law called as often from C over prebuilt floats, which
  no flux function can beat, and
* its literal route: the same call with riemann_solver.np bound to a plain
  namespace of the same NumPy functions (up to --literal-max rows).

With numba installed, the same functions are also timed with the realistic
law compiled, paired with the floor of the Python realistic law: "compiled"
(numba.cfunc, passed as its ctypes pointer, which the module calls pair by
pair without Python) and "ufunc" (numba.vectorize, whose loop the module
calls over many pairs at once).

It then prints the memory of one call of each function and the peak memory of
the process.  It prints measurements only; see benchmarks/README.md for what
the columns mean.
"""

import argparse
import gc
import json
import os
import platform
import resource
import statistics
import sys
import time
import tracemalloc
import types

from bench_common import (DEFAULT_SIZES, LABELS, QUICK_SIZES, fmt_bytes, fmt_ratio, fmt_time,
                          markdown_provenance, parse_sizes, print_lines, print_table)
from workloads import (BETA, CFL, E_MODULUS, LAWS, LC, M, RHO, VD, compiled_laws, floor_call,
                       literal_call, make_cases, make_state, np, riemann_solver)


# ---------------------------------------------------------------------------
# Timing

def _run(fn, number):
    clock = time.perf_counter
    t0 = clock()
    for _ in range(number):
        fn()
    return clock() - t0


def _calls_per_batch(fn, batch_time):
    """Calls per batch so that a batch lasts about batch_time seconds, and the
    duration of such a batch.  The first call also warms caches and the allocator."""
    per_call = _run(fn, 1)
    if per_call < batch_time / 10:
        number = 1
        while True:
            number *= 4
            t = _run(fn, number)
            if t >= batch_time / 5:
                break
        per_call = t / number
    number = max(1, int(batch_time / max(per_call, 1e-9)))
    return number, per_call * number


def measure(fns, settings, min_repeats, settle=0.0):
    """Seconds per call of each function of fns, one sample per round.

    A round runs one batch of each function, back to back, so that a change
    of the machine's speed affects the batches of a round alike.  There are as
    many rounds as fit into the budget, between min_repeats and
    settings.max_repeats.  The collector is off while timing, as in timeit.
    With `settle`, every batch starts that many seconds after the one before
    (untimed), so that threads another function left waiting busily have
    gone to sleep.
    """
    enabled = gc.isenabled()
    gc.disable()
    try:
        plan = [_calls_per_batch(fn, settings.batch_time) for fn in fns]
        rounds = int(settings.budget / max(sum(t for _, t in plan), 1e-9))
        rounds = max(min_repeats, min(settings.max_repeats, rounds))
        samples = [[] for _ in fns]
        for _ in range(rounds):
            for s, fn, (number, _) in zip(samples, fns, plan):
                if settle:
                    time.sleep(settle)
                s.append(_run(fn, number) / number)
    finally:
        if enabled:
            gc.enable()
    return [{"median_s": statistics.median(s), "min_s": min(s), "max_s": max(s),
             "repeats": len(s), "calls_per_repeat": number, "samples_s": s}
            for s, (number, _) in zip(samples, plan)]


def paired_ratio(a, b):
    """Median over the rounds of a's time over b's time in the same round."""
    return statistics.median(x / y for x, y in zip(a["samples_s"], b["samples_s"]))


def timed_laws():
    """(name, law, Python law of its floor) for every law of the table: the
    Python laws are their own floor, a compiled law has the floor of the
    Python law it was compiled from."""
    laws = [(name, law, law) for name, law in LAWS.items()]
    laws += [(name, pointer, LAWS[source])
             for name, (source, pointer) in compiled_laws().items()]
    return laws


def run_size(n_rows, settings):
    """One result per function and law at n_rows rows."""
    U = make_state(n_rows)
    interfaces = n_rows - 1
    min_repeats = 3 if n_rows > 100_000 else settings.min_repeats
    results = []
    for law_name, law, floor_law in timed_laws():
        cases = make_cases(U, law)
        floors = {n: floor_call(U, floor_law, n) for n in {c.law_calls for c in cases}}
        # The literal route concerns the module's NumPy calls around a Python
        # law; it is not timed for compiled laws.
        with_literal = n_rows <= settings.literal_max and law is floor_law
        for c in cases:
            # The literal route, many times slower, is paired with the call in
            # a run of its own, so that the pairing with the floor keeps its
            # full number of rounds.
            fast, floor = measure([c.call, floors[c.law_calls]], settings, min_repeats)
            fast_again = literal = None
            if with_literal:
                fast_again, literal = measure([c.call, literal_call(c.call)], settings,
                                              min_repeats)
            r = {
                "function": c.name, "label": c.label, "limiter": c.limiter, "law": law_name,
                "rows": n_rows, "interfaces": interfaces,
                "law_calls": c.law_calls * interfaces,
                "fast": fast, "floor": floor, "literal": literal,
                "per_interface_s": fast["median_s"] / interfaces,
                "ratio_to_floor": paired_ratio(fast, floor),
                "literal_over_fast": paired_ratio(literal, fast_again) if literal else None,
            }
            results.append(r)
            print(f"  {c.label:<18} {law_name:<9} N={n_rows:<8} {fmt_time(fast['median_s']):>10}"
                  f"  x floor {r['ratio_to_floor']:5.2f}", file=sys.stderr, flush=True)
    return results


# ---------------------------------------------------------------------------
# Memory

def traced_peak(fn):
    """Peak bytes traced by tracemalloc during one call of fn.

    NumPy reports its array buffers to tracemalloc, so this covers every array
    that the call creates (work arrays, slopes, fluxes, the returned pair).
    """
    gc.collect()
    tracemalloc.start()
    try:
        base, _ = tracemalloc.get_traced_memory()
        result = fn()
        peak = tracemalloc.get_traced_memory()[1] - base
        del result
    finally:
        tracemalloc.stop()
    return peak


def memory_of_one_call(sizes):
    """Traced peak of one call of each function (trivial law) per size.

    The module hands arrays it made and nobody holds any more back out to
    later calls of the same shape, so the first call at a shape shows all the
    memory a call needs and a repeated call only what it makes anew.  Each
    function gets a state of its own number of rows (N + 1, N + 2, ...), a
    shape that no earlier call used.
    """
    rows, fresh = [], 0
    for n_rows in sizes:
        for name in ("computefluxO2", "computeflux", "computeLRFluxes"):
            fresh += 1
            U = make_state(n_rows + fresh)
            case = next(c for c in make_cases(U, LAWS["trivial"]) if c.name == name)
            first, repeated = traced_peak(case.call), traced_peak(case.call)
            rows.append({
                "function": name, "rows": U.shape[0], "state_bytes": U.nbytes,
                "traced_peak_bytes": first, "repeated_call_peak_bytes": repeated,
                "peak_over_state": first / U.nbytes, "repeated_over_state": repeated / U.nbytes,
            })
    return rows


def peak_rss_bytes():
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024  # Linux reports KiB


def environment():
    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f
                        if line.startswith("model name")), cpu)
    except OSError:
        pass
    return {
        "python": sys.version.split()[0], "implementation": platform.python_implementation(),
        "executable": sys.executable, "numpy": np.__version__,
        "module": getattr(riemann_solver, "__file__", None),
        "platform": platform.platform(), "cpu": cpu, "cpus": os.cpu_count(),
    }


# ---------------------------------------------------------------------------
# Report

def print_times(results, markdown=False):
    print("Time per call (median); floor = the law called as often from C over prebuilt floats")
    print("(for the compiled laws: the Python realistic law);")
    print("literal = " + ("`riemann_solver.np`" if markdown else "riemann_solver.np")
          + " bound to a plain namespace of the same NumPy functions.")
    print("L0/L1/L2 = limiter minmod/van Leer/superbee.")
    print()
    laws = dict.fromkeys(r["law"] for r in results)
    order = {(label, law): k for k, (label, law) in
             enumerate((label, law) for label in LABELS for law in laws)}
    rows = [[r["label"], r["law"], r["rows"], fmt_time(r["fast"]["median_s"]),
             fmt_time(r["per_interface_s"]), fmt_time(r["floor"]["median_s"]),
             fmt_ratio(r["ratio_to_floor"]),
             fmt_time(r["literal"]["median_s"]) if r["literal"] else "-",
             fmt_ratio(r["literal_over_fast"]), r["fast"]["repeats"]]
            for r in sorted(results, key=lambda r: (order[r["label"], r["law"]], r["rows"]))]
    print_table(["function", "law", "N", "per call", "per iface", "floor", "x floor",
                 "literal", "literal/this", "reps"], rows, right_from=2, markdown=markdown)


def print_memory(memory, markdown=False):
    print("Memory of one call (trivial law): peak bytes traced by tracemalloc, and that peak "
          "over the size of U (N x M doubles);")
    print("first call at a shape, then the same call repeated (which takes back the arrays "
          "of the first)")
    print()
    print_table(["function", "N", "first call", "/ U", "repeated", "/ U"],
                [[m["function"], m["rows"], fmt_bytes(m["traced_peak_bytes"]),
                  f"{m['peak_over_state']:.2f}", fmt_bytes(m["repeated_call_peak_bytes"]),
                  f"{m['repeated_over_state']:.2f}"] for m in memory], right_from=1,
                markdown=markdown)


def build_parser():
    p = argparse.ArgumentParser(
        description="Time the flux functions next to the law-call floor and the literal route.")
    p.add_argument("--quick", action="store_true",
                   help="smoke test: sizes 64 and 1024, short budgets")
    p.add_argument("--sizes", nargs="+", metavar="N",
                   help="state sizes in rows, ghost rows included (space or comma separated); "
                        "default " + " ".join(map(str, DEFAULT_SIZES)))
    p.add_argument("--json", metavar="FILE", help="save every number to FILE")
    p.add_argument("--literal-max", type=int, default=16384, metavar="N",
                   help="largest size at which the literal route is timed (default 16384)")
    p.add_argument("--budget", type=float, default=None, metavar="SECONDS",
                   help="time aimed at for each cell of the table (default 1, 0.05 with --quick)")
    p.add_argument("--no-memory", action="store_true", help="skip the memory of one call")
    p.add_argument("--markdown", action="store_true",
                   help="print the report as Markdown (tables, and the command and date it "
                        "was printed with), for docs/performance.md")
    return p


def main(argv=None):
    args = build_parser().parse_args(argv)
    sizes = parse_sizes(args.sizes) if args.sizes else list(
        QUICK_SIZES if args.quick else DEFAULT_SIZES)
    settings = types.SimpleNamespace(
        budget=args.budget if args.budget is not None else (0.05 if args.quick else 1.0),
        min_repeats=3 if args.quick else 5,
        max_repeats=61,
        batch_time=0.01 if args.quick else 0.02,
        literal_max=args.literal_max,
    )
    env = environment()
    started = time.perf_counter()
    md = args.markdown
    code = (lambda text: f"`{text}`") if md else (lambda text: text)
    if md:
        print(markdown_provenance(argv))
        print()
    compiled = list(compiled_laws())
    print_lines([
        f"riemann_solver flux benchmark: Python {env['python']}, NumPy {env['numpy']}, "
        f"{env['cpu']} ({env['cpus']} CPUs)",
        f"state: N rows (ghost rows included) x {M} columns, rho={RHO:g}, beta={BETA:g}, "
        f"lc={LC:g}, CFL {CFL:g}; laws: trivial 1.0, realistic {code('E*(1-D)**2')} "
        f"with E={E_MODULUS:g}",
        f"compiled: the realistic law compiled with {code('numba.cfunc')}, passed as its ctypes "
        f"pointer; ufunc: the same law compiled with {code('numba.vectorize')}" if compiled else
        "compiled law rows skipped: numba is not installed (pip install numba)",
        f"sizes: {', '.join(map(str, sizes))}; literal route up to N={settings.literal_max}; "
        f"budget {settings.budget:g} s per cell",
    ], md)

    results, peaks = [], {}
    for n_rows in sizes:
        print(f"N = {n_rows} ...", file=sys.stderr, flush=True)
        results += run_size(n_rows, settings)
        gc.collect()
        peaks[n_rows] = peak_rss_bytes()

    print()
    print_times(results, md)
    print()
    print("Peak RSS of the process (getrusage ru_maxrss) after each size:")
    print("  " + ", ".join(f"N={n}: {fmt_bytes(b)}" for n, b in peaks.items()))
    memory = [] if args.no_memory else memory_of_one_call(sizes)
    if memory:
        print()
        print_memory(memory, md)
    final_peak = peak_rss_bytes()
    elapsed = time.perf_counter() - started
    print()
    print_lines([f"Peak RSS of the process at the end: {fmt_bytes(final_peak)}",
                 f"Total time {elapsed:.0f} s"], md)

    if args.json:
        data = {
            "environment": env,
            "settings": {
                "sizes": sizes, "columns": M, "rho": RHO, "beta": BETA, "lc": LC,
                "E": E_MODULUS, "cfl": CFL, "vd": VD, "budget_s": settings.budget,
                "min_repeats": settings.min_repeats, "max_repeats": settings.max_repeats,
                "batch_s": settings.batch_time, "literal_max": settings.literal_max,
                "quick": args.quick, "compiled_laws": compiled,
            },
            "results": results,
            "peak_rss_bytes_after_size": {str(k): v for k, v in peaks.items()},
            "peak_rss_bytes": final_peak,
            "memory_of_one_call": memory,
            "total_s": elapsed,
        }
        with open(args.json, "w") as f:
            json.dump(data, f, indent=1)
        print(f"Saved to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
