set(BENCH_DEPS_core_image ke_core_image stb)
