set(BENCH_DEPS_km_t km_t)
# The direction-set benchmark loads the shipped set file.
target_compile_definitions(bench_km_t PRIVATE KE_SOURCE_ROOT="${KE_ROOT}")
