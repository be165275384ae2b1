# Thin wrapper over CMake/Ninja. `make test` and `make run` do all set-up on a fresh machine.
SAN ?=
BUILD_TYPE ?= Release
ifeq ($(SAN),)
BUILD_DIR ?= build
else
BUILD_DIR ?= build-san-$(subst $(comma),-,$(SAN))
endif
comma := ,
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all deps configure build test test-unit test-integration test-faults run clean format bench \
	bench-smoke fuzz fuzz-smoke fuzz-build package

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKYRIX_SANITIZE=$(SAN) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-unit: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L unit

test-integration: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L integration

# The fault-injection suite at full length (`make test` runs it short). Each test prints its
# seed; KYRIX_FAULTS_SEED=<seed> replays it.
FAULTS_ROUNDS ?= 25
test-faults: build
	@cd $(BUILD_DIR) && KYRIX_FAULTS_ROUNDS=$(FAULTS_ROUNDS) ctest --output-on-failure -j $(JOBS) \
		-L faults

# Micro-benchmarks, then the standard scenarios against real servers (scripts/bench).
bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target bench_tools
	@for b in $(BUILD_DIR)/bench/kyrix_bench_*; do $$b --benchmark_min_time=0.2 || exit 1; done
	@scripts/bench --build $(BUILD_DIR)

bench-smoke: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target bench_tools
	@scripts/bench --smoke --build $(BUILD_DIR)

# Fuzz targets (fuzz/): a separate clang build with libFuzzer and the sanitizers.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_CXX ?= clang++-19
FUZZ_TIME ?= 60
FUZZ_SMOKE_TIME ?= 10
FUZZ_TARGETS ?=

fuzz-build:
	@scripts/install-deps --fuzz
	@cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKYRIX_FUZZ=ON \
		-DCMAKE_CXX_COMPILER=$(FUZZ_CXX) >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzz_targets

# Each target for FUZZ_TIME seconds; new inputs go to $(FUZZ_BUILD_DIR)/corpus, not fuzz/corpus.
fuzz: fuzz-build
	@scripts/fuzz --build $(FUZZ_BUILD_DIR) --time $(FUZZ_TIME) $(FUZZ_TARGETS)

# The bounded run of CI: each target for FUZZ_SMOKE_TIME seconds from its seeds only.
fuzz-smoke: fuzz-build
	@scripts/fuzz --build $(FUZZ_BUILD_DIR) --time $(FUZZ_SMOKE_TIME) --smoke $(FUZZ_TARGETS)

# A one-node development server in .kyrix-dev/ (KYRIX_DEV_ADDR=127.0.0.1:PORT for another port);
# it holds the terminal: use the tool from a second one after `source .kyrix-dev/env`.
run: build
	@scripts/run-dev $(BUILD_DIR)/kyrix

# The Debian packages in $(PACKAGE_BUILD_DIR) (CPack): kyrix_<version>_amd64.deb with the binary,
# the service unit, the example configuration, bash completion and manual pages;
# libkyrix0_<version>_amd64.deb with the client library; libkyrix-dev_<version>_amd64.deb with
# its headers, CMake package, pkg-config file, guide and examples. Built in a directory of its
# own, without the crash points of the fault tests.
PACKAGE_BUILD_DIR ?= build-package
package: deps
	@cmake -S . -B $(PACKAGE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DKYRIX_CRASH_POINTS=OFF >/dev/null
	@cmake --build $(PACKAGE_BUILD_DIR) -j $(JOBS) --target kyrix kyrix_docs kyrix_shared kyrix_lib_docs
	@cd $(PACKAGE_BUILD_DIR) && cpack -G DEB --config CPackConfig.cmake

format:
	@clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp')

clean:
	rm -rf build build-san-* build-package $(FUZZ_BUILD_DIR)
