#!/usr/bin/env bash
# Orvel at rest: a normal start under Xvfb (bar shown, hub hidden, no relay),
# then IDLE seconds (10) doing nothing; prints each process of Orvel (the program
# and its web and network processes) with its proportional set size and the CPU
# ticks it used while idle (and the same in ms, from the scheduler's count), then
# the totals. Goals: under 150 MB in all, under 0.5 % of one core in all. With --show the hub is shown as well, so every page
# is loaded. With --floor it measures the system webview alone in its place (one
# window, one view, one small page: bench/tools/webview_floor.cpp). Run it on a
# session bus (tests/support/with-services), as a desktop has one.
# Usage: bench/footprint.sh BUILD_DIR [--show | --floor]
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../tests/extra/lib/xvfb.sh"
build="${1:?build dir}"; shift
orvel="$(cd "$build" && pwd)/orvel"
if [ "${1:-}" = --floor ]; then
  orvel="$(cd "$build" && pwd)/bench/webview_floor"
  shift
fi
[ -x "$orvel" ] || { echo "footprint: $orvel not built"; exit 1; }
idle="${ORVEL_IDLE_SECONDS:-10}"
# Seconds after the web process is up before the quiet time starts.
settle="${ORVEL_SETTLE_SECONDS:-3}"
export LC_ALL=C  # one collation for sort and join

work="$(mktemp -d)"
xvfb_pid=""
orvel_pid=""
cleanup() {
  [ -n "$orvel_pid" ] && kill "$orvel_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
start_xvfb footprint "$work" 1280x800x24 || exit 1

own_home "$work"
export VESK_CRED_MEMORY=1 VESK_RELAY_URL="https://127.0.0.1:9" VESK_DATA_DIR="$work/data"
# A settled installation: a first run would show the hub for its onboarding.
mkdir -p "$work/data" && printf '{"onboarding": "done"}' >"$work/data/config.json"
"$orvel" "$@" >"$work/out.log" 2>"$work/err.log" &
orvel_pid=$!

# Every process below the program (web and network processes, their helpers).
tree() {
  local p="$1"
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
}
# User and system time, with that of the process's reaped children (programs it runs).
ticks() { awk '{ s = $0; sub(/^.*\) /, "", s); split(s, f, " "); print f[12] + f[13] + f[14] + f[15] }' "/proc/$1/stat" 2>/dev/null; }
# The same to the microsecond, from the scheduler's own count (the ticks above are
# whole 10 ms steps): one "pid:tid ns" line per live thread. A thread that ends in
# between is left out, so a sum never goes below zero.
run_ns() { for t in /proc/"$1"/task/*; do echo "$1:${t##*/} $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null)"; done; }
# The reaped children's part alone.
children_of() { awk '{ s = $0; sub(/^.*\) /, "", s); split(s, f, " "); print f[14] + f[15] }' "/proc/$1/stat" 2>/dev/null; }
hz="$(getconf CLK_TCK)"
pss_kb() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null; }
name_of() { tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | awk '{ n = $1; sub(/.*\//, "", n); print n }'; }

# Settled: the bar's page and the web process are up, then SETTLE seconds; then the
# quiet time starts.
for _ in $(seq 100); do
  [ "$(tree "$orvel_pid" | wc -l)" -ge 3 ] && break
  sleep 0.1
done
sleep "$settle"
declare -A before before_children
for p in $(tree "$orvel_pid"); do
  before[$p]="$(ticks "$p")"
  before_children[$p]="$(children_of "$p")"
done
for p in $(tree "$orvel_pid"); do run_ns "$p"; done | sort >"$work/run_before"
sleep "$idle"
total_pss=0
total_ticks=0
total_us=0
printf '%-8s %-28s %10s %10s %10s %8s\n' pid process pss_mb idle_ticks cpu_ms cpu_pct
for p in $(tree "$orvel_pid"); do run_ns "$p"; done | sort >"$work/run_after"
# Microseconds per process: threads in both lists, and new threads whole.
declare -A run_us
while read -r p us; do run_us[$p]="$us"; done < <(
  join -a 2 -e 0 -o 0,1.2,2.2 "$work/run_before" "$work/run_after" |
    awk '{ split($1, id, ":"); d = $3 - $2; if (d > 0) s[id[1]] += d } END { for (p in s) printf "%s %.0f\n", p, s[p] / 1000 }')
for p in $(tree "$orvel_pid"); do
  now="$(ticks "$p")"
  [ -n "$now" ] || continue
  used=$((now - ${before[$p]:-$now}))
  # The reaped children (programs Orvel runs) count in whole ticks.
  children="$(children_of "$p")"
  used_us=$((${run_us[$p]:-0} + (${children:-0} - ${before_children[$p]:-${children:-0}}) * 1000000 / hz))
  kb="$(pss_kb "$p")"
  kb="${kb:-0}"
  total_pss=$((total_pss + kb))
  total_ticks=$((total_ticks + used))
  total_us=$((total_us + used_us))
  printf '%-8s %-28s %10.1f %10d %10.1f %8.3f\n' "$p" "$(name_of "$p")" "$(echo "$kb / 1024" | bc -l)" "$used" \
    "$(echo "$used_us / 1000" | bc -l)" "$(echo "$used_us / (10000 * $idle)" | bc -l)"
done
# With ORVEL_THREADS=1, each thread that ran while idle, busiest first.
if [ "${ORVEL_THREADS:-}" = 1 ]; then
  join -a 2 -e 0 -o 0,1.2,2.2 "$work/run_before" "$work/run_after" |
    while read -r id a b; do
      d=$(((b - a) / 1000))
      [ "$d" -gt 0 ] || continue
      t="${id#*:}" p="${id%%:*}"
      printf '  %-8s %-8s %-20s %8.1f ms\n' "$p" "$t" "$(cat "/proc/$p/task/$t/comm" 2>/dev/null)" "$(echo "$d / 1000" | bc -l)"
    done | sort -k4 -rn
fi
printf '%-37s %10.1f %10d %10.1f %8.3f\n' "all of Orvel" "$(echo "$total_pss / 1024" | bc -l)" "$total_ticks" \
  "$(echo "$total_us / 1000" | bc -l)" "$(echo "$total_us / (10000 * $idle)" | bc -l)"
