"""Which route a call takes, and that every route gives the same outcome.

A test build of the module (RIEMANN_SOLVER_ROUTE_PROBE, built from the
sources by tests/build_variant.py) reports the routes each call took and
can be kept from the faster ones; tests/route_script.py runs every case with
it in a process of its own: as planned, kept to the blocks, kept to the
serial loop, and through a plain namespace in place of NumPy (the literal
route).  The test build leaves out the loops compiled for wider vector units;
builds with each of those versions alone (the ones this machine has) and the
installed module (with the one it picks) must give the same outcomes.
Outcomes are compared as digests of every bit of the results, of the state
after the call, of the exception and of the warnings.
"""

import ctypes.util
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import riemann_solver
import route_script
from build_variant import BuildUnavailable, build

pytestmark = [
    pytest.mark.skipif(bool(os.environ.get("RIEMANN_SOLVER_SANITIZED")),
                       reason="builds a variant of the module"),
    pytest.mark.xdist_group("route_probe"),  # one worker makes the test build for these
]


def build_probe(out, defines):
    """A test build made in `out` with `defines`."""
    try:
        build(out, defines=("RIEMANN_SOLVER_ROUTE_PROBE", *defines))
    except BuildUnavailable as exc:
        pytest.skip(str(exc))
    return out


def run_ways(out, *ways, **env):
    """The outcomes of every case, the ways given or all, under the test build
    in `out`, the script's process given `env` too."""
    script = Path(__file__).with_name("route_script.py")
    env = {k: v for k, v in os.environ.items() if not k.startswith("RIEMANN_SOLVER_")} | env
    done = subprocess.run([sys.executable, str(script), str(out), *ways], capture_output=True,
                          text=True, timeout=600, cwd=out, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def run_probe(out, defines, *ways):
    return run_ways(build_probe(out, defines), *ways)


@pytest.fixture(scope="module")
def probe_build(tmp_path_factory):
    return build_probe(tmp_path_factory.mktemp("route_probe"), ("RIEMANN_SOLVER_BASELINE_ONLY",))


@pytest.fixture(scope="module")
def probed(probe_build):
    """The outcome of every case and way under the test build."""
    return run_ways(probe_build)


@pytest.fixture(scope="module")
def probed_on_openmp(probe_build):
    """The planned way of every case with GNU OpenMP loaded first."""
    if ctypes.util.find_library("gomp") is None or not os.path.isdir("/proc/self/task"):
        pytest.skip("needs GNU OpenMP and /proc")
    return run_ways(probe_build, "planned", ROUTE_SCRIPT_OPENMP="1")


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            return next((set(line.split(":", 1)[1].split()) for line in f
                         if line.startswith("flags")), set())
    except OSError:
        return set()


# The x86-64 levels of the vector versions, by the flags that mark them.
CLONES = {"v3": {"avx2", "fma", "bmi2", "movbe"},
          "v4": {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"}}


@pytest.mark.parametrize("case", list(route_script.CASES))
def test_the_plan_takes_the_expected_route_and_every_route_agrees(probed, case):
    ways = probed[case]
    if "unavailable" in ways["planned"]:
        pytest.skip(ways["planned"]["unavailable"])
    assert ways["planned"]["routes"] == route_script.CASES[case][5]
    assert "one pass" not in ways["blocks"]["routes"]
    assert ways["serial"]["routes"] == ways["literal"]["routes"] == ["serial"]
    digests = {way: outcome["digest"] for way, outcome in ways.items()}
    assert len(set(digests.values())) == 1, digests
    # The installed build, with the vector loops this machine picks.
    assert route_script.outcome(riemann_solver, case)["digest"] == digests["planned"]


# With GNU OpenMP in the process the shared cases run on its threads (the
# module starts none of its own), by the same routes and to the same bits.
def test_every_case_on_the_threads_of_openmp(probed, probed_on_openmp):
    assert probed_on_openmp["threads of the pool"] == 0
    for case, ways in probed_on_openmp["outcomes"].items():
        assert ways["planned"] == probed[case]["planned"], case


# The same law (the C library's hypot) called from Python and as compiled code,
# on states with NaNs and infinities: the Python law's route gives the
# compiled law's bits, NaN signs included.
@pytest.mark.parametrize("python, compiled", [("O2 python, NaNs", "O2 pointer, NaNs"),
                                              ("pente python, NaNs", "pente pointer, NaNs"),
                                              ("LR python, NaNs", "LR capsule, NaNs")])
def test_a_python_law_gives_the_bits_of_the_same_law_compiled(probed, python, compiled):
    assert probed[python]["planned"]["digest"] == probed[compiled]["planned"]["digest"]


# Each version's build on a worker of its own (which makes the test build of
# `probed` too): three builds one after the other were the longest path of a
# parallel run.
@pytest.mark.parametrize("clone", [pytest.param(c, marks=pytest.mark.xdist_group(f"clone_{c}"))
                                   for c in CLONES])
def test_every_vector_version_gives_the_same_outcomes(probed, tmp_path, clone):
    if not CLONES[clone] <= cpu_flags():
        pytest.skip(f"this machine has no x86-64-{clone}")
    got = run_probe(tmp_path, (f"RIEMANN_SOLVER_ONLY_CLONE={clone}",), "planned")
    for case, ways in got.items():
        if "unavailable" not in ways["planned"]:
            assert ways["planned"] == probed[case]["planned"], case


def test_the_release_build_has_no_probe():
    assert not hasattr(riemann_solver, "_routes_taken")
