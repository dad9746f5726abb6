#!/usr/bin/env bash
# Page tests: the bar page and the theme contract in headless chromium.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root/ui/tests"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
[ -d ../node_modules ] || (cd .. && npm ci --no-audit --no-fund --loglevel=error)
timeout 300 node --test ./*.test.mjs
