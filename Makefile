# Thin front door: each target installs what is missing, configures, builds and runs.
JOBS ?= $(shell nproc)

.PHONY: deps test run bench build-debug build-release clean format

deps:
	@bash scripts/deps.sh

build-debug: deps
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS)

build-release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

test: build-debug
	@ctest --preset debug -j $(JOBS)

run: build-release
	@bash scripts/run-demo.sh build/release

bench: build-release
	@for b in build/release/bench/kvn_bench_*; do [ -x "$$b" ] && "$$b"; done; true

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build
