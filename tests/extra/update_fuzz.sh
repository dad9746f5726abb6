#!/usr/bin/env bash
# Builds libFuzzer targets for the release manifest's check and the minisign
# parser and runs each over its seed corpus for a short while
# (ORVEL_FUZZ_SECONDS each, default 15). Built with g++ as audio_fuzz.sh is.
# Usage: update_fuzz.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${ORVEL_FUZZ_SECONDS:-15}"
runtime="$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | sort -V | tail -1 || true)"
[ -n "$runtime" ] || { echo "update_fuzz: libFuzzer is missing (libclang-rt-14-dev)"; exit 1; }

out="${1:-$root/build/test}/fuzz"
mkdir -p "$out"
flags=(-std=gnu++23 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -I"$root/src")
g++ -O2 -c "$root/tests/fuzz/gcc_coverage_shim.cpp" -o "$out/shim.o"

# build NAME LIBS SOURCES...
build() {
  local name="$1" libs="$2"; shift 2
  local objects=()
  for src in "$@"; do
    local obj="$out/$name-$(basename "$src" .cpp).o"
    g++ "${flags[@]}" -fsanitize-coverage=trace-pc,trace-cmp -c "$root/$src" -o "$obj"
    objcopy --redefine-sym __sanitizer_cov_trace_pc=orvel_cov_trace_pc "$obj"
    objects+=("$obj")
  done
  # shellcheck disable=SC2086
  g++ -fsanitize=address,undefined "${objects[@]}" "$out/shim.o" "$runtime" $libs -lfmt -lpthread -o "$out/$name"
}

# run NAME CORPUS_DIR
run() {
  local corpus
  corpus="$(mktemp -d)"
  cp "$root/tests/fuzz/$2"/* "$corpus"/
  "$out/$1" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -artifact_prefix="$out/$1-" -print_final_stats=1 "$corpus" 2>&1 | tail -6
  rm -rf "$corpus"
}

build manifest_fuzz "-licuuc -licui18n -licudata" src/update/manifest.cpp src/base/json.cpp src/base/semver.cpp \
  src/base/unicode.cpp src/text/regex.cpp tests/fuzz/manifest_fuzz.cpp
build minisign_fuzz "-lsodium" src/webshell/updater_minisign.cpp tests/fuzz/minisign_fuzz.cpp
run manifest_fuzz corpus_manifest
run minisign_fuzz corpus_minisign
echo "update_fuzz: ok"
