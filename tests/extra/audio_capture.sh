#!/usr/bin/env bash
# Starts a PulseAudio server of its own with a virtual source, plays synthetic
# speech into it and records it through the program's PulseAudio backend.
# Usage: audio_capture.sh BUILD_DIR
set -euo pipefail
build="${1:?build dir}"
test_bin="$build/tests/test_audio"
for tool in pulseaudio pactl paplay espeak-ng; do
  command -v "$tool" >/dev/null || { echo "audio_capture: $tool is missing (scripts/setup installs it)"; exit 1; }
done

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

# A private runtime folder, so neither the person's server nor another run is touched.
export XDG_RUNTIME_DIR="$scratch/run" HOME="$scratch/home" PULSE_RUNTIME_PATH="$scratch/run/pulse"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME" "$PULSE_RUNTIME_PATH" && chmod 700 "$XDG_RUNTIME_DIR"
socket="$PULSE_RUNTIME_PATH/native"
export PULSE_SERVER="unix:$socket"

# No configuration script (-n): only the modules below. As root the server warns
# but runs in this per-user mode; it must not exit when idle.
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disallow-exit --log-target=stderr \
  -L "module-native-protocol-unix socket=$socket auth-anonymous=1" \
  -L "module-null-sink sink_name=orvel_speech sink_properties=device.description=Orvel_Speech" \
  -L "module-null-source source_name=orvel_mic description=Orvel\ Test\ Mic" \
  2>"$scratch/server.log" &
server_pid=$!

for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$scratch/server.log"; echo "audio_capture: server did not start"; exit 1; }
  sleep 0.1
done
pactl info >/dev/null || { cat "$scratch/server.log"; echo "audio_capture: server not answering"; exit 1; }
pactl set-default-source orvel_speech.monitor

espeak-ng -w "$scratch/speech.wav" "Orvel is listening. This sentence is spoken into a virtual microphone and recorded again."

out="$scratch/test.out"
status=0
ORVEL_PULSE_SPEECH="$scratch/speech.wav" ORVEL_PULSE_SINK=orvel_speech \
  timeout 120 "$test_bin" --gtest_filter='PulseCapture.*' >"$out" 2>&1 || status=$?
cat "$out"
if [ "$status" -ne 0 ]; then
  echo "audio_capture: failed ($status)"; tail -20 "$scratch/server.log"; exit 1
fi
if grep -q "SKIPPED" "$out"; then echo "audio_capture: the capture tests were skipped"; exit 1; fi
echo "audio_capture: ok"
