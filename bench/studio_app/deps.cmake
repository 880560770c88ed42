set(BENCH_DEPS_studio_app ke_studio_app)
target_compile_definitions(bench_studio_app PRIVATE KE_SOURCE_ROOT="${KE_ROOT}")
