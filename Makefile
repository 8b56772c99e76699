# The two commands of the README: `make run` and `make test`. Both install
# what is missing, configure and build first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test bench sanitize clean

setup:
	@scripts/setup

configure: setup
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

tests/node_modules: tests/package.json tests/package-lock.json
	@cd tests && npm ci --no-audit --no-fund --loglevel=error
	@touch tests/node_modules

run: build
	@scripts/dev-tenant $(BUILD)
	$(BUILD)/pylon

test: build
	@$(MAKE) --no-print-directory tests/node_modules
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks

sanitize: setup
	@test -f build-asan/build.ninja || cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPYLON_SANITIZE=ON
	@cmake --build build-asan -j $(JOBS)
	@$(MAKE) --no-print-directory tests/node_modules
	@cd build-asan && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-asan
