#!/usr/bin/env bash
# The polish page in a real WebKitGTK window under Xvfb: loads from orvel://,
# shows a handed-over selection, shows the result of a polish round trip, and
# the demo's box sits at (-20000, -20000).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
begin polish_smoke
build="${1:-build/test}"
tool="$build/tests/polish_smoke"
built "$tool"
needs Xvfb xwd convert

start_xvfb polish_smoke "$work" 1024x600x24 || exit 1
export VESK_DATA_DIR="$work/data"

timeout 90 "$tool" --hold 3 >"$work/out.log" 2>"$work/err.log" &
tool_pid=$!
pids+=("$tool_pid")
ok=""
for _ in $(seq 800); do
  if grep -q "round trip answered" "$work/out.log"; then ok=1; break; fi
  kill -0 "$tool_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$ok" ]; then
  sleep 1
  spread="$(screenshot_spread "$work/shot.png")"
  if is_blank "$spread"; then
    echo "polish_smoke: the screenshot is blank (spread $spread)"; failed=$((failed + 1))
  else
    echo "polish_smoke: on screen, screenshot spread $spread"; passed=$((passed + 1))
  fi
else
  echo "polish_smoke: on-screen page FAILED"; tail -n 20 "$work/out.log" "$work/err.log"; failed=$((failed + 1))
fi
wait "$tool_pid" 2>/dev/null || true

if timeout 90 "$tool" --demo >"$work/demo.log" 2>"$work/demo.err" &&
   grep -q "demo at -20000,-20000 visible 1" "$work/demo.log"; then
  echo "polish_smoke: demo box off-screen"; passed=$((passed + 1))
else
  echo "polish_smoke: demo FAILED"; tail -n 20 "$work/demo.log" "$work/demo.err"; failed=$((failed + 1))
fi
summary
