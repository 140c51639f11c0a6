#!/usr/bin/env bash
# What CI pays for `.ci/run`: a clean clone of this repository's HEAD runs it
# from nothing (packages already installed are kept), and the CPU time of the
# whole run, user + system, is printed in minutes with the wall time. Measure
# on a quiet machine: other work slows the compilers' memory and caches.
#   scripts/ci-cost.sh          # on every processor
#   scripts/ci-cost.sh --two    # pinned to two processors, as a small CI
#                               # machine runs it (taskset -c 0,1)
# Extra arguments after the flag go to `.ci/run`'s ctest.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
pin=()
if [ "${1:-}" = --two ]; then
  pin=(taskset -c 0,1)
  shift
fi
work="$(mktemp -d)"
git clone -q "$repo" "$work/clone"
# A fresh machine has no caches: GPU drivers' shader caches start empty.
export XDG_CACHE_HOME="$work/cache"
cd "$work/clone"
start=$(date +%s)
status=0
/usr/bin/time -f '%U %S' -o "$work/cpu" "${pin[@]}" bash .ci/run "$@" \
  >"$work/log" 2>&1 || status=$?
end=$(date +%s)
grep -E 'tests passed|test cases ran|skipped$' "$work/log" || true
# time(1) puts a line of its own before the figures when the run fails.
read -r user sys < <(tail -n 1 "$work/cpu")
awk -v u="$user" -v s="$sys" -v w=$((end - start)) -v r="$status" 'BEGIN {
  printf "exit %d; wall %d min %d s; CPU %.1f min (user %.1f + system %.1f)\n",
    r, w / 60, w % 60, (u + s) / 60, u / 60, s / 60 }'
echo "log and clone: $work"
exit "$status"
