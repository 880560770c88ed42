# libsquish is the BC1 benchmarks' peer; Debian's libsquish.pc names an empty prefix.
find_path(SQUISH_INCLUDE_DIR squish.h REQUIRED)
find_library(SQUISH_LIBRARY squish REQUIRED)
set(BENCH_DEPS_core_image ke_core_image stb ${SQUISH_LIBRARY})
target_include_directories(bench_core_image PRIVATE ${SQUISH_INCLUDE_DIR})
