#!/usr/bin/env bash
# Runs bench_first_sample against a PulseAudio server of its own with a virtual
# microphone (a null source), so neither the person's server nor a test run is
# touched. Usage: bench/first_sample.sh BUILD_DIR [benchmark flags...]
set -euo pipefail
build="${1:?build dir}"; shift
bin="$(cd "$build" && pwd)/bench/bench_first_sample"
[ -x "$bin" ] || { echo "first_sample: $bin not built"; exit 1; }
command -v pulseaudio >/dev/null || { echo "first_sample: pulseaudio is missing"; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/../tests/extra/lib/pulse.sh"
scratch="$(mktemp -d)"
cleanup() {
  stop_pulse
  rm -rf "$scratch"
}
trap cleanup EXIT
start_pulse first_sample "$scratch" "module-null-source source_name=orvel_mic description=Orvel\ Bench\ Mic" \
  "module-null-sink sink_name=orvel_out" || exit 1
pactl set-default-source orvel_mic
"$bin" "$@"
