#!/usr/bin/env bash
# Memory check of the installed extension under valgrind's memcheck.
#
#   VENV=.venv tools/valgrind.sh
#
# Runs tests/valgrind_script.py (every function, success and failure paths,
# names rebound, a re-entrant law) with the interpreter of $VENV under
# memcheck:
#
# - PYTHONMALLOC=malloc sends every Python allocation through malloc, where
#   memcheck sees it (the interpreter's own small-object allocator would hide
#   out-of-bounds accesses inside its pools and reads of freed objects).
# - Every memory error (invalid read or write, use of an uninitialised value,
#   invalid free) fails the run: --error-exitcode.  No suppression is
#   needed for the interpreter or NumPy: with PYTHONMALLOC=malloc they report
#   no such error.  tools/valgrind.supp holds the one the dynamic loader
#   needs when it loads numba's libraries.
# - Leaks: the interpreter does not free everything at exit, so memcheck
#   finds thousands of blocks "definitely lost" by the interpreter itself.
#   They do not count as errors (--errors-for-leak-kinds=none); instead every
#   definitely lost block is listed with its allocation stack, and the run
#   fails when one of those stacks passes through the extension.  Leaks of
#   references, which valgrind cannot tell from memory kept until exit, are
#   the business of tests/test_leaks.py.
#
# The full report is left in $VALGRIND_LOG (default build/valgrind.log).
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${VENV:-.venv}
LOG=${VALGRIND_LOG:-build/valgrind.log}
py="$VENV/bin/python"

if ! command -v valgrind >/dev/null; then
    echo "valgrind: not installed (apt-get install valgrind)" >&2
    exit 1
fi
mkdir -p "$(dirname "$LOG")"
so=$("$py" -c 'import riemann_solver; print(riemann_solver.__file__)')
echo "valgrind: checking $so"

status=0
PYTHONMALLOC=malloc valgrind --tool=memcheck --error-exitcode=97 --suppressions=tools/valgrind.supp \
    --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=none \
    --num-callers=50 --log-file="$LOG" \
    "$py" tests/valgrind_script.py || status=$?

# Definitely lost blocks allocated on a path through the extension.
module_leaks=$("$py" - "$LOG" "$(basename "$so")" <<'PY'
import re
import sys

log, module = sys.argv[1], sys.argv[2]
records = re.split(r"\n==\d+== \n", open(log).read())
leaks = [r for r in records if "definitely lost" in r and (module in r or "rs::" in r)]
for r in leaks:
    print(r)
PY
)
grep -E "ERROR SUMMARY|definitely lost:|indirectly lost:|possibly lost:" "$LOG" | sed 's/^==[0-9]*== */valgrind: /'
if [[ -n "$module_leaks" ]]; then
    echo "$module_leaks"
    echo "valgrind: memory definitely lost on paths through the extension" >&2
    exit 1
fi
if [[ $status -ne 0 ]]; then
    echo "valgrind: memcheck reported errors or the script failed (status $status); see $LOG" >&2
    exit "$status"
fi
echo "valgrind: no memory error, no leak through the extension"
