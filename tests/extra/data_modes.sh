#!/usr/bin/env bash
# File modes of the data folder under a 022 umask: after "--try --keep" against
# the fake relay and after a normal start under Xvfb, every file there is 0600
# and every folder 0700, the history's write-ahead log included; an existing
# folder left open by an older build is tightened; stale temporary files of the
# settings' save are gone after a normal start.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
build="$(cd "${1:-build/test}" && pwd)"
orvel="$build/orvel"
relay_tool="$build/tests/orvel-fake-relay"
for p in "$orvel" "$relay_tool"; do [ -x "$p" ] || { echo "data_modes: $p not built"; exit 1; }; done
for p in Xvfb espeak-ng sox; do
  command -v "$p" >/dev/null || { echo "data_modes: $p missing (scripts/setup installs it)"; exit 1; }
done

work="$(mktemp -d)"
pids=()
xvfb_pid=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
umask 022

passed=0
failed=0
check() {  # name, then a command that must succeed
  local name="$1"; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "data_modes: FAILED: $name"; fi
}
# Prints every entry of the folder (itself included) whose mode is not private.
loose() {
  find "$1" \( \( -type f ! -perm 0600 \) -o \( -type d ! -perm 0700 \) \) -printf '%m %p\n'
}
private() { local l; l="$(loose "$1")"; [ -z "$l" ] || { echo "$l"; return 1; }; }
has() { [ -e "$1" ] || { echo "data_modes: $1 missing"; return 1; }; }

"$relay_tool" >"$work/relay.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q '^ca ' "$work/relay.out" && break; sleep 0.1; done
export VESK_RELAY_URL="$(awk '/^url /{print $2}' "$work/relay.out")"
export VESK_CA_FILE="$(awk '/^ca /{print $2}' "$work/relay.out")"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export VESK_CRED_MEMORY=1 VESK_PLATFORM=sim
unset VESK_INSTANCE_TAG
mkdir -p "$HOME"
espeak-ng -w "$work/raw.wav" "hello from orvel" && sox "$work/raw.wav" -r 16000 -c 1 -b 16 "$work/speech.wav"

# "--try --keep" in a new folder.
export VESK_DATA_DIR="$work/try"
mkdir -p "$VESK_DATA_DIR" && chmod 0755 "$VESK_DATA_DIR"  # made open, as by an older build
printf '{"account_token": "vk-modes"}' >"$VESK_DATA_DIR/config.json"
"$orvel" --try "$work/speech.wav" --keep >"$work/try.out" 2>&1
check "--try --keep ran" grep -q '^raw: ' "$work/try.out"
check "the history and its audio exist" has "$VESK_DATA_DIR/history.sqlite"
check "--try --keep leaves only private files and folders" private "$VESK_DATA_DIR"

# A normal start under Xvfb in a folder an older build left open, with the
# leftovers of a killed save.
start_xvfb data_modes "$work" 1024x600x24 || exit 1
export DISPLAY="$display" GDK_BACKEND=x11 WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
export VESK_DATA_DIR="$work/normal"
mkdir -p "$VESK_DATA_DIR" && chmod 0755 "$VESK_DATA_DIR"
printf '{}' >"$VESK_DATA_DIR/config.json"
printf '{"half' >"$VESK_DATA_DIR/config.json.tmp-Ab12Cd"
printf '{"half' >"$VESK_DATA_DIR/config.json.tmp-zz99YY"
"$orvel" >"$work/normal.out" 2>&1 &
pids+=($!)
normal_pid=$!
wal_ready() { [ -e "$VESK_DATA_DIR/history.sqlite-wal" ] && grep -qs " Orvel starting$" "$VESK_DATA_DIR/vesk.log"; }
for _ in $(seq 150); do wal_ready && break; sleep 0.2; done
sleep 1
check "the normal start made the write-ahead log" has "$VESK_DATA_DIR/history.sqlite-wal"
check "the normal start leaves only private files and folders" private "$VESK_DATA_DIR"
check "stale temporary files are gone" bash -c "! ls '$VESK_DATA_DIR' | grep -q '^config.json.tmp-'"
check "the settings stay" has "$VESK_DATA_DIR/config.json"
kill "$normal_pid" 2>/dev/null
wait "$normal_pid" 2>/dev/null

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
