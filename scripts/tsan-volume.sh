#!/usr/bin/env bash
# Builds the volume processing tests with ThreadSanitizer in build/tsan and runs
# the ones that work on several threads (ambient occlusion on several heads at
# once, the parallel LOD rules) under it. Run by hand; not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKE_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build/tsan -j"${JOBS:-4}" --target ke_game_volume_tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-database.supp" \
  build/tsan/Sources/game_volume/ke_game_volume_tests --gtest_filter="${FILTER:-AOGen.Parallel*:*Parallel*:*Threads*}" \
  --gtest_repeat="${REPEAT:-3}"
