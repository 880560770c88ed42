#!/usr/bin/env bash
# Builds the voxel database's tests with ThreadSanitizer in build/tsan and runs
# the parallel-write test and the scene file tests (blocks decoded on a pool) under
# it. Run by hand; not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKE_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build/tsan -j"${JOBS:-4}" --target ke_database_tests ke_database_importexport_tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-database.supp" \
  build/tsan/Sources/Database/Private/ke_database_tests --gtest_filter='*ParallelWrite.*' --gtest_repeat="${REPEAT:-5}"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-database.supp" \
  build/tsan/Sources/Database/Private/ImportExport/ke_database_importexport_tests --gtest_repeat="${REPEAT:-2}"
