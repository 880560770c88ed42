set(BENCH_DEPS_pui ke_pui)
# The atlas lookup reads the test atlas from the source tree.
target_compile_definitions(bench_pui PRIVATE KE_SOURCE_ROOT="${KE_ROOT}")
