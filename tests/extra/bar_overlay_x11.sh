#!/usr/bin/env bash
# The bar on X11 under openbox, with a compositor that shadows every window
# (xcompmgr -c) and without one: a sticky dock window above the others on every
# workspace, as big as its pill, which alone takes clicks; without a compositor
# each state's pill shows in its colours inside its rounded outline. With the
# menu open the window holds the pill and the menu, which alone are drawn and
# take clicks.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/relay.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/openbox.sh"
begin bar_overlay_x11
build="${1:-build/test}"
orvel="$(cd "$build" && pwd)/orvel"
built "$orvel"
built "$build/tests/orvel-fake-relay"
needs Xvfb openbox xcompmgr xprop xwininfo wmctrl xdotool xev xrefresh import convert

start_xvfb bar_overlay_x11 "$work" 1280x800x24 || exit 1
# The program itself decides how its pages draw.
unset WEBKIT_DISABLE_COMPOSITING_MODE VESK_INSTANCE_TAG
own_home "$work"
start_openbox "$work"
pids+=("$openbox_pid")
check "openbox runs" wait_for 10 sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window"
xcompmgr -c >"$work/xcompmgr.log" 2>&1 &
comp=$!
pids+=($comp)

start_fake_relay bar_overlay_x11 "$work" "$build" || exit 1
export VESK_CRED_MEMORY=1 VESK_FORCE_KEYS=1

# A white window below the bar that logs the clicks it gets.
xev -event button -name below -geometry 1270x780+0+0 >"$work/clicks.log" 2>&1 &
pids+=($!)
wait_for 10 sh -c "xdotool search --name '^below$' >/dev/null"

bar_id() { xwininfo -root -tree | grep -F '"Orvel bar": ("orvel"' | awk '{print $1}' | head -n1; }
# "X Y W H" of the bar's window.
bar_geometry() {
  local id; id="$(bar_id)"
  [ -n "$id" ] || return 1
  xwininfo -id "$id" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}'
}
# xwininfo without a window asks for a click on one: never let it.
viewable() { local id; id="$(bar_id)"; [ -n "$id" ] && xwininfo -id "$id" | grep -q "IsViewable"; }
shot() {  # NAME: the screen, repainted whole first (xcompmgr repaints only what it saw change)
  xrefresh
  sleep 0.5
  import -window root "$work/$1.png" || return 1
  [ -n "${ORVEL_BAR_SHOTS:-}" ] && cp "$work/$1.png" "$ORVEL_BAR_SHOTS/x11-$1.png"
  return 0
}
# Dark pixels (per mille) of the 700 by 340 box that held the old 660 by 300
# window, with the bar's own window and 24 pixels around it (its shadow) left out.
dark_outside() {
  local g x y w h
  g="$(bar_geometry)" || return 1
  read -r x y w h <<<"$g"
  convert "$work/$1.png" -fill white -draw "rectangle $((x - 24)),$((y - 24)) $((x + w + 24)),$((y + h + 24))" \
    -crop 700x340+290+460 +repage -colorspace Gray -threshold 80% -negate -format '%[fx:mean*1000]' info:
}
nothing_dark_outside() { local d; d="$(dark_outside "$1")"; [ -n "$d" ] && awk -v d="$d" 'BEGIN { exit !(d < 1) }'; }
# The bar's window holds the pill's colour.
pill_coloured() {
  local g x y w h
  g="$(bar_geometry)" || return 1
  read -r x y w h <<<"$g"
  convert "$work/$1.png" -crop "${w}x${h}+${x}+${y}" +repage -fuzz 5% -fill white -opaque '#242426' \
    -fill black +opaque white -format '%[fx:mean*1000]' info: | awk '{ exit !($1 > 300) }'
}

export VESK_DATA_DIR="$work/data"
mkdir -p "$VESK_DATA_DIR" && printf '{"onboarding": "done"}' >"$VESK_DATA_DIR/config.json"
"$orvel" >"$work/orvel.out" 2>&1 &
pid=$!
pids+=($pid)
check "the bar shows" wait_for 20 viewable
check "it is on every workspace" sh -c "xprop -id $(bar_id) _NET_WM_DESKTOP | grep -q '= 4294967295'"
check "it is a dock, not a normal window" sh -c "xprop -id $(bar_id) _NET_WM_WINDOW_TYPE | grep -q '_NET_WM_WINDOW_TYPE_DOCK'"
check "above the others and outside the taskbar and pager" sh -c \
  "xprop -id $(bar_id) _NET_WM_STATE | grep ABOVE | grep SKIP_TASKBAR | grep -q SKIP_PAGER"
check "it never takes the focus" sh -c "xprop -id $(bar_id) WM_HINTS | grep -q 'input or input focus: False'"
check "the idle window is as big as the idle pill" wait_for 10 sh -c "[ \"\$(xwininfo -id $(bar_id) | awk '/Width:/ {print \$2}')\" -le 60 ]"
shot rest-shadowed
check "with xcompmgr -c nothing outside the pill is darkened" nothing_dark_outside rest-shadowed

# The pointer on the idle pill opens the ready pill; a click 5 pixels beside it
# (within the margin that keeps it open) reaches the window below.
read -r x y w h <<<"$(bar_geometry)"
xdotool mousemove $((x + w / 2)) $((y + h / 2))
check "hovering opens the ready pill" wait_for 10 sh -c "[ \"\$(xwininfo -id $(bar_id) | awk '/Width:/ {print \$2}')\" -ge 200 ]"
read -r x y w h <<<"$(bar_geometry)"
xdotool mousemove $((x + w + 5)) $((y + h / 2))
sleep 0.5
before="$(grep -c ButtonPress "$work/clicks.log")"
xdotool click 1
check "a click beside the pill reaches the window below" wait_for 5 sh -c \
  "[ \"\$(grep -c ButtonPress '$work/clicks.log')\" -gt $before ]"
xdotool mousemove 100 100
wmctrl -s 1
check "after a workspace switch the bar still shows" wait_for 5 viewable
shot other-workspace
check "and draws its pill there" pill_coloured other-workspace
wmctrl -s 0

kill "$comp"
wait "$comp" 2>/dev/null
sleep 2
shot rest-plain
check "without a compositor nothing outside the pill is drawn" nothing_dark_outside rest-plain
kill "$pid"
wait "$pid" 2>/dev/null

# Each state's pill, drawn without a compositor.
for state in idle listening error; do
  export VESK_DATA_DIR="$work/demo-$state"
  mkdir -p "$VESK_DATA_DIR"
  "$orvel" --bar-demo "$state" >"$work/demo-$state.out" 2>&1 &
  demo=$!
  pids+=($demo)
  wait_for 20 viewable >/dev/null
  sleep 3
  shot "$state-plain"
  check "$state: nothing outside its pill is drawn" nothing_dark_outside "$state-plain"
  [ "$state" = idle ] || check "$state: the pill shows its colours" pill_coloured "$state-plain"
  kill "$demo"
  wait "$demo" 2>/dev/null
done

# The menu, opened with the pointer in the dark look (its colour then is the
# pill's, apart from the white window below).
export VESK_DATA_DIR="$work/menu"
mkdir -p "$VESK_DATA_DIR" && printf '{"onboarding": "done", "theme": "dark"}' >"$VESK_DATA_DIR/config.json"
"$orvel" >"$work/menu.out" 2>&1 &
pid=$!
pids+=($pid)
wait_for 20 viewable >/dev/null
sleep 3
# The bar window's width or height (w or h) compared (-ge, -le) with a number.
bar_size() {
  local x y w h
  read -r x y w h <<<"$(bar_geometry)" || return 1
  if [ "$1" = w ]; then [ "$w" "$2" "$3" ]; else [ "$h" "$2" "$3" ]; fi
}
open_menu() {
  local x y w h
  read -r x y w h <<<"$(bar_geometry)"
  xdotool mousemove $((x + w / 2)) $((y + h / 2))
  wait_for 10 bar_size w -ge 200 || return 1
  read -r x y w h <<<"$(bar_geometry)"
  xdotool mousemove $((x + w - 16)) $((y + h / 2)) click 1
  wait_for 10 bar_size h -ge 100 || return 1
  xdotool mousemove 100 100
  sleep 1
}
# Per mille of pixels in the NAME shot's box W H X Y that look like COLOUR.
share() {
  convert "$work/$1.png" -crop "${2}x${3}+${4}+${5}" +repage -fuzz 5% -fill white -opaque "$6" \
    -fill black +opaque white -format '%[fx:mean*1000]' info:
}
above() { awk -v v="$1" -v m="$2" 'BEGIN { exit !(v > m) }'; }
# Nothing black (what a window without a compositor shows where its page draws
# nothing) in the box that held the whole page.
nothing_black() {
  local d
  d="$(convert "$work/$1.png" -crop 700x340+290+460 +repage -colorspace Gray -threshold 8% -negate -format '%[fx:mean*1000]' info:)"
  [ -n "$d" ] && awk -v d="$d" 'BEGIN { exit !(d < 2) }'
}
# The window holds the pill (its bottom 30 rows) and the menu above in their colour.
menu_coloured() {
  local x y w h
  read -r x y w h <<<"$(bar_geometry)" || return 1
  above "$(share "$1" "$w" 30 "$x" $((y + h - 30)) '#242426')" 500 &&
    above "$(share "$1" "$w" $((h - 40)) "$x" "$y" '#242426')" 300
}
# Beside the menu, above the pill's left end, the white window below shows.
below_beside() {
  local x y w h
  read -r x y w h <<<"$(bar_geometry)" || return 1
  above "$(share "$1" 40 $((h - 60)) $((x + 2)) $((y + 2)) white)" 950
}
# Dark pixels (per mille) in the page's old box outside the pill and the menu
# (found in the shot as the dark boxes of the bar's window) grown by 6 pixels.
dark_beside() {
  local x y w h mw mh mx my
  read -r x y w h <<<"$(bar_geometry)" || return 1
  read -r mw mh mx my <<<"$(convert "$work/$1.png" -crop "${w}x$((h - 38))+${x}+${y}" +repage -colorspace Gray \
    -threshold 50% -trim -format '%w %h %X %Y' info: | tr -d '+')"
  convert "$work/$1.png" -fill white -draw "rectangle $((x - 6)),$((y + h - 36)) $((x + w + 6)),$((y + h + 6))" \
    -draw "rectangle $((x + mx - 6)),$((y + my - 6)) $((x + mx + mw + 6)),$((y + my + mh + 6))" \
    -crop 700x340+290+460 +repage -colorspace Gray -threshold 80% -negate -format '%[fx:mean*1000]' info:
}
nothing_dark_beside() { local d; d="$(dark_beside "$1")"; [ -n "$d" ] && awk -v d="$d" 'BEGIN { exit !(d < 1) }'; }

check "the menu opens" open_menu
shot menu-plain
check "menu, no compositor: nothing black where the page was" nothing_black menu-plain
check "menu, no compositor: the pill and the menu show in their colour" menu_coloured menu-plain
check "menu, no compositor: beside the menu the window below shows" below_beside menu-plain
read -r x y w h <<<"$(bar_geometry)"
xdotool mousemove $((x + 20)) $((y + 20))
sleep 0.5
before="$(grep -c ButtonPress "$work/clicks.log")"
xdotool click 1
check "a click beside the menu reaches the window below" wait_for 5 sh -c \
  "[ \"\$(grep -c ButtonPress '$work/clicks.log')\" -gt $before ]"
check "and closes the menu" wait_for 5 bar_size h -le 40
xdotool mousemove 100 100

xcompmgr -c >"$work/xcompmgr-menu.log" 2>&1 &
comp=$!
pids+=($comp)
sleep 2
check "the menu opens under xcompmgr -c" open_menu
shot menu-shadowed
check "menu, xcompmgr -c: nothing outside the pill and the menu is darkened" nothing_dark_beside menu-shadowed
kill "$comp"
wait "$comp" 2>/dev/null
summary
