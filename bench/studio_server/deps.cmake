set(BENCH_DEPS_studio_server ke_studio_server)
target_compile_definitions(bench_studio_server PRIVATE KE_SOURCE_ROOT="${KE_ROOT}")
# The plain peer of the executable join benchmark, a program of its own.
add_executable(bench_studio_server_join_peer ${CMAKE_CURRENT_LIST_DIR}/peer/JoinReplayPeer.cpp)
target_compile_definitions(bench_studio_server PRIVATE KE_BENCH_STUDIO_EXE="$<TARGET_FILE:KelvaneStudioServer>"
                           KE_BENCH_JOIN_PEER="$<TARGET_FILE:bench_studio_server_join_peer>")
add_dependencies(bench_studio_server KelvaneStudioServer bench_studio_server_join_peer)
