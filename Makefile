# The README's commands. Each sets the machine up first (idempotent), then
# configures and builds with CMake presets.
.PHONY: run test bench build release configure-release program install package setup clean

JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local

setup:
	@bash scripts/setup-deps

# The optimised tree is the one `make package` turns into the .deb, so it
# records that package type for the updater in every build of it: running,
# installing and packaging all reuse the same objects.
configure-release: setup
	cmake --preset release -DZENTROVA_BUNDLE_TYPE=deb

# The program alone (with its icons and other installed files).
program: configure-release
	cmake --build --preset release -j $(JOBS) --target zentrova-desktop

# The program, and what it runs in this tree: the development CLI and its
# Gateway (the test Gateway program).
release: configure-release
	cmake --build --preset release -j $(JOBS) --target zentrova-desktop zentrova-cli fake-gateway

# The program as a desktop application under PREFIX (default ~/.local).
install: program
	cmake --install build/release --prefix $(PREFIX) --strip

# build/release/zentrova-desktop_<version>_amd64.deb
package: program
	cpack --config build/release/CPackConfig.cmake -B build/release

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

bench: configure-release
	cmake --build --preset release -j $(JOBS) --target benchmarks
	bash scripts/run-benchmarks build/release/bench $(BENCH_ARGS)

clean:
	rm -rf build
