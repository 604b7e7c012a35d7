# Quorvane: the whole set-up of a fresh Debian 12 machine goes through these targets.
#   make run    installs what is missing, builds and starts the application
#   make test   installs what is missing, builds and runs every test
#   make bench  builds and runs the benchmarks (make test builds them too, so they cannot
#               break unseen)

JOBS      ?= $(shell nproc)
BUILD     ?= build
ASAN      ?= build-asan
GENERATOR := -G Ninja
CTEST_ARGS ?= --output-on-failure -j $(JOBS) --timeout 600
SESSION   := scripts/with-session.sh
# Runs a test command and fails when a process it started outlives it (built with the tests).
LEFTOVERS  = $(1)/tests/quorvane-leftover-check
HAS_UI    := $(wildcard ui/package.json)

.PHONY: all deps ui ui-test ui-e2e configure build benchmarks test test-cpp test-asan run bench format clean

all: build

deps:
	@bash scripts/install-deps.sh

# The interface is built before the native code, which embeds ui/dist.
ui: deps
ifneq ($(HAS_UI),)
	cd ui && npm ci --engine-strict --no-audit --no-fund && npm run build
endif

# The benchmarks are configured here but built only by the target `benchmarks`: they measure
# the build the application ships in.
configure: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_BUILD_BENCH=ON

build: ui configure
	cmake --build $(BUILD) -j $(JOBS)

benchmarks: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks

test-cpp: build benchmarks
	$(SESSION) $(call LEFTOVERS,$(BUILD)) ctest --test-dir $(BUILD) $(CTEST_ARGS)

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer. The desktop
# window and the browser tests are left out: WebKit's and Chromium's own processes are
# not built with the sanitizers.
test-asan: ui deps
	cmake -S . -B $(ASAN) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON -DQUORVANE_BUILD_SHELL=OFF
	cmake --build $(ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(SESSION) $(call LEFTOVERS,$(ASAN)) ctest --test-dir $(ASAN) $(CTEST_ARGS) -LE 'window|e2e'

ui-test: ui
ifneq ($(HAS_UI),)
	cd ui && npm test
endif

ui-e2e: build
ifneq ($(HAS_UI),)
	$(SESSION) $(call LEFTOVERS,$(BUILD)) bash -c 'cd ui && npm run e2e'
endif

test: test-cpp test-asan ui-test ui-e2e
	@echo "All test suites passed."

run: build
	$(BUILD)/src/shell/quorvane

bench: benchmarks
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN)
