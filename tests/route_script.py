"""The calls of tests/test_routes.py, run in a process of their own by a test
build of the module (RIEMANN_SOLVER_ROUTE_PROBE), which reports the routes
each call took and can be kept from the faster ones (RIEMANN_SOLVER_ROUTE).

    python tests/route_script.py BUILD_DIR [WAY ...]
    ROUTE_SCRIPT_OPENMP=1 python tests/route_script.py BUILD_DIR planned

prints, as JSON, for every case and every way of running it (as planned, kept
to the blocks, kept to the serial loop, through a plain namespace in place of
NumPy; or only the ways named) the routes taken and a digest of the outcome.  `outcome` is also used
by the test itself, with the installed module.
"""

import hashlib
import json
import os
import sys
import types
import warnings

import numpy as np

if __name__ == "__main__":
    # The test build first: helpers imports the module.
    sys.path.insert(0, os.path.abspath(sys.argv[1]))
sys.path.insert(1, os.path.dirname(os.path.abspath(__file__)))
from helpers import LAW_KINDS, libm_function, model_state, threads_of_pool  # noqa: E402

# A law whose value takes the sign of the strain, a NaN's included.
LAWS = dict(LAW_KINDS, **{"ctypes copysign": lambda: libm_function("copysign")})

ARGUMENTS = dict(rho=1.5, beta=0.5, lc=0.25, dt=1e-5, dx=1e-4, vd=0.2, solver=None)
NAN_STATE = (200, 6, "C", None, (0.0, 1e-200), True)
THREADED_ROWS = 20004  # above the size from which work is shared out


NAN, MINUS_NAN, INF = float("nan"), -float("nan"), float("inf")


def state(rows, cols=6, order="C", tiny_row=None, tiny=(0.0, 1e-200), nans=False):
    """A state and its slopes.  At `tiny_row` the strain and damage `tiny`
    (no slope there) give a law value whose quotient by rho is tiny: it ends
    a block (and the one pass), and the serial loop takes that interface.
    With `nans`, NaNs of both signs and infinities in every column, in the
    state and in the slopes, where they meet each other in the arithmetic."""
    U = model_state(rows, cols, seed=rows + cols)
    S = np.full_like(U, 1e-4)
    if tiny_row is not None:
        U[tiny_row, 0], U[tiny_row, 2] = tiny
        S[tiny_row] = 0.0
    if nans:
        for row, (u, s) in enumerate([(NAN, MINUS_NAN), (MINUS_NAN, NAN), (INF, MINUS_NAN),
                                      (NAN, INF), (-INF, NAN)]):
            for col in range(cols):
                r = 10 + 7 * col + row  # ten rows of each column, in places of their own
                U[r, col], S[r, col] = u, s
                U[r + 40, col] = U[r + 41, col] = u if col % 2 else -u
                U[r + 80, col] = u
                U[r + 81, (col + 1) % cols] = s
    return np.asarray(U, order=order), S


# name: (function, law kind, state, limiter, threads, routes the plan takes[, arguments])
CASES = {
    "O2 pointer": ("computefluxO2", "ctypes", (200,), 1, None, ["one pass"]),
    "O2 capsule": ("computefluxO2", "capsule", (200,), 2, None, ["one pass"]),
    "O2 ufunc": ("computefluxO2", "numba ufunc", (200,), 0, None, ["one pass"]),
    "O2 python": ("computefluxO2", "python", (40,), 1, None, ["serial"]),
    "O2 pointer, 7 columns": ("computefluxO2", "ctypes", (200, 7), 1, None, ["blocks"]),
    "O2 pointer, Fortran order": ("computefluxO2", "ctypes", (200, 6, "F"), 1, None, ["blocks"]),
    "O2 pointer, stop": ("computefluxO2", "ctypes", (200, 6, "C", 150), 1, None,
                         ["one pass stopped", "blocks", "serial"]),
    "O2 ufunc, stop": ("computefluxO2", "numba ufunc", (200, 6, "C", 150, (1e-101, 1.0)), 3, None,
                       ["one pass stopped", "blocks", "serial"]),
    "O2 pointer, threads": ("computefluxO2", "ctypes", (THREADED_ROWS,), 1, "4",
                            ["one pass", "threads"]),
    "O2 ufunc, threads": ("computefluxO2", "numba ufunc", (THREADED_ROWS,), 1, "4",
                          ["one pass", "threads"]),
    "O2 ufunc, threads, stop": ("computefluxO2", "numba ufunc",
                                (THREADED_ROWS, 6, "C", 15000, (1e-101, 1.0)), 1, "4",
                                ["one pass stopped", "blocks", "serial", "threads"]),
    "first order ufunc, threads": ("computeflux", "numba ufunc", (THREADED_ROWS,), 1, "4",
                                   ["one pass", "threads"]),
    "first order pointer": ("computeflux", "ctypes", (200,), 1, None, ["one pass"]),
    "first order ufunc": ("computeflux", "numba ufunc", (200,), 1, None, ["one pass"]),
    "pente pointer": ("computefluxpente", "ctypes", (300,), 1, None, ["blocks"]),
    "pente ufunc": ("computefluxpente", "numba ufunc", (300,), 1, None, ["blocks"]),
    "pente python": ("computefluxpente", "python", (40,), 1, None, ["serial"]),
    "pente pointer, stop": ("computefluxpente", "ctypes", (300, 6, "C", 7), 1, None,
                            ["blocks", "serial"]),
    "pente pointer, threads": ("computefluxpente", "ctypes", (THREADED_ROWS,), 1, "4",
                               ["blocks", "threads"]),
    "LR pointer": ("computeLRFluxes", "ctypes", (300,), 1, None, ["blocks"]),
    "LR capsule, threads": ("computeLRFluxes", "capsule", (THREADED_ROWS,), 1, "4",
                            ["blocks", "threads"]),
    "pente ufunc, threads": ("computefluxpente", "numba ufunc", (THREADED_ROWS,), 1, "4",
                             ["blocks", "threads"]),
    "LR ufunc, threads": ("computeLRFluxes", "numba ufunc", (THREADED_ROWS,), 1, "4",
                          ["blocks", "threads"]),
    "LR python": ("computeLRFluxes", "python", (40,), 1, None, ["serial"]),
    # NaNs and infinities: every route gives the same bits, NaN signs included.
    "O2 pointer, NaNs": ("computefluxO2", "ctypes", NAN_STATE, 2, None,
                         ["one pass stopped", "blocks", "serial"]),
    "O2 python, NaNs": ("computefluxO2", "python", NAN_STATE, 2, None, ["serial"]),
    "O2 copysign, NaNs": ("computefluxO2", "ctypes copysign", NAN_STATE, 0, None,
                          ["one pass stopped", "blocks", "serial"]),
    "O2 ufunc, NaNs": ("computefluxO2", "numba ufunc", NAN_STATE, 3, None,
                       ["one pass stopped", "blocks", "serial"]),
    "O2 pointer, NaN dt": ("computefluxO2", "ctypes", (200,), 1, None,
                           ["one pass stopped", "blocks", "serial"], dict(dt=NAN)),
    "O2 pointer, beta < 0": ("computefluxO2", "ctypes", (200,), 2, None, ["serial"],
                             dict(beta=-0.5)),
    "first order pointer, NaNs": ("computeflux", "ctypes", NAN_STATE, 1, None,
                                  ["one pass stopped", "blocks", "serial"]),
    "pente pointer, NaNs": ("computefluxpente", "ctypes", NAN_STATE, 1, None,
                            ["blocks", "serial"]),
    "pente copysign, NaNs": ("computefluxpente", "ctypes copysign", NAN_STATE, 1, None,
                             ["blocks", "serial"]),
    "pente python, NaNs": ("computefluxpente", "python", NAN_STATE, 1, None, ["serial"]),
    "pente ufunc, NaN lc": ("computefluxpente", "numba ufunc", (300,), 1, None, ["serial"],
                            dict(lc=NAN)),
    "LR capsule, NaNs": ("computeLRFluxes", "capsule", NAN_STATE, 1, None, ["blocks", "serial"]),
    "LR python, NaNs": ("computeLRFluxes", "python", NAN_STATE, 1, None, ["serial"]),
    "LR ufunc, NaNs": ("computeLRFluxes", "numba ufunc", NAN_STATE, 1, None,
                       ["blocks", "serial"]),
}
# The ways of running a case, and the routes each leaves it.
WAYS = ("planned", "blocks", "serial", "literal")


def literal_numpy():
    return types.SimpleNamespace(sqrt=np.sqrt, zeros=np.zeros, shape=np.shape,
                                 asarray=np.asarray, copy=np.copy)


def outcome(rs, case, way="planned"):
    """A digest of the result and of the state after the call (or of the
    exception), and the routes taken (None for the installed module)."""
    name, kind, shape, limiter, threads, _, *arguments = CASES[case]
    try:
        law = LAWS[kind]()
    except BaseException as exc:  # noqa: BLE001 - pytest.skip where numba is absent
        return {"unavailable": str(exc)}
    U, S = state(*shape)
    values = dict(ARGUMENTS, U=U, damagedTangentModulus=law, nCells=len(U) - 4,
                  limiter=limiter, Uslopelimit=S, **(arguments[0] if arguments else {}))
    parameters = {"computefluxO2": ("U", "rho", "beta", "lc", "damagedTangentModulus", "dt",
                                    "dx", "nCells", "vd", "limiter", "solver"),
                  "computeflux": ("U", "rho", "beta", "lc", "damagedTangentModulus", "dt", "dx",
                                  "nCells", "vd"),
                  "computefluxpente": ("U", "rho", "beta", "lc", "damagedTangentModulus",
                                       "Uslopelimit", "dx"),
                  "computeLRFluxes": ("U", "rho", "beta", "lc", "damagedTangentModulus")}[name]
    os.environ.pop("RIEMANN_SOLVER_NUM_THREADS", None)
    if threads:
        os.environ["RIEMANN_SOLVER_NUM_THREADS"] = threads
    os.environ["RIEMANN_SOLVER_ROUTE"] = {"blocks": "blocks", "serial": "serial"}.get(way, "")
    digest = hashlib.sha256()
    try:
        if way == "literal":
            rs.np = literal_numpy()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                result = getattr(rs, name)(*(values[p] for p in parameters))
                for a in result:
                    digest.update(np.ascontiguousarray(a).tobytes())
            except Exception as exc:  # noqa: BLE001 - the exception is the outcome
                digest.update(f"{type(exc).__name__}: {exc}".encode())
        digest.update(repr([(w.category.__name__, str(w.message)) for w in caught]).encode())
        digest.update(np.ascontiguousarray(U).tobytes())
    finally:
        rs.np = np
        os.environ.pop("RIEMANN_SOLVER_ROUTE", None)
        os.environ.pop("RIEMANN_SOLVER_NUM_THREADS", None)
    routes = rs._routes_taken() if hasattr(rs, "_routes_taken") else None
    return {"digest": digest.hexdigest(), "routes": routes}


def main(build_dir, ways=WAYS):
    """With ROUTE_SCRIPT_OPENMP set, GNU OpenMP is loaded first (as numba's omp
    layer loads it), and the count of the pool's threads is printed too."""
    import riemann_solver as rs

    assert os.path.dirname(rs.__file__) == os.path.abspath(build_dir), rs.__file__
    openmp = bool(os.environ.get("ROUTE_SCRIPT_OPENMP"))
    if openmp:
        import ctypes
        import ctypes.util
        ctypes.CDLL(ctypes.util.find_library("gomp"))
    outcomes = {case: {way: outcome(rs, case, way) for way in ways} for case in CASES}
    if openmp:
        outcomes = {"outcomes": outcomes, "threads of the pool": threads_of_pool()}
    json.dump(outcomes, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:] or WAYS)
