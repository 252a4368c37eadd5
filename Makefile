# tarn Speaker Detection: the two commands that matter are 'make demo' and
# 'make test'; both install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)
DEMO_PORT ?= 8780
# Local builds are tuned for this processor; packages for other machines
# must be built with NATIVE=OFF.
NATIVE ?= ON
CMAKE_FLAGS ?=

.PHONY: deps build test bench demo screenshots clean test-asan test-tsan

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DTARN_NATIVE=$(NATIVE) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@cd $(BUILD) && ctest -j$(JOBS) --output-on-failure

BENCH_DATA = $(BUILD)/bench-data
bench: build
	@$(BUILD)/bin/tarn-bench make-data --out $(BENCH_DATA) >/dev/null
	@echo "== analysis of a 1280x720 frame with one face"
	@$(BUILD)/bin/tarn-bench analyse --frames $(BENCH_DATA)/frames720 --gallery $(BENCH_DATA)/gallery
	@echo "== analysis of a 1280x720 frame with three faces, against the plain dlib loop"
	@$(BUILD)/bin/tarn-bench analyse --frames $(BENCH_DATA)/frames720x3 --gallery $(BENCH_DATA)/gallery
	@echo "== analysis of a 1920x1080 frame with one face"
	@$(BUILD)/bin/tarn-bench analyse --frames $(BENCH_DATA)/frames1080 --gallery $(BENCH_DATA)/gallery
	@echo "== analysis of a 1280x720 frame at detection scale 1.0"
	@$(BUILD)/bin/tarn-bench analyse --frames $(BENCH_DATA)/frames720 --gallery $(BENCH_DATA)/gallery --scale 1.0
	@echo "== gallery of 20 portraits of 4000x3000"
	@$(BUILD)/bin/tarn-bench gallery --photos $(BENCH_DATA)/portraits4k --baseline --min-speedup 4
	@echo "== recognition of labelled probes"
	@$(BUILD)/bin/tarn-bench eval --gallery $(BENCH_DATA)/gallery --probes $(BENCH_DATA)/probes
	@echo "== range: face crops by width, detection scale 0.5 and 1.0"
	@$(BUILD)/bin/tarn-bench eval --gallery $(BENCH_DATA)/gallery --probes $(BENCH_DATA)/faces --probe-width 60,70,80,90,100,120,140,160
	@$(BUILD)/bin/tarn-bench eval --gallery $(BENCH_DATA)/gallery --probes $(BENCH_DATA)/faces --probe-width 60,70,80,90,100,120,140,160 --scale 1.0

demo: build
	@DEMO_PORT=$(DEMO_PORT) scripts/demo.sh

# Every widget of the interface kit in its main states, as PNG files.
screenshots: build
	@$(BUILD)/bin/tarn-screenshots $(BUILD)/screenshots

# Sanitizer builds in their own folders; the tests must pass under both.
test-asan: deps
	@$(MAKE) --no-print-directory test BUILD=build-asan NATIVE=OFF CMAKE_FLAGS="-DTARN_SANITIZE=address"

test-tsan: deps
	@$(MAKE) --no-print-directory test BUILD=build-tsan NATIVE=OFF CMAKE_FLAGS="-DTARN_SANITIZE=thread"

clean:
	rm -rf build build-asan build-tsan
