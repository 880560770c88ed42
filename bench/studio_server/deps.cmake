set(BENCH_DEPS_studio_server ke_studio_server)
target_compile_definitions(bench_studio_server PRIVATE KE_SOURCE_ROOT="${KE_ROOT}")
# The plain peer of the executable join benchmark, a program of its own.
add_executable(bench_studio_server_join_peer ${CMAKE_CURRENT_LIST_DIR}/peer/JoinReplayPeer.cpp)
target_compile_definitions(bench_studio_server PRIVATE KE_BENCH_STUDIO_EXE="$<TARGET_FILE:KelvaneStudioServer>"
                           KE_BENCH_JOIN_PEER="$<TARGET_FILE:bench_studio_server_join_peer>")
add_dependencies(bench_studio_server KelvaneStudioServer bench_studio_server_join_peer)
# The flood join benchmark's attackers: the test peers, each a program of its own.
if(TARGET ke_network_stream_hostile_peer AND TARGET ke_game_core_stream_peer)
  target_compile_definitions(bench_studio_server PRIVATE KE_BENCH_HOSTILE_PEER="$<TARGET_FILE:ke_network_stream_hostile_peer>"
                             KE_BENCH_VOXEL_PEER="$<TARGET_FILE:ke_game_core_stream_peer>")
  add_dependencies(bench_studio_server ke_network_stream_hostile_peer ke_game_core_stream_peer)
endif()
