"""Smoke check of an installed riemann_solver: one call of each function on a
small state, compared bit for bit with known results.

    python tools/smoke_check.py

It checks the copy of the module the interpreter imports (the first line it
prints says which; tools/smoke.sh runs it in a fresh virtual environment) and
prints one line per check; the exit status is 1 if any check failed.  The
known results are SHA-256 digests of the little-endian bytes of the arrays a
call returns and of its state afterwards; they are the results of the plain-Python model of the scheme
(tests/reference.py) for the same arguments, so a build that rounds one
operation differently (contracted multiply-adds, reassociated sums) fails
here.
"""

import ctypes
import ctypes.util
import hashlib
import importlib.metadata
import sys

import numpy as np

import riemann_solver as rs

RHO, BETA, LC, DT, DX, VD = 1.5, 0.5, 0.25, 0.01, 0.1, 0.2
N_CELLS = 4


def law(D, eps):
    """A damaged modulus: softening with damage, stiffening with strain."""
    return 2.0 * (1.0 - D) * (1.0 - D) + 0.5 * eps * eps


def state():
    """nCells + 4 rows of six columns, every value a distinct fraction."""
    rows = np.arange(N_CELLS + 4, dtype=np.float64)[:, None]
    cols = np.arange(6, dtype=np.float64)[None, :]
    U = 0.01 * (rows + 1.0) / (cols + 3.0)
    U[:, 2] = 0.05 * rows[:, 0] / 7.0  # damage, below 1
    return U


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(np.asarray(a), dtype="<f8").tobytes())
    return h.hexdigest()[:32]


CALLS = {
    "computeflux": lambda U, f: rs.computeflux(U, RHO, BETA, LC, f, DT, DX, N_CELLS, VD),
    "computefluxO2": lambda U, f: rs.computefluxO2(U, RHO, BETA, LC, f, DT, DX, N_CELLS, VD,
                                                   1, None),
    "computefluxpente": lambda U, f: rs.computefluxpente(U, RHO, BETA, LC, f, 0.1 * U, DX),
    "computeLRFluxes": lambda U, f: rs.computeLRFluxes(U, RHO, BETA, LC, f),
}

# Digests of the flux pairs, and of the state after the call (computefluxO2
# fills its ghost rows in place).
KNOWN = {
    "computeflux": "fb68b2261350e5ad0c4bd60539de0fd1",
    "computefluxO2": "6080e61ff1886a92c4b8e089a71744ea",
    "computefluxpente": "b29e89e0b0673e08104722f5349c8e37",
    "computeLRFluxes": "64510120f6f33939c1b32a703c4ef29c",
}

# The one-cell ghost states, small enough to check by eye.
CELL = np.array([0.25, -0.5, 0.125, 0.0, 1.0, -2.0])
CELL_KNOWN = {
    "transmissiveBoundary": [0.25, -0.5, 0.125, 0.0, 1.0, -2.0],
    "freeBoundary": [-0.25, -0.5, 0.125, 0.0, 1.0, -2.0],
    "imposedVelocity": [0.25, 2.0, 0.125, 0.0, 1.0, -2.0],  # 2 rho vd - U[1]
}


def libm_hypot():
    path = ctypes.util.find_library("m")
    if path is None:
        return None
    f = ctypes.CDLL(path).hypot
    f.restype = ctypes.c_double
    f.argtypes = (ctypes.c_double, ctypes.c_double)
    return f


def main():
    failures = 0

    def report(ok, what):
        nonlocal failures
        print(("ok      " if ok else "FAILED  ") + what)
        failures += not ok

    print(f"riemann_solver {importlib.metadata.version('riemann_solver')} from {rs.__file__}")
    for name, call in CALLS.items():
        U = state()
        result = call(U, law)
        got = digest(*result, U)
        report(got == KNOWN[name], f"{name}: {got}")

    cells = {
        "transmissiveBoundary": rs.transmissiveBoundary(CELL.copy()),
        "freeBoundary": rs.freeBoundary(CELL.copy()),
        "imposedVelocity": rs.imposedVelocity(CELL.copy(), RHO, 0.5),
    }
    for name, cell in cells.items():
        got = np.asarray(cell).tolist()
        report(got == CELL_KNOWN[name], f"{name}: {got}")

    # A compiled law (the C library's hypot as a ctypes pointer) is called
    # directly, and gives the bits of calling it from Python.
    hypot = libm_hypot()
    if hypot is not None:
        direct = CALLS["computefluxO2"](state(), hypot)
        through_python = CALLS["computefluxO2"](state(), lambda D, eps: hypot(D, eps))
        report(digest(*direct) == digest(*through_python),
               "computefluxO2, compiled law: the bits of calling it from Python")

    print("smoke check:", "passed" if not failures else f"{failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
