# make test: install dependencies, build, run every test, then the runtime
#            tests again under ThreadSanitizer (build-tsan/) and
#            AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/).
# make run:  install dependencies, build and start the engine daemon on
#            127.0.0.1:7333 in the foreground.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test test-tsan test-asan run bench clean

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-tsan
	$(MAKE) test-asan

# A sanitizer build configures the runtime test program only (BRINDLE_SANITIZE).
# $(1): the sanitizer (thread or address), $(2): its build directory.
define sanitizer_test
	cmake -S . -B $(2) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRINDLE_SANITIZE=$(1)
	cmake --build $(2) -j $(JOBS) --target brindle_runtime_tests
	cd $(2) && ctest --output-on-failure -j $(JOBS)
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

bench: build
	./scripts/install-deps --bench
	for b in $(BUILD)/bench/*_bench $(BUILD)/bench/daemon_footprint $(BUILD)/bench/crash_storm; do $$b; done

clean:
	rm -rf $(BUILD) build-tsan build-asan
