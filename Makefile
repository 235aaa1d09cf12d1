# The README's two commands: `make run` and `make test`.
# Both install missing Debian packages, configure and build first.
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

.PHONY: deps configure build test run clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

run: build
	@$(BUILD_DIR)/zav $(ARGS)

clean:
	rm -rf build build-asan
