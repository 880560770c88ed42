set(BENCH_DEPS_pui ke_pui)
