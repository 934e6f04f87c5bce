#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when some are
# missing. Only root can install; anyone else is told what is missing.
set -euo pipefail

packages=(
  cmake make g++ libgtest-dev                                  # host build and tests
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib  # firmware image
  qemu-system-arm                                              # boot test of the image
  python3 python3-serial sigrok-cli                            # terminal and wire tests
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
