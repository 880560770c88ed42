set(BENCH_DEPS_scene ke_scene)
