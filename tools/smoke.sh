#!/usr/bin/env bash
# Smoke test of an install: a new virtual environment in a temporary
# directory, `pip install` of this source tree (or of a wheel) into it, then
# tools/smoke_check.py run from outside the sources: the version, one call of
# each function, compared bit for bit with known results.  About a minute.
#
#   PYTHON=python3.12 tools/smoke.sh [WHEEL]
#
# WHEEL  a wheel file to install instead of building the sources
# KEEP=1 keeps the temporary directory (its path is printed)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

PYTHON=${PYTHON:-python3.12}
target=${1:-$ROOT}
WORK=$(mktemp -d /tmp/riemann-solver-smoke.XXXXXX)
cleanup() {
    if [[ "${KEEP:-0}" == 1 ]]; then
        echo "smoke: kept $WORK"
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT

echo "smoke: a new virtual environment in $WORK with $PYTHON"
"$PYTHON" -m venv "$WORK/venv"
echo "smoke: installing $target"
"$WORK/venv/bin/python" -m pip install --quiet --disable-pip-version-check "$target"
cp tools/smoke_check.py "$WORK/"
cd "$WORK"
"$WORK/venv/bin/python" smoke_check.py
