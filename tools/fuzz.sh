#!/usr/bin/env bash
# Long run of the property-based tests of tests/test_hostile_input.py, of
# the random-state tests of the compiled laws and of the random stops of a
# numba ufunc law on threads.
#
#   VENV=.venv tools/fuzz.sh [pytest arguments]
#
# Selects the Hypothesis profile "fuzz": FUZZ_EXAMPLES examples per test
# (20000 unless set), new random examples at every run.  A failing example is
# printed with its reproduction blob and kept in the example database
# (.hypothesis/), so the next run tries it first.  The same long run against
# the sanitizer build:
#
#   HYPOTHESIS_PROFILE=fuzz FUZZ_EXAMPLES=2000 tools/sanitize.sh tests/test_hostile_input.py
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${VENV:-.venv}
export HYPOTHESIS_PROFILE=fuzz
export FUZZ_EXAMPLES=${FUZZ_EXAMPLES:-20000}
exec "$VENV/bin/python" -m pytest -p no:cacheprovider tests/test_hostile_input.py \
    "tests/test_compiled_laws.py::test_random_states_give_the_results_of_calling_from_python" \
    "tests/test_one_pass.py::test_random_states_give_the_bits_of_the_steps" \
    "tests/test_ufunc_threads.py::test_random_stops_give_the_outcome_of_one_thread" "$@"
