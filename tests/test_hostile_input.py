"""Property-based tests: the seven functions called with arbitrary arguments.

Whatever comes in (None, numbers, strings, lists, standard-library arrays,
memory views, NumPy arrays of any element type, byte order, number of axes,
strides, read-only or empty, huge cell counts, NaN and infinities, odd
material laws, a hostile `np` or kernel binding), a call either returns what
the function returns or raises one of the exceptions its failure rules
allow.  It never raises SystemError, never crashes, never changes the
caller's arrays where it must not, and leaves the module working.

For float states of any layout and any values, the outcome (result bits, or
the kind of exception, and the state as the call left it) is that of the
plain-Python model of tests/reference.py.

The number of examples comes from a Hypothesis profile: "hostile" for the
normal suite (few examples, always the same ones), "fuzz" for long runs
(HYPOTHESIS_PROFILE=fuzz, as tools/fuzz.sh sets it; FUZZ_EXAMPLES examples
per test).
"""

import array
import decimal
import functools
import fractions
import math
import os
import re
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import reference as ref
import riemann_solver as rs
from helpers import (
    CELL_FUNCTIONS,
    FLUX_FUNCTIONS,
    FUNCTIONS,
    PARAMETERS,
    arguments_of,
    bits,
    call_with,
    model_state,
    numpy_namespace,
    parameter_kind,
    same_bits,
    uniform_state,
)
from helpers import softening_modulus as well_behaved

_SUPPRESSED = [HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
               HealthCheck.data_too_large, HealthCheck.filter_too_much]
settings.register_profile("hostile", max_examples=200, deadline=None, derandomize=True,
                          suppress_health_check=_SUPPRESSED)
settings.register_profile("fuzz", max_examples=int(os.environ.get("FUZZ_EXAMPLES", "20000")),
                          deadline=None, suppress_health_check=_SUPPRESSED, print_blob=True)
PROFILE = os.environ.get("HYPOTHESIS_PROFILE")
PROFILE = settings.get_profile(PROFILE if PROFILE in ("hostile", "fuzz") else "hostile")

pytestmark = [
    pytest.mark.filterwarnings("ignore::RuntimeWarning"),
    pytest.mark.filterwarnings("ignore::DeprecationWarning"),
]

# What the failure rules let through: the interpreter's and NumPy's own
# errors of conversion, indexing, arithmetic and buffer export, the module's
# bounds and division errors, and whatever the caller's own code raises.
ALLOWED = (TypeError, ValueError, IndexError, ZeroDivisionError, OverflowError, BufferError,
           MemoryError)


KERNEL = rs.computefluxpente


class HostileError(Exception):
    """Raised by the hostile callables of these tests."""


# ---------------------------------------------------------------------------
# Values
# ---------------------------------------------------------------------------
SPECIAL_FLOATS = [0.0, -0.0, math.nan, math.inf, -math.inf, 1e300, -1e300, 5e-324, 1.0, -1.0, 0.5]
moderate = st.floats(-4.0, 4.0, allow_nan=False, allow_infinity=False)
any_float = st.one_of(moderate, st.sampled_from(SPECIAL_FLOATS), st.floats())


class Odd:
    """A number-like object whose conversions misbehave as told."""

    def __init__(self, how):
        self.how = how

    def __float__(self):
        if self.how == "float raises":
            raise HostileError("__float__")
        if self.how == "float returns str":
            return "1.0"
        return 1.5

    def __index__(self):
        if self.how == "index raises":
            raise HostileError("__index__")
        return 3

    def __int__(self):
        if self.how == "int raises":
            raise HostileError("__int__")
        if self.how == "int returns float":
            return 2.5
        if self.how == "int returns bool":
            return True
        return 3

    def __repr__(self):
        return f"Odd({self.how!r})"


class OnlyIndex:
    def __index__(self):
        return 2


class StrSubclass(str):
    pass


ODD = st.sampled_from(["fine", "float raises", "float returns str", "index raises", "int raises",
                       "int returns float", "int returns bool"]).map(Odd)
INTS = st.one_of(
    st.integers(-12, 12),
    st.sampled_from([2**31 - 1, -(2**31), 2**31, -(2**31) - 1, 2**63, -(2**63), 2**64, 10**30]),
    st.integers(),
)
NUMBERISH = st.one_of(
    any_float,
    INTS,
    st.booleans(),
    st.none(),
    st.text(max_size=3),
    st.sampled_from([b"1", bytearray(b"1"), [1.0], (1.0,), {}, 1 + 2j, object(), OnlyIndex()]),
    st.builds(np.float64, any_float),
    st.builds(np.float32, moderate),
    st.sampled_from([np.int64(7), np.int64(2**40), np.uint64(2**63), np.bool_(True), np.array(2.0),
                     np.array([1.0]), np.array([1.0, 2.0])]),
    st.builds(decimal.Decimal, st.sampled_from(["1.5", "NaN", "-Infinity", "1e400"])),
    st.builds(fractions.Fraction, st.integers(-5, 5), st.integers(1, 5)),
    ODD,
)

DTYPES = [np.float64, ">f8", np.float32, np.float16, np.longdouble, np.int8, np.int32, np.int64,
          np.uint8, np.uint64, np.bool_, np.complex64, np.complex128, object, "U2", "S2",
          "M8[s]", "m8[s]", [("a", "<f8")], [("a", "<f8"), ("b", "<f8")], "V8"]

float_cells = st.one_of(moderate, st.sampled_from(SPECIAL_FLOATS))


@functools.lru_cache(maxsize=None)
def float_arrays(min_dims=0, max_dims=3, max_side=7, min_side=0):
    return hnp.arrays(
        np.float64,
        hnp.array_shapes(min_dims=min_dims, max_dims=max_dims, min_side=min_side, max_side=max_side),
        elements=float_cells,
    )


LAYOUTS = ["plain", "fortran", "reversed", "strided", "transposed", "unaligned", "zero stride"]


def laid_out(base, layout):
    """A writable float64 array with the values of `base` in the given
    layout; made afresh at each call, so two calls give equal but separate
    arrays."""
    a = np.array(base, dtype=np.float64)
    if a.ndim == 0 or layout == "plain":
        return a
    if layout == "fortran":
        return np.asfortranarray(a)
    if layout == "reversed":
        return a[::-1].copy()[::-1]
    if layout == "strided":
        big = np.zeros(tuple(2 * n for n in a.shape[:-1]) + (3 * a.shape[-1],))
        view = big[tuple(slice(None, None, 2) for _ in a.shape[:-1]) + (slice(None, None, 3),)]
        view[...] = a
        return view
    if layout == "transposed":
        return a.T.copy().T
    if layout == "unaligned":
        buffer = bytearray(a.nbytes + 8)
        out = np.frombuffer(buffer, dtype=np.float64, count=a.size, offset=1).reshape(a.shape)
        out[...] = a
        return out
    if layout == "zero stride":  # every row is the same memory
        row = a[:1].copy()
        return np.lib.stride_tricks.as_strided(row, shape=a.shape, strides=(0,) + row.strides[1:])
    raise AssertionError(layout)


class PythonExporter:
    """An exporter written in Python (the buffer protocol of 3.12 on) that
    counts the buffers it has out and calls the module again while one of
    them is released."""

    def __init__(self, array):
        self.array = array
        self.exported = 0

    def __buffer__(self, flags):
        self.exported += 1
        return memoryview(self.array)

    def __release_buffer__(self, view):
        self.exported -= 1
        rs.freeBoundary(np.array([1.0, 2.0]))
        view.release()

    def __repr__(self):
        return f"PythonExporter({self.array!r})"


ARRAY_KINDS = st.sampled_from(["float64", "float64", "float64", "other dtype", "read-only",
                               "not an array", "list", "array.array", "memoryview", "view object",
                               "python exporter"])
LAYOUT_CHOICE = st.sampled_from(LAYOUTS)
DTYPE_CHOICE = st.sampled_from(DTYPES)
ANY_SHAPE = hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=6)
LISTS = st.lists(st.lists(moderate, max_size=6), max_size=6)
ARRAY_CODES = st.sampled_from("dfil")
FLOAT_LISTS = st.lists(moderate, max_size=8)
INT_LISTS = st.lists(st.integers(-9, 9), max_size=8)


@st.composite
def arrayish(draw, ndim_hint):
    """Anything that may be given for an array parameter."""
    kind = draw(ARRAY_KINDS)
    if kind == "float64":
        a = draw(float_arrays(min_dims=max(0, ndim_hint - 1), max_dims=min(3, ndim_hint + 1)))
        return laid_out(a, draw(LAYOUT_CHOICE))
    if kind == "other dtype":
        dtype = np.dtype(draw(DTYPE_CHOICE))
        shape = draw(ANY_SHAPE)
        if dtype.kind in "fiucb":
            return draw(float_arrays(min_dims=len(shape), max_dims=len(shape))).astype(dtype)
        return np.zeros(shape, dtype)
    if kind == "read-only":
        a = draw(float_arrays(min_dims=ndim_hint, max_dims=ndim_hint))
        a.flags.writeable = False
        return a
    if kind == "not an array":
        return draw(NUMBERISH)
    if kind == "list":
        return draw(LISTS)
    if kind == "array.array":
        code = draw(ARRAY_CODES)
        return array.array(code, draw(FLOAT_LISTS if code in "df" else INT_LISTS))
    if kind == "memoryview":
        a = draw(float_arrays(min_dims=1, max_dims=2, min_side=1))
        m = memoryview(bytearray(a.tobytes())).cast("B").cast("d", a.shape)
        return m if draw(st.booleans()) else m.toreadonly()
    if kind == "python exporter":
        a = draw(float_arrays(min_dims=ndim_hint, max_dims=ndim_hint))
        return PythonExporter(laid_out(a, draw(LAYOUT_CHOICE)))
    # A view object made by the module itself (one axis).
    a = draw(float_arrays(min_dims=1, max_dims=1))
    return rs.transmissiveBoundary(a)


def raising_law(D, eps):
    raise HostileError("law")


LAWS = {
    "well behaved": well_behaved,
    "raises": raising_law,
    "None": lambda D, eps: None,
    "str": lambda D, eps: "x",
    "nan": lambda D, eps: math.nan,
    "infinity": lambda D, eps: math.inf,
    "negative": lambda D, eps: -1.0,
    "zero": lambda D, eps: 0,
    "array": lambda D, eps: np.array([1.0, 2.0]),
    "complex": lambda D, eps: 1j,
    "huge int": lambda D, eps: 10**400,
    "numpy float32": lambda D, eps: np.float32(2.0),
    "builtin max": max,
    "wrong arity": lambda D: 1.0,
    "not callable": None,
    "an int": 3,
}
law_strategy = st.sampled_from(sorted(LAWS)).map(LAWS.__getitem__)

SOLVERS = st.one_of(st.none(), st.text(max_size=4), st.sampled_from([b"HLL", 1, StrSubclass("HLL")]))


ARGUMENTS = {"view1": arrayish(1), "view2": arrayish(2), "law": law_strategy, "solver": SOLVERS,
             "double": NUMBERISH, "int": NUMBERISH}
BINDINGS = st.sampled_from(["positional", "positional", "keywords", "mixed", "missing",
                            "extra positional", "unknown keyword", "repeated keyword"])


@st.composite
def calls(draw, name):
    """(args, kwargs, how) for one call of `name`; `how` says whether the
    arguments bind."""
    values = [draw(ARGUMENTS[parameter_kind(name, p)]) for p in PARAMETERS[name]]
    parameters = PARAMETERS[name]
    binding = draw(BINDINGS)
    if binding == "positional":
        return values, {}, "binds"
    split = draw(st.integers(0, len(values))) if binding != "keywords" else 0
    args, kwargs = values[:split], dict(zip(parameters[split:], values[split:]))
    if binding in ("keywords", "mixed"):
        return args, kwargs, "binds"
    if binding == "missing":
        if not kwargs:
            return values[:-1], {}, "fails"
        del kwargs[draw(st.sampled_from(sorted(kwargs)))]
        return args, kwargs, "fails"
    if binding == "extra positional":
        return values + [None], {}, "fails"
    if binding == "unknown keyword":
        kwargs["u"] = 1.0
        return args, kwargs, "fails"
    if not args:
        return [values[0]], {parameters[0]: values[0]}, "fails"
    kwargs[parameters[0]] = values[0]
    return args, kwargs, "fails"


def snapshot(value):
    """A copy of the contents of an array-like argument, or None."""
    if isinstance(value, PythonExporter):
        value = value.array
    if isinstance(value, np.ndarray) and value.dtype.kind in "fiucb":
        return np.array(value, copy=True)
    if isinstance(value, (array.array, memoryview)):
        return bytes(value)
    return None


def same_contents(before, value):
    if isinstance(value, PythonExporter):
        value = value.array
    if isinstance(before, np.ndarray):
        after = np.array(value, copy=True)
        return before.shape == after.shape and before.tobytes() == after.tobytes()
    return before == bytes(value)


def plain_int(value):
    """The cell count a plain number stands for, or None."""
    if isinstance(value, (int, float, np.integer, np.floating)):
        try:
            n = int(value)
        except (ValueError, OverflowError):
            return None
        return n if -(2**31) <= n < 2**31 else None
    return None


def ghost_rows(U, n_cells):
    """Rows the second-order driver may write: 0, 1, nCells + 2, nCells + 3,
    each counted from the end when negative."""
    rows = set()
    N = U.shape[0]
    for r in (0, 1, n_cells + 2, n_cells + 3):
        if -N <= r < N:
            rows.add(r % N)
    return sorted(rows)


CANARY_STATE = model_state(6, seed=0)
CANARY = ref.compute_flux(CANARY_STATE, 2.0, 0.5, 0.3, well_behaved)


def assert_module_still_works():
    got = rs.computeflux(CANARY_STATE.copy(), 2.0, 0.5, 0.3, well_behaved, 0.01, 0.1, 2, 0.0)
    for g, e in zip(got, CANARY):
        np.testing.assert_array_equal(bits(g), bits(e))


def check_call(name, args, kwargs, allowed=ALLOWED + (HostileError,), unchanged=True):
    """Calls the function; checks the outcome against the failure rules (and,
    with `unchanged`, that the caller's arrays were not written).  Returns
    the result, or None when the call raised."""
    function = getattr(rs, name)
    values = list(args) + list(kwargs.values())
    keys = [None] * len(args) + list(kwargs)
    before = [snapshot(v) for v in values]
    try:
        result = function(*args, **kwargs)
    except SystemError as e:  # pragma: no cover - what these tests look for
        raise AssertionError(f"SystemError from {name}: {e}") from e
    except allowed:
        result = None
    # Every buffer taken for the call is given back by its end (the results
    # are new arrays, never views of an argument).
    for value in values:
        if isinstance(value, PythonExporter):
            assert value.exported == 0, "a buffer of an argument is still held"
    # The caller's arrays are unchanged, except the ghost rows of U for the
    # second-order driver.
    for position, (value, old) in enumerate(zip(values, before)):
        if old is None or not unchanged:
            continue
        is_U = keys[position] == "U" or (keys[position] is None and position == 0)
        if isinstance(value, PythonExporter):
            value = value.array
        if name == "computefluxO2" and is_U and isinstance(value, np.ndarray) and value.ndim == 2:
            n_cells = plain_int(all_arguments(name, args, kwargs).get("nCells"))
            if n_cells is not None:
                keep = [r for r in range(value.shape[0]) if r not in ghost_rows(value, n_cells)]
                assert same_contents(old[keep], value[keep]), "interior rows of U changed"
            continue
        if name == "computefluxO2" and is_U:
            continue  # ghost rows of another exporter: not followed here
        assert same_contents(old, value), f"argument {position} of {name} was written"
    return result


def all_arguments(name, args, kwargs):
    return dict(zip(PARAMETERS[name], args)) | kwargs


def check_result(name, result, args, kwargs):
    """What a successful call returns."""
    U = all_arguments(name, args, kwargs)["U"]
    if isinstance(U, PythonExporter):
        U = U.array
    if name in ("imposedVelocity", "transmissiveBoundary", "freeBoundary"):
        assert type(result).__name__ == "view" and result.ndim == 1
        assert result.shape == np.asarray(U).shape
        assert not np.shares_memory(np.asarray(result), np.asarray(U))
        return
    assert type(result) is tuple and len(result) == 2
    for a in result:
        assert type(a) is np.ndarray and a.dtype == np.float64 and a.ndim == 2
        assert a.shape == np.asarray(U).shape


CALLS = st.sampled_from(sorted(FUNCTIONS)).flatmap(lambda name: st.tuples(st.just(name), calls(name)))


def test_any_arguments(route):
    @PROFILE
    @given(named_call=CALLS)
    def property_(named_call):
        name, (args, kwargs, how) = named_call
        result = check_call(name, args, kwargs)
        if how == "fails":
            assert result is None
        elif result is not None:
            check_result(name, result, args, kwargs)
        assert_module_still_works()

    property_()


# ---------------------------------------------------------------------------
# Float states of any layout and any values: the model's outcome
# ---------------------------------------------------------------------------
FLOAT_LAWS = {
    "well behaved": well_behaved,
    "raises after a few calls": None,  # made per example
    "negative": lambda D, eps: -1.0 - D,
    "zero on damaged cells": lambda D, eps: 0.0 if D > 0.5 else well_behaved(D, eps),
    "nan": lambda D, eps: math.nan,
    "infinity": lambda D, eps: math.inf,
}


def counting_law(limit):
    calls = [0]

    def law(D, eps):
        calls[0] += 1
        if calls[0] > limit:
            raise HostileError(limit)
        return well_behaved(D, eps)

    return law


@st.composite
def float_problems(draw):
    rows = draw(st.integers(0, 9))
    cols = draw(st.sampled_from([0, 1, 2, 4, 5, 6, 6, 6, 7, 9]))
    U = draw(hnp.arrays(np.float64, (rows, cols), elements=float_cells))
    S_rows = draw(st.sampled_from([rows, rows, rows + 1, max(rows - 1, 0)]))
    S_cols = draw(st.sampled_from([cols, cols, 6, 5, cols + 2]))
    S = draw(hnp.arrays(np.float64, (S_rows, S_cols), elements=float_cells)) * 0.01
    numbers = st.one_of(st.floats(0.1, 3.0), st.sampled_from([0.0, -0.0, -0.5, 1.0, math.nan, math.inf]))
    parameters = {
        "rho": draw(numbers), "beta": draw(numbers), "lc": draw(numbers), "dt": draw(numbers),
        "dx": draw(numbers), "vd": draw(numbers),
        "n_cells": draw(st.one_of(st.just(rows - 4), st.integers(-12, 12))),
        "limiter": draw(st.integers(-1, 3)),
    }
    law_name = draw(st.sampled_from(sorted(FLOAT_LAWS)))
    limit = draw(st.integers(0, 40))
    layouts = (draw(st.sampled_from(LAYOUTS)), draw(st.sampled_from(LAYOUTS)))
    return U, S, parameters, law_name, limit, layouts


def run_kernel(name, U, S, law, p, module):
    if module:
        return call_with(name, p, U=U, damagedTangentModulus=law, Uslopelimit=S,
                         nCells=p["n_cells"], solver=None)
    if name == "computefluxpente":
        return ref.compute_flux_pente(U, p["rho"], p["beta"], p["lc"], law, S, p["dx"])
    if name == "computeflux":
        return ref.compute_flux(U, p["rho"], p["beta"], p["lc"], law)
    if name == "computefluxO2":
        return ref.compute_flux_o2(U, p["rho"], p["beta"], p["lc"], law, p["dt"], p["dx"],
                                   p["n_cells"], p["vd"], p["limiter"])
    return ref.compute_lr_fluxes(U, p["rho"], p["beta"], p["lc"], law)


def outcome(name, U, S, law, p, module):
    try:
        return "result", run_kernel(name, U, S, law, p, module)
    except (ZeroDivisionError, IndexError, ValueError, HostileError) as e:
        return type(e).__name__, None


# Results and states are compared with same_bits: bit for bit, NaNs by position.
KERNELS = st.sampled_from(FLUX_FUNCTIONS)


def test_float_states_give_the_models_outcome(route):
    @PROFILE
    @given(name=KERNELS, problem=float_problems())
    def property_(name, problem):
        U, S, p, law_name, limit, (layout_U, layout_S) = problem
        # A state whose rows share memory gets the same aliasing in both.
        U1, U2 = laid_out(U, layout_U), laid_out(U, layout_U)
        S1, S2 = laid_out(S, layout_S), laid_out(S, layout_S)
        if law_name == "raises after a few calls":
            law1, law2 = counting_law(limit), counting_law(limit)
        else:
            law1 = law2 = FLOAT_LAWS[law_name]
        got = outcome(name, U1, S1, law1, p, True)
        if U.shape[1] == 0 and name in ("computefluxpente", "computeflux"):
            # NumPy refuses the work arrays of -1 entries before anything
            # else; the model, which keeps them as lists, knows nothing of it.
            expected = ("ValueError", None)
        else:
            expected = outcome(name, U2, S2, law2, p, False)
        assert got[0] == expected[0]
        if got[0] == "result":
            for g, e in zip(got[1], expected[1]):
                assert type(g) is np.ndarray and g.dtype == np.float64
                assert same_bits(g, e)
        assert same_bits(U1, U2)  # the ghost rows written, failure or not
        assert same_bits(S1, S2)

    property_()


# ---------------------------------------------------------------------------
# A hostile `np` or a hostile kernel
# ---------------------------------------------------------------------------
def hostile_numpy_functions():
    """Replacements for each NumPy function the module uses."""

    def raises(*args):
        raise HostileError("numpy")

    zeros = np.zeros
    return {
        "sqrt": [raises, lambda x: "1", lambda x: None, lambda x: np.array([1.0, 2.0]),
                 lambda x: math.nan, lambda x: -1.0, lambda x: 0.0, lambda x: 10**400],
        "zeros": [raises, lambda shape: None, lambda shape: [0.0] * 3,
                  lambda shape: zeros(shape, np.float32),
                  lambda shape: zeros(np.broadcast_to(np.asarray(shape) // 2, np.shape(shape))),
                  lambda shape: zeros(tuple(np.asarray(shape) + 1) if np.ndim(shape) else shape),
                  lambda shape: zeros(shape)[..., ::-1] if np.ndim(shape) else zeros(shape),
                  lambda shape: np.ones(shape), lambda shape: zeros((1,) * max(np.ndim(shape), 1)),
                  lambda shape: zeros(shape).T, SHARED_ZEROS],
        "shape": [raises, lambda a: None, lambda a: (), lambda a: (2,), lambda a: (10**6, 6),
                  lambda a: (-1, -1), lambda a: (2.5, 6.5), lambda a: {0: 3, 1: 6},
                  lambda a: ("3", "6"), lambda a: np.shape(a) + (1,), lambda a: (2**63 - 1, 6)],
        "asarray": [raises, lambda a: None, lambda a: 1, lambda a: np.zeros(3)],
        "copy": [raises, lambda a: None, lambda a: np.zeros((2, 2)), lambda a: np.zeros(0),
                 lambda a: np.array([1.0, 2.0], ">f8"), lambda a: np.ones(3, np.float32),
                 lambda a: np.asarray(a)],
    }


class SharedZeros:
    """np.zeros that hands out one array per shape, again and again."""

    def __init__(self):
        self.arrays = {}

    def __call__(self, shape):
        key = tuple(np.atleast_1d(shape).tolist())
        if key not in self.arrays:
            self.arrays[key] = np.zeros(shape)
        return self.arrays[key]


SHARED_ZEROS = SharedZeros()
HOSTILE_NUMPY = hostile_numpy_functions()


@st.composite
def hostile_numpy(draw):
    namespace = numpy_namespace()
    for attr in draw(st.lists(st.sampled_from(sorted(HOSTILE_NUMPY)), min_size=1, max_size=2,
                              unique=True)):
        choice = draw(st.sampled_from(HOSTILE_NUMPY[attr] + ["missing"]))
        if choice == "missing":
            delattr(namespace, attr)
        else:
            setattr(namespace, attr, choice)
    return namespace


GOOD_NUMBERS = dict(rho=2.0, beta=0.5, lc=0.3, damagedTangentModulus=well_behaved, dt=0.01,
                    dx=0.1, vd=0.2, limiter=1, solver=None)


def good_arguments(name, U):
    """Positional arguments that work for `name`: U itself, or its row 2
    for a function of one cell."""
    return arguments_of(name, GOOD_NUMBERS, U=U[2] if name in CELL_FUNCTIONS else U,
                        nCells=len(U) - 4, Uslopelimit=U * 0.01)


def test_hostile_numpy_binding(route):
    """Every NumPy function the module uses replaced by one that raises,
    returns nonsense, or is missing: no crash, no SystemError."""

    @PROFILE
    @given(name=st.sampled_from(sorted(FUNCTIONS)), namespace=hostile_numpy(),
           rows=st.integers(4, 8), cols=st.sampled_from([5, 6, 7]))
    def property_(name, namespace, rows, cols):
        U = uniform_state(rows, cols, seed=rows)
        saved = rs.np
        rs.np = namespace
        try:
            # (a "copy" that is the argument itself may be written into)
            check_call(name, good_arguments(name, U), {}, allowed=Exception, unchanged=False)
        finally:
            rs.np = saved
        assert_module_still_works()

    property_()


def hostile_kernels():
    def raises(*args):
        raise HostileError("kernel")

    def generator(n):
        def kernel(U, *rest):
            for _ in range(n):
                yield np.zeros(np.shape(U))

        return kernel

    return [
        raises, lambda *a: None, lambda *a: (), lambda *a: [np.zeros((1, 1))] * 3, generator(1),
        generator(2), generator(3), lambda *a: (np.zeros((2, 2)), np.zeros((2, 2))),
        lambda *a: (np.zeros(np.shape(a[0])), "x"),
        lambda *a: (np.zeros(np.shape(a[0]), np.float32), np.zeros(np.shape(a[0]))),
        lambda *a: (np.zeros(np.shape(a[0]))[::-1], np.zeros(np.shape(a[0])).T.copy().T),
        lambda *a: (a[0], a[5]), lambda *a: (a[5], a[0]),
        lambda *a: (np.zeros((100, 100)), np.zeros((100, 100))),
        lambda *a: iter([np.zeros(np.shape(a[0]))] * 2), lambda *a: {1: 2, 3: 4},
        lambda *a: "ab", rs.computeLRFluxes, rs.transmissiveBoundary,
    ]


def test_hostile_kernel_binding(route):
    kernels = hostile_kernels()

    @PROFILE
    @given(name=st.sampled_from(["computeflux", "computefluxO2"]),
           k=st.integers(0, len(kernels) - 1), rows=st.integers(4, 8), cols=st.sampled_from([5, 6]))
    def property_(name, k, rows, cols):
        U = uniform_state(rows, cols, seed=rows)
        rs.computefluxpente = kernels[k]
        try:
            check_call(name, good_arguments(name, U), {})
        finally:
            rs.computefluxpente = KERNEL
        assert_module_still_works()

    property_()


@pytest.mark.parametrize("limiter", [0, 1, 2])
def test_slope_arrays_shorter_than_the_state(route, limiter):
    """np.zeros answers the two slope arrays of the first slope computation
    with one row fewer than the state.  Row 0 reads its backward difference
    at row -1, the last row of that array, so the slopes are computed; the
    call fails only in the flux kernel, at the first interface whose upper
    row the slopes lack, after the law has been called for the others."""
    original = rs.np
    shapes = []

    def zeros(shape):
        if isinstance(shape, tuple) and len(shape) == 2:
            shapes.append(shape)
            if len(shapes) in (2, 3):  # after Utemp: Uslope, then Uslopelimit
                return original.zeros((shape[0] - 1, shape[1]))
        return original.zeros(shape)

    rs.np = numpy_namespace(zeros=zeros)
    U = uniform_state(7, 6, seed=1)
    law_calls = []

    def law(D, eps):
        law_calls.append((D, eps))
        return well_behaved(D, eps)

    try:
        with pytest.raises(IndexError, match=r"^Out of bounds on buffer access \(axis 0\)$") as info:
            rs.computefluxO2(U, 2.0, 0.5, 0.3, law, 0.01, 0.1, 3, 0.2, limiter, None)
    finally:
        rs.np = original
    entries = [frame.name for frame in info.traceback]
    assert entries[-1] == "riemann_solver.computefluxpente"
    assert len(law_calls) == 2 * (len(U) - 2)


# ---------------------------------------------------------------------------
# Memory exhaustion: every allocation of a call made to fail in turn
# ---------------------------------------------------------------------------
_EXHAUSTION_STATE = uniform_state(7, 6, seed=2)
EXHAUSTED_CALLS = {
    "imposedVelocity": lambda U: rs.imposedVelocity(U[2], 2.0, 0.2),
    "transmissiveBoundary": lambda U: rs.transmissiveBoundary(U=U[2]),
    "freeBoundary": lambda U: rs.freeBoundary(U[2]),
    "computefluxpente": lambda U: rs.computefluxpente(U, 2.0, 0.5, 0.3, well_behaved, U * 0.01, 0.1),
    "computeflux": lambda U: rs.computeflux(U, 2.0, 0.5, 0.3, well_behaved, 0.01, 0.1, 3, 0.2),
    "computefluxO2": lambda U: rs.computefluxO2(U, 2.0, 0.5, 0.3, well_behaved, 0.01, 0.1, 3, 0.2,
                                                1, "HLL"),
    "computeLRFluxes": lambda U: rs.computeLRFluxes(U, 2.0, 0.5, 0.3, damagedTangentModulus=max),
    "computeflux, beta 0": lambda U: rs.computeflux(U, 2.0, 0.0, 0.3, well_behaved, 0.01, 0.1, 3,
                                                    0.2),
    "computefluxO2, law raising": lambda U: rs.computefluxO2(U, 2.0, 0.5, 0.3, raising_law, 0.01,
                                                             0.1, 3, 0.2, 0, None),
    "computefluxO2, solver bytes": lambda U: rs.computefluxO2(U, 2.0, 0.5, 0.3, well_behaved, 0.01,
                                                              0.1, 3, 0.2, 0, b"HLL"),
    "computeLRFluxes, unknown keyword": lambda U: rs.computeLRFluxes(U, 2.0, 0.5, 0.3, law=max),
}


def exhausted_outcome(testcapi, call, start, stop):
    """Runs call() on a fresh state with allocations `start` to `stop` made
    to fail (stop 0: every one from `start` on)."""
    U = _EXHAUSTION_STATE.copy()
    try:
        testcapi.set_nomemory(start, stop)
        try:
            result = call(U)
        finally:
            testcapi.remove_mem_hooks()
    except BaseException as e:  # noqa: BLE001 - sorted out by the caller
        return "raised", e, U
    return "returned", result, U


def same_outcome(outcome, baseline):
    kind, value, U = outcome
    if kind != baseline[0] or not same_bits(U, baseline[2]):
        return False
    if kind == "raised":
        # Before 3.12 the interpreter raises the exception without its message
        # when the message itself cannot be allocated.
        return type(value) is type(baseline[1]) and (
            str(value) == str(baseline[1]) or (sys.version_info < (3, 12) and not value.args))
    values = value if isinstance(value, tuple) else (value,)
    expected = baseline[1] if isinstance(baseline[1], tuple) else (baseline[1],)
    return all(same_bits(np.asarray(v), np.asarray(e)) for v, e in zip(values, expected))


def numpy_fallback(outcome):
    """NumPy, when the buffer export of an object fails for want of memory,
    wraps the object in a zero-dimensional object array instead of raising;
    the module then meets (or returns) that array."""
    kind, value, U = outcome
    if kind == "raised":
        return isinstance(value, ValueError) and re.fullmatch(
            r"Buffer has wrong number of dimensions \(expected \d, got 0\)", str(value))
    values = value if isinstance(value, tuple) else (value,)
    return any(np.asarray(v).dtype == object for v in values)


def module_lost_an_exception(e):
    """A SystemError the module itself is to blame for: one of its functions
    returned NULL without an exception, or with one set, or its last-resort
    error.  (The interpreter can lose an exception raised in Python code
    under memory exhaustion; that names the Python function.)"""
    text = str(e)
    return any(f"function {name}>" in text for name in FUNCTIONS) or "riemann_solver" in text


@pytest.mark.serial  # every allocation of the process fails, a worker's own thread's too
@pytest.mark.parametrize("case", sorted(EXHAUSTED_CALLS))
def test_every_allocation_failing_in_turn(route, case):
    """No crash, no exception lost by the module, no wrong result: each call
    ends as without the failure, or with MemoryError.

    NumPy's own scalar arithmetic does not survive every allocation failure
    (negating the float64 that np.sqrt returns can crash when the result
    cannot be allocated), so in the literal route the square root the
    module calls through `np` is math.sqrt, which gives the same values."""
    testcapi = pytest.importorskip("_testcapi")
    if route == "literal":
        rs.np = numpy_namespace(sqrt=math.sqrt)
    call = EXHAUSTED_CALLS[case]
    baseline = exhausted_outcome(testcapi, call, 10**9, 0)
    # The number of allocations of the call: the first `start` from which
    # failing every allocation changes nothing.
    allocations = next(k for k in range(1, 100_000)
                       if same_outcome(exhausted_outcome(testcapi, call, k, 0), baseline))
    assert allocations > 1
    for start in range(1, allocations):
        for stop in (start + 1, 0):  # that one allocation, or all from it on
            outcome = exhausted_outcome(testcapi, call, start, stop)
            kind, value, _ = outcome
            if kind == "raised" and isinstance(value, SystemError):
                assert not module_lost_an_exception(value), (start, stop, value)
                continue
            assert (
                same_outcome(outcome, baseline)
                or (kind == "raised" and isinstance(value, MemoryError))
                or numpy_fallback(outcome)
            ), (start, stop, kind, value)
    assert same_outcome(exhausted_outcome(testcapi, call, 10**9, 0), baseline)
    assert_module_still_works()
