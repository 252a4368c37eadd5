# tarn Speaker Detection: the two commands that matter are 'make demo' and
# 'make test'; both install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)
DEMO_PORT ?= 8780
# Local builds are tuned for this processor; packages for other machines
# must be built with NATIVE=OFF.
NATIVE ?= ON
CMAKE_FLAGS ?=

.PHONY: deps build test bench demo clean test-asan test-tsan

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DTARN_NATIVE=$(NATIVE) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@cd $(BUILD) && ctest -j$(JOBS) --output-on-failure

bench: build
	@echo "No benchmarks yet."

demo: build
	@$(BUILD)/bin/tarn-standin --port $(DEMO_PORT)

# Sanitizer builds in their own folders; the tests must pass under both.
test-asan: deps
	@$(MAKE) --no-print-directory test BUILD=build-asan NATIVE=OFF CMAKE_FLAGS="-DTARN_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug"

test-tsan: deps
	@$(MAKE) --no-print-directory test BUILD=build-tsan NATIVE=OFF CMAKE_FLAGS="-DTARN_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"

clean:
	rm -rf build build-asan build-tsan
