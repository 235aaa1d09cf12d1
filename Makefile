# The README's two commands: `make run` and `make test`.
# Both install missing Debian packages and configure first; `make run` then
# builds only the program, `make test` everything (tests and benchmarks too).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Let ccache reuse objects across checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
ifeq ($(ASAN),1)
BUILD_DIR := build-asan
# The benchmarks are not run under the sanitizers; leaving them out keeps
# the sanitizer tree several gigabytes smaller.
CMAKE_FLAGS += -DZAV_ASAN=ON -DCMAKE_BUILD_TYPE=Debug -DZAV_BUILD_BENCH=OFF
endif

# What `make run` builds: the CMake target zav_program, everything the
# program uses at run time (the executable with every process role, the
# window module build/zav_shell.so, the paper child's module
# build/zav_papers.so, the image module build/zav_images.so, the vocal-tract
# native libraries, the lip tracker's
# resources, the front end frontend/dist with the in-browser host inside it,
# the REAPER program and the DTW aligner with its runtime). Before the window
# starts, the aligner runtime is self-tested and registered in the checkout's
# development component root, which the program binds in a source tree.
PROGRAM_TARGETS := zav_program
ALIGNER_ROOT := output/m11c-028b881d
RUN_NOTE := make run: building the program only (the zav_program target: about 635 of the 1,910 build steps, about 117 processor-minutes the first time, so 15 minutes or more on 8 cores, seconds after that); make test builds everything

# The program's packages; the tests' own come on top for make test.
PACKAGE_LISTS := scripts/packages.txt
TEST_PACKAGE_LISTS := scripts/packages.txt scripts/packages-test.txt

.PHONY: deps deps-test configure configure-test build program test run clean wasm package server

deps:
	@bash scripts/install-deps.sh $(PACKAGE_LISTS)

deps-test:
	@bash scripts/install-deps.sh $(TEST_PACKAGE_LISTS)

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

configure-test: deps-test
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure-test
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

program: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(PROGRAM_TARGETS)
	@$(BUILD_DIR)/zav-dtw-register $(ALIGNER_ROOT) $(BUILD_DIR)/resources/aligner/zav-dtw

run:
	@echo "$(RUN_NOTE)"
	@$(MAKE) --no-print-directory program
	@$(BUILD_DIR)/zav $(ARGS)

# The multi-user account server, to try on this machine: a throw-away
# PostgreSQL, the web workspaces and the server's jobs switched on, a first
# account; prints the page's address (README: "Running the server").
server: program
	@bash scripts/install-deps.sh $(PACKAGE_LISTS) scripts/packages-server.txt
	@bash scripts/run-server.sh $(BUILD_DIR)

clean:
	rm -rf build build-asan

# The in-browser computation host, built with emscripten into
# $(BUILD_DIR)/wasm/dist (the tree the test wasm_node builds and checks).
wasm: deps
	@bash scripts/build-wasm.sh $(BUILD_DIR)/wasm

# A relocatable Linux folder package in $(PACKAGE_DIR): the launcher
# `Corvane` carrying the program (README: running a packaged copy).
PACKAGE_DIR ?= $(BUILD_DIR)/package
package: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target zav zav_shell zav_papers zav_images frontend zav-reaper zav-launcher zav_vocal_tract_native zav_face_mesh
	@bash scripts/make-package.sh $(BUILD_DIR) $(PACKAGE_DIR)
