#!/usr/bin/env bash
# Installs dependencies, configures, builds and runs every test.
#   scripts/test.sh                  # ASan+UBSan build in build-asan/
#   SANITIZE= scripts/test.sh        # plain build in build/
#   SANITIZE=thread scripts/test.sh  # ThreadSanitizer build in build-tsan/
# Extra arguments go to ctest (for example -R Timestamp).
#   LONG=1 scripts/test.sh           # also the tests labelled `long`
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

sanitize="${SANITIZE-address}"
case "$sanitize" in
  address) build_dir=build-asan ;;
  thread) build_dir=build-tsan ;;
  "") build_dir=build ;;
  *) echo "unknown SANITIZE=$sanitize" >&2; exit 2 ;;
esac
jobs="${JOBS:-$(nproc)}"
[ "$sanitize" = thread ] && JOBS="$jobs" scripts/build-absl-tsan.sh

# Set before the build too: tools built with the sanitizer run during it.
# Freed memory stays with the process instead of going back to the system
# every few seconds: test processes are short, and returning and faulting in
# the GPU drivers' memory again was about half of the GPU tests' system time.
# The leak checker's record of dynamic TLS blocks (kept from __tls_get_addr)
# can hold a block at a bogus address with the GPU drivers' libraries loaded:
# in some orders of test cases its tracer then crashes after every case
# passed. Without the record those blocks are not scanned for pointers, which
# can only report more leaks, never hide one.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_release_to_os_interval_ms=-1:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# ThreadSanitizer looks each race up in its list of addresses already
# reported, one by one. Races suppressed in uninstrumented libraries grow
# that list: a face detector case matched the CPU interpreter's suppression
# some 300,000 times and spent nearly all its time in the lookup (17 s
# without it, minutes with it). The first report ends the process anyway, so
# the lookup would only ever spare duplicate reports: it is off.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppress_equal_addresses=0:suppressions=$PWD/scripts/tsan.supp}"
# Tests added without the shards' environment (programs run as a user would,
# benchmark runs) share the tree's driver shader cache too (cmake/orv.cmake).
export MESA_SHADER_CACHE_DIR="$PWD/$build_dir/mesa-shader-cache"
cmake -S . -B "$build_dir" -G Ninja -DSANITIZE="$sanitize" >/dev/null
# Compilers here spend much of their time faulting in memory a page at a
# time. ORV_BUILD_HUGE_PAGES=1 (.ci/run sets it) gives the build transparent
# huge pages for all memory where this user may set them, about a quarter less
# CPU, and puts the machine's setting back for the tests.
huge_pages=/sys/kernel/mm/transparent_hugepage/enabled
saved_huge_pages=
if [ -n "${ORV_BUILD_HUGE_PAGES:-}" ] && [ -w "$huge_pages" ]; then
  saved_huge_pages="$(sed 's/.*\[\(.*\)\].*/\1/' "$huge_pages")"
  trap 'echo "$saved_huge_pages" >"$huge_pages" 2>/dev/null || true' EXIT
  echo always >"$huge_pages" 2>/dev/null || true
fi
cmake --build "$build_dir" -j "$jobs"
if [ -n "$saved_huge_pages" ]; then
  echo "$saved_huge_pages" >"$huge_pages" 2>/dev/null || true
fi

exclude=()
# Debian's libprotobuf is built without ThreadSanitizer, and protobuf's
# headers give map fields extra members under it: reflection over a map field
# then reads the wrong layout, and the library frees an arena's map fields
# by it. Tests that parse map fields by text or build messages with map fields
# on an arena stay out of ThreadSanitizer runs.
if [ "$sanitize" = thread ]; then
  map_cases='TemplateParserTest.OrdinaryGraphTextParsesLikeTextFormat:TemplateParserTest.MapStepsAreKeyedByTheEntryKey:TemplateExpanderTest.MapEntriesAreFoundByKey:ObjectStoreDescriptorTest.DeclarationOrderAndAnnotations'
  export GTEST_FILTER="-$map_cases"
  exclude=(-E "${map_cases//:/|}")
fi
# Tests labelled `long` (whole models on every road) run only when asked.
[ -z "${LONG:-}" ] && exclude+=(-LE long)
# Each test program runs as shards of a few cases, one process each
# (cmake/orv_test_shards.cmake); ORV_TEST_CASES=1 registers one test per case
# instead, for ctest -R by case name. A hung shard fails after five minutes
# instead of holding the run; under ThreadSanitizer, which runs a case five
# to fifteen times slower, after 25 (the shards' own limit, cmake/orv.cmake).
timeout=300
[ "$sanitize" = thread ] && timeout=1500
results="$build_dir/test-results"
rm -rf "$results"
status=0
ctest --test-dir "$build_dir" --output-on-failure --timeout "$timeout" -j "$jobs" \
  "${exclude[@]}" "$@" || status=$?
# The shards' reports: how many cases ran, failed and were skipped.
if compgen -G "$results/*.xml" >/dev/null; then
  sed -n 's/^<testsuites tests="\([0-9]*\)" failures="\([0-9]*\)" disabled="[0-9]*" errors="\([0-9]*\)".*/\1 \2 \3/p' \
    "$results"/*.xml |
    awk '{t += $1; f += $2 + $3} END {printf "%d test cases ran in the shards, %d failed\n", t, f}'
  grep -ho '<skipped' "$results"/*.xml | wc -l | xargs printf '%d of them skipped\n'
fi
exit "$status"
