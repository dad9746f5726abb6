#!/usr/bin/env bash
# Builds the WAV reader's libFuzzer target and runs it over its seed corpus for a
# short while (ORVEL_FUZZ_SECONDS, default 25). g++ builds the code (clang 14
# cannot compile libstdc++ 12's <expected>); its edge calls feed libFuzzer's
# extra counters through tests/fuzz/gcc_coverage_shim.cpp.
# Usage: audio_fuzz.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${ORVEL_FUZZ_SECONDS:-25}"
runtime="$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | sort -V | tail -1 || true)"
[ -n "$runtime" ] || { echo "audio_fuzz: libFuzzer is missing (libclang-rt-14-dev)"; exit 1; }

out="${1:-$root/build/test}/fuzz"
mkdir -p "$out"
flags=(-std=gnu++23 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -I"$root/src")
objects=()
for src in src/audio/wav.cpp src/audio/resample.cpp tests/fuzz/wav_decode_fuzz.cpp; do
  obj="$out/$(basename "$src" .cpp).o"
  g++ "${flags[@]}" -fsanitize-coverage=trace-pc,trace-cmp -c "$root/$src" -o "$obj"
  objcopy --redefine-sym __sanitizer_cov_trace_pc=orvel_cov_trace_pc "$obj"
  objects+=("$obj")
done
g++ -O2 -c "$root/tests/fuzz/gcc_coverage_shim.cpp" -o "$out/shim.o"
g++ -fsanitize=address,undefined "${objects[@]}" "$out/shim.o" "$runtime" -lsoxr -lfmt -lpthread -o "$out/wav_decode_fuzz"

corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
cp "$root"/tests/fuzz/corpus/* "$corpus"/
# Bounded memory: a header must never make the reader allocate without limit.
"$out/wav_decode_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -malloc_limit_mb=512 -artifact_prefix="$out/" -dict="$root/tests/fuzz/wav.dict" -print_final_stats=1 "$corpus" 2>&1 | tail -15
echo "audio_fuzz: ok"
