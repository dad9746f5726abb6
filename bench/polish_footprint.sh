#!/usr/bin/env bash
# Orvel's memory with all three webviews loaded: a normal start with the hub shown
# (--show), then text selected in a GTK entry and the polish chord pressed, so the
# polish box loads and shows; Escape closes it. After SETTLE seconds (5) prints the
# proportional set size of each process of Orvel (the program and its web and
# network processes) and the total. Goal: under 250 MB in all. Run it on a session
# bus (tests/support/with-services), as a desktop has one.
# Usage: bench/polish_footprint.sh BUILD_DIR
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../tests/extra/lib/xvfb.sh"
source "$here/../tests/extra/lib/openbox.sh"
build="$(cd "${1:?build dir}" && pwd)"
orvel="$build/orvel"
entry_tool="$build/tests/linux_entry"
for f in "$orvel" "$entry_tool"; do [ -x "$f" ] || { echo "polish_footprint: $f not built"; exit 1; }; done
settle="${ORVEL_SETTLE_SECONDS:-5}"

work="$(mktemp -d)"
pids=()
xvfb_pid=""
orvel_pid=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
start_xvfb polish_footprint "$work" 1280x800x24 || exit 1

own_home "$work"
export VESK_CRED_MEMORY=1 VESK_RELAY_URL="https://127.0.0.1:9" VESK_DATA_DIR="$work/data"
unset VESK_INSTANCE_TAG VESK_PLATFORM
start_openbox "$work"
pids+=("$openbox_pid")

wait_for() {  # seconds, command
  local until=$((SECONDS + $1)); shift
  while [ "$SECONDS" -lt "$until" ]; do "$@" && return 0; sleep 0.2; done
  "$@"
}
focus_is() { [ "$(xdotool getwindowfocus getwindowname 2>/dev/null)" = "$1" ]; }
logged() { grep -qsF -- "$1" "$VESK_DATA_DIR/vesk.log"; }

"$orvel" --show >"$work/out.log" 2>"$work/err.log" &
orvel_pid=$!
pids+=($orvel_pid)
wait_for 20 logged "hooks installed: event tap on" || { echo "polish_footprint: no hot keys"; tail "$work/err.log"; exit 1; }
"$entry_tool" --title Notes --text "hello there" >/dev/null 2>&1 &
pids+=($!)
# The hub is shown as well; the entry is brought to the front.
activate_entry() { xdotool search --name "^Notes$" windowactivate >/dev/null 2>&1 && focus_is Notes; }
wait_for 15 activate_entry || { echo "polish_footprint: the entry did not take the focus"; exit 1; }
sleep 0.5
xdotool key --clearmodifiers ctrl+a
xdotool keydown --delay 30 ctrl alt p
xdotool keyup --delay 30 p alt ctrl
wait_for 15 focus_is Polish || { echo "polish_footprint: the polish box did not open"; exit 1; }
sleep 2
xdotool key Escape
sleep "$settle"

tree() {
  local p="$1"
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
}
pss_kb() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null; }
name_of() { tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | awk '{ n = $1; sub(/.*\//, "", n); print n }'; }
total=0
printf '%-8s %-28s %10s\n' pid process pss_mb
for p in $(tree "$orvel_pid"); do
  kb="$(pss_kb "$p")"
  kb="${kb:-0}"
  total=$((total + kb))
  printf '%-8s %-28s %10.1f\n' "$p" "$(name_of "$p")" "$(echo "$kb / 1024" | bc -l)"
done
printf '%-37s %10.1f (goal: under 250)\n' "all of Orvel, three webviews" "$(echo "$total / 1024" | bc -l)"
