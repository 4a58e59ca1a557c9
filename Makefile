# Thin front door: each target installs what is missing, configures, builds and runs.
JOBS ?= $(shell nproc)

.PHONY: deps test run bench build-debug build-release clean format fuzz fuzz-run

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

# Fuzzing with AFL++ (installed here when missing; the CI does not need it): every target of
# fuzz/ is built with afl-g++-fast and the sanitizers, then run from its seed corpus for
# FUZZ_SECONDS each. Any crash fails the run and is left under build/fuzz/out/<target>.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := config_toml config_json website_settings vendor_answers signal_json keyword \
	expert_lines format
AFL_DRIVER = $(firstword $(wildcard /usr/lib/afl/libAFLDriver.a /usr/local/lib/afl/libAFLDriver.a))

fuzz: deps
	@dpkg-query -W -f='$${Status}' afl++ 2>/dev/null | grep -q "ok installed" || \
	  { SUDO=$$( [ "$$(id -u)" -eq 0 ] || echo sudo ); $$SUDO apt-get update -q && \
	    $$SUDO apt-get install -y -q --no-install-recommends afl++; }
	@$(MAKE) --no-print-directory fuzz-run

fuzz-run:
	@test -n "$(AFL_DRIVER)" || { echo "libAFLDriver.a not found"; exit 1; }
	@# afl-g++-fast (the gcc plugin) refuses a gcc of another patch build than its own, as on
	@# Debian 12 today; afl-g++ (assembler instrumentation) then serves.
	@echo 'int main(){}' > build/afl-probe.cpp; \
	  if afl-g++-fast -o build/afl-probe build/afl-probe.cpp >/dev/null 2>&1; then \
	    cc=afl-gcc-fast; cxx=afl-g++-fast; else cc=afl-gcc; cxx=afl-g++; fi; \
	  echo "fuzz: compiling with $$cxx"; \
	  AFL_USE_ASAN=1 AFL_USE_UBSAN=1 CC=$$cc CXX=$$cxx cmake -S . -B build/fuzz \
	  -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVN_BUILD_TESTS=OFF \
	  -DKVN_FUZZ_ENGINE=$(AFL_DRIVER) >/dev/null
	@AFL_USE_ASAN=1 AFL_USE_UBSAN=1 cmake --build build/fuzz -j $(JOBS) \
	  --target $(addprefix kvn_fuzz_,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 \
	    AFL_NO_AFFINITY=1 afl-fuzz -m none -V $(FUZZ_SECONDS) -i fuzz/corpus/$$t \
	    -o build/fuzz/out/$$t -- build/fuzz/fuzz/kvn_fuzz_$$t >build/fuzz/$$t.log 2>&1 || \
	    { tail -20 build/fuzz/$$t.log; exit 1; }; \
	  if ls build/fuzz/out/$$t/default/crashes/id:* >/dev/null 2>&1; then \
	    echo "$$t: crashes in build/fuzz/out/$$t/default/crashes"; exit 1; fi; \
	done; echo "no crashes"
