"""Import of the module: namespace, attributes from the finder, one-time initialisation,
the one-interpreter rule, a missing NumPy and the interpreter version check.

Everything that depends on the state of a process (first import, failed
imports, sub-interpreters) runs in a fresh interpreter; the child reports what
it saw as JSON on its last line of output.
"""

import inspect
import json
import subprocess
import sys
import textwrap

import numpy
import pytest

import riemann_solver
from build_variant import BuildUnavailable, build
from helpers import FUNCTIONS, sample_arguments


# What the interpreter puts into every extension module it creates.
STANDARD_ATTRIBUTES = {
    "__name__",
    "__doc__",
    "__package__",
    "__loader__",
    "__spec__",
    "__file__",
    "__builtins__",
}


def run_child(code, *, path_first=None, options=(), cwd=None):
    """Run `code` in a fresh interpreter and return (result, process).

    `result` is the JSON document the child printed on its last line, or None
    when it printed nothing.  `path_first` goes to the front of sys.path.
    """
    prologue = "import json, sys\n"
    if path_first is not None:
        prologue += f"sys.path.insert(0, {str(path_first)!r})\n"
    done = subprocess.run(
        [sys.executable, *options, "-c", prologue + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=120,
    )
    lines = done.stdout.strip().splitlines()
    result = json.loads(lines[-1]) if lines else None
    return result, done


def checked_child(code, **kw):
    result, done = run_child(code, **kw)
    assert done.returncode == 0, done.stderr
    return result


# ---------------------------------------------------------------------------
# Namespace of the imported module
# ---------------------------------------------------------------------------
def test_namespace_holds_numpy_then_the_seven_functions_in_order(tmp_path):
    # in a fresh process: tests here may delete and rebind names
    result = checked_child(
        """
        import riemann_solver, numpy
        print(json.dumps({
            "names": list(vars(riemann_solver)),
            "np_is_numpy": riemann_solver.np is numpy,
        }))
        """,
        cwd=tmp_path,
    )
    public = [name for name in result["names"] if not name.startswith("__")]
    assert public == ["np", *FUNCTIONS]
    assert set(result["names"]) - set(public) <= STANDARD_ATTRIBUTES
    assert result["np_is_numpy"] is True


def test_imported_namespace_holds_the_same_names():
    assert riemann_solver.np is numpy
    assert sorted(n for n in vars(riemann_solver) if not n.startswith("__")) == sorted(["np", *FUNCTIONS])


def test_namespace_has_only_the_standard_module_attributes_besides():
    dunder = {name for name in vars(riemann_solver) if name.startswith("__")}
    assert dunder <= STANDARD_ATTRIBUTES
    # the type of the view objects is not published
    assert not any(isinstance(v, type) for v in vars(riemann_solver).values())


def test_module_has_no_docstring():
    assert riemann_solver.__doc__ is None


def test_loader_origin_parent_and_builtins(tmp_path):
    result = checked_child(
        """
        import builtins, riemann_solver as m
        spec = m.__spec__
        print(json.dumps({
            "file_is_origin": m.__file__ == spec.origin,
            "loader_is_spec_loader": m.__loader__ is spec.loader,
            "package": m.__package__,
            "parent": spec.parent,
            "has_path": hasattr(m, "__path__"),
            "builtins_is_module": m.__builtins__ is builtins,
            "name": m.__name__,
        }))
        """,
        cwd=tmp_path,
    )
    assert result == {
        "file_is_origin": True,
        "loader_is_spec_loader": True,
        "package": "",
        "parent": "",
        "has_path": False,
        "builtins_is_module": True,
        "name": "riemann_solver",
    }


def test_search_locations_give_path(tmp_path):
    # Search locations in the module's import description make __path__
    # (and its parent is then the module's own name); the create step copies
    # loader, origin, parent and locations before anything else is bound.
    result = checked_child(
        f"""
        import importlib.util
        origin = {riemann_solver.__file__!r}
        spec = importlib.util.spec_from_file_location(
            "riemann_solver", origin, submodule_search_locations=["/nowhere"])
        m = importlib.util.module_from_spec(spec)
        before = sorted(vars(m))
        spec.loader.exec_module(m)
        print(json.dumps({{
            "path": m.__path__,
            "package": m.__package__,
            "file": m.__file__ == origin,
            "loader": m.__loader__ is spec.loader,
            "before": before,
            "np": m.np is sys.modules["numpy"],
        }}))
        """,
        cwd=tmp_path,
    )
    assert result["path"] == ["/nowhere"]
    assert result["package"] == "riemann_solver"
    assert result["file"] and result["loader"] and result["np"]
    assert "np" not in result["before"]
    assert {"__file__", "__loader__", "__package__", "__path__"} <= set(result["before"])


# ---------------------------------------------------------------------------
# Function objects
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_object_attributes(name):
    f = getattr(riemann_solver, name)
    assert callable(f)
    assert f.__name__ == name
    assert f.__qualname__ == name
    assert f.__module__ == "riemann_solver"
    assert f.__doc__ is None
    sig = inspect.signature(f)
    # the names the sample arguments of the tests are written out with
    assert list(sig.parameters) == list(sample_arguments(name))
    for p in sig.parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert p.default is inspect.Parameter.empty


# ---------------------------------------------------------------------------
# Importing again
# ---------------------------------------------------------------------------
def test_second_import_returns_the_same_module_without_rebuilding(tmp_path):
    result = checked_child(
        """
        import riemann_solver as first
        first.marker = "kept"
        first.freeBoundary = "rebound"
        np_before = first.np
        del sys.modules["riemann_solver"]
        import riemann_solver as second
        print(json.dumps({
            "same": second is first,
            "registered": sys.modules["riemann_solver"] is first,
            "marker": getattr(second, "marker", None),
            "freeBoundary": second.freeBoundary,
            "np_same": second.np is np_before,
        }))
        """,
        cwd=tmp_path,
    )
    assert result == {
        "same": True,
        "registered": True,
        "marker": "kept",
        "freeBoundary": "rebound",
        "np_same": True,
    }


def test_module_from_spec_after_import_gives_the_module_and_exec_does_nothing(tmp_path):
    result = checked_child(
        """
        import importlib, importlib.util
        import riemann_solver as m
        m.transmissiveBoundary = "rebound"
        spec = importlib.util.find_spec("riemann_solver")
        again = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(again)
        reloaded = importlib.reload(m)
        print(json.dumps({
            "again_same": again is m,
            "reload_same": reloaded is m,
            "kept": m.transmissiveBoundary,
        }))
        """,
        cwd=tmp_path,
    )
    assert result == {"again_same": True, "reload_same": True, "kept": "rebound"}


def test_executing_a_second_module_object_is_refused(tmp_path):
    result = checked_child(
        """
        import importlib.util
        spec = importlib.util.find_spec("riemann_solver")
        m1 = importlib.util.module_from_spec(spec)
        m2 = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m1)
        try:
            spec.loader.exec_module(m2)
            error = None
        except BaseException as e:
            error = [type(e).__name__, str(e)]
        import numpy as np
        print(json.dumps({
            "distinct": m1 is not m2,
            "error": error,
            "registered": sys.modules.get("riemann_solver") is m1,
            "m1_works": np.asarray(m1.freeBoundary(np.array([2.0, 3.0]))).tolist(),
            "m2_names": sorted(n for n in vars(m2) if not n.startswith("__")),
        }))
        """,
        cwd=tmp_path,
    )
    assert result == {
        "distinct": True,
        "error": [
            "RuntimeError",
            "Module 'riemann_solver' has already been imported. "
            "Re-initialisation is not supported.",
        ],
        "registered": True,
        "m1_works": [-2.0, 3.0],
        "m2_names": [],
    }


def test_sub_interpreter_import_is_refused(tmp_path):
    pytest.importorskip("_testcapi")
    out = tmp_path / "seen.txt"
    sub = textwrap.dedent(
        f"""
        try:
            import riemann_solver
            seen = "imported"
        except BaseException as e:
            seen = type(e).__name__ + ": " + str(e)
        with open({str(out)!r}, "w") as f:
            f.write(seen)
        """
    )
    result = checked_child(
        f"""
        import _testcapi
        import riemann_solver
        status = _testcapi.run_in_subinterp({sub!r})
        import numpy as np
        print(json.dumps({{
            "status": status,
            "main_still_works": np.asarray(riemann_solver.transmissiveBoundary(np.ones(2))).tolist(),
        }}))
        """,
        cwd=tmp_path,
    )
    assert result == {"status": 0, "main_still_works": [1.0, 1.0]}
    assert out.read_text() == (
        "ImportError: Interpreter change detected - this module can only be loaded "
        "into one interpreter per process."
    )


# ---------------------------------------------------------------------------
# NumPy unavailable
# ---------------------------------------------------------------------------
def test_import_without_numpy_fails_with_the_interpreters_error_and_can_be_retried(tmp_path):
    result = checked_child(
        """
        import traceback
        sys.modules["numpy"] = None
        try:
            import numpy
        except BaseException as e:
            reference = [type(e).__name__, str(e)]
        try:
            import riemann_solver
            error, frames = None, []
        except BaseException as e:
            error = [type(e).__name__, str(e)]
            frames = [f.name for f in traceback.extract_tb(e.__traceback__)]
        left_behind = "riemann_solver" in sys.modules
        del sys.modules["numpy"]
        import riemann_solver
        import numpy
        print(json.dumps({
            "reference": reference,
            "error": error,
            "frames": frames,
            "left_behind": left_behind,
            "np_is_numpy": riemann_solver.np is numpy,
            "names": [n for n in vars(riemann_solver) if not n.startswith("__")],
            "works": numpy.asarray(riemann_solver.imposedVelocity(
                numpy.array([0.1, 3.0, 0.5]), 2.0, 1.0)).tolist(),
        }))
        """,
        cwd=tmp_path,
    )
    assert result["error"] == result["reference"]
    assert result["error"][0] == "ModuleNotFoundError"
    assert "init riemann_solver" in result["frames"]
    assert result["left_behind"] is False
    assert result["np_is_numpy"] is True
    assert result["names"] == ["np", *FUNCTIONS]
    assert result["works"] == [0.1, 1.0, 0.5]


def test_failing_numpy_import_propagates_its_own_exception(tmp_path):
    # A NumPy whose import raises something other than an import error: the
    # very exception reaches the importer of riemann_solver.
    fake = tmp_path / "fake"
    fake.mkdir()
    (fake / "numpy.py").write_text("raise KeyError('numpy is broken')\n")
    result = checked_child(
        """
        import traceback
        try:
            import riemann_solver
            error, frames = None, []
        except BaseException as e:
            error = [type(e).__name__, str(e)]
            frames = [f.name for f in traceback.extract_tb(e.__traceback__)]
        print(json.dumps({"error": error, "frames": frames,
                          "left_behind": "riemann_solver" in sys.modules}))
        """,
        path_first=fake,
        cwd=tmp_path,
    )
    assert result["error"] == ["KeyError", "'numpy is broken'"]
    assert "init riemann_solver" in result["frames"]
    assert result["left_behind"] is False


# ---------------------------------------------------------------------------
# Built for another interpreter version
# ---------------------------------------------------------------------------
@pytest.fixture(scope="session")
def built_for(tmp_path_factory):
    """Directory holding a build that claims the given interpreter version."""
    cache = {}

    def get(version):
        if version not in cache:
            out = tmp_path_factory.mktemp(f"built_for_{version:08x}")
            try:
                build(out, defines=[f"RIEMANN_SOLVER_BUILT_FOR_VERSION=0x{version:08X}"])
            except BuildUnavailable as e:
                pytest.skip(str(e))
            cache[version] = out
        return cache[version]

    return get


@pytest.fixture(scope="session")
def built_for_3_7(built_for):
    return built_for(0x03070000)


def version_message(built="3.7"):
    running = f"{sys.version_info.major}.{sys.version_info.minor}"
    return (
        f"compile time Python version {built} of module 'riemann_solver' "
        f"does not match runtime version {running}"
    )


# Imports the module recording its warnings; prints where it came from, the
# warnings, the names it binds and the result of one call.
WARNING_CHILD = """
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import riemann_solver
import numpy
print(json.dumps({
    "file": riemann_solver.__file__,
    "warnings": [[w.category.__name__, str(w.message)] for w in caught
                 if "riemann_solver" in str(w.message)],
    "names": [n for n in vars(riemann_solver) if not n.startswith("__")],
    "works": numpy.asarray(riemann_solver.freeBoundary(numpy.array([2.0, 5.0]))).tolist(),
}))
"""


@pytest.mark.xdist_group("built_for_3_7")  # one build for the three
def test_version_mismatch_warns_and_import_succeeds(built_for_3_7, tmp_path):
    result = checked_child(WARNING_CHILD, path_first=built_for_3_7, cwd=tmp_path)
    assert result["file"].startswith(str(built_for_3_7))
    assert result["warnings"] == [["RuntimeWarning", version_message()]]
    assert result["names"] == ["np", *FUNCTIONS]
    assert result["works"] == [-2.0, 5.0]


@pytest.mark.xdist_group("built_for_3_7")  # one build for the three
def test_version_mismatch_as_error_fails_the_import(built_for_3_7, tmp_path):
    result, done = run_child(
        "import riemann_solver\n",
        path_first=built_for_3_7,
        options=("-W", "error::RuntimeWarning"),
        cwd=tmp_path,
    )
    assert done.returncode != 0
    assert f"RuntimeWarning: {version_message()}" in done.stderr
    assert "init riemann_solver" in done.stderr


@pytest.mark.xdist_group("built_for_3_7")  # one build for the three
def test_version_mismatch_failure_discards_the_module_and_a_retry_works(built_for_3_7, tmp_path):
    result = checked_child(
        """
        import traceback, warnings
        warnings.simplefilter("error", RuntimeWarning)
        try:
            import riemann_solver
            error, frames = None, []
        except BaseException as e:
            error = [type(e).__name__, str(e)]
            frames = [f.name for f in traceback.extract_tb(e.__traceback__)]
        left_behind = "riemann_solver" in sys.modules
        warnings.simplefilter("ignore", RuntimeWarning)
        import riemann_solver
        import numpy
        print(json.dumps({
            "error": error,
            "frames": frames,
            "left_behind": left_behind,
            "names": [n for n in vars(riemann_solver) if not n.startswith("__")],
            "np_is_numpy": riemann_solver.np is numpy,
        }))
        """,
        path_first=built_for_3_7,
        cwd=tmp_path,
    )
    assert result["error"] == ["RuntimeWarning", version_message()]
    assert "init riemann_solver" in result["frames"]
    assert result["left_behind"] is False
    assert result["names"] == ["np", *FUNCTIONS]
    assert result["np_is_numpy"] is True


def test_matching_version_gives_no_warning(tmp_path):
    result, done = run_child(
        "import riemann_solver\nprint(json.dumps('ok'))\n",
        options=("-W", "error::RuntimeWarning"),
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    assert result == "ok"


@pytest.mark.xdist_group("built_for_same_minor")  # a build of its own
def test_only_major_and_minor_version_are_compared(built_for, tmp_path):
    # the running major.minor with another micro version and release level
    v = sys.version_info
    same_minor = (v.major << 24) | (v.minor << 16) | (((v.micro + 7) % 256) << 8) | 0xA1
    where = built_for(same_minor)
    result = checked_child(WARNING_CHILD, path_first=where, cwd=tmp_path)
    assert result["file"].startswith(str(where))
    assert result["warnings"] == []


@pytest.mark.xdist_group("built_for_other_major")  # a build of its own
def test_another_major_version_with_the_same_minor_warns(built_for, tmp_path):
    v = sys.version_info
    other_major = ((v.major + 1) << 24) | (v.minor << 16)
    where = built_for(other_major)
    result = checked_child(WARNING_CHILD, path_first=where, cwd=tmp_path)
    assert result["file"].startswith(str(where))
    assert result["warnings"] == [["RuntimeWarning", version_message(f"{v.major + 1}.{v.minor}")]]


def test_failed_exec_step_leaves_no_half_built_module(tmp_path):
    # The exec step registers the module in sys.modules when nobody has; a
    # later failure must not leave that half-built module behind.
    result = checked_child(
        """
        import importlib.util
        sys.modules["numpy"] = None
        spec = importlib.util.find_spec("riemann_solver")
        m = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(m)
            error = None
        except BaseException as e:
            error = type(e).__name__
        left_behind = sys.modules.get("riemann_solver") is m
        del sys.modules["numpy"]
        import riemann_solver
        print(json.dumps({
            "error": error,
            "left_behind": left_behind,
            "names": [n for n in vars(riemann_solver) if not n.startswith("__")],
        }))
        """,
        cwd=tmp_path,
    )
    assert result["error"] == "ModuleNotFoundError"
    assert result["left_behind"] is False
    assert result["names"] == ["np", *FUNCTIONS]
