# Set-up, demo, tests and benchmarks. `make demo` and `make test` do the whole
# set-up on a fresh machine: virtual environment, PyTorch (CPU build), the
# package with its pinned dependencies and compiled engine, chart assets and
# the headless browser used for PNG/SVG export.

PYTHON ?= python3
VENV   := .venv
BIN    := $(VENV)/bin
STAMPS := .stamps
PIP    := $(BIN)/python -m pip
CONSTRAINTS := constraints.txt

ENGINE_SOURCES := $(shell find cpp -type f) CMakeLists.txt pyproject.toml

.PHONY: setup demo test bench clean

setup: $(STAMPS)/install $(STAMPS)/assets $(STAMPS)/browser

$(STAMPS)/venv:
	@mkdir -p $(STAMPS)
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q pip==26.3.1
	$(PIP) install -q torch==2.13.0
	$(PIP) install -q -c $(CONSTRAINTS) scikit-build-core nanobind
	@touch $@

$(STAMPS)/install: $(STAMPS)/venv $(CONSTRAINTS) $(ENGINE_SOURCES)
	$(PIP) install -q -c $(CONSTRAINTS) --no-build-isolation -e '.[test]'
	@touch $@

$(STAMPS)/assets: package.json package-lock.json scripts/copy_assets.py $(STAMPS)/venv
	npm ci --no-audit --no-fund --loglevel=error
	$(BIN)/python scripts/copy_assets.py
	@touch $@

$(STAMPS)/browser:
	@mkdir -p $(STAMPS)
	@bash scripts/install_browser.sh
	@touch $@

demo: setup
	$(BIN)/python examples/quickstart.py

test: setup
	$(BIN)/python -m pytest -q

bench: setup
	@for f in benchmarks/bench_*.py; do echo "== $$f"; $(BIN)/python $$f || exit 1; done

clean:
	rm -rf $(STAMPS) build node_modules src/figvane/assets/*.js
