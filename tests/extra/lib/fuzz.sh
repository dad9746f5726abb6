# Sourced by the fuzz scripts beside it: libFuzzer targets built with g++ (clang 14
# cannot compile libstdc++ 12's <expected>), whose edge calls feed libFuzzer's extra
# counters through tests/fuzz/gcc_coverage_shim.cpp.

# fuzz_setup NAME OUT: finds libFuzzer's runtime and builds the shim into OUT; sets
# fuzz_out, fuzz_runtime and fuzz_flags. Returns 1, after saying why under NAME,
# when libFuzzer is missing.
fuzz_setup() {
  local name="$1"
  fuzz_out="$2"
  fuzz_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
  fuzz_runtime="$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | sort -V | tail -1 || true)"
  [ -n "$fuzz_runtime" ] || { echo "$name: libFuzzer is missing (libclang-rt-14-dev)"; return 1; }
  mkdir -p "$fuzz_out"
  fuzz_flags=(-std=gnu++23 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -I"$fuzz_root/src")
  g++ -O2 -c "$fuzz_root/tests/fuzz/gcc_coverage_shim.cpp" -o "$fuzz_out/shim.o"
}

# fuzz_build NAME "LIBS" SOURCES...: the target NAME from the sources (paths below
# the project's top) with edge coverage, linked with LIBS.
fuzz_build() {
  local name="$1" libs="$2"; shift 2
  local objects=()
  for src in "$@"; do
    local obj="$fuzz_out/${name}_$(basename "$src" .cpp).o"
    g++ "${fuzz_flags[@]}" -fsanitize-coverage=trace-pc,trace-cmp -c "$fuzz_root/$src" -o "$obj"
    objcopy --redefine-sym __sanitizer_cov_trace_pc=orvel_cov_trace_pc "$obj"
    objects+=("$obj")
  done
  # shellcheck disable=SC2086
  g++ -fsanitize=address,undefined "${objects[@]}" "$fuzz_out/shim.o" "$fuzz_runtime" $libs -lfmt -lpthread \
    -o "$fuzz_out/$name"
}

# fuzz_run NAME SECONDS CORPUS [FLAGS...]: runs the target over a copy of the seed
# corpus folder (below tests/fuzz/) with bounded time and memory: an input must never
# make a reader allocate without limit.
fuzz_run() {
  local name="$1" seconds="$2" seeds="$3"; shift 3
  local corpus
  corpus="$(mktemp -d)"
  cp "$fuzz_root/tests/fuzz/$seeds"/* "$corpus"/
  local status=0
  "$fuzz_out/$name" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -artifact_prefix="$fuzz_out/$name-" -print_final_stats=1 "$@" "$corpus" >"$corpus.log" 2>&1 || status=$?
  tail -8 "$corpus.log"
  rm -rf "$corpus" "$corpus.log"
  return "$status"
}
