set(BENCH_DEPS_instant_edit ke_game_core ke_game_volume ke_database ke_database_importexport ke_core_thread
    zstd::libzstd_shared)
target_compile_definitions(bench_instant_edit PRIVATE KE_BENCH_SOURCE_ROOT="${KE_ROOT}")
# The OpenVDB peer of the sample-terrain crater, behind the database
# benchmark's opt-in option (libopenvdb-dev, libboost-dev).
option(KE_BENCH_OPENVDB "Build the benchmarks' OpenVDB peers" OFF)
if(KE_BENCH_OPENVDB)
  target_compile_definitions(bench_instant_edit PRIVATE KE_BENCH_OPENVDB=1)
  list(APPEND BENCH_DEPS_instant_edit openvdb tbb Threads::Threads)
endif()
