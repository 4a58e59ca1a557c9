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
# fuzz/ is built with the sanitizers, then run from its seed corpus for FUZZ_SECONDS each.
# With afl-g++-fast (the gcc plugin) each target links libAFLDriver.a and runs in persistent
# mode. afl-g++-fast refuses a gcc of another patch build than its own, as on Debian 12 today;
# afl-g++ (assembler instrumentation) then serves, and as libAFLDriver.a needs symbols that
# only the plugin's runtime gives, each target links replay_main.cpp instead and afl-fuzz
# hands it one input file a run (@@). Each target's figures are printed after its run; any
# crash fails the run and is left under build/fuzz/out/<target>.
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
	@mkdir -p build/fuzz/out
	@echo 'int main(){}' > build/afl-probe.cpp; \
	  if afl-g++-fast -o build/afl-probe build/afl-probe.cpp >/dev/null 2>&1; then \
	    test -n "$(AFL_DRIVER)" || { echo "libAFLDriver.a not found"; exit 1; }; \
	    cc=afl-gcc-fast; cxx=afl-g++-fast; engine="$(AFL_DRIVER)"; input=; \
	  else cc=afl-gcc; cxx=afl-g++; engine=; input=@@; fi; \
	  echo "$$input" > build/fuzz/input; \
	  echo "fuzz: compiling with $$cxx"; \
	  AFL_USE_ASAN=1 AFL_USE_UBSAN=1 CC=$$cc CXX=$$cxx cmake -S . -B build/fuzz \
	  -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVN_BUILD_TESTS=OFF \
	  -DKVN_FUZZ_ENGINE="$$engine" >/dev/null
	@AFL_USE_ASAN=1 AFL_USE_UBSAN=1 cmake --build build/fuzz -j $(JOBS) \
	  --target $(addprefix kvn_fuzz_,$(FUZZ_TARGETS))
	@input=$$(cat build/fuzz/input); \
	for t in $(FUZZ_TARGETS); do \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  rm -rf build/fuzz/out/$$t; \
	  AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 \
	    AFL_NO_AFFINITY=1 afl-fuzz -m none -V $(FUZZ_SECONDS) -i fuzz/corpus/$$t \
	    -o build/fuzz/out/$$t -- build/fuzz/fuzz/kvn_fuzz_$$t $$input >build/fuzz/$$t.log 2>&1 || \
	    { tail -20 build/fuzz/$$t.log; exit 1; }; \
	  stats=build/fuzz/out/$$t/default/fuzzer_stats; \
	  figure() { sed -n "s/^$$1 *: *//p" $$stats; }; \
	  echo "$$t: $$(figure execs_done) runs, $$(figure execs_per_sec)/s, $$(figure corpus_count) in the corpus, $$(figure saved_crashes) crashes, $$(figure saved_hangs) hangs"; \
	  if ls build/fuzz/out/$$t/default/crashes/id:* >/dev/null 2>&1; then \
	    echo "$$t: crashes in build/fuzz/out/$$t/default/crashes"; exit 1; fi; \
	done; echo "no crashes"
