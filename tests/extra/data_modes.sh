#!/usr/bin/env bash
# File modes of the data folder under a 022 umask, in folders the person keeps
# open (0755): after "--try --keep" (a failed row, so the history and its
# write-ahead log exist) and after a normal start under Xvfb, every file there is
# 0600 and every folder in it 0700, while the folder itself keeps its mode and
# the log says it is open; the normal start also removes the stale temporary
# files of a killed settings save.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
begin data_modes
build="${1:-build/test}"
orvel="$(cd "$build" && pwd)/orvel"
built "$orvel"
needs Xvfb espeak-ng sox

umask 022

# Succeeds when the folder holds only 0600 files (the reopen socket among them)
# and 0700 folders, and itself kept 0755 with a log line naming it; prints the others.
private() {
  local loose
  [ "$(stat -c %a "$1")" = 755 ] || { echo "$1 is $(stat -c %a "$1")"; return 1; }
  grep -qF "data folder $1 is open to others (mode 0755)" "$1/vesk.log" || { echo "no log line for $1"; return 1; }
  loose="$(find "$1" -mindepth 1 \( \( \( -type f -o -type s \) ! -perm 0600 \) -o \( -type d ! -perm 0700 \) -o ! \( -type f -o -type d -o -type s \) \) -printf '%m %y %p\n')"
  [ -z "$loose" ] || { echo "$loose"; return 1; }
}
open_folder() { mkdir -p "$1" && chmod 0755 "$1"; }

own_home "$work"
export VESK_CRED_MEMORY=1 VESK_PLATFORM=sim VESK_RELAY_URL="https://127.0.0.1:9"
unset VESK_INSTANCE_TAG DISPLAY
espeak-ng -w "$work/raw.wav" "hello from orvel" && sox "$work/raw.wav" -r 16000 -c 1 -b 16 "$work/speech.wav"

# "--try --keep" without a key keeps the recording and stores a failed row.
export VESK_DATA_DIR="$work/try"
open_folder "$VESK_DATA_DIR"
"$orvel" --try "$work/speech.wav" --keep >"$work/try.out" 2>&1
check "--try --keep failed for want of a key" grep -qx "error: speech service: not signed in" "$work/try.out"
for f in history.sqlite history.sqlite-wal config.json; do
  check "--try --keep made $f" test -f "$VESK_DATA_DIR/$f"
done
check "--try --keep kept the recording" bash -c "ls '$VESK_DATA_DIR/audio/'*.wav >/dev/null"
check "--try --keep leaves only private files and folders" private "$VESK_DATA_DIR"

# A normal start, with the leftovers of a killed save.
start_xvfb data_modes "$work" 1024x600x24 || exit 1
export VESK_DATA_DIR="$work/normal"
open_folder "$VESK_DATA_DIR"
printf '{"half' >"$VESK_DATA_DIR/config.json.tmp-Ab12Cd"
"$orvel" >"$work/normal.out" 2>&1 &
pids+=($!)
normal_pid=$!
check "the normal start logs Orvel starting" wait_for 20 grep -qs " Orvel starting$" "$VESK_DATA_DIR/vesk.log"
check "the normal start saved the settings" wait_for 10 test -f "$VESK_DATA_DIR/config.json"
sleep 2  # the first window and its page come up
check "the normal start still runs" kill -0 "$normal_pid"
for f in instance.lock vesk.log; do
  check "the normal start made $f" test -f "$VESK_DATA_DIR/$f"
done
check "the stale temporary file is gone" test ! -e "$VESK_DATA_DIR/config.json.tmp-Ab12Cd"
check "the normal start leaves only private files and folders" private "$VESK_DATA_DIR"
kill "$normal_pid" 2>/dev/null
wait "$normal_pid" 2>/dev/null

summary
