#!/usr/bin/env bash
# Page tests: the bar, polish and hub pages in headless chromium, the theme
# contract, and the node tests of the hub's pure modules (ui/tests/unit).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root/ui/tests"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
[ -d ../node_modules ] || (cd .. && npm ci --no-audit --no-fund --loglevel=error)
mapfile -t files < <(find . -path ./node_modules -prune -o -name '*.test.mjs' -print | sort)
timeout 300 node --test "${files[@]}"
