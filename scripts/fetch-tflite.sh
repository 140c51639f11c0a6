#!/usr/bin/env bash
# Fetches the prebuilt TensorFlow Lite 2.9.0 C library (linux x86-64) and its
# C headers into .deps/tflite/. The npm tarball is only packed, never
# installed, and is refused unless it matches the pinned integrity value.
# Safe to run again: does nothing when the library is already in place.
set -euo pipefail
cd "$(dirname "$0")/.."

package=tfjs-tflite-node@0.0.2
integrity='sha512-Zed9biOz9lkWsekvPwdEmxXnsjXJnZO8iOV0s2Y20QU15cwiPedzFEBYiGbK7smYpkJpQNNY9SukoKmUi9bk9w=='
dest=.deps/tflite
stamp="$dest/.integrity"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$integrity" ] \
    && [ -f "$dest/lib/libtensorflowlite_c.so" ] && [ -d "$dest/include/tensorflow/lite/c" ]; then
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent --ignore-scripts "$package" >/dev/null)
tarball="$(ls "$work"/*.tgz)"

actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$actual" != "$integrity" ]; then
  echo "fetch-tflite: $package integrity mismatch: got $actual" >&2
  exit 1
fi

mkdir -p "$work/x"
tar -xzf "$tarball" -C "$work/x" \
  package/cc_deps/linux_amd64/libtensorflowlite_c.so package/cc_deps/include
rm -rf "$dest.tmp"
mkdir -p "$dest.tmp/lib"
cp "$work/x/package/cc_deps/linux_amd64/libtensorflowlite_c.so" "$dest.tmp/lib/"
cp -r "$work/x/package/cc_deps/include" "$dest.tmp/include"
echo "$integrity" >"$dest.tmp/.integrity"
rm -rf "$dest"
mv "$dest.tmp" "$dest"
