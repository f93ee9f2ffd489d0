#!/usr/bin/env bash
# The thread pool (riemann_solver/worker_pool.cpp) under ThreadSanitizer.
#
#   tools/pool_race.sh [RUNS [MANY]]
#
# Builds tools/pool_race.cpp with the pool (plain C++, without the
# interpreter) and -fsanitize=thread, and runs RUNS
# (default 20000) runs alternating between 2 and MANY (default 24) threads,
# and some after pauses in which the threads fall asleep.  Fails on any
# report of the sanitizer (a data race, a lock misused), on a caller's task
# not done once, a helper's done more than once or still running when its run
# has returned, or when the runs do not end within 5 minutes.  It also runs
# the share-out helper that the blocks, the one pass and the array loops use:
# shares stopping at random places, the first stop in index order found every
# time.  Then the same harness on GNU OpenMP's threads, without the
# sanitizer.  Then, where numba is installed, tools/ufunc_race.sh: the module
# itself, built with the sanitizer and loaded into the interpreter (which is
# not instrumented), on threads with a numba ufunc law.
set -euo pipefail
cd "$(dirname "$0")/.."

OUT=${POOL_RACE_DIR:-build/pool_race}
mkdir -p "$OUT"

S=riemann_solver
g++ -std=c++20 -O1 -g -fsanitize=thread -I"$S" tools/pool_race.cpp "$S/worker_pool.cpp" \
    "$S/openmp_threads.cpp" -pthread -o "$OUT/pool_race"

TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" \
    timeout 300 "$OUT/pool_race" "${1:-20000}" "${2:-24}"
echo "pool_race: no race reported"

# A tenth of the runs on the threads of GNU OpenMP, which the harness then
# has loaded (the runtime is not instrumented: no sanitizer here, only the
# harness's own checks).  Its team is cut down and grown again at every run
# that asks for another count, which makes each run far slower: 20,000 took
# 2.5 minutes.
if g++ -std=c++20 -O1 -g -fopenmp -I"$S" tools/pool_race.cpp "$S/worker_pool.cpp" \
        "$S/openmp_threads.cpp" -pthread -o "$OUT/pool_race_openmp" 2>/dev/null; then
    timeout 300 "$OUT/pool_race_openmp" "$(( ${1:-20000} / 10 + 1 ))" "${2:-24}"
    echo "pool_race: on OpenMP's threads, every check held"
else
    echo "pool_race: no GNU OpenMP to build with, its threads are left out"
fi

# The module's threaded route with a numba ufunc law, where numba is there.
if "${VENV:-.venv}/bin/python" -c "import numba" 2>/dev/null; then
    VENV=${VENV:-.venv} tools/ufunc_race.sh
else
    echo "pool_race: numba is not installed, the ufunc law's route is left out"
fi
