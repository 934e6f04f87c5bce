# Vantrel: a newcomer needs `make run` (the bridge on the simulated board)
# and `make test` (everything, host and firmware image).
JOBS ?= $(shell nproc)

.PHONY: all deps deps-host deps-device host run test test-host test-sanitize test-device firmware flash bench clean

all: host

deps:
	@tools/install-deps.sh all

deps-host:
	@tools/install-deps.sh host

deps-device:
	@tools/install-deps.sh device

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

firmware: deps-device
	cmake --preset device
	cmake --build --preset device -j $(JOBS)

test-device: deps firmware
	ctest --preset device

test: test-host test-sanitize test-device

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
