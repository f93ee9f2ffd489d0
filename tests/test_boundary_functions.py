"""Ghost states of one cell: transmissiveBoundary, freeBoundary, imposedVelocity.

Each copies its argument with `np.copy` (looked up in the module namespace
at call time), writes into the copy only and returns it as a view object.
"""

import builtins
import math
import struct

import numpy as np
import pytest

import riemann_solver
from helpers import (
    CELL_CALLS,
    CELL_RHO,
    CELL_VD,
    assert_same_bits,
    frame_names,
    numpy_namespace,
    raw_bits,
)

SIGN = np.uint64(1 << 63)
# NaNs are compared by raw_bits, sign and payload included: no arithmetic
# touches them here, they are copied or have their sign flipped.


def expected_of(name, U):
    """The ghost state the text prescribes, built with Python floats."""
    U = np.array(U, dtype=float)
    if name == "freeBoundary":
        U.view(np.uint64)[0] ^= SIGN
    elif name == "imposedVelocity":
        U[1] = (CELL_RHO + CELL_RHO) * CELL_VD - float(U[1])
    return U


def payload_nan(sign=False):
    return struct.unpack("<d", struct.pack("<Q", (0xFFF8 if sign else 0x7FF8) << 48 | 0xBEEF))[0]


# ---------------------------------------------------------------------------
# Examples
# ---------------------------------------------------------------------------
def test_transmissive_copies_the_state_into_a_new_array(route):
    U = np.array([1.0, 2.0, 3.0])
    Ug = riemann_solver.transmissiveBoundary(U)
    assert_same_bits(np.asarray(Ug), np.array([1.0, 2.0, 3.0]))
    assert not np.shares_memory(np.asarray(Ug), U)
    Ug[0] = 100.0
    np.asarray(Ug)[1] = 200.0
    assert U.tolist() == [1.0, 2.0, 3.0]


@pytest.mark.parametrize(
    "U,expected",
    [
        ([2.0, 5.0, 7.0], [-2.0, 5.0, 7.0]),
        ([0.0, 1.0], [-0.0, 1.0]),
        ([-0.0, 1.0], [0.0, 1.0]),
        ([-3.5], [3.5]),
        ([math.inf, 0.0], [-math.inf, 0.0]),
        ([5e-324, 2.0], [-5e-324, 2.0]),
    ],
)
def test_free_flips_the_sign_of_component_0(route, U, expected):
    source = np.array(U)
    result = riemann_solver.freeBoundary(source)
    assert_same_bits(np.asarray(result), np.array(expected))
    assert_same_bits(source, np.array(U))


def test_free_flips_only_the_sign_bit_of_a_nan(route):
    for nan in (payload_nan(), payload_nan(sign=True)):
        source = np.array([nan, nan])
        result = np.asarray(riemann_solver.freeBoundary(source))
        assert raw_bits(result)[0] == raw_bits(source)[0] ^ SIGN
        assert raw_bits(result)[1] == raw_bits(source)[1]


@pytest.mark.parametrize(
    "U,rho,vd,expected",
    [
        ([0.1, 3.0, 0.5], 2.0, 1.0, [0.1, 1.0, 0.5]),
        ([0.1, 3.0, 0.5], 2.0, 0.0, [0.1, -3.0, 0.5]),
        ([0.1, 3.0], 1.5, 1.0, [0.1, 0.0]),  # w - U[1] is +0.0, not -0.0
        ([0.1, 0.0], 1.5, -0.0, [0.1, -0.0]),  # -0.0 - 0.0
        ([0.1, -0.0], 1.5, 0.0, [0.1, 0.0]),
        ([0.0, 0.0], 1e308, 0.5, [0.0, math.inf]),  # rho + rho first, then times vd
        ([0.0, 1.0], 0.75, 1e308, [0.0, 1.5e308 - 1.0]),
        ([0.0, 2.0, 7.0, 8.0], 0.5, 3.0, [0.0, 1.0, 7.0, 8.0]),
    ],
)
def test_imposed_velocity_examples(route, U, rho, vd, expected):
    source = np.array(U)
    result = riemann_solver.imposedVelocity(source, rho, vd)
    assert_same_bits(np.asarray(result), np.array(expected))
    assert_same_bits(source, np.array(U))


def test_imposed_velocity_mean_momentum(route):
    # ghost and interior momentum average to rho * vd
    rng = np.random.default_rng(7)
    for _ in range(50):
        U = rng.normal(size=4)
        rho, vd = float(rng.uniform(0.5, 3.0)), float(rng.normal())
        Ug = riemann_solver.imposedVelocity(U, rho, vd)
        assert math.isclose((Ug[1] + U[1]) / 2, rho * vd, rel_tol=1e-12, abs_tol=1e-12)


@pytest.mark.parametrize("name", CELL_CALLS)
def test_random_states_bitwise(route, name):
    rng = np.random.default_rng(11)
    for n in (1, 2, 3, 6, 9):
        if name == "imposedVelocity" and n < 2:
            continue
        U = rng.normal(scale=10.0, size=n)
        U[rng.random(n) < 0.2] = -0.0
        before = U.copy()
        result = CELL_CALLS[name](U)
        assert_same_bits(np.asarray(result), expected_of(name, before))
        assert_same_bits(U, before)


@pytest.mark.parametrize("name", CELL_CALLS)
def test_special_values_are_carried_through(route, name):
    U = np.array([payload_nan(), 1.0, -0.0, math.inf, 5e-324, payload_nan(sign=True)])
    before = U.copy()
    result = CELL_CALLS[name](U)
    assert_same_bits(U, before)
    got = raw_bits(np.asarray(result))
    expected = raw_bits(expected_of(name, before))
    assert got[0] == expected[0]
    np.testing.assert_array_equal(got[2:], expected[2:])


# ---------------------------------------------------------------------------
# The result
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("name", CELL_CALLS)
def test_result_is_a_view_object_over_a_fresh_array(route, name):
    U = np.array([0.1, 3.0, 0.5])
    first = CELL_CALLS[name](U)
    second = CELL_CALLS[name](U)
    a, b = np.asarray(first), np.asarray(second)
    assert not np.shares_memory(a, U)
    assert not np.shares_memory(a, b)
    assert first.shape == (3,) and first.ndim == 1 and first.itemsize == 8
    assert len(first) == 3 and type(first[1]) is float
    with pytest.raises(AttributeError):
        first.shape = (1,)
    first[2] = 42.0
    assert second[2] == 0.5 and U[2] == 0.5


@pytest.mark.parametrize("name", CELL_CALLS)
def test_keyword_call_gives_the_same_result(route, name):
    U = np.array([0.1, 3.0, 0.5])
    f = getattr(riemann_solver, name)
    if name == "imposedVelocity":
        a, b = f(U, 2.0, 1.0), f(vd=1.0, rho=2.0, U=U)
    else:
        a, b = f(U), f(U=U)
    assert_same_bits(np.asarray(a), np.asarray(b))


def test_transmissive_of_an_empty_state(route):
    result = riemann_solver.transmissiveBoundary(np.zeros(0))
    assert len(result) == 0 and result.shape == (0,)
    assert np.asarray(result).shape == (0,)


# ---------------------------------------------------------------------------
# Failures
# ---------------------------------------------------------------------------
@pytest.mark.parametrize(
    "name,U",
    [
        ("freeBoundary", []),
        ("imposedVelocity", []),
        ("imposedVelocity", [3.0]),
    ],
)
def test_too_short_state(route, name, U):
    source = np.array(U, dtype=float)
    with pytest.raises(IndexError) as excinfo:
        CELL_CALLS[name](source)
    assert str(excinfo.value) == "Out of bounds on buffer access (axis 0)"
    assert f"riemann_solver.{name}" in frame_names(excinfo)
    assert_same_bits(source, np.array(U, dtype=float))


@pytest.mark.parametrize("name", CELL_CALLS)
def test_none_reaches_np_copy_and_fails_there_or_at_its_conversion(route, name):
    # np.copy(None) is an array without axes
    with pytest.raises(ValueError) as excinfo:
        CELL_CALLS[name](None)
    assert str(excinfo.value) == "Buffer has wrong number of dimensions (expected 1, got 0)"
    assert f"riemann_solver.{name}" in frame_names(excinfo)


@pytest.mark.parametrize("name", CELL_CALLS)
def test_two_axis_state_is_refused(route, name):
    with pytest.raises(ValueError) as excinfo:
        CELL_CALLS[name](np.zeros((2, 3)))
    assert str(excinfo.value) == "Buffer has wrong number of dimensions (expected 1, got 2)"


# ---------------------------------------------------------------------------
# np.copy, looked up at call time
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("name", CELL_CALLS)
def test_np_rebound_to_none(monkeypatch, name):
    monkeypatch.setattr(riemann_solver, "np", None)
    with pytest.raises(AttributeError) as excinfo:
        CELL_CALLS[name](np.array([0.1, 3.0, 0.5]))
    assert str(excinfo.value) == "'NoneType' object has no attribute 'copy'"
    assert f"riemann_solver.{name}" in frame_names(excinfo)


@pytest.mark.parametrize("name", CELL_CALLS)
def test_np_deleted(monkeypatch, name):
    monkeypatch.delattr(riemann_solver, "np")
    with pytest.raises(NameError) as excinfo:
        CELL_CALLS[name](np.array([0.1, 3.0, 0.5]))
    assert str(excinfo.value) == "name 'np' is not defined"
    assert f"riemann_solver.{name}" in frame_names(excinfo)


@pytest.mark.parametrize("name", CELL_CALLS)
def test_np_deleted_falls_back_to_the_builtins(monkeypatch, name):
    seen = []

    def copy(U):
        seen.append(U)
        return np.copy(U)

    monkeypatch.delattr(riemann_solver, "np")
    monkeypatch.setattr(builtins, "np", numpy_namespace(copy=copy), raising=False)
    U = np.array([0.1, 3.0, 0.5])
    result = CELL_CALLS[name](U)
    assert len(seen) == 1
    assert_same_bits(np.asarray(result), expected_of(name, U))


@pytest.mark.parametrize("name", CELL_CALLS)
def test_copy_is_called_once_with_the_argument_and_its_result_is_returned(monkeypatch, name):
    seen = []
    made = []

    def copy(U):
        seen.append(U)
        c = np.copy(U)
        made.append(c)
        return c

    monkeypatch.setattr(riemann_solver, "np", numpy_namespace(copy=copy))
    U = np.array([0.1, 3.0, 0.5])
    result = CELL_CALLS[name](U)
    assert len(seen) == 1
    # the argument reaches np.copy as a view of the caller's memory
    assert np.shares_memory(np.asarray(seen[0]), U)
    # the result is the copy, written in place
    assert np.shares_memory(np.asarray(result), made[0])
    assert_same_bits(made[0], expected_of(name, U))
    assert U.tolist() == [0.1, 3.0, 0.5]


@pytest.mark.parametrize("name", CELL_CALLS)
def test_numpys_own_copy_is_looked_up_at_call_time(monkeypatch, name):
    # replacing the function inside NumPy itself, after a first call
    U = np.array([0.1, 3.0, 0.5])
    CELL_CALLS[name](U)
    seen = []
    real_copy = np.copy

    def copy(a):
        seen.append(a)
        return real_copy(a) * 2.0

    monkeypatch.setattr(np, "copy", copy)
    result = np.asarray(CELL_CALLS[name](U))
    assert len(seen) == 1
    # the copy holds doubled values; the one written component is computed
    # from the argument itself
    expected = U * 2.0
    written = expected_of(name, U)
    if name == "freeBoundary":
        expected[0] = written[0]
    elif name == "imposedVelocity":
        expected[1] = written[1]
    assert_same_bits(result, expected)
    monkeypatch.undo()
    assert_same_bits(np.asarray(CELL_CALLS[name](U)), expected_of(name, U))


def test_rebinding_np_takes_effect_at_the_next_call(monkeypatch):
    U = np.array([0.1, 3.0, 0.5])
    assert np.asarray(riemann_solver.transmissiveBoundary(U)).tolist() == [0.1, 3.0, 0.5]
    monkeypatch.setattr(riemann_solver, "np", numpy_namespace(copy=lambda U: np.array([7.0, 8.0])))
    assert np.asarray(riemann_solver.transmissiveBoundary(U)).tolist() == [7.0, 8.0]
    monkeypatch.undo()
    assert np.asarray(riemann_solver.transmissiveBoundary(U)).tolist() == [0.1, 3.0, 0.5]


@pytest.mark.parametrize(
    "made,error,message",
    [
        (lambda: np.zeros(3, dtype=np.float32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (lambda: np.zeros((3, 1)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (lambda: [0.0, 0.0, 0.0], TypeError, "a bytes-like object is required, not 'list'"),
        (lambda: np.broadcast_to(np.float64(0.0), (3,)), ValueError, "buffer source array is read-only"),
        (lambda: None, ValueError, None),  # None is the unset view: fails at the first write
    ],
    ids=["float32", "2-d", "list", "read-only", "None"],
)
@pytest.mark.parametrize("name", CELL_CALLS)
def test_result_of_copy_is_converted_to_a_one_axis_view(monkeypatch, name, made, error, message):
    monkeypatch.setattr(riemann_solver, "np", numpy_namespace(copy=lambda U: made()))
    U = np.array([0.1, 3.0, 0.5])
    if message is None:
        if name == "transmissiveBoundary":
            # no element is written: the unset view is returned as None
            assert riemann_solver.transmissiveBoundary(U) is None
            return
        error, message = IndexError, "Out of bounds on buffer access (axis 0)"
    with pytest.raises(error) as excinfo:
        CELL_CALLS[name](U)
    assert str(excinfo.value) == message
    assert f"riemann_solver.{name}" in frame_names(excinfo)


@pytest.mark.parametrize("name,length", [("freeBoundary", 0), ("imposedVelocity", 1)])
def test_copy_too_short_for_the_write(monkeypatch, name, length):
    monkeypatch.setattr(riemann_solver, "np", numpy_namespace(copy=lambda U: np.zeros(length)))
    with pytest.raises(IndexError) as excinfo:
        CELL_CALLS[name](np.array([0.1, 3.0, 0.5]))
    assert str(excinfo.value) == "Out of bounds on buffer access (axis 0)"


def test_copy_raising_propagates_unchanged(monkeypatch):
    raised = LookupError("copy failed")

    def copy(U):
        raise raised

    monkeypatch.setattr(riemann_solver, "np", numpy_namespace(copy=copy))
    for name, f in CELL_CALLS.items():
        with pytest.raises(LookupError) as excinfo:
            f(np.array([0.1, 3.0, 0.5]))
        assert excinfo.value is raised
        assert f"riemann_solver.{name}" in frame_names(excinfo)
