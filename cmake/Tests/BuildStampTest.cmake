# cmake -DKE_ROOT=<checkout> -DWORK=<empty folder> -P BuildStampTest.cmake
# The stamp keeps its time (and its file) while branch, commit and configuration stay;
# a new commit or configuration writes the new time.
include(${KE_ROOT}/cmake/KeBuildStamp.cmake)
set(template ${KE_ROOT}/Sources/Studio/App/BuildStamp.cpp.in)
set(out ${WORK}/BuildStamp.cpp)
file(MAKE_DIRECTORY ${WORK})
file(REMOVE ${out})

function(expect_time what)
  file(READ ${out} text)
  if(NOT text MATCHES "kBuildTime\\[\\] = \"${what}\";")
    message(FATAL_ERROR "expected the time ${what} in:\n${text}")
  endif()
endfunction()

ke_write_build_stamp(${template} ${out} main abc Release "2026-01-01T10:00+0000")
expect_time("2026-01-01T10:00\\+0000")
file(TIMESTAMP ${out} first "%s")
# A later configure of the same tree: same text, file not rewritten.
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
ke_write_build_stamp(${template} ${out} main abc Release "2026-01-01T10:07+0000")
expect_time("2026-01-01T10:00\\+0000")
file(TIMESTAMP ${out} second "%s")
if(NOT first STREQUAL second)
  message(FATAL_ERROR "an unchanged stamp was written again (${first} -> ${second})")
endif()
# A new commit, then a new configuration: the time of that configure.
ke_write_build_stamp(${template} ${out} main def Release "2026-01-01T10:08+0000")
expect_time("2026-01-01T10:08\\+0000")
ke_write_build_stamp(${template} ${out} main def Debug "2026-01-01T10:09+0000")
expect_time("2026-01-01T10:09\\+0000")
file(READ ${out} text)
if(NOT text MATCHES "kBuildGitHash\\[\\] = \"def\";" OR NOT text MATCHES "kBuildConfig\\[\\] = \"Debug\";")
  message(FATAL_ERROR "the stamp does not name the new commit and configuration:\n${text}")
endif()
# A stamp of another form (hand-edited, older template) is replaced.
file(WRITE ${out} "// something else\n")
ke_write_build_stamp(${template} ${out} main def Debug "2026-01-01T10:10+0000")
expect_time("2026-01-01T10:10\\+0000")
message(STATUS "build stamp: ok")
