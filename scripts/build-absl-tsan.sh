#!/usr/bin/env bash
# Debian's Abseil is not built for ThreadSanitizer, so TSan cannot see its
# mutexes and reports false races. For SANITIZE=thread builds we compile the
# same Abseil release (Debian's source package, with Debian's patches) with
# -fsanitize=thread into .deps/absl-tsan. Idempotent; an install made before
# the current patches is rebuilt.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="$PWD/.deps/absl-tsan"
patches=(scripts/absl-tsan-mutex-post.patch)
stamp=$(cat "${patches[@]}" | sha256sum | cut -d' ' -f1)
[ "$(cat "$prefix/.done" 2>/dev/null)" = "$stamp" ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
if ! grep -rqs "deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/; then
  $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $sudo apt-get update -qq
fi
dpkg-query -W dpkg-dev >/dev/null 2>&1 || $sudo apt-get install -y -qq dpkg-dev

work="$PWD/.deps/absl-tsan-src"
rm -rf "$work" && mkdir -p "$work"
(cd "$work" && apt-get source -qq abseil >/dev/null 2>&1)
src=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'abseil-*' | head -1)
# This release's Mutex hands a sleeper's semaphore to its waker through its
# own queue, whose atomics it hides from TSan, yet leaves the waker's post on
# that semaphore visible: every first wake of a new thread is reported as a
# race between the post and the sleeper building its semaphore. Later
# releases hide the post as well; the patch does the same.
for p in "${patches[@]}"; do patch -d "$src" -p1 --forward --quiet <"$p"; done
cmake -S "$src" -B "$work/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_STANDARD=20 \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DABSL_PROPAGATE_CXX_STD=ON \
  -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" >/dev/null
cmake --build "$work/build" -j "${JOBS:-$(nproc)}" >/dev/null
cmake --install "$work/build" >/dev/null
rm -rf "$work"
echo "$stamp" >"$prefix/.done"
