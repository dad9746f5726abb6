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
  "module-null-source source_name=orvel_mic description=Orvel\ Test\ Mic" \
  "module-remap-source master=orvel_speech.monitor source_name=orvel_speech_mic source_properties=device.description=Orvel_Speech_Mic" ||
  exit 1
# A monitor is never a dictation's input: the speech reaches the recording
# through a source of its own, made from the sink's monitor.
pactl set-default-source orvel_speech_mic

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

# A server whose only source is an output's monitor has no microphone: the
# default input is none, Start answers "No mic found" and the meter reads none.
stop_pulse
mkdir -p "$scratch/monitor-only"
start_pulse audio_capture "$scratch/monitor-only" \
  "module-null-sink sink_name=orvel_out sink_properties=device.description=Orvel_Out" || exit 1
pactl set-default-source orvel_out.monitor
ORVEL_PULSE_ONLY_MONITOR=orvel_out.monitor \
  timeout 120 "$test_bin" --gtest_filter='PulseOnlyMonitor.*' >>"$out" 2>&1 || status=$?
ORVEL_PULSE_NONE=1 timeout 120 "$meter" --gtest_filter='OnboardingPulse.no_*' >>"$out" 2>&1 || status=$?
cat "$out"
if [ "$status" -ne 0 ]; then echo "audio_capture: the microphone test failed ($status)"; exit 1; fi
[ "$(grep -c '^\[       OK \]' "$out")" = 4 ] || { echo "audio_capture: the microphone tests did not all run"; exit 1; }
echo "audio_capture: ok"
