#!/usr/bin/env bash
# The polish box on the X11 desktop, the program started for real: text selected
# in a GTK entry, the polish chord pressed with xdotool; the box takes the keyboard
# focus; a dictation while it has the focus lands in its instruction field; typed
# words follow; Enter polishes through the fake relay program, Enter replaces: the
# entry holds the rewrite and the person's clipboard is back. Then the same in
# xterm, whose selection is the primary one.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/pulse.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/openbox.sh"
begin polish_x11
on_exit=stop_pulse
build="$(cd "${1:-build/test}" && pwd)"
orvel="$build/orvel"
relay_tool="$build/tests/orvel-fake-relay"
entry_tool="$build/tests/linux_entry"
for f in "$orvel" "$relay_tool" "$entry_tool"; do built "$f"; done
needs Xvfb openbox xdotool xclip xterm xwd convert pulseaudio pactl paplay espeak-ng

start_xvfb polish_x11 "$work" 1280x800x24 || exit 1
export XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export VESK_CRED_MEMORY=1 VESK_DATA_DIR="$work/data"
unset VESK_INSTANCE_TAG VESK_PLATFORM
# The microphone hears a sink the speech plays into (through a source of its
# own: a monitor is never a dictation's input).
start_pulse polish_x11 "$work" "module-null-sink sink_name=orvel_speech sink_properties=device.description=Orvel_Speech" \
  "module-remap-source master=orvel_speech.monitor source_name=orvel_speech_mic" || exit 1
pactl set-default-source orvel_speech_mic
mkdir -p "$VESK_DATA_DIR"

start_openbox "$work"
pids+=("$openbox_pid")

logged() { grep -qsF -- "$1" "$VESK_DATA_DIR/vesk.log"; }
focus_name() { xdotool getwindowfocus getwindowname 2>/dev/null; }
focus_is() { [ "$(focus_name)" = "$1" ]; }
entry_is() { [ "$(cat "$work/entry.txt" 2>/dev/null)" = "$1" ]; }
clipboard_is() { [ "$(xclip -o -selection clipboard 2>/dev/null)" = "$1" ]; }
relay_saw() { grep -qsxF -- "polish instruction: $1" "$work/relay.err"; }

espeak-ng -w "$work/speech.wav" "Make it shorter and friendlier, please."

"$relay_tool" >"$work/relay.out" 2>"$work/relay.err" &
pids+=($!)
wait_for 15 grep -q '^ca ' "$work/relay.out" || { echo "polish_x11: the fake relay did not start"; exit 1; }
export VESK_RELAY_URL="$(awk '$1 == "url" { print $2 }' "$work/relay.out")"
export VESK_CA_FILE="$(awk '$1 == "ca" { print $2 }' "$work/relay.out")"
# The memory credential store starts from the file's token.
printf '{"account_token": "vk-test"}' >"$VESK_DATA_DIR/config.json"

"$orvel" >"$work/orvel.out" 2>"$work/orvel.err" &
pids+=($!)
check "the program starts its hot keys" wait_for 20 logged "hooks installed: event tap on"

printf 'old clipboard' | xclip -selection clipboard
"$entry_tool" --title Notes --out "$work/entry.txt" --text "hello there" >/dev/null 2>&1 &
pids+=($!)
# The first start shows the hub as well; the entry is brought to the front.
activate_entry() { xdotool search --name "^Notes$" windowactivate >/dev/null 2>&1 && focus_is Notes; }
check "the entry has the focus" wait_for 15 activate_entry
sleep 0.5
xdotool key --clearmodifiers ctrl+a
# The chord's letter is let go before its modifiers.
xdotool keydown --delay 30 ctrl alt p
xdotool keyup --delay 30 p alt ctrl
check "the box takes the keyboard focus after the polish chord" wait_for 15 focus_is Polish
check "the box opened for the selection" wait_for 10 logged "polish: box opened for linux_entry, 11 chars selected"

# Hold the dictation chord while the speech plays.
sleep 1
xdotool keydown --delay 50 ctrl alt space
sleep 0.5
paplay --device=orvel_speech "$work/speech.wav"
sleep 0.5
xdotool keyup --delay 50 space alt ctrl
check "the dictation is pasted into the box" wait_for 30 logged " pasted "
check "the box keeps the focus after the dictation" focus_is Polish
dictated="$(grep -o 'pasted [0-9]* chars' "$VESK_DATA_DIR/vesk.log" | tail -1)"

sleep 0.5
xdotool type --delay 50 " now"
xdotool key Return
spoken="Tidy: hello world now"
check "Enter polishes with the dictated and typed instruction" wait_for 20 relay_saw "$spoken"

# The answer may draw a moment after the request; Enter in the result mode
# replaces. replace_until CHECK...: Enter in the box until CHECK holds (20 s).
replace_until() {
  local until=$((SECONDS + 20))
  while [ "$SECONDS" -lt "$until" ]; do
    focus_is Polish && xdotool key Return
    sleep 0.5
    "$@" && return 0
  done
  return 1
}
check "Enter replaces: the entry holds the rewrite" replace_until entry_is "Polish: hello there"
check "the entry has the focus again" wait_for 10 focus_is Notes
check "the person's clipboard is back" wait_for 10 clipboard_is "old clipboard"
check "the return is logged" wait_for 10 logged "polish: replaced with 19 chars"

# xterm has no copy key: its selection is the primary one, which the box takes
# as it is; the rewrite goes back through the primary selection, and both
# selections are the person's afterwards.
primary_is() { [ "$(xclip -o -selection primary 2>/dev/null)" = "$1" ]; }
relay_got() { grep -qsxF -- "polish text: $1" "$work/relay.err"; }
xterm -title Term -geometry 60x6+40+40 -e sh -c \
  'printf "the words in the terminal\n"; IFS= read -r line; printf "%s" "$line" >"$0"; sleep 600' "$work/term.txt" &
pids+=($!)
activate_term() { xdotool search --name "^Term$" windowactivate >/dev/null 2>&1 && focus_is Term; }
check "the terminal has the focus" wait_for 15 activate_term
sleep 0.5
term="$(xdotool search --name "^Term$" | head -1)"
# Three clicks on the first line select it.
xdotool mousemove --window "$term" 20 8 click --repeat 3 --delay 80 1
check "the terminal's line is the primary selection" wait_for 5 primary_is "the words in the terminal"
printf 'old clipboard' | xclip -selection clipboard
activate_term
# Pressed at once after the entry's replace above, this chord goes unseen (not
# so in a run without that replace); the pause keeps this part about the terminal.
sleep 2
xdotool keydown --delay 30 ctrl alt p
xdotool keyup --delay 30 p alt ctrl
check "the box opens for the terminal's selection" wait_for 15 logged "polish: box opened for xterm, 25 chars selected"
check "the box takes the keyboard focus" wait_for 15 focus_is Polish
sleep 1
[ -n "${ORVEL_POLISH_SHOT:-}" ] && xwd -root -silent -display "$display" | convert xwd:- "$ORVEL_POLISH_SHOT"
xdotool type --delay 50 "shorter"
xdotool key Return
check "the box polishes the terminal's text" wait_for 20 relay_got "the words in the terminal"
check "Enter replaces in the terminal" replace_until logged "polish: replaced with 33 chars"
check "the terminal has the focus again" wait_for 10 focus_is Term
xdotool key Return
check "the terminal took the rewrite" wait_for 10 grep -qsxF "Polish: the words in the terminal" "$work/term.txt"
check "the clipboard is the person's" clipboard_is "old clipboard"
check "the primary selection is the person's" wait_for 5 primary_is "the words in the terminal"

if [ "$failed" -ne 0 ]; then
  echo "== dictation: ${dictated:-none}"
  echo "== relay"; tail -5 "$work/relay.err"
  echo "== log"; tail -30 "$VESK_DATA_DIR/vesk.log" 2>/dev/null
  echo "== orvel stderr"; tail -10 "$work/orvel.err"
  echo "== entry: $(cat "$work/entry.txt" 2>/dev/null)"
fi
summary
