#!/usr/bin/env bash
# Builds libFuzzer targets for the release manifest's check and the minisign
# parser and runs each over its seed corpus for a short while
# (ORVEL_FUZZ_SECONDS each, default 15).
# Usage: update_fuzz.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/fuzz.sh"
seconds="${ORVEL_FUZZ_SECONDS:-15}"
fuzz_setup update_fuzz "${1:-$here/../../build/test}/fuzz" || exit 1
fuzz_build manifest_fuzz "-licuuc -licui18n -licudata -lsodium" src/update/manifest.cpp src/base/file.cpp src/base/json.cpp \
  src/base/semver.cpp src/base/unicode.cpp src/text/regex.cpp src/webshell/updater_minisign.cpp src/webshell/updater_rules.cpp \
  tests/fuzz/manifest_fuzz.cpp
fuzz_build minisign_fuzz "-lsodium" src/webshell/updater_minisign.cpp tests/fuzz/minisign_fuzz.cpp
fuzz_run manifest_fuzz "$seconds" corpus_manifest
fuzz_run minisign_fuzz "$seconds" corpus_minisign
echo "update_fuzz: ok"
