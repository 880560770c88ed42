set(BENCH_DEPS_scene ke_scene)
# The script benchmarks run the shipped error handler from the checkout (read only).
target_compile_definitions(bench_scene PRIVATE KE_SOURCE_ROOT="${KE_ROOT}")
