set(BENCH_DEPS_studio_server ke_studio_server)
target_compile_definitions(bench_studio_server PRIVATE KE_SOURCE_ROOT="${KE_ROOT}")
