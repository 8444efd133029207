# Every target does its own set-up. `make test PYTHON=python3.13` picks the interpreter.

PYTHON ?= python3
CACHE_TAG := $(shell $(PYTHON) -c 'import sys; print(sys.implementation.cache_tag)' 2>/dev/null)
ifeq ($(CACHE_TAG),)
ifneq ($(filter-out clean,$(or $(MAKECMDGOALS),build)),)
$(error The interpreter PYTHON=$(PYTHON) was not found, or does not run. Name one by its full path, \
    as in `make test PYTHON=/usr/bin/python3.13`)
endif
endif
# Each interpreter and flavour gets its own environment and build tree, so rebuilds are incremental.
FLAVOUR ?= development
BUILD ?= build/$(CACHE_TAG)-$(FLAVOUR)
BIN := $(abspath $(BUILD))/venv/bin
JOBS ?= $(shell getconf _NPROCESSORS_ONLN)

options_development := -Ccmake.define.TARVON_DEVELOPMENT=ON -Cinstall.strip=false
options_sanitized := $(options_development) -Ccmake.define.TARVON_SANITIZE=ON
options_release :=

CXX_FILES := $(shell find src -name '*.cpp' -o -name '*.h')
PACKAGE_FILES := $(shell find python -type f -not -name '*.pyc')

.PHONY: build test demo bench sanitize lint format clean

build: $(BUILD)/installed

test: build
	$(TEST_ENV) $(BIN)/python -m pytest $(PYTEST_ARGS)

demo: build
	@$(BIN)/python examples/demo.py

ifeq ($(FLAVOUR),release)
bench: build
	@$(BIN)/python benchmarks/run.py $(BENCH_ARGS)
else
bench:
	@$(MAKE) --no-print-directory bench FLAVOUR=release
endif

# The interpreter is not instrumented, so the runtime is preloaded and its own allocator is bypassed.
# It keeps objects for ever by design; nanobind's report covers leaks of ours.
sanitize:
	$(MAKE) test FLAVOUR=sanitized TEST_ENV="PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
	    LD_PRELOAD=$$($(CXX) -print-file-name=libasan.so):$$($(CXX) -print-file-name=libstdc++.so)"

lint: build $(BUILD)/linters
	$(BIN)/clang-format --dry-run --Werror $(CXX_FILES)
	$(BIN)/ruff check .
	$(BIN)/ruff format --check .
	$(BIN)/mypy -p tarvon_observe
	$(BIN)/mypy examples
	$(BIN)/python tests/readme_sample.py "Your own client" > $(BUILD)/own_client.py
	$(BIN)/mypy --strict $(BUILD)/own_client.py
	printf '%s\n' $(filter %.cpp,$(CXX_FILES)) | xargs -P $(JOBS) -I{} \
	    $(BIN)/clang-tidy --quiet {} -- -std=c++20 -Isrc -DTARVON_DEVELOPMENT=1 \
	    -Wno-deprecated-declarations \
	    -isystem "$$($(BIN)/python -m nanobind --include_dir)" \
	    -isystem "$$($(BIN)/python -m nanobind --include_dir)/../ext/robin_map/include" \
	    -isystem "$$($(BIN)/python -c 'import sysconfig; print(sysconfig.get_path("include"))')"

format: $(BUILD)/linters
	$(BIN)/clang-format -i $(CXX_FILES)
	$(BIN)/ruff check --fix-only --quiet .
	$(BIN)/ruff format .

clean:
	rm -rf build dist

$(BUILD)/environment: pyproject.toml
	$(PYTHON) -m venv $(BUILD)/venv
	$(BIN)/python -m pip install --quiet --upgrade 'pip>=25.1'
	$(BIN)/python -m pip install --quiet --group build --group test
	@touch $@

$(BUILD)/linters: $(BUILD)/environment
	$(BIN)/python -m pip install --quiet --group lint
	@touch $@

$(BUILD)/installed: $(BUILD)/environment CMakeLists.txt $(CXX_FILES) $(PACKAGE_FILES)
	PATH="$(BIN):$$PATH" $(BIN)/python -m pip install --quiet --no-build-isolation \
	    -Cbuild-dir=$(BUILD)/cmake $(options_$(FLAVOUR)) '.[opentelemetry-sdk,openai]'
	@touch $@
