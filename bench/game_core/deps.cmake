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
# The raytracer's Embree peer (libembree-dev 3.13): triangle-free quads of the
# terrain's exposed voxel faces.
option(KE_BENCH_EMBREE "Build the raytracer benchmark's Embree peer" OFF)
if(KE_BENCH_EMBREE)
  find_package(embree 3 CONFIG REQUIRED)
  target_compile_definitions(bench_game_core PRIVATE KE_BENCH_EMBREE=1)
  list(APPEND BENCH_DEPS_game_core embree)
endif()
# The HDR blur's OpenCV peer (cv::GaussianBlur; libopencv-dev 4.6, or its
# imgproc part alone).
option(KE_BENCH_OPENCV "Build the HDR blur benchmark's OpenCV peer" OFF)
if(KE_BENCH_OPENCV)
  find_path(KE_OPENCV_INCLUDE opencv2/imgproc.hpp PATH_SUFFIXES opencv4 REQUIRED)
  find_library(KE_OPENCV_IMGPROC opencv_imgproc REQUIRED)
  find_library(KE_OPENCV_CORE opencv_core REQUIRED)
  target_compile_definitions(bench_game_core PRIVATE KE_BENCH_OPENCV=1)
  target_include_directories(bench_game_core SYSTEM PRIVATE ${KE_OPENCV_INCLUDE})
  list(APPEND BENCH_DEPS_game_core ${KE_OPENCV_IMGPROC} ${KE_OPENCV_CORE})
endif()
