"""Material laws (and replaced kernels) that misbehave while a flux function
runs: odd return values, laws that rebind or delete the names the module
looks up, laws that write into the arrays being read, laws that call the
module again, and laws that let other threads run.

Where the call succeeds, the result is compared with the plain-Python model
of tests/reference.py run with the very same law on a copy of the data; a
law that writes into the state therefore acts on the model's copy exactly as
it acts on the module's.  Either way the outcome is the same in both routes.
"""

import gc
import importlib
import math
import queue
import sys
import threading
import time
import types
from functools import partial

import numpy as np
import pytest

import reference as ref
import riemann_solver as rs
from helpers import (
    raw_bits,
    EVALUATIONS,
    FLUX_FUNCTIONS,
    assert_flux_pair,
    assert_same_bits,
    assert_same_result,
    call_with,
    model_state,
    numpy_module,
    numpy_namespace,
    uniform_state,
)
from helpers import softening_modulus as modulus

RHO, BETA, LC, DX, DT, VD = 2.0, 0.5, 0.3, 0.1, 0.01, 0.2
N_CELLS = 3
ROWS = N_CELLS + 4
ARGUMENTS = dict(rho=RHO, beta=BETA, lc=LC, dt=DT, dx=DX, vd=VD, limiter=0, solver=None)

make_state = partial(model_state, rows=ROWS, cols=6, seed=5)
make_slopes = partial(uniform_state, rows=ROWS, cols=6, seed=6, low=-0.01, high=0.01)


def run(name, U, law, S=None, n_cells=N_CELLS):
    return call_with(name, ARGUMENTS, U=U, damagedTangentModulus=law, Uslopelimit=S, nCells=n_cells)


def model(name, U, law, S=None, n_cells=N_CELLS):
    if name == "computefluxpente":
        return ref.compute_flux_pente(U, RHO, BETA, LC, law, S, DX)
    if name == "computeflux":
        return ref.compute_flux(U, RHO, BETA, LC, law)
    if name == "computefluxO2":
        return ref.compute_flux_o2(U, RHO, BETA, LC, law, DT, DX, n_cells, VD, 0)
    return ref.compute_lr_fluxes(U, RHO, BETA, LC, law)


def compare_with_model(name, make_law, U=None, S=None, n_cells=N_CELLS):
    """Runs the module and the model, each with a law made for its own copy
    of the data by `make_law(U, S)`; results and final states must agree,
    bit for bit, except that a NaN only has to be a NaN (its payload depends
    on operand order, which the model does not fix)."""
    U = make_state() if U is None else U
    if S is None and name == "computefluxpente":
        S = make_slopes()
    U1, U2 = U.copy(), U.copy()
    S1, S2 = (None, None) if S is None else (S.copy(), S.copy())
    got = run(name, U1, make_law(U1, S1), S1, n_cells)
    expected = model(name, U2, make_law(U2, S2), S2, n_cells)
    assert_flux_pair(got, expected)
    assert_same_bits(U1, U2)
    return got


def conversion_message(value):
    """The interpreter's message for a failed conversion of `value` to a double."""
    try:
        math.isnan(value)
    except TypeError as e:
        return str(e)
    raise AssertionError(f"{value!r} converts")


def message_of(function, *args):
    try:
        function(*args)
    except Exception as e:
        return str(e)
    raise AssertionError("no exception")


# ---------------------------------------------------------------------------
# Odd values returned by the law
# ---------------------------------------------------------------------------
class FloatWithOwnArithmetic(float):
    """A float subclass: Python arithmetic uses its own operators."""

    def __mul__(self, other):
        return float(self) * other * 0.5

    def __truediv__(self, other):
        return float(self) / other * 4.0


class NoSquareRoot:
    """Multiplies and divides into itself; NumPy finds no square root for it."""

    def __mul__(self, other):
        return self

    __truediv__ = __mul__


SUCCEEDING = {  # returned value, from the law's arguments
    "numpy float64": lambda D, eps: np.float64(modulus(D, eps)),
    "numpy int64": lambda D, eps: np.int64(3),
    "bool": lambda D, eps: True,
    "zero-dimensional array": lambda D, eps: np.array(modulus(D, eps)),
    "float subclass": lambda D, eps: FloatWithOwnArithmetic(modulus(D, eps)),
    "nan": lambda D, eps: math.nan,
    "infinity": lambda D, eps: math.inf,
    "minus infinity": lambda D, eps: -math.inf,
    "negative": lambda D, eps: -modulus(D, eps),
    "nan for positive strains": lambda D, eps: math.nan if eps > 0 else modulus(D, eps),
}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
@pytest.mark.parametrize("kind", SUCCEEDING)
def test_law_values_that_go_through(route, name, kind):
    law = SUCCEEDING[kind]
    compare_with_model(name, lambda U, S: law)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
@pytest.mark.parametrize("law", [max, min, math.hypot], ids=lambda f: f.__name__)
def test_builtin_functions_as_laws(route, name, law):
    compare_with_model(name, lambda U, S: law)


class LawError(Exception):
    pass


def raising(exception):
    def law(D, eps):
        raise exception

    return law


def one_argument(D):
    return 3.0


FAILING = [  # (id, law, exception type, message or a function giving it)
    ("None", lambda D, eps: None, TypeError,
     "unsupported operand type(s) for *: 'NoneType' and 'float'"),
    ("str", lambda D, eps: "3.0", TypeError, "can't multiply sequence by non-int of type 'float'"),
    ("list", lambda D, eps: [3.0], TypeError, "can't multiply sequence by non-int of type 'float'"),
    ("array of two", lambda D, eps: np.array([3.0, 3.0]), TypeError,
     lambda: conversion_message(np.array([1.0, 1.0]))),
    ("complex", lambda D, eps: 3 + 0j, TypeError, lambda: conversion_message(1j)),
    ("huge int", lambda D, eps: 10**400, OverflowError, "int too large to convert to float"),
    ("no square root", lambda D, eps: NoSquareRoot(), TypeError,
     lambda: message_of(np.sqrt, NoSquareRoot())),
    ("zero", lambda D, eps: 0.0, ZeroDivisionError, "float division"),
    ("not callable", 3.0, TypeError, "'float' object is not callable"),
    ("wrong arity", one_argument, TypeError, lambda: message_of(one_argument, 0.5, 0.5)),
    ("raises", raising(LawError("bad law")), LawError, "bad law"),
    ("raises KeyboardInterrupt", raising(KeyboardInterrupt("stop")), KeyboardInterrupt, "stop"),
    ("raises StopIteration", raising(StopIteration("over")), StopIteration, "over"),
    ("raises SystemExit", raising(SystemExit(3)), SystemExit, "3"),
]


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
@pytest.mark.parametrize("case, law, error, message", FAILING, ids=[c[0] for c in FAILING])
def test_law_values_that_fail(route, name, case, law, error, message):
    if callable(message):
        message = message()
    U = make_state()
    before = U.copy()
    with pytest.raises(error) as info:
        run(name, U, law, make_slopes())
    assert type(info.value) is error
    assert str(info.value) == message
    if name != "computefluxO2":
        assert_same_bits(U, before)


def test_law_exception_is_the_very_object_raised(route):
    raised = []

    def law(D, eps):
        raised.append(LawError(D, eps))
        raise raised[-1]

    with pytest.raises(LawError) as info:
        rs.computeflux(make_state(), RHO, BETA, LC, law, DT, DX, N_CELLS, VD)
    assert info.value is raised[0] and len(raised) == 1


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
def test_negative_modulus_warns_at_every_square_root(route, name):
    with pytest.warns(RuntimeWarning) as record:
        run(name, make_state(), lambda D, eps: -1.0, make_slopes())
    messages = [str(w.message) for w in record]
    assert messages == ["invalid value encountered in sqrt"] * (2 * (ROWS - 1) * EVALUATIONS[name])


# ---------------------------------------------------------------------------
# Laws that rebind module names while a flux function runs
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
@pytest.mark.parametrize("every", [1, 2, 3])
def test_np_swapped_between_numpy_and_a_copy_at_every_call(route, name, every):
    """The module may skip the round trips through NumPy itself, but only
    while `np` is NumPy; a law flipping the binding back and forth must not
    change a single bit."""
    bindings = [np, numpy_namespace(), numpy_module()]

    def make_law(U, S):
        calls = [0]

        def law(D, eps):
            calls[0] += 1
            if calls[0] % every == 0:
                rs.np = bindings[calls[0] % len(bindings)]
            return modulus(D, eps)

        return law

    compare_with_model(name, make_law)


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
def test_numpy_function_replaced_and_put_back_by_the_law(route, name):
    """np.sqrt replaced by an equal function and put back on alternate calls."""
    original = np.sqrt

    def make_law(U, S):
        calls = [0]

        def law(D, eps):
            calls[0] += 1
            np.sqrt = (lambda x: original(x)) if calls[0] % 2 else original
            return modulus(D, eps)

        return law

    try:
        compare_with_model(name, make_law)
    finally:
        np.sqrt = original


class DoublingSqrt(types.ModuleType):
    """A module class whose `sqrt` attribute answers twice the root."""

    lookups = 0

    def __getattribute__(self, attr):
        value = super().__getattribute__(attr)
        if attr == "sqrt":
            type(self).lookups += 1
            return lambda x: value(x) * 2.0
        return value


@pytest.mark.parametrize("name", ["computefluxpente", "computeLRFluxes"])
def test_class_of_np_changed_by_the_law(route, name):
    """`np.sqrt` is looked up anew at every use, so a change of the class of
    the `np` object (which leaves every dictionary as it was) takes effect at
    the next use.  With the route's plain namespace, whose class cannot
    change, a module copy of NumPy's functions stands in for it."""
    if route == "literal":
        rs.np = numpy_module()
    target = rs.np
    rs.computeLRFluxes(make_state(), RHO, BETA, LC, modulus)  # np in use before the change
    original_class = type(target)
    DoublingSqrt.lookups = 0

    def law(D, eps):
        target.__class__ = DoublingSqrt
        return modulus(D, eps)

    try:
        got = run(name, make_state(), law, make_slopes())
    finally:
        target.__class__ = original_class
    lookups = DoublingSqrt.lookups
    # The same computation with the doubling square root bound from the start.
    doubling = numpy_module()
    doubling.__class__ = DoublingSqrt
    rs.np = doubling
    expected = run(name, make_state(), modulus, make_slopes())
    rs.np = target
    assert lookups == 4 * (ROWS - 1)
    assert_flux_pair(got, expected)


def kernel_calls():
    """The module's own kernel, called from Python."""
    kernel = rs.computefluxpente

    def wrapper(*args):
        return kernel(*args)

    return wrapper


@pytest.mark.parametrize("name", ["computeflux", "computefluxO2"])
@pytest.mark.parametrize("every", [1, 3])
def test_kernel_swapped_with_a_wrapper_at_every_call(route, name, every):
    bindings = [rs.computefluxpente, kernel_calls()]

    def make_law(U, S):
        calls = [0]

        def law(D, eps):
            calls[0] += 1
            if calls[0] % every == 0:
                rs.computefluxpente = bindings[calls[0] % 2]
            return modulus(D, eps)

        return law

    compare_with_model(name, make_law)


def kernel_rebinding_law(value, on_call=1):
    """A law that binds `computefluxpente` to `value` (deletes it for None)
    at its `on_call`-th call."""
    calls = [0]

    def law(D, eps):
        calls[0] += 1
        if calls[0] == on_call:
            if value is None:
                del rs.computefluxpente
            else:
                rs.computefluxpente = value
        return modulus(D, eps)

    return law


@pytest.mark.parametrize("on_call", [1, 2 * (ROWS - 1)])
@pytest.mark.parametrize("deleted", [False, True], ids=["rebound", "deleted"])
def test_kernel_rebound_during_the_only_evaluation_changes_nothing(route, on_call, deleted):
    """computeflux looked its kernel up before the law ran."""
    replacement = None if deleted else (lambda *args: (np.ones((ROWS, 6)), np.ones((ROWS, 6))))
    got = rs.computeflux(make_state(), RHO, BETA, LC, kernel_rebinding_law(replacement, on_call),
                         DT, DX, N_CELLS, VD)
    assert_flux_pair(got, ref.compute_flux(make_state(), RHO, BETA, LC, modulus))


def test_kernel_rebound_during_the_first_evaluation_serves_the_second(route):
    first, second = np.full((ROWS, 6), 1.5), np.full((ROWS, 6), -2.5)
    seen = []

    def replacement(U, rho, beta, lc, law, S, dx):
        seen.append(np.asarray(U).copy())
        return first, second

    U = make_state()
    got = rs.computefluxO2(U, RHO, BETA, LC, kernel_rebinding_law(replacement, 3), DT, DX,
                           N_CELLS, VD, 0, None)
    assert len(seen) == 1
    assert np.shares_memory(got[0], first) and np.shares_memory(got[1], second)
    # What the replacement was given is the model's predicted state.
    U2 = make_state()
    ref.enforced_velocity_o2(U2, N_CELLS, RHO, VD)
    fR, fL = ref.compute_flux_pente(U2, RHO, BETA, LC, modulus, ref.compute_slope(U2, 0), DX)
    Utemp = ref.predictor(U2, fR, fL, DT, DX)
    ref.enforced_velocity_o2(Utemp, N_CELLS, RHO, VD)
    assert_same_bits(seen[0], Utemp)
    assert_same_bits(U, U2)


@pytest.mark.parametrize("kept", ["slopes", "fluxes"])
@pytest.mark.parametrize("limiter", [0, 1, 2])
def test_predictor_arrays_held_by_python_code_are_left_alone(kept, limiter):
    """Arrays the module made are reused (the predictor's slopes and fluxes by
    the corrector, for one) only when nothing else holds them.  Python code
    that keeps them (a wrapped kernel keeping its slopes, an `np.asarray`
    keeping the fluxes it was handed, a script keeping a result) still finds
    them as they were."""
    held = []

    def keep(array):
        held.append((array, np.array(array, copy=True)))

    kernel = rs.computefluxpente
    if kept == "slopes":
        def wrapper(U, rho, beta, lc, law, S, dx):
            keep(S)
            return kernel(U, rho, beta, lc, law, S, dx)

        rs.computefluxpente = wrapper
    else:
        def asarray(a):
            keep(a)
            return np.asarray(a)

        rs.np = numpy_namespace(asarray=asarray)
    U = make_state()
    got = rs.computefluxO2(U, RHO, BETA, LC, modulus, DT, DX, N_CELLS, VD, limiter, None)
    assert len(held) == (2 if kept == "slopes" else 6)
    for array, snapshot in held:
        assert_same_bits(array, snapshot)
    # The predictor's and the corrector's arrays are different ones.
    assert not np.shares_memory(np.asarray(held[0][0]), np.asarray(held[1][0]))
    U2 = make_state()
    expected = ref.compute_flux_o2(U2, RHO, BETA, LC, modulus, DT, DX, N_CELLS, VD, limiter)
    assert_flux_pair(got, expected)
    # Nor does a later call touch the result that is still held.
    rs.computefluxO2(make_state(seed=9), RHO, BETA, LC, modulus, DT, DX, N_CELLS, VD, limiter,
                     None)
    assert_flux_pair(got, expected)


@pytest.mark.parametrize(
    "value, error, message",
    [
        (None, NameError, "name 'computefluxpente' is not defined"),
        (rs.computeLRFluxes, TypeError,
         "computeLRFluxes() takes exactly 5 positional arguments (7 given)"),
        (lambda *args: [np.zeros((ROWS, 6))] * 3, ValueError, "too many values to unpack (expected 2)"),
        (lambda *args: 42, TypeError, "'int' object is not iterable"),
    ],
    ids=["deleted", "another function", "three items", "int"],
)
def test_kernel_taken_away_during_the_first_evaluation(route, value, error, message):
    U = make_state()
    with pytest.raises(error) as info:
        rs.computefluxO2(U, RHO, BETA, LC, kernel_rebinding_law(value), DT, DX, N_CELLS, VD, 0, None)
    assert str(info.value) == message
    U2 = make_state()
    ref.enforced_velocity_o2(U2, N_CELLS, RHO, VD)
    assert_same_bits(U, U2)  # the ghost rows were written before


# ---------------------------------------------------------------------------
# Laws that write into the arrays being read
# ---------------------------------------------------------------------------
def writing_law(pattern):
    """make_law for compare_with_model: a law writing into its copy of U (or
    of the slopes) as `pattern` says, at every call."""

    def make_law(U, S):
        calls = [0]
        rows = len(U)

        def law(D, eps):
            k = calls[0]
            calls[0] += 1
            if pattern == "row ahead":  # a row the kernel has not read yet
                U[(k // 2 + 2) % rows, k % 6] += 0.125
            elif pattern == "rows behind":  # rows already read
                U[: k // 2 + 1] *= 0.5
            elif pattern == "everything once":
                if k == 3:
                    U[:] = U[::-1].copy()
            elif pattern == "strain read again":  # read again by the HLL fluxes
                U[:, 0] += 1e-4
            elif pattern == "ghost rows":
                U[[0, 1, -2, -1]] = k
            elif pattern == "slopes":
                if S is not None:
                    S[(k // 2 + 1) % rows] = 0.001 * k
            return modulus(D, eps)

        return law

    return make_law


PATTERNS = ["row ahead", "rows behind", "everything once", "strain read again", "ghost rows", "slopes"]


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
@pytest.mark.parametrize("pattern", PATTERNS)
def test_law_writing_into_the_state(route, name, pattern):
    compare_with_model(name, writing_law(pattern))


def test_law_writing_nan_into_the_state(route):
    def make_law(U, S):
        def law(D, eps):
            U[-1, :] = math.nan
            return modulus(D, eps)

        return law

    for name in FLUX_FUNCTIONS:
        compare_with_model(name, make_law)


# ---------------------------------------------------------------------------
# Laws that call the module again
# ---------------------------------------------------------------------------
SMALL = make_state(rows=5, seed=9)


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
@pytest.mark.parametrize("inner", FLUX_FUNCTIONS + ["boundary functions"])
def test_law_calling_the_module_on_other_arrays(route, name, inner):
    inner_results = []

    def law(D, eps):
        if inner == "boundary functions":
            cell = SMALL[2].copy()
            g = rs.imposedVelocity(rs.freeBoundary(rs.transmissiveBoundary(cell)), RHO, VD)
            inner_results.append(np.asarray(g).copy())
        else:
            inner_results.append(run(inner, SMALL.copy(), modulus, np.zeros_like(SMALL), 1))
        return modulus(D, eps)

    compare_with_model(name, lambda U, S: law)
    if inner == "boundary functions":
        expected = SMALL[2].copy()
        expected[0] = -expected[0]
        expected[1] = (RHO + RHO) * VD - expected[1]
    else:
        U = SMALL.copy()
        expected = model(inner, U, modulus, np.zeros_like(SMALL), 1)
    for result in inner_results:
        if inner == "boundary functions":
            assert_same_bits(result, expected)
        else:
            assert_flux_pair(result, expected)


@pytest.mark.parametrize("name", ["computeflux", "computefluxO2", "computeLRFluxes"])
def test_law_calling_the_second_order_driver_on_the_same_state(route, name):
    """The inner calls rewrite ghost rows for a smaller nCells, that is rows
    the outer call reads afterwards."""

    def make_law(U, S):
        def law(D, eps):
            rs.computefluxO2(U, RHO, BETA, LC, modulus, DT, DX, N_CELLS - 1, VD, 1, "HLL")
            return modulus(D, eps)

        return law

    compare_with_model(name, make_law)


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
def test_unbounded_recursion_through_the_law(route, name):
    depth = [0]

    def law(D, eps):
        depth[0] += 1
        run(name, make_state(), law, make_slopes())
        return modulus(D, eps)

    with pytest.raises(RecursionError):
        run(name, make_state(), law, make_slopes())
    assert depth[0] > 50
    compare_with_model(name, lambda U, S: modulus)  # and all is well afterwards


# ---------------------------------------------------------------------------
# Laws that let other threads run
# ---------------------------------------------------------------------------
def sleeping(D, eps):
    time.sleep(0)
    return modulus(D, eps)


def reimporting(D, eps):
    """Takes the module out of sys.modules and imports it again."""
    del sys.modules["riemann_solver"]
    again = importlib.import_module("riemann_solver")
    assert again is rs
    return modulus(D, eps)


def collecting(D, eps):
    gc.collect(0)
    return modulus(D, eps)


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
@pytest.mark.parametrize("law", [sleeping, collecting, reimporting], ids=lambda f: f.__name__)
def test_law_letting_the_interpreter_work(route, name, law):
    """A law that gives up the interpreter lock, collects garbage, or
    imports the module anew while it is running."""
    compare_with_model(name, lambda U, S: law)
    assert sys.modules["riemann_solver"] is rs


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
def test_law_running_the_module_on_another_thread(route, name):
    """Each law call starts a thread computing fluxes of its own array and
    waits for it."""
    results = []  # one list per law: the module's first, the model's second

    def make_law(U, S):
        mine = []
        results.append(mine)

        def work():
            mine.append(run(name, SMALL.copy(), sleeping, np.zeros_like(SMALL), 1))

        def law(D, eps):
            t = threading.Thread(target=work)
            t.start()
            t.join()
            return modulus(D, eps)

        return law

    compare_with_model(name, make_law)
    expected = model(name, SMALL.copy(), modulus, np.zeros_like(SMALL), 1)
    assert len(results[0]) == 2 * (ROWS - 1) * EVALUATIONS[name]
    for result in results[0]:
        assert_flux_pair(result, expected)


def test_law_answered_by_a_worker_thread(route):
    """The modulus comes from a worker that itself calls the module between
    answers; the calling thread waits on a queue."""
    questions, answers = queue.Queue(), queue.Queue()
    side = []

    def worker():
        while (item := questions.get()) is not None:
            side.append(rs.computeLRFluxes(SMALL.copy(), RHO, BETA, LC, sleeping))
            answers.put(modulus(*item))

    def law(D, eps):
        questions.put((D, eps))
        return answers.get()

    t = threading.Thread(target=worker)
    t.start()
    try:
        for name in FLUX_FUNCTIONS:
            compare_with_model(name, lambda U, S: law)
    finally:
        questions.put(None)
        t.join()
    expected = ref.compute_lr_fluxes(SMALL.copy(), RHO, BETA, LC, modulus)
    for result in side:
        assert_flux_pair(result, expected)


@pytest.mark.parametrize("name", ["computefluxpente", "computefluxO2"])
def test_shortcuts_come_back_when_the_class_of_np_is_restored(name):
    """A call made while the class of `np` is changed has to look every use
    up; once the class is restored, later calls are independent of that one:
    they give exactly the bits of a call made before, NaN signs included
    (with lc = NaN the two ways of evaluating meet NaNs in other orders)."""
    U, S = make_state(), make_slopes()
    lc = float("nan")

    def evaluate():
        result = call_with(name, ARGUMENTS, U=U.copy(), damagedTangentModulus=modulus,
                           Uslopelimit=S, nCells=N_CELLS, lc=lc)
        return [raw_bits(a) for a in result]

    before = evaluate()
    target, original_class = rs.np, type(rs.np)
    target.__class__ = DoublingSqrt
    try:
        rs.np = numpy_namespace()  # changes of the namespace, seen while the class is changed
        rs.np = target
        evaluate()
    finally:
        target.__class__ = original_class
    after = evaluate()
    for a, b in zip(after, before):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
@pytest.mark.parametrize("limiter", [0, 2, 3])
def test_arrays_taken_back_keep_no_old_values(name, limiter):
    """Spare arrays are taken back without clearing them first where a call
    writes them whole: every element a call does not write is zero, as in a
    new array, whatever the array held before."""
    U = model_state(40, 7, seed=3)
    arguments = {"rho": RHO, "beta": BETA, "lc": LC, "damagedTangentModulus": lambda D, eps: 2.0 + D,
                 "dt": DT, "dx": DX, "nCells": 36, "vd": VD, "limiter": limiter, "solver": None}
    S = np.full_like(U, 0.01)
    expected = call_with(name, arguments, U=U.copy(), Uslopelimit=S)
    for scale in (1.5, -1.0, 0.5):
        # Results dropped at once: their arrays become spare, full of other values.
        call_with(name, arguments, U=U * scale + 0.01, Uslopelimit=S * scale)
        got = call_with(name, arguments, U=U.copy(), Uslopelimit=S)
        assert_same_result(got, expected)
        left_edge, right_edge = got
        assert_same_bits(left_edge[0], np.zeros(7))
        assert_same_bits(right_edge[-1], np.zeros(7))
        for fluxes in got:
            assert_same_bits(fluxes[:, [2, 3, 6]], np.zeros((40, 3)))
