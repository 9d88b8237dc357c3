# The two commands a new user types: `make run` and `make test`. Both install what is missing first.
.PHONY: deps build debug release run test bench clean

deps:
	@scripts/install-deps

release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release

debug: deps
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug

build: release

run: release
	@scripts/run-server

test: debug
	@ctest --preset debug

bench: release
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.5; done

clean:
	@rm -rf build
