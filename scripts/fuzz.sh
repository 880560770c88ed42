#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build/fuzz and runs one of them.
#
#   scripts/fuzz.sh                      build every target (./test.sh does, so that they
#                                        keep compiling; FUZZ_BUILD_JOBS sets the jobs)
#   scripts/fuzz.sh xml [libFuzzer flags] build, then fuzz "xml" from its seeds
#   e.g. scripts/fuzz.sh json -max_total_time=300 -jobs=1
#
# New inputs go to build/fuzz/corpus/<target> (the kept seeds stay untouched); a crash,
# leak or broken property leaves its input in build/fuzz/findings/<target>. Fix the
# reader and copy the input to fuzz/findings/<target>/ so ctest keeps running it.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang 14 and its runtimes (libFuzzer, the sanitisers) come with the build's packages.
./scripts/install-deps.sh

BUILD=build/fuzz
# Warnings are reported, never errors: clang finds warnings of its own that the GCC test
# build does not, and a fuzz build must not fail on them.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DKE_FUZZ=ON -DKE_WERROR=OFF -DKE_BUILD_TESTS=OFF -DKE_BUILD_BENCH=OFF >/dev/null
# fuzz_all: every target of fuzz/ (its CMakeLists refuses an entry source left out).
cmake --build "$BUILD" -j"${FUZZ_BUILD_JOBS:-4}" --target fuzz_all

[ $# -eq 0 ] && exit 0
target=$1
shift
ROOT=$PWD
corpus="$ROOT/$BUILD/corpus/$target"
findings="$ROOT/$BUILD/findings/$target"
mkdir -p "$corpus" "$findings"
kept=()
[ -d "fuzz/findings/$target" ] && kept=("$ROOT/fuzz/findings/$target")
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# -jobs writes its fuzz-<n>.log files into the current folder.
cd "$findings"
exec "$ROOT/$BUILD/fuzz/fuzz_$target" -artifact_prefix="$findings/" "$@" "$corpus" "$ROOT/fuzz/corpus/$target" "${kept[@]}"
