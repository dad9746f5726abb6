#!/usr/bin/env bash
# The bar on a headless mutter with XWayland: an X11 overlay at the bottom
# centre that never takes the focus, and the pill opens when the pointer (moved
# through a remote-desktop session, as another program would) rests on it.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
begin bar_overlay_gnome
build="${1:-build/test}"
orvel="$(cd "$build" && pwd)/orvel"
relay_tool="$(cd "$build" && pwd)/tests/orvel-fake-relay"
built "$orvel"
built "$relay_tool"
needs mutter dbus-daemon dbus-send xwininfo xprop import convert /usr/bin/python3

run="$work/run"
mkdir -p "$run" && chmod 700 "$run"
bus="unix:path=$run/bus"
env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$run" HOME="$run" \
  dbus-daemon --session --nofork --address="$bus" >"$work/bus.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$run/bus" ] && break; sleep 0.1; done
env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$run" HOME="$run" DBUS_SESSION_BUS_ADDRESS="$bus" \
  mutter --headless --wayland --virtual-monitor 1280x720 --wayland-display=wayland-orvel \
  >"$work/mutter.log" 2>&1 &
pids+=($!)
remote_desktop() {
  dbus-send --bus="$bus" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.gnome.Mutter.RemoteDesktop 2>/dev/null | grep -q "boolean true"
}
wait_for 20 remote_desktop || { echo "bar_overlay_gnome: mutter did not start"; cat "$work/mutter.log"; exit 1; }
# mutter's XWayland, and the key it made for its clients.
wait_for 20 grep -q "Using public X11 display" "$work/mutter.log"
x="$(sed -n 's/.*Using public X11 display \(:[0-9]*\),.*/\1/p' "$work/mutter.log" | head -n1)"
[ -n "$x" ] || { echo "bar_overlay_gnome: mutter started no XWayland"; exit 1; }
auth="$(ls "$run"/.mutter-Xwaylandauth.* 2>/dev/null | head -n1)"

"$relay_tool" >"$work/relay.out" 2>"$work/relay.err" &
pids+=($!)
wait_for 15 grep -q '^ca ' "$work/relay.out" || { echo "bar_overlay_gnome: the fake relay did not start"; exit 1; }
export VESK_RELAY_URL="$(awk '$1 == "url" { print $2 }' "$work/relay.out")"
export VESK_CA_FILE="$(awk '$1 == "ca" { print $2 }' "$work/relay.out")"

export XDG_RUNTIME_DIR="$run" WAYLAND_DISPLAY=wayland-orvel DBUS_SESSION_BUS_ADDRESS="$bus" DISPLAY="$x" XAUTHORITY="$auth"
export XDG_CURRENT_DESKTOP=GNOME
unset GDK_BACKEND SWAYSOCK VESK_PLATFORM VESK_INSTANCE_TAG WEBKIT_DISABLE_COMPOSITING_MODE
export LIBGL_ALWAYS_SOFTWARE=1
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export VESK_CRED_MEMORY=1 VESK_FORCE_KEYS=1
export VESK_DATA_DIR="$work/data"
mkdir -p "$HOME" "$VESK_DATA_DIR" && printf '{"onboarding": "done"}' >"$VESK_DATA_DIR/config.json"

"$orvel" >"$work/orvel.out" 2>&1 &
pids+=($!)
bar_id() { xwininfo -root -tree | grep -F '"Orvel bar"' | awk '{print $1}' | head -n1; }
at_bottom_centre() {
  local id; id="$(bar_id)"
  [ -n "$id" ] || return 1
  xwininfo -id "$id" | grep -q "Absolute upper-left X:  310" && xwininfo -id "$id" | grep -q "Absolute upper-left Y:  420"
}
not_focused() {
  local id; id="$(bar_id)"
  [ -n "$id" ] && ! xprop -root _NET_ACTIVE_WINDOW | grep -qi "$(printf '0x%x' "$id")"
}
# How much of the strip above the bar's bottom edge holds the pill's colour:
# the ready pill fills most of it, the idle one a small mark.
pill_share() {
  import -window "$(bar_id)" "$work/bar.png" 2>/dev/null || return 1
  [ -n "${ORVEL_BAR_SHOTS:-}" ] && cp "$work/bar.png" "$ORVEL_BAR_SHOTS/gnome-$1.png"
  convert "$work/bar.png" -crop 400x30+130+262 +repage -fuzz 6% -fill white -opaque '#242426' \
    -fill black +opaque white -format '%[fx:mean*1000]' info:
}
ready_pill() { local s; s="$(pill_share hover)"; [ -n "$s" ] && awk -v s="$s" 'BEGIN { exit !(s > 300) }'; }
idle_pill() { local s; s="$(pill_share rest)"; [ -n "$s" ] && awk -v s="$s" 'BEGIN { exit !(s < 100) }'; }

check "the bar is an X11 window at the bottom centre" wait_for 30 at_bottom_centre
check "it has not taken the focus" not_focused
check "at rest it shows the idle pill" wait_for 10 idle_pill
# Moves the pointer from the screen's centre onto the idle pill (x 640, y 706).
/usr/bin/python3 - "$bus" <<'PY' >"$work/pointer.log" 2>&1 &
import sys, time
from gi.repository import Gio, GLib
bus = Gio.DBusConnection.new_for_address_sync(sys.argv[1],
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
name = 'org.gnome.Mutter.RemoteDesktop'
path = bus.call_sync(name, '/org/gnome/Mutter/RemoteDesktop', name, 'CreateSession', None,
                     GLib.VariantType('(o)'), 0, -1, None).unpack()[0]
iface = name + '.Session'
bus.call_sync(name, path, iface, 'Start', None, None, 0, -1, None)
for _ in range(40):
    bus.call_sync(name, path, iface, 'NotifyPointerMotionRelative', GLib.Variant('(dd)', (-100.0, -100.0)), None, 0, -1, None)
for _ in range(64):
    bus.call_sync(name, path, iface, 'NotifyPointerMotionRelative', GLib.Variant('(dd)', (10.0, 11.0)), None, 0, -1, None)
    time.sleep(0.01)
bus.call_sync(name, path, iface, 'NotifyPointerMotionRelative', GLib.Variant('(dd)', (0.0, 2.0)), None, 0, -1, None)
time.sleep(30)
PY
pids+=($!)
check "resting the pointer on the pill opens the ready pill" wait_for 15 ready_pill
check "and the bar still has not taken the focus" not_focused
summary
