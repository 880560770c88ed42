#!/usr/bin/env bash
# Builds a ThreadSanitizer configuration in build/tsan and runs the threaded frame-path
# test under it: the Null backend's thousand headless frames, with a loader thread
# creating and releasing resources beside the frame thread. TSan cannot share a build
# with ASan, so it has its own tree; the same test also runs in the normal suite.
#   scripts/tsan.sh [extra gtest filter, default the headless-frames test]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${KE_JOBS:-4}"
filter="${1:-HeadlessFrames.*}"
flags="-fsanitize=thread -fno-omit-frame-pointer -g -O1"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKE_SANITIZE=OFF -DKE_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build/tsan -j"$jobs" --target ke_render_backend_null_tests
test_exe=build/tsan/Sources/Render/Backend/Null/ke_render_backend_null_tests
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4"
status=0
"$test_exe" --gtest_filter="$filter" || status=$?
# Kernels with many bits of mmap randomisation break this TSan's memory layout (it fails
# before any test runs, not with a test failure's status 1); without randomisation it runs.
if [ "$status" -ne 0 ] && [ "$status" -ne 1 ] && command -v setarch >/dev/null; then
  echo "tsan.sh: retrying without address-space randomisation" >&2
  status=0
  setarch "$(uname -m)" -R "$test_exe" --gtest_filter="$filter" || status=$?
fi
exit "$status"
