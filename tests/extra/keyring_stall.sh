#!/usr/bin/env bash
# A keyring that never answers (a stand-in owning org.freedesktop.secrets on a
# private session bus, holding every call) does not hold up the start: Orvel's
# tray item is on the bus within the start with the memory store plus the
# keyring's time limit, and SIGTERM then ends it at once. A key kept in
# config.json stays there.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
begin keyring_stall
build="${1:-build/test}"
orvel="$(cd "$build" && pwd)/orvel"
stand_in="$(cd "$(dirname "${BASH_SOURCE[0]}")/../support/keyring" && pwd)/silent_secrets.py"
built "$orvel"
needs Xvfb dbus-daemon gdbus /usr/bin/python3

start_xvfb keyring_stall "$work" 1280x800x24 || exit 1
own_home "$work"
dbus-daemon --session --nofork --print-address=3 3>"$work/bus" >/dev/null 2>&1 &
pids+=($!)
wait_for 5 test -s "$work/bus" || { echo "keyring_stall: no private bus"; exit 1; }
export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$work/bus")"
export VESK_RELAY_URL="https://127.0.0.1:9" VESK_KEYRING_LIMIT_MS=3000
unset VESK_INSTANCE_TAG VESK_CRED_MEMORY

item_up() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames | grep -q "org.kde.StatusNotifierItem-$1-"
}
now_ms() { date +%s%3N; }
# start_until_tray NAME: starts Orvel on a fresh settled folder; $pid, and $ms to its tray item.
start_until_tray() {
  export VESK_DATA_DIR="$work/$1"
  mkdir -p "$VESK_DATA_DIR"
  printf '{"onboarding": "done", "account_token": "vk-kept-in-file"}' >"$VESK_DATA_DIR/config.json"
  chmod 600 "$VESK_DATA_DIR/config.json"
  local t0
  t0="$(now_ms)"
  "$orvel" >"$work/$1.out" 2>"$work/$1.err" &
  pid=$!
  pids+=("$pid")
  wait_for 30 item_up "$pid" || return 1
  ms=$(($(now_ms) - t0))
}
ends_soon() {  # pid: SIGTERM ends it within 3 s
  local t0
  t0="$(now_ms)"
  kill -TERM "$1"
  wait "$1"
  [ $(($(now_ms) - t0)) -lt 3000 ]
}

VESK_CRED_MEMORY=1 start_until_tray memory
baseline=$ms
check "with the memory store the tray comes up" test -n "$baseline"
check "and SIGTERM ends it" ends_soon "$pid"

/usr/bin/python3 "$stand_in" &
pids+=($!)
owned() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true
}
check "the silent keyring owns the Secret Service name" wait_for 10 owned
check "with the silent keyring the tray comes up" start_until_tray silent
echo "keyring_stall: tray after $baseline ms (memory store), $ms ms (silent keyring), limit $VESK_KEYRING_LIMIT_MS ms"
check "within the memory start plus the time limit" test "$ms" -le $((baseline + VESK_KEYRING_LIMIT_MS + 500))
sleep 4
check "the key stays in config.json" grep -q '"account_token": "vk-kept-in-file"' "$VESK_DATA_DIR/config.json"
check "config.json stays 0600" test "$(stat -c %a "$VESK_DATA_DIR/config.json")" = 600
check "the log says the keyring did not answer" grep -q "the keyring did not answer within 3000 ms" "$VESK_DATA_DIR/vesk.log"
check "SIGTERM ends it at once" ends_soon "$pid"
summary
