# Sourced by the desktop scripts beside it: a private X server on a free display.

# start_xvfb NAME WORK SIZE: starts Xvfb with screen SIZE (e.g. 1024x600x24),
# its log in WORK/xvfb.log; sets xvfb_pid and display (":N") and exports what
# programs started later need to use it (X11 GTK, no compositing, software GL).
# Returns 1, after printing why under NAME, when no display came up within 5 s.
start_xvfb() {
  local name="$1" work="$2" size="$3"
  # Xvfb picks a free display number and writes it to the fd given.
  exec {xvfb_display_fd}<>"$work/display"
  Xvfb -displayfd "$xvfb_display_fd" -screen 0 "$size" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do
    [ -s "$work/display" ] && break
    sleep 0.1
  done
  display=":$(head -n1 "$work/display")"
  if [ "$display" = ":" ]; then
    echo "$name: Xvfb did not start"
    cat "$work/xvfb.log"
    return 1
  fi
  export DISPLAY="$display" GDK_BACKEND=x11 WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
}

# own_home WORK: a home folder of its own under WORK, with its XDG data and config
# folders, so nothing of the person's is read or written.
own_home() {
  export HOME="$1/home" XDG_DATA_HOME="$1/home/.local/share" XDG_CONFIG_HOME="$1/home/.config"
  mkdir -p "$HOME"
}

# screenshot_spread PNG: a screenshot of the whole display into PNG (and a copy to
# $ORVEL_SMOKE_SHOT when set); prints the spread of its grey levels (x1000).
screenshot_spread() {
  xwd -root -silent -display "$display" >"$1.xwd" && convert "$1.xwd" "$1" || return 1
  [ -n "${ORVEL_SMOKE_SHOT:-}" ] && cp "$1" "$ORVEL_SMOKE_SHOT"
  convert "$1" -colorspace Gray -format "%[fx:standard_deviation*1000]" info:
}

# is_blank SPREAD: whether a screenshot with that spread shows nothing drawn.
is_blank() { awk -v s="$1" 'BEGIN { exit !(s < 5) }'; }
