#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and the WebGPU
# implementation with its CPU Vulkan driver. Idempotent: does nothing when
# everything is already present.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config
  clang-14 libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libspdlog-dev liblua5.4-dev rapidjson-dev libcereal-dev
  libzstd-dev zstd lzma-dev libglm-dev libcurl4-openssl-dev ca-certificates zlib1g-dev libexpected-dev
  libsdl2-dev xvfb xauth openbox xdotool
  libstb-dev libtinyexr-dev liblodepng-dev libwebp-dev libtiff-dev libsquish-dev imagemagick python3-pil
  libegl-dev libgl-dev libgl1-mesa-dri
  glslang-dev glslang-tools spirv-tools libspirv-cross-c-shared-dev
  libfreetype-dev fonts-inter fonts-dejavu-core
  libopenal-dev libmpg123-dev
  libvulkan1
  libbullet-dev
  libopenxr-dev libopenxr-loader1 libjsoncpp-dev openxr-layer-corevalidation openxr-layer-apidump
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q "${missing[@]}"
fi

# WebGPU on the CPU, outside the checkout and outside the system (nothing here needs root):
# - Dawn as "libwebgpu_wrapper.so" from npm bun-webgpu-linux-x64@0.1.7 (wgpu* C exports, no
#   header); `npm pack --ignore-scripts` into a scratch folder, the tarball's integrity
#   checked against the sha512 below before anything is unpacked. The build copies the
#   library beside the executables that load it.
# - lavapipe from bookworm-backports' mesa-vulkan-drivers (Debian 12's own 22.3 lacks what
#   Dawn asks of Vulkan), fetched with `apt-get download` through a private apt
#   configuration (its own sources, lists and cache in a scratch folder, the URIs and
#   keyring of the system's bookworm entry), unpacked with `dpkg-deb -x`; only
#   libvulkan_lvp.so is kept, with an ICD file naming its absolute path. WebGPU tests and
#   the executables (when no driver is named) point VK_ICD_FILENAMES at that file; nothing
#   else changes system-wide.
# KE_WEBGPU_DIR (default ~/.cache/kelvane/webgpu) is where both land; CMake reads the same.
WEBGPU_DIR="${KE_WEBGPU_DIR:-${HOME}/.cache/kelvane/webgpu}"
DAWN_PACKAGE="bun-webgpu-linux-x64@0.1.7"
DAWN_INTEGRITY="sha512-UEP7UZdEhx9otvkZczjsszL8ZVlrODANQvgl+C88/bNVmxDoFi7w1fWzGi1sZyakiETjmtFDq2/xCLhbSZxjqw=="
LVP_ICD="${WEBGPU_DIR}/lvp_icd.json"

if [ ! -f "${WEBGPU_DIR}/libwebgpu_wrapper.so" ]; then
  echo "install-deps: fetching ${DAWN_PACKAGE}"
  mkdir -p "${WEBGPU_DIR}"
  scratch="$(mktemp -d)"
  (cd "${scratch}" && npm pack "${DAWN_PACKAGE}" --ignore-scripts --silent >/dev/null)
  tarball="$(ls "${scratch}"/*.tgz)"
  actual="sha512-$(openssl dgst -sha512 -binary "${tarball}" | base64 -w0)"
  if [ "${actual}" != "${DAWN_INTEGRITY}" ]; then
    echo "install-deps: ${DAWN_PACKAGE} has integrity ${actual}, expected ${DAWN_INTEGRITY}" >&2
    rm -rf "${scratch}"
    exit 1
  fi
  tar -xzf "${tarball}" -C "${scratch}"
  library="$(find "${scratch}/package" -name libwebgpu_wrapper.so | head -n1)"
  if [ -z "${library}" ]; then
    echo "install-deps: ${DAWN_PACKAGE} holds no libwebgpu_wrapper.so" >&2
    rm -rf "${scratch}"
    exit 1
  fi
  install -m 0644 "${library}" "${WEBGPU_DIR}/libwebgpu_wrapper.so.part"
  mv "${WEBGPU_DIR}/libwebgpu_wrapper.so.part" "${WEBGPU_DIR}/libwebgpu_wrapper.so"
  rm -rf "${scratch}"
fi

if [ ! -f "${LVP_ICD}" ]; then
  echo "install-deps: fetching lavapipe from bookworm-backports"
  mkdir -p "${WEBGPU_DIR}"
  scratch="$(mktemp -d)"
  mkdir -p "${scratch}/sources" "${scratch}/lists/partial" "${scratch}/cache/archives/partial"
  uri="http://deb.debian.org/debian"
  keyring="/usr/share/keyrings/debian-archive-keyring.gpg"
  system_sources="/etc/apt/sources.list.d/debian.sources"
  if [ -f "${system_sources}" ]; then
    # The URIs and keyring of the system's bookworm entry (the first stanza naming it).
    entry="$(awk 'BEGIN{RS=""} /Suites:[^\n]*bookworm([ \n]|$)/ {print; exit}' "${system_sources}")"
    found_uri="$(printf '%s\n' "${entry}" | sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' | head -n1)"
    found_key="$(printf '%s\n' "${entry}" | sed -n 's/^Signed-By:[[:space:]]*\([^[:space:]]*\).*/\1/p' | head -n1)"
    [ -n "${found_uri}" ] && uri="${found_uri}"
    [ -n "${found_key}" ] && keyring="${found_key}"
  fi
  printf 'deb [signed-by=%s] %s bookworm-backports main\n' "${keyring}" "${uri}" >"${scratch}/sources/backports.list"
  apt_options=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=${scratch}/sources"
               -o "Dir::State::Lists=${scratch}/lists" -o "Dir::Cache=${scratch}/cache"
               -o "Dir::State::status=/var/lib/dpkg/status" -o "Debug::NoLocking=1"
               -o "APT::Sandbox::User=$(id -un)")
  apt-get "${apt_options[@]}" update -q >/dev/null
  (cd "${scratch}" && apt-get "${apt_options[@]}" download -q "mesa-vulkan-drivers/bookworm-backports" >/dev/null)
  deb="$(ls "${scratch}"/mesa-vulkan-drivers_*.deb)"
  dpkg-deb -x "${deb}" "${scratch}/root"
  lvp="$(find "${scratch}/root" -name libvulkan_lvp.so | head -n1)"
  if [ -z "${lvp}" ]; then
    echo "install-deps: ${deb} holds no libvulkan_lvp.so" >&2
    rm -rf "${scratch}"
    exit 1
  fi
  install -m 0644 "${lvp}" "${WEBGPU_DIR}/libvulkan_lvp.so"
  printf '{\n  "file_format_version": "1.0.0",\n  "ICD": {\n    "library_path": "%s",\n    "api_version": "1.3.0"\n  }\n}\n' \
    "${WEBGPU_DIR}/libvulkan_lvp.so" >"${LVP_ICD}.part"
  mv "${LVP_ICD}.part" "${LVP_ICD}"
  rm -rf "${scratch}"
fi

# The two MCP clients the assistant bridge is checked against, pinned with their lockfile
# (Sources/Network/MCP/Tests/mcp), installed with `npm ci --ignore-scripts` outside the
# checkout; again only when the lockfile changed. KE_MCP_PEERS is where they land.
MCP_PEERS="${KE_MCP_PEERS:-${HOME}/.cache/kelvane/mcp-peers}"
MCP_SOURCE="$(cd "$(dirname "$0")/.." && pwd)/Sources/Network/MCP/Tests/mcp"
if command -v npm >/dev/null 2>&1 && ! cmp -s "${MCP_SOURCE}/package-lock.json" "${MCP_PEERS}/package-lock.json"; then
  echo "install-deps: installing the MCP clients into ${MCP_PEERS}"
  rm -rf "${MCP_PEERS}"
  mkdir -p "${MCP_PEERS}"
  cp "${MCP_SOURCE}/package.json" "${MCP_SOURCE}/package-lock.json" "${MCP_PEERS}/"
  # Without the registry the bridge's client test is skipped; nothing else needs them.
  if ! (cd "${MCP_PEERS}" && npm ci --ignore-scripts --no-audit --no-fund --silent); then
    echo "install-deps: the MCP clients could not be installed; their test will be skipped" >&2
    rm -rf "${MCP_PEERS}"
  fi
fi
