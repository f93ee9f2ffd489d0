"""A workload for a profiler: computefluxO2, or its floor, called in a loop.

    python tools/profile_workload.py --loop computefluxO2 --size 1024 --calls 2000
    python tools/profile_workload.py --loop floor --size 1024 --calls 5000

computefluxO2 runs with the realistic law of the benchmark on the benchmark's
state; the floor is the benchmark's floor of computefluxO2 (the law called
4 (N - 1) times from C over prebuilt floats).  One call is made before the
loop, to warm up.  With --perf-control, 'enable' is written to perf's control
fifo just before the loop and 'disable' just after it, so that
`perf record -D -1 --control fifo:CTL,ACK` records the loop alone.  See
benchmarks/README.md, "Profiling".
"""

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))

from bench_common import fmt_time  # noqa: E402
from workloads import LAWS, computefluxO2_call, floor_call, make_state  # noqa: E402


class PerfControl:
    """Writes commands to perf's control fifo and waits for each ack."""

    def __init__(self, fifos):
        ctl, _, ack = fifos.partition(",")
        self.ctl = open(ctl, "w")
        self.ack = open(ack) if ack else None

    def send(self, command):
        self.ctl.write(command + "\n")
        self.ctl.flush()
        if self.ack:
            self.ack.readline()


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    p.add_argument("--loop", choices=["computefluxO2", "floor"], default="computefluxO2",
                   help="what to call (default computefluxO2)")
    p.add_argument("--size", type=int, default=1024, metavar="N",
                   help="state size in rows, ghost rows included (default 1024)")
    p.add_argument("--limiter", type=int, default=0,
                   help="limiter of computefluxO2: 0 minmod, 1 van Leer, 2 superbee (default 0)")
    p.add_argument("--seconds", type=float, default=10.0,
                   help="duration of the loop (default 10), unless --calls is given")
    p.add_argument("--calls", type=int, default=None, help="number of calls in the loop")
    p.add_argument("--perf-control", metavar="CTL[,ACK]",
                   help="perf's control fifos; 'enable' is written just before the loop and "
                        "'disable' just after it")
    args = p.parse_args(argv)
    if args.size < 5:
        p.error("--size: a state needs at least 5 rows")

    U = make_state(args.size)
    law = LAWS["realistic"]
    if args.loop == "floor":
        fn = floor_call(U, law, 4)
    else:
        fn = computefluxO2_call(U, law, args.limiter)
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
    print(f"{args.loop} N={args.size}: {calls} calls in {elapsed:.2f} s, "
          f"{fmt_time(elapsed / max(calls, 1))} per call")
    return 0


if __name__ == "__main__":
    sys.exit(main())
