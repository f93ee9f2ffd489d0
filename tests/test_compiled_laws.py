"""Compiled material laws: ctypes function pointers, capsules (bare or in a
LowLevelCallable) and functions compiled with numba.

A compiled law is called without Python, and nobody can tell: every result,
exception and traceback entry is that of the same compiled function called
through a Python lambda.  (Compiled code need not round as its Python source
does, so the comparison is always with the compiled object itself.)"""

import contextlib
import ctypes
import ctypes.util
import functools
import math
import os

import numpy as np
import pytest

import riemann_solver as rs
from helpers import (
    FLUX_FUNCTIONS,
    address_of,
    assert_same_result,
    call_with,
    entry_names,
    libm_function,
    make_capsule,
    model_state,
    numpy_namespace,
    through_python,
    uniform_state,
)

ROWS = 9
ARGUMENTS = {
    "rho": 1.5, "beta": 0.5, "lc": 0.25, "dt": 0.01, "dx": 0.1, "nCells": ROWS - 4, "vd": 0.2,
    "limiter": 1, "solver": None,
}
LAW_TYPE = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double)
CONTEXT_LAW_TYPE = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double,
                                    ctypes.c_void_p)


def single_precision(f):
    f.restype = ctypes.c_float
    f.argtypes = (ctypes.c_float, ctypes.c_float)
    return f


class CallbackTuple(tuple):
    """The structure of a LowLevelCallable: a tuple subclass holding the
    capsule first, not callable itself."""


def run(name, law, U=None, S=None, **values):
    U = model_state(ROWS, seed=17) if U is None else U
    S = uniform_state(ROWS, seed=18, low=-0.01, high=0.01) if S is None else S
    U = U.copy()
    result = call_with(name, ARGUMENTS, values, U=U, damagedTangentModulus=law, Uslopelimit=S)
    return result, U


def outcome(name, law, **values):
    """The result (and the state after the call) or the exception raised,
    with its type, message and the module's traceback entries."""
    try:
        return ("result",) + run(name, law, **values)
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome
        # The module's entries: a law wrapped in a lambda adds one of its own.
        names = [n for n in entry_names(exc) if n != "<lambda>"]
        return ("error", type(exc), str(exc), names)


def assert_same_outcome(a, b):
    assert a[0] == b[0], (a, b)
    if a[0] == "result":
        assert_same_result(a[1], b[1])
        assert_same_result(a[2], b[2])
    else:
        assert a[1:] == b[1:]


CALLS = [(name, 1) for name in FLUX_FUNCTIONS if name != "computefluxO2"] + [
    ("computefluxO2", limiter) for limiter in (0, 1, 2, 3)
]


@pytest.mark.parametrize("name,limiter", CALLS)
def test_ctypes_pointer_gives_the_results_of_calling_it_from_python(route, hypot, name, limiter):
    assert_same_outcome(outcome(name, hypot, limiter=limiter),
                        outcome(name, through_python(hypot), limiter=limiter))


# Arguments that make the calls fail: where, with what, in which routine.
FAILURES = {
    "rho = 0 (the law's quotient)": {"rho": 0.0},
    "beta = 0": {"beta": 0.0},
    "lc = 0 (star states)": {"lc": 0.0},
    "NaN density": {"rho": math.nan},
    "dx = 0 (predictor)": {"dx": 0.0},
}


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
@pytest.mark.parametrize("failure", list(FAILURES))
def test_failures_are_those_of_calling_it_from_python(route, hypot, name, failure):
    values = FAILURES[failure]
    assert_same_outcome(outcome(name, hypot, **values), outcome(name, through_python(hypot), **values))


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
def test_zero_modulus_fails_where_a_python_zero_does(route, name):
    fdim = libm_function("fdim")  # fdim(D, eps) = max(D - eps, 0): 0 for these states
    U = model_state(ROWS, seed=17)
    U[:, 2] = 0.0
    assert_same_outcome(outcome(name, fdim, U=U), outcome(name, through_python(fdim), U=U))


@pytest.mark.parametrize(
    "make_law",
    [
        pytest.param(lambda f: setattr(f, "argtypes", None) or f, id="argtypes unset"),
        # The C function of float arguments and result: declaring float
        # arguments for hypot itself would leave half of each register
        # undefined.
        pytest.param(lambda f: single_precision(libm_function("hypotf")), id="float arguments"),
        pytest.param(lambda f: setattr(f, "restype", ctypes.c_float) or f, id="float result"),
        pytest.param(lambda f: setattr(f, "argtypes", (ctypes.c_double,)) or f, id="one argument"),
    ],
)
@pytest.mark.filterwarnings("ignore:invalid value encountered in sqrt:RuntimeWarning")
def test_pointers_of_other_types_are_called_from_python(route, make_law):
    law = make_law(libm_function("hypot"))
    assert_same_outcome(outcome("computefluxO2", law), outcome("computefluxO2", through_python(law)))


def test_a_pointer_with_errcheck_is_called_from_python(route, hypot):
    calls = []

    def errcheck(result, func, arguments):
        calls.append(arguments)
        return result

    hypot.errcheck = errcheck
    run("computefluxpente", hypot)
    assert len(calls) == 2 * (ROWS - 1)
    assert all(type(x) is float for args in calls for x in args)


@pytest.mark.parametrize("use_errno", [False, True])
def test_the_calling_convention_decides(route, use_errno):
    law_type = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double,
                                use_errno=use_errno)
    hypot = law_type(address_of(libm_function("hypot")))
    assert_same_outcome(outcome("computeflux", hypot),
                        outcome("computeflux", through_python(hypot)))


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
def test_a_null_pointer_is_a_clear_error(route, name):
    with pytest.raises(ValueError, match="^damagedTangentModulus is a NULL function pointer$") as e:
        run(name, LAW_TYPE())
    assert entry_names(e.value)[-1] == "riemann_solver.compute_sigma"


def test_a_null_pointer_is_never_called_without_interfaces(route):
    result, _ = run("computefluxpente", LAW_TYPE(), U=np.zeros((1, 6)))
    assert_same_result(result, (np.zeros((1, 6)), np.zeros((1, 6))))


def test_a_python_callback_behind_a_pointer_runs_normally(route):
    seen = []

    def law(D, eps):
        seen.append((D, eps))
        return 2.0 + D

    pointer = LAW_TYPE(law)
    assert_same_outcome(outcome("computefluxO2", pointer),
                        outcome("computefluxO2", through_python(pointer)))
    assert len(seen) == 2 * 4 * (ROWS - 1)


@pytest.mark.parametrize("wrap", [lambda c: c, lambda c: CallbackTuple((c, None, None))],
                         ids=["capsule", "LowLevelCallable-like"])
@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
def test_capsules_are_called_as_their_pointer_would_be(route, hypot, wrap, name):
    capsule = make_capsule(address_of(hypot), b"double (double, double)")
    assert_same_outcome(outcome(name, wrap(capsule)), outcome(name, through_python(hypot)))


def test_a_capsule_with_context_receives_it(route):
    contexts = []

    def law(D, eps, context):
        contexts.append(context)
        return 3.0 - D

    pointer = CONTEXT_LAW_TYPE(law)
    data = ctypes.c_double(7.0)
    capsule = make_capsule(address_of(pointer), b"double (double, double, void *)",
                           ctypes.addressof(data))
    expected = outcome("computeflux", lambda D, eps: 3.0 - D)
    assert_same_outcome(outcome("computeflux", CallbackTuple((capsule,))), expected)
    assert contexts == [ctypes.addressof(data)] * (2 * (ROWS - 1))


@pytest.mark.parametrize("law", [
    pytest.param(lambda a: make_capsule(a, b"double (double)"), id="other signature"),
    pytest.param(lambda a: make_capsule(a, None), id="no name"),
    pytest.param(lambda a: (make_capsule(a, b"double (double, double)"),), id="plain tuple"),
])
def test_other_capsules_are_not_callable_as_before(route, hypot, law):
    with pytest.raises(TypeError, match="object is not callable$") as e:
        run("computeflux", law(address_of(hypot)))
    assert entry_names(e.value)[-1] == "riemann_solver.compute_sigma"


def test_a_callable_tuple_subclass_is_called(route, hypot):
    class Callable(tuple):
        def __call__(self, D, eps):
            return 1.0 + D

    law = Callable((make_capsule(address_of(hypot), b"double (double, double)"),))
    assert_same_outcome(outcome("computeflux", law), outcome("computeflux", lambda D, eps: 1.0 + D))


def test_scipy_low_level_callable(route, hypot):
    scipy = pytest.importorskip("scipy")
    law = scipy.LowLevelCallable(make_capsule(address_of(hypot), b"double (double, double)"))
    assert_same_outcome(outcome("computefluxO2", law), outcome("computefluxO2", through_python(hypot)))
    from_ctypes = scipy.LowLevelCallable(hypot)
    assert_same_outcome(outcome("computefluxO2", from_ctypes),
                        outcome("computefluxO2", through_python(hypot)))


@pytest.mark.skipif(bool(os.environ.get("RIEMANN_SOLVER_SANITIZED")),
                    reason="numba's compiler is not run under the sanitizer runtimes")
def test_numba_cfunc_pointer(route):
    numba = pytest.importorskip("numba")

    @numba.cfunc("float64(float64, float64)")
    def modulus(D, eps):
        return 2.0 * (1.0 - D) * (1.0 - D) + eps * eps

    for name in FLUX_FUNCTIONS:
        assert_same_outcome(outcome(name, modulus.ctypes),
                            outcome(name, through_python(modulus.ctypes)))
    # The CFunc object itself runs the Python source when called.
    assert_same_outcome(outcome("computeflux", modulus),
                        outcome("computeflux", through_python(modulus)))


# ---------------------------------------------------------------------------
# NumPy ufuncs: the float64 loop is called directly; every evaluation that
# would make NumPy report a floating-point exception goes through Python.
# ---------------------------------------------------------------------------
def warned_outcome(name, law, action, errstate, **values):
    """The outcome of a call under a warnings action and an np.errstate,
    with the warnings it issued (category and text)."""
    import warnings

    with warnings.catch_warnings(record=action == "record") as caught:
        if action != "record":
            warnings.simplefilter(action)
        with np.errstate(**errstate):
            result = outcome(name, law, **values)
    issued = [(w.category, str(w.message)) for w in caught or []]
    return result, issued


def assert_same_warned_outcome(a, b):
    assert_same_outcome(a[0], b[0])
    assert a[1] == b[1]


def numba_ufuncs():
    numba = pytest.importorskip("numba")

    def modulus(D, eps):
        return 2.0 * (1.0 - D) * (1.0 - D) + eps * eps

    eager = numba.vectorize(["float64(float64, float64)"])(modulus)
    lazy = numba.vectorize(modulus)
    lazy(0.5, 0.5)  # compiles its float64 loop
    return eager, lazy


UFUNC_LAWS = {
    "hypot": lambda: np.hypot,
    "divide": lambda: np.divide,      # D / eps: divides by zero where eps is 0
    "multiply": lambda: np.multiply,  # D * eps: zero modulus, large products
    "numba eager": lambda: numba_ufuncs()[0],
    "numba lazy": lambda: numba_ufuncs()[1],
}
STATES = {
    "model": lambda: model_state(ROWS, seed=17),
    "zero strains": lambda: np.where(np.arange(6) == 0, 0.0, model_state(ROWS, seed=17)),
    "huge values": lambda: model_state(ROWS, seed=17) * 1e200,
    # Products of two entries underflow; A * eps does with some laws only.
    "tiny values": lambda: model_state(ROWS, seed=17) * 1e-160,
}


@pytest.mark.parametrize("law", list(UFUNC_LAWS))
@pytest.mark.parametrize("state", list(STATES))
@pytest.mark.parametrize("action,errstate", [
    ("record", {}), ("error", {}), ("ignore", {}), ("record", {"all": "raise"}),
    ("record", {"under": "warn"}),
])
def test_ufunc_laws_behave_as_called_from_python(route, law, state, action, errstate):
    f = UFUNC_LAWS[law]()
    for name in ("computefluxO2", "computeLRFluxes"):
        U = STATES[state]()
        assert_same_warned_outcome(warned_outcome(name, f, action, errstate, U=U),
                                   warned_outcome(name, through_python(f), action, errstate, U=U))


@pytest.mark.parametrize("rho", [0.0, -1.0, math.nan])
def test_ufunc_law_with_degenerate_density(route, rho):
    assert_same_warned_outcome(warned_outcome("computeflux", np.hypot, "record", {}, rho=rho),
                               warned_outcome("computeflux", through_python(np.hypot), "record",
                                              {}, rho=rho))


def test_ufuncs_of_other_shapes_are_called_from_python(route):
    # One input: the call fails as it would from Python.
    assert_same_outcome(outcome("computeflux", np.sqrt), outcome("computeflux", through_python(np.sqrt)))
    # No float64 loop for two Python floats' dtypes: logical_and gives booleans.
    assert_same_outcome(outcome("computeflux", np.logical_and),
                        outcome("computeflux", through_python(np.logical_and)))


# ---------------------------------------------------------------------------
# Every kind of compiled law keeps nothing: no reference and no memory grows
# over repeated calls, failing ones included.
# ---------------------------------------------------------------------------
def compiled_laws():
    hypot = libm_function("hypot")
    capsule = make_capsule(address_of(hypot), b"double (double, double)")
    return {
        "ctypes": hypot,
        "capsule": capsule,
        "LowLevelCallable-like": CallbackTuple((capsule, None, None)),
        "ufunc": np.hypot,
        "numba ufunc": lambda: libm_or_numba("hypot", "numba ufunc"),
        "null": LAW_TYPE(),
    }


@pytest.mark.skipif(bool(os.environ.get("RIEMANN_SOLVER_SANITIZED")),
                    reason="the sanitizer's allocator keeps freed memory aside")
@pytest.mark.parametrize("kind", ["ctypes", "capsule", "LowLevelCallable-like", "ufunc",
                                  "numba ufunc", "null"])
@pytest.mark.parametrize("rho", [1.5, 0.0])
def test_no_growth_over_repeated_calls(kind, rho):
    import gc
    import sys

    law = compiled_laws()[kind]
    if kind == "numba ufunc":
        law = law()
    references = sys.getrefcount(law)

    def calls(k):
        for _ in range(k):
            for name in FLUX_FUNCTIONS:
                try:
                    run(name, law, rho=rho)
                except (ValueError, ZeroDivisionError):
                    pass

    growth = []
    with np.errstate(all="ignore"):
        calls(300)  # caches of the interpreter, NumPy and ctypes fill up
        for _ in range(3):
            gc.collect()
            blocks = sys.getallocatedblocks()
            calls(300)
            gc.collect()
            growth.append(sys.getallocatedblocks() - blocks)
    assert sys.getrefcount(law) == references
    # A leak per call grows every round by 1200 blocks at least; caches
    # settling grow a round by a few dozen, and once, in a whole run of the
    # suite, every round by 128.
    assert min(growth) < 400


def test_random_states_give_the_results_of_calling_from_python():
    hypothesis = pytest.importorskip("hypothesis")
    from hypothesis import given, settings
    from hypothesis import strategies as st
    from hypothesis.extra.numpy import arrays

    hypot = libm_function("hypot")
    values = st.floats(allow_nan=True, allow_infinity=True, width=64)
    states = arrays(np.float64, st.tuples(st.integers(1, 8), st.just(6)), elements=values)

    fuzzing = os.environ.get("HYPOTHESIS_PROFILE") == "fuzz"  # tools/fuzz.sh
    examples = int(os.environ.get("FUZZ_EXAMPLES", "20000")) if fuzzing else 150

    laws = {"ctypes": hypot, "ufunc": np.hypot}
    with contextlib.suppress(ImportError):
        import numba  # noqa: F401

        laws["numba ufunc"] = numba_math_ufunc("hypot")

    @settings(max_examples=examples, deadline=None)
    @given(U=states, law=st.sampled_from(sorted(laws)), name=st.sampled_from(FLUX_FUNCTIONS))
    def check(U, law, name):
        f = laws[law]
        S = np.zeros_like(U)
        with np.errstate(all="ignore"):
            assert_same_outcome(outcome(name, f, U=U, S=S, nCells=len(U) - 4),
                                outcome(name, through_python(f), U=U, S=S, nCells=len(U) - 4))

    assert hypothesis is not None
    check()


@pytest.mark.parametrize("action", ["record", "error"])
def test_numba_ufunc_blocks_with_an_exception_in_the_middle(route, action):
    """Several blocks of interfaces; one pair in the second block divides by
    zero: that block is evaluated pair by pair, the others at once, and
    everything is as from Python."""
    numba = pytest.importorskip("numba")
    ratio = numba.vectorize(["float64(float64, float64)"])(lambda D, eps: 1.0 + D / eps)
    rows = 150
    U = model_state(rows, seed=23)
    U[:, 0] = np.where(np.abs(U[:, 0]) < 1e-3, 1e-3, U[:, 0])
    U[97, 0] = 0.0  # eps = 0 on both sides of interfaces 96 and 97 (no slopes)
    S = np.zeros_like(U)
    for name in FLUX_FUNCTIONS:
        assert_same_warned_outcome(
            warned_outcome(name, ratio, action, {}, U=U, S=S, nCells=rows - 4),
            warned_outcome(name, through_python(ratio), action, {}, U=U, S=S, nCells=rows - 4))


# ---------------------------------------------------------------------------
# Long states: the interfaces are taken in blocks, the law values first, one
# by one, then the arithmetic of the block at once.  An interface whose law
# value could make anything fail, warn or differ ends its block and is done as
# a single interface.  copysign(D, eps) gives A = |D| with the sign of eps,
# so the damage column places any law value at any interface.
# ---------------------------------------------------------------------------
LONG_ROWS = 400  # three blocks of interfaces and part of a fourth
LAW_VALUES = {
    "zero": (0.0, 1.0),
    "negative": (0.5, -1.0),
    "NaN": (math.nan, 1.0),
    "infinite": (math.inf, 1.0),
    "tiny": (1e-200, 1.0),
    "subnormal": (5e-324, 1.0),
}
# First and last interface, both sides of block edges, the middle of a block.
POSITIONS = [0, 127, 128, 300, LONG_ROWS - 2]


def long_state(position, value):
    U = model_state(LONG_ROWS, seed=31)
    U[:, 0] = np.abs(U[:, 0]) + 1e-3  # positive strains: A = |D|
    U[:, 2] = np.abs(U[:, 2]) + 0.1
    D, eps = value
    U[position, 2] = D
    U[position, 0] = math.copysign(abs(U[position, 0]), eps)
    return U


def libm_or_numba(name, kind):
    """libm's function `name` as a ctypes pointer, or the same function
    compiled by numba as a ufunc (whose loop is called over whole tiles of
    interfaces at once; compiled once per run)."""
    if kind == "ctypes":
        return libm_function(name)
    pytest.importorskip("numba")
    return numba_math_ufunc(name)


@functools.cache
def numba_math_ufunc(name):
    import numba

    function = getattr(math, name)
    return numba.vectorize(["float64(float64, float64)"])(lambda D, eps: function(D, eps))


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
@pytest.mark.parametrize("kind", list(LAW_VALUES))
@pytest.mark.parametrize("position", POSITIONS)
@pytest.mark.parametrize("action", ["record", "error"])
@pytest.mark.parametrize("law_kind", ["ctypes", "numba ufunc"])
def test_law_values_that_end_a_block(route, law_kind, name, kind, position, action):
    copysign = libm_or_numba("copysign", law_kind)
    U = long_state(position, LAW_VALUES[kind])
    S = np.zeros_like(U)
    values = {"U": U, "S": S, "nCells": LONG_ROWS - 4, "limiter": 3}
    assert_same_warned_outcome(
        warned_outcome(name, copysign, action, {}, **values),
        warned_outcome(name, through_python(copysign), action, {}, **values))


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
@pytest.mark.parametrize("limiter", [0, 1, 2])
@pytest.mark.parametrize("law_kind", ["ctypes", "numba ufunc"])
def test_long_states_with_slopes(route, law_kind, name, limiter):
    hypot = libm_or_numba("hypot", law_kind)
    U = model_state(LONG_ROWS, seed=37)
    S = uniform_state(LONG_ROWS, seed=38, low=-0.01, high=0.01)
    values = {"U": U, "S": S, "nCells": LONG_ROWS - 4, "limiter": limiter}
    assert_same_outcome(outcome(name, hypot, **values),
                        outcome(name, through_python(hypot), **values))


@pytest.mark.parametrize("row", [5, 200, LONG_ROWS - 3])
def test_numba_ufunc_that_raises_in_a_long_state(route, row):
    """A Python error raised in the loop of a ufunc, for one pair among
    those of a tile, is raised as from Python, and nothing is returned."""
    numba = pytest.importorskip("numba")

    @numba.vectorize(["float64(float64, float64)"])
    def bounded(D, eps):
        if D > 0.5:
            raise ValueError("damage above 0.5")
        return 1.0 - D

    U = model_state(LONG_ROWS, seed=43)
    U[:, 2] = np.abs(U[:, 2]) * 0.1
    U[row, 2] = 0.75
    values = {"U": U, "S": np.zeros_like(U), "nCells": LONG_ROWS - 4}
    for name in FLUX_FUNCTIONS:
        a = outcome(name, bounded, **values)
        assert a[0] == "error" and a[1] is ValueError, a
        assert_same_outcome(a, outcome(name, through_python(bounded), **values))


@pytest.mark.parametrize("make_pointer", [
    pytest.param(lambda f: LAW_TYPE(f), id="callback"),
    pytest.param(lambda f: ctypes.cast(LAW_TYPE(f), LAW_TYPE), id="cast callback"),
])
def test_a_python_callback_that_changes_numpy_midway(make_pointer):
    """A pointer to Python code is called interface by interface, each value
    used before the next call: a change it makes to the module's NumPy takes
    effect at once, as from Python."""
    calls = []

    def law(D, eps):
        calls.append(None)
        if len(calls) == 300:
            rs.np = numpy_namespace(sqrt=lambda x: 2.0 * np.sqrt(x))
        return 1.0 + abs(D)

    pointer = make_pointer(law)
    U = model_state(LONG_ROWS, seed=41)
    results = []
    for f in (pointer, through_python(pointer)):
        calls.clear()
        rs.np = np
        results.append(outcome("computeLRFluxes", f, U=U, nCells=LONG_ROWS - 4))
    rs.np = np
    assert_same_outcome(*results)


# ---------------------------------------------------------------------------
# A __call__ of a subclass's own is the law: it is called from Python, as any
# Python callable is, never the compiled function it wraps.
# ---------------------------------------------------------------------------
def ctypes_subclass_overriding_call(hypot):
    proto = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double)

    class Doubled(proto):
        _flags_, _restype_, _argtypes_ = proto._flags_, proto._restype_, proto._argtypes_

        def __call__(self, D, eps):
            return 2.0 * super().__call__(D, eps)

    return Doubled(address_of(hypot))


def ctypes_class_given_a_call(hypot):
    # A class of its own: ctypes shares the class CFUNCTYPE makes.
    proto = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double)
    cls = type("Pointer", (proto,), {"_flags_": proto._flags_, "_restype_": proto._restype_,
                                     "_argtypes_": proto._argtypes_})
    law = cls(address_of(hypot))
    run("computeflux", law)  # called as its machine code
    cls.__call__ = lambda self, D, eps: 3.0 * ctypes._CFuncPtr.__call__(self, D, eps)
    return law


def dufunc_subclass_overriding_call(hypot):
    pytest.importorskip("numba")
    if os.environ.get("RIEMANN_SOLVER_SANITIZED"):
        pytest.skip("numba's compiler is not run under the sanitizer runtimes")
    from numba.np.ufunc.dufunc import DUFunc

    class Doubled(DUFunc):
        def __call__(self, *args, **kws):
            return 2.0 * super().__call__(*args, **kws)

    law = Doubled(lambda D, eps: (1.0 - D) * (1.0 - D) + eps * eps)
    law.add("float64(float64, float64)")
    return law


def dufunc_class_given_a_call_after_a_first_call(hypot):
    law = dufunc_subclass_overriding_call(hypot)
    cls = type(law)
    plain = type("Plain", cls.__bases__, {})(law._dispatcher.py_func)
    plain.add("float64(float64, float64)")
    run("computeflux", plain)  # taken as numba's DUFunc: its loop is called
    type(plain).__call__ = cls.__call__
    return plain


@pytest.mark.parametrize("make", [ctypes_subclass_overriding_call, ctypes_class_given_a_call,
                                  dufunc_subclass_overriding_call,
                                  dufunc_class_given_a_call_after_a_first_call])
@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
def test_a_call_of_its_own_is_what_runs(route, hypot, make, name):
    law = make(hypot)
    assert_same_outcome(outcome(name, law), outcome(name, through_python(law)))
