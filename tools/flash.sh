#!/usr/bin/env bash
# make flash: programs the board through OpenOCD and, when that fails, says
# plainly which side did not answer: the debug probe, or the target behind it.
#   tools/flash.sh IMAGE
set -uo pipefail
image=${1:?usage: tools/flash.sh IMAGE}
config=board/st_nucleo_f4.cfg

if ! command -v openocd >/dev/null; then
  echo "make flash: needs OpenOCD (Debian package openocd; make flash installs it when run as root)" >&2
  exit 1
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
openocd -f "$config" -c "program $image verify reset exit" >"$log" 2>&1
status=$?
if [ "$status" -eq 0 ]; then
  echo "make flash: $image programmed and verified; the board runs it"
  exit 0
fi
grep -E '^(Error|Warn)' "$log" >&2 || cat "$log" >&2
if grep -qE 'open failed|no device found|unable to find a matching CMSIS-DAP device' "$log"; then
  echo "make flash: no debug probe found. Plug the board's ST-LINK into this machine's USB" \
       "(lsusb lists it as STMicroelectronics ST-LINK), or give this user access to it." >&2
elif grep -qiE 'unable to connect to the target|Error connecting DP|examination failed|voltage' "$log"; then
  echo "make flash: the probe answers but the STM32F411 does not. Check that the board is powered" \
       "(3.3 V and GND) and the SWD pins: SWDIO PA13, SWCLK PA14, NRST (on a development board," \
       "the ST-LINK jumpers fitted)." >&2
else
  echo "make flash: OpenOCD failed with status $status; its messages are above" >&2
fi
exit 1
