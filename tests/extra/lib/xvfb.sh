# Sourced by the desktop scripts beside it: a private X server on a free display.

# start_xvfb NAME WORK SIZE: starts Xvfb with screen SIZE (e.g. 1024x600x24),
# its log in WORK/xvfb.log; sets xvfb_pid and display (":N"). Returns 1, after
# printing why under NAME, when no display came up within 5 s.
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
}
