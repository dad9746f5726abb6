#!/usr/bin/env bash
# The real Orvel's hot keys beside real X clients under Xvfb with openbox: with
# Orvel stopped by SIGSTOP, keys typed into an xterm arrive at once (no key of
# the person's waits on Orvel), and Orvel works on after SIGCONT; the shortcut
# capture, driven with xdotool in the hub window (Settings, General, Change on
# a shortcut row, the chord, Save), saves Ctrl+Shift+P, F8 and Ctrl+F24 (the
# keymap has no F24: xdotool maps a spare key code to it for the press). The
# page's buttons are found on the accessibility bus, where WebKit shows them
# with their place on the screen. With ORVEL_KEYS_SHOTS set to a folder, a
# screenshot of each capture before Save.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/openbox.sh"
begin desktop_keys_clients
build="${1:-build/test}"
orvel="$(cd "$build" && pwd)/orvel"
built "$orvel"
needs Xvfb xwininfo xprop openbox xdotool xterm xwd convert /usr/bin/python3
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "$script: run it inside tests/support/with-services"; exit 1; }

start_xvfb "$script" "$work" 1280x800x24 || exit 1
own_home "$work"
export VESK_CRED_MEMORY=1 VESK_RELAY_URL="https://127.0.0.1:9" VESK_FORCE_KEYS=1 VESK_DATA_DIR="$work/data"
unset VESK_INSTANCE_TAG
# Settled and signed in (the memory credential store starts from the file's
# token): the hub opens on Home, not on the setup or the sign-in.
mkdir -p "$VESK_DATA_DIR" && printf '{"onboarding": "done", "account_token": "vk-test"}' >"$VESK_DATA_DIR/config.json"
start_openbox "$work"
pids+=("$openbox_pid")
check "openbox runs" wait_for 10 sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window"

logged() { grep -qsF -- "$1" "$VESK_DATA_DIR/vesk.log"; }
"$orvel" >"$work/orvel.out" 2>&1 &
pid=$!
pids+=("$pid")
check "the tap is installed" wait_for 20 logged "hooks installed: event tap on"
check "the bar shows" wait_for 15 sh -c "xwininfo -root -tree | grep -qF '\"Orvel bar\"'"

# Stopped, Orvel holds up no key of the person's: a grab of every key would
# freeze the keyboard until Orvel answered it.
xterm -title Typed -geometry 60x6+40+40 -e sh -c "read -r line && printf '%s' \"\$line\" >'$work/typed'" &
xterm_pid=$!
pids+=("$xterm_pid")
term_in_front() {
  local id
  id="$(xdotool search --name '^Typed$' | head -n1)"
  [ -n "$id" ] && [ "$(xdotool getactivewindow 2>/dev/null)" = "$id" ]
}
check "the xterm is in front" wait_for 10 term_in_front
typed_is() { [ "$(cat "$work/typed" 2>/dev/null)" = "$1" ]; }
kill -STOP "$pid"
xdotool type --delay 30 xyz
xdotool key Return
check "with Orvel stopped, xyz typed into the xterm arrives at once" wait_for 3 typed_is xyz
kill -CONT "$pid"
kill "$xterm_pid" 2>/dev/null
wait "$xterm_pid" 2>/dev/null

# The hub window of the running Orvel: a second start maps it. The captures
# below come from the tap's key stream, so they show the tap working on too.
map_states() {
  xwininfo -root -tree | grep -F '"Orvel": ("orvel"' | awk '{print $1}' | while read -r id; do
    xwininfo -id "$id" | awk -F': *' '/Map State/ {print $2}'
  done
}
check "after SIGCONT Orvel works on: a second start ends with 0" timeout 10 "$orvel"
hub_viewable() { map_states | grep -qx IsViewable; }
check "and maps the hub" wait_for 10 hub_viewable

cat >"$work/button.py" <<'PY'
# [--enabled] NAME [ROW]: prints the screen centre of the first button of this
# name in Orvel's windows (one that can be pressed, with --enabled), or of the
# first one after the text ROW when given; nothing when there is none. WebKit
# shows the page flat (a dialog's buttons and texts are its children in the
# page's order), so a row's button is the first one after the row's text.
import sys
import gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib

args = sys.argv[1:]
enabled = args[:1] == ['--enabled']
if enabled:
    args = args[1:]
name = args[0]
row = args[1] if len(args) > 1 else ''


def own_text(o):
    text = o.get_name() or ''
    if 'Text' in o.get_interfaces():
        text += ' ' + (Atspi.Text.get_text(o, 0, -1) or '')
    return text


def nodes(o, depth=0):
    if o is None or depth > 60:
        return
    yield o
    for i in range(o.get_child_count()):
        yield from nodes(o.get_child_at_index(i), depth + 1)


def find(app):
    seen_row = not row
    for o in nodes(app):
        button = o.get_role() == Atspi.Role.PUSH_BUTTON
        if not seen_row:
            seen_row = not button and row in own_text(o)
        elif button and (o.get_name() or '') == name and (not enabled or o.get_state_set().contains(Atspi.StateType.ENABLED)):
            e = o.get_extents(Atspi.CoordType.SCREEN)
            if e.width > 0 and e.height > 0:
                return e
    return None


desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is None or not (app.get_name() or '').lower().startswith('orvel'):
        continue
    try:
        e = find(app)
    except GLib.Error:
        continue
    if e is not None:
        print(e.x + e.width // 2, e.y + e.height // 2)
        break
PY
button_at() { timeout 20 /usr/bin/python3 "$work/button.py" "$@" 2>>"$work/button.err"; }
shown() { [ -n "$(button_at "$@")" ]; }
gone() { ! shown "$@"; }
# click NAME [ROW]: a click in the middle of that button.
click() {
  local at
  at="$(button_at "$@")"
  [ -n "$at" ] || return 1
  # shellcheck disable=SC2086
  xdotool mousemove $at click 1
}
stored_is() {  # config key, chord
  [ "$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], ""))' \
    "$VESK_DATA_DIR/config.json" "$1" 2>/dev/null)" = "$2" ]
}
shot() {
  [ -n "${ORVEL_KEYS_SHOTS:-}" ] || return 0
  mkdir -p "$ORVEL_KEYS_SHOTS"
  xwd -root -silent >"$work/shot.xwd" && convert "$work/shot.xwd" "$ORVEL_KEYS_SHOTS/$1.png"
}

check "the hub shows its Settings button" wait_for 30 shown Settings
check "Settings opens on General" click Settings
check "with a Change button on the hold row" wait_for 10 shown Change "Hold to talk"

# Each capture: Change on the row, the chord's keys, then Save while the dialog
# still shows. A dialog that closed on one of the keys shows no Save.
capture() {  # name, row, config key, stored chord, xdotool keys...
  local name="$1" row="$2" key="$3" chord="$4"
  shift 4
  check "$name: Change on the $row row" click Change "$row"
  check "$name: the capture dialog opens" wait_for 10 shown Cancel
  sleep 0.3
  xdotool key --delay 80 "$@"
  sleep 0.5
  shot "capture-$key"
  check "$name: the dialog stays open with the chord, its Save enabled" wait_for 5 shown --enabled Save
  check "$name: Save" click Save
  check "$name: is stored as $chord" wait_for 10 stored_is "$key" "$chord"
  check "$name: and the log says so" wait_for 5 logged "shortcut $key is now $chord"
  check "$name: the dialog closes" wait_for 10 gone Cancel
}
capture "Ctrl+Shift+P" "Hold to talk" hold_to_talk ctrl+shift+p ctrl+shift+p
capture "F8" "Paste last" paste_last f8 F8
capture "Ctrl+F24" "Copy last" copy_last ctrl+f24 ctrl+F24

kill -TERM "$pid"
wait "$pid"
status=$?
check "SIGTERM ends Orvel with status 0" test "$status" -eq 0
check "and the log says so" logged "Orvel ended"

if [ "$failed" -ne 0 ]; then
  echo "== orvel"; tail -5 "$work/orvel.out"
  echo "== accessibility"; tail -5 "$work/button.err" 2>/dev/null
  echo "== log"; tail -30 "$VESK_DATA_DIR/vesk.log" 2>/dev/null
fi
summary
