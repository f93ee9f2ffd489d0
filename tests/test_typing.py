"""The type stubs installed with the module: they match it and type the examples."""

import ast
import importlib.util
import inspect
import os
import subprocess
import sys
from pathlib import Path

import pytest

import riemann_solver
from helpers import FUNCTIONS

ROOT = Path(__file__).resolve().parents[1]
INSTALLED_STUB = Path(riemann_solver.__file__).parent / "riemann_solver-stubs" / "__init__.pyi"
SOURCE_STUB = ROOT / "riemann_solver-stubs" / "__init__.pyi"


def stub_tree():
    assert INSTALLED_STUB.is_file(), f"no stub installed next to {riemann_solver.__file__}"
    return ast.parse(INSTALLED_STUB.read_text(), filename=str(INSTALLED_STUB))


def stub_functions():
    return {
        node.name: node for node in stub_tree().body if isinstance(node, ast.FunctionDef)
    }


def stub_public_names():
    names = set()
    nodes = list(stub_tree().body)
    while nodes:
        node = nodes.pop()
        if isinstance(node, ast.If):  # sys.version_info branches: both count
            nodes += node.body + node.orelse
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
    return {name for name in names if not name.startswith("_")}


# Names of types that only the stubs have, for annotations under
# typing.TYPE_CHECKING; the module itself never binds them.
STUB_ONLY = {"MaterialLaw"}


def test_installed_stub_is_the_source_stub():
    if not SOURCE_STUB.is_file():
        pytest.skip("no source tree next to the tests")
    assert INSTALLED_STUB.read_text() == SOURCE_STUB.read_text()


def test_stub_declares_exactly_the_public_namespace():
    public = {name for name in vars(riemann_solver) if not name.startswith("_")}
    assert stub_public_names() == public | STUB_ONLY
    assert not public & STUB_ONLY


@pytest.mark.parametrize(
    "name",
    FUNCTIONS,
)
def test_stub_signature_matches_module(name):
    node = stub_functions()[name]
    args = node.args
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg)
    assert not args.defaults, "every parameter is required"
    assert node.returns is not None

    parameters = inspect.signature(getattr(riemann_solver, name)).parameters
    assert [a.arg for a in args.args] == list(parameters)
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in parameters.values())
    assert all(p.default is p.empty for p in parameters.values())


def test_examples_pass_strict_type_check(tmp_path):
    for module in ("mypy", "matplotlib", "tqdm"):
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"{module} is not installed")
    if os.environ.get("RIEMANN_SOLVER_SANITIZED"):
        pytest.skip("the type check does not involve the compiled module")
    examples = ROOT / "examples"
    if not examples.is_dir():
        pytest.skip("no examples next to the tests")
    # Run from an empty directory so that only the installed stub can
    # describe riemann_solver.
    completed = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         str(examples)],
        cwd=tmp_path, capture_output=True, text=True, check=False,
    )
    assert completed.returncode == 0, completed.stdout + completed.stderr


# A user's script: every kind of material law passed to every flux function,
# and the stubs' name for a law of any kind in annotations of its own.  It has
# to pass `mypy --strict` as it is (no `type: ignore`) and to run.
USER_SCRIPT = '''
import ctypes
import ctypes.util
import math
from typing import TYPE_CHECKING, Any

import numba
import numpy as np
import numpy.typing as npt

import riemann_solver as rs

if TYPE_CHECKING:
    from riemann_solver import MaterialLaw

LAW_TYPE = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double)


def softening(D: float, eps: float) -> float:
    return 2.0 * (1.0 - D) ** 2 + 0.1 * eps * eps


def libm_hypot() -> "MaterialLaw":
    path = ctypes.util.find_library("m")
    assert path is not None
    hypot = ctypes.CDLL(path).hypot
    hypot.restype = ctypes.c_double
    hypot.argtypes = (ctypes.c_double, ctypes.c_double)
    return hypot


def fluxes(U: npt.NDArray[Any], law: "MaterialLaw") -> float:
    """The sum of every flux function's results for one law."""
    S = np.full_like(U, 0.01)
    pairs = [
        rs.computeflux(U, 1.5, 0.5, 0.25, law, 0.01, 0.1, len(U) - 4, 0.2),
        rs.computefluxO2(U, 1.5, 0.5, 0.25, law, 0.01, 0.1, len(U) - 4, 0.2, 1, None),
        rs.computefluxpente(U, 1.5, 0.5, 0.25, law, S, 0.1),
        rs.computeLRFluxes(U, 1.5, 0.5, 0.25, law),
    ]
    return sum(float(left.sum() + right.sum()) for left, right in pairs)


compiled = numba.cfunc("float64(float64, float64)")(softening)
laws: "dict[str, MaterialLaw]" = {
    "python function": softening,
    "lambda": lambda D, eps: 2.0 + D,
    "builtin": math.hypot,
    "ctypes pointer": libm_hypot(),
    "ctypes callback": LAW_TYPE(softening),
    "numba cfunc pointer": compiled.ctypes,
    "numba cfunc": compiled,
    "numpy ufunc": np.hypot,
}
U = np.linspace(0.1, 0.5, 60).reshape(10, 6)
totals = {name: fluxes(U.copy(), law) for name, law in laws.items()}
# Passed directly, without an annotation in between, too.
direct = rs.computeLRFluxes(U.copy(), 1.5, 0.5, 0.25, compiled.ctypes)
assert direct[0].shape == U.shape
assert all(math.isfinite(total) for total in totals.values())
assert not hasattr(rs, "MaterialLaw")
print("ran", len(totals))
'''

# What is not a material law, one per line marked `# refused`: each of these
# lines must give a type error, so the name is no mere Any or object.
REFUSED_SCRIPT = '''
import numpy as np

import riemann_solver as rs


def one_argument(D: float) -> float:
    return D


def text_result(D: float, eps: float) -> str:
    return "2"


U = np.zeros((10, 6))
rs.computeLRFluxes(U, 1.5, 0.5, 0.25, "hypot")  # refused
rs.computeLRFluxes(U, 1.5, 0.5, 0.25, (1.0, 2.0))  # refused
rs.computeLRFluxes(U, 1.5, 0.5, 0.25, one_argument)  # refused
rs.computeLRFluxes(U, 1.5, 0.5, 0.25, text_result)  # refused
rs.computeflux(U, 1.5, 0.5, 0.25, None, 0.01, 0.1, 6, 0.2)  # refused
'''


def strict_check(tmp_path, files, python_version=None):
    """mypy --strict on `files` (name: text) in tmp_path: (exit code, output)."""
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    version = ["--python-version", python_version] if python_version else []
    completed = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", *version, "--cache-dir",
         str(tmp_path / f"cache-{python_version}"), *files],
        cwd=tmp_path, capture_output=True, text=True, check=False,
    )
    return completed.returncode, completed.stdout + completed.stderr


@pytest.mark.parametrize("python_version", sorted({
    "3.10", f"{sys.version_info.major}.{sys.version_info.minor}", "3.13"}))
def test_a_users_script_needs_no_type_ignore_for_any_kind_of_law(tmp_path, python_version):
    for module in ("mypy", "numba"):
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"{module} is not installed")
    if os.environ.get("RIEMANN_SOLVER_SANITIZED"):
        pytest.skip("the type check does not involve the compiled module")
    assert "type: ignore" not in USER_SCRIPT
    code, output = strict_check(tmp_path, {"user_script.py": USER_SCRIPT,
                                           "refused.py": REFUSED_SCRIPT}, python_version)
    errors = {line.split(":")[:2][1] for line in output.splitlines()
              if line.startswith("refused.py:") and ": error:" in line}
    refused = {str(n) for n, line in enumerate(REFUSED_SCRIPT.splitlines(), 1)
               if line.endswith("# refused")}
    assert code == 1
    assert errors == refused, output
    assert not [line for line in output.splitlines() if line.startswith("user_script.py:")], output
    if python_version == f"{sys.version_info.major}.{sys.version_info.minor}":
        ran = subprocess.run([sys.executable, "user_script.py"], cwd=tmp_path,
                             capture_output=True, text=True, check=False)
        assert ran.returncode == 0, ran.stderr
        assert ran.stdout == "ran 8\n"
