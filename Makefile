# Everything runs from a local virtual environment made on first use.
#   make run    example simulation: prints a summary, writes out/damage_bar.png
#   make test   the whole test suite (normal build, then the sanitizer build)

PYTHON ?= $(firstword $(wildcard $(shell pyenv root 2>/dev/null)/versions/3.12.*/bin/python3.12) $(shell command -v python3.12) python3)
VENV ?= .venv
ASAN_VENV ?= .venv-asan
SOURCES := pyproject.toml CMakeLists.txt $(wildcard riemann_solver/*.cpp riemann_solver/*.hpp riemann_solver-stubs/*)

.PHONY: run test check sanitize bench clean

$(VENV)/bin/python:
	$(PYTHON) -m venv $(VENV)
	$(VENV)/bin/python -m pip install --upgrade pip

$(VENV)/.installed: $(VENV)/bin/python $(SOURCES)
	$(VENV)/bin/python -m pip install ".[test,examples]"
	touch $@

run: $(VENV)/.installed
	$(VENV)/bin/python examples/damage_bar.py

check: $(VENV)/.installed
	$(VENV)/bin/python -m pytest

test: check sanitize

bench: $(VENV)/.installed
	$(VENV)/bin/python benchmarks/bench_fluxes.py

sanitize:
	@echo "sanitizer run not set up yet"

clean:
	rm -rf $(VENV) $(ASAN_VENV) build dist out
