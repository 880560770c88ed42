set(BENCH_DEPS_audio ke_audio ke_core_asset ke_core_math ke_core_log)
# The test tones are read from the checkout (read only).
target_compile_definitions(bench_audio PRIVATE KE_SOURCE_ROOT="${KE_ROOT}")
