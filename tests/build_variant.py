"""Compile the extension from the repository sources into a directory of its own.

Used by tests that need a build differing from the installed one (for example
one that claims to be built for another interpreter version).  The build is a
plain compiler invocation, so it needs nothing but a C++20 compiler and the
interpreter's headers.
"""

import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1] / "riemann_solver"
SOURCES = tuple(sorted(p.name for p in SOURCE_DIR.glob("*.cpp")))
FLAGS = ("-std=c++20", "-O0", "-shared", "-fPIC", "-ffp-contract=off")


class BuildUnavailable(Exception):
    """No compiler or no interpreter headers: the build cannot be attempted."""


def compiler():
    cxx = shutil.which("g++")
    if cxx is None:
        raise BuildUnavailable("g++ not found")
    include = Path(sysconfig.get_paths()["include"])
    if not (include / "Python.h").is_file():
        raise BuildUnavailable(f"Python.h not found in {include}")
    return cxx, include


def extension_name():
    return "riemann_solver" + sysconfig.get_config_var("EXT_SUFFIX")


def build(out_dir, defines=()):
    """Build riemann_solver into `out_dir` with extra `-D` definitions.

    Returns the path of the shared object.  Raises BuildUnavailable when no
    build is possible and RuntimeError (with the compiler output) when the
    compiler rejects the sources.
    """
    cxx, include = compiler()
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    target = out_dir / extension_name()
    command = [
        cxx,
        *FLAGS,
        *(f"-D{d}" for d in defines),
        f"-I{include}",
        *(str(SOURCE_DIR / s) for s in SOURCES),
        "-o",
        str(target),
    ]
    # The compiler runs without runtimes preloaded into the test process
    # (a sanitizer run preloads them, which slows g++ down many times).
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(
            "compilation failed:\n" + " ".join(command) + "\n" + done.stdout + done.stderr
        )
    return target
