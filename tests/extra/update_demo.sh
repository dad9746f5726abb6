#!/usr/bin/env bash
# The update-state demo in the bar demo "menu", under Xvfb with WebKitGTK: with
# VESK_UPDATE_DEMO=busy every view the page receives offers the update "0.9.2";
# with "failed" none does. The views are read back through the page.
# Before that, a release signed with minisign as the README says passes the
# release check and installs through the real updater; one signed with
# minisign's defaults is refused by the check.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
begin update_demo
build="${1:-build/test}"
tool="$build/tests/bar_demo_probe"
release="$build/tests/orvel-minisign-check"
built "$tool"
built "$release"
needs Xvfb minisign

# The README's release steps, with a key made here.
mkdir -p "$work/release"
cp /bin/true "$work/release/orvel"
cp /bin/false "$work/release/installed"
minisign -G -W -p "$work/release/orvel.pub" -s "$work/release/orvel.key" >/dev/null
minisign -S -s "$work/release/orvel.key" -m "$work/release/orvel" -t "version:1.2.3" >/dev/null
manifest() {
  printf '{"version":"1.2.3","notes":"Fixes","pub_date":"2026-01-02T03:04:05Z","platforms":{"linux-x86_64":'
  printf '{"url":"https://updates.orvel.app/linux/orvel-1.2.3","signature":"%s"}}}' "$(base64 -w0 "$1")"
}
manifest "$work/release/orvel.minisig" >"$work/release/latest.json"
"$release" release "$work/release/orvel.pub" "$work/release/latest.json" "$work/release/orvel" \
  "$work/release/installed" >"$work/release.out" 2>&1
check "a release signed as the README says passes the check" grep -qxF "manifest ok: 1.2.3" "$work/release.out"
check "and installs" grep -qxF "installed 1.2.3" "$work/release.out"
check "the installed program is the release" cmp -s "$work/release/orvel" "$work/release/installed"
minisign -S -s "$work/release/orvel.key" -m "$work/release/orvel" -x "$work/release/default.minisig" >/dev/null
manifest "$work/release/default.minisig" >"$work/release/default.json"
"$release" release "$work/release/orvel.pub" "$work/release/default.json" "$work/release/orvel" \
  "$work/release/installed" >"$work/default.out" 2>&1
check "minisign's default signature is refused with its reason" \
  grep -qxF "manifest error: the trusted comment names no version" "$work/default.out"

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
  for f in "$work"/*.out "$work"/*.err; do [ -f "$f" ] && { echo "== $f"; tail -8 "$f"; }; done
fi
summary
