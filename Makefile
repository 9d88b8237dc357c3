# The two commands a new user types: `make run` and `make test`. Both install what is missing first.
.PHONY: deps build debug release run test bench fuzz soak power-cuts clean

deps:
	@scripts/install-deps

release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release

debug: deps
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug

build: release

# Only the server and what is laid into it (the UI, the docs site): the tests and benchmarks of the
# release tree are left for `make bench`.
run: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target korvala
	@scripts/run-server

# A test that fails is run again, up to three times in all: the end-to-end tests measure real
# timing on a shared machine. One that keeps failing still fails the run.
test: debug
	@ctest --preset debug --repeat until-pass:3

bench: release
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.5; done

# SIGKILLs a real server KILLS times while 16 clients write, checking every acknowledged write after
# each restart (scripts/crash-soak --help); then cuts the power CUTS times in each of the store's
# power-cut tests (writes, checkpoints, restores and the recoveries after them; `make power-cuts`
# runs those alone). Not part of `make test`: a thousand kills take a while.
KILLS ?= 1000
CUTS ?= 2000
soak: release power-cuts
	@scripts/crash-soak --kills $(KILLS) --verify-every 20

# The power-cut tests run on the debug build: the layer they cut the power with is for tests only.
power-cuts: deps
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug --target store_tests
	@KORVALA_POWER_CUTS=$(CUTS) build/debug/store_tests --gtest_filter='PowerCut.*' --gtest_brief=1

# Builds the libFuzzer programs (one per *_fuzz.cpp) into build/fuzz; run one with
# build/fuzz/<name> -max_total_time=60.
fuzz:
	@scripts/install-deps --fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz

clean:
	@rm -rf build
