#!/usr/bin/env bash
# The test suite in parallel worker processes, then the tests marked serial in
# one process of their own (see tests/conftest.py for which these are).
#
#   tools/run_tests.sh PYTHON [ARGUMENT...] -- [pytest arguments]
#
# PYTHON [ARGUMENT...] is the command that runs the interpreter, for example
# `.venv/bin/python` or `env LD_PRELOAD=... .venv-asan/bin/python`.  The
# pytest arguments (files, -k, -x, ...) go to both passes.
#
# JOBS   worker processes of the first pass: a number or `auto` (the default:
#        one per CPU this process may run on).  JOBS=0 runs the first pass in
#        one process too.
#
# The exit status is pytest's: 0 when both passes passed (a pass that selected
# no test, because the arguments chose none of its tests, counts as passed
# when the other one ran tests), otherwise that of the first pass that failed.
set -uo pipefail

python=()
while [[ $# -gt 0 && "$1" != "--" ]]; do
    python+=("$1")
    shift
done
if [[ ${#python[@]} -eq 0 ]]; then
    echo "usage: tools/run_tests.sh PYTHON [ARGUMENT...] -- [pytest arguments]" >&2
    exit 2
fi
[[ $# -gt 0 ]] && shift  # the --

jobs=${JOBS:-auto}
echo "run_tests: every test not marked serial, in worker processes (-n $jobs)"
"${python[@]}" -m pytest -n "$jobs" --dist loadgroup --serial=exclude "$@"
parallel=$?
echo "run_tests: the tests marked serial, in one process"
"${python[@]}" -m pytest --serial=only "$@"
serial=$?

# 5: no test selected.
if [[ $parallel -ne 0 && $parallel -ne 5 ]]; then
    exit "$parallel"
elif [[ $serial -ne 0 && $serial -ne 5 ]]; then
    exit "$serial"
elif [[ $parallel -eq 5 && $serial -eq 5 ]]; then
    exit 5
fi
exit 0
