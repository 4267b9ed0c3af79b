# The README's two commands. Both set the machine up first (idempotent), then
# configure and build with CMake presets.
.PHONY: run test bench build release setup clean

JOBS ?= $(shell nproc)

setup:
	@bash scripts/setup-deps

# The program, and what it runs in this tree: the development CLI and its
# Gateway (the test Gateway program).
release: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target zentrova-desktop zentrova-cli fake-gateway

# The program finds no CLI on a fresh machine, so `make run` hands it the
# development CLI built beside it, through the program's CLI override. A
# ZENTROVA_DESKTOP_CLI of the caller's own (even an empty one) stands.
run: export ZENTROVA_DESKTOP_CLI ?= $(CURDIR)/build/release/cli/zentrova
run: release
	./build/release/src/zentrova-desktop

# The sanitizer tree holds everything: the program, the tests and one short
# pass of each benchmark, which CTest runs with the tests.
build: setup
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

test: build
	ctest --preset asan -j $(JOBS)

bench: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target benchmarks
	bash scripts/run-benchmarks build/release/bench $(BENCH_ARGS)

clean:
	rm -rf build
