#!/usr/bin/env bash
# Builds libFuzzer targets for the settings reader and the bridge's message
# reader and runs each over its seed corpus for a short while
# (ORVEL_FUZZ_SECONDS, default 20 each). Built like audio_fuzz.sh: g++ compiles,
# tests/fuzz/gcc_coverage_shim.cpp feeds libFuzzer's counters.
# Usage: json_fuzz.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${ORVEL_FUZZ_SECONDS:-20}"
runtime="$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | sort -V | tail -1 || true)"
[ -n "$runtime" ] || { echo "json_fuzz: libFuzzer is missing (libclang-rt-14-dev)"; exit 1; }

out="${1:-$root/build/test}/fuzz"
mkdir -p "$out"
flags=(-std=gnu++23 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -I"$root/src")
g++ -O2 -c "$root/tests/fuzz/gcc_coverage_shim.cpp" -o "$out/shim.o"

# build NAME SOURCES...: the target from the sources with edge coverage.
build() {
  local name="$1"; shift
  local objects=()
  for src in "$@"; do
    local obj="$out/${name}_$(basename "$src" .cpp).o"
    g++ "${flags[@]}" -fsanitize-coverage=trace-pc,trace-cmp -c "$root/$src" -o "$obj"
    objcopy --redefine-sym __sanitizer_cov_trace_pc=orvel_cov_trace_pc "$obj"
    objects+=("$obj")
  done
  g++ -fsanitize=address,undefined "${objects[@]}" "$out/shim.o" "$runtime" -licui18n -licuuc -lfmt -lpthread \
    -o "$out/$name"
}
base_sources=(src/base/json.cpp src/base/log.cpp src/base/file.cpp src/base/clock.cpp src/base/unicode.cpp)
build settings_fuzz tests/fuzz/settings_fuzz.cpp src/config/config.cpp "${base_sources[@]}"
build bridge_message_fuzz tests/fuzz/bridge_message_fuzz.cpp src/webshell/message.cpp "${base_sources[@]}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export VESK_DATA_DIR="$work/data"  # the reader may log; never into a real folder
for target in settings:settings_fuzz bridge:bridge_message_fuzz; do
  corpus="$work/${target%%:*}"
  mkdir -p "$corpus"
  cp "$root/tests/fuzz/${target%%:*}_corpus"/* "$corpus"/
  "$out/${target#*:}" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -malloc_limit_mb=512 -artifact_prefix="$out/${target#*:}-" -dict="$root/tests/fuzz/json.dict" \
    -print_final_stats=1 "$corpus" 2>&1 | tail -8
done
echo "json_fuzz: ok"
