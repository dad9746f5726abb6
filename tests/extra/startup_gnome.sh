#!/usr/bin/env bash
# The program started for real on a headless mutter with no XWayland: it logs
# that the clipboard goes through a GNOME remote-desktop session, and it logs no
# missing clipboard (the condition of the bar's "can't reach the clipboard"),
# and holds the session whose clipboard it uses.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/mutter.sh"
begin startup_gnome
build="${1:-build/test}"
orvel="$(cd "$build" && pwd)/orvel"
built "$orvel"
needs mutter dbus-daemon dbus-send gdbus

start_mutter startup_gnome "$work" --no-x11 || exit 1

export XDG_RUNTIME_DIR="$run" WAYLAND_DISPLAY=wayland-orvel DBUS_SESSION_BUS_ADDRESS="$bus" GDK_BACKEND=wayland
unset DISPLAY SWAYSOCK VESK_PLATFORM VESK_INSTANCE_TAG
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export VESK_CRED_MEMORY=1 VESK_RELAY_URL="https://127.0.0.1:9" VESK_FORCE_KEYS=1
export VESK_DATA_DIR="$work/data"
mkdir -p "$HOME" "$VESK_DATA_DIR" && printf '{"onboarding": "done"}' >"$VESK_DATA_DIR/config.json"

# The hands-free shortcut's command with no Orvel running: GNOME runs it with no
# terminal, so a test notification service on the session bus must hear it, and
# it makes no data folder.
cat >"$work/notifications.py" <<'PY'
import sys
from gi.repository import Gio, GLib
xml = """<node><interface name="org.freedesktop.Notifications"><method name="Notify">
<arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
</method></interface></node>"""
iface = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
def call(conn, sender, path, name, method, params, invocation):
    a = params.unpack()
    with open(sys.argv[1], "a") as f:
        f.write("%s|%s|%s\n" % (a[0], a[3], a[4]))
    invocation.return_value(GLib.Variant("(u)", (1,)))
def bus_acquired(conn, name):
    conn.register_object("/org/freedesktop/Notifications", iface, call, None, None)
def name_acquired(conn, name):
    open(sys.argv[1] + ".ready", "w").close()
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", 0, bus_acquired, name_acquired, None)
GLib.MainLoop().run()
PY
/usr/bin/python3 "$work/notifications.py" "$work/heard" >"$work/notifications.log" 2>&1 &
pids+=($!)
wait_for 10 test -e "$work/heard.ready" || echo "startup_gnome: the notification service did not start"
not_running() {
  VESK_DATA_DIR="$work/no-data" "$orvel" --hotkey hands-free >/dev/null 2>"$work/hotkey.err"
  [ $? -eq 1 ] && grep -q "Orvel is not running" "$work/hotkey.err"
}
check "the shortcut's command with no Orvel running ends with 1" not_running
check "the notification service hears that Orvel is not running" \
  grep -qF "Orvel|Orvel is not running|Start Orvel, then use the hands-free shortcut again." "$work/heard"
check "and no data folder is made" test ! -e "$work/no-data"

# No stroke is posted, so a session under mutter's remote desktop is the clipboard's.
clipboard_session() {
  gdbus introspect --address "$bus" --dest org.gnome.Mutter.RemoteDesktop \
    --object-path /org/gnome/Mutter/RemoteDesktop/Session 2>/dev/null | grep -q "^ *node u"
}
no_session() { ! clipboard_session; }
check "no remote-desktop session before the start" no_session

"$orvel" >"$work/orvel.out" 2>&1 &
pids+=($!)
log="$VESK_DATA_DIR/vesk.log"
choice="desktop: wayland (GNOME): clipboard GNOME remote desktop, keys GNOME remote input,"
check "the session's services are logged" wait_for 30 grep -qsF "$choice" "$log"
check "the clipboard holds a remote-desktop session" wait_for 30 clipboard_session
grep -E "desktop|clipboard" "$log" | sed 's/^/  log: /'
check "no missing clipboard is logged" bash -c "! grep -qs 'the clipboard is not available\|remote-desktop clipboard failed' '$log'"
summary
