#!/usr/bin/env bash
# The tray and reopen of the real program under Xvfb, on the private session bus
# of tests/support/with-services. With no tray host the StatusNotifierItem still
# serves on the bus with its menu (com.canonical.dbusmenu), so both are called as
# a host calls them: the item's icon name, theme path and pixmap; its Activate and
# SecondaryActivate mapping the hub; the menu's items, "Start at login" writing
# and removing the autostart entry, "Open Orvel" mapping the hub, "Quit" ending with 0. Reopen: a second start
# maps the first one's hub and ends with 0 and no output; another tag runs on
# its own; garbage on the socket changes nothing. The desktop's hands-free
# shortcut: "orvel --hotkey hands-free" reaches the running one (a line in its
# log, no hub), and says so when none runs.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
begin tray_reopen
build="${1:-build/test}"
orvel="$(cd "$build" && pwd)/orvel"
built "$orvel"
needs Xvfb xwininfo gdbus python3
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "tray_reopen: run it inside tests/support/with-services"; exit 1; }

start_xvfb tray_reopen "$work" 1280x800x24 || exit 1

own_home "$work"
export VESK_CRED_MEMORY=1 VESK_RELAY_URL="https://127.0.0.1:9" VESK_DATA_DIR="$work/data"
unset VESK_INSTANCE_TAG
# A settled installation: the first-run setup would show the hub at start.
mkdir -p "$VESK_DATA_DIR" && printf '{"onboarding": "done"}' >"$VESK_DATA_DIR/config.json"
entry="$XDG_CONFIG_HOME/autostart/com.orvel.desktop.desktop"
menu_path=/MenuBar
item_path=/StatusNotifierItem

map_states() {
  xwininfo -root -tree | grep -F "\"$1\": (\"orvel\"" | awk '{print $1}' | while read -r id; do
    xwininfo -id "$id" | awk -F': *' '/Map State/ {print $2}'
  done
}
viewable() { map_states "$1" | grep -qx IsViewable; }
hidden() { [ -n "$(map_states "$1")" ] && ! viewable "$1"; }

# The bus name on which the process with this pid serves its tray menu.
bus_name_of() {
  local pid="$1" name
  for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
    if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null | grep -q "(uint32 $pid,)" &&
      gdbus call --session -t 2 --dest "$name" --object-path "$menu_path" \
        --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' >/dev/null 2>&1; then
      echo "$name"
      return 0
    fi
  done
  return 1
}
# The menu's items, one a line: id, label, toggle state (-1 for a plain item).
cat >"$work/layout.py" <<'PY'
import re, sys
text = sys.stdin.read()
for m in re.finditer(r"\((\d+), \{([^{}]*)\}, (?:@av )?\[\]\)", text):
    props = m.group(2)
    label = re.search(r"'label': <'([^']*)'>", props)
    if not label:
        continue
    state = re.search(r"'toggle-state': <(-?\d+)>", props)
    print(m.group(1), label.group(1), state.group(1) if state else -1, sep="\t")
PY
menu_items() {
  gdbus call --session -t 2 --dest "$bus" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>/dev/null | python3 "$work/layout.py"
}
menu_ready() { menu_items | grep -q .; }
item_property() {
  gdbus call --session -t 2 --dest "$bus" --object-path "$item_path" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1" 2>/dev/null
}
# The item names its menu, and an icon a host finds: the file under its theme
# path, and pixmaps for hosts that draw those.
icon_findable() {
  local name path
  [ "$(item_property Menu)" = "(<objectpath '$menu_path'>,)" ] || return 1
  name="$(item_property IconName | sed -n "s/^(<'\(.*\)'>,)$/\1/p")"
  path="$(item_property IconThemePath | sed -n "s/^(<'\(.*\)'>,)$/\1/p")"
  [ -n "$name" ] && [ -n "$path" ] && [ -s "$path/$name.png" ] && ls "$path"/hicolor/*/apps/"$name.png" >/dev/null 2>&1 &&
    item_property IconPixmap | grep -q "(22, 22, \[byte"
}
item_call() {  # method
  gdbus call --session -t 2 --dest "$bus" --object-path "$item_path" \
    --method "org.kde.StatusNotifierItem.$1" 0 0 >/dev/null
}
labels() { menu_items | cut -f2 | paste -sd'|'; }
has_labels() { [ "$(labels)" = "$1" ]; }
toggle_state() { menu_items | awk -F'\t' -v l="$1" '$2 == l {print $3}'; }
state_is() { [ "$(toggle_state "$1")" = "$2" ]; }
click() {  # label
  local id
  id="$(menu_items | awk -F'\t' -v l="$1" '$2 == l {print $1}')"
  [ -n "$id" ] || return 1
  gdbus call --session -t 2 --dest "$bus" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.Event -- "$id" clicked '<int32 0>' 0 >/dev/null
}
send_garbage() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"garbage")
s.close()' "$VESK_DATA_DIR/instance.sock"
}
start_first() {
  "$orvel" >"$work/first.out" 2>"$work/first.err" &
  first_pid=$!
  pids+=("$first_pid")
  wait_for 15 viewable "Orvel bar" && wait_for 10 bus_name_of "$first_pid" >/dev/null || return 1
  bus="$(bus_name_of "$first_pid")"
  wait_for 10 menu_ready
}

hotkey_alone() {
  "$orvel" --hotkey hands-free >"$work/hotkey.out" 2>"$work/hotkey.err"
  [ $? -eq 1 ] && [ ! -s "$work/hotkey.out" ] && grep -q "Orvel is not running" "$work/hotkey.err"
}
check "the hands-free shortcut with no Orvel running ends with 1 and says why" hotkey_alone

check "the first start comes up with its tray menu on the bus" start_first
check "the menu reads open, paste, start at login, quit" \
  wait_for 5 has_labels "Open Orvel|Paste last dictation|Start at login|Quit"
check "start at login is unchecked without the entry" state_is "Start at login" 0
check "start at login writes the autostart entry" click "Start at login"
check "the entry exists" wait_for 5 test -f "$entry"
check "and the check follows" wait_for 5 state_is "Start at login" 1
check "choosing it again removes the entry" click "Start at login"
check "the entry is gone" wait_for 5 test ! -e "$entry"
check "and the check follows" wait_for 5 state_is "Start at login" 0

check "the hub is hidden" hidden "Orvel"
check "garbage on the socket is taken" send_garbage
sleep 1
check "and changes nothing" hidden "Orvel"
toggled() {  # at least this many hands-free lines in the log
  [ "$(grep -cE "hands-free shortcut: (Start|Stop)$" "$VESK_DATA_DIR/vesk.log")" -ge "$1" ]
}
hotkey_twice() {
  # Start, then Stop (or Start again, when the first ended at once for want of a microphone).
  "$orvel" --hotkey hands-free && wait_for 10 toggled 1 && "$orvel" --hotkey hands-free && wait_for 10 toggled 2
}
check "the hands-free shortcut reaches the running Orvel each time" hotkey_twice
check "it does not show the hub" hidden "Orvel"
"$orvel" --hotkey hold >/dev/null 2>&1
check "an unknown --hotkey action ends with 2" test $? -eq 2
VESK_INSTANCE_TAG=b "$orvel" >/dev/null 2>&1 &
tagged_pid=$!
pids+=("$tagged_pid")
check "a start with another tag runs on its own" wait_for 15 test -S "$VESK_DATA_DIR/instanceb.sock"
sleep 1
check "and keeps running" kill -0 "$tagged_pid"
check "without showing the first one's hub" hidden "Orvel"
kill "$tagged_pid" 2>/dev/null
wait "$tagged_pid" 2>/dev/null

second_start() {
  local log_before status
  log_before="$(cat "$VESK_DATA_DIR/vesk.log")"
  timeout 5 "$orvel" >"$work/second.out" 2>&1
  status=$?
  [ "$status" -eq 0 ] && [ ! -s "$work/second.out" ] && [ "$(cat "$VESK_DATA_DIR/vesk.log")" = "$log_before" ]
}
# The running Orvel may log a line of its own meanwhile; a second start that writes
# anything would change the log on every try.
second_start_quiet() {
  for _ in 1 2 3; do
    second_start && return 0
    sleep 1
  done
  return 1
}
check "a second start ends with 0, writing nothing" second_start_quiet
check "and maps the first one's hub" wait_for 10 viewable "Orvel"
kill "$first_pid" 2>/dev/null
wait "$first_pid" 2>/dev/null

# Killed, the first left its socket file behind: the next holder replaces it.
check "the killed run's socket file stays" test -S "$VESK_DATA_DIR/instance.sock"
check "a new first start comes up" start_first
check "its hub is hidden" wait_for 5 hidden "Orvel"
check "the item's icon is one a host finds" icon_findable
check "the item's Activate (a click on the icon) maps the hub" item_call Activate
check "the hub is viewable" wait_for 10 viewable "Orvel"
click "Quit"
wait "$first_pid"
check "quit ends the program with 0" test $? -eq 0

check "a third start comes up" start_first
check "its hub is hidden" wait_for 5 hidden "Orvel"
check "the item's SecondaryActivate (a middle click) maps the hub" item_call SecondaryActivate
check "the hub is viewable" wait_for 10 viewable "Orvel"
kill "$first_pid" 2>/dev/null
wait "$first_pid" 2>/dev/null
check "a fourth start comes up" start_first
check "its hub is hidden" wait_for 5 hidden "Orvel"
check "open maps the hub" click "Open Orvel"
check "the hub is viewable" wait_for 10 viewable "Orvel"
click "Quit"
wait "$first_pid"
check "quit ends the program with 0" test $? -eq 0

if [ "$failed" -ne 0 ]; then
  for f in "$work"/*.err; do echo "== $f"; tail -5 "$f"; done
fi
summary
