# The README's two commands. Both set the machine up first (idempotent), then
# configure and build with CMake presets.
.PHONY: run test bench build release setup clean

JOBS ?= $(shell nproc)

setup:
	@bash scripts/setup-deps

release: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: release
	./build/release/src/zentrova-desktop

build: setup
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

test: build
	ctest --preset asan -j $(JOBS)

bench: release
	cmake --build --preset release --target benchmarks -j $(JOBS)
	bash scripts/run-benchmarks build/release/bench $(BENCH_ARGS)

clean:
	rm -rf build
