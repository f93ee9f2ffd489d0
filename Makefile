# Everything runs from a local virtual environment made on first use.
#   make run    example simulation and convergence study: prints a summary and the
#               table of errors, writes out/damage_bar.png and out/convergence.png
#   make test   the whole test suite (normal build, then the sanitizer build)
#   make check  the test suite against the normal build only (the quick path)
#   make smoke  a fresh install in a throwaway environment, checked in a minute
#
# The suites run in parallel worker processes, one per CPU this process may
# use; JOBS=N sets the number (tools/run_tests.sh), PYTEST_ARGS adds pytest
# arguments (make check PYTEST_ARGS="tests/test_views.py -x").

PYTHON ?= $(firstword $(wildcard $(shell pyenv root 2>/dev/null)/versions/3.12.*/bin/python3.12) $(shell command -v python3.12) python3)
VENV ?= .venv
ASAN_VENV ?= .venv-asan
SOURCES := pyproject.toml CMakeLists.txt $(wildcard riemann_solver/*.cpp riemann_solver/*.hpp riemann_solver-stubs/*)

JOBS ?= auto
export JOBS

.PHONY: run test check smoke sanitize bench bench-step bench-clawpack compare valgrind fuzz pool-race wheels clean

$(VENV)/bin/python:
	$(PYTHON) -m venv $(VENV)
	$(VENV)/bin/python -m pip install --upgrade pip

# make run needs the module and what the examples use; make check also the
# test tools (which include everything the examples use).
$(VENV)/.installed-examples: $(VENV)/bin/python $(SOURCES)
	$(VENV)/bin/python -m pip install ".[examples]"
	touch $@

$(VENV)/.installed: $(VENV)/bin/python $(SOURCES)
	$(VENV)/bin/python -m pip install ".[test,examples]"
	touch $@ $(VENV)/.installed-examples

run: $(VENV)/.installed-examples
	$(VENV)/bin/python examples/damage_bar.py
	$(VENV)/bin/python examples/convergence.py
	$(VENV)/bin/python examples/tension.py --save out/tension.nc --animate out/tension.gif

check: $(VENV)/.installed
	tools/run_tests.sh $(VENV)/bin/python -- $(PYTEST_ARGS)

test: check sanitize

# The module built from these sources and installed into a new virtual
# environment outside the source tree; one call of each function, compared
# bit for bit with known results.
smoke:
	PYTHON=$(PYTHON) tools/smoke.sh

bench: $(VENV)/.installed
	$(VENV)/bin/python benchmarks/bench_fluxes.py $(BENCH_ARGS)

# One step of this module next to pyclaw's classic Fortran solver; skips when clawpack
# is absent (pip install clawpack, which needs gfortran).
# The whole time step (call and update) against the same scheme hand-written
# with numba, serial and prange, and pyclaw's step where clawpack is installed.
bench-step: $(VENV)/.installed
	$(VENV)/bin/python benchmarks/bench_step.py $(BENCH_ARGS)

bench-clawpack: $(VENV)/.installed
	$(VENV)/bin/python benchmarks/bench_clawpack.py $(BENCH_ARGS)

# Before/after: make compare BASE=/path/to/other-venv/bin/python [BENCH_ARGS=--quick]
compare: $(VENV)/.installed
	@test -n "$(BASE)" || { echo "usage: make compare BASE=/path/to/python [BENCH_ARGS=...]"; exit 2; }
	$(VENV)/bin/python tools/compare_builds.py $(BASE) $(VENV)/bin/python $(BENCH_ARGS)

# The whole suite against a build with AddressSanitizer and UBSan.
sanitize:
	PYTHON=$(PYTHON) VENV=$(ASAN_VENV) tools/sanitize.sh $(PYTEST_ARGS)

# Memory check of a short script under valgrind.
valgrind: $(VENV)/.installed
	VENV=$(VENV) tools/valgrind.sh

# Long run of the property-based tests.
fuzz: $(VENV)/.installed
	VENV=$(VENV) tools/fuzz.sh

# The thread pool under ThreadSanitizer.
pool-race: $(VENV)/.installed
	VENV=$(VENV) tools/pool_race.sh

# sdist and wheel, each wheel tested in a fresh venv of every installed CPython 3.10-3.13.
wheels:
	PYTHON=$(PYTHON) tools/check_wheels.sh

clean:
	rm -rf $(VENV) $(ASAN_VENV) build dist out
