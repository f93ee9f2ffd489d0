"""Shared fixtures.

`route` runs a test twice: once with the module's `np` being NumPy itself (the
kernels may then skip Python round trips), once with `np` bound to a plain
namespace holding the same NumPy functions, which makes every NumPy use a
Python call.  Both must give bit-identical results and identical errors.

`hypot` and `copysign` are the C maths library's functions as ctypes
pointers (compiled laws that need no compiler), a new pointer object for
every test, since tests may set its attributes.
"""

import numpy as np
import pytest

import riemann_solver
from helpers import libm_function, numpy_namespace


@pytest.fixture(params=["fast", "literal"])
def route(request, monkeypatch):
    if request.param == "literal":
        monkeypatch.setattr(riemann_solver, "np", numpy_namespace())
    yield request.param
    assert riemann_solver.np is np or request.param == "literal"


_NAMESPACE = dict(vars(riemann_solver))


@pytest.fixture(autouse=True)
def _restore_module_namespace():
    """Every test starts and ends with the module namespace as imported,
    in its original order (a test that deletes and rebinds `np` would
    otherwise move it to the end)."""
    yield
    namespace = vars(riemann_solver)
    if list(namespace.items()) != list(_NAMESPACE.items()):
        namespace.clear()
        namespace.update(_NAMESPACE)


@pytest.fixture
def hypot():
    return libm_function("hypot")


@pytest.fixture
def copysign():
    return libm_function("copysign")
