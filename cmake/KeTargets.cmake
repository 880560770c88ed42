# Helpers that keep each folder's CMakeLists short: one static library per
# folder built from the sources beside it, one test executable per folder built
# from its Tests/ folder, labelled with the folder's path below Sources/.
# Folder libraries are checked against the layer table (KeLayers.cmake) once
# every folder is added.

include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/KeLayers.cmake)
cmake_language(DEFER CALL ke_check_layers)

# ke_library(<name> [DEPS <targets...>] [EXCLUDE <file names...>])
function(ke_library name)
  cmake_parse_arguments(KL "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex IN LISTS KL_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${KE_ROOT}/Sources)
    target_link_libraries(${name} PUBLIC ${KL_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR} ${KE_ROOT}/Sources)
    target_link_libraries(${name} INTERFACE ${KL_DEPS})
  endif()
  ke_layer_register(${name})
endfunction()

# ke_tests(<library> [DEPS <targets...>] [TIMEOUT <seconds>]): Tests/*.cpp of the current folder.
# TIMEOUT is each test's limit where its longest test needs more than the runner's default.
function(ke_tests lib)
  if(NOT KE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(KT "" "TIMEOUT" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  file(RELATIVE_PATH label ${KE_ROOT}/Sources ${CMAKE_CURRENT_SOURCE_DIR})
  if(label STREQUAL "")
    set(label "Core")
  endif()
  set(exe ${lib}_tests)
  add_executable(${exe} ${srcs})
  target_link_libraries(${exe} PRIVATE ${lib} ${KT_DEPS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${exe} PRIVATE
    KE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/Tests/Data" KE_SOURCE_ROOT="${KE_ROOT}")
  set(props LABELS "${label}")
  if(KT_TIMEOUT)
    list(APPEND props TIMEOUT ${KT_TIMEOUT})
  endif()
  gtest_discover_tests(${exe}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props}
    DISCOVERY_TIMEOUT 60)
endfunction()
