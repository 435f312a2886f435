# make run   installs what is missing, builds (Release) and serves on :5000 with ./data
# make test  installs what is missing, builds and runs every test in parallel

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
USER_DATA_DIR ?= ./data
REGISTRY_ADDR ?= :5000

.PHONY: all deps build run test bench clean

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	USER_DATA_DIR="$(USER_DATA_DIR)" REGISTRY_ADDR="$(REGISTRY_ADDR)" ./$(BUILD_DIR)/lodestow serve

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	./bench/run.sh

clean:
	rm -rf $(BUILD_DIR)
