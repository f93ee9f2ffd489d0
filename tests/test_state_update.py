"""The update of the state the examples make after each call with a compiled
law (examples/common.py, make_update): a numba loop over the rows, on threads
from THREADED_UPDATE_ROWS rows on, that must leave the bits of the README's
one-line update, ghost rows included."""

import os
import sys

import numpy as np
import pytest

from helpers import load

pytestmark = pytest.mark.skipif(bool(os.environ.get("RIEMANN_SOLVER_SANITIZED")),
                                reason="numba's compiler is not run under the sanitizer runtimes")


@pytest.fixture(scope="module")
def common():
    return load("common")


def awkward_arrays(rows, seed):
    """U, fleft, fright with values of every magnitude, signed zeros,
    subnormals, infinities, NaN and values whose difference overflows: any
    change of the operations (a fused multiply-add, another grouping, a
    reciprocal) changes some of these bits."""
    rng = np.random.default_rng(seed)
    arrays = [rng.standard_normal((rows, 6)) * 10.0 ** rng.integers(-300, 300, (rows, 6))
              for _ in range(3)]
    special = np.array([0.0, -0.0, 5e-324, -2.5e-308, np.inf, -np.inf, np.nan, 1.7e308,
                        -1.7e308, 1.0, 1.0 + 2.0 ** -52, 3.0])
    for a in arrays:
        picked = rng.random(a.shape) < 0.2
        a[picked] = rng.choice(special, picked.sum())
    return arrays


SIZES = {  # rows of the state, from the threshold of the threads
    "smallest": lambda threshold: 5,
    "below": lambda threshold: threshold - 1,
    "at": lambda threshold: threshold,
    "above": lambda threshold: 2 * threshold + 7,
}


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("size", SIZES)
def test_update_has_the_one_line_update_bits(common, threads, size):
    pytest.importorskip("numba")
    rows = SIZES[size](common.THREADED_UPDATE_ROWS)
    U, fleft, fright = awkward_arrays(rows, seed=rows + threads)
    ratio = 0.3712345678901234
    expected = U.copy()
    with np.errstate(all="ignore"):
        expected[2:-2] -= ratio * (fright[2:-2] - fleft[2:-2])
        made = common.make_update(threads)
        made.update(U, fleft, fright, ratio)
    assert np.array_equal(U.view(np.int64), expected.view(np.int64))


@pytest.mark.parametrize("value, threads", [("", 1), ("1", 1), ("3", 3), ("auto", None),
                                            ("100000", None), ("many", 1)])
def test_update_threads_follow_the_module_switch(common, monkeypatch, value, threads):
    monkeypatch.setenv("RIEMANN_SOLVER_NUM_THREADS", value)
    usable = len(os.sched_getaffinity(0))
    assert common.module_threads() == min(threads or usable, usable)


def test_update_without_numba_is_the_one_line_update(common, monkeypatch):
    monkeypatch.setitem(sys.modules, "numba", None)  # numba cannot be imported
    made = common.make_update(4)
    assert made.update is common.one_line_update
    assert "numba is not installed" in made.description
