# make test: install dependencies, build, run every test (the web UI's build
#            and its vitest and Chromium suites among them), then the runtime
#            tests again under ThreadSanitizer (build-tsan/) and
#            AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/).
# make run:  install dependencies, build and start the engine daemon on
#            127.0.0.1:7333 in the foreground.
# make packages: build the packaged programs (no test hooks) and make the
#            update .tar.gz, the .deb and the .rpm in $(BUILD)/packages/.
# make soak: build and run the chaos soak (ctest label soak, left out of
#            make test): random faults against the daemon for
#            BRINDLE_SOAK_SECONDS (default 600), then its checks.
# make fuzz: build the libFuzzer programs with clang (build-fuzz/) and run each
#            for FUZZ_TIME seconds (default 300) from its kept inputs
#            (FUZZ_FLAGS: more libFuzzer options).
BUILD ?= build
JOBS ?= $(shell nproc)
# Most tests wait (on children, sockets, timers, a window) more than they
# compute: twice as many at once as there are cores keeps the cores busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 300
# Passed to every fuzzer. Longer inputs mostly slow the readers down (the
# kept ones are replayed whole by the tests).
FUZZ_FLAGS ?= -max_len=16384
FUZZ_TARGETS = json_reader yaml_reader manifest marker duration time template_renderer charset http_request

.PHONY: deps configure build test test-tsan test-asan run packages bench soak fuzz clean

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Each stage runs whatever the one before it found; make test fails when any
# of them failed. scripts/test-parallelism: a machine already busy with other
# work starts fewer tests at once (-j, --test-load) rather than running every
# test past its limit.
test: build
	@status=0; \
	(cd $(BUILD) && ctest --output-on-failure $$($(CURDIR)/scripts/test-parallelism $(TEST_JOBS)) -LE soak) || status=1; \
	$(MAKE) test-tsan || status=1; \
	$(MAKE) test-asan || status=1; \
	[ $$status -eq 0 ] || echo "make test: a stage failed (see above)"; \
	exit $$status

# A sanitizer build configures the runtime test program only (BRINDLE_SANITIZE).
# $(1): the sanitizer (thread or address), $(2): its build directory.
define sanitizer_test
	cmake -S . -B $(2) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRINDLE_SANITIZE=$(1)
	cmake --build $(2) -j $(JOBS) --target brindle_runtime_tests
	cd $(2) && ctest --output-on-failure $$($(CURDIR)/scripts/test-parallelism $(JOBS))
endef

test-tsan: deps
	$(call sanitizer_test,thread,build-tsan)

test-asan: deps
	$(call sanitizer_test,address,build-asan)

# The daemon replaces make's shell (exec), so a signal sent to it reaches it
# alone and make ends with the daemon's own exit status.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target brindled
	@echo "Brindle engine daemon: API on http://127.0.0.1:7333, reference page on http://127.0.0.1:7333/api/docs"
	exec $(BUILD)/daemon/brindled run --api-enabled --api-port 7333

packages: configure
	cmake --build $(BUILD) -j $(JOBS) --target packages

bench: build
	./scripts/install-deps --bench
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	for b in $(BUILD)/bench/*_bench $(BUILD)/bench/desktop/*_bench $(BUILD)/bench/daemon_footprint $(BUILD)/bench/crash_storm $(BUILD)/bench/manifest_memory $(BUILD)/bench/restart_burst; do $$b; done
	cd desktop/ui && node_modules/.bin/vitest bench --run --root ../../bench/ui
	bench/ui/lighthouse-scores

soak: build
	cmake --build $(BUILD) -j $(JOBS) --target brindle_chaos_soak
	cd $(BUILD) && ctest --output-on-failure -L soak

# New inputs go to $(FUZZ_BUILD)/corpus/<target>, failures to
# $(FUZZ_BUILD)/artifacts/<target>/; a failing input fixed later belongs in
# fuzz/regressions/<target>/, where the replay test keeps running it.
fuzz:
	./scripts/install-deps --fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLE_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/artifacts/$$t && \
	  $(FUZZ_BUILD)/fuzz/fuzz_$$t $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t $$(ls -d fuzz/regressions/$$t 2>/dev/null) \
	    -max_total_time=$(FUZZ_TIME) -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t/ -print_final_stats=1 $(FUZZ_FLAGS) || exit 1; \
	done

clean:
	rm -rf $(BUILD) build-tsan build-asan $(FUZZ_BUILD)
