"""A numba ufunc law on threads (RIEMANN_SOLVER_NUM_THREADS).

Its loop is machine code that runs on the pool's threads without the
interpreter lock; only a kernel that raises takes the lock, for a moment, to
set its error.  Whatever the number of threads, every result, exception
(with its notes and traceback entries), warning and ghost row is that of one
thread, with the interfaces that stop a block (a kernel that raises, a value
NumPy warns about, a value a block does not let through) placed in the
shares of different threads.
"""

import math
import os
import threading
import warnings

import numpy as np
import pytest

import riemann_solver as rs
from helpers import assert_same_result, call_with, entry_names, model_state, through_python

pytestmark = pytest.mark.skipif(bool(os.environ.get("RIEMANN_SOLVER_SANITIZED")),
                                reason="numba's compiler is not run under the sanitizer runtimes")

SWITCH = "RIEMANN_SOLVER_NUM_THREADS"
ROWS = 20004  # above the size from which threads are used
ARGUMENTS = {"rho": 1.5, "beta": 0.5, "lc": 0.25, "dt": 1e-5, "dx": 1e-4, "nCells": ROWS - 4,
             "vd": 0.2, "solver": None}
CALLS = [("computefluxO2", 1), ("computefluxO2", 3), ("computeflux", 1),
         ("computefluxpente", 1), ("computeLRFluxes", 1)]
COUNTS = ("1", "2", "4")


class LawRefused(ValueError):
    """The exception the law's kernel raises; it notes the threads that made
    one."""

    threads = set()

    def __init__(self, *args):
        LawRefused.threads.add(threading.get_ident())
        super().__init__(*args)


@pytest.fixture(scope="module")
def law():
    """A numba ufunc whose kernel raises for D < -0.5, divides by zero for
    D > 2 (NumPy warns about it) and is smooth elsewhere."""
    numba = pytest.importorskip("numba")

    @numba.vectorize(["float64(float64, float64)"])
    def modulus(D, eps):
        if D < -0.5:
            raise LawRefused("the damage is below -0.5")
        if D > 2.0:
            return 1.0 / (D - D)
        return 2.0 * (1.0 - D) * (1.0 - D) + eps * eps

    return modulus


# What to put at a row: (D, eps).
RAISES = (-1.0, 1e-3)        # the kernel raises
WARNS = (3.0, 1e-3)          # divides by zero: a RuntimeWarning (an error under "error")
TINY = (1.0, 1e-80)          # A = 1e-160: no block lets it through, nothing fails
NAN = (math.nan, 1e-3)       # the kernel returns NaN
# Rows in the first share, in the middle and in the last share of the blocks
# and of the one pass, and placements of several stops.
PLACEMENTS = {
    "none": {},
    "raises, first share": {300: RAISES},
    "raises, middle": {10001: RAISES},
    "raises, last share": {19990: RAISES},
    "warns, middle": {10001: WARNS},
    "tiny, last share": {19990: TINY},
    "NaN, first share": {300: NAN},
    "warns, then raises": {4000: WARNS, 16000: RAISES},
    "raises, then warns": {4000: RAISES, 16000: WARNS},
    "tiny, then raises in every later share": {
        900: TINY, **{row: RAISES for row in range(1500, ROWS - 4, 700)}},
    "NaN and warns in many shares": {
        **{row: NAN for row in range(700, ROWS - 4, 2100)},
        **{row: WARNS for row in range(1400, ROWS - 4, 2100)}},
}


def placed_state(stops):
    U = model_state(ROWS, seed=61)
    U[:, 2] = np.abs(U[:, 2]) * 0.5  # no damage below -0.5 but where placed
    for row, (D, eps) in stops.items():
        U[row, 2], U[row, 0] = D, eps
    return U


def outcome(monkeypatch, threads, name, law, U, action, **values):
    """Result and state after the call, or the exception (type, message,
    notes, traceback entries), with the warnings issued, under `threads`."""
    monkeypatch.setenv(SWITCH, threads)
    U = U.copy()
    S = np.zeros_like(U)  # the placed values reach the law unchanged
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(action)
        try:
            result = ("result", call_with(name, ARGUMENTS, values, U=U,
                                          damagedTangentModulus=law, Uslopelimit=S))
        except Exception as exc:  # noqa: BLE001 - the exception is the outcome
            result = ("error", type(exc), str(exc), getattr(exc, "__notes__", None),
                      [n for n in entry_names(exc) if n != "<lambda>"])
    return result, [(w.category, str(w.message)) for w in caught], U


def assert_same(a, b):
    (ra, wa, Ua), (rb, wb, Ub) = a, b
    assert ra[0] == rb[0] and wa == wb
    if ra[0] == "result":
        assert_same_result(ra[1], rb[1])
    else:
        assert ra[1:] == rb[1:]
    np.testing.assert_array_equal(Ua.view(np.uint64), Ub.view(np.uint64))  # ghost rows


@pytest.mark.parametrize("name,limiter", CALLS)
@pytest.mark.parametrize("placement", list(PLACEMENTS))
@pytest.mark.parametrize("action", ["always", "error"])
def test_every_thread_count_gives_the_outcome_of_one(monkeypatch, law, name, limiter, placement,
                                                     action):
    U = placed_state(PLACEMENTS[placement])
    expected = outcome(monkeypatch, "1", name, law, U, action, limiter=limiter)
    for threads in COUNTS[1:]:
        assert_same(outcome(monkeypatch, threads, name, law, U, action, limiter=limiter),
                    expected)


def test_the_outcome_is_that_of_calling_the_ufunc_from_python(monkeypatch, law):
    """On threads, as with a Python law around the ufunc (which runs on the
    calling thread alone): the values, and the exception of the first raising
    interface with its notes."""
    for stops in ({}, {10001: TINY, 12000: WARNS}, {4000: RAISES, 16000: RAISES}):
        U = placed_state(stops)
        expected = outcome(monkeypatch, "1", "computefluxO2", through_python(law), U,
                           "always", limiter=1)
        assert_same(outcome(monkeypatch, "4", "computefluxO2", law, U, "always", limiter=1),
                    expected)


def test_a_kernel_raising_on_other_threads_leaves_no_error_behind(monkeypatch, law):
    """Raising kernels on every thread, the calling one included: each
    exception made there is dropped, the call raises the one of the first
    raising interface, and the next calls are unaffected."""
    stops = {row: RAISES for row in range(2000, ROWS - 4, 500)}
    U = placed_state(stops)
    LawRefused.threads.clear()
    for _ in range(3):
        got = outcome(monkeypatch, "4", "computefluxO2", law, U, "always", limiter=1)
        assert got[0][:3] == ("error", LawRefused, "the damage is below -0.5")
        clean = placed_state({})
        assert_same(outcome(monkeypatch, "4", "computefluxO2", law, clean, "always", limiter=1),
                    outcome(monkeypatch, "1", "computefluxO2", law, clean, "always", limiter=1))
    # The exceptions were made (and dropped) on the threads that met them.
    assert threading.get_ident() in LawRefused.threads



@pytest.mark.parametrize("name,limiter", CALLS)
def test_a_large_call_asks_for_threads(monkeypatch, law, name, limiter):
    """A ufunc's call of a large state reads the switch (which warns about a
    value it cannot use), as a pointer law's does."""
    U = placed_state({})
    monkeypatch.setenv(SWITCH, "not a count")
    with pytest.warns(RuntimeWarning, match="not a count"):
        call_with(name, ARGUMENTS, {"limiter": limiter}, U=U, damagedTangentModulus=law,
                  Uslopelimit=np.zeros_like(U))


def test_random_stops_give_the_outcome_of_one_thread(monkeypatch, law):
    """Stops of every kind at random rows (tools/fuzz.sh runs it long)."""
    pytest.importorskip("hypothesis")
    from hypothesis import HealthCheck, given, settings
    from hypothesis import strategies as st

    fuzzing = os.environ.get("HYPOTHESIS_PROFILE") == "fuzz"
    examples = int(os.environ.get("FUZZ_EXAMPLES", "20000")) if fuzzing else 60
    stops = st.dictionaries(st.integers(0, ROWS - 1), st.sampled_from([RAISES, WARNS, TINY, NAN]),
                            max_size=6)
    base = placed_state({})

    @settings(max_examples=examples, deadline=None,
              suppress_health_check=[HealthCheck.function_scoped_fixture])
    @given(stops=stops, call=st.sampled_from(CALLS), threads=st.sampled_from(["2", "4"]),
           action=st.sampled_from(["always", "error"]))
    def check(stops, call, threads, action):
        U = base.copy()
        for row, (D, eps) in stops.items():
            U[row, 2], U[row, 0] = D, eps
        name, limiter = call
        assert_same(outcome(monkeypatch, threads, name, law, U, action, limiter=limiter),
                    outcome(monkeypatch, "1", name, law, U, action, limiter=limiter))

    check()


def test_an_object_mode_kernel_runs_on_the_calling_thread_only(monkeypatch):
    """A ufunc whose kernel numba compiled in object mode calls Python for
    every value: it is not shared out."""
    numba = pytest.importorskip("numba")
    seen = set()

    def modulus(D, eps):
        seen.add(threading.get_ident())
        return 2.0 * (1.0 - D) * (1.0 - D) + eps * eps

    law = numba.vectorize(["float64(float64, float64)"], forceobj=True)(modulus)
    U = placed_state({})
    for name, limiter in CALLS:
        seen.clear()
        assert_same(outcome(monkeypatch, "4", name, law, U, "always", limiter=limiter),
                    outcome(monkeypatch, "1", name, law, U, "always", limiter=limiter))
        assert seen == {threading.get_ident()}


@pytest.mark.parametrize("errstate", [{"divide": "raise"}, {"divide": "ignore"},
                                      {"all": "call"}], ids=["raise", "ignore", "call"])
def test_numpy_errstate_of_the_caller_decides_on_every_thread_count(monkeypatch, law, errstate):
    calls = []
    U = placed_state({4000: WARNS, 16000: WARNS})
    if "all" in errstate:
        errstate = dict(errstate, call=lambda kind, flag: calls.append(kind))
    with np.errstate(**errstate):
        outcomes = []
        for threads in COUNTS:
            outcomes.append((outcome(monkeypatch, threads, "computefluxO2", law, U, "always",
                                     limiter=1), list(calls)))
            calls.clear()
    for got, got_calls in outcomes[1:]:
        assert_same(got, outcomes[0][0])
        assert got_calls == outcomes[0][1]


def test_a_ufunc_type_with_its_own_attribute_lookup_is_not_asked_about_its_kernels(monkeypatch):
    """Whether a large call may share a ufunc out is found from its compiled
    kernels, looked up on the object; a subclass whose attribute lookup is
    Python code of the caller's is not looked into (and stays on the calling
    thread, with the outcome of one thread)."""
    numba = pytest.importorskip("numba")
    from numba.np.ufunc.dufunc import DUFunc

    looked_up = []

    class Watched(DUFunc):
        def __getattribute__(self, name):
            looked_up.append(name)
            return super().__getattribute__(name)

    law = numba.vectorize(["float64(float64, float64)"])(
        lambda D, eps: 2.0 * (1.0 - D) * (1.0 - D) + eps * eps)
    law.__class__ = Watched
    U = placed_state({})
    for name, limiter in CALLS:
        expected = outcome(monkeypatch, "1", name, law, U, "always", limiter=limiter)
        looked_up.clear()
        assert_same(outcome(monkeypatch, "4", name, law, U, "always", limiter=limiter), expected)
        assert "_dispatcher" not in looked_up
