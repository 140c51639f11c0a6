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
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}"
cmake -S . -B "$build_dir" -G Ninja -DSANITIZE="$sanitize" >/dev/null
cmake --build "$build_dir" -j "$jobs"

exclude=()
# Debian's libprotobuf is built without ThreadSanitizer, and protobuf's
# headers give map fields extra members under it: reflection over a map field
# then reads the wrong layout. Tests that parse map fields by text stay out of
# ThreadSanitizer runs.
[ "$sanitize" = thread ] &&
  exclude=(-E 'TemplateParserTest.(OrdinaryGraphTextParsesLikeTextFormat|MapStepsAreKeyedByTheEntryKey)|TemplateExpanderTest.MapEntriesAreFoundByKey')
# Tests labelled `long` (whole models on every road) run only when asked.
[ -z "${LONG:-}" ] && exclude+=(-LE long)
# A hung test fails after five minutes instead of holding the run.
ctest --test-dir "$build_dir" --output-on-failure --timeout 300 -j "$jobs" \
  "${exclude[@]}" "$@"
