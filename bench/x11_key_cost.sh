#!/usr/bin/env bash
# What Orvel's hot keys cost every key press of the person, under Xvfb with
# openbox: an ordinary X client's key press latency and focus changes without
# Orvel, with Orvel running, and whether a key still arrives while Orvel is
# stopped with SIGSTOP; and the hold chord's press to Start through the tap
# (bench_hotkey_x11, goal: median under 5 ms).
# Usage: bench/x11_key_cost.sh BUILD_DIR (inside tests/support/with-services);
# ORVEL_BIN names another build's program to measure instead (an older one).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../tests/extra/lib/common.sh"
source "$here/../tests/extra/lib/xvfb.sh"
begin x11_key_cost
build="$(cd "${1:-build/test}" && pwd)"
orvel="${ORVEL_BIN:-$build/orvel}"
probe="$build/bench/x_key_latency"
built "$orvel"
built "$probe"
needs Xvfb openbox xprop
start_xvfb x11_key_cost "$work" 1280x800x24 || exit 1
printf '<openbox_config xmlns="http://openbox.org/3.4/rc"><keyboard></keyboard></openbox_config>\n' >"$work/rc.xml"
openbox --config-file "$work/rc.xml" >/dev/null 2>&1 &
pids+=($!)
wait_for 10 sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window" || { echo "x11_key_cost: no window manager"; exit 1; }
own_home "$work"
export VESK_CRED_MEMORY=1 VESK_RELAY_URL="https://127.0.0.1:9" VESK_FORCE_KEYS=1 VESK_DATA_DIR="$work/data"
unset VESK_INSTANCE_TAG
mkdir -p "$VESK_DATA_DIR" && printf '{"onboarding": "done"}' >"$VESK_DATA_DIR/config.json"

echo "x11_key_cost: without Orvel: $("$probe" 300)"
# The hold chord's press to Start through the tap, before Orvel holds the chord itself.
if [ -x "$build/bench/bench_hotkey_x11" ]; then
  "$build/bench/bench_hotkey_x11" 2>&1 | grep -E "BM_|median|error" | sed 's/^/x11_key_cost: /'
fi
"$orvel" >"$work/out.log" 2>&1 &
orvel_pid=$!
pids+=($orvel_pid)
wait_for 20 grep -qsF "hooks installed: event tap on" "$VESK_DATA_DIR/vesk.log" || { echo "x11_key_cost: no tap"; exit 1; }
sleep 2
echo "x11_key_cost: with Orvel running: $("$probe" 300)"
kill -STOP "$orvel_pid"
echo "x11_key_cost: with Orvel stopped (SIGSTOP): $("$probe" 20 2000)"
kill -CONT "$orvel_pid"
