"""Two builds of riemann_solver side by side: ratios to the floor in one run.

    python tools/compare_builds.py PYTHON_A PYTHON_B [--rounds K] [--json FILE]
                                   [--quick] [--sizes N ...] [--budget S] [--literal-max N]

PYTHON_A and PYTHON_B are interpreters (each, say, the python of a venv with
another build of the module installed).  The module can be loaded only once
per process, so for every size benchmarks/bench_fluxes.py runs once under
each interpreter, one after the other (K rounds, in the order A B, then B A,
...), with --no-memory and --json.  Then, one table per size: the ratio of
each call to its floor under A and under B and their quotient B/A (below 1: B
is nearer the floor), the same for the literal route, and the median times per
call.  With K > 1 rounds every figure is the median over the rounds.

The ratios are paired measurements made inside one process, so they stay
comparable between the two runs even when the machine's speed changes between
them; the times per call are not paired and drift with the machine.  The
floor runs the same Python code under both interpreters, so the ratios compare
the builds only when A and B are the same Python and NumPy: the script prints
both.  This interpreter needs neither NumPy nor the module.
"""

import argparse
import hashlib
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCHMARKS = Path(__file__).resolve().parent.parent / "benchmarks"
sys.path.insert(0, str(BENCHMARKS))

from bench_common import (DEFAULT_SIZES, LABELS, QUICK_SIZES, fmt_ratio, fmt_time,  # noqa: E402
                          parse_sizes, print_table)

LAW_ORDER = ("trivial", "realistic", "compiled", "ufunc")


def build_parser():
    p = argparse.ArgumentParser(
        description="Ratios to the floor of two builds of riemann_solver side by side.")
    p.add_argument("python_a", metavar="PYTHON_A", help="interpreter with build A")
    p.add_argument("python_b", metavar="PYTHON_B", help="interpreter with build B")
    p.add_argument("--rounds", type=int, default=1, metavar="K",
                   help="runs of each build per size, alternating which goes first (default 1)")
    p.add_argument("--json", metavar="FILE",
                   help="save the benchmark's numbers of every run, and the table, to FILE")
    bench = p.add_argument_group("passed on to benchmarks/bench_fluxes.py")
    bench.add_argument("--quick", action="store_true", help="sizes 64 and 1024, short budgets")
    bench.add_argument("--sizes", nargs="+", metavar="N",
                       help="state sizes in rows (default " + " ".join(map(str, DEFAULT_SIZES))
                            + ")")
    bench.add_argument("--budget", type=float, metavar="SECONDS", help="time for each cell")
    bench.add_argument("--literal-max", type=int, metavar="N",
                       help="largest size at which the literal route is timed")
    return p


def bench_options(args):
    options = ["--quick"] if args.quick else []
    if args.budget is not None:
        options += ["--budget", str(args.budget)]
    if args.literal_max is not None:
        options += ["--literal-max", str(args.literal_max)]
    return options


def run_bench(python, n_rows, options, out):
    """One run of the benchmark at one size; its --json data."""
    command = [python, str(BENCHMARKS / "bench_fluxes.py"), "--sizes", str(n_rows),
               "--no-memory", "--json", str(out)] + options
    try:
        done = subprocess.run(command, capture_output=True, text=True)
    except OSError as e:
        raise SystemExit(f"\ncannot run {python}: {e}") from None
    if done.returncode != 0:
        sys.stderr.write("\n" + done.stdout + done.stderr)
        raise SystemExit(f"failed ({done.returncode}): {' '.join(command)}")
    with open(out) as f:
        return json.load(f)


def file_digest(path):
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()[:12]
    except (OSError, TypeError):
        return "?"


MEASURES = {
    "ratio_to_floor": lambda r: r["ratio_to_floor"],
    "literal_over_fast": lambda r: r["literal_over_fast"],
    "per_call_s": lambda r: r["fast"]["median_s"],
}


def median_of(runs, label, law, measure):
    """Median over the runs of one measure of one function and law, or None."""
    values = [MEASURES[measure](r) for run in runs for r in run["results"]
              if r["label"] == label and r["law"] == law]
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def quotient(b, a):
    return None if a is None or b is None else b / a


def compare_size(runs_a, runs_b):
    """Rows of the table of one size, as dicts."""
    rows = []
    for label in LABELS:
        for law in LAW_ORDER:
            row = {"label": label, "law": law}
            for name, runs in (("a", runs_a), ("b", runs_b)):
                for measure in MEASURES:
                    row[f"{name}_{measure}"] = median_of(runs, label, law, measure)
            if row["a_ratio_to_floor"] is None and row["b_ratio_to_floor"] is None:
                continue
            row["b_over_a"] = quotient(row["b_ratio_to_floor"], row["a_ratio_to_floor"])
            row["literal_b_over_a"] = quotient(row["b_literal_over_fast"],
                                               row["a_literal_over_fast"])
            rows.append(row)
    return rows


def print_size(n_rows, rows):
    with_literal = any(r["a_literal_over_fast"] is not None for r in rows)
    headers = ["function", "law", "A x floor", "B x floor", "B/A"]
    if with_literal:
        headers += ["A literal/this", "B literal/this", "B/A"]
    headers += ["A per call", "B per call"]
    table = []
    for r in rows:
        cells = [r["label"], r["law"], fmt_ratio(r["a_ratio_to_floor"]),
                 fmt_ratio(r["b_ratio_to_floor"]), fmt_quotient(r["b_over_a"])]
        if with_literal:
            cells += [fmt_ratio(r["a_literal_over_fast"]), fmt_ratio(r["b_literal_over_fast"]),
                      fmt_quotient(r["literal_b_over_a"])]
        cells += [fmt_time(r["a_per_call_s"]), fmt_time(r["b_per_call_s"])]
        table.append(cells)
    print(f"N = {n_rows}")
    print()
    print_table(headers, table, right_from=2)


def fmt_quotient(x):
    return "-" if x is None else f"{x:.3f}"


def main(argv=None):
    args = build_parser().parse_args(argv)
    if args.rounds < 1:
        raise SystemExit("--rounds: at least 1")
    sizes = parse_sizes(args.sizes) if args.sizes else list(
        QUICK_SIZES if args.quick else DEFAULT_SIZES)
    options = bench_options(args)
    pythons = {"a": args.python_a, "b": args.python_b}
    runs = {n: {"a": [], "b": []} for n in sizes}
    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="compare-builds-") as tmp:
        for n_rows in sizes:
            for k in range(args.rounds):
                for name in ("ab" if k % 2 == 0 else "ba"):
                    t0 = time.perf_counter()
                    print(f"N={n_rows} round {k + 1}/{args.rounds}: {name.upper()} ...",
                          end=" ", file=sys.stderr, flush=True)
                    data = run_bench(pythons[name], n_rows, options, Path(tmp) / "run.json")
                    runs[n_rows][name].append(data)
                    print(f"{time.perf_counter() - t0:.0f} s", file=sys.stderr, flush=True)

    first = runs[sizes[0]]
    envs = {name: first[name][0]["environment"] for name in "ab"}
    print("Ratios to the floor of two builds, measured in alternating runs of "
          "benchmarks/bench_fluxes.py")
    for name, env in envs.items():
        print(f"  {name.upper()}: {pythons[name]}: Python {env['python']}, NumPy {env['numpy']},")
        print(f"     module {env['module']} (sha256 {file_digest(env['module'])})")
    if (envs["a"]["python"], envs["a"]["numpy"]) != (envs["b"]["python"], envs["b"]["numpy"]):
        print("  A and B differ in Python or NumPy: their floors differ too.")
    if file_digest(envs["a"]["module"]) == file_digest(envs["b"]["module"]) != "?":
        print("  A and B load identical module files.")
    settings = first["a"][0]["settings"]
    print(f"  {args.rounds} round(s) per size; budget {settings['budget_s']:g} s per cell; "
          f"literal route up to N={settings['literal_max']}")
    print("  x floor: time of a call over that of its floor, paired within each run; "
          "B/A below 1: B is nearer the floor")
    print("  literal/this: time of the literal route over that of the call, paired within "
          "each run")
    print("  per call: median time of the call, not paired between A and B")
    if args.rounds > 1:
        print(f"  every figure is the median over the {args.rounds} runs of each build")
    summary = {}
    for n_rows in sizes:
        rows = compare_size(runs[n_rows]["a"], runs[n_rows]["b"])
        summary[str(n_rows)] = rows
        print()
        print_size(n_rows, rows)
    elapsed = time.perf_counter() - started
    print()
    print(f"Total time {elapsed:.0f} s")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"pythons": pythons, "rounds": args.rounds, "options": options,
                       "table": summary,
                       "runs": {str(n): r for n, r in runs.items()}, "total_s": elapsed},
                      f, indent=1)
        print(f"Saved to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
