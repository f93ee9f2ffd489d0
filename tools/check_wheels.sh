#!/usr/bin/env bash
# Packaging check: an sdist and a wheel, then for every installed CPython
# 3.10 to 3.13 a wheel built from that sdist, installed into a fresh virtual
# environment with the test extras and tested from outside the source tree.
#
#   PYTHON=python3.12 tools/check_wheels.sh
#
# Environment:
#   PYTHON     interpreter that runs `python -m build` for the sdist (python3.12)
#   VERSIONS   minor versions to try (default "3.10 3.11 3.12 3.13"); each is
#              looked up under $(pyenv root)/versions, the newest patch release
#              wins, and a version that is not installed is reported and skipped
#   WORK_DIR   where the virtual environments, builds and logs go (default: a
#              new directory under /tmp, removed at the end unless KEEP=1)
#   KEEP=1     keep WORK_DIR
#
# Every virtual environment is made for this run only.  The wheels come from
# the unpacked sdist, so a file missing from the sdist breaks the build or the
# tests.  The tests run from the unpacked sdist, where riemann_solver exists
# only as C++ sources (not importable): the module under test is the installed
# wheel, which the script checks before running pytest.  The exit status is 0
# only when every installed version built, installed and passed its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

PYTHON=${PYTHON:-python3.12}
VERSIONS=${VERSIONS:-"3.10 3.11 3.12 3.13"}
if command -v pyenv >/dev/null 2>&1; then
    PYENV_VERSIONS="$(pyenv root)/versions"
else
    PYENV_VERSIONS="${PYENV_ROOT:-$HOME/.pyenv}/versions"
fi

if [[ -n "${WORK_DIR:-}" ]]; then
    mkdir -p "$WORK_DIR"
    WORK=$(cd "$WORK_DIR" && pwd)
else
    WORK=$(mktemp -d /tmp/check-wheels.XXXXXX)
fi
cleanup() {
    if [[ "${KEEP:-0}" != 1 ]]; then
        rm -rf "$WORK"
    else
        echo "check_wheels: kept $WORK"
    fi
}
trap cleanup EXIT

PIP_QUIET=(--quiet --disable-pip-version-check)
log() { echo "check_wheels: $*"; }

# A throwaway virtual environment with `build` for interpreter $1 in $2.
make_build_env() {
    "$1" -m venv "$2"
    "$2/bin/python" -m pip install "${PIP_QUIET[@]}" --upgrade pip build
}

# --- 1. sdist and wheel of the source tree --------------------------------
log "building the sdist and a wheel of $ROOT with $PYTHON"
{ make_build_env "$PYTHON" "$WORK/build-env" &&
    "$WORK/build-env/bin/python" -m build --outdir "$WORK/dist" "$ROOT"; } >"$WORK/build.log" 2>&1 || {
    tail -n 40 "$WORK/build.log"
    log "python -m build failed (log above)"
    exit 1
}
shopt -s nullglob
sdists=("$WORK"/dist/*.tar.gz)
first_wheels=("$WORK"/dist/*.whl)
shopt -u nullglob
if [[ ${#sdists[@]} -ne 1 || ${#first_wheels[@]} -ne 1 ]]; then
    log "expected one sdist and one wheel in $WORK/dist, found: $(ls "$WORK/dist")"
    exit 1
fi
sdist=${sdists[0]}
log "sdist: $(basename "$sdist"), wheel: $(basename "${first_wheels[0]}")"

# The sdist must carry everything the wheel build and the test suite use.
mkdir -p "$WORK/src"
tar -xzf "$sdist" -C "$WORK/src" --strip-components=1
missing=()
for path in pyproject.toml CMakeLists.txt README.md riemann_solver/module.cpp \
    riemann_solver/py_ref.hpp riemann_solver-stubs/__init__.pyi tests/conftest.py \
    examples/damage_bar.py examples/convergence.py; do
    [[ -e "$WORK/src/$path" ]] || missing+=("$path")
done
if [[ ${#missing[@]} -gt 0 ]]; then
    log "missing from the sdist: ${missing[*]}"
    exit 1
fi
# The wheel must carry the module and its type stubs.
listing=$("$WORK/build-env/bin/python" -m zipfile -l "${first_wheels[0]}")
for member in "riemann_solver.cpython-" "riemann_solver-stubs/__init__.pyi"; do
    if ! grep -q -- "$member" <<<"$listing"; then
        log "missing from the wheel: $member"
        exit 1
    fi
done

# --- 2. one wheel per interpreter, tested in a fresh environment -----------
declare -a rows=()
status=0
for version in $VERSIONS; do
    interpreter=""
    for candidate in $(ls -d "$PYENV_VERSIONS/$version".* 2>/dev/null | sort -V); do
        if [[ -x "$candidate/bin/python$version" ]]; then
            interpreter="$candidate/bin/python$version"
        fi
    done
    if [[ -z "$interpreter" ]]; then
        rows+=("$version|not installed|-|-")
        continue
    fi
    full=$("$interpreter" -c 'import platform; print(platform.python_version())')
    dir="$WORK/py$version"
    mkdir -p "$dir"
    log "CPython $full: building a wheel from the sdist"
    if ! { make_build_env "$interpreter" "$dir/build-env" &&
        (cd "$WORK/src" && "$dir/build-env/bin/python" -m build --wheel --outdir "$dir/dist" .); } \
        >"$dir/build.log" 2>&1; then
        tail -n 30 "$dir/build.log"
        rows+=("$full|build failed|-|-")
        status=1
        continue
    fi
    wheel=$(ls "$dir"/dist/*.whl)

    log "CPython $full: installing $(basename "$wheel") with the test extras"
    if ! { "$interpreter" -m venv "$dir/test-env" &&
        "$dir/test-env/bin/python" -m pip install "${PIP_QUIET[@]}" "$wheel[test,examples]"; } \
        >"$dir/install.log" 2>&1; then
        tail -n 30 "$dir/install.log"
        rows+=("$full|$(basename "$wheel")|install failed|-")
        status=1
        continue
    fi

    # Run from the unpacked sdist: the module must come from the venv.
    origin=$(cd "$WORK/src" && "$dir/test-env/bin/python" -c \
        'import riemann_solver; print(riemann_solver.__file__)' 2>&1) || true
    if [[ "$origin" != "$dir/test-env/"* ]]; then
        log "CPython $full: riemann_solver does not come from the test environment: $origin"
        rows+=("$full|$(basename "$wheel")|ok|wrong module")
        status=1
        continue
    fi

    log "CPython $full: running the test suite"
    set +e
    (cd "$WORK/src" && "$dir/test-env/bin/python" -m pytest -q -p no:cacheprovider) \
        >"$dir/pytest.log" 2>&1
    rc=$?
    set -e
    summary=$(grep -E '^[=]* *[0-9]+ (passed|failed|error|skipped)|no tests ran' "$dir/pytest.log" \
        | tail -n 1 | sed -E 's/^=+ *//; s/ *=+$//')
    [[ -n "$summary" ]] || summary="pytest exit $rc"
    if [[ $rc -ne 0 ]]; then
        status=1
        grep -E '^(FAILED|ERROR) ' "$dir/pytest.log" | head -n 20 || true
        summary="FAIL: $summary"
    fi
    rows+=("$full|$(basename "$wheel")|ok|$summary")
    if [[ "${KEEP:-0}" == 1 ]]; then
        log "CPython $full: pytest log in $dir/pytest.log"
    fi
done

# --- 3. summary --------------------------------------------------------------
echo
printf '%-10s %-58s %-8s %s\n' "CPython" "wheel" "install" "tests"
for row in "${rows[@]}"; do
    IFS='|' read -r version wheel install tests <<<"$row"
    printf '%-10s %-58s %-8s %s\n' "$version" "$wheel" "$install" "$tests"
done
echo
if [[ $status -eq 0 ]]; then
    log "all installed versions passed"
else
    log "some versions failed"
fi
exit $status
