"""Shared fixtures.

`route` runs a test twice: once with the module's `np` being NumPy itself (the
kernels may then skip Python round trips), once with `np` bound to a plain
namespace holding the same NumPy functions, which makes every NumPy use a
Python call.  Both must give bit-identical results and identical errors.
"""

import types

import numpy as np
import pytest

import riemann_solver


def numpy_namespace():
    """A stand-in for NumPy that holds the very same functions."""
    return types.SimpleNamespace(
        sqrt=np.sqrt, zeros=np.zeros, shape=np.shape, asarray=np.asarray, copy=np.copy
    )


@pytest.fixture(params=["fast", "literal"])
def route(request, monkeypatch):
    if request.param == "literal":
        monkeypatch.setattr(riemann_solver, "np", numpy_namespace())
    yield request.param
    assert riemann_solver.np is np or request.param == "literal"


@pytest.fixture(autouse=True)
def _restore_module_names():
    """Every test starts and ends with the module namespace as imported."""
    saved = {name: getattr(riemann_solver, name) for name in ("np", "computefluxpente")}
    yield
    for name, value in saved.items():
        setattr(riemann_solver, name, value)

