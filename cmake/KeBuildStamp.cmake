# The build stamp: the generated source that records the branch, the commit, the build
# configuration and the time. The time alone changes every minute: a configure run that
# meets the same branch, commit and configuration keeps the stamp file as it is, so an
# unchanged tree compiles and links nothing again (the studio's libraries and executables
# would otherwise be rebuilt at every start of the run script).
function(ke_write_build_stamp template output branch hash config now)
  file(READ "${template}" text)
  set(ke_git_branch "${branch}")
  set(ke_git_hash "${hash}")
  set(ke_build_config "${config}")
  if(EXISTS "${output}")
    file(READ "${output}" old)
    if(old MATCHES "kBuildTime\\[\\] = \"([^\"]*)\";")
      set(ke_build_time "${CMAKE_MATCH_1}")
      string(CONFIGURE "${text}" same @ONLY)
      if(same STREQUAL old)
        return()
      endif()
    endif()
  endif()
  set(ke_build_time "${now}")
  string(CONFIGURE "${text}" stamp @ONLY)
  file(WRITE "${output}" "${stamp}")
endfunction()
