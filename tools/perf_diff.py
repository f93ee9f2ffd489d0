"""Where a workload spends its time above a reference, from two perf recordings.

    python tools/perf_diff.py WORK.data:CALLS REFERENCE.data:CALLS [--top 30]

Each FILE:CALLS is a perf.data file recorded around a run of
tools/profile_workload.py of CALLS calls (best with --perf-control, so that
only the loop is recorded), e.g. computefluxO2 and then its floor.  Prints the
self time per call of each library, and of the --top symbols, in both
recordings and their difference, largest first.  Needs `perf` on the PATH;
the recordings are expected to use the cpu-clock or task-clock event, whose
periods are nanoseconds.  See benchmarks/README.md, "Profiling".
"""

import argparse
import collections
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))

from bench_common import print_table  # noqa: E402

ROW = re.compile(r"^\s*(\d+)\s+(.*?)\s+\[[.k]\]\s+(.*?)(?:\s+-\s+-)?\s*$")


def perf_profile(recording):
    """Self time per (library, symbol) in microseconds per call."""
    path, _, calls = recording.rpartition(":")
    if not path or not calls.isdigit() or int(calls) == 0:
        raise SystemExit(f"expected FILE:CALLS with CALLS > 0, got {recording!r}")
    out = subprocess.run(
        ["perf", "report", "-i", path, "--no-children", "--sort", "dso,symbol", "--stdio",
         "-g", "none", "-F", "period,dso,symbol"],
        capture_output=True, text=True, check=True).stdout
    profile = collections.Counter()
    for line in out.splitlines():
        m = ROW.match(line)
        if not m:
            continue
        period, dso, symbol = int(m.group(1)), m.group(2), m.group(3)
        if dso.startswith("[JIT]"):
            dso = "[JIT]"  # Python functions under -X perf, one entry per thread id
            symbol = symbol.rsplit(":", 1)[0]
        profile[dso, symbol] += period / 1e3 / int(calls)
    return profile


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    p.add_argument("work", metavar="WORK:CALLS", help="recording of the workload")
    p.add_argument("reference", metavar="REFERENCE:CALLS", help="recording of the reference")
    p.add_argument("--top", type=int, default=30, help="symbols shown (default 30)")
    args = p.parse_args(argv)
    work, reference = perf_profile(args.work), perf_profile(args.reference)

    print(f"time per call from the samples: {sum(work.values()):.0f} us, "
          f"reference {sum(reference.values()):.0f} us")
    libs = collections.defaultdict(lambda: [0.0, 0.0])
    for k, profile in enumerate((work, reference)):
        for (dso, _), t in profile.items():
            libs[dso][k] += t
    print()
    print_table(["library", "us/call", "reference", "difference"],
                [[d, f"{a:.1f}", f"{b:.1f}", f"{a - b:+.1f}"]
                 for d, (a, b) in sorted(libs.items(), key=lambda kv: kv[1][1] - kv[1][0])
                 if abs(a - b) >= 0.05], right_from=1)
    keys = sorted(set(work) | set(reference), key=lambda k: (reference[k] - work[k], k))
    print()
    print_table(["library", "symbol", "us/call", "reference", "difference"],
                [[k[0][:40], k[1][:80], f"{work[k]:.1f}", f"{reference[k]:.1f}",
                  f"{work[k] - reference[k]:+.1f}"] for k in keys[:args.top]], right_from=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
