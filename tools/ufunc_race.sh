#!/usr/bin/env bash
# The threaded route of a numba ufunc law under ThreadSanitizer.
#
#   VENV=.venv tools/ufunc_race.sh [ROUNDS]
#
# Builds the extension from the sources with -fsanitize=thread into a
# directory of its own (build/ufunc_race unless UFUNC_RACE_DIR is set) and
# runs tools/ufunc_race.py with it, the sanitizer's runtime preloaded into the
# interpreter (which is not instrumented: only the module's own memory
# accesses are checked, the interpreter lock seen through the pthread calls
# it makes).  The script calls the flux functions with a numba ufunc whose
# kernel raises, warns or gives values no block lets through, at rows in
# every thread's share, on 2, 4 and 8 threads, ROUNDS times (default 30),
# each outcome checked against that of one thread.  Fails on any report of
# the sanitizer, on an outcome other than one thread's, or when the run does
# not end within 10 minutes.  Needs numba (the test extra).
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${VENV:-.venv}
py="$VENV/bin/python"
OUT=${UFUNC_RACE_DIR:-build/ufunc_race}
mkdir -p "$OUT"

include=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
suffix=$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
cxx=${CXX:-g++}
"$cxx" -std=c++20 -O1 -g -fsanitize=thread -shared -fPIC -ffp-contract=off \
    -DRIEMANN_SOLVER_BASELINE_ONLY -I"$include" riemann_solver/*.cpp \
    -o "$OUT/riemann_solver$suffix"

libtsan=$("$cxx" -print-file-name=libtsan.so)
if [[ ! -e "$libtsan" ]]; then
    echo "ufunc_race: sanitizer runtime $libtsan not found" >&2
    exit 1
fi
# (A kernel with much address randomisation can leave the runtime no room
# for its shadow memory: the run then goes without randomisation.)
norandom=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
    norandom=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_signal_unsafe=0 ${TSAN_OPTIONS:-}" \
    LD_PRELOAD="$libtsan" RIEMANN_SOLVER_SANITIZED=1 \
    timeout 600 "${norandom[@]}" "$py" tools/ufunc_race.py "$OUT" "${1:-30}"
echo "ufunc_race: no race reported"
