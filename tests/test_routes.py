"""Which route a call takes, and that every route gives the same outcome.

A test build of the module (RIEMANN_SOLVER_ROUTE_PROBE, built from the
sources by tests/build_variant.py) reports the routes each call took and
can be kept from the faster ones; tests/route_script.py runs every case with
it in a process of its own: as planned, kept to the blocks, kept to the
serial loop, and through a plain namespace in place of NumPy (the literal
route).  The test build leaves out the loops compiled for wider vector units,
so comparing its outcomes with the installed module's also compares the
baseline loops with those this machine picks.  Outcomes are compared as
digests of every bit of the results, of the state after the call, of the
exception and of the warnings.
"""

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
    pytest.mark.xdist_group("route_probe"),  # one worker makes the test build
]


@pytest.fixture(scope="module")
def probed(tmp_path_factory):
    """The outcome of every case and way under the test build."""
    out = tmp_path_factory.mktemp("route_probe")
    try:
        build(out, defines=("RIEMANN_SOLVER_ROUTE_PROBE", "RIEMANN_SOLVER_BASELINE_ONLY"))
    except BuildUnavailable as exc:
        pytest.skip(str(exc))
    script = Path(__file__).with_name("route_script.py")
    env = {k: v for k, v in os.environ.items() if not k.startswith("RIEMANN_SOLVER_")}
    done = subprocess.run([sys.executable, str(script), str(out)], capture_output=True,
                          text=True, timeout=600, cwd=out, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("case", list(route_script.CASES))
def test_the_plan_takes_the_expected_route_and_every_route_agrees(probed, case):
    ways = probed[case]
    if "unavailable" in ways["planned"]:
        pytest.skip(ways["planned"]["unavailable"])
    assert ways["planned"]["routes"] == route_script.CASES[case][-1]
    assert "one pass" not in ways["blocks"]["routes"]
    assert ways["serial"]["routes"] == ways["literal"]["routes"] == ["serial"]
    digests = {way: outcome["digest"] for way, outcome in ways.items()}
    assert len(set(digests.values())) == 1, digests
    # The installed build, with the vector loops this machine picks.
    assert route_script.outcome(riemann_solver, case)["digest"] == digests["planned"]


def test_the_release_build_has_no_probe():
    assert not hasattr(riemann_solver, "_routes_taken")
