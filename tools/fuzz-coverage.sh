#!/usr/bin/env bash
# Line and branch coverage of the bridge logic by a fuzz corpus.
#   tools/fuzz-coverage.sh [CORPUS...]   (default: build/fuzz/session/corpus and the seeds)
# Builds the fuzz target with clang's source-based coverage in build/coverage
# and runs every input once, each in a process of its own (the board leaves
# the counters out of the image's RAM it puts back, so one process would do
# too). Lists every branch of Src/ never taken, with its source line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
corpora=("$@")
[ ${#corpora[@]} -gt 0 ] || corpora=(build/fuzz/session/corpus tests/fuzz/corpus tests/fuzz/regressions)
for dir in "${corpora[@]}"; do
  [ -d "$dir" ] || { echo "fuzz-coverage: no corpus $dir" >&2; exit 1; }
done
for tool in llvm-profdata llvm-cov; do
  command -v "$tool" >/dev/null || { echo "fuzz-coverage: $tool is missing (Debian package llvm)" >&2; exit 1; }
done

build=build/coverage
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVANTREL_FUZZ=ON "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" \
  "-DCMAKE_MODULE_LINKER_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=$flags" >/dev/null
cmake --build "$build" -j "$(nproc)" --target vantrel-fuzz vantrel-firmware >/dev/null

profiles=$build/profiles
rm -rf "$profiles"
mkdir -p "$profiles"
inputs=()
for dir in "${corpora[@]}"; do
  while IFS= read -r -d '' file; do inputs+=("$file"); done < <(find "$dir" -type f -print0)
done
export LLVM_PROFILE_FILE="$root/$profiles/%p-%m.profraw" ASAN_OPTIONS=detect_leaks=0
printf '%s\0' "${inputs[@]}" | xargs -0 -P "$(nproc)" -n 1 "$build/vantrel-fuzz" -runs=1 >/dev/null 2>&1 ||
  { echo "fuzz-coverage: an input breaks the bridge; run it with build/fuzz/vantrel-fuzz" >&2; exit 1; }
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$build/bridge.profdata"
echo "${#inputs[@]} inputs"
llvm-cov report "$build/vantrel-firmware.so" -instr-profile="$build/bridge.profdata" \
  "$root/Src/main.cpp" "$root/Src/stm32f4xx_it.cpp" "$root/Src/stm32f4xx_hal_msp.cpp"
echo
echo "Branches never taken (file:line: the branch, its counts, the source line):"
llvm-cov show "$build/vantrel-firmware.so" -instr-profile="$build/bridge.profdata" -show-branches=count -format=text \
  "$root/Src/main.cpp" "$root/Src/stm32f4xx_it.cpp" "$root/Src/stm32f4xx_hal_msp.cpp" |
  awk '/^\/.*\.cpp:$/ { file = $0; sub(/:$/, "", file); n = split(file, parts, "/"); file = parts[n - 1] "/" parts[n] }
       /^ *[0-9]+\|/ { split($0, a, "|"); line = a[1] + 0; text = a[3] }
       /Branch \(/ && (/True: 0,/ || /False: 0\]/) { sub(/^[ |]*/, ""); print file ":" line ": " $0 "    " text }' |
  sed 's/  */ /g'
