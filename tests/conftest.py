"""Shared fixtures.

`route` runs a test twice: once with the module's `np` being NumPy itself (the
kernels may then skip Python round trips), once with `np` bound to a plain
namespace holding the same NumPy functions, which makes every NumPy use a
Python call.  Both must give bit-identical results and identical errors.

`hypot` and `copysign` are the C maths library's functions as ctypes
pointers (compiled laws that need no compiler), a new pointer object for
every test, since tests may set its attributes.

Parallel runs (tools/run_tests.sh, which `make check` and `make test` use):
the suite runs in worker processes (pytest-xdist, `-n auto` meaning the CPUs
this process may use), without the tests marked `serial`, which then run in
one process of their own (`--serial=exclude`, then `--serial=only`).  The
serial tests are those that measure the memory of the whole process or make
every allocation of it fail (a worker's own thread, which talks to the
controller, allocates too) and those whose outcome depends on threads being
scheduled promptly (not on a machine busy with the other workers).  Tests
that build a variant of the module share one build through an
`xdist_group`, and the groups are handed out first.
"""

import ctypes
import os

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


# ctypes makes one class per signature, for every caller: this one is the class
# of the tests' law pointers, of numba's `.ctypes` and of the examples'.
_LAW_POINTER = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double)


@pytest.fixture(autouse=True)
def _restore_law_pointer_class():
    """Every test ends with that class as it was: one that gives it a
    __call__ of its own would otherwise change how every later pointer of
    the type is called (from Python, through that __call__)."""
    before = dict(vars(_LAW_POINTER))
    yield
    if dict(vars(_LAW_POINTER)) != before:
        for name in set(vars(_LAW_POINTER)) - set(before):
            delattr(_LAW_POINTER, name)
        for name, value in before.items():
            if vars(_LAW_POINTER).get(name) is not value:
                setattr(_LAW_POINTER, name, value)


@pytest.fixture
def hypot():
    return libm_function("hypot")


@pytest.fixture
def copysign():
    return libm_function("copysign")


# ---------------------------------------------------------------------------
# Parallel and serial runs
# ---------------------------------------------------------------------------
def pytest_addoption(parser):
    parser.addoption(
        "--serial", choices=("exclude", "only"), default=None,
        help="leave out the tests marked serial, or run only those (default: all)")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "serial: run in a process of its own, without other tests running at "
        "the same time (tools/run_tests.sh runs these after the others)")
    config.addinivalue_line(
        "markers", "xdist_group(name): tests that share one worker process under "
        "--dist loadgroup (a build of a module variant made once)")
    # tqdm's monitor thread (started with the first progress bar an example
    # shows) wakes every 10 s.  Waking while test_hostile_input makes every
    # allocation fail, it never gets through and keeps the interpreter lock:
    # the run hangs.  Tests need no monitor.
    try:
        import tqdm
    except ImportError:
        pass
    else:
        tqdm.tqdm.monitor_interval = 0


def pytest_ignore_collect(collection_path, config):
    """With --serial=only, test files that mark nothing serial are not even
    imported (the serial pass then starts within seconds under the
    sanitizer too)."""
    if (config.getoption("serial") == "only" and collection_path.suffix == ".py"
            and collection_path.name.startswith("test_")
            and "mark.serial" not in collection_path.read_text(encoding="utf-8")):
        return True
    return None


def pytest_collection_modifyitems(config, items):
    which = config.getoption("serial")
    if which is not None:
        keep, drop = [], []
        for item in items:
            serial = item.get_closest_marker("serial") is not None
            (keep if serial == (which == "only") else drop).append(item)
        if drop:
            config.hook.pytest_deselected(items=drop)
            items[:] = keep
    if os.environ.get("PYTEST_XDIST_WORKER"):
        # The tests of an xdist_group (builds of module variants, 15 to 20 s
        # each) are handed out first, so that none of them starts last.
        items.sort(key=lambda item: item.get_closest_marker("xdist_group") is None)


def _available_memory():
    """Bytes of memory available for new processes (Linux), or None."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config):
    """`-n auto`: one worker per CPU this process may run on (its affinity,
    which psutil's count of cores, xdist's own choice, does not see), and no
    more than the available memory holds: a worker takes up to about
    0.3 GiB, 1.1 GiB under the sanitizer (measured on 15 workers)."""
    if "PYTEST_XDIST_AUTO_NUM_WORKERS" in os.environ:
        return None  # xdist's own reading of the variable
    if hasattr(os, "sched_getaffinity"):
        workers = len(os.sched_getaffinity(0))
    else:
        workers = os.cpu_count() or 1
    available = _available_memory()
    if available is not None:
        per_worker = (1.5 if os.environ.get("RIEMANN_SOLVER_SANITIZED") else 0.5) * 2**30
        workers = min(workers, int(available // per_worker))
    return max(1, workers)
