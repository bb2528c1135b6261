# The set-up commands of the README: `make run` and `make test`. Each
# installs what is missing (scripts/setup), configures and builds first.
BUILD ?= build
# The build type of every build directory (CMAKE_BUILD_TYPE= says the same).
BUILD_TYPE ?= $(or $(CMAKE_BUILD_TYPE),RelWithDebInfo)
# More CMake arguments for every build directory ("-DWENDLAR_BENCH=OFF").
CMAKE_ARGS ?=
ARGS ?=
JOBS ?= $(shell nproc)
# `make test` also builds the test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer in a second build directory and runs it there,
# with every fuzz target for a few seconds; SANITIZE=0 skips that pass.
SANITIZE ?= 1
SANITIZE_BUILD ?= build-asan
# The optimisation and debug flags of that pass.
SANITIZE_OPT ?= -O0;-g0
# `make fuzz`: every fuzz target (or those in FUZZ_TARGETS) for FUZZ_SECONDS
# each, FUZZ_JOBS at once, from a build whose code is all instrumented.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
FUZZ_TARGETS ?=
# `make loaded-test`: the suite RUNS times on the CPUs CPUS with two busy
# workers beside it, LOADED_JOBS tests at once.
RUNS ?= 3
CPUS ?= 0,1
LOADED_JOBS ?= 2
# Sanitizer reports end the process with a status of their own.
SANITIZER_ENV = ASAN_OPTIONS=exitcode=86:abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=exitcode=86:print_stacktrace=1:halt_on_error=1

# What each build directory is configured with. scripts/configure runs CMake
# again whenever these change, so that an existing directory never keeps
# building with options other than those asked for.
BUILD_OPTIONS = -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DWENDLAR_TESTS=ON -DWENDLAR_BENCH=ON -DWENDLAR_SANITIZE=OFF \
  -DWENDLAR_FUZZ=OFF -DWENDLAR_FUZZ_COVERAGE=OFF $(CMAKE_ARGS)
SANITIZE_OPTIONS = -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DWENDLAR_TESTS=ON -DWENDLAR_BENCH=OFF -DWENDLAR_SANITIZE=ON \
  '-DWENDLAR_SANITIZE_OPT=$(SANITIZE_OPT)' -DWENDLAR_FUZZ=ON -DWENDLAR_FUZZ_COVERAGE=OFF $(CMAKE_ARGS)
FUZZ_OPTIONS = -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DWENDLAR_TESTS=OFF -DWENDLAR_BENCH=OFF -DWENDLAR_SANITIZE=ON \
  -DWENDLAR_FUZZ=ON -DWENDLAR_FUZZ_COVERAGE=ON $(CMAKE_ARGS)

.PHONY: all setup configure configure-sanitized build run test test-sanitized loaded-test bench fuzz fuzz-seeds clean

all: build

setup:
	@./scripts/setup

configure: setup
	@./scripts/configure $(BUILD) $(BUILD_OPTIONS)

configure-sanitized: setup
	@./scripts/configure $(SANITIZE_BUILD) $(SANITIZE_OPTIONS)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/wendlar-client $(ARGS)

test: build
	@./scripts/check-format
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600
ifneq ($(SANITIZE),0)
	@$(MAKE) --no-print-directory test-sanitized
endif

# The whole test suite and the fuzz targets, built with the sanitizers.
test-sanitized: configure-sanitized
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@$(SANITIZER_ENV) ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) --timeout 600

# The test suite RUNS times (default 3) on two CPUs kept busy beside it
# (scripts/loaded-test), to find tests that race the clock.
loaded-test: build
	@RUNS=$(RUNS) CPUS=$(CPUS) JOBS=$(LOADED_JOBS) ./scripts/loaded-test $(BUILD)

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@./scripts/run-benchmarks $(BUILD)

fuzz: setup
	@./scripts/configure $(FUZZ_BUILD) $(FUZZ_OPTIONS)
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	@$(SANITIZER_ENV) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) ./scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_TARGETS)

# Writes the seed corpus again (fuzz/corpus/) from the code as it stands.
fuzz-seeds: configure-sanitized
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target seedgen
	@$(SANITIZER_ENV) ./$(SANITIZE_BUILD)/fuzz/seedgen fuzz/corpus

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
