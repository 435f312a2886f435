# make run    installs what is missing, builds (Release) and serves on :5000 with ./data
# make serve  serves as `make run` does, without installing or building
# make test   installs what is missing, builds and runs every test in parallel,
#             then lists the skipped tests with their reasons
# make bench  installs what is missing, the benchmarks' own packages too,
#             builds, then runs the HTTP benchmark (bench/run.sh) and the
#             registry benchmark (bench/registry_bench.sh $(BENCH_ARGS))
#
# Variables of the caller's environment (REGISTRY_ADMIN_TOKEN,
# REGISTRY_PUBLIC_URL, ...) reach the server unchanged.

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
USER_DATA_DIR ?= ./data
REGISTRY_ADDR ?= :5000
BENCH_ARGS ?=

.PHONY: all deps build run serve test bench clean

all: build

# Flags of scripts/install-deps.sh: `make bench` adds --bench, for the
# packages only the benchmarks use.
DEPS_FLAGS ?=

deps:
	@./scripts/install-deps.sh $(DEPS_FLAGS)

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(MAKE) --no-print-directory serve

serve:
	USER_DATA_DIR="$(USER_DATA_DIR)" REGISTRY_ADDR="$(REGISTRY_ADDR)" "$(BUILD_DIR)/lodestow" serve

# ctest counts a skipped test as passed; the list after it gives each one's reason.
test: build
	rc=0; (cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)) || rc=$$?; \
	./scripts/test-skips.sh $(BUILD_DIR); exit $$rc

# A target-specific value reaches the prerequisites too: build, then deps.
bench: DEPS_FLAGS = --bench
bench: build
	./bench/run.sh
	./bench/registry_bench.sh $(BENCH_ARGS)

clean:
	rm -rf $(BUILD_DIR)
