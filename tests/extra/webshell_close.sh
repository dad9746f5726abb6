#!/usr/bin/env bash
# The window manager's close request to each of Orvel's windows (the hub, the
# bar, the polish box) under Xvfb with openbox: each is hidden, its page stays
# alive and answers, and it shows again.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/xvfb.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/openbox.sh"
begin webshell_close
build="${1:-build/test}"
tool="$build/tests/webshell_close"
built "$tool"
needs Xvfb openbox xdotool

start_xvfb webshell_close "$work" 1280x800x24 || exit 1
start_openbox "$work"
pids+=("$openbox_pid")
own_home "$work"
export VESK_DATA_DIR="$work/data"

timeout 120 "$tool" >"$work/out.log" 2>"$work/err.log"
status=$?
check "the close probe ends with 0" test "$status" -eq 0
for label in main bar polish; do
  check "$label is hidden by the close request with its page alive" \
    grep -qxF "webshell_close: $label hidden by the close request, its page alive" "$work/out.log"
done
if [ "$failed" -ne 0 ]; then
  for f in "$work/out.log" "$work/err.log"; do echo "== $f"; tail -n 20 "$f"; done
fi
summary
