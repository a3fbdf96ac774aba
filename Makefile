# make run   : install what is missing, build, start Quillon
# make test  : install what is missing, build, run every test
# make asan  : the tests under AddressSanitizer and UndefinedBehaviorSanitizer
# make bench : build and run the benchmarks
# make bench-build : check that the benchmark programs compile and link (CI runs it after the tests)
# make fuzz  : build the fuzz targets with clang and libFuzzer, run each FUZZ_SECONDS seconds,
#              FUZZ_JOBS side by side (scripts/run-fuzz.sh)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(shell nproc)
# Most tests wait on their peers (servers starting, timeouts running out) rather than compute, so
# on a small machine the suite runs more of them at once than it has cores.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 8 ? 8 : n )))
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The benchmark programs are built by `make bench`, which compiles them optimised as their
# figures need, and by `make bench-build`, which only checks that they still compile and link and
# does not optimise them (bench/CMakeLists.txt). Going from one to the other recompiles the
# programs and their harness, not the libraries.
BENCH_OPTIMIZE ?= OFF
bench: BENCH_OPTIMIZE = ON

.PHONY: all deps configure build run test asan bench bench-build fuzz clean format

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DQUILLON_BENCH_OPTIMIZE=$(BENCH_OPTIMIZE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@./$(BUILD)/src/app/quillon $(ARGS)

# The last line counts the tests that skipped (ctest's log marks each one): 0 unless
# QUILLON_SKIP_MISSING_PEERS=1 let peer tests skip on a machine without their servers.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600; rc=$$?; \
	  echo "Skipped tests: $$(grep -c '^Skip regular expression found in output' \
	    Testing/Temporary/LastTest.log)"; exit $$rc

asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=ON \
	  -DQUILLON_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# After the loopback lines, the same roads through a relay that delays each direction by
# BENCH_DELAY_MS, as a network with that latency does, each line with ours and the peer's time
# and round trips: what loopback hides (a window held shut, a request per file) shows there.
BENCH_DELAY_MS ?= 25
bench-build: configure
	@cmake --build $(BUILD) -j $(JOBS) --target bench_programs

bench: build bench-build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && \
	  { case "$$b" in *bench_window) xvfb-run -a "$$b" ;; *) "$$b" ;; esac; } || true; done
	@for args in "" "--tree=huge" "--listings"; do \
	  echo "== $(BUILD)/bench/bench_many_files --delay=$(BENCH_DELAY_MS) $$args"; \
	  $(BUILD)/bench/bench_many_files --delay=$(BENCH_DELAY_MS) $$args || true; done

fuzz:
	@bash scripts/install-deps.sh --fuzz
	@CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUILLON_FUZZ=ON -DQUILLON_TESTS=OFF -DQUILLON_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@bash scripts/run-fuzz.sh -j $(FUZZ_JOBS) $(FUZZ_BUILD) $(FUZZ_SECONDS)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
