"""The states, laws and calls that the benchmark times and the profiler runs.

Used by `bench_fluxes.py` and `tools/profile_workload.py`, so that a profile
shows the very calls the benchmark measures.
"""

import collections
import os
import types

# The module makes no linear-algebra calls; without this, NumPy's BLAS starts
# one worker thread per core at import, which only adds noise to the timings
# and to a profile.  An explicit setting in the environment is kept.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import riemann_solver  # noqa: E402

M = 6  # state columns
RHO = 1.0
BETA = 1.0
LC = 0.1
E_MODULUS = 1.0  # undamaged modulus of the realistic law
CFL = 0.5
VD = 0.0  # imposed velocity at the left end


def make_realistic_law(E):
    """Damaged modulus E (1 - D)^2, a closure over the undamaged modulus."""

    def damagedTangentModulus(D, eps):
        return E * (1.0 - D) ** 2

    return damagedTangentModulus


LAWS = {
    "trivial": lambda D, eps: 1.0,
    "realistic": make_realistic_law(E_MODULUS),
}

# Compiled laws: name -> (name of the Python law it is compiled from, which
# gives it its floor; what is passed as the law; the compiled object that
# keeps it alive), filled by compiled_laws().
_COMPILED = {}


def compiled_laws():
    """The realistic law compiled by numba in two of the kinds the module
    calls without Python:

    - "compiled": numba.cfunc("float64(float64, float64)"), passed as its
      ctypes function pointer (restype c_double, argtypes (c_double,
      c_double)), called pair by pair;
    - "ufunc": numba.vectorize(["float64(float64, float64)"]), a ufunc whose
      loop is called over many pairs at once.

    Returns {name: (python_law_name, law)}, empty when numba is not
    installed.  The compiled objects are kept here for the life of the
    process: the pointer does not own the code it points to.
    """
    if not _COMPILED:
        try:
            import numba
        except ImportError:
            return {}
        cfunc = numba.cfunc("float64(float64, float64)")(LAWS["realistic"])
        _COMPILED["compiled"] = ("realistic", cfunc.ctypes, cfunc)
        ufunc = numba.vectorize(["float64(float64, float64)"])(LAWS["realistic"])
        _COMPILED["ufunc"] = ("realistic", ufunc, ufunc)
    return {name: (source, law) for name, (source, law, _) in _COMPILED.items()}


def make_state(n_rows, seed=12345):
    """A state of nCells + 4 = n_rows rows: two ghost rows at each end.

    Strain around 1e-3 with a smooth bump and some noise, small damage, small
    random velocity, p and q.  The ghost rows mirror their neighbours, as the
    second-order driver would fill them.
    """
    if n_rows < 5:
        raise ValueError(f"a state needs at least 5 rows, got {n_rows}")
    rng = np.random.default_rng(seed)
    x = (np.arange(n_rows) - 1.5) / (n_rows - 4)
    U = np.zeros((n_rows, M))
    U[:, 0] = 1e-3 * (1.0 + 0.2 * np.sin(2.0 * np.pi * x)) + 1e-5 * rng.standard_normal(n_rows)
    U[:, 1] = RHO * 1e-4 * rng.standard_normal(n_rows)
    U[:, 2] = 0.05 * rng.random(n_rows)
    U[:, 4] = BETA * 1e-3 * rng.standard_normal(n_rows)
    U[:, 5] = 1e-3 * rng.standard_normal(n_rows)
    U[0], U[1] = U[3], U[2]
    U[-2], U[-1] = U[-3], U[-4]
    return U


def time_step(n_rows):
    """dt from the CFL number and dx, for a bar of length 1."""
    dx = 1.0 / (n_rows - 4)
    c_max = max(np.sqrt(E_MODULUS / RHO), np.sqrt(LC * LC / BETA))
    return CFL * dx / c_max, dx


class Case:
    """One function with its arguments: `call()` runs it once.

    `law_calls` is the number of law calls per interface that the function
    makes, and so the size of its floor.
    """

    def __init__(self, name, label, law_calls, call):
        self.name, self.label, self.law_calls, self.call = name, label, law_calls, call
        self.limiter = int(label[-1]) if name == "computefluxO2" else None


def computefluxO2_call(U, law, limiter):
    """A call of computefluxO2 on U with the given limiter."""
    dt, dx = time_step(U.shape[0])
    n_cells = U.shape[0] - 4
    f = riemann_solver.computefluxO2
    return lambda: f(U, RHO, BETA, LC, law, dt, dx, n_cells, VD, limiter, None)


def make_cases(U, law):
    """computefluxO2 with limiters 0, 1, 2, computeflux and computeLRFluxes on U."""
    dt, dx = time_step(U.shape[0])
    n_cells = U.shape[0] - 4
    rs = riemann_solver
    cases = [Case("computefluxO2", f"computefluxO2 L{limiter}", 4,
                  computefluxO2_call(U, law, limiter)) for limiter in (0, 1, 2)]
    cases.append(Case("computeflux", "computeflux", 2,
                      lambda: rs.computeflux(U, RHO, BETA, LC, law, dt, dx, n_cells, VD)))
    cases.append(Case("computeLRFluxes", "computeLRFluxes", 2,
                      lambda: rs.computeLRFluxes(U, RHO, BETA, LC, law)))
    return cases


def floor_call(U, law, law_calls):
    """The floor: the law called law_calls * (N - 1) times from C.

    The arguments are floats built beforehand from the damage and strain
    columns of the state, so that the law sees values of the same kind as
    inside the flux functions.
    """
    n_calls = law_calls * (U.shape[0] - 1)
    Ds_row, epss_row = U[:, 2].tolist(), U[:, 0].tolist()
    reps = -(-n_calls // len(Ds_row))
    Ds, epss = (Ds_row * reps)[:n_calls], (epss_row * reps)[:n_calls]
    sink = collections.deque

    def run():
        sink(map(law, Ds, epss), maxlen=0)

    return run


def literal_call(fn):
    """fn called with riemann_solver.np bound to a plain namespace holding the
    same NumPy functions, which makes every NumPy use inside the module a
    Python call.  The binding is made and undone around every call, so that
    the calls of the two routes can alternate in one measurement."""
    namespace = types.SimpleNamespace(
        sqrt=np.sqrt, zeros=np.zeros, shape=np.shape, asarray=np.asarray, copy=np.copy)

    def run():
        saved = riemann_solver.np
        riemann_solver.np = namespace
        try:
            return fn()
        finally:
            riemann_solver.np = saved

    return run
