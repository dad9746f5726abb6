#!/usr/bin/env bash
# Builds libFuzzer targets for the settings reader and the bridge's message
# reader and runs each over its seed corpus for a short while
# (ORVEL_FUZZ_SECONDS, default 20 each).
# Usage: json_fuzz.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/fuzz.sh"
seconds="${ORVEL_FUZZ_SECONDS:-20}"
fuzz_setup json_fuzz "${1:-$here/../../build/test}/fuzz" || exit 1
base_sources=(src/base/json.cpp src/base/log.cpp src/base/file.cpp src/base/clock.cpp src/base/unicode.cpp)
fuzz_build settings_fuzz "-licui18n -licuuc -lsodium" tests/fuzz/settings_fuzz.cpp src/config/config.cpp "${base_sources[@]}"
fuzz_build bridge_message_fuzz "-licui18n -licuuc -lsodium" tests/fuzz/bridge_message_fuzz.cpp src/webshell/message.cpp \
  "${base_sources[@]}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export VESK_DATA_DIR="$work/data"  # the reader may log; never into a real folder
for target in settings:settings_fuzz bridge:bridge_message_fuzz; do
  fuzz_run "${target#*:}" "$seconds" "${target%%:*}_corpus" -dict="$fuzz_root/tests/fuzz/json.dict"
done
echo "json_fuzz: ok"
