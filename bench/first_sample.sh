#!/usr/bin/env bash
# Runs bench_first_sample against a PulseAudio server of its own with a virtual
# microphone (a null source), so neither the person's server nor a test run is
# touched. Usage: bench/first_sample.sh BUILD_DIR [benchmark flags...]
set -euo pipefail
build="${1:?build dir}"; shift
bin="$(cd "$build" && pwd)/bench/bench_first_sample"
[ -x "$bin" ] || { echo "first_sample: $bin not built"; exit 1; }
command -v pulseaudio >/dev/null || { echo "first_sample: pulseaudio is missing"; exit 1; }

scratch="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR="$scratch/run" HOME="$scratch/home" PULSE_RUNTIME_PATH="$scratch/run/pulse"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME" "$PULSE_RUNTIME_PATH" && chmod 700 "$XDG_RUNTIME_DIR"
socket="$PULSE_RUNTIME_PATH/native"
export PULSE_SERVER="unix:$socket"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disallow-exit --log-target=stderr \
  -L "module-native-protocol-unix socket=$socket auth-anonymous=1" \
  -L "module-null-source source_name=orvel_mic description=Orvel\ Bench\ Mic" \
  -L "module-null-sink sink_name=orvel_out" \
  2>"$scratch/server.log" &
server_pid=$!
for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$scratch/server.log"; echo "first_sample: server did not start"; exit 1; }
  sleep 0.1
done
pactl set-default-source orvel_mic
"$bin" "$@"
