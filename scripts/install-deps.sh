#!/usr/bin/env bash
# Installs every package the build and the tests need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config binutils
  libabsl-dev
  libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev
  libyuv-dev
  libflatbuffers-dev flatbuffers-compiler libminizip-dev zlib1g-dev
  openssl ca-certificates
  tzdata
  libssl-dev libfarmhash-dev
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
  libvulkan1 libvulkan-dev mesa-vulkan-drivers glslc libshaderc-dev spirv-tools
  # The validation layer: the engine's synchronisation tests run under it
  # (and skip where it is missing).
  vulkan-validationlayers
  libjpeg-dev libpng-dev libwebp-dev
  libopencv-dev libavif-dev
  libeigen3-dev
  # An OpenCL CPU runtime and the ICD loader: the GPU engine's OpenCL kernel
  # texts are compiled on it in the tests.
  pocl-opencl-icd ocl-icd-opencl-dev
)
# clang with its sanitizer and libFuzzer runtimes, and lld, with which a
# clang-built tree links: the ASan+UBSan build (scripts/test.sh's default)
# compiles with clang where it is installed, in under half of GCC's CPU, and
# the libFuzzer build of fuzz/ (scripts/fuzz.sh, FUZZ=1) needs it. The plain
# and ThreadSanitizer builds use GCC.
if [ -n "${FUZZ:-}" ] || [ "${SANITIZE-address}" = address ]; then
  packages+=(clang libclang-rt-dev lld)
fi
# The graph runtime's GStreamer reference (scripts/runtime-vs-gstreamer.sh,
# BENCH=1): GStreamer's headers and its app, queue and identity elements.
[ -n "${BENCH:-}" ] &&
  packages+=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base)
# npm fetches the TensorFlow Lite package; a Node.js install may bring its own.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# TensorFlow Lite's prebuilt C library is not a Debian package.
"$(dirname "$0")/fetch-tflite.sh"
