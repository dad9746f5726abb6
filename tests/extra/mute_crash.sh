#!/usr/bin/env bash
# "Mute other audio" survives a crash: on a private PulseAudio, a hands-free
# dictation mutes the default output and leaves a record in the data folder;
# Orvel killed with SIGKILL leaves the output muted; the next start unmutes it,
# logs it and drops the record. An output the person unmuted meanwhile is left alone.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/pulse.sh"
begin mute_crash
build="${1:-build/test}"
orvel="$(cd "$build" && pwd)/orvel"
built "$orvel"
needs Xvfb pulseaudio pactl
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "mute_crash: run it inside tests/support/with-services"; exit 1; }

start_xvfb mute_crash "$work" 1280x800x24 || exit 1
start_pulse mute_crash "$work" "module-null-sink sink_name=orvel_out" "module-null-source source_name=orvel_mic" || exit 1
on_exit=stop_pulse
pactl set-default-sink orvel_out
pactl set-default-source orvel_mic
own_home "$work"
export VESK_CRED_MEMORY=1 VESK_RELAY_URL="https://127.0.0.1:9" VESK_DATA_DIR="$work/data"
unset VESK_INSTANCE_TAG
mkdir -p "$VESK_DATA_DIR"
# An own key, so that a press records (the relay is not there).
printf '{"onboarding": "done", "mute_while_talking": true, "sounds": false, "account_token": "vk-mute"}' \
  >"$VESK_DATA_DIR/config.json"
record="$VESK_DATA_DIR/muted.json"

sink_muted() { pactl get-sink-mute orvel_out | grep -q "yes"; }
sink_audible() { pactl get-sink-mute orvel_out | grep -q "no"; }
up() { [ -S "$VESK_DATA_DIR/instance.sock" ] && grep -qs "hooks installed" "$VESK_DATA_DIR/vesk.log"; }
start() {
  "$orvel" >>"$work/orvel.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_for 20 up
}
logged() { grep -q "$1" "$VESK_DATA_DIR/vesk.log"; }

check "the output is audible" sink_audible
check "Orvel comes up" start
check "a hands-free dictation starts" "$orvel" --hotkey hands-free
check "it mutes the output" wait_for 10 sink_muted
check "with a record naming it" grep -q '"orvel_out"' "$record"
kill -9 "$pid"
wait "$pid" 2>/dev/null
sleep 0.5
check "killed, Orvel leaves the output muted" sink_muted
rm -f "$VESK_DATA_DIR/instance.sock"
check "the next start comes up" start
check "and unmutes the output" wait_for 10 sink_audible
check "and says so" wait_for 5 logged "mute: an earlier run ended with output orvel_out muted; unmuted it"
check "the record is gone" test ! -e "$record"

check "another dictation mutes it again" "$orvel" --hotkey hands-free
check "muted" wait_for 10 sink_muted
kill -9 "$pid"
wait "$pid" 2>/dev/null
pactl set-sink-mute orvel_out 0  # the person unmuted it meanwhile
rm -f "$VESK_DATA_DIR/instance.sock"
check "a start after that comes up" start
check "leaves the audible output alone and says so" wait_for 5 logged "orvel_out muted; it was not muted now"
check "it stays audible" sink_audible
check "and the record is gone" test ! -e "$record"
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
summary
