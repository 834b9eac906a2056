# Front door: `make test` installs what is missing, builds and runs every test.
PRESET ?= dev
JOBS ?= $(shell nproc)

.PHONY: setup build test unit e2e asan-test bench bench-session demo clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

unit: build
	@ctest --preset $(PRESET) -j $(JOBS) -L unit

e2e: build
	@ctest --preset $(PRESET) -L e2e

asan-test:
	@$(MAKE) --no-print-directory PRESET=asan unit

bench:
	@$(MAKE) --no-print-directory PRESET=release build

# Whole-session figures (root: network namespaces); builds the release preset first.
bench-session: bench
	@/usr/bin/python3 bench/session/bench_session.py --bin build/release/bin

demo: build
	@bash scripts/demo.sh build/$(PRESET)/bin

clean:
	rm -rf build
