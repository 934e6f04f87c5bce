#!/usr/bin/env bash
# Installs the Debian packages a make target needs, when some are missing.
# Only root can install; anyone else is told what is missing.
#   tools/install-deps.sh host     building and running on the simulated board
#   tools/install-deps.sh host-tests  the host build and its tests (terminals, wires)
#   tools/install-deps.sh device   the firmware image and its emulator test
#   tools/install-deps.sh static   the static analysis
#   tools/install-deps.sh fuzz     the fuzz target
#   tools/install-deps.sh mutants  the mutation gate (the fuzz target and the host tests besides)
#   tools/install-deps.sh flash    programming the board
#   tools/install-deps.sh check    make check-board
#   tools/install-deps.sh all      everything make test needs (the default)
set -euo pipefail

host=(cmake make g++ libgtest-dev libunicorn-dev)                                  # libunicorn-dev: the register-level board
device=(gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib  # firmware image
        qemu-system-arm python3)                                                   # its boot test
tools=(python3 python3-serial sigrok-cli ppp gdb-multiarch)                        # terminal, wire and gdb tests (chat is in ppp)
fuzz=(cmake make clang libclang-rt-14-dev llvm libgtest-dev libunicorn-dev)              # fuzz target, its coverage
static=(cppcheck clang-tidy python3)                                               # static analysis
mutants=(git python3)                                                              # mutation gate
flash=(openocd)
check=(python3 python3-serial)                                                     # make check-board

case "${1:-all}" in
  host) packages=("${host[@]}") ;;
  host-tests) packages=("${host[@]}" "${tools[@]}") ;;
  device) packages=("${host[@]}" "${device[@]}") ;;
  static) packages=("${host[@]}" "${static[@]}") ;;
  fuzz) packages=("${fuzz[@]}") ;;
  mutants) packages=("${mutants[@]}") ;;
  flash) packages=("${flash[@]}") ;;
  check) packages=("${check[@]}") ;;
  all) packages=("${host[@]}" "${device[@]}" "${tools[@]}" "${fuzz[@]}" "${static[@]}" "${mutants[@]}") ;;
  *) echo "usage: $0 [host|host-tests|device|fuzz|mutants|static|flash|check|all]" >&2; exit 2 ;;
esac

# Each package once, in the order the groups name them.
missing=()
declare -A seen=()
for package in "${packages[@]}"; do
  [ -n "${seen[$package]:-}" ] && continue
  seen[$package]=1
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  # A fresh system has su but often no sudo.
  echo "missing packages: ${missing[*]}" >&2
  echo "install them as root: su -c 'apt-get update && apt-get install ${missing[*]}'" >&2
  if command -v sudo >/dev/null 2>&1; then
    echo "or: sudo apt-get install ${missing[*]}" >&2
  fi
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# apt's own output only when it fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "installing ${missing[*]} failed" >&2
  exit 1
fi
