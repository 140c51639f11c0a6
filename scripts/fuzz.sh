#!/usr/bin/env bash
# Fuzzes one target of fuzz/ with libFuzzer under ASan+UBSan, built with
# clang in build-fuzz/.
#   scripts/fuzz.sh TARGET [SECONDS] [LIBFUZZER FLAGS...]
#   scripts/fuzz.sh fuzz_encoded_image 600
# New inputs go to build-fuzz/corpus/TARGET; the checked-in corpus
# (fuzz/corpus/TARGET) is read, not written. A finding is written to
# build-fuzz/findings/; once fixed, copy it into fuzz/corpus/TARGET, where
# the ordinary build replays it as a test.
# An input slower than TIMEOUT seconds (default 10) or a process above
# RSS_LIMIT_MB (default 2560) is a finding.
set -euo pipefail
cd "$(dirname "$0")/.."

target="${1:?usage: scripts/fuzz.sh TARGET [SECONDS] [LIBFUZZER FLAGS...]}"
seconds="${2:-60}"
shift $(($# < 2 ? $# : 2))

FUZZ=1 scripts/install-deps.sh

build_dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DSANITIZE=address -DORV_PCH=OFF \
  -DFUZZ=ON >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target "$target"

work="$build_dir/corpus/$target"
findings="$build_dir/findings/$target"
mkdir -p "$work" "$findings"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$build_dir/fuzz/$target" "$work" "fuzz/corpus/$target" \
  -max_total_time="$seconds" -timeout="${TIMEOUT:-10}" \
  -rss_limit_mb="${RSS_LIMIT_MB:-2560}" -artifact_prefix="$findings/" \
  -print_final_stats=1 "$@"
