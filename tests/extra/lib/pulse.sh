# Sourced by the scripts that need sound: a private PulseAudio server, so neither
# the person's server nor another run is touched.

# start_pulse NAME WORK MODULE...: starts a server with only the native protocol
# and the modules given (e.g. "module-null-source source_name=orvel_mic"), its
# runtime folder and log under WORK; exports XDG_RUNTIME_DIR, HOME and
# PULSE_SERVER for the programs started after it and sets pulse_pid. Returns 1,
# after printing why under NAME, when the server does not answer within 10 s.
start_pulse() {
  local name="$1" work="$2"
  shift 2
  export XDG_RUNTIME_DIR="$work/run" HOME="$work/home" PULSE_RUNTIME_PATH="$work/run/pulse"
  mkdir -p "$XDG_RUNTIME_DIR" "$HOME" "$PULSE_RUNTIME_PATH" && chmod 700 "$XDG_RUNTIME_DIR"
  local socket="$PULSE_RUNTIME_PATH/native"
  export PULSE_SERVER="unix:$socket"
  local modules=(-L "module-native-protocol-unix socket=$socket auth-anonymous=1")
  for m in "$@"; do modules+=(-L "$m"); done
  # No configuration script (-n): only the modules above. As root the server warns
  # but runs in this per-user mode; it must not exit when idle.
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disallow-exit --log-target=stderr \
    "${modules[@]}" 2>"$work/pulse.log" &
  pulse_pid=$!
  for _ in $(seq 100); do
    pactl info >/dev/null 2>&1 && return 0
    kill -0 "$pulse_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/pulse.log"
  echo "$name: the sound server did not start"
  return 1
}

# stop_pulse: ends the server start_pulse started, waiting up to 5 s for it.
stop_pulse() {
  [ -n "${pulse_pid:-}" ] && kill -0 "$pulse_pid" 2>/dev/null || return 0
  kill "$pulse_pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pulse_pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pulse_pid" 2>/dev/null || true
}
