#!/usr/bin/env bash
# The update-state demo in the bar demo "menu", under Xvfb with WebKitGTK: with
# VESK_UPDATE_DEMO=busy every view the page receives offers the update "0.9.2";
# with "failed" none does. The views are read back through the page.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
begin update_demo
build="${1:-build/test}"
tool="$build/tests/bar_demo_probe"
built "$tool"
needs Xvfb

start_xvfb update_demo "$work" 1280x800x24 || exit 1
export VESK_DATA_DIR="$work/data" VESK_CRED_MEMORY=1 VESK_RELAY_URL="https://127.0.0.1:9"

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
summary
