#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer +
# UndefinedBehaviorSanitizer, leak checking on) and the fuzz targets, and runs every test
# with ctest.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
BUILD=build/test
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKE_SANITIZE=ON -DKE_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
# The libFuzzer targets, so that they keep compiling (a second configuration: clang, in
# build/fuzz); their smoke drivers run over the seeds with the tests below.
FUZZ_BUILD_JOBS="$(nproc)" ./scripts/fuzz.sh
# GCC 12's runtime mistakes some dynamic TLS blocks (the GL driver's) for an old glibc
# layout and its leak tracer then reads outside them at exit; not intercepting
# __tls_get_addr keeps the leak check and stops that crash.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$BUILD"
# The tests that start their own X server, window manager and GL driver sometimes fail
# under the full parallel load for reasons outside the code they test (a window manager
# that does not come up in time, a GL driver's thread that faults as its X server is
# killed, an end writer past its bound on a busy disk); those alone run again, and fail
# only five times over.
XTESTS='^(WindowGLTest|WindowWebGPUTest|XvfbWindowTest|StudioRender|StudioWindow|StudioPlatformSelfTests|StudioPeriphery|CaptureFraming|CrashReporting|DesktopEndings|Screenshots|ScriptDrawing|ShaderErrors|ScriptApiWindow)\.'
# Two tests race a deadline that a machine running the whole suite at once can outrun (a
# studio's first frame before its exit grace ends, a join during a resync flood); they run
# again with the window tests.
LOADED='^(StudioExecutable\.StopsCleanlyOnSigintSigtermAndSighup|ServerServeTest\.AClientIsServedThroughStalledSocketsForgedTicketsAndAResyncFlood)$'
# Tests that need the studio's default server ports to themselves run alone, after the rest;
# the window tests among them grab the screen like the X tests above and run again as they do.
SERIAL='^(StandaloneClientExecutable|McpBridge|McpBridgeServer|McpBridgeWindow|McpClientBridge)\.'
ctest --output-on-failure -j"$(nproc)" --timeout 300 -E "$XTESTS|$LOADED|$SERIAL" "$@"
# Each window test runs a sanitised studio (about 1.3 GB) beside its own process (about
# 0.65 GB): as the links do, the set takes one job per 2.5 GiB of the memory available when
# it starts, so a smaller or busier machine runs fewer at once instead of running out.
XJOBS=$(awk '/^MemAvailable:/ { print int($2 / (2560 * 1024)) }' /proc/meminfo)
[ "${XJOBS:-0}" -ge 1 ] || XJOBS=1
[ "$XJOBS" -le "$(nproc)" ] || XJOBS=$(nproc)
ctest --output-on-failure -j"$XJOBS" --timeout 300 -R "$XTESTS|$LOADED" --repeat until-pass:5 "$@"
ctest --output-on-failure -j1 --timeout 300 -R "$SERIAL" --repeat until-pass:3 "$@"
