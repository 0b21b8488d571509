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

BENCH_VENV := .venv-bench

.PHONY: setup demo test bench bench-env clean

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

# The suite runs in parallel (pytest-xdist): one worker per CPU this process
# may use, each on its share of the threads (see tests/conftest.py); tests
# marked with one xdist_group run on one worker.
test: setup
	$(BIN)/python -m pytest -q -n auto --dist loadgroup

# The benchmark environment: a virtual environment whose interpreter also loads
# .venv's site-packages (through a .pth file), plus the reference libraries of
# benchmarks/requirements-bench.txt, so those never enter .venv itself.
$(STAMPS)/bench-env: $(STAMPS)/install benchmarks/requirements-bench.txt
	$(PYTHON) -m venv $(BENCH_VENV)
	$(BIN)/python -c "import site, sys; print('import site; site.addsitedir(' + repr(site.getsitepackages()[0]) + ')')" \
	  > "$$($(BENCH_VENV)/bin/python -c 'import site; print(site.getsitepackages()[0])')/trelvo_main_venv.pth"
	$(BENCH_VENV)/bin/python -m pip install -q -c $(CONSTRAINTS) -r benchmarks/requirements-bench.txt
	@touch $@

bench-env: $(STAMPS)/bench-env

# Every benchmark runs, also after a failure; each one's targets go to a file of
# its own in $(BENCH_RESULTS) (see benchmarks/_harness.py), and the run ends with
# the table of every target and its verdict (benchmarks/summary.py), status 1
# when a target is missed or a benchmark breaks. `make bench BENCH=...` runs
# only the benchmarks named.
BENCH ?= $(sort $(wildcard benchmarks/bench_*.py))
BENCH_RESULTS := build/bench-results

bench: setup $(STAMPS)/bench-env
	@rm -rf $(BENCH_RESULTS); mkdir -p $(BENCH_RESULTS); \
	for f in $(BENCH); do \
	  name=$$(basename $$f .py); echo "== $$f"; \
	  TRELVO_BENCH_RESULTS=$(BENCH_RESULTS)/$$name.jsonl $(BENCH_VENV)/bin/python $$f; \
	  echo $$? > $(BENCH_RESULTS)/$$name.status; \
	done; \
	$(BENCH_VENV)/bin/python benchmarks/summary.py $(BENCH_RESULTS)

clean:
	rm -rf $(STAMPS) $(BENCH_VENV) build node_modules src/figvane/assets/*.js
