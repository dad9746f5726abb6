#!/usr/bin/env bash
# The bar on a headless sway: a layer-shell overlay at the bottom centre of the
# output, on every workspace, that never takes the keyboard from the window the
# person works in and is no window of sway's tree; a virtual pointer resting on
# the pill opens the ready pill, and a click on the finish button of a hands-free
# dictation ends it.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/pulse.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/relay.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/sway.sh"
begin bar_overlay_wayland
build="${1:-build/test}"
orvel="$(cd "$build" && pwd)/orvel"
entry="$(cd "$build" && pwd)/tests/linux_entry"
pointer="$(cd "$build" && pwd)/tests/wl_pointer"
for f in "$orvel" "$entry" "$pointer" "$build/tests/orvel-fake-relay"; do built "$f"; done
needs sway swaymsg grim convert python3 wtype pulseaudio pactl

# A microphone for the dictation; its server stays, the folders below are sway's.
mkdir -p "$work/sound"
start_pulse bar_overlay_wayland "$work/sound" "module-null-source source_name=orvel_mic" || exit 1
pids+=("$pulse_pid")
start_sway bar_overlay_wayland "$work" 'output HEADLESS-1 bg #3080c0 solid_color' || exit 1

unset DISPLAY VESK_PLATFORM VESK_INSTANCE_TAG WEBKIT_DISABLE_COMPOSITING_MODE
export LIBGL_ALWAYS_SOFTWARE=1
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export VESK_CRED_MEMORY=1 VESK_FORCE_KEYS=1
mkdir -p "$HOME"
# A healthy relay, so the bar rests on its idle pill.
start_fake_relay bar_overlay_wayland "$work" "$build" || exit 1

# The names of sway's windows, and the focused one.
windows() { swaymsg -t get_tree | python3 -c '
import json, sys
def walk(n):
    if n.get("pid"): print(("*" if n.get("focused") else " ") + str(n.get("name")))
    for c in n.get("nodes", []) + n.get("floating_nodes", []): walk(c)
walk(json.load(sys.stdin))'; }
entry_focused() { windows | grep -qx '\*peer entry'; }
no_bar_window() { ! windows | grep -q 'Orvel bar'; }
# Something is drawn at the bottom centre (the pill) and nothing above it.
pill_shown() {
  grim "$work/shot.png" || return 1
  [ -n "${ORVEL_BAR_SHOTS:-}" ] && cp "$work/shot.png" "$ORVEL_BAR_SHOTS/$1.png"
  local bottom rest
  bottom="$(convert "$work/shot.png" -crop 400x60+440+650 -colorspace Gray -format '%[fx:standard_deviation*1000]' info:)"
  rest="$(convert "$work/shot.png" -crop 660x240+310+400 -colorspace Gray -format '%[fx:standard_deviation*1000]' info:)"
  awk -v b="$bottom" -v r="$rest" 'BEGIN { exit !(b > 20 && r < 5) }'
}

"$entry" --title "peer entry" --out "$work/entry.txt" &
pids+=($!)
check "the entry is focused" wait_for 10 entry_focused
swaymsg -q workspace 2 && swaymsg -q workspace 1

export VESK_DATA_DIR="$work/data"
mkdir -p "$VESK_DATA_DIR" && printf '{"onboarding": "done", "account_token": "vk-test"}' >"$VESK_DATA_DIR/config.json"
"$orvel" >"$work/orvel.out" 2>&1 &
pids+=($!)
check "Orvel starts" wait_for 20 grep -qs "hooks installed: event tap on" "$VESK_DATA_DIR/vesk.log"
sleep 3
check "the entry keeps the focus" entry_focused
check "the bar is no window of sway's" no_bar_window
check "the pill shows at the bottom centre" wait_for 10 pill_shown workspace-1
swaymsg -q workspace 2
check "and on another workspace" wait_for 10 pill_shown workspace-2
swaymsg -q workspace 1
check "the entry still has the focus" entry_focused

# Width (pixels) of what is drawn over the entry's white along a row through
# both the idle and the ready pill.
pill_width() {
  grim "$work/pill.png" || return 1
  [ -n "${ORVEL_BAR_SHOTS:-}" ] && cp "$work/pill.png" "$ORVEL_BAR_SHOTS/$1.png"
  convert "$work/pill.png" -crop 1280x1+0+706 +repage -fuzz 10% -fill white -opaque white \
    -fill black +opaque white -negate -format '%[fx:mean*1280]' info:
}
idle() { local w; w="$(pill_width rest)"; [ -n "$w" ] && awk -v w="$w" 'BEGIN { exit !(w > 20 && w < 60) }'; }
check "at rest the pill is the idle one" wait_for 10 idle
# The pointer stays while the pill is looked at: sway takes the pointer off every
# surface when the last pointer device goes.
"$pointer" 1280 720 move:640,706 wait:200 move:641,706 wait:200 move:640,706 wait:30000 >"$work/pointer.log" 2>&1 &
resting=$!
pids+=("$resting")
ready() { local w; w="$(pill_width hover)"; [ -n "$w" ] && awk -v w="$w" 'BEGIN { exit !(w > 200) }'; }
check "the virtual pointer on the pill opens the ready pill" wait_for 10 ready
check "and the entry keeps the focus" entry_focused
kill "$resting" 2>/dev/null
wait "$resting" 2>/dev/null
"$pointer" 1280 720 move:640,706 wait:300 move:100,100 wait:30000 >>"$work/pointer.log" 2>&1 &
resting=$!
pids+=("$resting")
check "the ready pill closes when the pointer leaves it" wait_for 10 idle
kill "$resting" 2>/dev/null
wait "$resting" 2>/dev/null

# A hands-free dictation (its chord pressed as another program types it), then a
# click on the listening pill's finish button: the rightmost accent-coloured
# pixel of the row through the pill's middle is the button's right edge.
"$pointer" 1280 720 move:100,100 >>"$work/pointer.log" 2>&1
wtype -M ctrl -M logo -k space -m logo -m ctrl
check "the hands-free chord starts a dictation into the entry" wait_for 10 grep -qs " start: " "$VESK_DATA_DIR/vesk.log"
finish_x() {
  grim "$work/live.png" || return 1
  [ -n "${ORVEL_BAR_SHOTS:-}" ] && cp "$work/live.png" "$ORVEL_BAR_SHOTS/listening.png"
  convert "$work/live.png" -crop 1280x1+0+693 +repage -fuzz 10% -fill red -opaque '#d9ff5c' -fill black +opaque red \
    txt:- | awk -F'[,:]' '/#FF0000/ {x=$1} END {if (x) print x - 11}'
}
has_finish() { [ -n "$(finish_x)" ]; }
check "the listening pill shows its finish button" wait_for 10 has_finish
x="$(finish_x)"
"$pointer" 1280 720 "move:${x:-0},693" wait:300 "move:$((${x:-0} + 1)),693" wait:300 click wait:200 >>"$work/pointer.log" 2>&1
check "a click on it ends the dictation" wait_for 10 grep -qs " stop: " "$VESK_DATA_DIR/vesk.log"
check "and the entry kept the focus throughout" entry_focused
summary
