#!/usr/bin/env bash
# The program started for real on a headless sway (no XWayland): it logs the
# services it chose for the session, its hot-key tap comes up, and the default
# hold-to-talk chord is bound in sway, again by a start after a run that died.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/sway.sh"
begin startup_wayland
build="${1:-build/test}"
orvel="$(cd "$build" && pwd)/orvel"
built "$orvel"
needs sway swaymsg

start_sway startup_wayland "$work" || exit 1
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
