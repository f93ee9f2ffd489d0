"""No call leaks: every function, on its success paths and on every kind of
failure, called again and again, leaves the reference counts of what it was
given and the memory of the process where they were.

Three measures, from the finest to the coarsest:

- reference counts of the arguments (arrays, the law, the float objects, the
  objects a law or a replaced kernel hands back, NumPy itself) and the number
  of memory blocks the interpreter's allocator has handed out, over CALLS
  calls of each case;
- memory traced by tracemalloc (NumPy's array data included) over TRACED
  further calls of each case;
- the resident set size of the process over RSS_CALLS calls of each
  function, which also sees memory that neither of the above knows about.
  Not under the sanitizer build, whose allocator keeps freed memory aside.
"""

import contextlib
import gc
import os
import sys
import tracemalloc
import warnings
from functools import partial

import numpy as np
import pytest

import riemann_solver as rs
from helpers import softening_modulus as law
from helpers import uniform_state

# Blocks, traced memory and the resident size are the whole process's: no
# other test (nor a worker's own thread) may allocate meanwhile.
pytestmark = pytest.mark.serial

SANITIZED = bool(os.environ.get("RIEMANN_SOLVER_SANITIZED"))

WARMUP = 30
CALLS = 300
TRACED = 60
RSS_CALLS = 5_000

# Growth accepted over a whole measured loop: a handful of blocks or bytes
# that the interpreter's caches may take once, and one arena of the
# interpreter's allocator for the resident size (which otherwise stays put to
# the page).  One leaked object per call exceeds each of them several times.
BLOCK_TOLERANCE = 20
TRACED_TOLERANCE = 2048
RSS_TOLERANCE = 1 << 20

N_CELLS = 2
ROWS = N_CELLS + 4


state = partial(uniform_state, rows=ROWS, cols=6, seed=3)


# Objects handed to the module; their reference counts are watched.  The
# floats are made at run time so that they are objects of their own.
RHO = float("1.5")
BETA = float("0.5")
LC = float("0.25")
DT = float("0.01")
DX = float("0.1")
VD = float("0.2")
ZERO = float("0")
NEGATIVE = float("-1")
U = state()
S = state(seed=4) * 0.01
CELL = np.array([0.1, 0.4, 0.2, 0.0, 0.3, 0.5])
PAIR_LEFT = np.zeros((ROWS, 6))
PAIR_RIGHT = np.zeros((ROWS, 6))
PAIR = (PAIR_LEFT, PAIR_RIGHT)
MODULUS_OBJECT = np.float64(3.5)
ONE_D = np.zeros(ROWS)


def law_returning_object(D, eps):
    return MODULUS_OBJECT


def law_returning_none(D, eps):
    return None


def law_returning_pair(D, eps):
    return np.array([1.0, 2.0])


def law_returning_zero(D, eps):
    return ZERO


def law_returning_negative(D, eps):
    return NEGATIVE


class LawError(Exception):
    pass


def law_raising(D, eps):
    raise LawError(D)


class SecondCallRaises:
    """Raises from the law call that opens the second flux evaluation."""

    def __init__(self):
        self.calls = 0

    def __call__(self, D, eps):
        self.calls += 1
        if self.calls > 2 * (ROWS - 1):
            self.calls = 0
            raise LawError("second evaluation")
        return law(D, eps)


LAW_SECOND_RAISES = SecondCallRaises()


def kernel_pair(U, rho, beta, lc, law, S, dx):
    return PAIR


def kernel_list_of_three(U, rho, beta, lc, law, S, dx):
    return [PAIR_LEFT, PAIR_RIGHT, PAIR_LEFT]


def kernel_none(U, rho, beta, lc, law, S, dx):
    return None


def kernel_one_item(U, rho, beta, lc, law, S, dx):
    yield PAIR_LEFT


def kernel_bad_second(U, rho, beta, lc, law, S, dx):
    return (PAIR_LEFT, ONE_D)


def kernel_short(U, rho, beta, lc, law, S, dx):
    return (PAIR_LEFT[:2], PAIR_RIGHT[:2])


def kernel_views(U, rho, beta, lc, law, S, dx):
    return (U, S)


WATCHED = [
    U, S, CELL, RHO, BETA, LC, DT, DX, VD, ZERO, NEGATIVE, PAIR, PAIR_LEFT, PAIR_RIGHT, MODULUS_OBJECT,
    ONE_D, np, law, law_returning_object, law_raising, LAW_SECOND_RAISES,
]

READ_ONLY = state()
READ_ONLY.flags.writeable = False
BIG_ENDIAN = state().astype(">f8")
FLOAT32 = state().astype(np.float32)
FIVE_COLUMNS = state(cols=5)
NO_COLUMNS = np.zeros((ROWS, 0))
FOUR_COLUMNS = state(cols=4)
SHORT_CELL = np.array([1.0])
EMPTY_CELL = np.zeros(0)
WIDE = state(cols=8)
STRIDED = state(rows=2 * ROWS, cols=12)[::2, ::2]
REVERSED = state()[::-1]
NAN_STATE = state()
NAN_STATE[3, 0] = np.nan
WATCHED += [READ_ONLY, BIG_ENDIAN, FLOAT32, FIVE_COLUMNS, NO_COLUMNS, FOUR_COLUMNS, SHORT_CELL,
            EMPTY_CELL, WIDE, STRIDED, REVERSED, NAN_STATE]


def pente(U=U, rho=RHO, beta=BETA, lc=LC, law=law, S=S, dx=DX):
    return rs.computefluxpente(U, rho, beta, lc, law, S, dx)


def first_order(U=U, rho=RHO, beta=BETA, lc=LC, law=law, dt=DT, dx=DX, n=N_CELLS, vd=VD):
    return rs.computeflux(U, rho, beta, lc, law, dt, dx, n, vd)


def second_order(U=U, rho=RHO, beta=BETA, lc=LC, law=law, dt=DT, dx=DX, n=N_CELLS, vd=VD,
                 limiter=0, solver=None):
    return rs.computefluxO2(U, rho, beta, lc, law, dt, dx, n, vd, limiter, solver)


def hll(U=U, rho=RHO, beta=BETA, lc=LC, law=law):
    return rs.computeLRFluxes(U, rho, beta, lc, law)


# (id, call, expected exception or None, module names to rebind for the case)
CASES = [
    # one-cell ghost states
    ("imposed", lambda: rs.imposedVelocity(CELL, RHO, VD), None, {}),
    ("imposed-keywords", lambda: rs.imposedVelocity(vd=VD, U=CELL, rho=RHO), None, {}),
    ("imposed-view-back", lambda: rs.imposedVelocity(rs.freeBoundary(CELL), RHO, VD), None, {}),
    ("imposed-short", lambda: rs.imposedVelocity(SHORT_CELL, RHO, VD), IndexError, {}),
    ("imposed-none", lambda: rs.imposedVelocity(None, RHO, VD), ValueError, {}),
    ("imposed-rho-str", lambda: rs.imposedVelocity(CELL, "1", VD), TypeError, {}),
    ("imposed-count", lambda: rs.imposedVelocity(CELL, RHO), TypeError, {}),
    ("imposed-missing", lambda: rs.imposedVelocity(U=CELL, vd=VD), TypeError, {}),
    ("transmissive", lambda: rs.transmissiveBoundary(CELL), None, {}),
    ("transmissive-list", lambda: rs.transmissiveBoundary([1.0, 2.0]), TypeError, {}),
    ("transmissive-2d", lambda: rs.transmissiveBoundary(U), ValueError, {}),
    ("transmissive-read-only", lambda: rs.transmissiveBoundary(READ_ONLY[0]), ValueError, {}),
    ("transmissive-unexpected", lambda: rs.transmissiveBoundary(CELL, V=1), TypeError, {}),
    ("transmissive-copy-none", lambda: rs.transmissiveBoundary(CELL), TypeError, {"copy": None}),
    ("free", lambda: rs.freeBoundary(CELL), None, {}),
    ("free-empty", lambda: rs.freeBoundary(EMPTY_CELL), IndexError, {}),
    ("free-big-endian", lambda: rs.freeBoundary(BIG_ENDIAN[0]), ValueError, {}),
    ("free-np-deleted", lambda: rs.freeBoundary(CELL), NameError, {"np": None}),
    # interface fluxes from reconstructed states
    ("pente", pente, None, {}),
    ("pente-keywords", lambda: rs.computefluxpente(
        dx=DX, Uslopelimit=S, damagedTangentModulus=law, lc=LC, beta=BETA, rho=RHO, U=U), None, {}),
    ("pente-wide", lambda: pente(U=WIDE, S=WIDE), None, {}),
    ("pente-strided", lambda: pente(U=STRIDED, S=REVERSED), None, {}),
    ("pente-nan", lambda: pente(U=NAN_STATE), None, {}),
    ("pente-law-object", lambda: pente(law=law_returning_object), None, {}),
    ("pente-negative-modulus", lambda: pente(law=law_returning_negative), None, {}),
    ("pente-one-row", lambda: pente(U=U[:1], beta=ZERO, S=None), None, {}),
    ("pente-law-raises", lambda: pente(law=law_raising), LawError, {}),
    ("pente-law-none", lambda: pente(law=law_returning_none), TypeError, {}),
    ("pente-law-array", lambda: pente(law=law_returning_pair), TypeError, {}),
    ("pente-zero-modulus", lambda: pente(law=law_returning_zero), ZeroDivisionError, {}),
    ("pente-beta-zero", lambda: pente(beta=ZERO), ZeroDivisionError, {}),
    ("pente-lc-zero", lambda: pente(lc=ZERO), ZeroDivisionError, {}),
    ("pente-rho-zero", lambda: pente(rho=ZERO), ZeroDivisionError, {}),
    ("pente-five-columns", lambda: pente(U=FIVE_COLUMNS), IndexError, {}),
    ("pente-no-columns", lambda: pente(U=NO_COLUMNS), ValueError, {}),
    ("pente-slopes-none", lambda: pente(S=None), IndexError, {}),
    ("pente-slopes-short", lambda: pente(S=S[:2]), IndexError, {}),
    ("pente-u-none", lambda: pente(U=None), ValueError, {}),
    ("pente-float32", lambda: pente(U=FLOAT32), ValueError, {}),
    ("pente-dx-none", lambda: pente(dx=None), TypeError, {}),
    ("pente-law-not-callable", lambda: pente(law=RHO), TypeError, {}),
    ("pente-sqrt-none", pente, TypeError, {"sqrt": None}),
    # first-order driver
    ("flux", first_order, None, {}),
    ("flux-kernel-replaced", first_order, None, {"computefluxpente": kernel_pair}),
    ("flux-kernel-views", first_order, None, {"computefluxpente": kernel_views}),
    ("flux-law-raises", lambda: first_order(law=law_raising), LawError, {}),
    ("flux-beta-zero", lambda: first_order(beta=ZERO), ZeroDivisionError, {}),
    ("flux-kernel-deleted", first_order, NameError, {"computefluxpente": None}),
    ("flux-kernel-three", first_order, ValueError, {"computefluxpente": kernel_list_of_three}),
    ("flux-kernel-none", first_order, TypeError, {"computefluxpente": kernel_none}),
    ("flux-kernel-one", first_order, ValueError, {"computefluxpente": kernel_one_item}),
    ("flux-kernel-bad-second", first_order, ValueError, {"computefluxpente": kernel_bad_second}),
    ("flux-u-none", lambda: first_order(U=None), ValueError, {}),
    ("flux-ncells-str", lambda: first_order(n="2"), TypeError, {}),
    ("flux-ncells-huge", lambda: first_order(n=2**31), OverflowError, {}),
    ("flux-np-none", first_order, AttributeError, {"np": False}),
    ("flux-count", lambda: rs.computeflux(U, RHO, BETA, LC, law, DT, DX, N_CELLS), TypeError, {}),
    # second-order driver
    ("o2-minmod", second_order, None, {}),
    ("o2-van-leer", lambda: second_order(limiter=1), None, {}),
    ("o2-superbee", lambda: second_order(limiter=2, solver="HLL"), None, {}),
    ("o2-no-limiter", lambda: second_order(limiter=7), None, {}),
    ("o2-kernel-replaced", second_order, None, {"computefluxpente": kernel_pair}),
    ("o2-kernel-views", second_order, None, {"computefluxpente": kernel_views}),
    ("o2-dx-zero", lambda: second_order(dx=ZERO), ZeroDivisionError, {}),
    ("o2-ncells-outside", lambda: second_order(n=10), IndexError, {}),
    ("o2-superbee-four-columns", lambda: second_order(U=FOUR_COLUMNS, limiter=2), IndexError, {}),
    ("o2-solver-bytes", lambda: second_order(solver=b"HLL"), TypeError, {}),
    ("o2-law-raises-later", lambda: second_order(law=LAW_SECOND_RAISES), LawError, {}),
    ("o2-kernel-short", second_order, IndexError, {"computefluxpente": kernel_short}),
    ("o2-kernel-deleted", second_order, NameError, {"computefluxpente": None}),
    ("o2-u-none", lambda: second_order(U=None), ValueError, {}),
    ("o2-read-only", lambda: second_order(U=READ_ONLY), ValueError, {}),
    ("o2-multiple-values", lambda: rs.computefluxO2(
        U, RHO, BETA, LC, law, DT, DX, N_CELLS, VD, 0, None, U=U), TypeError, {}),
    # HLL fluxes
    ("hll", hll, None, {}),
    ("hll-wide", lambda: hll(U=WIDE), None, {}),
    ("hll-law-object", lambda: hll(law=law_returning_object), None, {}),
    ("hll-law-raises", lambda: hll(law=law_raising), LawError, {}),
    ("hll-zero-modulus", lambda: hll(law=law_returning_zero), ZeroDivisionError, {}),
    ("hll-lc-zero", lambda: hll(lc=ZERO), ZeroDivisionError, {}),
    ("hll-five-columns", lambda: hll(U=FIVE_COLUMNS), IndexError, {}),
    ("hll-law-array", lambda: hll(law=law_returning_pair), TypeError, {}),
    ("hll-u-none", lambda: hll(U=None), ValueError, {}),
]

FUNCTION_OF_CASE = {
    "imposed": "imposedVelocity",
    "transmissive": "transmissiveBoundary",
    "free": "freeBoundary",
    "pente": "computefluxpente",
    "flux": "computeflux",
    "o2": "computefluxO2",
    "hll": "computeLRFluxes",
}


def checked(call, expected):
    """Runs `call` once; it must end the way the case says."""

    def run():
        if expected is None:
            call()
            return
        try:
            call()
        except expected:
            return
        raise AssertionError(f"{expected.__name__} expected")

    return run


def rebind(monkeypatch, names):
    """Rebinds module names for a case.  None deletes a name; for `np`, False
    binds None; NumPy attributes are set on whatever `np` the route uses."""
    for name, value in names.items():
        if name in ("np", "computefluxpente"):
            if value is None:
                monkeypatch.delattr(rs, name)
            else:
                monkeypatch.setattr(rs, name, None if value is False else value)
        else:
            monkeypatch.setattr(rs.np, name, value)


@contextlib.contextmanager
def young_garbage_only():
    """Automatic collections off: what the measured calls leave behind stays
    among the youngest objects, which a collection of that generation alone
    (fast, unlike a full one) clears before each count."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def refcounts():
    return [sys.getrefcount(o) for o in WATCHED]


@pytest.fixture(autouse=True)
def _quiet():
    """The negative-modulus cases make NumPy warn on every call."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        yield


@pytest.mark.parametrize("case_id, call, expected, names", CASES, ids=[c[0] for c in CASES])
def test_case_does_not_leak(route, case_id, call, expected, names):
    run = checked(call, expected)
    with pytest.MonkeyPatch.context() as m, young_garbage_only():
        rebind(m, names)
        for _ in range(WARMUP):
            run()
        gc.collect(0)
        counts = refcounts()
        blocks = sys.getallocatedblocks()
        for _ in range(CALLS):
            run()
        gc.collect(0)
        blocks = sys.getallocatedblocks() - blocks
        after = refcounts()

        tracing = tracemalloc.is_tracing()
        if not tracing:
            tracemalloc.start()
        try:
            run()
            gc.collect(0)
            traced = tracemalloc.get_traced_memory()[0]
            for _ in range(TRACED):
                run()
            gc.collect(0)
            traced = tracemalloc.get_traced_memory()[0] - traced
        finally:
            if not tracing:
                tracemalloc.stop()

    changed = [(type(o).__name__, b, a) for o, b, a in zip(WATCHED, counts, after) if a != b]
    assert changed == []
    assert blocks <= BLOCK_TOLERANCE, f"{blocks} blocks more after {CALLS} calls"
    assert traced <= TRACED_TOLERANCE, f"{traced} bytes more after {TRACED} calls"


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory aside")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")
@pytest.mark.parametrize("function", sorted(set(FUNCTION_OF_CASE.values())))
def test_resident_memory_does_not_grow(route, function):
    """Every case of one function in turn, RSS_CALLS calls in all."""
    runs = [
        (names, checked(call, expected))
        for case_id, call, expected, names in CASES
        if FUNCTION_OF_CASE[case_id.split("-")[0]] == function
    ]
    plain = [run for names, run in runs if not names]
    rebound = [(names, run) for names, run in runs if names]
    rounds = RSS_CALLS // len(runs)
    for run in plain * (WARMUP * 10 // len(runs) + 1):
        run()
    before = resident_bytes()
    for _ in range(rounds):
        for run in plain:
            run()
    for names, run in rebound:
        with pytest.MonkeyPatch.context() as m:
            rebind(m, names)
            for _ in range(rounds):
                run()
    grown = resident_bytes() - before
    assert grown <= RSS_TOLERANCE, f"{grown} bytes more resident after {rounds * len(runs)} calls"
