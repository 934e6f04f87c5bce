# Vantrel: a newcomer needs `make run` (the bridge on the simulated board)
# and `make test` (everything, host and firmware image).
JOBS ?= $(shell nproc)

.PHONY: all deps deps-host deps-device host run test test-host test-sanitize test-device test-static firmware flash clean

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

# cppcheck and clang-tidy over Src/, Inc/ and port/; any finding fails.
test-static: deps
	cmake --preset host
	tools/static-analysis.py build/host

test: test-host test-sanitize test-device test-static

flash: firmware
	@command -v openocd >/dev/null || { echo "make flash needs OpenOCD (Debian package openocd)" >&2; exit 1; }
	openocd -f board/st_nucleo_f4.cfg -c "program build/device/Vantrel.elf verify reset exit"

clean:
	rm -rf build
