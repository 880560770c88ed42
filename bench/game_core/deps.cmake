set(BENCH_DEPS_game_core ke_game_core ke_game_volume ke_database ke_core_thread zstd::libzstd_shared)
# The matter benchmark reads the sample plexa's terrain; its OpenVDB peer
# (the database benchmark's option) needs libopenvdb-dev.
target_compile_definitions(bench_game_core PRIVATE KE_SOURCE_ROOT="${KE_ROOT}")
option(KE_BENCH_OPENVDB "Build the database benchmark's OpenVDB peer" OFF)
if(KE_BENCH_OPENVDB)
  target_compile_definitions(bench_game_core PRIVATE KE_BENCH_OPENVDB=1)
  list(APPEND BENCH_DEPS_game_core ke_database_importexport openvdb tbb Threads::Threads)
else()
  list(APPEND BENCH_DEPS_game_core ke_database_importexport)
endif()
