# Entry points: `make run` and `make test` install what is missing, build, then run.
PRESET ?= $(if $(CI),ci,debug)
BUILD_DIR := build/$(PRESET)

.PHONY: all deps build run test cli-demo bench clean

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

# Converts a copy of examples/ with the command line and shows what changed.
cli-demo: build
	@scripts/cli-demo.sh $(BUILD_DIR)/app/amperize-cli

bench:
	@$(MAKE) --no-print-directory PRESET=release build
	build/release/bench/kernel_bench
	scripts/bench-cli.sh build/release
	scripts/bench-go.sh build/release

clean:
	rm -rf build
