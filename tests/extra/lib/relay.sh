# Sourced by the scripts that need the relay to answer: the fake relay program.

# start_fake_relay NAME WORK BUILD: the build's fake relay, its output in
# WORK/relay.out and WORK/relay.err; adds it to $pids and exports VESK_RELAY_URL
# and VESK_CA_FILE. Returns 1, after printing why under NAME, when it did not start.
start_fake_relay() {
  local name="$1" work="$2" build="$3"
  "$build/tests/orvel-fake-relay" >"$work/relay.out" 2>"$work/relay.err" &
  pids+=($!)
  wait_for 15 grep -q '^ca ' "$work/relay.out" || { echo "$name: the fake relay did not start"; return 1; }
  export VESK_RELAY_URL="$(awk '$1 == "url" { print $2 }' "$work/relay.out")"
  export VESK_CA_FILE="$(awk '$1 == "ca" { print $2 }' "$work/relay.out")"
}
