"""computefluxO2 with a compiled law goes over the state once, a tile of rows
at a time, each tile through every step (computeflux too, with zero
slopes).  Nothing tells it from the steps
one after the other (the same law called from Python takes that way): the
same bits for every size around the tiles' edges and every limiter, and
the same outcome when a law value stops the first or the second flux
evaluation anywhere."""

import math
import warnings

import numpy as np
import pytest

from helpers import assert_same_result, call_with, entry_names, model_state, through_python

ARGUMENTS = {"rho": 1.5, "beta": 0.5, "lc": 0.25, "dt": 0.02, "dx": 0.1, "vd": 0.2,
             "solver": None}
TILE = 128  # rows a tile of the pass moves on


def outcome(law, U, action="always", copy=np.copy, name="computefluxO2", **values):
    """Result and state after the call (on a copy of U), or the exception
    (type, message, the module's traceback entries) and the state, with the
    warnings issued."""
    U = copy(U)
    values.setdefault("nCells", len(U) - 4)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(action)
        try:
            result = ("result", call_with(name, ARGUMENTS, values, U=U,
                                          damagedTangentModulus=law))
        except Exception as exc:  # noqa: BLE001 - the exception is the outcome
            names = [n for n in entry_names(exc) if n != "<lambda>"]
            result = ("error", type(exc), str(exc), names)
    return result, U, [(w.category, str(w.message)) for w in caught]


def assert_same(a, b):
    (ra, Ua, wa), (rb, Ub, wb) = a, b
    assert ra[0] == rb[0], (ra, rb)
    if ra[0] == "result":
        assert_same_result(ra[1], rb[1])
    else:
        assert ra[1:] == rb[1:]
    assert_same_result(Ua, Ub)
    assert wa == wb


@pytest.mark.parametrize("rows", [8, 9, 11, TILE - 3, TILE, TILE + 1, TILE + 3, TILE + 4,
                                  2 * TILE + 2, 5 * TILE - 1, 1000])
@pytest.mark.parametrize("limiter", [0, 1, 2, 3])
def test_every_size_and_limiter_gives_the_bits_of_the_steps(hypot, rows, limiter):
    U = model_state(rows, seed=rows)
    values = {"limiter": limiter}
    assert_same(outcome(hypot, U, **values), outcome(through_python(hypot), U, **values))


@pytest.mark.parametrize("rows", [8, 9, TILE - 1, TILE, TILE + 1, TILE + 2, 3 * TILE + 5])
def test_first_order_sizes(hypot, rows):
    """computeflux goes over the state the same way, with zero slopes."""
    U = model_state(rows, seed=rows)
    U[rows // 2, [1, 4, 5]] = -0.0  # u + 0.5 * 0 turns -0.0 into +0.0
    assert_same(outcome(hypot, U, name="computeflux"),
                outcome(through_python(hypot), U, name="computeflux"))


@pytest.mark.parametrize("values", [
    pytest.param({"nCells": 300}, id="nCells that leaves ghost rows inside"),
    pytest.param({"dt": math.inf}, id="infinite dt"),
    pytest.param({"dx": 0.0}, id="dx of zero"),
    pytest.param({"vd": math.nan}, id="NaN vd"),
    pytest.param({"rho": -2.0}, id="negative density"),
])
def test_unusual_arguments(hypot, values):
    U = model_state(400, seed=3)
    values = {"limiter": 1, **values}
    assert_same(outcome(hypot, U, **values), outcome(through_python(hypot), U, **values))


@pytest.mark.parametrize("value", [math.nan, math.inf, -0.0])
def test_the_carried_column_reaches_no_flux(hypot, value):
    """No flux depends on column 3, which the pass leaves out."""
    U = model_state(300, seed=6)
    U[::7, 3] = value
    assert_same(outcome(hypot, U, limiter=2), outcome(through_python(hypot), U, limiter=2))


def every_other_row(U):
    """A copy of U in every other row of a larger array."""
    rows = np.zeros((2 * len(U), U.shape[1]))
    rows[::2] = U
    return rows[::2]


@pytest.mark.parametrize("U,copy", [
    pytest.param(model_state(300, cols=7, seed=4), np.copy, id="seven columns"),
    pytest.param(model_state(300, seed=5), every_other_row, id="gaps between rows"),
])
def test_states_of_other_layouts(hypot, U, copy):
    assert_same(outcome(hypot, U, limiter=1, copy=copy),
                outcome(through_python(hypot), U, limiter=1, copy=copy))


def predicted_sign_change_state(rows):
    """Positive strains everywhere, tiny ones in some rows, which the
    predictor turns negative: with copysign(D, eps) as the law (A = |D|
    with the sign of eps) the first flux evaluation passes and the second
    meets negative moduli."""
    U = model_state(rows, seed=7)
    U[:, 0] = np.abs(U[:, 0]) + 1e-3
    U[:, 2] = np.abs(U[:, 2]) + 0.1
    U[rows // 3::37, 0] = 1e-12
    return U


@pytest.mark.parametrize("action", ["always", "error"])
def test_a_value_that_stops_the_second_evaluation(copysign, action):
    rows = 700
    U = predicted_sign_change_state(rows)
    calls = []

    def recorded(D, eps):
        A = copysign(D, eps)
        calls.append(A)
        return A

    expected = outcome(recorded, U, action, limiter=3)
    first_negative = next(k for k, A in enumerate(calls) if not A > 0)
    assert first_negative >= 2 * (rows - 1)  # in the second evaluation
    assert_same(outcome(copysign, U, action, limiter=3), expected)


@pytest.mark.parametrize("row", [2, 3, 5, TILE - 2, TILE + 1, 350, 695, 696])
def test_a_value_that_stops_the_first_evaluation(copysign, row):
    rows = 700
    U = model_state(rows, seed=8)
    U[:, 0] = np.abs(U[:, 0]) + 1e-3
    U[:, 2] = np.abs(U[:, 2]) + 0.1
    U[row, 0] = -U[row, 0]
    for action in ("always", "error"):
        assert_same(outcome(copysign, U, action, limiter=1),
                    outcome(through_python(copysign), U, action, limiter=1))


def test_random_states_give_the_bits_of_the_steps(hypot):
    """Finite states of any length and any arguments, so that the pass runs
    to its end in most examples (tools/fuzz.sh runs many more)."""
    hypothesis = pytest.importorskip("hypothesis")
    import os

    from hypothesis import given, settings
    from hypothesis import strategies as st
    from hypothesis.extra.numpy import arrays

    values = st.floats(-1e3, 1e3, width=64)
    states = st.integers(8, 300).flatmap(
        lambda rows: arrays(np.float64, (rows, 6), elements=values))
    fuzzing = os.environ.get("HYPOTHESIS_PROFILE") == "fuzz"
    examples = int(os.environ.get("FUZZ_EXAMPLES", "20000")) if fuzzing else 100

    @settings(max_examples=examples, deadline=None)
    @given(U=states, limiter=st.integers(-1, 3), dt=st.floats(0.0, 1.0),
           vd=st.floats(-10.0, 10.0))
    def check(U, limiter, dt, vd):
        values = {"limiter": limiter, "dt": dt, "vd": vd}
        with np.errstate(all="ignore"):
            assert_same(outcome(hypot, U, **values), outcome(through_python(hypot), U, **values))

    assert hypothesis is not None
    check()
