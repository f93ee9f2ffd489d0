#!/usr/bin/env bash
# The whole test suite against a build of the extension with AddressSanitizer
# and UndefinedBehaviorSanitizer.
#
#   PYTHON=python3.12 VENV=.venv-asan [JOBS=N] tools/sanitize.sh [pytest arguments]
#
# The virtual environment $VENV is made on first use with $PYTHON and gets the
# test dependencies and the build tools.  The sanitized module is built in a
# build directory of its own (never the one of the normal build) and is
# reinstalled only when the sources, the build files or the interpreter have
# changed since the last run, so a re-run goes straight to the tests.
#
# The interpreter itself is not instrumented, so the sanitizer runtimes are
# preloaded.  PYTHONMALLOC=malloc sends every Python allocation through the
# instrumented malloc.  The first report of either sanitizer aborts the run.
# Leak detection is off: the interpreter keeps memory until exit on purpose,
# and leaks of the module are the business of tests/test_leaks.py and
# tools/valgrind.sh.  allocator_may_return_null lets a huge request fail as a
# MemoryError, as it does without the sanitizer.
#
# The sanitized build also leaves out the loops compiled for wider vector
# units (vector_clones.hpp): this run covers their baseline version.
#
# Tests that cannot work here (RSS measurements, builds of other variants)
# see RIEMANN_SOLVER_SANITIZED=1 and skip themselves.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3.12}
VENV=${VENV:-.venv-asan}
BUILD_DIR=${BUILD_DIR:-build/asan}

if [[ ! -x "$VENV/bin/python" ]]; then
    echo "sanitize: creating $VENV with $PYTHON"
    "$PYTHON" -m venv "$VENV"
fi
VENV=$(cd "$VENV" && pwd)
py="$VENV/bin/python"
# The build tools come from the environment itself (no build isolation).
export PATH="$VENV/bin:$PATH"

# Runtime, test, example and build requirements, as pyproject.toml lists them.
requirements=$("$py" - <<'EOF'
import tomllib
with open("pyproject.toml", "rb") as f:
    meta = tomllib.load(f)
reqs = list(meta["project"]["dependencies"])
for extra in ("test", "examples"):
    reqs += meta["project"]["optional-dependencies"].get(extra, [])
reqs += meta["build-system"]["requires"]
print("\n".join(reqs + ["cmake>=3.18", "ninja"]))
EOF
)
deps_stamp="$VENV/.sanitize-deps"
if [[ ! -f "$deps_stamp" || "$(cat "$deps_stamp")" != "$requirements" ]]; then
    echo "sanitize: installing the test dependencies"
    mapfile -t reqs <<<"$requirements"
    "$py" -m pip install --quiet --disable-pip-version-check "${reqs[@]}"
    printf '%s' "$requirements" >"$deps_stamp"
fi

# Rebuild only when something that goes into the module has changed.
shopt -s nullglob
inputs=(pyproject.toml CMakeLists.txt riemann_solver/*.cpp riemann_solver/*.hpp riemann_solver-stubs/*)
shopt -u nullglob
source_stamp=$({ "$py" -VV; sha256sum "${inputs[@]}"; } | sha256sum | cut -d' ' -f1)
build_stamp="$VENV/.sanitize-build"

module_path() {
    "$py" -c 'import importlib.util as u; s = u.find_spec("riemann_solver"); print(s.origin if s else "")' \
        2>/dev/null || true
}
is_sanitized() {
    local so
    so=$(module_path)
    [[ -n "$so" && "$so" == *.so ]] && nm -D "$so" 2>/dev/null | grep '__asan_init' >/dev/null
}

if [[ ! -f "$build_stamp" || "$(cat "$build_stamp")" != "$source_stamp" ]] || ! is_sanitized; then
    echo "sanitize: building the module with the sanitizers in $BUILD_DIR"
    "$py" -m pip install --quiet --disable-pip-version-check \
        --force-reinstall --no-deps --no-build-isolation \
        --config-settings=cmake.define.RIEMANN_SOLVER_SANITIZE=ON \
        --config-settings=build-dir="$BUILD_DIR" \
        .
    if ! is_sanitized; then
        echo "sanitize: the installed module ($(module_path)) is not instrumented" >&2
        exit 1
    fi
    echo "$source_stamp" >"$build_stamp"
fi
echo "sanitize: testing $(module_path)"

cxx=${CXX:-g++}
libasan=$("$cxx" -print-file-name=libasan.so)
libubsan=$("$cxx" -print-file-name=libubsan.so)
for lib in "$libasan" "$libubsan"; do
    if [[ ! -e "$lib" ]]; then
        echo "sanitize: sanitizer runtime $lib not found" >&2
        exit 1
    fi
done

export RIEMANN_SOLVER_SANITIZED=1
export PYTHONMALLOC=malloc
# The sanitizers put red zones around the locals of every frame: a call
# stack takes about twice the room it takes in a release build, and the tests
# that recurse through the law until Python raises RecursionError need more
# than the usual 8 MiB for it.
if [[ "$(ulimit -s)" != unlimited ]] && (( $(ulimit -s) < 32768 )); then
    ulimit -s 32768 2>/dev/null || echo "sanitize: could not raise the stack limit to 32 MiB" >&2
fi
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=0:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

# The suite in parallel worker processes, then the tests marked serial
# (tools/run_tests.sh; JOBS chooses the number of workers).  Only the test
# processes get the runtimes preloaded.
tools/run_tests.sh env LD_PRELOAD="$libasan $libubsan${LD_PRELOAD:+ $LD_PRELOAD}" "$py" -- \
    -x -p no:cacheprovider "$@"
