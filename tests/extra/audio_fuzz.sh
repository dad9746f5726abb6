#!/usr/bin/env bash
# Builds the WAV reader's libFuzzer target and runs it over its seed corpus for a
# short while (ORVEL_FUZZ_SECONDS, default 25).
# Usage: audio_fuzz.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/fuzz.sh"
seconds="${ORVEL_FUZZ_SECONDS:-25}"
fuzz_setup audio_fuzz "${1:-$here/../../build/test}/fuzz" || exit 1
fuzz_build wav_decode_fuzz "-lsoxr" src/audio/wav.cpp src/audio/resample.cpp tests/fuzz/wav_decode_fuzz.cpp
fuzz_run wav_decode_fuzz "$seconds" corpus -dict="$fuzz_root/tests/fuzz/wav.dict"
echo "audio_fuzz: ok"
