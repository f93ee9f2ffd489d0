"""Sizes and table formatting shared by the benchmark and the tools.

Standard library only: `tools/compare_builds.py` and `tools/perf_diff.py`
import this module in an interpreter that need not have NumPy or the module.
"""

import datetime
import os
import shlex
import sys

DEFAULT_SIZES = (64, 1024, 16384, 1_000_000)
QUICK_SIZES = (64, 1024)

# Rows of the tables, in this order; L0/L1/L2 are the limiters of computefluxO2.
LABELS = ("computefluxO2 L0", "computefluxO2 L1", "computefluxO2 L2",
          "computeflux", "computeLRFluxes")


def parse_sizes(values, option="--sizes"):
    """State sizes in rows from arguments like "1024", "64,1024" or "1_000_000"."""
    sizes = []
    for v in values:
        sizes += [int(part) for part in str(v).replace("_", "").split(",") if part]
    if any(n < 5 for n in sizes):
        raise SystemExit(f"{option}: every size must be at least 5 rows "
                         "(nCells + 4 with nCells >= 1)")
    return sorted(set(sizes))


def fmt_time(seconds):
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            value = seconds / scale
            return f"{value:.3g} {unit}" if value < 1000 else f"{value:.0f} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def fmt_ratio(x):
    return "-" if x is None else f"{x:.2f}"


def fmt_bytes(n):
    if n is None:
        return "-"
    for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if abs(n) >= scale:
            return f"{n / scale:.1f} {unit}"
    return f"{n} B"


def print_table(headers, rows, right_from=0, markdown=False):
    """Columns from right_from on are right-aligned; with markdown, a Markdown table."""
    rows = [[str(c) for c in r] for r in rows]
    if markdown:
        def cells(values):
            return "| " + " | ".join(v.replace("|", "\\|") for v in values) + " |"

        print(cells(headers))
        print("|" + "|".join("---:" if k >= right_from else "---"
                             for k in range(len(headers))) + "|")
        for r in rows:
            print(cells(r))
        return
    widths = [max([len(h)] + [len(r[k]) for r in rows]) for k, h in enumerate(headers)]

    def line(cells):
        return "  ".join(c.rjust(w) if k >= right_from else c.ljust(w)
                         for k, (c, w) in enumerate(zip(cells, widths))).rstrip()

    print(line(headers))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))


def markdown_provenance(argv=None):
    """The line a --markdown report starts with: the command that printed it and the date."""
    args = sys.argv[1:] if argv is None else list(argv)
    script = os.path.relpath(os.path.abspath(sys.argv[0]))
    if script.startswith(".."):
        script = os.path.basename(sys.argv[0])
    command = shlex.join(["python", script] + args)
    return f"Printed by `{command}` on {datetime.date.today().isoformat()}."


def print_lines(lines, markdown=False):
    """Lines of a report's heading; with markdown, one list item each."""
    for line in lines:
        print(f"- {line}" if markdown else line)
