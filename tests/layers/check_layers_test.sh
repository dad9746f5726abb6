#!/usr/bin/env bash
# tests/layers/check_layers_test.sh SOURCE_DIR [BUILD_DIR]: scripts/check-layers passes
# on the tree and fails on planted faults (in src/, in ui/, against the README); with a
# build folder, a desktop header outside src/platform and src/webshell also fails to compile.
set -uo pipefail
root="$1"
build="${2:-}"
check="$root/scripts/check-layers"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! out="$("$check" "$root/src")"; then
  fail "the tree itself: $out"
fi

# The pages beside the copied sources, without their packages.
mkdir -p "$scratch/ui.clean"
tar -C "$root/ui" --exclude=node_modules -cf - . | tar -C "$scratch/ui.clean" -xf -
cp "$root/README.md" "$scratch/README.md"

# name | file under src/ | line planted at its end | text the check must print
cases=(
  "cycle inside a group|text/text.h|#include \"tidy/tidy.h\"|cycle"
  "cycle closed by a listed seam|focus/focus.cpp|#include \"history/history.h\"|a listed seam"
  "import circle among the hub modules|../ui/hub/core.js|import { draw } from './frame.js';|import cycle in ui/"
  "import circle through a dynamic import|../ui/hub/format.js|const later = () => import('../app.js');|import cycle in ui/"
  "include of a higher group|config/config.h|#include \"bar/view.h\"|sits above it"
  "kit module on a module|runtime/jobs.cpp|#include \"config/config.h\"|builds on base alone"
  "seam used outside its file|history/clear.cpp|#include \"focus/focus.h\"|outside its one seam"
  "GTK header in tidy|tidy/tidy.cpp|#include <gtk/gtk.h>|desktop library header"
  "GLib header in a header of tidy|tidy/tidy.h|#include <glib-object.h>|desktop library header"
  "module with no place|newmod/newmod.h|#pragma once|no place in the layer order"
  "module missing from the README's layout table|newmod/newmod.h|#pragma once|missing from the README's layout table"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name file line expect <<<"$row"
  rm -rf "$scratch/src" "$scratch/ui" && cp -r "$root/src" "$scratch/src" && cp -r "$scratch/ui.clean" "$scratch/ui"
  mkdir -p "$(dirname "$scratch/src/$file")"
  printf '%s\n' "$line" >>"$scratch/src/$file"
  if out="$("$check" "$scratch/src")"; then
    fail "$name: the check passed"
  elif ! grep -qF "$expect" <<<"$out"; then
    fail "$name: no \"$expect\" in: $out"
  fi
done

# The library targets outside platform and webshell get no desktop include paths.
if [ -n "$build" ]; then
  probe="$scratch/probe.cpp"
  printf '#include <gtk/gtk.h>\nint probe() { return 0; }\n' >"$probe"
  cmd="$(python3 - "$build/compile_commands.json" "$root/src/tidy/tidy.cpp" "$probe" <<'PY'
import json, shlex, sys
db, source, probe = sys.argv[1:]
for entry in json.load(open(db)):
    if entry["file"] == source:
        args = shlex.split(entry["command"])
        out = args.index("-o")
        args[out + 1] = probe + ".o"
        args[args.index("-c") + 1] = probe
        # No depfile: the probe must not overwrite the real object's dependencies.
        kept = []
        skip = False
        for a in args:
            if skip:
                skip = False
            elif a in ("-MF", "-MT", "-MQ"):
                skip = True
            elif a not in ("-MD", "-MMD"):
                kept.append(a)
        args = kept
        print("cd " + shlex.quote(entry["directory"]) + " && " + shlex.join(args))
        break
PY
)"
  if [ -z "$cmd" ]; then
    fail "no compile command for src/tidy/tidy.cpp in $build"
  elif out="$(bash -c "$cmd" 2>&1)"; then
    fail "a GTK include compiled with the core library's flags"
  elif ! grep -q "gtk/gtk.h" <<<"$out"; then
    fail "the GTK probe failed for another reason: $out"
  fi
fi

[ "$failures" -eq 0 ] && echo "check-layers test: all cases passed"
exit $((failures > 0))
