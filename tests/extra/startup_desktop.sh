#!/usr/bin/env bash
# The program started for real under Xvfb: a normal start logs, holds the lock
# (a second start ends at once), shows the bar and the tray and keeps the hub
# hidden once the first-run setup is done; a first start and "--show" show the
# hub; the hub demo seeds its data and shows the hub alone; the bar demo ends by
# itself.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
begin startup_desktop
build="${1:-build/test}"
orvel="$(cd "$build" && pwd)/orvel"
built "$orvel"
needs Xvfb xwininfo

start_xvfb startup_desktop "$work" 1280x800x24 || exit 1

own_home "$work"
export VESK_CRED_MEMORY=1 VESK_RELAY_URL="https://127.0.0.1:9"
unset VESK_INSTANCE_TAG

# Map states of the top-level windows with this exact title.
map_states() {
  xwininfo -root -tree | grep -F "\"$1\": (\"orvel\"" | awk '{print $1}' | while read -r id; do
    xwininfo -id "$id" | awk -F': *' '/Map State/ {print $2}'
  done
}
viewable() { map_states "$1" | grep -qx IsViewable; }
hidden() { [ -n "$(map_states "$1")" ] && ! viewable "$1"; }
logged_once() { [ "$(grep -c " Orvel starting$" "$1/vesk.log" 2>/dev/null)" = 1 ]; }
# The tray icon's window carries the tray id "main" as its class.
tray_shown() { xwininfo -root -tree | grep -q '"main")'; }
no_tray() { ! tray_shown; }
settled() { mkdir -p "$1" && printf '{"onboarding": "done"}' >"$1/config.json"; }
history_rows() {
  python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from history").fetchone()[0])' "$1/history.sqlite"
}

# A normal start of a settled installation.
export VESK_DATA_DIR="$work/data1"
settled "$VESK_DATA_DIR"
"$orvel" >"$work/normal.out" 2>"$work/normal.err" &
pids+=($!)
normal_pid=$!
check "the normal start logs Orvel starting" wait_for 15 grep -qs " Orvel starting$" "$VESK_DATA_DIR/vesk.log"
check "the bar shows" wait_for 15 viewable "Orvel bar"
check "the hub stays hidden" wait_for 5 hidden "Orvel"
check "the tray icon shows" wait_for 15 tray_shown
check "the lock file exists" test -e "$VESK_DATA_DIR/instance.lock"

# A second start on the same folder ends at once with status 0 and writes nothing.
second_start() {
  timeout 5 "$orvel" >"$work/second.out" 2>&1
  [ $? -eq 0 ] && [ ! -s "$work/second.out" ] && logged_once "$VESK_DATA_DIR"
}
check "a second start ends at once" second_start
check "the first start still runs" kill -0 "$normal_pid"
# Another tag is another instance.
VESK_INSTANCE_TAG=b "$orvel" >/dev/null 2>&1 &
pids+=($!)
tagged_pid=$!
check "a start with another tag runs" wait_for 15 test -e "$VESK_DATA_DIR/instanceb.lock"
sleep 1
check "and keeps running" kill -0 "$tagged_pid"
kill "$normal_pid" "$tagged_pid" 2>/dev/null
wait "$normal_pid" "$tagged_pid" 2>/dev/null

# A first start without a data folder of its own imports the older installation
# before anything writes the settings.
mkdir -p "$XDG_DATA_HOME/Vesk"
printf '{"theme": "dark", "words": ["Larkfield"]}' >"$XDG_DATA_HOME/Vesk/config.json"
(unset VESK_DATA_DIR; exec "$orvel") >/dev/null 2>"$work/first.err" &
pids+=($!)
first_pid=$!
fresh="$XDG_DATA_HOME/Orvel"
check "the first start logs the import" wait_for 15 grep -qs " migrated from $XDG_DATA_HOME/Vesk$" "$fresh/vesk.log"
check "the older settings are in the new file" grep -q '"theme": "dark"' "$fresh/config.json"
kill "$first_pid" 2>/dev/null
wait "$first_pid" 2>/dev/null

# A first start on a fresh folder shows the hub for the first-run setup.
export VESK_DATA_DIR="$work/data4"
"$orvel" >/dev/null 2>"$work/fresh.err" &
pids+=($!)
fresh_pid=$!
check "a first start shows the hub" wait_for 15 viewable "Orvel"
kill "$fresh_pid" 2>/dev/null
wait "$fresh_pid" 2>/dev/null

# "--show" anywhere shows the hub.
export VESK_DATA_DIR="$work/data2"
settled "$VESK_DATA_DIR"
"$orvel" --fast --show >/dev/null 2>"$work/show.err" &
pids+=($!)
show_pid=$!
check "--show shows the hub" wait_for 15 viewable "Orvel"
kill "$show_pid" 2>/dev/null
wait "$show_pid" 2>/dev/null

# The hub demo: without its data folder it ends at once with status 0.
(unset VESK_DATA_DIR; timeout 5 "$orvel" --hub-demo >"$work/hubdemo0.out" 2>&1)
status=$?
check "the hub demo without VESK_DATA_DIR ends at once with 0" test "$status" -eq 0 -a ! -s "$work/hubdemo0.out"
# On a fresh folder it seeds the history and the vocabulary and shows the hub alone.
export VESK_DATA_DIR="$work/data5"
run_hub_demo() {
  "$orvel" --hub-demo >/dev/null 2>"$work/hubdemo.err" &
  hub_demo_pid=$!
  pids+=($hub_demo_pid)
}
run_hub_demo
check "the hub demo shows the hub" wait_for 15 viewable "Orvel"
check "the hub demo seeds 35 rows" test "$(history_rows "$VESK_DATA_DIR")" = 35
check "and the vocabulary" grep -q '"Tobin Marsh"' "$VESK_DATA_DIR/config.json"
sleep 1
check "the hub demo makes no bar" test -z "$(map_states "Orvel bar")"
check "and no tray icon" no_tray
check "and takes no lock without a tag" test ! -e "$VESK_DATA_DIR/instance.lock"
kill "$hub_demo_pid" 2>/dev/null
wait "$hub_demo_pid" 2>/dev/null
# A second run seeds no rows but writes the vocabulary again.
python3 -c 'import json,sys; p=sys.argv[1]; c=json.load(open(p)); c["words"]=["changed"]; json.dump(c,open(p,"w"))' \
  "$VESK_DATA_DIR/config.json"
run_hub_demo
check "a second hub demo shows the hub" wait_for 15 viewable "Orvel"
check "and seeds no rows" test "$(history_rows "$VESK_DATA_DIR")" = 35
check "but rewrites the vocabulary" wait_for 5 grep -q '"PageTally"' "$VESK_DATA_DIR/config.json"
kill "$hub_demo_pid" 2>/dev/null
wait "$hub_demo_pid" 2>/dev/null

# The bar demo takes no lock and ends by itself after 25 s with status 0.
export VESK_DATA_DIR="$work/data3"
start=$SECONDS
timeout 45 "$orvel" --bar-demo listening --offscreen >"$work/demo.out" 2>"$work/demo.err" &
demo_pid=$!
pids+=($demo_pid)
check "the bar demo shows its bar" wait_for 15 viewable "Orvel bar"
wait "$demo_pid"
status=$?
elapsed=$((SECONDS - start))
check "the bar demo ends by itself with status 0" test "$status" -eq 0
check "after its 25 s" test "$elapsed" -ge 24 -a "$elapsed" -lt 40
check "the bar demo takes no lock" test ! -e "$VESK_DATA_DIR/instance.lock"

if [ "$failed" -ne 0 ]; then
  for f in "$work"/*.err; do echo "== $f"; tail -5 "$f"; done
fi
summary
