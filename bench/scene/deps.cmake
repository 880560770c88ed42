set(BENCH_DEPS_scene ke_scene ke_render_backend_null ke_render_backend_opengl ke_game_core ke_game_volume ke_database ke_core_thread ke_core_log)
# The script benchmarks run the shipped error handler from the checkout (read only).
target_compile_definitions(bench_scene PRIVATE KE_SOURCE_ROOT="${KE_ROOT}")
# The shape benchmark's peer: qhull's halfspace intersection (libqhull-dev).
find_library(KE_QHULL_R qhull_r)
if(KE_QHULL_R)
  target_link_libraries(bench_scene PRIVATE ${KE_QHULL_R})
  target_compile_definitions(bench_scene PRIVATE KE_BENCH_QHULL=1)
endif()
