# Sourced by the scripts that need GNOME's compositor: a headless mutter.

# start_mutter NAME WORK [MUTTER_OPTION...]: a session bus and a headless mutter
# on it with one 1280x720 virtual monitor and the Wayland display
# "wayland-orvel" (plus the options given, e.g. --no-x11), their logs in WORK;
# adds both to $pids and sets run and bus. Returns 1, after printing why under
# NAME, when mutter's remote desktop does not answer within 20 s.
start_mutter() {
  local name="$1" work="$2"
  shift 2
  run="$work/run"
  mkdir -p "$run" && chmod 700 "$run"
  bus="unix:path=$run/bus"
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$run" HOME="$run" \
    dbus-daemon --session --nofork --address="$bus" >"$work/bus.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$run/bus" ] && break; sleep 0.1; done
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$run" HOME="$run" DBUS_SESSION_BUS_ADDRESS="$bus" \
    mutter --headless --wayland "$@" --virtual-monitor 1280x720 --wayland-display=wayland-orvel \
    >"$work/mutter.log" 2>&1 &
  pids+=($!)
  wait_for 20 mutter_remote_desktop || { echo "$name: mutter did not start"; cat "$work/mutter.log"; return 1; }
}

mutter_remote_desktop() {
  dbus-send --bus="$bus" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.gnome.Mutter.RemoteDesktop 2>/dev/null | grep -q "boolean true"
}
