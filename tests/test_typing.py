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
    for node in stub_tree().body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
    return {name for name in names if not name.startswith("_")}


def test_installed_stub_is_the_source_stub():
    if not SOURCE_STUB.is_file():
        pytest.skip("no source tree next to the tests")
    assert INSTALLED_STUB.read_text() == SOURCE_STUB.read_text()


def test_stub_declares_exactly_the_public_namespace():
    public = {name for name in vars(riemann_solver) if not name.startswith("_")}
    assert stub_public_names() == public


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
