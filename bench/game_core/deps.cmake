pkg_check_modules(STB_BENCH_GAME_CORE REQUIRED IMPORTED_TARGET stb)
set(BENCH_DEPS_game_core ke_game_core ke_game_volume ke_database ke_database_importexport ke_core_thread
    zstd::libzstd_shared PkgConfig::STB_BENCH_GAME_CORE)
# The matter benchmark reads the sample plexa's terrain.
target_compile_definitions(bench_game_core PRIVATE KE_SOURCE_ROOT="${KE_ROOT}")
# The OpenVDB peers of the colour sampler and the matter edits, with the database
# benchmark's option (libopenvdb-dev; Vec3SGrid's half-float helpers live in Imath).
if(KE_BENCH_OPENVDB)
  target_compile_definitions(bench_game_core PRIVATE KE_BENCH_OPENVDB=1)
  find_package(Imath CONFIG REQUIRED)
  list(APPEND BENCH_DEPS_game_core openvdb tbb Imath::Imath Threads::Threads)
endif()
