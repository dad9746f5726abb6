#!/usr/bin/env bash
# CPU of all of Orvel's processes while the hub shows and after its window is
# closed (closing only hides it), 10 s each, under Xvfb with a window manager.
# Usage: bench/hub_closed.sh BUILD_DIR (inside tests/support/with-services)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../tests/extra/lib/common.sh"
source "$here/../tests/extra/lib/xvfb.sh"
begin hub_closed
orvel="$(cd "${1:-build/test}" && pwd)/orvel"
built "$orvel"
needs Xvfb openbox xdotool xwininfo
start_xvfb hub_closed "$work" 1280x800x24 || exit 1
cat >"$work/rc.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <keyboard><keybind key="A-F4"><action name="Close"/></keybind></keyboard>
</openbox_config>
XML
openbox --config-file "$work/rc.xml" >/dev/null 2>&1 &
pids+=($!)
own_home "$work"
export VESK_CRED_MEMORY=1 VESK_RELAY_URL="https://127.0.0.1:9" VESK_DATA_DIR="$work/data"
mkdir -p "$work/data" && printf '{"onboarding": "done"}' >"$work/data/config.json"
"$orvel" --show >"$work/out.log" 2>&1 &
orvel_pid=$!
pids+=($orvel_pid)

tree() {
  echo "$1"
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$c"; done
}
ticks() {
  local sum=0 p
  for p in $(tree "$orvel_pid"); do
    sum=$((sum + $(awk '{ s = $0; sub(/^.*\) /, "", s); split(s, f, " "); print f[12] + f[13] }' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$sum"
}
# CPU over 10 s, in % of one core.
over_10s() {
  local a b
  a="$(ticks)"
  sleep 10
  b="$(ticks)"
  awk -v t=$((b - a)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t * 100 / hz / 10 }'
}

sleep 12
echo "hub_closed: hub shown: $(over_10s) % of a core"
id="$(xdotool search --name '^Orvel$' | head -n1)"
[ -n "$id" ] || { echo "hub_closed: no hub window"; exit 1; }
xdotool windowactivate --sync "$id" 2>/dev/null
sleep 0.5
xdotool key alt+F4
wait_for 5 sh -c "xwininfo -id $id | grep -q IsUnMapped" || { echo "hub_closed: the hub did not close"; exit 1; }
sleep 3
echo "hub_closed: hub closed: $(over_10s) % of a core"
