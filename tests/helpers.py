"""Scaffolding shared by the tests: the table of the module's functions,
states, material laws, stand-ins for NumPy, bit comparisons, traceback
helpers and the loading of the example scripts."""

import ctypes
import ctypes.util
import importlib.util
import inspect
import os
import sys
import traceback
import types
from pathlib import Path

import numpy as np

import reference as ref
import riemann_solver

# ---------------------------------------------------------------------------
# The module's functions
# ---------------------------------------------------------------------------
# Their names, in the order they are bound.
FUNCTIONS = [
    "imposedVelocity",
    "transmissiveBoundary",
    "freeBoundary",
    "computeflux",
    "computefluxO2",
    "computefluxpente",
    "computeLRFluxes",
]

# Their parameters, in order, as the functions declare them.
PARAMETERS = {
    name: list(inspect.signature(getattr(riemann_solver, name)).parameters) for name in FUNCTIONS
}

# The functions of one cell (a state with one axis) ...
CELL_FUNCTIONS = ["imposedVelocity", "transmissiveBoundary", "freeBoundary"]
# ... and those of interface fluxes: the kernel, the two drivers, the HLL fluxes.
FLUX_FUNCTIONS = ["computefluxpente", "computeflux", "computefluxO2", "computeLRFluxes"]
# Flux evaluations in one call (the second-order driver predicts, then corrects).
EVALUATIONS = {"computefluxpente": 1, "computeflux": 1, "computefluxO2": 2, "computeLRFluxes": 1}

# What each parameter is converted to.
KINDS = {
    "U": "view2",
    "Uslopelimit": "view2",
    "rho": "double", "beta": "double", "lc": "double", "dt": "double", "dx": "double",
    "vd": "double",
    "nCells": "int", "limiter": "int",
    "damagedTangentModulus": "law",
    "solver": "solver",
}


def parameter_kind(name, parameter):
    """The kind of a parameter of `name`: "view1" or "view2" (a view of one
    or two axes), "double", "int", "law" or "solver"."""
    if parameter == "U" and name in CELL_FUNCTIONS:
        return "view1"
    return KINDS[parameter]


# The functions of one cell called with the state alone: imposedVelocity
# with density CELL_RHO and velocity CELL_VD.
CELL_RHO, CELL_VD = 1.25, -0.5
CELL_CALLS = {
    "transmissiveBoundary": lambda U: riemann_solver.transmissiveBoundary(U),
    "freeBoundary": lambda U: riemann_solver.freeBoundary(U),
    "imposedVelocity": lambda U: riemann_solver.imposedVelocity(U, CELL_RHO, CELL_VD),
}


def arguments_of(name, *mappings, **values):
    """The arguments of `name` in parameter order, looked up by parameter
    name in `values`, else in the last of `mappings` holding it.  Names the
    function does not take are left out."""
    merged = {}
    for mapping in mappings:
        merged.update(mapping)
    merged.update(values)
    return tuple(merged[p] for p in PARAMETERS[name])


def call_with(name, *mappings, **values):
    """Calls the module's `name` (looked up at the call) positionally with
    `arguments_of(name, *mappings, **values)`."""
    return getattr(riemann_solver, name)(*arguments_of(name, *mappings, **values))


def sample_arguments(name):
    """Fresh valid arguments for `name`, by parameter name, written out in
    parameter order."""
    one_cell = np.array([0.1, 3.0, 0.5, 0.25, -1.0, 2.0])
    common = dict(U=graded_state(), rho=1.2, beta=2.0, lc=0.7, damagedTangentModulus=stiffening_modulus)
    table = {
        "imposedVelocity": dict(U=one_cell, rho=2.0, vd=1.0),
        "transmissiveBoundary": dict(U=one_cell),
        "freeBoundary": dict(U=one_cell),
        "computeflux": dict(common, dt=0.1, dx=0.5, nCells=2, vd=0.3),
        "computefluxO2": dict(common, dt=0.1, dx=0.5, nCells=2, vd=0.3, limiter=1, solver=None),
        "computefluxpente": dict(common, Uslopelimit=np.full((6, 6), 0.01), dx=0.5),
        "computeLRFluxes": dict(common),
    }
    return table[name]


# ---------------------------------------------------------------------------
# States
# ---------------------------------------------------------------------------
def graded_state(rows=6, cols=6, *, square_columns=False):
    """A state of distinct, well-scaled values growing with row and column;
    column 2 (the damage) grows with the row only.  With `square_columns`
    the cross term grows with the square of the column."""
    r = np.arange(rows, dtype=float)[:, None]
    c = np.arange(cols, dtype=float)[None, :]
    cross = 0.002 * r * c
    if square_columns:
        cross = cross * c
    U = 0.1 + 0.05 * r + 0.01 * c + cross
    if cols > 2:
        U[:, 2] = 0.1 + 0.02 * r[:, 0]  # damage
    return U


def uniform_state(rows, cols=6, *, seed, low=0.1, high=0.9):
    """Values drawn uniformly from [low, high) by a generator seeded with
    `seed` (slopes use other bounds than the default ones of a state)."""
    return np.random.default_rng(seed).uniform(low, high, (rows, cols))


def model_state(rows, cols=6, *, seed):
    """A state with the magnitudes of tests/reference.py in every column."""
    return ref.random_state(np.random.default_rng(seed), rows, cols)


# ---------------------------------------------------------------------------
# Material laws
# ---------------------------------------------------------------------------
def softening_modulus(D, eps):
    """A modulus falling as the damage grows."""
    return 3.0 * (1.0 - D) + eps * eps


def stiffening_modulus(D, eps):
    """A modulus rising with the damage."""
    return 1.5 + D + eps * eps


def through_python(f):
    """A Python callable around a compiled law: the module calls it as it
    calls any Python law, which is what calling the compiled law directly
    must be indistinguishable from."""
    return lambda D, eps: f(D, eps)


def libm_function(name):
    """A function of the C maths library as a ctypes pointer of type
    double (double, double)."""
    path = ctypes.util.find_library("m")
    if path is None:
        import pytest

        pytest.skip("no C maths library to load")
    f = getattr(ctypes.CDLL(path), name)
    f.restype = ctypes.c_double
    f.argtypes = (ctypes.c_double, ctypes.c_double)
    return f


def make_capsule(address, name, context=None):
    """A capsule holding `address` under `name` (bytes or None)."""
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)
    capsule = new(address, name, None)
    if context is not None:
        set_context = ctypes.pythonapi.PyCapsule_SetContext
        set_context.restype = ctypes.c_int
        set_context.argtypes = (ctypes.py_object, ctypes.c_void_p)
        assert set_context(capsule, context) == 0
    return capsule


def address_of(f):
    return ctypes.cast(f, ctypes.c_void_p).value


# Laws of every kind the module recognises, each made anew by its entry: a
# Python function, a ctypes pointer, a capsule (all three the C library's
# hypot) and a numba ufunc.
def _numba_ufunc():
    import pytest

    if os.environ.get("RIEMANN_SOLVER_SANITIZED"):
        pytest.skip("numba's compiler is not run under the sanitizer runtimes")
    numba = pytest.importorskip("numba")
    return numba.vectorize(["float64(float64, float64)"])(
        lambda D, eps: 2.0 * (1.0 - D) * (1.0 - D) + eps * eps)


LAW_KINDS = {
    "python": lambda: through_python(libm_function("hypot")),
    "ctypes": lambda: libm_function("hypot"),
    "capsule": lambda: make_capsule(address_of(libm_function("hypot")),
                                    b"double (double, double)"),
    "numba ufunc": _numba_ufunc,
}


# ---------------------------------------------------------------------------
# Stand-ins for NumPy
# ---------------------------------------------------------------------------
# The NumPy functions the module uses.
NUMPY_NAMES = ("sqrt", "zeros", "shape", "asarray", "copy")


def numpy_namespace(**overrides):
    """A plain namespace holding NumPy's own functions, some replaced by
    `overrides`."""
    functions = {name: getattr(np, name) for name in NUMPY_NAMES}
    functions.update(overrides)
    return types.SimpleNamespace(**functions)


def numpy_module(**overrides):
    """A module object, not NumPy itself, holding NumPy's functions, some
    replaced by `overrides`."""
    module = types.ModuleType("numpy_copy")
    vars(module).update(vars(numpy_namespace(**overrides)))
    return module


# ---------------------------------------------------------------------------
# Threads
# ---------------------------------------------------------------------------
def threads_of_pool():
    """How many threads of this process are the module's own pool's (it names
    them "riemann_solver"; Linux only)."""
    names = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/comm") as f:
            names.append(f.read().strip())
    return names.count("riemann_solver")


# ---------------------------------------------------------------------------
# Bits
# ---------------------------------------------------------------------------
def bits(a):
    """Bit patterns of a float64 array, with every NaN mapped to one pattern.

    Signs of zero and the positions of NaNs are compared exactly; the sign and
    payload of a NaN are not, since IEEE 754 leaves them to the hardware when
    several NaNs meet in one operation.
    """
    a = np.array(a, dtype=np.float64, copy=True, order="C")
    a[np.isnan(a)] = np.nan
    return a.view(np.uint64)


def same_bits(actual, expected):
    """Whether two float arrays have the same shape and the same bits, NaNs
    counted by position only."""
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    return actual.shape == expected.shape and np.array_equal(bits(actual), bits(expected))


def assert_same_bits(actual, expected):
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(bits(actual), bits(expected))


def raw_bits(a):
    """Exact bit patterns, NaN signs and payloads included."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def assert_same_result(a, b):
    """Two results of a module function (a flux pair or a view) hold the same bits."""
    if isinstance(a, tuple):
        assert isinstance(b, tuple) and len(a) == len(b) == 2
        for x, y in zip(a, b):
            assert_same_bits(x, y)
    else:
        assert_same_bits(np.asarray(a), np.asarray(b))


def assert_flux_pair(actual, expected):
    """A flux pair: a tuple of two float64 arrays with the bits of `expected`."""
    assert isinstance(actual, tuple) and len(actual) == 2
    for a, e in zip(actual, expected):
        assert type(a) is np.ndarray and a.dtype == np.float64
        assert_same_bits(a, e)


def assert_flux_pair_layout(left_edge, right_edge):
    """A flux pair of a state with seven columns: row 0 of the left-edge and
    the last row of the right-edge fluxes are zero, so are columns 2, 3 and 6;
    the two arrays hold each interface once, shifted by one row."""
    rows = left_edge.shape[0]
    assert_same_bits(left_edge[0], np.zeros(7))
    assert_same_bits(right_edge[-1], np.zeros(7))
    assert_same_bits(left_edge[:, [2, 3, 6]], np.zeros((rows, 3)))
    assert_same_bits(right_edge[:, [2, 3, 6]], np.zeros((rows, 3)))
    assert np.all(left_edge[1:, [0, 1, 4, 5]] != 0.0)
    np.testing.assert_allclose(left_edge[1:], right_edge[:-1], rtol=1e-12, atol=1e-15)


# ---------------------------------------------------------------------------
# Tracebacks and messages
# ---------------------------------------------------------------------------
def frame_names(excinfo):
    """Names of every traceback entry of a caught exception."""
    return [f.name for f in traceback.extract_tb(excinfo.value.__traceback__)]


def entry_names(exc):
    """Traceback entry names of an exception, from the first of the module's on."""
    names = [frame.name for frame in traceback.extract_tb(exc.__traceback__)]
    first = next(k for k, n in enumerate(names) if n.startswith("riemann_solver."))
    return names[first:]


def axis(k):
    """Pattern of the bounds message naming axis k."""
    return rf"^Out of bounds on buffer access \(axis {k}\)$"


# ---------------------------------------------------------------------------
# Example scripts
# ---------------------------------------------------------------------------
EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
# The first bytes of a PNG file.
PNG = b"\x89PNG\r\n\x1a\n"


def load(name):
    """Import examples/<name>.py as a module of its own."""
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def assert_run_prints_and_writes_figure(script, argv, expected, output, capsys):
    """Runs examples/<script>.py with `argv` and ``--output output``: what it
    prints holds every word of `expected` and names the figure, a PNG file."""
    load(script).main([*argv, "--output", str(output)])
    printed = capsys.readouterr().out
    for word in expected:
        assert word in printed
    assert f"figure: {output}" in printed
    assert output.read_bytes()[:8] == PNG
