pkg_check_modules(STB_BENCH_GAME_CORE REQUIRED IMPORTED_TARGET stb)
set(BENCH_DEPS_game_core ke_game_core ke_game_volume ke_database ke_core_thread zstd::libzstd_shared
    PkgConfig::STB_BENCH_GAME_CORE)
# The colour sampler's OpenVDB peer, with the database benchmark's option.
if(KE_BENCH_OPENVDB)
  target_compile_definitions(bench_game_core PRIVATE KE_BENCH_OPENVDB=1)
  # Vec3SGrid's half-float helpers live in Imath.
  find_package(Imath CONFIG REQUIRED)
  list(APPEND BENCH_DEPS_game_core openvdb tbb Imath::Imath Threads::Threads)
endif()
