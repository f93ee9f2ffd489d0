"""Notes on exceptions, on request: with `python -X dev` (or PYTHONDEVMODE=1)
or RIEMANN_SOLVER_NOTES=1 a failure carries notes (`__notes__`, Python 3.11
on) that say which argument, shape, interface or value it came from; its
type, message and traceback are the same with and without them, and without
the switch nothing is added at all."""

import json
import os
import re
import subprocess
import sys
import traceback
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import numpy as np
import pytest

import riemann_solver as rs
from helpers import FUNCTIONS, call_with, libm_function, sample_arguments

# Python 3.10 has no exception notes: nothing is added there, with or without the switch.
HAS_NOTES = sys.version_info >= (3, 11)
N_CELLS = 10
FLOAT_DIVISION = "float division"


def axis(k):
    return rf"Out of bounds on buffer access \(axis {k}\)"


def law(D, eps):
    return (1.0 - D) ** 2


def moving_state():
    """A state at rest whose momentum varies from row to row."""
    U = state()
    U[:, 1] = 0.01 * np.arange(N_CELLS + 4)
    return U


def state(rows=N_CELLS + 4, cols=6, *, damaged_from=None):
    """A resting state (strain 1e-3), fully damaged (D = 1, so A = 0) from
    row `damaged_from` on."""
    U = np.zeros((rows, cols))
    U[:, 0] = 1e-3
    if damaged_from is not None:
        U[damaged_from:, 2] = 1.0
    return U


def O2(U=None, *, rho=1.0, beta=0.01, lc=0.05, law=law, dt=0.01, dx=0.1, limiter=1, **keywords):
    U = state() if U is None else U
    return rs.computefluxO2(U, rho, beta, lc, law, dt, dx, N_CELLS, 0.0, limiter, None, **keywords)


def pente(U, S=None, *, lc=0.05, law=law):
    return rs.computefluxpente(U, 1.0, 0.01, lc, law, np.zeros(U.shape) if S is None else S, 0.1)


def LR(U, *, lc=0.05, law=law, **keywords):
    return rs.computeLRFluxes(U, 1.0, 0.01, lc, law, **keywords)


@dataclass
class Case:
    id: str
    call: Callable[[], object]
    error: type
    message: str  # a pattern of the whole message
    notes: list = field(default_factory=list)  # a pattern of each whole note, in order

    def pattern(self, notes):
        """The anchored pattern of what pytest.raises matches: the message,
        and with `notes` the notes after it, a line each."""
        return "^" + "\n".join([self.message, *(self.notes if notes else [])]) + "$"


CASES = [
    # arguments that cannot be converted
    Case("double", lambda: rs.computeflux(state(), "abc", 0.01, 0.05, law, 0.01, 0.1, 10, 0.0),
         TypeError, r"must be real number, not str",
         [r"argument 'rho' of computeflux \(position 1\) is taken as a double; "
          r"it was given 'abc' \(str\)"]),
    Case("int", lambda: O2(limiter="vanleer"), TypeError, r"an integer is required",
         [r"argument 'limiter' of computefluxO2 \(position 9\) is taken as a 32-bit int; "
          r"it was given 'vanleer' \(str\)"]),
    Case("view", lambda: O2(state().astype(np.float32)), ValueError,
         r"Buffer dtype mismatch, expected 'double' but got 'float'",
         [r"argument 'U' of computefluxO2 \(position 0\) is taken as a writable two-axis buffer "
          r"of doubles \(a NumPy float64 array\) or None; it was given numpy\.ndarray of shape "
          r"\(14, 6\) and dtype float32"]),
    # states too small
    Case("rows", lambda: O2(state(N_CELLS)), IndexError, axis(0),
         [r"U has 10 rows and nCells = 10: computefluxO2 needs nCells \+ 4 = 14 rows \(two ghost "
          r"rows at each end\)"]),
    Case("columns", lambda: pente(state(4, 5)), IndexError, axis(1),
         [r"at the interface between rows 0 and 1",
          r"U has shape \(4, 5\): computefluxpente needs 6 columns \(strain, rho\*v, damage, "
          r"one carried along, beta\*q, p\)"]),
    Case("slopes", lambda: pente(state(4), np.zeros((2, 6))), IndexError, axis(0),
         [r"at the interface between rows 1 and 2",
          r"Uslopelimit has shape \(2, 6\) and U \(4, 6\): computefluxpente reads the slopes of "
          r"6 columns in every row of U"]),
    Case("vector", lambda: rs.imposedVelocity(np.zeros(1), 1.0, 0.0), IndexError, axis(0),
         [r"U has 1 entry: imposedVelocity sets entry 1, so it needs 2"]),
    # keywords
    Case("unknown keyword", lambda: LR(state(), rh0=1.0), TypeError,
         r"computeLRFluxes\(\) got an unexpected keyword argument 'rh0'",
         [r"the keyword 'rh0' names no parameter of computeLRFluxes: did you mean 'rho'\?"]),
    Case("misspelt keyword",
         lambda: rs.computefluxO2(state(), 1.0, 0.01, 0.05, law, 0.01, 0.1, N_CELLS, 0.0,
                                  limter=1, solver=None),
         TypeError, r"computefluxO2\(\) takes exactly 11 positional arguments \(9 given\)",
         [r"computefluxO2\(U, rho, beta, lc, damagedTangentModulus, dt, dx, nCells, vd, limiter, "
          r"solver\): missing 'limiter' \(position 9\)",
          r"the keyword 'limter' names no parameter of computefluxO2: did you mean 'limiter'\?"]),
    # zero divisors
    Case("zero wave speed", lambda: pente(state(8, damaged_from=5)), ZeroDivisionError,
         FLOAT_DIVISION,
         [r"the star states divide by rho\*cR = 0\.0, with rho = 1\.0 and cR = 0\.0: the right "
          r"side has no elastic wave speed \(c = sqrt\(A/rho\) is 0, as with a modulus A of 0\)",
          r"at the interface between rows 4 and 5"]),
    Case("zero wave speed, compiled law",
         # hypot(D, eps) is 0 where both are: from row 40 on (blocks take the interfaces before)
         lambda: pente(np.where(np.arange(64)[:, None] < 40, 0.5, 0.0) * np.ones((64, 6)),
                       law=libm_function("hypot")),
         ZeroDivisionError, FLOAT_DIVISION,
         [r"the star states divide by rho\*cR = 0\.0, .*", r"at the interface between rows 39 and 40"]),
    Case("left cell refused", lambda: LR(state(8, damaged_from=5)), ZeroDivisionError,
         FLOAT_DIVISION,
         [r"\(rho \+ rho\)\*\(cL\*cL\) = 0\.0, with rho = 1\.0 and the left cell's wave speed "
          r"cL = 0\.0 .*: computeLRFluxes refuses a left cell without elastic wave speed",
          r"at the interface between rows 5 and 6"]),
    Case("lc 0", lambda: pente(state(4), lc=0.0), ZeroDivisionError, FLOAT_DIVISION,
         [r"the star states divide by \(cdL - cdR\)\*beta = 0\.0, with beta = 0\.01 and the inner "
          r"wave speeds cdL = -0\.0, cdR = 0\.0 \(sqrt\(lc\*lc/beta\) is 0, as with lc = 0\)",
          r"at the interface between rows 0 and 1"]),
    Case("lc 0, HLL", lambda: LR(state(4), lc=0.0), ZeroDivisionError, FLOAT_DIVISION,
         [r"the HLL flux divides by cdR - cdL = 0\.0: the inner wave speeds cdL = -0\.0 and "
          r"cdR = 0\.0 are 0 .*", r"at the interface between rows 0 and 1"]),
    Case("beta 0", lambda: O2(beta=0.0), ZeroDivisionError, FLOAT_DIVISION,
         [r"at the interface between rows 0 and 1",
          r"beta = 0\.0: the fluxes divide beta\*q \(column 4 of U\) by beta"]),
    Case("dx 0", lambda: O2(dx=0.0), ZeroDivisionError, FLOAT_DIVISION,
         [r"the half-step predictor of computefluxO2 divides dt = 0\.01 by dx = 0\.0"]),
    Case("zero wave speed, predicted state",
         # the law fails only on the state predicted half a step ahead, whose strain has moved
         lambda: O2(moving_state(), law=lambda D, eps: 1.0 if eps == 1e-3 else 0.0),
         ZeroDivisionError, FLOAT_DIVISION,
         [r"the star states divide by rho\*c[LR] = 0\.0, .*",
          r"at the interface between rows \d+ and \d+",
          r"in the second flux evaluation of computefluxO2: the fluxes of the state predicted half "
          r"a time step ahead \(not of U itself\)"]),
    # law values that are not real numbers
    Case("complex law", lambda: O2(state(damaged_from=7), law=lambda D, eps: (0.5 - D) ** 0.5),
         TypeError, r"must be real number, not complex",
         [r"the stress A\*eps is \(.*j\) \(complex\), which could not be taken as a double",
          r"for the right side of the interface between rows 6 and 7, where D = 1\.0 and "
          r"eps = 0\.001"]),
    Case("str law", lambda: LR(state(), law=lambda D, eps: "abc"), TypeError,
         r"can't multiply sequence by non-int of type 'float'",
         [r"the material law returned: 'abc' \(str\)",
          r"for the left side of the interface between rows 0 and 1, where D = 0\.0 and "
          r"eps = 0\.001"]),
]
IDS = [case.id for case in CASES]


def raised(case, notes=False):
    """The exception of a case: of its type, with its message, and with
    `notes` its notes after it; pytest matches them as one text."""
    with pytest.raises(case.error, match=case.pattern(notes)) as info:
        case.call()
    return info.value


def entries(exception):
    return [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(exception.__traceback__)]


@pytest.fixture
def no_switch(monkeypatch):
    if sys.flags.dev_mode:
        pytest.skip("the suite runs in development mode")
    monkeypatch.delenv("RIEMANN_SOLVER_NOTES", raising=False)


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_notes_with_the_switch_and_nothing_else_changed(case, route, no_switch, monkeypatch):
    plain = raised(case)
    assert not hasattr(plain, "__notes__")
    monkeypatch.setenv("RIEMANN_SOLVER_NOTES", "1")
    noted = raised(case, notes=HAS_NOTES)
    assert str(noted) == str(plain)
    assert entries(noted) == entries(plain)


@pytest.mark.parametrize("setting", [None, "0", "yes", ""], ids=["unset", "0", "yes", "empty"])
@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_no_notes_and_no_warning_without_the_switch(case, setting, no_switch, monkeypatch):
    if setting is not None:
        monkeypatch.setenv("RIEMANN_SOLVER_NOTES", setting)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert not hasattr(raised(case), "__notes__")


def report():
    """Type, message and notes of the exception of every case (run in a
    subprocess in development mode)."""
    result = []
    for case in CASES:
        try:
            case.call()
        except Exception as e:
            result.append([type(e).__name__, str(e), getattr(e, "__notes__", None)])
    return result


@pytest.mark.skipif(not HAS_NOTES, reason="exception notes need Python 3.11")
@pytest.mark.parametrize("flags, environment", [
    (["-X", "dev"], {}),
    # development mode decides, whatever RIEMANN_SOLVER_NOTES says
    ([], {"PYTHONDEVMODE": "1", "RIEMANN_SOLVER_NOTES": "0"}),
], ids=["-X dev", "PYTHONDEVMODE=1"])
def test_notes_in_development_mode(flags, environment):
    tests = Path(__file__).resolve().parent
    env = {k: v for k, v in os.environ.items() if k not in ("RIEMANN_SOLVER_NOTES", "PYTHONDEVMODE")}
    env.update(environment, PYTHONPATH=os.pathsep.join([str(tests), env.get("PYTHONPATH", "")]))
    script = "import json, test_error_notes as t; print(json.dumps(t.report()))"
    run = subprocess.run([sys.executable, *flags, "-c", script], env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    found = json.loads(run.stdout.splitlines()[-1])
    assert len(found) == len(CASES)
    for case, (name, message, notes) in zip(CASES, found):
        assert name == case.error.__name__, case.id
        assert re.search(case.pattern(True), "\n".join([message, *(notes or [])])), (case.id, notes)


@pytest.mark.skipif(not HAS_NOTES, reason="exception notes need Python 3.11")
@pytest.mark.parametrize("dt", [0.01, 100.0, 0.1 + 0.2, 1e-4, 1e-5, 1234567890123456.0, 1e16,
                                1.5e16, 1e22, -2.5e-100, 5e-324, 1.7976931348623157e308, -0.0,
                                float("inf"), float("-inf"), float("nan")])
def test_numbers_in_notes_are_written_as_repr_writes_them(dt, monkeypatch):
    monkeypatch.setenv("RIEMANN_SOLVER_NOTES", "1")
    with pytest.raises(ZeroDivisionError) as info:
        O2(dt=dt, dx=0.0)
    assert info.value.__notes__ == [
        f"the half-step predictor of computefluxO2 divides dt = {dt!r} by dx = 0.0"]


class FlagsRecorder:
    """sys.flags that counts the reads of dev_mode (and says it is off)."""

    def __init__(self):
        self.reads = 0
        self._flags = sys.flags

    @property
    def dev_mode(self):
        self.reads += 1
        return False

    def __getattr__(self, name):
        return getattr(self._flags, name)


def test_the_switch_is_read_only_when_an_exception_is_on_its_way(no_switch, monkeypatch):
    flags = FlagsRecorder()
    monkeypatch.setattr(sys, "flags", flags)
    for name in FUNCTIONS:
        call_with(name, sample_arguments(name))
    O2()
    assert flags.reads == 0
    # Development mode is fixed for the life of the process: it is read on
    # the first failure of the process only (which may have come earlier).
    raised(CASES[0])
    raised(CASES[0])
    assert flags.reads <= (1 if HAS_NOTES else 0)
