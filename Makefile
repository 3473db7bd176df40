# Everything starts here: each target installs what is missing, configures and builds its preset.
.PHONY: all deps build test bench fuzz run clean

FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset test
	cmake --build --preset test -j $(JOBS)

test: build
	ctest --preset test -j $(JOBS)

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	@set -e; for b in build/release/bench/*/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

fuzz:
	bash scripts/install-deps.sh --fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	bash scripts/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)

run: deps
	cmake --preset run
	cmake --build --preset run -j $(JOBS) --target morquel-talvenor
	bash scripts/run-app.sh

clean:
	rm -rf build
