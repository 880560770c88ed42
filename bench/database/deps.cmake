set(BENCH_DEPS_database ke_database ke_database_importexport zstd::libzstd_shared)
# The OpenVDB peer needs libopenvdb-dev and libboost-dev, which the default
# build does not install.
option(KE_BENCH_OPENVDB "Build the database benchmark's OpenVDB peer" OFF)
if(KE_BENCH_OPENVDB)
  target_compile_definitions(bench_database PRIVATE KE_BENCH_OPENVDB=1)
  list(APPEND BENCH_DEPS_database openvdb tbb Threads::Threads)
endif()
