# Vantrel: a newcomer needs `make run` (the bridge on the simulated board)
# and `make test` (everything: host tests, sanitizers, fuzzing, firmware image).
JOBS ?= $(shell nproc)
# The host link's rate built into the firmware (USART2); make test uses the default.
HOST_BAUD ?= 115200
BAUD_FLAG = -DVANTREL_HOST_BAUD=$(HOST_BAUD)
# make bench runs the shipped image built for each of these host rates.
BENCH_BAUDS ?= 115200 460800 921600

.PHONY: all help deps host run debug test \
        test-host test-sanitize test-fuzz test-device test-static firmware fuzz fuzz-build fuzz-scripts mutants flash \
        check-board bench clean

all: host

help:
	@echo "make run                the bridge on the simulated board, in real time (ARGS=\"--help\" lists its options)"
	@echo "make test               everything CI runs: host tests, sanitizers, fuzzing, firmware image, static analysis, mutants"
	@echo "make host               build/host/vantrel-sim, vantrel-perf and the tests"
	@echo "make debug              make run's board with a gdb server on GDB_PORT (3333) for gdb-multiarch;"
	@echo "                        BOARD=1: a real board through OpenOCD's gdb server"
	@echo "make firmware           build/device/Vantrel.elf, .hex, .bin, .map"
	@echo "make flash              program a board through OpenOCD"
	@echo "make check-board HOST=PORT CONSOLE=PORT [SERVER=HOST:PORT]   a short session against a board"
	@echo "make bench              the benchmark: its tables, build/bench/results.md, shipped.md and shipped.svg"
	@echo "make fuzz               fuzz the bridge for FUZZ_SECONDS (60) on FUZZ_JOBS cores (1)"
	@echo "make test-host | test-sanitize | test-fuzz | test-device | test-static | mutants   the parts of make test"
	@echo "make deps               install every package make test needs (as root; otherwise says what to install)"
	@echo "make clean              remove build/"
	@echo "JOBS=N limits the parallel build jobs (default: every core)."

deps:
	@tools/install-deps.sh all

# deps-host, deps-host-tests, deps-device, deps-static, deps-fuzz,
# deps-mutants, deps-flash, deps-check: the packages of one group.
deps-%:
	@tools/install-deps.sh $*

host: deps-host
	cmake --preset host $(BAUD_FLAG)
	cmake --build --preset host -j $(JOBS)

# Only what an interactive run needs, so the first one starts soon; the
# build's own output only when it fails. It runs the shipped image on the
# register-level board; ARGS="--firmware build/host/vantrel-firmware.so"
# runs the PC build instead.
define build_for_run
	@mkdir -p build
	@echo "make $@: building vantrel-sim and the firmware image (output in build/run-build.log)..."
	@{ cmake --preset host $(BAUD_FLAG) && cmake --build --preset host -j $(JOBS) --target vantrel-sim vantrel-firmware \
	   && cmake --preset device $(BAUD_FLAG) && cmake --build --preset device -j $(JOBS); } \
	  >build/run-build.log 2>&1 || { cat build/run-build.log; echo "make $@: the build failed (build/run-build.log)" >&2; exit 1; }
endef

run: deps-host deps-device
	$(build_for_run)
	@build/host/vantrel-sim --firmware build/device/Vantrel.elf --host-baud $(HOST_BAUD) $(ARGS)

# gdb on the shipped image: make run's board with its gdb server (the core
# waits at its reset vector for gdb; vantrel-sim names the gdb command), or with BOARD=1 a real board through
# OpenOCD's gdb server, on the same port.
GDB_PORT ?= 3333
ifeq ($(BOARD),1)
debug: firmware deps-flash
	@echo "make debug: OpenOCD's gdb server on :$(GDB_PORT); in another terminal:"
	@echo "  gdb-multiarch build/device/Vantrel.elf -ex 'target extended-remote :$(GDB_PORT)'"
	@openocd -f board/st_nucleo_f4.cfg -c "gdb_port $(GDB_PORT)"
else
debug: deps-host deps-device
	$(build_for_run)
	@build/host/vantrel-sim --firmware build/device/Vantrel.elf --host-baud $(HOST_BAUD) --gdb $(GDB_PORT) $(ARGS)
endif

# The bridge tests run on the PC build and on the shipped image.
test-host: deps-host-tests host firmware
	ctest --preset host

test-sanitize: deps-host-tests firmware
	cmake --preset host-sanitize $(BAUD_FLAG)
	cmake --build --preset host-sanitize -j $(JOBS)
	ctest --preset host-sanitize

# The fuzz target; make fuzz runs it for FUZZ_SECONDS on FUZZ_JOBS cores and
# keeps what it learns in build/fuzz/session.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
fuzz-build: deps-fuzz
	cmake --preset fuzz $(BAUD_FLAG)
	cmake --build --preset fuzz -j $(JOBS) --target vantrel-fuzz vantrel-firmware

fuzz: fuzz-build
	tests/fuzz/run.sh fuzz build/fuzz/vantrel-fuzz $(FUZZ_SECONDS) build/fuzz/session $(FUZZ_JOBS)

# Writes tests/fuzz/scripts/NAME.txt for every input in tests/fuzz/regressions.
fuzz-scripts: fuzz-build
	tests/fuzz/run.sh scripts build/fuzz/vantrel-fuzz --write

test-fuzz: fuzz-build
	ctest --preset fuzz

firmware: deps-device
	cmake --preset device $(BAUD_FLAG)
	cmake --build --preset device -j $(JOBS)

test-device: firmware
	ctest --preset device

# cppcheck and clang-tidy over Src/, Inc/ and port/; any finding fails.
test-static: deps-static
	cmake --preset host $(BAUD_FLAG)
	tools/static-analysis.py build/host

# The mutation gate: every fault in tests/fuzz/mutants/ must be caught by the
# host tests or by a short fuzz session; it names any that survives.
mutants: deps-mutants host fuzz-build
	tools/mutants.py

# Every missing package named at once, before the first part needs its own.
test: deps
	@$(MAKE) --no-print-directory test-host test-sanitize test-fuzz test-device test-static mutants

# The benchmark on the simulated board, with the image's footprint: its
# table on standard output and build/bench/results.md. Then the shipped
# image on the register-level board, built for each of BENCH_BAUDS
# (build/device-BAUD, or build/device for HOST_BAUD), the rates run side by
# side, each into build/bench/BAUD/: all of them as one table on standard
# output, build/bench/shipped.md, and the plot build/bench/shipped.svg.
# The builds' and runs' own output only when one fails.
bench: deps-device
	@mkdir -p build/bench
	@echo "make bench: building the firmware images and vantrel-perf (output in build/bench-build*.log)..."
	@{ cmake --preset device $(BAUD_FLAG) && cmake --build --preset device -j $(JOBS) && cmake --preset host $(BAUD_FLAG) && cmake --build --preset host -j $(JOBS) --target vantrel-perf vantrel-firmware && \
	   cmake --build --preset device --target vantrel-footprint; } >build/bench-build.log 2>&1 || \
	  { cat build/bench-build.log; echo "make bench: the build failed (build/bench-build.log)" >&2; exit 1; }
	@for baud in $(filter-out $(HOST_BAUD),$(BENCH_BAUDS)); do \
	  { cmake -S . -B build/device-$$baud --toolchain cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=MinSizeRel \
	      -DVANTREL_HOST_BAUD=$$baud && cmake --build build/device-$$baud -j $(JOBS) --target Vantrel; } \
	    >build/bench-build-$$baud.log 2>&1 || \
	    { cat build/bench-build-$$baud.log; echo "make bench: the build for $$baud baud failed (build/bench-build-$$baud.log)" >&2; exit 1; }; \
	done
	@echo "make bench: running the scenarios in simulated time..."
	@build/host/vantrel-perf --footprint build/device/Vantrel.footprint --out build/bench
	@echo "make bench: the shipped image on the register-level board at $(BENCH_BAUDS) baud (build/bench/BAUD/run.log)..."
	@pids=; for baud in $(BENCH_BAUDS); do \
	  elf=build/device-$$baud/Vantrel.elf; [ $$baud = $(HOST_BAUD) ] && elf=build/device/Vantrel.elf; \
	  mkdir -p build/bench/$$baud; \
	  build/host/vantrel-perf --shipped $$elf --host-baud $$baud --out build/bench/$$baud >build/bench/$$baud/run.log 2>&1 & \
	  pids="$$pids $$!"; \
	done; \
	status=0; set -- $(BENCH_BAUDS); for pid in $$pids; do \
	  wait $$pid || { status=1; cat build/bench/$$1/run.log; echo "make bench: the shipped image at $$1 baud failed (build/bench/$$1/run.log)" >&2; }; \
	  shift; \
	done; exit $$status
	@build/host/vantrel-perf --combine --out build/bench $(foreach baud,$(BENCH_BAUDS),build/bench/$(baud)/shipped.tsv)

flash: firmware deps-flash
	@tools/flash.sh build/device/Vantrel.elf

# A short session against a board through its two serial ports (a real
# board's adapters, or the simulated board's pseudo-terminals).
# The python3 with pyserial: Debian's, which a python3 earlier on PATH may hide.
CHECK_PYTHON = $(firstword $(foreach p,$(shell which -a python3 2>/dev/null),$(if $(shell $(p) -c 'import serial' 2>/dev/null && echo y),$(p))) python3)
# make exits 2 whenever a recipe fails; the line below (and make's "Error N")
# keeps the tool's own status: 1 a step failed, 2 a port cannot be opened.
check-board: deps-check
	@test -n "$(HOST)" -a -n "$(CONSOLE)" || { echo "usage: make check-board HOST=PORT CONSOLE=PORT [SERVER=HOST:PORT]" >&2; exit 2; }
	@$(CHECK_PYTHON) tools/check-board.py --host "$(HOST)" --console "$(CONSOLE)" --host-baud "$(HOST_BAUD)" $(if $(SERVER),--server "$(SERVER)"); \
	  status=$$?; [ $$status -eq 0 ] || echo "make check-board: status $$status ($$( [ $$status -eq 1 ] && echo 'a step failed' || echo 'a port cannot be opened, or bad usage'))" >&2; \
	  exit $$status

clean:
	rm -rf build
