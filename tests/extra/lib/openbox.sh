# Sourced by the desktop scripts that need a window manager: openbox on $DISPLAY,
# focusing new windows and binding no keys or buttons of its own.

# start_openbox WORK: writes its settings to WORK/rc.xml, starts it and sets openbox_pid.
start_openbox() {
  local work="$1"
  cat >"$work/rc.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <keyboard></keyboard>
  <mouse></mouse>
</openbox_config>
EOF
  openbox --config-file "$work/rc.xml" >"$work/openbox.log" 2>&1 &
  openbox_pid=$!
}
