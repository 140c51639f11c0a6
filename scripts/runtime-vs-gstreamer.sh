#!/usr/bin/env bash
# The graph runtime's per-packet cost beside GStreamer's, shape by shape.
# Builds both benchmarks in a release build, runs them alternately for N
# rounds (so a change in the machine's load falls on both) and prints the
# medians of the rounds with the ratios ours / GStreamer's queue pipeline.
#   scripts/runtime-vs-gstreamer.sh [ROUNDS] [--shape=TEXT] [--packets=N]
#                                   [--latency_packets=N]
# The options go to both benchmarks. GStreamer's development packages come
# with `BENCH=1 scripts/install-deps.sh`. Measure on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=3
if [ $# -gt 0 ] && [[ "$1" != --* ]]; then
  rounds="$1"
  shift
fi
if ! [[ "$rounds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [ROUNDS] [--shape=TEXT] [--packets=N] [--latency_packets=N]" >&2
  exit 2
fi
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

# Rows "shape<2+ spaces>ns/pkt/node cpu-ns packets/s cpu/wall sleeps/pkt"
# and "latency, ...: median X us".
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
function get(key) { return key in seen ? median(values[key]) : "" }
function ratio(a, b) { return a != "" && b != "" && b > 0 ? sprintf("%.2f", a / b) : "" }
FNR == 1 { side = FILENAME ~ /ours$/ ? "ours" : "theirs" }
/^latency/ {
  match($0, /median [0-9.]+/)
  add(side "|ns|latency, chain 10", substr($0, RSTART + 7, RLENGTH - 7))
  next
}
/^chain|^fan-out/ {
  n = split($0, f, /  +/)
  shape = f[1]
  sub(/, queue per element$/, "", shape)
  if (side == "theirs" && sub(/, one thread$/, "", shape)) side = "one"
  add(side "|ns|" shape, f[2])
  add(side "|cpu|" shape, f[3])
  add(side "|sleeps|" shape, f[6])
  if (side == "one") side = "theirs"
}
END {
  printf "median of %d rounds; ns: wall time per packet per node (latency: us); cpu: CPU time of all threads, ns per packet per node; ratios: ours / GStreamer q\n", rounds
  printf "%-28s %8s %8s %8s %8s %8s %8s %6s %6s %7s %7s\n", "shape", "ours ns",
    "our cpu", "GSt q ns", "q cpu", "GSt 1 ns", "1 cpu", "ns", "cpu", "our slp", "q slp"
  for (k in seen) {
    split(k, p, "|")
    if (p[1] != "ours" || p[2] != "ns") continue
    shape = p[3]
    o = get("ours|ns|" shape); oc = get("ours|cpu|" shape)
    t = get("theirs|ns|" shape); tc = get("theirs|cpu|" shape)
    printf "%-28s %8s %8s %8s %8s %8s %8s %6s %6s %7s %7s\n", shape, o, oc, t, tc,
      get("one|ns|" shape), get("one|cpu|" shape), ratio(o, t), ratio(oc, tc),
      get("ours|sleeps|" shape), get("theirs|sleeps|" shape)
  }
}' "$out/ours" "$out/theirs" | { IFS= read -r h1; IFS= read -r h2; echo "$h1"; echo "$h2"; sort; }
