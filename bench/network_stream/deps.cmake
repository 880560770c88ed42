find_package(ZLIB REQUIRED)
set(BENCH_DEPS_network_stream ke_network_stream ZLIB::ZLIB)
