#!/usr/bin/env bash
# Orvel on a desktop with a real window manager (openbox with its own default
# rc.xml, which binds Alt+Space): the default hot keys are free, a taken chord
# is reported and starts nothing, the bar is shaped to its pill without a
# compositor and whole with one, and SIGTERM and SIGINT end Orvel cleanly.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
begin desktop_keys
build="${1:-build/test}"
orvel="$(cd "$build" && pwd)/orvel"
built "$orvel"
needs Xvfb xwininfo openbox xdotool xcompmgr

start_xvfb desktop_keys "$work" 1280x800x24 || exit 1
own_home "$work"
export VESK_CRED_MEMORY=1 VESK_RELAY_URL="https://127.0.0.1:9" VESK_FORCE_KEYS=1
unset VESK_INSTANCE_TAG

# No config of our own: openbox reads its default rc.xml.
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)

logged() { grep -qsF -- "$2" "$1/vesk.log"; }
bar_id() { xwininfo -root -tree | grep -F '"Orvel bar": ("orvel"' | awk '{print $1}' | head -n1; }
# The bar window's shape as WIDTHxHEIGHT, "none" when it has none (all of it is drawn).
bar_shape() {
  local id; id="$(bar_id)"
  [ -n "$id" ] || return 1
  xwininfo -id "$id" -shape | awk '/Window shape extents:/ {sub(/[+-].*/, "", $4); print $4; found=1} END {if (!found) print "none"}'
}
shaped_to_pill() { local s; s="$(bar_shape)"; [ -n "$s" ] && [ "$s" != none ] && [ "${s%x*}" -lt 660 ] && [ "${s#*x}" -lt 100 ]; }
whole_bar() { local s; s="$(bar_shape)"; [ "$s" = none ] || [ "$s" = 660x300 ]; }
ended_cleanly() {  # pid, data folder, signal name
  wait "$1"
  local status=$?
  [ "$status" -eq 0 ] && logged "$2" "Orvel ending on $3" && logged "$2" "Orvel ended"
}

check "openbox runs" wait_for 10 sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window"

# The defaults are free under openbox.
export VESK_DATA_DIR="$work/free"
"$orvel" >/dev/null 2>"$work/free.err" &
pid=$!
pids+=($pid)
check "the tap is installed" wait_for 20 logged "$VESK_DATA_DIR" "hooks installed: event tap on"
sleep 1
check "no default chord is taken" sh -c "! grep -q 'is taken by another program' '$VESK_DATA_DIR/vesk.log'"
check "the bar shows" wait_for 15 sh -c "[ -n \"\$(xwininfo -root -tree | grep -F '\"Orvel bar\"')\" ]"
check "without a compositor the bar is shaped to its pill" wait_for 10 shaped_to_pill
xcompmgr >"$work/xcompmgr.log" 2>&1 &
comp=$!
pids+=($comp)
check "with a compositor the bar is whole again" wait_for 10 whole_bar
kill "$comp"
wait "$comp" 2>/dev/null
check "and shaped again once the compositor has gone" wait_for 10 shaped_to_pill
kill -TERM "$pid"
check "SIGTERM ends Orvel with status 0 and the log says so" ended_cleanly "$pid" "$VESK_DATA_DIR" SIGTERM

# A stored chord that the window manager holds stays as stored, is reported and starts nothing.
export VESK_DATA_DIR="$work/taken"
mkdir -p "$VESK_DATA_DIR"
printf '{"hold_to_talk": "alt+space"}' >"$VESK_DATA_DIR/config.json"
"$orvel" >/dev/null 2>"$work/taken.err" &
pid=$!
pids+=($pid)
check "the taken chord is logged by name" \
  wait_for 20 logged "$VESK_DATA_DIR" "hooks: alt+space (hold_to_talk) is taken by another program; that hot key is off"
xdotool keydown alt space
sleep 1
xdotool keyup space alt
xdotool key Escape
sleep 1
check "holding it starts no dictation" sh -c "! grep -q ' start: ' '$VESK_DATA_DIR/vesk.log'"
check "and nothing is logged as pasted" sh -c "! grep -q ' pasted ' '$VESK_DATA_DIR/vesk.log'"
check "the stored chord is kept" grep -q '"hold_to_talk": "alt+space"' "$VESK_DATA_DIR/config.json"
kill -INT "$pid"
check "SIGINT ends Orvel with status 0 and the log says so" ended_cleanly "$pid" "$VESK_DATA_DIR" SIGINT

# A signal that comes while Orvel is still starting ends it too.
gone_within() {  # seconds, pid
  local until=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$until" ]; do kill -0 "$2" 2>/dev/null || return 0; sleep 0.2; done
  return 1
}
export VESK_DATA_DIR="$work/early"
"$orvel" >/dev/null 2>"$work/early.err" &
pid=$!
pids+=($pid)
sleep 0.3
kill -TERM "$pid"
check "SIGTERM during the start ends Orvel" gone_within 15 "$pid"
wait "$pid"
check "with status 0" test $? -eq 0

if [ "$failed" -ne 0 ]; then
  for f in "$work"/*.err; do echo "== $f"; tail -5 "$f"; done
  for d in free taken early; do echo "== $d log"; tail -20 "$work/$d/vesk.log" 2>/dev/null; done
fi
summary
