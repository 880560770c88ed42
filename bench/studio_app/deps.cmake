set(BENCH_DEPS_studio_app ke_studio_app)
target_compile_definitions(bench_studio_app PRIVATE KE_SOURCE_ROOT="${KE_ROOT}"
                           KE_BENCH_STUDIO_EXE="$<TARGET_FILE:KelvaneStudio>")
add_dependencies(bench_studio_app KelvaneStudio)
