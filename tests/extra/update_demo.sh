#!/usr/bin/env bash
# The update-state demo in the bar demo "menu", under Xvfb with WebKitGTK: with
# VESK_UPDATE_DEMO=busy every view the page receives offers the update "0.9.2";
# with "failed" none does. The views are read back through the page.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
build="${1:-build/test}"
tool="$build/tests/bar_demo_probe"
[ -x "$tool" ] || { echo "update_demo: $tool not built"; exit 1; }
command -v Xvfb >/dev/null || { echo "update_demo: Xvfb missing (scripts/setup installs it)"; exit 1; }

work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

start_xvfb update_demo "$work" 1280x800x24 || exit 1
export VESK_DATA_DIR="$work/data" VESK_CRED_MEMORY=1 VESK_RELAY_URL="https://127.0.0.1:9"

passed=0
failed=0
check() {  # name, then a command that must succeed
  local name="$1"; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "update_demo: FAILED: $name"; fi
}
# At least three menu views were read, and every one of them offers $2.
all_menu_views_offer() {
  local out="$1" want="$2"
  local menus others
  menus="$(grep -c '^view menu ' "$out")"
  others="$(grep '^view menu ' "$out" | grep -vcxF "view menu $want")"
  [ "$menus" -ge 3 ] && [ "$others" -eq 0 ]
}

VESK_UPDATE_DEMO=busy timeout 60 "$tool" 6 >"$work/busy.out" 2>"$work/busy.err"
check "the busy demo runs" test $? -eq 0
check "every view of the busy demo offers 0.9.2" all_menu_views_offer "$work/busy.out" '"0.9.2"'

VESK_UPDATE_DEMO=failed timeout 60 "$tool" 6 >"$work/failed.out" 2>"$work/failed.err"
check "the failed demo runs" test $? -eq 0
check "no view of the failed demo offers an update" all_menu_views_offer "$work/failed.out" 'null'

if [ "$failed" -ne 0 ]; then
  for f in "$work"/*.out "$work"/*.err; do echo "== $f"; tail -8 "$f"; done
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
