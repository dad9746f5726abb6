#!/usr/bin/env bash
# The tray under a StatusNotifier host (a watcher stand-in on the private session
# bus): Orvel registers its item, shows no XEmbed icon then, and the host finds
# the icon the item names and shows the hub through the item's Activate.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
begin tray_host
build="${1:-build/test}"
orvel="$(cd "$build" && pwd)/orvel"
watcher="$(cd "$(dirname "${BASH_SOURCE[0]}")/../support/tray" && pwd)/sni_watcher.py"
built "$orvel"
needs Xvfb xwininfo gdbus /usr/bin/python3
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "tray_host: run it inside tests/support/with-services"; exit 1; }

start_xvfb tray_host "$work" 1280x800x24 || exit 1
own_home "$work"
export VESK_CRED_MEMORY=1 VESK_RELAY_URL="https://127.0.0.1:9" VESK_DATA_DIR="$work/data"
unset VESK_INSTANCE_TAG
mkdir -p "$VESK_DATA_DIR" && printf '{"onboarding": "done"}' >"$VESK_DATA_DIR/config.json"

/usr/bin/python3 "$watcher" "$work/items" &
pids+=($!)
watched() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher | grep -q true
}
check "the host's watcher is on the bus" wait_for 10 watched

"$orvel" >"$work/orvel.out" 2>&1 &
pid=$!
pids+=("$pid")
registered() { grep -qx "org.kde.StatusNotifierItem-$pid-1" "$work/items" 2>/dev/null; }
check "Orvel registers its item with the host" wait_for 15 registered
item="org.kde.StatusNotifierItem-$pid-1"
prop() {
  gdbus call --session -t 2 --dest "$item" --object-path /StatusNotifierItem \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1" 2>/dev/null | sed -n "s/^(<'\\(.*\\)'>,)$/\\1/p"
}
findable() {
  local name path
  name="$(prop IconName)"
  path="$(prop IconThemePath)"
  [ -n "$name" ] && [ -s "$path/$name.png" ]
}
check "the icon it names is under its theme path" findable
check "it says it is active" test "$(prop Status)" = Active
xembed_icon() { xwininfo -root -tree | grep -q '"main")'; }
sleep 1
check "with a host there is no XEmbed icon" test ! "$(xembed_icon && echo yes)"
map_states() {
  xwininfo -root -tree | grep -F "\"$1\": (\"orvel\"" | awk '{print $1}' | while read -r id; do
    xwininfo -id "$id" | awk -F': *' '/Map State/ {print $2}'
  done
}
viewable() { map_states "$1" | grep -qx IsViewable; }
check "the hub is hidden at first" test ! "$(viewable Orvel && echo yes)"
activate() {
  gdbus call --session -t 2 --dest "$item" --object-path /StatusNotifierItem \
    --method org.kde.StatusNotifierItem.Activate 10 10 >/dev/null
}
check "the host's click (Activate) shows the hub" activate
check "the hub is viewable" wait_for 10 viewable "Orvel"
grep -q "no StatusNotifier host" "$VESK_DATA_DIR/vesk.log"
check "the log does not say the host is missing" test $? -ne 0
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
summary
