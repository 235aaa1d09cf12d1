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

# What `make run` builds: the executable (every process role, the service
# and its worker children included), the window module build/zav_shell.so
# that the desktop role loads beside it, the paper child's module
# build/zav_papers.so, and the front end frontend/dist that the window shows.
PROGRAM_TARGETS := zav zav_shell zav_papers frontend
# The first-build time: about 47 CPU-minutes of compiling without ccache
# (12 s per source, measured on a sample of the program's 232 sources).
RUN_NOTE := make run: building the program only (zav, build/zav_shell.so, build/zav_papers.so and frontend/dist: about 240 of the \
	820 build steps, roughly 6 minutes the first time on 8 cores, seconds after that); make test builds everything

.PHONY: deps configure build program test run clean wasm package

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

program: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(PROGRAM_TARGETS)

run:
	@echo "$(RUN_NOTE)"
	@$(MAKE) --no-print-directory program
	@$(BUILD_DIR)/zav $(ARGS)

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
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(PROGRAM_TARGETS) zav-reaper zav-launcher zav_vocal_tract_native
	@bash scripts/make-package.sh $(BUILD_DIR) $(PACKAGE_DIR)
