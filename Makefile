# Vantrel: a newcomer needs `make run` (the bridge on the simulated board)
# and `make test` (everything: host tests, sanitizers, fuzzing, firmware image).
JOBS ?= $(shell nproc)

.PHONY: all deps deps-host deps-device deps-fuzz host run test test-host test-sanitize test-fuzz test-device \
        test-static firmware fuzz fuzz-build fuzz-scripts mutants flash bench clean

all: host

deps:
	@tools/install-deps.sh all

deps-host:
	@tools/install-deps.sh host

deps-device:
	@tools/install-deps.sh device

deps-fuzz:
	@tools/install-deps.sh fuzz

host: deps-host
	cmake --preset host
	cmake --build --preset host -j $(JOBS)

# Only what an interactive run needs, so the first one starts soon.
run: deps-host
	cmake --preset host
	cmake --build --preset host -j $(JOBS) --target vantrel-sim vantrel-firmware
	build/host/vantrel-sim $(ARGS)

test-host: deps host
	ctest --preset host

test-sanitize: deps
	cmake --preset host-sanitize
	cmake --build --preset host-sanitize -j $(JOBS)
	ctest --preset host-sanitize

# The fuzz target; make fuzz runs it for FUZZ_SECONDS on FUZZ_JOBS cores and
# keeps what it learns in build/fuzz/session.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
fuzz-build: deps-fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target vantrel-fuzz vantrel-firmware

fuzz: fuzz-build
	tests/fuzz/run.sh fuzz build/fuzz/vantrel-fuzz $(FUZZ_SECONDS) build/fuzz/session $(FUZZ_JOBS)

# Writes tests/fuzz/scripts/NAME.txt for every input in tests/fuzz/regressions.
fuzz-scripts: fuzz-build
	tests/fuzz/run.sh scripts build/fuzz/vantrel-fuzz --write

test-fuzz: deps fuzz-build
	ctest --preset fuzz

firmware: deps-device
	cmake --preset device
	cmake --build --preset device -j $(JOBS)

test-device: deps firmware
	ctest --preset device

# cppcheck and clang-tidy over Src/, Inc/ and port/; any finding fails.
test-static: deps
	cmake --preset host
	tools/static-analysis.py build/host

# The mutation gate: every fault in tests/fuzz/mutants/ must be caught by the
# host tests or by a short fuzz session; it names any that survives.
mutants: host fuzz-build
	tools/mutants.py

test: test-host test-sanitize test-fuzz test-device test-static mutants

# The benchmark on the simulated board, with the image's footprint:
# the table on standard output, build/bench/results.md and throughput.svg.
bench: firmware
	cmake --preset host
	cmake --build --preset host -j $(JOBS) --target vantrel-perf vantrel-firmware
	cmake --build --preset device --target vantrel-footprint
	build/host/vantrel-perf --footprint build/device/Vantrel.footprint --out build/bench

flash: firmware
	@command -v openocd >/dev/null || { echo "make flash needs OpenOCD (Debian package openocd)" >&2; exit 1; }
	openocd -f board/st_nucleo_f4.cfg -c "program build/device/Vantrel.elf verify reset exit"

clean:
	rm -rf build
