pkg_check_modules(STB_BENCH_GAME_CORE REQUIRED IMPORTED_TARGET stb)
set(BENCH_DEPS_game_core ke_game_core ke_game_volume ke_database ke_core_thread zstd::libzstd_shared
    PkgConfig::STB_BENCH_GAME_CORE)
