#!/usr/bin/env bash
# The bar page in a real WebKitGTK window under Xvfb: loads from orvel://, takes
# a pushed view, answers a command round trip, and shows something on screen.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
begin webshell_smoke
build="${1:-build/test}"
tool="$build/tests/webshell_smoke"
built "$tool"
needs Xvfb xwd convert

start_xvfb webshell_smoke "$work" 1024x600x24 || exit 1

export VESK_DATA_DIR="$work/data"
timeout 60 "$tool" --hold 3 >"$work/out.log" 2>"$work/err.log" &
tool_pid=$!
pids+=("$tool_pid")

# Take the screenshot while the window is held up.
ok=""
for _ in $(seq 400); do
  if grep -q "round trip answered" "$work/out.log"; then ok=1; break; fi
  kill -0 "$tool_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$ok" ]; then
  wait "$tool_pid" || true
  echo "webshell_smoke: FAILED"; cat "$work/out.log" "$work/err.log" | tail -40
  echo "0 passed, 1 failed"
  exit 1
fi
sleep 1
spread="$(screenshot_spread "$work/shot.png")"
if wait "$tool_pid"; then status=0; else status=$?; fi
if [ "$status" -ne 0 ]; then
  echo "webshell_smoke: tool ended with $status"; tail -20 "$work/err.log"; echo "0 passed, 1 failed"; exit 1
fi
if is_blank "$spread"; then
  echo "webshell_smoke: the screenshot is blank (spread $spread)"; echo "0 passed, 1 failed"; exit 1
fi
echo "webshell_smoke: screenshot spread $spread"
echo "1 passed, 0 failed"
