#!/usr/bin/env bash
# How long Orvel's clipboard hand-over at exit takes when a clipboard manager
# takes it, one conversion at a time or TARGETS then MULTIPLE (the way
# xfce4-clipman asks), over repeated runs of the X11 hand-over test under its
# own Xvfb. Prints each style's median and worst time; the goal is under 100 ms.
# Usage: bench/x11_clipboard_handover.sh BUILD_DIR [RUNS] (inside tests/support/with-services)
set -euo pipefail
build="$(cd "${1:-build/test}" && pwd)"
runs="${2:-15}"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$build/tests/test_linux" --gtest_filter='HandOverTest.TheClipboardOutlivesOrvelThroughEitherKindOfClipboardManager' \
  --gtest_repeat="$runs" >"$out" 2>&1 || { cat "$out"; exit 1; }
# The test hands over once per style in this order, each run.
awk '/^hand-over took [0-9]+ ms$/ { style = (n++ % 2 == 0) ? "one conversion" : "TARGETS, then MULTIPLE"; t[style] = t[style] " " $3 }
  END {
    for (style in t) {
      count = split(substr(t[style], 2), v, " ")
      for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++) if (v[j] < v[i]) { x = v[i]; v[i] = v[j]; v[j] = x }
      median = (count % 2) ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
      printf "x11 clipboard hand-over, %s: median %s ms, worst %s ms over %d runs (goal < 100 ms)\n", style, median, v[count], count
    }
  }' "$out"
