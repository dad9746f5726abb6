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

source "$(dirname "${BASH_SOURCE[0]}")/lib/pulse.sh"
scratch="$(mktemp -d)"
cleanup() {
  stop_pulse
  rm -rf "$scratch"
}
trap cleanup EXIT
start_pulse audio_capture "$scratch" \
  "module-null-sink sink_name=orvel_speech sink_properties=device.description=Orvel_Speech" \
  "module-null-source source_name=orvel_mic description=Orvel\ Test\ Mic" || exit 1
pactl set-default-source orvel_speech.monitor

espeak-ng -w "$scratch/speech.wav" "Orvel is listening. This sentence is spoken into a virtual microphone and recorded again."

out="$scratch/test.out"
status=0
ORVEL_PULSE_SPEECH="$scratch/speech.wav" ORVEL_PULSE_SINK=orvel_speech \
  timeout 120 "$test_bin" --gtest_filter='PulseCapture.*' >"$out" 2>&1 || status=$?
cat "$out"
if [ "$status" -ne 0 ]; then
  echo "audio_capture: failed ($status)"; tail -20 "$scratch/pulse.log"; exit 1
fi
if grep -q "SKIPPED" "$out"; then echo "audio_capture: the capture tests were skipped"; exit 1; fi

# The first-run microphone test: speech moves its meter; with no server it reads "none".
meter="$build/tests/test_onboarding"
ORVEL_PULSE_SPEECH="$scratch/speech.wav" ORVEL_PULSE_SINK=orvel_speech \
  timeout 120 "$meter" --gtest_filter='OnboardingPulse.speech*' >"$out" 2>&1 || status=$?
PULSE_SERVER="unix:$scratch/no-server" ORVEL_PULSE_NONE=1 \
  timeout 120 "$meter" --gtest_filter='OnboardingPulse.no_*' >>"$out" 2>&1 || status=$?
cat "$out"
if [ "$status" -ne 0 ]; then echo "audio_capture: the microphone test failed ($status)"; exit 1; fi
[ "$(grep -c '^\[       OK \]' "$out")" = 2 ] || { echo "audio_capture: the microphone tests did not both run"; exit 1; }
echo "audio_capture: ok"
