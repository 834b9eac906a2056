# Front door: `make test` installs what is missing, builds and runs every test.
# On a Mac the macos preset (the x86-64 Homebrew's libraries in /usr/local,
# macOS 13 x86-64); on Apple silicon every step runs as x86-64 (Rosetta), so
# that the x86-64 tools and libraries are the ones found and the tests run.
# The programs that ship come from `make macos-release` (on Linux).
PRESET ?= $(if $(filter Darwin,$(shell uname -s)),macos,dev)
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu)
ifeq ($(shell uname -s),Darwin)
X86 := $(if $(filter 1,$(shell sysctl -n hw.optional.arm64 2>/dev/null)),arch -x86_64,)
export PATH := /usr/local/bin:$(PATH)
endif
FUZZ_SECONDS ?= 60
SOAK_MINUTES ?= 30
# Options for the benchmark scripts, e.g. BENCH_ARGS="--link-reports both".
BENCH_ARGS ?=

.PHONY: setup build test unit e2e macos-release asan-test tsan-test clang-test libcxx-test fuzz bench bench-session bench-link soak demo clean

setup:
	@$(X86) bash scripts/setup.sh

build: setup
	@$(X86) cmake --preset $(PRESET) >/dev/null
	@$(X86) cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@$(X86) ctest --preset $(PRESET) -j $(JOBS)

unit: build
	@$(X86) ctest --preset $(PRESET) -j $(JOBS) -L unit

e2e: build
	@$(X86) ctest --preset $(PRESET) -L e2e

# The shipped form, on Linux: the four programs as Mach-O x86-64 executables
# for macOS 13.0 in build/macos-release/bin (scripts/macos), then the check
# that a Mac with nothing added loads them.
macos-release:
	@bash scripts/setup.sh macos-release
	@/usr/bin/python3 scripts/macos/stubs.py build/macos-release/stubs
	@cmake --preset macos-release >/dev/null
	@cmake --build --preset macos-release -j $(JOBS)
	@/usr/bin/python3 scripts/macos/check.py build/macos-release/bin

asan-test:
	@$(MAKE) --no-print-directory PRESET=asan unit

# The transport's unit tests under ThreadSanitizer (only those are built).
TRANSPORT_TESTS = $(patsubst tests/unit/transport/%.cpp,transport_%,$(wildcard tests/unit/transport/*_test.cpp))
tsan-test: setup
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target $(TRANSPORT_TESTS)
	@ctest --preset tsan -j $(JOBS) -L unit -R '^transport_'

clang-test:
	@$(MAKE) --no-print-directory PRESET=clang unit

libcxx-test:
	@$(MAKE) --no-print-directory PRESET=libcxx unit

# Every fuzz target for FUZZ_SECONDS seconds, one after another.
fuzz: setup
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@bash fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

bench:
	@$(MAKE) --no-print-directory PRESET=release build

# Whole-session figures (root: network namespaces); builds the release preset first.
bench-session: bench
	@/usr/bin/python3 bench/session/bench_session.py --bin build/release/bin $(BENCH_ARGS)

# Video and data latency over shaped links against their bounds and plain TCP
# and the host transport's link reports against what the viewer received
# (root: network namespaces); about 50 minutes.
bench-link: bench
	@/usr/bin/python3 bench/link/bench_link.py --bin build/release/bin $(BENCH_ARGS)

# Two transports in one session for SOAK_MINUTES under a repeating fault
# schedule (root: network namespaces); builds the transport first.
soak: setup
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS) --target kestrovane-transport
	@/usr/bin/python3 tests/soak/soak.py --bin build/$(PRESET)/bin --minutes $(SOAK_MINUTES)

demo: build
	@bash scripts/demo.sh build/$(PRESET)/bin

clean:
	rm -rf build
