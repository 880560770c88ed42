#!/usr/bin/env bash
# Installs what is missing, builds the optimised configuration and starts the
# studio executable with the given options, its log lines also on the terminal.
# Without a display it runs windowless; Ctrl-C (SIGINT) closes it.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKE_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
# The executables find the CPU Vulkan driver the install script fetched themselves.
exec "$BUILD/Sources/Studio/App/KelvaneStudio" -force-stdout-logsink "$@"
