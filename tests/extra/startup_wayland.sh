#!/usr/bin/env bash
# The program started for real on a headless sway (no XWayland): it logs the
# services it chose for the session, its hot-key tap comes up, and the default
# hold-to-talk chord is bound in sway, again by a start after a run that died.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
begin startup_wayland
build="${1:-build/test}"
orvel="$(cd "$build" && pwd)/orvel"
built "$orvel"
needs sway swaymsg

chmod 755 "$work"  # sway's user reaches its runtime folder through it
run="$work/run"
mkdir -p "$run" && chmod 700 "$run"
printf 'output HEADLESS-1 resolution 1280x720\nxwayland disable\n' >"$work/sway.cfg"
as_sway=()
# sway refuses root.
if [ "$(id -u)" = 0 ]; then
  chown 65534:65534 "$run" "$work/sway.cfg"
  as_sway=(setpriv --reuid=65534 --regid=65534 --clear-groups --pdeathsig=TERM)
fi

env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$run" HOME="$run" WLR_BACKENDS=headless \
  WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman "${as_sway[@]}" sway -c "$work/sway.cfg" >"$work/sway.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  sock="$(ls "$run"/sway-ipc.* 2>/dev/null | head -n1)"
  [ -n "$sock" ] && [ -S "$run/wayland-1" ] && break
  sleep 0.1
done
[ -n "${sock:-}" ] || { echo "startup_wayland: sway did not start"; cat "$work/sway.log"; exit 1; }

export XDG_RUNTIME_DIR="$run" WAYLAND_DISPLAY=wayland-1 SWAYSOCK="$sock" GDK_BACKEND=wayland
unset DISPLAY VESK_PLATFORM VESK_INSTANCE_TAG
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export VESK_CRED_MEMORY=1 VESK_RELAY_URL="https://127.0.0.1:9" VESK_FORCE_KEYS=1
mkdir -p "$HOME"

# unbindsym fails for a binding that is not there.
bound() { swaymsg -q "unbindsym --no-repeat $1" >/dev/null 2>&1; }
choice="desktop: wayland (sway): clipboard data-control, keys virtual keyboard, hot keys sway bindings, focus sway IPC, field AT-SPI"

export VESK_DATA_DIR="$work/data"
mkdir -p "$VESK_DATA_DIR" && printf '{"onboarding": "done"}' >"$VESK_DATA_DIR/config.json"
"$orvel" >"$work/first.out" 2>&1 &
first=$!
pids+=($first)
check "the session's services are logged" wait_for 20 grep -qsF "$choice" "$VESK_DATA_DIR/vesk.log"
check "the hot-key tap comes up" wait_for 20 grep -qs "hooks installed: event tap on" "$VESK_DATA_DIR/vesk.log"
check "ctrl+alt+space is bound in sway" wait_for 10 bound Ctrl+Mod1+space
grep -E "desktop|hooks" "$VESK_DATA_DIR/vesk.log" | sed 's/^/  log: /' 
check "the run left a list of its bindings" test -s "$(dirname "$sock")/orvel-sway-bindings"

# A run that dies keeps its bindings; the next start replaces them with its own.
kill -9 "$first"
wait "$first" 2>/dev/null
swaymsg -q 'bindsym --no-repeat Ctrl+Mod1+space nop orvel:dead:hold_to_talk:down' >/dev/null
rm -f "$VESK_DATA_DIR/instance.lock"
"$orvel" >"$work/second.out" 2>&1 &
pids+=($!)
check "the second start's tap comes up" wait_for 20 sh -c "[ \$(grep -c 'hooks installed: event tap on' '$VESK_DATA_DIR/vesk.log') -ge 2 ]"
check "the second start binds ctrl+alt+space again" wait_for 10 bound Ctrl+Mod1+space

summary
