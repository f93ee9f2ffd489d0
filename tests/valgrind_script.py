"""A short run of every function of the module, on its success paths and on
its failure paths, for tools/valgrind.sh: small arrays and a few calls each,
so that memcheck gets through it in well under a minute.

Exits with status 1 when a call does not end the way it should (so a wrong
outcome is not taken for a clean run) and prints the number of calls made.
"""

import math
import sys
import warnings

import numpy as np

import riemann_solver as rs
from helpers import numpy_namespace, uniform_state
from helpers import softening_modulus as modulus

RHO, BETA, LC, DT, DX, VD = 2.0, 0.5, 0.3, 0.01, 0.1, 0.2
N_CELLS = 3
REPEAT = 3


class LawError(Exception):
    pass


def state(rows=N_CELLS + 4, cols=6, seed=1):
    return uniform_state(rows, cols, seed=seed)


def raising(D, eps):
    raise LawError(D)


def recursing(D, eps):
    rs.computeflux(state(5), RHO, BETA, LC, modulus, DT, DX, 1, VD)
    return modulus(D, eps)


def pair_kernel(U, rho, beta, lc, law, S, dx):
    return np.zeros(np.shape(U)), np.zeros(np.shape(U))


def short_kernel(U, rho, beta, lc, law, S, dx):
    return np.zeros((1, 1)), np.zeros((1, 1))


U = state()
S = state(seed=2) * 0.01
CELL = np.array([0.1, 0.4, 0.2, 0.0, 0.3, 0.5])
READ_ONLY = state()
READ_ONLY.flags.writeable = False

# (call, expected exception or None)
CASES = [
    (lambda: rs.imposedVelocity(CELL, RHO, VD), None),
    (lambda: rs.imposedVelocity(vd=VD, rho=RHO, U=rs.freeBoundary(CELL)), None),
    (lambda: rs.imposedVelocity(np.array([1.0]), RHO, VD), IndexError),
    (lambda: rs.imposedVelocity(CELL, "x", VD), TypeError),
    (lambda: rs.transmissiveBoundary(CELL[::-2]), None),
    (lambda: rs.transmissiveBoundary(U), ValueError),
    (lambda: rs.transmissiveBoundary(None), ValueError),
    (lambda: rs.freeBoundary(CELL.astype(">f8")), ValueError),
    (lambda: rs.freeBoundary(np.zeros(0)), IndexError),
    (lambda: rs.freeBoundary(CELL, U=CELL), TypeError),
    (lambda: rs.computefluxpente(U, RHO, BETA, LC, modulus, S, DX), None),
    (lambda: rs.computefluxpente(U[::-1, ::1], RHO, BETA, LC, modulus, S.T.copy().T, DX), None),
    (lambda: rs.computefluxpente(state(cols=8), RHO, BETA, LC, modulus, state(cols=8), DX), None),
    (lambda: rs.computefluxpente(U, RHO, BETA, LC, lambda D, eps: -1.0, S, DX), None),
    (lambda: rs.computefluxpente(U, RHO, 0.0, LC, modulus, S, DX), ZeroDivisionError),
    (lambda: rs.computefluxpente(U, RHO, BETA, LC, raising, S, DX), LawError),
    (lambda: rs.computefluxpente(U, RHO, BETA, LC, lambda D, eps: None, S, DX), TypeError),
    (lambda: rs.computefluxpente(state(cols=5), RHO, BETA, LC, modulus, S, DX), IndexError),
    (lambda: rs.computefluxpente(np.zeros((3, 0)), RHO, BETA, LC, modulus, S, DX), ValueError),
    (lambda: rs.computefluxpente(U, RHO, BETA, LC, modulus, None, DX), IndexError),
    (lambda: rs.computefluxpente(U.astype(np.float32), RHO, BETA, LC, modulus, S, DX), ValueError),
    (lambda: rs.computeflux(U, RHO, BETA, LC, modulus, DT, DX, N_CELLS, VD), None),
    (lambda: rs.computeflux(U, RHO, BETA, LC, recursing, DT, DX, N_CELLS, VD), None),
    (lambda: rs.computeflux(U, RHO, BETA, 0.0, modulus, DT, DX, N_CELLS, VD), ZeroDivisionError),
    (lambda: rs.computeflux(U, RHO, BETA, LC, modulus, DT, DX, 2**31, VD), OverflowError),
    (lambda: rs.computeflux(None, RHO, BETA, LC, modulus, DT, DX, N_CELLS, VD), ValueError),
    (lambda: rs.computeflux(U, RHO, BETA, LC, modulus, DT, DX, N_CELLS), TypeError),
    (lambda: rs.computefluxO2(U, RHO, BETA, LC, modulus, DT, DX, N_CELLS, VD, 0, None), None),
    (lambda: rs.computefluxO2(U, RHO, BETA, LC, modulus, DT, DX, N_CELLS, VD, 1, "HLL"), None),
    (lambda: rs.computefluxO2(U, RHO, BETA, LC, modulus, DT, DX, N_CELLS, VD, 2, None), None),
    (lambda: rs.computefluxO2(U, RHO, BETA, LC, modulus, DT, 0.0, N_CELLS, VD, 0, None),
     ZeroDivisionError),
    (lambda: rs.computefluxO2(U, RHO, BETA, LC, modulus, DT, DX, 9, VD, 0, None), IndexError),
    (lambda: rs.computefluxO2(state(cols=4), RHO, BETA, LC, modulus, DT, DX, N_CELLS, VD, 2, None),
     IndexError),
    (lambda: rs.computefluxO2(U, RHO, BETA, LC, modulus, DT, DX, N_CELLS, VD, 0, b"x"), TypeError),
    (lambda: rs.computefluxO2(READ_ONLY, RHO, BETA, LC, modulus, DT, DX, N_CELLS, VD, 0, None),
     ValueError),
    (lambda: rs.computeLRFluxes(U, RHO, BETA, LC, modulus), None),
    (lambda: rs.computeLRFluxes(U, RHO, BETA, LC, lambda D, eps: 0.0), ZeroDivisionError),
    (lambda: rs.computeLRFluxes(U, RHO, BETA, LC, lambda D, eps: np.array([1.0, 2.0])), TypeError),
    (lambda: rs.computeLRFluxes(state(cols=5), RHO, BETA, LC, modulus), IndexError),
]


# Compiled laws: a ctypes pointer, a capsule of it, a ufunc, a NULL pointer.
def compiled_cases():
    import ctypes
    import ctypes.util

    path = ctypes.util.find_library("m")
    if path is None:
        return []
    hypot = ctypes.CDLL(path).hypot
    hypot.restype = ctypes.c_double
    hypot.argtypes = (ctypes.c_double, ctypes.c_double)
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)
    capsule = new_capsule(ctypes.cast(hypot, ctypes.c_void_p).value, b"double (double, double)", None)
    null = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double)()
    cases = []
    for law in (hypot, capsule, np.hypot):
        cases += [
            (lambda law=law: rs.computefluxO2(U, RHO, BETA, LC, law, DT, DX, N_CELLS, VD, 1, None), None),
            (lambda law=law: rs.computeLRFluxes(U, RHO, BETA, LC, law), None),
            (lambda law=law: rs.computeflux(U, 0.0, BETA, LC, law, DT, DX, N_CELLS, VD),
             ZeroDivisionError),
        ]
    cases.append((lambda: rs.computeflux(U, RHO, BETA, LC, null, DT, DX, N_CELLS, VD), ValueError))
    # A longer state, which the second-order and first-order drivers go over
    # in one pass (tile by tile), and one where a negative modulus half-way
    # sends the call the usual way.
    rows = 300
    long = state(rows=rows, seed=7)
    copysign = ctypes.CDLL(path).copysign
    copysign.restype = ctypes.c_double
    copysign.argtypes = (ctypes.c_double, ctypes.c_double)
    stopping = np.abs(state(rows=rows, seed=8)) + 0.1
    stopping[150, 0] = -stopping[150, 0]
    for limiter in (1, 2):
        cases.append((lambda limiter=limiter: rs.computefluxO2(
            long, RHO, BETA, LC, hypot, DT, DX, rows - 4, VD, limiter, None), None))
    cases += [
        (lambda: rs.computeflux(long, RHO, BETA, LC, hypot, DT, DX, rows - 4, VD), None),
        (lambda: rs.computefluxO2(stopping, RHO, BETA, LC, copysign, DT, DX, rows - 4, VD, 1,
                                  None), None),
    ]
    # The same with numba ufuncs, whose loop runs over whole tiles and blocks
    # of interfaces at once (when numba is there).
    try:
        import numba
    except ImportError:
        return cases
    signature = ["float64(float64, float64)"]
    ufunc_hypot = numba.vectorize(signature)(lambda D, eps: math.hypot(D, eps))
    ufunc_copysign = numba.vectorize(signature)(lambda D, eps: math.copysign(D, eps))
    for law in (ufunc_hypot, ufunc_copysign):
        for U_long in (long, stopping):
            cases += [
                (lambda law=law, U_long=U_long: rs.computefluxO2(
                    U_long, RHO, BETA, LC, law, DT, DX, rows - 4, VD, 1, None), None),
                (lambda law=law, U_long=U_long: rs.computeLRFluxes(U_long, RHO, BETA, LC, law),
                 None),
            ]
    return cases


CASES += compiled_cases()

# Cases with module names rebound: (names, call, expected exception or None)
REBOUND = [
    ({"computefluxpente": pair_kernel},
     lambda: rs.computefluxO2(U, RHO, BETA, LC, modulus, DT, DX, N_CELLS, VD, 0, None), None),
    ({"computefluxpente": short_kernel},
     lambda: rs.computefluxO2(U, RHO, BETA, LC, modulus, DT, DX, N_CELLS, VD, 0, None), IndexError),
    ({"computefluxpente": lambda *a: None},
     lambda: rs.computeflux(U, RHO, BETA, LC, modulus, DT, DX, N_CELLS, VD), TypeError),
    ({"np": numpy_namespace()},
     lambda: rs.computefluxO2(U, RHO, BETA, LC, modulus, DT, DX, N_CELLS, VD, 1, None), None),
    ({"np": numpy_namespace()}, lambda: rs.imposedVelocity(CELL, RHO, VD), None),
    ({"np": numpy_namespace()}, lambda: rs.computeLRFluxes(U, RHO, BETA, LC, modulus), None),
    ({"np": None}, lambda: rs.computeLRFluxes(U, RHO, BETA, LC, modulus), AttributeError),
]


def run(call, expected):
    try:
        call()
    except Exception as e:
        if expected is None or not isinstance(e, expected):
            raise SystemExit(f"unexpected {type(e).__name__}: {e}")
        return
    if expected is not None:
        raise SystemExit(f"{expected.__name__} expected")


def main():
    warnings.simplefilter("ignore", RuntimeWarning)  # NumPy's square root of -1
    calls = 0
    saved = {name: getattr(rs, name) for name in ("np", "computefluxpente")}
    for _ in range(REPEAT):
        for call, expected in CASES:
            run(call, expected)
            calls += 1
        for names, call, expected in REBOUND:
            for name, value in names.items():
                setattr(rs, name, value)
            try:
                run(call, expected)
            finally:
                for name, value in saved.items():
                    setattr(rs, name, value)
            calls += 1
    print(f"valgrind_script: {calls} calls, all as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
