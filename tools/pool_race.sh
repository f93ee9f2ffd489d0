#!/usr/bin/env bash
# The thread pool (riemann_solver/worker_pool.cpp) under ThreadSanitizer.
#
#   VENV=.venv tools/pool_race.sh [RUNS [MANY]]
#
# Builds tools/pool_race.cpp with the pool's sources and -fsanitize=thread
# against the headers and library of $VENV's interpreter, and runs RUNS
# (default 20000) runs alternating between 2 and MANY (default 24) threads.
# Fails on any report of the sanitizer (a data race, a lock misused), on a
# share done other than once, or when a run does not end within 5 minutes.
# (The extension itself cannot be checked so inside an interpreter that was
# not built with the sanitizer.)
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${VENV:-.venv}
PY="$VENV/bin/python"
OUT=${POOL_RACE_DIR:-build/pool_race}
mkdir -p "$OUT"
include=$("$PY" -c "import sysconfig; print(sysconfig.get_paths()['include'])")
libdir=$("$PY" -c "import sysconfig; print(sysconfig.get_config_var('LIBDIR'))")
version=$("$PY" -c "import sysconfig; print(sysconfig.get_config_var('LDVERSION'))")

S=riemann_solver
g++ -std=c++20 -O1 -g -fsanitize=thread -I"$include" -I"$S" tools/pool_race.cpp \
    "$S/worker_pool.cpp" "$S/py_errors.cpp" "$S/module_state.cpp" "$S/view_extras.cpp" \
    "$S/views.cpp" "$S/buffer_check.cpp" "$S/py_convert.cpp" \
    -L"$libdir" -lpython"$version" -Wl,-rpath,"$libdir" -o "$OUT/pool_race"

TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" \
    timeout 300 "$OUT/pool_race" "${1:-20000}" "${2:-24}"
echo "pool_race: no race reported"
