"""Argument binding and conversion of the seven functions.

Binding: positional or keyword, every parameter required, with fixed messages
for a wrong count, a missing parameter, a repeated or an unknown keyword, and
the type test of `solver`.  Conversion: in parameter order and before the body
runs, doubles through the interpreter's float conversion, ints as 32-bit
signed values.  Converted numbers are observed through what the functions do
with them: `rho` and `vd` through `imposedVelocity`, `nCells` through the
ghost rows that `computefluxO2` writes.
"""

import math
import re

import numpy as np
import pytest

import riemann_solver
from helpers import (
    FUNCTIONS,
    PARAMETERS,
    assert_same_bits,
    assert_same_result,
    frame_names,
    graded_state,
    parameter_kind,
    sample_arguments,
)
from helpers import stiffening_modulus as modulus


def value_id(value):
    """The repr of a parameter without a memory address in it, so that every
    worker process of a parallel run collects the same test ids."""
    return re.sub(r" at 0x[0-9a-fA-F]+", "", repr(value))


def valid_args(name):
    """Fresh valid arguments for `name`, as a dict in parameter order."""
    args = sample_arguments(name)
    assert list(args) == PARAMETERS[name]
    return args


def call(name, *args, **kwargs):
    return getattr(riemann_solver, name)(*args, **kwargs)


def assert_traced(excinfo, name):
    assert f"riemann_solver.{name}" in frame_names(excinfo)


def count_message(name, given):
    n = len(PARAMETERS[name])
    return f"{name}() takes exactly {n} positional argument{'' if n == 1 else 's'} ({given} given)"


# ---------------------------------------------------------------------------
# Counts
# ---------------------------------------------------------------------------
POSITIONAL_COUNTS = sorted(
    {(name, given) for name, p in PARAMETERS.items() for given in (0, len(p) - 1, len(p) + 1, len(p) + 3)}
)


@pytest.mark.parametrize("name,given", POSITIONAL_COUNTS)
def test_wrong_number_of_positional_arguments(route, name, given):
    values = list(valid_args(name).values())
    args = (values * 2 + [1.0] * 4)[:given]
    with pytest.raises(TypeError) as excinfo:
        call(name, *args)
    assert str(excinfo.value) == count_message(name, given)
    assert_traced(excinfo, name)


def test_count_message_examples():
    assert count_message("computeflux", 8) == (
        "computeflux() takes exactly 9 positional arguments (8 given)"
    )
    assert count_message("freeBoundary", 2) == (
        "freeBoundary() takes exactly 1 positional argument (2 given)"
    )
    with pytest.raises(TypeError, match=r"^freeBoundary\(\) takes exactly 1 positional argument \(2 given\)$"):
        riemann_solver.freeBoundary(np.ones(2), np.ones(2))
    with pytest.raises(TypeError, match=r"^computeflux\(\) takes exactly 9 positional arguments \(8 given\)$"):
        riemann_solver.computeflux(*list(valid_args("computeflux").values())[:8])


MISSING = [(name, position) for name, p in PARAMETERS.items() for position in range(len(p))]


@pytest.mark.parametrize("name,position", MISSING)
def test_missing_parameter_is_reported_at_its_position(route, name, position):
    # every other parameter given by keyword
    args = valid_args(name)
    del args[PARAMETERS[name][position]]
    with pytest.raises(TypeError) as excinfo:
        call(name, **args)
    assert str(excinfo.value) == count_message(name, position)
    assert_traced(excinfo, name)


@pytest.mark.parametrize("name", [f for f in FUNCTIONS if len(PARAMETERS[f]) > 1])
def test_missing_parameter_after_positional_ones(route, name):
    # the first parameters positionally, the one before the last by keyword,
    # the last one missing
    values = list(valid_args(name).values())
    n = len(values)
    with pytest.raises(TypeError) as excinfo:
        call(name, *values[: n - 2], **{PARAMETERS[name][n - 2]: values[n - 2]})
    assert str(excinfo.value) == count_message(name, n - 1)


def test_imposed_velocity_without_rho_reports_one_given(route):
    with pytest.raises(TypeError) as excinfo:
        riemann_solver.imposedVelocity(U=np.ones(3), vd=1.0)
    assert str(excinfo.value) == "imposedVelocity() takes exactly 3 positional arguments (1 given)"


# ---------------------------------------------------------------------------
# Keywords
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("name", FUNCTIONS)
def test_keywords_in_any_order_and_mixed_with_positions(route, name):
    reference = call(name, *valid_args(name).values())
    n = len(PARAMETERS[name])
    for k in range(n + 1):
        args = valid_args(name)
        values = list(args.values())
        rest = dict(reversed(list(args.items())[k:]))
        assert_same_result(call(name, *values[:k], **rest), reference)


def test_keyword_names_are_compared_by_value():
    # names built at run time are equal to the parameter names but not the
    # same string objects
    def built(text):
        return "".join(list(text))

    U = np.array([0.1, 3.0, 0.5])
    expected = riemann_solver.imposedVelocity(U, 2.0, 1.0)
    kwargs = {built("vd"): 1.0, built("U"): U, built("rho"): 2.0}
    assert_same_result(riemann_solver.imposedVelocity(**kwargs), expected)


MULTIPLE = [
    ("freeBoundary", 1, "U"),
    ("transmissiveBoundary", 1, "U"),
    ("imposedVelocity", 3, "U"),
    ("imposedVelocity", 2, "U"),
    ("imposedVelocity", 3, "vd"),
    ("computeflux", 9, "nCells"),
    ("computefluxO2", 11, "solver"),
    ("computefluxO2", 5, "rho"),
    ("computefluxpente", 7, "Uslopelimit"),
    ("computeLRFluxes", 5, "damagedTangentModulus"),
]


@pytest.mark.parametrize("name,positional,keyword", MULTIPLE)
def test_keyword_repeating_a_positional_argument(route, name, positional, keyword):
    args = valid_args(name)
    values = list(args.values())
    kwargs = dict(list(args.items())[positional:])
    kwargs[keyword] = args[keyword]
    with pytest.raises(TypeError) as excinfo:
        call(name, *values[:positional], **kwargs)
    assert str(excinfo.value) == f"{name}() got multiple values for keyword argument '{keyword}'"
    assert_traced(excinfo, name)


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("positional", ["all", "none"])
def test_unexpected_keyword(route, name, positional):
    args = valid_args(name)
    if positional == "all":
        with pytest.raises(TypeError) as excinfo:
            call(name, *args.values(), x=1)
    else:
        with pytest.raises(TypeError) as excinfo:
            call(name, **args, x=1)
    assert str(excinfo.value) == f"{name}() got an unexpected keyword argument 'x'"
    assert_traced(excinfo, name)


def test_keyword_names_are_case_sensitive():
    with pytest.raises(TypeError) as excinfo:
        riemann_solver.freeBoundary(u=np.ones(2))
    assert str(excinfo.value) == count_message("freeBoundary", 0)
    with pytest.raises(TypeError) as excinfo:
        riemann_solver.freeBoundary(U=np.ones(2), u=np.ones(2))
    assert str(excinfo.value) == "freeBoundary() got an unexpected keyword argument 'u'"


U3 = np.array([0.1, 3.0, 0.5])


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        # a missing parameter is found before a leftover keyword is examined
        ((U3,), {"x": 1}, count_message("imposedVelocity", 1)),
        ((U3,), {"rho": 1.0, "x": 1}, count_message("imposedVelocity", 2)),
        ((), {"U": U3, "vd": 1.0, "x": 1}, count_message("imposedVelocity", 1)),
        # too many positional arguments, whatever the keywords
        ((U3, 1.0, 1.0, 1.0), {"x": 1}, count_message("imposedVelocity", 4)),
        ((U3, 1.0, 1.0, 1.0), {"U": U3}, count_message("imposedVelocity", 4)),
        ((U3, 1.0, 1.0, 1.0), {}, count_message("imposedVelocity", 4)),
    ],
)
def test_order_of_binding_checks(route, args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        riemann_solver.imposedVelocity(*args, **kwargs)
    assert str(excinfo.value) == message
    assert_traced(excinfo, "imposedVelocity")


# ---------------------------------------------------------------------------
# solver
# ---------------------------------------------------------------------------
class StrSubclass(str):
    pass


@pytest.mark.parametrize("solver", [None, "", "HLL", "LR", "AS", "anything at all"])
def test_solver_accepts_none_and_any_str(route, solver):
    reference_args = valid_args("computefluxO2")
    reference = riemann_solver.computefluxO2(**reference_args)
    args = valid_args("computefluxO2")
    args["solver"] = solver
    assert_same_result(riemann_solver.computefluxO2(**args), reference)
    assert_same_bits(args["U"], reference_args["U"])


@pytest.mark.parametrize(
    "solver,type_name",
    [(b"HLL", "bytes"), (StrSubclass("HLL"), "StrSubclass"), (1, "int"), (bytearray(b"x"), "bytearray")],
)
def test_solver_of_another_type_is_refused_before_the_body(route, solver, type_name):
    args = valid_args("computefluxO2")
    U_before = args["U"].copy()
    args["solver"] = solver
    with pytest.raises(TypeError) as excinfo:
        riemann_solver.computefluxO2(**args)
    assert str(excinfo.value) == (
        f"Argument 'solver' has incorrect type (expected str, got {type_name})"
    )
    assert_traced(excinfo, "computefluxO2")
    # the ghost rows were not written
    assert_same_bits(args["U"], U_before)


def test_solver_is_tested_after_every_conversion(route):
    args = valid_args("computefluxO2")
    args["limiter"] = "1"
    args["solver"] = b"HLL"
    with pytest.raises(TypeError, match="^an integer is required$"):
        riemann_solver.computefluxO2(**args)


# ---------------------------------------------------------------------------
# Conversion order and timing
# ---------------------------------------------------------------------------
class BadDouble:
    def __init__(self, name):
        self.name = name

    def __float__(self):
        raise ValueError(f"bad double {self.name}")


class BadInt:
    def __init__(self, name):
        self.name = name

    def __int__(self):
        raise ValueError(f"bad int {self.name}")


def bad_value(name, parameter):
    k = parameter_kind(name, parameter)
    if k == "view1":
        return np.zeros((2, 2)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"
    if k == "view2":
        if parameter == "U":
            return np.zeros(3), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"
        return np.zeros((2, 2, 2)), ValueError, "Buffer has wrong number of dimensions (expected 2, got 3)"
    if k == "double":
        return BadDouble(parameter), ValueError, f"bad double {parameter}"
    if k == "int":
        return BadInt(parameter), ValueError, f"bad int {parameter}"
    if k == "solver":
        return b"x", TypeError, "Argument 'solver' has incorrect type (expected str, got bytes)"
    return None


FIRST_BAD = [
    (name, i)
    for name, params in PARAMETERS.items()
    for i, p in enumerate(params)
    if parameter_kind(name, p) != "law"
]


class Recorder:
    """Stands in for NumPy and the material law and notes every use."""

    def __init__(self):
        self.used = []

    def __getattr__(self, attr):
        self.used.append(("np", attr))
        return getattr(np, attr)

    def modulus(self, D, eps):
        self.used.append(("modulus", D, eps))
        return modulus(D, eps)


@pytest.mark.parametrize("name,first", FIRST_BAD)
def test_first_unconvertible_argument_decides_and_nothing_runs(monkeypatch, name, first):
    function = getattr(riemann_solver, name)
    recorder = Recorder()
    monkeypatch.setattr(riemann_solver, "np", recorder)
    kernel_calls = []
    monkeypatch.setattr(riemann_solver, "computefluxpente", lambda *a: kernel_calls.append(a))
    args = valid_args(name)
    if "damagedTangentModulus" in args:
        args["damagedTangentModulus"] = recorder.modulus
    before = {k: v.copy() for k, v in args.items() if isinstance(v, np.ndarray)}
    expected = None
    for parameter in PARAMETERS[name][first:]:
        bad = bad_value(name, parameter)
        if bad is None:
            continue
        args[parameter] = bad[0]
        if expected is None:
            expected = bad[1:]
    with pytest.raises(expected[0]) as excinfo:
        function(*args.values())
    assert str(excinfo.value) == expected[1]
    assert_traced(excinfo, name)
    assert recorder.used == []
    assert kernel_calls == []
    for k, v in before.items():
        if isinstance(args[k], np.ndarray) and args[k].shape == v.shape:
            assert_same_bits(args[k], v)


@pytest.mark.parametrize(
    "parameter,value,error,message",
    [
        ("dt", "0.1", TypeError, "must be real number, not str"),
        ("dt", None, TypeError, "must be real number, not NoneType"),
        ("nCells", "2", TypeError, "an integer is required"),
        ("nCells", None, TypeError, "an integer is required"),
        ("nCells", 2**31, OverflowError, "value too large to convert to int"),
        ("vd", [0.3], TypeError, "must be real number, not list"),
        ("vd", "fast", TypeError, "must be real number, not str"),
    ],
)
def test_unused_arguments_of_computeflux_are_still_converted(route, parameter, value, error, message):
    calls = []

    def recording(D, eps):
        calls.append((D, eps))
        return modulus(D, eps)

    args = valid_args("computeflux")
    args["damagedTangentModulus"] = recording
    args[parameter] = value
    with pytest.raises(error) as excinfo:
        riemann_solver.computeflux(**args)
    assert str(excinfo.value) == message
    assert_traced(excinfo, "computeflux")
    assert calls == []


def test_conversion_comes_before_any_name_lookup(monkeypatch):
    # with np gone, a bad rho still fails its conversion, not the lookup
    monkeypatch.delattr(riemann_solver, "np")
    with pytest.raises(TypeError, match="^must be real number, not str$"):
        riemann_solver.imposedVelocity(np.array([0.1, 3.0]), "2.0", 1.0)
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        riemann_solver.imposedVelocity(np.array([0.1, 3.0]), 2.0, 1.0)


# ---------------------------------------------------------------------------
# Doubles, seen through imposedVelocity: component 1 of the result is
# (rho + rho) * vd - U[1]
# ---------------------------------------------------------------------------
class WithFloat:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class WithIndex:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


DOUBLES = [
    (0.1, 0.1),
    (1, 1.0),
    (-7, -7.0),
    (2**53 + 1, float(2**53 + 1)),
    (True, 1.0),
    (False, 0.0),
    (np.float64(0.3), 0.3),
    (np.float32(0.1), float(np.float32(0.1))),
    (np.float16(0.1), float(np.float16(0.1))),
    (np.int64(7), 7.0),
    (np.uint8(200), 200.0),
    (WithFloat(2.5), 2.5),
    (WithFloat(-1.0), -1.0),
    (WithIndex(3), 3.0),
    (-1.0, -1.0),
    (-0.0, -0.0),
    (math.inf, math.inf),
    (-math.inf, -math.inf),
    (5e-324, 5e-324),
]


def double_via_rho(value):
    # (rho + rho) * 1.0 - 0.0 = 2 rho exactly
    r = riemann_solver.imposedVelocity(np.array([0.0, 0.0]), value, 1.0)
    return r[1] / 2.0


def double_via_vd(value):
    # (0.5 + 0.5) * vd - (+0.0) = vd exactly (-0.0 stays -0.0)
    r = riemann_solver.imposedVelocity(np.array([0.0, 0.0]), 0.5, value)
    return r[1]


@pytest.mark.parametrize("value,expected", DOUBLES, ids=value_id)
def test_double_conversion(route, value, expected):
    assert_same_bits(np.float64(double_via_vd(value)), np.float64(expected))
    if math.isfinite(expected) and expected != 0.0 and abs(expected) > 1e-300:
        assert double_via_rho(value) == expected


def test_double_nan_is_taken_as_it_is(route):
    assert math.isnan(double_via_vd(math.nan))
    assert math.isnan(double_via_rho(math.nan))


class FloatReturnsInt:
    def __float__(self):
        return 1


DOUBLE_FAILURES = ["2.0", None, [1.0], 1j, b"1", FloatReturnsInt(), 2**1100, np.array([1.0, 2.0]), object()]


@pytest.mark.parametrize("value", DOUBLE_FAILURES, ids=value_id)
@pytest.mark.parametrize("position", ["rho", "vd"])
def test_double_conversion_failures_are_the_interpreters(route, value, position):
    with pytest.raises(Exception) as reference:
        math.fabs(value)
    args = dict(U=np.array([0.1, 3.0]), rho=2.0, vd=1.0)
    args[position] = value
    with pytest.raises(Exception) as excinfo:
        riemann_solver.imposedVelocity(**args)
    assert type(excinfo.value) is type(reference.value)
    assert str(excinfo.value) == str(reference.value)
    assert_traced(excinfo, "imposedVelocity")


def test_double_conversion_passes_the_raised_exception_on_unchanged(route):
    raised = LookupError("from __float__")

    class Raising:
        def __float__(self):
            raise raised

    with pytest.raises(LookupError) as excinfo:
        riemann_solver.imposedVelocity(np.array([0.1, 3.0]), Raising(), 1.0)
    assert excinfo.value is raised
    assert_traced(excinfo, "imposedVelocity")


# ---------------------------------------------------------------------------
# Ints, seen through nCells of computefluxO2: ghost rows nCells + 2 and
# nCells + 3 are rewritten in the caller's array
# ---------------------------------------------------------------------------
def second_order(nCells, limiter=1, rows=14):
    U = graded_state(rows)
    fR, fL = riemann_solver.computefluxO2(U, 1.2, 2.0, 0.7, modulus, 0.1, 0.5, nCells, 0.3, limiter, None)
    return U, fR, fL


def assert_same_second_order(a, b):
    for x, y in zip(a, b):
        assert_same_bits(x, y)


class WithInt:
    def __init__(self, v):
        self.v = v

    def __int__(self):
        return self.v


class IntSubclass(int):
    def __int__(self):
        return 99


INTS = [
    (10.9, 10),
    (10.0, 10),
    (10.5, 10),
    (-2.5, -2),
    (-2.9, -2),
    (True, 1),
    (np.int32(10), 10),
    (np.int64(10), 10),
    (np.uint8(10), 10),
    (np.float64(10.9), 10),
    (np.float32(10.5), 10),
    (WithInt(10), 10),
    (IntSubclass(10), 10),  # an int is taken by value, not through __int__
]


def test_int_reference_values_differ(route):
    # the observation distinguishes the counts used below
    U10 = second_order(10)[0]
    for other in (9, 1, -2, 99 % 14):
        assert not np.array_equal(second_order(other)[0], U10)


@pytest.mark.parametrize("value,expected", INTS, ids=value_id)
def test_int_conversion(route, value, expected):
    assert_same_second_order(second_order(value), second_order(expected))


def test_int_limits_pass_conversion(route):
    # the largest and smallest ints are accepted; they then address rows
    # that do not exist
    for value in (2**31 - 1, -(2**31)):
        with pytest.raises(IndexError, match=r"^Out of bounds on buffer access \(axis 0\)$"):
            second_order(value)


@pytest.mark.parametrize("value", ["10", None, [10], b"10", 1j, object()], ids=value_id)
def test_int_without_integer_conversion(route, value):
    with pytest.raises(TypeError) as excinfo:
        second_order(value)
    assert str(excinfo.value) == "an integer is required"
    assert_traced(excinfo, "computefluxO2")


@pytest.mark.parametrize(
    "value", [2**31, -(2**31) - 1, 2**64, -(2**70), 2.0**31, -(2.0**31) - 1, np.int64(2**31), 1e300],
    ids=value_id,
)
def test_int_out_of_range(route, value):
    U = graded_state(14)
    before = U.copy()
    with pytest.raises(OverflowError) as excinfo:
        riemann_solver.computefluxO2(U, 1.2, 2.0, 0.7, modulus, 0.1, 0.5, value, 0.3, 1, None)
    assert str(excinfo.value) == "value too large to convert to int"
    assert_traced(excinfo, "computefluxO2")
    assert_same_bits(U, before)


class IntReturnsStr:
    def __int__(self):
        return "10"


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, IntReturnsStr()], ids=value_id)
def test_int_conversion_errors_of_the_interpreter(route, value):
    with pytest.raises(Exception) as reference:
        int(value)
    with pytest.raises(Exception) as excinfo:
        second_order(value)
    assert type(excinfo.value) is type(reference.value)
    assert str(excinfo.value) == str(reference.value)
    assert_traced(excinfo, "computefluxO2")


def test_int_conversion_passes_the_raised_exception_on_unchanged(route):
    raised = LookupError("from __int__")

    class Raising:
        def __int__(self):
            raise raised

    with pytest.raises(LookupError) as excinfo:
        second_order(Raising())
    assert excinfo.value is raised


@pytest.mark.parametrize("value,expected", [(1.7, 1), (2.2, 2), (np.int8(2), 2), (True, 1)], ids=value_id)
def test_limiter_is_converted_like_an_int(route, value, expected):
    assert_same_second_order(second_order(10, limiter=value), second_order(10, limiter=expected))


def test_limiter_failures(route):
    with pytest.raises(TypeError, match="^an integer is required$"):
        second_order(10, limiter="1")
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        second_order(10, limiter=2**31)
