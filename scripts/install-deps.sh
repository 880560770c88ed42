#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: does
# nothing when every package is already present.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libspdlog-dev liblua5.4-dev rapidjson-dev libcereal-dev
  libzstd-dev zstd lzma-dev libglm-dev libcurl4-openssl-dev ca-certificates zlib1g-dev libexpected-dev
  libsdl2-dev xvfb xauth openbox xdotool
  libstb-dev libtinyexr-dev libwebp-dev libtiff-dev libsquish-dev imagemagick python3-pil
  libegl-dev libgl-dev libgl1-mesa-dri
  glslang-dev glslang-tools spirv-tools libspirv-cross-c-shared-dev
  libfreetype-dev fonts-inter fonts-dejavu-core
  libopenal-dev libmpg123-dev
  libbullet-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q "${missing[@]}"
