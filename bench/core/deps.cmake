set(BENCH_DEPS_core ke_core)
