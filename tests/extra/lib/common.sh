# Sourced first by the scripts beside it: the scaffold they share.

# begin NAME: names the script in what it prints, zeroes the check counts and
# makes a scratch folder $work. At exit every program in $pids, then what the
# function named in $on_exit stops, then the X server of start_xvfb, are stopped
# and $work goes.
begin() {
  script="$1"
  work="$(mktemp -d)"
  pids=()
  xvfb_pid=""
  on_exit=""
  passed=0
  failed=0
  trap end_scratch EXIT
}

end_scratch() {
  set +e  # a program that already ended must not fail a script under errexit
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -z "$on_exit" ] || "$on_exit"
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}

# needs PROGRAM...: ends the script when a program it runs is missing.
needs() {
  local p
  for p in "$@"; do
    command -v "$p" >/dev/null || { echo "$script: $p missing (scripts/setup installs it)"; exit 1; }
  done
}

# built PATH: ends the script when the build has no program at PATH.
built() {
  [ -x "$1" ] || { echo "$script: $1 not built"; exit 1; }
}

# check NAME COMMAND...: counts COMMAND's success, and names a failure.
check() {
  local name="$1"
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "$script: FAILED: $name"; fi
}

# wait_for SECONDS COMMAND...: COMMAND's success within SECONDS, tried once more at the end.
wait_for() {
  local until=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$until" ]; do "$@" && return 0; sleep 0.2; done
  "$@"
}

# summary: the counts, and the script's status.
summary() {
  echo "$script: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
