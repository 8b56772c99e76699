# The two commands of the README: `make run` and `make test`. Both install
# what is missing, configure and build first.
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 600

.PHONY: setup configure build run test fuzz bench sanitize tsan format clean

setup:
	@scripts/setup

configure: setup
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

tests/node_modules: tests/package.json tests/package-lock.json
	@cd tests && npm ci --no-audit --no-fund --loglevel=error
	@touch tests/node_modules

# Only the server and the key tool: the tests build with `make test`.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target pylon_server keygen
	@scripts/dev-tenant $(BUILD)
	$(BUILD)/pylon

test: build
	@$(MAKE) --no-print-directory tests/node_modules
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS, as many at once as there are jobs; what
# they find stays in $(BUILD)/fuzz/work/<target>.
fuzz: build
	@cd $(BUILD) && FUZZ_SECONDS=$(FUZZ_SECONDS) ctest -L fuzz --output-on-failure -j $(JOBS) \
		--timeout $$(( $(FUZZ_SECONDS) + 300 )); status=$$?; \
	for log in fuzz/work/*/last-run.log; do \
		echo "$$(basename $$(dirname $$log)): $$(grep -h '^Done' $$log)"; \
	done; exit $$status

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks

sanitize: setup
	@test -f build-asan/build.ninja || cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPYLON_SANITIZE=ON -DPYLON_FUZZ=OFF
	@cmake --build build-asan -j $(JOBS)
	@$(MAKE) --no-print-directory tests/node_modules
	@# A small quarantine: the memory bounds the tests check are the server's,
	@# not the sanitizer's hold on freed blocks.
	@cd build-asan && ASAN_OPTIONS="quarantine_size_mb=8" ctest --output-on-failure -j $(JOBS)

# The thread sanitizer over the tests that run threads against each other:
# the pools, the ping sweep, the stores under concurrent writers, the
# listener registry and its reader checks, the HTTP server, streamed bodies,
# the blob handlers, the fetch clients and push delivery, the tenant
# registry and the administrative API's concurrent writers, and the engine
# and the loader end to end.
TSAN_TESTS = FairPool|AnswerLine|IdleWatch|PingSweep|Concurrency|Listeners|Readers|ServerTest|StreamBody|BlossomHandlers|DatabaseTest|DeliveryScheduler|PushTest|ClientTest|AsyncClient|e2e.push|APITest|RegistryTest|e2e.engine|e2e.bounds|e2e.negentropy|e2e.blossom|e2e.admin|e2e.policy|e2e.storage
tsan: setup
	@test -f build-tsan/build.ninja || cmake --preset tsan >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@$(MAKE) --no-print-directory tests/node_modules
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) -R "$(TSAN_TESTS)"

# Lays out every C++ file by .clang-format; `make test` checks the layout.
format: setup
	@scripts/format

clean:
	rm -rf $(BUILD) build-asan build-tsan
