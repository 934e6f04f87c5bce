# Vantrel: a newcomer needs `make run` (the bridge on the simulated board)
# and `make test` (everything: host tests, sanitizers, fuzzing, firmware image).
JOBS ?= $(shell nproc)

.PHONY: all deps host run test \
        test-host test-sanitize test-fuzz test-device test-static firmware fuzz fuzz-build fuzz-scripts mutants flash \
        check-board bench clean

all: host

deps:
	@tools/install-deps.sh all

# deps-host, deps-host-tests, deps-device, deps-static, deps-fuzz,
# deps-mutants, deps-flash, deps-check: the packages of one group.
deps-%:
	@tools/install-deps.sh $*

host: deps-host
	cmake --preset host
	cmake --build --preset host -j $(JOBS)

# Only what an interactive run needs, so the first one starts soon; the
# build's own output only when it fails.
run: deps-host
	@mkdir -p build
	@{ cmake --preset host && cmake --build --preset host -j $(JOBS) --target vantrel-sim vantrel-firmware; } \
	  >build/run-build.log 2>&1 || { cat build/run-build.log; echo "make run: the build failed (build/run-build.log)" >&2; exit 1; }
	@build/host/vantrel-sim $(ARGS)

test-host: deps-host-tests host
	ctest --preset host

test-sanitize: deps-host-tests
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

test-fuzz: fuzz-build
	ctest --preset fuzz

firmware: deps-device
	cmake --preset device
	cmake --build --preset device -j $(JOBS)

test-device: firmware
	ctest --preset device

# cppcheck and clang-tidy over Src/, Inc/ and port/; any finding fails.
test-static: deps-static
	cmake --preset host
	tools/static-analysis.py build/host

# The mutation gate: every fault in tests/fuzz/mutants/ must be caught by the
# host tests or by a short fuzz session; it names any that survives.
mutants: deps-mutants host fuzz-build
	tools/mutants.py

test: test-host test-sanitize test-fuzz test-device test-static mutants

# The benchmark on the simulated board, with the image's footprint:
# the table on standard output, build/bench/results.md and throughput.svg.
bench: firmware
	cmake --preset host
	cmake --build --preset host -j $(JOBS) --target vantrel-perf vantrel-firmware
	cmake --build --preset device --target vantrel-footprint
	build/host/vantrel-perf --footprint build/device/Vantrel.footprint --out build/bench

flash: firmware deps-flash
	@tools/flash.sh build/device/Vantrel.elf

# A short session against a board through its two serial ports (a real
# board's adapters, or the simulated board's pseudo-terminals).
# The python3 with pyserial: Debian's, which a python3 earlier on PATH may hide.
CHECK_PYTHON = $(firstword $(foreach p,$(shell which -a python3 2>/dev/null),$(if $(shell $(p) -c 'import serial' 2>/dev/null && echo y),$(p))) python3)
check-board: deps-check
	@test -n "$(HOST)" -a -n "$(CONSOLE)" || { echo "usage: make check-board HOST=PORT CONSOLE=PORT [SERVER=HOST:PORT]" >&2; exit 2; }
	@$(CHECK_PYTHON) tools/check-board.py --host "$(HOST)" --console "$(CONSOLE)" $(if $(SERVER),--server "$(SERVER)")

clean:
	rm -rf build
