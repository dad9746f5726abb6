#!/usr/bin/env bash
# The bar on a headless mutter with XWayland: an X11 overlay at the bottom
# centre that never takes the focus, and the pill opens when the pointer (moved
# through a remote-desktop session, as another program would) rests on it.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/mutter.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/relay.sh"
begin bar_overlay_gnome
build="${1:-build/test}"
orvel="$(cd "$build" && pwd)/orvel"
built "$orvel"
built "$build/tests/orvel-fake-relay"
needs mutter dbus-daemon dbus-send xwininfo xprop import convert /usr/bin/python3

start_mutter bar_overlay_gnome "$work" || exit 1
# mutter's XWayland, and the key it made for its clients.
wait_for 20 grep -q "Using public X11 display" "$work/mutter.log"
x="$(sed -n 's/.*Using public X11 display \(:[0-9]*\),.*/\1/p' "$work/mutter.log" | head -n1)"
[ -n "$x" ] || { echo "bar_overlay_gnome: mutter started no XWayland"; exit 1; }
auth="$(ls "$run"/.mutter-Xwaylandauth.* 2>/dev/null | head -n1)"

start_fake_relay bar_overlay_gnome "$work" "$build" || exit 1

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
# The bar's window is as big as the part of its page that draws: "X Y W H".
bar_geometry() {
  local id; id="$(bar_id)"
  [ -n "$id" ] || return 1
  xwininfo -id "$id" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}'
}
# Centred on the screen's middle, its bottom 10 pixels above the screen's.
at_bottom_centre() {
  bar_geometry | awk '{ c = $1 + $3 / 2; b = $2 + $4; exit !(c >= 638 && c <= 642 && b >= 706 && b <= 712) }'
}
not_focused() {
  local id; id="$(bar_id)"
  [ -n "$id" ] && ! xprop -root _NET_ACTIVE_WINDOW | grep -qi "$(printf '0x%x' "$id")"
}
shot() { [ -n "${ORVEL_BAR_SHOTS:-}" ] && import -window root -crop 500x80+390+640 "$ORVEL_BAR_SHOTS/gnome-$1.png" 2>/dev/null; true; }
# The idle pill is 42 pixels wide, the ready one several times that.
idle_pill() { bar_geometry | awk '{ exit !($3 <= 60) }'; }
ready_pill() { bar_geometry | awk '{ exit !($3 >= 200) }' && shot hover; }

check "the bar is an X11 window at the bottom centre" wait_for 30 at_bottom_centre
check "it has not taken the focus" not_focused
check "at rest it shows the idle pill" wait_for 10 idle_pill
shot rest
# Moves the pointer from the top-left corner onto the idle pill (x 640, y 706).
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
# Then it stirs on the pill, as a hand's pointer does.
for i in range(300):
    step = 1.0 if i % 2 else -1.0
    bus.call_sync(name, path, iface, 'NotifyPointerMotionRelative', GLib.Variant('(dd)', (step, 0.0)), None, 0, -1, None)
    time.sleep(0.1)
PY
pids+=($!)
check "resting the pointer on the pill opens the ready pill" wait_for 15 ready_pill
check "and the bar still has not taken the focus" not_focused
summary
