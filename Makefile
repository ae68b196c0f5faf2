# Entry points: `make run` and `make test` install what is missing, build, then run.
PRESET ?= $(if $(CI),ci,debug)
BUILD_DIR := build/$(PRESET)

.PHONY: all deps build run test test-package test-sanitize test-windows windows fuzz cli-demo bench install package clean

PREFIX ?= /usr/local

# Seconds each fuzz target runs; make fuzz FUZZ_SECONDS=3600 for a long run.
FUZZ_SECONDS ?= 60

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

run: build
	$(BUILD_DIR)/app/amperize

test: build
	ctest --preset $(PRESET)

# Builds the .deb from this build, checks what it installs, and its hardening
# where the build is hardened.
test-package: build
	tests/package/package-test.sh $(BUILD_DIR) $$(sed -n 's/^AMPERIZE_HARDENED:[A-Z]*=//p' $(BUILD_DIR)/CMakeCache.txt)

# The core, command-line and window tests under ASan and UBSan.
test-sanitize: deps
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize
	ctest --preset sanitize

# amperize-cli.exe and the core tests for 64-bit Windows (MinGW-w64), ICU and
# libuchardet cross-built from Debian's sources first.
windows:
	@scripts/build-windows-deps.sh
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows

# The Windows build's tests under Wine, and the .exe against this build.
test-windows: build
	scripts/test-windows.sh $(BUILD_DIR)

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS)

# Converts a copy of examples/ with the command line and shows what changed.
cli-demo: build
	@scripts/cli-demo.sh $(BUILD_DIR)/app/amperize-cli

bench:
	@$(MAKE) --no-print-directory PRESET=release build
	build/release/bench/kernel_bench
	scripts/bench-cli.sh build/release
	scripts/bench-pages.sh build/release
	scripts/bench-go.sh build/release
	scripts/bench-load.sh build/release

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# A .deb in build/release/, its dependencies worked out by dpkg-shlibdeps.
package: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release
	cd build/release && cpack -G DEB

clean:
	rm -rf build
