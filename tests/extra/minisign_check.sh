#!/usr/bin/env bash
# Cross-check with Debian's minisign 0.11: its keys and signatures ("ED" by
# default, "Ed" with -l) pass the updater's verifier, and the test writer's
# files pass `minisign -V`.
# Usage: minisign_check.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/test}"
check="$build/tests/orvel-minisign-check"
command -v minisign >/dev/null || { echo "minisign_check: minisign is missing (scripts/setup)"; exit 1; }
[ -x "$check" ] || { echo "minisign_check: $check is not built"; exit 1; }

dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
head -c 200000 /dev/urandom > "$dir/orvel"
comment="version:1.2.3 file:orvel"

# minisign's files through the updater's verifier.
minisign -G -W -p "$dir/k.pub" -s "$dir/k.key" >/dev/null
minisign -S -s "$dir/k.key" -m "$dir/orvel" -t "$comment" >/dev/null
minisign -S -l -s "$dir/k.key" -m "$dir/orvel" -x "$dir/orvel.l.minisig" -t "$comment" >/dev/null
[ "$(sed -n 2p "$dir/orvel.minisig" | base64 -d | head -c 2)" = "ED" ] || { echo "minisign_check: default is not ED"; exit 1; }
[ "$(sed -n 2p "$dir/orvel.l.minisig" | base64 -d | head -c 2)" = "Ed" ] || { echo "minisign_check: -l is not Ed"; exit 1; }
for sig in orvel.minisig orvel.l.minisig; do
  out="$("$check" verify "$dir/k.pub" "$dir/orvel" "$dir/$sig" 1.2.3 || true)"
  [ "$out" = "ok" ] || { echo "minisign_check: $sig: $out"; exit 1; }
done
# And the verifier refuses minisign's signature over other bytes or for another version.
cp "$dir/orvel" "$dir/other"; printf 'x' >> "$dir/other"
[ "$("$check" verify "$dir/k.pub" "$dir/other" "$dir/orvel.minisig" 1.2.3 || true)" != "ok" ] || { echo "minisign_check: a changed file passed"; exit 1; }
[ "$("$check" verify "$dir/k.pub" "$dir/orvel" "$dir/orvel.minisig" 1.2.4 || true)" != "ok" ] || { echo "minisign_check: another version passed"; exit 1; }

# The test writer's files through minisign.
"$check" sign "$dir" "$dir/orvel" 1.2.3
for sig in orvel.ed.minisig orvel.legacy.minisig; do
  minisign -V -q -p "$dir/test.pub" -m "$dir/orvel" -x "$dir/$sig" || { echo "minisign_check: minisign refused $sig"; exit 1; }
done
if minisign -V -q -p "$dir/test.pub" -m "$dir/other" -x "$dir/orvel.ed.minisig" 2>/dev/null; then
  echo "minisign_check: minisign passed a changed file"; exit 1
fi
echo "minisign_check: ok"
