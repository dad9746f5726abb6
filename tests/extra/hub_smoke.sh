#!/usr/bin/env bash
# The hub page in a real WebKitGTK window under Xvfb, on the real dispatcher:
# with the hub demo's data, Home with its groups and statistics, then every screen
# and Settings tab; then a first run signed in by code against the fake relay.
# With ORVEL_HUB_SHOTS set to a folder, one screenshot per step (ORVEL_HUB_DARK=1
# for the dark look).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
begin hub_smoke
build="${1:-build/test}"
tool="$build/tests/hub_smoke"
built "$tool"
needs Xvfb xwd convert

start_xvfb hub_smoke "$work" 1400x900x24 || exit 1
hold=0
[ -n "${ORVEL_HUB_SHOTS:-}" ] && { hold=700; mkdir -p "$ORVEL_HUB_SHOTS"; }

# One run of the tool with its arguments; screenshots as the steps show.
run() {
  local mode="$1"; shift
  timeout 120 "$tool" --hold "$hold" "$@" >"$work/out.log" 2>"$work/err.log" &
  tool_pid=$!
  pids+=("$tool_pid")
  local taken=""
  while kill -0 "$tool_pid" 2>/dev/null; do
    if [ -n "${ORVEL_HUB_SHOTS:-}" ]; then
      for name in $(sed -n 's/^shown: //p' "$work/out.log"); do
        case " $taken " in *" $name "*) continue ;; esac
        taken="$taken $name"
        sleep 0.3
        xwd -root -silent -display "$display" >"$work/shot.xwd" && convert "$work/shot.xwd" "$ORVEL_HUB_SHOTS/$mode-$name.png"
      done
    fi
    sleep 0.1
  done
  local status=0
  wait "$tool_pid" || status=$?
  if [ "$status" -ne 0 ] || ! grep -q "every step passed" "$work/out.log"; then
    echo "hub_smoke $mode: FAILED ($status)"; cat "$work/out.log"; tail -20 "$work/err.log"
    return 1
  fi
  echo "hub_smoke $mode: $(sed -n 's/^shown: //p' "$work/out.log" | tr '\n' ' ')"
}

# The dark look's window edge: the window is what is not black on the black root;
# its left and top 4 px (the rail and the title bar) hold no light pixel, so GTK
# drew no light frame around the page.
dark_edge() {
  timeout 120 "$tool" --dark --hold 60000 >"$work/dark.log" 2>"$work/dark.err" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 300); do grep -q "^shown: home" "$work/dark.log" && break; sleep 0.1; done
  sleep 1
  xwd -root -silent -display "$display" >"$work/dark.xwd" && convert "$work/dark.xwd" "$work/dark.png"
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  [ -n "${ORVEL_HUB_SHOTS:-}" ] && cp "$work/dark.png" "$ORVEL_HUB_SHOTS/dark-edge.png"
  local w h x y
  read -r w h x y < <(convert "$work/dark.png" -fuzz 3% -trim -format "%w %h %X %Y" info:)
  local left top
  left=$(convert "$work/dark.png" -crop "4x$((h - 40))+$((x))+$((y + 20))" +repage -colorspace Gray -format "%[fx:maxima]" info:)
  top=$(convert "$work/dark.png" -crop "$((w - 40))x4+$((x + 20))+$((y))" +repage -colorspace Gray -format "%[fx:maxima]" info:)
  if awk -v a="$left" -v b="$top" 'BEGIN { exit !(a < 0.4 && b < 0.4) }'; then
    echo "hub_smoke dark edge: no light frame (brightest $left left, $top top)"
  else
    echo "hub_smoke dark edge: FAILED, a light frame at the window's edge (brightest $left left, $top top, window ${w}x${h}+$x+$y)"
    return 1
  fi
}

run screens ${ORVEL_HUB_DARK:+--dark} || failed=$((failed + 1))
run signin --signin || failed=$((failed + 1))
dark_edge || failed=$((failed + 1))
if [ "$failed" -ne 0 ]; then echo "$((3 - failed)) passed, $failed failed"; exit 1; fi
echo "3 passed, 0 failed"
