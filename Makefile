# tarn Speaker Detection: the two commands that matter are 'make demo' and
# 'make test'; both install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)
DEMO_PORT ?= 8780
# Local builds are tuned for this processor; packages for other machines
# must be built with NATIVE=OFF.
NATIVE ?= ON
CMAKE_FLAGS ?=
# The release host the program asks for updates, and the public half of the
# release key it trusts (empty: it installs no update). The demo asks the
# stand-in, which signs its demo release with its demo key.
RELEASE_API_URL ?= https://api.github.com
RELEASE_PUBLIC_KEY ?=
STANDIN_PUBLIC_KEY = 73d65364bd1790c569258368e6774fb7619c91ae06ebdd7f107e9d25a59dedc9

.PHONY: deps build test test-obs bench demo screenshots docs-screenshots package clean test-asan test-tsan fuzz soak flow-fuzz \
        format format-check

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DTARN_NATIVE=$(NATIVE) -DTARN_GITHUB_API_URL="$(RELEASE_API_URL)" \
	  -DTARN_RELEASE_PUBLIC_KEY="$(RELEASE_PUBLIC_KEY)" $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@cd $(BUILD) && ctest -j$(JOBS) --output-on-failure

# The OBS output against OBS Studio itself (Debian's obs-studio, installed
# when missing), under Xvfb; not part of 'make test'.
test-obs: build
	@scripts/test_obs.sh $(BUILD)

BENCH_DATA = $(BUILD)/bench-data
# The operator loop's whole-process CPU, in percent of one core, on a
# two-core machine. The demo video's loop takes 22 to 25 from run to run on a
# quiet machine: the bound sits just above. The hard stage (cuts, wide shots searched at full size, a
# dark turn) takes 27 to 35 from run to run: the bound sits just above.
# Another machine sets its own.
STAGE_MAX_CORE_PCT ?= 27
HARD_STAGE_MAX_CORE_PCT ?= 36
# Stage runners of the fleet, each held to the single stage's bounds.
FLEET_STAGES ?= 4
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
	@echo "== the outputs: from a change of the on-air record to each target's receipt, on loopback"
	@$(BUILD)/bin/tarn-bench outputs --changes 300 --max-p95-ms 50
	@echo "== the operator loop on the demo video: load, detect, publish"
	@$(BUILD)/bin/tarn-bench stage --fixture $(BENCH_DATA)/stage/fixture.json --video $(BENCH_DATA)/stage/stage.avi --schedule $(BENCH_DATA)/stage/schedule.json \
	  --max-median-ms 300 --max-p95-ms 500 --max-core-pct $(STAGE_MAX_CORE_PCT)
	@echo "== the operator loop on the hard stage: cuts, a stranger, two people, a wide shot, a dark turn"
	@$(BUILD)/bin/tarn-bench stage --fixture $(BENCH_DATA)/stage-hard/fixture.json --video $(BENCH_DATA)/stage-hard/stage.avi --schedule $(BENCH_DATA)/stage-hard/schedule.json \
	  --max-median-ms 300 --max-p95-ms 500 --max-core-pct $(HARD_STAGE_MAX_CORE_PCT)
	@echo "== a fleet of $(FLEET_STAGES) stage runners on one machine, each stage its own speakers and camera stream"
	@$(BUILD)/bin/tarn-bench fleet --stages $(FLEET_STAGES) --data $(BENCH_DATA)/fleet --max-median-ms 300 --max-p95-ms 500

# A conference day in fast motion: the window through programme changes and
# data-service faults (see README, Benchmarks).
SOAK_MINUTES ?= 60
soak: build
	@$(BUILD)/bin/tarn-bench soak --minutes $(SOAK_MINUTES)

# Random flows of a stage's run (operator actions, programme changes, service
# faults, camera events) against the stand-in, new seeds for
# FLOW_FUZZ_MINUTES; a violation prints the seed to replay with
# FLOW_FUZZ_SEED=... (see README, What the venue shows).
FLOW_FUZZ_MINUTES ?= 10
flow-fuzz: build
	@cd $(BUILD) && FLOW_FUZZ_MINUTES=$(FLOW_FUZZ_MINUTES) ./tests/test_flow_fuzz --gtest_filter='FlowFuzzRun.*'

# The stand-in is the demo's release host too, so the update banner shows.
demo: RELEASE_API_URL = http://127.0.0.1:$(DEMO_PORT)
demo: RELEASE_PUBLIC_KEY = $(STANDIN_PUBLIC_KEY)
demo: build
	@DEMO_PORT=$(DEMO_PORT) scripts/demo.sh

# Every widget of the interface kit in its main states, and the main window
# on the demo video, as PNG files.
screenshots: build
	@$(BUILD)/bin/tarn-screenshots $(BUILD)/screenshots

# The README's pictures, copied from 'make screenshots' into docs/; a new
# window or dialog shot is added to this list.
DOCS_SHOTS = main_window main_window_timeline camera_view_Gesichtserkennung speaker_rows stage_overview \
             settings_dialog_outputs output_rows
docs-screenshots: screenshots
	@mkdir -p docs/screenshots
	@for shot in $(DOCS_SHOTS); do cp $(BUILD)/screenshots/$$shot.png docs/screenshots/; done
	@ls -l docs/screenshots

# The Debian package, from a build of its own: the product alone, for any
# x86-64 (NATIVE=OFF), hardened with Debian's build flags.
#
# A release is signed; the program installs no update whose SHA256SUMS the
# release key has not signed. The key stays outside the repository:
#   scripts/sign_release.sh --new-key ~/offline/tarn-release.pem   (once)
#   make package RELEASE_PUBLIC_KEY=$(scripts/sign_release.sh --public-key ~/offline/tarn-release.pem)
#   (copy every system's package into one folder, e.g. release/)
#   scripts/sign_release.sh ~/offline/tarn-release.pem release/
#   (upload the packages, SHA256SUMS and SHA256SUMS.sig as the release's assets)
# A package built without RELEASE_PUBLIC_KEY refuses every update.
PACKAGE_BUILD ?= build-package
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
package: deps
	@cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DTARN_NATIVE=OFF -DTARN_BUILD_TESTS=OFF \
	  -DTARN_RELEASE_PUBLIC_KEY="$(RELEASE_PUBLIC_KEY)" \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" >/dev/null
	@cmake --build $(PACKAGE_BUILD) -j$(JOBS)
	@cd $(PACKAGE_BUILD) && cpack -G DEB >/dev/null
	@ls -l $(PACKAGE_BUILD)/tarn-speaker-detection_*_amd64.deb

# Sanitizer builds in their own folders; the tests must pass under both.
test-asan: deps
	@$(MAKE) --no-print-directory test BUILD=build-asan NATIVE=OFF CMAKE_FLAGS="-DTARN_SANITIZE=address"

# TSAN_CXX picks the compiler of the ThreadSanitizer build, each in a folder
# of its own: 'make test-tsan' (g++, build-tsan), 'TSAN_CXX=clang++-14 make
# test-tsan' (build-tsan-clang). Their symbolizers name frames differently,
# and the suppression file must hide no race under either. The project is
# C++ only; CC names the matching C compiler should a dependency ever enable C.
TSAN_CXX ?= g++
TSAN_CC = $(subst g++,gcc,$(subst clang++,clang,$(TSAN_CXX)))
TSAN_BUILD ?= $(if $(findstring clang,$(TSAN_CXX)),build-tsan-clang,build-tsan)
test-tsan: deps
	@CC=$(TSAN_CC) $(MAKE) --no-print-directory test BUILD=$(TSAN_BUILD) NATIVE=OFF \
	  CMAKE_FLAGS="-DTARN_SANITIZE=thread -DCMAKE_CXX_COMPILER=$(TSAN_CXX)"

# The readers of outside input under libFuzzer, in a clang build of their
# own sources alone; each target runs FUZZ_SECONDS from its seed corpus
# (tests/fuzz/corpus). What a run finds lands in build-fuzz/findings.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
FUZZ_TARGETS ?= config_files encodings_cache service_records release_record release_sums zip_entry_names image_header
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -DTARN_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 -DTARN_NATIVE=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j$(JOBS)
	@scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The house style (.clang-format) over every C++ file in the repository.
CXX_SOURCES = git ls-files '*.cpp' '*.h' '*.mm'
format:
	@$(CXX_SOURCES) | xargs clang-format -i
format-check:
	@$(CXX_SOURCES) | xargs clang-format --dry-run --Werror

clean:
	rm -rf build build-asan build-tsan build-tsan-clang build-package build-fuzz
