#!/usr/bin/env bash
# The graph runtime's per-packet cost beside GStreamer's, shape by shape.
# Builds both benchmarks in a release build, runs them alternately for N
# rounds (so a change in the machine's load falls on both) and prints the
# median of the rounds with the ratio ours / GStreamer's queue pipeline.
#   scripts/runtime-vs-gstreamer.sh [ROUNDS] [extra benchmark arguments]
# GStreamer's development packages come with `BENCH=1 scripts/install-deps.sh`.
# Measure on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-3}"
shift || true
build="${BUILD_DIR:-build-rel}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSANITIZE= >/dev/null
cmake --build "$build" --target framework_calculator_graph_benchmark \
  framework_gstreamer_pipeline_benchmark >/dev/null
ours="$build/framework/framework_calculator_graph_benchmark"
theirs="$build/framework/framework_gstreamer_pipeline_benchmark"
if [ ! -x "$theirs" ]; then
  echo "GStreamer's benchmark was not built: run BENCH=1 scripts/install-deps.sh" >&2
  exit 1
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for ((r = 0; r < rounds; ++r)); do
  "$ours" "$@" >>"$out/ours"
  "$theirs" "$@" >>"$out/theirs"
done

# Rows "shape<2+ spaces>ns/pkt/node packets/s cpu/wall sleeps/pkt" and
# "latency, ...: median X us".
awk -v rounds="$rounds" '
function median(list,   n, v, i, j, t) {
  n = split(list, v, " ")
  for (i = 2; i <= n; ++i)
    for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; --j) {
      t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
    }
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function add(key, value) {
  seen[key] = 1
  values[key] = values[key] " " value
}
FNR == 1 { side = FILENAME ~ /ours$/ ? "ours" : "theirs" }
/^latency/ {
  match($0, /median [0-9.]+/)
  add(side "|latency, chain 10", substr($0, RSTART + 7, RLENGTH - 7))
  next
}
/^chain|^fan-out/ {
  n = split($0, f, /  +/)
  shape = f[1]
  sub(/, queue per element$/, "", shape)
  if (side == "theirs" && f[1] ~ /one thread$/) {
    sub(/, one thread$/, "", shape)
    add("one|" shape, f[2])
    next
  }
  add(side "|" shape, f[2])
  add(side "|sleeps " shape, f[5])
}
END {
  printf "median of %d rounds, ns per packet per node (latency: us)\n", rounds
  printf "%-28s %10s %12s %12s %7s %12s %12s\n", "shape", "ours",
    "GStreamer q", "GStreamer 1", "ratio", "our sleeps", "their sleeps"
  for (k in seen) {
    split(k, p, "|")
    if (p[1] != "ours" || p[2] ~ /^sleeps /) continue
    shape = p[2]
    o = median(values[k])
    t = ("theirs|" shape) in seen ? median(values["theirs|" shape]) : ""
    one = ("one|" shape) in seen ? median(values["one|" shape]) : ""
    ratio = t != "" && t > 0 ? sprintf("%.2f", o / t) : ""
    os = ("ours|sleeps " shape) in seen ? median(values["ours|sleeps " shape]) : ""
    ts = ("theirs|sleeps " shape) in seen ? median(values["theirs|sleeps " shape]) : ""
    printf "%-28s %10s %12s %12s %7s %12s %12s\n", shape, o, t, one, ratio, os, ts
  }
}' "$out/ours" "$out/theirs" | { IFS= read -r h1; IFS= read -r h2; echo "$h1"; echo "$h2"; sort; }
