# Sourced by the scripts that need a Wayland desktop: a headless sway.

# start_sway NAME WORK [CONFIG_LINE...]: a headless sway with one 1280x720 output
# and no XWayland (and the config lines given), its runtime folder WORK/run and
# log WORK/sway.log; adds it to $pids, sets run and sock, and exports what its
# clients need. Returns 1, after printing why under NAME, when it did not start.
start_sway() {
  local name="$1" work="$2"
  shift 2
  chmod 755 "$work"  # sway's user reaches its runtime folder through it
  run="$work/run"
  mkdir -p "$run" && chmod 700 "$run"
  printf 'output HEADLESS-1 resolution 1280x720\nxwayland disable\n' >"$work/sway.cfg"
  local line
  for line in "$@"; do printf '%s\n' "$line" >>"$work/sway.cfg"; done
  local as_sway=()
  # sway refuses root.
  if [ "$(id -u)" = 0 ]; then
    chown 65534:65534 "$run" "$work/sway.cfg"
    as_sway=(setpriv --reuid=65534 --regid=65534 --clear-groups --pdeathsig=TERM)
  fi
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$run" HOME="$run" WLR_BACKENDS=headless \
    WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman "${as_sway[@]}" sway -c "$work/sway.cfg" >"$work/sway.log" 2>&1 &
  pids+=($!)
  sock=""
  for _ in $(seq 100); do
    sock="$(ls "$run"/sway-ipc.* 2>/dev/null | head -n1)"
    [ -n "$sock" ] && [ -S "$run/wayland-1" ] && break
    sleep 0.1
  done
  [ -n "$sock" ] || { echo "$name: sway did not start"; cat "$work/sway.log"; return 1; }
  export XDG_RUNTIME_DIR="$run" WAYLAND_DISPLAY=wayland-1 SWAYSOCK="$sock" GDK_BACKEND=wayland
}
